#include "magreader/reader_manchester_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sim/magreader/mag_swipe_reader.h"

namespace draviton {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every packet the decoder finishes over `samples`, fetched as soon as it is ready.
std::vector<Bytes> decodeAll(const std::vector<std::int16_t>& samples, unsigned rate = 44100,
                             int dataRate = 1) {
    Reader_ManchesterRealTimeDecoder decoder(rate);
    decoder.SetDataRate(dataRate);
    std::vector<Bytes> packets;
    Bytes buffer(Reader_ManchesterState::kBufferSize);
    for (std::int16_t s : samples) {
        if (!decoder.InputSample(s)) continue;
        const int n = decoder.GetPacket(buffer.data(), static_cast<int>(buffer.size()));
        packets.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    return packets;
}

Bytes randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

TEST(ReaderManchesterDecoderTest, CleanStreamsDecodeToTheirBytes) {
    struct Case {
        const char* name;
        Bytes bytes;
        int amplitude;
    };
    const std::vector<Case> cases = {
        {"zeros", Bytes(20, 0x00), 16000},
        {"ones", Bytes(20, 0xFF), 16000},
        {"alternating bits", Bytes(20, 0xAA), 16000},
        {"alternating pairs", Bytes(20, 0x33), 16000},
        {"KSN packet", sim::magKsnPacket({0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x01}),
         16000},
        {"card packet", sim::magCardPacket({}), 16000},
        {"random, quiet line", randomBytes(170, 1), 3000},
        {"random, full scale", randomBytes(170, 2), 32767},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::MagSignalOptions options;
        options.amplitude = c.amplitude;
        const auto packets = decodeAll(sim::renderMagSignal(c.bytes, options));
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0], c.bytes);
    }
}

TEST(ReaderManchesterDecoderTest, NoiseOnTheLineStillDecodes) {
    const Bytes bytes = sim::magCardPacket({});
    for (int noise : {500, 2000, 4000}) {
        SCOPED_TRACE(noise);
        sim::MagSignalOptions options;
        options.noise = noise;
        options.seed = static_cast<std::uint32_t>(noise);
        const auto packets = decodeAll(sim::renderMagSignal(bytes, options));
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(packets.back(), bytes);
    }
}

TEST(ReaderManchesterDecoderTest, OneAndTwoSampleSpikesMakeNoEdge) {
    // Unfiltered (48000 samples/s), so each spike reaches the slicer exactly as wide as it is.
    const Bytes bytes = randomBytes(60, 9);
    sim::MagSignalOptions options;
    options.sampleRate = 48000;
    struct Case {
        int width;
        int every;
        bool decodes;
    };
    // Spikes next to a real level change only move that change; three samples make edges.
    for (const Case c : {Case{1, 5, true}, Case{1, 9, true}, Case{1, 13, true}, Case{2, 7, true},
                         Case{2, 13, true}, Case{2, 23, true}, Case{3, 13, false}, Case{3, 29, false}}) {
        SCOPED_TRACE(::testing::Message() << c.width << " samples every " << c.every);
        options.spikeWidth = c.width;
        options.spikeEvery = c.every;
        const auto packets = decodeAll(sim::renderMagSignal(bytes, options), 48000);
        const bool whole = packets.size() == 1 && packets[0] == bytes;
        EXPECT_EQ(whole, c.decodes);
    }
}

TEST(ReaderManchesterDecoderTest, AQuietLineEndsThePacketAfterAboutNinetySamples) {
    const Bytes bytes = randomBytes(12, 4);
    sim::MagSignalOptions options;
    options.tailSilence = 0;
    auto line = sim::renderMagSignal(bytes, options);
    // The line holds its last level: no further edge.
    const std::int16_t last = line.back();
    Reader_ManchesterRealTimeDecoder decoder;
    decoder.SetDataRate(Reader_ManchesterDataRate2000);
    for (std::int16_t s : line) ASSERT_FALSE(decoder.InputSample(s));
    ASSERT_EQ(decoder.GetState(), Reader_ManchesterStateData);
    int quiet = 0;
    while (!decoder.InputSample(last)) {
        ASSERT_LT(++quiet, 200);
    }
    // 89 samples past the last edge (4 bits at 22.05 samples a bit), seen through the analysis lag
    // of 10 samples and the low-pass filter's delay.
    EXPECT_GE(quiet, 89);
    EXPECT_LE(quiet, 89 + Reader_ManchesterRealTimeDecoder::kAnalysisLag + 8);
    Bytes packet(100);
    ASSERT_EQ(decoder.GetPacket(packet.data(), 100), 12);
    packet.resize(12);
    EXPECT_EQ(packet, bytes);
    EXPECT_EQ(decoder.GetState(), Reader_ManchesterStateSearching);
}

TEST(ReaderManchesterDecoderTest, PacketsAreCutAt2047Bytes) {
    const Bytes bytes = randomBytes(2100, 6);
    const auto packets = decodeAll(sim::renderMagSignal(bytes, {}));
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_EQ(packets[0].size(), 2047u);
    EXPECT_TRUE(std::equal(packets[0].begin(), packets[0].end(), bytes.begin()));
}

TEST(ReaderManchesterDecoderTest, AnUnfetchedPacketIsDroppedByTheNextPreamble) {
    const Bytes first = randomBytes(10, 7);
    const Bytes second = randomBytes(10, 8);
    auto line = sim::renderMagSignal(first, {});
    const auto more = sim::renderMagSignal(second, {});
    line.insert(line.end(), more.begin(), more.end());
    Reader_ManchesterRealTimeDecoder decoder;
    decoder.SetDataRate(Reader_ManchesterDataRate2000);
    bool readyOnce = false;
    for (std::int16_t s : line) readyOnce = decoder.InputSample(s) || readyOnce;
    ASSERT_TRUE(readyOnce);
    Bytes packet(2048);
    const int n = decoder.GetPacket(packet.data(), 2048);
    packet.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(packet, second);
}

TEST(ReaderManchesterStateTest, ASecondPacketBeforeTheFirstWasFetchedIsDropped) {
    Reader_ManchesterState state;
    auto sendByte = [&](std::uint8_t byte) {
        for (int b = 7; b >= 0; --b) state.ReciveBit((byte >> b) & 1);
    };
    state.ChangeState(Reader_ManchesterStatePreamble);
    state.ChangeState(Reader_ManchesterStateData);
    sendByte(0xA1);
    sendByte(0xB2);
    state.ReciveBit(1);  // a partial byte is not counted
    state.ChangeState(Reader_ManchesterStateSearching);
    ASSERT_TRUE(state.isPacketReady());

    state.ChangeState(Reader_ManchesterStateData);
    sendByte(0xC3);
    state.ChangeState(Reader_ManchesterStateSearching);

    std::uint8_t packet[4] = {};
    ASSERT_EQ(state.GetPacket(packet, 4), 2);
    EXPECT_EQ(packet[0], 0xA1);
    EXPECT_EQ(packet[1], 0xB2);
    EXPECT_FALSE(state.isPacketReady());
    EXPECT_EQ(state.GetPacket(packet, 1), 1) << "capacity bounds the copy";
}

TEST(ReaderManchesterStateTest, BitPackingStopsCountingAt2047Bytes) {
    Reader_ManchesterState state;
    state.ChangeState(Reader_ManchesterStatePreamble);
    state.ChangeState(Reader_ManchesterStateData);
    for (int i = 0; i < 2050 * 8; ++i) state.ReciveBit(i % 3 == 0 ? 1 : 0);
    EXPECT_EQ(state.byteCount(), 2047);
    state.ChangeState(Reader_ManchesterStateSearching);
    std::vector<std::uint8_t> packet(4096);
    EXPECT_EQ(state.GetPacket(packet.data(), 4096), 2047);
}

TEST(ReaderManchesterDecoderTest, DataRatesAndVersion) {
    EXPECT_STREQ(Reader_ManchesterRealTimeDecoder::getVersion(), "1.0.4");
    const Bytes bytes = randomBytes(30, 10);
    struct Case {
        int rate;
        double bitRate;
    };
    for (const Case c : {Case{0, 1000}, Case{1, 2000}, Case{3, 4000}, Case{-1, 4000}, Case{10, 4000}}) {
        SCOPED_TRACE(c.rate);
        sim::MagSignalOptions options;
        options.bitRate = c.bitRate;
        options.preambleBits = 60;
        const auto packets = decodeAll(sim::renderMagSignal(bytes, options), 44100, c.rate);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0], bytes);
    }
}

// A line of full-scale levels that change after each of `intervals` samples, then holds. At 44000
// samples/s the decoder slices unfiltered samples, so each interval reaches the edge timing exactly;
// at 2000 bit/s a bit is K = 22 samples.
constexpr unsigned kExactRate = 44000;
constexpr int kExactK = 22;

std::vector<std::int16_t> levelsOf(const std::vector<int>& intervals, int hold = 200) {
    std::vector<std::int16_t> line;
    std::int16_t level = 20000;
    for (int n : intervals) {
        line.insert(line.end(), static_cast<std::size_t>(n), level);
        level = static_cast<std::int16_t>(-level);
    }
    line.insert(line.end(), static_cast<std::size_t>(hold), level);
    return line;
}

// A preamble of half-bit intervals (the last `tail` of them replaced), then the start transition:
// a half bit followed by a full one.
std::vector<int> preambleThenStart(const std::vector<int>& tail = {}) {
    std::vector<int> intervals(64, kExactK / 2);
    std::copy(tail.begin(), tail.end(), intervals.end() - static_cast<std::ptrdiff_t>(tail.size()));
    intervals.push_back(kExactK / 2);
    intervals.push_back(kExactK);
    return intervals;
}

TEST(ReaderManchesterDecoderTest, DataIntervalsAreJudgedWithTheHalfBitBeforeThem) {
    // After the start transition the current bit is 1; a full-bit interval toggles it, a half-bit one
    // stores it unchanged and the next edge only closes the pair.
    struct Case {
        const char* name;
        std::vector<int> data;
        std::uint8_t byte;
    };
    const int k = kExactK;
    const std::vector<Case> cases = {
        {"all full bits", {k, k, k, k, k, k, k, k}, 0x55},
        {"after a full bit, 0.8 K is a full bit (L = 1.8 K)", {k, 18, k, k, k, k, k, k}, 0x55},
        {"after a full bit, 0.77 K is a full bit", {k, 17, k, k, k, k, k, k}, 0x55},
        {"after a full bit, 0.73 K is a half bit", {k, 16, 6, k, k, k, k, k, k}, 0x2A},
        {"after a full bit, 0.7 K is a half bit (L = 1.7 K)", {k, 15, 7, k, k, k, k, k, k}, 0x2A},
        // L = 11 + 20 + 11: the first half of the pair counts, so 20 samples make a full bit; without
        // it L would be 1.4 K, a half bit.
        {"after a pair of halves, 0.9 K is a full bit", {k, 11, 11, 20, k, k, k, k, k}, 0x2A},
        {"pairs of halves repeat the bit", {k, 11, 11, 11, 11, 11, 11, k, 11, 11, k, k}, 0x0D},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> intervals = preambleThenStart();
        intervals.insert(intervals.end(), c.data.begin(), c.data.end());
        const auto packets = decodeAll(levelsOf(intervals), kExactRate);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0], Bytes{c.byte});
    }
}

TEST(ReaderManchesterDecoderTest, PreambleIntervalsOutsideTheirWindowKeepTheDataFromStarting) {
    // A pair of preamble intervals still adds up to one bit, but an interval outside 7 to 24 samples
    // enters the preamble ring as 9999 and pushes the mean out of the start window.
    struct Case {
        const char* name;
        std::vector<int> tail;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"all half bits", {}, true},
        {"7 then 15 samples", {7, 15}, true},
        {"6 then 16 samples", {6, 16}, false},
        {"6 then 16 samples, 48 good intervals later",
         {6, 16, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11},
         false},
    };
    const std::vector<int> data = {kExactK, kExactK, kExactK, kExactK, kExactK, kExactK, kExactK, kExactK};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> intervals = preambleThenStart(c.tail);
        intervals.insert(intervals.end(), data.begin(), data.end());
        const auto packets = decodeAll(levelsOf(intervals), kExactRate);
        if (c.starts) {
            ASSERT_EQ(packets.size(), 1u);
            EXPECT_EQ(packets[0], Bytes{0x55});
        } else {
            EXPECT_TRUE(packets.empty());
        }
    }
    // The same outlier followed by a full ring of good intervals is forgotten.
    std::vector<int> intervals(20, kExactK / 2);
    intervals.insert(intervals.end(), {6, 16});
    const auto recovered = preambleThenStart();
    intervals.insert(intervals.end(), recovered.begin(), recovered.end());
    intervals.insert(intervals.end(), data.begin(), data.end());
    const auto packets = decodeAll(levelsOf(intervals), kExactRate);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], Bytes{0x55});
}

TEST(ReaderManchesterDecoderTest, ThresholdsFollowHalfTheRecentPeaksAndResetWhenTheSignalIsLost) {
    Reader_ManchesterRealTimeDecoder decoder(kExactRate);
    decoder.SetDataRate(Reader_ManchesterDataRate2000);
    EXPECT_EQ(decoder.positiveThreshold(), 300);
    EXPECT_EQ(decoder.negativeThreshold(), -300);
    std::vector<int> intervals = preambleThenStart();
    intervals.push_back(kExactK);
    const auto line = levelsOf(intervals, 0);
    for (std::int16_t s : line) decoder.InputSample(s);
    ASSERT_EQ(decoder.GetState(), Reader_ManchesterStateData);
    // Every one of the 24 peaks in each ring is the full level of 20000: half their mean.
    EXPECT_EQ(decoder.positiveThreshold(), 10000);
    EXPECT_EQ(decoder.negativeThreshold(), -10000);
    for (int i = 0; i < 4 * kExactK + 2 * Reader_ManchesterRealTimeDecoder::kAnalysisLag; ++i)
        decoder.InputSample(line.back());
    EXPECT_EQ(decoder.GetState(), Reader_ManchesterStateSearching);
    EXPECT_EQ(decoder.positiveThreshold(), 300);
    EXPECT_EQ(decoder.negativeThreshold(), -300);
}

TEST(ReaderManchesterDecoderTest, ArbitrarySamplesNeverOverrunThePacket) {
    std::mt19937 random(12);
    Reader_ManchesterRealTimeDecoder decoder;
    decoder.SetDataRate(Reader_ManchesterDataRate2000);
    std::uint8_t packet[2048];
    for (int i = 0; i < 400000; ++i) {
        const auto s =
            static_cast<std::int16_t>(random() % 3 == 0 ? (random() % 2 ? 20000 : -20000) : random());
        if (decoder.InputSample(s)) {
            ASSERT_LE(decoder.GetPacket(packet, 2048), 2047);
        }
    }
}

}  // namespace
}  // namespace draviton
