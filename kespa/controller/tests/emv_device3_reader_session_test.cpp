// The receive side end to end: the real channel controller and the current-protocol controller talk to
// the emulated reader of sim/kespa over the simulated BLE radio and the in-process accessory link.
// Time is virtual.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kespa/channel/audio/ch3_ae_audio_controller.h"
#include "kespa/channel/bluetooth/ch3_bt2_ead_session_controller.h"
#include "kespa/channel/bluetooth/ch3_bt2_generic_btv2_controller.h"
#include "kespa/channel/bluetooth/ch3_bt4_discovery.h"
#include "kespa/channel/bluetooth/ch3_bt4_generic_btv4_controller.h"
#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/channel/tests/ble_reader_connection.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_format_protocol.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/ble/simulated_radio.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"
#include "sim/devices/emulator_catalog.h"
#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_bt_reader.h"
#include "sim/kespa/kespa_reader_emulator.h"
#include "sim/kespa/kespa_wire.h"

namespace draviton {
namespace {

using test::NoClassicLink;

using namespace std::chrono_literals;
using namespace emv3_key;
using vplatform::Bytes;
using vplatform::Value;
using Answer = sim::KespaReaderEmulator::Answer;

// Sixteen hex digits, so eight bytes. The session tests give it to the emulated reader, and to the
// app side where the two have to agree.
constexpr const char* kVendorToken = "0123456789ABCDEF";

using test::h;

// Keeps the values of every callback in order of arrival. Both sides take the lock, so a callback
// may come in on another thread while a test is polling, and readers get copies that later events
// cannot change.
class SessionEventRecorder final : public EmvDevice3_MainControllerDelegate {
  public:
    void onEmvDeviceGenericCallback(const EmvDevice3_EventDict& dict) override {
        std::lock_guard lock(mutex_);
        events_.push_back(dict.values);
    }
    // Matches the callback name stored in the event, trailing colon included. A name spelled
    // without the colon finds nothing, so a check that expects no events would pass for the wrong
    // reason.
    std::vector<Value> named(const std::string& name) const {
        std::lock_guard lock(mutex_);
        std::vector<Value> out;
        for (const auto& e : events_)
            if (e[kEmvDevice3_Wrapper_CallbackName] == name) out.push_back(e);
        return out;
    }
    std::vector<Value> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Value> events_;
};

// What the two links share: the controllers, the delegate and a virtual-time wait.
class ReaderFixture : public ::testing::Test {
  protected:
    // Replaces the record, session, mode and delegate with new ones and builds the controller on
    // them. `channel` must be set before the call because its pointer goes into the controller.
    // The test keeps its own shared pointers, which is how it looks at state the controller
    // changes.
    void makeController(std::int32_t mode) {
        record = std::make_shared<EmvDevice3_CmdTempData>();
        session = std::make_shared<EmvDevice3_SessionTokenUtility>();
        commMode = std::make_shared<EmvDevice3_CommModeController>();
        delegate = std::make_shared<SessionEventRecorder>();
        controller = EmvDevice3_MainController::create(
            {channel, record, session, commMode, nullptr, nullptr, nullptr});
        controller->setDelegate(delegate);
        commMode->setCommModeCommMode("test", mode);
        controller->updateControllerStateNewState("test", EmvDevice3_MainControllerState_Idle);
    }
    // Timers are stopped before the reference is dropped. The null check matters because
    // GoogleTest runs TearDown even when SetUp stopped at a failed assertion, before any
    // controller was made.
    void tearDownController() {
        if (controller) controller->stopTimerInAllThread();
        controller.reset();
    }
    // Moves virtual time in small steps until `done` holds; at most `seconds` of it.
    bool until(const std::function<bool()>& done, double seconds = 10) {
        return test::runVirtualTimeUntil(*clock, done, seconds);
    }
    // The condition never holds, so the whole span passes. Tests use it after the expected event
    // to show that no resend, second event or late error follows.
    void idleFor(double seconds) {
        until([] { return false; }, seconds);
    }
    // Success is read from the shared record, not from an event. It gives false when the flag has
    // not appeared within ten virtual seconds, so callers assert on the result.
    bool initialise() {
        controller->init0x50();
        return until([&] {
            return ch3_value::flag(record->read([](const auto& f) { return f.currDeviceInfoDictionary; }),
                                   kEmvDevice3_currDeviceInfoDictionary_IsInitCompleted);
        });
    }
    Value info(const char* key) const { return record->getCurrDeviceInfoDictionaryWithKey(key); }
    // The five steps of a command operation, for commands whose families are not built here.
    void issue(const std::string& name, Bytes data = {}) {
        ASSERT_TRUE(
            controller->isAllowToSendCommandFunctionNameFunctionInputDict(name, "test", Value::object()));
        controller->clearTempCommandDataAndDictionary();
        record->with([&](auto& f) {
            f.outCmdDictionary["apiCommandID"] =
                std::string(EmvDevice3_FormatProtocol::sharedInstance().commandIDOf(name));
            f.outCmdDictionary[apiCommandName] = name;
            f.outCmdDictionary["apiCommandData"] = Value::binary(std::move(data));
        });
        controller->generateCommandBlock();
    }
    static std::string errorText(const Value& e) {
        return e[kEmvDevice3_Wrapper_StringData1].get<std::string>();
    }

    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    // Declared right after the clock and ahead of the channel and the controller. Members are
    // destroyed in reverse order, so those two go while the virtual clock is still in force.
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<CH3_GenericChannelController> channel;
    std::shared_ptr<EmvDevice3_CmdTempData> record = std::make_shared<EmvDevice3_CmdTempData>();
    std::shared_ptr<EmvDevice3_SessionTokenUtility> session =
        std::make_shared<EmvDevice3_SessionTokenUtility>();
    std::shared_ptr<EmvDevice3_CommModeController> commMode =
        std::make_shared<EmvDevice3_CommModeController>();
    std::shared_ptr<SessionEventRecorder> delegate = std::make_shared<SessionEventRecorder>();
    std::shared_ptr<EmvDevice3_MainController> controller;
};

// ---- Over the simulated BLE radio ------------------------------------------------------------------------

class ReaderOverBleTest : public ReaderFixture {
  protected:
    // Goes from the outside in: shared state, channel, radio, reader, and the controller last,
    // because it is built on a channel that already has its connection. No emulator is attached
    // yet, so each test can choose its profile first.
    void SetUp() override {
        test::resetSharedLinkState("17.2");
        channel = std::make_shared<CH3_GenericChannelController>(std::make_shared<NoClassicLink>(),
                                                                 makeDefaultBTv4Link());
        channel->start();
        channel->setBBProjectCode(13);
        ASSERT_TRUE(
            vplatform::MainQueue::shared()->runUntil([&] { return channel->isBluetoothEnabled(); }, 5s));
        // Lets work already scheduled by the start of the channel finish before a reader appears.
        clock->runUntilIdle();
        reader = test_support::connectEmulatedBleReader(*channel,
                                                        [&] { return channel->isConnectedBTv4Device(); });
        ASSERT_TRUE(reader);
        // A short step of virtual time, so that what falls due just after the connection runs
        // before there is a controller.
        clock->advance(10ms);
        makeController(EmvDevice3_CommMode_BTv4);
    }
    // Undoes SetUp from the inside out. Some tests also call it between their cases, so it has to
    // leave things ready for another SetUp. `reader` and `emulator` keep their old values until
    // the next SetUp and `attach` replace them.
    void TearDown() override {
        tearDownController();
        if (reader) reader->powerOff();
        channel->releaseBTv4Resource();
        channel.reset();
        test::clearSharedLinkState();
    }
    // Must come before any check that goes through `emulator`, `sent` included, since nothing else
    // in the fixture sets that pointer.
    void attach(sim::KespaReaderProfile profile = {}) {
        emulator = sim::KespaReaderEmulator::attach(*reader, profile);
    }
    // Adds up the commands the emulator took in with this ID. A transmission it refused is not
    // among them: five refused key exchanges leave the count for 8034 at 0.
    std::size_t sent(const std::string& id) const {
        std::size_t n = 0;
        for (const auto& c : emulator->commands()) n += c.commandID == id;
        return n;
    }

    std::shared_ptr<sim::KespaBleReader> reader;
    std::shared_ptr<sim::KespaReaderEmulator> emulator;
};

TEST_F(ReaderOverBleTest, KsnAskedBeforeInitialisationWaitsForTheInitialisationAndIsSentOnce) {
    sim::KespaReaderProfile profile;
    // DF05 with length 0A holds the ten bytes expected as `pinKsn`, and DF31 with length 02 holds
    // 1234, expected as `csn`.
    profile.ksnTlv = h("DF050A0102030405060708090ADF31021234");
    attach(profile);
    // No initialisation is asked for here; the KSN request has to bring it about and wait for it.
    controller->getKsn();
    ASSERT_TRUE(until([&] { return !delegate->named("PS_onReturnKsn:").empty(); }));
    idleFor(3);  // past every resend window: nothing more may go out

    EXPECT_EQ(emulator->initialisations(), 1);
    EXPECT_EQ(sent("8238"), 1u);
    const auto ksn = delegate->named("PS_onReturnKsn:");
    ASSERT_EQ(ksn.size(), 1u);
    // Compares the whole dictionary, so tags the reader left out must not show up as empty
    // entries.
    EXPECT_EQ(ksn[0][kEmvDevice3_Wrapper_DictData],
              (Value{{"pinKsn", "0102030405060708090A"}, {"csn", "1234"}}));
    // A BLE reader that names neither size gets the defaults.
    EXPECT_EQ(info(kEmvDevice3_currDeviceInfoDictionary_CommCmdBlockSize), 256);
    EXPECT_EQ(info(kEmvDevice3_currDeviceInfoDictionary_CommChannelBlockSize), 100);
    EXPECT_EQ(info(kEmvDevice3_currDeviceInfoDictionary_deviceProductID), "0300");
    EXPECT_TRUE(delegate->named("PS_onError:").empty());
}

TEST_F(ReaderOverBleTest, ReaderBlockSizesFromTheInitialisationResult) {
    sim::KespaReaderProfile profile;
    // 0x0120 is 288 and 0x00F0 is 240. Both differ from the defaults of 256 and 100, so a match
    // means the reader's own sizes were taken.
    profile.commandBlockSize = 0x0120;
    profile.channelBlockSize = 0x00F0;
    profile.chipsetModel = "3";
    attach(profile);
    ASSERT_TRUE(initialise());
    EXPECT_EQ(info(kEmvDevice3_currDeviceInfoDictionary_CommCmdBlockSize), 0x120);
    EXPECT_EQ(info(kEmvDevice3_currDeviceInfoDictionary_CommChannelBlockSize), 0xF0);
    EXPECT_EQ(info(kEmvDevice3_currDeviceInfoDictionary_BTChipsetModel), "3");
    EXPECT_EQ(info(kEmvDevice3_currDeviceInfoDictionary_FirmwareVersion), "3.01.02");
}

// A reader message of three blocks, each fault once: the acknowledgements the reader hears, and one
// decoded answer.
TEST_F(ReaderOverBleTest, MultiBlockAnswerSurvivesALostOrDuplicatedBlock) {
    struct Case {
        const char* name;
        std::function<void(sim::KespaReaderEmulator&)> fault;
        std::vector<std::pair<int, int>> acks;  // status, block index
    };
    // Without a fault, each block is acknowledged with status 0. When block 1 is lost, status 6
    // names it, and then blocks 1 and 2 are acknowledged as usual. When block 1 comes twice it is
    // acknowledged twice, but its bytes must not be joined in twice.
    const std::vector<Case> cases{
        {"lost block 1", [](auto& e) { e.loseBlockOnce(1); }, {{0, 0}, {6, 1}, {0, 1}, {0, 2}}},
        {"duplicated block 1", [](auto& e) { e.duplicateBlockOnce(1); }, {{0, 0}, {0, 1}, {0, 1}, {0, 2}}},
        {"no fault", [](auto&) {}, {{0, 0}, {0, 1}, {0, 2}}},
    };
    sim::KespaReaderProfile profile;
    profile.readerBlockSize = 40;
    // Enough device information for three blocks of 40 bytes.
    profile.deviceInfoTlv = h("DF826E053132000033DF83283C" + std::string(120, '4'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new link, controller and delegate for each case, because the delegate and the emulator
        // only ever add to their lists and one case would be counted into the next.
        TearDown();
        SetUp();
        attach(profile);
        ASSERT_TRUE(initialise());
        // Acknowledgements up to here belong to the initialisation. The fault is armed after it
        // too, so it strikes the device information answer.
        const auto before = emulator->acks().size();
        c.fault(*emulator);
        controller->getDeviceInfo();
        ASSERT_TRUE(until([&] { return !delegate->named("PS_onReturnDeviceInfo:").empty(); }));
        // Waits before the list is read, so that a surplus acknowledgement or a repeated answer
        // would still be caught.
        idleFor(3);
        std::vector<std::pair<int, int>> heard;
        const auto acks = emulator->acks();
        for (std::size_t i = before; i < acks.size(); ++i)
            heard.emplace_back(acks[i].status, acks[i].blockIndex);
        EXPECT_EQ(heard, c.acks);
        const auto answers = delegate->named("PS_onReturnDeviceInfo:");
        ASSERT_EQ(answers.size(), 1u) << "the payload is decoded exactly once";
        // The tag holds 31 32 00 00 33. The zero bytes are left out and do not end the text, so
        // the result is "123" and not "12".
        EXPECT_EQ(answers[0][kEmvDevice3_Wrapper_DictData]["serialNumber"], "123");
        // The 120 digits are 60 bytes of 0x44, the letter D, which agrees with the length byte 3C.
        EXPECT_EQ(answers[0][kEmvDevice3_Wrapper_DictData]["modelName"], std::string(60, 'D'));
    }
}

TEST_F(ReaderOverBleTest, FifthConsecutiveReaderNackEndsTheCommand) {
    attach();
    ASSERT_TRUE(initialise());
    // Five refusals in a row, each with status 2. The same two numbers end the error text below as
    // N5-2.
    emulator->nackNext(5, 2);
    issue("HostCmd_KeyExchange_0x8034", h("DF0101"));
    ASSERT_TRUE(until([&] { return !delegate->named("PS_onError:").empty(); }));
    // Time enough for a further transmission or a second error to show itself; there must be
    // neither.
    idleFor(12);
    const auto errors = delegate->named("PS_onError:");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0][kEmvDevice3_Wrapper_EnumValue1], 59);
    EXPECT_EQ(errorText(errors[0]), "ErrorType_CommError - DeviceNoRespond (ERROR N5-2)");
    EXPECT_EQ(sent("8034"), 0u) << "every transmission was refused";
    // Giving up has to bring the controller back to idle, not leave it waiting for the refused
    // command.
    EXPECT_EQ(controller->getEmvDevice3_MainControllerState(), EmvDevice3_MainControllerState_Idle);
}

TEST_F(ReaderOverBleTest, BadCheckByteFromTheReaderIsNackedAndTheResendDecodedOnce) {
    sim::KespaReaderProfile profile;
    profile.ksnTlv = h("DF0702AABB");
    attach(profile);
    ASSERT_TRUE(initialise());
    emulator->corruptCrcNext(1);
    controller->getKsn();
    ASSERT_TRUE(until([&] { return !delegate->named("PS_onReturnKsn:").empty(); }));
    idleFor(3);
    // Status 1 is the NACK for a bad check byte. The whole list is searched because good
    // acknowledgements stand around it.
    bool nackedCrc = false;
    for (const auto& a : emulator->acks()) nackedCrc |= a.status == 1;
    EXPECT_TRUE(nackedCrc);
    // Exactly one event: the damaged copy must not reach the decoder, and the resend must.
    ASSERT_EQ(delegate->named("PS_onReturnKsn:").size(), 1u);
    EXPECT_EQ(delegate->named("PS_onReturnKsn:")[0][kEmvDevice3_Wrapper_DictData]["trackKsn"], "AABB");
}

TEST_F(ReaderOverBleTest, SessionWithTheVendorTokenEnciphersLaterPayloads) {
    sim::KespaReaderProfile profile;
    // The reader holds the same token that is passed to `initSession` below. The session comes
    // about because the two agree.
    profile.vendorTokenHex = kVendorToken;
    profile.ksnTlv = h("DF0602C0DE");
    attach(profile);
    ASSERT_TRUE(initialise());
    controller->initSession(kVendorToken);
    ASSERT_TRUE(until([&] { return !delegate->named("PS_onSessionInitialized:").empty(); }));
    // Both ends are asked, since a session known to one side alone would make the next payload
    // unreadable to the other.
    EXPECT_TRUE(controller->isSessionInitialized());
    EXPECT_TRUE(emulator->hasSession());

    controller->getKsn();
    ASSERT_TRUE(until([&] { return !delegate->named("PS_onReturnKsn:").empty(); }));
    const auto commands = emulator->commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().commandID, "8238");
    EXPECT_TRUE(commands.back().enciphered) << "the payload after the session travels enciphered";
    // DF06 carried C0DE. Reading it back shows that the controller can still decode the reader's
    // answers once the session is on.
    EXPECT_EQ(delegate->named("PS_onReturnKsn:")[0][kEmvDevice3_Wrapper_DictData]["emvKsn"], "C0DE");
    EXPECT_TRUE(delegate->named("PS_onSessionError:").empty());
}

TEST_F(ReaderOverBleTest, VendorTokenProblemsGiveSessionErrors) {
    struct Case {
        const char* name;
        std::string appToken;
        std::string readerToken;
        bool readerSupports;
        std::int32_t value;
        std::string message;
        double within;
    };
    // Fifteen digits do not make whole bytes, so that token is turned down at once, within 0.2
    // seconds. Fourteen digits are seven whole bytes and get further, ending in S02; a full-length
    // token that differs from the reader's ends in S01. Token problems report 247, missing session
    // support 245.
    const std::vector<Case> cases{
        {"fifteen digits", "0123456789ABCDE", kVendorToken, true, 247, "Invalid vendorToken length.", 0.2},
        {"another reader's token", "FEDCBA9876543210", kVendorToken, true, 247, "Invalid vendorToken (S01)",
         3},
        {"fourteen digits", "0123456789ABCD", kVendorToken, true, 247, "Invalid vendorToken (S02)", 3},
        {"no session support", kVendorToken, kVendorToken, false, 245,
         "Firmware do not support session mode.", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        sim::KespaReaderProfile profile;
        profile.vendorTokenHex = c.readerToken;
        profile.supportsSession = c.readerSupports;
        attach(profile);
        ASSERT_TRUE(initialise());
        // Taken after the first initialisation, so that the check below can show that the rejected
        // token did not set off another.
        const int inits = emulator->initialisations();
        controller->initSession(c.appToken);
        ASSERT_TRUE(until([&] { return !delegate->named("PS_onSessionError:").empty(); }, c.within));
        const auto errors = delegate->named("PS_onSessionError:");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0][kEmvDevice3_Wrapper_EnumValue1], c.value);
        EXPECT_EQ(errorText(errors[0]), c.message);
        EXPECT_FALSE(controller->isSessionInitialized());
        // True for the fifteen-digit token alone; the other tokens have an even number of digits.
        if (c.appToken.size() % 2) {
            EXPECT_EQ(emulator->initialisations(), inits) << "nothing is sent";
        }
        EXPECT_TRUE(delegate->named("PS_onSessionInitialized:").empty());
    }
}

TEST_F(ReaderOverBleTest, DeviceInformationNamesTheReaderAndItsBattery) {
    sim::KespaReaderProfile profile;
    // The serial number again has zero bytes inside. DF40 has one byte per track, 01 00 01, so
    // tracks 1 and 3 are supported and track 2 is not. DA with 01 means charging.
    profile.deviceInfoTlv =
        h("D9024164"
          "DF826E053132000033"
          "DF4003010001"
          "DA0101");
    attach(profile);
    ASSERT_TRUE(initialise());
    controller->getDeviceInfo();
    ASSERT_TRUE(until([&] { return !delegate->named("PS_onReturnDeviceInfo:").empty(); }));
    const Value d = delegate->named("PS_onReturnDeviceInfo:")[0][kEmvDevice3_Wrapper_DictData];
    EXPECT_EQ(d["batteryLevel"], "3.600");
    EXPECT_EQ(d["batteryPercentage"], "13");
    EXPECT_EQ(d["serialNumber"], "123");
    // The hex of the ASCII characters 0300, the form the product ID has in the record after an
    // initialisation with the default profile.
    EXPECT_EQ(d["productID"], "30333030");
    EXPECT_EQ(d["firmwareVersion"], "3.01.02");
    EXPECT_EQ(d["isSupportedTrack1"], true);
    EXPECT_EQ(d["isSupportedTrack2"], false);
    EXPECT_EQ(d["isSupportedTrack3"], true);
    EXPECT_EQ(d["isCharging"], true);
    // A tag the reader did not send leaves no key behind, not an empty value.
    EXPECT_FALSE(d.contains("mainProcessorVersion"));

    // A presence check is answered from the same command, without the information.
    controller->isDeviceHere();
    ASSERT_TRUE(until([&] { return !delegate->named("PS_onReturnDeviceHere:").empty(); }));
    EXPECT_EQ(delegate->named("PS_onReturnDeviceHere:")[0][kEmvDevice3_Wrapper_BoolStatus1], true);
    // Still the one from the first request: the answer to the presence check must not be reported
    // as device information as well.
    EXPECT_EQ(delegate->named("PS_onReturnDeviceInfo:").size(), 1u);
}

TEST_F(ReaderOverBleTest, DeferralObserverIsToldOfEachHeldAnswerUntilItIsCleared) {
    attach();
    ASSERT_TRUE(initialise());
    std::mutex mutex;
    std::vector<double> holds;
    // The callback works on locals of this test, and takes the lock because it may be called from
    // another thread.
    controller->setDeferralObserver([&](std::chrono::steady_clock::time_point, double seconds) {
        std::lock_guard lock(mutex);
        holds.push_back(seconds);
    });
    controller->getDeviceInfo();
    ASSERT_TRUE(until([&] { return !delegate->named("PS_onReturnDeviceInfo:").empty(); }));
    {
        std::lock_guard lock(mutex);
        // The answer was held back once, for the controller's pacing, before it was raised.
        ASSERT_EQ(holds.size(), 1u);
        // The hold is 0.12 seconds, handed over as a number of seconds.
        EXPECT_DOUBLE_EQ(holds[0], 0.12);
    }

    // An empty function removes the observer. That is also needed for lifetime: the controller
    // lives on until TearDown, after `mutex` and `holds` are gone, so an observer left in place
    // could write to dead locals.
    controller->setDeferralObserver({});
    controller->getDeviceInfo();
    // Two in all, since the delegate still holds the first answer.
    ASSERT_TRUE(until([&] { return delegate->named("PS_onReturnDeviceInfo:").size() == 2; }));
    // Held to the end of the test. The observer is gone by now, so nothing else asks for this
    // mutex.
    std::lock_guard lock(mutex);
    EXPECT_EQ(holds.size(), 1u);
}

TEST_F(ReaderOverBleTest, PresenceProbeBeforeInitialisationIsAnsweredByTheInitialisation) {
    attach();
    controller->isDeviceHere();
    ASSERT_TRUE(until([&] { return !delegate->named("PS_onReturnDeviceHere:").empty(); }));
    idleFor(3);
    EXPECT_EQ(delegate->named("PS_onReturnDeviceHere:").size(), 1u);
    EXPECT_EQ(sent("8000"), 0u) << "answering the initialisation is proof enough";

    // The answered probe is no longer kept: a later initialisation replays nothing.
    controller->init0x50();
    // Waits for the emulator's count and not for the completed flag in the record, which the first
    // initialisation may already have set.
    ASSERT_TRUE(until([&] { return emulator->initialisations() == 2; }));
    idleFor(3);
    EXPECT_EQ(sent("8000"), 0u);
    EXPECT_EQ(delegate->named("PS_onReturnDeviceHere:").size(), 1u);
}

// The decoder frame: host acknowledgements, duplicates, the shared device error tag.
TEST_F(ReaderOverBleTest, ResentCardResultIsAcknowledgedAgainWithoutASecondEvent) {
    attach();
    // The card answers' decoder raises the card result of this answer (no card data: "no card").
    ASSERT_TRUE(initialise());
    // The message ID, its data and a status byte. The reader sends it unasked, with no command
    // before it.
    const Answer card{"0102", h("C1010A"), 0};
    emulator->sendMessage(card);
    // 8103 is the host's acknowledgement. The first message brings one, the resend a second
    // without a new event, and the fresh message a third together with the second event.
    ASSERT_TRUE(until([&] { return sent("8103") == 1; }));
    emulator->resendLastMessage();
    ASSERT_TRUE(until([&] { return sent("8103") == 2; }));
    idleFor(1);
    EXPECT_EQ(delegate->named("PS_onReturnCheckCardResult:").size(), 1u);

    // The same payload without the resend mark is a new answer.
    emulator->sendMessage(card);
    ASSERT_TRUE(until([&] { return delegate->named("PS_onReturnCheckCardResult:").size() == 2; }));
    EXPECT_EQ(sent("8103"), 3u);
}

TEST_F(ReaderOverBleTest, ReaderErrorTagBecomesAnErrorEvent) {
    struct Case {
        std::string tlv;
        std::int32_t type;
        std::string message;
    };
    // The code is given in hex and reported in decimal: 1B is 27, 4B is 75. A code without a known
    // text falls back to type 61. In the last case DF827C adds the bytes 10 and 03, which the text
    // spells out as a key of 16 bytes and a KCV of 3.
    const std::vector<Case> cases{
        {"DF822D011B", 50, "Error Code 27 - PAN Wrong Length"},
        {"DF822D014B", 61, "Error Code 75 - Unknown error"},
        {"DF822D0109DF827C021003", 50,
         "Error Code 9 - Encrypted Key Wrong KCV. (Expected key length is 16 byte. Expected KCV length is 3 "
         "byte.)"},
    };
    attach();
    ASSERT_TRUE(initialise());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tlv);
        // The error tag travels under 0239, the ID of an ordinary KSN answer, so it is the tag and
        // not the ID that makes it an error.
        emulator->setAnswer("8238", [&c](const auto&) {
            return std::optional<Answer>(Answer{"0239", h(c.tlv), 0});
        });
        // Errors of earlier cases stay in the delegate, so each case looks for one more than
        // before.
        const auto before = delegate->named("PS_onError:").size();
        controller->getKsn();
        ASSERT_TRUE(until([&] { return delegate->named("PS_onError:").size() == before + 1; }));
        const auto error = delegate->named("PS_onError:").back();
        EXPECT_EQ(error[kEmvDevice3_Wrapper_EnumValue1], c.type);
        EXPECT_EQ(errorText(error), c.message);
    }
    // An answer with the error tag must not be raised as a KSN as well.
    EXPECT_TRUE(delegate->named("PS_onReturnKsn:").empty());
}

// Frames no well-behaved reader sends: each gives its error event or NACK, and the controller keeps
// working afterwards.
TEST_F(ReaderOverBleTest, BadPayloadsGiveTheirErrorOrNackAndTheReaderStaysUsable) {
    sim::KespaReaderProfile profile;
    profile.vendorTokenHex = kVendorToken;
    profile.ksnTlv = h("DF0801EE");
    attach(profile);
    ASSERT_TRUE(initialise());
    controller->initSession(kVendorToken);
    ASSERT_TRUE(until([&] { return !delegate->named("PS_onSessionInitialized:").empty(); }));

    // Enciphered, but not whole blocks, or a block whose plain text is shorter than a payload: NACK 3 to
    // the reader, nothing for the app.
    const auto decryptNacks = [&] {
        int n = 0;
        for (const auto& a : emulator->acks()) n += a.status == 3;
        return n;
    };
    // Twelve bytes, where DES works on blocks of eight, so this frame cannot be deciphered at all.
    emulator->sendFrame(h("0102030405060708090A0B0C"), true);
    ASSERT_TRUE(until([&] { return decryptNacks() == 1; }));
    // The controller's own token enciphers the next frame, so that it deciphers properly and the
    // fault lies in what comes out. Reading the token is valid because the session was set up
    // above.
    const Bytes token = h(*session->getCurrentSessionToken());
    auto shortPlain = vplatform::crypto::desEncrypt(vplatform::crypto::Mode::Cbc, token, Bytes(8, 0),
                                                    h("0207070707070707"));  // one plain byte, padded
    ASSERT_TRUE(shortPlain.ok());
    emulator->sendFrame(shortPlain.value(), true);
    ASSERT_TRUE(until([&] { return decryptNacks() == 2; }));
    EXPECT_TRUE(delegate->named("PS_onError:").empty());
    // Clear payloads with a wrong check byte, a wrong length, an unknown command.
    const auto payload = [](std::string hex) {
        Bytes p = h(hex);
        // Makes room for the check byte. The loop below stops before this slot, and the result is
        // then written into it.
        p.push_back(0);
        std::uint8_t crc = 0;
        for (std::uint8_t b : Bytes(p.begin(), p.end() - 1)) {
            crc ^= b;
            // CRC-8 with polynomial 0x07, starting from zero, highest bit first. A lone byte 01 is
            // shifted up to 80 in seven rounds, and the eighth drops the top bit and gives 07.
            for (int i = 0; i < 8; ++i)
                crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0x07) : crc << 1;
        }
        p.back() = crc;
        return p;
    };
    // Ends the session first, because the frames that follow are sent in the clear.
    controller->resetSession(false);
    Bytes wrongCrc = payload("0239000000");
    // Flipping one bit of a correct check byte is certain to make it wrong.
    wrongCrc.back() ^= 1;
    // A payload is a two-byte ID, a status byte, a two-byte length, the data and the check byte.
    // The second one announces three data bytes and brings two, with a correct check byte, so the
    // length is what fails. The third is well formed, and its ID 7777 is quoted in the message.
    const std::vector<std::pair<Bytes, std::string>> cases{
        {wrongCrc, "ErrorType_CommError - ApiCmdValidationError_Crc"},
        {payload("02390000030102"), "ErrorType_CommError - ApiCmdValidationError_Length"},
        {payload("7777000000"),
         "API receive unknown command, maybe API is too old to support new firmware command, please try to "
         "update "
         "API. (7777)"},
    };
    for (const auto& [bytes, message] : cases) {
        SCOPED_TRACE(message);
        const auto before = delegate->named("PS_onError:").size();
        emulator->sendFrame(bytes);
        ASSERT_TRUE(until([&] { return delegate->named("PS_onError:").size() == before + 1; }));
        EXPECT_EQ(errorText(delegate->named("PS_onError:").back()), message);
    }
    // Still a working reader.
    sim::KespaReaderProfile plain;
    plain.ksnTlv = h("DF0801EE");
    // A new emulator takes over the same reader connection without a session, which suits a
    // controller whose session was reset above. The controller itself is the one that went through
    // all the bad frames.
    emulator = sim::KespaReaderEmulator::attach(*reader, plain);
    controller->getKsn();
    ASSERT_TRUE(until([&] { return !delegate->named("PS_onReturnKsn:").empty(); }));
}

TEST_F(ReaderOverBleTest, BatteryWarningsOfTheReader) {
    attach();
    ASSERT_TRUE(initialise());
    // Low on two answers in a row: one notice. Critically low on a KSN answer: a notice and no answer.
    emulator->setAnswer("8238", [](const auto&) {
        return std::optional<Answer>(Answer{"0239", h("DF0801EE"), 0x40});
    });
    controller->getKsn();
    ASSERT_TRUE(until([&] { return delegate->named("PS_onReturnKsn:").size() == 1; }));
    controller->getKsn();
    ASSERT_TRUE(until([&] { return delegate->named("PS_onReturnKsn:").size() == 2; }));
    ASSERT_EQ(delegate->named("PS_onBatteryLow:").size(), 1u);
    EXPECT_EQ(delegate->named("PS_onBatteryLow:")[0][kEmvDevice3_Wrapper_EnumValue1], 34);

    emulator->setAnswer("8238", [](const auto&) {
        return std::optional<Answer>(Answer{"0239", h("DF0801EE"), 0x80});
    });
    controller->getKsn();
    // The critical notice has to come although the low one was already given; the repeated low
    // answer brought none.
    ASSERT_TRUE(until([&] { return delegate->named("PS_onBatteryLow:").size() == 2; }));
    // Gives the dropped answer time to turn up before the count is checked.
    idleFor(1);
    EXPECT_EQ(delegate->named("PS_onBatteryLow:")[1][kEmvDevice3_Wrapper_EnumValue1], 35);
    EXPECT_EQ(delegate->named("PS_onReturnKsn:").size(), 2u) << "a critically low reader's answer is dropped";
}

// ---- Over the in-process accessory link (classic Bluetooth)
// -------------------------------------------------

class ReaderOverClassicBluetoothTest : public ReaderFixture {
  protected:
    // The accessory manager and the controllers are shared by the whole process, so they are reset
    // before anything else, or an accessory from another test could be found. The reader is
    // connected before the channel starts, and the controller comes last, as on the BLE side.
    void SetUp() override {
        vplatform::MainQueue::resetForTesting();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        CH3_BT2_GenericBTv2Controller::releaseSharedController();
        CH3_BT2_EADSessionController::resetForTesting();
        CH3_AE_AudioController::resetForTesting();
        // The catalog's reader, as `vendamo-cli sim kespa-bt` serves it.
        sim::addKespaEmulatorsToCatalog();
        const auto entry = sim::EmulatorCatalog::shared().find("kespa-bt");
        ASSERT_TRUE(entry);
        // The catalog hands out a general device type. The cast gives null if the entry makes some
        // other kind of reader, which the next assertion catches.
        reader = std::dynamic_pointer_cast<sim::KespaBtReader>(entry->make());
        ASSERT_TRUE(reader);
        link = reader->connectInProcess();
        channel = std::make_shared<CH3_GenericChannelController>(makeDefaultBTv2Link(), nullptr);
        channel->start();
        channel->setBBProjectCode(13);
        // Found by the name the emulated reader shows. If no connected accessory has it, SetUp
        // stops here instead of connecting to nothing.
        std::shared_ptr<vplatform::accessory::Accessory> accessory;
        for (const auto& a :
             vplatform::accessory::AccessoryManager::sharedAccessoryManager().connectedAccessories())
            if (a->name() == "KSP-BT 1001") accessory = a;
        ASSERT_NE(accessory, nullptr);
        channel->connectBTv2(accessory);
        ASSERT_TRUE(
            vplatform::MainQueue::shared()->runUntil([&] { return channel->isConnectedBTv2Device(); }, 5s));
        makeController(EmvDevice3_CommMode_BTv2);
    }
    // The controller and the channel let go of the link before it is dropped, and the shared
    // objects are reset afterwards so that the next test finds none of this state.
    void TearDown() override {
        tearDownController();
        channel->releaseBTv2Resource();
        channel.reset();
        CH3_BT2_EADSessionController::resetForTesting();
        link.reset();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        CH3_AE_AudioController::resetForTesting();
        vplatform::MainQueue::resetForTesting();
    }

    std::shared_ptr<sim::KespaBtReader> reader;
    std::shared_ptr<vplatform::accessory::InProcessLink> link;
};

TEST_F(ReaderOverClassicBluetoothTest, ClassicReaderGetsFixedBlockSizesAndAnswers) {
    ASSERT_TRUE(initialise());
    // Both sizes are 218 over classic Bluetooth, unlike the 256 and 100 that a BLE reader gets
    // when it names none.
    EXPECT_EQ(info(kEmvDevice3_currDeviceInfoDictionary_CommCmdBlockSize), 218);
    EXPECT_EQ(info(kEmvDevice3_currDeviceInfoDictionary_CommChannelBlockSize), 218);
    controller->getDeviceInfo();
    ASSERT_TRUE(until([&] { return !delegate->named("PS_onReturnDeviceInfo:").empty(); }));
    EXPECT_EQ(delegate->named("PS_onReturnDeviceInfo:")[0][kEmvDevice3_Wrapper_DictData]["firmwareVersion"],
              "3.01.02");
}

}  // namespace
}  // namespace draviton

namespace draviton {
namespace {

// The audio jack carries one answer per command: the emulator answers a heard frame (the phone's volume
// byte before it, the line's trailing filler byte after it) by its first frame.
TEST(ReaderEmulatorTest, AnswersOneHeardCommandForTheAudioJack) {
    sim::KespaReaderProfile profile;
    profile.ksnTlv = h("DF0502ABCD");
    sim::KespaReaderEmulator emulator(profile);
    // Command 8238 with status 00 and length 0000, since a KSN request has no data. With its own
    // check byte the payload is six bytes long.
    Bytes payload = h("8238000000");
    payload.push_back(sim::kespa_wire::crc8(payload));
    // Wraps the payload as the jack delivers it: volume byte, three zero bytes, length 06, the
    // payload, the frame's check byte and the filler, thirteen bytes in all. The check byte is
    // worked out over the eleven bytes before it, and the filler is added after that, so it is not
    // covered.
    const auto heardWith = [&](std::uint8_t volume) {
        Bytes heard{volume, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(payload.size())};
        heard.insert(heard.end(), payload.begin(), payload.end());
        heard.push_back(sim::kespa_wire::crc8(heard));  // over the volume byte too
        heard.push_back(0x00);
        return heard;
    };
    const Bytes heard = heardWith(0x10);
    const auto answer = emulator.answerOne(heard);
    ASSERT_TRUE(answer);
    // Two layers are opened in turn: the channel frame, then the command payload inside it, each
    // with a check of its own.
    const auto frame = sim::kespa_wire::parseC11(*answer);
    ASSERT_TRUE(frame);
    const auto api = sim::kespa_wire::parseApiPayload(frame->channelData);
    ASSERT_TRUE(api);
    EXPECT_EQ(api->commandID, "0239");
    EXPECT_EQ(api->data, h("DF0502ABCD"));
    // The filler is not taken for the start of another frame; the other volume byte is heard alike.
    EXPECT_EQ(emulator.answerOne(heard), answer);
    EXPECT_EQ(emulator.answerOne(heardWith(0x00)), answer);
    // One command for each of the three frames heard, the repeated one included.
    EXPECT_EQ(emulator.commands().size(), 3u);

    // A check byte taken without the volume byte (or a volume byte changed on the line) is a bad one:
    // the reader answers with a check-byte NACK and does not run the command.
    Bytes bare = heard;
    // With thirteen bytes, the check byte is at index 11, just before the filler. It is made anew
    // over the ten bytes from index 1 to 10, which leaves out the volume byte.
    bare[bare.size() - 2] =
        sim::kespa_wire::crc8(sim::kespa_wire::ByteView(bare).subspan(1, bare.size() - 3));
    Bytes flipped = heard;
    // Turns the volume from 0x10 to 0x00. That value was accepted above, but there the check byte
    // had been worked out for it; here it still belongs to 0x10.
    flipped[0] ^= 0x10;
    for (const auto& bad : {bare, flipped}) {
        SCOPED_TRACE(::testing::PrintToString(bad));
        const auto nack = emulator.answerOne(bad);
        ASSERT_TRUE(nack);
        const auto parsed = sim::kespa_wire::parseC11(*nack);
        ASSERT_TRUE(parsed);
        // Status 1 is the check-byte NACK, the same value the controller sends when the reader's
        // check byte is wrong.
        EXPECT_EQ(parsed->channelStatus, 1);
        EXPECT_TRUE(parsed->channelData.empty());
    }
    // Unchanged from before the two bad frames, so neither was run.
    EXPECT_EQ(emulator.commands().size(), 3u);

    // The initialisation comes bare on the jack, without a volume byte.
    Bytes init = h("50800000");
    init.push_back(sim::kespa_wire::crc8(init));
    init.push_back(0x00);
    ASSERT_TRUE(emulator.answerOne(init));
    EXPECT_EQ(emulator.initialisations(), 1);
}

}  // namespace
}  // namespace draviton
