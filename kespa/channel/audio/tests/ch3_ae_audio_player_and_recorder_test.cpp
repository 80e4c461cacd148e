#include "kespa/channel/audio/ch3_ae_audio_player_and_recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <iterator>
#include <vector>

#include "kespa/channel/audio/ch3_ae_recoverwav.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/audio_session.h"
#include "platform/core/log.h"
#include "platform/core/notification_center.h"
#include "platform/store/scoped_test_paths.h"
#include "sim/kespa_audio/kespa_audio_reader.h"

namespace draviton {
namespace {

using namespace vplatform::audio;
using Bytes = vplatform::Bytes;

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vplatform::NotificationCenter::defaultCenter().resetForTesting();
        hardware().resetForTesting();
        hardware().setPumpMode(PumpMode::Manual);
        hardware().setNotificationQueue(nullptr);
        ASSERT_TRUE(session().setCategoryError(AVAudioSessionCategoryPlayAndRecord));
        ASSERT_TRUE(session().setPreferredIOBufferDurationError(512 / 44100.0));
        session().requestRecordPermission(nullptr);
        VolumeView().setValue(0.5f);
        ends = vplatform::ScopedObserver(kNotif_SignalEnd_AE, nullptr, [this](auto&) { ++signalEnds; });
    }
    void TearDown() override {
        ends.reset();
        hardware().resetForTesting();
    }
    static AudioHardware& hardware() { return AudioHardware::shared(); }
    static AudioSession& session() { return AudioSession::sharedInstance(); }

    // Pumps cycles until a packet has been announced or the cycle budget runs out.
    bool pumpUntilSignalEnd(int maxCycles) {
        for (int i = 0; i < maxCycles && signalEnds.load() == 0; ++i) hardware().pump(1);
        return signalEnds.load() > 0;
    }

    std::atomic<int> signalEnds{0};
    vplatform::ScopedObserver ends;
};

// A command frame as the phone sends it: preamble, sync, the frame, one trailing byte.
Bytes commandOnTheWire(const Bytes& frame) {
    Bytes wire(32, 0x00);
    wire.push_back(0x01);
    wire.insert(wire.end(), frame.begin(), frame.end());
    wire.push_back(0x00);
    return wire;
}

struct LoopbackCase {
    double answerRate;
    double amplitude;
    int noise;
    double commandRate = 11025;  // 11025: the symbol coder of families 7 and 13; 3000: Manchester of family 4
    int callbackCode = 4;
};

class LoopbackTest : public EngineTest, public ::testing::WithParamInterface<LoopbackCase> {};

TEST_P(LoopbackTest, TheReaderHearsTheCommandAndTheDecodersReturnItsAnswerExactly) {
    const auto param = GetParam();
    sim::KespaAudioReaderOptions options;
    options.listenBitRate = param.commandRate;
    options.answerBitRate = param.answerRate;
    options.amplitude = param.amplitude;
    options.noise = param.noise;
    auto reader = std::make_shared<sim::KespaAudioReader>(options);
    const Bytes command = {0x50, 0x80, 0x00, 0x02, 0x12, 0x34, 0x9C};
    const Bytes answer = {0x15, 0x00, 0x05, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xA7};
    reader->setResponder([&](const Bytes&) { return std::optional<Bytes>(answer); });
    reader->plugIn();
    ASSERT_TRUE(session().setActiveError(true));

    CH3_AE_CommandGenerator generator;
    generator.setCmdOutputFrequency(param.commandRate);
    generator.setAudioCallbackCode(param.callbackCode);
    CH3_AE_AudioPlayerAndRecorder engine;
    engine.SetCommandGenerator(&generator);
    engine.setDecodeMethod_EndDetectBySlience();
    engine.SetDataRateDataRate2(7350, 4000);
    engine.startPlayerAndRecorder();
    ASSERT_TRUE(engine.isRunning());

    const Bytes wire = commandOnTheWire(command);
    generator.GenerateTone_CommandWavLength(
        wire,
        static_cast<std::int32_t>(static_cast<double>(wire.size()) * 8 * 44100 / param.commandRate) * 2);
    ASSERT_TRUE(pumpUntilSignalEnd(400));

    EXPECT_EQ(engine.getSignalResult(), answer);
    EXPECT_EQ(engine.getSignalFrequency(), param.answerRate);
    EXPECT_TRUE(engine.getSignalResult().empty()) << "one packet per answer";
    const auto heard = reader->heardCommands();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(Bytes(heard[0].begin(), heard[0].begin() + static_cast<long>(command.size())), command);

    engine.stopPlayerAndRecorderAndReset();
    EXPECT_FALSE(engine.isRunning());
    reader->unplug();
}

INSTANTIATE_TEST_SUITE_P(RatesAndLines, LoopbackTest,
                         ::testing::Values(LoopbackCase{7350, 1.0, 0}, LoopbackCase{4000, 1.0, 0},
                                           LoopbackCase{7350, 0.05, 200}, LoopbackCase{4000, 0.05, 200},
                                           LoopbackCase{4000, 1.0, 0, 3000, 3}),
                         [](const auto& test) {
                             return std::to_string(static_cast<int>(test.param.answerRate)) +
                                    (test.param.noise ? "_Weak_Noisy" : "_Clean") + "_After" +
                                    std::to_string(static_cast<int>(test.param.commandRate));
                         });

// A command rendered while another is still playing cuts it off: the next cycle starts the new
// waveform at its first frame, in whatever phase the old one was. The reader on the line loses the old
// frame and hears the new one whole, wherever the cut falls (in the old preamble, mid-bit, after its
// sync).
TEST_F(EngineTest, TheReaderHearsTheCommandThatCutsOffThePlayingOne) {
    sim::KespaAudioReaderOptions options;
    options.listenBitRate = 3000;
    auto reader = std::make_shared<sim::KespaAudioReader>(options);
    reader->plugIn();
    ASSERT_TRUE(session().setActiveError(true));
    CH3_AE_CommandGenerator generator;
    generator.setCmdOutputFrequency(3000);
    generator.setAudioCallbackCode(5);
    CH3_AE_AudioPlayerAndRecorder engine;
    engine.SetCommandGenerator(&generator);
    engine.startPlayerAndRecorder();
    ASSERT_TRUE(engine.isRunning());
    const auto play = [&](const Bytes& frame) {
        const Bytes wire = commandOnTheWire(frame);
        generator.GenerateTone_CommandWavLength(
            wire, static_cast<std::int32_t>(static_cast<double>(wire.size()) * 8 * 44100 / 3000) * 2);
    };
    const Bytes cutOff = {0x10, 0x00, 0x00, 0x00, 0x00, 0x07};
    const Bytes next = {0x10, 0x00, 0x00, 0x00, 0x06, 0x82, 0x00, 0x00, 0x00, 0x00, 0xC6, 0x5A};
    // A cycle is 512 frames, 34.8 bits at 3000 bit/s: each cut lands at another phase of a bit.
    for (const int cycles : {1, 2, 3, 5, 9}) {
        SCOPED_TRACE(cycles);
        const std::size_t before = reader->heardCommands().size();
        play(cutOff);
        for (int i = 0; i < cycles; ++i) hardware().pump(1);
        play(next);
        for (int i = 0; i < 40 && reader->heardCommands().size() == before; ++i) hardware().pump(1);
        const auto heard = reader->heardCommands();
        ASSERT_EQ(heard.size(), before + 1);
        ASSERT_GE(heard.back().size(), next.size());
        EXPECT_EQ(Bytes(heard.back().begin(), heard.back().begin() + static_cast<long>(next.size())), next);
    }
    engine.stopPlayerAndRecorderAndReset();
    reader->unplug();
}

// The hardware's own real-time thread runs the cycles while this thread renders the command and
// reads the answer: the generator, the decoders' queue and the notification cross threads.
TEST_F(EngineTest, LoopbackWithTheHardwarePumpingInRealTime) {
    auto reader = std::make_shared<sim::KespaAudioReader>();
    const Bytes answer = {0xF1, 0x00, 0x3C};
    reader->setResponder([&](const Bytes&) { return std::optional<Bytes>(answer); });
    reader->plugIn();
    ASSERT_TRUE(session().setActiveError(true));

    std::promise<void> announced;
    std::atomic<bool> once{false};
    vplatform::ScopedObserver end(kNotif_SignalEnd_AE, nullptr, [&](auto&) {
        if (!once.exchange(true)) announced.set_value();
    });
    CH3_AE_CommandGenerator generator;
    generator.setCmdOutputFrequency(11025);
    generator.setAudioCallbackCode(3);
    CH3_AE_AudioPlayerAndRecorder engine;
    engine.SetCommandGenerator(&generator);
    engine.setDecodeMethod_EndDetectBySlience();
    engine.SetDataRateDataRate2(7350, 4000);
    hardware().setPumpMode(PumpMode::RealTime);
    engine.startPlayerAndRecorder();
    ASSERT_TRUE(engine.isRunning());

    const Bytes wire = commandOnTheWire({0x30, 0x00, 0x00, 0x00, 0x00});
    generator.GenerateTone_CommandWavLength(wire, static_cast<std::int32_t>(wire.size() * 8 * 4) * 2);
    ASSERT_EQ(announced.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(engine.getSignalResult(), answer);
    generator.GenerateTone_PlayZero();
    engine.stopPlayerAndRecorderAndReset();
    reader->unplug();
}

// One render cycle driven directly with what the reader would put on the microphone line.
std::vector<std::int16_t> answerSamples(const Bytes& frame, double rate) {
    sim::KespaAudioReaderOptions options;
    options.answerBitRate = rate;
    auto samples = sim::KespaAudioReader::renderAnswer(frame, options);
    samples.resize(samples.size() + 600, 0);
    return samples;
}

// The emulated reader's line, read back by its own listening side: preamble, sync, frame and filler
// at every rate it answers at, with Manchester edges where the line format puts them.
TEST(EmulatedReaderLine, RendersTheFrameAsManchesterBehindItsSync) {
    for (const double rate : {7350.0, 4000.0, 3000.0}) {
        SCOPED_TRACE(rate);
        sim::KespaAudioReaderOptions options;
        options.answerBitRate = rate;
        const Bytes frame = {0x15, 0x00, 0x02, 0xA5, 0xFF, 0x00};
        const auto line = sim::KespaAudioReader::renderAnswer(frame, options);
        EXPECT_NEAR(static_cast<double>(line.size()), (16 + 1 + 6 + 1) * 8 * 44100 / rate, 1.0);
        Bytes expected = frame;
        expected.push_back(0x00);  // the trailing filler byte
        EXPECT_EQ(sim::KespaAudioReader::decodeCommand(line, rate), expected);
        // The first bit is a 0: high, then low from the middle of the bit on.
        const auto half = static_cast<std::size_t>(std::llround(44100 / rate / 2));
        EXPECT_GT(line[0], 0);
        EXPECT_LT(line[half], 0);
    }
}

TEST_F(EngineTest, BothDecodersDeliverTheFirstDecoderComesFirst) {
    CH3_AE_AudioPlayerAndRecorder engine;
    engine.setDecodeMethod_EndDetectBySlience();
    engine.SetDataRateDataRate2(7350, 7350.5);  // the same bit rate, told apart by the rate reported
    auto samples = answerSamples({0x20, 0x01, 0x00, 0x7E}, 7350);
    std::vector<std::int16_t> output(2 * samples.size());
    // Without a unit the cycle touches nothing.
    EXPECT_EQ(engine.playAndRecord(static_cast<std::uint32_t>(samples.size()), samples.data(), output.data()),
              0);
    EXPECT_EQ(signalEnds.load(), 0);

    ASSERT_TRUE(session().setActiveError(true));
    engine.startPlayerAndRecorder();
    ASSERT_TRUE(engine.isRunning());
    hardware().setPumpMode(PumpMode::Manual);
    EXPECT_EQ(engine.playAndRecord(static_cast<std::uint32_t>(samples.size()), samples.data(), output.data()),
              0);
    EXPECT_EQ(signalEnds.load(), 2);
    EXPECT_EQ(engine.getSignalResult(), (Bytes{0x20, 0x01, 0x00, 0x7E}));
    EXPECT_EQ(engine.getSignalFrequency(), 7350);
    EXPECT_EQ(engine.getSignalResult(), (Bytes{0x20, 0x01, 0x00, 0x7E}));
    EXPECT_EQ(engine.getSignalFrequency(), 7350.5);
    EXPECT_TRUE(engine.getSignalResult().empty());
}

TEST_F(EngineTest, WithOneRateTheSecondDecoderHearsNothing) {
    ASSERT_TRUE(session().setActiveError(true));
    CH3_AE_AudioPlayerAndRecorder engine;
    engine.setDecodeMethod_EndDetectBySlience();
    // The second decoder was set to the answer's rate before; one rate alone switches it off.
    engine.SetDataRateDataRate2(4000, 7350);
    engine.startPlayerAndRecorder();
    auto samples = answerSamples({0x20, 0x02}, 7350);
    std::vector<std::int16_t> output(2 * samples.size());
    const std::vector<std::int16_t> quiet(64, 0);
    engine.playAndRecord(64, quiet.data(), output.data());  // the decoders take their rates
    engine.SetDataRate(4000);
    engine.playAndRecord(static_cast<std::uint32_t>(samples.size()), samples.data(), output.data());
    EXPECT_EQ(engine.decoderController2().inputDataRate(), -1.0);
    EXPECT_EQ(signalEnds.load(), 0) << "the 7350 bit/s answer reaches no running decoder at that rate";
    EXPECT_TRUE(engine.getSignalResult().empty());
}

TEST_F(EngineTest, ARenderFailureSkipsDecodingAndGeneration) {
    vplatform::LogCapture log;
    ASSERT_TRUE(session().setActiveError(true));
    CH3_AE_CommandGenerator generator;
    generator.setAudioCallbackCode(4);
    generator.GenerateTone_PlayNonStopPowerFreq();
    CH3_AE_AudioPlayerAndRecorder engine;
    engine.SetCommandGenerator(&generator);
    engine.startPlayerAndRecorder();
    std::vector<std::int16_t> output(64, 7);
    EXPECT_NE(engine.playAndRecord(32, nullptr, output.data()), 0);
    EXPECT_TRUE(log.contains("AELog_Audio_AUR: -50"));
    EXPECT_EQ(output, std::vector<std::int16_t>(64, 7));
}

TEST_F(EngineTest, AFailedStartRewritesTheRecoverySoundAndCyclesTheSession) {
    vplatform::ScopedTestPaths paths;
    vplatform::LogCapture log;
    {
        std::ofstream old(CH3_AE_Recoverwav::path(), std::ios::binary);
        old << "an older, shorter file";
    }
    // The session is inactive: the unit cannot start.
    CH3_AE_AudioPlayerAndRecorder engine;
    engine.startPlayerAndRecorder();
    EXPECT_FALSE(engine.isRunning());
    EXPECT_TRUE(log.contains("AudioLog - Error 7"));
    EXPECT_TRUE(session().isActive()) << "deactivated and activated again for the next start";

    std::ifstream in(CH3_AE_Recoverwav::path(), std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(file.size(), CH3_AE_Recoverwav::kClipSize);
    struct stat st {};
    ASSERT_EQ(::stat(CH3_AE_Recoverwav::path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the owner's alone, as every file of the SDK";
    EXPECT_EQ(file, CH3_AE_Recoverwav::clip());

    // The clip: an ID3v2 tag, then 117 MPEG-1 Layer III frames, 128 kbit/s, 44100 Hz, mono.
    ASSERT_EQ(std::string(file.begin(), file.begin() + 3), "ID3");
    std::size_t at = 10 + ((file[6] << 21) | (file[7] << 14) | (file[8] << 7) | file[9]);
    int frames = 0;
    while (at + 4 <= file.size()) {
        ASSERT_EQ(file[at], 0xFF);
        ASSERT_EQ(file[at + 1], 0xFB) << "MPEG-1 Layer III without CRC";
        ASSERT_EQ(file[at + 2] & 0xFC, 0x90) << "128 kbit/s at 44100 Hz";
        ASSERT_EQ(file[at + 3] & 0xC0, 0xC0) << "one channel";
        at += 417 + ((file[at + 2] >> 1) & 1);
        ++frames;
    }
    EXPECT_EQ(at, file.size());
    EXPECT_EQ(frames, 117);
}

TEST_F(EngineTest, RestartingDisposesOfTheRunningUnit) {
    ASSERT_TRUE(session().setActiveError(true));
    CH3_AE_AudioPlayerAndRecorder engine;
    engine.startPlayerAndRecorder();
    engine.startPlayerAndRecorder();
    ASSERT_TRUE(engine.isRunning());
    // Only one unit is registered with the hardware: deactivating stops it, and nothing else runs.
    engine.stopPlayerAndRecorderAndReset();
    EXPECT_EQ(hardware().pump(1), 0u);
}

}  // namespace
}  // namespace draviton
