// The store's writes and reads on the encrypted file beside a plain file with the same statements and
// settings (Arg 1 keyed, Arg 0 unkeyed): a save, one record committed alone, 1000 records in one
// transaction, a cold read on a new connection, and the keyed open whose key derivation the store pays
// once per process; then the stored-request operations (insert, pending query, totals, delete) through
// the store's own table code. Each checks that what it timed reached the file.
#define SQLITE_HAS_CODEC 1
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/bench_main.h"
#include "platform/store/scoped_test_paths.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/stored_request_table.h"

namespace {

using namespace vendamo;

std::vector<std::string> settingKeys() {
    std::vector<std::string> keys;
#define BENCH_KEY(form, field, key, def) keys.push_back(key);
    TILLORA_INTERNAL_SETTINGS(BENCH_KEY)
    TILLORA_PUBLIC_SETTINGS(BENCH_KEY)
#undef BENCH_KEY
    return keys;
}

// A connection with the store's schema, keyed or plain.
class Connection {
  public:
    Connection(const std::filesystem::path& path, const std::optional<std::string>& key) {
        std::filesystem::remove(path);
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (key) sqlite3_key(db_, key->data(), static_cast<int>(key->size()));
        SQLiteHelper::useWriteAheadLog(db_);  // as the store's connection writes
        std::optional<vplatform::Error> error;
        SQLiteHelper schema = SQLiteHelper::init();
        exec("BEGIN;");
        schema.onCreateCreationError(db_, &error);
        exec("COMMIT;");
        StoredRequestTable::prepareForForwarding(db_);  // as the store's open does
    }
    ~Connection() { sqlite3_close(db_); }
    void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
    sqlite3* db() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// The store's save: every row an insert-or-replace with bound name and value, in one transaction.
void saveConfiguration(Connection& c, const std::vector<std::string>& keys, int round) {
    c.exec("BEGIN IMMEDIATE;");
    for (const auto& key : keys) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(c.db(), "REPLACE INTO \"properties\" (name,value) VALUES (?,?);", -1, &st,
                           nullptr);
        const std::string value = key + "-" + std::to_string(round);
        sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    c.exec("COMMIT;");
}

// One stored record: an insert with every column bound, committed on its own.
void insertRecord(Connection& c, int i) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        c.db(),
        "INSERT INTO \"offline_records\" (date_and_time,server_url,server_timeout,request_xml,state,"
        "type,auth_type,error_codes,amount,gratuity,reference,live_mode,scope,linked_card_ease_ref) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
        -1, &st, nullptr);
    const std::string values[] = {"2026-12-13-10-00-00",
                                  "https://127.0.0.1/operation.cex",
                                  "45",
                                  std::string(600, 'x'),
                                  "pending",
                                  "sale",
                                  "offline",
                                  "",
                                  "1250",
                                  "0",
                                  "ref-" + std::to_string(i),
                                  "1",
                                  "public",
                                  ""};
    for (int k = 0; k < 14; ++k)
        sqlite3_bind_text(st, k + 1, values[k].data(), static_cast<int>(values[k].size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
}

std::int64_t count(sqlite3* db, const char* table) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, (std::string("SELECT count(*) FROM \"") + table + "\";").c_str(), -1, &st,
                       nullptr);
    const std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
}

struct Environment {
    vplatform::ScopedTestPaths paths;
    Environment() {
        std::optional<vplatform::Error> error;
        SQLiteHelper::initialiseWithPasswordError(std::string("bench password"), &error);
        TilloraPropertiesImpl::initialise(&error);
    }
};

Environment& environment() {
    static Environment env;
    return env;
}

std::optional<std::string> keyFor(bool encrypted) {
    return encrypted ? std::optional<std::string>("bench password") : std::nullopt;
}

const char* label(benchmark::State& state) { return state.range(0) ? "keyed" : "unkeyed"; }

// A configuration save: every setting replaced in one transaction.
void BM_Save(benchmark::State& state) {
    auto& env = environment();
    Connection c(env.paths.root() / "bench-save.db", keyFor(state.range(0) != 0));
    const auto keys = settingKeys();
    int round = 0;
    for (auto _ : state) saveConfiguration(c, keys, ++round);
    if (count(c.db(), "properties") != static_cast<std::int64_t>(keys.size()))
        state.SkipWithError("the save did not store every setting");
    state.SetLabel(label(state));
}
BENCHMARK(BM_Save)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

OfflineTransactionRecord storedSale(int i);

// One offline record stored and committed on its own through the store's table code, as a transaction
// stores it: on the disk (the log synced) before the call returns.
void BM_StoreOneRecord(benchmark::State& state) {
    auto& env = environment();
    Connection c(env.paths.root() / "bench-one.db", keyFor(state.range(0) != 0));
    const StoredRequestTable table(c.db(), true);
    int stored = 0;
    for (auto _ : state) {
        std::optional<vplatform::Error> error;
        table.insertTransactionRecord(storedSale(stored++), &error);
        if (error) state.SkipWithError("the insert failed");
    }
    if (count(c.db(), "offline_records") != stored) state.SkipWithError("a record was not stored");
    state.SetLabel(label(state));
}
BENCHMARK(BM_StoreOneRecord)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// 1000 records in one transaction: the cipher's share of a bulk write.
void BM_Store1000InOneTransaction(benchmark::State& state) {
    auto& env = environment();
    Connection c(env.paths.root() / "bench-bulk.db", keyFor(state.range(0) != 0));
    int stored = 0;
    for (auto _ : state) {
        c.exec("BEGIN IMMEDIATE;");
        for (int i = 0; i < 1000; ++i) insertRecord(c, stored++);
        c.exec("COMMIT;");
    }
    if (count(c.db(), "offline_records") != stored) state.SkipWithError("a record was not stored");
    state.SetLabel(label(state));
}
BENCHMARK(BM_Store1000InOneTransaction)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// A raw key (64 hex digits) skips the key derivation, which BM_KeyedOpen measures on its own.
const std::string kRawKey = "x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'";

// A file of 1000 records written once, closed, for the reads below.
const std::filesystem::path& filled(bool keyed) {
    static const auto make = [](bool k) {
        const auto path = environment().paths.root() / (k ? "bench-read-keyed.db" : "bench-read-plain.db");
        Connection c(path, k ? std::optional<std::string>(kRawKey) : std::nullopt);
        c.exec("BEGIN IMMEDIATE;");
        for (int i = 0; i < 1000; ++i) insertRecord(c, i);
        c.exec("COMMIT;");
        return path;
    };
    static const std::filesystem::path keyedPath = make(true), plainPath = make(false);
    return keyed ? keyedPath : plainPath;
}

// Every record read back on a new connection, whose page cache starts empty (the keyed one under the
// raw key).
void BM_ColdRead(benchmark::State& state) {
    const bool keyed = state.range(0) != 0;
    const auto& path = filled(keyed);
    std::int64_t rows = 0;
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        if (keyed) sqlite3_key(db, kRawKey.data(), static_cast<int>(kRawKey.size()));
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT reference,request_xml FROM offline_records;", -1, &st, nullptr);
        rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) rows += sqlite3_column_bytes(st, 1) == 600;
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    if (rows != 1000) state.SkipWithError("the read did not return every record");
    state.SetLabel(label(state));
}
BENCHMARK(BM_ColdRead)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Opening the store's file and reading its first page: keyed with the password, this is the key
// derivation, paid once per process because the store keeps its connection.
void BM_Open(benchmark::State& state) {
    const bool keyed = state.range(0) != 0;
    auto& env = environment();
    const auto path = env.paths.root() / (keyed ? "bench-open-keyed.db" : "bench-open-plain.db");
    { Connection made(path, keyFor(keyed)); }
    std::int64_t tables = 0;
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        if (keyed) sqlite3_key(db, "bench password", 14);
        tables = count(db, "sqlite_master");
        sqlite3_close(db);
    }
    if (tables <= 0) state.SkipWithError("the open did not read the schema");
    state.SetLabel(label(state));
}
BENCHMARK(BM_Open)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// ---- The stored-request operations, encrypted (1) against plain (0), through the store's own table
// code on each connection. Left out: reading the live mode from the configuration, which the store
// does once per query whatever the file.

constexpr int kRecords = 200;

OfflineTransactionRecord storedSale(int i) {
    return OfflineTransactionRecord(std::string(600, 'x'), "2026-12-13-10-00-00",
                                    "https://127.0.0.1/generic.cex", 45, "1250", "0",
                                    "ref-" + std::to_string(i), 0, "sale", 1, "public", std::nullopt);
}

bool fill(const StoredRequestTable& table, int count) {
    std::optional<vplatform::Error> error;
    for (int i = 0; i < count; ++i) table.insertTransactionRecord(storedSale(i), &error);
    return !error;
}

const char* side(const benchmark::State& state) { return state.range(0) ? "encrypted" : "plain"; }

void BM_StoredRequestInserts(benchmark::State& state) {
    auto& env = environment();
    Connection c(env.paths.root() / "bench-stored-insert.db", keyFor(state.range(0) != 0));
    const StoredRequestTable table(c.db(), true);
    std::int64_t expected = 0;
    for (auto _ : state) {
        if (!fill(table, kRecords)) state.SkipWithError("insert failed");
        expected += kRecords;
    }
    std::optional<vplatform::Error> error;
    if (table.transactionCount("pending", "public", &error) != expected || error)
        state.SkipWithError("rows missing");
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.SetLabel(side(state));
}
BENCHMARK(BM_StoredRequestInserts)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StoredRequestPendingQuery(benchmark::State& state) {
    auto& env = environment();
    Connection c(env.paths.root() / "bench-stored-query.db", keyFor(state.range(0) != 0));
    const StoredRequestTable table(c.db(), true);
    c.exec("BEGIN;");
    fill(table, kRecords);
    c.exec("COMMIT;");
    for (auto _ : state) {
        std::optional<vplatform::Error> error;
        const auto records = table.transactionRecords("pending", "public", &error);
        if (!records || records->size() != kRecords || records->back().requestXML().size() != 600)
            state.SkipWithError("query lost records");
        benchmark::DoNotOptimize(records);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.SetLabel(side(state));
}
BENCHMARK(BM_StoredRequestPendingQuery)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_StoredRequestTotals(benchmark::State& state) {
    auto& env = environment();
    Connection c(env.paths.root() / "bench-stored-totals.db", keyFor(state.range(0) != 0));
    const StoredRequestTable table(c.db(), true);
    c.exec("BEGIN;");
    fill(table, kRecords);
    c.exec("COMMIT;");
    for (auto _ : state) {
        std::optional<vplatform::Error> error;
        const auto total = table.transactionTotal("pending", "public", &error);
        const auto byType = table.transactionTypeTotals("pending", "public", &error);
        const auto counts = table.transactionTypeCounts("pending", "public", &error);
        if (error || total != 1250 * kRecords || !byType || byType->at("sale") != 1250 * kRecords ||
            !counts || counts->at("sale") != kRecords) {
            state.SkipWithError("wrong totals");
        }
    }
    state.SetLabel(side(state));
}
BENCHMARK(BM_StoredRequestTotals)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_StoredRequestDeletes(benchmark::State& state) {
    auto& env = environment();
    Connection c(env.paths.root() / "bench-stored-delete.db", keyFor(state.range(0) != 0));
    const StoredRequestTable table(c.db(), true);
    for (auto _ : state) {
        state.PauseTiming();
        c.exec("BEGIN;");
        fill(table, kRecords);
        c.exec("COMMIT;");
        std::optional<vplatform::Error> error;
        const auto records = table.transactionRecords("pending", "public", &error);
        state.ResumeTiming();
        for (const auto& r : *records) table.deleteTransactionRecordWithGuid(r.guid(), &error);
        if (error || table.transactionCount("pending", "public", &error) != 0)
            state.SkipWithError("rows left");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.SetLabel(side(state));
}
BENCHMARK(BM_StoredRequestDeletes)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole save of a snapshot through the store, for reference against the bare statements.
void BM_SnapshotSaveThroughStore(benchmark::State& state) {
    environment();
    const auto snapshot = TilloraPropertiesImpl::init();
    std::optional<vplatform::Error> error;
    for (auto _ : state) benchmark::DoNotOptimize(snapshot->saveInternalPropertiesSavePublic(&error, true));
}
BENCHMARK(BM_SnapshotSaveThroughStore)->Unit(benchmark::kMillisecond);

}  // namespace

// Storing one offline record stays within 2 ms on the encrypted store, in wall time: a disk sync is
// time waited, not CPU time.
VBENCH_MAIN({"BM_StoreOneRecord/1", nullptr, 2e-3, true})
