// The facade with the VureDudu gateway and the Orvik PIN pad, the emulators answering at once: the
// SDK's start-up beside the same HTTPS exchange sent bare (plain libcurl on a kept connection) to the
// same emulator.
//
// Start-up: the facade made for the merchant's token (the signed configuration fetched from the maker's
// server, the driver created, the library started on its SQLCipher store with the password setting
// and the gateway keys applied) until initialisCompleted:withError:. Each start-up finds the library
// stopped, as a fresh process does (the reset between them is not timed); the store's file stays, as
// an installed app's does. Timed whole against a budget of 20 ms; beside it, the maker-server request
// replayed bare (bare_ms and ratio).

#include <benchmark/benchmark.h>

#include "bench/common/bench_main.h"
#include "bench/facade_gateways/vuredudu_bench.h"

namespace {

using namespace vbench;

void BM_VureDuduStartUp(benchmark::State& state) {
    auto& bench = sharedWorld<VureDuduBench>();
    if (!bench.ready) return state.SkipWithError("the emulators did not start");
    timeStartUps(state, bench.maker, kVureDuduBenchToken, &VureDuduBench::stopLibrary);
}
BENCHMARK(BM_VureDuduStartUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

VBENCH_MAIN({"BM_VureDuduStartUp/iterations:30/manual_time", nullptr, 0.020, true})
