#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "kespa/channel/audio/ch3_ae_decoder_controller.h"
#include "kespa/channel/audio/ch3_ae_manchester_real_time_decoder.h"
#include "platform/core/log.h"
#include "platform/core/notification_center.h"
#include "sim/kespa_audio/kespa_audio_reader.h"

namespace draviton {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Drives a decoder with a square wave whose level flips after every run; the first run starts the
// signal, so the first edge only marks a time and the interval of each later edge is the run before it.
struct Feeder {
    CH3_AE_ManchesterRealTimeDecoder& decoder;
    std::int16_t level = 12000;
    int packetsReady = 0;
    int highestState = 0;

    std::vector<Bytes> packets = {};  // fetched as soon as ready, as the controller does

    void sample(std::int16_t value) {
        if (decoder.InputSample(value)) {
            std::uint8_t out[CH3_AE_ManchesterState::kBufferSize];
            const int n = decoder.GetPacket(out, sizeof out);
            packets.emplace_back(out, out + n);
            ++packetsReady;
        }
        highestState = std::max(highestState, decoder.GetState());
    }
    void run(int samples) {
        for (int i = 0; i < samples; ++i) sample(level);
        level = static_cast<std::int16_t>(-level);
    }
    // Edges are examined ten samples late: lengthen the last run so every edge fed so far is seen.
    void settle() {
        for (int i = 0; i < 12; ++i) sample(static_cast<std::int16_t>(-level));
    }
    void runs(const std::vector<int>& lengths) {
        for (int n : lengths) run(n);
    }
    void runs(int count, int length) {
        for (int i = 0; i < count; ++i) run(length);
    }
    void silence(int samples) {
        for (int i = 0; i < samples; ++i) sample(0);
    }
};

// Manchester runs of a byte sequence after the sync bit (previous bit 1): equal bits give two half-bit
// runs, a change one full-bit run that merges the two halves around the boundary.
std::vector<int> manchesterRuns(const Bytes& bytes, int half) {
    std::vector<int> levels;  // one entry per half bit: 1 high, 0 low
    levels.push_back(0);      // the sync bit's second half is high for a 1, so its first half is low...
    levels.push_back(1);      // ...and the run structure starts from there
    for (std::uint8_t byte : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            const int b = (byte >> bit) & 1;
            levels.push_back(b ? 0 : 1);
            levels.push_back(b ? 1 : 0);
        }
    }
    std::vector<int> runs;
    int length = 0;
    for (std::size_t i = 1; i < levels.size(); ++i) {
        length += half;
        if (i + 1 == levels.size() || levels[i + 1] != levels[i]) {
            runs.push_back(length);
            length = 0;
        }
    }
    return runs;
}

class ManchesterDecoderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        decoder.SetDataRate(7350);  // S = 6
        decoder.SetEndDetectingMethod(CH3_AE_ManchesterState::EndBySilence);
    }
    // A preamble of half-bit runs long enough to be accepted even though the filter, switched on when
    // the preamble begins, delays the edges once; then the sync run.
    void preambleAndSync() {
        feeder.runs(kLeadIn, 3);
        feeder.run(6);
    }
    static constexpr int kLeadIn = 120;
    Bytes packet() {
        std::uint8_t out[CH3_AE_DecoderController::kResultCapacity];
        const int n = decoder.GetPacket(out, sizeof out);
        return Bytes(out, out + n);
    }

    CH3_AE_ManchesterRealTimeDecoder decoder;
    Feeder feeder{decoder};
};

TEST(ManchesterPreambleTest, DataStartsOnlyAfterFortyEightAcceptedPreambleEdges) {
    for (const int accepted : {48, 47}) {
        SCOPED_TRACE(accepted);
        CH3_AE_ManchesterRealTimeDecoder d;
        d.SetDataRate(7350);
        d.startBatchMode(1);  // the filter then runs while idle too, so entering the preamble shifts no edge
        Feeder f{d};
        // Feed half-bit runs until the edge that begins the last run is the one that entered the
        // preamble (a settled copy shows it; the filter's start-up delays the first few edges).
        for (int guard = 0;; ++guard) {
            ASSERT_LT(guard, 40);
            f.run(3);
            CH3_AE_ManchesterRealTimeDecoder probe = d;
            Feeder probeFeeder{probe, f.level};
            probeFeeder.settle();
            if (probe.GetState() == CH3_AE_ManchesterState::Preamble) break;
        }
        // Each further half-bit run ends with an accepted preamble edge; the full-bit run ends with the
        // synchronising one.
        f.runs(accepted - 1, 3);
        f.run(6);
        f.run(3);
        f.settle();
        EXPECT_EQ(d.GetState(), accepted == 48 ? CH3_AE_ManchesterState::Data : CH3_AE_ManchesterState::Idle);
    }
}

TEST_F(ManchesterDecoderTest, IntervalPatternsDecideBitsRelativeToThePreviousBit) {
    // After the sync the previous bit is 1; six further equal bits (runs of 3) complete the byte.
    struct Case {
        std::vector<int> pattern;
        std::uint8_t byte;
        const char* rule;
    };
    const Case cases[] = {
        {{3, 3, 3, 3}, 0xFF, "two halves twice: same, same"},
        {{3, 3, 6}, 0x80, "two halves then a full bit: same, change"},
        {{6, 3, 3}, 0x00, "a full bit then two halves: change, same"},
        {{6, 6}, 0x7F, "two full bits: change, change"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        CH3_AE_ManchesterRealTimeDecoder d;
        d.SetDataRate(7350);
        d.SetEndDetectingMethod(CH3_AE_ManchesterState::EndBySilence);
        Feeder f{d};
        f.runs(kLeadIn, 3);
        f.run(6);
        f.runs(c.pattern);
        f.runs(12 + 8, 3);  // the byte's last six bits, then filler the decoder never decides
        f.silence(60);
        ASSERT_EQ(f.packetsReady > 0, true);
        std::uint8_t out[8];
        ASSERT_EQ(d.GetPacket(out, sizeof out), 1) << "the partial second byte is dropped";
        EXPECT_EQ(out[0], c.byte);
    }
}

TEST_F(ManchesterDecoderTest, EndingBySilenceDeliversTheCompleteBytes) {
    const Bytes frame = {0x15, 0x00, 0x02, 0xA5, 0x3C, 0xFF, 0x00, 0x81};
    preambleAndSync();
    feeder.runs(manchesterRuns(frame, 3));
    feeder.runs(9, 3);  // five filler bits: undecided or a partial byte
    feeder.silence(60);
    EXPECT_EQ(decoder.GetState(), CH3_AE_ManchesterState::Idle);
    EXPECT_EQ(packet(), frame);
}

TEST_F(ManchesterDecoderTest, EndingByLengthFollowsTheTypeByte) {
    struct Case {
        Bytes bytes;
        Bytes packet;
        const char* what;
    };
    const Bytes fiftyFive = {0x55, 0x01, 0x05, 0x00, 0x10, 0x20, 1, 2, 3, 4, 5};
    Bytes fiftyFiveAndMore = fiftyFive;
    fiftyFiveAndMore.insert(fiftyFiveAndMore.end(), {0xEE, 0xEE});
    const Case cases[] = {
        {fiftyFiveAndMore, fiftyFive, "0x55: six header bytes and the length in bytes 2 and 3"},
        {{0x16, 0x02, 0x00, 0x99, 0xAA, 0xBB, 0xCC},
         {0x16, 0x02, 0x00, 0x99, 0xAA, 0xBB},
         "0x16: four and bytes 1, 2"},
        {{0x1B, 0x02, 0x00, 0x99, 0xAA, 0xBB}, {}, "0x1B is not a reader frame: dropped"},
        {{0xF1, 0x03, 0x10, 0x20, 0x30, 0x40, 0xEE},
         {0xF1, 0x03, 0x10, 0x20, 0x30, 0x40},
         "0xF1: three header bytes and the length in byte 1 alone"},
        {{0xF2, 0x03, 0x10, 0x20, 0x30, 0x40, 0x50, 0xEE},
         {0xF2, 0x03, 0x10, 0x20, 0x30, 0x40, 0x50},
         "0xF2: four header bytes and the length in byte 1 alone"},
        {{0x20, 0x01, 0x00, 0x99, 0xAA, 0xEE}, {0x20, 0x01, 0x00, 0x99, 0xAA}, "0x20: as 0x15 to 0x19"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CH3_AE_ManchesterRealTimeDecoder d;
        d.SetDataRate(7350);
        d.SetEndDetectingMethod(CH3_AE_ManchesterState::EndByLength);
        Feeder f{d};
        f.runs(kLeadIn, 3);
        f.run(6);
        Bytes bytes = c.bytes;
        bytes.insert(bytes.end(), {0x00, 0x00});
        int readyAt = -1;
        const auto runs = manchesterRuns(bytes, 3);
        for (std::size_t i = 0; i < runs.size() && readyAt < 0; ++i) {
            f.run(runs[i]);
            if (f.packetsReady > 0) readyAt = static_cast<int>(i);
        }
        f.silence(60);
        EXPECT_EQ(d.highThreshold(), 300) << "ending by length keeps the fixed thresholds";
        EXPECT_EQ(d.lowThreshold(), -300);
        std::uint8_t out[64];
        const int n = d.GetPacket(out, sizeof out);
        EXPECT_EQ(Bytes(out, out + n), c.packet);
        EXPECT_EQ(readyAt >= 0, !c.packet.empty());
    }
}

TEST(ManchesterBatchTest, BatchModeLetsLaterPacketsStartWithoutTheLongPreamble) {
    // Packets at 7350 bit/s ending by silence: the first with a full preamble, the next two with only a
    // few half bits before the sync. Batch mode k lets k - 1 such packets through (each data start,
    // the first included, uses up one count).
    struct Case {
        int batch;
        int packets;
    };
    for (const auto& c : {Case{0, 1}, Case{2, 2}, Case{3, 3}}) {
        SCOPED_TRACE(c.batch);
        CH3_AE_ManchesterRealTimeDecoder d;
        d.SetDataRate(7350);
        d.SetEndDetectingMethod(CH3_AE_ManchesterState::EndBySilence);
        d.startBatchMode(c.batch);
        Feeder f{d};
        for (int packet = 0; packet < 3; ++packet) {
            f.runs(packet == 0 ? 120 : 14, 3);
            f.run(6);
            f.runs(manchesterRuns({0x42, 0x00}, 3));
            f.silence(60);
        }
        EXPECT_EQ(f.packets, std::vector<Bytes>(static_cast<std::size_t>(c.packets), Bytes{0x42}));
    }
}

TEST(ManchesterStateTest, BitsPackMostSignificantFirstAndAPartialByteIsDropped) {
    CH3_AE_ManchesterState state;
    state.SetEndDetectingMethod(CH3_AE_ManchesterState::EndBySilence);
    state.ChangeState(CH3_AE_ManchesterState::Preamble);
    state.ChangeState(CH3_AE_ManchesterState::Data);
    for (int bit : {1, 0, 1, 1, 0, 0, 1, 0, /* partial */ 1, 1, 2}) state.ReceiveBit(bit);
    EXPECT_EQ(state.writeLength(), 1);
    state.ChangeState(CH3_AE_ManchesterState::Idle);
    ASSERT_TRUE(state.isPacketReady());
    std::uint8_t out[4] = {};
    EXPECT_EQ(state.GetPacket(out, 4), 1);
    EXPECT_EQ(out[0], 0xB2);
    EXPECT_FALSE(state.isPacketReady());
}

// Bytes into the state bit by bit, most significant first.
void receiveBytes(CH3_AE_ManchesterState& state, const Bytes& bytes) {
    for (const std::uint8_t b : bytes)
        for (int bit = 7; bit >= 0; --bit) state.ReceiveBit((b >> bit) & 1);
}

// A packet longer than the buffer keeps its first 2047 bytes; the bytes after them all go to the one
// place left, so nothing is written past the buffer however long the line keeps sending.
TEST(ManchesterStateTest, BytesPastTheBufferOverwriteTheLastOne) {
    CH3_AE_ManchesterState state;
    state.SetEndDetectingMethod(CH3_AE_ManchesterState::EndBySilence);
    state.ChangeState(CH3_AE_ManchesterState::Preamble);
    state.ChangeState(CH3_AE_ManchesterState::Data);
    Bytes sent(3000);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 13 + 7);
    receiveBytes(state, sent);
    EXPECT_EQ(state.writeLength(), CH3_AE_ManchesterState::kMaxHeldBytes);
    state.ChangeState(CH3_AE_ManchesterState::Idle);
    ASSERT_TRUE(state.isPacketReady());
    Bytes out(4096);
    const int n = state.GetPacket(out.data(), static_cast<std::int32_t>(out.size()));
    ASSERT_EQ(n, CH3_AE_ManchesterState::kMaxHeldBytes);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes(sent.begin(), sent.begin() + n));
}

// A two-byte length past the longest payload ends the packet at the longest payload, within the
// buffer, rather than waiting for bytes the buffer could never hold.
TEST(ManchesterStateTest, AnnouncedLengthPastTheLongestPayloadEndsAtIt) {
    CH3_AE_ManchesterState state;
    state.SetEndDetectingMethod(CH3_AE_ManchesterState::EndByLength);
    state.ChangeState(CH3_AE_ManchesterState::Preamble);
    state.ChangeState(CH3_AE_ManchesterState::Data);
    // 0x55: six header bytes, the payload's length in bytes 2 and 3 (low byte first).
    Bytes packet = {0x55, 0x01, 0xFF, 0xFF, 0x10, 0x20};
    packet.resize(6 + CH3_AE_ManchesterState::kMaxPayload, 0x5A);
    receiveBytes(state, Bytes(packet.begin(), packet.end() - 1));
    EXPECT_FALSE(state.isPacketReady());
    receiveBytes(state, {packet.back()});
    ASSERT_TRUE(state.isPacketReady());
    Bytes out(4096);
    const int n = state.GetPacket(out.data(), static_cast<std::int32_t>(out.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), packet);
}

// A packet that arrives while the one before is still unread is dropped: the unread one is never
// overwritten.
TEST(ManchesterStateTest, APacketWhileTheLastIsUnreadIsDropped) {
    CH3_AE_ManchesterState state;
    state.SetEndDetectingMethod(CH3_AE_ManchesterState::EndByLength);
    state.ChangeState(CH3_AE_ManchesterState::Preamble);
    state.ChangeState(CH3_AE_ManchesterState::Data);
    const Bytes first = {0x16, 0x02, 0x00, 0x99, 0xAA, 0xBB};
    receiveBytes(state, first);
    ASSERT_TRUE(state.isPacketReady());
    // The next starts without a preamble, as in batch mode.
    state.ChangeState(CH3_AE_ManchesterState::Data);
    receiveBytes(state, {0x16, 0x02, 0x00, 0x11, 0x22, 0x33});
    EXPECT_EQ(state.state(), CH3_AE_ManchesterState::Idle);
    std::uint8_t out[16] = {};
    const int n = state.GetPacket(out, sizeof out);
    EXPECT_EQ(Bytes(out, out + n), first);
}

// ---- the controller's queue ----

std::vector<std::int16_t> squareSignal(const Bytes& frame) {
    std::vector<int> runs(120, 3);
    runs.push_back(6);
    Bytes bytes = frame;
    bytes.push_back(0x00);
    for (int r : manchesterRuns(bytes, 3)) runs.push_back(r);
    std::vector<std::int16_t> samples;
    std::int16_t level = 12000;
    for (int r : runs) {
        samples.insert(samples.end(), static_cast<std::size_t>(r), level);
        level = static_cast<std::int16_t>(-level);
    }
    samples.insert(samples.end(), 100, 0);
    return samples;
}

void feed(CH3_AE_DecoderController& controller, std::vector<std::int16_t> samples) {
    const CH3_AE_AudioBuffer buffer{1, static_cast<std::uint32_t>(samples.size() * 2), samples.data()};
    controller.decodeSignalInNumberFrames(static_cast<std::uint32_t>(samples.size()),
                                          CH3_AE_AudioBufferList(&buffer, 1));
}

TEST(DecoderControllerTest, PacketsComeOutOldestFirstWithStartAndEndNotifications) {
    vplatform::NotificationCenter::defaultCenter().resetForTesting();
    std::atomic<int> starts{0};
    std::atomic<int> ends{0};
    vplatform::ScopedObserver startObserver(kNotif_SignalStart_AE, nullptr, [&](auto&) { ++starts; });
    vplatform::ScopedObserver endObserver(kNotif_SignalEnd_AE, nullptr, [&](auto&) { ++ends; });

    CH3_AE_DecoderController controller;
    controller.SetDataRate(7350.9);
    EXPECT_EQ(controller.inputDataRate(), 7350.9);
    controller.setDecodeMethod_EndDetectBySlience();
    const Bytes first = {0x15, 0x01, 0x02};
    const Bytes second = {0x20, 0x03};
    feed(controller, squareSignal(first));
    feed(controller, squareSignal(second));
    EXPECT_EQ(starts.load(), 2);
    EXPECT_EQ(ends.load(), 2);
    EXPECT_EQ(controller.getSignalResult(), first);
    EXPECT_EQ(controller.getSignalResult(), second);
    EXPECT_TRUE(controller.getSignalResult().empty());
}

TEST(DecoderControllerTest, AFourthUnreadPacketIsReportedAndReadingRecovers) {
    vplatform::LogCapture log;
    CH3_AE_DecoderController controller;
    controller.SetDataRate(7350);
    controller.setDecodeMethod_EndDetectBySlience();
    for (std::uint8_t i = 1; i <= 4; ++i) feed(controller, squareSignal({0x15, i}));
    EXPECT_TRUE(log.contains("ERROR - AE index out of range 1"));
    EXPECT_TRUE(controller.getSignalResult().empty());
    EXPECT_TRUE(log.contains("ERROR - AE index out of range 6"));
    // Back at three unread: slots 2, 3 and the overwritten slot 1 in age order.
    EXPECT_EQ(controller.getSignalResult(), (Bytes{0x15, 2}));
    EXPECT_EQ(controller.getSignalResult(), (Bytes{0x15, 3}));
    EXPECT_EQ(controller.getSignalResult(), (Bytes{0x15, 4}));
}

// A jack's line: answers at both rates, quiet between them, at a tenth of full scale under noise below
// the idle thresholds, so the filter and the learned thresholds decide the bits.
std::vector<std::int16_t> jackLine(const std::vector<std::pair<Bytes, double>>& answers) {
    std::vector<std::int16_t> line(500, 0);
    for (const auto& [frame, rate] : answers) {
        sim::KespaAudioReaderOptions options;
        options.answerBitRate = rate;
        for (const std::int16_t s : sim::KespaAudioReader::renderAnswer(frame, options))
            line.push_back(static_cast<std::int16_t>(s / 10));
        line.insert(line.end(), 2000, 0);
    }
    std::mt19937 random(11);
    std::uniform_int_distribution<int> noise(-100, 100);
    for (auto& s : line) s = static_cast<std::int16_t>(s + noise(random));
    return line;
}

// The controller hands the decoder whole buffers; what comes out must be what a decoder fed one sample
// at a time gives, packet for packet and notice for notice, wherever the buffers happen to split.
TEST(DecoderControllerTest, BuffersOfAnySizeDecodeAsSampleBySample) {
    const Bytes fast1(40, 0x3C), slow(24, 0x96);
    Bytes fast2(52);
    for (std::size_t i = 0; i < fast2.size(); ++i) fast2[i] = static_cast<std::uint8_t>(i * 37 + 5);
    auto line = jackLine({{fast1, 7350}, {slow, 4000}, {fast2, 7350}});

    for (const auto& [rate, want] :
         {std::pair{7350, std::vector<Bytes>{fast1, fast2}}, std::pair{4000, std::vector<Bytes>{slow}}}) {
        SCOPED_TRACE(rate);
        CH3_AE_ManchesterRealTimeDecoder single;
        single.SetDataRate(rate);
        single.SetEndDetectingMethod(CH3_AE_ManchesterState::EndBySilence);
        std::vector<Bytes> singlePackets;
        int singleStarts = 0;
        std::int32_t previous = single.GetState();
        for (const std::int16_t s : line) {
            if (single.InputSample(s)) {
                std::uint8_t out[CH3_AE_ManchesterState::kBufferSize];
                singlePackets.emplace_back(out, out + single.GetPacket(out, sizeof out));
            }
            if (single.GetState() == CH3_AE_ManchesterState::Data &&
                previous == CH3_AE_ManchesterState::Preamble)
                ++singleStarts;
            previous = single.GetState();
        }
        ASSERT_EQ(singlePackets, want);
        ASSERT_EQ(singleStarts, static_cast<int>(want.size()));

        for (const std::size_t chunk :
             {std::size_t{1}, std::size_t{3}, std::size_t{250}, std::size_t{1024}, line.size()}) {
            SCOPED_TRACE(chunk);
            vplatform::NotificationCenter::defaultCenter().resetForTesting();
            std::atomic<int> starts{0};
            std::atomic<int> ends{0};
            vplatform::ScopedObserver startObserver(kNotif_SignalStart_AE, nullptr, [&](auto&) { ++starts; });
            vplatform::ScopedObserver endObserver(kNotif_SignalEnd_AE, nullptr, [&](auto&) { ++ends; });
            CH3_AE_DecoderController controller;
            controller.SetDataRate(rate);
            controller.setDecodeMethod_EndDetectBySlience();
            std::vector<Bytes> packets;
            for (std::size_t at = 0; at < line.size(); at += chunk) {
                const auto n = static_cast<std::uint32_t>(std::min(chunk, line.size() - at));
                const CH3_AE_AudioBuffer buffer{1, n * 2, line.data() + at};
                controller.decodeSignalInNumberFrames(n, CH3_AE_AudioBufferList(&buffer, 1));
                for (auto p = controller.getSignalResult(); !p.empty(); p = controller.getSignalResult())
                    packets.push_back(std::move(p));
            }
            EXPECT_EQ(packets, singlePackets);
            EXPECT_EQ(starts.load(), singleStarts);
            EXPECT_EQ(ends.load(), static_cast<int>(singlePackets.size()));
        }
    }
}

}  // namespace
}  // namespace draviton
