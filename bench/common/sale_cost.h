#pragma once

// What a sale costs beside its time, for every sale bench:
// - the CPU time of the SDK's threads: every thread of the process but the emulators', whose threads
//   carry names beginning "sim" (the HTTPS peers' connection and accept threads, the devices' serial
//   queues). An emulator's work that runs on an SDK thread (a device answering inside the in-process
//   link's call) counts as the SDK's, so the figure errs high;
// - the part of it spent in the flow's own cryptography (RSA operations and key loads, PKCS#12 and
//   PBKDF2 derivations), as the platform's crypto meter adds it up;
// - how many times the SDK's threads were woken (scheduled onto a core): each wake costs CPU of its
//   own, beside the work it runs (bench_runtime_handoff times one on this machine);
// - the TLS handshakes each HTTPS peer completed;
// - the pacing on the sale's path: holds the library reports (when, and for how long it asked) that
//   lie one after another between two points, summed at their asked length; a hold that fires late
//   counts its lateness as the SDK's.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/bench_main.h"
#include "platform/crypto/crypto.h"
#include "sim/https/https_server.h"

namespace vbench {

// CPU seconds of one thread of this process, by its kernel id (the clock id the C library makes for
// a thread's CPU clock).
inline double threadCpuSeconds(long tid) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned long>(tid)) << 3 | 6);
    timespec t{};
    if (clock_gettime(clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Calls `visit(tid, isEmulator)` for each live thread of this process.
template <typename Visit>
void forEachThread(Visit&& visit) {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string comm = std::string("/proc/self/task/") + entry->d_name + "/comm";
        char name[32] = {};
        if (FILE* f = std::fopen(comm.c_str(), "r")) {
            if (!std::fgets(name, sizeof name, f)) name[0] = 0;
            std::fclose(f);
        }
        visit(std::atol(entry->d_name), std::strncmp(name, "sim", 3) == 0);
    }
    closedir(tasks);
}

// CPU seconds of the emulators' live threads.
inline double emulatorCpuSeconds() {
    double seconds = 0;
    forEachThread([&](long tid, bool emulator) {
        if (emulator) seconds += threadCpuSeconds(tid);
    });
    return seconds;
}

// How many times a thread was put on a core so far (the third field of its schedstat); -1 when the
// kernel does not say.
inline long timesScheduled(long tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
    long runs = -1;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        unsigned long long onCpu = 0, waiting = 0;
        if (std::fscanf(f, "%llu %llu %ld", &onCpu, &waiting, &runs) != 3) runs = -1;
        std::fclose(f);
    }
    return runs;
}

// The SDK's live threads and how many times each was scheduled so far.
inline std::map<long, long> sdkThreadsScheduled() {
    std::map<long, long> runs;
    forEachThread([&](long tid, bool emulator) {
        if (emulator) return;
        if (const long n = timesScheduled(tid); n >= 0) runs[tid] = n;
    });
    return runs;
}

// One sale's costs, from construction to end().
class SaleCost {
  public:
    explicit SaleCost(std::vector<const sim::HttpsServer*> peers) : peers_(std::move(peers)) {
        vplatform::crypto::setCpuMetering(true);
        for (const auto* peer : peers_) handshakesBefore_.push_back(peer->handshakeCount());
        crypto_ = meteredSeconds();
        emulators_ = emulatorCpuSeconds();
        scheduled_ = sdkThreadsScheduled();
        process_ = processCpuSeconds();
    }

    void end() {
        const double process = processCpuSeconds();
        const double emulators = emulatorCpuSeconds();
        sdkCpu = (process - process_) - (emulators - emulators_);
        cryptoCpu = meteredSeconds() - crypto_;
        // A thread started during the sale counts from its start; one that ended is not seen.
        sdkWakes = 0;
        for (const auto& [tid, runs] : sdkThreadsScheduled()) {
            const auto before = scheduled_.find(tid);
            sdkWakes += runs - (before == scheduled_.end() ? 0 : before->second);
        }
        mostHandshakesOfAPeer = 0;
        handshakes = 0;
        for (std::size_t i = 0; i < peers_.size(); ++i) {
            const auto n = static_cast<int>(peers_[i]->handshakeCount() - handshakesBefore_[i]);
            handshakes += n;
            mostHandshakesOfAPeer = std::max(mostHandshakesOfAPeer, n);
        }
    }

    double sdkCpu = 0;     // seconds
    double cryptoCpu = 0;  // seconds, within sdkCpu
    long sdkWakes = 0;     // times the SDK's live threads were put on a core
    int handshakes = 0;    // over every peer
    int mostHandshakesOfAPeer = 0;

  private:
    static double meteredSeconds() {
        return std::chrono::duration<double>(vplatform::crypto::meteredCpu()).count();
    }

    std::vector<const sim::HttpsServer*> peers_;
    std::vector<std::size_t> handshakesBefore_;
    double crypto_ = 0;
    double emulators_ = 0;
    double process_ = 0;
    std::map<long, long> scheduled_;
};

// Each sale's costs and overheads over one repetition, reported as counters: the medians of the
// sales (over_p50_ms, sdk_cpu_ms, crypto_cpu_ms, cpu_beyond_crypto_ms, sdk_wakes), their quartiles, the
// handshakes per sale and the most any one peer took in any sale of the repetition.
class SaleFigures {
  public:
    void add(double overheadSeconds, const SaleCost& cost) {
        overheads_.push_back(overheadSeconds * 1e3);
        sdkCpu_.push_back(cost.sdkCpu * 1e3);
        cryptoCpu_.push_back(cost.cryptoCpu * 1e3);
        beyondCrypto_.push_back((cost.sdkCpu - cost.cryptoCpu) * 1e3);
        wakes_.push_back(static_cast<double>(cost.sdkWakes));
        handshakes_ += cost.handshakes;
        mostOfAPeer_ = std::max(mostOfAPeer_, cost.mostHandshakesOfAPeer);
    }

    void report(benchmark::State& state) const {
        if (overheads_.empty()) return;
        state.counters["over_p25_ms"] = at(overheads_, 0.25);
        state.counters["over_p50_ms"] = at(overheads_, 0.5);
        state.counters["over_p75_ms"] = at(overheads_, 0.75);
        state.counters["sdk_cpu_ms"] = at(sdkCpu_, 0.5);
        state.counters["crypto_cpu_ms"] = at(cryptoCpu_, 0.5);
        state.counters["cpu_beyond_crypto_ms"] = at(beyondCrypto_, 0.5);
        state.counters["sdk_wakes"] = at(wakes_, 0.5);
        state.counters["handshakes_per_sale"] =
            static_cast<double>(handshakes_) / static_cast<double>(overheads_.size());
        state.counters["peer_handshakes_max"] = mostOfAPeer_;
    }

  private:
    static double at(std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
    }

    std::vector<double> overheads_, sdkCpu_, cryptoCpu_, beyondCrypto_, wakes_;
    int handshakes_ = 0;
    int mostOfAPeer_ = 0;
};

// The largest of the repetitions, as a statistic beside the median (ComputeStatistics("max", ...)),
// for limits that every repetition must meet.
inline double largestOf(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Deferred work a library reported: when, and for how long it asked.
struct Hold {
    std::chrono::steady_clock::time_point at;
    double seconds = 0;
};

// The holds reported from any thread, for the path of one sale.
class HoldLog {
  public:
    std::function<void(std::chrono::steady_clock::time_point, double)> observer() {
        return [this](std::chrono::steady_clock::time_point at, double seconds) {
            std::lock_guard lock(mutex_);
            holds_.push_back({at, seconds});
        };
    }
    void clear() {
        std::lock_guard lock(mutex_);
        holds_.clear();
    }
    // The pacing on the path from `from` to `to`: walking back from `to`, the hold that ends last no
    // later than the point reached, then the one before its start, and so on; the sum of their asked
    // lengths and their number. A hold that overlaps the one chosen after it (two held side by side)
    // is not on the path.
    std::pair<double, int> pacing(std::chrono::steady_clock::time_point from,
                                  std::chrono::steady_clock::time_point to) const {
        std::lock_guard lock(mutex_);
        const auto end = [](const Hold& h) {
            return h.at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(h.seconds));
        };
        double seconds = 0;
        int count = 0;
        for (auto reached = to;;) {
            const Hold* last = nullptr;
            for (const auto& h : holds_)
                if (h.at >= from && end(h) <= reached && (!last || end(h) > end(*last))) last = &h;
            if (!last) return {seconds, count};
            seconds += last->seconds;
            ++count;
            reached = last->at;
        }
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Hold> holds_;
};

}  // namespace vbench
