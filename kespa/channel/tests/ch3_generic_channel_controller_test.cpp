/*
 * Exercises the channel controller at three depths: pure helpers such as byte stuffing, check
 * bytes and splitting, the controller between two fake Bluetooth links, and the whole path against
 * simulated audio, classic Bluetooth and BLE readers. Time is a virtual clock, so delays and
 * timeouts pass only when a test advances it, and worker threads are run to idle before results
 * are read. A command goes in through a send call and is checked as bytes on a link or as rendered
 * audio. Received chunks go in through the link callbacks, are put together on the send-and-decode
 * thread, and come out as callbacks that a recording delegate logs with their thread. The project
 * code decides which frame format, history and links apply, so nearly every test sets it first.
 * Fixtures reset the process-wide singletons before and after each test, because the controller
 * shares them.
 */
#include "kespa/channel/ch3_generic_channel_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kespa/channel/audio/ch3_ae_audio_controller.h"
#include "kespa/channel/audio/ch3_ae_audio_player_and_recorder.h"
#include "kespa/channel/audio/ch3_ae_command_generator.h"
#include "kespa/channel/audio/ch3_ae_decoder_controller.h"
#include "kespa/channel/bluetooth/ch3_bt2_ead_session_controller.h"
#include "kespa/channel/bluetooth/ch3_bt4_discovery.h"
#include "kespa/channel/bluetooth/ch3_bt4_generic_btv4_controller.h"
#include "kespa/channel/ch3_channel_types.h"
#include "kespa/channel/codec/ch3_crc.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/tests/ble_reader_connection.h"
#include "kespa/channel/tests/channel_test_doubles.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/accessory_protocols.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/audio_session.h"
#include "platform/ble/simulated_radio.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"
#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_bt_reader.h"
#include "sim/kespa_audio/kespa_audio_reader.h"

namespace draviton {
namespace {

using namespace std::chrono_literals;
using vplatform::Bytes;
using vplatform::MainQueue;
using vplatform::Value;

using test_support::bin;
using test_support::c11Frame;
using test_support::h;
using test_support::hex;
using test_support::withCrc;
// An old-format C05 frame beginning with the command ID.
Bytes c05Frame(std::uint8_t cmd, const Bytes& data) {
    // Builds the four-byte head: command ID, a zero status byte, then the data length with the
    // high byte first. Command 0x21 with data 01 02 gives 21 00 00 02 01 02, and the check byte
    // makes it seven bytes. The length field holds two bytes, so data must stay below 65536 bytes.
    Bytes f{cmd, 0x00, static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    return withCrc(f);
}
// Ten bytes that begin with the command ID 0x55. The old-format sends take them as the data of
// command 0x55 and must put them on the link unchanged, so the same literal serves as input and as
// expected output.
Bytes startUpFrame() { return h("5507003F000003E801CE"); }
Bytes addStuffing(const Bytes& frame) { return CH3_GenericChannelController::addByteStuffing(frame); }
// Joins byte strings in the order given. The tests use it to lay a length in front of a payload
// and to put two frames into one received chunk.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

using test_support::RecordingDelegate;

// Classic link that transmits nothing and keeps what it was asked to send. Sends can come from the
// controller's worker threads while the test thread reads, so the list is kept behind a mutex and
// handed out as a copy.
class FakeBTv2Link final : public CH3_BTv2Link {
  public:
    struct Send {
        Bytes bytes;
        std::int32_t blockSize;
        // Moment of the send on the current monotonic clock. Under the fixture's clock scope this
        // is virtual time, which lets a test compare block spacing to within microseconds.
        vplatform::TimePoint at;
    };
    void setDelegate(std::weak_ptr<CH3_BT2_GenericBTv2ControllerDelegate> d) override {
        std::lock_guard lock(mutex_);
        delegate = d;
    }
    void setObjBBProjectCode(std::int32_t code) override {
        std::lock_guard lock(mutex_);
        projectCode = code;
    }
    bool isConnectedBTv2Device() const override { return connected; }
    bool isConnectedBTv2DeviceWithProtocolOfKespa() const override { return kespaProtocol; }
    void sendBTv2DataMaxSendDataBlockSize(const Bytes& data, std::int32_t blockSize) override {
        std::lock_guard lock(mutex_);
        sends_.push_back({data, blockSize, vplatform::monotonicNow()});
    }
    // Returns a copy made under the lock, so a test can index and loop over it while a worker
    // thread still adds sends.
    std::vector<Send> sends() const {
        std::lock_guard lock(mutex_);
        return sends_;
    }
    // Both flags are atomic because a test changes them on its own thread while a controller
    // thread may be asking. They start true, so a test that says nothing about the connection has
    // a connected reader that speaks the Kespa protocol.
    std::atomic<bool> connected{true};
    std::atomic<bool> kespaProtocol{true};
    std::weak_ptr<CH3_BT2_GenericBTv2ControllerDelegate> delegate;
    // Stays at -1 until the controller passes a project code. Tests set it back to -1 to tell a
    // code that was just applied from one left by an earlier step.
    std::int32_t projectCode = -1;

  private:
    mutable std::mutex mutex_;
    std::vector<Send> sends_;
};

using test_support::FakeBTv4Link;

// Base fixture with the real controller between two fake links and a delegate that records its
// callbacks. Tests built on it follow one pattern: act, call settle() to let the workers finish
// what is ready, call advance() if a timer has to fire, then read the recordings.
class ChannelControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The main queue, the audio hardware and the audio controller are shared by the whole
        // process, so they are reset before the controller is built on them. The delegate gets its
        // reference to the controller before it is installed, so it is already there for a first
        // callback.
        MainQueue::resetForTesting();
        vplatform::audio::AudioHardware::shared().resetForTesting();
        CH3_AE_AudioController::resetForTesting();
        controller = std::make_shared<CH3_GenericChannelController>(bt2, bt4);
        controller->start();
        delegate->controller = controller;
        controller->setDelegate(delegate);
    }
    void TearDown() override {
        // The fixture lets go of the controller before the audio singletons and the main queue are
        // reset, the reverse of the order in SetUp.
        controller.reset();
        CH3_AE_AudioController::resetForTesting();
        vplatform::audio::AudioHardware::shared().resetForTesting();
        MainQueue::resetForTesting();
    }
    // Lets the worker threads run what is ready, without moving time.
    void settle() { clock->runUntilIdle(); }
    void advance(double seconds) { clock->advance(vplatform::secondsToDuration(seconds)); }
    // Finds the thread behind a run loop by posting a task that notes its own ID. The task writes
    // to a local by reference, so settle() has to finish it before the function returns. For that
    // reason it must not be called while the loop is blocked; the test that holds the worker asks
    // for the ID beforehand.
    std::thread::id threadOf(const std::shared_ptr<vplatform::RunLoop>& loop) {
        std::thread::id id;
        loop->post([&id] { id = std::this_thread::get_id(); });
        settle();
        return id;
    }

    // The declaration order matters. The clock exists before the scope that installs it, and both
    // exist before the links and the controller. Members are destroyed in reverse, so the virtual
    // clock is still installed when the other members go.
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<FakeBTv2Link> bt2 = std::make_shared<FakeBTv2Link>();
    std::shared_ptr<FakeBTv4Link> bt4 = std::make_shared<FakeBTv4Link>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<CH3_GenericChannelController> controller;
};

// ---- Life cycle and project settings ----------------------------------------------------------------

TEST_F(ChannelControllerTest, FreshControllerStartsOnProjectTwoSilently) {
    // A new controller sits on project 2, which does not use the links, so the fake still shows
    // its initial -1. Start-up and the installing of the delegate must not cause a callback
    // either.
    EXPECT_EQ(CH3_GenericChannelController::getCH3_GenericChannelControllerVersion(), "A1B1B1_C2029");
    EXPECT_EQ(controller->objBBProjectCode(), 2);
    EXPECT_EQ(controller->audioState(), 0);
    EXPECT_FALSE(controller->isEnableCommandHistory());
    EXPECT_FALSE(controller->isReleasedAudioResource());
    EXPECT_TRUE(delegate->calls().empty());
    EXPECT_EQ(bt2->projectCode, -1) << "no project applied to the links yet";
}

TEST_F(ChannelControllerTest, ProjectCodeSetsDecoderRatesHistoryAndLinks) {
    // One row per project code and option set, with the expected rates of the two decoders,
    // whether command history is on, and whether the links are given the code.
    struct Case {
        std::int32_t code;
        Value options;
        double rate1, rate2;
        bool history, links;
    };
    // The first decoder runs at 7350 in all these rows. The second falls back to 4000 unless
    // decoderDataRate2 is given, which may be an integer (2000) or a floating-point number
    // (3000.0). Projects 13 and 7 reach the links; 2 and 4 leave them alone.
    const Case cases[] = {
        {13, Value(), 7350, 4000, false, true},
        {13, Value{{"decoderDataRate2", 2000}}, 7350, 2000, false, true},
        {2, Value(), 7350, 4000, false, false},
        {4, Value(), 7350, 4000, true, false},
        {7, Value{{"decoderDataRate2", 3000.0}}, 7350, 3000, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Values from the row before would make this row pass by accident, so the codes go back to
        // -1 here and both decoder rates are set to 1 below, which no row expects.
        bt2->projectCode = bt4->projectCode = -1;
        auto engine = controller->objAudioPlayerAndRecorder();
        engine->SetDataRateDataRate2(1, 1);
        controller->setBBProjectCodeOptionDict(c.code, c.options);
        EXPECT_EQ(controller->objBBProjectCode(), c.code);
        EXPECT_DOUBLE_EQ(engine->decoderController1().inputDataRate(), c.rate1);
        EXPECT_DOUBLE_EQ(engine->decoderController2().inputDataRate(), c.rate2);
        EXPECT_EQ(controller->isEnableCommandHistory(), c.history);
        EXPECT_EQ(bt2->projectCode, c.links ? c.code : -1);
        EXPECT_EQ(bt4->projectCode, c.links ? c.code : -1);
        // For a project that uses the links, the controller must also have registered itself with
        // both. The classic link holds it through the delegate interface, so the raw pointers are
        // compared.
        if (c.links) {
            EXPECT_EQ(bt2->delegate.lock().get(), controller.get());
            EXPECT_EQ(bt4->controller.lock(), controller);
        }
    }
    // A row without audio leaves the audio objects as they were.
    auto engine = controller->objAudioPlayerAndRecorder();
    // 1234 and 567 are rates no project sets. Finding them unchanged after switching to project 10
    // shows that this project does not touch the decoders.
    engine->SetDataRateDataRate2(1234, 567);
    controller->setBBProjectCode(10);
    EXPECT_DOUBLE_EQ(engine->decoderController1().inputDataRate(), 1234);
    EXPECT_DOUBLE_EQ(engine->decoderController2().inputDataRate(), 567);
    // Re-applying without options goes back to the second rate 4000.
    controller->setBBProjectCodeOptionDict(13, Value{{"decoderDataRate2", 2000}});
    // The options are not remembered: 13 was applied with a second rate of 2000, and refreshing
    // the settings without options puts it back to 4000.
    controller->updateBBProjectSettings();
    EXPECT_DOUBLE_EQ(engine->decoderController2().inputDataRate(), 4000);
}

TEST_F(ChannelControllerTest, AudioStateRuleReportsChangesAndEverySend) {
    // State 2 stands for a send and is reported on both calls, even though the state does not
    // change. State 3 is reported only when it differs from the stored state, so its second call
    // stays silent.
    controller->TriggerCallback_AudioStateChange(2);
    controller->TriggerCallback_AudioStateChange(2);
    controller->TriggerCallback_AudioStateChange(3);
    controller->TriggerCallback_AudioStateChange(3);
    controller->TriggerCallback_AudioStateChange(1);  // stores the started flag (0) silently
    EXPECT_EQ(controller->audioState(), 0);
    // The call before stored 0 because the audio engine was never started, so setting 0 is no
    // change and adds no report. That leaves three entries from six calls.
    controller->TriggerCallback_AudioStateChange(0);
    EXPECT_EQ(delegate->names(), (std::vector<std::string>{"state 2", "state 2", "state 3"}));
}

TEST_F(ChannelControllerTest, ReleaseIsOnceAndSendsAfterItRaiseEventSeven) {
    controller->setBBProjectCode(13);
    controller->releaseSharedController();
    EXPECT_TRUE(controller->isReleasedAudioResource());
    EXPECT_EQ(controller->objAudioPlayerAndRecorder(), nullptr);
    // Drops whatever the first release reported, so the check after the second release sees only
    // what that second call causes.
    delegate->clear();
    controller->releaseSharedController();  // nothing more
    EXPECT_TRUE(delegate->calls().empty());

    // After a release there is no audio engine to play through. Each audio send must answer with
    // event 7 instead of using the missing objects, hence two sends and two events.
    controller->GenerateAudioCommand(Value{{"apiCommandID", "8001"}});
    controller->startPowerSignal();
    EXPECT_EQ(delegate->names(), (std::vector<std::string>{"event 7", "event 7"}));

    // A null delegate re-creates nothing; a real one re-creates everything on project 2.
    controller->setDelegate({});
    EXPECT_TRUE(controller->isReleasedAudioResource());
    controller->setDelegate(delegate);
    EXPECT_FALSE(controller->isReleasedAudioResource());
    EXPECT_NE(controller->objAudioPlayerAndRecorder(), nullptr);
    // The code 13 set at the start does not come back. A caller that revives a released controller
    // has to apply its project again.
    EXPECT_EQ(controller->objBBProjectCode(), 2);
}

TEST_F(ChannelControllerTest, HistoryKeepsTheNewestHundredAfterTheTwoHundredth) {
    // The history grows freely up to 199 entries, and the one that makes it 200 cuts it down to
    // the newest 100. The loop records IDs 0 to 198. Adding 0xF1 drops the 100 oldest, 0 to 99, so
    // index 0 now holds ID 100, index 98 holds ID 198 and index 99 holds 0xF1.
    controller->setBBProjectCode(7);
    for (int i = 0; i < 199; ++i) {
        controller->sendBTv2Data_OldCmdFormat(Value{{"cCmdID", i}, {"isResend", false}, {"data", bin("01")}});
    }
    ASSERT_EQ(controller->commandHistory().size(), 199u);
    controller->sendBTv2Data_OldCmdFormat(Value{{"cCmdID", 0xF1}, {"isResend", true}, {"data", bin("")}});
    const Value history = controller->commandHistory();
    ASSERT_EQ(history.size(), 100u);
    EXPECT_EQ(history[0]["cCmdID"], 100);
    EXPECT_EQ(history[99]["cCmdID"], 0xF1);
    // Command 0xF1 is marked as an acknowledgement in its history entry, while the ordinary
    // command just before it is not. The ID 0xF1 is 241, above the loop's largest ID of 198, so
    // the two cannot be confused.
    EXPECT_EQ(history[99]["isSentAck"], true);
    EXPECT_EQ(history[99]["isResend"], true);
    EXPECT_EQ(history[98]["isSentAck"], false);

    controller->setBBProjectCode(13);  // no history for the current protocol
    controller->clearCommandHistory();
    controller->sendBTv2Data_OldCmdFormat(Value{{"cCmdID", 0x21}, {"isResend", false}, {"data", bin("01")}});
    EXPECT_TRUE(controller->commandHistory().empty());
}

TEST_F(ChannelControllerTest, SpecialCheckAndCrcChecks) {
    // Empty input has no check byte to compare and counts as valid. Callers must not take a true
    // result as a sign that data is present.
    EXPECT_TRUE(CH3_GenericChannelController::validateSpCrc({}));
    const Bytes block = h("0102030405");
    Bytes good = block;
    good.push_back(CH3_getSpecialCheckByte(block));
    EXPECT_TRUE(CH3_GenericChannelController::validateSpCrc(good));
    // Flips a single bit of the check byte, the smallest damage there is. The log capture opens
    // before the failing call so that the line written by that call is caught.
    good.back() ^= 0x01;
    vplatform::LogCapture log;
    EXPECT_FALSE(CH3_GenericChannelController::validateSpCrc(good));
    EXPECT_TRUE(log.contains("GALog_CHSF"));
    // One byte: checked against the check byte of an empty block.
    const std::uint8_t empty = CH3_getSpecialCheckByte({});
    EXPECT_TRUE(CH3_GenericChannelController::validateSpCrc(Bytes{empty}));
    EXPECT_FALSE(CH3_GenericChannelController::validateSpCrc(Bytes{static_cast<std::uint8_t>(empty ^ 1)}));
    // CRC-8/SMBUS check value.
    EXPECT_EQ(CH3_GenericChannelController::CalculateCrc8(ch3_hex::decode("313233343536373839")), 0xF4);
    // The same nine bytes as above, this time through the comparing function: the expected check
    // byte is passed separately and is not part of the data.
    EXPECT_TRUE(CH3_GenericChannelController::isChecksumValid_Crc8CChecksum(h("313233343536373839"), 0xF4));
    // Five values with 1 and "a" repeated come down to three: 1, "a" and 2. Numbers and strings
    // may be mixed in one array.
    EXPECT_EQ(CH3_GenericChannelController::getNoDuplicatedValueArray(Value{1, "a", 1, "a", 2}).size(), 3u);
}

TEST(ChannelControllerCodecs, HexCopyDoesNotTrimAndByteSplitKeepsTheRemainder) {
    // This copy takes the text two characters at a time with its blanks: " 0" gives 00, "a1" gives
    // A1 and "B " gives 0B. The utility version in the next check trims first and gets 0A 1B from
    // the same text, so the two cannot be swapped for input that may carry blanks.
    EXPECT_EQ(hex(CH3_GenericChannelController::hexStringToBytes(" 0a1B ")), "00A10B");
    EXPECT_EQ(hex(CH3_GenericChannelController::utility().hexStringToBytes(" 0a1B ")), "0A1B");
    // With an odd number of digits a zero is put in front, so ABC becomes 0A BC and not AB 0C.
    EXPECT_EQ(hex(CH3_GenericChannelController::hexStringToBytes("ABC")), "0ABC");
    EXPECT_EQ(CH3_GenericChannelController::hexStringToUnsignedChar(""), 0);
    // Five bytes cut by two give 01 02, 03 04 and a last piece of one byte, 05. Nothing is padded
    // or dropped, and empty input gives no pieces at all.
    const auto pieces = CH3_GenericChannelController::splitNSDataIntoXbyteArraySplitSize(h("0102030405"), 2);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(hex(pieces[0]), "0102");
    EXPECT_EQ(hex(pieces[2]), "05");
    EXPECT_TRUE(CH3_GenericChannelController::splitNSDataIntoXbyteArraySplitSize({}, 2).empty());
    // The TLV operations are the controller's own.
    const auto tlv = CH3_GenericChannelController::convertTlvHexStringToDict("5A0212349F0301FF");
    // The text reads as tag 5A, length 02, value 1234, then tag 9F03, length 01, value FF. The low
    // five bits of 9F are all set, which in BER-TLV means that the tag goes on in the next byte;
    // 5A is a complete tag on its own.
    EXPECT_EQ(tlv.text("5A"), "1234");
    EXPECT_EQ(tlv.text("9F03"), "FF");
}

// ---- Sending -----------------------------------------------------------------------------------------

TEST_F(ChannelControllerTest, BluetoothSendsGiveTheExactBytes) {
    // The expected C11 frame is built here by hand, without the controller. The payload is ID 80
    // 01, status 05, length 00 02, data 0A 0B and a check byte, eight bytes in all, so the head is
    // 00 00 00 08. A second check byte over head and payload brings the frame to 13 bytes. The
    // status 0x105 passed in the command appears as 05, its low byte.
    const Bytes startUp = h("5507003F000003E801CE");
    const Bytes payload =
        withCrc(h("8001050002"
                  "0A0B"));
    const Bytes c11 = withCrc(cat({h("00000008"), payload}));
    const Value command{{"apiCommandID", "8001"}, {"apiCommandData", bin("0A0B")}, {"cCommandStatus", 0x105}};
    struct Case {
        const char* what;
        std::int32_t code;
        bool ble;
        Value dict;
        std::string expected;  // empty: nothing sent
        // Block size the classic link is expected to get. The default of -2 is what the controller
        // passes on when the command names no block size or a negative one, as the row with -5
        // shows. BLE rows do not look at it.
        std::int32_t blockSize = -2;
    };
    // The same command gives different bytes depending on ID and project. ID 55 goes out as its
    // raw data and ID 50 as a stuffed frame between AA and BB. An ordinary command becomes a C11
    // frame on project 13 and is dropped on projects 2 and 4.
    const std::vector<Case> cases = {
        {"start-up command raw", 13, false,
         Value{{"apiCommandID", "55"}, {"apiCommandData", bin(hex(startUp))}}, hex(startUp)},
        {"initialisation stuffed", 13, false, Value{{"apiCommandID", "50"}, {"BT2ChannelBlockSize", 20}},
         "AA50800000F700BB", 20},
        {"C11 unwrapped", 13, false, command, hex(c11)},
        {"OroPad initialisation", 7, false, Value{{"apiCommandID", "50"}, {"BT2ChannelBlockSize", -5}},
         "AA50800000F700BB"},
        {"other project sends nothing", 4, false, command, ""},
        {"BLE start-up command", 13, true,
         Value{{"apiCommandID", "55"}, {"apiCommandData", bin(hex(startUp))}}, hex(startUp)},
        {"BLE initialisation stuffed", 13, true, Value{{"apiCommandID", "50"}}, "AA50800000F700BB"},
        {"BLE C11", 13, true, command, hex(c11)},
        {"BLE other project", 2, true, command, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fakes keep their sends from row to row, so each row compares against the counts
        // taken before it.
        auto before2 = bt2->sends().size();
        auto before4 = bt4->sends().size();
        controller->setBBProjectCode(c.code);
        delegate->clear();
        if (c.ble) {
            controller->sendBTv4Data(c.dict);
        } else {
            controller->sendBTv2Data(c.dict);
        }
        // A dropped command must leave no trace at all: nothing on either link and no callback,
        // not even an error event.
        if (c.expected.empty()) {
            EXPECT_EQ(bt2->sends().size(), before2);
            EXPECT_EQ(bt4->sends().size(), before4);
            EXPECT_TRUE(delegate->calls().empty());
            continue;
        }
        if (c.ble) {
            ASSERT_EQ(bt4->sends().size(), before4 + 1);
            const Value sent = bt4->sends().back();
            EXPECT_EQ(hex(vplatform::dataOf(sent["data"])), c.expected);
        } else {
            ASSERT_EQ(bt2->sends().size(), before2 + 1);
            EXPECT_EQ(hex(bt2->sends().back().bytes), c.expected);
            EXPECT_EQ(bt2->sends().back().blockSize, c.blockSize);
        }
        // One report of state 2 per send, on either link. The history stays empty here even in the
        // row on project 7, where recording is switched on.
        EXPECT_EQ(delegate->names(), std::vector<std::string>{"state 2"});
        EXPECT_TRUE(controller->commandHistory().empty());
    }
}

// A command that asks for channel encryption without a usable session key never goes out in clear:
// the delegate hears of the refusal, and nothing is sent, recorded or reported sent.
TEST_F(ChannelControllerTest, EncryptedCommandWithoutAKeyIsRefusedOverBluetooth) {
    // The token covers the ways a key can be unusable: left out, only five bytes long, or not hex
    // at all. Each must end in the same refusal.
    struct Case {
        const char* what;
        bool ble;
        Value token;  // sessionToken, or null for none
    };
    const Case cases[] = {
        {"classic, no key", false, Value()},
        {"classic, a key too short", false, Value("0102030405")},
        {"BLE, no key", true, Value()},
        {"BLE, a key of no hex", true, Value("ZZ")},
    };
    controller->setBBProjectCode(13);
    // Project 13 turns the history off, so it is switched on by hand afterwards. Without this, the
    // check for an empty history would hold even if the refused command had been recorded.
    controller->setIsEnableCommandHistory(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Value command{{"apiCommandID", "8001"},
                      {"apiCommandData", bin("0A0B")},
                      {"isEnabledChannelEncryption", true},
                      {"isResend", false}};
        // A null token means that the key is left out of the command altogether, which is a
        // different input from a sessionToken entry holding a bad value.
        if (!c.token.is_null()) command["sessionToken"] = c.token;
        delegate->clear();
        if (c.ble) {
            controller->sendBTv4Data(command);
        } else {
            controller->sendBTv2Data(command);
        }
        EXPECT_EQ(delegate->names(), std::vector<std::string>{"event 15"});
        EXPECT_TRUE(bt2->sends().empty());
        EXPECT_TRUE(bt4->sends().empty());
        EXPECT_TRUE(controller->commandHistory().empty());
    }
    // With a key the same command goes out, encrypted.
    delegate->clear();
    controller->sendBTv2Data(Value{{"apiCommandID", "8001"},
                                   {"apiCommandData", bin("0A0B")},
                                   {"isEnabledChannelEncryption", true},
                                   {"sessionToken", "0123456789ABCDEF"}});
    // Shows that the refusals above came from the missing key and not from the rest of the
    // command. The first byte of a clear C11 frame of this size is 00, so the top bit can only
    // come from the encryption.
    ASSERT_EQ(bt2->sends().size(), 1u);
    EXPECT_EQ(bt2->sends()[0].bytes[0] & 0x80, 0x80) << "the encrypted-channel bit";
    EXPECT_EQ(delegate->names(), std::vector<std::string>{"state 2"});
}

TEST_F(ChannelControllerTest, BluetoothSendsWithoutAConnectedReaderAreDropped) {
    controller->setBBProjectCode(13);
    // Both links are marked disconnected after the project is applied. The two current-format
    // sends and the old-format one must then stop before they reach a link, and the delegate hears
    // nothing; for the classic send the reason is found in the log.
    bt2->connected = false;
    bt4->connected = false;
    vplatform::LogCapture log;
    controller->sendBTv2Data(Value{{"apiCommandID", "8001"}});
    EXPECT_TRUE(log.contains("BTv2 device has not yet been connected to the App."));
    controller->sendBTv4Data(Value{{"apiCommandID", "8001"}});
    controller->sendBTv2Data_OldCmdFormat(Value{{"cCmdID", 0x21}, {"data", bin("01")}});
    EXPECT_TRUE(bt2->sends().empty());
    EXPECT_TRUE(bt4->sends().empty());
    EXPECT_TRUE(delegate->calls().empty());
    // A raw send does not look at the connection and marks the link raw.
    controller->sendBTv2Data(
        Value{{"isSendBT2DataWithoutCommandProtocol", true}, {"apiCommandData", bin("0102")}});
    // The link is still marked disconnected, yet the bytes go out exactly as given. The raw flag
    // then stays set on the controller and changes how later classic chunks are delivered, as the
    // raw receive test shows.
    ASSERT_EQ(bt2->sends().size(), 1u);
    EXPECT_EQ(hex(bt2->sends()[0].bytes), "0102");
    EXPECT_TRUE(controller->isSendBT2DataWithoutCommandProtocol());
}

TEST_F(ChannelControllerTest, OldFormatBleSendCarriesTheWriteOptions) {
    controller->setBBProjectCode(7);
    // The fifth argument is the with-response choice and the last one carries the block size and
    // the delay between writes. The controller does not act on them in this test; it passes them
    // to the BLE link next to the frame, where the checks below find them.
    controller->sendBTv4DataIsResendDataOutCommandFormatIsWithResponseCommandDataDict(
        0x55, false, startUpFrame(), 0, false, Value{{"BT4ChannelBlockSize", 20}, {"writeValueDelay", 0.05}});
    ASSERT_EQ(bt4->sends().size(), 1u);
    const Value sent = bt4->sends()[0];
    EXPECT_EQ(hex(vplatform::dataOf(sent["data"])), "5507003F000003E801CE") << "0x55 goes out unstuffed";
    EXPECT_EQ(sent["isWithResponse"], false);
    EXPECT_EQ(sent["BT4ChannelBlockSize"], 20);
    EXPECT_EQ(sent["writeValueDelay"], 0.05);
    ASSERT_EQ(controller->commandHistory().size(), 1u);
    EXPECT_EQ(controller->commandHistory()[0]["cCmdID"], 0x55);

    // A command the old format has no frame for: the empty frame still reaches the link, nothing else.
    controller->setBBProjectCode(13);
    delegate->clear();
    controller->sendBTv4DataIsResendDataOut(0x21, false, h("01"));
    ASSERT_EQ(bt4->sends().size(), 2u);
    EXPECT_TRUE(vplatform::dataOf(bt4->sends()[1]["data"]).empty());
    EXPECT_TRUE(delegate->calls().empty());
}

TEST_F(ChannelControllerTest, OldFormatClassicSendIsStuffedForOroPadExceptTheStartUpCommand) {
    controller->setBBProjectCode(7);
    const Bytes frame = withCrc(h("21010002AABB"));  // the status byte carries the resend flag
    // AA, BB and CC are the bytes that need an escape. A check byte below AA goes out as it is, so
    // the expected text can be written down without working out the stuffing.
    ASSERT_LT(frame.back(), 0xAA) << "a check byte that needs no escape keeps the expectation literal";
    controller->sendBTv2Data_OldCmdFormat(Value{{"cCmdID", 0x21}, {"isResend", true}, {"data", bin("AABB")}});
    controller->sendBTv2Data_OldCmdFormat(Value{{"cCmdID", 0x55}, {"data", Value::binary(startUpFrame())}});
    const auto sends = bt2->sends();
    ASSERT_EQ(sends.size(), 2u);
    // The stuffed form opens with AA, copies the four head bytes, puts the escape CC before each
    // of the data bytes AA and BB, adds the check byte and closes with BB. Without the escapes the
    // data byte BB would end the frame early.
    EXPECT_EQ(hex(sends[0].bytes), "AA" + hex(Bytes(frame.begin(), frame.begin() + 4)) + "CCAACCBB" +
                                       hex(Bytes{frame.back()}) + "BB");
    // A frame that fits into one block is passed on whole with block size 100. The frames here are
    // far shorter than that.
    EXPECT_EQ(sends[0].blockSize, 100);
    // Command 0x55 is the exception on this project: its data goes out without markers or escapes.
    EXPECT_EQ(hex(sends[1].bytes), hex(startUpFrame()));
    const Value history = controller->commandHistory();
    ASSERT_EQ(history.size(), 2u);
    // A history entry has these four fields and no copy of the data that was sent.
    EXPECT_EQ(history[0],
              (Value{{"cCmdID", 0x21}, {"isReceived", false}, {"isResend", true}, {"isSentAck", false}}));
    EXPECT_EQ(delegate->names(), (std::vector<std::string>{"state 2", "state 2"}));
}

TEST_F(ChannelControllerTest, OldFormatClassicSendGoesOutInTimedBlocks) {
    struct Case {
        // One long send with the blocks it should be cut into, the seconds after the call at which
        // each goes out, and the block size given to the link with each.
        const char* what;
        std::size_t length;
        bool kespaProtocol;
        Value delay;  // sendNextBlockDelay, or null
        std::vector<std::size_t> blocks;
        std::vector<double> seconds;
        std::vector<std::int32_t> blockSizes;
    };
    // Data is cut at 100 bytes: 250 gives 100, 100 and 50, spaced 0.12 s apart, and even the first
    // block waits one delay. Exactly 100 bytes are not split, go out at once and carry block size
    // 100 instead of -1. For an accessory without the Kespa protocol the spacing is 0.15 s, and
    // the 0.05 in that row has no effect.
    const std::vector<Case> cases = {
        {"250 bytes to a reader", 250, true, Value(), {100, 100, 50}, {0.12, 0.24, 0.36}, {-1, -1, -1}},
        {"exactly one block", 100, true, Value(), {100}, {0.0}, {100}},
        {"other accessory", 101, false, Value(0.05), {100, 1}, {0.15, 0.30}, {-1, -1}},
        {"negative delay uses 0.12", 150, true, Value(-1.0), {100, 50}, {0.12, 0.24}, {-1, -1}},
        {"given delay", 150, true, Value(0.05), {100, 50}, {0.05, 0.10}, {-1, -1}},
    };
    controller->setBBProjectCode(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bt2->kespaProtocol = c.kespaProtocol;
        // Command 0x55 goes out unstuffed and without an added head, so the bytes on the link are
        // exactly the bytes given here and the block lengths can be predicted.
        Value dict{{"cCmdID", 0x55}, {"isResend", false}, {"data", Value::binary(Bytes(c.length, 0x11))}};
        if (!c.delay.is_null()) dict["sendNextBlockDelay"] = c.delay;
        const auto before = bt2->sends().size();
        const auto start = vplatform::monotonicNow();
        // Blocks are delayed work of the calling thread's loop: call from the timer thread.
        controller->timerThread()->post([&] { controller->sendBTv2Data_OldCmdFormat(dict); });
        // The first step runs the posted send while time stands still, so the delays count from
        // the start taken above. One virtual second then covers the latest block, due at 0.36 s.
        // Both also have to finish before the row ends, because the posted task refers to its
        // locals.
        settle();
        advance(1.0);
        const auto sends = bt2->sends();
        ASSERT_EQ(sends.size() - before, c.blocks.size());
        for (std::size_t i = 0; i < c.blocks.size(); ++i) {
            const auto& s = sends[before + i];
            EXPECT_EQ(s.bytes.size(), c.blocks[i]);
            EXPECT_EQ(s.blockSize, c.blockSizes[i]);
            // The small tolerance only absorbs the rounding between floating-point seconds and
            // clock ticks. On the virtual clock a block cannot be late because the machine is
            // busy.
            EXPECT_NEAR(std::chrono::duration<double>(s.at - start).count(), c.seconds[i], 1e-5);
        }
    }
}

TEST_F(ChannelControllerTest, CancellingOnTheSendingThreadDropsUnsentBlocks) {
    controller->setBBProjectCode(7);
    controller->timerThread()->post([&] {
        controller->sendBTv2Data_OldCmdFormat(
            Value{{"cCmdID", 0x55}, {"data", Value::binary(Bytes(250, 0x11))}});
    });
    settle();
    // The blocks are due at 0.12, 0.24 and 0.36 s. Stopping the clock at 0.13 leaves exactly one
    // sent and two waiting, so the cancel has something to drop.
    advance(0.13);
    controller->timerThread()->post([&] { controller->cancelAllCallbackSelector(); });
    settle();
    advance(1.0);
    EXPECT_EQ(bt2->sends().size(), 1u);
}

// A block send scheduled on one thread stops when another thread cancels, releases or meets an error.
TEST_F(ChannelControllerTest, CancellingFromAnyThreadDropsUnsentBlocks) {
    // Each stop action must end a running block send, although the blocks wait on the timer
    // thread's loop and the action is called from the test thread.
    struct Case {
        const char* what;
        std::function<void()> stop;
    };
    const Case cases[] = {
        {"cancel", [&] { controller->cancelAllCallbackSelector(); }},
        {"an event", [&] { controller->TriggerCallback_AudioError(CH3_ChannelEvent_AudioStopped); }},
        {"a frame failing its CRC",
         [&] {
             // A whole old-format frame with its check byte inverted. The decode call raises an
             // error event, and it is this event that has to stop the blocks still waiting.
             Bytes bad = c05Frame(0x21, h("0102"));
             bad.back() ^= 0xFF;
             controller->decodeReceivedChannelDataByteResult(0, bad);
         }},
        {"a release", [&] { controller->releaseSharedController(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        controller->setDelegate(delegate);  // re-creates what a release dropped
        controller->setBBProjectCode(7);
        const auto before = bt2->sends().size();
        controller->timerThread()->post([&] {
            controller->sendBTv2Data_OldCmdFormat(
                Value{{"cCmdID", 0x55}, {"data", Value::binary(Bytes(250, 0x11))}});
        });
        settle();
        advance(0.13);
        // Confirms that the send is really under way, with one block out and two waiting.
        // Otherwise the check after the stop would also pass for a send that never began.
        ASSERT_EQ(bt2->sends().size(), before + 1);
        c.stop();  // on this thread, which runs no loop of its own
        advance(1.0);
        EXPECT_EQ(bt2->sends().size(), before + 1) << "blocks went out after the stop";
    }
}

// ---- Bluetooth reassembly ------------------------------------------------------------------------------

TEST_F(ChannelControllerTest, C11ReassemblyTakesFramesOutByLength) {
    // A C11 frame is a four-byte length, the data and one check byte, so these are 7 and 8 bytes
    // long. The format has no end marker, and the length alone tells where the next frame starts.
    const Bytes a = c11Frame(h("0102"));  // 7 bytes
    const Bytes b = c11Frame(h("0A0B0C"));
    struct Case {
        const char* what;
        std::vector<Bytes> chunks;
        std::vector<std::string> frames;
    };
    // The splits fall at the awkward places. Two bytes are less than the length field, so the size
    // is not even known yet. In the last row 7 + 3 bytes arrive: the first frame is taken out at
    // once and three bytes of the second stay until the other five come.
    const std::vector<Case> cases = {
        {"one chunk", {a}, {hex(a)}},
        {"three chunks",
         {Bytes(a.begin(), a.begin() + 2), Bytes(a.begin() + 2, a.begin() + 5),
          Bytes(a.begin() + 5, a.end())},
         {hex(a)}},
        {"two frames in one chunk", {cat({a, b})}, {hex(a), hex(b)}},
        {"a frame and a half, then the rest",
         {cat({a, Bytes(b.begin(), b.begin() + 3)}), Bytes(b.begin() + 3, b.end())},
         {hex(a), hex(b)}},
    };
    controller->setBBProjectCode(13);
    const auto worker = threadOf(controller->sendAndDecodeThread());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        delegate->clear();
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            controller->onBTv2DataReceived(c.chunks[i]);
            settle();
            // Checked only for rows with a single frame. In the last row the first frame is
            // complete before the final chunk and is rightly delivered early.
            if (i + 1 < c.chunks.size() && c.frames.size() == 1) {
                EXPECT_TRUE(delegate->calls().empty()) << "dispatched before the frame was complete";
            }
        }
        EXPECT_EQ(delegate->frames(), c.frames);
        // Both frames of a chunk, and frames finished by a later chunk, must come out on the
        // send-and-decode thread and not on the thread that delivered the bytes.
        for (const auto& call : delegate->calls()) {
            EXPECT_EQ(call.what, "dict");
            EXPECT_EQ(call.thread, worker);
        }
        EXPECT_TRUE(controller->tempReceivedBTData().empty());
    }
    // The channel data reaches the protocol controller.
    ASSERT_FALSE(delegate->calls().empty());
    // The last call of the last row belongs to the second frame. The delegate gets just the data,
    // without the length and the check byte.
    EXPECT_EQ(hex(vplatform::dataOf(delegate->calls().back().dict["channelData"])), "0A0B0C");
}

// A chunk that needs no reassembly waits behind the chunks that came before it, and every chunk of
// either link reaches the delegate from the one send-and-decode thread.
TEST_F(ChannelControllerTest, ChunksReachTheDelegateInArrivalOrderFromOneThread) {
    const auto worker = threadOf(controller->sendAndDecodeThread());
    const Bytes a = c11Frame(h("0102"));
    const Bytes b = c11Frame(h("0304"));
    const Bytes answer = h("6607003F000003E801BD");
    controller->setBBProjectCode(13);
    // A gate for the worker thread. As long as it is shut, received chunks can only queue up,
    // which makes the order of delivery visible.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Hold the worker, as a protocol controller decoding a long answer would.
    controller->sendAndDecodeThread()->post([released] { released.wait_for(5s); });
    std::thread link([&] {
        controller->onBTv2DataReceived(a);
        controller->onBTv2DataReceived(answer);
        controller->onBTv4DataReceived(b);
        controller->onBTv4DataReceived(answer);
    });
    // The link thread can finish while the worker is still blocked, so the receive callbacks only
    // hand the chunk over. If they decoded on the calling thread, the next check would find calls
    // from it.
    link.join();
    EXPECT_TRUE(delegate->calls().empty()) << "nothing may overtake the chunks queued before it";
    release.set_value();
    settle();
    // The start-up answer needs no reassembly and could have been delivered at once, but it must
    // keep its place between the C11 frames, and the two links share one queue.
    EXPECT_EQ(delegate->frames(), (std::vector<std::string>{hex(a), hex(answer), hex(b), hex(answer)}));
    for (const auto& call : delegate->calls()) EXPECT_EQ(call.thread, worker) << call.what;
}

// One large serial chunk of the shortest frames (a quarter megabyte: the reassembler's own test
// drains a whole one): every frame comes out, without the thread's stack growing with their number
// or the time with its square.
TEST_F(ChannelControllerTest, LongBurstOfMinimalFramesIsDrained) {
    // A delegate that only counts, because storing tens of thousands of calls is not needed here.
    // Its callbacks run on the worker while the test thread reads, hence the atomic counters.
    struct Counter final : CH3_GenericChannelControllerDelegate {
        std::size_t expected = 0;
        std::atomic<std::size_t> frames{0};
        std::atomic<std::size_t> wrong{0};
        std::promise<void> done;
        void onEvent(std::int32_t) override { ++wrong; }
        void onAudioStateChange(std::int32_t) override {}
        void onDataReceived(const Value& dict) override {
            // A minimal frame carries no data, so data or a validation error in a result means
            // that the burst was cut at the wrong place.
            if (!vplatform::dataOf(dict["channelData"]).empty() || dict.contains("ChannelValidationError"))
                ++wrong;
            // The comparison is true for exactly one frame, so the promise is fulfilled once.
            // Setting it a second time would throw.
            if (++frames == expected) done.set_value();
        }
    };
    // With no data a frame is five bytes: four for the length and one check byte. 2^18 is 262144,
    // which divided by five gives 52428 frames, or 262140 bytes in one chunk.
    const Bytes frame = c11Frame({});
    auto counter = std::make_shared<Counter>();
    counter->expected = (1u << 18) / frame.size();
    Bytes burst;
    burst.reserve(counter->expected * frame.size());
    for (std::size_t i = 0; i < counter->expected; ++i) burst.insert(burst.end(), frame.begin(), frame.end());
    auto done = counter->done.get_future();
    // The counter replaces the fixture's delegate before the burst arrives, and its expected
    // number is already set, so no frame is missed or compared against zero.
    controller->setDelegate(counter);
    controller->setBBProjectCode(13);
    controller->onBTv2DataReceived(burst);
    // This wait runs in real time, not on the virtual clock, and is bounded so that a drain that
    // hangs or crawls fails with the number of frames reached.
    ASSERT_EQ(done.wait_for(90s), std::future_status::ready) << counter->frames << " frames";
    EXPECT_EQ(counter->wrong, 0u);
    EXPECT_TRUE(controller->tempReceivedBTData().empty());
}

TEST_F(ChannelControllerTest, IncompleteC11FrameIsDroppedAfterOnePointFourSeconds) {
    controller->setBBProjectCode(13);
    const Bytes a = c11Frame(h("0102"));
    controller->onBTv2DataReceived(Bytes(a.begin(), a.begin() + 3));
    settle();
    // The limit is 1.4 s. At 1.39 s the three bytes are still there, and at 1.41 s they are gone.
    // The whole frame sent next would be misread if those bytes were still in front of it, since
    // they would be taken as part of its length.
    advance(1.39);
    EXPECT_EQ(controller->tempReceivedBTData().size(), 3u);
    advance(0.02);
    EXPECT_TRUE(controller->tempReceivedBTData().empty());
    controller->onBTv2DataReceived(a);
    settle();
    EXPECT_EQ(delegate->frames(), std::vector<std::string>{hex(a)});

    // Every chunk restarts the clear.
    delegate->clear();
    controller->onBTv2DataReceived(Bytes(a.begin(), a.begin() + 3));
    settle();
    // Two seconds pass between the first and the last chunk, more than the limit, but no single
    // gap is longer than one second. The frame survives only because the wait starts afresh with
    // each chunk.
    advance(1.0);
    controller->onBTv2DataReceived(Bytes(a.begin() + 3, a.begin() + 5));
    settle();
    advance(1.0);
    controller->onBTv2DataReceived(Bytes(a.begin() + 5, a.end()));
    settle();
    EXPECT_EQ(delegate->frames(), std::vector<std::string>{hex(a)});
}

TEST_F(ChannelControllerTest, StuffedReassemblyCases) {
    const Bytes frame1 = c05Frame(0x21, h("0102"));
    struct Case {
        // Chunks to feed in, the contents expected between the markers with escapes removed, and
        // the number of bytes that should still wait afterwards.
        const char* what;
        std::vector<Bytes> chunks;
        std::vector<std::string> frames;  // handed to the validator, in order
        std::size_t leftInBuffer;
    };
    // A BB after CC is data, so AA 01 CC BB has no end yet and its four bytes stay. In AA 01 CC CC
    // BB the first CC escapes the second, which leaves BB as a real end and 01 CC as the content.
    // Bytes before any AA belong to no frame and are thrown away.
    const std::vector<Case> cases = {
        {"complete at once", {h("AA0102BB")}, {"0102"}, 0},
        {"escaped end byte waits", {h("AA01CCBB")}, {}, 4},
        {"escaped escape completes", {h("AA01CCCCBB")}, {"01CC"}, 0},
        {"two frames in one chunk", {h("AA01BBAA02BB")}, {"01", "02"}, 0},
        {"bytes outside a frame are dropped", {h("0102BB")}, {}, 0},
        {"split across chunks", {h("AA01"), h("02BB")}, {"0102"}, 0},
        {"a valid frame with escapes", {addStuffing(frame1)}, {hex(frame1)}, 0},
    };
    controller->setBBProjectCode(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        delegate->clear();
        for (const auto& chunk : c.chunks) {
            controller->onBTv2DataReceived(chunk);
            settle();
        }
        // Lets the delayed check of the buffer run before looking at it, so the row with the
        // escaped end shows that its bytes are still waiting afterwards.
        advance(1.0);
        EXPECT_EQ(delegate->frames(), c.frames);
        EXPECT_EQ(controller->tempReceivedBTData().size(), c.leftInBuffer);
        controller->onBTv4DeviceDisconnected(vplatform::ble::Uuid());  // empties the buffer
    }
    // The accepted old-format frame reaches the data callbacks in order.
    delegate->clear();
    controller->onBTv2DataReceived(addStuffing(frame1));
    settle();
    // One good frame gives four callbacks in a fixed order: the plain data, the data with the
    // resend byte, the dictionary form, and last the general result. The 00 in the second is the
    // status byte of the frame.
    EXPECT_EQ(delegate->names(),
              (std::vector<std::string>{"data 21 0102", "resend 21 0102 00", "cmdDict 21 0102", "dict"}));
}

TEST_F(ChannelControllerTest, LoneStuffedMarkersAreLoggedUntilAFrameFollows) {
    controller->setBBProjectCode(7);
    vplatform::LogCapture log;
    // AA directly followed by BB is an empty frame. It is not delivered, and its two bytes stay in
    // the buffer.
    controller->onBTv2DataReceived(h("AABB"));
    settle();
    EXPECT_FALSE(log.contains("BTLog LenErr 0")) << "not complete: checked only after 0.15 s";
    advance(0.16);
    EXPECT_TRUE(log.contains("BTLog LenErr 0"));
    // 0.46 s have now passed since the chunk. With a check each 0.15 s there have been three, at
    // about 0.15, 0.30 and 0.45 s, which is the lower bound tested below.
    advance(0.3);
    std::size_t count = 0;
    for (const auto& line : log.lines()) count += line.find("BTLog LenErr 0") != std::string::npos;
    EXPECT_GE(count, 3u) << "the check repeats while bytes stay";
    // The buffer now holds AA BB AA 01 02 BB. The empty pair must neither swallow the real frame
    // nor come out as a frame of its own, and nothing may be left behind.
    controller->onBTv2DataReceived(h("AA0102BB"));
    settle();
    EXPECT_EQ(delegate->frames(), std::vector<std::string>{"0102"});
    EXPECT_TRUE(controller->tempReceivedBTData().empty());
}

// Without reassembly, but in arrival order and from the send-and-decode thread like every other chunk.
TEST_F(ChannelControllerTest, StartUpAnswerAndOtherProjectsDispatchWithoutReassembly) {
    const auto worker = threadOf(controller->sendAndDecodeThread());
    const Bytes answer = h("6607003F000003E801BD");
    controller->setBBProjectCode(7);
    // Leaves a half frame waiting, so the start-up answer arrives while the buffer is in use. If
    // the answer went through the reassembly, it would be appended to these two bytes.
    controller->onBTv2DataReceived(h("AA01"));
    settle();
    controller->onBTv2DataReceived(answer);
    settle();
    EXPECT_EQ(delegate->frames(), std::vector<std::string>{hex(answer)}) << "dispatched without reassembly";
    EXPECT_EQ(delegate->calls()[0].thread, worker);
    EXPECT_TRUE(controller->tempReceivedBTData().empty()) << "classic Bluetooth empties the buffer";

    delegate->clear();
    controller->onBTv4DataReceived(h("AA01"));
    settle();
    controller->onBTv4DataReceived(answer);
    settle();
    EXPECT_EQ(delegate->frames(), std::vector<std::string>{hex(answer)});
    // The two bytes are still there, unlike after the same answer over classic Bluetooth. Code
    // that relies on an empty buffer after a start-up answer must therefore look at which link it
    // came from.
    EXPECT_EQ(controller->tempReceivedBTData().size(), 2u) << "BLE leaves the buffer";

    // The answer's hex text straddling byte boundaries is no answer: it goes to the reassembly.
    controller->setBBProjectCode(13);
    // Reports a BLE disconnect just to empty the buffer of the two bytes left above. Otherwise
    // they would be read as the start of the next length.
    controller->onBTv4DeviceDisconnectedWithDict(std::nullopt);
    delegate->clear();
    // The answer's digits are shifted by half a byte here, so a plain search in the hex text would
    // find them although no byte matches. On project 13 the first four bytes, 06 60 70 03, are
    // then read as a length far beyond the chunk, so all eleven bytes stay and wait.
    controller->onBTv2DataReceived(h("06607003F000003E801BD0"));
    settle();
    EXPECT_TRUE(delegate->calls().empty());
    EXPECT_EQ(controller->tempReceivedBTData().size(), 11u);
    controller->onBTv4DeviceDisconnectedWithDict(std::nullopt);

    // Project 4: classic chunks are frames as they come; BLE chunks are ignored.
    controller->setBBProjectCode(4);
    delegate->clear();
    // This old-format frame has no AA and BB markers. Project 4 takes a classic chunk as one whole
    // frame, without stuffing or buffering.
    const Bytes frame = c05Frame(0x30, h("AB"));
    controller->onBTv2DataReceived(frame);
    settle();
    EXPECT_EQ(delegate->frames(), std::vector<std::string>{hex(frame)}) << "dispatched as it came";
    EXPECT_EQ(delegate->calls()[0].thread, worker);
    delegate->clear();
    controller->onBTv4DataReceived(frame);
    settle();
    EXPECT_TRUE(delegate->calls().empty());
}

TEST_F(ChannelControllerTest, BleDisconnectEmptiesAHalfFrameClassicDisconnectDoesNot) {
    controller->setBBProjectCode(13);
    const Bytes a = c11Frame(h("0102"));
    // Four bytes are just the length field, so the frame is half received when the links report
    // their disconnects. The buffer is shared by both links, but only the BLE report empties it.
    controller->onBTv4DataReceived(Bytes(a.begin(), a.begin() + 4));
    settle();
    controller->onBTv2DeviceDisconnected();
    EXPECT_EQ(controller->tempReceivedBTData().size(), 4u);
    controller->onBTv4DeviceDisconnectedWithDict(std::nullopt);
    EXPECT_TRUE(controller->tempReceivedBTData().empty());
    // A complete frame after the disconnect must decode at once. Had the old four bytes stayed, it
    // would have been read from the wrong position.
    controller->onBTv4DataReceived(a);
    settle();
    EXPECT_EQ(delegate->frames(), std::vector<std::string>{hex(a)});
}

TEST_F(ChannelControllerTest, RawClassicSendDeliversEveryChunkRaw) {
    controller->setBBProjectCode(13);
    controller->sendBTv2Data(
        Value{{"isSendBT2DataWithoutCommandProtocol", true}, {"apiCommandData", bin("01")}});
    // Removes the report of the send itself. The raw mode it switched on remains, and the chunk
    // received next depends on it.
    delegate->clear();
    controller->onBTv2DataReceived(h("0A0B"));
    settle();
    const auto calls = delegate->calls();
    // A raw chunk causes four callbacks, and the last one carries the bytes unchanged under
    // BT2Data. As a C11 start these two bytes would have waited in the buffer, so the empty buffer
    // shows that the reassembly was skipped.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].what, "dict");
    EXPECT_EQ(calls[3].dict["isSendBT2DataWithoutCommandProtocol"], true);
    EXPECT_EQ(hex(vplatform::dataOf(calls[3].dict["BT2Data"])), "0A0B");
    EXPECT_TRUE(controller->tempReceivedBTData().empty());
}

// ---- Validation handler ----------------------------------------------------------------------------------

TEST_F(ChannelControllerTest, ValidationHandlerOrderAndHistory) {
    controller->setBBProjectCode(7);
    ASSERT_TRUE(controller->isEnableCommandHistory());
    const Bytes good = c05Frame(0x21, h("0102"));
    Bytes badCrc = good;
    badCrc.back() ^= 0xFF;
    struct Case {
        const char* what;
        Bytes frame;
        // Names of the callbacks the recording delegate should act as if it did not implement, so
        // a row can show that the remaining ones are still called.
        std::set<std::string> missing;
        std::vector<std::string> calls;
    };
    // A good frame reaches the callbacks the delegate has. A wrong check byte gives event 12, and
    // a frame of two bytes, too short for head and check byte, gives event 13. A failing frame
    // causes its event and no data callback.
    const std::vector<Case> cases = {
        {"accepted", good, {}, {"data 21 0102", "resend 21 0102 00", "cmdDict 21 0102", "dict"}},
        {"only onDataReceived:",
         good,
         {"onDataReceived:data:", "onDataReceived:data:cResendByte:", "onDataReceived:data:cmdDataDict:"},
         {"dict"}},
        {"CRC error", badCrc, {}, {"event 12"}},
        {"format error", h("2100"), {}, {"event 13"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        controller->clearCommandHistory();
        delegate->clear();
        delegate->missing = c.missing;
        controller->decodeReceivedChannelDataByteResult(static_cast<std::int32_t>(c.frame.size()), c.frame);
        EXPECT_EQ(delegate->names(), c.calls);
        const Value history = controller->commandHistory();
        // A received frame is recorded before it is judged, so the damaged and the short one are
        // in the history too. The ID is 0x21 in each row, as all the frames start with that byte.
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0]["isReceived"], true);
        EXPECT_EQ(history[0]["cCmdID"], 0x21);
    }
    // The list of left-out callbacks belongs to the delegate and would otherwise carry over into
    // the checks below.
    delegate->missing.clear();

    // The current protocol: a CRC-damaged C11 frame is a result, not an event.
    controller->setBBProjectCode(13);
    // On project 13 the caller must look for ChannelValidationError in each result. Waiting for an
    // error event, as on project 7, would miss a damaged frame.
    delegate->clear();
    Bytes damaged = c11Frame(h("0102"));
    damaged.back() ^= 0x01;
    controller->decodeReceivedChannelDataByteResult(0, damaged);
    ASSERT_EQ(delegate->names(), std::vector<std::string>{"dict"});
    EXPECT_EQ(delegate->calls()[0].dict["ChannelValidationError"], "ChannelValidationError_Crc");

    // Any other project drops frames.
    controller->setBBProjectCode(2);
    delegate->clear();
    controller->decodeReceivedChannelDataByteResult(0, good);
    EXPECT_TRUE(delegate->calls().empty());
}

// ---- Audio session handler and relays ---------------------------------------------------------------------

TEST_F(ChannelControllerTest, AudioSessionEventsBecomeChannelEvents) {
    struct Case {
        std::int32_t code;
        bool detect;
        std::vector<std::string> calls;
    };
    // Several codes share an event, as 5 and 6 both give event 1. Codes 300 and 301 become plugged
    // and unplugged while detection is on, and 401, 402, 101 and 102 cause no callback.
    const std::vector<Case> cases = {
        {5, false, {"event 1"}},   {6, false, {"event 1"}},
        {7, false, {"event 2"}},   {8, false, {"event 3"}},
        {10, false, {"event 10"}}, {103, false, {"event 5"}},
        {202, false, {"event 9"}}, {300, true, {"plugged"}},
        {401, false, {}},          {301, true, {"unplugged"}},
        {402, false, {}},          {501, false, {"event 11"}},
        {101, true, {}},           {102, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        controller->setDetectDeviceChange(c.detect);
        delegate->clear();
        controller->KvoResultHandler_AudioController(c.code);
        EXPECT_EQ(delegate->names(), c.calls);
    }
    // Unplugging silences the output whatever the detection flag says.
    controller->setDetectDeviceChange(false);
    // A continuous tone is playing when the unplug code arrives. With detection off the delegate
    // is not told, yet the generator must switch to playing zeros.
    auto generator = controller->objAudioCommandGenerator();
    generator->GenerateTone_PlayNonStopPowerFreq();
    controller->KvoResultHandler_AudioController(301);
    EXPECT_TRUE(generator->isPlayZero());
}

// Takes the scan and connection callbacks of both links into one list, each as a short text with
// the thread it came on. One list for both shows the order between them, and the lock is needed as
// the calls come from the link's thread and from the main queue.
class RecordingScanDelegate final : public CH3_BTv4ScanAndConnectionDelegate,
                                    public CH3_BTv2ScanAndConnectionDelegate {
  public:
    void onBTv4DeviceConnected() override { add("connected"); }
    void onBTv4ErrorErrorMessage(std::int32_t code, const std::string& message) override {
        add("error " + std::to_string(code) + " " + message);
    }
    void onBTv4DeviceDisconnectedWithDict(const std::optional<Value>&) override {
        add("disconnectedWithDict");
    }
    void onBTv4DeviceDisconnected(const vplatform::ble::Uuid&) override { add("disconnected"); }
    void onBTv4ReceivedRSSI(std::int32_t rssi) override { add("rssi " + std::to_string(rssi)); }
    void onBTv2DeviceConnected() override { add("bt2 connected"); }
    void onBTv2Error(std::int32_t code) override { add("bt2 error " + std::to_string(code)); }
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        calls.push_back({std::move(what), std::this_thread::get_id()});
    }
    // Gives out a copy under the lock, so that tests can poll it while callbacks are still
    // arriving.
    std::vector<std::pair<std::string, std::thread::id>> snapshot() {
        std::lock_guard lock(mutex_);
        return calls;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::thread::id>> calls;
};

TEST_F(ChannelControllerTest, BluetoothRelaysReachTheScanDelegates) {
    auto scan = std::make_shared<RecordingScanDelegate>();
    controller->setBTv4ScanAndConnectionDelegate(scan);
    controller->setBTv2ScanAndConnectionDelegate(scan);
    controller->setBBProjectCode(13);
    // The callbacks come from a thread of their own, which is neither the main thread nor a
    // controller thread, so the recorded ID shows whether a relay was passed straight through or
    // moved.
    std::thread link([&] {
        controller->onBTv4DeviceConnected();
        controller->onBTv4ErrorErrorMessage(6, "characteristics");
        controller->onBTv4ReceivedRSSI(-60);
        controller->onBTv4DeviceDisconnectedWithDict(Value{{"name", "KSP"}});
        controller->onBTv4DeviceDisconnected(vplatform::ble::Uuid());
        controller->onBTv2DeviceConnectedAndOpenedSession();
        controller->onBTv2Error(2);
    });
    // The ID has to be read before the join, because a joined thread object no longer has one.
    const auto linkThread = link.get_id();
    link.join();
    auto calls = scan->snapshot();
    // Seven callbacks went in. Four came out directly, on the link's thread, and two are waiting
    // for the main queue. The disconnect that carries only an identifier gets no entry, so six is
    // the number waited for below.
    ASSERT_EQ(calls.size(), 4u) << "connected and error wait for the main queue";
    EXPECT_EQ(calls[0].first, "rssi -60");
    EXPECT_EQ(calls[0].second, linkThread);
    EXPECT_EQ(calls[1].first, "disconnectedWithDict");
    EXPECT_EQ(calls[2].first, "bt2 connected");
    EXPECT_EQ(calls[3].first, "bt2 error 2");
    ASSERT_TRUE(MainQueue::shared()->runUntil([&] { return scan->snapshot().size() == 6; }, 1s));
    calls = scan->snapshot();
    EXPECT_EQ(calls[4].first, "connected");
    EXPECT_EQ(calls[5].first, "error 6 characteristics");
    // The main queue is pumped by the test, so callbacks moved to it must carry the test's own
    // thread ID.
    EXPECT_EQ(calls[4].second, std::this_thread::get_id());
}

TEST_F(ChannelControllerTest, SignalNotificationsGoToTheMainThreadOrForOroSwipeToTheWorker) {
    const auto worker = threadOf(controller->sendAndDecodeThread());
    struct Case {
        std::int32_t code;
        bool onWorker;
    };
    for (const auto& c : {Case{13, false}, Case{4, true}}) {
        SCOPED_TRACE(c.code);
        controller->setBBProjectCode(c.code);
        // The signal start sets state 3, which is reported only on a change. Without going back to
        // 0, the second round would find 3 already stored and report nothing.
        controller->TriggerCallback_AudioStateChange(0);
        delegate->clear();
        // Posts from a separate thread, as an audio callback would. The poster is then neither of
        // the two threads a report may arrive on, so a report delivered directly would be noticed.
        std::thread audio([] { vplatform::NotificationCenter::defaultCenter().post(kNotif_SignalStart_AE); });
        audio.join();
        settle();                           // also pumps the main queue
        MainQueue::shared()->runPending();  // the main thread is this test's
        const auto calls = delegate->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].what, "state 3");
        EXPECT_EQ(calls[0].thread, c.onWorker ? worker : std::this_thread::get_id());
    }
}

TEST_F(ChannelControllerTest, DeviceDetectionRules) {
    struct Case {
        std::int32_t detection;
        bool detect;
        std::vector<std::string> calls;
    };
    // Detection value 2 raises event 0 whether or not detection is on. Values 1 and 0 mean
    // unplugged and plugged and are reported only while it is on. An unknown value such as 7 is
    // ignored.
    const std::vector<Case> cases = {
        {2, false, {"event 0"}}, {2, true, {"event 0"}}, {1, true, {"unplugged"}},
        {1, false, {}},          {0, true, {"plugged"}}, {0, false, {}},
        {7, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.detection) + (c.detect ? " detecting" : " not detecting"));
        controller->setDetectDeviceChange(c.detect);
        delegate->clear();
        controller->TriggerCallback_DeviceDetection(c.detection);
        EXPECT_EQ(delegate->names(), c.calls);
    }
    // A callback the delegate leaves out is simply missed.
    controller->setDetectDeviceChange(true);
    delegate->missing = {"onDevicePlugged"};
    delegate->clear();
    controller->TriggerCallback_DeviceDetection(0);
    EXPECT_TRUE(delegate->calls().empty());
}

TEST(ChannelControllerSingleton, OneSharedControllerUntilReset) {
    // No fixture surrounds this test, so it has to reset the shared controller and the audio
    // controller itself before it ends, or later tests would start with them.
    auto first = CH3_GenericChannelController::sharedController();
    EXPECT_EQ(first, CH3_GenericChannelController::sharedController());
    EXPECT_EQ(first->objBBProjectCode(), 2);
    CH3_GenericChannelController::resetForTesting();
    auto second = CH3_GenericChannelController::sharedController();
    // The first controller is still held here, so the second cannot be placed at the same address
    // and the comparison is meaningful.
    EXPECT_NE(first, second);
    CH3_GenericChannelController::resetForTesting();
    CH3_AE_AudioController::resetForTesting();
}

// ---- Audio ----------------------------------------------------------------------------------------------

class ChannelOverAudioTest : public ChannelControllerTest {
  protected:
    void SetUp() override {
        // The base set-up resets the audio hardware, so it has to come first; the other way round,
        // the manual pump mode would be lost. In manual mode sound moves only when a test pumps.
        // Recording permission is asked for before project 13 is applied.
        ChannelControllerTest::SetUp();
        hardware().setPumpMode(vplatform::audio::PumpMode::Manual);
        vplatform::audio::AudioSession::sharedInstance().requestRecordPermission(nullptr);
        controller->setBBProjectCode(13);
    }
    static vplatform::audio::AudioHardware& hardware() { return vplatform::audio::AudioHardware::shared(); }
    // Runs audio cycles and the main queue until `done` or the cycle budget runs out.
    bool pumpAudio(const std::function<bool()>& done, int maxCycles = 400) {
        // The condition is tested before each cycle, so nothing is pumped once it holds. The main
        // queue is drained after each cycle, because audio reports reach the delegate through it
        // and the condition usually waits for one. The last test of the condition also counts a
        // result from the final cycle.
        for (int i = 0; i < maxCycles && !done(); ++i) {
            hardware().pump(1);
            MainQueue::shared()->runPending();
        }
        return done();
    }
    bool has(const std::string& name) const {
        for (const auto& n : delegate->names()) {
            if (n == name) return true;
        }
        return false;
    }
};

TEST_F(ChannelOverAudioTest, AudioCommandPlaysTheFrameInTheAskedModeAndReportsStateTwo) {
    const Value command{{"apiCommandID", "8001"},
                        {"apiCommandData", bin("0A0B")},
                        {"cCommandStatus", 0x105},
                        {"isResend", false}};
    auto generator = controller->objAudioCommandGenerator();
    controller->GenerateAudioCommand(command);  // a 13-byte C11 frame at 11025 bit/s: 64 samples a byte
    EXPECT_TRUE(controller->isStartedAudioPlayerAndRecorder());
    EXPECT_TRUE(controller->objAudioPlayerAndRecorder()->isRunning());
    // The longer of the two wave buffers is taken, so the check does not depend on which one holds
    // the frame. 13 bytes at 64 samples give 832. The FSK form below uses 96 samples a byte and
    // gives 1248 for the same frame.
    EXPECT_EQ(std::max(generator->wavResultLen1(), generator->wavResultLen2()), 13 * 64);
    Value fsk = command;
    fsk["isFSK"] = true;
    controller->GenerateAudioCommand(fsk);
    EXPECT_EQ(std::max(generator->wavResultLen1(), generator->wavResultLen2()), 13 * 96) << "mode 2";
    EXPECT_EQ(delegate->names(), (std::vector<std::string>{"state 2", "state 2"}));
    EXPECT_TRUE(controller->commandHistory().empty());

    controller->setBBProjectCode(7);  // not the current protocol: dropped without a trace
    delegate->clear();
    controller->GenerateAudioCommand(command);
    EXPECT_TRUE(delegate->calls().empty());

    // Old-format audio sends are recorded in the history of the legacy projects.
    controller->setBBProjectCode(4);
    // Project 4 uses the old format and keeps a history, so this send leaves an entry with its ID
    // and resend flag. The delegate was cleared before, so the single state 2 belongs to this
    // call.
    controller->GenerateCommandIsResendDataOut(0x21, true, h("01"));
    ASSERT_EQ(controller->commandHistory().size(), 1u);
    EXPECT_EQ(controller->commandHistory()[0]["cCmdID"], 0x21);
    EXPECT_EQ(controller->commandHistory()[0]["isResend"], true);
    EXPECT_EQ(delegate->names(), std::vector<std::string>{"state 2"});
}

TEST_F(ChannelOverAudioTest, EncryptedAudioCommandWithoutAKeyIsRefused) {
    // Switched on by hand, because project 13 keeps no history and the empty list below would
    // otherwise prove nothing.
    controller->setIsEnableCommandHistory(true);
    auto generator = controller->objAudioCommandGenerator();
    controller->GenerateAudioCommand(Value{{"apiCommandID", "8001"},
                                           {"apiCommandData", bin("0A0B")},
                                           {"isEnabledChannelEncryption", true},
                                           {"isResend", false}});
    EXPECT_EQ(delegate->names(), std::vector<std::string>{"event 15"});
    EXPECT_TRUE(controller->commandHistory().empty());
    // Both wave buffers are still empty, so the command was refused before any sound was made, and
    // the state was not moved to sent either.
    EXPECT_EQ(generator->wavResultLen1() + generator->wavResultLen2(), 0) << "nothing was rendered";
    EXPECT_NE(controller->audioState(), CH3_AudioState_Sent);
}

TEST_F(ChannelOverAudioTest, StartStopAndInterruption) {
    // The engine was never started. Stopping still raises event 8, but the state is already 0, so
    // there is no report of a change.
    controller->stopCH3_GenericChannelController();
    EXPECT_EQ(delegate->names(), std::vector<std::string>{"event 8"}) << "already stopped: no state report";

    delegate->clear();
    // The second start finds the engine running and must also return true, so callers may start
    // without asking first.
    ASSERT_TRUE(controller->startCH3_GenericChannelController());
    ASSERT_TRUE(controller->startCH3_GenericChannelController());
    EXPECT_TRUE(controller->objAudioPlayerAndRecorder()->isRunning());
    EXPECT_TRUE(delegate->calls().empty()) << "state 1 is stored, not reported";

    hardware().beginInterruption();
    // State 0 comes after event 5, so waiting for it ensures that both are there. An interruption
    // thus ends in a full stop, and the controller has to be started again to go on.
    ASSERT_TRUE(MainQueue::shared()->runUntil([&] { return has("state 0"); }, 1s));
    EXPECT_EQ(delegate->names(), (std::vector<std::string>{"event 5", "state 0"}));
    EXPECT_FALSE(controller->isStartedAudioPlayerAndRecorder());
    EXPECT_FALSE(controller->objAudioPlayerAndRecorder()->isRunning());
}

TEST_F(ChannelOverAudioTest, ReaderAnswerAtSevenThousandThreeHundredFiftyReachesTheMainThread) {
    // The two directions run at different speeds. The reader listens at 11025, the rate the
    // command is sent at, and answers at 7350, the rate project 13 gives the first decoder.
    sim::KespaAudioReaderOptions options;
    options.listenBitRate = 11025;
    options.answerBitRate = 7350;
    auto reader = std::make_shared<sim::KespaAudioReader>(options);
    const Bytes answer = c11Frame(h("9001"));
    // The answer is the same whatever the reader hears. It is captured by reference and so has to
    // live until the reader is unplugged at the end of the test.
    reader->setResponder([&](const Bytes&) { return std::optional<Bytes>(answer); });
    reader->plugIn();

    controller->GenerateAudioCommand(Value{{"apiCommandID", "8001"},
                                           {"apiCommandData", bin("0A0B")},
                                           {"cCommandStatus", 0x105},
                                           {"isAudioCommand", true}});
    ASSERT_TRUE(pumpAudio([&] { return has("dict"); }));
    // The full course of an audio exchange: command sent, signal heard, state 4, then the decoded
    // result. Unlike the Bluetooth results, these arrive on the main thread, which the loop below
    // confirms.
    EXPECT_EQ(delegate->names(), (std::vector<std::string>{"state 2", "state 3", "state 4", "dict"}));
    for (const auto& call : delegate->calls())
        EXPECT_EQ(call.thread, std::this_thread::get_id()) << call.what;
    EXPECT_EQ(hex(vplatform::dataOf(delegate->calls().back().dict["channelData"])), "9001");
    EXPECT_DOUBLE_EQ(controller->receivedFrequency(), 7350);
    ASSERT_EQ(reader->heardCommands().size(), 1u);
    reader->unplug();
}

// ---- End to end over classic Bluetooth --------------------------------------------------------------------

class ChannelOverClassicBluetoothTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // This fixture uses the real classic link with a reader simulated in the same process. The
        // accessory manager, the link's shared controller and its session controller are
        // process-wide, so leftovers of an earlier connection are removed before the new reader
        // appears.
        MainQueue::resetForTesting();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        CH3_BT2_GenericBTv2Controller::releaseSharedController();
        CH3_BT2_EADSessionController::resetForTesting();
        CH3_AE_AudioController::resetForTesting();
        auto info = sim::KespaBtReader::defaultInfo("KSP-BT 1001");
        info.protocolStrings = {vplatform::accessory::kProtocolKespaReader};
        reader = std::make_shared<sim::KespaBtReader>(info);
        link = reader->connectInProcess();
        // There is no BLE link in these tests, so null is passed for it. The classic link is the
        // default one the controller would use outside the tests.
        controller = std::make_shared<CH3_GenericChannelController>(makeDefaultBTv2Link(), nullptr);
        controller->start();
        delegate->controller = controller;
        controller->setDelegate(delegate);
        controller->setBBProjectCode(13);
        std::shared_ptr<vplatform::accessory::Accessory> accessory;
        // Connecting needs the accessory object the manager made for the reader, so it is looked
        // up by the name given to the reader above.
        for (const auto& a :
             vplatform::accessory::AccessoryManager::sharedAccessoryManager().connectedAccessories()) {
            if (a->name() == "KSP-BT 1001") accessory = a;
        }
        ASSERT_NE(accessory, nullptr);
        controller->connectBTv2(accessory);
        // The connection is completed by work on the main queue, so the queue has to be pumped
        // until the controller sees the reader. Callbacks caused by connecting are cleared
        // afterwards.
        ASSERT_TRUE(pump([&] { return controller->isConnectedBTv2Device(); }));
        delegate->clear();
    }
    void TearDown() override {
        // The connection is released while the controller still exists. After that the controller,
        // the session controller and the reader's link go, and the accessory manager last forgets
        // its accessories.
        controller->releaseBTv2Resource();
        controller.reset();
        CH3_BT2_EADSessionController::resetForTesting();
        link.reset();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        CH3_AE_AudioController::resetForTesting();
        MainQueue::resetForTesting();
    }
    bool pump(const std::function<bool()>& until) { return MainQueue::shared()->runUntil(until, 5s); }
    // Counts the results alone, because sends and state changes are in the same list and arrive on
    // other threads.
    std::size_t results() const {
        std::size_t n = 0;
        for (const auto& c : delegate->calls()) n += c.what == "dict";
        return n;
    }

    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<sim::KespaBtReader> reader;
    std::shared_ptr<vplatform::accessory::InProcessLink> link;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<CH3_GenericChannelController> controller;
};

TEST_F(ChannelOverClassicBluetoothTest, AnswersSplitIntoRandomChunksGiveOneResultPerFrame) {
    // The fixed seed makes the chunk sizes the same in each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::atomic<int> answered{0};
    std::atomic<bool> damage{false};
    // The responder sends the answer itself, piece by piece, and returns nothing so that the
    // reader does not send another. The data is 90, the running number of the command and the
    // first byte heard. The number ties each result to its command.
    reader->setResponder([&](const Bytes& heard) -> std::optional<Bytes> {
        const int n = answered.fetch_add(1);
        Bytes answer =
            c11Frame(Bytes{0x90, static_cast<std::uint8_t>(n), heard.empty() ? std::uint8_t{0} : heard[0]});
        // Changes only the check byte, so the length stays right and the frame is still cut out
        // whole before it fails the check.
        if (damage) answer.back() ^= 0x5A;
        // An answer is eight bytes long and a chunk at most seven, so each answer arrives in at
        // least two pieces. The last piece is cut to what is left.
        std::uniform_int_distribution<std::size_t> size(1, 7);
        for (std::size_t at = 0; at < answer.size();) {
            const std::size_t k = std::min(size(random), answer.size() - at);
            reader->sendToHost(Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at),
                                     answer.begin() + static_cast<std::ptrdiff_t>(at + k)));
            at += k;
        }
        return std::nullopt;
    });
    const auto worker = [&] {
        std::thread::id id;
        controller->sendAndDecodeThread()->post([&id] { id = std::this_thread::get_id(); });
        clock->runUntilIdle();
        return id;
    }();

    constexpr int kCommands = 12;
    for (int i = 0; i < kCommands; ++i) {
        controller->sendBTv2Data(Value{{"apiCommandID", "8001"}, {"apiCommandData", bin("0A0B")}});
        // The next command goes out only when the answer to this one has arrived. That keeps the
        // running numbers in step with the loop and the pieces of two answers apart.
        ASSERT_TRUE(pump([&] { return results() == static_cast<std::size_t>(i + 1); })) << "command " << i;
    }
    clock->advance(2s);  // past the reassembly clear: nothing more may arrive
    std::vector<RecordingDelegate::Call> dicts;
    for (const auto& c : delegate->calls()) {
        if (c.what == "dict") dicts.push_back(c);
    }
    ASSERT_EQ(dicts.size(), static_cast<std::size_t>(kCommands));
    for (int i = 0; i < kCommands; ++i) {
        // The third byte is 00 because the reader hears a C11 frame, which begins with its
        // four-byte length 00 00 00 08.
        EXPECT_EQ(hex(vplatform::dataOf(dicts[i].dict["channelData"])),
                  hex(Bytes{0x90, static_cast<std::uint8_t>(i), 0x00}))
            << "answer " << i;
        EXPECT_EQ(dicts[i].thread, worker);
    }
    // Each state-2 report came from the send call.
    std::size_t sent = 0;
    for (const auto& c : delegate->calls()) sent += c.what == "state 2";
    EXPECT_EQ(sent, static_cast<std::size_t>(kCommands));

    delegate->clear();
    damage = true;
    controller->sendBTv2Data(Value{{"apiCommandID", "8001"}, {"apiCommandData", bin("0A0B")}});
    ASSERT_TRUE(pump([&] { return results() == 1; }));
    // Exactly one result comes for the damaged answer, marked with the error. The frame is neither
    // lost nor turned into an event.
    EXPECT_EQ(delegate->calls().back().dict["ChannelValidationError"], "ChannelValidationError_Crc");
}

// ---- End to end over Bluetooth LE
// ----------------------------------------------------------------------------

// Each test runs on the simulated radio and on the Linux Bluetooth service's stand-in in front of it.
class ChannelOverBleTest : public ::testing::TestWithParam<sim::RadioKind> {
  protected:
    void SetUp() override {
        MainQueue::resetForTesting();
        // The radio is reset before the Bluetooth service is put in front of it, since a reset
        // would detach the service again. TearDown keeps the same rule in reverse.
        vplatform::ble::SimulatedRadio::shared().resetForTesting();
        if (GetParam() == sim::RadioKind::Bluez) {
            bluez = std::make_unique<sim::BluezRadioScope>();
            ASSERT_TRUE(bluez->ok()) << bluez->why();
        }
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
        vplatform::DeviceInfo::sharedInstance().setSystemVersion("17.2");
        CH3_BT4_GenericBTv4Controller::releaseSharedController();
        CH3_BT4_Discovery::resetForTesting();
        CH3_AE_AudioController::resetForTesting();
        // The classic side is a fake that is not looked at here; only the BLE link is the default
        // one.
        controller = std::make_shared<CH3_GenericChannelController>(std::make_shared<FakeBTv2Link>(),
                                                                    makeDefaultBTv4Link());
        controller->start();
        delegate->controller = controller;
        controller->setDelegate(delegate);
        // Set before the reader is connected, because the connect call below waits until this
        // delegate has seen the connection.
        controller->setBTv4ScanAndConnectionDelegate(scan);
        controller->setBBProjectCode(13);
        // The radio reports that it is switched on through a callback, so the controller has to be
        // given time to hear of it before it can connect.
        ASSERT_TRUE(pump([&] { return controller->isBluetoothEnabled(); }));
        clock->runUntilIdle();

        reader = test_support::connectEmulatedBleReader(*controller, [&] { return scanned("connected"); });
        ASSERT_TRUE(reader);
        clock->advance(10ms);
        ASSERT_TRUE(controller->isConnectedBTv4Device());
        // What the reader notifies reaches the host once its subscription has reached the reader (at
        // once on the simulated radio, a round trip later through the Bluetooth service).
        ASSERT_TRUE(pump([&] {
            return reader->isSubscribed(sim::KespaBleReader::kService, sim::KespaBleReader::kReceive);
        }));
        delegate->clear();
    }
    void TearDown() override {
        // The reader goes off first, while the controller and the link can still take in the loss
        // of the connection. The check is needed because no reader exists if the connection was
        // never made.
        if (reader) reader->powerOff();
        controller->releaseBTv4Resource();
        controller.reset();
        CH3_BT4_Discovery::resetForTesting();
        CH3_AE_AudioController::resetForTesting();
        MainQueue::resetForTesting();
        bluez.reset();  // before the radio's reset, which would detach the stand-in
        vplatform::ble::SimulatedRadio::shared().resetForTesting();
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
    }
    // Runs through the radio scope's own loop for both kinds of radio, with a limit of five
    // seconds for the condition to come true.
    bool pump(const std::function<bool()>& until) { return sim::BluezRadioScope::runUntil(until, 5s); }
    bool scanned(const std::string& what) {
        for (const auto& c : scan->snapshot()) {
            if (c.first == what) return true;
        }
        return false;
    }
    std::size_t results() const {
        std::size_t n = 0;
        for (const auto& c : delegate->calls()) n += c.what == "dict";
        return n;
    }

    std::unique_ptr<sim::BluezRadioScope> bluez;
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<RecordingScanDelegate> scan = std::make_shared<RecordingScanDelegate>();
    std::shared_ptr<CH3_GenericChannelController> controller;
    std::shared_ptr<sim::KespaBleReader> reader;
};

TEST_P(ChannelOverBleTest, CommandBytesReachTheReaderAndNotifiedChunksAreReassembled) {
    // With its four length bytes and one check byte the answer is 11 bytes long, so it has to be
    // put together again from several notifications.
    const Bytes answer = c11Frame(h("900102030405"));
    test_support::answerInChunks(reader, answer, 4);
    controller->sendBTv4Data(
        Value{{"apiCommandID", "8001"}, {"apiCommandData", bin("0A0B")}, {"cCommandStatus", 0x105}});
    // The sent state and the answer travel on different threads, so only their presence is fixed.
    const auto sawSentState = [&] {
        const auto names = delegate->names();
        return std::find(names.begin(), names.end(), "state 2") != names.end();
    };
    ASSERT_TRUE(pump([&] { return results() == 1 && sawSentState(); }));
    const auto writes = reader->writes();
    ASSERT_FALSE(writes.empty());
    // The link may split a command over several writes, so the writes are joined before they are
    // compared with the whole frame. What counts is that the bytes arrive complete and in order.
    Bytes written;
    for (const auto& w : writes) written.insert(written.end(), w.value.begin(), w.value.end());
    EXPECT_EQ(hex(written), hex(withCrc(cat({h("00000008"), withCrc(h("8001050002"
                                                                      "0A0B"))}))));
    const auto calls = delegate->calls();
    // Picks the result by its content and not by position, because the state report may come
    // before or after it.
    const auto result = std::find_if(calls.begin(), calls.end(),
                                     [](const auto& call) { return call.dict.contains("channelData"); });
    ASSERT_NE(result, calls.end());
    EXPECT_EQ(hex(vplatform::dataOf(result->dict["channelData"])), "900102030405");
}

TEST_P(ChannelOverBleTest, DisconnectEmptiesAHalfFrame) {
    const Bytes frame = c11Frame(h("0102"));
    // Sends only the length field of a frame. The test then waits until those four bytes are in
    // the buffer, as otherwise the disconnect could overtake them and the empty buffer would show
    // nothing.
    reader->notifyHost(Bytes(frame.begin(), frame.begin() + 4));
    ASSERT_TRUE(pump([&] { return controller->tempReceivedBTData().size() == 4; }));
    reader->powerOff();
    ASSERT_TRUE(pump([&] { return scanned("disconnectedWithDict"); }));
    EXPECT_TRUE(controller->tempReceivedBTData().empty());
    EXPECT_TRUE(delegate->calls().empty());
}

// The channel sets the link's delegate again whenever it refreshes its settings, while the link's
// events come in on the radio's threads: the delegate the link holds weakly must outlive the refresh,
// or an event in between, such as the loss of the link, is dropped.
TEST_P(ChannelOverBleTest, TheLinksDelegateOutlivesARefreshOfTheSettings) {
    // Keeps a weak reference to the very object the link has as its delegate. If a refresh made a
    // new one and dropped this, the reference would expire, even though the link had a working
    // delegate again afterwards.
    const std::weak_ptr<CH3_BT4_GenericBTv4ControllerDelegate> held =
        CH3_BT4_GenericBTv4Controller::sharedInstance()->delegate();
    ASSERT_FALSE(held.expired());
    controller->updateBBProjectSettings();
    EXPECT_FALSE(held.expired());

    // The visible side of the same rule: a lost connection after the refresh still travels from
    // the link through the controller to the scan delegate.
    reader->powerOff();
    EXPECT_TRUE(pump([&] { return scanned("disconnectedWithDict"); }));
}

// Runs each BLE test once per kind of radio and puts the kind into the test's name, so a failure
// shows which of the two it came from.
INSTANTIATE_TEST_SUITE_P(Radios, ChannelOverBleTest,
                         ::testing::Values(sim::RadioKind::Simulated, sim::RadioKind::Bluez),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace draviton
