// What one handoff between threads costs in CPU, as a sale meets it: work passed round a ring of
// three threads, in bursts after the reader's 120 ms holds. The runtime's ring (the main queue pumped
// by runUntil, two serial queues) beside a bare one (three threads, one mutex, a condition variable
// each), in the same run: the runtime may add at most half again. Each iteration checks that every
// handoff of its bursts arrived. The time reported is the process's CPU time per handoff.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/common/bench_main.h"
#include "platform/runtime/main_queue.h"
#include "platform/runtime/serial_queue.h"

namespace {

constexpr auto kIdle = std::chrono::milliseconds(120);
constexpr int kBursts = 3;
constexpr int kRingsPerBurst = 10;
constexpr int kHandoffsPerRing = 3;
constexpr int kHandoffs = kBursts * kRingsPerBurst * kHandoffsPerRing;

// Runs `ring` (one round of the ring, returning once it is back) in bursts after idle times; the
// CPU time of the bursts per handoff becomes the iteration's time.
template <typename Ring>
void timeBursts(benchmark::State& state, Ring&& ring) {
    for (auto _ : state) {
        double cpu = 0;
        for (int burst = 0; burst < kBursts; ++burst) {
            std::this_thread::sleep_for(kIdle);
            const double before = vbench::processCpuSeconds();
            for (int i = 0; i < kRingsPerBurst; ++i) {
                if (!ring()) return state.SkipWithError("a handoff did not arrive");
            }
            cpu += vbench::processCpuSeconds() - before;
        }
        state.SetIterationTime(cpu / kHandoffs);
    }
    state.counters["handoffs"] = kHandoffs;
}

// Three plain threads, the caller one of them: each waits on its own condition variable for its turn.
class BareRing {
  public:
    BareRing() : a_([this] { stage(1, 2); }), b_([this] { stage(2, 0); }) {}
    ~BareRing() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_[1].notify_one();
        cv_[2].notify_one();
        a_.join();
        b_.join();
    }
    bool round() {
        std::unique_lock lock(mutex_);
        turn_ = 1;
        cv_[1].notify_one();
        return cv_[0].wait_for(lock, std::chrono::seconds(5), [&] { return turn_ == 0; });
    }

  private:
    void stage(int me, int next) {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_[me].wait(lock, [&] { return turn_ == me || stop_; });
            if (stop_) return;
            turn_ = next;
            cv_[next].notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_[3];
    int turn_ = 0;
    bool stop_ = false;
    std::thread a_, b_;
};

void BM_BareRingAfterIdle(benchmark::State& state) {
    BareRing ring;
    timeBursts(state, [&] { return ring.round(); });
}
BENCHMARK(BM_BareRingAfterIdle)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

// The main queue, pumped by runUntil as an app's pump does, and two serial queues.
void BM_RuntimeRingAfterIdle(benchmark::State& state) {
    const auto main = vplatform::MainQueue::shared();
    const auto a = std::make_shared<vplatform::SerialQueue>("ring-a");
    const auto b = std::make_shared<vplatform::SerialQueue>("ring-b");
    // Held by the work itself: a round that timed out may still arrive after the benchmark.
    const auto arrived = std::make_shared<std::atomic<long>>(0);
    timeBursts(state, [&] {
        const long want = arrived->load() + 1;
        a->post([b, main, arrived] {
            b->post([main, arrived] { main->post([arrived] { arrived->fetch_add(1); }); });
        });
        return main->runUntil([&] { return arrived->load() >= want; }, std::chrono::seconds(5));
    });
    a->stop();
    b->stop();
}
BENCHMARK(BM_RuntimeRingAfterIdle)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace

VBENCH_MAIN({"BM_RuntimeRingAfterIdle/iterations:5/manual_time",
             "BM_BareRingAfterIdle/iterations:5/manual_time", 1.5, true})
