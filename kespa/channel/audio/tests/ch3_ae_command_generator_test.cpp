#include "kespa/channel/audio/ch3_ae_command_generator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/tests/real_time_wait.h"

namespace draviton {
namespace {

using Samples = std::vector<std::int16_t>;

std::int16_t fromBigEndian(std::int16_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 8) | (u << 8)));
}

// Runs one output callback of n frames; returns the frames as native {first, second} pairs.
std::vector<std::pair<std::int16_t, std::int16_t>> play(CH3_AE_CommandGenerator& g, std::uint32_t n,
                                                        std::int16_t prefill = 0) {
    Samples out(2 * n, prefill);
    const CH3_AE_AudioBuffer buffer{2, static_cast<std::uint32_t>(out.size() * 2), out.data()};
    g.playerCallbackHandlerAudioBufferList(n, CH3_AE_AudioBufferList(&buffer, 1));
    std::vector<std::pair<std::int16_t, std::int16_t>> frames;
    for (std::uint32_t i = 0; i < n; ++i)
        frames.emplace_back(fromBigEndian(out[2 * i]), fromBigEndian(out[2 * i + 1]));
    return frames;
}

Samples secondChannel(const std::vector<std::pair<std::int16_t, std::int16_t>>& frames) {
    Samples s;
    for (const auto& f : frames) s.push_back(f.second);
    return s;
}

TEST(CommandGeneratorTest, SymbolCoderAt11025PlaysTheSymbolOfEachBit) {
    CH3_AE_CommandGenerator g;
    g.setCmdOutputFrequency(11025);
    g.setAudioCallbackCode(4);
    const std::uint8_t frame[] = {0x80};
    g.GenerateTone_CommandWavLength(frame, 64);
    Samples expected = {0, -23170, -32768, -23170, 0, 23170, 32767, 23170};
    for (int i = 0; i < 6; ++i) expected.insert(expected.end(), {0, -32768, 0, 32767});
    expected.insert(expected.end(), {0, 0});  // past the waveform
    const auto frames = play(g, 34);
    EXPECT_EQ(secondChannel(frames), expected);
    for (const auto& f : frames) EXPECT_EQ(f.first, f.second) << "C04 plays the waveform on both channels";

    // Square symbols in any other mode: the same types, as square shapes.
    g.GenerateTone_CommandWavLengthMode(frame, 64, 1);
    const auto square = secondChannel(play(g, 8));
    EXPECT_EQ(square, (Samples{-32768, -32768, -32768, -32768, 32767, 32767, 32767, 32767}));
}

TEST(CommandGeneratorTest, ManchesterBitsEndOnTheTruncatedGrid) {
    CH3_AE_CommandGenerator g;  // 3000 bit/s by default
    g.setAudioCallbackCode(3);
    const std::uint8_t frame[] = {0x0F};
    g.GenerateTone_CommandWavLength(frame, 2 * 117);
    const auto played = secondChannel(play(g, 120));
    // A 0 bit is high then low, a 1 bit low then high; each bit changes level in its middle.
    const int ends[] = {14, 29, 44, 58, 73, 88, 102, 117};
    int begin = 0;
    for (int bit = 0; bit < 8; ++bit) {
        SCOPED_TRACE(bit);
        const int end = ends[bit];
        const int mid = begin + (end - begin) / 2;
        const bool one = bit >= 4;
        EXPECT_EQ(played[begin], one ? -32768 : 32767);
        EXPECT_EQ(played[mid - 1], one ? -32768 : 32767);
        EXPECT_EQ(played[mid], one ? 32767 : -32768);
        EXPECT_EQ(played[end - 1], one ? 32767 : -32768);
        begin = end;
    }
    EXPECT_EQ(played[117], 0);
}

TEST(CommandGeneratorTest, TonePairModesReserveTheirLengthPerByte) {
    struct Case {
        int mode;
        std::uint8_t byte;
        int written;   // samples the bits fill
        int reserved;  // samples per byte
    };
    const Case cases[] = {{2, 0xFF, 96, 96}, {2, 0x00, 64, 96}, {3, 0xFF, 128, 128}, {4, 0x00, 384, 576}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        CH3_AE_CommandGenerator g;
        g.setAudioCallbackCode(4);
        const std::uint8_t frame[] = {c.byte, c.byte};
        g.GenerateTone_CommandWavLengthMode(frame, 1, c.mode);  // the mode's own length wins
        EXPECT_EQ(g.wavResultLen2(), 2 * c.reserved);
        const auto wave = g.playingWaveform();
        ASSERT_EQ(static_cast<int>(wave.size()), 2 * c.reserved);
        // The second byte starts right where the first one's symbols ended.
        const auto lastWritten = [&](int from, int to) {
            int last = -1;
            for (int i = from; i < to; ++i) {
                if (wave[i] != 0) last = i;
            }
            return last;
        };
        EXPECT_GE(lastWritten(0, c.written), c.written - 4);
        EXPECT_LE(lastWritten(2 * c.written, 2 * c.reserved), -1) << "what the bits do not fill stays silent";
    }
}

TEST(CommandGeneratorTest, OutputVariantsAndSilence) {
    CH3_AE_CommandGenerator g;
    g.setCmdOutputFrequency(11025);
    const std::uint8_t frame[] = {0x80};

    // An unknown code leaves the output untouched.
    g.setAudioCallbackCode(2);
    g.GenerateTone_CommandWavLength(frame, 64);
    for (const auto& f : play(g, 8, 0x1234))
        EXPECT_EQ(f, std::make_pair(std::int16_t{0x3412}, std::int16_t{0x3412}));

    // C03 plays raw, C05 hard-limits both channels, C06 and C01 hard-limit the first channel only.
    struct Case {
        int code;
        std::pair<std::int16_t, std::int16_t> frame1;  // waveform value -23170
        std::pair<std::int16_t, std::int16_t> frame6;  // waveform value 32767
    };
    const Case cases[] = {
        {3, {-23170, -23170}, {32767, 32767}},
        {5, {-32760, -32760}, {32760, 32760}},
        {6, {-32760, 0}, {32760, 0}},
        {1, {-32760, 0}, {32760, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        g.setAudioCallbackCode(c.code);
        g.GenerateTone_CommandWavLength(frame, 64);
        const auto frames = play(g, 8);
        EXPECT_EQ(frames[1], c.frame1);
        EXPECT_EQ(frames[6], c.frame6);
    }

    // Silence.
    g.setAudioCallbackCode(4);
    g.GenerateTone_PlayZero();
    EXPECT_TRUE(g.isPlayZero());
    EXPECT_EQ(g.wavResultLen1() + g.wavResultLen2(), 0);
    for (const auto& f : play(g, 16, 0x1111)) EXPECT_EQ(f, std::make_pair(std::int16_t{0}, std::int16_t{0}));
}

TEST(CommandGeneratorTest, ANewCommandRestartsAtItsFirstFrameAndBuffersAlternate) {
    CH3_AE_CommandGenerator g;
    g.setCmdOutputFrequency(11025);
    g.setAudioCallbackCode(4);
    const std::uint8_t first[] = {0x00};
    const std::uint8_t second[] = {0x80};
    g.GenerateTone_CommandWavLength(first, 64);
    EXPECT_FALSE(g.isUseWavResult1());
    play(g, 10);
    g.GenerateTone_CommandWavLength(second, 64);
    EXPECT_TRUE(g.isUseWavResult1());
    EXPECT_EQ(g.wavResultLen2(), 64) << "the first waveform waits in the other buffer";
    const auto played = secondChannel(play(g, 4));
    EXPECT_EQ(played, (Samples{0, -23170, -32768, -23170}));
    EXPECT_EQ(g.totalPlayedPackage(), 4);
}

TEST(CommandGeneratorTest, PowerToneRestartsItsPhaseEveryBuffer) {
    CH3_AE_CommandGenerator g;
    g.setAudioCallbackCode(1);
    g.GenerateTone_PlayNonStopPowerFreq();
    const auto a = play(g, 20);
    const auto b = play(g, 20);
    EXPECT_EQ(a, b);
    // 5000 Hz hard-limited: sin(j x 2 pi x 5000 / 44100) > 0 for j = 1 .. 4, < 0 from 5.
    EXPECT_EQ(a[0].second, -32760);
    EXPECT_EQ(a[1].second, 32760);
    EXPECT_EQ(a[4].second, 32760);
    EXPECT_EQ(a[5].second, -32760);
    EXPECT_EQ(a[1].first, 0) << "no command: the first channel is silent";
}

TEST(CommandGeneratorTest, PrefixToneEndsAtItsTimeAndTheSecondToneStartsFromZero) {
    CH3_AE_CommandGenerator g;
    g.setAudioCallbackCode(4);
    g.GenerateTone_FrequencyPlayTimeInSecond1Frequency2PlayTimeInSecond2(9000, 0.8, 5000, 0.1);
    // Positions 2k + 1 below 70560 are frames 0 .. 35279 of the prefix.
    std::vector<std::pair<std::int16_t, std::int16_t>> all;
    for (int i = 0; i < 40; ++i) {
        auto part = play(g, 1024);
        all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_FALSE(g.isPlayPrefixFreq());
    const std::size_t end = 35280;
    EXPECT_EQ(all[end - 1].first, all[end - 1].second);
    EXPECT_EQ(all[end], std::make_pair(std::int16_t{0}, std::int16_t{0}))
        << "the ending frame stays unwritten";
    // The second tone then plays 0.1 s (4410 frames) from its phase zero: sin(0) is not above 0.
    EXPECT_EQ(all[end + 1].second, -32760);
    EXPECT_EQ(all[end + 2].second, 32760);
    EXPECT_NE(all[end + 4410].second, 0);
    EXPECT_EQ(all[end + 4411].second, 0);
}

TEST(CommandGeneratorTest, DecimalToBinary) {
    EXPECT_EQ(CH3_AE_CommandGenerator::decimalToBinary(0), "");
    EXPECT_EQ(CH3_AE_CommandGenerator::decimalToBinary(-3), "");
    EXPECT_EQ(CH3_AE_CommandGenerator::decimalToBinary(6), "110");
    EXPECT_EQ(CH3_AE_CommandGenerator::decimalToBinary(255), "11111111");
}

// The output callback runs on the I/O thread while commands are rendered and silenced on another:
// it must never read a freed or half-written waveform (ASan and TSan builds check the memory).
TEST(CommandGeneratorTest, ClearingWhileTheOutputPlaysNeverExposesFreedMemory) {
    CH3_AE_CommandGenerator g;
    g.setCmdOutputFrequency(11025);
    g.setAudioCallbackCode(4);
    std::atomic<bool> stop{false};
    std::atomic<int> badSamples{0};
    std::atomic<int> callbacks{0};
    std::thread io([&] {
        Samples out(2 * 64);
        const CH3_AE_AudioBuffer buffer{2, static_cast<std::uint32_t>(out.size() * 2), out.data()};
        while (!stop.load()) {
            g.playerCallbackHandlerAudioBufferList(64, CH3_AE_AudioBufferList(&buffer, 1));
            for (std::int16_t s : out) {
                const std::int16_t v = fromBigEndian(s);
                if (v != 0 && v != 32767 && v != -32768 && v != 23170 && v != -23170) ++badSamples;
            }
            ++callbacks;
        }
    });
    std::vector<std::uint8_t> frame(200, 0x5A);
    for (int i = 0; i < 300; ++i) {
        frame[0] = static_cast<std::uint8_t>(i);
        g.GenerateTone_CommandWavLength(frame, static_cast<std::int32_t>(64 * frame.size()));
        if (i % 3 == 0) g.GenerateTone_PlayZero();
        if (i % 7 == 0) g.Clear();
    }
    // Let the I/O thread finish at least one more cycle after the last change.
    const int seen = callbacks.load();
    EXPECT_TRUE(vplatform::testing::realTimeWaitUntil([&] { return callbacks.load() >= seen + 2; }));
    stop.store(true);
    io.join();
    EXPECT_EQ(badSamples.load(), 0);
}

}  // namespace
}  // namespace draviton
