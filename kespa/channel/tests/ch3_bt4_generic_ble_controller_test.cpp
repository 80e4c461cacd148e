/*
 * Checks the BLE-only channel controller in two settings. The first fixture puts it on a fake link
 * beside a full controller that owns the audio, to show that sends, stops and releases on one do
 * not disturb the other. The second connects it to an emulated reader and follows one command out
 * and its chunked answer back. Recording delegates note the callbacks, and a virtual clock is run
 * until idle so that queued work is finished before results are read. Shared queues, audio and
 * radio state are reset around each fixture test.
 */
#include "kespa/channel/ch3_bt4_generic_ble_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kespa/channel/audio/ch3_ae_audio_controller.h"
#include "kespa/channel/audio/ch3_ae_audio_player_and_recorder.h"
#include "kespa/channel/bluetooth/ch3_bt4_discovery.h"
#include "kespa/channel/bluetooth/ch3_bt4_generic_btv4_controller.h"
#include "kespa/channel/ch3_channel_types.h"
#include "kespa/channel/codec/ch3_crc.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/tests/ble_reader_connection.h"
#include "kespa/channel/tests/channel_test_doubles.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/audio_session.h"
#include "platform/ble/simulated_radio.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"
#include "sim/kespa/kespa_ble_reader.h"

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

// The C11 command used throughout, and the bytes it must put on the air: the unwrapped frame (header,
// length 8, the API command 8001 with status 0x105, two data bytes and their CRC-8) and its CRC-8.
const Value kCommand{{"apiCommandID", "8001"}, {"apiCommandData", bin("0A0B")}, {"cCommandStatus", 0x105}};
// The inner frame is the seven bytes written here plus one CRC byte, which makes the 8 in the
// header's length. The status 0x105 appears as 05, its low byte. The outer CRC is added last
// because it covers the header and the complete inner frame, including the inner CRC.
Bytes commandOnTheAir() {
    Bytes f = h("00000008");
    const Bytes inner = withCrc(h("80010500020A0B"));
    f.insert(f.end(), inner.begin(), inner.end());
    return withCrc(f);
}

using test_support::RecordingDelegate;

using test_support::FakeBTv4Link;

// A BLE controller beside a full channel controller that owns the audio, as in an app using both.
class BleControllerTest : public ::testing::Test {
  protected:
    // Shared state is cleared before either controller exists, so nothing from an earlier test
    // reaches them. The full controller is started first, and both get the same project code,
    // which lets a test compare what they build and report. Each has its own delegate, so a
    // callback that goes to the wrong one can be seen.
    void SetUp() override {
        MainQueue::resetForTesting();
        hardware().resetForTesting();
        hardware().setPumpMode(vplatform::audio::PumpMode::Manual);
        CH3_AE_AudioController::resetForTesting();
        vplatform::audio::AudioSession::sharedInstance().requestRecordPermission(nullptr);
        audio = std::make_shared<CH3_GenericChannelController>(nullptr, nullptr);
        audio->start();
        audio->setDelegate(audioDelegate);
        audio->setBBProjectCode(13);

        ble = std::make_shared<CH3_BT4_GenericBleController>(nullptr, bt4);
        ble->start();
        ble->setDelegate(delegate);
        ble->setBBProjectCode(13);
    }
    // The controllers are dropped first, while the audio and queue objects they were set up with
    // are still in place; those are reset afterwards.
    void TearDown() override {
        ble.reset();
        audio.reset();
        CH3_AE_AudioController::resetForTesting();
        hardware().resetForTesting();
        MainQueue::resetForTesting();
    }
    static vplatform::audio::AudioHardware& hardware() { return vplatform::audio::AudioHardware::shared(); }
    static bool sessionActive() { return vplatform::audio::AudioSession::sharedInstance().isActive(); }

    // Declared before `clockScope`, which takes this clock when it is built: members are
    // initialised in order of declaration.
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    // The test keeps its own pointer to the link it passes to the BLE controller, so it can read
    // back the project code and the controller set on it.
    std::shared_ptr<FakeBTv4Link> bt4 = std::make_shared<FakeBTv4Link>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<RecordingDelegate> audioDelegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<CH3_GenericChannelController> audio;
    std::shared_ptr<CH3_BT4_GenericBleController> ble;
};

TEST_F(BleControllerTest, HasNoAudioObjectsYetTakesTheProjectAndTheBleLink) {
    EXPECT_EQ(ble->objAudioPlayerAndRecorder(), nullptr);
    EXPECT_EQ(ble->objAudioCommandGenerator(), nullptr);
    EXPECT_EQ(ble->objBBProjectCode(), 13);  // a row that enables audio, applied without audio objects
    EXPECT_EQ(bt4->projectCode, 13);
    EXPECT_EQ(bt4->controller.lock(), ble);
    const Value payload = ble->getChannelData_C11(kCommand);  // the frame builder is there
    EXPECT_FALSE(payload.is_null());
    // Without audio objects the frame must still be the same as the full controller's for the same
    // command.
    EXPECT_EQ(payload, audio->getChannelData_C11(kCommand));

    // Re-creation after a release goes through the same set-up: still no audio objects.
    ble->releaseSharedController();
    // The release marks the resources as gone, and the next setDelegate call creates them again.
    // The project code is then 2 and no longer the 13 from SetUp, so a host that needs another
    // project must set it again after a release.
    EXPECT_TRUE(ble->isReleasedAudioResource());
    ble->setDelegate(delegate);
    EXPECT_FALSE(ble->isReleasedAudioResource());
    EXPECT_EQ(ble->objBBProjectCode(), 2);
    EXPECT_EQ(ble->objAudioPlayerAndRecorder(), nullptr);
    EXPECT_EQ(ble->objAudioCommandGenerator(), nullptr);
}

TEST_F(BleControllerTest, AudioSendsAreRefusedWithEventSevenAndNeverTouchTheSession) {
    // The session has to be inactive at the start, or the same check at the end would prove
    // nothing.
    ASSERT_FALSE(sessionActive());
    EXPECT_FALSE(ble->startCH3_GenericChannelController());
    ble->GenerateAudioCommand(kCommand);
    ble->GenerateCommandIsResendDataOut(0x21, false, h("01"));
    ble->GenerateTone_FrequencyPlayTimeInSecond(2000, 0.1);
    ble->startPowerSignal();
    // Compares the complete list: the calls above may leave four refusals and nothing else, so an
    // extra state change or a report of a finished send would fail here too.
    EXPECT_EQ(delegate->names(), (std::vector<std::string>(4, "event 7"))) << "no send reported done";
    EXPECT_FALSE(ble->isStartedAudioPlayerAndRecorder());
    EXPECT_FALSE(sessionActive());
    // The full controller shares the process but took no part, so its delegate must not hear of
    // the refusals.
    EXPECT_TRUE(audioDelegate->names().empty());
}

TEST_F(BleControllerTest, StoppingReportsStateZeroAndLeavesTheOtherControllersAudioRunning) {
    // The other controller's audio must really be running, or the later checks that it survives
    // would say nothing.
    ASSERT_TRUE(audio->startCH3_GenericChannelController());
    ASSERT_TRUE(sessionActive());
    // A BLE send moves the state to Sent, which gives the stop below something to clear. The
    // delegate is emptied afterwards so that the send's own callbacks do not count.
    ble->sendBTv4Data(kCommand);
    ASSERT_EQ(ble->audioState(), CH3_AudioState_Sent);
    delegate->clear();

    // Play-and-record never started here, so the cleared state is already the stored 0 when the stop
    // reports it: the audio-state rule calls back only on a change.
    ble->stopPlayerAndRecorderAndReset();
    EXPECT_EQ(ble->audioState(), CH3_AudioState_Stopped);
    EXPECT_FALSE(ble->isStartedAudioPlayerAndRecorder());
    EXPECT_TRUE(delegate->names().empty());
    // The full stop, unlike the reset above, does report: one event 8 and no state callback.
    ble->stopCH3_GenericChannelController();
    EXPECT_EQ(delegate->names(), std::vector<std::string>{"event 8"});

    // Neither stop nor release ends the audio that belongs to the full controller, and the audio
    // session's events still reach that controller alone.
    ble->releaseSharedController();
    EXPECT_TRUE(sessionActive());
    EXPECT_TRUE(audio->objAudioPlayerAndRecorder()->isRunning());
    delegate->clear();
    // The interruption is reported through the main queue, so the test has to run that queue until
    // state 0 arrives, for at most one second. The order matters as well: event 5 comes before the
    // state change.
    hardware().beginInterruption();
    ASSERT_TRUE(MainQueue::shared()->runUntil([&] { return audioDelegate->count("state 0") == 1; }, 1s));
    EXPECT_EQ(audioDelegate->names(), (std::vector<std::string>{"event 5", "state 0"}));
    EXPECT_TRUE(delegate->names().empty());
}

TEST_F(BleControllerTest, ReceivedChunksAreReassembledWhateverTheSplit) {
    const Bytes first = c11Frame(h("900102030405"));
    const Bytes second = c11Frame(h("9100"));
    // The two frames follow each other without a gap, so one chunk can hold the end of the first
    // and the start of the second. The receiver has to cut them apart by their own lengths.
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    // The fixed seed gives the same splits on every run, so a failing round can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        delegate->clear();
        for (std::size_t at = 0; at < both.size();) {
            // Chunks are 1 to 7 bytes long, and the last is cut to what remains. A chunk can
            // therefore end inside a header, in the data or just before the CRC.
            const std::size_t n = std::min<std::size_t>(1 + random() % 7, both.size() - at);
            ble->onBTv4DataReceived(Bytes(both.begin() + static_cast<std::ptrdiff_t>(at),
                                          both.begin() + static_cast<std::ptrdiff_t>(at + n)));
            at += n;
        }
        // Runs the queued decoding to its end; the calls are complete only after this.
        clock->runUntilIdle();
        const auto calls = delegate->calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(hex(vplatform::dataOf(calls[0].dict["channelData"])), "900102030405");
        EXPECT_EQ(hex(vplatform::dataOf(calls[1].dict["channelData"])), "9100");
        // Bytes left in the buffer would be put in front of the next round's first frame and spoil
        // it.
        EXPECT_TRUE(ble->tempReceivedBTData().empty());
    }
    EXPECT_TRUE(audioDelegate->names().empty()) << "the full controller's buffer is its own";
}

TEST(BleControllerSingleton, IsItsOwnAndStartsWithoutAudio) {
    // The full singleton is expected to own audio objects below, so audio left over from an
    // earlier test is cleared first.
    CH3_AE_AudioController::resetForTesting();
    auto ble = CH3_BT4_GenericBleController::sharedController();
    EXPECT_EQ(ble, CH3_BT4_GenericBleController::sharedController());
    auto full = CH3_GenericChannelController::sharedController();
    // The cast to the base class gives both pointers the same type, so the comparison tells
    // whether they are the same object.
    EXPECT_NE(static_cast<CH3_GenericChannelController*>(ble.get()), full.get());
    EXPECT_NE(full->objAudioPlayerAndRecorder(), nullptr);
    EXPECT_EQ(ble->objAudioPlayerAndRecorder(), nullptr);
    EXPECT_EQ(ble->objBBProjectCode(), 2);

    // Resetting one leaves the other in place.
    CH3_BT4_GenericBleController::resetForTesting();
    EXPECT_EQ(full, CH3_GenericChannelController::sharedController());
    auto again = CH3_BT4_GenericBleController::sharedController();
    // `ble` still holds the old object, so the new one cannot get the same address by chance and
    // the comparison is meaningful.
    EXPECT_NE(again, ble);
    // Both singletons go before the shared audio state is reset, so no later test meets a
    // controller made here.
    CH3_BT4_GenericBleController::resetForTesting();
    CH3_GenericChannelController::resetForTesting();
    CH3_AE_AudioController::resetForTesting();
}

// ---- End to end over an emulated BLE reader ------------------------------------------------------------

// Each test runs on the simulated radio and on the Linux Bluetooth service's stand-in in front of it.
class BleControllerOverEmulatedReaderTest : public ::testing::TestWithParam<sim::RadioKind> {
  protected:
    void SetUp() override {
        MainQueue::resetForTesting();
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
        controller = std::make_shared<CH3_BT4_GenericBleController>(nullptr, makeDefaultBTv4Link());
        controller->start();
        controller->setDelegate(delegate);
        controller->setBBProjectCode(13);
        // Bluetooth is reported as enabled only after some queued work, and the scan that follows
        // needs it, so this waits for it.
        ASSERT_TRUE(pump([&] { return controller->isBluetoothEnabled(); }));
        clock->runUntilIdle();

        reader = test_support::connectEmulatedBleReader(*controller,
                                                        [&] { return controller->isConnectedBTv4Device(); });
        ASSERT_TRUE(reader);
        // Lets work that is due shortly after the connection run, then forgets its callbacks, so
        // each test counts from zero.
        clock->advance(10ms);
        delegate->clear();
    }
    // The emulated reader is switched off first, then the controller lets go of its Bluetooth
    // resources, and the shared objects are reset last. The reader is null if the connection in
    // SetUp did not succeed.
    void TearDown() override {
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
    bool pump(const std::function<bool()>& until) { return sim::BluezRadioScope::runUntil(until, 5s); }

    std::unique_ptr<sim::BluezRadioScope> bluez;
    // Must stay ahead of `clockScope`, which is built from it.
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<CH3_BT4_GenericBleController> controller;
    std::shared_ptr<sim::KespaBleReader> reader;
};

TEST_P(BleControllerOverEmulatedReaderTest, CommandReachesTheReaderAndTheChunkedAnswerComesBackOnce) {
    const Bytes answer = c11Frame(h("900102030405"));
    // Sends the frame back three bytes at a time, so the controller must put it together from
    // several notifications.
    test_support::answerInChunks(reader, answer, 3);
    std::thread::id worker;
    // The worker notes its own thread id, and running the clock until idle makes sure it is stored
    // before the comparison further down. `worker` is not touched again by the posted job, so
    // reading it later needs no lock.
    controller->sendAndDecodeThread()->post([&worker] { worker = std::this_thread::get_id(); });
    clock->runUntilIdle();

    controller->sendBTv4Data(kCommand);
    // The command and its answer pass through the radio and the reader's own queue, so the clock
    // alone is not enough; this pumps until the one result has arrived or the time limit ends the
    // test.
    ASSERT_TRUE(pump([&] { return delegate->count("dict") == 1; }));
    clock->runUntilIdle();  // the worker empties the buffer after handing the frame over
    Bytes written;
    // A command may reach the reader in several writes. They are joined in order and compared as
    // one byte string, so the test does not depend on the size of a write.
    for (const auto& w : reader->writes()) {
        EXPECT_EQ(w.characteristic, sim::KespaBleReader::kSend);
        written.insert(written.end(), w.value.begin(), w.value.end());
    }
    EXPECT_EQ(hex(written), hex(commandOnTheAir()));
    // The answer may overtake the send's own state report, which comes on this thread.
    EXPECT_EQ(delegate->count("state 2"), 1u);
    for (const auto& call : delegate->calls()) {
        // Only results are bound to the worker thread; state reports may come on the test's thread
        // and are skipped.
        if (call.what != "dict") continue;
        EXPECT_EQ(hex(vplatform::dataOf(call.dict["channelData"])), "900102030405");
        EXPECT_EQ(call.thread, worker) << "results come on the send-and-decode thread";
    }
    // The finished frame must have been taken out of the receive buffer, or the next answer would
    // be appended to it.
    EXPECT_TRUE(controller->tempReceivedBTData().empty());
}

// Runs the test once for each radio, and the printed kind becomes part of the test name, so a
// failure shows which radio it belongs to.
INSTANTIATE_TEST_SUITE_P(Radios, BleControllerOverEmulatedReaderTest,
                         ::testing::Values(sim::RadioKind::Simulated, sim::RadioKind::Bluez),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace draviton
