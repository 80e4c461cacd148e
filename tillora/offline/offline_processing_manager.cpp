/*
 * Answers the host's questions about its stored public transactions and removes or resends a
 * failed one. The queries pass straight through to the store helper, while remove and resend first
 * claim one of two process-wide flags under a shared mutex, so the two actions exclude each other
 * across all manager objects. A removal does its work on the caller's thread and gives its flag
 * back on return. A resend validates and loads the record on the caller's thread, then hands its
 * flag to a background task. That task marks the record in flight, sends it, deletes it or marks
 * it failed, clears the flag and posts the outcome to the delegate.
 */
#include "tillora/offline/offline_processing_manager.h"

#include "platform/runtime/global_queue.h"
#include "tillora/config/initialisation_exception.h"
#include "tillora/config/store_services.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/offline/offline_utils.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/stored_date.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace vendamo {

namespace {

// Guarded by processingRequestLock().
bool processingFailedTransaction = false;
bool deletingTransaction = false;

// Runs in the constructor's initialiser list, so a throw here means no manager object comes into
// being. A hook that was never set counts as not started.
SQLiteHelper startedStore() {
    const auto started = StoreServices::hooks().isTilloraInitialised;
    if (!started || !started()) throw InitialisationException();
    return SQLiteHelper::init();
}

[[noreturn]] void invalid(const char* reason) {
    throw TilloraException(std::string(NSInvalidArgumentException), reason);
}

// Clears a flag when the action ends, however it ends.
class FlagReset {
  public:
    explicit FlagReset(bool& flag) : flag_(&flag) {}
    // Takes the lock itself, so it must not run while the same thread holds
    // processingRequestLock(): std::mutex is not recursive and the thread would block on itself.
    ~FlagReset() {
        if (!flag_) return;
        std::lock_guard lock(OfflineProcessingManager::processingRequestLock());
        *flag_ = false;
    }
    // Gives up the duty without clearing the flag; whoever takes over must clear it.
    void release() { flag_ = nullptr; }
    FlagReset(const FlagReset&) = delete;
    FlagReset& operator=(const FlagReset&) = delete;

  private:
    bool* flag_;
};

// The record keeps 32-bit codes while the delegate takes 64-bit ones; the values and their order
// stay the same.
std::vector<std::int64_t> widen(const std::vector<std::int32_t>& codes) {
    return {codes.begin(), codes.end()};
}

}  // namespace

OfflineProcessingManager::OfflineProcessingManager() : sqlHelper_(startedStore()) {}

// A function-local static is built once, on first use, even when several threads arrive together,
// and every manager then shares it.
std::mutex& OfflineProcessingManager::processingRequestLock() {
    static std::mutex lock;
    return lock;
}

// Resets the flags only. A resend already posted keeps running and clears its flag again when it
// finishes.
void OfflineProcessingManager::resetForTesting() {
    std::lock_guard lock(processingRequestLock());
    processingFailedTransaction = false;
    deletingTransaction = false;
}

// Like the queries below, this asks the store afresh and keeps no copy, so a count and a total
// read one after the other can differ if a record changes in between.
std::int64_t OfflineProcessingManager::numberOfStoredRequestsError(Error* error) const {
    return sqlHelper_.getPendingTransactionCountWithScopeError(TLROfflineTransactionScopePublic, error);
}

std::int64_t OfflineProcessingManager::numberOfFailedRequestsError(Error* error) const {
    return sqlHelper_.getFailedTransactionCountWithScopeError(TLROfflineTransactionScopePublic, error);
}

std::int64_t OfflineProcessingManager::totalAmountStoredError(Error* error) const {
    return sqlHelper_.getPendingTransactionTotalWithScopeError(TLROfflineTransactionScopePublic, error);
}

std::int64_t OfflineProcessingManager::totalAmountFailedError(Error* error) const {
    return sqlHelper_.getFailedTransactionTotalWithScopeError(TLROfflineTransactionScopePublic, error);
}

std::optional<SQLiteHelper::TypeTable> OfflineProcessingManager::pendingRequestVolumesError(
    Error* error) const {
    return sqlHelper_.getPendingTransactionTypeCountWithScopeError(TLROfflineTransactionScopePublic, error);
}

std::optional<SQLiteHelper::TypeTable> OfflineProcessingManager::pendingRequestTotalsError(
    Error* error) const {
    return sqlHelper_.getPendingTransactionTypeTotalWithScopeError(TLROfflineTransactionScopePublic, error);
}

std::optional<SQLiteHelper::TypeTable> OfflineProcessingManager::failedRequestVolumesError(
    Error* error) const {
    return sqlHelper_.getFailedTransactionTypeCountWithScopeError(TLROfflineTransactionScopePublic, error);
}

std::optional<SQLiteHelper::TypeTable> OfflineProcessingManager::failedRequestTotalsError(
    Error* error) const {
    return sqlHelper_.getFailedTransactionTypeTotalWithScopeError(TLROfflineTransactionScopePublic, error);
}

std::optional<std::vector<OfflineRequest>> OfflineProcessingManager::failedOfflineRequestsError(
    Error* error) const {
    const auto records =
        sqlHelper_.getFailedTransactionRecordsWithScopeError(TLROfflineTransactionScopePublic, error);
    // An absent result stays absent, so the caller can tell it from an empty list, which comes
    // back as an empty vector.
    if (!records) return std::nullopt;
    std::vector<OfflineRequest> out;
    out.reserve(records->size());
    for (const auto& r : *records) out.push_back(OfflineRequest::fromRecord(r));
    return out;
}

OptionalText OfflineProcessingManager::dateTimeOfOldestStoredRequestError(Error* error) const {
    const auto oldest = sqlHelper_.getDateAndTimeOfOldestPendingStoredRequestWithScopeError(
        TLROfflineTransactionScopePublic, error);
    if (!oldest) return std::nullopt;
    return StoredDate::storedToPublic(*oldest);
}

std::int64_t OfflineProcessingManager::storedRequestsLimit() const {
    return TilloraPropertiesImpl::init()->offlineStoredRequestsLimit();
}

std::int64_t OfflineProcessingManager::amountLimit() const {
    return TilloraPropertiesImpl::init()->offlineAmountLimit();
}

void OfflineProcessingManager::removeFailedTransactionRequestError(const OfflineRequest& request,
                                                                   Error* error) {
    {
        // Both flags are tested and the own one set under a single hold of the lock; otherwise two
        // callers could each see them clear and both go on. A throw here leaves the flags as they
        // were, since no FlagReset exists yet.
        std::lock_guard lock(processingRequestLock());
        if (processingFailedTransaction) invalid("Failed request is already being processed.");
        if (deletingTransaction) invalid("Delete request is already being processed.");
        deletingTransaction = true;
    }
    // Created only after the block above has released the lock. From here each exit, the exception
    // below included, clears the flag.
    const FlagReset reset(deletingTransaction);
    if (request.state() != kOfflineRecordStateFailed) invalid("Only failed requests can be removed.");
    Error lookup;
    const bool stored = sqlHelper_.isRequestWithGuidStoredError(request.guid(), &lookup);
    if (lookup) {
        vplatform::setError(error, std::move(*lookup));
        return;
    }
    // A guid that is no longer stored is not an error here: the call returns without touching the
    // caller's error.
    if (stored) sqlHelper_.deleteTransactionRecordWithGuidError(request.guid(), error);
}

void OfflineProcessingManager::resendFailedTransactionRequestDelegateError(
    const OfflineRequest& request, std::shared_ptr<OfflineRequestDelegate> delegate, Error* error) {
    {
        std::lock_guard lock(processingRequestLock());
        if (deletingTransaction) invalid("Delete request is already being processed.");
        if (processingFailedTransaction) invalid("Failed request is already being processed.");
        processingFailedTransaction = true;
    }
    // Covers the throws and early returns up to release(), while the flag still belongs to this
    // call.
    FlagReset reset(processingFailedTransaction);
    if (request.state() != kOfflineRecordStateFailed) invalid("Only failed requests can be resent.");
    Error lookup;
    const bool stored = sqlHelper_.isRequestWithGuidStoredError(request.guid(), &lookup);
    // A false result has two meanings: with a lookup error the answer is unknown and the error
    // goes to the caller; without one the record is really gone and the call raises.
    if (!stored) {
        if (lookup) {
            vplatform::setError(error, std::move(*lookup));
            return;
        }
        invalid(
            "Request does not exist. It was removed by integrator or after being sent successfully to "
            "platform");
    }
    Error read;
    auto record = sqlHelper_.getTransactionRecordError(request.guid(), &read);
    if (read || !record) {
        if (read) vplatform::setError(error, std::move(*read));
        return;
    }
    // From here the background send owns the flag.
    reset.release();
    // The task works on its own copies of the helper, request and record and does not capture the
    // manager, which may be destroyed before the send ends.
    const SQLiteHelper store = sqlHelper_;
    vplatform::GlobalQueue::shared()->post([store, request, delegate, record = std::move(*record)]() mutable {
        const auto finish = [&](bool resent, std::vector<std::int64_t> codes) {
            {
                // The flag is cleared before the delegate's call is posted, so a delegate can
                // start the next remove or resend from its callback without this one standing in
                // the way.
                std::lock_guard lock(processingRequestLock());
                processingFailedTransaction = false;
            }
            delegateRequestSuccessErrorCodes(delegate, request, resent, std::move(codes));
        };
        // As the scheduler does: the store knows the request is in flight before it goes out, and the
        // document goes as it was stored, so that the gateway knows a copy of one whose answer was lost.
        if (!record.deliveryGuid()) {
            // Only a record without a delivery identity gets a new one. A record still carrying
            // one from an earlier send skips the marking and goes out under the same identity.
            const auto identity = OfflineUtils::newDeliveryGuid();
            Error marked;
            const bool taken =
                identity && store.markTransactionRecordInFlightError(record.guid(), *identity, &marked);
            // Not taken: another sender (another process's resend) has it in flight; it is not sent twice.
            if (!taken) return finish(false, {marked ? marked->code : kErrorStorageWrite});
            // Brings the local record in line with the store, as this copy is the one sent and
            // later written back.
            record.setDeliveryGuid(identity);
        }
        const auto answer = VureDuduXml().performStoredTransactionRequest(record);
        const std::int32_t online = answer->onlineResultCode();
        bool resent = false;
        std::vector<std::int64_t> codes;
        // Only a full approval counts as resent; a partial one takes the other branch and the
        // record stays stored as failed.
        if (online == kOnlineResultApproved) {
            resent = true;
            Error deleted;
            store.deleteTransactionRecordError(record, &deleted);
            // The gateway's approval stands even if the delete fails: the delegate then gets
            // resent as true together with one code, the store's.
            if (deleted) codes.push_back(deleted->code);
        } else {
            std::vector<std::int32_t> answerCodes;
            for (const auto& e : answer->errors()) answerCodes.push_back(static_cast<std::int32_t>(e.code));
            // The codes go into the record before it is marked failed, so the store receives them
            // with the new state. An answer with errors 12 and 40 leaves {12, 40} in the record,
            // and the delegate gets the same two.
            record.setErrorCodes(answerCodes);
            // A definite answer ends this delivery; an approval of part or none may have charged, so a
            // later resend of it stays a copy.
            if (online != kOnlineResultNone && online != kOnlineResultPartiallyApproved)
                record.setDeliveryGuid(std::nullopt);
            Error ignored;
            store.markTransactionRecordAsFailedError(record, &ignored);
            codes = widen(answerCodes);
        }
        finish(resent, std::move(codes));
    });
}

void OfflineProcessingManager::delegateRequestSuccessErrorCodes(
    std::shared_ptr<OfflineRequestDelegate> delegate, OfflineRequest request, bool success,
    std::vector<std::int64_t> errorCodes) {
    if (!delegate) return;
    // The closure owns the request and codes and shares the delegate, so all three live until the
    // call is made, even if the host drops its own reference meanwhile.
    vplatform::GlobalQueue::shared()->post([delegate = std::move(delegate), request = std::move(request),
                                            success, codes = std::move(errorCodes)] {
        delegate->offlineRequestResentErrorCodes(request, success, codes);
    });
}

}  // namespace vendamo
