/*
 * Checks the signal chain below the recorder piece by piece: a band-pass filter around 2 kHz, a
 * gate that follows a signal by the energy of successive buffers, a circular sample store, version
 * comparison and the tone that powers the reader. The last test joins several of them: the
 * receiver cuts hardware cycles into 20 ms buffers, passes them to the gate and keeps the samples
 * in the store. Most expected numbers follow from 44100 frames a second, where 20 ms are 882
 * frames.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "magreader/reader_decode_mag_controller.h"
#include "magreader/reader_power_generator.h"
#include "magreader/reader_signal_receiver.h"
#include "magreader/reader_ui_device_hardware.h"
#include "magreader/reader_wav_buffer.h"
#include "magreader/tests/reader_test_support.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

using magtest::hardware;
using magtest::session;
using magtest::signChanges;

// Peak of the filter's output over the last 0.1 s of a 0.5 s sine.
double bandPassPeak(double hz, double amplitude) {
    Reader_BandPassFilter filter;
    std::vector<double> in(22050);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 44100.0);
    }
    std::vector<double> out(in.size());
    // In 20 ms buffers: the history carries from one buffer to the next.
    for (std::size_t at = 0; at < in.size(); at += 882) {
        filter.Process(in.data() + at, out.data() + at,
                       static_cast<int>(std::min<std::size_t>(882, in.size() - at)));
    }
    double peak = 0;
    // Skips the first 0.4 s, in which the filter is still settling, so the peak is that of the
    // steady output.
    for (std::size_t i = in.size() - 4410; i < in.size(); ++i) peak = std::max(peak, std::abs(out[i]));
    return peak;
}

TEST(ReaderBandPassTest, PassesTwoKilohertzAndHalvesThePowerAtTheBandEdges) {
    const double a = 10000;
    EXPECT_NEAR(bandPassPeak(2000, a) / a, 1.0, 0.02);
    for (double edge : {1950.0, 2050.0}) {
        SCOPED_TRACE(edge);
        // A level of -3 dB is half the power, or about 0.708 of the amplitude. The tolerance
        // accepts ratios from about 0.684 to 0.733.
        EXPECT_NEAR(20 * std::log10(bandPassPeak(edge, a) / a), -3.0, 0.3);
    }
    EXPECT_LT(bandPassPeak(1000, a) / a, 0.05);
    EXPECT_LT(bandPassPeak(5000, a) / a, 0.05);
}

// States run from 1 (waiting) through 2 (signal) to 3 (ended), with 4 for a reached limit. Opening
// needs more energy than staying open, so a signal that dips between the two levels is not cut
// off.
TEST(ReaderGateTest, ThresholdsAndBufferCounts) {
    struct Step {
        double energy;
        int state;
    };
    struct Case {
        const char* name;
        int limit;  // 0: the default
        std::vector<Step> steps;
    };
    const double open = Reader_DecodeMagController::kOpenEnergy;
    const double close = Reader_DecodeMagController::kCloseEnergy;
    const std::vector<Case> cases = {
        {"just below the opening level waits", 0, {{open - 1, 1}, {open - 0.01, 1}}},
        {"exactly the opening level opens", 0, {{0, 1}, {open, 2}}},
        {"exactly the closing level keeps it open", 0, {{open, 2}, {close, 2}, {close, 2}}},
        {"below the closing level ends it", 0, {{open, 2}, {close - 0.01, 3}}},
        {"ended stays ended", 0, {{open, 2}, {0, 3}, {open, 3}}},
        {"a KSN limit of 75 buffers", 75,
         [open] {
             // 74 silent buffers still wait and the 75th reaches the limit. The opening level in
             // the next step shows that a timed-out gate does not open again.
             std::vector<Step> s(74, Step{0, 1});
             s.push_back({0, 4});
             s.push_back({open, 4});
             return s;
         }()},
        {"the limit counts signal buffers too", 5, {{open, 2}, {open, 2}, {open, 2}, {open, 2}, {open, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reader_DecodeMagController gate;
        gate.Reset(false);
        // Set after Reset, so the limit applies to the run that follows; rows with 0 keep the
        // default.
        if (c.limit) gate.SetTimeoutLimit(c.limit);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(gate.InputDbLevel(c.steps[i].energy), c.steps[i].state);
            ASSERT_EQ(gate.state(), c.steps[i].state);
        }
    }
}

TEST(ReaderGateTest, ALoudSignalLastsAtMostNinetyTwoBuffersAndAnEndedOneTimesOut) {
    Reader_DecodeMagController gate;
    gate.Reset(false);
    ASSERT_EQ(gate.InputDbLevel(1e9), Reader_GateSignal);
    // With the opening buffer this makes 92 loud buffers, or 1.84 s at 20 ms each. signalBuffers
    // leaves out the opening one and therefore reads 91.
    for (int i = 1; i <= 91; ++i) ASSERT_EQ(gate.InputDbLevel(1e9), Reader_GateSignal) << i;
    EXPECT_EQ(gate.signalBuffers(), 91);
    EXPECT_EQ(gate.InputDbLevel(1e9), Reader_GateEnded) << "the 92nd buffer after the opening one";
    // Ended buffers keep counting; past 165 the signal was too long to be a reader's.
    int buffers = 0;
    while (gate.InputDbLevel(0) == Reader_GateEnded) ASSERT_LT(++buffers, 200);
    EXPECT_EQ(gate.state(), Reader_GateTooLong);
    EXPECT_EQ(gate.count(), 167);

    // Reset(true) leaves the gate idle, where even a very loud buffer is ignored; Reset(false)
    // makes it wait for a signal.
    gate.Reset(true);
    EXPECT_EQ(gate.InputDbLevel(1e9), Reader_GateIdle);
    EXPECT_EQ(gate.timeoutLimit(), Reader_DecodeMagController::kDefaultTimeoutLimit);
}

TEST(ReaderGateTest, TimeoutSecondsBecomeBuffers) {
    ReaderSignalReceiver receiver;
    receiver.SetDecodeMagControllerTimeout(1.5);
    EXPECT_EQ(receiver.gate().timeoutLimit(), 75);
    // Parts of a buffer are dropped: 0.059 s / 0.02 s is 2.95, which becomes 2.
    receiver.SetDecodeMagControllerTimeout(0.059);
    EXPECT_EQ(receiver.gate().timeoutLimit(), 2);
    // Sizes are in bytes, at two bytes a frame: 44100 * 0.02 is 882 frames, so 1764 bytes. In the
    // last case 0.8 of a frame is raised to one whole frame.
    EXPECT_EQ(ReaderSignalReceiver::ComputeRecordBufferSize(44100, 0.02), 1764);
    EXPECT_EQ(ReaderSignalReceiver::ComputeRecordBufferSize(48000, 0.02), 1920);
    EXPECT_EQ(ReaderSignalReceiver::ComputeRecordBufferSize(8000, 0.0001), 2) << "at least one frame";
}

TEST(ReaderWavBufferTest, TheNewestSamplesComeOutOldestFirstAcrossTheWrap) {
    Reader_WavBuffer store;
    std::vector<std::int16_t> chunk(100000);
    store.InputCircularBuf(chunk.data(), 10);
    EXPECT_EQ(store.writePosition(), 0) << "nothing is kept without storage";
    store.CreateBuffer();
    std::int16_t next = 0;
    for (int round = 0; round < 4; ++round) {
        // The counter wraps at 16 bits, so after 400000 samples it stands at 6784.
        for (auto& s : chunk) s = next++;
        store.InputCircularBuf(chunk.data(), static_cast<int>(chunk.size()));
    }
    EXPECT_EQ(store.writePosition(), 400000 % Reader_WavBuffer::kCapacity);
    // 57330 samples are 65 buffers of 882, or 1.3 s. Being fewer than 65536, they all have
    // different values, so a copy shifted by even one sample fails. The oldest one expected is
    // 6784 - 57330, which wraps to 14990.
    store.CircularBuf2Buffer(57330);
    ASSERT_EQ(store.bufferCount(), 57330);
    for (int i = 0; i < 57330; ++i)
        ASSERT_EQ(store.buffer()[i], static_cast<std::int16_t>(next - 57330 + i)) << i;

    // A new recording starts from a wiped store.
    store.CreateBuffer();
    store.CircularBuf2Buffer(Reader_WavBuffer::kCapacity);
    for (int i = 0; i < Reader_WavBuffer::kCapacity; i += 997) ASSERT_EQ(store.buffer()[i], 0);
    // Asking for more than the store holds is cut down to its capacity.
    store.CircularBuf2Buffer(Reader_WavBuffer::kCapacity + 5);
    EXPECT_EQ(store.bufferCount(), Reader_WavBuffer::kCapacity);
}

TEST(ReaderWavBufferTest, WipeLeavesZeros) {
    std::vector<std::int16_t> samples(64, 1234);
    // The length counts samples, not bytes; clearing only 64 bytes would leave the last 32 values
    // at 1234.
    Reader_wipeSamples(samples.data(), samples.size());
    for (auto s : samples) ASSERT_EQ(s, 0);
}

TEST(ReaderDeviceHardwareTest, VersionsCompareAsNumbers) {
    struct Case {
        const char* system;
        const char* wanted;
        bool laterOrEqual;
    };
    // Parts are compared as numbers, so 10.0 is later than 5.0 although it sorts first as text. A
    // missing part counts as zero: 5 equals 5.0, and 12.4 is earlier than 12.4.1. An empty version
    // is earlier than 5.0.
    const Case cases[] = {
        {"4.3", "5.0", false},  {"4.9.9", "5.0", false},   {"5.0", "5.0", true},
        {"5", "5.0", true},     {"5.0.1", "5.0", true},    {"10.0", "5.0", true},
        {"9.3", "10.0", false}, {"12.4", "12.4.1", false}, {"6.1.0-13-amd64", "5.0", true},
        {"", "5.0", false},
    };
    auto& device = vplatform::DeviceInfo::sharedInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.system << " vs " << c.wanted);
        device.setSystemVersion(c.system);
        EXPECT_EQ(Reader_UIDeviceHardware::isiOSLargerThanOrEqual(c.wanted), c.laterOrEqual);
    }
    device.setSystemVersion("6.1");
    EXPECT_TRUE(Reader_UIDeviceHardware::isiOSLargerThanOrEqual5());
    EXPECT_TRUE(Reader_UIDeviceHardware::isiOSLargerThanOrEqual6());
    EXPECT_FALSE(Reader_UIDeviceHardware::isiOSLargerThanOrEqual7());
    device.setMachine("iPhone3,3");
    EXPECT_EQ(Reader_UIDeviceHardware::platform(), "iPhone3,3");
    // The device object is shared by the whole process, so the changed version and machine must
    // not reach later tests.
    device.resetForTesting();
}

// Prepares an active session at full volume and a jack that records what is played. The base SetUp
// runs first, and the session is activated before any generator starts, since an inactive one
// refuses the queue.
class ReaderPowerGeneratorTest : public magtest::JackFixture {
  protected:
    void SetUp() override {
        JackFixture::SetUp();
        ASSERT_TRUE(session().setCategoryError(vplatform::audio::AVAudioSessionCategoryPlayAndRecord));
        ASSERT_TRUE(session().setActiveError(true));
        vplatform::audio::VolumeView().setValue(1.0f);
        jack = std::make_shared<magtest::RecordingJack>();
        hardware().plug(jack);
    }
    // Plays until at least this many frames are recorded. Cycles are whole, so there may be more,
    // and tests that need an exact position read the size afterwards.
    void playFrames(std::size_t frames) {
        while (jack->left.size() < frames) ASSERT_EQ(hardware().pump(1), 1u);
    }
    std::shared_ptr<magtest::RecordingJack> jack;
};

TEST_F(ReaderPowerGeneratorTest, TheToneLastsEightThousandEightHundredTwentyFramesThenSilence) {
    struct Case {
        float hz;
        std::size_t changes;  // sign changes in 0.2 s
    };
    // A tone changes sign twice a period, so 0.2 s of 5000 Hz gives 5000 * 0.2 * 2 = 2000 changes.
    // The tolerance of 2 covers the ends.
    for (const Case c : {Case{5000, 2000}, Case{500, 200}}) {
        SCOPED_TRACE(c.hz);
        jack->left.clear();
        jack->right.clear();
        ReaderPowerGenerator generator;
        generator.setFrequency(c.hz);
        generator.StartQueue(false);
        ASSERT_TRUE(generator.isRunning());
        playFrames(20000);
        for (std::size_t i = 0; i < ReaderPowerGenerator::kToneFrames; ++i) {
            // Every frame is at full positive or negative level, as in a square wave; a sine would
            // fail here.
            ASSERT_EQ(std::abs(jack->left[i]), 32767) << i;
            ASSERT_EQ(jack->left[i], jack->right[i]) << i;
        }
        EXPECT_NEAR(static_cast<double>(signChanges(jack->left, 0, ReaderPowerGenerator::kToneFrames)),
                    static_cast<double>(c.changes), 2.0);
        for (std::size_t i = ReaderPowerGenerator::kToneFrames; i < 20000; ++i)
            ASSERT_EQ(jack->left[i], 0) << i;
        EXPECT_TRUE(generator.isRunning()) << "silence keeps playing until the job ends";
        generator.StopQueue();
        EXPECT_FALSE(generator.isRunning());
        EXPECT_EQ(hardware().pump(1), 0u) << "stopped at once";
    }
}

TEST_F(ReaderPowerGeneratorTest, TheStopBurstPlaysOnceAfterTheQueuedBuffersThenTheQueueEnds) {
    ReaderPowerGenerator generator;
    generator.StartQueue(false);
    // 12000 frames are past the 8820 of the tone, so the generator is already silent and any later
    // sound must be the burst.
    playFrames(12000);
    const std::size_t before = jack->left.size();
    generator.SetWavMode(ReaderPowerGenerator::StopBurst);
    std::size_t cycles = 0;
    while (hardware().pump(1) == 1) ASSERT_LT(++cycles, 50u);
    EXPECT_FALSE(generator.isRunning());
    // The mode falls back by itself, so the next start plays the power tone and not another burst.
    EXPECT_EQ(generator.wavMode(), ReaderPowerGenerator::PowerTone);
    // Everything heard after the request: silence, one burst of 1764 frames at 1000 Hz, silence.
    std::size_t first = jack->left.size();
    std::size_t last = 0;
    for (std::size_t i = before; i < jack->left.size(); ++i) {
        if (jack->left[i] == 0) continue;
        first = std::min(first, i);
        last = i;
    }
    // first still equals the size if nothing was heard, and the length below would then mean
    // nothing.
    ASSERT_LT(first, jack->left.size());
    EXPECT_EQ(last - first + 1, static_cast<std::size_t>(ReaderPowerGenerator::kFramesPerBuffer));
    // 1764 frames are 0.04 s, and 1000 Hz for that long changes sign 80 times.
    EXPECT_NEAR(static_cast<double>(signChanges(jack->left, first, last + 1)), 80.0, 2.0);
    // The burst followed the two buffers already queued behind the one playing.
    EXPECT_GE(first - before, static_cast<std::size_t>(ReaderPowerGenerator::kFramesPerBuffer));
    EXPECT_LE(first - before, static_cast<std::size_t>(3 * ReaderPowerGenerator::kFramesPerBuffer));
}

TEST_F(ReaderPowerGeneratorTest, OneDeviceModelPlaysAtThirtyFivePercent) {
    struct Case {
        const char* machine;
        int peak;
    };
    // 32767 * 0.35 is about 11468.4, cut to 11468.
    for (const Case c : {Case{"iPhone3,3", static_cast<int>(32767 * 0.35f)}, Case{"iPhone4,1", 32767}}) {
        SCOPED_TRACE(c.machine);
        vplatform::DeviceInfo::sharedInstance().setMachine(c.machine);
        jack->left.clear();
        ReaderPowerGenerator generator;
        generator.StartQueue(false);
        playFrames(1000);
        EXPECT_EQ(std::abs(jack->left[0]), c.peak);
        generator.StopQueue();
    }
}

TEST_F(ReaderPowerGeneratorTest, ARefusedStartLeavesTheGeneratorStopped) {
    // An inactive session makes the queue refuse to start; the generator logs the status and stays
    // stopped.
    ASSERT_TRUE(session().setActiveError(false));
    vplatform::LogCapture log;
    ReaderPowerGenerator generator;
    generator.StartQueue(false);
    EXPECT_FALSE(generator.isRunning());
    EXPECT_TRUE(log.contains("Error: AudioQueueStart failed (!act)")) << log.joined();
}

TEST_F(ReaderPowerGeneratorTest, TheReceiverCutsCyclesIntoTwentyMillisecondBuffers) {
    // Takes out the recording jack from SetUp to make room for the reader.
    hardware().unplug();
    auto reader = std::make_shared<sim::MagSwipeReader>();
    reader->plugIn();
    // Asks for cycles of 1000 frames, which do not divide into buffers of 882, so the receiver has
    // to carry a remainder from cycle to cycle.
    ASSERT_TRUE(session().setPreferredIOBufferDurationError(1000 / 44100.0));
    session().requestRecordPermission(nullptr);
    Reader_WavBuffer store;
    store.CreateBuffer();
    ReaderSignalReceiver receiver;
    // The receiver is given a pointer to the store. The store is declared first and so outlives
    // it.
    receiver.SetWavBuffer(&store);
    ASSERT_TRUE(receiver.StartRecord());
    EXPECT_EQ(receiver.bufferFrames(), 882);
    EXPECT_EQ(receiver.gate().state(), Reader_GateWaiting);
    // A 2 kHz tone of amplitude 4000 (RMS 2828) opens the gate; one of 300 does not.
    auto tone = [](double amplitude, std::size_t frames) {
        std::vector<std::int16_t> samples(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            samples[i] = static_cast<std::int16_t>(
                amplitude * std::sin(2 * std::numbers::pi * 2000 * static_cast<double>(i) / 44100));
        }
        return samples;
    };
    const auto quiet = tone(300, 882 * 3);
    const auto loud = tone(4000, 882 * 3);
    reader->transmitSamples(quiet);
    reader->transmitSamples(loud);
    // Three buffers take 2646 of the 3000 frames. The other 354 are already loud but wait in an
    // unfinished buffer, so the gate has not seen them.
    hardware().pump(3);  // 3000 frames: three whole buffers of quiet line
    EXPECT_EQ(receiver.gate().state(), Reader_GateWaiting);
    hardware().pump(3);
    EXPECT_EQ(receiver.gate().state(), Reader_GateSignal);
    EXPECT_EQ(receiver.lastGateState(), Reader_GateSignal);
    receiver.StopRecord();
    EXPECT_EQ(hardware().pump(1), 0u);
    // Six cycles bring 6000 frames: six buffers make 5292, and the 708 left over are not stored.
    EXPECT_EQ(store.writePosition(), 882 * 6) << "only whole buffers reach the store";
    store.CircularBuf2Buffer(882 * 6);
    // Index 1 is used because both tones start at 0. The next samples differ clearly, 84 for the
    // quiet tone and 1124 for the loud one.
    EXPECT_EQ(store.buffer()[1], quiet[1]);
    EXPECT_EQ(store.buffer()[882 * 3 + 1], loud[1]);
}

}  // namespace
}  // namespace draviton
