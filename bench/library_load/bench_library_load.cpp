// Starting a host program that links libvendamo against the same program linking only the SDK's
// dependencies that every host loads (OpenSSL, SQLCipher, expat, Duktape, libpng; GIO and ALSA come with
// the BlueZ and ALSA backends, loaded only when a host picks one, and libcurl with the first HTTP
// client) and against a plain main, in one run: each iteration starts the program and waits for it, and
// counts the CPU time the child spent (user and system), which the other work on a shared machine disturbs
// far less than its wall time. The SDK's program may take at most 1.5 times as long as the dependencies' one,
// and at most 8.4 times as long as a plain main (what it took before those backends came). Those limits are
// held on starts taken in threes, one of each program back to back: the median over a repetition of each
// three's own ratios, which the machine's drift from one second to the next leaves alone, where the medians
// of three runs taken apart moved the same ratio by a tenth. Each program's own time, and the ratios of
// those medians, are printed beside them. Every program must exit 0, so a failed load cannot pass for a
// fast one.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <vector>

#include "bench/common/bench_main.h"

extern char** environ;

namespace {

// The child's CPU seconds, or a negative number when it did not start and exit cleanly.
double startAndWait(const char* program) {
    char* const argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void start(benchmark::State& state, const char* program) {
    for (auto _ : state) {
        const double cpu = startAndWait(program);
        if (cpu < 0) {
            state.SkipWithError("the host program did not start and exit cleanly");
            break;
        }
        state.SetIterationTime(cpu);
    }
}

void BM_StartLinkingSdk(benchmark::State& state) { start(state, LOAD_HOST_SDK); }
BENCHMARK(BM_StartLinkingSdk)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_StartLinkingDependencies(benchmark::State& state) { start(state, LOAD_HOST_DEPENDENCIES); }
BENCHMARK(BM_StartLinkingDependencies)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_StartPlainMain(benchmark::State& state) { start(state, LOAD_HOST_PLAIN); }
BENCHMARK(BM_StartPlainMain)->Unit(benchmark::kMillisecond)->UseManualTime();

// The three programs started back to back in each iteration, in turned order every other time so that
// none always follows the same one; the time is the SDK's program's.
void BM_StartSdkBesideTheOthers(benchmark::State& state) {
    std::vector<double> overDependencies, overPlain;
    for (auto _ : state) {
        const bool turned = overDependencies.size() % 2 == 1;
        double sdk = 0, dependencies = 0, plain = 0;
        if (turned) {
            plain = startAndWait(LOAD_HOST_PLAIN);
            dependencies = startAndWait(LOAD_HOST_DEPENDENCIES);
            sdk = startAndWait(LOAD_HOST_SDK);
        } else {
            sdk = startAndWait(LOAD_HOST_SDK);
            dependencies = startAndWait(LOAD_HOST_DEPENDENCIES);
            plain = startAndWait(LOAD_HOST_PLAIN);
        }
        if (sdk < 0 || dependencies <= 0 || plain <= 0) {
            state.SkipWithError("a host program did not start and exit cleanly");
            break;
        }
        overDependencies.push_back(sdk / dependencies);
        overPlain.push_back(sdk / plain);
        state.SetIterationTime(sdk);
    }
    if (overDependencies.empty()) return;
    state.counters["sdk_over_dependencies"] = vbench::quantileOf(overDependencies, 0.5);
    state.counters["sdk_over_plain"] = vbench::quantileOf(overPlain, 0.5);
}
BENCHMARK(BM_StartSdkBesideTheOthers)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

// The manual time (the child's CPU time) is what the run reports as its real time.
#define START_THREES "BM_StartSdkBesideTheOthers/manual_time"
VBENCH_MAIN({START_THREES, nullptr, 1.5, false, "sdk_over_dependencies"},
            {START_THREES, nullptr, 8.4, false, "sdk_over_plain"},
            {"BM_StartLinkingSdk/manual_time", "BM_StartLinkingDependencies/manual_time", 0, true},
            {"BM_StartLinkingSdk/manual_time", "BM_StartPlainMain/manual_time", 0, true},
            {"BM_StartLinkingDependencies/manual_time", "BM_StartPlainMain/manual_time", 0, true})
