#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "tillora/config/application_data.h"
#include "tillora/config/currency_impl.h"
#include "tillora/config/optional_text.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/config/value_pair.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/store_lock.h"
#include "tillora/store/stored_request_table.h"

struct sqlite3;

namespace vendamo {

using Database = sqlite3;

// Closes a connection, also one whose open failed (SQLite hands out a handle to close then too).
struct DatabaseCloser {
    void operator()(Database* db) const noexcept;
};
// The owner of one connection; the connection closes with it on every path.
using DatabaseConnection = std::unique_ptr<Database, DatabaseCloser>;

inline constexpr std::string_view DatabaseNameEncrypted = "TilloraPropertiesE.db";
inline constexpr std::string_view DatabaseName = "TilloraProperties.db";
inline constexpr std::string_view TMSDatabaseName = "TmsUpdateProperty.db";

inline constexpr std::string_view PropertiesTable = "properties";
inline constexpr std::string_view TransactionDataTable = "transaction_data";
inline constexpr std::string_view FilesTable = "files";
inline constexpr std::string_view OfflineTransactionRecordsTable = "offline_records";
inline constexpr std::string_view TMSPropertiesTable = "tms_properties";
inline constexpr std::string_view DeviceEventRecordsTable = "device_event_records";

inline constexpr std::string_view NameColumnName = "name";
inline constexpr std::string_view ValueColumnName = "value";

inline constexpr std::string_view FileCategoryConfiguration = "configuration";
inline constexpr std::string_view FileCategoryContactlessConfiguration = "configuration_contactless";
inline constexpr std::string_view FileCategorySoftware = "software";

inline constexpr unsigned long kDatabaseSchemaVersion = 12;

inline constexpr std::string_view StorageExceptionName = "TilloraStorageException";
inline constexpr std::string_view StorageExceptionErrorCodeKey = "ErrorCode";
inline constexpr std::string_view StorageExceptionReasonErrorCodeKey = "SQLiteErrorCode";

// A failed read (9003) or write (9004) of the settings and file operations, with SQLite's result code.
class StorageException : public std::runtime_error {
  public:
    StorageException(long errorCode, int sqliteErrorCode);
    static StorageException createStorageExceptionReasonErrorCode(long errorCode, int sqliteErrorCode) {
        return StorageException(errorCode, sqliteErrorCode);
    }
    const std::string& name() const { return name_; }
    long errorCode() const { return errorCode_; }
    int sqliteErrorCode() const { return sqliteErrorCode_; }
    // {"ErrorCode": n, "SQLiteErrorCode": m}
    vplatform::Value userInfo() const;

  private:
    std::string name_{StorageExceptionName};
    long errorCode_;
    int sqliteErrorCode_;
};

// Optional hooks of the open: the schema creation and the upgrade ladder.
class SQLiteHelperDelegate {
  public:
    virtual ~SQLiteHelperDelegate() = default;
    virtual bool respondsTo(std::string_view selector) const { return false; }
    virtual void onCreateCreationError(Database* db, std::optional<vplatform::Error>* error) {}
    virtual void onUpgradeFromVersionToVersionUpgradeError(Database* db, unsigned long from, unsigned long to,
                                                           std::optional<vplatform::Error>* error) {}
};

// Owns the one encrypted database of the library: finds, migrates, keys, creates and upgrades it, and
// runs the settings and file operations on the one process-wide connection. Every use of that
// connection is serialised by one recursive lock, so that a transaction of one thread never takes in
// another thread's statements.
class SQLiteHelper : public SQLiteHelperDelegate {
  public:
    // --- connection life cycle ---
    // Opens (creating or upgrading) the encrypted file with the host's password. An absent or empty
    // password is refused with 9002 and nothing is created. A password is key material as it stands:
    // every byte counts, a zero byte included.
    static bool initialiseWithPasswordError(const OptionalText& password,
                                            std::optional<vplatform::Error>* error);
    static void dispose();
    static bool isInitialised();
    static bool isNewPasswordNeeded();
    // True when the password opens the existing file (or there is none yet). The connection it keyed
    // is kept for the next open of that same file with that same password, so that the open does not
    // derive the file's key a second time.
    static bool testPassword(const OptionalText& password);
    // As testPassword, telling a file that refuses the password from one that stayed locked by another
    // process or thread past the wait (busyTimeout), which says nothing about the password.
    enum class PasswordCheck { Opens, Refused, Busy };
    static PasswordCheck checkPassword(const OptionalText& password);
    // How long every connection of the store waits for a lock that another connection holds (another
    // process's or another thread's) before a statement gives up as busy; a start-up that is still
    // refused after it fails with kErrorStoreBusy.
    static constexpr std::chrono::milliseconds kBusyTimeout{5000};
    static std::chrono::milliseconds busyTimeout();
    // A shorter wait, for tests of a store that stays locked; zero puts kBusyTimeout back.
    static void setBusyTimeoutForTesting(std::chrono::milliseconds wait);
    // The store's lock for forwarding its stored requests, taken at once or not at all.
    static StoreLock tryLockForForwarding();
    // Connections keyed so far in this process; each derives the file's key once.
    static std::size_t keyedConnectionsForTesting();
    static void deleteDatabase(std::string_view fileName);
    static std::filesystem::path getDatabasePath(std::string_view fileName);
    static std::string sqlEscapeString(const OptionalText& text);
    // The write settings of the store's connection: a write-ahead log synced at checkpoints only, so a
    // commit costs an append instead of a disk sync, and a process killed at any point loses no
    // committed transaction. A power cut may lose the last commits of the settings; the stored
    // requests' commits sync the log themselves (StoredRequestTable). False when the file refuses them.
    static bool useWriteAheadLog(Database* db);

    // The open connections below belong to the caller. A store file that these create is owner-only
    // (0600); an existing file keeps its mode.
    static DatabaseConnection openDatabaseVersionDatabaseKeyDelegateError(
        unsigned long version, const OptionalText& key, SQLiteHelperDelegate* delegate,
        std::optional<vplatform::Error>* error);
    static bool migratePlainTextDatabaseDatabaseKeyDatabaseEncryptedPathError(
        Database* plain, const OptionalText& key, const std::filesystem::path& encryptedPath,
        std::optional<vplatform::Error>* error);
    static DatabaseConnection getDatabaseDatabaseExistsDatabaseKeyDatabaseVersionDelegateError(
        const std::filesystem::path& path, bool databaseExists, const OptionalText& key,
        unsigned long version, SQLiteHelperDelegate* delegate, std::optional<vplatform::Error>* error);

    // A helper bound to the shared connection; raises InitialisationException when there is none.
    static SQLiteHelper init();

    bool changePassword(const OptionalText& password);
    void closeDatabase();

    // --- schema ---
    bool respondsTo(std::string_view selector) const override;
    void onCreateCreationError(Database* db, std::optional<vplatform::Error>* error) override;
    void onUpgradeFromVersionToVersionUpgradeError(Database* db, unsigned long from, unsigned long to,
                                                   std::optional<vplatform::Error>* error) override;
    static void createOfflineTransactionRecordsTableInDatabaseError(Database* db,
                                                                    std::optional<vplatform::Error>* e);
    static void createTMSPropertiesTableInDatabaseError(Database* db, std::optional<vplatform::Error>* e);
    static void createDeviceEventRecordsTableInDatabaseError(Database* db,
                                                             std::optional<vplatform::Error>* e);
    static void updateOfflineTransactionRecordsWithGratuityFieldError(Database* db,
                                                                      std::optional<vplatform::Error>* e);
    static void updateInputCapabilitiesToObjectError(Database* db, std::optional<vplatform::Error>* e);
    static void updateRkiPropertyError(Database* db, std::optional<vplatform::Error>* e);
    static void updateOfflineTransactionRecordsWithAuthTypeFieldError(Database* db,
                                                                      std::optional<vplatform::Error>* e);
    static void updatePinPadConnectionTimeoutError(Database* db, std::optional<vplatform::Error>* e);
    static void updateOfflineTransactionRecordsWithScopeError(Database* db,
                                                              std::optional<vplatform::Error>* e);
    static void updateOfflineTransactionNullScopesError(Database* db, std::optional<vplatform::Error>* e);
    static void removeRecordsForTransactionsAlreadyConfirmedError(Database* db,
                                                                  std::optional<vplatform::Error>* e);
    static void unfailPrematurelyFailedRecordsError(Database* db, std::optional<vplatform::Error>* e);

    // --- settings (name/value tables); reads raise StorageException 9003, writes 9004 ---
    // db == nullptr: the shared connection.
    OptionalText selectStringFromDefault(std::string_view name, std::string_view table,
                                         const OptionalText& def, Database* db = nullptr) const;
    bool selectBooleanFromDefault(std::string_view name, std::string_view table, bool def,
                                  Database* db = nullptr) const;
    long selectIntegerFromDefault(std::string_view name, std::string_view table, long def,
                                  Database* db = nullptr) const;
    long long selectLongLongFromDefault(std::string_view name, std::string_view table, long long def) const;
    std::optional<std::vector<std::string>> selectStringArrayFromDefault(
        std::string_view name, std::string_view table,
        const std::optional<std::vector<std::string>>& def) const;
    std::optional<std::vector<ValuePair>> selectSetDataFromDefault(
        std::string_view name, std::string_view table,
        const std::optional<std::vector<ValuePair>>& def) const;
    std::optional<std::vector<ApplicationData>> selectApplicationDataFromDefault(
        std::string_view table, const std::optional<std::vector<ApplicationData>>& def) const;
    std::optional<std::vector<std::string>> selectReceiptCopyToEmailAddressesFromDefault(
        std::string_view table, const std::optional<std::vector<std::string>>& def) const;
    std::shared_ptr<CurrencyImpl> selectCurrencyDefault(const std::shared_ptr<CurrencyImpl>& def) const;
    // An archived object: its keyed archive, Base64 text of its JSON form.
    std::optional<vplatform::Value> selectObjectFrom(std::string_view name, std::string_view table) const;

    void insertStringValueTo(std::string_view name, const OptionalText& value, std::string_view table,
                             Database* db = nullptr) const;
    void insertBooleanValueTo(std::string_view name, bool value, std::string_view table,
                              Database* db = nullptr) const;
    void insertIntegerValueTo(std::string_view name, long value, std::string_view table,
                              Database* db = nullptr) const;
    void insertLongLongValueTo(std::string_view name, long long value, std::string_view table) const;
    void insertStringArrayValueTo(std::string_view name, const std::optional<std::vector<std::string>>& value,
                                  std::string_view table) const;
    void insertSetDataValueTo(std::string_view name, const std::optional<std::vector<ValuePair>>& value,
                              std::string_view table) const;
    void insertApplicationDataTo(const std::optional<std::vector<ApplicationData>>& value,
                                 std::string_view table) const;
    void insertCopyToEmailAddressesTo(const std::optional<std::vector<std::string>>& value,
                                      std::string_view table) const;
    void insertCurrencyTo(const std::shared_ptr<CurrencyImpl>& currency, std::string_view table) const;
    void insertObjectValueTo(std::string_view name, const std::optional<vplatform::Value>& archive,
                             std::string_view table) const;
    void deleteFromDatabase(std::string_view name, std::string_view table, Database* db = nullptr) const;

    // --- PIN-pad files; every value is bound as a parameter ---
    std::optional<vplatform::Bytes> selectDataVersionFileCategoryPinPadType(std::string_view identifier,
                                                                            const OptionalText& version,
                                                                            std::string_view category,
                                                                            std::string_view type) const;
    OptionalText selectFilenameVersionFileCategoryPinPadType(std::string_view identifier,
                                                             const OptionalText& version,
                                                             std::string_view category,
                                                             std::string_view type) const;
    std::optional<std::map<std::string, std::string>> selectIdentifierVersionsFileCategoryPinPadType(
        std::string_view category, std::string_view type) const;
    std::optional<std::map<std::string, std::string>> selectFileNameVersionsFileCategoryPinPadType(
        std::string_view category, std::string_view type) const;
    bool fileExistsFileCategory(std::string_view identifier, std::string_view category) const;
    void deleteFileFileCategory(std::string_view identifier, std::string_view category) const;
    void insertFileVersionDataFilenameFileCategoryPinPadType(
        std::string_view identifier, const OptionalText& version, const vplatform::Bytes& data,
        const OptionalText& filename, std::string_view category, std::string_view type) const;
    void updateFileVersionDataFilenameFileCategoryPinPadType(
        std::string_view identifier, const OptionalText& version, const vplatform::Bytes& data,
        const OptionalText& filename, std::string_view category, std::string_view type) const;

    // --- text forms of composite settings ---
    static OptionalText createStringFromCurrency(const std::shared_ptr<CurrencyImpl>& currency);
    static std::shared_ptr<CurrencyImpl> createCurrencyFromString(const OptionalText& text);
    static OptionalText createStringFromApplicationDataArray(
        const std::optional<std::vector<ApplicationData>>& list);
    static std::optional<std::vector<ApplicationData>> createApplicationDataArrayFromString(
        const OptionalText& text);
    static OptionalText createStringFromValuePairArray(const std::optional<std::vector<ValuePair>>& list);
    static std::optional<std::vector<ValuePair>> createValuePairArrayFromString(const OptionalText& text);
    static OptionalText createStringFromStringArraySeparator(
        const std::optional<std::vector<std::string>>& list, std::string_view separator);
    static std::vector<std::string> createStringArrayFromStringSeparator(std::string_view text,
                                                                         std::string_view separator);

    // --- stored requests (offline_records) and device events (device_event_records) ---
    // Failures: 9003 (read) or 9004 (write) through the out-parameter, untouched on success. The
    // queries of stored transactions see the rows of the live mode configured at the call; updates
    // and deletes by guid see every row.
    // Where that live mode is read: the configuration installs its reader when it loads. Until one is
    // installed those queries raise InitialisationException, the configuration's own refusal before it
    // has loaded.
    static void setLiveModeSource(std::function<bool()> source);
    using StoreError = std::optional<vplatform::Error>;
    using TransactionRecords = std::vector<OfflineTransactionRecord>;
    using TypeTable = StoredRequestTable::TypeTable;
    using PagePosition = StoredRequestTable::PagePosition;
    using DueFilter = StoredRequestTable::DueFilter;

    using StoredTransactionFate = StoredRequestTable::StoredTransactionFate;

    // Its guid, or nothing with the error set.
    std::optional<std::int64_t> insertTransactionRecordError(const OfflineTransactionRecord& record,
                                                             StoreError* error) const;
    // A record kept out of every replay until released into the scope it names or deleted (a
    // recovery void written before its request leaves); its guid, or nothing with the error set.
    std::optional<std::int64_t> insertHeldTransactionRecordError(const OfflineTransactionRecord& record,
                                                                 StoreError* error) const;
    // Hands a held record to the replay, in `scope`; false when no such record is held.
    bool releaseHeldTransactionRecordError(std::int64_t guid, std::string_view scope,
                                           StoreError* error) const;
    std::optional<TransactionRecords> getTransactionRecordsScopeError(std::string_view state,
                                                                      std::string_view scope,
                                                                      StoreError* error) const;
    std::optional<TransactionRecords> getPendingTransactionRecordsWithScopeError(std::string_view scope,
                                                                                 StoreError* error) const;
    std::optional<TransactionRecords> getFailedTransactionRecordsWithScopeError(std::string_view scope,
                                                                                StoreError* error) const;
    // At most `limit` pending records of a scope, oldest first, after `after` when given; only those the
    // filter lets through when one is given.
    std::optional<TransactionRecords> getPendingTransactionRecordsPageWithScopeError(
        std::string_view scope, std::size_t limit, const std::optional<PagePosition>& after,
        StoreError* error, const std::optional<DueFilter>& due = {}) const;
    std::optional<TransactionRecords> getLinkedTransactionRecordsRequestTypeError(
        std::string_view vureDuduReference, std::string_view type, StoreError* error) const;
    std::optional<OfflineTransactionRecord> getTransactionRecordError(std::int64_t guid,
                                                                      StoreError* error) const;
    bool isRequestWithGuidStoredError(std::int64_t guid, StoreError* error) const;
    std::int64_t getTransactionCountScopeError(std::string_view state, std::string_view scope,
                                               StoreError* error) const;
    std::int64_t getPendingTransactionCountWithScopeError(std::string_view scope, StoreError* error) const;
    std::int64_t getFailedTransactionCountWithScopeError(std::string_view scope, StoreError* error) const;
    std::int64_t getTransactionTotalScopeError(std::string_view state, std::string_view scope,
                                               StoreError* error) const;
    std::int64_t getPendingTransactionTotalWithScopeError(std::string_view scope, StoreError* error) const;
    std::int64_t getFailedTransactionTotalWithScopeError(std::string_view scope, StoreError* error) const;
    std::optional<TypeTable> getTransactionTypeCountScopeError(std::string_view state, std::string_view scope,
                                                               StoreError* error) const;
    std::optional<TypeTable> getPendingTransactionTypeCountWithScopeError(std::string_view scope,
                                                                          StoreError* error) const;
    std::optional<TypeTable> getFailedTransactionTypeCountWithScopeError(std::string_view scope,
                                                                         StoreError* error) const;
    std::optional<TypeTable> getTransactionTypeTotalScopeError(std::string_view state, std::string_view scope,
                                                               StoreError* error) const;
    std::optional<TypeTable> getPendingTransactionTypeTotalWithScopeError(std::string_view scope,
                                                                          StoreError* error) const;
    std::optional<TypeTable> getFailedTransactionTypeTotalWithScopeError(std::string_view scope,
                                                                         StoreError* error) const;
    OptionalText getDateAndTimeOfOldestPendingStoredRequestWithScopeError(std::string_view scope,
                                                                          StoreError* error) const;
    void markTransactionRecordAsFailedError(const OfflineTransactionRecord& record, StoreError* error) const;
    void updateTransactionRecordWithLastRetryDateAndErrorsError(const OfflineTransactionRecord& record,
                                                                StoreError* error) const;
    void deleteTransactionRecordError(const OfflineTransactionRecord& record, StoreError* error) const;
    void deleteTransactionRecordWithGuidError(std::int64_t guid, StoreError* error) const;
    void deleteTransactionRecordWithGuidDatabaseError(std::int64_t guid, Database* db,
                                                      StoreError* error) const;
    // The delivery of a stored transaction: in flight under an identity, or settled by the gateway while
    // its delete failed. The in-flight mark takes only a record that no send holds: false, with nothing
    // written, when another identity is there; 9004 when the record is not there.
    bool markTransactionRecordInFlightError(std::int64_t guid, std::string_view deliveryGuid,
                                            StoreError* error) const;
    void markTransactionRecordSettledError(std::int64_t guid, StoreError* error) const;
    // A stored transaction the gateway approved as it was forwarded, remembered with the reference it
    // gave before the record goes; and what became of a stored transaction of the host's by its guid.
    void rememberForwardedTransactionError(std::int64_t guid, std::string_view vureDuduReference,
                                           StoreError* error) const;
    std::optional<StoredTransactionFate> storedTransactionFateError(std::int64_t guid,
                                                                    StoreError* error) const;

    void insertDeviceEventRecordError(const OfflineRecord& record, StoreError* error) const;
    std::optional<std::vector<OfflineRecord>> getDeviceEventRecordsError(std::string_view state,
                                                                         StoreError* error) const;
    std::optional<std::vector<OfflineRecord>> getPendingDeviceEventRecords(StoreError* error) const;
    std::optional<std::vector<OfflineRecord>> getPendingDeviceEventRecordsPage(
        std::size_t limit, const std::optional<PagePosition>& after, StoreError* error) const;
    void deleteDeviceEventRecordError(const OfflineRecord& record, StoreError* error) const;
    void updateDeviceEventRecordAsFailedError(const OfflineRecord& record, StoreError* error) const;
    void updateDeviceEventWithLastRetryDateAndErrorsError(const OfflineRecord& record,
                                                          StoreError* error) const;

    // Text forms of states and auth types; a value outside their tables raises TilloraException
    // ("NSInternalInconsistencyException").
    std::string getStringFromState(std::int32_t state) const;
    std::int32_t getStateFromString(std::string_view text) const;
    std::string getStringFromAuthType(std::int64_t authType) const;
    std::int64_t getAuthTypeFromString(std::string_view text) const;

    // Runs one statement without results on the shared connection; false on failure.
    bool executeStatement(std::string_view sql) const;

    // The lock that serialises every use of the shared connection.
    static std::recursive_mutex& connectionMutex();

  private:
    SQLiteHelper() = default;
    Database* connection(Database* given) const;
};

// All writes between construction and commit() are one transaction on the shared connection; the
// transaction holds the connection's lock for its life and is rolled back unless committed.
class SQLiteTransaction {
  public:
    SQLiteTransaction();  // raises StorageException 9004 when BEGIN fails
    ~SQLiteTransaction();
    SQLiteTransaction(const SQLiteTransaction&) = delete;
    SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;
    void commit();  // raises StorageException 9004 when COMMIT fails (the transaction is rolled back)

  private:
    std::unique_lock<std::recursive_mutex> lock_;
    bool open_ = false;
};

// The reads between construction and destruction share one read transaction on the shared connection,
// so they see one state of the file and take the file's locks once instead of once per read; the
// lock of the connection is held for its life. Inside a transaction already open it adds nothing.
class SQLiteReadTransaction {
  public:
    SQLiteReadTransaction();  // raises StorageException 9003 when BEGIN fails
    ~SQLiteReadTransaction();
    SQLiteReadTransaction(const SQLiteReadTransaction&) = delete;
    SQLiteReadTransaction& operator=(const SQLiteReadTransaction&) = delete;

  private:
    std::unique_lock<std::recursive_mutex> lock_;
    bool open_ = false;
};

}  // namespace vendamo
