// Decoding recorded audio must stay far ahead of real time: one second of 44.1 kHz input through both
// decoders (7350 and 4000 bit/s) must take at most 1 ms on one core (1,000 times real time). The line
// carries four answers, two at each rate, under and between them noise below the decoders' silence
// threshold as a real jack gives it; each decoder must return its two answers whole, or the run fails.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/common/bench_main.h"
#include "kespa/channel/audio/ch3_ae_audio_player_and_recorder.h"
#include "kespa/channel/audio/ch3_ae_command_generator.h"
#include "sim/kespa_audio/kespa_audio_reader.h"

namespace {

using vplatform::Bytes;

constexpr double kRates[] = {7350.0, 4000.0, 7350.0, 4000.0};

// A 60-byte answer that differs from the others, so a packet cannot pass for another.
Bytes answer(std::size_t index) {
    Bytes frame(60);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 7 + index * 31));
    return frame;
}

// One second of line signal: the answers in order, 2000 samples of quiet line after each, noise of at
// most 100 (the decoders' idle thresholds are at 300) over the whole second.
std::vector<std::int16_t> recordedSecond() {
    std::vector<std::int16_t> line;
    for (std::size_t i = 0; i < std::size(kRates); ++i) {
        sim::KespaAudioReaderOptions options;
        options.answerBitRate = kRates[i];
        const auto signal = sim::KespaAudioReader::renderAnswer(answer(i), options);
        line.insert(line.end(), signal.begin(), signal.end());
        line.insert(line.end(), 2000, 0);
    }
    line.resize(44100, 0);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-100, 100);
    for (auto& s : line) s = static_cast<std::int16_t>(std::clamp(s + noise(random), -32768, 32767));
    return line;
}

void BM_DecodeOneSecondBothDecoders(benchmark::State& state) {
    auto line = recordedSecond();
    draviton::CH3_AE_DecoderController first;
    draviton::CH3_AE_DecoderController second;
    first.SetDataRate(7350);
    second.SetDataRate(4000);
    first.setDecodeMethod_EndDetectBySlience();
    second.setDecodeMethod_EndDetectBySlience();
    const std::vector<Bytes> wantFirst = {answer(0), answer(2)};
    const std::vector<Bytes> wantSecond = {answer(1), answer(3)};
    std::vector<Bytes> gotFirst, gotSecond;
    constexpr std::uint32_t kCycle = 1024;
    for (auto _ : state) {
        gotFirst.clear();
        gotSecond.clear();
        for (std::size_t at = 0; at < line.size(); at += kCycle) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kCycle, line.size() - at));
            const draviton::CH3_AE_AudioBuffer buffer{1, n * 2, line.data() + at};
            first.decodeSignalInNumberFrames(n, draviton::CH3_AE_AudioBufferList(&buffer, 1));
            second.decodeSignalInNumberFrames(n, draviton::CH3_AE_AudioBufferList(&buffer, 1));
            // Read as the channel controller does, once per cycle.
            for (auto p = first.getSignalResult(); !p.empty(); p = first.getSignalResult())
                gotFirst.push_back(std::move(p));
            for (auto p = second.getSignalResult(); !p.empty(); p = second.getSignalResult())
                gotSecond.push_back(std::move(p));
        }
        if (gotFirst != wantFirst || gotSecond != wantSecond) {
            state.SkipWithError("a decoder did not return its answers whole");
            break;
        }
    }
    state.counters["x_real_time"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeOneSecondBothDecoders)->Unit(benchmark::kMicrosecond);

void BM_RenderAndPlayCommand(benchmark::State& state) {
    draviton::CH3_AE_CommandGenerator generator;
    generator.setCmdOutputFrequency(11025);
    generator.setAudioCallbackCode(4);
    const std::vector<std::uint8_t> frame(64, 0x5A);
    std::vector<std::int16_t> out(2 * 1024);
    const draviton::CH3_AE_AudioBuffer buffer{2, static_cast<std::uint32_t>(out.size() * 2), out.data()};
    for (auto _ : state) {
        generator.GenerateTone_CommandWavLength(frame, static_cast<std::int32_t>(frame.size() * 64));
        for (int i = 0; i < 4; ++i)
            generator.playerCallbackHandlerAudioBufferList(1024,
                                                           draviton::CH3_AE_AudioBufferList(&buffer, 1));
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RenderAndPlayCommand)->Unit(benchmark::kMicrosecond);

}  // namespace

VBENCH_MAIN({"BM_DecodeOneSecondBothDecoders", nullptr, 1e-3})
