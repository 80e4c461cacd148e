#pragma once

// The swipe reader's driver on the real reader library, with the emulated reader on the simulated jack:
// manual audio cycles and a virtual clock that moves with them (see the library's own test support).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "draviton/common/dvt_logger.h"
#include "draviton/reader/dvt_base_card_reader.h"
#include "draviton/reader/dvt_j310_card_reader.h"
#include "magreader/tests/reader_test_support.h"

namespace draviton::j310test {

// One report of a driver, with the virtual second it came at.
struct Report {
    std::int64_t code;
    std::optional<DVTReaderEventData> data;
    double at;
};

// A driver's delegate that keeps every report.
class ReportLog final : public DVTCardReaderDelegate {
  public:
    explicit ReportLog(std::function<double()> now) : now_(std::move(now)) {}
    void cardReaderDidReportEvent(DVTBaseCardReader&, std::int64_t code,
                                  const std::optional<DVTReaderEventData>& data) override {
        reports.push_back({code, data, now_()});
    }
    bool respondsTo(std::string_view selector) const override { return selector == kDidReportEventSelector; }

    std::vector<std::int64_t> codes() const {
        std::vector<std::int64_t> out;
        for (const auto& r : reports) out.push_back(r.code);
        return out;
    }
    std::size_t count(std::int64_t code) const {
        return static_cast<std::size_t>(std::count_if(reports.begin(), reports.end(),
                                                      [code](const Report& r) { return r.code == code; }));
    }
    const Report* last(std::int64_t code) const {
        for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
            if (it->code == code) return &*it;
        }
        return nullptr;
    }

    std::vector<Report> reports;

  private:
    std::function<double()> now_;
};

class J310Fixture : public magtest::JackFixture {
  protected:
    void SetUp() override {
        JackFixture::SetUp();
        start_ = virtualSeconds();
    }
    void TearDown() override {
        DVTLogger::sharedLogger().resetForTesting();
        JackFixture::TearDown();
    }

    // Virtual seconds since the test began.
    double elapsed() const { return virtualSeconds() - start_; }
    // Audio cycles and main-queue time for about `seconds`.
    void stepFor(double seconds) {
        const double until = virtualSeconds() + seconds;
        while (virtualSeconds() < until) step();
    }
    // Steps until `done`, for at most `seconds` of virtual time.
    bool stepWithin(double seconds, const std::function<bool()>& done) {
        const double until = virtualSeconds() + seconds;
        while (!done()) {
            if (virtualSeconds() >= until) return false;
            step();
        }
        return true;
    }

    double start_ = 0;
};

}  // namespace draviton::j310test
