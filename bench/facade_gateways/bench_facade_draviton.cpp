// The facade with the Draviton gateway and the R620, each emulator answering at once: the SDK's
// start-up and whole sale, each beside the same HTTPS exchanges sent bare (plain libcurl on a kept
// connection) to the same emulators.
//
// Start-up: the facade made for the merchant's token (the signed configuration fetched from the maker's
// server, the driver created, the library's credentials set loading in the background) until
// initialisCompleted:withError:. Timed whole against a budget of 20 ms; beside it, the maker-server
// request replayed bare (bare_ms and ratio). Each start-up finds no driver yet, as a fresh process.
//
// Sale: processSaleWithError: with the emulated R620 on the simulated radio, on the real Kespa
// controller and channel, until transactionSaleCompleted:. The reader is found and connected (its
// advertising and the link's set-up, reported as connect_ms and not timed), the card wait armed and
// answered with the inserted chip card, the card's data sent online, the host's answer returned to the
// card, which approves. The sales run back to back through one facade, as a shop takes them; the library
// lets the reader go when a sale completes, so each sale finds and connects it again. The facade, the
// library's reader state and the powered reader are set up once per run of the benchmark (not timed). The
// time reported is the sale from the armed card wait to the app's transactionSaleCompleted: call (the
// record upload the library starts after that call is not the sale's), less the Draviton requests it
// made replayed bare and less the Kespa controller's pacing on the sale's path, unclamped; budget 5 ms.
// The pacing is measured in each sale, not assumed: the controller reports each answer it holds back and
// for how long, and the holds that lie one after another on the path (each wholly between the card wait
// and the next hold, or the app's call) are summed at their asked length (pacing_ms, paced_answers); a
// hold that fires late counts its lateness as the SDK's. Each iteration checks that the sale was
// approved for its amount and that its record reached the maker's server. Each sale also reports the CPU
// time of the SDK's threads from processSaleWithError: until its record reached the maker's server, the
// reader's connection included (sdk_cpu_ms), the part of it in the flow's own cryptography
// (crypto_cpu_ms), the rest (cpu_beyond_crypto_ms, at most 5 ms on the median), the median of the
// sales' overheads (over_p50_ms, at most 5 ms) and the TLS handshakes the Draviton server and the
// maker's server saw (at most one per peer in any sale).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/bench_main.h"
#include "bench/common/facade_bench.h"
#include "bench/common/sale_cost.h"
#include "bench/facade_gateways/gateway_bench.h"
#include "draviton/common/dvt_api_keys.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/core/dvt_network_tools.h"
#include "draviton/reader/dvt_card_reader_communicator.h"
#include "draviton/reader/dvt_card_reader_driver_factory.h"
#include "draviton/reader/dvt_kespa_card_reader.h"
#include "draviton/reader/dvt_reader_gatekeeper.h"
#include "draviton/reader/dvt_reader_state_manager.h"
#include "facade/draviton_v4_driver.h"
#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/api/kespa_controller.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "platform/crypto/crypto.h"
#include "sim/draviton/draviton_server.h"
#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_reader_emulator.h"

namespace {

using draviton::test::h;
using vplatform::Value;

constexpr const char* kDravitonBenchToken = "merchant-draviton";
constexpr const char* kDravitonBenchKey = "sk_bench_Lq3Fh8Kd29";
constexpr const char* kDravitonBenchAccount = "acct_bench_Wc1Z7Vn4";
sim::KespaReaderEmulator::Answer dravitonBenchAnswer(const char* id, const char* tlvHex) {
    return sim::KespaReaderEmulator::Answer{id, h(tlvHex), 0};
}

// The facade and its process-wide driver gone, as in a process that has not started yet.
void dravitonBenchStop() {
    vendamo::Vendamo::resetForTesting();
    vendamo::Dravitonv4::resetForTesting();
    draviton::DVTCredentials::resetCurrentCredentialsForTesting();
}

struct DravitonBench {
    DravitonBench() : server(vplatform::crypto::RsaKey::generate(2048).value()) {
        draviton::test::resetSharedLinkState("17.2");
        ready = maker.started;
        server.addMerchant(kDravitonBenchKey, kDravitonBenchAccount, "Corner Shop");
        ready = ready && server.start();
        draviton::DVTServerSettings settings;
        settings.baseUrlV2Production = server.v2Base();
        settings.caPem = server.https().caPem();
        draviton::DVTServerSettings::set(settings);
        draviton::setBaseUrlV1Production(server.v1Base());
        vendamo::Dravitonv4::registerWithFactory();

        channel = std::make_shared<draviton::CH3_GenericChannelController>(
            std::make_shared<draviton::test::NoClassicLink>(), draviton::makeDefaultBTv4Link());
        channel->start();
        controller = draviton::EmvDevice3_MainController::create(
            {channel, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
        kespa = draviton::KespaController::create(controller);
        controller->setDeferralObserver(holds.observer());
        ready = ready && vplatform::MainQueue::shared()->runUntil(
                             [&] { return channel->isBluetoothEnabled(); }, std::chrono::seconds(5));
        // The library's R620 drivers run on this controller.
        draviton::DVTCardReaderDriverFactory::shared().setConstructor(
            draviton::DVTCardReaderDriverKind::R6XX,
            [this](std::int64_t) -> std::shared_ptr<draviton::DVTBaseCardReader> {
                return draviton::DVTR6XXCardReader::create(kespa);
            });
        maker.server.setGatewayConfiguration(kDravitonBenchToken, {{"name", "draviton"},
                                                                   {"sandbox", true},
                                                                   {"login", kDravitonBenchKey},
                                                                   {"passkey", kDravitonBenchAccount}});
    }

    // An R620 with a chip card in it that approves what the host approves; the card wait is answered
    // "waiting" and noted, and the bench answers it with the card.
    void powerReader() {
        // Its own product id, 80 % battery and serial number, found as "Kestrel 0620".
        sim::KespaReaderProfile profile;
        profile.productId = "CHB10";
        for (const auto& [tag, text] :
             {std::pair<const char*, std::string>{"DF8237", "80"}, {"DF826E", "R620-000620"}}) {
            const auto item = h(tag);
            profile.deviceInfoTlv.insert(profile.deviceInfoTlv.end(), item.begin(), item.end());
            profile.deviceInfoTlv.push_back(static_cast<std::uint8_t>(text.size()));
            profile.deviceInfoTlv.insert(profile.deviceInfoTlv.end(), text.begin(), text.end());
        }
        reader = std::make_shared<sim::KespaBleReader>("RDR10620-LE");
        reader->setRssi(-60);
        reader->powerOn();
        emulator = sim::KespaReaderEmulator::attach(*reader, profile);
        emulator->setAnswer("8100", [this](const sim::KespaReaderEmulator::HostCommand&) {
            cardWaits.fetch_add(1);
            return dravitonBenchAnswer("0101", "DF0E0101");
        });
        emulator->setAnswer("8218", [this](const sim::KespaReaderEmulator::HostCommand& command) {
            const bool approved =
                draviton::ch3_hex::encode(command.data).find("8A023030") != std::string::npos;
            vplatform::MainQueue::shared()->post([this, approved] {
                emulator->sendMessage(dravitonBenchAnswer("0248", "DF3C099F2701409F260211AA"));
                emulator->sendMessage(
                    dravitonBenchAnswer("0226", approved ? "DF2A0100DF82210101" : "DF2A0101DF82210101"));
            });
            return dravitonBenchAnswer("0219", "");
        });
        sim::KespaCard card;
        card.pinRequired = false;
        emulator->insertCard(card);
    }

    // A session for the sales of one run: the library's reader state reset, the reader powered anew,
    // the facade started with the R620 chosen.
    bool beginSession() {
        facade.reset();
        dravitonBenchStop();
        draviton::DVTCardReaderCommunicator::resetForTesting();
        draviton::DVTReaderStateManager::resetForTesting();
        draviton::DVTReaderGatekeeper::resetForTesting();
        if (reader) reader->powerOff();
        powerReader();
        double seconds = 0;
        facade = vbench::startFacade(kDravitonBenchToken, app, &seconds);
        if (!facade) return false;
        app->onSignature = [this] {
            facade->signatureCapturedWithImag(true, vplatform::Bytes{0x89, 'P', 'N', 'G'});
        };
        std::optional<vplatform::Error> error;
        facade->connectDeviceConfigerror("R620", &error);
        return !error;
    }

    vbench::MakerWorld maker;
    sim::DravitonServer server;
    std::shared_ptr<draviton::CH3_GenericChannelController> channel;
    std::shared_ptr<draviton::EmvDevice3_MainController> controller;
    std::shared_ptr<draviton::KespaController> kespa;
    std::shared_ptr<sim::KespaBleReader> reader;
    std::shared_ptr<sim::KespaReaderEmulator> emulator;
    std::atomic<int> cardWaits{0};
    vbench::HoldLog holds;  // what the controller deferred
    std::shared_ptr<vbench::BenchApp> app = std::make_shared<vbench::BenchApp>();
    std::shared_ptr<vendamo::Vendamo> facade;
    bool ready = false;
};

void BM_DravitonStartUp(benchmark::State& state) {
    auto& bench = vbench::sharedWorld<DravitonBench>();
    if (!bench.ready) return state.SkipWithError("the emulators did not start");
    vbench::timeStartUps(
        state, bench.maker, kDravitonBenchToken,
        [&] {
            dravitonBenchStop();
            bench.server.https().clearRequests();
        },
        [&]() -> const char* {
            // The merchant data loads in the background after start-up; it must land before the next one.
            if (vbench::pumpUntil([&] { return bench.server.https().requestCount() > 0; })) return nullptr;
            return "the credentials were not loaded";
        });
    dravitonBenchStop();
}
BENCHMARK(BM_DravitonStartUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_DravitonSaleOverheadBeyondRoundTrips(benchmark::State& state) {
    auto& bench = vbench::sharedWorld<DravitonBench>();
    if (!bench.ready) return state.SkipWithError("the emulators did not start");
    vbench::BareHttps bare(bench.server.https());
    std::optional<vplatform::Error> error;
    double saleSeconds = 0;
    double connectSeconds = 0;
    double bareSeconds = 0;
    double pacingSeconds = 0;
    int pacedAnswers = 0;
    vbench::SaleFigures figures;
    for (auto _ : state) {
        // The session (library reader state, facade, powered reader) is set up before the first sale
        // only (not timed).
        if (!bench.facade) {
            state.PauseTiming();
            const bool started = bench.beginSession();
            state.ResumeTiming();
            if (!started) {
                state.SkipWithError("the facade did not start");
                break;
            }
        }
        const std::size_t sales = bench.app->count("sale");
        const std::size_t records = bench.maker.server.recordCount();
        const int waits = bench.cardWaits.load();
        bare.takeRecorded();
        bench.holds.clear();
        vbench::SaleCost cost({&bench.server.https(), &bench.maker.server.https()});
        const auto start = vbench::Clock::now();
        bench.facade->processSaleWithError(Value{{"Amount", "1250"}}, &error);
        const bool armed = !error && vbench::pumpUntil([&] {
            bench.reader->advertiseNow();
            return bench.cardWaits.load() > waits;
        });
        const auto armedAt = vbench::Clock::now();
        if (armed) bench.emulator->sendMessage(dravitonBenchAnswer("0102", "DF500101"));
        const bool done = armed && vbench::pumpUntil([&] { return bench.app->count("sale") > sales; });
        const auto soldAt = bench.app->lastAt("sale").value_or(armedAt);
        const double selling = std::chrono::duration<double>(soldAt - armedAt).count();
        const double connecting = std::chrono::duration<double>(armedAt - start).count();
        const Value result = bench.app->last("sale");
        if (!done || result.value("status", "") != "APPROVED" ||
            result.value("AuthorizedAmount", "") != "1250") {
            state.SkipWithError(((armed ? "the sale was not approved: " : "the card wait was not armed: ") +
                                 (error ? error->description() + " " : "") + result.dump())
                                    .c_str());
            break;
        }
        if (!vbench::awaitSaleRecord(state, bench.maker, records)) break;
        cost.end();
        double replay = 0;
        if (!vbench::replaySale(state, bare, bare.takeRecorded(), &replay)) break;
        const std::pair<double, int> pacing = bench.holds.pacing(armedAt, soldAt);
        saleSeconds += selling;
        connectSeconds += connecting;
        bareSeconds += replay;
        pacingSeconds += pacing.first;
        pacedAnswers += pacing.second;
        const double overhead = selling - replay - pacing.first;
        figures.add(overhead, cost);
        state.SetIterationTime(overhead);
    }
    // The library's transaction and reader go before the process's own objects at exit.
    bench.facade.reset();
    dravitonBenchStop();
    state.counters["connect_ms"] = vbench::perIterationMs(state, connectSeconds);
    state.counters["pacing_ms"] = vbench::perIterationMs(state, pacingSeconds);
    state.counters["paced_answers"] =
        static_cast<double>(pacedAnswers) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    vbench::reportBesideBare(state, "sale_ms", saleSeconds, bareSeconds);
    // The time above is the mean of the run's sales; their median and spread beside it (a sale whose
    // threads wait for a core on a loaded machine pulls the mean up).
    figures.report(state);
}
BENCHMARK(BM_DravitonSaleOverheadBeyondRoundTrips)
    ->ComputeStatistics("max", vbench::largestOf)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

#define DRAVITON_SALE "BM_DravitonSaleOverheadBeyondRoundTrips/iterations:10/manual_time"
VBENCH_MAIN({"BM_DravitonStartUp/iterations:50/manual_time", nullptr, 0.020, true},
            {DRAVITON_SALE, nullptr, 0.005, true}, {DRAVITON_SALE, nullptr, 5.0, false, "over_p50_ms"},
            {DRAVITON_SALE, nullptr, 5.0, false, "cpu_beyond_crypto_ms"},
            {DRAVITON_SALE, nullptr, 1.0, false, "peer_handshakes_max", "max"})
