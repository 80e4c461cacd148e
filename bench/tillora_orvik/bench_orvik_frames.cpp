// Reassembly of a chained 1 KiB answer (five frames) fed in reads of 1, 64 and 4096 bytes: the
// Orvik driver's frame assembler beside the MPI layer's response splitter on the same bytes, the
// splitter used as its session does (append, split, parse each frame, join the chained bodies, drop
// what was consumed). Both sides check that exactly the one answer came out, byte for byte. The
// assembler may take at most 1.5 times the splitter's time, and after warming up it allocates nothing
// however the stream is cut (counted by this program's own operator new over one pass of 1-byte reads).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "bench/common/allocation_count.h"
#include "bench/common/bench_main.h"
#include "lumeko/mpi_response_data.h"
#include "tillora/pinpad/orvik_frame.h"

namespace {

using vplatform::Bytes;

// The answer's payload: 1 KiB of data and the status words.
Bytes answerPayload() {
    Bytes payload(1024);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
    payload.insert(payload.end(), {0x90, 0x00});
    return payload;
}

// The answer as the pad chains it: frames of at most 250 payload bytes, PCB 01 on all but the last.
Bytes chainedStream(const Bytes& payload) {
    Bytes stream;
    for (std::size_t at = 0; at < payload.size(); at += 250) {
        const std::size_t n = std::min<std::size_t>(250, payload.size() - at);
        const bool last = at + n == payload.size();
        Bytes frame{0x01, static_cast<std::uint8_t>(last ? 0x00 : 0x01), static_cast<std::uint8_t>(n)};
        frame.insert(frame.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                     payload.begin() + static_cast<std::ptrdiff_t>(at + n));
        std::uint8_t lrc = 0;
        for (std::uint8_t b : frame) lrc ^= b;
        frame.push_back(lrc);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

const Bytes& expected() {
    static const Bytes payload = answerPayload();
    return payload;
}
const Bytes& stream() {
    static const Bytes bytes = chainedStream(expected());
    return bytes;
}

// One pass of the stream through the assembler; the number of messages and the last one.
std::size_t assemble(vendamo::OrvikFrameAssembler& assembler, vendamo::OrvikMessage& message,
                     std::size_t readSize) {
    const Bytes& bytes = stream();
    std::size_t messages = 0;
    for (std::size_t at = 0; at < bytes.size(); at += readSize) {
        assembler.append(std::span(bytes).subspan(at, std::min(readSize, bytes.size() - at)));
        while (assembler.next(message)) ++messages;
    }
    return messages;
}

void BM_OrvikAssembler(benchmark::State& state) {
    const auto readSize = static_cast<std::size_t>(state.range(0));
    vendamo::OrvikFrameAssembler assembler;
    vendamo::OrvikMessage message;
    std::size_t messages = 0;
    for (auto _ : state) {
        messages = assemble(assembler, message, readSize);
        benchmark::DoNotOptimize(message.payload.data());
    }
    if (messages != 1 || message.payload != expected() ||
        message.type != vendamo::orvik_frame::kMessageTypeResponse)
        state.SkipWithError("the assembler did not give back the one answer");
    // Warm up as a link does: the joined answer and the handed-out one trade buffers, so two
    // messages grow both; from then on no read, however small, allocates.
    for (int pass = 0; pass < 2; ++pass) assemble(assembler, message, readSize);
    const std::size_t allocations =
        vbench::allocationsOf([&] { messages = assemble(assembler, message, 1); });
    state.counters["allocations"] = static_cast<double>(allocations);
    if (messages != 1 || allocations != 0) state.SkipWithError("the warmed-up assembler allocates");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}
BENCHMARK(BM_OrvikAssembler)->Arg(1)->Arg(64)->Arg(4096);

void BM_LumekoSplitter(benchmark::State& state) {
    const auto readSize = static_cast<std::size_t>(state.range(0));
    const Bytes& bytes = stream();
    Bytes buffer;
    Bytes joined;
    std::size_t messages = 0;
    for (auto _ : state) {
        messages = 0;
        for (std::size_t at = 0; at < bytes.size(); at += readSize) {
            buffer.insert(buffer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + readSize, bytes.size())));
            std::size_t consumed = 0;
            for (const auto& frame : draviton::MPIResponseData::splitResponse(buffer, &consumed)) {
                const auto response = draviton::MPIResponseData::parseResponse(frame);
                joined.insert(joined.end(), response->body().begin(), response->body().end());
                if (response->isChainResponse()) continue;
                joined.insert(joined.end(), {*response->sw1(), *response->sw2()});
                ++messages;
                benchmark::DoNotOptimize(joined.data());
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
        }
        if (messages != 1 || joined != expected()) {
            state.SkipWithError("the splitter did not give back the one answer");
            break;
        }
        joined.clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LumekoSplitter)->Arg(1)->Arg(64)->Arg(4096);

}  // namespace

VBENCH_MAIN({"BM_OrvikAssembler/1", "BM_LumekoSplitter/1", 1.5},
            {"BM_OrvikAssembler/64", "BM_LumekoSplitter/64", 1.5},
            {"BM_OrvikAssembler/4096", "BM_LumekoSplitter/4096", 1.5})
