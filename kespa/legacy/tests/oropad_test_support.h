/*
 * Tests derive from the fixture, call connect() with a link, issue commands on the driver and then
 * move virtual time with until() or runFor(). Command bytes travel from the driver through the
 * channel to the emulated reader, where commandPayloads() reads them back; answers come up the
 * same way and end as records in the delegate. Controller and driver reach one another through
 * lambdas that read the fixture's pointers, so both can be built in sequence although they refer
 * to each other. Shared managers outlive a single test, which is why connect() resets them before
 * building anything and TearDown() resets them again once the objects are gone.
 */
#pragma once

// The OroPad old-protocol driver on the real channel layer over one real link (classic Bluetooth
// accessory, BLE peripheral or audio jack), with the emulated old OroPad reader of sim/ on its far
// side, under a virtual clock; and a delegate that records every event with its virtual time.

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kespa/channel/audio/ch3_ae_audio_controller.h"
#include "kespa/channel/bluetooth/ch3_bt2_ead_session_controller.h"
#include "kespa/channel/bluetooth/ch3_bt2_generic_btv2_controller.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/kespa_channel_settings.h"
#include "kespa/channel/tests/ble_reader_connection.h"
#include "kespa/controller/commands/capk.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/engine/emv_device3_session_token_utility.h"
#include "kespa/controller/model/emv_device3_comm_mode_controller.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "kespa/legacy/oropad_driver.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/accessory_protocols.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/audio_session.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "sim/kespa/oropad_old_reader.h"

namespace draviton::test {

// One recorded callback. The shape of args follows the callback: null when it has no argument, the
// bare value when it has one, and an object keyed by argument name when it has several.
struct OroPadEvent {
    std::string name;
    vplatform::Value args;
    vplatform::TimePoint at;
    std::thread::id thread;
};

// Each override reduces its callback to a short event name plus args and hands both to add().
// Tests match on these names as plain strings, so renaming one here makes count() return 0 without
// a compile error.
class OroPadRecordingDelegate final : public EmvDevice3_WPOldProtocl_MainControllerDelegate {
  public:
    using Value = vplatform::Value;
    void onOroPad0ErrorErrorMessage(std::int32_t type, const std::string& message) override {
        add("error", Value{{"type", type}, {"message", message}});
    }
    void onOroPad0ReturnPowerOnIccResultKsnAtrAtrLength(bool ok, const std::string& ksn,
                                                        const std::string& atr,
                                                        std::int32_t length) override {
        add("powerOnIcc", Value{{"ok", ok}, {"ksn", ksn}, {"atr", atr}, {"length", length}});
    }
    void onOroPad0ReturnPowerOffIccResult(bool ok) override { add("powerOffIcc", ok); }
    void onOroPad0RequestSetAmount() override { add("requestSetAmount", nullptr); }
    void onOroPad0RequestConfirmAmount() override { add("requestConfirmAmount", nullptr); }
    void onOroPad0ReturnAmountConfirmResult(bool ok) override { add("amountConfirm", ok); }
    void onOroPad0ReturnCancelCheckCardResult(bool ok) override { add("cancelCheckCard", ok); }
    void onOroPad0RequestPrintDataIsReprint(std::int32_t receipt, bool reprint) override {
        add("requestPrintData", Value{{"receipt", receipt}, {"reprint", reprint}});
    }
    void onOroPad0ReturnPrintResult(std::int32_t result) override { add("printResult", result); }
    void onOroPad0PrintDataEnd() override { add("printDataEnd", nullptr); }
    void onOroPad0SessionError(const Value& error) override { add("sessionError", error); }
    void onOroPad0ReturnDeviceInfo(const Value& info) override { add("deviceInfo", info); }
    void onOroPad0ReturnTransactionResultData(std::int32_t result, const Value& data) override {
        add("transactionResult", Value{{"result", result}, {"data", data}});
    }
    void onOroPad0ReturnEncryptDataResultKsn(const std::string& data, const std::string& ksn) override {
        add("encryptDataResult", Value{{"data", data}, {"ksn", ksn}});
    }
    void onOroPad0RequestVerifyID(const std::string& data) override { add("requestVerifyID", data); }
    void onOroPad0ReturnReadTerminalSettingResultTagValue(std::int32_t result,
                                                          const std::string& tag) override {
        add("readTerminalSetting", Value{{"result", result}, {"tag", tag}});
    }
    void onOroPad0ReturnUpdateTerminalSettingResult(std::int32_t result) override {
        add("updateTerminalSetting", result);
    }
    void onOroPad0ReturnUpdateCAPKResult(bool ok) override { add("updateCAPK", ok); }
    void onOroPad0ReturnCAPKList(const Value& keys) override { add("capkList", keys); }
    // The pointer form of any_cast gives null instead of throwing, for an empty any and also for
    // one that holds another type, so a payload of the wrong type is recorded as null too.
    void onOroPad0ReturnCAPKDetail(const std::any& capk) override {
        // A key as its fields, null when the event carries none.
        const CAPK* key = std::any_cast<CAPK>(&capk);
        add("capkDetail", key ? emv3_capk::toValue(*key) : Value());
    }
    void onOroPad0ReturnCAPKLocation(const std::string& location) override { add("capkLocation", location); }
    void onOroPad0ReturnEmvReportList(const Value& reports) override { add("emvReportList", reports); }
    void onOroPad0ReturnEmvReport(const std::string& report) override { add("emvReport", report); }
    void onOroPad0ReturnOtaResult(const Value& answer) override { add("otaResult", answer); }
    void onOroPad0ReturnKeyExchangeResult(const Value& result) override { add("keyExchange", result); }
    void onOroPad0ReturnInjectSessionKeyResult(const Value& result) override {
        add("injectSessionKey", result);
    }
    void onOroPad0SessionInitialized() override { add("sessionInitialized", nullptr); }
    void onOroPad0BatteryLow(std::int32_t level) override { add("batteryLow", level); }
    void onOroPad0WaitingForCard(std::int32_t mode) override { add("waitingForCard", mode); }
    void onOroPad0RequestPinEntry() override { add("requestPinEntry", nullptr); }
    void onOroPad0ReturnPinEntryResultEpbKsn(std::int32_t result, const std::string& epb,
                                             const std::string& ksn) override {
        add("pinEntryResult", Value{{"result", result}, {"epb", epb}, {"ksn", ksn}});
    }
    void onOroPad0RequestDisplayText(std::int32_t text) override { add("displayText", text); }
    void onOroPad0RequestClearDisplay() override { add("clearDisplay", nullptr); }
    void onOroPad0RequestFinalConfirm() override { add("finalConfirm", nullptr); }
    void onOroPad0RequestTerminalTime() override { add("terminalTime", nullptr); }
    void onOroPad0RequestCheckServerConnectivity() override { add("serverConnectivity", nullptr); }
    void onOroPad0ReturnPhoneNumberPhoneNumber(std::int32_t result, const std::string& phone) override {
        add("phoneNumber", Value{{"result", result}, {"phone", phone}});
    }
    void onOroPad0ReturnAmount(const Value& amount) override { add("amount", amount); }
    void onOroPad0ReturnCheckCardResultCardDataDict(std::int32_t result, const Value& card) override {
        add("checkCardResult", Value{{"result", result}, {"card", card}});
    }
    void onOroPad0RequestSelectApplication(const Value& list) override { add("selectApplication", list); }
    void onOroPad0ReturnEmvCardDataResult(const std::string& data) override { add("emvCardData", data); }
    void onOroPad0RequestOnlineProcess(const std::string& data) override { add("onlineProcess", data); }
    void onOroPad0ReturnBatchData(const std::string& data) override { add("batchData", data); }
    void onOroPad0ReturnReversalData(const std::string& data) override { add("reversalData", data); }
    void onOroPad0ReturnApduResultApduApduLength(bool ok, const std::string& apdu,
                                                 std::int32_t length) override {
        add("apduResult", Value{{"ok", ok}, {"apdu", apdu}, {"length", length}});
    }
    void onOroPad0ReturnApduResultWithPkcs7PaddingApdu(bool ok, const std::string& apdu) override {
        add("apduPkcs7Result", Value{{"ok", ok}, {"apdu", apdu}});
    }

    // Hands out a copy made under the lock, so a test can walk the list while callbacks on other
    // threads keep appending.
    std::vector<OroPadEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Counts over one snapshot; an event added during the loop shows up at the next call.
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : events()) n += e.name == name ? 1 : 0;
        return n;
    }
    // The event is returned by value because the snapshot it was found in is gone when the
    // function returns.
    std::optional<OroPadEvent> first(const std::string& name) const {
        for (const auto& e : events())
            if (e.name == name) return e;
        return std::nullopt;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    // The time and the thread are taken while the lock is held, so the order of the list agrees
    // with the order of the time stamps even when callbacks arrive on several threads.
    void add(std::string name, Value args) {
        std::lock_guard lock(mutex_);
        events_.push_back(
            {std::move(name), std::move(args), vplatform::monotonicNow(), std::this_thread::get_id()});
    }
    // Mutable because the const readers lock it as well.
    mutable std::mutex mutex_;
    std::vector<OroPadEvent> events_;
};

// Selects which link connect() builds, and whether until() also has to move audio.
enum class OroPadLink { Classic, LowEnergy, Audio };

inline const char* oroPadLinkName(OroPadLink link) {
    switch (link) {
        case OroPadLink::Classic:
            return "classic Bluetooth";
        case OroPadLink::LowEnergy:
            return "BLE";
        case OroPadLink::Audio:
            return "audio jack";
    }
    // Reached only by a value outside the three enumerators; it keeps every path returning a
    // string.
    return "";
}

// The fixture owns both ends of the link. Nothing is connected until a test calls connect(), so
// the pointers to channel, controller, driver and reader are null before that.
class OroPadDriverFixture : public ::testing::Test {
  protected:
    // Connects the emulated reader over `link` and hands the channel to a fresh driver.
    void connect(OroPadLink link) {
        // Stored first because until(), already used further down while connecting, reads it to
        // decide whether the audio hardware must be pumped.
        link_ = link;
        resetSharedLinkState("17.2");
        // These objects are shared between tests. They are cleared before the channel is created,
        // so that it cannot pick up an accessory, session or audio state from the test before.
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        CH3_BT2_GenericBTv2Controller::releaseSharedController();
        CH3_BT2_EADSessionController::resetForTesting();
        hardware().resetForTesting();
        switch (link) {
            case OroPadLink::Classic: {
                // The name given here is the one searched for below among the connected
                // accessories; the two must stay equal.
                auto info = sim::KespaBtReader::defaultInfo("KSP-BT 1001");
                info.protocolStrings = {vplatform::accessory::kProtocolKespaReader};
                btReader = std::make_shared<sim::KespaBtReader>(info);
                // Held in a member so that the in-process link outlives connect(); TearDown() lets
                // go of it after the channel.
                btLink = btReader->connectInProcess();
                channel = std::make_shared<CH3_GenericChannelController>(makeDefaultBTv2Link(), nullptr);
                break;
            }
            case OroPadLink::LowEnergy:
                // The classic slot gets a link object that stands for no classic link, and the BLE
                // link goes into the second slot. The reader itself is connected further down,
                // once the channel reports Bluetooth as enabled.
                channel = std::make_shared<CH3_GenericChannelController>(std::make_shared<NoClassicLink>(),
                                                                         makeDefaultBTv4Link());
                break;
            case OroPadLink::Audio:
                // In manual mode audio moves when until() pumps it, which keeps sound in step with
                // the virtual clock instead of real time.
                hardware().setPumpMode(vplatform::audio::PumpMode::Manual);
                vplatform::audio::AudioSession::sharedInstance().requestRecordPermission(nullptr);
                channel = std::make_shared<CH3_GenericChannelController>(std::make_shared<NoClassicLink>(),
                                                                         nullptr);
                break;
        }
        channel->start();
        // The driver does not exist yet at this point. The lambda reads the member when it is
        // called, so it yields null now and the driver after the next statement.
        controller = EmvDevice3_MainController::create(
            {channel, nullptr, nullptr, nullptr, nullptr, [this] { return driver; }, nullptr});
        // The driver shares the fixture's session and commMode objects, so a mode set on commMode
        // below is the one the driver works with.
        driver = EmvDevice3_WPOldProtocl_MainController::create(
            {channel, [this] { return controller; }, session, commMode});
        driver->setDelegate(events);
        driver->updateControllerDelegateSetting(2);
        switch (link) {
            case OroPadLink::Classic: {
                // The old-protocol reader is attached before the channel connects, so it is
                // listening when the first frame arrives. On BLE the order is reversed, because
                // the emulated device is itself the result of connecting.
                reader = sim::OroPadOldReader::attach(btReader);
                std::shared_ptr<vplatform::accessory::Accessory> accessory;
                for (const auto& a :
                     vplatform::accessory::AccessoryManager::sharedAccessoryManager().connectedAccessories())
                    if (a->name() == "KSP-BT 1001") accessory = a;
                // A fatal assertion leaves connect() at once but does not by itself end the test
                // that called it; the steps after it, including the final clearing of events, are
                // then skipped.
                ASSERT_NE(accessory, nullptr);
                channel->connectBTv2(accessory);
                ASSERT_TRUE(until([&] { return channel->isConnectedBTv2Device(); }, 5));
                commMode->setCommModeCommMode("test", EmvDevice3_CommMode_BTv2);
                break;
            }
            case OroPadLink::LowEnergy:
                // The wait is in virtual time: Bluetooth has to be reported as enabled before the
                // emulated BLE reader can be connected.
                ASSERT_TRUE(until([&] { return channel->isBluetoothEnabled(); }, 5));
                bleReader = test_support::connectEmulatedBleReader(
                    *channel, [&] { return channel->isConnectedBTv4Device(); });
                ASSERT_TRUE(bleReader);
                reader = sim::OroPadOldReader::attach(bleReader);
                commMode->setCommModeCommMode("test", EmvDevice3_CommMode_BTv4);
                break;
            case OroPadLink::Audio:
                jack = std::make_shared<sim::KespaAudioReader>();
                reader = sim::OroPadOldReader::attach(jack);
                // The jack is plugged in before the channel is started, with the reader already
                // attached to it.
                jack->plugIn();
                ASSERT_TRUE(channel->startCH3_GenericChannelController());
                commMode->setCommModeCommMode("test", EmvDevice3_CommMode_Audio);
                break;
        }
        // The take-over again, now that the link is up (connecting may have re-selected the family).
        driver->updateBBProjectSettings();
        // The reader gets the same two seeds the channel settings hold; with different ones the
        // special check values of the two sides would not agree.
        const auto seeds = kespaChannelSettings();
        reader->setSpecialCheckSeeds(seeds.specialCheckSeed1, seeds.specialCheckSeed2);
        // Work left over from connecting runs first and the record is emptied afterwards. In the
        // opposite order, late events from connecting would appear in the test's own record.
        clock->runUntilIdle();
        events->clear();
    }
    // The null checks cover a test that never connected, a connect() that stopped half way, and
    // the readers of the links not in use.
    void TearDown() override {
        if (driver) driver->cancelAllCallbackSelector();
        if (jack) jack->unplug();
        if (bleReader) bleReader->powerOff();
        if (channel) {
            channel->stopCH3_GenericChannelController();
            channel->releaseBTv2Resource();
            channel->releaseBTv4Resource();
        }
        // Timers are stopped and the queues drained while driver, controller and channel still
        // exist, so pending work does not run against released objects.
        if (controller) controller->stopTimerInAllThread();
        clock->runUntilIdle();
        driver.reset();
        controller.reset();
        channel.reset();
        // Done after the channel is released, so that the next test starts from clean shared state
        // even if it uses another link.
        CH3_BT2_EADSessionController::resetForTesting();
        btLink.reset();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        hardware().resetForTesting();
        clearSharedLinkState();
    }
    static vplatform::audio::AudioHardware& hardware() { return vplatform::audio::AudioHardware::shared(); }

    // Moves virtual time 5 ms a step (playing and hearing audio on the jack) until `done` holds or
    // `seconds` of virtual time have passed; whether it came to hold.
    bool until(const std::function<bool()>& done, double seconds = 5) {
        // The condition is tested after pending work has run and before the clock moves, so one
        // that already holds costs no virtual time. With the default of 5 s the loop makes about
        // 1000 steps of 5 ms.
        for (double t = 0; t < seconds; t += 0.005) {
            if (link_ == OroPadLink::Audio) hardware().pump(1);
            clock->runUntilIdle();
            if (done()) return true;
            clock->advance(std::chrono::milliseconds(5));
        }
        // The last step advanced the clock without running what became due, so that work runs here
        // and the condition gets a final test. With seconds at 0 this is the only test made.
        clock->runUntilIdle();
        return done();
    }
    void runFor(double seconds) {
        // The condition never holds, so the whole span passes; the false result is of no interest.
        until([] { return false; }, seconds);
    }
    // Negative when `at` lies before `start`.
    double secondsSince(vplatform::TimePoint start, vplatform::TimePoint at) const {
        return std::chrono::duration<double>(at - start).count();
    }
    // Payloads of the commands with this ID, in the order the reader heard them; empty when there
    // was none. It needs a connected reader.
    std::vector<vplatform::Bytes> commandPayloads(std::uint8_t id) const {
        std::vector<vplatform::Bytes> out;
        for (const auto& f : reader->heardCommands())
            if (f.id == id) out.push_back(f.data);
        return out;
    }
    std::int32_t controllerState() const { return controller->getEmvDevice3_MainControllerState(); }

    // Classic until connect() sets it, so until() leaves the audio hardware alone before that.
    OroPadLink link_ = OroPadLink::Classic;
    // The clock and its scope stand ahead of the objects below because members are built in
    // declaration order: those objects are created with the virtual clock in place, and destroyed
    // before the scope ends.
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<OroPadRecordingDelegate> events = std::make_shared<OroPadRecordingDelegate>();
    std::shared_ptr<EmvDevice3_SessionTokenUtility> session =
        std::make_shared<EmvDevice3_SessionTokenUtility>();
    std::shared_ptr<EmvDevice3_CommModeController> commMode =
        std::make_shared<EmvDevice3_CommModeController>();
    std::shared_ptr<CH3_GenericChannelController> channel;
    std::shared_ptr<EmvDevice3_MainController> controller;
    std::shared_ptr<EmvDevice3_WPOldProtocl_MainController> driver;
    // Of the three emulated devices, btReader, bleReader and jack, connect() fills the one for the
    // chosen link; `reader` is the old protocol attached to it.
    std::shared_ptr<sim::KespaBtReader> btReader;
    std::shared_ptr<vplatform::accessory::InProcessLink> btLink;
    std::shared_ptr<sim::KespaBleReader> bleReader;
    std::shared_ptr<sim::KespaAudioReader> jack;
    std::shared_ptr<sim::OroPadOldReader> reader;
};

}  // namespace draviton::test
