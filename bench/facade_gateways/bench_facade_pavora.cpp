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
// and its answer, the finish command, the signed record handed to the maker's server). The time
// reported is the sale less the gateway requests it made, replayed bare, and less the fixed pause of
// 2 s the transaction flow keeps between the gateway's answer and the finish step (pause_ms),
// unclamped; budget 5 ms. The record's upload is started within the sale and is the SDK's own work; its reply
// is not awaited, so it is not replayed. Each iteration checks that the sale was approved and that its record
// reached the maker's server.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bench/common/bench_main.h"
#include "bench/common/facade_bench.h"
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
// The flow's pause before the finish step on the reader.
constexpr double kPavoraBenchPause =
    std::chrono::duration<double>(vendamo::CorvantaCastleTransactionFlow::kFinishDelay).count();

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
    double saleSeconds = 0;
    double bareSeconds = 0;
    for (auto _ : state) {
        const std::size_t sales = bench.app->count("sale");
        const std::size_t records = bench.maker.server.records().size();
        bare.takeRecorded();
        const auto start = vbench::Clock::now();
        std::optional<vplatform::Error> error;
        bench.facade->processSaleWithError(Value{{"Amount", "1234"}}, &error);
        const bool done = !error && vbench::pumpUntil([&] { return bench.app->count("sale") > sales; });
        const double seconds = vbench::secondsSince(start);
        const Value result = bench.app->last("sale");
        if (!done || result.value("Status", "") != "APPROVED") {
            state.SkipWithError(("the sale was not approved: " + result.dump()).c_str());
            break;
        }
        const auto requests = bare.takeRecorded();
        if (std::none_of(requests.begin(), requests.end(),
                         [](const sim::RecordedRequest& r) { return r.path == "/gate"; })) {
            state.SkipWithError("the gateway saw no sale");
            break;
        }
        double replay = 0;
        // The record's upload runs on after the sale; it must land before the next one.
        if (!vbench::replaySale(state, bare, requests, &replay) ||
            !vbench::awaitSaleRecord(state, bench.maker, records))
            break;
        saleSeconds += seconds;
        bareSeconds += replay;
        state.SetIterationTime(seconds - replay - kPavoraBenchPause);
    }
    state.counters["pause_ms"] = kPavoraBenchPause * 1e3;
    vbench::reportBesideBare(state, "sale_ms", saleSeconds, bareSeconds);
}
// Each sale waits out the flow's 2 s pause; a few keep a repetition short.
BENCHMARK(BM_PavoraSaleOverheadBeyondRoundTrips)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

VBENCH_MAIN({"BM_PavoraStartUp/iterations:50/manual_time", nullptr, 0.020, true},
            {"BM_PavoraSaleOverheadBeyondRoundTrips/iterations:5/manual_time", nullptr, 0.005, true})
