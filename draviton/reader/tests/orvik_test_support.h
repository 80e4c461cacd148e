#pragma once

// The Orvik-based readers' driver on the real Lumeko manager, with the emulated reader on the
// in-process accessory link and a virtual clock for the driver's time-outs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "draviton/common/dvt_logger.h"
#include "draviton/reader/dvt_base_card_reader.h"
#include "draviton/reader/dvt_base_orvik_reader.h"
#include "draviton/reader/dvt_bluetooth_scanner.h"
#include "lumeko/orvik_manager.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/core/hex.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/scoped_test_paths.h"
#include "sim/orvik/orvik_device.h"

namespace draviton::orviktest {

inline vplatform::Bytes hexBytes(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    return vplatform::hex::decode(digits).value();
}

// An R850 (model number with "010") offering the Anvil readers' protocol, as the scanner lists it.
inline vplatform::accessory::AccessoryInfo anvilInfo(std::string serialNumber = "ORV-0001") {
    auto info = sim::OrvikDevice::defaultInfo(std::move(serialNumber));
    info.name = "Anvil 0042";
    info.modelNumber = "X010";
    info.protocolStrings = {kOrvikAnvilProtocol};
    return info;
}

// Bodies of the reader's card-status events: tag 48 (present, EMV; MSR, track 1, 2, 3) and its data.
inline vplatform::Bytes cardStatusEvent(std::uint8_t presence, std::uint8_t tracks,
                                        const std::string& sred = {}, const std::string& track2 = {}) {
    vplatform::Bytes body = sim::OrvikDevice::tlv(0x48, {presence, tracks});
    auto add = [&body](std::uint32_t tag, const std::string& text) {
        if (text.empty()) return;
        const auto field = sim::OrvikDevice::tlv(tag, vplatform::Bytes(text.begin(), text.end()));
        body.insert(body.end(), field.begin(), field.end());
    };
    add(0xDFAE02, sred);
    add(0xDFAE03, sred.empty() ? std::string() : std::string("FFFF9876543210E0"));
    add(0xDFAE22, track2);
    return body;
}

struct Report {
    std::int64_t code;
    std::optional<DVTReaderEventData> data;
    double at;  // virtual seconds since the fixture began
};

// A driver's delegate that keeps every report and may act on one, as the communicator does.
class OrvikReportLog final : public DVTCardReaderDelegate {
  public:
    explicit OrvikReportLog(std::function<double()> now) : now_(std::move(now)) {}
    void cardReaderDidReportEvent(DVTBaseCardReader&, std::int64_t code,
                                  const std::optional<DVTReaderEventData>& data) override {
        reports.push_back({code, data, now_()});
        if (onReport) onReport(code);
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
    std::function<void(std::int64_t)> onReport;

  private:
    std::function<double()> now_;
};

class OrvikFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        vplatform::MainQueue::resetForTesting();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        OrvikManager::sharedInstance()->resetForTesting();
        clockScope_ = std::make_unique<vplatform::ClockScope>(clock_);
        start_ = clock_->now();
        device = std::make_shared<sim::OrvikDevice>(anvilInfo());
        link = device->connectInProcess();
    }
    void TearDown() override {
        OrvikManager::sharedInstance()->resetForTesting();
        if (link) link->disconnect();
        vplatform::MainQueue::shared()->runPending();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        DVTLogger::sharedLogger().resetForTesting();
        vplatform::MainQueue::resetForTesting();
        clockScope_.reset();
    }

    double elapsed() const { return std::chrono::duration<double>(clock_->now() - start_).count(); }
    // Runs the main queue until `done`, moving virtual time by at most `limit`.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
        return vplatform::MainQueue::shared()->runUntil(done, limit);
    }
    // Lets everything in flight arrive without moving time past what is due.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            device->runOnQueue([] {});
            vplatform::MainQueue::shared()->runPending();
        }
    }

    vplatform::ScopedTestPaths paths;
    std::shared_ptr<vplatform::VirtualClock> clock_ = std::make_shared<vplatform::VirtualClock>();
    std::unique_ptr<vplatform::ClockScope> clockScope_;
    vplatform::TimePoint start_;
    std::shared_ptr<sim::OrvikDevice> device;
    std::shared_ptr<vplatform::accessory::InProcessLink> link;
};

}  // namespace draviton::orviktest
