/*
 * A test calls the driver, then pumpUntil() moves sound between the simulated jack and the channel
 * until the delegate has recorded what the test waits for. The hardware runs in manual pump mode,
 * so audio cycles come from pumpUntil(), which also steps the virtual clock. The delegate turns
 * each callback into a named event, which tests read back as snapshots. SetUp() and TearDown()
 * reset the same process-wide singletons, so a test neither inherits state nor leaves it behind.
 */
#pragma once

// The OroSwipe old-protocol driver on the real channel layer and audio link, with the emulated reader
// of sim/ on the simulated jack, under a virtual clock; and a delegate that records every event the
// driver raises, with the thread it arrived on.

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kespa/channel/audio/ch3_ae_audio_controller.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/kespa_channel_settings.h"
#include "kespa/controller/commands/capk.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "kespa/legacy/oroswipe_driver.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/audio_session.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"
#include "sim/kespa_audio/kespa_audio_reader.h"
#include "sim/kespa_audio/oroswipe_old_reader.h"

namespace draviton::test {

// One recorded callback: the short name given to add(), and its arguments as a bare value when one
// is kept or as a map keyed by argument name when there are several.
struct OroSwipeEvent {
    std::string name;
    vplatform::Value args;
};

// Overrides do no checking of their own; they only forward to add(). The strings given there are
// the keys that count() and first() compare exactly, so renaming one makes tests that wait for it
// time out.
class OroSwipeRecordingDelegate final : public EmvDevice3_EmvSwOldProtocl_MainControllerDelegate {
  public:
    using Value = vplatform::Value;
    void onOroSwipe0ErrorErrorMessage(std::int32_t type, const std::string& message) override {
        add("error", Value{{"type", type}, {"message", message}});
    }
    void onOroSwipe0ReturnDeviceInfo(const Value& info) override { add("deviceInfo", info); }
    void onOroSwipe0DeviceHere(bool here) override { add("deviceHere", here); }
    void onOroSwipe0ReturnKsn(const Value& ksn) override { add("ksn", ksn); }
    // Callbacks without arguments store a null value, so tests tell them apart by name alone.
    void onOroSwipe0WaitingForCard() override { add("waitingForCard", nullptr); }
    void onOroSwipe0ReturnCheckCardResultCardDataDict(std::int32_t result, const Value& card) override {
        add("checkCardResult", Value{{"result", result}, {"card", card}});
    }
    void onOroSwipe0RequestSetAmount() override { add("requestSetAmount", nullptr); }
    void onOroSwipe0RequestSelectApplication(const Value& list) override {
        add("requestSelectApplication", list);
    }
    void onOroSwipe0RequestOnlineProcess(const std::string& tlv) override {
        add("requestOnlineProcess", tlv);
    }
    void onOroSwipe0ReturnBatchData(const std::string& tlv) override { add("batchData", tlv); }
    // Only the result code is kept; the accompanying data is dropped, so a test cannot check it
    // through this event.
    void onOroSwipe0ReturnTransactionResultData(std::int32_t result, const Value&) override {
        add("transactionResult", result);
    }
    void onOroSwipe0ReturnApduResultApduApduLength(bool ok, const std::string& apdu,
                                                   std::int32_t length) override {
        add("apdu", Value{{"ok", ok}, {"apdu", apdu}, {"length", length}});
    }
    void onOroSwipe0ReturnApduResultWithPkcs7PaddingApdu(bool ok, const std::string& apdu) override {
        add("apduPkcs7", Value{{"ok", ok}, {"apdu", apdu}});
    }
    void onOroSwipe0ReturnPowerOnIccResultKsnAtrAtrLength(bool ok, const std::string& ksn,
                                                          const std::string& atr,
                                                          std::int32_t length) override {
        add("powerOnIcc", Value{{"ok", ok}, {"ksn", ksn}, {"atr", atr}, {"length", length}});
    }
    void onOroSwipe0ReturnEmvCardDataResult(const std::string& tlv) override { add("emvCardData", tlv); }
    void onOroSwipe0ReturnCAPKList(const Value& keys) override { add("capkList", keys); }
    void onOroSwipe0ReturnCAPKDetail(const std::any& capk) override {
        // The pointer form of any_cast yields null instead of throwing when the any is empty or
        // holds another type. The event is then still recorded, with a default Value.
        const CAPK* key = std::any_cast<CAPK>(&capk);
        add("capkDetail", key ? emv3_capk::toValue(*key) : Value());
    }
    void onOroSwipe0ReturnCAPKLocation(const std::string& location) override {
        add("capkLocation", location);
    }
    void onOroSwipe0ReturnEmvReportList(const Value& reports) override { add("emvReportList", reports); }
    void onOroSwipe0ReturnPowerOffIccResult(bool ok) override { add("powerOffIcc", ok); }
    void onOroSwipe0RequestPinEntry() override { add("requestPinEntry", nullptr); }
    void onOroSwipe0RequestDisplayText(std::int32_t text) override { add("displayText", text); }
    void onOroSwipe0ReturnTarmuBatchExchangeApduResult(const Value& results) override {
        add("tarmuBatch", results);
    }

    // Hands out a copy made under the lock, so a caller can loop over it while callbacks on other
    // threads keep appending.
    std::vector<OroSwipeEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Works on the snapshot from events() and takes no lock itself; the mutex is not recursive, so
    // locking here as well would deadlock.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.name);
        return out;
    }
    // Counts exact name matches: after error, ksn, error, count("error") is 2 and count("apdu") is
    // 0.
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : events()) n += e.name == name ? 1 : 0;
        return n;
    }
    // Gives the earliest match in order of arrival, or nullopt when there is none. It is returned
    // by value because the snapshot being searched dies with the call.
    std::optional<OroSwipeEvent> first(const std::string& name) const {
        for (const auto& e : events())
            if (e.name == name) return e;
        return std::nullopt;
    }
    // Entry i is the thread that delivered event i. Calling events() and threads() takes two
    // separate snapshots, so compare them only once the driver is quiet.
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    // Empties both lists under one lock, which keeps their indexes paired.
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        threads_.clear();
    }

  private:
    // Runs inside the callback, so get_id() names the thread the driver called on. Both lists grow
    // under the same lock and therefore keep equal length.
    void add(std::string name, Value args) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::move(name), std::move(args)});
        threads_.push_back(std::this_thread::get_id());
    }
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<OroSwipeEvent> events_;
    std::vector<std::thread::id> threads_;
};

// The driver taking over a real channel with audio started, the device controller beside it (for the
// state the driver reports), and the emulated reader on the jack.
class OroSwipeDriverFixture : public ::testing::Test {
  protected:
    // Order matters: shared state is reset first, then the channel, controller and driver are
    // built, then the reader is attached and plugged in, and only then does the channel start.
    void SetUp() override {
        vplatform::MainQueue::resetForTesting();
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
        hardware().resetForTesting();
        CH3_AE_AudioController::resetForTesting();
        hardware().setPumpMode(vplatform::audio::PumpMode::Manual);
        // No callback is passed, so nothing here waits for the answer.
        vplatform::audio::AudioSession::sharedInstance().requestRecordPermission(nullptr);
        channel = std::make_shared<CH3_GenericChannelController>(std::make_shared<NoClassicLink>(), nullptr);
        channel->start();
        // Controller and driver need each other. Each gets a lambda that reads the fixture's
        // member when called, so the controller can be built first; until the driver is assigned
        // below, its lambda returns null.
        controller = EmvDevice3_MainController::create(
            {channel, nullptr, nullptr, nullptr, [this] { return driver; }, nullptr, nullptr});
        driver = EmvDevice3_EmvSwOldProtocl_MainController::create({channel, [this] { return controller; }});
        driver->setDelegate(events);
        jack = std::make_shared<sim::KespaAudioReader>(sim::OroSwipeOldReader::jackOptions());
        reader = sim::OroSwipeOldReader::attach(jack);
        // The emulated reader takes its two check seeds from the channel settings, so both ends
        // work from the same values.
        const auto seeds = kespaChannelSettings();
        reader->setSpecialCheckSeeds(seeds.specialCheckSeed1, seeds.specialCheckSeed2);
        jack->plugIn();
        // A failed assertion leaves SetUp() at once and skips the test body, but TearDown() still
        // runs.
        ASSERT_TRUE(channel->startCH3_GenericChannelController());
        settle();
        // Drops whatever plugging in and starting raised, so that a test counts from an empty
        // record.
        events->clear();
    }
    // The null checks cover a SetUp() that stopped early. Activity is ended first: jack out,
    // driver callbacks cancelled, channel stopped, timers stopped.
    void TearDown() override {
        if (jack) jack->unplug();
        if (driver) driver->cancelAllCallbackSelector();
        if (channel) channel->stopCH3_GenericChannelController();
        if (controller) controller->stopTimerInAllThread();
        // Runs work still queued by the steps above while the objects it may refer to are alive;
        // only afterwards are the references dropped and the singletons reset.
        settle();
        driver.reset();
        controller.reset();
        channel.reset();
        CH3_AE_AudioController::resetForTesting();
        hardware().resetForTesting();
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
        vplatform::MainQueue::resetForTesting();
    }
    static vplatform::audio::AudioHardware& hardware() { return vplatform::audio::AudioHardware::shared(); }
    // Runs pending work without pumping audio or advancing the clock itself.
    void settle() { clock->runUntilIdle(); }
    // Plays and hears audio cycle by cycle while virtual time moves 5 ms a cycle, until `done` holds or
    // `seconds` of virtual time have passed; whether it came to hold.
    bool pumpUntil(const std::function<bool()>& done, double seconds = 20) {
        // The condition is tested before each cycle, so one that already holds costs no audio. The
        // default 20 seconds allow about 4000 cycles of 5 ms.
        for (double t = 0; t < seconds && !done(); t += 0.005) {
            hardware().pump(1);
            // Work caused by the cycle just pumped runs before time moves on, so it sees the time
            // at which its audio was played.
            clock->runUntilIdle();
            clock->advance(std::chrono::milliseconds(5));
        }
        // The last advance may have made timers due; they run before the final check. The
        // condition is evaluated again here, so it must be repeatable.
        clock->runUntilIdle();
        return done();
    }
    // Keeps pumping for `seconds` of virtual time (to see that nothing more happens).
    void pumpFor(double seconds) {
        // A condition that never holds uses up the whole time: pumpFor(1) pumps about 200 cycles.
        pumpUntil([] { return false; }, seconds);
    }
    std::int32_t controllerState() const { return controller->getEmvDevice3_MainControllerState(); }

    // Must stay ahead of clockScope and the objects below: members are built in declaration order,
    // so the scope gets a live clock, and are destroyed in reverse, so the scope outlasts the
    // driver and channel pointers.
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<OroSwipeRecordingDelegate> events = std::make_shared<OroSwipeRecordingDelegate>();
    std::shared_ptr<CH3_GenericChannelController> channel;
    std::shared_ptr<EmvDevice3_MainController> controller;
    std::shared_ptr<EmvDevice3_EmvSwOldProtocl_MainController> driver;
    std::shared_ptr<sim::KespaAudioReader> jack;
    std::shared_ptr<sim::OroSwipeOldReader> reader;
};

}  // namespace draviton::test
