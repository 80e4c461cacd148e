// Decoding recorded swipe audio must stay far ahead of real time: one second of 44.1 kHz line signal
// through the swipe reader's decoder and packet check should take under 2 ms on one core (500 times
// real time). Every packet in the second must come out whole, or the run fails. The CRC-8 of the
// swipe packets is the channel layer's; both names are timed here on the same bytes.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/common/bench_main.h"
#include "kespa/channel/codec/ch3_crc.h"
#include "magreader/reader_crc8.h"
#include "magreader/reader_fsk_controller.h"
#include "magreader/reader_manchester_decoder.h"
#include "sim/magreader/mag_swipe_reader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct RecordedSecond {
    std::vector<std::int16_t> line;
    std::vector<Bytes> packets;  // in the order they are on the line
};

// A KSN answer and a card swipe with noise on the whole line, one second in all.
RecordedSecond recordedSecond() {
    RecordedSecond second;
    sim::MagCard card;
    card.format = 0x52;
    second.packets = {sim::magKsnPacket({0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x01}),
                      sim::magCardPacket(card)};
    sim::MagSignalOptions options;
    options.noise = 1500;
    for (const Bytes& packet : second.packets) {
        options.seed += 1;
        const auto signal = sim::renderMagSignal(packet, options);
        second.line.insert(second.line.end(), signal.begin(), signal.end());
    }
    std::mt19937 random(9);
    std::uniform_int_distribution<int> noise(-1500, 1500);
    while (second.line.size() < 44100) second.line.push_back(static_cast<std::int16_t>(noise(random)));
    second.line.resize(44100);
    return second;
}

void BM_DecodeOneSecondSwipeAudio(benchmark::State& state) {
    const RecordedSecond second = recordedSecond();
    Bytes packet(draviton::Reader_ManchesterState::kBufferSize);
    draviton::Reader_FskController job;
    std::size_t whole = 0;
    for (auto _ : state) {
        draviton::Reader_ManchesterRealTimeDecoder decoder;
        decoder.SetDataRate(draviton::Reader_ManchesterDataRate2000);
        whole = 0;
        for (std::int16_t s : second.line) {
            if (!decoder.InputSample(s)) continue;
            const int n = decoder.GetPacket(packet.data(), static_cast<int>(packet.size()));
            const int accepted =
                job.AcceptPacket(std::span<const std::uint8_t>(packet.data(), static_cast<std::size_t>(n)));
            if (whole < second.packets.size() && accepted == static_cast<int>(second.packets[whole].size()) &&
                std::equal(second.packets[whole].begin(), second.packets[whole].end(), job.GetResultPtr())) {
                ++whole;
            }
        }
        benchmark::DoNotOptimize(whole);
    }
    if (whole != second.packets.size()) {
        state.SkipWithError("a packet did not come out whole");
        return;
    }
    state.counters["packets_whole"] = static_cast<double>(whole);
    state.counters["x_real_time"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeOneSecondSwipeAudio)->Unit(benchmark::kMicrosecond);

Bytes randomBytes(std::size_t n) {
    std::mt19937 random(1);
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

template <std::uint8_t (*Crc)(std::span<const std::uint8_t>)>
void crcBench(benchmark::State& state) {
    const Bytes data = randomBytes(static_cast<std::size_t>(state.range(0)));
    const std::uint8_t expected = sim::magCrc8(data.data(), data.size());
    std::uint8_t crc = 0;
    for (auto _ : state) {
        crc = Crc(data);
        benchmark::DoNotOptimize(crc);
    }
    if (crc != expected) state.SkipWithError("wrong CRC");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

std::uint8_t channelCrc(std::span<const std::uint8_t> data) { return draviton::CH3_getCRC8_CCITT(data); }
std::uint8_t readerCrc(std::span<const std::uint8_t> data) { return draviton::Reader_getCRC8_CCITT(data); }

void BM_Crc8Channel(benchmark::State& state) { crcBench<channelCrc>(state); }
void BM_Crc8Reader(benchmark::State& state) { crcBench<readerCrc>(state); }
BENCHMARK(BM_Crc8Channel)->Arg(176)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc8Reader)->Arg(176)->Arg(4096)->Arg(1 << 20);

}  // namespace

VBENCH_MAIN()
