// The transaction state machine decides every step of every transaction; evaluating an event must
// stay far below the cost of anything else a transaction does.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "bench/common/bench_main.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/core/dvt_transaction_state_manager.h"

namespace {

using namespace draviton;

class CountingDelegate : public DVTTransactionStateManagerDelegate {
  public:
    void transactionStateManagerDidFinishReportingEventEventResultState(DVTTransactionStateManager&,
                                                                        std::int64_t, std::int64_t result,
                                                                        std::int64_t) override {
        changes += result == DVTEventResultStateChange;
    }
    bool respondsTo(std::string_view) const override { return true; }
    std::int64_t changes = 0;
};

// Complete transactions, events only (creation to completion), mixing every card path plus refused and
// accepted-without-change events.
const std::vector<std::vector<std::int64_t>> kFlows = {
    {1, 2, 5, 10, 14, 21},
    {1, 2, 6, 10, 14, 17, 18, 22},
    {1, 2, 7, 10, 17, 14, 18, 21},
    {1, 2, 8, 10, 14, 22},
    {1, 2, 3, 10, 15},
    {1, 2, 6, 13, 14, 20},
    {1, 2, 4, 12},
};

// One million events through reportEvent, in whole transactions with a fresh manager each.
void BM_MillionEvents(benchmark::State& state) {
    DVTLogger::sharedLogger().setLogging(false);
    const auto delegate = std::make_shared<CountingDelegate>();
    constexpr std::int64_t kEvents = 1'000'000;
    for (auto _ : state) {
        std::int64_t reported = 0;
        std::size_t flow = 0;
        while (reported < kEvents) {
            DVTTransactionStateManager manager(delegate);
            for (const auto event : kFlows[flow]) manager.reportEvent(event);
            reported += static_cast<std::int64_t>(kFlows[flow].size());
            flow = (flow + 1) % kFlows.size();
        }
        benchmark::DoNotOptimize(delegate->changes);
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_MillionEvents)->Unit(benchmark::kMillisecond);

// Events that change nothing: the cost of evaluation alone.
void BM_EvaluateWithoutMoving(benchmark::State& state) {
    DVTTransactionStateManager manager({}, DVTInternalTransactionStateProcessingDip);
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager.eventUpdate(DVTTransactionEventUserRequestBeginTransaction));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateWithoutMoving);

}  // namespace

VBENCH_MAIN()
