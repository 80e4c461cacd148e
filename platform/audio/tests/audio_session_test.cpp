/*
 * Checks the audio session together with the hardware behind it: category and route,
 * interruptions, activation, volume, microphone permission and preferences. Both are shared by the
 * whole process, so the fixture resets the audio state around every test. Two observers collect
 * route changes and interruptions in one list, which a test clears before the step whose
 * announcements it counts. Cycles run when a test pumps them, on its own thread.
 */
#include <gtest/gtest.h>

#include "platform/audio/tests/audio_test_support.h"
#include "platform/core/notification_center.h"

namespace vplatform::audio {
namespace {

using testing::LoopbackDevice;

class AudioSessionTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::resetAudio(); }
    void TearDown() override { AudioHardware::shared().resetForTesting(); }

    AudioSession& session() { return AudioSession::sharedInstance(); }
    AudioHardware& hardware() { return AudioHardware::shared(); }

    // Notifications are delivered on the calling thread after the reset, so tests read this list
    // without a lock. It is declared before the observers that append to it and therefore outlives
    // them.
    std::vector<Notification> seen;
    ScopedObserver routes{AVAudioSessionRouteChangeNotification, nullptr,
                          [this](const Notification& n) { seen.push_back(n); }};
    ScopedObserver interruptions{AVAudioSessionInterruptionNotification, nullptr,
                                 [this](const Notification& n) { seen.push_back(n); }};
};

TEST_F(AudioSessionTest, TheRouteFollowsTheJackAndTheCategoryAndEveryChangeIsAnnounced) {
    ASSERT_TRUE(session().setCategoryError(AVAudioSessionCategoryPlayAndRecord));
    // Setting the category moves the route away from its state after the reset, which counts as a
    // route change of its own.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].userInfo[AVAudioSessionRouteChangeReasonKey],
              AVAudioSessionRouteChangeReasonCategoryChange);
    EXPECT_EQ(seen[0].object, &session());
    seen.clear();

    struct Step {
        const char* what;
        std::function<void()> act;
        long reason;
        const char* previous;
        const char* now;
        const char* inputType;
    };
    auto device = std::make_shared<LoopbackDevice>();
    // The steps build on each other: the route named as previous in one row is the current route
    // the row before it left behind.
    const std::vector<Step> steps = {
        {"reader plugged", [&] { hardware().plug(device, JackPlug::Headset); },
         AVAudioSessionRouteChangeReasonNewDeviceAvailable, "ReceiverAndMicrophone", "HeadsetInOut",
         AVAudioSessionPortHeadsetMic},
        {"reader pulled", [&] { hardware().unplug(); }, AVAudioSessionRouteChangeReasonOldDeviceUnavailable,
         "HeadsetInOut", "ReceiverAndMicrophone", AVAudioSessionPortBuiltInMic},
        {"headphones plugged", [&] { hardware().plug(device, JackPlug::Headphones); },
         AVAudioSessionRouteChangeReasonNewDeviceAvailable, "ReceiverAndMicrophone",
         "HeadphonesAndMicrophone", AVAudioSessionPortBuiltInMic},
    };
    for (const auto& step : steps) {
        // Dropping the earlier announcements lets the size check below prove that this step caused
        // exactly one.
        seen.clear();
        step.act();
        ASSERT_EQ(seen.size(), 1u) << step.what;
        EXPECT_EQ(seen[0].userInfo[AVAudioSessionRouteChangeReasonKey], step.reason) << step.what;
        // The previous route travels inside the notification as a plain value and has to be turned
        // back into a description before it can be named.
        const auto previous =
            RouteDescription::fromValue(seen[0].userInfo[AVAudioSessionRouteChangePreviousRouteKey]);
        EXPECT_EQ(legacyRouteName(previous), step.previous) << step.what;
        const auto route = session().currentRoute();
        EXPECT_EQ(legacyRouteName(route), step.now) << step.what;
        ASSERT_EQ(route.inputs.size(), 1u);
        EXPECT_EQ(route.inputs[0].portType, step.inputType) << step.what;
    }
    seen.clear();
    // The headphones of the last step are still plugged in, so leaving the recording category
    // changes the route from headphones with microphone to headphones alone.
    ASSERT_TRUE(session().setCategoryError(AVAudioSessionCategoryPlayback));
    EXPECT_EQ(legacyRouteName(session().currentRoute()), "Headphone");
    EXPECT_EQ(seen.size(), 1u);
    hardware().unplug();
    EXPECT_EQ(legacyRouteName(session().currentRoute()), "Speaker");

    seen.clear();
    hardware().unplug();  // nothing plugged: no change, no announcement
    EXPECT_TRUE(seen.empty());
    std::optional<Error> error;
    // An unknown category is refused with a parameter error, and the category set before stays in
    // force, as the last check shows.
    EXPECT_FALSE(session().setCategoryError("AVAudioSessionCategoryLoud", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, AudioStatusParam);
    EXPECT_EQ(session().category(), AVAudioSessionCategoryPlayback);
}

TEST_F(AudioSessionTest, InterruptionsDeactivateStopIoAndRefuseActivationUntilTheyEnd) {
    ASSERT_TRUE(session().setCategoryError(AVAudioSessionCategoryPlayAndRecord));
    ASSERT_TRUE(session().setActiveError(true));
    PlayAndRecordUnit unit;
    // The unit needs no useful callback here; returning 0 without touching the output is a
    // successful, silent render.
    unit.setRenderCallback([](std::uint32_t, const std::int16_t*, std::int16_t*) { return 0; });
    ASSERT_TRUE(unit.start());
    seen.clear();

    hardware().beginInterruption();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].userInfo[AVAudioSessionInterruptionTypeKey], AVAudioSessionInterruptionTypeBegan);
    EXPECT_FALSE(session().isActive());
    EXPECT_FALSE(unit.isRunning());
    // The result is the number of cycles that ran. With the unit stopped by the interruption there
    // is nothing to run.
    EXPECT_EQ(hardware().pump(1), 0u);
    std::optional<Error> error;
    EXPECT_FALSE(session().setActiveError(true, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, AudioStatusCannotInterruptOthers);
    // Refused because start checks that the session is active and not interrupted.
    EXPECT_FALSE(unit.start());

    hardware().endInterruption(true);
    // The list was not cleared since the interruption began, so the end is the second entry.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].userInfo[AVAudioSessionInterruptionTypeKey], AVAudioSessionInterruptionTypeEnded);
    EXPECT_EQ(seen[1].userInfo[AVAudioSessionInterruptionOptionKey],
              AVAudioSessionInterruptionOptionShouldResume);
    // The end of the interruption does not bring anything back by itself: the session has to be
    // activated first, and then the unit started again.
    EXPECT_TRUE(session().setActiveError(true));
    EXPECT_TRUE(unit.start());
    EXPECT_EQ(hardware().pump(1), 1u);
}

TEST_F(AudioSessionTest, ActivationCanFailOnceAndDeactivatingWithRunningIoReportsBusy) {
    // The prepared failure is used up by one attempt: the first activation below reports this
    // code, the second succeeds.
    hardware().failNextActivation(Error(kOSStatusErrorDomain, 561017449, "insufficient priority"));
    hardware().setOtherAudioPlaying(true);
    std::optional<Error> error;
    EXPECT_FALSE(session().setActiveError(true, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 561017449);
    EXPECT_TRUE(session().isOtherAudioPlaying());
    EXPECT_TRUE(session().setActiveError(true));

    PlayAndRecordUnit unit;
    unit.setRenderCallback([](std::uint32_t, const std::int16_t*, std::int16_t*) { return 0; });
    ASSERT_TRUE(unit.start());
    // The error still holds the failed activation from above and would satisfy the next check by
    // itself.
    error.reset();
    // The call answers false because a unit was running, yet the deactivation takes effect:
    // afterwards the session is inactive and the unit stopped. With no unit running, the same call
    // at the end succeeds.
    EXPECT_FALSE(session().setActiveError(false, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, AudioStatusIsBusy);
    EXPECT_FALSE(session().isActive());
    EXPECT_FALSE(unit.isRunning());
    EXPECT_TRUE(session().setActiveError(false));
}

TEST_F(AudioSessionTest, TheVolumeViewSetsTheSystemVolumeWithinItsRange) {
    VolumeView view;
    EXPECT_FLOAT_EQ(session().outputVolume(), 0.5f);
    // Pairs of the value set and the value read back. Values outside 0 to 1 are clamped to the
    // nearer end, so 1.7 reads as 1.0 and -0.2 as 0.0.
    for (const auto& [set, read] :
         std::vector<std::pair<float, float>>{{0.85f, 0.85f}, {1.7f, 1.0f}, {-0.2f, 0.0f}}) {
        view.setValue(set);
        EXPECT_FLOAT_EQ(session().outputVolume(), read) << set;
        EXPECT_FLOAT_EQ(view.value(), read) << set;
    }
}

TEST_F(AudioSessionTest, TheUserIsAskedForTheMicrophoneOnceAndTheAnswerIsKept) {
    int asked = 0;
    std::function<void(bool)> pending;
    hardware().setRecordPermissionPrompt([&](std::function<void(bool)> answer) {
        ++asked;
        // Keeping the answer function instead of calling it plays a user who has not decided yet,
        // so the test can look at the state in between.
        pending = std::move(answer);
    });
    EXPECT_EQ(session().recordPermission(), RecordPermission::Undetermined);
    std::vector<bool> answers;
    session().requestRecordPermission([&](bool granted) { answers.push_back(granted); });
    EXPECT_TRUE(answers.empty()) << "answered when the user decides";
    ASSERT_TRUE(pending);
    pending(false);
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_EQ(session().recordPermission(), RecordPermission::Denied);

    // The stored refusal answers this request at once; the prompt is not shown again and its count
    // stays at 1.
    session().requestRecordPermission([&](bool granted) { answers.push_back(granted); });
    EXPECT_EQ(answers, (std::vector<bool>{false, false}));
    EXPECT_EQ(asked, 1);

    hardware().resetForTesting();  // no prompt: granted at once
    session().requestRecordPermission([&](bool granted) { answers.push_back(granted); });
    EXPECT_EQ(answers.back(), true);
    EXPECT_EQ(session().recordPermission(), RecordPermission::Granted);
}

TEST_F(AudioSessionTest, PreferencesAreCheckedAndTakenWhileNothingRuns) {
    std::optional<Error> error;
    // Three values that are refused: an unsupported rate, a buffer of no length and a gain above
    // 1.
    EXPECT_FALSE(session().setPreferredSampleRateError(44000, &error));
    EXPECT_FALSE(session().setPreferredIOBufferDurationError(0, &error));
    EXPECT_FALSE(session().setInputGainError(1.5f, &error));
    EXPECT_TRUE(session().setPreferredSampleRateError(48000));
    EXPECT_DOUBLE_EQ(session().sampleRate(), 48000);
    EXPECT_TRUE(session().setPreferredIOBufferDurationError(0.02));
    // 0.02 seconds at the 48000 Hz set just before are 960 frames, so the order of the two
    // preferences matters for this number.
    EXPECT_EQ(hardware().framesPerCycle(), 960u);
    EXPECT_NEAR(session().IOBufferDuration(), 0.02, 1e-9);
    EXPECT_TRUE(session().setInputGainError(0.25f));
    EXPECT_FLOAT_EQ(session().inputGain(), 0.25f);
    EXPECT_TRUE(session().setModeError("AVAudioSessionModeMeasurement"));
    EXPECT_EQ(session().mode(), "AVAudioSessionModeMeasurement");
}

}  // namespace
}  // namespace vplatform::audio
