// A configuration save and 1000 stored-record inserts, on the encrypted file and on a plain file with
// the same statements. The ratio of the two is the cost of the encryption.
#define SQLITE_HAS_CODEC 1
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/store/scoped_test_paths.h"
#include "tillora/config/sqlite_helper.h"
#include "tillora/config/tillora_properties_impl.h"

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
        std::optional<vplatform::Error> error;
        SQLiteHelper schema = SQLiteHelper::init();
        exec("BEGIN;");
        schema.onCreateCreationError(db_, &error);
        exec("COMMIT;");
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

// One stored request per statement, as the store inserts them.
void insertRecords(Connection& c, int count) {
    for (int i = 0; i < count; ++i) {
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
            sqlite3_bind_text(st, k + 1, values[k].data(), static_cast<int>(values[k].size()),
                              SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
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

void BM_ConfigurationSave(benchmark::State& state) {
    auto& env = environment();
    Connection c(env.paths.root() / "bench-save.db", keyFor(state.range(0) != 0));
    const auto keys = settingKeys();
    int round = 0;
    for (auto _ : state) saveConfiguration(c, keys, ++round);
    state.SetLabel(state.range(0) ? "encrypted" : "plain");
}
BENCHMARK(BM_ConfigurationSave)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_StoredRecordInserts1000(benchmark::State& state) {
    auto& env = environment();
    Connection c(env.paths.root() / "bench-records.db", keyFor(state.range(0) != 0));
    for (auto _ : state) insertRecords(c, 1000);
    state.SetLabel(state.range(0) ? "encrypted" : "plain");
}
BENCHMARK(BM_StoredRecordInserts1000)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole save of a snapshot through the store, for reference against the bare statements.
void BM_SnapshotSaveThroughStore(benchmark::State& state) {
    environment();
    const auto snapshot = TilloraPropertiesImpl::init();
    std::optional<vplatform::Error> error;
    for (auto _ : state) benchmark::DoNotOptimize(snapshot->saveInternalPropertiesSavePublic(&error, true));
}
BENCHMARK(BM_SnapshotSaveThroughStore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
