// What the SDK adds to a swipe sale beyond its two server round trips. Each iteration runs a whole
// sale (transaction, reader session, swipe from a reader that answers at once, sealed card data, the
// charge, the record fetched with its card) against the Draviton-server emulator on loopback TLS, then
// sends the same two requests (the charge body the SDK built, and the record query) bare through the
// same HTTPS client and main queue. The time reported is the difference; the emulator answers without
// scripted delays, so everything left is SDK work. The budget is 5 ms of real time per sale. Each
// iteration checks that the sale was approved, that the emulator saw the charge, and that both bare
// requests were answered with success.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bench/common/bench_main.h"
#include "draviton/core/dvt_credentials.h"
#include "draviton/core/dvt_network_tools.h"
#include "draviton/core/dvt_transaction.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/main_queue.h"
#include "sim/draviton/draviton_server.h"

namespace {

using namespace draviton;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "sk_bench_3Fh8Kd2Lq9";
constexpr const char* kAccount = "acct_bench_7Vn4Wc1Z";

class InstantReader : public DVTBaseCardReader {
  public:
    void connect(std::shared_ptr<void>, std::shared_ptr<DVTCardReaderInfo>) override {}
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
        server.addMerchant(kKey, kAccount, "Bench Shop");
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

    // The same two exchanges without the SDK: the charge body it sent, and the record query.
    bool bareRoundTrips(const sim::RecordedRequest& charge, const std::string& chargeId) {
        vplatform::HttpRequest post;
        post.method = "POST";
        post.url = server.https().baseUrl() + charge.target;
        for (const char* name : {"Content-Type", "Accept", "User-Agent"})
            if (const auto value = charge.header(name)) post.setHeader(name, *value);
        post.body.assign(charge.body.begin(), charge.body.end());
        vplatform::HttpRequest get;
        get.url = server.v2Base() + "/transactions/" + chargeId + "?expand=card";
        get.setHeader("X-Api-Key", kKey);
        get.setHeader("X-Merchant-Account-Id", kAccount);
        get.setHeader("Accept", "application/json");
        int answered = 0;
        bool ok = true;
        const auto client = DVTNetworkTools::client();
        client->send(post, vplatform::MainQueue::shared(), [&](vplatform::HttpResult r) {
            ok = ok && r.ok() && r.response->status == 200;
            client->send(get, vplatform::MainQueue::shared(), [&](vplatform::HttpResult g) {
                ok = ok && g.ok() && g.response->status == 200;
                ++answered;
            });
        });
        vplatform::MainQueue::shared()->runUntil([&] { return answered == 1; }, std::chrono::seconds(10));
        return ok && answered == 1;
    }

    sim::DravitonServer server;
    std::shared_ptr<DVTCredentials> credentials;
    std::shared_ptr<DVTCardReaderCommunicator> communicator;
    std::shared_ptr<InstantReader> reader;
    std::shared_ptr<int> device = std::make_shared<int>(1);
};

void BM_SwipeSaleOverheadBeyondRoundTrips(benchmark::State& state) {
    static Bench bench;
    double sdkSeconds = 0;
    double bareSeconds = 0;
    for (auto _ : state) {
        const std::size_t chargesBefore = bench.server.charges().size();
        const auto start = Clock::now();
        const auto record = bench.sale();
        const auto afterSale = Clock::now();
        if (!record || bench.server.charges().size() != chargesBefore + 1 || !record->chargeId()) {
            state.SkipWithError("the swipe sale was not approved by the emulator");
            break;
        }
        std::optional<sim::RecordedRequest> chargeRequest;
        for (const auto& r : bench.server.requests())
            if (r.method == "POST" && r.path == "/v1/charges") chargeRequest = r;
        bench.server.https().clearRequests();
        if (!chargeRequest) {
            state.SkipWithError("no charge request recorded");
            break;
        }
        const auto bareStart = Clock::now();
        if (!bench.bareRoundTrips(*chargeRequest, *record->chargeId())) {
            state.SkipWithError("the bare round trips failed");
            break;
        }
        const auto bareEnd = Clock::now();
        const double sdk = std::chrono::duration<double>(afterSale - start).count();
        const double bare = std::chrono::duration<double>(bareEnd - bareStart).count();
        sdkSeconds += sdk;
        bareSeconds += bare;
        state.SetIterationTime(std::max(0.0, sdk - bare));
    }
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["sale_ms"] = sdkSeconds / n * 1e3;
    state.counters["bare_ms"] = bareSeconds / n * 1e3;
}
BENCHMARK(BM_SwipeSaleOverheadBeyondRoundTrips)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

VBENCH_MAIN({"BM_SwipeSaleOverheadBeyondRoundTrips/min_time:1.000/manual_time", nullptr, 0.005, true})
