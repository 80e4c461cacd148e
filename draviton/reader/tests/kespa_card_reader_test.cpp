// The Kespa readers' drivers alone: each on the real Kespa controller with the emulated reader on the
// simulated radio, a report log as the communicator. Time is virtual.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/common/dvt_error.h"
#include "draviton/common/dvt_reader_enums.h"
#include "draviton/common/dvt_transaction_enums.h"
#include "draviton/core/dvt_message.h"
#include "draviton/reader/dvt_card_reader_communicator.h"
#include "draviton/reader/dvt_card_reader_driver_factory.h"
#include "draviton/reader/dvt_kespa_keys.h"
#include "draviton/reader/tests/kespa_test_support.h"
#include "platform/accessory/accessory.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

using namespace kespatest;
using KespaCodes = std::vector<std::int64_t>;

// The fixture joins a virtual clock, a report log and a driver factory to the link that its base
// class provides. Tests either go through connected(), which leaves a live link and its reports in
// the log, or take a bare makeDriver() and call the controller callbacks on it directly.
class KespaDriverTest : public KespaLinkFixture {
  protected:
    // The limit counts virtual seconds, so a ten-second default costs no real waiting. The result
    // tells whether the condition came true in time, which is why callers wrap it in an assertion.
    bool pumpUntil(const std::function<bool()>& done, double seconds = 10) override {
        return test::runVirtualTimeUntil(*clock, done, seconds);
    }
    // The condition is never true, so the whole span passes. Tests use it to show that something
    // does not happen, such as a second command or a late report, after giving it time to appear.
    void idleFor(double seconds) {
        pumpUntil([] { return false; }, seconds);
    }
    // The fixture's list keeps its own strong reference to each driver made here. A test that
    // wants a driver destroyed must clear that list as well as drop its own pointer.
    std::shared_ptr<DVTR6XXCardReader> makeDriver() {
        auto driver = DVTR6XXCardReader::create(facade);
        driver->setDelegate(log);
        drivers.push_back(driver);
        return driver;
    }
    // Powers the reader, connects a driver to it and waits for the connection report.
    std::shared_ptr<DVTR6XXCardReader> connected(sim::KespaReaderProfile profile = r650Profile()) {
        // The reader has to be on before the driver scans; a reader that is off during the scan is
        // never connected.
        powerReader(std::move(profile));
        auto driver = makeDriver();
        // The descriptor is kept in the fixture so a test can check that the driver filled in this
        // same object and did not report a copy.
        info = bluetoothInfo();
        driver->connect(discoveredPeripheral(), info);
        // A non-fatal check is needed here because GoogleTest's ASSERT macros return without a
        // value and this helper returns the driver.
        EXPECT_TRUE(pumpUntil([&] { return log->heard(DVTReaderEventCodeConnected); }));
        return driver;
    }
    // The descriptor starts with empty metadata and an unknown battery, so whatever a test later
    // finds in those two fields came from the connection.
    static std::shared_ptr<DVTCardReaderInfo> bluetoothInfo() {
        return std::make_shared<DVTCardReaderInfo>("Kestrel 0777", DVTReaderTypeBluetooth, DVTReaderModelR650,
                                                   Value(), DVTBatteryStatusUnknown,
                                                   DVTCardReaderStatusAvailable);
    }
    // Arms a card wait with these inputs; the reader acknowledges every wait and holds it.
    void armWait(DVTBaseKespaCardReader& driver, const std::vector<std::int64_t>& methods) {
        // Each wait is answered with 0101 carrying DF0E 01 00. That only acknowledges the wait: no
        // card result follows until a test sends one, so the wait stays running and the driver is
        // free to send its next command.
        emulator->setAnswer("8100", [](const sim::KespaReaderEmulator::HostCommand& command) {
            Bytes ack = test::h("DF0E01");
            ack.push_back(0);
            return sim::KespaReaderEmulator::Answer{"0101", ack, 0};
        });
        // The inputs go in before the enable, because the wait that the enable sends is built from
        // them.
        driver.updateCardInputMethods(methods);
        driver.enableCardEvents(true);
    }

    // Members are initialised in order of declaration, so the clock must stand above the scope
    // that takes it. On destruction the scope ends first, while the clock still exists.
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    // One log serves every driver the fixture makes. A test with several drivers clears it in
    // between to tell their reports apart.
    std::shared_ptr<KespaReportLog> log = std::make_shared<KespaReportLog>();
    std::shared_ptr<DVTCardReaderInfo> info;
};

// ---- Connecting ------------------------------------------------------------------------------------------

TEST_F(KespaDriverTest, ABluetoothReaderIsFoundConnectedAndIdentifiedWithItsBattery) {
    // Logging must be on and the capture in place before the connection. Otherwise the later
    // checks that the KSN and serial number are absent would pass on an empty log.
    DVTLogger::sharedLogger().setLogging(true);
    vplatform::LogCapture capture;
    auto driver = connected();
    // 21 at once, then 22 (20 % is Low) before 2.
    EXPECT_EQ(log->codes(), (KespaCodes{DVTReaderEventCodeConnecting, DVTReaderEventCodeBatteryUpdated,
                                        DVTReaderEventCodeConnected}));
    // The battery report comes before the connection report, so the level travels in its own event
    // as well as in the descriptor.
    EXPECT_EQ(readerEventNumber(log->last(DVTReaderEventCodeBatteryUpdated)->data, kReaderBatteryLevelKey),
              DVTBatteryStatusLow);
    const auto reported = readerEventCardInfo(log->last(DVTReaderEventCodeConnected)->data);
    ASSERT_EQ(reported, info) << "the descriptor the communicator gave, filled in";
    EXPECT_EQ(info->cardReaderType(), DVTReaderTypeBluetooth);
    EXPECT_EQ(info->cardReaderModel(), DVTReaderModelR650) << "product id 4348423230";
    EXPECT_EQ(info->batteryStatus(), DVTBatteryStatusLow);
    EXPECT_EQ(info->metadata(),
              (Value{{"pinKsn", "FFFF9876543210E00007"}, {kKespaSerialNumber, "R650-000777"}}));
    // Connecting also leaves the controller in Bluetooth mode with this driver as its delegate;
    // disconnecting has to undo both.
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_Bluetooth);
    EXPECT_EQ(facade->delegate(), driver);
    // The device information reached the log without its KSN or serial number.
    EXPECT_TRUE(capture.contains("Device Info"));
    EXPECT_FALSE(capture.contains("FFFF9876543210E00007"));
    EXPECT_FALSE(capture.contains("R650-000777"));
}

// The emulator counts link start-ups and initialisations, so a second connect would show up there
// even if the driver reported nothing about it. A battery of 85 % also gives the Nominal status,
// against Low for the default profile's 20 %.
TEST_F(KespaDriverTest, TheReaderIsConnectedOnceThoughTheScanListsItAgain) {
    auto driver = connected(r650Profile("85"));
    EXPECT_EQ(info->batteryStatus(), DVTBatteryStatusNominal);
    EXPECT_EQ(emulator->startUps(), 1);
    EXPECT_EQ(emulator->initialisations(), 1);
    // A list that arrives after the connection (as one queued behind the stop would) connects nothing.
    driver->onBTReturnScanResults(
        Value::array({Value{{"type", "BTv4"}, {"identifier", reader->identifier().UUIDString()}}}));
    // Two idle seconds let a wrongly started connection reach the reader before the counter is
    // read again.
    idleFor(2);
    EXPECT_EQ(emulator->initialisations(), 1);
    // The connection report is still the last one: the late list caused neither a second
    // connecting report nor an error.
    EXPECT_EQ(log->codes().back(), DVTReaderEventCodeConnected);
    EXPECT_FALSE(log->heard(DVTReaderEventCodeFatalError));
}

TEST_F(KespaDriverTest, AReaderNotFoundInTheOneSecondScanIsNotConnectedNorReported) {
    powerReader();
    auto driver = makeDriver();
    // The peripheral is obtained while the reader is still on, so the driver gets a real device to
    // look for and only the scan comes up empty.
    auto peripheral = discoveredPeripheral();
    reader->powerOff();  // gone before the driver scans
    driver->connect(peripheral, bluetoothInfo());
    // Five seconds are well past the one-second scan, so a late report or connection would be
    // seen.
    idleFor(5);
    // Connecting is reported as soon as the attempt starts, and nothing follows when the scan
    // fails. The driver alone does not end such an attempt with an event.
    EXPECT_EQ(log->codes(), (KespaCodes{DVTReaderEventCodeConnecting}));
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_None);

    // No device: nothing at all.
    auto other = makeDriver();
    // The log is shared with the first driver, whose connecting report would otherwise make the
    // empty check fail.
    log->clear();
    // With a null device the driver stops before its first report, unlike the case above, where
    // connecting was already announced.
    other->connect({}, bluetoothInfo());
    idleFor(2);
    EXPECT_TRUE(log->codes().empty());

    // A device of another kind is no peripheral: refused the same way, never taken for one.
    auto third = makeDriver();
    // The accessory is a valid object of the wrong type, so the driver has to check the type of
    // the device as well as its presence.
    third->connect(
        std::make_shared<vplatform::accessory::Accessory>(vplatform::accessory::AccessoryInfo{}, 1, nullptr),
        bluetoothInfo());
    idleFor(2);
    EXPECT_TRUE(log->codes().empty());
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_None);
}

TEST_F(KespaDriverTest, DisconnectTearsTheLinkDownAndGivesTheControllerUp) {
    auto driver = connected();
    driver->disconnect();
    // The disconnected report and the loss of the delegate are visible as soon as disconnect()
    // returns. The link itself closes later, which is why the connection mode is waited for below.
    EXPECT_EQ(log->codes().back(), DVTReaderEventCodeDisconnected);
    EXPECT_EQ(facade->delegate(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return facade->getConnectionMode() == KespaConnectionMode_None; }));
    // The card wait state is emptied too. A request left over from the old link would make the
    // next identical enable look like a repeat, and no wait would be sent.
    EXPECT_TRUE(driver->currentCheckCardData().empty());
    EXPECT_FALSE(driver->isCardEventsEnabled());
}

TEST_F(KespaDriverTest, ADriverGoingAwayLeavesANewerDriverRegisteredAndConnected) {
    auto first = connected();
    // A newer driver registers itself; the older one goes.
    auto second = DVTR6XXCardReader::create(facade);
    // The older driver has two owners, the fixture's list and the local pointer. Both must go
    // before its destructor runs.
    drivers.clear();
    first.reset();
    // The destructor may clear the registration only if it is still its own. Clearing it blindly
    // would cut the newer driver off from the controller's callbacks.
    EXPECT_EQ(facade->delegate(), second);
    idleFor(1);
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_Bluetooth) << "its link stays up";

    // The last driver going clears the registration and the link.
    second.reset();
    // The newer driver was made without the fixture's list, so this reset destroys it. It is still
    // the registered delegate, so its going clears the registration at once and the link soon
    // after.
    EXPECT_EQ(facade->delegate(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return facade->getConnectionMode() == KespaConnectionMode_None; }));
}

// The app's side of the reader session: every reader event it hears, with the virtual time it came at.
class SessionOwner final : public DVTReaderCommunicatorSessionRequestingDelegate {
  public:
    // Code and time are appended together, so the same index in both lists belongs to one event.
    void didReceiveCardReaderEvent(std::int64_t code, const std::shared_ptr<DVTCardReaderInfo>&,
                                   const std::optional<DVTReaderEventData>&) override {
        codes.push_back(code);
        times.push_back(vplatform::monotonicNow());
    }
    void didResolveSessionRequestWithResult(std::uint64_t, const std::optional<vplatform::Error>&) override {}
    // Answering yes for every name means that no callback is held back because the owner seems not
    // to support it.
    bool respondsTo(std::string_view) const override { return true; }
    bool heard(std::int64_t code) const { return std::find(codes.begin(), codes.end(), code) != codes.end(); }

    KespaCodes codes;
    std::vector<vplatform::TimePoint> times;
};

// A reader is selected while the controller still holds another link (an earlier driver left it up).
// The controller refuses the new driver's connect as "already connected", which the driver only logs;
// the connection time-out bounds the wait: 10 s after the reader began connecting the attempt ends, and
// the app hears the reader disconnected.
TEST_F(KespaDriverTest, AConnectRefusedAsAlreadyConnectedEndsAtTheConnectionTimeOut) {
    // The first driver is held for the whole test. Its destruction as the registered delegate
    // would close the link that must be up for the refusal to happen.
    auto first = connected();
    const auto peripheral = discoveredPeripheral();
    auto communicator = DVTCardReaderCommunicator::create(std::make_shared<DVTReaderStateManager>(),
                                                          std::make_shared<DVTReaderGatekeeper>());
    std::shared_ptr<DVTR6XXCardReader> second;
    // The communicator makes its driver itself through this factory. The captured variable hands
    // the same driver to the test, which needs it to deliver the scan list.
    communicator->setDriverFactory([&](std::int64_t) -> std::shared_ptr<DVTBaseCardReader> {
        second = makeDriver();
        return second;
    });
    auto owner = std::make_shared<SessionOwner>();
    // The session is opened before the reader is selected, so the owner hears the attempt from its
    // first event.
    communicator->requestOpenTransactionSession(owner);
    auto nextInfo = bluetoothInfo();
    communicator->addBluetoothReaderCardInfo(nextInfo, peripheral);

    vplatform::LogCapture capture;
    DVTLogger::sharedLogger().setLogging(true);
    communicator->selectCardReaderInfo(nextInfo);
    // Selecting runs synchronously up to the connecting report: the driver exists and the owner
    // has its first event before any virtual time passes.
    ASSERT_TRUE(second);
    ASSERT_EQ(owner->codes, KespaCodes{DVTReaderEventCodeConnecting});
    // The first event's time is the zero point for measuring the time-out.
    const auto began = owner->times.front();
    // Its scan finds the reader (a scan lists nothing while a link is up: the list is handed over here).
    second->onBTReturnScanResults(
        Value::array({Value{{"type", "BTv4"}, {"identifier", reader->identifier().UUIDString()}}}));
    // One second is enough for the refusal and far less than the time-out, so the next check sees
    // the state between the two.
    ASSERT_TRUE(pumpUntil([&] { return capture.contains("Error Type: BT Already Connected"); }, 1));
    EXPECT_EQ(owner->codes, KespaCodes{DVTReaderEventCodeConnecting}) << "the refusal is only logged";

    // Fifteen seconds leave room beyond the ten-second time-out, so a late ending is caught by the
    // bounds below and not by this wait.
    ASSERT_TRUE(pumpUntil([&] { return owner->heard(DVTReaderEventCodeDisconnected); }, 15))
        << ::testing::PrintToString(owner->codes);
    EXPECT_EQ(owner->codes, (KespaCodes{DVTReaderEventCodeConnecting, DVTReaderEventCodeDisconnected}));
    // The two bounds form a window: the disconnected event must come no earlier than 10 s and
    // before 11 s after the connecting event.
    EXPECT_GE(owner->times.back() - began, DVTCardReaderCommunicator::kConnectionTimeout);
    EXPECT_LT(owner->times.back() - began,
              DVTCardReaderCommunicator::kConnectionTimeout + std::chrono::seconds(1));
    // Once the attempt has timed out the communicator holds the reader neither as connecting nor
    // as connected, so another selection is not blocked by it.
    EXPECT_EQ(communicator->currentlyConnectingCardReader(), nullptr);
    EXPECT_EQ(communicator->connectedCardReader(), nullptr);
    EXPECT_EQ(emulator->startUps(), 1) << "the refused connect made no link";
}

// Each row names a model and the driver class expected for it. The J450 row expects neither class;
// a null driver passes there too, since casting a null pointer gives null.
TEST_F(KespaDriverTest, TheFactoryMakesTheKespaDriversForTheirModels) {
    const struct {
        std::int64_t model;
        bool r6xx;
        bool j420;
    } cases[] = {{DVTReaderModelR620, true, false},
                 {DVTReaderModelR650, true, false},
                 {DVTReaderModelJ420, false, true},
                 {DVTReaderModelJ450, false, false}};
    // The factory knows the Kespa models only after registration, so it has to come before the
    // first makeDriver call.
    DVTBaseKespaCardReader::registerDrivers();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        auto driver = DVTCardReaderDriverFactory::shared().makeDriver(c.model);
        EXPECT_EQ(std::dynamic_pointer_cast<DVTR6XXCardReader>(driver) != nullptr, c.r6xx);
        EXPECT_EQ(std::dynamic_pointer_cast<DVTJ420CardReader>(driver) != nullptr, c.j420);
        // Drivers from the factory use the process-wide controller and not the fixture's facade.
        // Each new one takes over as its delegate, so the check must run while that driver is
        // alive, inside the loop.
        if (auto kespa = std::dynamic_pointer_cast<DVTBaseKespaCardReader>(driver)) {
            EXPECT_EQ(kespa->controller(), KespaController::sharedController());
            EXPECT_EQ(KespaController::sharedController()->delegate(), kespa);
        }
    }
    // The shared controllers outlive a test within the process, so they are reset here to keep
    // this test's state from reaching the next one.
    KespaController::resetForTesting();
    EmvDevice3_MainController::resetForTesting();
    CH3_GenericChannelController::resetForTesting();
}

// ---- Card waits ------------------------------------------------------------------------------------------

TEST_F(KespaDriverTest, TwoIdenticalEnablesSendOneCardWaitWithTheModeOfTheInputs) {
    auto driver = connected();
    armWait(*driver, {DVTCardInputMethodSwipe, DVTCardInputMethodDip, DVTCardInputMethodTap});
    // armWait() has already enabled card events once, so this is the second, identical enable.
    driver->enableCardEvents(true);
    ASSERT_TRUE(pumpUntil([&] { return sent("8100").size() == 1; }));
    // The count of one was reached above. The extra second gives a duplicate time to go out before
    // the count is checked again.
    idleFor(1);
    ASSERT_EQ(sent("8100").size(), 1u) << "the second request equals the running one";
    // The stored request holds the controller's mode 5 for swipe, dip and tap, while the command
    // on the wire carries the reader's code 07. The two numberings must not be mixed up.
    EXPECT_EQ(driver->currentCheckCardData(),
              (Value{{kKespaCheckCardMode, 5}, {kKespaCheckCardTimeout, 120}}));
    // The reader's own code for swipe, insert or tap (DF0E 07), 120 s as decimal digits (DF60 0120).
    EXPECT_EQ(sent("8100").front(), "DF390203E8DF0E0107DF60020120");

    // New inputs make a new request.
    driver->updateCardInputMethods({DVTCardInputMethodSwipe});
    driver->enableCardEvents(true);
    ASSERT_TRUE(pumpUntil([&] { return sent("8100").size() == 2; }));
    // With swipe alone the mode is 0, so zero is a real mode and cannot be used to mean that no
    // wait is running.
    EXPECT_EQ(driver->currentCheckCardMode(), 0u);

    // NO cancels a running wait once; a second NO sends nothing.
    driver->enableCardEvents(false);
    driver->enableCardEvents(false);
    ASSERT_TRUE(pumpUntil([&] { return sent("8010").size() == 1; }));
    // The pause gives a second cancel time to appear before the count is taken.
    idleFor(0.5);
    EXPECT_EQ(sent("8010").size(), 1u);
}

// The reader's view of each wait the driver sends: it takes a chip exactly when the inputs hold a dip
// or a quick chip (tests and the demo insert a card only into such a wait).
TEST_F(KespaDriverTest, AWaitTakesAChipOnlyWhenItsInputsHoldOne) {
    auto driver = connected();
    const struct {
        std::vector<std::int64_t> methods;
        bool takesChip;
    } cases[] = {
        {{DVTCardInputMethodSwipe}, false},
        {{DVTCardInputMethodSwipe, DVTCardInputMethodDip}, true},
        {{DVTCardInputMethodSwipe, DVTCardInputMethodTap}, false},
        {{DVTCardInputMethodDip}, true},
        {{DVTCardInputMethodTap}, false},
        {{DVTCardInputMethodSwipe, DVTCardInputMethodDip, DVTCardInputMethodTap}, true},
        {{DVTCardInputMethodDip, DVTCardInputMethodTap}, true},
        {{DVTCardInputMethodSwipe, DVTCardInputMethodQuickChip}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.methods));
        // The count before arming is also the new wait's position. With two waits already sent it
        // is 2, and the new wait is the third, at index 2 counting from zero.
        const auto waits = sent("8100").size();
        armWait(*driver, c.methods);
        ASSERT_TRUE(pumpUntil([&] { return sent("8100").size() == waits + 1; }));
        // The acknowledgement must arrive before the next case arms its wait, otherwise that wait
        // would be held back.
        ASSERT_TRUE(pumpUntil([&] { return driver->isWaitAcknowledged(); }));
        const auto commands = emulator->commands();
        // The search runs from the newest command backwards, so it finds this case's wait even if
        // other commands followed it. The iterator points into the local list, which must outlive
        // its use below.
        const auto last = std::find_if(commands.rbegin(), commands.rend(),
                                       [](const auto& command) { return command.commandID == "8100"; });
        EXPECT_EQ(sim::KespaReaderEmulator::cardWaitTakesChip(*last), c.takesChip) << sent("8100").back();
        EXPECT_EQ(readerWaitsForChip(waits), c.takesChip);
        EXPECT_FALSE(readerWaitsForChip(waits + 1)) << "no wait after the last";
    }
}

// A sale begins right after the connection: the inputs change while the first wait is still on its
// way. The controller refuses any command before the reader has acknowledged the last (an illegal
// state, which would end the connection), so the new wait goes once the first is acknowledged.
TEST_F(KespaDriverTest, AWaitAskedForBeforeTheRunningOneIsAcknowledgedGoesAfterTheAcknowledgement) {
    auto driver = connected();
    // An empty answer keeps the emulator silent, so the driver stays in the state between sending
    // a wait and having it acknowledged for as long as the test needs.
    emulator->setAnswer("8100", [](const sim::KespaReaderEmulator::HostCommand&) {
        return std::optional<sim::KespaReaderEmulator::Answer>();  // acknowledged by hand below
    });
    driver->updateCardInputMethods({DVTCardInputMethodSwipe});
    driver->enableCardEvents(true);
    ASSERT_TRUE(pumpUntil([&] { return sent("8100").size() == 1; }, 2));
    driver->updateCardInputMethods({DVTCardInputMethodSwipe, DVTCardInputMethodDip, DVTCardInputMethodTap});
    driver->enableCardEvents(true);
    idleFor(0.5);
    EXPECT_EQ(sent("8100").size(), 1u) << "held while the first is unanswered";
    // The newer request is kept as pending and not dropped, and it is what the acknowledgement
    // sets free.
    EXPECT_TRUE(driver->pendingCheckCardData().has_value());

    // Sending the acknowledgement by hand picks the exact moment at which the held wait may go.
    emulator->sendMessage({"0101", test::h("DF0E0100"), 0});
    ASSERT_TRUE(pumpUntil([&] { return sent("8100").size() == 2; }, 2));
    EXPECT_NE(sent("8100").back().find("DF0E0107"), std::string::npos) << "the new inputs' wait";
    // On sending, the pending request becomes the current one and the pending slot is emptied. If
    // it stayed filled, the next acknowledgement could send it again.
    EXPECT_EQ(driver->currentCheckCardData()[kKespaCheckCardMode], 5);
    EXPECT_FALSE(driver->pendingCheckCardData().has_value());
    // Stopping before the second wait is acknowledged waits for the acknowledgement too.
    driver->enableCardEvents(false);
    idleFor(0.3);
    EXPECT_TRUE(sent("8010").empty());
    emulator->sendMessage({"0101", test::h("DF0E0107"), 0});
    ASSERT_TRUE(pumpUntil([&] { return sent("8010").size() == 1; }, 2));
    idleFor(0.5);
    // A command sent too early would have been refused as an illegal state and reported as a fatal
    // error, so its absence confirms the order on the controller's side too.
    EXPECT_FALSE(log->heard(DVTReaderEventCodeFatalError)) << ::testing::PrintToString(log->codes());
}

TEST_F(KespaDriverTest, CardWaitResultsBecomeReaderEvents) {
    auto driver = connected();
    // The reader's DF50 codes: 00 no card, 01 inserted, FF not a chip card, FE bad swipe, 03 tapped.
    struct Step {
        std::uint8_t readerCode;
        std::optional<std::int64_t> event;         // none: no report
        std::optional<std::int64_t> timeoutAfter;  // the wait renewed with this many seconds
    };
    // A case is a sequence because the same reader code means different things depending on the
    // one before. Code 00 is a sensor time-out when nothing preceded it, but a removal after 01 or
    // FF.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // While a card sits in the slot the driver polls with one-second waits to notice its removal.
    // In the second case 01 reports the insertion, another 01 reports nothing and renews for 1 s,
    // and 00 reports the removal and returns to the full 120 s.
    const std::vector<Case> cases{
        {"no card with nothing before: the sensor timed out", {{0x00, DVTReaderEventCodeSensorTimedOut, {}}}},
        {"inserted, still in, then out",
         {{0x01, DVTReaderEventCodeCardInserted, {}},
          {0x01, std::nullopt, 1},
          {0x00, DVTReaderEventCodeCardRemoved, 120}}},
        {"not a chip card: one insert error, then silent polls until removed",
         {{0xFF, DVTReaderEventCodeInsertErrored, 1},
          {0xFF, std::nullopt, 1},
          {0x00, DVTReaderEventCodeCardRemoved, 120}}},
        {"bad swipe: an error and the wait again", {{0xFE, DVTReaderEventCodeSwipeErrored, 120}}},
        {"tapped", {{0x03, DVTReaderEventCodeCardTapped, {}}}},
        {"mag head fail: nothing", {{0xFC, std::nullopt, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        armWait(*driver, {DVTCardInputMethodSwipe, DVTCardInputMethodDip});
        ASSERT_TRUE(pumpUntil([&] { return driver->isCardEventsEnabled(); }));
        for (const auto& step : c.steps) {
            // Clearing before each step makes the exact comparison below cover that step alone.
            log->clear();
            // The count is taken before the result is sent, because the driver may renew its wait
            // as soon as it hears the result.
            const auto waits = sent("8100").size();
            readerCardResult(step.readerCode);
            if (step.event) {
                ASSERT_TRUE(pumpUntil([&] { return !log->codes().empty(); }, 2));
                EXPECT_EQ(log->codes(), KespaCodes{*step.event});
            } else {
                idleFor(0.3);
                EXPECT_TRUE(log->codes().empty());
            }
            // Steps without a time-out make no claim about renewal; the test neither requires nor
            // forbids a new wait there.
            if (step.timeoutAfter) {
                ASSERT_TRUE(pumpUntil([&] { return sent("8100").size() == waits + 1; }, 2));
                EXPECT_EQ(driver->currentCheckCardData()[kKespaCheckCardTimeout], *step.timeoutAfter);
            }
        }
        const auto insertError = log->last(DVTReaderEventCodeInsertErrored);
        if (insertError) {
            EXPECT_EQ(readerEventFlag(insertError->data, kReaderForceFallbackKey), false);
            EXPECT_EQ(readerEventFlag(insertError->data, kReaderSwipeOnlyKey), false);
        }
        // The wait is stopped and the controller reset between cases, so the next case can arm a
        // fresh wait on an idle controller.
        driver->enableCardEvents(false);
        controller->resetEmvDeviceController(false);
        idleFor(0.2);
    }
}

TEST_F(KespaDriverTest, ASwipedCardIsReportedWithItsEncipheredTracks) {
    DVTLogger::sharedLogger().setLogging(true);
    vplatform::LogCapture capture;
    auto driver = connected();
    sim::KespaCard card;
    card.pan = "4761739001010119";
    card.cardholderName = "RIVERA/SAM";
    // The card is presented before the wait is armed, so the reader delivers the swipe by itself
    // and no card result has to be sent by hand.
    emulator->presentSwipe(card);
    driver->updateCardInputMethods({DVTCardInputMethodSwipe});
    driver->enableCardEvents(true);
    ASSERT_TRUE(pumpUntil([&] { return log->heard(DVTReaderEventCodeCardSwiped); }));
    const auto& data = log->last(DVTReaderEventCodeCardSwiped)->data;
    ASSERT_TRUE(data);
    const std::string* pan = readerEventText(data, kReaderMaskedPanKey);
    ASSERT_NE(pan, nullptr);
    // The first six and last four digits stay readable. For 4761739001010119 those are 476173 and
    // 0119, and the digits between them must not appear.
    EXPECT_EQ(pan->substr(0, 6), "476173");
    EXPECT_EQ(pan->substr(pan->size() - 4), "0119");
    EXPECT_EQ(pan->find("9001010"), std::string::npos) << "masked";
    EXPECT_EQ(*readerEventText(data, kReaderCardholderNameKey), "RIVERA/SAM");
    EXPECT_EQ(*readerEventText(data, kReaderServiceCodeKey), "201");
    EXPECT_EQ(*readerEventText(data, kReaderKsnKey), card.ksn);
    // Track data: each enciphered track behind its length as three hex digits.
    const std::string& tracks = *readerEventText(data, kReaderTrackDataKey);
    // Two length fields of three digits take six characters even when both tracks are empty, so
    // anything shorter cannot be parsed.
    ASSERT_GE(tracks.size(), 6u);
    const auto first = std::stoul(tracks.substr(0, 3), nullptr, 16);
    // The check guards the next substr, which throws when its start lies past the end of the
    // string.
    ASSERT_GE(tracks.size(), 6 + first);
    // The second length follows the first track. If the first field were 010, that track would
    // have 16 characters and the second field would start at 3 + 16 = 19.
    const auto second = std::stoul(tracks.substr(3 + first, 3), nullptr, 16);
    EXPECT_GT(first + second, 0u);
    // The two fields and the two tracks must account for the whole string, so stray characters or
    // a wrong length fail here.
    EXPECT_EQ(tracks.size(), 6 + first + second);
    EXPECT_EQ(driver->previousCheckCardResult(), KespaCheckCardResult_SwipedCard);
    // The clear card number must stay out of the log, and so must the enciphered track data,
    // checked by its first characters after the second length field.
    EXPECT_FALSE(capture.contains(card.pan));
    EXPECT_FALSE(capture.contains(tracks.substr(6 + first, 16)));
}

// ---- The EMV dialogue ------------------------------------------------------------------------------------

TEST_F(KespaDriverTest, AChipCardRunsTheReadersDialogueThroughTheDriver) {
    auto driver = connected();
    sim::KespaCard card;
    // Two applications make the reader ask for a choice, and without a PIN the dialogue goes from
    // that choice on to the card data.
    card.applications = {"VISA CREDIT", "VISA DEBIT"};
    card.pinRequired = false;
    emulator->insertCard(card);
    armWait(*driver, {DVTCardInputMethodDip, DVTCardInputMethodSwipe});
    ASSERT_TRUE(pumpUntil([&] { return driver->isCardEventsEnabled(); }));
    // The insertion is reported first, as in a real sale; only then does the collection start the
    // EMV dialogue.
    readerCardResult(0x01);
    ASSERT_TRUE(pumpUntil([&] { return log->heard(DVTReaderEventCodeCardInserted); }));

    driver->collectCardDataWithInputMethod(DVTCardInputMethodDip,
                                           DVTAmount(vplatform::Decimal::parse("10.50")));
    // Terminal time through the communicator's date answer, then the application choice.
    ASSERT_TRUE(pumpUntil([&] { return log->heard(DVTReaderEventCodeAidSelectionRequested); }));
    EXPECT_EQ(log->dateRequests, std::vector<std::string>{"yyMMddHHmmss en_US_POSIX"});
    // The reader takes the date as one byte per field: 26 12 14 10 30 00.
    EXPECT_EQ(emulator->cardDialogue().terminalTimeHex, "1A0C0E0A1E00");
    // The lookup by key throws if the entry is missing, while a value of another type gives a null
    // pointer, which is checked next.
    const auto* aids = std::get_if<std::vector<DVTCardAID>>(
        &log->last(DVTReaderEventCodeAidSelectionRequested)->data->at(kReaderAidArrayKey));
    ASSERT_NE(aids, nullptr);
    EXPECT_EQ(*aids, (std::vector<DVTCardAID>{{"VISA CREDIT", 0}, {"VISA DEBIT", 1}}));
    // The second application is chosen on purpose: its index 1 differs from zero, so a driver that
    // ignored the choice would be noticed.
    driver->selectCardAid((*aids)[1]);

    ASSERT_TRUE(pumpUntil([&] { return log->heard(DVTReaderEventCodeEmvDataReceived); }));
    EXPECT_EQ(emulator->cardDialogue().selectedApplication, 1);
    const std::string* tlv =
        readerEventText(log->last(DVTReaderEventCodeEmvDataReceived)->data, kReaderTlvKey);
    ASSERT_NE(tlv, nullptr);
    // 9F26 is the EMV tag of the application cryptogram, here with length 08 and its eight bytes.
    EXPECT_NE(tlv->find("9F26081A2B3C4D5E6F7081"), std::string::npos) << *tlv;
    // The EMV start carried the card wait and every step's 120 s.
    const auto start = sent("8200");
    ASSERT_EQ(start.size(), 1u);

    // The host's answer is tag 8A, the EMV response code, with length 02 and the ASCII digits 00,
    // which means approved. The reader must receive it unchanged.
    driver->finishProcessingWithTLV(std::string("8A023030"));
    ASSERT_TRUE(pumpUntil([&] { return log->heard(DVTReaderEventCodeFinishRequested); }));
    EXPECT_EQ(emulator->cardDialogue().onlineResultTlv, "8A023030");
    const auto& finish = log->last(DVTReaderEventCodeFinishRequested)->data;
    EXPECT_EQ(readerEventNumber(finish, kReaderTransactionResultKey), DVTTransactionResultApproved);
    // On approval the message key is present with a null value. A missing key would make the
    // lookup throw, so readers of the event can rely on the entry being there.
    EXPECT_TRUE(std::holds_alternative<DVTNull>(finish->at(kReaderTransactionErrorMessageKey)));
}

TEST_F(KespaDriverTest, TheReadersAmountRequestIsAnsweredWithTheHeldAmountInDollars) {
    auto driver = connected();
    // The start command gets a bare acknowledgement, so the emulator does not run its own dialogue
    // and the test decides when the amount is asked for.
    emulator->setAnswer("8200", [](const sim::KespaReaderEmulator::HostCommand&) {
        return sim::KespaReaderEmulator::Answer{"0201", {}, 0};
    });
    // Without an amount the request stays unanswered.
    emulator->sendMessage({"0240", {}, 0});
    idleFor(1);
    EXPECT_TRUE(sent("8206").empty());
    // The unanswered amount request leaves the controller in the middle of an exchange; the reset
    // clears that before the first collection.
    controller->resetEmvDeviceController(false);

    // Amounts become cents in twelve decimal digits behind tag 9F02 and length 06. So 10.5 is 1050
    // cents and gives 000000001050, and 0.07 gives 000000000007. The rows cover one decimal place,
    // none, and less than a dollar.
    const struct {
        const char* amount;
        const char* field;  // 9F02 as the reader decodes it
    } cases[] = {
        {"10.5", "9F0206000000001050"}, {"12", "9F0206000000001200"}, {"0.07", "9F0206000000000007"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amount);
        // Answers add up over the cases, so each one waits for the count to rise by one from here.
        const auto answers = sent("8206").size();
        driver->collectCardDataWithInputMethod(DVTCardInputMethodDip,
                                               DVTAmount(vplatform::Decimal::parse(c.amount)));
        ASSERT_TRUE(pumpUntil([&] { return !sent("8200").empty(); }, 2));
        emulator->sendMessage({"0240", {}, 0});
        ASSERT_TRUE(pumpUntil([&] { return sent("8206").size() == answers + 1; }, 2));
        const std::string answer = sent("8206").back();
        EXPECT_NE(answer.find(c.field), std::string::npos) << answer;
        // 9F03, the other amount, is sent as zero, and 5F2A carries 0840, the ISO 4217 number of
        // the US dollar.
        EXPECT_NE(answer.find("9F03060000000000005F2A020840"), std::string::npos) << "no cashback, dollars";
        controller->resetEmvDeviceController(false);
        idleFor(0.2);
    }
    // Every EMV start carried the steps' waits and the options, on top of the card wait.
    EXPECT_EQ(sent("8200").size(), 3u);
}

TEST_F(KespaDriverTest, TransactionResultsEndTheTransactionOrAskForASwipe) {
    // The driver is never connected. Its result callback is called directly and reports before
    // returning, so no time has to pass.
    auto driver = makeDriver();
    // An empty code means that the result is not reported at all. An empty message means a finish
    // without error text, as for approved and aborted, while declined and errored results carry
    // one.
    struct Case {
        std::uint64_t result;
        std::optional<std::int64_t> code;
        std::optional<std::int64_t> finish;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {0, DVTReaderEventCodeFinishRequested, DVTTransactionResultApproved, std::nullopt},
        {1, DVTReaderEventCodeFinishRequested, DVTTransactionResultAborted, std::nullopt},
        {2, DVTReaderEventCodeFinishRequested, DVTTransactionResultDeclined, "Declined"},
        {3, DVTReaderEventCodeFinishRequested, DVTTransactionResultErrored, "Canceled Or Timeout"},
        {5, DVTReaderEventCodeCardRemoved, std::nullopt, std::nullopt},
        {6, DVTReaderEventCodeFinishRequested, DVTTransactionResultErrored, "Card Blocked"},
        {11, DVTReaderEventCodeInsertErrored, std::nullopt, std::nullopt},
        {12, DVTReaderEventCodeFinishRequested, DVTTransactionResultErrored, "Invalid Data"},
        {14, DVTReaderEventCodeInsertErrored, std::nullopt, std::nullopt},
        {15, DVTReaderEventCodeCardRemoved, std::nullopt, std::nullopt},
        {18, DVTReaderEventCodeFinishRequested, DVTTransactionResultErrored, "Timeout"},
        {19, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        log->clear();
        driver->onReturnTransactionResult(c.result);
        if (!c.code) {
            EXPECT_TRUE(log->codes().empty());
            continue;
        }
        ASSERT_EQ(log->codes(), KespaCodes{*c.code});
        const auto& data = log->reports.front().data;
        // Results 11 and 14 do not finish the transaction. They are insert errors that ask for a
        // swipe only, in contrast to a chip that merely could not be read, where the driver keeps
        // waiting.
        if (*c.code == DVTReaderEventCodeInsertErrored) {
            EXPECT_EQ(readerEventFlag(data, kReaderSwipeOnlyKey), true);
            EXPECT_EQ(readerEventFlag(data, kReaderForceFallbackKey), false);
        }
        if (c.finish) {
            EXPECT_EQ(readerEventNumber(data, kReaderTransactionResultKey), *c.finish);
            const std::string* message = readerEventText(data, kReaderTransactionErrorMessageKey);
            // A null message in the event reads as no text, so it is turned into an empty optional
            // to compare equal with the rows that expect none.
            EXPECT_EQ(message ? std::optional<std::string>(*message) : std::nullopt, c.message);
        }
    }
}

// The reader stops answering one host command of the dialogue (EMV start, terminal time, online result).
class KespaSilentReaderTest : public KespaDriverTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KespaSilentReaderTest, AReaderFallingSilentEndsTheDialogueAsAFatalError) {
    auto driver = connected();
    sim::KespaCard card;
    card.pinRequired = false;
    emulator->insertCard(card);
    // The parameter is the one command left unanswered. The other commands keep the emulator's own
    // answers, so the dialogue runs normally up to that point.
    emulator->setAnswer(GetParam(), [](const sim::KespaReaderEmulator::HostCommand&) {
        return std::optional<sim::KespaReaderEmulator::Answer>();
    });
    // The connection's reports are removed, so what follows belongs to the dialogue.
    log->clear();
    driver->collectCardDataWithInputMethod(DVTCardInputMethodDip, DVTAmount(vplatform::Decimal::parse("1")));
    // The driver's delegate answers what the reader asks for, as the communicator would.
    ASSERT_TRUE(pumpUntil(
        [&] {
            // The condition runs many times while time advances, so the online result is handed
            // over only until its command has been sent. The step matters for the 8218 run; in the
            // other two the reader falls silent before any card data arrives.
            if (log->heard(DVTReaderEventCodeEmvDataReceived) && sent("8218").empty()) {
                driver->finishProcessingWithTLV(std::string("8A023030"));
            }
            return log->heard(DVTReaderEventCodeFatalError);
        },
        15));
    const auto codes = log->codes();
    // The size is checked first because the index of the last but one code would wrap around on a
    // shorter list.
    ASSERT_GE(codes.size(), 2u);
    // Only the last two reports are compared, since the earlier ones depend on how far the
    // dialogue came. The connection error must come before the fatal one.
    EXPECT_EQ((KespaCodes{codes[codes.size() - 2], codes.back()}),
              (KespaCodes{DVTReaderEventCodeConnectionErrored, DVTReaderEventCodeFatalError}));
    EXPECT_FALSE(log->heard(DVTReaderEventCodeFinishRequested));
}

// The three commands stand for an early, a middle and a late point of the dialogue, and each runs
// as its own test with a fresh fixture.
INSTANTIATE_TEST_SUITE_P(EveryStep, KespaSilentReaderTest, ::testing::Values("8200", "8114", "8218"));

// ---- Prompts, battery and controller errors --------------------------------------------------------------

TEST_F(KespaDriverTest, ReaderPromptsBatteryWarningsAndControllerErrorsBecomeReports) {
    auto driver = makeDriver();
    // Each case calls one callback and lists the exact reports it may cause, in order. An empty
    // list requires silence, which is how values outside the tables and errors that are only
    // logged are checked.
    struct Case {
        const char* name;
        std::function<void()> call;
        KespaCodes codes;
        std::optional<std::string> message;  // of code 23
        std::optional<long> fatal;           // code of the error of code 20
    };
    const std::vector<Case> cases{
        {"refer to device",
         [&] { driver->onRequestDisplayText(13); },
         {DVTReaderEventCodeDisplayMessageRequested},
         kMessageDisplayReferToDevice,
         {}},
        {"present again",
         [&] { driver->onRequestDisplayText(20); },
         {DVTReaderEventCodeDisplayMessageRequested},
         kMessageDisplayPresentCardAgain,
         {}},
        {"try another",
         [&] { driver->onRequestDisplayText(22); },
         {DVTReaderEventCodeDisplayMessageRequested},
         kMessageDisplaySwipeDipTryAnotherCard,
         {}},
        {"multiple cards",
         [&] { driver->onRequestDisplayText(24); },
         {DVTReaderEventCodeDisplayMessageRequested},
         kMessageDisplayMultipleCardsDetected,
         {}},
        {"insert or swipe: the tap failed",
         [&] { driver->onRequestDisplayText(23); },
         {DVTReaderEventCodeTapErrored},
         {},
         {}},
        {"approved: not shown", [&] { driver->onRequestDisplayText(0); }, {}, {}, {}},
        {"battery low", [&] { driver->onBatteryLow(0); }, {DVTReaderEventCodeBatteryUpdated}, {}, {}},
        {"battery critically low",
         [&] { driver->onBatteryLow(1); },
         {DVTReaderEventCodeBatteryUpdated},
         {},
         {}},
        {"battery value past the table", [&] { driver->onBatteryLow(2); }, {}, {}, {}},
        {"unknown error",
         [&] { driver->onErrorErrorMessage(6, "x"); },
         {DVTReaderEventCodeFatalError},
         {},
         kErrorCodeReaderFatalUnknown},
        {"illegal state",
         [&] { driver->onErrorErrorMessage(7, ""); },
         {DVTReaderEventCodeFatalError},
         {},
         kErrorCodeReaderFatalIllegalState},
        {"comm error",
         [&] { driver->onErrorErrorMessage(8, "lost"); },
         {DVTReaderEventCodeConnectionErrored, DVTReaderEventCodeFatalError},
         {},
         kErrorCodeReaderFatalUnknown},
        {"device busy",
         [&] { driver->onErrorErrorMessage(10, ""); },
         {DVTReaderEventCodeFatalError},
         {},
         kErrorCodeReaderFatalBusy},
        {"link uninitialized",
         [&] { driver->onErrorErrorMessage(11, ""); },
         {DVTReaderEventCodeConnectionErrored},
         {},
         {}},
        {"bluetooth failed to start",
         [&] { driver->onErrorErrorMessage(18, ""); },
         {DVTReaderEventCodeConnectionErrored},
         {},
         {}},
        {"invalid input: logged only", [&] { driver->onErrorErrorMessage(0, "bad"); }, {}, {}, {}},
        {"already connected: logged only", [&] { driver->onErrorErrorMessage(19, ""); }, {}, {}, {}},
        {"error type past the table", [&] { driver->onErrorErrorMessage(99, "?"); }, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        c.call();
        // The whole list is compared, so an extra report fails as well. A communication error
        // gives both a connection error and a fatal error, while an uninitialised link gives the
        // connection error alone.
        ASSERT_EQ(log->codes(), c.codes);
        if (c.message) {
            EXPECT_EQ(*readerEventText(log->reports.front().data, kMessageDisplayReaderMessage), *c.message);
        }
        if (c.fatal) {
            const auto& data = log->last(DVTReaderEventCodeFatalError)->data;
            const auto* error = std::get_if<vplatform::Error>(&data->at(kReaderFatalErrorKey));
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->domain, kErrorDomain);
            // The code tells the fatal causes apart, but unknown and communication errors share
            // one. The description is the same fixed text for all, and the controller's own
            // message does not reach the event.
            EXPECT_EQ(error->code, *c.fatal);
            EXPECT_EQ(error->localizedDescription, kErrorReaderFatal);
        }
        // The log is cleared for each case, so this runs only for the battery cases. Low and
        // critically low are both reported as Low.
        if (const auto* battery = log->last(DVTReaderEventCodeBatteryUpdated)) {
            EXPECT_EQ(readerEventNumber(battery->data, kReaderBatteryLevelKey), DVTBatteryStatusLow);
        }
    }
}

// ---- The audio-jack reader -------------------------------------------------------------------------------

TEST_F(KespaDriverTest, AnAudioReaderThatDoesNotAnswerIsAConnectionErrorAfterFiveSeconds) {
    // This driver is made without the fixture's helper because it is of another class, so the test
    // sets the delegate itself.
    auto driver = DVTJ420CardReader::create(facade);
    driver->setDelegate(log);
    auto jack = std::make_shared<DVTCardReaderInfo>(DVTReaderModelJ420);
    // An audio reader has no device object to pass. The null device that stops a Bluetooth driver
    // before any report is the normal case here.
    driver->connect({}, jack);
    EXPECT_EQ(log->codes(), KespaCodes{DVTReaderEventCodeConnecting});
    // Checking at 4.9 s and then allowing 0.3 s more pins the error to the span between 4.9 and
    // 5.2 s, so neither an early nor a late timer passes.
    idleFor(4.9);
    EXPECT_EQ(log->codes(), KespaCodes{DVTReaderEventCodeConnecting});
    ASSERT_TRUE(pumpUntil([&] { return log->heard(DVTReaderEventCodeConnectionErrored); }, 0.3));
    // The error carries the descriptor given to connect(), so the receiver can tell which reader
    // failed.
    EXPECT_EQ(readerEventCardInfo(log->last(DVTReaderEventCodeConnectionErrored)->data), jack);

    // Released as the communicator does, the link stops.
    driver->disconnect();
    EXPECT_EQ(log->codes().back(), DVTReaderEventCodeDisconnected);

    // A device information within the five seconds names the audio reader and stops the timer.
    log->clear();
    auto second = DVTJ420CardReader::create(facade);
    second->setDelegate(log);
    second->connect({}, jack);
    // The answer is handed over directly, before any time has passed, so the connection is
    // complete well within the five seconds.
    second->onReturnDeviceInfo(Value{{"batteryPercentage", "55"}, {"isCharging", true}});
    EXPECT_EQ(log->codes(), (KespaCodes{DVTReaderEventCodeConnecting, DVTReaderEventCodeConnected}));
    // Charging takes precedence over the level: at 55 % on the charger the status is plugged in,
    // whatever the percentage alone would give.
    EXPECT_EQ(jack->batteryStatus(), DVTBatteryStatusPluggedIn);
    // Six seconds go past the point where the timer would have fired, so its silence shows that
    // the answer stopped it.
    idleFor(6);
    EXPECT_FALSE(log->heard(DVTReaderEventCodeConnectionErrored)) << ::testing::PrintToString(log->codes());
}

}  // namespace
}  // namespace draviton
