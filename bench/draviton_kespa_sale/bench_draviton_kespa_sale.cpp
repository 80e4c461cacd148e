// What the SDK adds to a swipe sale with a Kespa Bluetooth reader beyond its two server round trips and
// the reader link's fixed delays. The R650 driver runs on the real Kespa controller and channel; the
// emulated reader answers at once on the simulated radio, which adds no delay of its own. Each iteration
// runs a whole sale: a new transaction selects the reader (the previous sale released it, so it connects
// again; reported as connect_ms, not timed), then the sale from its beginning to the completed record
// (card wait sent to the reader, the reader's swipe with its enciphered track packet, sealed card data,
// the charge, the record fetched with its card) against the Draviton-server emulator on loopback TLS.
// Every request the sale sent is then sent again, bare, through plain libcurl on a kept connection
// (so the SDK's HTTP client and main queue count as SDK). The time reported is the sale less the bare
// requests and less the controller's pacing on the path, unclamped: a sale that came out quicker than
// the bare requests counts as less than nothing, as it should in a mean. The pacing is measured in each
// sale, not assumed: the controller reports each answer it holds back and for how long, and the holds
// that lie one after another on the path are summed at their asked length (pacing_ms, paced_answers).
// The budget is 5 ms of real time per sale, on the mean and on the median of the sales (over_p50_ms).
// Each sale also reports the CPU time of the SDK's threads from its beginning to its record
// (sdk_cpu_ms), the part of it in the flow's own cryptography (crypto_cpu_ms), the rest
// (cpu_beyond_crypto_ms, at most 5 ms on the median) and the TLS handshakes the server saw (at most one
// in any sale). Each iteration checks that the sale was approved with the card the reader swiped, and
// that every bare request was answered.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/bare_https.h"
#include "bench/common/bench_main.h"
#include "bench/common/sale_cost.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/core/dvt_network_tools.h"
#include "draviton/reader/dvt_card_reader_communicator.h"
#include "draviton/reader/dvt_kespa_card_reader.h"
#include "draviton/transaction/dvt_transaction.h"
#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "platform/ble/central_manager.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/main_queue.h"
#include "sim/draviton/draviton_server.h"
#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_reader_emulator.h"

namespace {

using namespace draviton;
using Clock = std::chrono::steady_clock;

constexpr const char* kKespaBenchKey = "sk_bench_9Kd2Lq3Fh8";
constexpr const char* kKespaBenchAccount = "acct_bench_1Z7Vn4Wc";

class KespaBenchDelegate : public DVTTransactionDelegate {
  public:
    void transactionDidUpdateStateError(DVTTransaction&, std::int64_t,
                                        const std::optional<vplatform::Error>& error) override {
        if (error) failed = true;
    }
    void transactionDidRequestDisplayMessages(DVTTransaction&, const std::shared_ptr<DVTMessage>&) override {}
    void transactionDidRequestProcessOptionWithCardInfo(DVTTransaction& t,
                                                        const std::shared_ptr<DVTCardInfo>& card) override {
        lastFour = card->lastFour().value_or("");
        t.selectProcessOption(DVTProcessOptionProcess);
    }
    void transactionDidDeferWithData(DVTTransaction&, const vplatform::Bytes&) override { failed = true; }
    void transactionDidRequestCvm(DVTTransaction&, std::int64_t) override {}
    void transactionDidCompleteWithHistoricalTransaction(
        DVTTransaction&, const std::shared_ptr<DVTHistoricalTransaction>& completed) override {
        record = completed;
        recordAt = Clock::now();
    }
    void transactionDidReceiveCardReaderEventCardReaderInfo(
        DVTTransaction&, std::int64_t event, const std::shared_ptr<DVTCardReaderInfo>&) override {
        if (event == DVTCardReaderEventConnected) connected = true;
    }
    bool respondsTo(std::string_view) const override { return true; }

    bool failed = false;
    bool connected = false;
    std::string lastFour;
    std::shared_ptr<DVTHistoricalTransaction> record;
    Clock::time_point recordAt;
};

struct KespaBench {
    KespaBench() : server(makeKey()) {
        test::resetSharedLinkState("17.2");
        server.addMerchant(kKespaBenchKey, kKespaBenchAccount, "Bench Shop");
        server.start();
        DVTServerSettings settings;
        settings.baseUrlV2Production = server.v2Base();
        settings.caPem = server.https().caPem();
        DVTServerSettings::set(settings);
        setBaseUrlV1Production(server.v1Base());
        credentials = DVTCredentials::create();
        bool done = false;
        credentials->setupWithApiKeyAccountTokenCompletion(
            kKespaBenchKey, kKespaBenchAccount, [&](const auto&, bool, const auto&) { done = true; });
        main()->runUntil([&] { return done; }, std::chrono::seconds(10));

        channel = std::make_shared<CH3_GenericChannelController>(std::make_shared<test::NoClassicLink>(),
                                                                 makeDefaultBTv4Link());
        channel->start();
        controller = EmvDevice3_MainController::create(
            {channel, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
        facade = KespaController::create(controller);
        controller->setDeferralObserver(holds.observer());
        main()->runUntil([&] { return channel->isBluetoothEnabled(); }, std::chrono::seconds(5));

        sim::KespaReaderProfile profile;
        profile.productId = "CHB20";
        reader = std::make_shared<sim::KespaBleReader>("RDR20777-LE");
        reader->setRssi(-60);
        reader->powerOn();
        emulator = sim::KespaReaderEmulator::attach(*reader, profile);

        communicator = DVTCardReaderCommunicator::create(std::make_shared<DVTReaderStateManager>(),
                                                         std::make_shared<DVTReaderGatekeeper>());
        communicator->setDriverFactory([this](std::int64_t) -> std::shared_ptr<DVTBaseCardReader> {
            return DVTR6XXCardReader::create(facade);
        });
        central = vplatform::ble::CentralManager::initWithDelegateQueueOptions({}, main());
        main()->runUntil([&] { return central->state() == vplatform::ble::ManagerState::PoweredOn; },
                         std::chrono::seconds(5));
        const auto found = central->retrievePeripheralsWithIdentifiers({reader->identifier()});
        if (!found.empty()) peripheral = found.front();
        info = std::make_shared<DVTCardReaderInfo>("Kestrel 0777", DVTReaderTypeBluetooth, DVTReaderModelR650,
                                                   vplatform::Value(), DVTBatteryStatusUnknown,
                                                   DVTCardReaderStatusAvailable);
        communicator->addBluetoothReaderCardInfo(info, peripheral);
    }
    static vplatform::crypto::RsaKey makeKey() { return vplatform::crypto::RsaKey::generate(2048).value(); }
    static std::shared_ptr<vplatform::MainQueue> main() { return vplatform::MainQueue::shared(); }

    // One whole swipe sale through the reader; the approved record, or nothing.
    std::shared_ptr<DVTHistoricalTransaction> sale() {
        auto delegate = std::make_shared<KespaBenchDelegate>();
        auto transaction = DVTTransaction::initWithCardReaderCommunicatorDelegate(communicator, delegate);
        if (!transaction) return nullptr;
        const auto selected = Clock::now();
        transaction->selectCardReaderInfoCardReaderModel(info, DVTReaderModelR650);
        if (communicator->connectedCardReader() != info) {
            // The first sale connects the reader (a one-second scan); the others find it connected.
            main()->runUntil([&] { return delegate->connected; }, std::chrono::seconds(10));
        }
        holds.clear();
        cost = std::make_unique<vbench::SaleCost>(std::vector<const sim::HttpsServer*>{&server.https()});
        const auto began = Clock::now();
        transaction->beginSaleWithTransactionParameters(
            DVTTransactionParameters::parametersWithAmountCredentials(
                DVTAmount(vplatform::Decimal::parse("10.50")), credentials));
        // The card reaches the reader with the sale's card wait, which goes out from the main queue.
        sim::KespaCard card;
        card.serviceCode = "101";  // no chip: the swipe is taken as it is
        emulator->presentSwipe(card);
        main()->runUntil([&] { return delegate->record != nullptr; }, std::chrono::seconds(10));
        cost->end();
        const auto soldAt = delegate->record ? delegate->recordAt : Clock::now();
        saleSeconds = std::chrono::duration<double>(soldAt - began).count();
        pacing = holds.pacing(began, soldAt);
        connectSeconds = std::chrono::duration<double>(began - selected).count();
        if (delegate->failed || !delegate->record || delegate->lastFour != "0119" ||
            delegate->record->result() != DVTTransactionResultApproved)
            return nullptr;
        return delegate->record;
    }

    sim::DravitonServer server;
    // The sale's exchanges without the SDK.
    vbench::BareHttps bare{server.https()};
    std::shared_ptr<DVTCredentials> credentials;
    std::shared_ptr<CH3_GenericChannelController> channel;
    std::shared_ptr<EmvDevice3_MainController> controller;
    std::shared_ptr<KespaController> facade;
    std::shared_ptr<sim::KespaBleReader> reader;
    std::shared_ptr<sim::KespaReaderEmulator> emulator;
    std::shared_ptr<DVTCardReaderCommunicator> communicator;
    std::shared_ptr<vplatform::ble::CentralManager> central;
    std::shared_ptr<vplatform::ble::Peripheral> peripheral;
    std::shared_ptr<DVTCardReaderInfo> info;
    // Of the last sale: selecting the reader until it is connected, and beginning until the record.
    double connectSeconds = 0;
    double saleSeconds = 0;
    std::pair<double, int> pacing;  // seconds and answers held on its path
    std::unique_ptr<vbench::SaleCost> cost;
    vbench::HoldLog holds;
};

void BM_KespaSwipeSaleOverheadBeyondRoundTrips(benchmark::State& state) {
    static KespaBench bench;
    // The first sale connects the reader; it is not timed.
    if (!bench.sale()) {
        state.SkipWithError("the first sale through the Kespa reader was not approved");
        return;
    }
    bench.server.https().clearRequests();
    double sdkSeconds = 0;
    double bareSeconds = 0;
    double connectSeconds = 0;
    double pacingSeconds = 0;
    int pacedAnswers = 0;
    vbench::SaleFigures figures;
    for (auto _ : state) {
        const std::size_t chargesBefore = bench.server.charges().size();
        const auto record = bench.sale();
        if (!record || bench.server.charges().size() != chargesBefore + 1 || !record->chargeId()) {
            state.SkipWithError("the swipe sale was not approved by the emulator");
            break;
        }
        auto& replayer = bench.bare;
        const auto requests = replayer.takeRecorded();
        if (std::none_of(requests.begin(), requests.end(), [](const sim::RecordedRequest& r) {
                return r.method == "POST" && r.path == "/v1/charges";
            })) {
            state.SkipWithError("no charge request recorded");
            break;
        }
        double bare = 0;
        if (!replayer.replay(requests, &bare)) {
            state.SkipWithError("the bare round trips failed");
            break;
        }
        if (bench.pacing.second == 0) {
            state.SkipWithError("the controller reported no paced answer on the sale's path");
            break;
        }
        sdkSeconds += bench.saleSeconds;
        bareSeconds += bare;
        connectSeconds += bench.connectSeconds;
        pacingSeconds += bench.pacing.first;
        pacedAnswers += bench.pacing.second;
        const double overhead = bench.saleSeconds - bare - bench.pacing.first;
        figures.add(overhead, *bench.cost);
        state.SetIterationTime(overhead);
    }
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["connect_ms"] = connectSeconds / n * 1e3;
    state.counters["pacing_ms"] = pacingSeconds / n * 1e3;
    state.counters["paced_answers"] = pacedAnswers / n;
    figures.report(state);
    state.counters["sale_ms"] = sdkSeconds / n * 1e3;
    state.counters["bare_ms"] = bareSeconds / n * 1e3;
}
BENCHMARK(BM_KespaSwipeSaleOverheadBeyondRoundTrips)
    ->ComputeStatistics("max", vbench::largestOf)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    // A sale spends about 250 ms of real time for some 4 ms of timed work (the reader's reconnection and
    // the controller's answer pacing); a one-second minimum of timed work would take over a minute per
    // repetition.
    ->Iterations(40);

}  // namespace

#define KESPA_SALE "BM_KespaSwipeSaleOverheadBeyondRoundTrips/iterations:40/manual_time"
VBENCH_MAIN({KESPA_SALE, nullptr, 0.005, true}, {KESPA_SALE, nullptr, 5.0, false, "over_p50_ms"},
            {KESPA_SALE, nullptr, 5.0, false, "cpu_beyond_crypto_ms"},
            {KESPA_SALE, nullptr, 1.0, false, "peer_handshakes_max", "max"})
