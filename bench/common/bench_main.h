#pragma once

// The main of every benchmark program. A run fails (exit 1) when a benchmark skipped with an error,
// which is how a benchmark says that what it timed did not produce the right result, or when a ratio
// between two benchmarks of the run breaks its limit. Each side of a ratio is taken at its median over
// the repetitions (`--benchmark_repetitions`), or from its one run without repetitions; a side left
// out by a filter leaves its ratio unchecked. A limit without a `faster` side is a time budget: the
// median may take at most `max` seconds. Limits read CPU time, which other work on a shared machine
// disturbs far less than wall time; a limit on work done outside the process (a child program) reads
// real time, or the time the benchmark reports by hand.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace vbench {

// `slower` may take at most `max` times as long as `faster` (time per iteration), or at most `max`
// seconds when `faster` is null. A `max` of 0 only reports the ratio: a figure worth reading beside the
// limits that no code can be held to.
struct Limit {
    const char* slower;
    const char* faster;
    double max;
    bool realTime = false;
};

class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const std::string name = run.run_name.str();
            const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
            const Times times{run.GetAdjustedRealTime() / unit, run.GetAdjustedCPUTime() / unit};
            if (run.error_occurred) {
                failed.push_back(name + ": " + run.error_message);
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[name] = times;
            } else if (run.run_type == Run::RT_Iteration) {
                samples[name].push_back(times);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    struct Times {
        double real;
        double cpu;
    };

    // The median of a benchmark's repetitions in seconds; negative when it did not run.
    double median(const std::string& name, bool realTime) const {
        if (const auto it = medians.find(name); it != medians.end())
            return realTime ? it->second.real : it->second.cpu;
        const auto it = samples.find(name);
        if (it == samples.end() || it->second.empty()) return -1;
        std::vector<double> v;
        for (const auto& t : it->second) v.push_back(realTime ? t.real : t.cpu);
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    std::map<std::string, Times> medians;
    std::map<std::string, std::vector<Times>> samples;
    std::vector<std::string> failed;
};

inline int runWithLimits(int argc, char** argv, std::initializer_list<Limit> limits) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    int rc = 0;
    for (const auto& f : reporter.failed) {
        std::printf("FAILED %s\n", f.c_str());
        rc = 1;
    }
    for (const auto& limit : limits) {
        const double slower = reporter.median(limit.slower, limit.realTime);
        if (slower < 0) continue;
        if (!limit.faster) {
            const bool ok = slower <= limit.max;
            std::printf("%s %s time %s: %.3g s (budget %.3g s)\n", ok ? "ok    " : "BROKEN",
                        limit.realTime ? "real" : "CPU", limit.slower, slower, limit.max);
            if (!ok) rc = 1;
            continue;
        }
        const double faster = reporter.median(limit.faster, limit.realTime);
        if (faster <= 0) continue;
        const double ratio = slower / faster;
        if (limit.max <= 0) {
            std::printf("info   %s time ratio %s / %s: %.2f\n", limit.realTime ? "real" : "CPU", limit.slower,
                        limit.faster, ratio);
            continue;
        }
        const bool ok = ratio <= limit.max;
        std::printf("%s %s time ratio %s / %s: %.2f (limit %.2f)\n", ok ? "ok    " : "BROKEN",
                    limit.realTime ? "real" : "CPU", limit.slower, limit.faster, ratio, limit.max);
        if (!ok) rc = 1;
    }
    return rc;
}

}  // namespace vbench

#define VBENCH_MAIN(...) \
    int main(int argc, char** argv) { return vbench::runWithLimits(argc, argv, {__VA_ARGS__}); }
