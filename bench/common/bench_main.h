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
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vbench {

// The CPU time of the whole process, in seconds: work on other threads counts too.
inline double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// `slower` may take at most `max` times as long as `faster` (time per iteration), or at most `max`
// seconds when `faster` is null. A `max` of 0 only reports the ratio: a figure worth reading beside the
// limits that no code can be held to. With a `counter`, the limit is on the median over the
// repetitions of that counter of `slower` (a ratio the benchmark measured within each repetition),
// reported with its spread; with a `statistic` ("max"), on that statistic over the repetitions instead.
// With both a `counter` and a `faster` side, the limit is on the ratio of that counter's medians.
struct Limit {
    const char* slower;
    const char* faster;
    double max;
    bool realTime = false;
    const char* counter = nullptr;
    const char* statistic = nullptr;
};

// Statistics over the repetitions beside Google Benchmark's mean, median and spread: the extremes and
// the quartiles, so that a median is read with how far the repetitions lay from it.
inline double quantileOf(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto below = static_cast<std::size_t>(at);
    const std::size_t above = std::min(below + 1, v.size() - 1);
    return v[below] + (v[above] - v[below]) * (at - static_cast<double>(below));
}
inline double minimumOf(const std::vector<double>& v) { return quantileOf(v, 0); }
inline double lowerQuartileOf(const std::vector<double>& v) { return quantileOf(v, 0.25); }
inline double upperQuartileOf(const std::vector<double>& v) { return quantileOf(v, 0.75); }
inline double maximumOf(const std::vector<double>& v) { return quantileOf(v, 1); }

class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const std::string name = run.run_name.str();
            const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
            const Times times{run.GetAdjustedRealTime() / unit, run.GetAdjustedCPUTime() / unit};
            if (run.error_occurred) {
                failed.push_back(name + ": " + run.error_message);
                continue;
            }
            if (run.run_type == Run::RT_Aggregate) {
                repetitions[name] = static_cast<long>(run.repetitions);
                if (run.aggregate_name == "median") medians[name] = times;
                for (const auto& [counter, value] : run.counters)
                    counterStatistics[name][counter][run.aggregate_name] = value.value;
            } else if (run.run_type == Run::RT_Iteration) {
                samples[name].push_back(times);
                for (const auto& [counter, value] : run.counters)
                    counterSamples[name][counter].push_back(value.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    struct Times {
        double real;
        double cpu;
    };

    // The median of a benchmark's repetitions in seconds; nothing when it did not run. A time worked
    // out by subtraction (an overhead beyond round trips) may be negative, and is reported as it is.
    std::optional<double> median(const std::string& name, bool realTime) const {
        if (const auto it = medians.find(name); it != medians.end())
            return realTime ? it->second.real : it->second.cpu;
        const auto it = samples.find(name);
        if (it == samples.end() || it->second.empty()) return std::nullopt;
        std::vector<double> v;
        for (const auto& t : it->second) v.push_back(realTime ? t.real : t.cpu);
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    // A counter's statistic over the repetitions ("median", "min", ...); nothing when not reported.
    std::optional<double> counterStatistic(const std::string& name, const std::string& counter,
                                           const std::string& statistic) const {
        if (const auto b = counterStatistics.find(name); b != counterStatistics.end()) {
            if (const auto c = b->second.find(counter); c != b->second.end()) {
                if (const auto s = c->second.find(statistic); s != c->second.end()) return s->second;
            }
        }
        // A single run, or repetitions reported one by one.
        const auto b = counterSamples.find(name);
        if (b == counterSamples.end()) return std::nullopt;
        const auto c = b->second.find(counter);
        if (c == b->second.end() || c->second.empty()) return std::nullopt;
        if (statistic == "median") return quantileOf(c->second, 0.5);
        if (statistic == "min") return minimumOf(c->second);
        if (statistic == "q1") return lowerQuartileOf(c->second);
        if (statistic == "q3") return upperQuartileOf(c->second);
        if (statistic == "max") return maximumOf(c->second);
        return std::nullopt;
    }
    // How many repetitions a benchmark ran.
    long repetitionsOf(const std::string& name) const {
        if (const auto it = repetitions.find(name); it != repetitions.end()) return it->second;
        const auto it = samples.find(name);
        return it == samples.end() ? 0 : static_cast<long>(it->second.size());
    }

    std::map<std::string, Times> medians;
    std::map<std::string, std::vector<Times>> samples;
    std::map<std::string, long> repetitions;
    std::map<std::string, std::map<std::string, std::map<std::string, double>>> counterStatistics;
    std::map<std::string, std::map<std::string, std::vector<double>>> counterSamples;
    std::vector<std::string> failed;
};

// The arguments with --benchmark_repetitions raised to at least `minimum` (added when absent).
inline std::vector<std::string> withRepetitions(int argc, char** argv, int minimum) {
    std::vector<std::string> args(argv, argv + argc);
    const std::string flag = "--benchmark_repetitions=";
    bool found = false;
    for (auto& a : args) {
        if (a.rfind(flag, 0) != 0) continue;
        found = true;
        if (std::atoi(a.c_str() + flag.size()) < minimum) a = flag + std::to_string(minimum);
    }
    if (!found && minimum > 0) args.push_back(flag + std::to_string(minimum));
    return args;
}

// `minRepetitions`: the fewest repetitions the program's limits can be decided on; fewer asked for on the
// command line are raised to it.
inline int runWithLimits(int argc, char** argv, std::initializer_list<Limit> limits, int minRepetitions = 0) {
    std::vector<std::string> args = withRepetitions(argc, argv, minRepetitions);
    std::vector<char*> pointers;
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(args.size());
    argv = pointers.data();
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
        if (limit.counter && limit.faster) {
            // The same counter of two benchmarks, on their medians: a per-item cost at two sizes.
            const auto slower = reporter.counterStatistic(limit.slower, limit.counter, "median");
            const auto faster = reporter.counterStatistic(limit.faster, limit.counter, "median");
            if (!slower || !faster || *faster <= 0) continue;
            const double ratio = *slower / *faster;
            const bool ok = ratio <= limit.max;
            std::printf("%s %s ratio %s / %s: %.2f (limit %.2f)\n", ok ? "ok    " : "BROKEN", limit.counter,
                        limit.slower, limit.faster, ratio, limit.max);
            if (!ok) rc = 1;
            continue;
        }
        if (limit.counter) {
            const auto stat = [&](const char* s) {
                return reporter.counterStatistic(limit.slower, limit.counter, s);
            };
            const char* statistic = limit.statistic ? limit.statistic : "median";
            const auto held = stat(statistic);
            if (!held) continue;
            const bool ok = *held <= limit.max;
            // The spread, where the run reported it: with aggregates only, a benchmark's repetitions come
            // as the statistics it asked for and no others.
            char spread[128] = "";
            const auto min = stat("min"), q1 = stat("q1"), q3 = stat("q3"), max = stat("max");
            if (min && q1 && q3 && max)
                std::snprintf(spread, sizeof spread, " (min %.3f, quartiles %.3f-%.3f, max %.3f)", *min, *q1,
                              *q3, *max);
            std::printf("%s %s %s: %s %.3f over %ld repetitions%s (limit %.2f)\n", ok ? "ok    " : "BROKEN",
                        limit.slower, limit.counter, statistic, *held, reporter.repetitionsOf(limit.slower),
                        spread, limit.max);
            if (!ok) rc = 1;
            continue;
        }
        const auto slowerMedian = reporter.median(limit.slower, limit.realTime);
        if (!slowerMedian) continue;
        const double slower = *slowerMedian;
        if (!limit.faster) {
            const bool ok = slower <= limit.max;
            std::printf("%s %s time %s: %.3g s (budget %.3g s)\n", ok ? "ok    " : "BROKEN",
                        limit.realTime ? "real" : "CPU", limit.slower, slower, limit.max);
            if (!ok) rc = 1;
            continue;
        }
        const auto fasterMedian = reporter.median(limit.faster, limit.realTime);
        if (!fasterMedian || *fasterMedian <= 0) continue;
        const double faster = *fasterMedian;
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
// The same, with at least `minimum` repetitions of every benchmark.
#define VBENCH_MAIN_REPEATED(minimum, ...) \
    int main(int argc, char** argv) { return vbench::runWithLimits(argc, argv, {__VA_ARGS__}, minimum); }
