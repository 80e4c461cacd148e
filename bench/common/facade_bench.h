#pragma once

// What the facade benchmarks share: an app that notes the delegate calls it gets (from any thread), the
// maker's-server emulator the facade starts up against, and the two timed steps every gateway has:
// start-up to initialisCompleted:withError:, and a sale to transactionSaleCompleted:.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/common/bare_https.h"
#include "facade/global.h"
#include "facade/maker_server_settings.h"
#include "facade/vendamo.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/scoped_test_paths.h"
#include "sim/maker/maker_server.h"

namespace vbench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the main queue until `done` holds, sleeping while it has nothing to run: a spin would take a
// core from the library's own threads. The app's calls wake it (BenchApp posts to the main queue);
// anything else is seen within the main queue's short wait bound.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
    return vplatform::MainQueue::shared()->runUntil(done, limit);
}

// The app: the calls it got, by name, with what they carried.
class BenchApp : public vendamo::VendamoDelegate {
  public:
    void initialisCompletedWithError(bool success, const std::optional<vplatform::Error>& error) override {
        add("initialisCompleted", vplatform::Value{{"success", success && !error}});
    }
    void deviceconnectionComplete(const std::optional<vplatform::Error>& error) override {
        add("deviceconnectionComplete", vplatform::Value{{"success", !error}});
    }
    void transactionSaleCompleted(const vplatform::Value& r) override { add("sale", r); }
    void transAuthorizationCompleted(const vplatform::Value& r) override { add("auth", r); }
    void transactionReturnCompleted(const vplatform::Value& r) override { add("refund", r); }
    void transactionCaptureCompleted(const vplatform::Value& r) override { add("capture", r); }
    void transactionVoidCompleted(const vplatform::Value& r) override { add("void", r); }
    void voiceReferralWithphone(bool, const std::string&) override { add("voiceReferral", {}); }
    void transactionMessageUpdate(const std::string& m) override { add("message " + m, {}); }
    void devicedisattached() override { add("devicedisattached", {}); }
    void captureSignature() override {
        if (onSignature) onSignature();
    }
    void EMVApplicationList(const vplatform::Value&) override {}
    bool respondsTo(std::string_view selector) const override {
        return selector == "devicedisattached" || selector == "captureSignature";
    }

    // Read by the benches' waits after every main-queue task: a look-up, not a pass over every call of
    // the run, so that the wait takes no time from the library's work on the same thread.
    std::size_t count(std::string_view name) const {
        std::lock_guard lock(mutex_);
        const auto it = counts_.find(name);
        return it == counts_.end() ? 0 : it->second;
    }
    // What the last call of that name carried (null when there was none).
    vplatform::Value last(const std::string& name) const {
        std::lock_guard lock(mutex_);
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
            if (it->first == name) return it->second;
        return vplatform::Value();
    }

    // When the last call of that name came (nothing when there was none): the moment the app was told,
    // whatever the library's thread goes on to do in the same task.
    std::optional<Clock::time_point> lastAt(const std::string& name) const {
        std::lock_guard lock(mutex_);
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
            if (it->first == name) return times_[static_cast<std::size_t>(calls_.rend() - it) - 1];
        return std::nullopt;
    }

    std::function<void()> onSignature;

  private:
    void add(std::string name, vplatform::Value value) {
        const auto at = Clock::now();
        {
            std::lock_guard lock(mutex_);
            times_.push_back(at);
            ++counts_[name];
            calls_.emplace_back(std::move(name), std::move(value));
        }
        // Calls come on the library's threads: a no-op on the main queue wakes a waiting pumpUntil.
        if (const auto main = vplatform::MainQueue::existing()) main->post([] {});
    }

    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, vplatform::Value>> calls_;
    std::vector<Clock::time_point> times_;                    // of each call, in the order of calls_
    std::map<std::string, std::size_t, std::less<>> counts_;  // calls by name
};

// The maker's-server emulator with the app's folders holding its public key, and the facade pointed at
// it; logs go nowhere, as an app's do with its log mode off.
struct MakerWorld {
    MakerWorld() {
        vplatform::setLogSink([](vplatform::LogLevel, std::string_view, std::string_view) {});
        started = server.start();
        paths.addBundleResource("public.pem", server.publicKeyPem());
        vendamo::MakerServerSettings settings;
        settings.baseUrl = server.baseUrl();
        settings.caFile = server.caFile();
        vendamo::MakerServerSettings::set(settings);
    }

    vplatform::ScopedTestPaths paths;
    sim::MakerServer server;
    bool started = false;
};

// One start-up through the facade, as an app does it: the facade made for the token until the app is
// told the outcome. `seconds` gets the time taken; nothing when it did not succeed.
inline std::shared_ptr<vendamo::Vendamo> startFacade(const std::string& token,
                                                     const std::shared_ptr<BenchApp>& app, double* seconds) {
    const std::size_t before = app->count("initialisCompleted");
    const auto start = Clock::now();
    auto facade = vendamo::Vendamo::initwithDelegate(token, app);
    const bool told = pumpUntil([&] { return app->count("initialisCompleted") > before; });
    *seconds = secondsSince(start);
    if (!told || !app->last("initialisCompleted").value("success", false)) return nullptr;
    return facade;
}

}  // namespace vbench
