/*
 * Runs a PlayAndRecordUnit against the shared hardware with a loopback device on the jack, and
 * checks what the render callback records and what the device hears. The fixture resets the audio
 * singletons, activates a play-and-record session, plugs the device in and sets full volume, since
 * a unit needs that state before it starts. Tests then install a callback, start the unit and run
 * cycles, either by calling pump with a count or by letting the real-time pump run. The last two
 * tests cover the threads on which callbacks, stops and interruptions meet.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/audio/tests/audio_test_support.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/tests/real_time_wait.h"

namespace vplatform::audio {
namespace {

using testing::LoopbackDevice;

class PlayAndRecordUnitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::resetAudio();
        ASSERT_TRUE(AudioSession::sharedInstance().setCategoryError(AVAudioSessionCategoryPlayAndRecord));
        // Asks for cycles of 256 frames, about 5.8 ms at 44100 Hz. The buffer sizes the first test
        // expects rest on this.
        ASSERT_TRUE(AudioSession::sharedInstance().setPreferredIOBufferDurationError(256 / 44100.0));
        ASSERT_TRUE(AudioSession::sharedInstance().setActiveError(true));
        AudioSession::sharedInstance().requestRecordPermission(nullptr);
        AudioHardware::shared().plug(device);
        VolumeView().setValue(1.0f);
    }
    void TearDown() override { AudioHardware::shared().resetForTesting(); }

    // A ramp that differs from cycle to cycle.
    static std::int16_t sampleOf(int cycle, std::uint32_t i) {
        // Neighbouring cycles differ by 1000 at the same index, so a stale or skipped buffer shows
        // up: index 5 gives 135 in cycle 1 and 1135 in cycle 2. The sum is unsigned and wraps
        // below zero; the cast brings back the negative value, such as -900 for cycle 0, index 0.
        return static_cast<std::int16_t>(cycle * 1000 + i * 7 - 900);
    }

    std::shared_ptr<LoopbackDevice> device = std::make_shared<LoopbackDevice>();
};

TEST_F(PlayAndRecordUnitTest, SamplesMakeTheRoundTripThroughADeviceOnTheJack) {
    std::vector<std::vector<std::int16_t>> recorded;
    int cycle = 0;
    PlayAndRecordUnit unit;
    unit.setRenderCallback([&](std::uint32_t frames, const std::int16_t* in, std::int16_t* out) {
        recorded.emplace_back(in, in + frames);
        for (std::uint32_t i = 0; i < frames; ++i) out[i] = sampleOf(cycle, i);
        ++cycle;
        return 0;
    });
    ASSERT_TRUE(unit.start());
    EXPECT_EQ(AudioHardware::shared().pump(3), 3u);
    ASSERT_EQ(recorded.size(), 3u);
    ASSERT_EQ(recorded[0].size(), 256u);
    // Nothing has been played before the first cycle, so the loop has only silence to return.
    EXPECT_TRUE(std::all_of(recorded[0].begin(), recorded[0].end(), [](std::int16_t s) { return s == 0; }));
    // What was played in one cycle comes back in the next, on both channels of the headphone output.
    for (int c = 1; c < 3; ++c) {
        for (std::uint32_t i = 0; i < 256; ++i)
            ASSERT_EQ(recorded[c][i], sampleOf(c - 1, i)) << c << " " << i;
    }
    // The device still holds the third cycle's output, which no later cycle has recorded.
    EXPECT_EQ(device->heardRight()[5], sampleOf(2, 5));

    unit.stop();
    EXPECT_EQ(AudioHardware::shared().pump(1), 0u) << "no unit, no cycle";
}

TEST_F(PlayAndRecordUnitTest, FormatsVolumeFailuresAndPermissionShapeWhatIsHeardAndRecorded) {
    struct Case {
        const char* what;
        AudioStreamFormat out;
        float volume;
        int status;
        bool permitted;
        std::int16_t written;    // by the callback, in the output format
        std::int16_t heardLeft;  // by the device
        std::int16_t heardRight;
    };
    const std::int16_t value = 0x1234;
    // The two bytes of value exchanged. Written as big-endian output, it must reach the device as
    // 0x1234 again.
    const auto swapped = static_cast<std::int16_t>(0x3412);
    const Case cases[] = {
        {"mono native", {44100, 1, false}, 1.0f, 0, true, value, value, value},
        {"stereo big-endian, right channel silent", {44100, 2, true}, 1.0f, 0, true, swapped, value, 0},
        {"half volume", {44100, 1, false}, 0.5f, 0, true, 1000, 500, 500},
        {"render failure plays silence", {44100, 1, false}, 1.0f, -1, true, value, 0, 0},
        {"no microphone permission", {44100, 1, false}, 1.0f, 0, false, value, value, value},
    };
    for (const auto& c : cases) {
        SetUp();
        // SetUp has already asked for permission, so this row starts over and installs the
        // refusing prompt before it asks again.
        if (!c.permitted) {
            AudioHardware::shared().resetForTesting();
            testing::resetAudio();
            AudioSession::sharedInstance().setCategoryError(AVAudioSessionCategoryPlayAndRecord);
            AudioSession::sharedInstance().setPreferredIOBufferDurationError(256 / 44100.0);
            AudioSession::sharedInstance().setActiveError(true);
            AudioHardware::shared().setRecordPermissionPrompt([](auto answer) { answer(false); });
            AudioSession::sharedInstance().requestRecordPermission(nullptr);
            AudioHardware::shared().plug(device);
            VolumeView().setValue(1.0f);
        }
        VolumeView().setValue(c.volume);
        // No row expects -1, so a callback that never ran can't pass for recorded silence.
        std::int16_t lastRecorded = -1;
        PlayAndRecordUnit unit;
        unit.setOutputFormat(c.out);
        unit.setRenderCallback([&](std::uint32_t frames, const std::int16_t* in, std::int16_t* out) {
            lastRecorded = in[0];
            // Steps by whole frames and writes the first channel only. With two channels the odd
            // samples stay untouched, which is why the stereo row expects 0 on the right.
            for (std::uint32_t i = 0; i < frames * c.out.channels; i += c.out.channels) out[i] = c.written;
            return c.status;
        });
        ASSERT_TRUE(unit.start()) << c.what;
        // Two cycles are needed, because the second records what the first played.
        AudioHardware::shared().pump(2);
        EXPECT_EQ(device->heardLeft()[0], c.heardLeft) << c.what;
        EXPECT_EQ(device->heardRight()[0], c.heardRight) << c.what;
        // The loop returns the signal after volume and render status have acted on it: 1000
        // written at half volume is recorded as 500. Without permission the device still hears the
        // output, but the callback gets zeros.
        EXPECT_EQ(lastRecorded, c.permitted ? c.heardLeft : 0) << c.what;
        unit.stop();
    }
}

TEST_F(PlayAndRecordUnitTest, AUnitStartsOnlyOnAnActiveSessionAtTheHardwareRate) {
    PlayAndRecordUnit unit;
    unit.setRenderCallback([](std::uint32_t, const std::int16_t*, std::int16_t*) { return 0; });
    unit.setOutputFormat({48000, 1, false});
    std::optional<Error> error;
    EXPECT_FALSE(unit.start(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, AudioStatusFormatNotSupported);

    unit.setOutputFormat({44100, 3, false});
    EXPECT_FALSE(unit.start(&error));
    EXPECT_EQ(error->code, AudioStatusParam);

    // This format is valid, so the inactive session is the only reason left for start to refuse.
    unit.setOutputFormat({44100, 2, false});
    ASSERT_TRUE(AudioSession::sharedInstance().setActiveError(false));
    EXPECT_FALSE(unit.start(&error));
    EXPECT_EQ(error->code, AudioStatusIsBusy);
    EXPECT_FALSE(unit.isRunning());
}

TEST_F(PlayAndRecordUnitTest, TheRealTimePumpDrivesTheCallbackOnItsOwnThread) {
    AudioHardware::shared().setPumpMode(PumpMode::RealTime);
    Semaphore enough;
    std::atomic<int> cycles{0};
    std::atomic<bool> onTestThread{false};
    const auto testThread = std::this_thread::get_id();
    // Declared after the state its callback captures, so it is destroyed before that state if an
    // assertion returns early.
    PlayAndRecordUnit unit;
    unit.setRenderCallback([&](std::uint32_t frames, const std::int16_t*, std::int16_t* out) {
        if (std::this_thread::get_id() == testThread) onTestThread = true;
        std::fill_n(out, frames, 100);
        // Cycles go on after the fifth; testing for equality signals just once.
        if (++cycles == 5) enough.signal();
        return 0;
    });
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(enough.waitFor(std::chrono::seconds(10)));
    unit.stop();
    EXPECT_FALSE(onTestThread);
    EXPECT_EQ(device->heardLeft()[0], 100);
}

// An interruption stops every unit while a cycle may still be rendering one of them; a later stop of
// that unit must still wait the cycle out, or its owner frees what the cycle is writing into.
TEST_F(PlayAndRecordUnitTest, StoppingAUnitAnInterruptionStoppedWaitsForTheCycleRenderingIt) {
    Semaphore rendering;
    // Holds the cycle inside the callback until the test signals, so the interruption and the stop
    // both arrive in mid-render.
    Semaphore release;
    std::atomic<bool> inCallback{false};
    auto unit = std::make_unique<PlayAndRecordUnit>();
    unit->setRenderCallback([&](std::uint32_t frames, const std::int16_t*, std::int16_t* out) {
        inCallback = true;
        rendering.signal();
        release.wait();
        std::fill_n(out, frames, 1);
        inCallback = false;
        return 0;
    });
    ASSERT_TRUE(unit->start());
    std::thread pump([] { AudioHardware::shared().pump(1); });
    ASSERT_TRUE(rendering.waitFor(std::chrono::seconds(10)));
    // Needs its own thread, because beginInterruption waits for a cycle that can't end before
    // release is signalled.
    std::thread interrupter([] { AudioHardware::shared().beginInterruption(); });
    // The interruption marks the unit stopped before it waits for the cycle.
    EXPECT_TRUE(
        vplatform::testing::realTimeWaitUntil([] { return AudioHardware::shared().isInterrupted(); }));

    std::atomic<bool> stopped{false};
    bool callbackDoneWhenStopped = false;
    std::thread stopper([&] {
        unit->stop();
        // Sampled as soon as stop returns. The plain bool is read only after stopper is joined, so
        // the two threads don't race on it.
        callbackDoneWhenStopped = !inCallback;
        stopped = true;
    });
    // Gives a stop that doesn't wait the time to return. On a slow machine the pause may miss such
    // a fault, but it can't fail a correct stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopped) << "stop returned while the cycle was still rendering the unit";
    release.signal();
    stopper.join();
    EXPECT_TRUE(callbackDoneWhenStopped);
    // Destroyed while the pump and interrupter threads may still be finishing: once stop has
    // returned, neither may touch the unit.
    unit.reset();
    pump.join();
    interrupter.join();
    AudioHardware::shared().endInterruption();
}

}  // namespace
}  // namespace vplatform::audio
