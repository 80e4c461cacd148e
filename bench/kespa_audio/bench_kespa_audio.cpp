// Decoding recorded audio must stay far ahead of real time: one second of 44.1 kHz input through both
// decoders (7350 and 4000 bit/s) should take under 2 ms on one core (500 times real time).

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kespa/channel/audio/ch3_ae_audio_player_and_recorder.h"
#include "kespa/channel/audio/ch3_ae_command_generator.h"
#include "sim/kespa_audio/kespa_audio_reader.h"

namespace {

// One second of line signal: answers at both rates with noise between them.
std::vector<std::int16_t> recordedSecond() {
    std::vector<std::int16_t> line;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-200, 200);
    const vplatform::Bytes frame(60, 0xA5);
    for (double rate : {7350.0, 4000.0, 7350.0, 4000.0}) {
        sim::KespaAudioReaderOptions options;
        options.answerBitRate = rate;
        const auto answer = sim::KespaAudioReader::renderAnswer(frame, options);
        line.insert(line.end(), answer.begin(), answer.end());
        for (int i = 0; i < 2000; ++i) line.push_back(static_cast<std::int16_t>(noise(random)));
    }
    line.resize(44100, 0);
    for (auto& s : line) s = static_cast<std::int16_t>(s + noise(random) / 4);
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
    constexpr std::uint32_t kCycle = 1024;
    for (auto _ : state) {
        for (std::size_t at = 0; at < line.size(); at += kCycle) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kCycle, line.size() - at));
            const draviton::CH3_AE_AudioBuffer buffer{1, n * 2, line.data() + at};
            first.decodeSignalInNumberFrames(n, draviton::CH3_AE_AudioBufferList(&buffer, 1));
            second.decodeSignalInNumberFrames(n, draviton::CH3_AE_AudioBufferList(&buffer, 1));
        }
        while (!first.getSignalResult().empty() || !second.getSignalResult().empty()) {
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

BENCHMARK_MAIN();
