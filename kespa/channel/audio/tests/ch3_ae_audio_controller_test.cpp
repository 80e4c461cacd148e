/*
 * Drives the shared audio controller against emulated hardware and checks the event codes it
 * publishes, the session state it leaves and the volume it gives back. The fixture resets the
 * shared objects around each test and installs an observer that appends each published code to one
 * vector, so expectations depend on order as well as content. Tests arrange the hardware, session,
 * jack or device identity first and then call the controller, or let an emulated interruption
 * reach it. The volume test also needs a virtual clock, because enforcement runs on a timer.
 */
#include "kespa/channel/audio/ch3_ae_audio_controller.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/audio/audio_hardware.h"
#include "platform/audio/audio_session.h"
#include "platform/core/notification_center.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"
#include "sim/devices/audio_jack_device.h"

namespace draviton {
namespace {

using namespace vplatform::audio;
using namespace std::chrono_literals;

class SilentJack final : public sim::AudioJackDevice {};

class AudioControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vplatform::MainQueue::resetForTesting();
        vplatform::NotificationCenter::defaultCenter().resetForTesting();
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
        hardware().resetForTesting();
        hardware().setPumpMode(PumpMode::Manual);
        hardware().setNotificationQueue(nullptr);  // interruptions reach the controller at once
        CH3_AE_AudioController::resetForTesting();
        // Installed after the resets, so the vector starts without any code from them. The lambda
        // captures this fixture, while the controller is shared and can outlive it: no event may
        // reach the observer once the test object is gone.
        controller().setObserver([this](const std::string& key, std::int32_t code) {
            EXPECT_EQ(key, CH3_KvoKeyPath_AudioSessionAndRouteChange_AE);
            codes.push_back(code);
        });
    }
    void TearDown() override {
        CH3_AE_AudioController::resetForTesting();
        hardware().resetForTesting();
        vplatform::MainQueue::resetForTesting();
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
    }
    static AudioHardware& hardware() { return AudioHardware::shared(); }
    static CH3_AE_AudioController& controller() { return CH3_AE_AudioController::sharedController(); }
    static AudioSession& session() { return AudioSession::sharedInstance(); }
    static bool volumeIs(float v) { return session().outputVolume() == v; }

    std::vector<std::int32_t> codes;
};

TEST_F(AudioControllerTest, SetUpActivatesPlayAndRecordAndAnInterruptionIsPublishedAroundTheStop) {
    controller().setupAudioSession();
    EXPECT_EQ(session().category(), AVAudioSessionCategoryPlayAndRecord);
    EXPECT_TRUE(controller().isDevicePlugged());
    ASSERT_TRUE(controller().activateAudioSession());
    EXPECT_TRUE(codes.empty());

    // With no notification queue the interruption is handled inside this call, so both codes can
    // be checked as soon as it returns. 103 has to come before 101, as it announces the stop that
    // is about to happen.
    hardware().beginInterruption();
    EXPECT_EQ(codes, (std::vector<std::int32_t>{103, 101}));
    EXPECT_TRUE(controller().isAudioBeingInterrupted());
    EXPECT_FALSE(session().isActive());

    codes.clear();
    // The test does not activate the session again itself, so the active state checked below comes
    // from handling the end of the interruption.
    hardware().endInterruption();
    EXPECT_EQ(codes, (std::vector<std::int32_t>{102}));
    EXPECT_FALSE(controller().isAudioBeingInterrupted());
    EXPECT_TRUE(session().isActive());
}

TEST_F(AudioControllerTest, ActivationFailuresTellOtherAudioFromOtherCauses) {
    hardware().failNextActivation(vplatform::Error(kOSStatusErrorDomain, AudioStatusIsBusy));
    EXPECT_FALSE(controller().activateAudioSession());
    hardware().setOtherAudioPlaying(true);
    hardware().failNextActivation(vplatform::Error(kOSStatusErrorDomain, AudioStatusCannotInterruptOthers));
    EXPECT_FALSE(controller().activateAudioSession());
    EXPECT_EQ(codes, (std::vector<std::int32_t>{7, 501}));
    // Each injected error covers one activation only. This third call succeeds although other
    // audio is still marked as playing, and it adds no code to the two failures.
    EXPECT_TRUE(controller().activateAudioSession());
    EXPECT_EQ(codes.size(), 2u);
}

TEST_F(AudioControllerTest, PublishingPluggedAnnouncesTheChangeItself) {
    controller().TriggerKvo_AudioEventWithEventCode(300);
    EXPECT_EQ(codes, (std::vector<std::int32_t>{300, 300}));
    EXPECT_TRUE(controller().isDevicePlugged());
    // The state is already plugged, so only the triggered code arrives and the count goes from 2
    // to 3. The 301 below changes the state and brings two codes again, 5 in all.
    controller().TriggerKvo_AudioEventWithEventCode(300);
    EXPECT_EQ(codes.size(), 3u);
    controller().TriggerKvo_AudioEventWithEventCode(301);
    EXPECT_EQ(codes, (std::vector<std::int32_t>{300, 300, 300, 301, 301}));
    EXPECT_FALSE(controller().isDevicePlugged());
    EXPECT_EQ(controller().objAudioEventCode(), 301);
}

TEST_F(AudioControllerTest, NineOutputOnlyRouteReadsAskForARestart) {
    auto jack = std::make_shared<SilentJack>();
    jack->plugIn(JackPlug::Headphones);
    // Playback has no input side, so plugged headphones give the output-only route name whose
    // reads are counted here.
    ASSERT_TRUE(session().setCategoryError(AVAudioSessionCategoryPlayback));
    ASSERT_EQ(legacyRouteName(session().currentRoute()), "Headphone");
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(controller().isDevicePresent());
    EXPECT_TRUE(codes.empty());
    // The ninth read in a row publishes 202 and puts the counter back to 0, while the answer
    // itself stays true.
    EXPECT_TRUE(controller().isDevicePresent());
    EXPECT_EQ(codes, (std::vector<std::int32_t>{202}));
    EXPECT_EQ(controller().PollingDetect_wrongRouteCount_Headphone(), 0);

    // Any other route in between starts the count again.
    for (int i = 0; i < 5; ++i) controller().isDevicePresent();
    jack->unplug();
    ASSERT_EQ(legacyRouteName(session().currentRoute()), "Speaker");
    EXPECT_TRUE(controller().isDevicePresent());
    jack->plugIn(JackPlug::Headphones);
    // Five reads came before the unplugging. Had the Speaker read not cleared them, the fourth
    // read here would be the ninth and publish a second 202.
    for (int i = 0; i < 8; ++i) controller().isDevicePresent();
    EXPECT_EQ(codes.size(), 1u);
    jack->unplug();
}

TEST_F(AudioControllerTest, PresenceAnswersByTheSessionInterfaceGeneration) {
    auto& device = vplatform::DeviceInfo::sharedInstance();
    device.setSystemName("iOS");
    device.setSystemVersion("9.3.5");
    EXPECT_FALSE(controller().IsHeadSetPluggedIn());
    device.setSystemVersion("10.0");
    EXPECT_TRUE(controller().IsHeadSetPluggedIn());
    device.setSystemName("Linux");
    // 6.1 is a lower number than the 9.3.5 that gave false above, so the true answer must come
    // from the system name.
    device.setSystemVersion("6.1");
    EXPECT_TRUE(controller().IsHeadSetPluggedIn()) << "a host without the older interface";
}

TEST_F(AudioControllerTest, EventNames) {
    EXPECT_EQ(CH3_AE_AudioController::getEventCodeString(999), "999");
    EXPECT_EQ(CH3_AE_AudioController::getEventCodeString(103),
              "AudioEventCode_AudioInterruptionBegin_BeforeStopAudio");
    // The string is compared letter for letter, so its spelling has to match the controller's
    // exactly.
    EXPECT_EQ(CH3_AE_AudioController::getEventCodeString(10), "AudioEventCode_CANNOT_GET_AUDUIOROUTE_NAME");
}

// The volume is taken over while commands play and given back afterwards; the enforcement timer runs on
// the calling thread's loop (here the main queue), under a virtual clock.
TEST_F(AudioControllerTest, VolumeIsEnforcedByTenthsAndGivenBackOnce) {
    auto clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope scope(clock);
    auto main = vplatform::MainQueue::shared();
    struct Case {
        double required;
        float hardware;
        float enforced;
    };
    // A volume below the required one is raised, 0.79 to 0.85; one already high enough is left
    // alone, as 0.88 is, and 0.3 when 0.0 is required.
    const Case cases[] = {{0.85, 0.79f, 0.85f}, {0.85, 0.88f, 0.88f}, {0.0, 0.3f, 0.3f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hardware);
        hardware().setSystemVolume(c.hardware);
        controller().setupAudioVolume(c.required);
        // Saving has to come before polling starts: once the timer has raised 0.79 to 0.85, the
        // user's own volume could no longer be read from the session.
        controller().hideSystemVolumePopupAndSaveCurrentVolume("test");
        controller().startPollingUpdateAudioVolume("test");
        main->runFor(1s);
        EXPECT_EQ(session().outputVolume(), c.enforced);
        EXPECT_TRUE(controller().isControllingAudioVol());

        // A second take-over keeps the first saved volume.
        hardware().setSystemVolume(0.5f);
        controller().hideSystemVolumePopupAndSaveCurrentVolume("again");
        EXPECT_EQ(controller().originalVol_headset(), c.hardware);

        controller().showSystemVolumePopupAndRestoreVolume("test");
        // Two more virtual seconds also show that enforcement has ended: in the first case a live
        // timer would lift 0.79 back to 0.85.
        main->runFor(2s);
        EXPECT_EQ(session().outputVolume(), c.hardware);
        // -1 stands for "nothing saved"; it lies outside the 0 to 1 volume range, so it cannot be
        // mistaken for a real level.
        EXPECT_EQ(controller().originalVol_headset(), -1.0f);
        EXPECT_FALSE(controller().isVolumePollingActive());
        EXPECT_FALSE(controller().hasVolumeView());

        // 0.6 differs from the starting volume of every case, so a second restore of the old value
        // would show.
        hardware().setSystemVolume(0.6f);
        controller().showSystemVolumePopupAndRestoreVolume("twice");
        main->runFor(2s);
        EXPECT_EQ(session().outputVolume(), 0.6f) << "nothing left to give back";
    }
}

}  // namespace
}  // namespace draviton
