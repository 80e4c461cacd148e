#pragma once

// What the gateways' facade benches share: one world per program, the start-up timed beside the
// maker-server request sent bare, a sale's bare replay and record upload checked, and the counters
// each reports per iteration.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "bench/common/bare_https.h"
#include "bench/common/facade_bench.h"

namespace vbench {

// The bench's world, made on first use and kept for the program.
template <class World>
World& sharedWorld() {
    static World world;
    return world;
}

// `seconds` per iteration, in milliseconds.
inline double perIterationMs(const benchmark::State& state, double seconds) {
    return seconds / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)) * 1e3;
}

// The SDK's time (as `name`) and the bare exchanges' time per iteration, and their ratio.
inline void reportBesideBare(benchmark::State& state, const char* name, double sdkSeconds,
                             double bareSeconds) {
    state.counters[name] = perIterationMs(state, sdkSeconds);
    state.counters["bare_ms"] = perIterationMs(state, bareSeconds);
    state.counters["ratio"] = bareSeconds > 0 ? sdkSeconds / bareSeconds : 0;
}

// Facade start-ups for `token`, each timed whole beside the maker-server request replayed bare.
// `prepare` runs before each start-up; `settle` after it, naming what failed or returning nullptr.
inline void timeStartUps(benchmark::State& state, MakerWorld& maker, const char* token,
                         const std::function<void()>& prepare = {},
                         const std::function<const char*()>& settle = {}) {
    BareHttps bare(maker.server.https());
    double startSeconds = 0;
    double bareSeconds = 0;
    for (auto _ : state) {
        if (prepare) prepare();
        bare.takeRecorded();
        auto app = std::make_shared<BenchApp>();
        double seconds = 0;
        if (!startFacade(token, app, &seconds)) {
            state.SkipWithError("start-up did not complete");
            break;
        }
        double replay = 0;
        if (!bare.replay(bare.takeRecorded(), &replay)) {
            state.SkipWithError("the bare round trip failed");
            break;
        }
        if (const char* failure = settle ? settle() : nullptr) {
            state.SkipWithError(failure);
            break;
        }
        startSeconds += seconds;
        bareSeconds += replay;
        state.SetIterationTime(seconds);
    }
    reportBesideBare(state, "startup_ms", startSeconds, bareSeconds);
}

// A sale's gateway exchanges replayed bare; false, with the bench skipped, when they fail.
inline bool replaySale(benchmark::State& state, BareHttps& bare,
                       const std::vector<sim::RecordedRequest>& requests, double* seconds) {
    if (bare.replay(requests, seconds)) return true;
    state.SkipWithError("the bare round trips failed");
    return false;
}

// The sale's record upload, which runs on after the sale, landed on the maker's server beside the
// `records` there before it; false, with the bench skipped, when it does not.
inline bool awaitSaleRecord(benchmark::State& state, MakerWorld& maker, std::size_t records) {
    if (pumpUntil([&] { return maker.server.recordCount() == records + 1; })) return true;
    state.SkipWithError("the sale's record did not reach the maker's server");
    return false;
}

}  // namespace vbench
