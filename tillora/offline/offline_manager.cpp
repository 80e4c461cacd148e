/*
 * Forwards requests stored while offline to the gateway, in passes on a serial queue with a
 * growing, randomised wait between them. A pass takes the store's forwarding lock, finishes
 * deletes left from earlier passes, then walks the library's own transactions, the host's, and the
 * device events page by page. Each record is marked in flight before it is sent, and is deleted,
 * kept for retry or marked failed by the answer. A stop ends the pass early, and failedAttempts_
 * then shapes the next wait. The first pass can also upload a summary of the stored requests.
 */
#include "tillora/offline/offline_manager.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "platform/core/log.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/clock.h"
#include "tillora/config/store_services.h"
#include "tillora/offline/offline_utils.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/store_lock.h"
#include "tillora/store/stored_date.h"
#include "tillora/vureduduxml/cex_records.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace vendamo {

namespace {

constexpr std::string_view kLogTag = "OfflineManager";
// Limit for one line of request details in the summary upload, counting the prefix and title.
// Entries are packed up to it and not cut, so a single long entry can exceed it.
constexpr std::size_t TMS_LOG_MAX_LINE_LENGTH = 250;
// Paired by index with kNames in uploadOfflineStats(): the order of both must stay the same, or
// counts would be printed under the wrong name.
constexpr std::array<std::string_view, 6> kSummaryTypes{
    TLROfflineRequestTypeSale,   TLROfflineRequestTypeSaleConf,   TLROfflineRequestTypeSaleVoid,
    TLROfflineRequestTypeRefund, TLROfflineRequestTypeRefundConf, TLROfflineRequestTypeRefundVoid};

using StoreError = std::optional<vplatform::Error>;

// Both alternatives of the variant convert to OfflineRecord, so shared fields can be read without
// knowing the kind. The result refers into the item and is valid as long as the item is.
const OfflineRecord& recordOf(const OfflineManager::Item& item) {
    return std::visit([](const auto& r) -> const OfflineRecord& { return r; }, item);
}

// The variant's active alternative decides, not inheritance: a transaction is also an
// OfflineRecord, but it is held as the other alternative.
bool isEvent(const OfflineManager::Item& item) { return std::holds_alternative<OfflineRecord>(item); }

std::vector<std::int32_t> codesOf(const RequestResponse& answer) {
    std::vector<std::int32_t> codes;
    codes.reserve(answer.errors().size());
    for (const auto& e : answer.errors()) codes.push_back(static_cast<std::int32_t>(e.code));
    return codes;
}

// The page must not be empty. The position needs the guid beside the date, because records stored
// at the same moment would otherwise be skipped or read twice at a page boundary.
template <class Record>
SQLiteHelper::PagePosition positionAfter(const std::vector<Record>& page) {
    return {page.back().dateAndTime(), page.back().guid()};
}

}  // namespace

// The first wait equals the base interval, in seconds. Nothing is scheduled here: weak_from_this()
// yields an empty pointer until a shared_ptr owns the object, and the first pass would do nothing.
OfflineManager::OfflineManager(std::int64_t base, std::int64_t upper, std::int64_t random,
                               std::shared_ptr<vplatform::SerialQueue> queue, RandomSource source)
    : base_(base),
      upper_(upper),
      random_(random),
      processingFrequency_(static_cast<double>(base)),
      queue_(queue ? std::move(queue) : std::make_shared<vplatform::SerialQueue>("OfflineManager")),
      randomSource_(source ? std::move(source) : RandomSource(&OfflineManager::cryptographicRandom)) {}

std::shared_ptr<OfflineManager>
OfflineManager::initWithBaseRequestQueueIntervalUpperRequestQueueIntervalRandomProcessQueueInterval(
    std::int64_t baseInterval, std::int64_t upperInterval, std::int64_t randomInterval,
    std::shared_ptr<vplatform::SerialQueue> queue, RandomSource random) {
    std::shared_ptr<OfflineManager> manager(
        new OfflineManager(baseInterval, upperInterval, randomInterval, std::move(queue), std::move(random)));
    // Must come after the shared_ptr has taken ownership, since the timer job finds the manager
    // through a weak pointer.
    manager->scheduleProcessing();
    return manager;
}

OfflineManager::~OfflineManager() {
    std::lock_guard lock(scheduleMutex_);
    scheduled_.cancel();
}

// The flag is set before the lock is taken. A scheduleProcessing() running at the same time either
// sees it and posts nothing, or has already posted the job that is cancelled here. A pass under
// way stops after the record in hand.
void OfflineManager::dispose() {
    cancelled_ = true;
    std::lock_guard lock(scheduleMutex_);
    scheduled_.cancel();
}

void OfflineManager::scheduleProcessing() {
    // A strong pointer would keep the manager alive for as long as a pass is pending.
    const std::weak_ptr<OfflineManager> weak = weak_from_this();
    std::lock_guard lock(scheduleMutex_);
    // Tested under the lock; outside it, dispose() could slip in between the test and the post,
    // leaving a job that nobody cancels.
    if (cancelled_) return;
    scheduled_ = queue_->postAfter(vplatform::secondsToDuration(processingFrequency_), [weak] {
        if (const auto self = weak.lock()) self->processRequests();
    });
}

std::uint64_t OfflineManager::cryptographicRandom(std::uint64_t bound) {
    // A bound of 0 would divide by zero below, and for 1 the sole possible value is 0.
    if (bound <= 1) return 0;
    // Rejection sampling keeps every value of [0, bound) equally likely.
    const std::uint64_t limit =
        std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
    // With bound 10 the largest 64-bit value leaves remainder 5, so limit is a multiple of 10 and
    // the six values from limit upward are drawn again. Reducing them too would favour the
    // remainders 0 to 5.
    while (true) {
        const auto bytes = vplatform::crypto::randomBytes(sizeof(std::uint64_t));
        // Without random bytes the wait just gets no jitter, instead of this loop spinning.
        if (!bytes) return 0;
        std::uint64_t value = 0;
        std::memcpy(&value, bytes->data(), sizeof value);
        if (value < limit) return value % bound;
    }
}

// Exponential back-off with jitter, in seconds. Take base 30, upper 1024 and random 2: after 3
// failures the multiplier is 8 and the jitter factor 3, so the wait is 240 plus up to 5.999. After
// 10 failures 30 * 1024 exceeds upper, and the result is 1024 minus up to 19.999.
double OfflineManager::nextWait(std::int64_t failedAttempts, std::int64_t base, std::int64_t upper,
                                std::int64_t random, const RandomSource& source) {
    std::int64_t multiplier = 1;
    std::int64_t jitterFactor = 1;
    if (failedAttempts >= 1) {
        const double e = std::log2(static_cast<double>(upper));
        // From log2(upper) on, both factors stop growing. This also keeps the shift below in
        // range, since log2 of a 64-bit upper is at most 63 and the shift count stays under it.
        if (static_cast<double>(failedAttempts) >= e) {
            multiplier = static_cast<std::int64_t>(std::pow(2.0, e));
            jitterFactor = static_cast<std::int64_t>(e);
        } else {
            multiplier = std::int64_t{1} << failedAttempts;
            jitterFactor = failedAttempts;
        }
    }
    // random is in seconds but drawn in thousandths, hence the 1000 here and the division below. A
    // random interval of 0 gives bound 0, and the source is then not asked.
    const std::int64_t bound = random * 1000 * jitterFactor;
    const double jitter =
        bound > 0 ? static_cast<double>(source(static_cast<std::uint64_t>(bound))) / 1000.0 : 0.0;
    const double wait = jitter + static_cast<double>(base * multiplier);
    // At the cap the jitter is taken off instead of added, so waits stay spread out without going
    // over upper.
    return wait > static_cast<double>(upper) ? static_cast<double>(upper) - jitter : wait;
}

// Used after a pass that ran to its end or was stopped by an answer. The other exits of
// processRequests() call scheduleProcessing() directly and so repeat the previous wait.
void OfflineManager::calculateRequestQueueProcessing() {
    processingFrequency_ = nextWait(failedAttempts_, base_, upper_, random_, randomSource_);
    scheduleProcessing();
}

// ---------------------------------------------------------------- a pass

void OfflineManager::processRequests() {
    if (cancelled_) return;
    try {
        const auto properties = TilloraPropertiesImpl::init();
        // Done before the forwarding lock is tried, so it happens even if another process is
        // forwarding. The flag is set after the call: an exception leaves it unset and the next
        // pass tries again, while an upload failure that is merely logged counts as done.
        if (properties->isTmsLogOfflineDataEnabled() && !uploadTriggered_) {
            uploadOfflineStats();
            uploadTriggered_ = true;
        }
        const SQLiteHelper store = SQLiteHelper::init();
        // One forwarder per store, whichever process runs it: another one's pass leaves the requests to it.
        const StoreLock forwarding = SQLiteHelper::tryLockForForwarding();
        if (!forwarding.held()) {
            vplatform::log(forwarding.outcome() == StoreLock::Outcome::Busy ? vplatform::LogLevel::Info
                                                                            : vplatform::LogLevel::Error,
                           kLogTag,
                           forwarding.outcome() == StoreLock::Outcome::Busy
                               ? "The stored requests are being forwarded by another process: this pass "
                                 "leaves them to it"
                               : "The store's forwarding lock cannot be taken: no pass");
            // Being locked out says nothing about the gateway, so failedAttempts_ and the wait
            // stay as they are.
            scheduleProcessing();
            return;
        }
        // Comes before forward(), which could otherwise read a request the gateway has already
        // settled and send it again. If a delete still fails, nothing is forwarded in this pass.
        if (retryUnfinishedDeletes(store)) {
            // An error here means a page could not be read. A pass stopped by an answer or a
            // failed write returns no error and goes on to compute a new wait.
            if (const auto error = forward(store)) {
                vplatform::log(vplatform::LogLevel::Error, kLogTag,
                               "Failed to retrieve offline queue: " + std::to_string(error->code));
                scheduleProcessing();
                return;
            }
        }
    } catch (const std::exception& e) {
        // Nothing may end the background queue's thread: the pass is retried after the same wait.
        vplatform::log(vplatform::LogLevel::Error, kLogTag,
                       std::string("Offline queue pass failed: ") + e.what());
        scheduleProcessing();
        return;
    }
    // After dispose() no new wait is computed; scheduleProcessing() would refuse it anyway.
    if (!cancelled_) calculateRequestQueueProcessing();
}

std::optional<vplatform::Error> OfflineManager::forward(const SQLiteHelper& store) {
    const VureDuduXml layer;
    // Records that are neither due nor over their storage period are left in the store, unread.
    const auto due = OfflineUtils::dueFilter();
    // Each walk reads a page, settles it, and reads on after its last record: what a page deleted or
    // left is not read again, and records stored meanwhile come in their turn.
    for (const auto scope : {TLROfflineTransactionScopePrivate, TLROfflineTransactionScopePublic}) {
        // Each scope starts its own walk from the beginning; a position from the other scope would
        // skip records.
        std::optional<SQLiteHelper::PagePosition> after;
        while (true) {
            StoreError error;
            auto page =
                store.getPendingTransactionRecordsPageWithScopeError(scope, kPageSize, after, &error, due);
            // A missing page without an error is still treated as a read failure, so it cannot
            // pass for the end of the queue.
            if (error || !page) return error.value_or(tilloraError(kErrorStorageRead));
            if (page->empty()) break;
            // Taken before the records are moved into the queue below, as a moved-from record may
            // have lost its date and guid.
            after = positionAfter(*page);
            // A page that is not full has nothing after it, which saves a further read that would
            // come back empty.
            const bool last = page->size() < kPageSize;
            std::deque<Item> queue(std::make_move_iterator(page->begin()),
                                   std::make_move_iterator(page->end()));
            // Returns no error even though the walk is cut short: the store could be read, and the
            // next pass starts again from the first page.
            if (processQueue(queue, layer, store) == Outcome::StopPass || cancelled_) return std::nullopt;
            if (last) break;
        }
    }
    // Device events come last and are read without the due filter, so settle() does their date
    // checks record by record.
    std::optional<SQLiteHelper::PagePosition> after;
    while (true) {
        StoreError error;
        auto page = store.getPendingDeviceEventRecordsPage(kPageSize, after, &error);
        if (error || !page) return error.value_or(tilloraError(kErrorStorageRead));
        if (page->empty()) return std::nullopt;
        after = positionAfter(*page);
        const bool last = page->size() < kPageSize;
        std::deque<Item> queue;
        // The alternative is named explicitly, because isEvent() and settle() tell a device event
        // from a transaction by it.
        for (auto& r : *page) queue.emplace_back(std::in_place_type<OfflineRecord>, std::move(r));
        if (processQueue(queue, layer, store) == Outcome::StopPass || cancelled_ || last) return std::nullopt;
    }
}

// Works through a queue supplied by the caller. If the pass stops, the records not yet reached
// stay in the queue; the outcome itself is not passed on.
void OfflineManager::processOfflineRecords(std::deque<Item>& queue) {
    processQueue(queue, VureDuduXml(), SQLiteHelper::init());
}

OfflineManager::Outcome OfflineManager::processQueue(std::deque<Item>& queue, const VureDuduXml& layer,
                                                     const SQLiteHelper& store) {
    while (!queue.empty()) {
        // Taken off the queue before it is settled, so after a stop the record in hand lives on in
        // the store alone.
        Item item = std::move(queue.front());
        queue.pop_front();
        if (settle(item, layer, store) == Outcome::StopPass) return Outcome::StopPass;
        // Tested after settle(), so a record already begun is carried through to its store update
        // before a disposal takes effect.
        if (cancelled_) break;
    }
    return Outcome::Next;
}

// undeleted_ holds settled records that could be neither deleted nor marked, as pairs of an event
// flag and a guid. Entries already deleted are dropped even if a later one fails and ends the
// loop.
bool OfflineManager::retryUnfinishedDeletes(const SQLiteHelper& store) {
    for (auto it = undeleted_.begin(); it != undeleted_.end();) {
        StoreError error;
        if (it->first) {
            // Just the guid was remembered, so an otherwise blank event is built to carry it into
            // the delete call.
            OfflineRecord event("", "", "", 0, kOfflineRecordStatePending);
            event.setGuid(it->second);
            store.deleteDeviceEventRecordError(event, &error);
        } else {
            store.deleteTransactionRecordWithGuidError(it->second, &error);
        }
        if (error) {
            vplatform::log(vplatform::LogLevel::Error, kLogTag,
                           "Settled request still not deleted: " + std::to_string(error->code));
            return false;
        }
        it = undeleted_.erase(it);
    }
    return true;
}

// Called once the gateway is done with a request. Next is returned if the record is gone; any
// failed delete stops the pass, even when the settled mark could be written, so nothing more is
// sent while the store is failing.
OfflineManager::Outcome OfflineManager::settledDelete(const Item& item, const SQLiteHelper& store) {
    StoreError error;
    const OfflineRecord& record = recordOf(item);
    if (isEvent(item)) {
        store.deleteDeviceEventRecordError(record, &error);
    } else {
        store.deleteTransactionRecordWithGuidError(record.guid(), &error);
    }
    if (!error) return Outcome::Next;
    vplatform::log(vplatform::LogLevel::Error, kLogTag,
                   "Failed to delete a settled request: " + std::to_string(error->code));
    // Sending it again would repeat a settled payment: the store keeps that it was settled, so that
    // a restart does not forget it; memory does when the store refuses even that.
    StoreError marked = error;
    // No mark is written for a device event, so marked keeps the delete error and the event goes
    // into undeleted_. For a transaction it is cleared first, and the guid is remembered in memory
    // just when marking fails as well.
    if (!isEvent(item)) {
        marked.reset();
        store.markTransactionRecordSettledError(record.guid(), &marked);
    }
    if (marked) undeleted_.emplace(isEvent(item), record.guid());
    return Outcome::StopPass;
}

// Takes one record through its checks in a fixed order: already settled, not sendable, not yet
// due, then marked in flight and sent. Next lets the pass go on to the following record, StopPass
// ends it.
OfflineManager::Outcome OfflineManager::settle(Item& item, const VureDuduXml& layer,
                                               const SQLiteHelper& store) {
    const OfflineRecord& record = recordOf(item);
    auto* transaction = std::get_if<OfflineTransactionRecord>(&item);
    // Settled by the gateway in an earlier pass whose delete failed: only the delete is left to do.
    if (transaction && transaction->settled()) return settledDelete(item, store);
    // Device events and private transactions belong to the library. The host cannot see them fail,
    // so they are deleted instead of marked.
    const bool keptForThisLibrary = !transaction || transaction->scope() == TLROfflineTransactionScopePrivate;

    // A record that cannot be sent: the library's own are dropped, the host's are marked failed.
    const auto unsendable = [&](std::int32_t code) {
        StoreError error;
        if (keptForThisLibrary) {
            if (transaction) {
                store.deleteTransactionRecordWithGuidError(record.guid(), &error);
            } else {
                store.deleteDeviceEventRecordError(record, &error);
            }
        } else {
            // The new code is added to those from earlier attempts, so the host still sees why the
            // request was refused before.
            auto codes = transaction->errorCodes();
            codes.push_back(code);
            transaction->setErrorCodes(std::move(codes));
            store.markTransactionRecordAsFailedError(*transaction, &error);
        }
        return error ? Outcome::StopPass : Outcome::Next;
    };
    if (record.requestXML().empty()) return unsendable(static_cast<std::int32_t>(kErrorRequestNotMade));
    // Tested before the retry time, so an expired record is removed even if its next attempt is
    // not due yet.
    if (OfflineUtils::isDateOverStoragePeriodLimit(record))
        return unsendable(static_cast<std::int32_t>(kErrorStoragePeriodOver));
    // Not due yet: the record is left unchanged and the pass goes on.
    if (!OfflineUtils::isDateOverRetryLimit(record)) return Outcome::Next;

    // No delivery guid means a first send, or a new attempt after an answer without approval. A
    // guid already present means an earlier send got no answer, and the request goes out again
    // under that same guid.
    if (transaction && !transaction->deliveryGuid()) {
        // Nothing goes out that the store does not know to be in flight: after a crash or a power cut
        // the mark says that the request may have reached the gateway, and it is sent again as it stands.
        const auto identity = OfflineUtils::newDeliveryGuid();
        StoreError error;
        const bool taken =
            identity && store.markTransactionRecordInFlightError(record.guid(), *identity, &error);
        // Without an identity or a written mark nothing is sent. The pass stops, because the next
        // record would need the same mark.
        if (!identity || error) {
            vplatform::log(vplatform::LogLevel::Error, kLogTag,
                           "A stored request could not be marked in flight: " +
                               std::to_string(error ? error->code : kErrorStorageWrite));
            return Outcome::StopPass;
        }
        if (!taken) {
            vplatform::log(vplatform::LogLevel::Info, kLogTag,
                           "A stored request is being sent by another sender: left to it");
            return Outcome::Next;
        }
        // The copy in memory must carry the guid just stored, as the request is sent from this
        // object.
        transaction->setDeliveryGuid(identity);
    } else if (transaction) {
        vplatform::log(vplatform::LogLevel::Info, kLogTag,
                       "Sending again, as it stands, a stored request whose earlier send got no answer");
    }
    const auto answer = transaction ? layer.performStoredTransactionRequest(*transaction)
                                    : layer.performDeviceEventRequest(std::get<OfflineRecord>(item));
    // The answer is dereferenced without a test, so both request calls must return an object even
    // when the gateway was not reached.
    return answered(item, *answer, store);
}

// Sorts the answer three ways: approved requests are deleted, no online result stops the pass with
// the record still in flight, and any other online answer keeps the record for a later attempt.
OfflineManager::Outcome OfflineManager::answered(Item& item, const RequestResponse& answer,
                                                 const SQLiteHelper& store) {
    const std::int32_t online = answer.onlineResultCode();
    if (online == kOnlineResultApproved || online == kOnlineResultPartiallyApproved) {
        failedAttempts_ = 0;
        // A copy's answer is the first send's approval: the request is settled, nothing more was charged.
        if (answer.duplicate())
            vplatform::log(vplatform::LogLevel::Info, kLogTag,
                           "The gateway had already approved a stored request: settled without a second "
                           "approval");
        // The host names its stored transaction after it is forwarded too (a void of a sale approved
        // offline): the reference the gateway gave is kept before the record goes. When it cannot be,
        // the record stays in flight and its next send, a copy, is answered with the same reference.
        const auto* transaction = std::get_if<OfflineTransactionRecord>(&item);
        // Applies to the host's transactions alone; for the library's own no reference is kept.
        const auto& reference = answer.vureDuduReference();
        if (transaction && transaction->scope() == TLROfflineTransactionScopePublic && reference &&
            !reference->empty()) {
            StoreError error;
            store.rememberForwardedTransactionError(transaction->guid(), *reference, &error);
            if (error) {
                vplatform::log(
                    vplatform::LogLevel::Error, kLogTag,
                    "The reference of a forwarded request could not be kept: " + std::to_string(error->code));
                return Outcome::StopPass;
            }
        }
        return settledDelete(item, store);
    }
    // No answer from the gateway. Each communication error raises the back-off count, while other
    // errors stop the pass without lengthening the wait. The delivery guid stays on the record, so
    // the next send repeats the same request.
    if (online == kOnlineResultNone) {
        for (const auto& e : answer.errors())
            if (e.code == kErrorCommunication) ++failedAttempts_;
        return Outcome::StopPass;
    }
    // Even a declined request proves the gateway can be reached, so the wait falls back to the
    // base interval plus jitter.
    failedAttempts_ = 0;
    const std::string now = StoredDate::storedForm(vplatform::wallClockNow());
    StoreError error;
    // An event that was answered but not approved stays stored with its codes and the retry time,
    // which settle() checks before the next attempt.
    if (auto* event = std::get_if<OfflineRecord>(&item)) {
        event->setErrorCodes(codesOf(answer));
        event->setLastRetryDateAndTime(now);
        store.updateDeviceEventWithLastRetryDateAndErrorsError(*event, &error);
        return error ? Outcome::StopPass : Outcome::Next;
    }
    auto& transaction = std::get<OfflineTransactionRecord>(item);
    const std::string& type = transaction.type();
    const bool confirmation =
        type == TLROfflineRequestTypeSaleConf || type == TLROfflineRequestTypeRefundConf;
    const bool voiding = type == TLROfflineRequestTypeSaleVoid || type == TLROfflineRequestTypeRefundVoid;
    // A recovery void counts here just in the private scope; a public one takes the ordinary retry
    // path below.
    const bool recoveryVoid =
        type == TLROfflineRequestTypeRecoveryVoid && transaction.scope() == TLROfflineTransactionScopePrivate;
    // The gateway refuses a second confirmation or void of the same transaction, but what was
    // asked for has already happened. The record is therefore deleted like an approved one; a
    // retry would be refused the same way each time.
    if ((confirmation && OfflineUtils::transactionAlreadyConfirmed(answer)) ||
        ((voiding || recoveryVoid) && OfflineUtils::transactionAlreadyVoided(answer))) {
        return settledDelete(item, store);
    }
    // Replaces the earlier codes with those of this answer, whereas the unsendable path above adds
    // to them.
    transaction.setErrorCodes(codesOf(answer));
    transaction.setLastRetryDateAndTime(now);
    // Answered without an approval: the next attempt is a new request, under a new identity.
    transaction.setDeliveryGuid(std::nullopt);
    store.updateTransactionRecordWithLastRetryDateAndErrorsError(transaction, &error);
    return error ? Outcome::StopPass : Outcome::Next;
}

// ---------------------------------------------------------------- summary upload

void OfflineManager::uploadOfflineStats() {
    const auto properties = TilloraPropertiesImpl::init();
    std::string identifier;
    if (const auto& poi = properties->getPoiInformation()) {
        identifier = CEXPointOfInteraction::initWithCoder(*poi).serialNumber().value_or("");
    }
    // The serial number comes first, then the PIN pad's name, then "(null)", so each line names
    // some device.
    if (identifier.empty()) identifier = properties->pinpadName().value_or("(null)");
    const std::string prefix = "[" + identifier + "] ";

    std::vector<TmsLogLine> lines;
    // Ordinary lines get level 1 and go to the upload alone. Failures get level 2 and are logged
    // locally too, so they are seen even if the upload does not work.
    const auto info = [&](std::string text) { lines.push_back({1, std::move(text)}); };
    const auto failure = [&](std::string text, const std::string& console) {
        lines.push_back({2, std::move(text)});
        vplatform::log(vplatform::LogLevel::Error, kLogTag, console);
    };
    const SQLiteHelper store = SQLiteHelper::init();

    using TypeQuery =
        std::optional<SQLiteHelper::TypeTable> (SQLiteHelper::*)(std::string_view, StoreError*) const;
    const struct {
        TypeQuery query;
        const char* title;
        const char* field;
    } tables[] = {
        {&SQLiteHelper::getPendingTransactionTypeCountWithScopeError, "Pending Requests Volumes", "Count"},
        {&SQLiteHelper::getPendingTransactionTypeTotalWithScopeError, "Pending Requests Totals", "Total"},
        {&SQLiteHelper::getFailedTransactionTypeCountWithScopeError, "Failed Requests Volumes", "Count"},
        {&SQLiteHelper::getFailedTransactionTypeTotalWithScopeError, "Failed Requests Totals", "Total"},
    };
    static constexpr const char* kNames[] = {"Sale",   "SaleConf",   "SaleVoid",
                                             "Refund", "RefundConf", "RefundVoid"};
    for (const auto& t : tables) {
        StoreError error;
        // Just the host's requests are summarised; the library's private ones are left out.
        const auto table = (store.*t.query)(TLROfflineTransactionScopePublic, &error);
        if (error || !table) {
            const long code = error ? error->code : 0;
            failure(prefix + t.title + ", error=" + std::to_string(code),
                    std::string("Failed to read ") + t.title + ": " + std::to_string(code));
            // A table that cannot be read gives one failure line, and the other tables are still
            // reported. Code 0 stands for a missing table without an error.
            continue;
        }
        std::string line = prefix + t.title;
        for (std::size_t i = 0; i < kSummaryTypes.size(); ++i) {
            // Types with no stored requests are written as 0, so each line has the same six
            // fields, such as "SaleCount=3, SaleConfCount=0".
            const auto it = table->find(kSummaryTypes[i]);
            line += std::string(", ") + kNames[i] + t.field + "=" +
                    std::to_string(it == table->end() ? 0 : it->second);
        }
        info(std::move(line));
    }

    const struct {
        bool failed;
        const char* title;
        const char* errorTitle;
        const char* console;
    } details[] = {
        {true, "Failed Req Data,", "Failed to get Failed Requests Details",
         "Failed to read Failed Requests Details: "},
        {false, "Pending Req Data,", "Failed to get Pending Requests Details",
         "Failed to read Pending Requests Details: "},
    };
    for (const auto& d : details) {
        StoreError error;
        const auto records =
            d.failed
                ? store.getFailedTransactionRecordsWithScopeError(TLROfflineTransactionScopePublic, &error)
                : store.getPendingTransactionRecordsWithScopeError(TLROfflineTransactionScopePublic, &error);
        if (error || !records) {
            const long code = error ? error->code : 0;
            failure(prefix + d.errorTitle + ", error=" + std::to_string(code),
                    d.console + std::to_string(code));
            continue;
        }
        if (records->empty()) continue;
        const std::string head = prefix + d.title;
        std::string line = head;
        for (const auto& r : *records) {
            // The request XML itself is not uploaded, just whether there is any.
            const std::string entry = "{Amount=" + r.amount() + ", UserRef=" + r.userReference() +
                                      ", Date=" + r.dateAndTime() +
                                      ", LastRetry=" + r.lastRetryDateAndTime().value_or("(null)") +
                                      ", Errors=" + r.errorCodesString() + ", Type=" + r.type() +
                                      ", HasXML=" + (r.requestXML().empty() ? "NO" : "YES") + "}, ";
            // With a head of 30 characters and entries of 120, the first entry gives 150 and fits;
            // the second would give 270, so the line is closed and a new one starts with the head.
            if (line.size() + entry.size() <= TMS_LOG_MAX_LINE_LENGTH) {
                line += entry;
            } else {
                info(std::move(line));
                line = head + entry;
            }
        }
        // Sends off the last line, which the loop leaves open.
        info(std::move(line));
    }

    const auto upload = StoreServices::hooks().uploadTmsLog;
    StoreError error;
    // A missing hook is handled like a failed upload and logged with code 0. Nothing is returned
    // or thrown for it, so the pass continues with forwarding.
    if (!upload || !upload(lines, &error)) {
        vplatform::log(vplatform::LogLevel::Error, kLogTag,
                       "Failed to upload log: " + std::to_string(error ? error->code : 0));
    }
}

}  // namespace vendamo
