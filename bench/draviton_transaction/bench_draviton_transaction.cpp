// What the SDK adds to a swipe sale beyond its two server round trips. Each iteration runs a whole
// sale (transaction, reader session, swipe from a reader that answers at once, sealed card data, the
// charge, the record fetched with its card) against the Draviton-server emulator on loopback TLS, then
// sends every request the sale sent (the charge body the SDK built, the record query) again, bare,
// through plain libcurl on a kept connection, so the SDK's HTTP client and main queue count as SDK.
// The time reported is the difference, unclamped (a sale quicker than its bare requests counts as less
// than nothing in the mean); the emulator answers without scripted delays, so everything left is SDK
// work. The budget is 5 ms of real time per
// sale, on the mean and on the median of the sales (over_p50_ms). Each sale also reports the CPU time of
// the SDK's threads over it (sdk_cpu_ms), the part of it in the flow's own cryptography
// (crypto_cpu_ms), the rest (cpu_beyond_crypto_ms, at most 5 ms on the median) and the TLS handshakes
// the server saw (at most one in any sale). Each iteration checks that the sale was approved, that the
// emulator saw the charge, and that every bare request was answered.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bench/common/bare_https.h"
#include "bench/common/bench_main.h"
#include "bench/common/sale_cost.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/core/dvt_network_tools.h"
#include "draviton/reader/dvt_base_orvik_reader.h"
#include "draviton/reader/dvt_bluetooth_scanner.h"
#include "draviton/transaction/dvt_transaction.h"
#include "lumeko/orvik_manager.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/ble/peripheral.h"
#include "platform/core/hex.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/main_queue.h"
#include "sim/draviton/draviton_server.h"
#include "sim/orvik/orvik_device.h"

namespace {

using namespace draviton;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "sk_bench_3Fh8Kd2Lq9";
constexpr const char* kAccount = "acct_bench_7Vn4Wc1Z";

class InstantReader : public DVTBaseCardReader {
  public:
    void connect(DVTReaderDevice, std::shared_ptr<DVTCardReaderInfo>) override {}
    void disconnect() override {}
    void updateCardInputMethods(const std::vector<std::int64_t>&) override {}
    void enableCardEvents(bool) override {}
    void collectCardDataWithInputMethod(std::int64_t, const DVTAmount&) override {}
    void displayMessage(const std::string&) override {}
    void finishProcessingWithTLV(const std::optional<std::string>&) override {}
    using DVTBaseCardReader::readerConnected;
    using DVTBaseCardReader::receivedSwipe;
};

class Delegate : public DVTTransactionDelegate {
  public:
    void transactionDidUpdateStateError(DVTTransaction&, std::int64_t,
                                        const std::optional<vplatform::Error>& error) override {
        if (error) failed = true;
    }
    void transactionDidRequestDisplayMessages(DVTTransaction&, const std::shared_ptr<DVTMessage>&) override {}
    void transactionDidRequestProcessOptionWithCardInfo(DVTTransaction& t,
                                                        const std::shared_ptr<DVTCardInfo>&) override {
        t.selectProcessOption(DVTProcessOptionProcess);
    }
    void transactionDidDeferWithData(DVTTransaction&, const vplatform::Bytes&) override { failed = true; }
    void transactionDidRequestCvm(DVTTransaction&, std::int64_t) override {}
    void transactionDidCompleteWithHistoricalTransaction(
        DVTTransaction&, const std::shared_ptr<DVTHistoricalTransaction>& completed) override {
        record = completed;
    }
    bool failed = false;
    std::shared_ptr<DVTHistoricalTransaction> record;
};

struct Bench {
    Bench() : server(makeKey()) {
        server.addMerchant(kKey, kAccount, "Bench Shop", {4, 5, 8, 9});
        server.start();
        DVTServerSettings settings;
        settings.baseUrlV2Production = server.v2Base();
        settings.caPem = server.https().caPem();
        DVTServerSettings::set(settings);
        setBaseUrlV1Production(server.v1Base());
        credentials = DVTCredentials::create();
        bool done = false;
        credentials->setupWithApiKeyAccountTokenCompletion(
            kKey, kAccount, [&](const auto&, bool, const auto&) { done = true; });
        vplatform::MainQueue::shared()->runUntil([&] { return done; }, std::chrono::seconds(10));
        communicator = DVTCardReaderCommunicator::create(std::make_shared<DVTReaderStateManager>(),
                                                         std::make_shared<DVTReaderGatekeeper>());
        communicator->setDriverFactory([this](std::int64_t) -> std::shared_ptr<DVTBaseCardReader> {
            reader = std::make_shared<InstantReader>();
            return reader;
        });
    }
    static vplatform::crypto::RsaKey makeKey() { return vplatform::crypto::RsaKey::generate(2048).value(); }

    // One whole sale; the approved record, or nothing.
    std::shared_ptr<DVTHistoricalTransaction> sale() {
        auto delegate = std::make_shared<Delegate>();
        auto transaction = DVTTransaction::initWithCardReaderCommunicatorDelegate(communicator, delegate);
        if (!transaction) return nullptr;
        auto info = std::make_shared<DVTCardReaderInfo>(
            "Bench Reader", DVTReaderTypeBluetooth, DVTReaderModelR620, vplatform::Value(),
            DVTBatteryStatusUnknown, DVTCardReaderStatusAvailable);
        communicator->addBluetoothReaderCardInfo(info, device);
        transaction->selectCardReaderInfoCardReaderModel(info, DVTReaderModelR620);
        if (!reader) return nullptr;
        reader->readerConnected(info);
        transaction->beginSaleWithTransactionParameters(
            DVTTransactionParameters::parametersWithAmountCredentials(
                DVTAmount(vplatform::Decimal::parse("10.50")), credentials));
        reader->receivedSwipe("401200******0026", "2812", "LEE/ANN", "ENCTRACK0026", "FFFF9876", "101");
        vplatform::MainQueue::shared()->runUntil([&] { return delegate->record != nullptr; },
                                                 std::chrono::seconds(10));
        if (delegate->failed || !delegate->record ||
            delegate->record->result() != DVTTransactionResultApproved)
            return nullptr;
        return delegate->record;
    }

    sim::DravitonServer server;
    // The sale's exchanges without the SDK.
    vbench::BareHttps bare{server.https()};
    std::shared_ptr<DVTCredentials> credentials;
    std::shared_ptr<DVTCardReaderCommunicator> communicator;
    std::shared_ptr<InstantReader> reader;
    // The reader's radio peripheral, as discovery would have found it; the instant reader never uses it.
    std::shared_ptr<vplatform::ble::Peripheral> device = std::make_shared<vplatform::ble::Peripheral>(
        std::weak_ptr<vplatform::ble::CentralManager>(), vplatform::ble::Uuid::fromData({0xFF, 0xA0}));
};

// One server, one set of credentials and settings for both benchmarks.
Bench& sharedBench() {
    static Bench bench;
    return bench;
}

void BM_SwipeSaleOverheadBeyondRoundTrips(benchmark::State& state) {
    Bench& bench = sharedBench();
    bench.server.https().clearRequests();  // the credentials' set-up
    double sdkSeconds = 0;
    double bareSeconds = 0;
    vbench::SaleFigures figures;
    for (auto _ : state) {
        const std::size_t chargesBefore = bench.server.charges().size();
        vbench::SaleCost cost({&bench.server.https()});
        const auto start = Clock::now();
        const auto record = bench.sale();
        const auto afterSale = Clock::now();
        cost.end();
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
        const double sdk = std::chrono::duration<double>(afterSale - start).count();
        sdkSeconds += sdk;
        bareSeconds += bare;
        figures.add(sdk - bare, cost);
        state.SetIterationTime(sdk - bare);
    }
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["sale_ms"] = sdkSeconds / n * 1e3;
    state.counters["bare_ms"] = bareSeconds / n * 1e3;
    figures.report(state);
}
// Each sale spends far more real time (emulated delays, connection) than the few milliseconds timed, so a
// fixed number of sales keeps a repetition short where a minimum of timed work would run for minutes.
BENCHMARK(BM_SwipeSaleOverheadBeyondRoundTrips)
    ->ComputeStatistics("max", vbench::largestOf)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

// The same measure with the real Orvik driver, the real Lumeko manager and the emulated R850 on the
// in-process accessory link. Each iteration scans for and connects the reader (battery, clock,
// software, configuration, log: reported as connect_ms, not timed), then the timed sale: it begins,
// the reader reports the inserted chip card while it waits for a tap, the driver aborts that wait and
// runs the chip transaction, the card data goes online, the host's answer goes back to the reader,
// which approves; the approval is confirmed, the signature uploaded and the record fetched. The bare
// side replays every request the sale sent, in order, through plain libcurl. The
// emulated reader answers at once, so what is left is the SDK's own work with the reader exchanges
// (four commands and three events over the link, each a hop to the device's queue and back). Each
// iteration checks the approval and the replayed answers, and reports the same costs as the swipe sale;
// its CPU time runs from the scan to the record.
struct OrvikBench {
    OrvikBench() {
        draviton::DVTBaseOrvikReader::registerDriver();
        auto info = sim::OrvikDevice::defaultInfo();
        info.name = "Anvil 0042";
        info.modelNumber = "X010";
        info.protocolStrings = {draviton::kOrvikAnvilProtocol};
        device = std::make_shared<sim::OrvikDevice>(info);
        sim::OrvikDevice::Answer waitingForTap{{}, 0x9F, 0x41};
        waitingForTap.heldUntil = 0xD0FF;
        waitingForTap.eventsBefore = {sim::OrvikDevice::tlv(0x48, {0x03, 0x00})};
        device->setAnswer(0xDEC1, waitingForTap);
        device->setAnswer(
            0xDED1, {sim::OrvikDevice::tlv(
                        0xE4, *vplatform::hex::decode("DFAE5A08411111FFFF1111FF5F20084A4F484E20444F45"))});
        device->setAnswer(0xDED2, {sim::OrvikDevice::tlv(0xE3, *vplatform::hex::decode("9F270140"))});
        link = device->connectInProcess();
        communicator = DVTCardReaderCommunicator::create(std::make_shared<DVTReaderStateManager>(),
                                                         std::make_shared<DVTReaderGatekeeper>());
    }

    class SaleDelegate : public Delegate {
      public:
        void transactionDidRequestCvm(DVTTransaction& t, std::int64_t) override {
            t.attachSignature(vplatform::Bytes{0x89, 'P', 'N', 'G', 1});
        }
    };

    // One sale; the approved record, or nothing. `connecting` gets the time from the scan to the
    // connected reader, `selling` the time from the sale's beginning to its record.
    std::shared_ptr<DVTHistoricalTransaction> sale(double& connecting, double& selling) {
        auto delegate = std::make_shared<SaleDelegate>();
        const auto scan = Clock::now();
        auto transaction = DVTTransaction::initWithCardReaderCommunicatorDelegate(communicator, delegate);
        if (!transaction) return nullptr;
        transaction->scanBluetoothCardReaders();
        auto main = vplatform::MainQueue::shared();
        main->runUntil([&] { return !communicator->availableCardReaders().empty(); },
                       std::chrono::seconds(5));
        if (communicator->availableCardReaders().empty()) return nullptr;
        const auto reader = communicator->availableCardReaders().front();
        transaction->selectCardReaderInfoCardReaderModel(reader, reader->cardReaderModel());
        main->runUntil([&] { return communicator->connectedCardReader() != nullptr; },
                       std::chrono::seconds(5));
        const auto begin = Clock::now();
        transaction->beginSaleWithTransactionParameters(
            DVTTransactionParameters::parametersWithAmountCredentials(
                DVTAmount(vplatform::Decimal::parse("10.50")), sharedBench().credentials));
        main->runUntil([&] { return delegate->record != nullptr || delegate->failed; },
                       std::chrono::seconds(10));
        const auto end = Clock::now();
        connecting = std::chrono::duration<double>(begin - scan).count();
        selling = std::chrono::duration<double>(end - begin).count();
        if (delegate->failed || !delegate->record ||
            delegate->record->result() != DVTTransactionResultApproved)
            return nullptr;
        return delegate->record;
    }

    sim::DravitonServer& server = sharedBench().server;
    std::shared_ptr<sim::OrvikDevice> device;
    std::shared_ptr<vplatform::accessory::InProcessLink> link;
    std::shared_ptr<DVTCardReaderCommunicator> communicator;
};

void BM_OrvikDipSaleOverheadBeyondRoundTrips(benchmark::State& state) {
    static OrvikBench orvik;
    double connectSeconds = 0;
    double sdkSeconds = 0;
    double bareSeconds = 0;
    vbench::SaleFigures figures;
    for (auto _ : state) {
        const std::size_t chargesBefore = orvik.server.charges().size();
        double connecting = 0;
        double selling = 0;
        orvik.server.https().clearRequests();  // the last replay's
        vbench::SaleCost cost({&orvik.server.https()});
        const auto record = orvik.sale(connecting, selling);
        cost.end();
        if (!record || orvik.server.charges().size() != chargesBefore + 1) {
            state.SkipWithError("the dip sale was not approved by the emulator");
            break;
        }
        auto& replayer = sharedBench().bare;
        const auto requests = replayer.takeRecorded();
        double bare = 0;
        if (!replayer.replay(requests, &bare)) {
            state.SkipWithError("the bare round trips failed");
            break;
        }
        connectSeconds += connecting;
        sdkSeconds += selling;
        bareSeconds += bare;
        figures.add(selling - bare, cost);
        state.SetIterationTime(selling - bare);
        state.counters["requests"] = static_cast<double>(requests.size());
    }
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["connect_ms"] = connectSeconds / n * 1e3;
    state.counters["sale_ms"] = sdkSeconds / n * 1e3;
    state.counters["bare_ms"] = bareSeconds / n * 1e3;
    figures.report(state);
}
BENCHMARK(BM_OrvikDipSaleOverheadBeyondRoundTrips)
    ->ComputeStatistics("max", vbench::largestOf)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

}  // namespace

#define SWIPE_SALE "BM_SwipeSaleOverheadBeyondRoundTrips/iterations:100/manual_time"
#define DIP_SALE "BM_OrvikDipSaleOverheadBeyondRoundTrips/iterations:100/manual_time"
VBENCH_MAIN({SWIPE_SALE, nullptr, 0.005, true}, {DIP_SALE, nullptr, 0.005, true},
            {SWIPE_SALE, nullptr, 5.0, false, "over_p50_ms"}, {DIP_SALE, nullptr, 5.0, false, "over_p50_ms"},
            {SWIPE_SALE, nullptr, 5.0, false, "cpu_beyond_crypto_ms"},
            {DIP_SALE, nullptr, 5.0, false, "cpu_beyond_crypto_ms"},
            {SWIPE_SALE, nullptr, 1.0, false, "peer_handshakes_max", "max"},
            {DIP_SALE, nullptr, 1.0, false, "peer_handshakes_max", "max"})
