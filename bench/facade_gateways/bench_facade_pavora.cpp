// The facade with the Pavora gateway and the Castles MP200, each emulator answering at once: the SDK's
// start-up and whole sale, each beside the same HTTPS exchanges sent bare (plain libcurl on a kept
// connection) to the same emulators.
//
// Start-up: the facade made for the merchant's token (the signed configuration fetched from the maker's
// server, the driver created and the middleware configured) until initialisCompleted:withError:. Timed
// whole against a budget of 20 ms; beside it, the maker-server request replayed bare (bare_ms and
// ratio).
//
// Sale: processSaleWithError: with the reader connected on a loopback TCP port, until
// transactionSaleCompleted: (the start command to the reader, its card read, the gateway's sale form
// and its answer, the finish command, the signed record handed to the maker's server). The overhead of
// a sale is its time to the app's call less the gateway requests it made, replayed bare, and less the
// pause the transaction flow takes before the finish step, as the flow reports it in that sale
// (pacing_ms; a pause that ends late counts its lateness as the SDK's), unclamped. The limit of 5 ms
// is on the median of the sales' overheads (over_p50_ms, median over the repetitions). Each sale also
// reports the CPU time of the SDK's threads from its start until its record reached the maker's server
// (sdk_cpu_ms), the part of it in the flow's own cryptography (crypto_cpu_ms), the rest
// (cpu_beyond_crypto_ms, at most 5 ms) and the TLS handshakes the gateway and the maker's server saw
// (at most one per peer in any sale). The record's upload is started within the sale and is the SDK's
// own work; its reply is not awaited, so it is not replayed. Each iteration checks that the sale was
// approved and that its record reached the maker's server.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bench/common/bench_main.h"
#include "bench/common/facade_bench.h"
#include "bench/common/sale_cost.h"
#include "bench/facade_gateways/gateway_bench.h"
#include "corvanta/castles/corvanta_castle_transaction_flow.h"
#include "corvanta/castles/corvanta_middleware.h"
#include "corvanta/castles/corvanta_middleware_castle.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/uesoap/pavora_gateway_settings.h"
#include "facade/pavora_driver.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/fd_link.h"
#include "sim/castles/castles_reader.h"
#include "sim/devices/tcp_device_server.h"
#include "sim/pavora/pavora_gateway.h"

namespace {

using vplatform::Value;
constexpr const char* kPavoraBenchToken = "merchant-pavora";

struct PavoraBench {
    PavoraBench() {
        ready = maker.started && gateway.start();
        vendamo::PavoraDriver::registerWithFactory();
        vendamo::PavoraGatewaySettings settings;
        settings.productionHost1 = settings.productionHost2 = settings.productionHost3 = gateway.baseUrl();
        settings.stagingHost = settings.sandboxStagingHost = settings.sandboxHost = gateway.baseUrl();
        settings.terminalFileHost = gateway.baseUrl();
        settings.caPem = gateway.caPem();
        vendamo::PavoraGatewaySettings::set(settings);
        gateway.setMerchant("src-key", "1234");
        gateway.setMerchantCapabilities(
            Value{{"emv", {{"contactless", "1"}, {"configs", {{"allcvm", Value::array()}}}}}});
        maker.server.setGatewayConfiguration(
            kPavoraBenchToken,
            {{"name", "pavora"}, {"sandbox", true}, {"login", "src-key"}, {"passkey", "1234"}});
    }

    // The reader on a loopback port through the TCP accessory backend, the facade started, and the
    // reader's session through its own start-up exchange.
    bool connectReader() {
        std::optional<vplatform::Error> error;
        readerServer = sim::TcpDeviceServer::start(reader, 0, &error);
        if (!readerServer) return false;
        accessory = vplatform::accessory::connectTcpAccessory(reader->accessoryInfo(), "127.0.0.1",
                                                              readerServer->port(), &error);
        if (!accessory) return false;
        double seconds = 0;
        facade = vbench::startFacade(kPavoraBenchToken, app, &seconds);
        if (!facade) return false;
        return vbench::pumpUntil([&] {
            const auto device = vendamo::CorvantaMiddleware::getInstance()->device();
            return vendamo::PavoraDriver::status() == 2 && reader->clock().has_value() && device &&
                   !device->updatingInProgress();
        });
    }

    vbench::MakerWorld maker;
    sim::PavoraGateway gateway;
    std::shared_ptr<sim::CastlesReader> reader = std::make_shared<sim::CastlesReader>();
    std::unique_ptr<sim::TcpDeviceServer> readerServer;
    std::shared_ptr<vplatform::accessory::Accessory> accessory;
    std::shared_ptr<vbench::BenchApp> app = std::make_shared<vbench::BenchApp>();
    std::shared_ptr<vendamo::Vendamo> facade;
    bool ready = false;
};

void BM_PavoraStartUp(benchmark::State& state) {
    auto& bench = vbench::sharedWorld<PavoraBench>();
    if (!bench.ready) return state.SkipWithError("the emulators did not start");
    vbench::timeStartUps(state, bench.maker, kPavoraBenchToken);
}
BENCHMARK(BM_PavoraStartUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_PavoraSaleOverheadBeyondRoundTrips(benchmark::State& state) {
    auto& bench = vbench::sharedWorld<PavoraBench>();
    if (!bench.ready || !bench.connectReader()) return state.SkipWithError("the reader did not connect");
    vbench::BareHttps bare(bench.gateway.https());
    vbench::HoldLog holds;
    vendamo::CorvantaCastleTransactionFlow::setPauseObserver(holds.observer());
    vbench::SaleFigures figures;
    double saleSeconds = 0;
    double bareSeconds = 0;
    double pacingSeconds = 0;
    for (auto _ : state) {
        const std::size_t sales = bench.app->count("sale");
        const std::size_t records = bench.maker.server.recordCount();
        bare.takeRecorded();
        holds.clear();
        vbench::SaleCost cost({&bench.gateway.https(), &bench.maker.server.https()});
        const auto start = vbench::Clock::now();
        std::optional<vplatform::Error> error;
        bench.facade->processSaleWithError(Value{{"Amount", "1234"}}, &error);
        const bool done = !error && vbench::pumpUntil([&] { return bench.app->count("sale") > sales; });
        const auto soldAt = bench.app->lastAt("sale").value_or(vbench::Clock::now());
        const Value result = bench.app->last("sale");
        if (!done || result.value("Status", "") != "APPROVED") {
            state.SkipWithError(("the sale was not approved: " + result.dump()).c_str());
            break;
        }
        // The record's upload runs on after the sale; it must land before the next one.
        if (!vbench::awaitSaleRecord(state, bench.maker, records)) break;
        cost.end();
        const auto requests = bare.takeRecorded();
        if (std::none_of(requests.begin(), requests.end(),
                         [](const sim::RecordedRequest& r) { return r.path == "/gate"; })) {
            state.SkipWithError("the gateway saw no sale");
            break;
        }
        double replay = 0;
        if (!vbench::replaySale(state, bare, requests, &replay)) break;
        const double selling = std::chrono::duration<double>(soldAt - start).count();
        const auto pacing = holds.pacing(start, soldAt);
        if (pacing.second == 0) {
            state.SkipWithError("the flow reported no pause before the finish step");
            break;
        }
        saleSeconds += selling;
        bareSeconds += replay;
        pacingSeconds += pacing.first;
        const double overhead = selling - replay - pacing.first;
        figures.add(overhead, cost);
        state.SetIterationTime(overhead);
    }
    vendamo::CorvantaCastleTransactionFlow::setPauseObserver(nullptr);
    state.counters["pacing_ms"] = vbench::perIterationMs(state, pacingSeconds);
    vbench::reportBesideBare(state, "sale_ms", saleSeconds, bareSeconds);
    figures.report(state);
}
// Each sale waits out the flow's 2 s pause: eight a repetition decide a few milliseconds on the median
// and keep a repetition under 20 s.
BENCHMARK(BM_PavoraSaleOverheadBeyondRoundTrips)
    ->ComputeStatistics("max", vbench::largestOf)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

}  // namespace

#define PAVORA_SALE "BM_PavoraSaleOverheadBeyondRoundTrips/iterations:8/manual_time"
VBENCH_MAIN({"BM_PavoraStartUp/iterations:50/manual_time", nullptr, 0.020, true},
            {PAVORA_SALE, nullptr, 5.0, false, "over_p50_ms"},
            {PAVORA_SALE, nullptr, 5.0, false, "cpu_beyond_crypto_ms"},
            {PAVORA_SALE, nullptr, 1.0, false, "peer_handshakes_max", "max"})
