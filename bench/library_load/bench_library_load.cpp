// Starting a host program that links libvendamo against the same program linking only the SDK's
// dependencies (libcurl, OpenSSL, SQLCipher, expat, Duktape), in one run: each iteration starts the
// program and waits for it. The SDK's program may take at most 1.5 times as long. Both programs must
// exit 0, so a failed load cannot pass for a fast one.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "bench/common/bench_main.h"

extern char** environ;

namespace {

bool startAndWait(const char* program) {
    char* const argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void start(benchmark::State& state, const char* program) {
    for (auto _ : state) {
        if (!startAndWait(program)) {
            state.SkipWithError("the host program did not start and exit cleanly");
            break;
        }
    }
}

void BM_StartLinkingSdk(benchmark::State& state) { start(state, LOAD_HOST_SDK); }
BENCHMARK(BM_StartLinkingSdk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartLinkingDependencies(benchmark::State& state) { start(state, LOAD_HOST_DEPENDENCIES); }
BENCHMARK(BM_StartLinkingDependencies)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VBENCH_MAIN({"BM_StartLinkingSdk", "BM_StartLinkingDependencies", 1.5, true})
