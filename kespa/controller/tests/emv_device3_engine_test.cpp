// The command engine on the real channel controller over a BLE link that records every write; the
// frames are read back with the reader-side wire decoder of sim/kespa. Time is virtual.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kespa/channel/audio/ch3_ae_audio_controller.h"
#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_format_protocol.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "platform/audio/audio_hardware.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"
#include "sim/kespa/kespa_wire.h"

namespace draviton {
namespace {

using test::NoClassicLink;

using namespace emv3_key;
using vplatform::Bytes;
using vplatform::Value;
namespace wire = sim::kespa_wire;

constexpr const char* kSessionToken = "0123456789ABCDEF";

// A BLE link that keeps every write with the (virtual) time it left.
class TimedBleLink final : public CH3_BTv4Link {
  public:
    // The time is kept next to the data because the timer tests measure the spacing between
    // resends.
    struct Write {
        Bytes data;
        Value dict;
        vplatform::TimePoint at;
    };
    void setDelegate(std::weak_ptr<CH3_GenericChannelController>) override {}
    void setBTv4ObjBBProjectCode(std::int32_t) override {}
    bool isConnectedBTv4Device() const override { return connected; }
    void sendBTv4DataWithDict(const Value& dict) override {
        // Writes can arrive on the channel's threads while the test thread reads, so the list is
        // guarded, and writes() hands out a copy that later traffic can't change.
        std::lock_guard lock(mutex_);
        writes_.push_back({vplatform::dataOf(dict["data"]), dict, vplatform::monotonicNow()});
    }
    std::vector<Write> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        writes_.clear();
    }
    std::atomic<bool> connected{true};

  private:
    mutable std::mutex mutex_;
    std::vector<Write> writes_;
};

// The app side: every event with the thread it arrived on.
class RecordingDelegate final : public EmvDevice3_MainControllerDelegate {
  public:
    void onEmvDeviceGenericCallback(const EmvDevice3_EventDict& dict) override {
        // The event and its thread are added under one lock, so the same index in both lists
        // belongs to the same delivery.
        std::lock_guard lock(mutex_);
        events_.push_back(dict.values);
        threads_.push_back(std::this_thread::get_id());
    }
    std::vector<Value> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    std::vector<Value> errors() const {
        std::vector<Value> out;
        // No lock is taken here: events() locks the mutex itself, and a std::mutex must not be
        // locked twice by one thread. The loop runs over the copy it returns.
        for (const auto& e : events())
            if (e[kEmvDevice3_Wrapper_CallbackName] == "PS_onError:") out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        threads_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Value> events_;
    std::vector<std::thread::id> threads_;
};

// Stands in for the bridge to the older protocol. It counts the test commands and ignores the
// rest, which is enough to see which route a command took.
class FakeOroPad final : public EmvDevice3_WPOldProtocl_Bridge {
  public:
    void setDelegate(std::weak_ptr<EmvDevice3_WPOldProtocl_MainControllerDelegate>) override {}
    void updateControllerDelegateSetting(std::int32_t) override {}
    void clearCurrDeviceInfoDictionary() override {}
    void testCommandFormat() override { ++testCommands; }
    std::atomic<int> testCommands{0};
};

class FakeOta final : public EmvDevice3_OTAController {
  public:
    void instantStopOtaAction() override { ++stops; }
    std::atomic<int> stops{0};
};

// Builds the whole error event, since the tests compare events as complete values: a missing key
// or an additional one fails the comparison just as a wrong code does.
Value errorEvent(std::int32_t type, const std::string& message) {
    return Value{{kEmvDevice3_Wrapper_EnumValue1, type},
                 {kEmvDevice3_Wrapper_StringData1, message},
                 {kEmvDevice3_Wrapper_CallbackName, "PS_onError:"}};
}

// Runs the real controller and the real channel controller, with fakes at the link, the delegate
// and the bridge. A command passes the gate, is written into the shared record, is built into
// blocks there and reaches the recording link through the channel's threads. Nothing answers by
// itself: a test plays the reader by calling the controller or by changing its state.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // These objects are shared by the whole process, so they are reset before anything is
        // built on them; otherwise one test would start with the state another left behind.
        vplatform::MainQueue::resetForTesting();
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
        vplatform::audio::AudioHardware::shared().resetForTesting();
        CH3_AE_AudioController::resetForTesting();
        channel = std::make_shared<CH3_GenericChannelController>(std::make_shared<NoClassicLink>(), ble);
        channel->start();
        // The parts are given by position. The bridge comes through a function, which is called
        // when the bridge is needed and not at creation.
        controller = EmvDevice3_MainController::create(
            {channel, record, session, commMode, nullptr, [this] { return oroPad; }, nullptr});
        controller->setDelegate(delegate);
        // A test starts with a usable link: an unknown communication mode fails the link check,
        // and state 0 makes the gate refuse ordinary commands.
        commMode->setCommModeCommMode("test", EmvDevice3_CommMode_BTv4);
        controller->updateControllerStateNewState("test", EmvDevice3_MainControllerState_Idle);
    }
    void TearDown() override {
        // Timers are stopped while the controller still exists. Then the controller goes before
        // the channel it sends through, and the shared objects are reset last, when neither can
        // use them any more.
        controller->stopTimerInAllThread();
        controller.reset();
        channel.reset();
        CH3_AE_AudioController::resetForTesting();
        vplatform::audio::AudioHardware::shared().resetForTesting();
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
        vplatform::MainQueue::resetForTesting();
    }

    // Runs the work that is due without moving time on. A check armed for later stays pending, so
    // a test can tell a queued send from a timed one.
    void settle() { clock->runUntilIdle(); }
    void advance(double seconds) { clock->advance(vplatform::secondsToDuration(seconds)); }
    double secondsSince(vplatform::TimePoint from, vplatform::TimePoint to) {
        return std::chrono::duration<double>(to - from).count();
    }
    // With a product ID in the record the gate doesn't put an initialisation in front of the
    // command. A block size of 0 leaves the size unset, so the controller falls back on its own.
    void knownProduct(std::int64_t blockSize = 0) {
        record->setCurrDeviceInfoDictionaryWithKeyData(kEmvDevice3_currDeviceInfoDictionary_deviceProductID,
                                                       "0300");
        if (blockSize)
            record->setCurrDeviceInfoDictionaryWithKeyData(
                kEmvDevice3_currDeviceInfoDictionary_CommCmdBlockSize, blockSize);
    }
    // The five steps of a command operation.
    bool issue(const std::string& name, Bytes data = {}, const std::string& function = "test") {
        // The gate comes first because the record is shared: a refused call must return before the
        // clearing below, or it would wipe the data of the command that is still waiting to be
        // built.
        if (!controller->isAllowToSendCommandFunctionNameFunctionInputDict(name, function, Value::object()))
            return false;
        controller->clearTempCommandDataAndDictionary();
        record->with([&](auto& f) {
            // The ID comes from the protocol table, so the record holds the same pair of ID and
            // name that a real command would.
            f.outCmdDictionary["apiCommandID"] =
                std::string(EmvDevice3_FormatProtocol::sharedInstance().commandIDOf(name));
            f.outCmdDictionary[apiCommandName] = name;
            f.outCmdDictionary["apiCommandData"] = Value::binary(std::move(data));
        });
        controller->generateCommandBlock();
        return true;
    }
    // Gives nothing when the write is not a C11 frame. With enciphered set, the payload is read
    // under the session token, otherwise as clear data.
    std::optional<wire::ApiPayload> payloadOf(const TimedBleLink::Write& w, bool enciphered = false) {
        const auto frame = wire::parseC11(w.data);
        if (!frame) return std::nullopt;
        std::optional<Bytes> key;
        if (enciphered) key = ch3_hex::decode(kSessionToken);
        return wire::parseApiPayload(frame->channelData, key);
    }

    // The order of these members matters. The clock and its scope come first, so the objects below
    // are built under virtual time, and since members are destroyed in reverse order the scope
    // also ends after them.
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<TimedBleLink> ble = std::make_shared<TimedBleLink>();
    std::shared_ptr<EmvDevice3_CmdTempData> record = std::make_shared<EmvDevice3_CmdTempData>();
    std::shared_ptr<EmvDevice3_SessionTokenUtility> session =
        std::make_shared<EmvDevice3_SessionTokenUtility>();
    std::shared_ptr<EmvDevice3_CommModeController> commMode =
        std::make_shared<EmvDevice3_CommModeController>();
    std::shared_ptr<FakeOroPad> oroPad = std::make_shared<FakeOroPad>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<CH3_GenericChannelController> channel;
    std::shared_ptr<EmvDevice3_MainController> controller;
};

// ---- Life cycle -------------------------------------------------------------------------------------

TEST_F(EngineTest, CreationWiresTheChannelAndStartsUninitialised) {
    // Apart from the channel all parts keep their defaults, so this controller has no delegate and
    // must not take the channel over from the fixture's controller.
    EmvDevice3_MainController::Parts parts;
    parts.channel = channel;
    auto fresh = EmvDevice3_MainController::create(parts);
    EXPECT_EQ(fresh->getEmvDevice3_MainControllerState(), 0);
    EXPECT_EQ(fresh->getCurrentCommMode(), 0);
    EXPECT_TRUE(fresh->detectDeviceChange());
    EXPECT_EQ(channel->delegate().get(), static_cast<CH3_GenericChannelControllerDelegate*>(controller.get()))
        << "without a delegate the new controller leaves the channel alone";
    EXPECT_EQ(channel->objBBProjectCode(), 13);
    EXPECT_EQ(record->read([](const auto& f) { return f.callbackType; }), 1);
    const std::string build = controller->getApiBuildNumber();
    EXPECT_EQ(build, CH3_GenericChannelController::getCH3_GenericChannelControllerVersion() + ".E2102_IK");
}

TEST_F(EngineTest, ResetsMoveTheStateAsTheirTableSays) {
    struct Case {
        std::int32_t from;
        std::int32_t after;
    };
    // State 0 survives this reset, because an uninitialised link must not become usable by it.
    // Idle, waiting and printing all end in Idle.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{3, 1}}) {
        SCOPED_TRACE(c.from);
        controller->updateControllerStateNewState("test", c.from);
        controller->ResetTimerAndResetTempData();
        EXPECT_EQ(controller->getEmvDevice3_MainControllerState(), c.after);
    }
    // The other reset has no exception for state 0: the same start ends in Idle.
    controller->updateControllerStateNewState("test", 0);
    controller->ResetTimerAndResetTempData_WithoutCancelPerformSelector();
    EXPECT_EQ(controller->getEmvDevice3_MainControllerState(), 1) << "this variant sets Idle unconditionally";
    EXPECT_EQ(EmvDevice3_MainController::getControllerStateString(7), "Uncatched State");
}

TEST_F(EngineTest, StateChangeLogIsOffUntilSwitchedOn) {
    vplatform::LogCapture capture;
    // Moves the state to 2 unseen; the later change from 2 to 1 is therefore the one that must
    // name both states in the log.
    controller->updateControllerStateNewState("quiet", 2);
    EXPECT_FALSE(capture.contains("quiet"));
    controller->setStateChangeDebugLogEnabled(true);
    controller->updateControllerStateNewState("loud", 1);
    EXPECT_TRUE(capture.contains("State change from \"WaitingForResponse\" to \"Idle\", callFrom: loud"));
}

// ---- Gate -------------------------------------------------------------------------------------------

TEST_F(EngineTest, GateTable) {
    // One row is a starting state, whether the product is known, the command and the kind of
    // device query, followed by the decision and the error that goes with a refusal.
    struct Case {
        const char* trace;
        std::int32_t state;
        bool product;
        const char* name;
        const char* deviceInfoType;
        bool admitted;
        std::optional<Value> error;
    };
    // State 0 gives 58, a busy link 57 and a name outside the command table 59. Busy has one
    // exception here, the print data; even cancel is refused. An initialisation passes in state 0
    // unless it is part of a presence check.
    const Case cases[] = {
        {"uninitialised", 0, true, "HostCmd_GetDeviceInfo_0x8000", "", false,
         errorEvent(58, "ErrorType_CommLinkUninitialized")},
        {"busy", 2, true, "HostCmd_CheckCardMode_0x8100", "", false,
         errorEvent(57, "ErrorType_IllegalStateException")},
        {"print data while busy", 2, true, "HostCmd_SendPrintData_0x8116", "", true, std::nullopt},
        {"cancel while busy", 2, true, "HostCmd_GenericCancel_0x8010", "", false,
         errorEvent(57, "ErrorType_IllegalStateException")},
        {"printing", 3, true, "HostCmd_StartEmv_0x8200", "", true, std::nullopt},
        {"plain init uninitialised", 0, true, "HostCmd_Init_0x50", "", true, std::nullopt},
        {"presence init uninitialised", 0, true, "HostCmd_Init_0x50", "isDeviceHere", false,
         errorEvent(58, "ErrorType_CommLinkUninitialized")},
        {"outside the table", 1, true, "HostCmd_NoSuch_0x9999", "", false,
         errorEvent(59, "ErrorType_CommError: Err_URCID_1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        // The full reset also forgets the product, so the rows that need it put it back. The state
        // is set after both, because the reset moves it too.
        controller->resetEmvDeviceController(true);
        if (c.product) knownProduct();
        record->setOutCmdValue(kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType, c.deviceInfoType);
        controller->updateControllerStateNewState("test", c.state);
        delegate->clear();
        ble->clear();
        EXPECT_EQ(
            controller->isAllowToSendCommandFunctionNameFunctionInputDict(c.name, "test", Value::object()),
            c.admitted);
        // Errors are delivered through the main queue, so they can't be seen until it has run.
        settle();
        const auto events = delegate->events();
        if (c.error) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0], *c.error);
        } else {
            EXPECT_TRUE(events.empty());
        }
        EXPECT_TRUE(ble->writes().empty()) << "the gate itself sends nothing";
    }
}

TEST_F(EngineTest, UnknownProductDefersBehindTheInitialisation) {
    // The input is not empty, so the test can see that the deferred command keeps its arguments
    // along with its name.
    const Value input{{"checkCardTimeout", 30}};
    EXPECT_FALSE(controller->isAllowToSendCommandFunctionNameFunctionInputDict("HostCmd_GetKsn_0x8238",
                                                                               "getKsn", input));
    settle();
    EXPECT_TRUE(delegate->events().empty()) << "a deferral is not an error";
    // The command's name, the calling function and its input are parked in the device record,
    // which is what a later start of the command has to work from.
    EXPECT_EQ(record->getCurrDeviceInfoDictionaryWithKey(kEmvDevice3_CmdNameAfterInitCmd),
              "HostCmd_GetKsn_0x8238");
    EXPECT_EQ(record->getCurrDeviceInfoDictionaryWithKey(kEmvDevice3_Wrapper_FunctionName), "getKsn");
    EXPECT_EQ(record->getCurrDeviceInfoDictionaryWithKey(kEmvDevice3_CmdDataDictAfterInitCmd), input);

    const auto writes = ble->writes();
    ASSERT_EQ(writes.size(), 1u);
    // An initialisation travels as a stuffed C05 frame and not as the C11 frame of the other
    // commands, so it is unstuffed before it is parsed.
    const auto unstuffed = wire::unstuff(writes[0].data);
    ASSERT_TRUE(unstuffed) << ch3_hex::encode(writes[0].data);
    const auto c05 = wire::parseC05(*unstuffed);
    ASSERT_TRUE(c05);
    EXPECT_EQ(c05->command, 0x50);
    EXPECT_EQ(ch3_hex::encode(c05->data), "1003E8");
    EXPECT_EQ(controller->getEmvDevice3_MainControllerState(), 1)
        << "a plain initialisation leaves the link Idle";

    // A second command while the first waits is refused, not put in its place.
    EXPECT_FALSE(controller->isAllowToSendCommandFunctionNameFunctionInputDict(
        "HostCmd_GetDeviceInfo_0x8000", "getDeviceInfo", Value::object()));
    settle();
    ASSERT_EQ(delegate->errors().size(), 1u);
    // The refusal is 57, as for a busy link, although the state is Idle: the parked command is
    // what blocks the second one. There is a single place for it, and overwriting it would lose
    // the first command without any report.
    EXPECT_EQ(delegate->errors()[0][kEmvDevice3_Wrapper_EnumValue1], 57);
    EXPECT_EQ(record->getCurrDeviceInfoDictionaryWithKey(kEmvDevice3_CmdNameAfterInitCmd),
              "HostCmd_GetKsn_0x8238");
    EXPECT_EQ(ble->writes().size(), 1u);
}

TEST_F(EngineTest, UnfinishedBluetoothStartUpRefusesAllButTheStartUpCommand) {
    knownProduct();
    // The product is known and the state is Idle, so this flag alone causes the refusal.
    record->setOutCmdValue(kEmvDevice3_AfterRec0x66AndSent0x50_Waiting0x51or0x5001, true);
    EXPECT_FALSE(controller->isAllowToSendCommandFunctionNameFunctionInputDict("HostCmd_GetKsn_0x8238",
                                                                               "getKsn", Value::object()));
    EXPECT_TRUE(controller->isAllowToSendCommandFunctionNameFunctionInputDict(
        "kCmdSet_BluetoothStartUp_0x55", "sendStartUpCommand", Value::object()));
    settle();
    // One event for two calls: the refused command reports itself, and the start-up command passes
    // without a sound.
    ASSERT_EQ(delegate->events().size(), 1u);
    EXPECT_EQ(
        delegate->events()[0],
        errorEvent(58, "ErrorType_CommLinkUninitialized: BTv4 connection process is not yet completed."));
}

TEST_F(EngineTest, LinkCheckRefusesAnUnknownLinkAndStopsTheUpdate) {
    knownProduct();
    auto ota = std::make_shared<FakeOta>();
    controller->setOTAController(ota);
    // The product is known and the state Idle, so the missing link is the one thing left to refuse
    // the command.
    commMode->setCommModeCommMode("test", EmvDevice3_CommMode_Unknown);
    EXPECT_FALSE(issue("HostCmd_GetKsn_0x8238"));
    settle();
    ASSERT_EQ(delegate->events().size(), 1u);
    EXPECT_EQ(delegate->events()[0], errorEvent(58, "ErrorType_CommLinkUninitialized"));
    // A lost link must also end a running firmware update, which would otherwise go on waiting for
    // it.
    EXPECT_EQ(ota->stops.load(), 1);
}

TEST_F(EngineTest, TwoQuickCallsSendTheFirstAndRefuseTheSecond) {
    knownProduct();
    // Nothing is settled between the two calls, so the first command may still be in the record,
    // not yet sent, when the second arrives.
    ASSERT_TRUE(issue("HostCmd_GetKsn_0x8238", {0xDF, 0x01, 0x01, 0x11}));
    EXPECT_FALSE(issue("HostCmd_GetDeviceInfo_0x8000", {0xDF, 0x02, 0x01, 0x22}));
    settle();
    const auto writes = ble->writes();
    ASSERT_EQ(writes.size(), 1u);
    const auto payload = payloadOf(writes[0]);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->commandID, "8238");
    EXPECT_EQ(ch3_hex::encode(payload->data), "DF010111") << "the first command goes out as it was built";
    ASSERT_EQ(delegate->events().size(), 1u);
    EXPECT_EQ(delegate->events()[0], errorEvent(57, "ErrorType_IllegalStateException"));
    // The refusal of the second call must not free the link. It still belongs to the first
    // command, so the state stays at waiting although an error was reported.
    EXPECT_EQ(controller->getEmvDevice3_MainControllerState(), 2);
}

TEST_F(EngineTest, TwoThreadsRaceForTheGateAndOneWins) {
    knownProduct();
    std::atomic<int> admitted{0};
    // Calls the gate alone. The check of the state and the move to waiting have to be one step: if
    // they were two, both threads could find the link Idle and both be let in.
    const auto caller = [&](const char* name) {
        if (controller->isAllowToSendCommandFunctionNameFunctionInputDict(name, "race", Value::object()))
            ++admitted;
    };
    std::thread a(caller, "HostCmd_GetKsn_0x8238");
    std::thread b(caller, "HostCmd_GetDeviceInfo_0x8000");
    // Both threads are joined before the count is read. Which of the two wins is left open; the
    // test asks for one admission and one error.
    a.join();
    b.join();
    EXPECT_EQ(admitted.load(), 1);
    settle();
    EXPECT_EQ(delegate->errors().size(), 1u);
}

TEST_F(EngineTest, AnAdmittedCommandRefusedByItsOwnChecksLeavesTheLinkFree) {
    knownProduct();
    ASSERT_TRUE(controller->isAllowToSendCommandFunctionNameFunctionInputDict("HostCmd_CheckCardMode_0x8100",
                                                                              "checkCard:", Value::object()));
    // The gate has already taken the link, before the command's own checks of its input have run.
    EXPECT_EQ(controller->getEmvDevice3_MainControllerState(), 2);
    // This is the way out for such a command: reporting the error puts the state back to Idle.
    // Without that step each later command would be refused as busy.
    controller->TriggerCallback_onErrorErrorMessage(50, "EmvDevice3_GlobalEnum_ErrorType_InvalidInput");
    EXPECT_EQ(controller->getEmvDevice3_MainControllerState(), 1);
    EXPECT_TRUE(issue("HostCmd_GetKsn_0x8238"));
}

// ---- Sending --------------------------------------------------------------------------------------

TEST_F(EngineTest, SixHundredBytePayloadGoesAsThreeBlocks) {
    // A block carries 5 bytes less than the block size, here 251. The 600 bytes are split into 251
    // + 251 + 98.
    knownProduct(256);
    Bytes data(594);  // with the six payload bytes around it: 600
    // The pattern repeats every 256 bytes, which is not the block length, so blocks joined in the
    // wrong order would not compare equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(issue("HostCmd_UpdateAID_0x8272", data));
    settle();
    // The receive side sends each further block when the reader acknowledges the previous one.
    controller->generateCommandBlockWithBlockIndex(1);
    settle();
    // Block 2 is the last one; the request for block 3 that follows lies beyond the payload and
    // must write nothing.
    controller->generateCommandBlockWithBlockIndex(2);
    settle();
    controller->generateCommandBlockWithBlockIndex(3);
    settle();
    const auto writes = ble->writes();
    ASSERT_EQ(writes.size(), 3u) << "a block beyond the payload sends nothing";
    Bytes joined;
    const std::size_t sizes[] = {251, 251, 98};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto frame = wire::parseC11(writes[i].data);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->currentBlockIndex, i);
        // The frame carries the index of the last block, not their number: 2 for three blocks.
        EXPECT_EQ(frame->maxBlockIndex, 2);
        EXPECT_EQ(frame->channelData.size(), sizes[i]);
        joined.insert(joined.end(), frame->channelData.begin(), frame->channelData.end());
    }
    const auto payload = wire::parseApiPayload(joined);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->commandID, "8272");
    EXPECT_EQ(payload->data, data);
}

TEST_F(EngineTest, EncipheredBlocksJoinToThePayloadUnderTheSessionToken) {
    knownProduct(100);
    session->setCurrentSessionTokenCallFrom(kSessionToken);
    // 300 data bytes and the six around them make 306, which the cipher fills up to 312, a
    // multiple of 8. At 95 bytes a block that is three full blocks and one of 27.
    const Bytes data(300, 0x5A);
    ASSERT_TRUE(issue("HostCmd_UpdateAID_0x8272", data));
    settle();
    // The payload is enciphered as a whole and then cut, so a single block can't be read on its
    // own. The blocks are collected in order and deciphered once they are joined.
    for (int i = 1; i <= 3; ++i) {
        controller->generateCommandBlockWithBlockIndex(i);
        settle();
    }
    const auto writes = ble->writes();
    ASSERT_EQ(writes.size(), 4u);  // 312 enciphered bytes in blocks of 95
    Bytes joined;
    for (const auto& w : writes) {
        const auto frame = wire::parseC11(w.data);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->encrypted);
        joined.insert(joined.end(), frame->channelData.begin(), frame->channelData.end());
    }
    EXPECT_FALSE(wire::parseApiPayload(joined)) << "nothing travels in clear";
    const auto payload = wire::parseApiPayload(joined, ch3_hex::decode(kSessionToken));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->data, data);
}

TEST_F(EngineTest, APayloadNeedingMoreThanSixteenBlocksIsRefused) {
    knownProduct(30);  // blocks of 25 bytes
    // The data alone would fill exactly 16 blocks of 25. The six payload bytes make it 406, which
    // needs a 17th. The gate still admits the command, because the size is not known until the
    // blocks are built, so the refusal arrives as an error event.
    ASSERT_TRUE(issue("HostCmd_UpdateAID_0x8272", Bytes(16 * 25, 0x01)));
    settle();
    EXPECT_TRUE(ble->writes().empty());
    ASSERT_EQ(delegate->errors().size(), 1u);
    EXPECT_EQ(delegate->errors()[0][kEmvDevice3_Wrapper_EnumValue1], 50);
    // The gate had set the state to waiting. A refusal this late has to undo that, since no answer
    // and no timer will.
    EXPECT_EQ(controller->getEmvDevice3_MainControllerState(), 1) << "the link is free for the next command";
    EXPECT_TRUE(issue("HostCmd_GetKsn_0x8238"));
}

TEST_F(EngineTest, InitialisationIsNeverSplitNorEnciphered) {
    // A block size of 8 would leave 3 bytes a block, and both tokens are set, so an initialisation
    // treated like other commands would come out both split and enciphered.
    knownProduct(8);
    session->setCurrentSessionTokenCallFrom(kSessionToken);
    session->setCurrentVendorTokenCallFrom("00112233445566778899AABBCCDDEEFF");
    controller->init0x50CallFrom(true, "test");
    settle();
    const auto writes = ble->writes();
    ASSERT_EQ(writes.size(), 1u);
    const auto c05 = wire::parseC05(*wire::unstuff(writes[0].data));
    ASSERT_TRUE(c05);
    // These are the 1003E8 of the plain initialisation followed by one more field, DF8303 with the
    // value 00.
    EXPECT_EQ(ch3_hex::encode(c05->data), "1003E8DF83030100") << "clear, whole, with the session mode";
}

TEST_F(EngineTest, AcknowledgementsAndTheStatesTransmissionsLeave) {
    knownProduct();
    session->setCurrentSessionTokenCallFrom(kSessionToken);
    controller->updateControllerStateNewState("test", 2);
    // The acknowledgement ends the exchange from the app's side, so the state goes from waiting to
    // Idle as it is sent.
    controller->generateResponseAckWithAckName("HostAck_ReturnCheckCardResult_0x8103");
    EXPECT_EQ(controller->getEmvDevice3_MainControllerState(), 1);
    controller->generateChannelAckCurrentBlockIndexMaxBlockIndexTriggerFrom(6, 1, 2, "test");
    // No settle comes before this read: both acknowledgements must have left by the time the calls
    // return.
    auto writes = ble->writes();
    ASSERT_EQ(writes.size(), 2u);
    const auto response = wire::parseC11(writes[0].data);
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->encrypted);
    const auto ackPayload = wire::parseApiPayload(response->channelData, ch3_hex::decode(kSessionToken));
    ASSERT_TRUE(ackPayload);
    EXPECT_EQ(ackPayload->commandID, "8103");
    const auto nack = wire::parseC11(writes[1].data);
    ASSERT_TRUE(nack);
    EXPECT_FALSE(nack->encrypted) << "a channel acknowledgement is never enciphered";
    // The status, the block index and the last index come back as they were passed in: 6, 1 and 2.
    // Such a frame has no data of its own.
    EXPECT_EQ(nack->channelStatus, 6);
    EXPECT_EQ(nack->currentBlockIndex, 1);
    EXPECT_EQ(nack->maxBlockIndex, 2);
    EXPECT_TRUE(nack->channelData.empty());

    struct Case {
        const char* name;
        std::int32_t from;
        std::int32_t after;
    };
    // What was sent decides the state. Starting print mode leads to 3, an acknowledgement frees
    // the link, and the key list command leaves the state as it was, whether Idle or printing.
    const Case cases[] = {{"HostCmd_StartPrintMode_0x8108", 1, 3},
                          {"HostCmd_CAPK_getCAPKList_0x8280", 1, 1},
                          {"HostCmd_CAPK_getCAPKList_0x8280", 3, 3},
                          {"HostAck_ReturnCheckCardResult_0x8103", 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller->updateControllerStateNewState("test", c.from);
        controller->handleWaitingForResultCmd(Value{{apiCommandName, c.name}});
        EXPECT_EQ(controller->getEmvDevice3_MainControllerState(), c.after);
    }
}

TEST_F(EngineTest, ResendsAskedByTheReaderEndWithTheirReason) {
    knownProduct();
    struct Case {
        const char* name;
        std::optional<std::string> reason;
        std::optional<std::string> message;
        std::size_t sends;  // the timer row of the command sets its budget
    };
    // The budget counts the first send: 4 means three resends and 2 means one. Without a reason
    // from the reader the message says RS. Force disconnect ends without any error, as its missing
    // message shows.
    const Case cases[] = {
        {"HostCmd_GetKsn_0x8238", std::string("NACK-2"), "ErrorType_CommError - DeviceNoRespond (NACK-2)", 4},
        {"HostCmd_GetKsn_0x8238", std::nullopt, "ErrorType_CommError - DeviceNoRespond (RS)", 4},
        {"HostCmd_ForceDisconnectBT_0x802A", std::string("NACK-2"), std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This reset keeps the product, which is set once before the loop, so each command is
        // still admitted without an initialisation.
        controller->resetEmvDeviceController(false);
        delegate->clear();
        ble->clear();
        ASSERT_TRUE(issue(c.name));
        settle();
        // Four requests are one more than the largest budget allows, so the last one meets an
        // empty budget and has to end the command. No timer is started for them, which leaves the
        // requests as the sole cause of the resends.
        for (int i = 0; i < 4; ++i) {
            controller
                ->sendCommandWithIsResendFlagIsDecreaseTotalRemainingSendCountIsStartNewTimerNACKMessage(
                    true, true, false, c.reason);
            settle();
        }
        const auto writes = ble->writes();
        ASSERT_EQ(writes.size(), c.sends) << "the first send and the resends its budget allows";
        // The loop starts at 1 because the first send is not a resend; the frames after it must
        // carry the mark.
        for (std::size_t i = 1; i < writes.size(); ++i) EXPECT_TRUE(wire::parseC11(writes[i].data)->resend);
        if (c.message) {
            ASSERT_EQ(delegate->errors().size(), 1u);
            EXPECT_EQ(delegate->errors()[0], errorEvent(59, *c.message));
        } else {
            EXPECT_TRUE(delegate->errors().empty());
        }
    }
}

TEST_F(EngineTest, LegacyOroPadCarriesTheTestCommand) {
    record->setCurrDeviceInfoDictionaryWithKeyData(kEmvDevice3_currDeviceInfoDictionary_deviceProductID,
                                                   "ProductID_OldFW_OroPad");
    // The product and this core setting together describe a reader of the older kind, whose test
    // command goes to the bridge and not to the channel.
    record->with([](auto& f) { f.currApiCore = "OroPad0"; });
    controller->testCommandFormat();
    settle();
    EXPECT_EQ(oroPad->testCommands.load(), 1);
    EXPECT_TRUE(ble->writes().empty());

    // After the full reset and with an ordinary product, the same call takes the BLE route. The
    // bridge's count is not looked at again; the single write shows the route.
    controller->resetEmvDeviceController(true);
    knownProduct();
    controller->testCommandFormat();
    settle();
    ASSERT_EQ(ble->writes().size(), 1u);
    const auto payload = payloadOf(ble->writes()[0]);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->commandID, "F0F0");
    EXPECT_TRUE(payload->data.empty());
}

TEST_F(EngineTest, ClearCommandDataNeverReachesTheLog) {
    knownProduct();
    vplatform::LogCapture capture;
    // The additional log is switched on so that the check covers as much output as the controller
    // can write.
    controller->setStateChangeDebugLogEnabled(true);
    // The last four bytes are the value of the field. They are searched for on their own as well,
    // in case a log line leaves out the tag and the length.
    const Bytes pin{0xDF, 0x83, 0x11, 0x04, 0x31, 0x32, 0x33, 0x34};
    ASSERT_TRUE(issue("HostCmd_EncryptPin_0x8236", pin));
    settle();
    // Ten seconds let the resends and the time-out run too, as they handle the same data again and
    // could log it.
    advance(10);
    // Makes sure the command was sent; otherwise an empty log would prove nothing.
    ASSERT_FALSE(ble->writes().empty());
    EXPECT_FALSE(capture.contains(ch3_hex::encode(pin)));
    EXPECT_FALSE(capture.contains("31323334"));
}

// ---- Timers ---------------------------------------------------------------------------------------

TEST_F(EngineTest, UnansweredGetKsnIsSentFourTimesThenReported) {
    knownProduct();
    ASSERT_TRUE(issue("HostCmd_GetKsn_0x8238"));
    settle();
    // The sends are due at 0, 2, 4 and 6 seconds and the report at 8, so 20 seconds cover the
    // whole course and would also show a fifth send.
    advance(20);
    const auto writes = ble->writes();
    ASSERT_EQ(writes.size(), 4u);
    for (std::size_t i = 1; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(secondsSince(writes[i - 1].at, writes[i].at), 2.0, 0.1);
        EXPECT_TRUE(wire::parseC11(writes[i].data)->resend);
    }
    const auto events = delegate->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], errorEvent(59, "ErrorType_CommError - DeviceNoRespond (8238)"));
    EXPECT_EQ(delegate->threads()[0], std::this_thread::get_id()) << "delivered on the main queue";
    EXPECT_EQ(controller->getEmvDevice3_MainControllerState(), 1);
    // A reader that stopped answering may have been exchanged or restarted, so the time-out drops
    // the product along with the command.
    EXPECT_TRUE(controller->isUnknownProduct()) << "the next command waits for a new initialisation";
}

TEST_F(EngineTest, TimeOutOutcomesByCommand) {
    // One row gives the command and the phone model it runs on, the number of sends with the first
    // one included, the seconds between them and the final event. A null event means that the
    // command ends in silence.
    struct Case {
        const char* trace;
        const char* name;
        const char* deviceInfoType;
        const char* machine;
        std::size_t sends;
        double spacing;
        Value event;
    };
    // Some time-outs are results and not errors: an unanswered card check reports that there is no
    // card, and an unanswered presence check that the device is not here.
    const Value noCard{{kEmvDevice3_Wrapper_EnumValue1, 38},
                       {kEmvDevice3_Wrapper_DictData, Value::object()},
                       {kEmvDevice3_Wrapper_CallbackName, "PS_onReturnCheckCardResult:"}};
    const Value notHere{{kEmvDevice3_Wrapper_BoolStatus1, false},
                        {kEmvDevice3_Wrapper_CallbackName, "PS_onReturnDeviceHere:"}};
    // A presence check asks quickly and often, ten times at 0.2 seconds, so that it can say no
    // after about two seconds. On iPhone8,1 it has two more tries. The AID update is sent once and
    // waits 180 seconds, since it is not repeated.
    const Case cases[] = {
        {"check card", "HostCmd_CheckCardMode_0x8100", "", "", 4, 2.0, noCard},
        {"force disconnect", "HostCmd_ForceDisconnectBT_0x802A", "", "", 2, 0.3, Value()},
        {"presence", "HostCmd_GetDeviceInfo_0x8000", "isDeviceHere", "iPhone10,3", 10, 0.2, notHere},
        {"presence on iPhone8,1", "HostCmd_GetDeviceInfo_0x8000", "isDeviceHere", "iPhone8,1", 12, 0.2,
         notHere},
        {"update AID", "HostCmd_UpdateAID_0x8272", "", "", 1, 0,
         errorEvent(59, "ErrorType_CommError - DeviceNoRespond (8272)")},
        {"start EMV", "HostCmd_StartEmv_0x8200", "", "", 3, 3.0,
         errorEvent(59, "ErrorType_CommError - DeviceNoRespond (8200)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        controller->resetEmvDeviceController(true);
        knownProduct();
        vplatform::DeviceInfo::sharedInstance().setMachine(c.machine);
        delegate->clear();
        ble->clear();
        ASSERT_TRUE(
            controller->isAllowToSendCommandFunctionNameFunctionInputDict(c.name, "test", Value::object()));
        controller->clearTempCommandDataAndDictionary();
        // The record is filled here and not through issue(), because the kind of device query has
        // to be added after the clearing and before the block is built.
        record->with([&](auto& f) {
            f.outCmdDictionary["apiCommandID"] =
                std::string(EmvDevice3_FormatProtocol::sharedInstance().commandIDOf(c.name));
            f.outCmdDictionary[apiCommandName] = c.name;
            f.outCmdDictionary[kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType] = c.deviceInfoType;
        });
        controller->generateCommandBlock();
        settle();
        // 179 seconds lie just before the end of the longest wait and the 2 seconds below carry it
        // past. The other rows have long ended by then, so any send too many would show up as
        // well.
        advance(179);
        if (std::string(c.trace) == "update AID") {
            EXPECT_TRUE(delegate->events().empty()) << "one wait of 180 s";
        }
        advance(2);
        const auto writes = ble->writes();
        ASSERT_EQ(writes.size(), c.sends);
        for (std::size_t i = 1; i < writes.size(); ++i)
            EXPECT_NEAR(secondsSince(writes[i - 1].at, writes[i].at), c.spacing, 0.02);
        const auto events = delegate->events();
        if (c.event.is_null()) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0], c.event);
        }
    }
}

TEST_F(EngineTest, FirmwareUpdateCommandTakesItsOwnBudget) {
    knownProduct();
    ASSERT_TRUE(controller->isAllowToSendCommandFunctionNameFunctionInputDict("HostCmd_OTA_GenericCmd_0x8300",
                                                                              "ota", Value::object()));
    controller->clearTempCommandDataAndDictionary();
    record->with([](auto& f) {
        f.outCmdDictionary["apiCommandID"] = "8300";
        f.outCmdDictionary[apiCommandName] = "HostCmd_OTA_GenericCmd_0x8300";
        // The count includes the first send: 2 with a time-out of 5 seconds means sends at 0 and 5
        // and the end at 10. The fixed timer row of a command would not give these numbers.
        f.outCmdDictionary[kEmvDevice3_outCmdDictionaryKey_OTA_resendCount] = 2;
        f.outCmdDictionary[kEmvDevice3_outCmdDictionaryKey_OTA_resendTimeout] = 5;
    });
    controller->generateCommandBlock();
    settle();
    advance(30);
    const auto writes = ble->writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NEAR(secondsSince(writes[0].at, writes[1].at), 5.0, 0.05);
    EXPECT_FALSE(writes[0].dict["isWithResponse"].get<bool>()) << "update data is written without response";
}

TEST_F(EngineTest, AnEarlyCheckWaitsOutTheRestInsteadOfEndingTheGuard) {
    knownProduct();
    ASSERT_TRUE(issue("HostCmd_GetKsn_0x8238"));
    settle();
    // Half of the 2 second wait has gone, so a check made now finds nothing due.
    advance(1.0);
    // Replace the scheduled check by one that comes a second early, on the timer thread.
    std::weak_ptr<EmvDevice3_MainController> weak = controller;
    channel->timerThread()->post([weak] {
        if (auto c = weak.lock()) {
            // With the scheduled check removed, the early one is the last chance to go on. It must
            // arm a new check for the remaining second; if it merely returned, the command would
            // never be resent or reported.
            c->Timer_StopTimer();
            c->Timer_CheckAndNotifyTimeout();
        }
    });
    settle();
    EXPECT_EQ(ble->writes().size(), 1u) << "nothing is due yet";
    advance(20);
    // The total stays four sends and one error: the early check used up no part of the budget.
    EXPECT_EQ(ble->writes().size(), 4u);
    ASSERT_EQ(delegate->errors().size(), 1u) << "the command still ends";
}

TEST_F(EngineTest, AWallClockStepBackDoesNotMoveTheDeadline) {
    knownProduct();
    ASSERT_TRUE(issue("HostCmd_GetKsn_0x8238"));
    settle();
    // The wall clock goes back two hours while the monotonic time runs on. The resend due at 2
    // seconds must still come, so 2.5 seconds give two writes.
    clock->setSystemNow(vplatform::wallClockNow() - std::chrono::hours(2));
    advance(2.5);
    EXPECT_EQ(ble->writes().size(), 2u);
    // The jump forward must not make the next deadline look passed. Three seconds have gone by,
    // and the third send is due at 4.
    clock->setSystemNow(vplatform::wallClockNow() + std::chrono::hours(5));
    advance(0.5);
    EXPECT_EQ(ble->writes().size(), 2u);
}

TEST_F(EngineTest, AskingAgainUsesUpTheBudgetThenTimesOut) {
    knownProduct();
    record->with([](auto& f) {
        f.outCmdDictionary[apiCommandName] = "HostCmd_GetDeviceInfo_0x8000";
        f.outCmdDictionary["apiCommandID"] = "8000";
        // An answer of three blocks, indices 0 to 2, that stopped after its first: block 0 is
        // held, and the requests below must ask for block 1 of 2.
        f.allReceivedDataDict =
            Value{{"0", Value::binary({1})}, {"currMaxReceivedIndex", 1}, {"maxBlockIndex", 2}};
    });
    // Starting the timer sends nothing. It takes a wait of 2 seconds, a budget of 4 that counts
    // the command already sent, and the order to ask for the missing block instead of repeating
    // the command.
    controller->startNewTimerTotalRemainingSendCountIsSendNackAfterTimeoutTriggerFrom(2.0f, 4, true, "test");
    settle();
    advance(60);
    const auto writes = ble->writes();
    ASSERT_EQ(writes.size(), 3u) << "three requests for the missing block, then the end";
    // The requests are all alike, because nothing arrives between them and the gap stays the same.
    for (const auto& w : writes) {
        const auto nack = wire::parseC11(w.data);
        ASSERT_TRUE(nack);
        EXPECT_EQ(nack->channelStatus, 6);
        EXPECT_EQ(nack->currentBlockIndex, 1);
        EXPECT_EQ(nack->maxBlockIndex, 2);
    }
    ASSERT_EQ(delegate->errors().size(), 1u);
    EXPECT_EQ(delegate->errors()[0], errorEvent(59, "ErrorType_CommError - DeviceNoRespond (8000)"));
}

// A timer started while the first check of another is pending takes that check's place on
// "timerThread": one check stays armed, not one for every timer started.
TEST_F(EngineTest, ATimerStartedOverAnotherReplacesItsPendingCheck) {
    knownProduct();
    settle();
    // The baseline is taken after settling, so work already pending for other reasons is not
    // counted as a timer check.
    const std::size_t armed = clock->pendingCount();
    controller->startNewTimerTotalRemainingSendCountIsSendNackAfterTimeoutTriggerFrom(2.0f, 4, false,
                                                                                      "first");
    settle();
    ASSERT_EQ(clock->pendingCount(), armed + 1);
    controller->startNewTimerTotalRemainingSendCountIsSendNackAfterTimeoutTriggerFrom(3.0f, 4, false,
                                                                                      "second");
    // The exchange takes place on the timer thread, so the count is meaningful only after that
    // thread has run.
    settle();
    EXPECT_EQ(clock->pendingCount(), armed + 1)
        << "the first timer's check is still armed beside the second's";
}

TEST_F(EngineTest, AnAdmittedCommandStopsThePreviousTimer) {
    knownProduct();
    ASSERT_TRUE(issue("HostCmd_GetKsn_0x8238"));
    settle();
    // Sets the link free as an answer would, but leaves the first command's timer running.
    // Stopping it is then up to the gate.
    controller->updateControllerStateNewState("answer arrived", 1);
    advance(1.0);
    ASSERT_TRUE(issue("HostCmd_GetDeviceInfo_0x8000"));
    settle();
    // This is 2.5 seconds after the first command and 1.5 after the second. A check of GetKsn
    // still alive would have written a third frame at 2 seconds.
    advance(1.5);
    // GetKsn's check at 2 s is gone; GetDeviceInfo's own comes at 3 s.
    auto writes = ble->writes();
    ASSERT_EQ(writes.size(), 2u);
    advance(1.0);
    writes = ble->writes();
    ASSERT_EQ(writes.size(), 3u);
    // The resend belongs to the second command: its own wait began when it was sent at 1 second
    // and ended at 3.
    EXPECT_EQ(payloadOf(writes[2])->commandID, "8000");
}

// Every frame the reader sends stops the command timers on the thread that decodes it. When the app's
// next command was queued on that thread behind a frame still being decoded (the answer that freed the
// link, then one more frame), the stop ends resends only: the next command's first send still goes.
TEST_F(EngineTest, AFrameDecodedAfterTheNextCommandWasQueuedLeavesItsFirstSend) {
    knownProduct();
    ASSERT_TRUE(issue("HostCmd_GetKsn_0x8238"));
    settle();
    ASSERT_EQ(ble->writes().size(), 1u);
    std::atomic<bool> queued{false};
    // The whole body runs on the thread that also sends. What issue() queues there can't start
    // before the body returns, so the stop is certain to come between the queueing and the first
    // send.
    channel->addToThreadThreadName(nullptr, "sendAndDecodeThread", [&] {
        controller->updateControllerStateNewState("answer decoded", EmvDevice3_MainControllerState_Idle);
        queued = issue("HostCmd_GetDeviceInfo_0x8000");
        controller->stopTimerInAllThread();
    });
    settle();
    // The flag is checked first: had the gate refused the command, the missing write would have
    // another cause than the stop.
    ASSERT_TRUE(queued.load());
    const auto writes = ble->writes();
    ASSERT_EQ(writes.size(), 2u) << "the next command's first send was dropped";
    EXPECT_EQ(payloadOf(writes[1])->commandID, "8000");
    // The command that was sent still holds the link; the stop must not have put the state back to
    // Idle.
    EXPECT_EQ(controller->getEmvDevice3_MainControllerState(),
              EmvDevice3_MainControllerState_WaitingForResponse);
}

TEST_F(EngineTest, ConcurrentTrafficFromFourThreadsKeepsTheRecordWhole) {
    knownProduct();
    ASSERT_TRUE(issue("HostCmd_GetKsn_0x8238"));
    std::atomic<bool> stop{false};
    // Three threads load the shared record with events, acknowledgements and history entries,
    // while the test thread moves time on and drives the resends of the command in flight.
    std::thread events([&] {
        for (int i = 0; i < 200; ++i) controller->TriggerCallback_onErrorErrorMessage(59, "load");
    });
    std::thread acks([&] {
        for (int i = 0; i < 200; ++i)
            controller->generateChannelAckCurrentBlockIndexMaxBlockIndexTriggerFrom(0, 0, 0, "load");
    });
    std::thread history([&] {
        while (!stop) controller->addCommandHistory_Received("DeviceResult_GetKsn_0x0239");
    });
    advance(20);
    events.join();
    acks.join();
    // The history thread loops until this flag is set, so it is set before the join, which would
    // otherwise wait forever.
    stop = true;
    history.join();
    settle();
    // 200 errors come from the loop and one from the time-out of GetKsn. Fewer would mean a lost
    // event, more a time-out reported twice.
    EXPECT_EQ(delegate->errors().size(), 201u);
}

// ---- Delivery -------------------------------------------------------------------------------------

TEST_F(EngineTest, RepeatedUsbConnectedEventsAreDroppedOthersPass) {
    const auto named = [](const char* name) {
        EmvDevice3_EventDict d;
        d.values[kEmvDevice3_Wrapper_CallbackName] = name;
        return d;
    };
    // The second connected event repeats the one before it and is dropped. The two errors pass
    // although they are alike, and the last connected event passes because errors came in between.
    for (const char* name :
         {"PS_onUsbConnected:", "PS_onUsbConnected:", "PS_onError:", "PS_onError:", "PS_onUsbConnected:"})
        controller->TriggerCallback_onEmvDeviceGenericCallback(named(name));
    // The reset forgets the last event's name, so the same event directly after it is news again
    // and gets through.
    controller->resetEmvDeviceController(false);
    controller->TriggerCallback_onEmvDeviceGenericCallback(named("PS_onUsbConnected:"));
    settle();
    std::vector<std::string> names;
    for (const auto& e : delegate->events()) names.push_back(e[kEmvDevice3_Wrapper_CallbackName]);
    EXPECT_EQ(names, (std::vector<std::string>{"PS_onUsbConnected:", "PS_onError:", "PS_onError:",
                                               "PS_onUsbConnected:", "PS_onUsbConnected:"}));
    EXPECT_EQ(record->outCmdText(kEmvDevice3_outCmdDictionaryKey_LastCallbackName), "PS_onUsbConnected:");
}

TEST_F(EngineTest, DelegateIsCheckedWhenTheEventRuns) {
    // The event is queued here but not delivered: nothing has settled yet, so the delegate set
    // next is the one that receives it.
    controller->TriggerCallback_onErrorErrorMessage(50, "first");
    auto late = std::make_shared<RecordingDelegate>();
    controller->setDelegate(late);
    settle();
    EXPECT_EQ(late->events().size(), 1u) << "handed over before the delegate was set, run after";
    controller->TriggerCallback_onErrorErrorMessage(50, "second");
    // The test lets go of its reference while the second event is queued. This works as long as
    // the controller doesn't own its delegate, and the event must then find nobody without
    // failing.
    late.reset();
    settle();
    EXPECT_TRUE(delegate->events().empty()) << "a delegate that has gone is skipped";
    controller->setDelegate(delegate);
    settle();
    EXPECT_TRUE(delegate->events().empty()) << "a lost event is not kept for a later delegate";
}

// ---- Background ------------------------------------------------------------------------------------

TEST_F(EngineTest, BackgroundStopRules) {
    // The rows vary what was sent before the app went into the background, which command is
    // outstanding, which link is used and whether the app comes back.
    struct Case {
        const char* trace;
        std::vector<std::string> sent;
        const char* outstanding;
        std::int32_t mode;
        bool returnEarly;
        double at;  // when the error 78 comes; 0 for never
    };
    // A card or EMV command anywhere in the history gives the app 10 seconds in the background,
    // otherwise it has 3. Three things prevent the stop: coming back in time, a firmware update
    // being outstanding, and a Bluetooth link.
    const Case cases[] = {
        {"card flow", {"HostCmd_CheckCardMode_0x8100"}, "", EmvDevice3_CommMode_Audio, false, 10.0},
        {"card flow, mixed case",
         {"HostCmd_GetKsn_0x8238", "HostCmd_StartEmv_0x8200"},
         "",
         EmvDevice3_CommMode_Audio,
         false,
         10.0},
        {"device info only", {"HostCmd_GetDeviceInfo_0x8000"}, "", EmvDevice3_CommMode_Audio, false, 3.0},
        {"nothing sent", {}, "", EmvDevice3_CommMode_Audio, false, 3.0},
        {"back in time", {"HostCmd_CheckCardMode_0x8100"}, "", EmvDevice3_CommMode_Audio, true, 0},
        {"update running", {}, "HostCmd_OTA_GenericCmd_0x8300", EmvDevice3_CommMode_Audio, false, 0},
        {"bluetooth link", {"HostCmd_CheckCardMode_0x8100"}, "", EmvDevice3_CommMode_BTv4, false, 0},
    };
    auto& device = vplatform::DeviceInfo::sharedInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        // Each row starts in the foreground, so that the move to the background further down is a
        // real change of state.
        device.setApplicationState(vplatform::UIApplicationState::Active);
        controller->resetEmvDeviceController(true);
        knownProduct();
        settle();
        delegate->clear();
        commMode->setCommModeCommMode("test", c.mode);
        // The fake link has to agree with the chosen mode; an audio row with a connected Bluetooth
        // device would describe two links at once.
        ble->connected = c.mode == EmvDevice3_CommMode_BTv4;
        for (const auto& name : c.sent) controller->addCommandHistory_Sent(name);
        record->setOutCmdValue(apiCommandName, c.outstanding);
        device.setApplicationState(vplatform::UIApplicationState::Background);
        settle();
        if (c.returnEarly) {
            // Two seconds are less than either limit, so the return comes before a stop could be
            // due.
            advance(2.0);
            device.setApplicationState(vplatform::UIApplicationState::Active);
        }
        if (c.at > 0) {
            // Looks 0.1 seconds before the limit and 0.1 after it, which pins the moment down: at
            // 10 seconds, nothing at 9.9 and one error at 10.1.
            advance(c.at - 0.1);
            EXPECT_TRUE(delegate->errors().empty());
            advance(0.2);
            ASSERT_EQ(delegate->errors().size(), 1u);
            EXPECT_EQ(delegate->errors()[0], errorEvent(78, "ErrorType_AudioBackgroundTimeout"));
            // The stop frees the link but keeps the audio mode, so the next command needs no new
            // choice of link.
            EXPECT_EQ(controller->getEmvDevice3_MainControllerState(), 1);
            EXPECT_EQ(controller->getCurrentCommMode(), EmvDevice3_CommMode_Audio);
        } else {
            // 15 seconds are longer than both limits, so a stop that was merely late would be
            // caught too.
            advance(15);
            EXPECT_TRUE(delegate->errors().empty());
        }
    }
}

}  // namespace
}  // namespace draviton
