// What the drivers' base asks of the engine it is handed: prompts and results queued on it, location
// updates started, read and stopped; and what it does with none.
#include "tillora/pinpad/pin_pad_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/log.h"
#include "tillora/common/delegate_callback.h"
#include "tillora/pinpad/concrete_pin_pad.h"
#include "tillora/vureduduxml/cex_records.h"

namespace vendamo {
namespace {

using vplatform::location::Location;

// Queued callbacks are stored and never run, so a test can look at their type and contents without
// a delegate. The mutex guards the list and both counters; fix_ is const and is read without it.
class RecordingEngine : public PinPadEngine {
  public:
    explicit RecordingEngine(std::optional<Location> fix = std::nullopt) : fix_(std::move(fix)) {}

    void addCallback(std::shared_ptr<DelegateCallback> callback) override {
        std::lock_guard lock(mutex_);
        callbacks_.push_back(std::move(callback));
    }
    std::string applicationIdentifier() const override { return "app-7"; }
    void startUpdatingLocation() override {
        std::lock_guard lock(mutex_);
        ++starts_;
    }
    void stopUpdatingLocation() override {
        std::lock_guard lock(mutex_);
        ++stops_;
    }
    // Gives the fix from construction whether or not updates were started, so a test can expect a
    // location and still expect zero starts.
    std::optional<Location> latestLocation() const override { return fix_; }

    // Hands out a copy made under the lock, so a test can index it freely while the engine goes on
    // recording.
    std::vector<std::shared_ptr<DelegateCallback>> callbacks() const {
        std::lock_guard lock(mutex_);
        return callbacks_;
    }
    int starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    int stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }

  private:
    const std::optional<Location> fix_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<DelegateCallback>> callbacks_;
    int starts_ = 0;
    int stops_ = 0;
};

using Properties = std::vector<std::pair<std::string, std::string>>;

// Keeps the order of the list, so comparing the result checks the order of the properties too. A
// missing name or value becomes "(null)", which tells it apart from an empty string.
Properties texts(const OnlineAuthRequest::ExtendedProperties& properties) {
    Properties out;
    for (const auto& p : properties)
        out.emplace_back(p->name().value_or("(null)"), p->value().value_or("(null)"));
    return out;
}

// The two accuracies differ (5.0 and 7.5) so that swapping them would show, and the negative
// longitude checks that the sign survives formatting.
Location londonFix() {
    Location fix;
    fix.latitude = 51.5074;
    fix.longitude = -0.1278;
    fix.altitude = 35.0;
    fix.horizontalAccuracy = 5.0;
    fix.verticalAccuracy = 7.5;
    // 2026-03-04 05:06:07 UTC
    fix.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));
    return fix;
}

TEST(PinPadEngineTest, PromptsAndResultsGoToTheEngineThePadWasHanded) {
    const auto engine = std::make_shared<RecordingEngine>();
    // Never handed to the pad: it stays empty unless prompts reach engines other than the pad's
    // own.
    const auto other = std::make_shared<RecordingEngine>();
    ConcretePinPad pad;
    pad.setEngine(engine);
    pad.delegateProcessUpdated(StartingTransaction);
    pad.delegateVoiceReferralPhoneNumberOperatorPinRequired(true, std::string("0123"), false);

    const auto queued = engine->callbacks();
    ASSERT_EQ(queued.size(), 2u);
    // The cast gives null when a callback of another type was queued, so the result is checked
    // before it is used.
    const auto progress = std::dynamic_pointer_cast<ProcessUpdateCallback>(queued[0]);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->processUpdate(), StartingTransaction);
    const auto referral = std::dynamic_pointer_cast<VoiceReferralCallback>(queued[1]);
    ASSERT_TRUE(referral);
    EXPECT_EQ(referral->phoneNumber(), "0123");
    EXPECT_TRUE(other->callbacks().empty());
}

// A driver made on its own, or one whose engine is gone while its threads wind down, has no one to
// tell: its prompts are dropped, and nothing else receives them.
TEST(PinPadEngineTest, WithoutALiveEngineNothingIsQueuedAnywhere) {
    struct Case {
        const char* name;
        bool hand;
        bool dropEngine;
    } cases[] = {{"never handed", false, false}, {"handed, then gone", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = std::make_shared<RecordingEngine>();
        // Watches without owning. In the second case the reset below drops the test's reference,
        // so lock() finds an engine only if the pad kept it alive; the prompt and the start made
        // through it would then fail the checks at the end. In the first case the engine lives on
        // and must have recorded nothing.
        const std::weak_ptr<RecordingEngine> watch = engine;
        ConcretePinPad pad;
        if (c.hand) pad.setEngine(engine);
        if (c.dropEngine) engine.reset();
        EXPECT_NO_THROW(pad.delegateProcessUpdated(StartingTransaction));
        EXPECT_NO_THROW(pad.startLocationUpdates());
        const auto location = pad.takeTransactionLocation();
        EXPECT_FALSE(location.fix);
        EXPECT_TRUE(location.properties.empty());
        if (const auto live = watch.lock()) {
            EXPECT_TRUE(live->callbacks().empty());
            EXPECT_EQ(live->starts(), 0);
            EXPECT_EQ(live->stops(), 0);
        }
    }
}

TEST(PinPadEngineTest, LocationUpdatesStartOnTheEngineAndTheLogSaysWhenThereIsNone) {
    const auto engine = std::make_shared<RecordingEngine>();
    ConcretePinPad handed;
    handed.setEngine(engine);
    {
        // Ends with this block, so the capture for the pad without an engine starts separately.
        vplatform::LogCapture log;
        handed.startLocationUpdates();
        EXPECT_FALSE(log.contains("location updates not started")) << log.joined();
    }
    EXPECT_EQ(engine->starts(), 1);
    EXPECT_EQ(engine->stops(), 0);

    ConcretePinPad alone;
    vplatform::LogCapture log;
    alone.startLocationUpdates();
    EXPECT_TRUE(log.contains("location updates not started")) << log.joined();
}

// The engine's fix reaches an online request in the fixed forms the gateway reads, and taking it ends
// the updates whether or not there was one.
TEST(PinPadEngineTest, TakingTheLocationReadsTheEnginesFixAndStopsTheUpdates) {
    struct Case {
        const char* name;
        std::optional<Location> fix;
        // Compared in order and as exact text: 51.5074 becomes 51.507400 and -0.1278 becomes
        // -0.127800 with six decimals, while altitude and accuracies keep one. The horizontal
        // accuracy 5.0 is sent as location-hdop and the vertical 7.5 as location-vdop. Without a
        // fix the list is empty, with no placeholder entries.
        Properties properties;
    } cases[] = {
        {"a fix",
         londonFix(),
         {{"location-fix-utc-format", "yyyyMMddHHmmss"},
          {"location-fix-utc", "20260304050607"},
          {"location-format", "DDD.DDDDDD"},
          {"location-latitude", "51.507400"},
          {"location-longitude", "-0.127800"},
          {"location-altitude", "35.0"},
          {"location-hdop", "5.0"},
          {"location-vdop", "7.5"},
          {"location-source", "Unknown"}}},
        {"no fix yet", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each case keeps the counts apart, so one stop means this call made it.
        const auto engine = std::make_shared<RecordingEngine>(c.fix);
        ConcretePinPad pad;
        pad.setEngine(engine);
        const auto taken = pad.takeTransactionLocation();
        EXPECT_EQ(taken.fix, c.fix);
        EXPECT_EQ(texts(taken.properties), c.properties);
        EXPECT_EQ(engine->stops(), 1);
        EXPECT_EQ(engine->starts(), 0);
    }
}

}  // namespace
}  // namespace vendamo
