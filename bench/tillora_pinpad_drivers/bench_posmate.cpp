#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/common/allocation_count.h"
#include "bench/common/bench_main.h"
#include "sim/devices/byte_stream_device.h"
#include "tillora/pinpad-drivers/posmate_frame.h"

using namespace vendamo;

namespace {

constexpr int kMessages = 4;
constexpr std::size_t kTextSize = 1021;  // framed: 1 KiB

std::string kibText(int n) {
    std::string text = "46" + std::to_string(n % 10);
    while (text.size() < kTextSize) text += static_cast<char>('0' + text.size() % 10);
    return text;
}

// Every text ends with the digit of its last position.
constexpr char kLastCharacter = static_cast<char>('0' + (kTextSize - 1) % 10);

// Four 1 KiB frames, 4 KiB in all.
vplatform::Bytes stream() {
    vplatform::Bytes out;
    for (int i = 0; i < kMessages; ++i) PosMateFrame::appendFrame(kibText(i), out);
    return out;
}

// The driver's receive side: every frame's LRC checked and its text handed over. Whole when every
// frame came out with its full text and the right identity, and nothing is left over.
bool readerPass(PosMateFrameReader& reader, const vplatform::Bytes& bytes, std::size_t chunk) {
    int frames = 0;
    bool whole = true;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        reader.append(vplatform::ByteView(bytes).subspan(at, std::min(chunk, bytes.size() - at)));
        while (const auto e = reader.next()) {
            whole = whole && e->kind == PosMateFrameReader::Event::Kind::Frame &&
                    e->text.size() == kTextSize && posMateSequenceNumber(e->text) == frames % 10 &&
                    e->text.back() == kLastCharacter;
            ++frames;
        }
    }
    return whole && frames == kMessages && reader.buffered() == 0;
}

// The emulator framework's splitting of the same stream, as its framed devices run it (without
// copying each frame out for delivery).
bool splitterPass(const sim::FrameSplitter& splitter, vplatform::Bytes& buffer, const vplatform::Bytes& bytes,
                  std::size_t chunk) {
    int frames = 0;
    std::size_t frameBytes = 0;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - at);
        buffer.insert(buffer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        for (;;) {
            const sim::FrameCut cut = splitter(buffer);
            if (cut.kind == sim::FrameCut::Kind::NeedMore || cut.length == 0) break;
            if (cut.kind == sim::FrameCut::Kind::Frame) {
                ++frames;
                frameBytes += cut.length;
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut.length));
        }
    }
    return frames == kMessages && frameBytes == bytes.size() && buffer.empty();
}

void BM_PosMateReader(benchmark::State& state) {
    const auto bytes = stream();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    PosMateFrameReader reader;
    if (!readerPass(reader, bytes, chunk)) {
        state.SkipWithError("frames not read whole");
        return;
    }
    // Warm, the reader takes nothing from the heap: no allocation per byte, nor per frame.
    bool whole = true;
    const std::size_t allocations = vbench::allocationsOf([&] { whole = readerPass(reader, bytes, chunk); });
    if (!whole || allocations != 0) {
        state.SkipWithError(whole ? "the reader allocated" : "frames not read whole");
        return;
    }
    for (auto _ : state) {
        if (!readerPass(reader, bytes, chunk)) {
            state.SkipWithError("frames not read whole");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PosMateReader)->Arg(1)->Arg(4096);

void BM_DelimitedFramesSplitter(benchmark::State& state) {
    const auto bytes = stream();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    const auto splitter = sim::delimitedFrames(kPosMateStx, kPosMateEtx, 1);
    vplatform::Bytes buffer;
    buffer.reserve(bytes.size());
    for (auto _ : state) {
        if (!splitterPass(splitter, buffer, bytes, chunk)) {
            state.SkipWithError("frames not split whole");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DelimitedFramesSplitter)->Arg(1)->Arg(4096);

// Framing a 1 KiB message into a buffer the caller keeps.
void BM_PosMateFrame1KiB(benchmark::State& state) {
    const std::string text = kibText(1);
    vplatform::Bytes out;
    out.reserve(kTextSize + 3);
    for (auto _ : state) {
        out.clear();
        PosMateFrame::appendFrame(text, out);
        if (out.size() != kTextSize + 3 || !PosMateFrame::isValidMessageLrc(out)) {
            state.SkipWithError("frame not whole");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kTextSize + 3)));
}
BENCHMARK(BM_PosMateFrame1KiB);

}  // namespace

// The driver's frame reader (LRC checked, text handed over) against the emulator framework's splitter
// over the same 4 KiB of frames, in 1-byte and 4 KiB reads: at most 1.5 times its time.
VBENCH_MAIN({"BM_PosMateReader/1", "BM_DelimitedFramesSplitter/1", 1.5},
            {"BM_PosMateReader/4096", "BM_DelimitedFramesSplitter/4096", 1.5})
