/*
 * Checks the tone patterns of AudioUtils on simulated audio hardware, without waiting in real
 * time. The pause function given to AudioUtils pumps the hardware for the cycles a real wait would
 * last, and a listener on the jack records the samples, so tests can count frames and wave
 * periods. The hardware, session and volume are shared by the whole process, so the fixture resets
 * them before a test sets its own volume. Volume, playing state and pumped cycles then show
 * whether a tone was cleaned up.
 */
#include "tillora/pinpad/audio_utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/audio_hardware.h"
#include "platform/audio/tests/audio_test_support.h"

namespace vendamo {
namespace {

using vplatform::audio::AudioHardware;
using vplatform::audio::AudioSession;
using vplatform::audio::VolumeView;

// Headphones on the jack that keep the left channel of everything played.
class Listener : public vplatform::audio::JackDevice {
  public:
    void answer(std::int16_t*, std::size_t) override {}
    // Samples are interleaved by channel, so index i * channels is the first channel of frame i.
    // The lock matters in the test that pumps from two threads.
    void listen(const std::int16_t* played, std::size_t frames, unsigned channels) override {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < frames; ++i) heard_.push_back(played[i * channels]);
    }
    std::vector<std::int16_t> heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::int16_t> heard_;
};

// 441 / 44100 is 0.01 s, so a 0.5 s tone takes 50 cycles or 22050 frames, and a 0.2 s burst 20
// cycles or 8820 frames.
constexpr std::size_t kFramesPerCycle = 441;  // 10 ms: every segment of the patterns is whole cycles

class AudioUtilsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The reset comes first, as the buffer length and the listener set below have to outlast
        // it.
        vplatform::audio::testing::resetAudio();
        ASSERT_TRUE(
            AudioSession::sharedInstance().setPreferredIOBufferDurationError(kFramesPerCycle / 44100.0));
        AudioHardware::shared().plug(listener);
    }
    void TearDown() override { AudioHardware::shared().resetForTesting(); }

    // The pattern's waits run the simulated hardware for as long, and note the volume meanwhile.
    AudioUtils::Pause pumping() {
        // The volume is noted before pumping, while the tone is set up and not yet stopped. The
        // function holds the fixture's address, so it must not outlive the test.
        return [this](double seconds) {
            pauses.push_back(seconds);
            volumesDuring.push_back(VolumeView().value());
            // Rounded, not truncated: a product falling just under 20 in floating point would
            // otherwise lose a whole cycle.
            const auto cycles = static_cast<std::size_t>(std::lround(seconds * 44100 / kFramesPerCycle));
            AudioHardware::shared().pump(cycles);
        };
    }

    // Upward zero crossings of the heard wave.
    static int cycles(const std::vector<std::int16_t>& s) {
        // One period has one step from negative to non-negative. A wave that starts at zero has no
        // negative sample before its first rise, so the count can be one short, hence the
        // tolerances.
        int n = 0;
        for (std::size_t i = 1; i < s.size(); ++i) n += (s[i - 1] < 0 && s[i] >= 0) ? 1 : 0;
        return n;
    }

    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    std::vector<double> pauses;
    std::vector<float> volumesDuring;
};

TEST_F(AudioUtilsTest, SuccessToneIsHalfASecondOf1500HzThatSaturatesWithoutWrapping) {
    VolumeView().setValue(1.0f);  // heard exactly as written
    AudioUtils tones(pumping());
    // Checked before anything plays: constructing the object is enough to set the category.
    EXPECT_EQ(AudioSession::sharedInstance().category(), vplatform::audio::AVAudioSessionCategoryPlayback);
    tones.playSuccessTone();

    const auto heard = listener->heard();
    ASSERT_EQ(heard.size(), 22050u) << "0.5 s at 44100 Hz";
    EXPECT_NEAR(cycles(heard), 750, 1) << "1500 Hz over 0.5 s";
    // An amplitude of 1.5 reaches both rails and stays there; a wrapped sample would jump across zero.
    int top = 0, bottom = 0, largestStep = 0;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        top += heard[i] == 32767;
        bottom += heard[i] == -32768;
        if (i > 0) largestStep = std::max(largestStep, std::abs(heard[i] - heard[i - 1]));
    }
    // The wave is past a rail while the sine exceeds 1 / 1.5, roughly 27% of the time on each
    // side, or about 5900 of 22050 samples. The bound of 1000 leaves wide room.
    EXPECT_GT(top, 1000);
    EXPECT_GT(bottom, 1000);
    // That product is about 10500, while a wrapped sample would jump by almost 65536.
    EXPECT_LT(largestStep, 11000) << "1.5 x full scale x 2 pi x 1500 / 44100 is the steepest a sample moves";
    EXPECT_FALSE(tones.isPlaying());
    // pump() returns the cycles in which a unit ran, so 0 shows that nothing is left to play.
    EXPECT_EQ(AudioHardware::shared().pump(3), 0u) << "the unit is gone";
}

TEST_F(AudioUtilsTest, ErrorToneIsTwoShortBurstsOf750Hz) {
    VolumeView().setValue(1.0f);
    AudioUtils tones(pumping());
    tones.playErrorTone();
    // Burst, silence, burst. The middle wait pumps 20 cycles too, but no unit runs, so the
    // listener gets 2 x 8820 frames and 750 Hz x 0.4 s = 300 periods.
    EXPECT_EQ(pauses, (std::vector<double>{0.2, 0.2, 0.2}));
    const auto heard = listener->heard();
    ASSERT_EQ(heard.size(), 2 * 8820u) << "the silence between bursts runs no unit";
    EXPECT_NEAR(cycles(heard), 300, 2);
    EXPECT_EQ(AudioHardware::shared().pump(3), 0u);
}

TEST_F(AudioUtilsTest, QuietVolumeIsRaisedForTheToneAndRestored) {
    const struct {
        float before, during;
    } cases[] = {{0.3f, 0.75f}, {0.6f, 0.6f}, {0.49f, 0.75f}, {0.5f, 0.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        VolumeView().setValue(c.before);
        pauses.clear();
        volumesDuring.clear();
        AudioUtils tones(pumping());
        tones.playSuccessTone();
        ASSERT_EQ(volumesDuring.size(), 1u);
        EXPECT_FLOAT_EQ(volumesDuring[0], c.during);
        EXPECT_FLOAT_EQ(VolumeView().value(), c.before);
        EXPECT_FLOAT_EQ(static_cast<float>(tones.previousVolume()), c.before);
    }
    // The raised volume is what was heard: the rails scaled by 0.75.
    const auto heard = listener->heard();
    // The listener keeps the samples of all four cases in a row, so the first 22050 belong to the
    // first case, 0.3 raised to 0.75. That case has to stay first. The lower rail gives the peak:
    // 32768 x 0.75 = 24576.
    int loudest = 0;
    for (std::size_t i = 0; i < 22050; ++i) loudest = std::max(loudest, std::abs(int{heard[i]}));
    EXPECT_EQ(loudest, std::lround(32768 * 0.75));
}

TEST_F(AudioUtilsTest, SecondPlayChangesNothingAndStopWithoutAUnitLeavesTheVolume) {
    VolumeView().setValue(0.2f);
    // The pause does nothing because this test calls play() and stop() itself and pumps by hand.
    AudioUtils tones([&](double) {});
    tones.stop();
    EXPECT_FLOAT_EQ(VolumeView().value(), 0.2f) << "no unit, no volume change";

    tones.setFrequency(1500);
    tones.play();
    EXPECT_TRUE(tones.isPlaying());
    EXPECT_FLOAT_EQ(VolumeView().value(), 0.75f);
    tones.play();  // a second play while one sounds
    EXPECT_FLOAT_EQ(static_cast<float>(tones.previousVolume()), 0.2f)
        << "the raised volume is not taken as the old";
    EXPECT_EQ(AudioHardware::shared().pump(2), 2u);
    tones.stop();
    EXPECT_FLOAT_EQ(VolumeView().value(), 0.2f);
    // One stop() has to silence everything; a unit made by the second play() would still be
    // counted here.
    EXPECT_EQ(AudioHardware::shared().pump(2), 0u) << "no second unit left running";
    // The phase carries on where the last tone stopped.
    EXPECT_GT(tones.theta(), 0.0);
}

TEST_F(AudioUtilsTest, InterruptionStopsTheToneAndRestoresTheVolume) {
    VolumeView().setValue(0.3f);
    bool stoppedByInterruption = false;
    // The pause function needs the object it is passed to, so it reads this pointer, which is set
    // before the first tone.
    AudioUtils* self = nullptr;
    AudioUtils tones([&](double) {
        AudioHardware::shared().pump(5);
        AudioHardware::shared().beginInterruption();
        stoppedByInterruption = !self->isPlaying();
        EXPECT_FLOAT_EQ(VolumeView().value(), 0.3f);
        EXPECT_EQ(AudioHardware::shared().pump(5), 0u);
    });
    self = &tones;
    tones.playSuccessTone();
    EXPECT_TRUE(stoppedByInterruption);
    EXPECT_FLOAT_EQ(VolumeView().value(), 0.3f);
    // Only the five cycles before the interruption were heard, 2205 frames instead of 22050.
    EXPECT_EQ(listener->heard().size(), 5 * kFramesPerCycle);

    // While interrupted the unit cannot start; it stays silent and is still disposed of.
    tones.playSuccessTone();
    EXPECT_FALSE(tones.isPlaying());
    AudioHardware::shared().endInterruption();
    EXPECT_FLOAT_EQ(VolumeView().value(), 0.3f);
}

// Tones on two threads while a third causes interruptions: play, stop and the handler never leave a
// unit running or the volume raised.
TEST_F(AudioUtilsTest, TonesAndInterruptionsOnSeveralThreadsLeaveNoUnitRunning) {
    VolumeView().setValue(0.3f);
    std::atomic<bool> done{false};
    // Unlike pumping(), this pause touches no fixture vectors; two threads appending to them would
    // race.
    AudioUtils tones([&](double) { AudioHardware::shared().pump(2); });
    std::vector<std::thread> players;
    for (int t = 0; t < 2; ++t) {
        players.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                tones.playSuccessTone();
                tones.playErrorTone();
            }
        });
    }
    std::thread interrupter([&] {
        // Each pass ends its own interruption, so the hardware is not left interrupted when the
        // loop stops.
        while (!done) {
            AudioHardware::shared().beginInterruption();
            AudioHardware::shared().endInterruption();
            std::this_thread::yield();
        }
    });
    // Players are joined before `done` is set, so interruptions go on for as long as tones play.
    // The state is checked only when no thread is left to change it.
    for (auto& p : players) p.join();
    done = true;
    interrupter.join();
    EXPECT_FALSE(tones.isPlaying());
    EXPECT_EQ(AudioHardware::shared().pump(2), 0u);
    EXPECT_FLOAT_EQ(VolumeView().value(), 0.3f);
}

// The scale is 32767 and halves round away from zero: 0.5 gives 16383.5, hence 16384. Thus -1.0 is
// -32767, and only values beyond it reach -32768. Unclamped, 1.5 would be 49150, which wraps to
// -16386 in 16 bits.
TEST(AudioUtilsSamples, ConversionSaturatesInsteadOfWrapping) {
    const struct {
        double in;
        std::int16_t out;
    } cases[] = {{0.0, 0},     {0.5, 16384},   {-0.5, -16384}, {1.0, 32767},
                 {1.5, 32767}, {-1.0, -32767}, {-1.5, -32768}, {1.0001, 32767}};
    for (const auto& c : cases) EXPECT_EQ(AudioUtils::sampleFromFloat(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vendamo
