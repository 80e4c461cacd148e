/*
 * Checks an emulated audio-jack accessory against the simulated audio hardware, from headset route
 * to samples in both directions. The test sets up a play-and-record session, plugs the device in,
 * lets it queue samples for the microphone line, and pumps the hardware by hand so that each cycle
 * calls the render callback once. The shared hardware is reset at both ends because it outlives
 * the test.
 */
#include "sim/devices/audio_jack_device.h"

#include <gtest/gtest.h>

#include "platform/audio/audio_session.h"
#include "platform/audio/play_and_record_unit.h"

namespace sim {
namespace {

using namespace vplatform::audio;

TEST(AudioJackDeviceTest, AnEmulatorOnTheJackHearsThePhoneAndAnswersOnTheMicrophoneLine) {
    auto& hardware = AudioHardware::shared();
    hardware.resetForTesting();
    hardware.setPumpMode(PumpMode::Manual);
    hardware.setNotificationQueue(nullptr);
    auto& session = AudioSession::sharedInstance();
    ASSERT_TRUE(session.setCategoryError(AVAudioSessionCategoryPlayAndRecord));
    // At 44.1 kHz this makes 128 frames a cycle, so two cycles record 256 samples and index 128
    // starts the second.
    ASSERT_TRUE(session.setPreferredIOBufferDurationError(128 / 44100.0));
    ASSERT_TRUE(session.setActiveError(true));
    session.requestRecordPermission(nullptr);
    VolumeView().setValue(1.0f);

    auto device = std::make_shared<EchoJackDevice>();
    device->plugIn();
    EXPECT_EQ(legacyRouteName(session.currentRoute()), "HeadsetInOut");
    device->speak({11, 22, 33});

    std::vector<std::int16_t> recorded;
    PlayAndRecordUnit unit;
    unit.setRenderCallback([&](std::uint32_t frames, const std::int16_t* in, std::int16_t* out) {
        recorded.insert(recorded.end(), in, in + frames);
        for (std::uint32_t i = 0; i < frames; ++i) out[i] = static_cast<std::int16_t>(1000 + i);
        return 0;
    });
    ASSERT_TRUE(unit.start());
    ASSERT_EQ(hardware.pump(2), 2u);
    ASSERT_EQ(recorded.size(), 256u);
    EXPECT_EQ(std::vector<std::int16_t>(recorded.begin(), recorded.begin() + 4),
              (std::vector<std::int16_t>{11, 22, 33, 0}));
    EXPECT_EQ(recorded[128], 1000) << "the first cycle's output echoed in the second";
    EXPECT_EQ(recorded[255], 1127);

    device->unplug();
    EXPECT_EQ(legacyRouteName(session.currentRoute()), "ReceiverAndMicrophone");
    hardware.pump(1);
    // Index 5 of the third cycle; an echo still connected would have left 1005 there.
    EXPECT_EQ(recorded[256 + 5], 0) << "the built-in microphone hears nothing of the device";
    unit.stop();
    hardware.resetForTesting();
}

}  // namespace
}  // namespace sim
