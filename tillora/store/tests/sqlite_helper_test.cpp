/*
 * Checks the encrypted store from the outside: creation, upgrades of older files, passwords and
 * keys, file modes, the write-ahead log, locks and the cache of prepared statements. The usual
 * path is that openStore sets up the shared store, SQLiteHelper::init() gives the helper that
 * reads and writes it, and closeStore ends it. A RawDatabase then opens the same file by itself to
 * see what it really holds, or to prepare an older or locked state before the store opens. The
 * store is shared through static calls, so tests that loop over cases close it or delete its file
 * between them.
 */
#include "tillora/store/sqlite_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/log.h"
#include "platform/store/paths.h"
#include "tillora/config/initialisation_exception.h"
#include "tillora/store/sqlite_statement.h"
#include "tillora/store/tests/store_file_test_support.h"

namespace fs = std::filesystem;
using namespace vendamo;
using namespace vendamo::testing;

namespace {

// Sets the process umask for one test and restores it.
class ScopedUmask {
  public:
    // umask() returns the mask it replaces, so one call both sets the new one and remembers the
    // old. The mask belongs to the whole process, so files made by other threads meanwhile would
    // get it too.
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    // A copy would restore the mask a second time, perhaps after someone else had changed it.
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t previous_;
};

// Reads the file as it lies on disk, with no key, so that the tests can look at the header, the
// salt and the encrypted pages. A file that cannot be opened gives an empty string.
std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string scalar(RawDatabase& db, const std::string& sql) {
    const auto rows = db.query(sql);
    // The order counts: each test makes the next one valid, from the result to the row to the
    // column to its value.
    if (!rows || rows->empty() || rows->front().empty() || !rows->front()[0]) return "<none>";
    return *rows->front()[0];
}

// The tables of a legacy version-2 file: settings, files and the old terminal-management table.
const char* kVersion2Schema =
    "CREATE TABLE properties (name TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE transaction_data (name TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE files (identifier TEXT PRIMARY KEY, version TEXT, data BLOB, filename TEXT, fileCategory "
    "TEXT, "
    "pinpadType TEXT);"
    "CREATE TABLE tms_properties (name TEXT PRIMARY KEY, value TEXT);"
    "INSERT INTO properties VALUES ('terminalSerialNumber','SN000042');"
    "INSERT INTO properties VALUES ('emvEnabled','1');"
    "INSERT INTO properties VALUES ('contactlessEmvEnabled','1');"
    "INSERT INTO properties VALUES ('pinPadConnectionTimeOut','-1');"
    "INSERT INTO files VALUES ('cfg1','0001',X'0102','cfg1.bin','configuration','orvik-m010');"
    "INSERT INTO tms_properties VALUES ('stale','1');"
    "PRAGMA user_version=2;";

}  // namespace

using SQLiteHelperTest = StoreFileTest;

TEST_F(SQLiteHelperTest, FirstOpenCreatesAnEncryptedSchemaAtVersion12) {
    EXPECT_TRUE(SQLiteHelper::isNewPasswordNeeded());
    // With no file yet there is nothing to check a password against, so a non-empty one passes;
    // the empty one is refused even then.
    EXPECT_TRUE(SQLiteHelper::testPassword(std::string("anything")));
    EXPECT_FALSE(SQLiteHelper::testPassword(std::string()));

    openStore("s3cret");
    ASSERT_TRUE(fs::exists(paths_->root() / "Documents" / "TilloraPropertiesE.db"));
    SQLiteHelper::init().insertStringValueTo("receiptHeader", std::string("Known-Setting-Value-7731"),
                                             PropertiesTable);
    // Closing folds the write-ahead log into the database file, so the search of the bytes below
    // covers the row just written.
    closeStore();

    const auto bytes = fileBytes(encryptedPath());
    // A plain SQLite file begins with this text. Its absence shows that the header is encrypted,
    // and the next check shows the same for the stored value.
    EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);
    EXPECT_EQ(bytes.find("Known-Setting-Value-7731"), std::string::npos);
    {
        RawDatabase plain(encryptedPath());
        // SQLite reads the file at the first query, not at the open, so a missing key shows up
        // here.
        EXPECT_FALSE(plain.query("SELECT count(*) FROM sqlite_master;"));
    }
    {
        RawDatabase keyed(encryptedPath(), "s3cret");
        // The version is set by the creation itself; a file left at 0 would look like one still to
        // be created or upgraded.
        EXPECT_EQ(scalar(keyed, "PRAGMA user_version;"), "12");
        const auto tables = keyed.query(
            "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name;");
        ASSERT_TRUE(tables);
        std::vector<std::string> names;
        for (const auto& row : *tables) names.push_back(*row[0]);
        // The six tables of the schema, and beside them the tally of the stored requests and the
        // references the gateway gave those it approved as they were forwarded.
        EXPECT_EQ(names, (std::vector<std::string>{"device_event_records", "files", "forwarded_transactions",
                                                   "offline_record_tally", "offline_records", "properties",
                                                   "tms_properties", "transaction_data"}));
    }

    EXPECT_FALSE(SQLiteHelper::isNewPasswordNeeded());
    EXPECT_TRUE(SQLiteHelper::testPassword(std::string("s3cret")));
    EXPECT_FALSE(SQLiteHelper::testPassword(std::string("wrong")));

    std::optional<vplatform::Error> error;
    // A wrong password must leave no half-open store: the error is filled in, isInitialised()
    // stays false and init() throws instead of handing out a helper.
    EXPECT_FALSE(SQLiteHelper::initialiseWithPasswordError(std::string("wrong"), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "Tillora");
    EXPECT_EQ(error->code, 9002);
    EXPECT_FALSE(SQLiteHelper::isInitialised());
    EXPECT_THROW(SQLiteHelper::init(), InitialisationException);

    // The refused attempts must not have altered the file, so the right password still finds the
    // value.
    openStore("s3cret");
    EXPECT_EQ(SQLiteHelper::init().selectStringFromDefault("receiptHeader", PropertiesTable, std::nullopt),
              "Known-Setting-Value-7731");
}

TEST_F(SQLiteHelperTest, APasswordTestAndTheOpenAfterItDeriveTheFileKeyOnce) {
    // Each keyed connection derives the file's key from the password once: the costly step of opening.
    struct Case {
        const char* name;
        std::string tested;
        std::function<void()> between;
        std::string opened;
        bool opens;
        const char* setting;  // what the opened store then holds; null when it must not open
        std::size_t keyings;
    };
    // The last number counts the keyed connections made by the test and the open together. With
    // the same password the open takes over the connection the test left, which makes 1. With
    // another password, after a refused test, or after a delete or a dispose, there is nothing fit
    // to take over, so the open keys its own: 1 + 1 = 2.
    const std::vector<Case> cases = {
        {"the same password", "s3cret", {}, "s3cret", true, "Known-Value-4411", 1},
        {"another password", "s3cret", {}, "wrong", false, nullptr, 2},
        {"a refused test", "wrong", {}, "s3cret", true, "Known-Value-4411", 2},
        {"the file deleted in between", "s3cret", [] { SQLiteHelper::deleteDatabase(DatabaseNameEncrypted); },
         "s3cret", true, "<absent>", 2},
        {"the store disposed in between", "s3cret", [] { SQLiteHelper::dispose(); }, "s3cret", true,
         "Known-Value-4411", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new file, so nothing written or kept by the case before it can
        // change the count.
        SQLiteHelper::deleteDatabase(DatabaseNameEncrypted);
        openStore("s3cret");
        SQLiteHelper::init().insertStringValueTo("receiptHeader", std::string("Known-Value-4411"),
                                                 PropertiesTable);
        closeStore();

        // The counter runs on over the whole process, creation above included, so the check uses
        // the difference from here.
        const std::size_t before = SQLiteHelper::keyedConnectionsForTesting();
        EXPECT_EQ(SQLiteHelper::testPassword(c.tested), c.tested == "s3cret");
        // An empty std::function tests as false: those cases do nothing between the test and the
        // open.
        if (c.between) c.between();
        std::optional<vplatform::Error> error;
        ASSERT_EQ(SQLiteHelper::initialiseWithPasswordError(c.opened, &error), c.opens);
        EXPECT_EQ(SQLiteHelper::keyedConnectionsForTesting() - before, c.keyings);
        if (!c.opens) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, 9002);
            // The store is not initialised here, so init() below would throw.
            continue;
        }
        // "<absent>" is the default handed in, so it comes back when the file was deleted and the
        // open made a new one; a connection kept to the deleted file would still show the old
        // value.
        EXPECT_EQ(SQLiteHelper::init()
                      .selectStringFromDefault("receiptHeader", PropertiesTable, std::string("<absent>"))
                      .value_or(""),
                  c.setting);
        // What the store writes through the kept connection lands in the file under the same key.
        SQLiteHelper::init().insertStringValueTo("receiptFooter", std::string("Written-After-Open"),
                                                 PropertiesTable);
        // Ends the store before the file is read from outside, with the password and not the kept
        // key.
        SQLiteHelper::dispose();
        RawDatabase keyed(encryptedPath(), "s3cret");
        EXPECT_EQ(scalar(keyed, "SELECT value FROM properties WHERE name='receiptFooter';"),
                  "Written-After-Open");
    }
}

// Both forms must be refused before the file is touched: a file created without a key would hold
// its records in plain form.
TEST_F(SQLiteHelperTest, AbsentOrEmptyPasswordIsRefusedAndCreatesNothing) {
    for (const auto& password : {std::optional<std::string>(), std::optional<std::string>("")}) {
        std::optional<vplatform::Error> error;
        EXPECT_FALSE(SQLiteHelper::initialiseWithPasswordError(password, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 9002);
        EXPECT_FALSE(fs::exists(encryptedPath()));
        EXPECT_FALSE(SQLiteHelper::isInitialised());
    }
}

TEST_F(SQLiteHelperTest, EmptyFileLeftByAnInterruptedFirstOpenIsCreatedAfresh) {
    // Opening and closing the stream leaves a file of zero bytes. It has no salt and no schema, so
    // it must count as a new store, not as one whose password is wrong.
    std::ofstream(SQLiteHelper::getDatabasePath(DatabaseNameEncrypted)).close();
    openStore("pw");
    closeStore();
    RawDatabase keyed(encryptedPath(), "pw");
    EXPECT_EQ(scalar(keyed, "PRAGMA user_version;"), "12");
    // The count covers the six schema tables by name, so tables added beside them do not change
    // the result.
    EXPECT_EQ(scalar(keyed,
                     "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                     "('properties','transaction_data','files','offline_records','tms_properties',"
                     "'device_event_records');"),
              "6");
}

TEST_F(SQLiteHelperTest, PlainVersion2DatabaseIsMigratedOnTheFirstOpen) {
    {
        // The inner block closes this connection before the store opens, so the migration meets a
        // finished file that no one holds.
        RawDatabase plain(SQLiteHelper::getDatabasePath(DatabaseName));
        ASSERT_TRUE(plain.exec(kVersion2Schema)) << plain.lastError();
    }
    // While a plain file is there, it is the source: what lies at the encrypted path must be
    // replaced, not opened with the password. This text would fail as a database, so a successful
    // open shows that it was.
    std::ofstream(SQLiteHelper::getDatabasePath(DatabaseNameEncrypted)) << "stale, not a database";
    std::ofstream(SQLiteHelper::getDatabasePath(TMSDatabaseName)) << "legacy";

    {
        vplatform::LogCapture log;
        openStore("pw");
        const auto lines = log.lines();
        // One line for the whole climb from version 2 to 12, not one for each step.
        EXPECT_EQ(std::count_if(
                      lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("Upgrading database") != std::string::npos; }),
                  1);
    }
    // Both old files must be gone after the migration: the plain one would keep the settings
    // readable without a password, and would be migrated again over the new store at the next
    // open.
    EXPECT_FALSE(fs::exists(SQLiteHelper::getDatabasePath(DatabaseName)));
    EXPECT_FALSE(fs::exists(SQLiteHelper::getDatabasePath(TMSDatabaseName)));
    const auto h = SQLiteHelper::init();
    EXPECT_EQ(h.selectStringFromDefault("terminalSerialNumber", PropertiesTable, std::nullopt), "SN000042");
    // The old capability flags became one mask: chip (1), stripe by default (2), contactless chip (4).
    EXPECT_EQ(h.selectIntegerFromDefault("cardDataInputCapability", PropertiesTable, 0), 7);
    // The flags are removed once they are in the mask, so the capability has one source. The
    // timeout of -1 in the old file likewise becomes 300.
    EXPECT_FALSE(h.selectStringFromDefault("emvEnabled", PropertiesTable, std::nullopt));
    EXPECT_EQ(h.selectIntegerFromDefault("pinPadConnectionTimeOut", PropertiesTable, 0), 300);
    EXPECT_EQ(h.selectDataVersionFileCategoryPinPadType("cfg1", std::nullopt, "configuration", "orvik-m010"),
              (vplatform::Bytes{1, 2}));
    // The old terminal-management rows are dropped, and the store asks for a full update in their
    // place. The default passed below is false, so the true must come from a stored row.
    EXPECT_FALSE(h.selectStringFromDefault("stale", TMSPropertiesTable, std::nullopt));
    EXPECT_TRUE(h.selectBooleanFromDefault("requireFullConfigUpdate", TMSPropertiesTable, false));
    closeStore();

    RawDatabase keyed(encryptedPath(), "pw");
    EXPECT_EQ(scalar(keyed, "PRAGMA user_version;"), "12");
    const auto columns = keyed.query("PRAGMA table_info(offline_records);");
    ASSERT_TRUE(columns);
    // The sixteen of the request and the two of its delivery, added once the ladder is done.
    ASSERT_EQ(columns->size(), 18u);
    // table_info gives one row for each column, with its name in field 1. Rows count from 0, so 16
    // and 17 are the last two of the eighteen.
    EXPECT_EQ((*columns)[16][1], "delivery_guid");
    EXPECT_EQ((*columns)[17][1], "settled");
    EXPECT_EQ(scalar(keyed, "SELECT count(*) FROM sqlite_master WHERE name='device_event_records';"), "1");

    // The second open finds version 12 and no plain file, so neither the upgrade nor the migration
    // may run again.
    vplatform::LogCapture log;
    openStore("pw");
    EXPECT_FALSE(log.contains("Upgrading database"));
    EXPECT_FALSE(log.contains("Migrating database"));
}

// Path and key both hold an apostrophe. Put into an SQL literal without doubling, it would end the
// literal early, and the migration would fail or write to another path.
TEST_F(SQLiteHelperTest, ExportPathWithAQuoteIsTakenLiterally) {
    const auto documents = paths_->root() / "it's Documents";
    vplatform::Paths::setRoots({documents, {}, {}, {}});
    {
        RawDatabase plain(SQLiteHelper::getDatabasePath(DatabaseName));
        ASSERT_TRUE(plain.exec(kVersion2Schema)) << plain.lastError();
    }
    openStore("it's a key");
    EXPECT_TRUE(fs::exists(documents / "TilloraPropertiesE.db"));
    EXPECT_EQ(
        SQLiteHelper::init().selectStringFromDefault("terminalSerialNumber", PropertiesTable, std::nullopt),
        "SN000042");
    closeStore();
    // Opens the file by the exact path and key, which shows that neither was cut or changed on the
    // way.
    RawDatabase keyed(documents / "TilloraPropertiesE.db", "it's a key");
    EXPECT_EQ(scalar(keyed, "PRAGMA user_version;"), "12");
}

// Stored requests at version 11, each with what the open must make of it.
TEST_F(SQLiteHelperTest, UpgradeFrom11UnfailsPrematureFailuresAndDropsConfirmedRecords) {
    // The first open just builds the current schema. The rows are then put in from outside and the
    // version is set back to 11, so the next open runs the last step on them.
    openStore("pw");
    closeStore();
    {
        RawDatabase db(encryptedPath(), "pw");
        ASSERT_TRUE(
            db.exec("INSERT INTO offline_records "
                    "(guid,date_and_time,last_retry_date_and_time,state,type,scope,error_codes) VALUES"
                    "(1,'2026-01-01-10-00-00','2026-01-11-10-00-00','failed','sale','public','5107,'),"
                    "(2,'2026-01-01-10-00-00','2026-02-01-10-00-01','failed','sale','public','5107,'),"
                    "(3,'2026-01-01-10-00-00','2026-01-02-10-00-00','failed','sale','public','5107,5029,'),"
                    "(4,'2026-01-01-10-00-00',NULL,'failed','sale','private','5107,'),"
                    "(5,'2026-01-01-10-00-00',NULL,'pending','sale_conf',NULL,'5029,'),"
                    "(6,'2026-01-01-10-00-00',NULL,'pending','sale',NULL,NULL);"
                    "PRAGMA user_version=11;"))
            << db.lastError();
    }
    openStore("pw");
    closeStore();
    RawDatabase db(encryptedPath(), "pw");
    const auto rows = db.query("SELECT guid,state,error_codes,scope FROM offline_records ORDER BY guid;");
    ASSERT_TRUE(rows);
    // Record 1, last tried ten days after its creation, returns to pending and loses its codes.
    // Record 2, tried a month and a second after, stays failed. Record 3 stays failed although it
    // was tried a day later, as it carries 5029 beside 5107. Record 4, private and without a
    // retry, is left alone. Record 5, a sale_conf, is deleted, and record 6 gets the missing scope
    // "public".
    const std::vector<Row> expected = {
        {"1", "pending", std::nullopt, "public"}, {"2", "failed", "5107,", "public"},
        {"3", "failed", "5107,5029,", "public"},  {"4", "failed", "5107,", "private"},
        {"6", "pending", std::nullopt, "public"},
    };
    EXPECT_EQ(*rows, expected);
    EXPECT_EQ(scalar(db, "PRAGMA user_version;"), "12");
}

TEST_F(SQLiteHelperTest, FailedUpgradeStepLeavesTheOldVersionAndIsRetried) {
    openStore("pw");
    closeStore();
    {
        RawDatabase db(encryptedPath(), "pw");
        // The upgrade wants to delete record 7, and the trigger aborts that delete. Starting from
        // version 9 puts an earlier step before it, the one that fills in missing scopes, so there
        // is work to undo.
        ASSERT_TRUE(db.exec(
            "INSERT INTO offline_records (guid,type,scope,error_codes) VALUES (7,'refund_conf',NULL,'5029,');"
            "INSERT INTO offline_records (guid,type,scope) VALUES (8,'sale',NULL);"
            "CREATE TRIGGER block_delete BEFORE DELETE ON offline_records BEGIN SELECT RAISE(ABORT,'no'); "
            "END;"
            "PRAGMA user_version=9;"))
            << db.lastError();
    }
    std::optional<vplatform::Error> error;
    EXPECT_FALSE(SQLiteHelper::initialiseWithPasswordError(std::string("pw"), &error));
    ASSERT_TRUE(error);
    // A different code from the one for a wrong password: the key was right and the upgrade
    // failed.
    EXPECT_EQ(error->code, 9006);
    {
        RawDatabase db(encryptedPath(), "pw");
        // The version must move together with the changes. Had it advanced, the next open would
        // skip the step that failed.
        EXPECT_EQ(scalar(db, "PRAGMA user_version;"), "9");
        // The step before the failing one was undone with it.
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM offline_records WHERE scope IS NULL;"), "2");
        // With the trigger gone the same upgrade can finish; no other repair is made to the file.
        ASSERT_TRUE(db.exec("DROP TRIGGER block_delete;"));
    }
    openStore("pw");
    closeStore();
    RawDatabase db(encryptedPath(), "pw");
    EXPECT_EQ(scalar(db, "PRAGMA user_version;"), "12");
    // Record 7 is deleted and record 8 has its scope, so one pair is left.
    EXPECT_EQ(scalar(db, "SELECT group_concat(guid || ':' || scope) FROM offline_records;"), "8:public");
}

TEST_F(SQLiteHelperTest, ChangePasswordRekeysWithTheTextAsTyped) {
    openStore("old");
    // An empty password would take the encryption off the file, so it is refused and the old one
    // stays in force.
    EXPECT_FALSE(SQLiteHelper::init().changePassword(std::string()));
    EXPECT_TRUE(SQLiteHelper::init().changePassword(std::string("new' pass")));
    // Written through the connection that was open during the change: it must go on under the new
    // key, or the reopened store could not read the row.
    SQLiteHelper::init().insertStringValueTo("k", std::string("v"), PropertiesTable);
    closeStore();
    EXPECT_FALSE(SQLiteHelper::testPassword(std::string("old")));
    EXPECT_TRUE(SQLiteHelper::testPassword(std::string("new' pass")));
    openStore("new' pass");
    EXPECT_EQ(SQLiteHelper::init().selectStringFromDefault("k", PropertiesTable, std::nullopt), "v");
}

// A schema hook that throws mid-open (creating or upgrading) must not leave its connection open: it
// would hold the write lock of its unfinished transaction and lock every later open out of the store.
TEST_F(SQLiteHelperTest, AHookThatThrowsLeavesNoConnectionBehind) {
    // Stands in for the store's own schema hook. It claims to handle whatever it is asked about,
    // so both the create and the upgrade call reach it and throw from inside the open.
    class Throwing : public SQLiteHelperDelegate {
      public:
        bool respondsTo(std::string_view) const override { return true; }
        void onCreateCreationError(Database*, std::optional<vplatform::Error>*) override {
            throw StorageException(kErrorStorageWrite, 1);
        }
        void onUpgradeFromVersionToVersionUpgradeError(Database*, unsigned long, unsigned long,
                                                       std::optional<vplatform::Error>*) override {
            throw StorageException(kErrorStorageRead, 1);
        }
    };
    struct Case {
        const char* name;
        bool exists;
        const char* schemaVersion;  // set on an existing store before the throwing open
    };
    // With no file the create hook runs. With a file set back to version 11, below the current
    // schema version, the upgrade hook runs.
    const Case cases[] = {{"creating", false, nullptr}, {"upgrading", true, "11"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SQLiteHelper::deleteDatabase(DatabaseNameEncrypted);
        if (c.exists) {
            openStore("pw");
            closeStore();
            RawDatabase db(encryptedPath(), "pw");
            ASSERT_TRUE(db.exec(std::string("PRAGMA user_version=") + c.schemaVersion + ";"))
                << db.lastError();
        }
        Throwing hook;
        std::optional<vplatform::Error> error;
        // Calls the lower opening step directly because it takes the hook as an argument. The
        // exception must come through to the caller unchanged, with the connection closed on its
        // way out.
        EXPECT_THROW(SQLiteHelper::getDatabaseDatabaseExistsDatabaseKeyDatabaseVersionDelegateError(
                         encryptedPath(), c.exists, std::string("pw"), kDatabaseSchemaVersion, &hook, &error),
                     StorageException);
        // The usual hook now has to create or upgrade the same file. A connection left behind
        // would still hold the lock, and this open would fail.
        openStore("pw");
        closeStore();
        RawDatabase db(encryptedPath(), "pw");
        EXPECT_EQ(scalar(db, "PRAGMA user_version;"), "12");
    }
}

// Binary key material: keys that agree up to a zero byte and differ after it are different keys,
// whether the store was made with the key, rekeyed to it or migrated under it.
TEST_F(SQLiteHelperTest, EveryByteOfTheKeyCountsAZeroByteIncluded) {
    using namespace std::string_literals;
    // The s suffix keeps the length: the key has seven bytes. Built from a plain literal it would
    // end at the zero byte, and all three strings here would be "key".
    const std::string key = "key\0one"s;
    const std::string sameUpToTheZero = "key\0two"s;
    const std::string upToTheZero = "key";
    struct Case {
        const char* name;
        std::function<void()> keyTheStore;  // leaves the store closed, keyed with `key`
    };
    const std::vector<Case> cases = {
        {"created", [&] { openStore(key); }},
        {"rekeyed",
         [&] {
             openStore("before");
             // A failed ASSERT returns from this lambda, not from the test, so the checks after it
             // still run.
             ASSERT_TRUE(SQLiteHelper::init().changePassword(key));
         }},
        {"migrated",
         [&] {
             RawDatabase plain(SQLiteHelper::getDatabasePath(DatabaseName));
             ASSERT_TRUE(plain.exec(kVersion2Schema)) << plain.lastError();
             openStore(key);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file must go, or the next case would open it with the key of the last one instead of
        // making its own.
        SQLiteHelper::deleteDatabase(DatabaseNameEncrypted);
        c.keyTheStore();
        closeStore();

        EXPECT_TRUE(SQLiteHelper::testPassword(key));
        EXPECT_FALSE(SQLiteHelper::testPassword(sameUpToTheZero));
        EXPECT_FALSE(SQLiteHelper::testPassword(upToTheZero));
        std::optional<vplatform::Error> error;
        // Tests the open as well as the password check, since either could cut the key short on
        // its own.
        EXPECT_FALSE(SQLiteHelper::initialiseWithPasswordError(sameUpToTheZero, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 9002);
        // Another reader of the file needs the whole key too.
        RawDatabase keyed(encryptedPath(), key);
        EXPECT_EQ(scalar(keyed, "PRAGMA user_version;"), "12");
    }
}

// The store derives its file key itself and hands the cipher the key: a file stays one the cipher's
// own derivation opens, and the other way round, whatever the password's shape. Each new file gets a
// salt of its own.
TEST_F(SQLiteHelperTest, TheStoreKeyIsTheOneTheCipherDerivesFromThePassword) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string password;
    };
    // These are the shapes on which two derivations could part ways: a zero byte that ends a C
    // string, lengths on both sides of 64 bytes, and text in the x'...' form with 64 hex digits,
    // which the cipher would take as 32 key bytes without deriving anything. The store has to
    // agree with the cipher on each of them.
    const std::vector<Case> cases = {
        {"short", "4718"},
        {"a zero byte inside", "pass\0word"s},
        {"a 64-byte password", std::string(64, 'k')},
        {"a 65-byte password", std::string(65, 'k')},
        {"text the cipher takes as a raw key", "x'" + std::string(64, 'a') + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made by the cipher from the password, opened by the store.
        SQLiteHelper::deleteDatabase(DatabaseNameEncrypted);
        {
            // Here the cipher gets the password and does its own derivation. The version is set to
            // 12, so the store takes the file as current and does not try to upgrade its single
            // table.
            RawDatabase made(encryptedPath(), c.password);
            ASSERT_TRUE(
                made.exec("CREATE TABLE properties (name TEXT PRIMARY KEY, value TEXT);"
                          "INSERT INTO properties VALUES ('receiptHeader','Made-By-The-Cipher');"
                          "PRAGMA user_version=12;"))
                << made.lastError();
        }
        EXPECT_TRUE(SQLiteHelper::testPassword(c.password));
        // One byte more must give another key, for the long passwords too, where a cut at a fixed
        // length would hide the difference.
        EXPECT_FALSE(SQLiteHelper::testPassword(c.password + "!"));
        openStore(c.password);
        EXPECT_EQ(
            SQLiteHelper::init().selectStringFromDefault("receiptHeader", PropertiesTable, std::nullopt),
            "Made-By-The-Cipher");
        closeStore();

        // Made by the store, opened by the cipher from the password.
        SQLiteHelper::deleteDatabase(DatabaseNameEncrypted);
        openStore(c.password);
        SQLiteHelper::init().insertStringValueTo("receiptHeader", std::string("Made-By-The-Store"),
                                                 PropertiesTable);
        closeStore();
        // The first 16 bytes of the file are its salt, which stays unencrypted because it is
        // needed to derive the key.
        const std::string firstSalt = fileBytes(encryptedPath()).substr(0, 16);
        {
            RawDatabase keyed(encryptedPath(), c.password);
            EXPECT_EQ(scalar(keyed, "SELECT value FROM properties WHERE name='receiptHeader';"),
                      "Made-By-The-Store");
            // The same failure as without a key: the pages do not decrypt, so the first query
            // gives no result.
            RawDatabase wrong(encryptedPath(), c.password + "!");
            EXPECT_FALSE(wrong.query("SELECT count(*) FROM sqlite_master;"));
        }
        SQLiteHelper::deleteDatabase(DatabaseNameEncrypted);
        openStore(c.password);
        closeStore();
        // The password is the same for both files, so a repeated salt would give both the same
        // key.
        EXPECT_NE(fileBytes(encryptedPath()).substr(0, 16), firstSalt) << "two new files, one salt";
    }
}

// The store holds card-transaction records: it is made owner-only whatever the process umask says,
// and an existing owner-only store stays so.
TEST_F(SQLiteHelperTest, StoreFilesAreOwnerOnly) {
    // A mask of 0 takes no permission away. A file made with SQLite's usual mode would then be
    // readable by everyone, so 600 can come only from the store's own care.
    const ScopedUmask permissive(0);
    const std::string kOwnerOnly = "600";
    // Gives the permission bits in octal without a leading zero, so owner read and write prints as
    // "600" and a wrong mode is easy to read in the failure.
    const auto modeOf = [](const fs::path& path) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(fs::status(path).permissions()));
        return std::string(octal);
    };
    struct Case {
        const char* name;
        std::function<void()> makeTheStore;  // leaves the store open
    };
    // The three ways a store file comes to be open: created directly, written by the migration, or
    // found on disk.
    const std::vector<Case> cases = {
        {"new", [&] { openStore("pw"); }},
        {"migrated from a plain file",
         [&] {
             RawDatabase plain(SQLiteHelper::getDatabasePath(DatabaseName));
             ASSERT_TRUE(plain.exec(kVersion2Schema)) << plain.lastError();
             openStore("pw");
         }},
        {"reopened",
         [&] {
             openStore("pw");
             closeStore();
             // Checked while closed as well, so that the reopening is known to start from an
             // owner-only file.
             ASSERT_EQ(modeOf(encryptedPath()), kOwnerOnly);
             openStore("pw");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SQLiteHelper::deleteDatabase(DatabaseNameEncrypted);
        c.makeTheStore();
        EXPECT_EQ(modeOf(encryptedPath()), kOwnerOnly);
        {
            // The write-ahead log and its index take the database file's mode.
            SQLiteTransaction transaction;
            // A write makes sure the log and its index exist; they are looked at while the store
            // is open, because closing it removes them.
            SQLiteHelper::init().insertStringValueTo("k", std::string("v"), PropertiesTable);
            transaction.commit();
            for (const char* suffix : {"-wal", "-shm"}) {
                const fs::path side = encryptedPath().string() + suffix;
                ASSERT_TRUE(fs::exists(side)) << suffix;
                EXPECT_EQ(modeOf(side), kOwnerOnly) << suffix;
            }
        }
        closeStore();
        // Closing writes the log back into the database file, and that must not loosen the mode.
        EXPECT_EQ(modeOf(encryptedPath()), kOwnerOnly);
    }
}

// Commits go to a write-ahead log. One that a killed process leaves behind holds committed pages under
// the old key: deleting the store must take it along, or a new store of the same name would replay it.
TEST_F(SQLiteHelperTest, AWriteAheadLogLeftByAKilledProcessGoesWithTheDeletedStore) {
    // A child process plays the killed one, since the log stays behind only when no connection is
    // closed properly.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::optional<vplatform::Error> error;
        // Leaves by _exit, so the child does not run the rest of the test or the fixture's
        // clean-up on the files it shares with the parent. The parent sees an exit instead of a
        // signal and fails at WIFSIGNALED.
        if (!SQLiteHelper::initialiseWithPasswordError(std::string("old"), &error)) ::_exit(2);
        // The insert is committed when it returns. SIGKILL cannot be caught, so no destructor runs
        // after it and the log is not folded into the file.
        SQLiteHelper::init().insertStringValueTo("k", std::string("v"), PropertiesTable);
        ::raise(SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const fs::path wal = encryptedPath().string() + "-wal";
    ASSERT_GT(fs::file_size(wal), 0u) << "the killed process left no log";
    {
        // The commit survived the kill, and the file stays in write-ahead mode.
        RawDatabase db(encryptedPath(), "old");
        // The row is found by replaying the log. When this connection closes as the last one, it
        // folds the log in and removes it.
        EXPECT_EQ(scalar(db, "SELECT value FROM properties WHERE name='k';"), "v");
        EXPECT_EQ(scalar(db, "PRAGMA journal_mode;"), "wal");
    }

    // A second child is needed because the check above used up the first log; this one leaves a
    // fresh log for the delete to deal with.
    const pid_t again = ::fork();
    ASSERT_GE(again, 0);
    if (again == 0) {
        std::optional<vplatform::Error> error;
        if (!SQLiteHelper::initialiseWithPasswordError(std::string("old"), &error)) ::_exit(2);
        SQLiteHelper::init().insertStringValueTo("k2", std::string("v2"), PropertiesTable);
        ::raise(SIGKILL);
    }
    ::waitpid(again, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(wal));

    // The side files go by their names beside the database file. The loop below takes the empty
    // suffix for the file itself.
    SQLiteHelper::deleteDatabase(DatabaseNameEncrypted);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        EXPECT_FALSE(fs::exists(encryptedPath().string() + suffix)) << suffix;
    openStore("new");
    // A replayed old log would bring back "k" or spoil pages of the new file; the integrity check
    // at the end reads through the file for the second case.
    EXPECT_EQ(SQLiteHelper::init().selectStringFromDefault("k", PropertiesTable, std::nullopt), std::nullopt);
    closeStore();
    RawDatabase db(encryptedPath(), "new");
    EXPECT_EQ(scalar(db, "PRAGMA integrity_check;"), "ok");
}

TEST_F(SQLiteHelperTest, SettingsReadRules) {
    openStore();
    const auto h = SQLiteHelper::init();
    // The rows go in as raw SQL, because the test needs stored forms, such as NULL and the text
    // '(null)', just as they lie in the table.
    ASSERT_TRUE(
        h.executeStatement("INSERT INTO properties VALUES "
                           "('nullValue',NULL),('nullText','(null)'),('wordTrue','true'),('one','1'),"
                           "('pairs','A1,5|A2,x,y|A3,7'),('cur3','826,GBP,2'),('cur4','826,GBP,2,L');"));
    EXPECT_TRUE(h.selectBooleanFromDefault("missing", PropertiesTable, true));
    // The default is for a missing row. A row that holds NULL counts as present and reads as
    // false, 0 or no value, whatever default is given.
    EXPECT_FALSE(h.selectBooleanFromDefault("nullValue", PropertiesTable, true));
    // The word "true" is not taken as true; the stored form that reads as true here is "1".
    EXPECT_FALSE(h.selectBooleanFromDefault("wordTrue", PropertiesTable, true));
    EXPECT_TRUE(h.selectBooleanFromDefault("one", PropertiesTable, false));
    EXPECT_EQ(h.selectIntegerFromDefault("missing", PropertiesTable, 45), 45);
    EXPECT_EQ(h.selectIntegerFromDefault("nullValue", PropertiesTable, 45), 0);
    // The text "(null)" reads as no value, and the default is not used because the row exists.
    EXPECT_EQ(h.selectStringFromDefault("nullText", PropertiesTable, std::string("d")), std::nullopt);
    // Splitting at "|" gives "A1,5", "A2,x,y" and "A3,7". The middle piece has three parts and not
    // two, so it is dropped and the others are kept.
    EXPECT_EQ(h.selectSetDataFromDefault("pairs", PropertiesTable, std::nullopt),
              (std::vector<ValuePair>{{"A1", "5"}, {"A3", "7"}}));
    EXPECT_EQ(h.selectSetDataFromDefault("nullValue", PropertiesTable, std::vector<ValuePair>{{"A", "1"}}),
              std::nullopt);
    // A currency needs its four parts: "826,GBP,2" gives null, "826,GBP,2,L" a currency with
    // exponent 2.
    EXPECT_EQ(SQLiteHelper::createCurrencyFromString(
                  h.selectStringFromDefault("cur3", PropertiesTable, std::nullopt)),
              nullptr);
    const auto gbp = SQLiteHelper::createCurrencyFromString(
        h.selectStringFromDefault("cur4", PropertiesTable, std::nullopt));
    ASSERT_TRUE(gbp);
    EXPECT_EQ(gbp->charCode(), "GBP");
    EXPECT_EQ(gbp->exponent(), 2u);

    // Writing no value stores a row with NULL and does not remove the setting, so the read below
    // gives nothing instead of the default.
    h.insertStringValueTo("written", std::nullopt, PropertiesTable);
    EXPECT_EQ(h.selectStringFromDefault("written", PropertiesTable, std::string("default")), std::nullopt);
    h.insertObjectValueTo("poi", vplatform::Value{{"POIModel", "M007"}}, PropertiesTable);
    EXPECT_EQ(h.selectObjectFrom("poi", PropertiesTable), (vplatform::Value{{"POIModel", "M007"}}));
}

TEST_F(SQLiteHelperTest, FileKeysAreBoundAndFoundLiterally) {
    openStore();
    const auto h = SQLiteHelper::init();
    // Pasted into a statement, the quote would end the literal and the OR would match each row.
    // The checks below are chosen so that such a match would give a wrong answer.
    const std::string hostile = "x' OR '1'='1";
    h.insertFileVersionDataFilenameFileCategoryPinPadType("plain", std::string("1"), {1},
                                                          std::string("p.bin"), "configuration", "thyron");
    h.insertFileVersionDataFilenameFileCategoryPinPadType(hostile, std::string(hostile), {2},
                                                          std::string(hostile), "configuration", "thyron");

    // Has to be the data {2} of its own row; a condition that matched both files could give {1}.
    EXPECT_EQ(
        h.selectDataVersionFileCategoryPinPadType(hostile, std::string(hostile), "configuration", "thyron"),
        (vplatform::Bytes{2}));
    // No file has this identifier, so a result here would mean that the OR was run as SQL.
    EXPECT_EQ(
        h.selectDataVersionFileCategoryPinPadType("y' OR '1'='1", std::nullopt, "configuration", "thyron"),
        std::nullopt);
    // With no version given, the file is found by its other keys.
    EXPECT_EQ(h.selectFilenameVersionFileCategoryPinPadType(hostile, std::nullopt, "configuration", "thyron"),
              hostile);
    EXPECT_FALSE(h.fileExistsFileCategory("y' OR '1'='1", "configuration"));
    EXPECT_FALSE(h.fileExistsFileCategory("plain", "x' OR '1'='1"));
    // The existence test does not look at the PIN-pad type.
    EXPECT_TRUE(h.fileExistsFileCategory(hostile, "configuration"));
    EXPECT_EQ(h.selectIdentifierVersionsFileCategoryPinPadType("configuration", "thyron"),
              (std::map<std::string, std::string>{{"plain", "1"}, {hostile, hostile}}));
    // No match gives no map at all, not an empty one.
    EXPECT_EQ(h.selectIdentifierVersionsFileCategoryPinPadType("configuration", "' OR '1'='1"), std::nullopt);

    // Setting names and values are bound the same way.
    h.insertStringValueTo("receiptHeader", std::string("kept"), PropertiesTable);
    h.insertStringValueTo(hostile, hostile, PropertiesTable);
    EXPECT_EQ(h.selectStringFromDefault(hostile, PropertiesTable, std::nullopt), hostile);
    EXPECT_EQ(h.selectStringFromDefault("receiptHeader", PropertiesTable, std::nullopt), "kept");
    EXPECT_EQ(h.selectStringFromDefault("y' OR '1'='1", PropertiesTable, std::string("none")), "none");
    // As pasted SQL this would delete all settings; as a bound value it removes the one with that
    // very name.
    h.deleteFromDatabase(hostile, PropertiesTable);
    EXPECT_EQ(h.selectStringFromDefault("receiptHeader", PropertiesTable, std::nullopt), "kept");

    // The same for files: "plain" must outlive the deletion of the other one.
    h.deleteFileFileCategory(hostile, "configuration");
    EXPECT_FALSE(h.fileExistsFileCategory(hostile, "configuration"));
    EXPECT_TRUE(h.fileExistsFileCategory("plain", "configuration"));
}

TEST_F(SQLiteHelperTest, ReadsShareOneReadTransactionOnlyWhileItLasts) {
    openStore();
    const auto h = SQLiteHelper::init();
    h.insertStringValueTo("a", std::string("1"), PropertiesTable);
    // A second connection is needed, since the store's own would see its own changes and not wait
    // for itself. "correct horse" is the password openStore() uses when given none.
    RawDatabase other(encryptedPath(), "correct horse");
    // A checkpoint that truncates the log waits for every open read: "1" (busy) while one is open.
    const auto checkpointBusy = [&] { return scalar(other, "PRAGMA wal_checkpoint(TRUNCATE);"); };
    const auto a = [&] { return h.selectStringFromDefault("a", PropertiesTable, std::nullopt); };

    EXPECT_EQ(a(), "1");
    EXPECT_EQ(checkpointBusy(), "0");  // the kept statement ended its read
    {
        // The first read in this block fixes the state that is seen until its end. With a
        // write-ahead log, the other connection can still write and commit meanwhile.
        const SQLiteReadTransaction snapshot;
        EXPECT_EQ(a(), "1");
        ASSERT_TRUE(other.exec("REPLACE INTO properties VALUES ('a','2');")) << other.lastError();
        EXPECT_EQ(a(), "1");  // the same state of the file as the first read
        EXPECT_EQ(checkpointBusy(), "1");
    }
    // With the read transaction over, the next read starts from the newest commit, and the log can
    // be truncated again.
    EXPECT_EQ(a(), "2");
    EXPECT_EQ(checkpointBusy(), "0");
}

TEST_F(SQLiteHelperTest, AReadTransactionInsideAWriteNeitherCommitsNorEndsIt) {
    openStore();
    const auto h = SQLiteHelper::init();
    {
        // Never committed, so its destructor undoes what the block wrote.
        SQLiteTransaction write;
        h.insertStringValueTo("b", std::string("uncommitted"), PropertiesTable);
        {
            // SQLite cannot nest one BEGIN in another, so the read has to join the write that is
            // already running, and its end must leave that write open.
            const SQLiteReadTransaction snapshot;
            EXPECT_EQ(h.selectStringFromDefault("b", PropertiesTable, std::nullopt), "uncommitted");
        }
        // Written after the read has ended. Had that end closed the transaction, this insert would
        // commit by itself and "c" would be found below; had it committed, "b" would be.
        h.insertStringValueTo("c", std::string("uncommitted"), PropertiesTable);
    }  // rolled back
    for (const char* name : {"b", "c"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(h.selectStringFromDefault(name, PropertiesTable, std::string("none")), "none");
    }
}

TEST_F(SQLiteHelperTest, ClosingTheStoreClosesTheFileWithTheStatementsKeptForIt) {
    const auto wal = encryptedPath().string() + "-wal";
    // Both ways of closing must give up the kept statements before the connection is closed.
    for (const bool dispose : {true, false}) {
        SCOPED_TRACE(dispose ? "dispose" : "closeDatabase");
        openStore();
        const auto h = SQLiteHelper::init();
        h.insertStringValueTo("d", std::string("kept"), PropertiesTable);
        EXPECT_EQ(h.selectStringFromDefault("d", PropertiesTable, std::nullopt), "kept");
        // With the insert and the read above, this leaves statements of three kinds in use by the
        // store. No such name is stored, but the statement is prepared and run all the same.
        h.deleteFromDatabase("gone", PropertiesTable);
        // Makes the check after the closing mean something: the log is there while the store is
        // open.
        ASSERT_TRUE(fs::exists(wal));
        if (dispose) {
            SQLiteHelper::dispose();
        } else {
            SQLiteHelper::init().closeDatabase();
        }
        // The last connection to close folds its log into the file and removes it; one left open by
        // an unfinalised statement would not.
        EXPECT_FALSE(fs::exists(wal));
        // The value written before the closing must have reached the file from the log.
        openStore();
        EXPECT_EQ(SQLiteHelper::init().selectStringFromDefault("d", PropertiesTable, std::nullopt), "kept");
        closeStore();
    }
}

// Another process holding the store past the wait: the start-up fails with the store's busy code, not
// as a wrong password or a damaged file, changes nothing, and the store opens once the holder lets go.
TEST_F(SQLiteHelperTest, AStartThatFindsTheStoreLockedPastTheWaitFailsAsBusyAndOpensOnceItIsFree) {
    openStore();
    SQLiteHelper::init().insertStringValueTo("receiptHeader", std::string("Kept-Through-Busy"),
                                             PropertiesTable);
    closeStore();
    const auto wait = std::chrono::milliseconds(300);
    // Shortens the wait so that each refused open takes a fraction of a second.
    SQLiteHelper::setBusyTimeoutForTesting(wait);
    struct Holder {
        const char* name;
        // The holder lives in a shared_ptr because std::function must be copyable, and the
        // returned release has to keep it alive between the two calls.
        std::function<std::function<void()>()> hold;  // takes the store; gives back the release
        SQLiteHelper::PasswordCheck rightPassword;
    };
    const std::vector<Holder> holders = {
        {"an exclusive transaction of another connection",
         [&]() -> std::function<void()> {
             auto holder = std::make_shared<RawDatabase>(encryptedPath(), "correct horse");
             // EXPECT and not ASSERT: a fatal assertion returns without a value, which a lambda
             // with a result cannot do.
             EXPECT_TRUE(holder->exec("BEGIN EXCLUSIVE;")) << holder->lastError();
             return [holder] { EXPECT_TRUE(holder->exec("ROLLBACK;")); };
         },
         // A write-ahead log lets the password be read meanwhile.
         SQLiteHelper::PasswordCheck::Opens},
        {"another process opening the store",
         [&]() -> std::function<void()> {
             // Takes the lock that an opening process holds, not a database lock, so even the
             // password check has to wait and answers Busy.
             auto holder = std::make_shared<StoreLock>(
                 StoreLock::tryTake(encryptedPath(), StoreLock::Purpose::Opening));
             EXPECT_TRUE(holder->held());
             return [holder] { holder->release(); };
         },
         SQLiteHelper::PasswordCheck::Busy},
    };
    for (const auto& h : holders) {
        SCOPED_TRACE(h.name);
        const auto release = h.hold();
        // The right password must never be reported as wrong because of a lock: the answer is
        // Opens or Busy, depending on what is held.
        EXPECT_EQ(SQLiteHelper::checkPassword(std::string("correct horse")), h.rightPassword);
        std::optional<vplatform::Error> error;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(SQLiteHelper::initialiseWithPasswordError(std::string("correct horse"), &error));
        // Shows that the open really waited for the holder and did not give up at the first
        // refusal. The steady clock cannot jump when the system time is set.
        EXPECT_GE(std::chrono::steady_clock::now() - started, wait);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "Tillora");
        EXPECT_EQ(error->code, kErrorStoreBusy);
        EXPECT_NE(error->localizedDescription.find("busy"), std::string::npos) << error->localizedDescription;
        EXPECT_FALSE(SQLiteHelper::isInitialised());
        // Must come before the reopening, which would otherwise wait and fail in the same way.
        release();

        openStore();
        EXPECT_EQ(SQLiteHelper::init()
                      .selectStringFromDefault("receiptHeader", PropertiesTable, std::string("<absent>"))
                      .value_or(""),
                  "Kept-Through-Busy");
        closeStore();
    }
}

// A change that meets another connection's lock past the wait is reported, and is not in the store.
TEST_F(SQLiteHelperTest, AWriteThatStaysLockedOutPastTheWaitReportsItsFailure) {
    openStore();
    const auto wait = std::chrono::milliseconds(300);
    SQLiteHelper::setBusyTimeoutForTesting(wait);
    // The shared connection was opened with the default wait; a fresh open takes the shorter one.
    closeStore();
    openStore();
    // The same record is used for the refused insert and the later one, so the two attempts differ
    // just in the lock.
    const OfflineTransactionRecord sale(
        "<Request/>", "2026-03-05-10-07-42", "https://127.0.0.1:1/generic.cex", 45, "1250", "0", "held-out",
        0, "sale", 1, std::string(TLROfflineTransactionScopePublic), std::nullopt);
    {
        RawDatabase holder(encryptedPath(), "correct horse");
        ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE;")) << holder.lastError();
        std::optional<vplatform::Error> error;
        const auto started = std::chrono::steady_clock::now();
        // The insert returns nothing; the error argument is how the caller learns that the sale
        // was not stored.
        SQLiteHelper::init().insertTransactionRecordError(sale, &error);
        EXPECT_GE(std::chrono::steady_clock::now() - started, wait);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, kErrorStorageWrite);
        // Ends the holder's transaction without a change, so the count below shows the insert's
        // effect alone.
        ASSERT_TRUE(holder.exec("ROLLBACK;"));
    }
    std::optional<vplatform::Error> error;
    // Nothing of the refused sale may be left, or the second insert would bring the count to 2 and
    // the request could be sent twice.
    EXPECT_EQ(SQLiteHelper::init().getPendingTransactionCountWithScopeError(TLROfflineTransactionScopePublic,
                                                                            &error),
              0);
    SQLiteHelper::init().insertTransactionRecordError(sale, &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(SQLiteHelper::init().getPendingTransactionCountWithScopeError(TLROfflineTransactionScopePublic,
                                                                            &error),
              1);
}

TEST_F(SQLiteHelperTest, EveryConnectionWaitsAFewSecondsForAnotherOnesLock) {
    // The bounds keep the wait long enough to ride out another connection's short lock and short
    // enough that a start-up does not seem to hang.
    EXPECT_EQ(SQLiteHelper::busyTimeout(), SQLiteHelper::kBusyTimeout);
    EXPECT_GE(SQLiteHelper::kBusyTimeout, std::chrono::seconds(2));
    EXPECT_LE(SQLiteHelper::kBusyTimeout, std::chrono::seconds(10));
    // Every connection of the store is opened the one way, whichever step opens it.
    for (const bool fresh : {true, false}) {
        // The first round creates the file and the second one finds it, so both ways of opening
        // are checked for the same wait.
        SCOPED_TRACE(fresh ? "a new file" : "a file that is there");
        std::optional<vplatform::Error> error;
        const auto db = SQLiteHelper::openDatabaseVersionDatabaseKeyDelegateError(
            kDatabaseSchemaVersion, std::string("correct horse"), nullptr, &error);
        ASSERT_TRUE(db);
        detail::Statement st(db.get(), "PRAGMA busy_timeout;");
        ASSERT_EQ(st.step(), SQLITE_ROW);
        EXPECT_EQ(st.int64(0), SQLiteHelper::kBusyTimeout.count());
    }
}

TEST(SQLiteStatementCache, AKeptStatementComesBackResetWithNothingBound) {
    // Declared before the cache, so that they close after it.
    DatabaseConnection firstConnection;
    DatabaseConnection secondConnection;
    // In-memory databases are enough: the cache deals with connections and SQL text, not with
    // files.
    for (auto* connection : {&firstConnection, &secondConnection}) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
        connection->reset(raw);
    }
    sqlite3* first = firstConnection.get();
    sqlite3* second = secondConnection.get();
    const std::string sql = "SELECT ?;";
    detail::StatementCache cache;
    {
        // While in use, a statement belongs to its user and is not in the cache.
        detail::Statement outer(cache, first, sql);
        ASSERT_TRUE(outer.ok());
        outer.bind(1, std::string_view("secret"));
        ASSERT_EQ(outer.step(), SQLITE_ROW);
        // A use of the same text meanwhile gets a statement of its own.
        detail::Statement inner(cache, first, sql);
        ASSERT_TRUE(inner.ok());
        inner.bind(1, std::int64_t{7});
        ASSERT_EQ(inner.step(), SQLITE_ROW);
        EXPECT_EQ(inner.int64(0), 7);
        // Had both shared one statement, binding 7 would have disturbed the row that the outer one
        // is still on.
        EXPECT_EQ(outer.text(0), "secret");
    }
    // Two statements of the same text come back at the block's end, and one is kept.
    EXPECT_EQ(cache.size(), 1u);
    {
        detail::Statement again(cache, first, sql);
        EXPECT_EQ(cache.size(), 0u);  // taken out, not prepared anew
        // Run without a bind on purpose: an unbound parameter reads as NULL. Resetting a statement
        // does not clear its values in SQLite, so the cache has to do that too, or "secret" would
        // show here.
        ASSERT_EQ(again.step(), SQLITE_ROW);
        EXPECT_TRUE(again.isNull(0));  // nothing of the last user's binding
    }
    {
        detail::Statement bad(cache, first, "SELEC 1;");
        // Text that does not compile gives a statement that is not ok; the counts that follow show
        // that it was not kept either.
        EXPECT_FALSE(bad.ok());
    }
    {
        // Another connection is never served the first one's statements, nor gives its own to the cache.
        detail::Statement elsewhere(cache, second, sql);
        // Still 1: the first connection's statement has the same text but was not taken for the
        // second.
        EXPECT_EQ(cache.size(), 1u);
        ASSERT_EQ(elsewhere.step(), SQLITE_ROW);
    }
    EXPECT_EQ(cache.size(), 1u);
    // Finalises the kept statements, which must happen before their connection closes.
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    // Closes at once only when no statement of it is left unfinalised.
    EXPECT_EQ(sqlite3_close(firstConnection.release()), SQLITE_OK);
    // sqlite3_close refuses with SQLITE_BUSY while a statement is open. release() gives up the
    // ownership, so the wrapper does not close the connection a second time.
    EXPECT_EQ(sqlite3_close(secondConnection.release()), SQLITE_OK);
}

TEST(SQLiteHelperText, EscapingAndCompositeForms) {
    // The result is a complete SQL literal with its outer quotes and the inner quote doubled. No
    // value becomes the bare word NULL, as a quoted one would be stored as text.
    EXPECT_EQ(SQLiteHelper::sqlEscapeString(std::string("it's")), "'it''s'");
    EXPECT_EQ(SQLiteHelper::sqlEscapeString(std::nullopt), "NULL");
    const std::vector<ApplicationData> apps = {
        {"A0000000031010", "0096", "DC4000A800", "0010000000", "DC4004F800"}};
    // Writes the list as text and reads it back, so the two directions are checked against each
    // other and not against a fixed form.
    EXPECT_EQ(SQLiteHelper::createApplicationDataArrayFromString(
                  SQLiteHelper::createStringFromApplicationDataArray(apps)),
              apps);
    EXPECT_EQ(SQLiteHelper::createStringFromApplicationDataArray(std::vector<ApplicationData>{}), "");
    // The four parts in the order that createCurrencyFromString reads, as in "826,GBP,2,L" above.
    EXPECT_EQ(SQLiteHelper::createStringFromCurrency(std::make_shared<CurrencyImpl>("978", "EUR", 2, "E")),
              "978,EUR,2,E");
}
