// Opens the encrypted settings and request store, brings its schema up to date and reads and
// writes it through one connection shared by the whole process. Opening goes from an optional
// password check to keying, creation or upgrade in one transaction and preparation for forwarding,
// and only then is the connection shared. A recursive lock guards it, its kept statements and a
// connection left by a password check. Settings and files are handled here directly, stored
// requests through StoredRequestTable. The macro precedes sqlite3.h because its keying calls are
// declared only when it is set.
#define SQLITE_HAS_CODEC 1
#include "tillora/store/sqlite_helper.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "platform/core/base64.h"
#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/crypto/crypto.h"
#include "platform/store/paths.h"
#include "tillora/config/initialisation_exception.h"
#include "tillora/store/sqlite_statement.h"
#include "tillora/store/stored_date.h"

namespace fs = std::filesystem;

namespace vendamo {

namespace {

constexpr std::string_view kLogTag = "Tillora";

// A connection whose key a password test has just checked, kept for the open that follows it: keying
// a connection derives the file's key from the password, which is the costly part of opening, and the
// test and the open would otherwise each pay it.
struct CheckedConnection {
    DatabaseConnection db;
    // The password the connection was keyed with, compared by the next open and overwritten with
    // zeros by forgetCheckedConnection().
    std::string key;
    std::filesystem::path path;
    // Device and inode of the file that was checked. The path alone would also match another file
    // put in its place, whose salt, and therefore whose key, can differ.
    dev_t device = 0;
    ino_t inode = 0;
};

// The process-wide state behind SQLiteHelper and the transaction classes. The struct has no lock
// of its own, so whoever touches it holds SQLiteHelper::connectionMutex().
struct SharedConnection {
    // The connection with the statements kept for it, which go first (also at exit: declared after).
    void open(DatabaseConnection connection) {
        // A prepared statement belongs to the handle it was prepared on, so the statements of the
        // old connection go before the new one takes its place.
        close();
        db = std::move(connection);
    }
    void close() {
        // sqlite3_close_v2 puts off the real close while statements are still unfinalised;
        // emptying the cache first lets the file go at once.
        statements.clear();
        db.reset();
    }

    DatabaseConnection db;
    detail::StatementCache statements;
    // Set by a successful initialiseWithPasswordError(), cleared by dispose() and at the start of
    // a new attempt. closeDatabase() leaves it set, so true does not mean that db holds a
    // connection.
    bool initialised = false;
    // Not touched by close(), which initialiseWithPasswordError() calls first: this is how a
    // connection from checkPassword() reaches the open that follows it.
    CheckedConnection checked;
};

SharedConnection& shared() {
    // Never destroyed, nor its connection closed at exit: a PIN pad's worker thread may still write a
    // sale's held void while the process exits, after static destructors have run. Every change is
    // flushed when it is made, so an unclosed connection loses nothing.
    static SharedConnection* s = new SharedConnection();
    return *s;
}

using detail::Statement;

// A statement for `sql` on `db`, kept for reuse when `db` is the shared connection. Callers hold the
// connection lock, which guards the cache as it does the connection.
Statement keptStatement(Database* db, std::string sql) {
    auto& s = shared();
    // Only the shared handle may use the cache. During creation and upgrade the settings methods
    // run on a connection that is not shared yet and may still be closed on failure, so its
    // statements must end with the call.
    if (db && db == s.db.get()) return Statement(s.statements, db, std::move(sql));
    return Statement(db, sql);
}

// Puts a table name in double quotes and doubles any quote inside it, so that a"b becomes "a""b".
// Names cannot be bound as parameters, which is why they are spliced into the SQL in this form.
std::string quoteIdentifier(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

bool exec(Database* db, std::string_view sql) {
    Statement st(db, sql);
    if (!st.ok()) return false;
    const int rc = st.step();
    // A row counts as success because some statements run this way return one, such as the SELECT
    // that calls sqlcipher_export. Only the first step is made, so this does not suit a query
    // whose further rows matter.
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

// sqlite3_errmsg describes the most recent call on the connection, so this has to be read before
// another statement runs on it.
std::string lastMessage(Database* db) { return db ? sqlite3_errmsg(db) : "no connection"; }

// Counts the calls of keyConnection(), including those that hand the password over as it stands. A
// kept connection taken over by an open does not add to it, which makes the saving measurable.
std::atomic<std::size_t> keyedConnections{0};

// How the cipher turns a password into the file's key: PBKDF2-HMAC-SHA1 over the 16-byte salt at the
// head of the file, 64000 rounds, a 32-byte key. Fixed by the file format.
constexpr std::uint32_t kStoreKeyRounds = 64000;
// Bytes of derived key; they take twice as many characters, 64, in the raw-key text built by
// keyConnection().
constexpr std::size_t kStoreKeySize = 32;
// Bytes read from offset 0 of the file, or made at random for a new one; 32 characters in the
// raw-key text.
constexpr std::size_t kStoreSaltSize = 16;

// The salt the cipher finds for this connection's file: what it reads at the head of the main file.
// Nothing when the file has none yet (new or empty); the cipher then makes one.
std::optional<std::array<std::uint8_t, kStoreSaltSize>> storeSalt(Database* db) {
    // The read goes through the connection's own file handle. Opening the path a second time would
    // be risky on POSIX systems, where closing any descriptor of a file drops the locks this
    // process holds on it.
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
        return std::nullopt;
    std::array<std::uint8_t, kStoreSaltSize> salt{};
    // A file shorter than 16 bytes gives SQLITE_IOERR_SHORT_READ rather than SQLITE_OK, so an
    // empty file ends up here as one without a salt.
    if (file->pMethods->xRead(file, salt.data(), static_cast<int>(salt.size()), 0) != SQLITE_OK)
        return std::nullopt;
    return salt;
}

// A password the cipher itself takes as a raw key ("x'...'"): handed over as it stands.
bool looksLikeRawKey(const std::string& password) {
    // Only the two leading characters are looked at, after the length test that makes reading them
    // valid. Whether the rest is well-formed hex is left to the cipher.
    return password.size() >= 2 && (password[0] == 'x' || password[0] == 'X') && password[1] == '\'';
}

// Keys the connection with the key the cipher would derive from the password, derived here with the
// faster derivation and handed over in the cipher's raw-key form: the key of the same file, in about
// a third of the time, and this is the cost of opening the store. A file without a salt yet gets a
// fresh one with the key, as the cipher would give it. The whole password counts: binary key material
// may hold zero bytes. Nothing derived outlives the call.
void keyConnection(Database* db, const std::string& key) {
    keyedConnections.fetch_add(1, std::memory_order_relaxed);
    // The fallback for each case that cannot be prepared here: the cipher gets the password and
    // does the derivation itself, which gives the same key for the file, only more slowly. Pointer
    // and length are passed, so zero bytes in the password do not cut it short.
    auto keyAsIs = [&] { sqlite3_key(db, key.data(), static_cast<int>(key.size())); };
    if (looksLikeRawKey(key)) return keyAsIs();
    auto salt = storeSalt(db);
    const bool fileHasSalt = salt.has_value();
    if (!fileHasSalt) {
        salt.emplace();
        // Without random bytes no salt can be chosen here, and a fixed one must not be used
        // instead; the cipher is left to make its own.
        if (!vplatform::crypto::randomFill(*salt).ok()) return keyAsIs();
    }
    std::array<std::uint8_t, kStoreKeySize> derived{};
    if (!vplatform::crypto::pbkdf2HmacSha1Into(vplatform::asBytes(key), *salt, kStoreKeyRounds, derived)
             .ok()) {
        // A failed derivation may have written part of its result, so the buffer is wiped on this
        // path as well.
        vplatform::crypto::wipe(derived);
        return keyAsIs();
    }
    // x'<key>' for a file that has its salt; x'<key><salt>' gives a new file this salt. Reserved whole,
    // so that no copy of the key is left behind by a growing string.
    std::string raw;
    // 3 + 2 * (32 + 16) = 99 characters: x and the opening quote, 64 hex digits of key, 32 of
    // salt, and the closing quote. A file that already has its salt uses 67 of them.
    raw.reserve(3 + 2 * (kStoreKeySize + kStoreSaltSize));
    raw += "x'";
    // Lower-case digits, as the cipher's raw-key form takes them.
    vplatform::hex::append(raw, derived, vplatform::hex::Case::Lower);
    if (!fileHasSalt) vplatform::hex::append(raw, *salt, vplatform::hex::Case::Lower);
    raw += "'";
    sqlite3_key(db, raw.data(), static_cast<int>(raw.size()));
    // The text spells out the derived key, so it is wiped like the key itself once sqlite3_key has
    // returned. A string's destructor would free the memory without clearing it.
    vplatform::crypto::wipe(
        vplatform::MutableByteView(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()));
    vplatform::crypto::wipe(derived);
}

// The file at `path` as it is now; false when it cannot be seen.
bool fileIdentity(const fs::path& path, dev_t* device, ino_t* inode) {
    // Follows symbolic links, so the identity is that of the file that would really be opened. On
    // failure the outputs keep their old values and must not be used.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    *device = st.st_dev;
    *inode = st.st_ino;
    return true;
}

// Callers hold the connection lock.
void forgetCheckedConnection() {
    auto& checked = shared().checked;
    checked.db.reset();
    // Zeros are written before clear(), because clear() only sets the length and leaves the old
    // characters in the buffer.
    std::fill(checked.key.begin(), checked.key.end(), '\0');
    checked.key.clear();
    checked.path.clear();
}

// The checked connection when it was keyed with `key` for the very file now at `path`; else nothing,
// and whatever was kept is closed. Callers hold the connection lock.
DatabaseConnection takeCheckedConnection(const fs::path& path, const std::string& key) {
    // A kept connection serves one open at most. It is moved out only if path, password, device
    // and inode all agree, and the slot is emptied afterwards either way, so a mismatch closes the
    // connection and the caller opens a new one.
    auto& checked = shared().checked;
    DatabaseConnection db;
    dev_t device = 0;
    ino_t inode = 0;
    if (checked.db && checked.path == path && checked.key == key && fileIdentity(path, &device, &inode) &&
        device == checked.device && inode == checked.inode) {
        db = std::move(checked.db);
    }
    // After a match the handle has already been moved out, so this clears just the password and
    // the path; otherwise it closes the connection too.
    forgetCheckedConnection();
    return db;
}

// False also stands for a query that could not be prepared or run, so a caller that creates the
// table on false then gets the real error from the CREATE.
bool tableExists(Database* db, std::string_view table) {
    Statement st(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?;");
    return st.ok() && st.bind(1, table) == SQLITE_OK && st.step() == SQLITE_ROW;
}

bool columnExists(Database* db, std::string_view table, std::string_view column) {
    Statement st(db, "PRAGMA table_info(" + quoteIdentifier(table) + ");");
    if (!st.ok()) return false;
    while (st.step() == SQLITE_ROW) {
        const auto name = st.text(1);
        // SQLite treats column names without regard to ASCII case. An exact comparison could miss
        // an existing column and lead to an ALTER TABLE that fails as a duplicate.
        if (name && ::strcasecmp(name->c_str(), std::string(column).c_str()) == 0) return true;
    }
    return false;
}

// Used by the property migration to see whether an old setting was stored at all, which the select
// methods cannot tell because they fill in a default.
bool rowExists(Database* db, std::string_view table, std::string_view name) {
    Statement st(db, "SELECT 1 FROM " + quoteIdentifier(table) + " WHERE name = ?;");
    return st.ok() && st.bind(1, name) == SQLITE_OK && st.step() == SQLITE_ROW;
}

void setCode(std::optional<vplatform::Error>* error, long code) {
    vplatform::setError(error, tilloraError(code));
}

// Makes a missing store file owner-only before SQLite creates it with its default mode; SQLite gives
// the journal the database file's mode. An existing file, or one that cannot be made here (SQLite then
// reports why), is left alone.
void createOwnerOnlyFile(const fs::path& path) {
    // O_EXCL makes the call fail when anything already has this name, so an existing file keeps
    // its contents and mode. The empty file it leaves is fine for SQLite, which takes a
    // zero-length file as a new database.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

// A store file with the files SQLite keeps beside it: a write-ahead log left by a killed process would
// otherwise be replayed into a new file of the same name.
void removeStoreFile(const fs::path& path) {
    {
        // A new file may come back under the same inode number: a kept connection never outlives its file.
        std::lock_guard lock(SQLiteHelper::connectionMutex());
        forgetCheckedConnection();
    }
    std::error_code ec;
    // The empty suffix is the database file itself, the others the files SQLite names after it.
    // Usually some of them do not exist, which is no failure, so the error code is not looked at.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path.native() + suffix, ec);
}

// Milliseconds set through setBusyTimeoutForTesting(); 0 means that none is set and kBusyTimeout
// applies.
std::atomic<std::int64_t> busyTimeoutOverrideMs{0};

// Every connection of the store is opened here, and so waits for another's lock the same bounded time.
DatabaseConnection openConnection(const fs::path& path, int flags) {
    // Runs before sqlite3_open_v2, since SQLite would otherwise create the missing file itself,
    // with its own mode. checkPassword() opens without the create flag and so never makes a file.
    if (flags & SQLITE_OPEN_CREATE) createOwnerOnlyFile(path);
    Database* raw = nullptr;
    // SQLITE_OPEN_FULLMUTEX asks for serialised access, so that the handle itself may be used from
    // several threads.
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
    // SQLite usually hands back a handle even when opening fails. Taking ownership before rc is
    // examined makes sure that it is closed on that path too.
    DatabaseConnection db(raw);
    if (rc != SQLITE_OK) {
        db.reset();
        return db;
    }
    // Until this is set, a statement that meets another connection's lock gives up at once. The
    // value is fixed per connection at opening; a later change of the timeout does not reach it.
    sqlite3_busy_timeout(db.get(), static_cast<int>(SQLiteHelper::busyTimeout().count()));
    return db;
}

// The last statement on `db` gave up because another connection held the file.
bool metLock(Database* db) {
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, SQLITE_BUSY. Comparing the extended code directly would miss such variants. The
    // next statement on the connection replaces the code, so this must be asked first.
    const int rc = db ? (sqlite3_extended_errcode(db) & 0xff) : SQLITE_OK;
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// Has its own error code, so that a caller can tell a store in use elsewhere, worth another try,
// from a wrong password or a damaged file.
vplatform::Error storeBusyError() {
    return vplatform::Error(std::string(ErrorDomain), kErrorStoreBusy,
                            std::string(kErrorStoreBusyDescription));
}

// A failure of opening: the store's busy error when the failing statement met another's lock.
void setOpenFailure(std::optional<vplatform::Error>* error, bool busy, long code) {
    vplatform::setError(error, busy ? storeBusyError() : tilloraError(code));
}

// The store's lock for opening it, held while a process keys, creates, upgrades or prepares the file.
// Without the lock file the open goes on as before: the busy wait still covers most of it.
StoreLock lockForOpening(const fs::path& path) {
    // Waits for at most busyTimeout(). The caller has to look at the outcome: Busy means that
    // another process still holds the lock and the open must be given up, while Unavailable is
    // logged here and the open goes on. The returned lock must live until the work on the file is
    // done.
    StoreLock lock = StoreLock::take(path, StoreLock::Purpose::Opening, SQLiteHelper::busyTimeout());
    if (lock.outcome() == StoreLock::Outcome::Unavailable)
        vplatform::log(vplatform::LogLevel::Warning, kLogTag, "The store's lock file cannot be used");
    return lock;
}

// Seconds since the epoch of a stored date "yyyy-MM-dd-HH-mm-ss" (UTC).
std::optional<std::int64_t> parseStoredDate(const OptionalText& text) {
    // An absent text and one that is not in the stored form both give nothing, so a caller cannot
    // mistake a bad date for the epoch.
    const auto time = text ? StoredDate::fromStoredForm(*text) : std::nullopt;
    if (!time) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count();
}

// The columns of the stored-transaction table in the order of creation. The key must stay at index
// 0, because the CREATE TABLE below writes guid out itself and loops over the rest from index 1,
// giving each the type TEXT.
const char* const kOfflineColumns[] = {"guid",
                                       "date_and_time",
                                       "last_retry_date_and_time",
                                       "server_url",
                                       "server_timeout",
                                       "request_xml",
                                       "state",
                                       "type",
                                       "auth_type",
                                       "error_codes",
                                       "amount",
                                       "gratuity",
                                       "reference",
                                       "live_mode",
                                       "scope",
                                       "linked_card_ease_ref"};

}  // namespace

// Carries two codes: the library's own, which says what kind of storage operation failed, and the
// SQLite result behind it. The what() text is the same for all of them, so the codes are what
// tells failures apart.
StorageException::StorageException(long errorCode, int sqliteErrorCode)
    : std::runtime_error(std::string(StorageExceptionName)),
      errorCode_(errorCode),
      sqliteErrorCode_(sqliteErrorCode) {}

vplatform::Value StorageException::userInfo() const {
    vplatform::Value info = vplatform::Value::object();
    info[std::string(StorageExceptionErrorCodeKey)] = errorCode_;
    info[std::string(StorageExceptionReasonErrorCodeKey)] = sqliteErrorCode_;
    return info;
}

// sqlite3_close_v2 accepts a connection that still has open statements and finishes closing when
// the last one is finalised, so the order in which locals are destroyed cannot leak the handle. A
// null pointer is a harmless no-op.
void DatabaseCloser::operator()(Database* db) const noexcept { sqlite3_close_v2(db); }

// Recursive because holders call methods that lock again: initialiseWithPasswordError() reaches
// the open and file-removal functions with it held, and a SQLiteTransaction keeps it while its
// thread calls the insert and delete methods. A plain mutex would deadlock there.
std::recursive_mutex& SQLiteHelper::connectionMutex() {
    // Never destroyed, as the connection it guards is not.
    static std::recursive_mutex* m = new std::recursive_mutex();
    return *m;
}

// ---------------------------------------------------------------- life cycle

fs::path SQLiteHelper::getDatabasePath(std::string_view fileName) {
    return vplatform::Paths::documentsDirectory() / std::string(fileName);
}

void SQLiteHelper::deleteDatabase(std::string_view fileName) { removeStoreFile(getDatabasePath(fileName)); }

bool SQLiteHelper::useWriteAheadLog(Database* db) {
    Statement mode(db, "PRAGMA journal_mode=WAL;");
    const bool wal = mode.ok() && mode.step() == SQLITE_ROW && mode.text(0) == std::string("wal");
    return wal && exec(db, "PRAGMA synchronous=NORMAL;");
}

bool SQLiteHelper::isNewPasswordNeeded() {
    std::error_code ec;
    // Looks for the encrypted file only: a plain database still waiting for migration counts as
    // needing a new password. An error while looking also reads as no file.
    return !fs::exists(getDatabasePath(DatabaseNameEncrypted), ec);
}

bool SQLiteHelper::isInitialised() {
    std::lock_guard lock(connectionMutex());
    return shared().initialised;
}

// Gives an SQL literal with its quotes: O'Brien becomes 'O''Brien', and an absent text becomes the
// bare word NULL, which is different from the empty literal ''.
std::string SQLiteHelper::sqlEscapeString(const OptionalText& text) {
    if (!text) return "NULL";
    std::string out = "'";
    for (const char c : *text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::chrono::milliseconds SQLiteHelper::busyTimeout() {
    const std::int64_t chosen = busyTimeoutOverrideMs.load();
    return chosen > 0 ? std::chrono::milliseconds(chosen) : kBusyTimeout;
}

void SQLiteHelper::setBusyTimeoutForTesting(std::chrono::milliseconds wait) {
    // Zero or a negative wait restores the default. Connections that are already open keep the
    // timeout they were given.
    busyTimeoutOverrideMs = wait.count() > 0 ? wait.count() : 0;
}

StoreLock SQLiteHelper::tryLockForForwarding() {
    return StoreLock::tryTake(getDatabasePath(DatabaseNameEncrypted), StoreLock::Purpose::Forwarding);
}

bool SQLiteHelper::testPassword(const OptionalText& password) {
    // A busy store gives false just like a wrong password; a caller that must tell them apart uses
    // checkPassword().
    return checkPassword(password) == PasswordCheck::Opens;
}

// Proves a password by opening the file with it and reading the schema table, and keeps that
// connection for the open that normally follows. The connection lock is held throughout, then the
// store's opening lock is taken inside it, the same order as in initialiseWithPasswordError().
// Nothing is created or changed in the file.
SQLiteHelper::PasswordCheck SQLiteHelper::checkPassword(const OptionalText& password) {
    std::lock_guard lock(connectionMutex());
    // Whatever the answer will be, a connection kept by an earlier check must not be left to serve
    // an open after this one.
    forgetCheckedConnection();
    if (!password || password->empty()) return PasswordCheck::Refused;
    // With no encrypted file there is nothing to contradict the password: the first open will
    // create the file with it, so any non-empty password is accepted.
    if (isNewPasswordNeeded()) return PasswordCheck::Opens;
    const auto path = getDatabasePath(DatabaseNameEncrypted);
    // Another process may be making the file: it is read once that one is done with it.
    const StoreLock opening = lockForOpening(path);
    if (opening.outcome() == StoreLock::Outcome::Busy) return PasswordCheck::Busy;
    struct stat file {};
    // A file with nothing in it yet holds no key to check, nor a salt to key a kept connection with.
    if (::stat(path.c_str(), &file) == 0 && file.st_size == 0) return PasswordCheck::Opens;
    DatabaseConnection db = openConnection(path, SQLITE_OPEN_READWRITE);
    if (!db) return PasswordCheck::Refused;
    keyConnection(db.get(), *password);
    {
        // Setting a key does not check it. The cipher first notices a wrong one when a page is
        // read, and this query forces that read. The block ends the statement before the
        // connection is put aside.
        Statement st(db.get(), "SELECT count(*) FROM sqlite_master;");
        if (!st.ok() || st.step() != SQLITE_ROW)
            return metLock(db.get()) ? PasswordCheck::Busy : PasswordCheck::Refused;
    }
    auto& checked = shared().checked;
    // If the file cannot be identified now, the connection is not kept; the password is still
    // reported as right and the next open simply keys a connection of its own.
    if (fileIdentity(path, &checked.device, &checked.inode)) {
        checked.db = std::move(db);
        checked.key = *password;
        checked.path = path;
    }
    return PasswordCheck::Opens;
}

std::size_t SQLiteHelper::keyedConnectionsForTesting() { return keyedConnections.load(); }

// Replaces the shared connection by a newly opened one. The old connection is closed first, so
// after any failure below the store is closed and init() throws until a later attempt succeeds.
bool SQLiteHelper::initialiseWithPasswordError(const OptionalText& password,
                                               std::optional<vplatform::Error>* error) {
    std::lock_guard lock(connectionMutex());
    auto& s = shared();
    // Leaves the connection kept by checkPassword() alone; the open below takes it over if
    // password and file still match.
    s.close();
    s.initialised = false;
    // Without a password the file would be plain SQLite: refuse before anything is created.
    if (!password || password->empty()) {
        setCode(error, kErrorOpenDatabase);
        return false;
    }
    // One process at a time makes, upgrades and prepares the file; the others wait, within bounds.
    const StoreLock opening = lockForOpening(getDatabasePath(DatabaseNameEncrypted));
    if (opening.outcome() == StoreLock::Outcome::Busy) {
        vplatform::log(vplatform::LogLevel::Error, kLogTag, "The store is being opened by another process");
        vplatform::setError(error, storeBusyError());
        return false;
    }
    // Built directly, because init() refuses to hand out a helper before initialisation. It serves
    // only to run the onCreate and onUpgrade steps.
    SQLiteHelper delegate;
    DatabaseConnection db =
        openDatabaseVersionDatabaseKeyDelegateError(kDatabaseSchemaVersion, password, &delegate, error);
    if (!db) return false;
    // Forwarding needs its columns and the queries their indexes: without them no request may be sent.
    int failure = SQLITE_OK;
    if (!StoredRequestTable::prepareForForwarding(db.get(), &failure)) {
        vplatform::log(
            vplatform::LogLevel::Error, kLogTag,
            "Stored requests could not be prepared for forwarding: " + std::string(sqlite3_errstr(failure)));
        // The low byte again reduces an extended SQLite code to its primary one, so the variants
        // of busy and locked are reported as a busy store as well.
        const int primary = failure & 0xff;
        setOpenFailure(error, primary == SQLITE_BUSY || primary == SQLITE_LOCKED, kErrorUpgrade);
        return false;
    }
    // Where the file system cannot hold a write-ahead log the rollback journal stays: slower, as safe.
    if (!useWriteAheadLog(db.get()))
        vplatform::log(vplatform::LogLevel::Warning, kLogTag,
                       "Write-ahead log unavailable: " + lastMessage(db.get()));
    // Published only when every required step has succeeded; the early returns above close the
    // local connection and no other method ever sees it. The flag follows the connection under the
    // same lock.
    s.open(std::move(db));
    s.initialised = true;
    return true;
}

// Unlike closeDatabase(), this also drops the connection kept by a password check and clears the
// flag, so that init() throws until the store is initialised again.
void SQLiteHelper::dispose() {
    std::lock_guard lock(connectionMutex());
    auto& s = shared();
    forgetCheckedConnection();
    s.close();
    s.initialised = false;
}

SQLiteHelper SQLiteHelper::init() {
    std::lock_guard lock(connectionMutex());
    // Checks that initialisation succeeded, not that the connection is open: after closeDatabase()
    // this still returns a helper.
    if (!shared().initialised) throw InitialisationException();
    return SQLiteHelper();
}

void SQLiteHelper::closeDatabase() {
    std::lock_guard lock(connectionMutex());
    shared().close();
}

// Re-encrypts the open store under the new password. It needs the shared connection, because only
// a connection keyed with the old password can read the pages that are to be rewritten. False is
// returned for an empty password, a closed store or a failure of the cipher.
bool SQLiteHelper::changePassword(const OptionalText& password) {
    if (!password || password->empty()) return false;
    std::lock_guard lock(connectionMutex());
    // A kept connection was keyed with the old password and would be of no use, or in the way,
    // once the file is rewritten.
    forgetCheckedConnection();
    Database* db = shared().db.get();
    if (!db) return false;
    // Nothing prepared under the old key is kept across the change.
    shared().statements.clear();
    // The key goes to the cipher as bytes, all of them, never through statement text.
    return sqlite3_rekey(db, password->data(), static_cast<int>(password->size())) == SQLITE_OK;
}

DatabaseConnection SQLiteHelper::openDatabaseVersionDatabaseKeyDelegateError(
    unsigned long version, const OptionalText& key, SQLiteHelperDelegate* delegate,
    std::optional<vplatform::Error>* error) {
    const auto plainPath = getDatabasePath(DatabaseName);
    const auto encryptedPath = getDatabasePath(DatabaseNameEncrypted);
    std::error_code ec;
    // While a plain file exists it is the authoritative copy, and it is removed last. A process
    // killed during the migration therefore finds it again at the next open and starts over,
    // replacing whatever encrypted file was left.
    if (fs::exists(plainPath, ec)) {
        vplatform::log(vplatform::LogLevel::Info, kLogTag, "Migrating database");
        // The plain database is opened without a key and upgraded to the current version first, so
        // the export copies an up-to-date schema and the encrypted file needs no upgrade
        // afterwards.
        DatabaseConnection plain = getDatabaseDatabaseExistsDatabaseKeyDatabaseVersionDelegateError(
            plainPath, true, std::nullopt, version, delegate, error);
        if (!plain) return nullptr;
        // The export creates its tables anew and would collide with those of an earlier attempt.
        // Removing the file also drops a connection kept for it.
        removeStoreFile(encryptedPath);
        const bool exported = migratePlainTextDatabaseDatabaseKeyDatabaseEncryptedPathError(
            plain.get(), key, encryptedPath, error);
        // Closed on both paths before any file is deleted, so that SQLite is not left working on a
        // file that no longer has a name.
        plain.reset();
        if (!exported) {
            // A half-written encrypted file would be taken for the real one next time.
            removeStoreFile(encryptedPath);
            return nullptr;
        }
        removeStoreFile(plainPath);
    }
    // Looked up after the migration, which may just have made the file. The answer decides whether
    // a version is read from it or a schema is created.
    const bool exists = fs::exists(encryptedPath, ec);
    return getDatabaseDatabaseExistsDatabaseKeyDatabaseVersionDelegateError(encryptedPath, exists, key,
                                                                            version, delegate, error);
}

// Copies a plain database into a new encrypted file in three steps on the plain connection: attach
// the target with its key, export into it, detach it. It cleans up no files itself; on false the
// caller deletes the target and keeps the plain source.
bool SQLiteHelper::migratePlainTextDatabaseDatabaseKeyDatabaseEncryptedPathError(
    Database* plain, const OptionalText& key, const fs::path& encryptedPath,
    std::optional<vplatform::Error>* error) {
    // The attached file is created here, owner-only, rather than by the attach.
    createOwnerOnlyFile(encryptedPath);
    // Path and key are bound, so neither can change what the statement does.
    Statement attach(plain, "ATTACH DATABASE ? AS encrypted KEY ?;");
    bool ok = attach.ok() && attach.bind(1, std::string_view(encryptedPath.native())) == SQLITE_OK;
    // Without a key the second parameter stays unbound, which SQLite reads as NULL.
    if (ok && key) ok = attach.bind(2, std::string_view(*key)) == SQLITE_OK;
    ok = ok && attach.step() == SQLITE_DONE;
    if (ok) {
        ok = exec(plain, "SELECT sqlcipher_export('encrypted');");
        // The export copies tables, not the schema version; without it the new file would be upgraded
        // a second time from version 0.
        if (ok) {
            Statement version(plain, "PRAGMA main.user_version;");
            ok = version.ok() && version.step() == SQLITE_ROW &&
                 exec(plain, "PRAGMA encrypted.user_version = " + std::to_string(version.int64(0)) + ";");
        }
        // Runs even when the export failed, so that the plain connection lets go of the target. A
        // failed detach spoils the result too, because the caller deletes the plain file as soon
        // as this function reports success.
        const bool detached = exec(plain, "DETACH DATABASE encrypted;");
        ok = ok && detached;
    }
    if (!ok) {
        vplatform::log(vplatform::LogLevel::Error, kLogTag, "Database export failed: " + lastMessage(plain));
        setCode(error, kErrorExport);
    }
    return ok;
}

// Opens one database file and brings it to `version`, either by creating the schema or by
// upgrading it. Returns the connection only when the file is ready for use; otherwise it sets the
// error and the connection closes as the function returns. It serves the plain file, with no key,
// as well as the encrypted one.
DatabaseConnection SQLiteHelper::getDatabaseDatabaseExistsDatabaseKeyDatabaseVersionDelegateError(
    const fs::path& path, bool databaseExists, const OptionalText& key, unsigned long version,
    SQLiteHelperDelegate* delegate, std::optional<vplatform::Error>* error) {
    DatabaseConnection connection;
    {
        std::lock_guard lock(connectionMutex());
        // Only a keyed open of an existing file may take a kept connection, so the open of the
        // plain file during a migration does not use it up.
        if (key && databaseExists) connection = takeCheckedConnection(path, *key);
    }
    const bool keyed = connection != nullptr;
    if (!keyed) connection = openConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!connection) {
        setCode(error, kErrorOpenDatabase);
        return nullptr;
    }
    Database* db = connection.get();
    // Keying must come before the first statement that reads the file. A connection taken over
    // from the password check is keyed already, and a second derivation would lose the time that
    // keeping it saved.
    if (key && !keyed) keyConnection(db, *key);
    // The connection closes on return unless it is handed out. A statement that gave up on another
    // connection's lock makes the failure the store's busy error, whatever the step.
    auto fail = [&](long code) -> DatabaseConnection {
        // Read before the ROLLBACK, whose own result would replace the code of the statement that
        // failed. The ROLLBACK is harmless when no transaction was begun; it then fails and is
        // ignored.
        const bool busy = metLock(db);
        exec(db, "ROLLBACK;");
        setOpenFailure(error, busy, code);
        return nullptr;
    };

    long found = 0;
    if (databaseExists) {
        // A wrong key shows here, at the prepare or at the first step: anything but a row refuses.
        Statement st(db, "PRAGMA user_version;");
        if (!st.ok() || st.step() != SQLITE_ROW) {
            setOpenFailure(error, metLock(db), kErrorOpenDatabase);
            return nullptr;
        }
        found = static_cast<long>(st.int64(0));
        // A file left empty by an interrupted first open is still a new database.
        if (found == 0) {
            // Version 0 with tables is an old database that needs upgrading, and version 0 without
            // any is an empty file. Treating the first as new would make CREATE TABLE collide with
            // its tables.
            Statement tables(db, "SELECT count(*) FROM sqlite_master;");
            if (tables.ok() && tables.step() == SQLITE_ROW && tables.int64(0) == 0) databaseExists = false;
        }
    }

    if (!databaseExists) {
        // Creation and version are one transaction: a failure leaves no half-made schema behind.
        if (!exec(db, "BEGIN IMMEDIATE;")) return fail(kErrorOpenDatabase);
        if (delegate && delegate->respondsTo("onCreate:creationError:")) {
            // The delegate reports failure through this local error, not through the caller's. It
            // can so be told apart from an error already stored there, and it leads to a rollback
            // with the delegate's code.
            std::optional<vplatform::Error> created;
            delegate->onCreateCreationError(db, &created);
            if (created) return fail(created->code);
        }
        if (!exec(db, "PRAGMA user_version=" + std::to_string(version) + ";"))
            return fail(kErrorOpenDatabase);
        if (!exec(db, "COMMIT;")) return fail(kErrorOpenDatabase);
        return connection;
    }

    // A file of the same version or a newer one is handed out unchanged: with version 12 wanted, a
    // file at 13 is not downgraded. The sign is tested first, since a negative number turned
    // unsigned would become a huge one.
    if (found < 0 || static_cast<unsigned long>(found) >= version) return connection;

    // The steps and the new version commit together, version last, so a failed step is retried on the
    // next open instead of being skipped for good.
    if (!exec(db, "BEGIN IMMEDIATE;")) return fail(kErrorOpenDatabase);
    if (delegate && delegate->respondsTo("onUpgrade:fromVersion:toVersion:upgradeError:")) {
        std::optional<vplatform::Error> upgraded;
        delegate->onUpgradeFromVersionToVersionUpgradeError(db, static_cast<unsigned long>(found), version,
                                                            &upgraded);
        // One error from any step discards all of them. The stored version stays at `found`, so
        // the next open runs the same steps from the same starting point.
        if (upgraded) return fail(upgraded->code);
    }
    if (!exec(db, "PRAGMA user_version = " + std::to_string(version) + ";")) return fail(kErrorOpenDatabase);
    if (!exec(db, "COMMIT;")) return fail(kErrorOpenDatabase);
    return connection;
}

// ---------------------------------------------------------------- schema

bool SQLiteHelper::respondsTo(std::string_view selector) const {
    // The open asks for these two names before it calls a hook, so a name added or changed there
    // must be added here or the hook is silently skipped.
    return selector == "onCreate:creationError:" ||
           selector == "onUpgrade:fromVersion:toVersion:upgradeError:";
}

// Builds the schema of a new database inside the transaction begun by the open. The tables are
// created without IF NOT EXISTS because that path is taken only for a file with no tables; a
// failure left in the error makes the caller roll back everything.
void SQLiteHelper::onCreateCreationError(Database* db, std::optional<vplatform::Error>* error) {
    vplatform::log(vplatform::LogLevel::Info, kLogTag, "Creating database");
    const std::string settingsTable = " (name TEXT PRIMARY KEY, value TEXT);";
    const std::string statements[] = {"CREATE TABLE " + quoteIdentifier(PropertiesTable) + settingsTable,
                                      "CREATE TABLE " + quoteIdentifier(TransactionDataTable) + settingsTable,
                                      "CREATE TABLE " + quoteIdentifier(FilesTable) +
                                          " (identifier TEXT PRIMARY KEY, version TEXT, data BLOB, filename "
                                          "TEXT, fileCategory TEXT, pinpadType "
                                          "TEXT);"};
    for (const auto& sql : statements) {
        if (!exec(db, sql)) {
            setCode(error, kErrorCreateTable);
            return;
        }
    }
    createOfflineTransactionRecordsTableInDatabaseError(db, error);
    createTMSPropertiesTableInDatabaseError(db, error);
    createDeviceEventRecordsTableInDatabaseError(db, error);
}

void SQLiteHelper::createOfflineTransactionRecordsTableInDatabaseError(
    Database* db, std::optional<vplatform::Error>* error) {
    // AUTOINCREMENT keeps SQLite from giving the guid of a deleted row to a new one, so a guid
    // remembered elsewhere cannot come to mean a different transaction.
    std::string sql = "CREATE TABLE " + quoteIdentifier(OfflineTransactionRecordsTable) +
                      " (guid INTEGER PRIMARY KEY AUTOINCREMENT";
    for (std::size_t i = 1; i < std::size(kOfflineColumns); ++i)
        sql += std::string(", ") + kOfflineColumns[i] + " TEXT";
    if (!exec(db, sql + ");")) setCode(error, kErrorCreateTable);
}

void SQLiteHelper::createTMSPropertiesTableInDatabaseError(Database* db,
                                                           std::optional<vplatform::Error>* error) {
    // The drop matters on upgrades, which also come through here: each upgrade starts again with
    // an empty table. On a new database it does nothing.
    if (!exec(db, "DROP TABLE IF EXISTS " + quoteIdentifier(TMSPropertiesTable) + ";") ||
        !exec(db, "CREATE TABLE " + quoteIdentifier(TMSPropertiesTable) +
                      " (name TEXT PRIMARY KEY, value TEXT);")) {
        setCode(error, kErrorCreateTable);
    }
}

void SQLiteHelper::createDeviceEventRecordsTableInDatabaseError(Database* db,
                                                                std::optional<vplatform::Error>* error) {
    if (!exec(db,
              "CREATE TABLE " + quoteIdentifier(DeviceEventRecordsTable) +
                  " (guid INTEGER PRIMARY KEY AUTOINCREMENT, date_and_time TEXT, last_retry_date_and_time "
                  "TEXT, "
                  "server_url TEXT, server_timeout TEXT, request_xml TEXT, error_codes TEXT, state TEXT);")) {
        setCode(error, kErrorCreateTable);
    }
}

// Chooses the migration steps from the version found and runs them in order. From version 5, for
// example, it runs the key property, authorisation type, connection timeout and scope steps, then
// fills empty scopes, creates the device event table if needed and removes confirmed records.
void SQLiteHelper::onUpgradeFromVersionToVersionUpgradeError(Database* db, unsigned long from, unsigned long,
                                                             std::optional<vplatform::Error>* error) {
    vplatform::log(vplatform::LogLevel::Info, kLogTag, "Upgrading database");
    // Comes before the steps because updateRkiPropertyError() writes two flags into this table;
    // emptied later, it would lose them.
    createTMSPropertiesTableInDatabaseError(db, error);
    // Removes a separate database file. This is a file operation, so a rollback of the surrounding
    // transaction does not bring it back.
    deleteDatabase(TMSDatabaseName);

    using Step = void (*)(Database*, std::optional<vplatform::Error>*);
    // Tables that an older schema may already hold are created only when missing.
    const Step createOffline = [](Database* d, std::optional<vplatform::Error>* e) {
        // The table is created in today's form, with every column. The later column steps then
        // find their columns present and leave it as it is.
        if (!tableExists(d, OfflineTransactionRecordsTable))
            createOfflineTransactionRecordsTableInDatabaseError(d, e);
    };
    const Step createDevice = [](Database* d, std::optional<vplatform::Error>* e) {
        if (!tableExists(d, DeviceEventRecordsTable)) createDeviceEventRecordsTableInDatabaseError(d, e);
    };
    // The single steps are cumulative, so an older file passes through each later one in turn. A
    // new step belongs at its place in this order, since later steps rely on columns and values
    // set by earlier ones.
    std::vector<Step> steps;
    if (from <= 2) steps.push_back(createOffline);
    if (from <= 3) steps.push_back(&updateOfflineTransactionRecordsWithGratuityFieldError);
    if (from <= 4) steps.push_back(&updateInputCapabilitiesToObjectError);
    if (from <= 5) steps.push_back(&updateRkiPropertyError);
    if (from <= 6) steps.push_back(&updateOfflineTransactionRecordsWithAuthTypeFieldError);
    if (from <= 7) steps.push_back(&updatePinPadConnectionTimeoutError);
    if (from <= 8) steps.push_back(&updateOfflineTransactionRecordsWithScopeError);
    if (from <= 9) {
        steps.insert(steps.end(), {&updateOfflineTransactionNullScopesError, createDevice,
                                   &removeRecordsForTransactionsAlreadyConfirmedError});
    } else if (from == 10) {
        steps.insert(steps.end(), {createDevice, &updateOfflineTransactionNullScopesError,
                                   &removeRecordsForTransactionsAlreadyConfirmedError});
    } else if (from == 11) {
        // Empty scopes are filled before failed records are put back, because
        // unfailPrematurelyFailedRecordsError() selects only rows whose scope is 'public'.
        steps.insert(steps.end(), {&updateOfflineTransactionNullScopesError,
                                   &removeRecordsForTransactionsAlreadyConfirmedError,
                                   &unfailPrematurelyFailedRecordsError});
    }
    // The loop does not stop at a failed step; the caller looks at the error once at the end and
    // rolls the whole upgrade back.
    for (const auto step : steps) step(db, error);
}

namespace {

// Adds a column unless an earlier schema already has it; then fills it. 9006 on failure.
void addColumn(Database* db, std::string_view column, std::string_view after, const std::string& fill,
               std::optional<vplatform::Error>* error) {
    // Returning here also skips the fill, so values that are already in the column are not
    // overwritten.
    if (columnExists(db, OfflineTransactionRecordsTable, column)) return;
    const auto table = quoteIdentifier(OfflineTransactionRecordsTable);
    if (!exec(db, "ALTER TABLE " + table + " ADD " + std::string(column) + " TEXT AFTER " +
                      std::string(after) + ";")) {
        vplatform::log(vplatform::LogLevel::Error, kLogTag, lastMessage(db));
        setCode(error, kErrorUpgrade);
        return;
    }
    // `fill` is SQL text, not a value: a string must bring its own quotes, as in "'public'", while
    // "0" stands as a number. An empty fill leaves the new column NULL in the rows that already
    // exist.
    if (!fill.empty() && !exec(db, "UPDATE " + table + " SET " + std::string(column) + "=" + fill + ";")) {
        vplatform::log(vplatform::LogLevel::Error, kLogTag, lastMessage(db));
        setCode(error, kErrorUpgrade);
    }
}

}  // namespace

void SQLiteHelper::updateOfflineTransactionRecordsWithGratuityFieldError(
    Database* db, std::optional<vplatform::Error>* error) {
    addColumn(db, "gratuity", "amount", "0", error);
}

// Folds two groups of yes/no properties into one bit mask each. The connection is passed to every
// call because the shared one is closed while a database is being upgraded. If the first group
// fails, the second is not tried.
void SQLiteHelper::updateInputCapabilitiesToObjectError(Database* db,
                                                        std::optional<vplatform::Error>* error) {
    const SQLiteHelper h;
    const auto p = PropertiesTable;
    try {
        // The presence of this one row decides for the whole group; the other three count as false
        // when they are missing. On a database without it nothing is written, so no mask appears
        // that the merchant's settings did not contain.
        if (rowExists(db, p, "iccRefundSignatureRequired")) {
            // Bit values are 1, 2, 4 and 8 in the order read. If the first and the last property
            // are "1", the mask is 1 | 8 = 9.
            long mask = h.selectBooleanFromDefault("iccRefundSignatureRequired", p, false, db) ? 1 : 0;
            if (h.selectBooleanFromDefault("swipeRefundSignatureRequired", p, false, db)) mask |= 2;
            if (h.selectBooleanFromDefault("contactlessIccSignatureCheckRequired", p, false, db)) mask |= 4;
            if (h.selectBooleanFromDefault("contactlessMagstripeSignatureCheckRequired", p, false, db))
                mask |= 8;
            // The mask is stored before the old rows go. A failure in between throws and ends in a
            // rollback, so neither form is lost.
            h.insertIntegerValueTo("refundSignatureCheckRequired", mask, p, db);
            for (const char* old :
                 {"iccRefundSignatureRequired", "swipeRefundSignatureRequired",
                  "contactlessIccSignatureCheckRequired", "contactlessMagstripeSignatureCheckRequired"})
                h.deleteFromDatabase(old, p, db);
        }
    } catch (const StorageException&) {
        vplatform::log(vplatform::LogLevel::Error, kLogTag,
                       "Failed to migrate to TMS property RefundSignatureCheckRequired");
        setCode(error, kErrorUpgrade);
        return;
    }
    try {
        if (rowExists(db, p, "emvEnabled")) {
            // Unlike the first group, the first two properties default to true here. With
            // emvEnabled stored as "0" and the other rows missing, the mask is 0 | 2 = 2.
            long mask = h.selectBooleanFromDefault("emvEnabled", p, true, db) ? 1 : 0;
            if (h.selectBooleanFromDefault("magstripeEnabled", p, true, db)) mask |= 2;
            if (h.selectBooleanFromDefault("contactlessEmvEnabled", p, false, db)) mask |= 4;
            if (h.selectBooleanFromDefault("contactlessMagstripeEnabled", p, false, db)) mask |= 8;
            h.insertIntegerValueTo("cardDataInputCapability", mask, p, db);
            for (const char* old :
                 {"emvEnabled", "magstripeEnabled", "contactlessEmvEnabled", "contactlessMagstripeEnabled"})
                h.deleteFromDatabase(old, p, db);
        }
    } catch (const StorageException&) {
        vplatform::log(vplatform::LogLevel::Error, kLogTag,
                       "Failed to migrate to TMS property CardDataInputCapability");
        setCode(error, kErrorUpgrade);
    }
}

void SQLiteHelper::updateRkiPropertyError(Database* db, std::optional<vplatform::Error>* error) {
    const SQLiteHelper h;
    try {
        // Deleting a row that does not exist is no error, so this also works on stores that never
        // had the property.
        h.deleteFromDatabase("rkiKeyAvailable", PropertiesTable, db);
        h.insertBooleanValueTo("requireFullConfigUpdate", true, TMSPropertiesTable, db);
        h.insertBooleanValueTo("configUpdateRequired", true, TMSPropertiesTable, db);
    } catch (const StorageException&) {
        setCode(error, kErrorUpgrade);
    }
}

void SQLiteHelper::updateOfflineTransactionRecordsWithAuthTypeFieldError(
    Database* db, std::optional<vplatform::Error>* error) {
    // The inner quotes make 'empty' an SQL string; it is the stored text of kOfflineAuthTypeEmpty.
    addColumn(db, "auth_type", "type", "'empty'", error);
}

void SQLiteHelper::updatePinPadConnectionTimeoutError(Database* db, std::optional<vplatform::Error>* error) {
    const SQLiteHelper h;
    try {
        // Only a stored -1 is replaced. A missing row reads as the default 300 and is left
        // missing, and any other stored value is kept.
        if (h.selectIntegerFromDefault("pinPadConnectionTimeOut", PropertiesTable, 300, db) == -1)
            h.insertIntegerValueTo("pinPadConnectionTimeOut", 300, PropertiesTable, db);
    } catch (const StorageException&) {
        setCode(error, kErrorUpgrade);
    }
}

void SQLiteHelper::updateOfflineTransactionRecordsWithScopeError(Database* db,
                                                                 std::optional<vplatform::Error>* error) {
    // A local error shows whether the first column failed, whatever the caller's error already
    // holds from an earlier step. The second column is added only after the first succeeded, and
    // its rows stay NULL because no fill is given.
    std::optional<vplatform::Error> local;
    addColumn(db, "scope", "live_mode", "'public'", &local);
    if (!local) addColumn(db, "linked_card_ease_ref", "scope", "", &local);
    if (local) setCode(error, kErrorUpgrade);
}

void SQLiteHelper::updateOfflineTransactionNullScopesError(Database* db,
                                                           std::optional<vplatform::Error>* error) {
    // In SQL a NULL equals no text, so a row without a scope would be found by no query that
    // filters on one.
    if (!exec(db, "UPDATE " + quoteIdentifier(OfflineTransactionRecordsTable) +
                      " SET scope='public' WHERE scope IS NULL;")) {
        vplatform::log(vplatform::LogLevel::Error, kLogTag, lastMessage(db));
        setCode(error, kErrorUpgrade);
    }
}

// Drops stored confirmations that the gateway has already answered as confirmed; sending them
// again could only bring the same answer. Sales, refunds and voids are not touched.
void SQLiteHelper::removeRecordsForTransactionsAlreadyConfirmedError(Database* db,
                                                                     std::optional<vplatform::Error>* error) {
    const auto table = quoteIdentifier(OfflineTransactionRecordsTable);
    // The guids are collected first and the rows deleted once the SELECT has ended, so the table
    // is not changed underneath the statement that reads it.
    std::vector<std::int64_t> guids;
    {
        Statement st(
            db, "SELECT guid,error_codes FROM " + table + " WHERE type='sale_conf' OR type='refund_conf';");
        if (!st.ok()) {
            setCode(error, kErrorUpgrade);
            return;
        }
        while (st.step() == SQLITE_ROW) {
            const auto codes = st.text(1);
            if (codes && codes->find(std::to_string(kErrorAlreadyConfirmed)) != std::string::npos)
                guids.push_back(st.int64(0));
        }
    }
    for (const auto guid : guids) {
        Statement del(db, "DELETE FROM " + table + " WHERE guid=?;");
        // If the DELETE could not be prepared, the prepare's code is what gets logged and tested.
        // The comma expression binds the guid and then takes the result of the step.
        const int rc = del.ok() ? (del.bind(1, guid), del.step()) : del.rc();
        if (rc != SQLITE_DONE) {
            vplatform::log(vplatform::LogLevel::Error, kLogTag,
                           "Failed to delete already confirmed record : " + std::to_string(guid) + " (" +
                               std::to_string(rc) + ")");
            setCode(error, kErrorUpgrade);
            return;
        }
    }
}

// A record failed for its storage period is put back only when its last retry came within this long
// of its creation (30 days).
constexpr std::int64_t kUnfailRetryWindowSeconds = 2592000;

// Returns public records to pending if the storage period was the single reason for their failure
// and their last retry was not too long after creation. Records with other or additional errors
// stay failed. As in the step before, the guids are collected before anything is updated.
void SQLiteHelper::unfailPrematurelyFailedRecordsError(Database* db, std::optional<vplatform::Error>* error) {
    const auto table = quoteIdentifier(OfflineTransactionRecordsTable);
    std::vector<std::int64_t> guids;
    {
        Statement st(db, "SELECT guid,last_retry_date_and_time,date_and_time,error_codes FROM " + table +
                             " WHERE state='failed' AND scope='public';");
        if (!st.ok()) {
            setCode(error, kErrorStorageRead);
            return;
        }
        while (st.step() == SQLITE_ROW) {
            const auto lastRetry = st.text(1);
            // A record that was never retried has no such date and passes this test without one.
            if (lastRetry) {
                const auto retried = parseStoredDate(lastRetry);
                const auto created = parseStoredDate(st.text(2));
                // Example: a last retry 31 days after creation is 2678400 seconds, more than
                // 2592000, so the record stays failed; exactly 30 days still qualifies. A date
                // that cannot be read also leaves the record as it is.
                if (!retried || !created || *retried - *created > kUnfailRetryWindowSeconds) continue;
            }
            const auto codes = st.text(3);
            if (!codes) continue;
            // Codes are stored with a comma after each one, so the last piece of the split is
            // empty and is skipped: "17," gives one code, "17,18," gives two.
            std::vector<long> kept;
            for (const auto& piece : createStringArrayFromStringSeparator(*codes, ","))
                if (!piece.empty()) kept.push_back(std::strtol(piece.c_str(), nullptr, 10));
            if (kept.size() == 1 && kept.front() == kErrorStoragePeriodOver) guids.push_back(st.int64(0));
        }
    }
    for (const auto guid : guids) {
        // State and error codes change together, so the record does not look pending while still
        // carrying the reason of its old failure. The last retry date stays.
        Statement up(db, "UPDATE " + table + " SET state='pending' , error_codes=NULL WHERE guid=?;");
        if (!up.ok()) continue;
        up.bind(1, guid);
        if (up.step() != SQLITE_DONE) setCode(error, kErrorStorageWrite);
    }
}

// ---------------------------------------------------------------- settings

Database* SQLiteHelper::connection(Database* given) const { return given ? given : shared().db.get(); }

// The base of all setting reads; the typed versions below turn their default into text, call this
// and parse the answer. A missing row gives the default, but a row that holds NULL gives nothing
// at all. A statement that cannot be prepared or bound throws StorageException.
OptionalText SQLiteHelper::selectStringFromDefault(std::string_view name, std::string_view table,
                                                   const OptionalText& def, Database* db) const {
    std::lock_guard lock(connectionMutex());
    Statement st =
        keptStatement(connection(db), "SELECT value FROM " + quoteIdentifier(table) + " WHERE name = ?;");
    if (!st.ok()) throw StorageException(kErrorStorageRead, st.rc());
    if (const int rc = st.bind(1, name); rc != SQLITE_OK) throw StorageException(kErrorStorageWrite, rc);
    if (st.step() != SQLITE_ROW) return def;
    auto value = st.text(0);
    // The literal text "(null)" is read as an absent value, not as a string and not as a reason to
    // use the default.
    if (value && *value == "(null)") return std::nullopt;
    return value;
}

bool SQLiteHelper::selectBooleanFromDefault(std::string_view name, std::string_view table, bool def,
                                            Database* db) const {
    const auto text = selectStringFromDefault(name, table, std::string(def ? "1" : "0"), db);
    // Only the exact text "1" is true. Any other text, and a stored NULL, reads as false even if
    // the default is true.
    return text && *text == "1";
}

long SQLiteHelper::selectIntegerFromDefault(std::string_view name, std::string_view table, long def,
                                            Database* db) const {
    const auto text = selectStringFromDefault(name, table, std::to_string(def), db);
    // strtol reads leading digits and stops at the first other character, so "12ab" is 12 and "ab"
    // is 0. A stored NULL also gives 0, not the default.
    return text ? std::strtol(text->c_str(), nullptr, 10) : 0;
}

long long SQLiteHelper::selectLongLongFromDefault(std::string_view name, std::string_view table,
                                                  long long def) const {
    const auto text = selectStringFromDefault(name, table, std::to_string(def));
    return text ? std::strtoll(text->c_str(), nullptr, 10) : 0;
}

std::optional<std::vector<std::string>> SQLiteHelper::selectStringArrayFromDefault(
    std::string_view name, std::string_view table, const std::optional<std::vector<std::string>>& def) const {
    // The default takes the same way as a stored value, joined with "|" and split again, so both
    // come back under the same rules.
    const auto text = selectStringFromDefault(name, table, createStringFromStringArraySeparator(def, "|"));
    if (!text) return std::nullopt;
    return createStringArrayFromStringSeparator(*text, "|");
}

std::optional<std::vector<ValuePair>> SQLiteHelper::selectSetDataFromDefault(
    std::string_view name, std::string_view table, const std::optional<std::vector<ValuePair>>& def) const {
    return createValuePairArrayFromString(
        selectStringFromDefault(name, table, createStringFromValuePairArray(def)));
}

std::optional<std::vector<ApplicationData>> SQLiteHelper::selectApplicationDataFromDefault(
    std::string_view table, const std::optional<std::vector<ApplicationData>>& def) const {
    return createApplicationDataArrayFromString(
        selectStringFromDefault("applicationData", table, createStringFromApplicationDataArray(def)));
}

std::optional<std::vector<std::string>> SQLiteHelper::selectReceiptCopyToEmailAddressesFromDefault(
    std::string_view table, const std::optional<std::vector<std::string>>& def) const {
    // Addresses are joined with a comma, unlike other lists, which use "|". Reading and
    // insertCopyToEmailAddressesTo() must keep to the same separator.
    const auto text = selectStringFromDefault("receiptCopyToEmailAddresses", table,
                                              createStringFromStringArraySeparator(def, ","));
    if (!text) return std::nullopt;
    return createStringArrayFromStringSeparator(*text, ",");
}

std::shared_ptr<CurrencyImpl> SQLiteHelper::selectCurrencyDefault(
    const std::shared_ptr<CurrencyImpl>& def) const {
    // Reads the properties table, so a currency that insertCurrencyTo() was told to put into
    // another table is not found here.
    return createCurrencyFromString(
        selectStringFromDefault("currency", PropertiesTable, createStringFromCurrency(def)));
}

std::optional<vplatform::Value> SQLiteHelper::selectObjectFrom(std::string_view name,
                                                               std::string_view table) const {
    const auto text = selectStringFromDefault(name, table, std::nullopt);
    if (!text) return std::nullopt;
    // The value is stored as JSON inside base64. Parsing runs without exceptions, so text that is
    // not valid JSON after decoding gives nothing, just as a missing row does.
    const auto bytes = vplatform::base64DecodeLenient(*text);
    auto value = vplatform::Value::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

void SQLiteHelper::insertStringValueTo(std::string_view name, const OptionalText& value,
                                       std::string_view table, Database* db) const {
    std::lock_guard lock(connectionMutex());
    // REPLACE works through the primary key on name: an existing row of that name is removed and
    // the new one inserted, so each name has one value and callers need not know whether it was
    // there. Reads and writes use the same table layout for every settings table.
    Statement st = keptStatement(connection(db),
                                 "REPLACE INTO " + quoteIdentifier(table) + " (name,value) VALUES (?,?);");
    if (!st.ok()) throw StorageException(kErrorStorageWrite, st.rc());
    if (const int rc = st.bind(1, name); rc != SQLITE_OK) throw StorageException(kErrorStorageWrite, rc);
    if (const int rc = st.bind(2, value); rc != SQLITE_OK) throw StorageException(kErrorStorageWrite, rc);
    if (const int rc = st.step(); rc != SQLITE_DONE) throw StorageException(kErrorStorageWrite, rc);
}

void SQLiteHelper::insertBooleanValueTo(std::string_view name, bool value, std::string_view table,
                                        Database* db) const {
    insertStringValueTo(name, std::string(value ? "1" : "0"), table, db);
}

void SQLiteHelper::insertIntegerValueTo(std::string_view name, long value, std::string_view table,
                                        Database* db) const {
    insertStringValueTo(name, std::to_string(value), table, db);
}

void SQLiteHelper::insertLongLongValueTo(std::string_view name, long long value,
                                         std::string_view table) const {
    insertStringValueTo(name, std::to_string(value), table);
}

void SQLiteHelper::insertStringArrayValueTo(std::string_view name,
                                            const std::optional<std::vector<std::string>>& value,
                                            std::string_view table) const {
    insertStringValueTo(name, createStringFromStringArraySeparator(value, "|"), table);
}

void SQLiteHelper::insertSetDataValueTo(std::string_view name,
                                        const std::optional<std::vector<ValuePair>>& value,
                                        std::string_view table) const {
    insertStringValueTo(name, createStringFromValuePairArray(value), table);
}

void SQLiteHelper::insertApplicationDataTo(const std::optional<std::vector<ApplicationData>>& value,
                                           std::string_view table) const {
    insertStringValueTo("applicationData", createStringFromApplicationDataArray(value), table);
}

void SQLiteHelper::insertCopyToEmailAddressesTo(const std::optional<std::vector<std::string>>& value,
                                                std::string_view table) const {
    insertStringValueTo("receiptCopyToEmailAddresses", createStringFromStringArraySeparator(value, ","),
                        table);
}

void SQLiteHelper::insertCurrencyTo(const std::shared_ptr<CurrencyImpl>& currency,
                                    std::string_view table) const {
    insertStringValueTo("currency", createStringFromCurrency(currency), table);
}

void SQLiteHelper::insertObjectValueTo(std::string_view name, const std::optional<vplatform::Value>& archive,
                                       std::string_view table) const {
    OptionalText text;
    // dump() gives the JSON text and base64 keeps it to plain ASCII; selectObjectFrom() undoes
    // both in reverse order.
    if (archive) text = vplatform::base64Encode(std::string_view(archive->dump()));
    insertStringValueTo(name, text, table);
}

// Succeeds as well when no row has the name, since a DELETE without a match still ends in
// SQLITE_DONE. Migration steps rely on this for properties that were never stored.
void SQLiteHelper::deleteFromDatabase(std::string_view name, std::string_view table, Database* db) const {
    std::lock_guard lock(connectionMutex());
    Statement st = keptStatement(connection(db), "DELETE FROM " + quoteIdentifier(table) + " WHERE name= ?;");
    if (!st.ok()) throw StorageException(kErrorStorageWrite, st.rc());
    if (const int rc = st.bind(1, name); rc != SQLITE_OK) throw StorageException(kErrorStorageWrite, rc);
    if (const int rc = st.step(); rc != SQLITE_DONE) throw StorageException(kErrorStorageWrite, rc);
}

bool SQLiteHelper::executeStatement(std::string_view sql) const {
    std::lock_guard lock(connectionMutex());
    // Runs the text as it stands on the shared connection, so values must already be escaped, for
    // example by sqlEscapeString(). Failure comes back as false rather than as an exception.
    return exec(shared().db.get(), sql);
}

// ---------------------------------------------------------------- stored requests and device events

namespace {

// Separate from the connection lock, so that installing or copying the source does not have to
// wait for a running database operation.
std::mutex& liveModeSourceMutex() {
    static std::mutex m;
    return m;
}

std::function<bool()>& liveModeSource() {
    // Allocated once and never freed, like the shared connection, so a thread still running during
    // process exit finds it intact. Callers hold liveModeSourceMutex().
    static auto* source = new std::function<bool()>;
    return *source;
}

// The live mode the queries filter on, read before the connection is taken: the configuration keeps
// its own lock, which must never be waited for while holding the connection's. Without a source the
// configuration has never loaded, which is the same refusal it gives itself then.
bool configuredLiveMode() {
    std::function<bool()> source;
    {
        std::lock_guard lock(liveModeSourceMutex());
        // Copied under the lock and called after it is released. The source may then take locks of
        // its own, or replace itself, without blocking on this mutex.
        source = liveModeSource();
    }
    if (!source) throw InitialisationException();
    return source();
}

// Runs `operation` on the table of the shared connection under the connection's lock.
template <class Operation>
auto onStore(bool liveMode, Operation&& operation) {
    // The live mode arrives as an argument, and arguments are evaluated before this line. That is
    // what makes configuredLiveMode() run ahead of the lock in the callers below.
    std::lock_guard lock(SQLiteHelper::connectionMutex());
    // The table object is made anew for each call around whatever connection is shared at that
    // moment, so it cannot outlive a close or a reopening of the store.
    const StoredRequestTable table(shared().db.get(), liveMode);
    return operation(table);
}

}  // namespace

// An empty function takes the source away again; queries that depend on the live mode then throw
// InitialisationException.
void SQLiteHelper::setLiveModeSource(std::function<bool()> source) {
    std::lock_guard lock(liveModeSourceMutex());
    liveModeSource() = std::move(source);
}

// Throws InitialisationException before touching the store when no live mode source is set.
// Failures of the store itself are reported through `error`, as for the other stored-request
// methods.
std::optional<std::int64_t> SQLiteHelper::insertTransactionRecordError(const OfflineTransactionRecord& record,
                                                                       StoreError* error) const {
    return onStore(configuredLiveMode(),
                   [&](const StoredRequestTable& t) { return t.insertTransactionRecord(record, error); });
}

// Goes through its own table operation rather than the ordinary insert, because a held record must
// stay out of the queries for other scopes until releaseHeldTransactionRecordError() or a delete
// ends that.
std::optional<std::int64_t> SQLiteHelper::insertHeldTransactionRecordError(
    const OfflineTransactionRecord& record, StoreError* error) const {
    return onStore(configuredLiveMode(),
                   [&](const StoredRequestTable& t) { return t.insertHeldTransactionRecord(record, error); });
}

bool SQLiteHelper::releaseHeldTransactionRecordError(std::int64_t guid, std::string_view scope,
                                                     StoreError* error) const {
    // The row is named by its guid alone, so the live mode passed here plays no part.
    return onStore(false, [&](const StoredRequestTable& t) {
        return t.releaseHeldTransactionRecord(guid, scope, error);
    });
}

std::optional<SQLiteHelper::TransactionRecords> SQLiteHelper::getTransactionRecordsScopeError(
    std::string_view state, std::string_view scope, StoreError* error) const {
    return onStore(configuredLiveMode(),
                   [&](const StoredRequestTable& t) { return t.transactionRecords(state, scope, error); });
}

std::optional<SQLiteHelper::TransactionRecords> SQLiteHelper::getPendingTransactionRecordsWithScopeError(
    std::string_view scope, StoreError* error) const {
    return getTransactionRecordsScopeError(OfflineTransactionStatePending, scope, error);
}

std::optional<SQLiteHelper::TransactionRecords> SQLiteHelper::getFailedTransactionRecordsWithScopeError(
    std::string_view scope, StoreError* error) const {
    return getTransactionRecordsScopeError(OfflineTransactionStateFailed, scope, error);
}

// Fetches pending records in pieces of at most `limit`, each starting behind the position given by
// `after`. A long backlog of request documents then need not be in memory at once, and the
// connection lock is free between pages.
std::optional<SQLiteHelper::TransactionRecords> SQLiteHelper::getPendingTransactionRecordsPageWithScopeError(
    std::string_view scope, std::size_t limit, const std::optional<PagePosition>& after, StoreError* error,
    const std::optional<DueFilter>& due) const {
    return onStore(configuredLiveMode(), [&](const StoredRequestTable& t) {
        return t.transactionRecordsPage(OfflineTransactionStatePending, scope, limit, after, error, due);
    });
}

std::optional<SQLiteHelper::TransactionRecords> SQLiteHelper::getLinkedTransactionRecordsRequestTypeError(
    std::string_view vureDuduReference, std::string_view type, StoreError* error) const {
    return onStore(configuredLiveMode(), [&](const StoredRequestTable& t) {
        return t.linkedTransactionRecords(vureDuduReference, type, error);
    });
}

// A lookup by guid, but with the configured live mode, unlike the changes by guid further down; it
// therefore needs the live mode source.
std::optional<OfflineTransactionRecord> SQLiteHelper::getTransactionRecordError(std::int64_t guid,
                                                                                StoreError* error) const {
    return onStore(configuredLiveMode(),
                   [&](const StoredRequestTable& t) { return t.transactionRecord(guid, error); });
}

bool SQLiteHelper::isRequestWithGuidStoredError(std::int64_t guid, StoreError* error) const {
    return onStore(configuredLiveMode(),
                   [&](const StoredRequestTable& t) { return t.isRequestWithGuidStored(guid, error); });
}

// The shared form behind the pending and failed counts. The state is given as its stored text,
// "pending" or "failed", not as the number that records carry in memory.
std::int64_t SQLiteHelper::getTransactionCountScopeError(std::string_view state, std::string_view scope,
                                                         StoreError* error) const {
    return onStore(configuredLiveMode(),
                   [&](const StoredRequestTable& t) { return t.transactionCount(state, scope, error); });
}

std::int64_t SQLiteHelper::getPendingTransactionCountWithScopeError(std::string_view scope,
                                                                    StoreError* error) const {
    return getTransactionCountScopeError(OfflineTransactionStatePending, scope, error);
}

std::int64_t SQLiteHelper::getFailedTransactionCountWithScopeError(std::string_view scope,
                                                                   StoreError* error) const {
    return getTransactionCountScopeError(OfflineTransactionStateFailed, scope, error);
}

std::int64_t SQLiteHelper::getTransactionTotalScopeError(std::string_view state, std::string_view scope,
                                                         StoreError* error) const {
    return onStore(configuredLiveMode(),
                   [&](const StoredRequestTable& t) { return t.transactionTotal(state, scope, error); });
}

std::int64_t SQLiteHelper::getPendingTransactionTotalWithScopeError(std::string_view scope,
                                                                    StoreError* error) const {
    return getTransactionTotalScopeError(OfflineTransactionStatePending, scope, error);
}

std::int64_t SQLiteHelper::getFailedTransactionTotalWithScopeError(std::string_view scope,
                                                                   StoreError* error) const {
    return getTransactionTotalScopeError(OfflineTransactionStateFailed, scope, error);
}

std::optional<SQLiteHelper::TypeTable> SQLiteHelper::getTransactionTypeCountScopeError(
    std::string_view state, std::string_view scope, StoreError* error) const {
    return onStore(configuredLiveMode(),
                   [&](const StoredRequestTable& t) { return t.transactionTypeCounts(state, scope, error); });
}

std::optional<SQLiteHelper::TypeTable> SQLiteHelper::getPendingTransactionTypeCountWithScopeError(
    std::string_view scope, StoreError* error) const {
    return getTransactionTypeCountScopeError(OfflineTransactionStatePending, scope, error);
}

std::optional<SQLiteHelper::TypeTable> SQLiteHelper::getFailedTransactionTypeCountWithScopeError(
    std::string_view scope, StoreError* error) const {
    return getTransactionTypeCountScopeError(OfflineTransactionStateFailed, scope, error);
}

std::optional<SQLiteHelper::TypeTable> SQLiteHelper::getTransactionTypeTotalScopeError(
    std::string_view state, std::string_view scope, StoreError* error) const {
    return onStore(configuredLiveMode(),
                   [&](const StoredRequestTable& t) { return t.transactionTypeTotals(state, scope, error); });
}

std::optional<SQLiteHelper::TypeTable> SQLiteHelper::getPendingTransactionTypeTotalWithScopeError(
    std::string_view scope, StoreError* error) const {
    return getTransactionTypeTotalScopeError(OfflineTransactionStatePending, scope, error);
}

std::optional<SQLiteHelper::TypeTable> SQLiteHelper::getFailedTransactionTypeTotalWithScopeError(
    std::string_view scope, StoreError* error) const {
    return getTransactionTypeTotalScopeError(OfflineTransactionStateFailed, scope, error);
}

OptionalText SQLiteHelper::getDateAndTimeOfOldestPendingStoredRequestWithScopeError(std::string_view scope,
                                                                                    StoreError* error) const {
    return onStore(configuredLiveMode(),
                   [&](const StoredRequestTable& t) { return t.oldestPendingDateAndTime(scope, error); });
}

// Changes by guid ignore the live mode, so they need no configuration.
void SQLiteHelper::markTransactionRecordAsFailedError(const OfflineTransactionRecord& record,
                                                      StoreError* error) const {
    onStore(false, [&](const StoredRequestTable& t) { t.markTransactionRecordAsFailed(record, error); });
}

void SQLiteHelper::updateTransactionRecordWithLastRetryDateAndErrorsError(
    const OfflineTransactionRecord& record, StoreError* error) const {
    onStore(false, [&](const StoredRequestTable& t) {
        t.updateTransactionRecordWithLastRetryDateAndErrors(record, error);
    });
}

void SQLiteHelper::deleteTransactionRecordError(const OfflineTransactionRecord& record,
                                                StoreError* error) const {
    // Only the guid of the record matters; its other fields are neither compared nor used.
    deleteTransactionRecordWithGuidError(record.guid(), error);
}

void SQLiteHelper::deleteTransactionRecordWithGuidError(std::int64_t guid, StoreError* error) const {
    onStore(false, [&](const StoredRequestTable& t) { t.deleteTransactionRecordWithGuid(guid, error); });
}

void SQLiteHelper::deleteTransactionRecordWithGuidDatabaseError(std::int64_t guid, Database* db,
                                                                StoreError* error) const {
    // For work on a connection that is not the shared one; a null db means the shared connection.
    // onStore() cannot serve here, as it knows only the shared one, so the lock is taken directly.
    std::lock_guard lock(connectionMutex());
    StoredRequestTable(connection(db), false).deleteTransactionRecordWithGuid(guid, error);
}

// Has to succeed before the request is sent: the identity must be in the store first, so that a
// send repeated after a crash carries the same one. A false result means that the request must not
// go out.
bool SQLiteHelper::markTransactionRecordInFlightError(std::int64_t guid, std::string_view deliveryGuid,
                                                      StoreError* error) const {
    return onStore(false, [&](const StoredRequestTable& t) {
        return t.markTransactionRecordInFlight(guid, deliveryGuid, error);
    });
}

// The fallback when a settled record could not be deleted: the mark tells the next pass to delete
// it instead of sending it again.
void SQLiteHelper::markTransactionRecordSettledError(std::int64_t guid, StoreError* error) const {
    onStore(false, [&](const StoredRequestTable& t) { t.markTransactionRecordSettled(guid, error); });
}

void SQLiteHelper::rememberForwardedTransactionError(std::int64_t guid, std::string_view vureDuduReference,
                                                     StoreError* error) const {
    onStore(false, [&](const StoredRequestTable& t) {
        t.rememberForwardedTransaction(guid, vureDuduReference, error);
    });
}

std::optional<SQLiteHelper::StoredTransactionFate> SQLiteHelper::storedTransactionFateError(
    std::int64_t guid, StoreError* error) const {
    return onStore(false, [&](const StoredRequestTable& t) { return t.storedTransactionFate(guid, error); });
}

void SQLiteHelper::insertDeviceEventRecordError(const OfflineRecord& record, StoreError* error) const {
    // Device events have no live mode or scope columns, so false is passed to fill the argument
    // and no configuration is needed.
    onStore(false, [&](const StoredRequestTable& t) { t.insertDeviceEventRecord(record, error); });
}

std::optional<std::vector<OfflineRecord>> SQLiteHelper::getDeviceEventRecordsError(std::string_view state,
                                                                                   StoreError* error) const {
    return onStore(false, [&](const StoredRequestTable& t) { return t.deviceEventRecords(state, error); });
}

std::optional<std::vector<OfflineRecord>> SQLiteHelper::getPendingDeviceEventRecords(
    StoreError* error) const {
    return getDeviceEventRecordsError(OfflineTransactionStatePending, error);
}

std::optional<std::vector<OfflineRecord>> SQLiteHelper::getPendingDeviceEventRecordsPage(
    std::size_t limit, const std::optional<PagePosition>& after, StoreError* error) const {
    return onStore(false, [&](const StoredRequestTable& t) {
        return t.deviceEventRecordsPage(OfflineTransactionStatePending, limit, after, error);
    });
}

void SQLiteHelper::deleteDeviceEventRecordError(const OfflineRecord& record, StoreError* error) const {
    onStore(false,
            [&](const StoredRequestTable& t) { t.deleteDeviceEventRecordWithGuid(record.guid(), error); });
}

void SQLiteHelper::updateDeviceEventRecordAsFailedError(const OfflineRecord& record,
                                                        StoreError* error) const {
    onStore(false, [&](const StoredRequestTable& t) { t.updateDeviceEventRecordAsFailed(record, error); });
}

void SQLiteHelper::updateDeviceEventWithLastRetryDateAndErrorsError(const OfflineRecord& record,
                                                                    StoreError* error) const {
    onStore(false, [&](const StoredRequestTable& t) {
        t.updateDeviceEventWithLastRetryDateAndErrors(record, error);
    });
}

// The mapping between numbers in memory and texts in the tables lives in StoredRequestTable; these
// four methods only pass on to it, so there is a single place to extend.
std::string SQLiteHelper::getStringFromState(std::int32_t state) const {
    return std::string(StoredRequestTable::stringFromState(state));
}

std::int32_t SQLiteHelper::getStateFromString(std::string_view text) const {
    return StoredRequestTable::stateFromString(text);
}

std::string SQLiteHelper::getStringFromAuthType(std::int64_t authType) const {
    return std::string(StoredRequestTable::stringFromAuthType(authType));
}

std::int64_t SQLiteHelper::getAuthTypeFromString(std::string_view text) const {
    return StoredRequestTable::authTypeFromString(text);
}

// ---------------------------------------------------------------- files

namespace {

// Builds the query for one column of a stored file. The placeholders come in the order identifier,
// version if given, pin pad type, category, and bindFileKey() must bind them in exactly that
// order. Without a version, any stored version matches.
std::string fileSelect(std::string_view column, const OptionalText& version) {
    std::string sql =
        "SELECT " + std::string(column) + " FROM " + quoteIdentifier(FilesTable) + " WHERE identifier=? AND ";
    if (version) sql += "version=? AND ";
    return sql + "pinPadType=? AND fileCategory=?;";
}

void bindFileKey(Statement& st, std::string_view identifier, const OptionalText& version,
                 std::string_view category, std::string_view type) {
    int i = 1;
    // With a version the indices are 1 identifier, 2 version, 3 type and 4 category; without one,
    // type and category move up to 2 and 3. Type is bound before category, the reverse of the
    // parameter list.
    int rc = st.bind(i++, identifier);
    if (version && rc == SQLITE_OK) rc = st.bind(i++, std::string_view(*version));
    if (rc == SQLITE_OK) rc = st.bind(i++, type);
    if (rc == SQLITE_OK) rc = st.bind(i++, category);
    if (rc != SQLITE_OK) throw StorageException(kErrorStorageRead, rc);
}

// Maps identifiers or file names, depending on keyColumn, to versions. Rows whose key is NULL are
// left out, a missing version becomes "", and when two rows share a key the later one read wins.
std::optional<std::map<std::string, std::string>> selectPairs(Database* db, std::string_view keyColumn,
                                                              std::string_view category,
                                                              std::string_view type) {
    Statement st(db, "SELECT " + std::string(keyColumn) + ",version FROM " + quoteIdentifier(FilesTable) +
                         " WHERE fileCategory = ? AND pinPadType=?;");
    if (!st.ok()) throw StorageException(kErrorStorageRead, st.rc());
    st.bind(1, category);
    st.bind(2, type);
    std::map<std::string, std::string> out;
    while (st.step() == SQLITE_ROW) {
        const auto key = st.text(0);
        if (key) out[*key] = st.text(1).value_or("");
    }
    // No match is reported as nothing rather than as an empty map, so callers have one case to
    // test.
    if (out.empty()) return std::nullopt;
    return out;
}

void runFileWrite(Statement& st) {
    if (!st.ok()) return;
    const int rc = st.step();
    // A broken constraint shows up here, for example an INSERT with an identifier that is already
    // in the table.
    if (rc != SQLITE_DONE && rc != SQLITE_OK) throw StorageException(kErrorStorageWrite, rc);
}

}  // namespace

std::optional<vplatform::Bytes> SQLiteHelper::selectDataVersionFileCategoryPinPadType(
    std::string_view identifier, const OptionalText& version, std::string_view category,
    std::string_view type) const {
    std::lock_guard lock(connectionMutex());
    Statement st(shared().db.get(), fileSelect("data", version));
    if (!st.ok()) throw StorageException(kErrorStorageRead, st.rc());
    bindFileKey(st, identifier, version, category, type);
    // No matching row is an ordinary answer and gives nothing; only a statement that cannot be
    // prepared or bound throws.
    if (st.step() != SQLITE_ROW) return std::nullopt;
    return st.blob(0);
}

OptionalText SQLiteHelper::selectFilenameVersionFileCategoryPinPadType(std::string_view identifier,
                                                                       const OptionalText& version,
                                                                       std::string_view category,
                                                                       std::string_view type) const {
    std::lock_guard lock(connectionMutex());
    Statement st(shared().db.get(), fileSelect("filename", version));
    if (!st.ok()) throw StorageException(kErrorStorageRead, st.rc());
    bindFileKey(st, identifier, version, category, type);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    return st.text(0);
}

std::optional<std::map<std::string, std::string>>
SQLiteHelper::selectIdentifierVersionsFileCategoryPinPadType(std::string_view category,
                                                             std::string_view type) const {
    std::lock_guard lock(connectionMutex());
    return selectPairs(shared().db.get(), "identifier", category, type);
}

std::optional<std::map<std::string, std::string>> SQLiteHelper::selectFileNameVersionsFileCategoryPinPadType(
    std::string_view category, std::string_view type) const {
    std::lock_guard lock(connectionMutex());
    return selectPairs(shared().db.get(), "filename", category, type);
}

// Compares identifier and category but not version or pin pad type, so it answers true for any
// version of the file.
bool SQLiteHelper::fileExistsFileCategory(std::string_view identifier, std::string_view category) const {
    std::lock_guard lock(connectionMutex());
    Statement st(shared().db.get(), "SELECT identifier FROM " + quoteIdentifier(FilesTable) +
                                        " WHERE identifier=? AND fileCategory=?;");
    if (!st.ok()) throw StorageException(kErrorStorageRead, st.rc());
    st.bind(1, identifier);
    st.bind(2, category);
    return st.step() == SQLITE_ROW;
}

// Deletes whatever version is stored, for any pin pad type, under this identifier and category. It
// is no error if there is none.
void SQLiteHelper::deleteFileFileCategory(std::string_view identifier, std::string_view category) const {
    std::lock_guard lock(connectionMutex());
    Statement st(shared().db.get(),
                 "DELETE FROM " + quoteIdentifier(FilesTable) + " WHERE identifier=? AND fileCategory=?;");
    if (st.ok()) {
        st.bind(1, identifier);
        st.bind(2, category);
    }
    runFileWrite(st);
}

// Adds a new file only. The identifier alone is the primary key, so a second row with it is
// refused with StorageException even if version, category or type differ; an existing file goes
// through the update method instead.
void SQLiteHelper::insertFileVersionDataFilenameFileCategoryPinPadType(
    std::string_view identifier, const OptionalText& version, const vplatform::Bytes& data,
    const OptionalText& filename, std::string_view category, std::string_view type) const {
    std::lock_guard lock(connectionMutex());
    Statement st(shared().db.get(),
                 "INSERT INTO " + quoteIdentifier(FilesTable) +
                     " (identifier,version,data,filename,fileCategory,pinPadType) VALUES (?,?,?,?,?,?);");
    if (st.ok()) {
        st.bind(1, identifier);
        st.bind(2, version);
        st.bindBlob(3, data);
        st.bind(4, filename);
        st.bind(5, category);
        st.bind(6, type);
    }
    runFileWrite(st);
}

// Replaces name, version and contents of a stored file. The version is not part of the condition,
// so the old one need not be known. If no row matches, nothing is written and no error is raised;
// fileExistsFileCategory() can be asked beforehand.
void SQLiteHelper::updateFileVersionDataFilenameFileCategoryPinPadType(
    std::string_view identifier, const OptionalText& version, const vplatform::Bytes& data,
    const OptionalText& filename, std::string_view category, std::string_view type) const {
    std::lock_guard lock(connectionMutex());
    Statement st(shared().db.get(),
                 "UPDATE " + quoteIdentifier(FilesTable) +
                     " SET filename=?,version=?,data=? WHERE identifier=? AND fileCategory=? AND "
                     "pinPadType=?;");
    if (st.ok()) {
        // The new values come first in the statement and the key columns last, so these indices
        // differ from those of the insert.
        st.bind(1, filename);
        st.bind(2, version);
        st.bindBlob(3, data);
        st.bind(4, identifier);
        st.bind(5, category);
        st.bind(6, type);
    }
    runFileWrite(st);
}

// ---------------------------------------------------------------- text forms

OptionalText SQLiteHelper::createStringFromCurrency(const std::shared_ptr<CurrencyImpl>& c) {
    if (!c) return std::nullopt;
    // Gives for example "978,EUR,2,€": numeric code, letter code, exponent, symbol. Nothing is
    // escaped, so none of the parts may contain a comma.
    return c->numericCode() + "," + c->charCode() + "," + std::to_string(c->exponent()) + "," + c->symbol();
}

std::shared_ptr<CurrencyImpl> SQLiteHelper::createCurrencyFromString(const OptionalText& text) {
    if (!text) return nullptr;
    const auto parts = createStringArrayFromStringSeparator(*text, ",");
    // Exactly four fields are required; a comma inside the symbol would make five, and the text
    // would be refused with a null currency.
    if (parts.size() != 4) return nullptr;
    return std::make_shared<CurrencyImpl>(parts[0], parts[1], std::strtoull(parts[2].c_str(), nullptr, 10),
                                          parts[3]);
}

OptionalText SQLiteHelper::createStringFromApplicationDataArray(
    const std::optional<std::vector<ApplicationData>>& list) {
    if (!list) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < list->size(); ++i) {
        // One entry is five fields joined by commas, and entries are joined by "|". Neither
        // character may occur inside a field, because nothing is escaped.
        const auto& a = (*list)[i];
        if (i) out += "|";
        out += a.aid() + "," + a.versionNumber() + "," + a.tacDefault() + "," + a.tacDenial() + "," +
               a.tacOnline();
    }
    return out;
}

std::optional<std::vector<ApplicationData>> SQLiteHelper::createApplicationDataArrayFromString(
    const OptionalText& text) {
    if (!text) return std::nullopt;
    std::vector<ApplicationData> out;
    for (const auto& piece : createStringArrayFromStringSeparator(*text, "|")) {
        const auto f = createStringArrayFromStringSeparator(piece, ",");
        // An entry without exactly five fields is dropped and the others are kept. This also makes
        // an empty list survive: its text "" splits into one empty piece with a single field,
        // which is dropped again.
        if (f.size() == 5) out.emplace_back(f[0], f[1], f[2], f[3], f[4]);
    }
    return out;
}

OptionalText SQLiteHelper::createStringFromValuePairArray(const std::optional<std::vector<ValuePair>>& list) {
    // An absent list stays absent, while an empty one becomes the empty text; the reverse function
    // keeps the two apart.
    if (!list) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (i) out += "|";
        out += (*list)[i].aid() + "," + (*list)[i].value();
    }
    return out;
}

std::optional<std::vector<ValuePair>> SQLiteHelper::createValuePairArrayFromString(const OptionalText& text) {
    if (!text) return std::nullopt;
    std::vector<ValuePair> out;
    for (const auto& piece : createStringArrayFromStringSeparator(*text, "|")) {
        const auto f = createStringArrayFromStringSeparator(piece, ",");
        // Entries that do not split into exactly two fields are skipped, so a value containing a
        // comma would not come back.
        if (f.size() == 2) out.emplace_back(f[0], f[1]);
    }
    return out;
}

OptionalText SQLiteHelper::createStringFromStringArraySeparator(
    const std::optional<std::vector<std::string>>& list, std::string_view separator) {
    // Joins without escaping: an element that contains the separator comes back as several
    // elements. Absent stays absent, and an empty list gives "".
    if (!list) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (i) out += separator;
        out += (*list)[i];
    }
    return out;
}

std::vector<std::string> SQLiteHelper::createStringArrayFromStringSeparator(std::string_view text,
                                                                            std::string_view separator) {
    // Keeps empty pieces: "a||b" split at "|" gives a, an empty text and b, "a," split at ","
    // gives a and an empty text, and "" gives one empty text. Callers that do not want them must
    // filter.
    std::vector<std::string> out;
    while (true) {
        // The separator must not be empty: an empty one would be found at position 0 each time and
        // the loop would not end.
        const auto at = text.find(separator);
        // At the last piece `at` is npos and substr takes all that remains, so the text after the
        // final separator is included before the loop stops.
        out.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + separator.size());
    }
    return out;
}

// ---------------------------------------------------------------- transactions

namespace {

// Opens a transaction on the shared connection with `sql`, or raises StorageException `errorCode`.
void beginOn(Database* db, const char* sql, long errorCode) {
    // With the store closed there is no SQLite result to report, so SQLITE_MISUSE stands in as the
    // SQLite code of the exception.
    if (!db) throw StorageException(errorCode, SQLITE_MISUSE);
    Statement st = keptStatement(db, sql);
    const int rc = st.ok() ? st.step() : st.rc();
    if (rc != SQLITE_DONE) throw StorageException(errorCode, rc);
}

}  // namespace

// Takes the connection lock for the whole life of the object, so other threads' work on the store
// waits and cannot slip into this transaction, while the same thread may go on calling
// SQLiteHelper. These objects do not nest: SQLite refuses a BEGIN inside a transaction, and that
// throws.
SQLiteTransaction::SQLiteTransaction() : lock_(SQLiteHelper::connectionMutex()) {
    Database* db = shared().db.get();
    // IMMEDIATE takes the write lock at the start, so a conflict with another connection shows
    // here and not halfway through the changes. If this throws, open_ is still false and the lock
    // is released with the member that holds it.
    beginOn(db, "BEGIN IMMEDIATE;", kErrorStorageWrite);
    open_ = true;
}

// Without a successful commit(), leaving the scope undoes everything, also when an exception is
// passing through. The result of the ROLLBACK is ignored, since a destructor has nobody to report
// it to.
SQLiteTransaction::~SQLiteTransaction() {
    if (!open_) return;
    Statement st = keptStatement(shared().db.get(), "ROLLBACK;");
    if (st.ok()) st.step();
}

SQLiteReadTransaction::SQLiteReadTransaction() : lock_(SQLiteHelper::connectionMutex()) {
    Database* db = shared().db.get();
    // Autocommit is off while a transaction is open, and one open at this point belongs to this
    // same thread, which holds the recursive lock. The object then joins it: it begins nothing,
    // and its destructor ends nothing.
    if (db && !sqlite3_get_autocommit(db)) return;
    // A plain BEGIN takes no lock until the first statement, and from the first read on all reads
    // see the same state of the database. It is therefore enough for queries that must agree with
    // each other.
    beginOn(db, "BEGIN;", kErrorStorageRead);
    open_ = true;
}

SQLiteReadTransaction::~SQLiteReadTransaction() {
    if (!open_) return;
    // Committed rather than rolled back: a write made meanwhile on this thread is not dropped.
    Database* db = shared().db.get();
    {
        Statement commit = keptStatement(db, "COMMIT;");
        if (commit.ok() && commit.step() == SQLITE_DONE) return;
    }
    // A failed COMMIT can leave the transaction open. Ending it here keeps the shared connection
    // from staying inside it, where the next BEGIN IMMEDIATE would fail.
    Statement rollback = keptStatement(db, "ROLLBACK;");
    if (rollback.ok()) rollback.step();
}

void SQLiteTransaction::commit() {
    Statement st = keptStatement(shared().db.get(), "COMMIT;");
    const int rc = st.ok() ? st.step() : st.rc();
    // open_ is still true when this throws, so the destructor rolls the changes back. It is
    // cleared only after a successful commit, so that no ROLLBACK follows one.
    if (rc != SQLITE_DONE) throw StorageException(kErrorStorageWrite, rc);
    open_ = false;
}

}  // namespace vendamo
