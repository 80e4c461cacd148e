// The facade with the VureDudu gateway and the Orvik PIN pad, the emulators answering at once: the
// SDK's whole sale beside the same HTTPS exchanges sent bare (plain libcurl on a kept connection) to
// the same emulators.
//
// Sale: processSaleWithError: with the pad checked, updated and connected on the in-process accessory
// link, until transactionSaleCompleted:. The chip card goes in as soon as the pad prompts for it;
// the card's template, the gateway's authorisation and the confirmation follow. The time reported is
// the sale less the gateway requests it made, replayed bare, unclamped; budget 5 ms. Each iteration checks
// that the sale was approved with the card's number and that its record reached the maker's server.
// Each sale also reports the CPU time of the SDK's threads from its start until its record reached the
// maker's server (sdk_cpu_ms), the part of it in the flow's own cryptography (crypto_cpu_ms), the rest
// (cpu_beyond_crypto_ms, at most 5 ms on the median), the median of the sales' overheads (over_p50_ms,
// at most 5 ms) and the TLS handshakes the gateway, terminal management and the maker's server saw (at
// most one per peer in any sale).

#include <benchmark/benchmark.h>

#include "bench/common/bench_main.h"
#include "bench/common/sale_cost.h"
#include "bench/facade_gateways/vuredudu_bench.h"

namespace {

using namespace vbench;
using vplatform::Value;

void BM_VureDuduSaleOverheadBeyondRoundTrips(benchmark::State& state) {
    auto& bench = sharedWorld<VureDuduBench>();
    if (!bench.ready || !bench.connectPad()) return state.SkipWithError("the pad did not connect");
    vbench::BareHttps bare(bench.gateway.https());
    double saleSeconds = 0;
    double bareSeconds = 0;
    vbench::SaleFigures figures;
    for (auto _ : state) {
        const std::size_t sales = bench.app->count("sale");
        const std::size_t prompts = bench.app->count("message CardEntryPrompted");
        const std::size_t records = bench.maker.server.recordCount();
        bench.pad->pushAnswer(0xDED1, vureDuduBenchCard(0xE4));
        bench.pad->pushAnswer(0xDED2, vureDuduBenchCard(0xE3));
        bare.takeRecorded();
        vbench::SaleCost cost({&bench.gateway.https(), &bench.tms.server(), &bench.maker.server.https()});
        const auto start = vbench::Clock::now();
        std::optional<vplatform::Error> error;
        bench.facade->processSaleWithError(
            Value{{"Amount", "1000"}, {"OperatorPin", kVureDuduBenchOperatorPin}}, &error);
        const bool prompted = !error && vbench::pumpUntil([&] {
            const auto orvik = bench.orvik();
            return orvik && orvik->state() == 29 && bench.app->count("message CardEntryPrompted") > prompts;
        });
        if (prompted) bench.pad->insertChipCard();
        const bool done = prompted && vbench::pumpUntil([&] { return bench.app->count("sale") > sales; });
        const double seconds = vbench::secondsSince(start);
        const Value result = bench.app->last("sale");
        const Value card = Value::parse(result.value("Cardinfo", "{}"), nullptr, false);
        if (!done || result.value("status", "") != "APPROVED" || card.is_discarded() ||
            card.value("Last4", "") != "0010") {
            state.SkipWithError(
                ((prompted ? "the sale was not approved: " : "the pad did not prompt: ") + result.dump())
                    .c_str());
            break;
        }
        // The card leaves the pad and the record's upload lands before the next sale.
        bench.pad->removeCard();
        if (!vbench::awaitSaleRecord(state, bench.maker, records)) break;
        cost.end();
        double replay = 0;
        if (!vbench::replaySale(state, bare, bare.takeRecorded(), &replay)) break;
        saleSeconds += seconds;
        bareSeconds += replay;
        figures.add(seconds - replay, cost);
        state.SetIterationTime(seconds - replay);
    }
    reportBesideBare(state, "sale_ms", saleSeconds, bareSeconds);
    figures.report(state);
}
BENCHMARK(BM_VureDuduSaleOverheadBeyondRoundTrips)
    ->ComputeStatistics("max", vbench::largestOf)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace

#define VUREDUDU_SALE "BM_VureDuduSaleOverheadBeyondRoundTrips/iterations:30/manual_time"
VBENCH_MAIN({VUREDUDU_SALE, nullptr, 0.005, true}, {VUREDUDU_SALE, nullptr, 5.0, false, "over_p50_ms"},
            {VUREDUDU_SALE, nullptr, 5.0, false, "cpu_beyond_crypto_ms"},
            {VUREDUDU_SALE, nullptr, 1.0, false, "peer_handshakes_max", "max"})
