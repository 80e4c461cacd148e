/*
 * Runs the recorder against simulated audio hardware and checks the exact list of state codes it
 * publishes for swipes, timeouts, refusals, interruptions and restarts. The usual path is to plug
 * in a simulated reader, create the recorder, start it with Track2Decoding, transmit a packet and
 * step virtual time until the last code is an outcome. An observer appends the codes to a list
 * shared by the fixture, so loops that compare it clear it first, and every loop destroys its
 * recorder before the next round.
 */
#include <gtest/gtest.h>

#include "magreader/reader_fsk_controller.h"
#include "magreader/reader_mag_recorder.h"
#include "magreader/reader_signal_receiver.h"
#include "magreader/tests/reader_test_support.h"

namespace draviton {
namespace {

using magtest::hardware;
using magtest::session;

// Holds the recorder under test and the codes it has published. onState lets a test act from
// inside the observer, while the recorder is still in the middle of its own work.
class RecorderTest : public magtest::JackFixture {
  protected:
    void TearDown() override {
        // The recorder must go first: its observer writes to codes and onState, which are declared
        // after it and would otherwise be destroyed before it. It also has to release the audio
        // hardware before the base fixture tears down.
        recorder.reset();
        JackFixture::TearDown();
    }

    // The assignment builds the new recorder before it destroys an old one, so loops reset the
    // pointer first to keep two recorders from sharing the session.
    void makeRecorder() {
        recorder = std::make_unique<Reader_MagRecorder>();
        recorder->setStateObserver([this](int state) {
            // Stored before onState runs, because onState may call back into the recorder, and the
            // codes that causes must come later in the list.
            codes.push_back(state);
            if (onState) onState(state);
        });
    }

    // Codes 1, 19 and 21 report progress; any other code, errors included, ends a recording.
    static bool isFinal(int code) { return code != Reader_StateRecording && code != 19 && code != 21; }

    // Looks at the last code only, so it turns false again when a restart adds 1 to the list.
    bool finished() const { return !codes.empty() && isFinal(codes.back()); }

    std::unique_ptr<Reader_MagRecorder> recorder;
    std::vector<int> codes;
    std::function<void(int)> onState;
};

TEST_F(RecorderTest, ACardSwipeIsDetectedDecodedAndAccepted) {
    auto reader = plugReader();
    makeRecorder();
    recorder->Track2Decoding();
    EXPECT_EQ(codes, std::vector<int>{Reader_StateRecording});
    EXPECT_EQ(recorder->magRecorderState(), Reader_StateRecording);
    sim::MagCard card;
    card.format = 0x52;
    card.serviceCode = "101";
    reader->transmit(sim::magCardPacket(card));
    ASSERT_TRUE(stepUntil([&] { return finished(); }, 200));
    EXPECT_EQ(codes, (std::vector<int>{1, 21, 19, 2}));
    EXPECT_EQ(recorder->GetFormatID(), "52");
    // The string is more than the method name says: six leading digits, six masked ones and the
    // last four, 16 characters in all.
    EXPECT_EQ(recorder->GetLast4DigitPan(), "412345XXXXXX6789");
    EXPECT_EQ(recorder->GetServiceCode(), "101");
    EXPECT_EQ(recorder->GetEncTrack1().size(), 240u);
    EXPECT_EQ(hardware().pump(1), 0u) << "the recording has stopped";
}

TEST_F(RecorderTest, OutcomesOfShortAnswers) {
    struct Case {
        const char* name;
        std::vector<sim::MagBytes> packets;  // sent back to back
        std::vector<int> codes;
    };
    const sim::MagBytes good = sim::magCardPacket({});
    sim::MagBytes unknown = good;
    unknown[0] = 0x34;
    // The checksum is computed again over all bytes but the last, so the first byte is the only
    // thing wrong and the result is 12, not the CRC failure 11.
    unknown.back() = sim::magCrc8(unknown.data(), unknown.size() - 1);
    const sim::MagBytes ksn = sim::magKsnPacket({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    // Codes 21 and 19 appear only for packets long enough to count as a swipe; shorter ones go
    // from 1 straight to the outcome. In the last two rows the good packet decides the result,
    // whether it comes before or after the failed one.
    const std::vector<Case> cases = {
        {"a KSN packet is too short for a swipe signal but decodes", {ksn}, {1, 2}},
        {"reader status 0xF0 is a timeout", {{0xF0}}, {1, 3}},
        {"reader status 0xFF is its error", {{0xFF}}, {1, 13}},
        {"reader status 0xFA gives nothing usable", {{0xFA}}, {1, 8}},
        {"a CRC failure", {sim::magWithBadCrc(good)}, {1, 21, 19, 11}},
        {"an unknown first byte", {unknown}, {1, 21, 19, 12}},
        {"a failed packet then a good one in the same window",
         {sim::magWithBadCrc(good), good},
         {1, 21, 19, 2}},
        {"a good packet then a failed one", {good, sim::magWithBadCrc(ksn)}, {1, 21, 19, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hardware().resetForTesting();
        hardware().setPumpMode(vplatform::audio::PumpMode::Manual);
        sim::MagSignalOptions options;
        options.leadSilence = 0;
        options.tailSilence = 200;  // under one 20 ms buffer: the gate stays open between packets
        auto reader = plugReader(options);
        codes.clear();
        makeRecorder();
        recorder->Track2Decoding();
        for (const auto& p : c.packets) reader->transmit(p);
        // Closes the gate after the last packet. 2000 zeros exceed two buffers of 882, so at least
        // one whole buffer is silent wherever the buffer boundaries fall.
        reader->transmitSamples(std::vector<std::int16_t>(2000, 0));
        ASSERT_TRUE(stepUntil([&] { return finished(); }, 200));
        EXPECT_EQ(codes, c.codes);
        if (codes.back() == 2) {
            // The accepted rows contain both swipe and KSN packets, so either format is right
            // here.
            const std::string format = recorder->GetFormatID();
            EXPECT_TRUE(format == "36" || format == "2") << format;
        }
        recorder.reset();
    }
}

TEST_F(RecorderTest, SilenceTimesOutAfterThirtyTwoSecondsOrTheKsnLimit) {
    struct Case {
        int readerMode;
        double timeout;  // 0: the default
        int code;
        double seconds;
    };
    // At 20 ms a buffer, 32 s of silence are 1600 buffers and 1.5 s are 75.
    for (const Case c : {Case{0, 0, Reader_StateTimeout, 32.0}, Case{1, 1.5, Reader_StateKsnTimeout, 1.5}}) {
        SCOPED_TRACE(c.readerMode);
        auto reader = plugReader();
        codes.clear();
        makeRecorder();
        recorder->setReaderMode(c.readerMode);
        recorder->Track2Decoding();
        if (c.timeout > 0) recorder->SetDecodeMagControllerTimeout(c.timeout);
        const double start = virtualSeconds();
        ASSERT_TRUE(stepUntil([&] { return finished(); }, 2000));
        EXPECT_EQ(codes, (std::vector<int>{1, c.code}));
        // Virtual time makes the 32 s wait cheap. The tolerance of 0.1 s allows for five buffers
        // of 20 ms.
        EXPECT_NEAR(virtualSeconds() - start, c.seconds, 0.1);
        recorder.reset();
        reader->unplug();
    }
}

TEST_F(RecorderTest, RefusedMicrophonePublishesThirtyAndRecordsNothing) {
    plugReader();
    // This prompt answers before it returns, so the refusal is known at the start and code 1 is
    // never published.
    hardware().setRecordPermissionPrompt([](std::function<void(bool)> answer) { answer(false); });
    makeRecorder();
    recorder->Track2Decoding();
    EXPECT_EQ(codes, std::vector<int>{Reader_StateMicrophoneDenied});
    EXPECT_EQ(hardware().pump(1), 0u);
}

TEST_F(RecorderTest, APermissionAnsweredLaterDoesNotTouchTheFinishedCall) {
    plugReader();
    std::function<void(bool)> later;
    hardware().setRecordPermissionPrompt(
        [&](std::function<void(bool)> answer) { later = std::move(answer); });
    makeRecorder();
    EXPECT_TRUE(recorder->isAllowMicrophoneUsage()) << "no answer yet: allowed";
    ASSERT_TRUE(later);
    later(false);  // after the call returned
    EXPECT_FALSE(recorder->isAllowMicrophoneUsage());
}

TEST_F(RecorderTest, PullingThePlugOrAnInterruptionStopsTheRecordingOnce) {
    struct Case {
        const char* name;
        std::function<void(sim::MagSwipeReader&)> cause;
    };
    const std::vector<Case> cases = {
        {"unplugged", [](sim::MagSwipeReader& r) { r.unplug(); }},
        {"interrupted", [](sim::MagSwipeReader&) { hardware().beginInterruption(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hardware().endInterruption();
        auto reader = plugReader();
        codes.clear();
        makeRecorder();
        recorder->Track2Decoding();
        step(2);
        c.cause(*reader);
        step(2);
        // Both causes give the same code, and just once, even if stopping the recording sets off
        // further notifications.
        EXPECT_EQ(codes, (std::vector<int>{1, Reader_StateInterrupted}));
        EXPECT_EQ(hardware().pump(1), 0u);
        reader->unplug();
        step(1);
        reader->plugIn();
        step(1);
        EXPECT_EQ(codes.size(), 2u) << "route changes while idle publish nothing";
        hardware().endInterruption();
        step(1);
        EXPECT_TRUE(session().isActive()) << "active again once an interruption ends";
        recorder.reset();
        reader->unplug();
        // Pending main-loop work is run after the recorder is gone, so that nothing from this
        // round carries over into the next.
        main_->runPending();
    }
}

TEST_F(RecorderTest, ARouteChangeToTheReaderDoesNotStopTheRecording) {
    auto reader = plugReader();
    makeRecorder();
    recorder->Track2Decoding();
    step(1);
    // A category change announces a route change while the reader stays the route.
    ASSERT_TRUE(session().setCategoryError(vplatform::audio::AVAudioSessionCategoryRecord));
    ASSERT_TRUE(session().setCategoryError(vplatform::audio::AVAudioSessionCategoryPlayAndRecord));
    step(2);
    EXPECT_EQ(codes, std::vector<int>{Reader_StateRecording});
    EXPECT_EQ(recorder->routeClass(), Reader_RouteHeadsetInOut);
}

TEST_F(RecorderTest, PluggedInMeansAHeadsetRouteWithInput) {
    makeRecorder();
    EXPECT_FALSE(recorder->IsHeadSetPluggedIn());
    EXPECT_EQ(recorder->routeClass(), Reader_RouteReceiverAndMicrophone);
    auto headphones = std::make_shared<magtest::RecordingJack>();
    // Headphones bring no input of their own, so the route still uses a microphone outside the
    // jack and does not count as a headset.
    hardware().plug(headphones, vplatform::audio::JackPlug::Headphones);
    EXPECT_FALSE(recorder->IsHeadSetPluggedIn());
    EXPECT_EQ(recorder->routeClass(), Reader_RouteHeadphonesAndMicrophone);
    hardware().unplug();
    plugReader();
    EXPECT_TRUE(recorder->IsHeadSetPluggedIn());
}

TEST_F(RecorderTest, SystemVersionFiveAndLaterMeasuresWithFullInputGain) {
    struct Case {
        const char* version;
        bool measurement;
    };
    // 17.2 shows that versions are compared as numbers: as text, "17.2" would sort before "5.0"
    // and lose measurement mode.
    for (const Case c : {Case{"4.3", false}, Case{"5.0", true}, Case{"17.2", true}}) {
        SCOPED_TRACE(c.version);
        hardware().resetForTesting();
        hardware().setPumpMode(vplatform::audio::PumpMode::Manual);
        vplatform::DeviceInfo::sharedInstance().setSystemVersion(c.version);
        // Starts from half gain so that a change to 1.0 shows, and so does leaving it alone on
        // 4.3.
        ASSERT_TRUE(session().setInputGainError(0.5f));
        plugReader();
        makeRecorder();
        EXPECT_EQ(session().mode() == "AVAudioSessionModeMeasurement", c.measurement);
        EXPECT_EQ(session().category(), vplatform::audio::AVAudioSessionCategoryPlayAndRecord);
        recorder->Track2Decoding();
        EXPECT_EQ(session().inputGain(), c.measurement ? 1.0f : 0.5f);
        EXPECT_EQ(session().outputVolume(), 1.0f) << "the reader is powered at full volume";
        recorder.reset();
    }
}

TEST_F(RecorderTest, AnActivationFailureAtCreationAnswersTheFirstStart) {
    plugReader();
    // Only one activation fails, and creating the recorder uses it up. The first start then
    // reports the stored error without recording, and the second start works normally.
    hardware().failNextActivation(vplatform::Error(vplatform::audio::kOSStatusErrorDomain,
                                                   vplatform::audio::AudioStatusIsBusy, "busy"));
    makeRecorder();
    EXPECT_TRUE(codes.empty()) << "stored, not published, at creation";
    recorder->Track2Decoding();
    EXPECT_EQ(codes, std::vector<int>{Reader_StateSessionActivationFailed});
    EXPECT_EQ(hardware().pump(1), 0u);
    recorder->Track2Decoding();
    EXPECT_EQ(codes, (std::vector<int>{Reader_StateSessionActivationFailed, Reader_StateRecording}));
    EXPECT_EQ(hardware().pump(1), 1u);
}

TEST_F(RecorderTest, AnActivationFailureAtRecordingStartPublishesFive) {
    plugReader();
    makeRecorder();
    // Set after creation, so the failure hits the activation inside Track2Decoding and gives a
    // different code from the one stored at creation.
    hardware().failNextActivation(vplatform::Error(vplatform::audio::kOSStatusErrorDomain,
                                                   vplatform::audio::AudioStatusIsBusy, "busy"));
    recorder->Track2Decoding();
    EXPECT_EQ(codes, std::vector<int>{Reader_StateSessionNotActivated});
}

TEST_F(RecorderTest, CleaningUpWhileTheDecodeJobRunsEndsItCleanly) {
    auto reader = plugReader();
    makeRecorder();
    // Cleans up from inside the observer, at the moment the decode job has just been announced.
    onState = [&](int state) {
        if (state == Reader_StateDecodingStarted) recorder->MyImmediateClean();
    };
    recorder->Track2Decoding();
    reader->transmit(sim::magCardPacket({}));
    ASSERT_TRUE(
        stepUntil([&] { return !codes.empty() && codes.back() == Reader_StateDecodingStarted; }, 200));
    // Gives a late result time to arrive; none may be published after the cleanup, so the list
    // ends at 19.
    step(10);
    EXPECT_EQ(codes, (std::vector<int>{1, 21, 19}));
    EXPECT_EQ(recorder->recorderAq(), nullptr);
    recorder->Track2Decoding();  // nothing left to record with
    EXPECT_EQ(codes.size(), 3u);
}

TEST_F(RecorderTest, ANewRecordingWaitsForThePreviousDecodeJob) {
    auto reader = plugReader();
    makeRecorder();
    bool restarted = false;
    onState = [&](int state) {
        // Without the flag, the second recording's own 19 would start a third one and no outcome
        // would ever come.
        if (state == Reader_StateDecodingStarted && !restarted) {
            restarted = true;
            recorder->Track2Decoding();  // the job of the first recording may still run
        }
    };
    recorder->Track2Decoding();
    reader->transmit(sim::magCardPacket({}));
    ASSERT_TRUE(stepUntil([&] { return restarted; }, 200));
    reader->transmit(sim::magCardPacket({}));
    ASSERT_TRUE(stepUntil([&] { return finished(); }, 200));
    // The first recording never publishes an outcome: its 19 is followed directly by the 1 of the
    // restart, and the final 2 belongs to the second packet.
    EXPECT_EQ(codes, (std::vector<int>{1, 21, 19, 1, 21, 19, 2}));
}

}  // namespace
}  // namespace draviton
