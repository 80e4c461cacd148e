// The stored requests at scale: with 1, 100 and 10,000 sales pending, storing one more, counting them,
// listing the first page of them (oldest first) and forwarding one (a pass of the store-and-forward
// scheduler that sends the oldest sale to a loopback gateway, which approves it and ends the pass).
// Each runs on the encrypted store as the library opens it, one store file per size, filled once; the
// sales carry documents of about two kilobytes, the size of a chip sale's, so that the larger store
// is far past the page cache. Each figure at 10,000 is reported as a ratio to its figure at 100 and may
// be at most three times it. Storing and forwarding count in wall time: their disk syncs are time
// waited, not CPU time. Left out: creating the scheduler before each pass, and putting a sale back
// after each forwarded one so that the count stays.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bench/common/bench_main.h"
#include "platform/runtime/clock.h"
#include "platform/store/paths.h"
#include "platform/store/scoped_test_paths.h"
#include "sim/vuredudu/vuredudu_gateway.h"
#include "tillora/offline/offline_manager.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/stored_date.h"
#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace {

using namespace vendamo;
using namespace std::chrono_literals;
using Err = std::optional<vplatform::Error>;

constexpr std::size_t kDocumentSize = 2048;
constexpr std::size_t kPage = OfflineManager::kPageSize;
const std::string kPassword = "bench password";
const std::string kApproval = "<Response><Result><LocalResult>0</LocalResult></Result></Response>";

// The loopback gateway: it approves each sale and ends the pass that sent it, as a dispose would.
struct Gateway {
    sim::VureDuduGateway server;
    std::atomic<std::size_t> received{0};
    std::mutex mutex;
    std::weak_ptr<OfflineManager> pass;

    Gateway() {
        server.https().setHandler("POST", "/generic.cex", [this](const sim::RecordedRequest&) {
            ++received;
            std::lock_guard lock(mutex);
            if (const auto manager = pass.lock()) manager->dispose();
            return sim::Reply{200, {}, kApproval, {}};
        });
        server.start();
        VureDuduGatewaySettings settings = VureDuduGatewaySettings::current();
        settings.caFile = server.https().caFile();
        VureDuduGatewaySettings::set(settings);
    }
};

// One store file per size, each in a documents folder of its own; the library's store is one per
// process, so the benchmark of a size opens that size's file.
class Stores {
  public:
    static Stores& get() {
        static Stores stores;
        return stores;
    }

    Gateway& gateway() { return gateway_; }

    // The store holding `pending` sales, open; false when it could not be made.
    bool use(std::size_t pending) {
        if (open_ == pending) return true;
        SQLiteHelper::dispose();
        TilloraPropertiesImpl::dispose();
        const auto folder = paths_.root() / ("pending-" + std::to_string(pending));
        std::filesystem::create_directories(folder);
        vplatform::PathRoots roots = vplatform::Paths::roots();
        roots.documents = folder;
        vplatform::Paths::setRoots(roots);
        Err error;
        if (!SQLiteHelper::initialiseWithPasswordError(kPassword, &error)) return false;
        if (!TilloraPropertiesImpl::initialise(&error)) return false;
        open_ = pending;
        if (!filled_[pending]) {
            if (!fill(pending)) return false;
            filled_[pending] = true;
        }
        return count() == static_cast<std::int64_t>(pending);
    }

    // A sale of the gateway's, `age` old; each gets a reference of its own.
    OfflineTransactionRecord sale(std::chrono::seconds age) {
        const std::string reference = "scale-" + std::to_string(next_++);
        return OfflineTransactionRecord(
            document_, StoredDate::storedForm(vplatform::wallClockNow() - age), gateway_.server.requestUrl(),
            45, "1250", "0", reference, kOfflineRecordStatePending, std::string(TLROfflineRequestTypeSale),
            kOfflineAuthTypeOffline, std::string(TLROfflineTransactionScopePublic), std::nullopt);
    }

    static std::int64_t count() {
        Err error;
        const auto n = SQLiteHelper::init().getPendingTransactionCountWithScopeError(
            TLROfflineTransactionScopePublic, &error);
        return error ? -1 : n;
    }

  private:
    Stores() {
        Err error;
        // A real cash sale's document, with a comment standing for a chip sale's card data.
        SQLiteHelper::initialiseWithPasswordError(kPassword, &error);
        TilloraPropertiesImpl::initialise(&error);
        document_ = VureDuduXml(TilloraPropertiesImpl::init())
                        .generateCashChequeRequestXMLWithAmountReferenceProcessTypeTransactionTypeError(
                            std::string("1250"), std::string("scale"), 4, 0, &error);
        if (document_.size() + 7 < kDocumentSize)
            document_ += "<!--" + std::string(kDocumentSize - document_.size() - 7, 'c') + "-->";
    }

    // The sales of one store, oldest first a second apart, in one transaction: one sync for them all.
    bool fill(std::size_t pending) {
        const SQLiteHelper store = SQLiteHelper::init();
        if (!store.executeStatement("BEGIN IMMEDIATE;")) return false;
        Err error;
        for (std::size_t i = 0; i < pending && !error; ++i)
            store.insertTransactionRecordError(sale(std::chrono::seconds(86400 - static_cast<long>(i))),
                                               &error);
        return store.executeStatement(error ? "ROLLBACK;" : "COMMIT;") && !error;
    }

    vplatform::ScopedTestPaths paths_;
    Gateway gateway_;
    std::string document_;
    std::map<std::size_t, bool> filled_;
    std::optional<std::size_t> open_;
    std::size_t next_ = 0;
};

std::size_t pendingOf(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

// A scheduler whose own first pass lies a day ahead: the benchmark runs its pass.
std::shared_ptr<OfflineManager> scheduler() {
    return OfflineManager::
        initWithBaseRequestQueueIntervalUpperRequestQueueIntervalRandomProcessQueueInterval(86400, 172800,
                                                                                            60);
}

void BM_PendingStoreOne(benchmark::State& state) {
    auto& stores = Stores::get();
    if (!stores.use(pendingOf(state))) return state.SkipWithError("the store could not be made");
    const SQLiteHelper store = SQLiteHelper::init();
    for (auto _ : state) {
        Err error;
        store.insertTransactionRecordError(stores.sale(0s), &error);
        state.PauseTiming();
        // The newest sale goes again, so that every store keeps its size.
        if (error || Stores::count() != static_cast<std::int64_t>(pendingOf(state)) + 1 ||
            !store.executeStatement(
                "DELETE FROM offline_records WHERE guid=(SELECT max(guid) FROM offline_records);"))
            state.SkipWithError("the sale was not stored");
        state.ResumeTiming();
    }
}

void BM_PendingCount(benchmark::State& state) {
    auto& stores = Stores::get();
    if (!stores.use(pendingOf(state))) return state.SkipWithError("the store could not be made");
    std::int64_t counted = 0;
    for (auto _ : state) counted = Stores::count();
    if (counted != static_cast<std::int64_t>(pendingOf(state))) state.SkipWithError("a wrong count");
}

void BM_PendingListPage(benchmark::State& state) {
    auto& stores = Stores::get();
    if (!stores.use(pendingOf(state))) return state.SkipWithError("the store could not be made");
    const SQLiteHelper store = SQLiteHelper::init();
    std::string oldest;
    std::size_t rows = 0;
    for (auto _ : state) {
        Err error;
        const auto page = store.getPendingTransactionRecordsPageWithScopeError(
            TLROfflineTransactionScopePublic, kPage, std::nullopt, &error);
        if (!page || page->empty()) return state.SkipWithError("no page");
        rows = page->size();
        // The whole of each document came out.
        if (page->back().requestXML().size() < kDocumentSize)
            return state.SkipWithError("a document cut short");
        oldest = page->front().dateAndTime();
    }
    if (rows != std::min(kPage, pendingOf(state))) state.SkipWithError("a short page");
    Err error;
    const auto all = SQLiteHelper::init().getDateAndTimeOfOldestPendingStoredRequestWithScopeError(
        TLROfflineTransactionScopePublic, &error);
    if (!all || oldest != *all) state.SkipWithError("the page did not start with the oldest sale");
}

void BM_PendingForwardOne(benchmark::State& state) {
    auto& stores = Stores::get();
    if (!stores.use(pendingOf(state))) return state.SkipWithError("the store could not be made");
    auto& gateway = stores.gateway();
    const SQLiteHelper store = SQLiteHelper::init();
    const std::size_t before = gateway.received.load();
    for (auto _ : state) {
        state.PauseTiming();
        const auto manager = scheduler();
        {
            std::lock_guard lock(gateway.mutex);
            gateway.pass = manager;
        }
        state.ResumeTiming();
        manager->processRequests();
        state.PauseTiming();
        manager->dispose();
        // A new sale takes the forwarded one's place.
        Err error;
        store.insertTransactionRecordError(stores.sale(0s), &error);
        if (error) state.SkipWithError("the sale was not put back");
        state.ResumeTiming();
    }
    if (gateway.received.load() - before != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("each pass did not forward exactly one sale");
    if (Stores::count() != static_cast<std::int64_t>(pendingOf(state)))
        state.SkipWithError("a forwarded sale was not deleted");
}

// A pass that finds nothing due: every sale was tried a moment ago. It picks the due ones from an index,
// whose walk grows with the store (no limit; a figure to read beside the others).
void BM_PendingPassNothingDue(benchmark::State& state) {
    auto& stores = Stores::get();
    if (!stores.use(pendingOf(state))) return state.SkipWithError("the store could not be made");
    auto& gateway = stores.gateway();
    const SQLiteHelper store = SQLiteHelper::init();
    const std::string now = StoredDate::storedForm(vplatform::wallClockNow());
    if (!store.executeStatement("UPDATE offline_records SET last_retry_date_and_time='" + now + "';"))
        return state.SkipWithError("the sales could not be marked tried");
    const std::size_t before = gateway.received.load();
    for (auto _ : state) {
        state.PauseTiming();
        const auto manager = scheduler();
        state.ResumeTiming();
        manager->processRequests();
        state.PauseTiming();
        manager->dispose();
        state.ResumeTiming();
    }
    if (gateway.received.load() != before) state.SkipWithError("a sale that was not due was sent");
    if (!store.executeStatement("UPDATE offline_records SET last_retry_date_and_time=NULL;") ||
        Stores::count() != static_cast<std::int64_t>(pendingOf(state)))
        state.SkipWithError("the store changed");
}

// Sizes in the order the stores are made: each benchmark of a size runs on its store.
[[maybe_unused]] const bool kRegistered = [] {
    const struct {
        const char* name;
        void (*run)(benchmark::State&);
    } kinds[] = {
        {"BM_PendingStoreOne", BM_PendingStoreOne},
        {"BM_PendingCount", BM_PendingCount},
        {"BM_PendingListPage", BM_PendingListPage},
        {"BM_PendingPassNothingDue", BM_PendingPassNothingDue},
        {"BM_PendingForwardOne", BM_PendingForwardOne},
    };
    for (const std::int64_t pending : {1, 100, 10000})
        for (const auto& kind : kinds)
            benchmark::RegisterBenchmark(kind.name, kind.run)->Arg(pending)->Unit(benchmark::kMicrosecond);
    return true;
}();

}  // namespace

VBENCH_MAIN({"BM_PendingStoreOne/10000", "BM_PendingStoreOne/100", 3.0, true},
            {"BM_PendingCount/10000", "BM_PendingCount/100", 3.0},
            {"BM_PendingListPage/10000", "BM_PendingListPage/100", 3.0},
            {"BM_PendingForwardOne/10000", "BM_PendingForwardOne/100", 3.0, true})
