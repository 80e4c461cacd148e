// Bluetooth through the public facade, end to end: the real channel controller, the current-protocol
// controller and its Bluetooth component drive the emulated reader of sim/kespa over the simulated
// radio and the in-process accessory link. Time is virtual.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kespa/channel/audio/ch3_ae_audio_controller.h"
#include "kespa/channel/bluetooth/ch3_bt2_ead_session_controller.h"
#include "kespa/channel/bluetooth/ch3_bt2_generic_btv2_controller.h"
#include "kespa/channel/bluetooth/ch3_bt4_discovery.h"
#include "kespa/channel/bluetooth/ch3_bt4_generic_btv4_controller.h"
#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/api/kespa_controller.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/in_process_link.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/audio_session.h"
#include "platform/ble/simulated_radio.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"
#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_bt_reader.h"
#include "sim/kespa/kespa_reader_emulator.h"
#include "sim/kespa/kespa_wire.h"
#include "sim/kespa_audio/kespa_audio_reader.h"

namespace draviton {
namespace {

using namespace std::chrono_literals;
using vplatform::Bytes;
using vplatform::Value;

constexpr const char* kStartUp = "5507003F000003E801CE";

// Every delegate call the Bluetooth flow makes, one line each, with the virtual time it came at.
class BluetoothCalls final : public KespaControllerDelegate {
  public:
    void onBTConnected(const std::any&) override { add("connected"); }
    void onBTDisconnected() override { add("disconnected"); }
    void onBTConnectTimeout() override { add("connectTimeout"); }
    void onBTScanTimeout() override { add("scanTimeout"); }
    void onBTScanStopped() override { add("scanStopped"); }
    void onBTReturnScanResults(const Value& found) override {
        std::lock_guard lock(mutex_);
        lists_.push_back(found);
    }
    void onBTReturnScanResultsRssi(const Value& found, const Value&) override {
        onBTReturnScanResults(found);
    }
    void onErrorErrorMessage(std::uint64_t type, const std::string& message) override {
        add("error:" + std::to_string(type) + ":" + message);
    }
    void onReturnEnableBluetoothByAudioResult(bool ok) override {
        add(std::string("enable:") + (ok ? "1" : "0"));
    }
    void onReturnDeviceInfo(const Value&) override { add("deviceInfo"); }
    void onPowerDown() override { add("powerDown"); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count(const std::string& call) const {
        const auto all = calls();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
    }
    std::vector<vplatform::TimePoint> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    // The descriptor named `name` in the latest list, or null.
    Value listed(const std::string& name) const {
        std::lock_guard lock(mutex_);
        if (lists_.empty()) return Value();
        for (const auto& d : lists_.back())
            if (d.value("name", "") == name) return d;
        return Value();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        times_.clear();
    }

  private:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        times_.push_back(vplatform::monotonicNow());
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<vplatform::TimePoint> times_;
    std::vector<Value> lists_;
};

class BluetoothFacadeFixture : public ::testing::Test {
  protected:
    void makeFacade(std::shared_ptr<CH3_BTv2Link> classic, std::shared_ptr<CH3_BTv4Link> ble) {
        channel = std::make_shared<CH3_GenericChannelController>(std::move(classic), std::move(ble));
        channel->start();
        controller = EmvDevice3_MainController::create(
            {channel, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
        facade = KespaController::create(controller);
        facade->setDelegate(calls);
    }
    void tearDownFacade() {
        if (controller) controller->stopTimerInAllThread();
        facade.reset();
        controller.reset();
    }
    bool until(const std::function<bool()>& done, double seconds = 10) {
        return test::runVirtualTimeUntil(*clock, done, seconds);
    }
    // Waits in real time, without moving the virtual clock, for work the threads do on their own.
    bool settleUntil(const std::function<bool()>& done) {
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < giveUp) {
            clock->runUntilIdle();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    void idleFor(double seconds) {
        until([] { return false; }, seconds);
    }
    bool connected() const { return calls->count("connected") > 0; }

    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<CH3_GenericChannelController> channel;
    std::shared_ptr<EmvDevice3_MainController> controller;
    std::shared_ptr<KespaController> facade;
    std::shared_ptr<BluetoothCalls> calls = std::make_shared<BluetoothCalls>();
    std::shared_ptr<sim::KespaReaderEmulator> emulator;
};

// ---- Bluetooth Low Energy ---------------------------------------------------------------------------------

class BleFacadeTest : public BluetoothFacadeFixture {
  protected:
    void SetUp() override {
        test::resetSharedLinkState("17.2");
        makeFacade(std::make_shared<test::NoClassicLink>(), makeDefaultBTv4Link());
        ASSERT_TRUE(
            vplatform::MainQueue::shared()->runUntil([&] { return channel->isBluetoothEnabled(); }, 5s));
        reader = std::make_shared<sim::KespaBleReader>("KSP-LE 2001");
        reader->setRssi(-60);
        reader->powerOn();
        emulator = sim::KespaReaderEmulator::attach(*reader);
    }
    void TearDown() override {
        tearDownFacade();
        if (reader) reader->powerOff();
        channel->releaseBTv4Resource();
        channel.reset();
        test::clearSharedLinkState();
    }
    // Scans through the facade until the reader is listed; its descriptor.
    Value scanForReader() {
        facade->scanBTv4ScanTimeout(std::nullopt, 30);
        Value found;
        until([&] {
            found = calls->listed("KSP-LE 2001");
            return !found.is_null();
        });
        return found;
    }
    // Connects to the reader, which then drops the link; `device` is kept for the next connect.
    void connectThenLoseTheLink(Value& device) {
        device = scanForReader();
        facade->connectBT(device);
        ASSERT_TRUE(until([&] { return connected(); }));
        calls->clear();
        reader->dropConnection();
        ASSERT_TRUE(until([&] { return !channel->isConnectedBTv4Device(); }, 1));
    }
    std::shared_ptr<vplatform::ble::Peripheral> found() const {
        for (const auto& p : CH3_BT4_Discovery::sharedInstance()->foundPeripherals())
            if (p->identifier() == reader->identifier()) return p;
        return nullptr;
    }
    std::vector<std::string> written() const {
        std::vector<std::string> out;
        for (const auto& w : reader->writes()) out.push_back(ch3_hex::encode(w.value));
        return out;
    }

    std::shared_ptr<sim::KespaBleReader> reader;
};

TEST_F(BleFacadeTest, ConnectFromAScanResultRunsStartUpAndInitialisationThenReports) {
    const Value device = scanForReader();
    ASSERT_TRUE(device.is_object());
    EXPECT_EQ(device["type"], "BTv4");
    EXPECT_EQ(device["identifier"], reader->identifier().UUIDString());

    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_None);
    facade->connectBT(device);
    ASSERT_TRUE(until([&] { return connected(); }));
    EXPECT_EQ(calls->calls(), std::vector<std::string>{"connected"});

    // The start-up bytes went first and unframed, then the initialisation.
    ASSERT_FALSE(written().empty());
    EXPECT_EQ(written().front(), kStartUp);
    EXPECT_EQ(emulator->startUps(), 1);
    EXPECT_EQ(emulator->initialisations(), 1);
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_Bluetooth);
    EXPECT_EQ(facade->getCurrentCommMode(), EmvDevice3_CommMode_BTv4);
    EXPECT_EQ(facade->getKespaControllerState(), KespaControllerState_Idle);

    // A second connect while connected is refused by the generic family.
    facade->connectBT(device);
    ASSERT_TRUE(until([&] { return calls->calls().size() == 2; }));
    EXPECT_EQ(calls->calls().back(), "error:" + std::to_string(KespaErrorType_BTAlreadyConnected) +
                                         ":Device has already been connected.");

    // The reader keeps answering commands after the connect.
    facade->getDeviceInfo();
    EXPECT_TRUE(until([&] {
        for (const auto& c : emulator->commands())
            if (c.commandID == "8000") return true;
        return false;
    }));
}

TEST_F(BleFacadeTest, DisconnectForceDisconnectsAndReportsOnceAfterTheDelay) {
    const Value device = scanForReader();
    facade->connectBT(device);
    ASSERT_TRUE(until([&] { return connected(); }));
    calls->clear();

    facade->disconnectBT();
    // The radio hands the loss over on its own thread, so the host may learn of it at any point of a
    // time step: the last time the link was still seen up bounds that moment from below.
    auto lastSeenUp = vplatform::monotonicNow();
    ASSERT_TRUE(until([&] {
        if (!channel->isConnectedBTv4Device()) return true;
        lastSeenUp = vplatform::monotonicNow();
        return false;
    }));
    // The reader parses what reached it on its own thread: the command may land just after the link.
    EXPECT_TRUE(until([&] {
        for (const auto& c : emulator->commands())
            if (c.commandID == "802A") return true;
        return false;
    }));

    ASSERT_TRUE(until([&] { return calls->count("disconnected") == 1; }, 3));
    EXPECT_GE(calls->times().front() - lastSeenUp, 1s);
    idleFor(3);
    EXPECT_EQ(calls->calls(), std::vector<std::string>{"disconnected"});
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_None);
    EXPECT_EQ(facade->getCurrentCommMode(), EmvDevice3_CommMode_Unknown);
    EXPECT_EQ(facade->getKespaControllerState(), KespaControllerState_CommLinkUninitialized);
}

// A lost link is reported 1.0 s after it went. When the app starts its next connection within that
// second, the report is about a link that is gone: the app would take it for the new one, and it would
// use up the one report the new link's own loss is allowed.
TEST_F(BleFacadeTest, ALostLinksReportDueAfterTheNextConnectIsNotDelivered) {
    Value device;
    ASSERT_NO_FATAL_FAILURE(connectThenLoseTheLink(device));
    const auto lost = vplatform::monotonicNow();
    facade->connectBT(device);
    ASSERT_TRUE(until([&] { return connected(); }, 5));
    ASSERT_LT(vplatform::monotonicNow() - lost, 1s) << "the next link must be up before the report falls due";
    idleFor(3);
    EXPECT_EQ(calls->calls(), std::vector<std::string>{"connected"});
    EXPECT_EQ(emulator->startUps(), 2);

    // The new link's own loss is reported, once.
    calls->clear();
    reader->dropConnection();
    ASSERT_TRUE(until([&] { return calls->count("disconnected") == 1; }, 3));
    idleFor(2);
    EXPECT_EQ(calls->calls(), std::vector<std::string>{"disconnected"});
}

TEST_F(BleFacadeTest, ALostLinksReportDueWhileTheNextConnectRunsIsNotDelivered) {
    Value device;
    ASSERT_NO_FATAL_FAILURE(connectThenLoseTheLink(device));
    // The next attempt is still under way when the report of the lost link falls due.
    reader->ignoreConnects(true);
    facade->connectBT(device);
    idleFor(3);
    EXPECT_TRUE(controller->isConnectingBTv4Device());
    EXPECT_TRUE(calls->calls().empty());
}

// A reader's answer reaches the app a moment after it was decoded. When, within that moment, the app
// connects again after a lost link or hands the controller to another owner, the answer is about the
// earlier link: the new link's owner never asked for it.
TEST_F(BleFacadeTest, AnAnswerDueAfterANewLinkOrANewOwnerIsNotDelivered) {
    Value device = scanForReader();
    facade->connectBT(device);
    ASSERT_TRUE(until([&] { return connected(); }));
    calls->clear();
    facade->getDeviceInfo();
    ASSERT_TRUE(until([&] { return calls->count("deviceInfo") == 1; }, 2)) << "the answer on its own";

    // Asks for the device information again and waits, without moving time, until its answer is
    // decoded and waits on its delay.
    const auto answerDecodedNotDue = [&] {
        const auto asked = emulator->commands().size();
        facade->getDeviceInfo();
        return settleUntil([&] {
            const auto commands = emulator->commands();
            return commands.size() > asked && commands.back().commandID == "8000" &&
                   facade->getKespaControllerState() == KespaControllerState_Idle;
        });
    };

    // Another owner.
    auto next = std::make_shared<BluetoothCalls>();
    calls->clear();
    ASSERT_TRUE(answerDecodedNotDue());
    facade->setDelegate(next);
    idleFor(1);
    EXPECT_TRUE(next->calls().empty());
    EXPECT_TRUE(calls->calls().empty());
    facade->getDeviceInfo();
    EXPECT_TRUE(until([&] { return next->count("deviceInfo") == 1; }, 2)) << "its own answers reach it";

    // A new link.
    next->clear();
    ASSERT_TRUE(answerDecodedNotDue());
    reader->dropConnection();
    ASSERT_TRUE(settleUntil([&] { return !channel->isConnectedBTv4Device(); }));
    facade->connectBT(device);
    ASSERT_TRUE(until([&] { return next->count("connected") == 1; }));
    idleFor(2);
    EXPECT_EQ(next->calls(), std::vector<std::string>{"connected"});
}

// A link asked to close is closed for good a moment later (0.6 s after the app's disconnect, 1.12 s after
// the reader announces it powers down or asks to be disconnected). When the link is already gone and the app
// connects again within that moment, the close is about the earlier link and must leave the new one alone.
TEST_F(BleFacadeTest, AClosePendingForALinkThatIsGoneLeavesTheNextLinkUp) {
    struct Case {
        const char* name;
        std::function<void()> close;
    };
    const std::vector<Case> cases{
        {"the app disconnects", [&] { facade->disconnectBT(); }},
        {"the reader powers down",
         [&] {
             emulator->sendMessage({"030E", {}, 0});
             ASSERT_TRUE(until([&] { return calls->count("powerDown") == 1; }, 1));
             reader->dropConnection();
         }},
        {"the reader asks to be disconnected",
         [&] {
             // With a command unanswered, the controller going idle shows the request was read.
             emulator->setAnswer("8000", [](const auto&) { return std::nullopt; });
             facade->getDeviceInfo();
             ASSERT_TRUE(until(
                 [&] { return facade->getKespaControllerState() == KespaControllerState_WaitingForResponse; },
                 0.2));
             emulator->sendMessage({"0310", {}, 0});
             ASSERT_TRUE(
                 until([&] { return facade->getKespaControllerState() == KespaControllerState_Idle; }, 0.2));
             emulator->clearAnswer("8000");
             reader->dropConnection();
         }},
    };
    const Value device = scanForReader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        facade->connectBT(device);
        ASSERT_TRUE(until([&] { return connected(); }));
        calls->clear();
        const auto closing = vplatform::monotonicNow();
        c.close();
        ASSERT_TRUE(until([&] { return !channel->isConnectedBTv4Device(); }, 0.5));
        facade->connectBT(device);
        ASSERT_TRUE(until([&] { return connected(); }, 0.5));
        ASSERT_LT(vplatform::monotonicNow() - closing, 600ms) << "the next link must be up before the close";
        idleFor(2);
        EXPECT_TRUE(channel->isConnectedBTv4Device());
        EXPECT_EQ(calls->calls().back(), "connected");
        EXPECT_EQ(calls->count("disconnected"), 0u);
        // The next link closes as asked.
        calls->clear();
        facade->disconnectBT();
        ASSERT_TRUE(until([&] { return calls->count("disconnected") == 1; }, 3));
        EXPECT_FALSE(channel->isConnectedBTv4Device());
        calls->clear();
    }
}

// The next sale disconnects the previous link and connects at once, before that link has gone: while
// the link is up the connect is refused as "already connected" (the generic connect and the Low Energy
// one each with their own text, the latter in the generic family's words), and it changes nothing: the
// link closes as asked and the app hears of its loss once. A connect made after that is taken as any
// other. The reader holds its answer to the force-disconnect so that the connect always comes while the
// link is up.
TEST_F(BleFacadeTest, AConnectAskedWhileTheClosedLinkIsStillUpIsRefusedAndChangesNothing) {
    const Value device = scanForReader();
    const auto peripheral = found();
    ASSERT_TRUE(peripheral);
    struct Case {
        const char* what;
        std::function<void()> connect;
        const char* refusal;
        bool answerAfterConnect;  // else the reader stays silent and the close step ends the link
    };
    const Case cases[] = {
        {"generic connect; the reader answers the force-disconnect after it",
         [&] { facade->connectBT(device); }, "error:19:Device has already been connected.", true},
        {"Low Energy connect; the reader never answers: the close step ends the link",
         [&] { facade->connectBTv4(peripheral); }, "error:19:ErrorType_BTAlreadyConnected", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        facade->connectBT(device);
        ASSERT_TRUE(until([&] { return connected(); }));
        calls->clear();

        emulator->setAnswer("802A", [](const auto&) -> std::optional<sim::KespaReaderEmulator::Answer> {
            return std::nullopt;
        });
        facade->disconnectBT();
        ASSERT_TRUE(until([&] {
            return !emulator->commands().empty() && emulator->commands().back().commandID == "802A";
        }));
        ASSERT_TRUE(channel->isConnectedBTv4Device());
        const auto startUps = emulator->startUps();
        c.connect();
        ASSERT_TRUE(until([&] { return !calls->calls().empty(); }, 1));
        EXPECT_EQ(calls->calls(), std::vector<std::string>{c.refusal});
        if (c.answerAfterConnect) emulator->sendMessage({"002B", {}, 0});
        ASSERT_TRUE(until([&] { return calls->count("disconnected") == 1; }, 3))
            << ::testing::PrintToString(calls->calls());
        idleFor(3);
        EXPECT_EQ(calls->calls(), (std::vector<std::string>{c.refusal, "disconnected"}));
        EXPECT_FALSE(channel->isConnectedBTv4Device());
        EXPECT_EQ(emulator->startUps(), startUps) << "the refused connect reached no reader";
        emulator->clearAnswer("802A");

        // The next connect, once the link has gone, is taken and hears nothing more of the old link.
        calls->clear();
        facade->connectBT(device);
        ASSERT_TRUE(until([&] { return connected(); }, 5)) << ::testing::PrintToString(calls->calls());
        idleFor(2);
        EXPECT_EQ(calls->calls(), std::vector<std::string>{"connected"});
        calls->clear();
        facade->disconnectBT();
        ASSERT_TRUE(until([&] { return calls->count("disconnected") == 1; }, 3));
    }
}

// While the reader is on Bluetooth the jack's detection poll is not armed: every command re-applies
// the detection settings, and each used to wake the caller's loop for a jack nobody uses. It is
// armed again once the link has gone.
TEST_F(BleFacadeTest, TheJackDetectionPollRestsWhileABluetoothLinkIsUp) {
    auto& jack = CH3_AE_AudioController::sharedController();
    facade->connectBT(scanForReader());
    ASSERT_TRUE(until([&] { return connected(); }));
    EXPECT_TRUE(jack.isDetectionPausedForLink());
    vplatform::MainQueue::shared()->cancelAll(&jack);
    facade->getDeviceInfo();
    EXPECT_EQ(vplatform::MainQueue::shared()->cancelAll(&jack), 0u) << "no poll armed by the command";

    facade->disconnectBT();
    ASSERT_TRUE(until([&] { return !channel->isConnectedBTv4Device(); }));
    EXPECT_FALSE(jack.isDetectionPausedForLink());
}

TEST_F(BleFacadeTest, WithConnectionRecoveryOnALostLinkIsNotReported) {
    facade->connectBT(scanForReader());
    ASSERT_TRUE(until([&] { return connected(); }));
    calls->clear();
    // Connecting cleared the recovery mode; the app's recovery turns it on again.
    EXPECT_FALSE(controller->BTConnectionRecovery_GetIsEnabled());
    controller->BTConnectionRecovery_SetIsEnabled(true);
    facade->disconnectBT();
    ASSERT_TRUE(until([&] { return !channel->isConnectedBTv4Device(); }));
    idleFor(3);
    EXPECT_TRUE(calls->calls().empty());
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_None);
}

TEST_F(BleFacadeTest, SecondConnectWhileOneIsInProgressIsRefusedAndTheFirstRunsToItsTimeOut) {
    ASSERT_TRUE(scanForReader().is_object());
    const auto peripheral = found();
    ASSERT_NE(peripheral, nullptr);
    reader->ignoreConnects(true);
    const auto start = vplatform::monotonicNow();
    facade->connectBTv4(peripheral);
    facade->connectBTv4(peripheral);
    ASSERT_TRUE(until([&] { return !calls->calls().empty(); }, 1));
    EXPECT_EQ(calls->calls().front(),
              "error:" + std::to_string(KespaErrorType_IllegalStateException) +
                  ":ErrorType_IllegalStateException: Can only connect one BT device.");
    EXPECT_TRUE(controller->isConnectingBTv4Device()) << "the first attempt goes on";

    // The first attempt ends with its 8 s connect time-out.
    ASSERT_TRUE(until([&] { return calls->count("connectTimeout") == 1; }, 20));
    EXPECT_GE(vplatform::monotonicNow() - start, 8s);
    EXPECT_FALSE(controller->isConnectingBTv4Device());
    EXPECT_EQ(facade->getCurrentCommMode(), EmvDevice3_CommMode_Unknown);
    EXPECT_EQ(emulator->startUps(), 0);

    // A later connect works.
    reader->ignoreConnects(false);
    facade->connectBTv4(peripheral);
    ASSERT_TRUE(until([&] { return connected(); }));
    EXPECT_EQ(emulator->startUps(), 1);
}

// A link lost while the attempt runs is tried again 2.1 s later with the retry time-outs (10 s to
// connect, 8 s to find the characteristics); a reader whose receive characteristic never shows ends in
// the connect time-out.
TEST_F(BleFacadeTest, ALinkLostDuringTheAttemptIsRetriedAfterTwoPointOneSeconds) {
    ASSERT_TRUE(scanForReader().is_object());
    const auto peripheral = found();
    ASSERT_NE(peripheral, nullptr);
    reader->hideCharacteristic(sim::KespaBleReader::kService, sim::KespaBleReader::kReceive);
    facade->connectBTv4ConnectTimeout(peripheral, 30);
    ASSERT_TRUE(until([&] { return reader->isConnected(); }, 1));
    idleFor(2);
    reader->dropConnection();
    const auto dropped = vplatform::monotonicNow();
    ASSERT_TRUE(until([&] { return !reader->isConnected(); }, 1));
    idleFor(1.5);
    EXPECT_EQ(controller->bluetooth()->connectRetryCountBTv4(),
              EmvDevice3_BluetoothController::kConnectRetries);
    EXPECT_FALSE(reader->isConnected()) << "the retry waits 2.1 s";
    ASSERT_TRUE(until([&] { return reader->isConnected(); }, 2));
    EXPECT_GE(vplatform::monotonicNow() - dropped, 2100ms);
    EXPECT_EQ(controller->bluetooth()->connectRetryCountBTv4(),
              EmvDevice3_BluetoothController::kConnectRetries - 1);
    EXPECT_TRUE(controller->bluetooth()->isRetryingConnectionBTv4());
    EXPECT_TRUE(calls->calls().empty());

    ASSERT_TRUE(until([&] { return calls->count("connectTimeout") == 1; }, 12));
    EXPECT_FALSE(controller->isConnectingBTv4Device());
    EXPECT_EQ(facade->getCurrentCommMode(), EmvDevice3_CommMode_Unknown);
    EXPECT_EQ(emulator->startUps(), 0);
    EXPECT_FALSE(connected());
}

// The reader's answer to the Bluetooth switch: DE absent or 00 is success, anything else failure.
TEST_F(BleFacadeTest, BluetoothSwitchResultFollowsTheReadersDE) {
    facade->connectBT(scanForReader());
    ASSERT_TRUE(until([&] { return connected(); }));
    struct Case {
        const char* name;
        std::string de;  // TLV bytes of the answer
        std::string call;
    };
    const Case cases[] = {{"no DE", "", "enable:1"},
                          {"DE 00", "DE0100", "enable:1"},
                          {"DE 01", "DE0101", "enable:0"},
                          {"DE 02", "DE0102", "enable:0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls->clear();
        emulator->setAnswer("8032", [tlv = test::h(c.de)](const sim::KespaReaderEmulator::HostCommand&) {
            return sim::KespaReaderEmulator::Answer{"0033", tlv, 0};
        });
        facade->enableBluetoothByAudio();
        ASSERT_TRUE(until([&] { return !calls->calls().empty(); }, 3));
        EXPECT_EQ(calls->calls(), std::vector<std::string>{c.call});
    }
    // Disabling sends 00; its result has no delegate operation.
    calls->clear();
    facade->disableBluetoothByAudio();
    idleFor(2);
    EXPECT_TRUE(calls->calls().empty());
    const auto commands = emulator->commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().commandID, "8032");
    EXPECT_EQ(ch3_hex::encode(commands.back().data), "DF82180100");
}

// The generic scan merges both kinds into one list with signal strengths, reports its stop, and a
// later scan that runs out reports the time-out.
TEST_F(BleFacadeTest, GenericScanListsStopsAndTimesOut) {
    facade->startBTScanScanTimeout(std::nullopt, 30);
    EXPECT_TRUE(controller->bluetooth()->isUsingBTAutoSelectMode());
    ASSERT_TRUE(until([&] { return calls->listed("KSP-LE 2001").is_object(); }));
    EXPECT_EQ(calls->listed("KSP-LE 2001")["identifier"], reader->identifier().UUIDString());
    facade->stopBTScan();
    ASSERT_TRUE(until([&] { return calls->count("scanStopped") == 1; }, 1));
    EXPECT_FALSE(controller->bluetooth()->isMonitoringBTv4());

    facade->startBTScanScanTimeout(std::nullopt, 2);
    ASSERT_TRUE(until([&] { return calls->count("scanTimeout") == 1; }, 5));
    EXPECT_FALSE(controller->bluetooth()->isMonitoringBTv4());
    EXPECT_EQ(facade->getCurrentCommMode(), EmvDevice3_CommMode_Unknown);
}

TEST_F(BleFacadeTest, IdentifierInputErrors) {
    struct Case {
        const char* name;
        std::any input;
        std::uint64_t type;
        std::string message;
    };
    const Case cases[] = {
        {"nothing", std::any(), KespaErrorType_InvalidInput, "ErrorType_InvalidInput: UUID is null."},
        {"not text", std::any(42), KespaErrorType_InvalidInput_InvalidDataFormat,
         "ErrorType_InvalidInput_InvalidDataFormat: UUID need to be NSString data type."},
        {"empty", std::any(std::string()), KespaErrorType_InvalidInput,
         "ErrorType_InvalidInput: UUID is empty."},
        // Generic family: the BTv4 start error reaches the app as a BT one.
        {"unknown identifier", std::any(std::string("not-a-uuid")), KespaErrorType_BTFailToStart,
         "ErrorType_BTFailToStart: Do not found peripheral with UUID: 'not-a-uuid'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls->clear();
        facade->connectBTWithUUID(c.input);
        ASSERT_TRUE(until([&] { return !calls->calls().empty(); }, 1));
        EXPECT_EQ(calls->calls(),
                  std::vector<std::string>{"error:" + std::to_string(c.type) + ":" + c.message});
        EXPECT_TRUE(reader->writes().empty());
    }
}

TEST_F(BleFacadeTest, ConnectByIdentifierOfAKnownReader) {
    ASSERT_TRUE(scanForReader().is_object());
    facade->stopScanBTv4();
    facade->connectBTWithUUID(reader->identifier().UUIDString());
    ASSERT_TRUE(until([&] { return connected(); }));
    EXPECT_EQ(emulator->startUps(), 1);
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_Bluetooth);
}

TEST_F(BleFacadeTest, ReaderSilentAfterTheLinkOpensEndsInAStartError) {
    // A reader that never answers the start-up: the start-up command times out.
    reader->setResponder(sim::KespaBleReader::kReceive, [](const Bytes&) { return std::nullopt; });
    facade->connectBT(scanForReader());
    ASSERT_TRUE(until([&] { return !calls->calls().empty(); }, 20));
    EXPECT_EQ(calls->calls().front(), "error:" + std::to_string(KespaErrorType_BTFailToStart) +
                                          ":ErrorType_BTFailToStart: Startup command no response");
    EXPECT_FALSE(connected());
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_None);
}

TEST_F(BleFacadeTest, AudioIsRefusedWhileALowEnergyScanRuns) {
    facade->scanBTv4ScanTimeout(std::nullopt, 30);
    EXPECT_FALSE(facade->startAudio());
    ASSERT_TRUE(until([&] { return !calls->calls().empty(); }, 1));
    EXPECT_EQ(calls->calls().front(),
              "error:" + std::to_string(KespaErrorType_InvalidFunctionInCurrentConnectionMode) +
                  ":ErrorType_InvalidFunctionInBTMode");
    facade->stopScanBTv4();
    EXPECT_FALSE(controller->bluetooth()->isMonitoringBTv4());
}

// ---- Classic Bluetooth
// --------------------------------------------------------------------------------------

class ClassicFacadeTest : public BluetoothFacadeFixture {
  protected:
    void SetUp() override {
        vplatform::MainQueue::resetForTesting();
        auto& manager = vplatform::accessory::AccessoryManager::sharedAccessoryManager();
        manager.resetForTesting();
        CH3_BT2_GenericBTv2Controller::releaseSharedController();
        CH3_BT2_EADSessionController::resetForTesting();
        device = std::make_shared<sim::KespaBtReader>();
        link = device->connectInProcess();
        emulator = sim::KespaReaderEmulator::attach(*device);
        makeFacade(makeDefaultBTv2Link(), nullptr);
        for (const auto& a : manager.connectedAccessories())
            if (a->name() == "KSP-BT 1001") accessory = a;
        ASSERT_NE(accessory, nullptr);
    }
    void TearDown() override {
        tearDownFacade();
        channel->releaseBTv2Resource();
        CH3_BT2_EADSessionController::resetForTesting();
        link.reset();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        vplatform::MainQueue::resetForTesting();
    }

    std::shared_ptr<sim::KespaBtReader> device;
    std::shared_ptr<vplatform::accessory::InProcessLink> link;
    std::shared_ptr<vplatform::accessory::Accessory> accessory;
};

TEST_F(ClassicFacadeTest, ConnectRunsStartUpAndInitialisationThenReports) {
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_None);
    facade->connectBT(accessory);
    ASSERT_TRUE(until([&] { return connected(); }));
    EXPECT_EQ(ch3_hex::encode(device->chunks().front()), kStartUp);
    EXPECT_EQ(emulator->startUps(), 1);
    EXPECT_EQ(emulator->initialisations(), 1);
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_Bluetooth);
    EXPECT_EQ(facade->getCurrentCommMode(), EmvDevice3_CommMode_BTv2);

    // A disconnect closes the session once the force-disconnect had its 0.6 s, and is reported once.
    calls->clear();
    facade->disconnectBT();
    ASSERT_TRUE(until([&] { return !channel->isConnectedBTv2Device(); }, 2));
    ASSERT_TRUE(until([&] { return calls->count("disconnected") == 1; }, 3));
    idleFor(2);
    EXPECT_EQ(calls->calls(), std::vector<std::string>{"disconnected"});
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_None);
}

// A write the link refuses closes the session 1.0 s later. When the accessory went away meanwhile and
// the app connected it again, the close is about the earlier link and leaves the new one up.
TEST_F(ClassicFacadeTest, ACloseAfterAWriteErrorLeavesALinkConnectedSinceUp) {
    facade->connectBT(accessory);
    ASSERT_TRUE(until([&] { return connected(); }));
    link->setFailWrites(true);
    facade->getDeviceInfo();
    const auto failed = vplatform::monotonicNow();
    idleFor(0.1);  // the write is refused on the session's thread
    link->disconnect();
    ASSERT_TRUE(until([&] { return !channel->isConnectedBTv2Device(); }, 0.5));

    calls->clear();
    link = device->connectInProcess();
    accessory = link->accessory();
    facade->connectBT(accessory);
    ASSERT_TRUE(until([&] { return connected(); }, 0.5));
    ASSERT_LT(vplatform::monotonicNow() - failed, 1s) << "the next link must be up before the close";
    idleFor(2);
    EXPECT_TRUE(channel->isConnectedBTv2Device());
    EXPECT_EQ(calls->count("disconnected"), 0u);
    EXPECT_EQ(emulator->initialisations(), 2);
}

// ---- Audio jack: switching the reader's Bluetooth --------------------------------------------------------

class AudioFacadeTest : public BluetoothFacadeFixture {
  protected:
    void SetUp() override { setUpAudio(nullptr); }
    // The facade on the emulated jack reader, with `lowEnergy` as its Low Energy link (none: the
    // platform has no Low Energy).
    void setUpAudio(std::shared_ptr<CH3_BTv4Link> lowEnergy) {
        vplatform::MainQueue::resetForTesting();
        hardware().resetForTesting();
        CH3_AE_AudioController::resetForTesting();
        hardware().setPumpMode(vplatform::audio::PumpMode::Manual);
        vplatform::audio::AudioSession::sharedInstance().requestRecordPermission(nullptr);
        makeFacade(std::make_shared<test::NoClassicLink>(), std::move(lowEnergy));
        emulator = std::make_shared<sim::KespaReaderEmulator>();
        // The reader hears only the slow rate: a command at 11025 bit/s goes unheard and its resend,
        // at 3000 bit/s, is answered.
        sim::KespaAudioReaderOptions options;
        options.listenBitRate = 3000;
        options.answerBitRate = 7350;
        reader = std::make_shared<sim::KespaAudioReader>(options);
        std::weak_ptr<sim::KespaReaderEmulator> weak = emulator;
        reader->setResponder([weak](const Bytes& heard) -> std::optional<Bytes> {
            auto e = weak.lock();
            // What the reader could not demodulate is noise to it: it stays silent.
            if (!e || !demodulated(heard)) return std::nullopt;
            return e->answerOne(heard);
        });
        reader->plugIn();
    }
    void TearDown() override {
        if (reader) reader->unplug();
        if (facade) facade->stopAudio();
        tearDownFacade();
        channel.reset();
        CH3_AE_AudioController::resetForTesting();
        hardware().resetForTesting();
        vplatform::MainQueue::resetForTesting();
    }
    static vplatform::audio::AudioHardware& hardware() { return vplatform::audio::AudioHardware::shared(); }
    // A whole C05 or C11 frame with a good check byte, trailing filler allowed.
    static bool demodulated(const Bytes& heard) {
        if (heard.size() < 5) return false;
        const std::size_t length = (static_cast<std::size_t>(heard[2]) << 8) | heard[3];
        if (heard.size() < length + 5) return false;
        const Bytes frame(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(length + 5));
        return heard[0] == 0x50 ? sim::kespa_wire::parseC05(frame).has_value()
                                : sim::kespa_wire::parseC11(frame).has_value();
    }
    // Audio cycles, main-queue work and virtual time until `done`, within `cycles` cycles.
    bool pumpAudio(const std::function<bool()>& done, int cycles = 3000) {
        for (int i = 0; i < cycles && !done(); ++i) {
            hardware().pump(1);
            clock->runUntilIdle();
            clock->advance(5ms);
        }
        return done();
    }
    std::vector<sim::KespaReaderEmulator::HostCommand> sent(const std::string& id) const {
        std::vector<sim::KespaReaderEmulator::HostCommand> out;
        for (const auto& c : emulator->commands())
            if (c.commandID == id) out.push_back(c);
        return out;
    }

    std::shared_ptr<sim::KespaAudioReader> reader;
};

TEST_F(AudioFacadeTest, StartAudioInitialisesTheReaderAndCarriesTheBluetoothRequest) {
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_None);
    ASSERT_TRUE(facade->startAudio());
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_Audio);
    EXPECT_EQ(facade->getKespaControllerState(), KespaControllerState_Idle);

    // The request waits behind the initialisation of the unknown reader, then goes out as DF8218 01.
    facade->enableBluetoothByAudio();
    const auto heardRequest = [&] {
        for (const auto& c : reader->heardCommands())
            if (ch3_hex::encode(c).find("8032000005DF82180101") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(pumpAudio(heardRequest));
    EXPECT_EQ(emulator->initialisations(), 1);
    EXPECT_EQ(ch3_hex::encode(reader->heardCommands().front()).substr(0, 2), "50");
}

TEST_F(AudioFacadeTest, BluetoothOperationsAreRefusedOnTheAudioLink) {
    ASSERT_TRUE(facade->startAudio());
    facade->connectBTv2(nullptr);
    facade->scanBTv2ProtocolStringArray(std::nullopt, std::nullopt);
    ASSERT_TRUE(pumpAudio([&] { return calls->calls().size() == 2; }, 50));
    const std::string refused =
        "error:" + std::to_string(KespaErrorType_InvalidFunctionInCurrentConnectionMode) +
        ":ErrorType_InvalidFunctionInAudioMode";
    EXPECT_EQ(calls->calls(), (std::vector<std::string>{refused, refused}));
    EXPECT_FALSE(controller->bluetooth()->isMonitoringBTv2());
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_Audio);
}

// The same facade with a Low Energy radio that is not ready (resetting).
class AudioWithRadioFacadeTest : public AudioFacadeTest {
  protected:
    void SetUp() override {
        setUpAudio(makeDefaultBTv4Link());
        vplatform::ble::SimulatedRadio::shared().setState(vplatform::ble::ManagerState::Resetting);
    }
};

// A Low Energy call while the audio link runs is refused for the link first: the radio's own state is
// not looked at, and the link mode stays Audio (a "Bluetooth not ready" failure would set it Unknown).
TEST_F(AudioWithRadioFacadeTest, LowEnergyCallsOnTheAudioLinkAreRefusedForTheLinkAndLeaveItRunning) {
    ASSERT_TRUE(facade->startAudio());
    ASSERT_TRUE(pumpAudio([&] { return !channel->isCBCentralManagerStatePoweredOff(); }, 50));
    facade->scanBTv4ScanTimeout(std::nullopt, 5);
    facade->connectBTv4(nullptr);
    ASSERT_TRUE(pumpAudio([&] { return calls->calls().size() == 2; }, 50))
        << ::testing::PrintToString(calls->calls());
    const std::string refused =
        "error:" + std::to_string(KespaErrorType_InvalidFunctionInCurrentConnectionMode) +
        ":ErrorType_InvalidFunctionInAudioMode";
    EXPECT_EQ(calls->calls(), (std::vector<std::string>{refused, refused}));
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_Audio);
    EXPECT_EQ(facade->getCurrentCommMode(), EmvDevice3_CommMode_Audio);
}

}  // namespace
}  // namespace draviton
