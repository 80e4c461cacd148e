// Gives the store's tests a second way into the database file, through plain SQLite calls, and a
// fixture that brings the store's shared state back to a known start around each test. The macro
// stands before the include because sqlite3.h declares sqlite3_key only when it is defined.
#define SQLITE_HAS_CODEC 1
#include "tillora/store/tests/store_file_test_support.h"

#include <sqlite3.h>

#include "tillora/config/store_services.h"
#include "tillora/config/tillora_local_properties.h"

namespace vendamo::testing {

RawDatabase::RawDatabase(const std::filesystem::path& path, const std::optional<std::string>& key) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) lastError_ = sqlite3_errmsg(db_);
    // The key must come before the first statement. A wrong one shows only once a statement reads
    // the file, so query() then returns nullopt.
    if (key) sqlite3_key(db_, key->data(), static_cast<int>(key->size()));
}

RawDatabase::~RawDatabase() { sqlite3_close(db_); }

bool RawDatabase::exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    // SQLite sets the message only on failure, so a success clears the previous error.
    lastError_ = message ? message : "";
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

std::optional<std::vector<Row>> RawDatabase::query(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        lastError_ = sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        return std::nullopt;
    }
    std::vector<Row> rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Row row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const auto* text = sqlite3_column_text(st, i);
            // An SQL NULL becomes nullopt, distinct from an empty string. The text is copied
            // because the next step invalidates SQLite's pointer.
            row.push_back(text ? std::optional<std::string>(reinterpret_cast<const char*>(text))
                               : std::nullopt);
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    // The loop also ends on an error; rows already read are then dropped, not returned as a short
    // result.
    if (rc != SQLITE_DONE) {
        lastError_ = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    return rows;
}

void StoreFileTest::SetUp() {
    paths_ = std::make_unique<vplatform::ScopedTestPaths>();
    StoreServices::resetForTesting();
    TilloraLocalProperties::resetForTesting();
    // The lambda shares ownership of the flag, so a later setStoreLiveMode() shows at its next
    // call.
    SQLiteHelper::setLiveModeSource([mode = liveMode_] { return mode->load(); });
}

void StoreFileTest::TearDown() {
    // The store closes first and the folders go last, so its file is not open when they are
    // released.
    closeStore();
    SQLiteHelper::setBusyTimeoutForTesting(std::chrono::milliseconds(0));
    SQLiteHelper::setLiveModeSource({});
    StoreServices::resetForTesting();
    TilloraLocalProperties::resetForTesting();
    paths_.reset();
}

void StoreFileTest::openStore(const std::string& password) {
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(SQLiteHelper::initialiseWithPasswordError(password, &error)) << (error ? error->code : 0);
}

void StoreFileTest::closeStore() { SQLiteHelper::dispose(); }

std::filesystem::path StoreFileTest::encryptedPath() const {
    return SQLiteHelper::getDatabasePath(DatabaseNameEncrypted);
}

}  // namespace vendamo::testing
