/*
 * Carries out the payment operations: it checks each request on the caller's thread, then either
 * hands it to the PIN pad driver or posts it to a background queue, where it goes to the payment
 * gateway. A refused request returns false, usually with an error, and an accepted one is answered
 * through the host delegate. Prompts and card results queue up in callbacks_ and are delivered one
 * at a time by a dedicated thread. mutex_ guards the shared pointers and is released before calls
 * into drivers or the host. Configuration is held as a snapshot that several operations replace
 * before they begin.
 */
#include "tillora/engine/tillora_impl.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "platform/accessory/accessory_manager.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/semaphore.h"
#include "tillora/common/tillora_status.h"
#include "tillora/common/transaction_details.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/config/pin_pad_utils.h"
#include "tillora/config/store_services.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/config/utils.h"
#include "tillora/engine/detail/engine_common.h"
#include "tillora/engine/library_pin_pad_engine.h"
#include "tillora/offline/offline_manager.h"
#include "tillora/offline/offline_utils.h"
#include "tillora/pinpad-drivers/bluepad50.h"
#include "tillora/pinpad-drivers/posmate21x.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/pinpad/pin_pad.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/services/terminal_management_services.h"
#include "tillora/services/tms/p2pe_event_manager.h"
#include "tillora/services/tms_update_property.h"
#include "tillora/settings/amount_checks.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/stored_date.h"
#include "tillora/vureduduxml/cex_client.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace vendamo {

namespace {

// A function-local static is built on first use, and that is thread-safe, so the lock is ready
// even for code that runs during static initialisation.
std::mutex& makerMutex() {
    static std::mutex m;
    return m;
}
// Allocated and never deleted, so the slot stays valid while other static objects are being
// destroyed at exit. Hold makerMutex() while reading or changing it.
TilloraImpl::PinPadMaker& makerSlot() {
    static auto* maker = new TilloraImpl::PinPadMaker;
    return *maker;
}

// The caller's thread waits on the current clock, so tests run the pause on a virtual one.
void pauseSeconds(double seconds) {
    // Nobody signals this semaphore, so the wait always ends by running out of time.
    vplatform::Semaphore never;
    never.waitFor(vplatform::secondsToDuration(seconds));
}

// A missing response and an empty error list both become nullopt. A host can therefore get a null
// result together with no errors when the gateway did not answer at all.
ErrorList errorsOf(const std::shared_ptr<AuthResponse>& response) {
    if (!response || response->errors().empty()) return std::nullopt;
    return response->errors();
}

// A null response counts as kOnlineResultNone, the same as no answer. Callers rely on this: any
// other code proves that the response can be dereferenced.
std::int32_t resultCodeOf(const std::shared_ptr<AuthResponse>& response) {
    return response ? response->onlineResultCode() : kOnlineResultNone;
}

// A close's amount: the leading digits as a number, 0 when there are none.
std::int64_t leadingInteger(const OptionalText& text) {
    // Text such as " -12.5" gives -12: the spaces are skipped, the sign is noted, and reading
    // stops at the point.
    if (!text) return 0;
    std::size_t i = 0;
    while (i < text->size() && std::isspace(static_cast<unsigned char>((*text)[i]))) ++i;
    bool negative = false;
    // The index moves past the sign in the same expression that tests it, so the digit loop starts
    // on the next character.
    if (i < text->size() && ((*text)[i] == '-' || (*text)[i] == '+')) negative = (*text)[i++] == '-';
    std::int64_t value = 0;
    for (; i < text->size() && std::isdigit(static_cast<unsigned char>((*text)[i])); ++i) {
        // Stops before the next step could overflow. The limit is 922337203685477579, and ten
        // times that plus 9 is 9223372036854775799, which still fits. The digits read so far are
        // kept, so a huge number never comes out as zero.
        if (value > (INT64_MAX - 9) / 10) break;
        value = value * 10 + ((*text)[i] - '0');
    }
    return negative ? -value : value;
}

// Plain functions with one common signature, so that their addresses can sit in the constant table
// below.
std::shared_ptr<PinPad> makeOrvik() { return std::make_shared<OrvikPinPad>(); }
std::shared_ptr<PinPad> makePosMate() { return PosMate21x::make(); }
std::shared_ptr<PinPad> makeBluepad50() { return Bluepad50::make(); }

// The driver of each family, in the order of the family table: a family added there without its
// driver here does not build.
constexpr std::shared_ptr<PinPad> (*kPinPadMakers[])() = {&makeOrvik, &makePosMate, &makeBluepad50};
// The assert compares only the number of entries. The order has to be kept by hand, since
// makePinPad() uses the family's enum value as the index, and two swapped entries would build the
// wrong driver.
static_assert(std::size(kPinPadMakers) == kPinPadFamilyCount, "one driver maker per PIN-pad family");

// A name with no row in the family table gives nullopt, which the connect and check functions turn
// into kErrorPinPadModelUnsupported.
std::optional<PinPadFamily> familyOf(const OptionalText& name) {
    if (const PinPadFamilyRow* row = PinPadUtils::familyOf(name)) return row->family;
    return std::nullopt;
}

std::shared_ptr<PinPad> makePinPad(PinPadFamily family) {
    TilloraImpl::PinPadMaker maker;
    {
        // The maker is copied under the lock and called after it is released, so a maker may
        // itself call setPinPadMaker() without a deadlock.
        std::lock_guard lock(makerMutex());
        maker = makerSlot();
    }
    // An installed maker takes over for all families. If it returns null, the built-in table is
    // not tried and the caller reports an unsupported model.
    if (maker) return maker(family);
    return kPinPadMakers[static_cast<std::size_t>(family)]();
}

}  // namespace

// --- construction ---

void TilloraImpl::setPinPadMaker(PinPadMaker maker) {
    // The setting applies to the whole process and to drivers made from now on; a driver that
    // exists already stays. Passing an empty function brings the built-in drivers back.
    std::lock_guard lock(makerMutex());
    makerSlot() = std::move(maker);
}

// Opens the store, then the configuration, then the update schedule, and only then builds an
// engine. When a later step fails, the earlier ones are disposed of again, so a retry does not
// meet a half-started library. A step added here needs its own undo in the failure branches after
// it.
std::shared_ptr<TilloraImpl> TilloraImpl::initWithPasswordError(const OptionalText& password, Error* error) {
    if (!SQLiteHelper::initialiseWithPasswordError(password, error)) return nullptr;
    if (!TilloraPropertiesImpl::initialise(error)) {
        SQLiteHelper::dispose();
        return nullptr;
    }
    if (!TmsUpdateProperty::initialise(error)) {
        SQLiteHelper::dispose();
        TilloraPropertiesImpl::dispose();
        return nullptr;
    }
    return create();
}

// Construction takes two steps because start() calls weak_from_this(), which gives an empty
// pointer until a shared_ptr owns the object. Starting from the constructor would leave the
// callback thread with no engine to deliver through.
std::shared_ptr<TilloraImpl> TilloraImpl::create() {
    std::shared_ptr<TilloraImpl> engine(new TilloraImpl());
    engine->start();
    return engine;
}

void TilloraImpl::start() {
    auto snapshot = TilloraPropertiesImpl::init();
    // The snapshot must be in place before the next call, because configureVureDuduXml() reads it
    // back through properties() and dereferences it.
    setProperties(snapshot);
    configureVureDuduXml();
    {
        std::lock_guard lock(mutex_);
        offlineManager_ = OfflineManager::
            initWithBaseRequestQueueIntervalUpperRequestQueueIntervalRandomProcessQueueInterval(
                snapshot->getRequestQueueMinimumTimeInterval(),
                snapshot->getRequestQueueMaximumTimeInterval(),
                snapshot->getRequestQueueRandomTimeInterval());
    }
    // The device-event reporter follows the configuration the engine runs on.
    if (snapshot->pciP2PESupported()) P2peEventManager::initialise(snapshot);
    // The thread gets its own reference to the queue but only a weak one to the engine. With a
    // strong reference the engine would never reach its destructor, which is where the thread is
    // told to stop.
    callbackThread_ = std::thread(&TilloraImpl::runCallbackThread, callbacks_, weak_from_this());
}

// The thread is stopped first, so no delivery runs while the rest is taken down. It must also be
// joined or detached by then, as destroying a joinable std::thread ends the program.
TilloraImpl::~TilloraImpl() {
    stopCallbacksThread();
    disposeOfflineManager();
}

// These options are set through static calls on CEXClient and do not belong to one engine. The
// timeouts are taken from the current snapshot, and a later setProperties() does not send them
// again, so call this after a change that must reach the client.
void TilloraImpl::configureVureDuduXml() {
    const auto snapshot = properties();
    CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsTransferMode, true);
    CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsReliablityMode, true);
    CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsOperationHeadTimeout,
                                    snapshot->getOperationHeadTimeout());
    CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsOperationPostTimeout,
                                    snapshot->getOperationPostTimeout());
    CEXClient::setConfigOptionValue(VureDuduXmlConfigOptionsTransferModePullIntervalTimeout,
                                    snapshot->getTransferModePullIntervalTimeout());
}

// Closes the driver but leaves it in pinpad_, so later calls still find a driver and have to ask
// whether it is connected.
void TilloraImpl::closePinpad() {
    if (auto driver = pinpad()) driver->close();
}

void TilloraImpl::disposeOfflineManager() {
    std::shared_ptr<OfflineManager> manager;
    {
        // Only the pointer is copied under the lock. dispose() runs outside it, so work that ends
        // during disposal can still take mutex_.
        std::lock_guard lock(mutex_);
        manager = offlineManager_;
    }
    if (manager) manager->dispose();
}

// The delegate goes to the engine and to the driver in use, which keeps its own. A driver made
// later receives it in connectToPinPadError().
void TilloraImpl::setDelegate(std::weak_ptr<TilloraDelegate> delegate) {
    std::shared_ptr<PinPad> driver;
    {
        std::lock_guard lock(mutex_);
        delegate_ = delegate;
        driver = pinpad_;
    }
    if (driver) driver->setDelegate(std::move(delegate));
}

// Returns a strong reference, so the host's object cannot vanish in the middle of a call. Null
// means that the host never set a delegate or has released it.
std::shared_ptr<TilloraDelegate> TilloraImpl::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

std::int32_t TilloraImpl::isGratuityEnabled() const {
    return TilloraLocalProperties::sharedInstance().tippingEnabled();
}

// The configuration sets which modes are allowed, and the choice is kept in the local properties.
// If the configuration allows 1, modes 0 and 1 are accepted, 2 fails with
// kErrorGratuityEndOfDayNotAllowed and 3 with kErrorGratuityBothNotAllowed. If it allows 3, each
// of them is accepted.
bool TilloraImpl::setGratuityEnabledConfigurationError(std::int32_t mode, Error* error) {
    const auto allowed = properties()->isGratuitySupportAvailable();
    if (allowed == 3 || mode == 0 || mode == allowed) {
        TilloraLocalProperties::sharedInstance().setTippingEnabled(mode);
        return true;
    }
    if (mode == 1) engine_detail::fail(error, kErrorGratuityOnDeviceNotAllowed);
    if (mode == 2) engine_detail::fail(error, kErrorGratuityEndOfDayNotAllowed);
    if (mode == 3) engine_detail::fail(error, kErrorGratuityBothNotAllowed);
    return false;
}

// Returns a shared reference to the present snapshot. Work that keeps it goes on with the same
// object even if setProperties() installs another one meanwhile, so take it once per operation
// instead of calling this repeatedly.
TilloraImpl::Properties TilloraImpl::properties() const {
    std::lock_guard lock(mutex_);
    return properties_;
}

void TilloraImpl::setProperties(Properties properties) {
    std::lock_guard lock(mutex_);
    properties_ = std::move(properties);
}

// The returned reference keeps the driver alive after a reconnect has put another one in its
// place.
std::shared_ptr<PinPad> TilloraImpl::pinpad() const {
    std::lock_guard lock(mutex_);
    return pinpad_;
}

void TilloraImpl::setPinpad(std::shared_ptr<PinPad> pinpad) {
    std::lock_guard lock(mutex_);
    pinpad_ = std::move(pinpad);
}

std::shared_ptr<OfflineManager> TilloraImpl::offlineManager() const {
    std::lock_guard lock(mutex_);
    return offlineManager_;
}

// Returned by value, since a reference would be read after the lock is gone and could clash with
// setApplicationIdentifier().
std::string TilloraImpl::applicationIdentifier() const {
    std::lock_guard lock(mutex_);
    return applicationIdentifier_;
}

void TilloraImpl::setApplicationIdentifier(std::string identifier) {
    std::lock_guard lock(mutex_);
    applicationIdentifier_ = std::move(identifier);
}

// The queued job holds a strong reference, so the engine outlives all work it has posted, and jobs
// can use it without a check. This needs an engine owned by a shared_ptr, which create() provides.
void TilloraImpl::post(std::function<void(TilloraImpl&)> work) {
    vplatform::GlobalQueue::shared()->post(
        [self = shared_from_this(), work = std::move(work)] { work(*self); });
}

// --- callback thread ---

void TilloraImpl::addCallback(std::shared_ptr<DelegateCallback> callback) {
    // A null entry is refused here because the delivery thread dereferences whatever it takes from
    // the queue.
    if (!callback) return;
    {
        // The queue has its own mutex, apart from mutex_, so a prompt can be added while engine
        // state is in use elsewhere.
        std::lock_guard lock(callbacks_->mutex);
        callbacks_->delegateCallbacks.push_back(std::move(callback));
    }
    // Signalled after the lock is released, so the woken thread does not have to wait for it
    // straight away.
    callbacks_->condition.notify_one();
}

void TilloraImpl::stopCallbacksThread() {
    {
        std::lock_guard lock(callbacks_->mutex);
        // Changed under the queue's mutex. Otherwise the thread could test the old value, miss the
        // signal and sleep on without end.
        callbacks_->callbackThreadNeeded = false;
    }
    callbacks_->condition.notify_all();
    // Once stopped, nothing more reaches the host: wait out a delivery in progress. A host that stops
    // the engine from inside a delivery cannot be waited for; its thread ends on its own.
    std::lock_guard lock(joinMutex_);
    // A second stop finds the thread already joined or detached and returns, so the destructor may
    // follow an explicit stop. The join mutex makes a second caller wait for the first, because
    // two threads must not join the same one.
    if (!callbackThread_.joinable()) return;
    // A thread that joins itself would deadlock. This happens when the host stops the engine from
    // a callback, or when the delivery thread drops the last reference to the engine.
    if (callbackThread_.get_id() == std::this_thread::get_id())
        callbackThread_.detach();
    else
        callbackThread_.join();
}

// Takes one callback at a time, in the order they were added, until it is told to stop. It is
// static because the engine may be destroyed while the loop is still running.
void TilloraImpl::runCallbackThread(const std::shared_ptr<CallbackQueue>& queue,
                                    std::weak_ptr<TilloraImpl> engine) {
    for (;;) {
        std::shared_ptr<DelegateCallback> next;
        {
            std::unique_lock lock(queue->mutex);
            queue->condition.wait(
                lock, [&] { return !queue->callbackThreadNeeded || !queue->delegateCallbacks.empty(); });
            // The stop flag is tested before the queue is read, so entries still waiting at that
            // moment are dropped and not delivered.
            if (!queue->callbackThreadNeeded) return;
            // The entry leaves the queue under the lock but is delivered after the lock is gone,
            // so a host may cause new callbacks from inside a delivery.
            next = std::move(queue->delegateCallbacks.front());
            queue->delegateCallbacks.pop_front();
        }
        // The engine is held for one delivery only. If it has gone, the entry is discarded. If
        // this turns out to be the last reference, the destructor runs here, sets the stop flag,
        // and the next pass ends the loop.
        if (auto owner = engine.lock()) owner->carryOutCallback(*next);
    }
}

// Turns a queued record into the matching host call. The static casts are not checked at run time,
// so a callback's type value must always agree with its class. A new kind needs a case here.
void TilloraImpl::carryOutCallback(const DelegateCallback& callback) {
    // Looked up at delivery and not when the callback was queued, so a delegate set in between
    // gets the call. Without a host the callback is dropped.
    const auto host = delegate();
    if (!host) return;
    switch (callback.callbackType()) {
        case DelegateCallbackTypeProcessUpdate:
            host->processUpdated(static_cast<const ProcessUpdateCallback&>(callback).processUpdate());
            break;
        case DelegateCallbackTypeVoiceReferral: {
            const auto& c = static_cast<const VoiceReferralCallback&>(callback);
            host->voiceReferralPhoneNumberOperatorPinRequired(c.notifyResult(), c.phoneNumber(),
                                                              c.operatorPinRequired());
            break;
        }
        // The braces give this case its own scope, without which the variable could not be
        // declared inside the switch.
        case DelegateCallbackTypeSignature: {
            const auto& c = static_cast<const SignatureCallback&>(callback);
            host->verifySignatureSignatureCaptureSupportedOperatorPinRequiredReceiptData(
                c.notifyResult(), c.signatureCaptureSupported(), c.operatorPinRequired(),
                c.signatureReceiptData());
            break;
        }
        // Identity checks and forced acceptance share the class OperatorPinCallback, so only the
        // type value tells which host method is meant.
        case DelegateCallbackTypeIdVerification:
            host->verifyIdOperatorPinRequired(
                static_cast<const OperatorPinCallback&>(callback).operatorPinRequired());
            break;
        case DelegateCallbackTypeForcedAcceptance:
            host->forceAcceptanceOperatorPinRequired(
                static_cast<const OperatorPinCallback&>(callback).operatorPinRequired());
            break;
        case DelegateCallbackTypePartialApproval: {
            const auto& c = static_cast<const PartialApprovalCallback&>(callback);
            host->confirmPartialApprovalAmountPartiallyApprovedOperatorPinRequired(
                c.partiallyApprovedAmount(), c.operatorPinRequired());
            break;
        }
        case DelegateCallbackTypeTransactionResult: {
            const auto& c = static_cast<const TransactionResultCallback&>(callback);
            host->standaloneTransactionCompletedTransactionErrorCodes(c.standaloneTransactionResult(),
                                                                      c.transactionErrorCodes());
            break;
        }
        case DelegateCallbackTypeCardDetails: {
            const auto& c = static_cast<const CardDetailsCallback&>(callback);
            host->cardDetailsMaskedTrack2ExpiryDateSuccessCardDetailsErrorCodes(
                c.maskedPan(), c.maskedTrack2(), c.expiryDate(), c.success(), c.cardDetailsErrorCodes());
            break;
        }
        case DelegateCallbackTypeDeferredAuthorization: {
            const auto& c = static_cast<const DeferredAuthorizationCallback&>(callback);
            host->deferredAuthorizationOperatorPinRequiredOnlinePinPresent(c.operatorPinRequired(),
                                                                           c.onlinePinPresent());
            break;
        }
        // A type with no case is skipped, and the thread goes on to the next entry.
        default:
            break;
    }
}

// --- shared checks ---

bool TilloraImpl::performTmsChecksError(Error* error) const {
    // The tests run in a fixed order, and the first failure decides the error. A terminal that is
    // disabled and also needs an application update reports the update.
    const auto schedule = TmsUpdateProperty::init();
    if (schedule.isApplicationUpdateRequired()) {
        engine_detail::fail(error, kErrorApplicationUpdateRequired);
        return false;
    }
    if (schedule.isConfigUpdateCritical() || schedule.isStatusUpdateCritical()) {
        engine_detail::fail(error, kErrorTmsUpdateCritical);
        return false;
    }
    if (!schedule.isTerminalEnabled()) {
        engine_detail::fail(error, kErrorTerminalDisabled);
        return false;
    }
    return true;
}

bool TilloraImpl::performCurrencyChecksError(std::string_view paymentMethod, Error* error) const {
    // Asks TilloraPropertiesImpl for a snapshot instead of using the engine's own, which may have
    // been taken before the host last chose a currency.
    const auto snapshot = TilloraPropertiesImpl::init();
    const auto currency = snapshot->currency();
    if (!currency) {
        engine_detail::fail(error, kErrorNoCurrencySelected);
        return false;
    }
    const auto available = snapshot->availableCurrencies();
    if (available) {
        const auto it = available->find(std::string(paymentMethod));
        if (it != available->end()) {
            for (const auto& offered : it->second)
                if (offered && offered->charCode() == currency->charCode()) return true;
        }
    }
    // Reached when there is no list at all, when the payment method is not in it, or when no
    // currency under that method matches. The host sees the same error for all three.
    engine_detail::fail(error, kErrorCurrencyNotOffered);
    return false;
}

// When the configuration asks for no PIN on refunds, the call succeeds whatever was passed.
// methodName goes to the validation so that it can name the operation concerned.
bool TilloraImpl::checkOperatorPin(const OptionalText& operatorPin, std::string_view methodName,
                                   Error* error) const {
    const auto snapshot = properties();
    if (!snapshot->isOperatorPinRequiredForRefunds()) return true;
    Utils::validateOperatorPinMethodName(operatorPin, methodName);
    if (snapshot->operatorPin() == operatorPin) return true;
    // A wrong PIN costs the caller three seconds, which slows repeated tries. The calling thread
    // is blocked meanwhile, so mutex_ must not be held when this method is called.
    pauseSeconds(3.0);
    engine_detail::fail(error, kErrorWrongOperatorPin);
    return false;
}

// A driver that exists but is not connected is treated like none, so callers need only one null
// test.
std::shared_ptr<PinPad> TilloraImpl::connectedPinpad() const {
    auto driver = pinpad();
    return driver && driver->isConnected() ? driver : nullptr;
}

// --- card transactions and refunds ---

bool TilloraImpl::processSaleTransactionReferenceAmountTypeError(const OptionalText& amount,
                                                                 const OptionalText& reference,
                                                                 std::int64_t amountType, Error* error) {
    // The state is tested before anything else, so a second request cannot disturb a transaction
    // already in progress.
    if (TilloraStatus::getState() != TilloraStateIdle) {
        engine_detail::fail(error, kErrorLibraryBusy);
        return false;
    }
    if (!performTmsChecksError(error) || !performCurrencyChecksError(kTLRPaymentMethodCard, error))
        return false;
    // This must come before the amount is used: the conversion further down dereferences the text
    // and expects it to hold a number.
    if (!Utils::performAmountChecksCheckMinimumError(amount, true, error)) return false;
    Utils::performReferenceChecks(reference);
    const auto driver = connectedPinpad();
    if (!driver) {
        engine_detail::fail(error, kErrorPinPadNotConnected);
        return false;
    }
    // The driver and the engine are given the same snapshot, so the whole transaction runs on one
    // configuration.
    auto snapshot = TilloraPropertiesImpl::init();
    setProperties(snapshot);
    // The driver takes 1 for a sale and 2 for a refund. Stored transaction records use 0 and 1
    // instead, so the two sets of values must not be mixed.
    driver->processTransactionReferenceTransactionTypeAmountTypeProperties(std::stoll(*amount), reference, 1,
                                                                           amountType, snapshot);
    return true;
}

bool TilloraImpl::processRefundTransactionReferenceAmountTypeOperatorPinError(const OptionalText& amount,
                                                                              const OptionalText& reference,
                                                                              std::int64_t amountType,
                                                                              const OptionalText& operatorPin,
                                                                              Error* error) {
    if (TilloraStatus::getState() != TilloraStateIdle) {
        engine_detail::fail(error, kErrorLibraryBusy);
        return false;
    }
    if (!performTmsChecksError(error)) return false;
    // Refunds without an original transaction need their own permission in the configuration.
    // Linked refunds are governed by a separate setting.
    if (!properties()->areStandaloneRefundsSupported()) {
        engine_detail::fail(error, kErrorStandaloneRefundsNotSupported);
        return false;
    }
    if (!performCurrencyChecksError(kTLRPaymentMethodCard, error)) return false;
    if (!Utils::performAmountChecksCheckMinimumError(amount, true, error)) return false;
    Utils::performReferenceChecks(reference);
    const auto driver = connectedPinpad();
    if (!driver) {
        engine_detail::fail(error, kErrorPinPadNotConnected);
        return false;
    }
    // The PIN comes last, so the three-second pause can only follow a request that passed all
    // other checks.
    if (!checkOperatorPin(operatorPin, "processRefundTransaction", error)) return false;
    auto snapshot = TilloraPropertiesImpl::init();
    setProperties(snapshot);
    driver->processTransactionReferenceTransactionTypeAmountTypeProperties(std::stoll(*amount), reference, 2,
                                                                           amountType, snapshot);
    return true;
}

bool TilloraImpl::refundLastCompletedTransactionReferenceOperatorPinError(const OptionalText& amount,
                                                                          const OptionalText& reference,
                                                                          const OptionalText& operatorPin,
                                                                          Error* error) {
    auto last = properties()->lastCompletedTransactionDetails();
    if (!last) {
        engine_detail::fail(error, kErrorNoCompletedTransaction);
        return false;
    }
    // In a remembered transaction, type 1 marks a refund. A refund of a refund is treated as a
    // mistake in the calling code, so it raises instead of filling in error.
    if (last->transactionType() == 1)
        throw TilloraException(std::string(NSInvalidArgumentException),
                               "Cannot Refund a previously refunded transaction!");
    // Process types 4 and 5 are cash and cheque, the values that cashCheque() passes on. These
    // have no card to refund to.
    if (last->processType() == 4 || last->processType() == 5)
        throw TilloraException(std::string(NSInvalidArgumentException),
                               "Transaction may not be Cash or Cheque.");
    if (!checkOperatorPin(operatorPin, "refundLastCompletedTransaction", error)) return false;
    // The remembered record goes along, so that the background job can test whether the
    // transaction was approved and committed.
    return refundTransactionWithReferenceReferenceAmountMaskPanTransactionDetailsError(
        last->vureDuduReference(), reference, amount, last->getFullMaskPan(), last, error);
}

bool TilloraImpl::refundTransactionWithVureDuduReferenceReferenceMaskPanAmountOperatorPinError(
    const OptionalText& vureDuduReference, const OptionalText& reference, const OptionalText& maskPan,
    const OptionalText& amount, const OptionalText& operatorPin, Error* error) {
    if (!checkOperatorPin(operatorPin, "refundTransactionWithVureDuduReference", error)) return false;
    // There is no stored record for a reference given by the host, hence the null. The background
    // job then skips its tests on the original's state and leaves that decision to the gateway.
    return refundTransactionWithReferenceReferenceAmountMaskPanTransactionDetailsError(
        vureDuduReference, reference, amount, maskPan, nullptr, error);
}

// The common end of both linked refund paths. It does not check the operator PIN, so a new caller
// has to call checkOperatorPin() first, as the two above do.
bool TilloraImpl::refundTransactionWithReferenceReferenceAmountMaskPanTransactionDetailsError(
    const OptionalText& vureDuduReference, const OptionalText& reference, const OptionalText& amount,
    const OptionalText& maskPan, std::shared_ptr<TransactionDetails> details, Error* error) {
    if (!performTmsChecksError(error)) return false;
    if (!vureDuduReference)
        throw TilloraException(std::string(NSInvalidArgumentException), "VureDudu reference may not be nil.");
    if (!Utils::performAmountChecksCheckMinimumError(amount, true, error)) return false;
    Utils::performReferenceChecks(reference);
    if (!properties()->areLinkedRefundsSupported()) {
        engine_detail::fail(error, kErrorLinkedRefundsNotSupported);
        return false;
    }
    // The values are copied into the job because the caller's references may be gone by the time
    // it runs. The reference is known to be present here, which makes the dereference valid.
    post([ref = *vureDuduReference, reference, amount, maskPan, details](TilloraImpl& engine) {
        engine.runLinkedRefund(ref, reference, amount, maskPan, details);
    });
    return true;
}

void TilloraImpl::runLinkedRefund(std::string vureDuduReference, OptionalText reference, OptionalText amount,
                                  OptionalText maskPan, std::shared_ptr<TransactionDetails> details) {
    // The host is looked up when there is something to report, so a delegate that was replaced
    // while the gateway was working is respected.
    auto report = [this](std::shared_ptr<TransactionResult> result, const ErrorList& errors) {
        if (auto host = delegate()) host->refundCompletedTransactionErrorCodes(std::move(result), errors);
    };
    auto snapshot = properties();
    // The previous linked refund is forgotten before anything can fail, so that it is not taken
    // for the outcome of this one.
    snapshot->setLastLinkedRefundTransactionDetails(nullptr);
    const VureDuduXml gateway(snapshot);
    // Pending voids for the same transaction go first. On failure that method has already told the
    // host, so reporting again here would give two answers to one refund.
    if (!processLinkedRefundRecoveryVoidsVureDuduXml(vureDuduReference, gateway)) return;
    if (details) {
        long code = 0;
        // Only an approved or partly approved transaction that is committed may be refunded. The
        // void state is tested before the general one, so an approved transaction that was voided
        // gives kErrorAlreadyVoided and not the vaguer kErrorRefundedTransactionState.
        if (details->result() != kTransactionResultApproved &&
            details->result() != kTransactionResultPartiallyApproved)
            code = kErrorRefundedTransactionNotApproved;
        else if (details->state() == kTransactionStateVoid)
            code = kErrorAlreadyVoided;
        else if (details->state() != kTransactionStateCommitted)
            code = kErrorRefundedTransactionState;
        if (code != 0) {
            report(nullptr, std::vector<vplatform::Error>{tilloraError(code)});
            return;
        }
    }
    snapshot = TilloraPropertiesImpl::init();
    setProperties(snapshot);
    // Read before the request is sent, so it marks the start of the refund and not the arrival of
    // the answer.
    const auto now = std::chrono::system_clock::now();
    // An empty reference is sent as an absent one, so the gateway does not receive an empty field.
    const auto response = gateway.performRefundOnVureDuduReferenceReferenceAmount(
        vureDuduReference, reference && !reference->empty() ? reference : std::nullopt, amount);
    const auto code = resultCodeOf(response);
    // Both approvals and declines are recorded and get a receipt, provided that the gateway
    // returned a reference. The code is compared first, which rules out a null response before it
    // is dereferenced.
    if ((code == kOnlineResultDeclined || code == kOnlineResultApproved) && response->vureDuduReference()) {
        const bool approved = code == kOnlineResultApproved;
        // Uses the currency named by the gateway and falls back to the configured one when the
        // answer has none.
        auto currency = response->currency() ? response->currency() : snapshot->currency();
        // An approval is stored with 0 and 1 in the two status positions, a decline with 2 and 2.
        // The process type is copied from the original when it is known and is otherwise 6. The 1
        // after it marks the record as a refund.
        auto record = std::make_shared<TransactionDetails>(
            amount, currency, response->authCode(), response->vureDuduReference(), response->getPan(),
            response->getIssueNumber(), response->getCardScheme(),
            TransactionUtils::getDateTimeLocalDate(response, now), 0, false, false, std::nullopt,
            approved ? 0 : 2, approved ? 1 : 2, details ? details->processType() : 6, 1, std::nullopt);
        record->setTerminalIdentifier(snapshot->vureDuduTerminalId());
        // The masked number comes from the original transaction or the host, not from this
        // response.
        record->setMaskPan(maskPan);
        snapshot->setLastLinkedRefundTransactionDetails(record);
        auto receipt = ReceiptData::getLinkedRefundReceiptDataWithTransactionDetails(record);
        auto result = std::make_shared<TransactionResult>(
            approved ? kTransactionResultApproved : kTransactionResultDeclined, response->vureDuduReference(),
            amount, TransactionUtils::getDateTimeLocalDate(response, now),
            TransactionUtils::getDateTimeUTC(response), receipt, currency);
        report(result, errorsOf(response));
        return;
    }
    // Reached when there was no approval or decline, or no reference with it. The host gets a null
    // result, and the errors may be absent too.
    report(nullptr, errorsOf(response));
}

// Sends the stored recovery voids for a transaction before that transaction is refunded. It
// returns true when each stored record got an answer, or when there were none. On false the host
// has been told, and the caller must stop.
bool TilloraImpl::processLinkedRefundRecoveryVoidsVureDuduXml(const std::string& vureDuduReference,
                                                              const VureDuduXml& vureDuduXml) {
    // The storage error is received separately, so a list that comes back together with an error
    // is still treated as a failure.
    std::optional<vplatform::Error> storeError;
    const auto records = SQLiteHelper::init().getLinkedTransactionRecordsRequestTypeError(
        vureDuduReference, TLROfflineRequestTypeRecoveryVoid, &storeError);
    if (!records || storeError) {
        vplatform::log(vplatform::LogLevel::Error, engine_detail::kLogTag,
                       "Failed to retrieve linked transactions");
        // The host waits for one answer per accepted refund: it gets the storage error.
        if (auto host = delegate())
            host->refundCompletedTransactionErrorCodes(
                nullptr,
                std::vector<vplatform::Error>{storeError ? *storeError : tilloraError(kErrorStorageRead)});
        return false;
    }
    for (const auto& record : *records) {
        const auto response = vureDuduXml.performStoredTransactionRequest(record);
        const auto code = resultCodeOf(response);
        // An approved void is finished and its record is removed, so that it is not sent again. A
        // failed removal does not hold up the refund. After a decline the record stays in the
        // store and the loop goes on.
        if (code == kOnlineResultApproved) {
            std::optional<vplatform::Error> ignored;
            SQLiteHelper::init().deleteTransactionRecordError(record, &ignored);
        } else if (code == kOnlineResultNone) {
            // Without an answer it is unknown whether the void took effect. Refunding now could
            // return the money twice, so the refund is given up with a communication error.
            if (auto host = delegate())
                host->refundCompletedTransactionErrorCodes(
                    nullptr, std::vector<vplatform::Error>{tilloraError(kErrorCommunication)});
            return false;
        }
    }
    return true;
}

// --- cash, cheque, close, void and test ---

bool TilloraImpl::performCashChequeTransactionChecksReferenceError(const OptionalText& amount,
                                                                   const OptionalText& reference, bool cheque,
                                                                   Error* error) {
    // The terminal, amount and reference are tested first, then whether the payment type is
    // allowed, and last the currency offered for that type. The first failure decides which error
    // is reported.
    if (!performTmsChecksError(error)) return false;
    if (!Utils::performAmountChecksCheckMinimumError(amount, true, error)) return false;
    Utils::performReferenceChecks(reference);
    const auto snapshot = properties();
    if (!cheque && !snapshot->areCashTransactionsSupported()) {
        engine_detail::fail(error, kErrorCashNotSupported);
        return false;
    }
    if (cheque && !snapshot->areChequeTransactionsSupported()) {
        engine_detail::fail(error, kErrorChequeNotSupported);
        return false;
    }
    return performCurrencyChecksError(cheque ? kTLRPaymentMethodCheque : kTLRPaymentMethodCash, error);
}

// The four public cash and cheque operations differ only in the arguments they give here.
// Transaction type 0 is a sale and 1 a refund.
bool TilloraImpl::cashCheque(const OptionalText& amount, const OptionalText& reference,
                             const OptionalText* operatorPin, bool cheque, std::int32_t transactionType,
                             Error* error) {
    if (!performCashChequeTransactionChecksReferenceError(amount, reference, cheque, error)) return false;
    // The pointer tells two cases apart. Sales pass null and skip the check, while refunds pass
    // the address of the host's value, so that a PIN the host left out is still checked.
    if (operatorPin &&
        !checkOperatorPin(*operatorPin,
                          cheque ? "processChequeRefundTransaction" : "processCashRefundTransaction", error))
        return false;
    processCashChequeTransactionReferenceProcessTypeTransactionType(amount, reference, cheque ? 5 : 4,
                                                                    transactionType);
    return true;
}

bool TilloraImpl::processCashTransactionReferenceError(const OptionalText& amount,
                                                       const OptionalText& reference, Error* error) {
    // Null for the PIN, false for cash and 0 for a sale.
    return cashCheque(amount, reference, nullptr, false, 0, error);
}

bool TilloraImpl::processChequeTransactionReferenceError(const OptionalText& amount,
                                                         const OptionalText& reference, Error* error) {
    return cashCheque(amount, reference, nullptr, true, 0, error);
}

bool TilloraImpl::processCashRefundTransactionReferenceOperatorPinError(const OptionalText& amount,
                                                                        const OptionalText& reference,
                                                                        const OptionalText& operatorPin,
                                                                        Error* error) {
    // The address of the PIN is passed even if the host gave none, and this is what turns the
    // check on.
    return cashCheque(amount, reference, &operatorPin, false, 1, error);
}

bool TilloraImpl::processChequeRefundTransactionReferenceOperatorPinError(const OptionalText& amount,
                                                                          const OptionalText& reference,
                                                                          const OptionalText& operatorPin,
                                                                          Error* error) {
    return cashCheque(amount, reference, &operatorPin, true, 1, error);
}

void TilloraImpl::processCashChequeTransactionReferenceProcessTypeTransactionType(
    const OptionalText& amount, const OptionalText& reference, std::int32_t processType,
    std::int32_t transactionType) {
    post([amount, reference, processType, transactionType](TilloraImpl& engine) {
        // Cash and cheque results have separate host methods, and process type 5 selects the
        // cheque one. Capturing the engine by reference is enough, because post() keeps it alive
        // until the job ends.
        auto report = [&engine, processType](std::shared_ptr<TransactionResult> result,
                                             const ErrorList& errors) {
            const auto host = engine.delegate();
            if (!host) return;
            if (processType == 5)
                host->chequeTransactionCompletedTransactionErrorCodes(std::move(result), errors);
            else
                host->cashTransactionCompletedTransactionErrorCodes(std::move(result), errors);
        };
        // Cleared at the start, so that a failed attempt does not leave the earlier transaction
        // standing as the last completed one.
        engine.properties()->setLastCompletedTransactionDetails(nullptr);
        auto snapshot = TilloraPropertiesImpl::init();
        engine.setProperties(snapshot);
        const VureDuduXml gateway(snapshot);
        const OptionalText sentReference = reference && !reference->empty() ? reference : std::nullopt;
        std::optional<vplatform::Error> buildError;
        const auto xml =
            gateway.generateCashChequeRequestXMLWithAmountReferenceProcessTypeTransactionTypeError(
                amount, sentReference, processType, transactionType, &buildError);
        // An empty request text is the sign that building it failed. The build error's code is
        // passed on if there is one, and otherwise kErrorRequestNotMade.
        if (xml.empty()) {
            report(nullptr, std::vector<vplatform::Error>{
                                tilloraError(buildError ? buildError->code : kErrorRequestNotMade)});
            return;
        }
        const auto response = gateway.performRequestWithRequestXml(xml);
        const auto now = std::chrono::system_clock::now();
        const auto code = resultCodeOf(response);
        bool offline = false;
        // Going offline needs three things: no answer from the gateway, a configuration that
        // permits it, and storage that accepts the amount. A decline is an answer, so it is never
        // turned into an offline approval.
        if (code == kOnlineResultNone && snapshot->isOfflineProcessingSupported()) {
            std::optional<vplatform::Error> storeError;
            offline = OfflineUtils::isStorageAvailableForAmountError(*amount, &storeError) && !storeError;
        }
        // In the offline case the response may be null, so the code in this branch must test the
        // offline flag before it reads anything from the response.
        if (code == kOnlineResultApproved || offline) {
            const OptionalText vureDuduReference = offline ? std::nullopt : response->vureDuduReference();
            auto record = std::make_shared<TransactionDetails>(
                amount, snapshot->currency(), std::nullopt, vureDuduReference, std::nullopt, std::nullopt,
                std::nullopt, TransactionUtils::getDateTimeLocalDate(offline ? nullptr : response, now), 0,
                false, false, std::nullopt, 0, 1, processType, transactionType, std::nullopt);
            record->setTerminalIdentifier(snapshot->vureDuduTerminalId());
            // Set before the record is stored, and so taken back below if storing fails.
            snapshot->setLastCompletedTransactionDetails(record);
            auto receipt = ReceiptData::getReceiptDataWithTransactionDetails(record);
            if (offline) {
                // Keeps the same request text that was sent, together with the server address and
                // timeout of this snapshot. The stored type follows the transaction type: 0
                // becomes a sale and 1 a refund.
                const OfflineTransactionRecord stored(
                    xml, StoredDate::storedForm(vplatform::wallClockNow()),
                    snapshot->serverUrl().value_or(""), snapshot->serverTimeout(), *amount, "0",
                    reference.value_or(""), kOfflineRecordStatePending,
                    std::string(transactionType == 0 ? TLROfflineRequestTypeSale
                                                     : TLROfflineRequestTypeRefund),
                    0, std::string(TLROfflineTransactionScopePublic), std::nullopt);
                std::optional<vplatform::Error> storeError;
                SQLiteHelper::init().insertTransactionRecordError(stored, &storeError);
                // A payment that was neither answered nor stored must not be shown as approved.
                // The remembered transaction is cleared and the host gets the storage error.
                if (storeError) {
                    snapshot->setLastCompletedTransactionDetails(nullptr);
                    report(nullptr, std::vector<vplatform::Error>{*storeError});
                    return;
                }
            }
            // An offline payment is reported as approved, but without a gateway reference and
            // without a UTC time, since both would come from the response. That lets a host tell
            // it from an online approval.
            auto result = std::make_shared<TransactionResult>(
                kTransactionResultApproved, vureDuduReference, amount,
                TransactionUtils::getDateTimeLocalDate(offline ? nullptr : response, now),
                offline ? std::nullopt : TransactionUtils::getDateTimeUTC(response), receipt,
                snapshot->currency());
            report(result, std::nullopt);
            return;
        }
        // A decline gets a result with no receipt, and it is not remembered as a completed
        // transaction, because the record was cleared at the start.
        if (code == kOnlineResultDeclined) {
            auto result = std::make_shared<TransactionResult>(
                kTransactionResultDeclined, response->vureDuduReference(), amount,
                TransactionUtils::getDateTimeLocalDate(response, now),
                TransactionUtils::getDateTimeUTC(response), nullptr, snapshot->currency());
            report(result, errorsOf(response));
            return;
        }
        // Neither approved nor declined, and offline processing did not apply. The response may be
        // null here, which errorsOf() allows for.
        report(nullptr, errorsOf(response));
    });
}

bool TilloraImpl::closeTransactionAmountGratuityReferenceError(const OptionalText& vureDuduReference,
                                                               const OptionalText& amount,
                                                               const OptionalText& gratuity,
                                                               const OptionalText& reference, Error* error) {
    if (TilloraStatus::getState() != TilloraStateIdle) {
        engine_detail::fail(error, kErrorLibraryBusy);
        return false;
    }
    if (!performTmsChecksError(error)) return false;
    // Unlike a linked refund, which raises, a missing or empty reference is reported here through
    // error.
    if (!vureDuduReference || vureDuduReference->empty()) {
        engine_detail::fail(error, kErrorReferenceMissing);
        return false;
    }
    // A zero total voids, but only when both texts are amounts: a malformed one must not cost the
    // merchant a good authorisation.
    const bool gratuityGiven = gratuity && !gratuity->empty();
    // The minimum is left out of this test because zero has to count as valid here. A return value
    // of 0 means that no error was found.
    const bool amountValid = Utils::getErrorAmountChecksCheckMinimum(amount, false) == 0;
    const bool gratuityValid =
        !gratuityGiven || Utils::getErrorAmountChecksCheckMinimum(gratuity, false) == 0;
    // With amount "0" and no gratuity the sum is 0 and the transaction is voided. With "0" and a
    // gratuity of "150" the sum is 150, so the request goes on to the stricter checks below.
    if (amountValid && gratuityValid && leadingInteger(amount) + leadingInteger(gratuity) == 0) {
        voidTransaction(vureDuduReference);
        return true;
    }
    // From here on it is a real close, so the amount must now also meet the minimum. The gratuity
    // is checked without one, since a tip may be zero.
    if (!Utils::performAmountChecksCheckMinimumError(amount, true, error)) return false;
    if (gratuityGiven && !Utils::performAmountChecksCheckMinimumError(gratuity, false, error)) return false;
    Utils::performReferenceChecks(reference);
    post([vureDuduReference, amount, gratuity, reference, gratuityGiven](TilloraImpl& engine) {
        const VureDuduXml gateway(engine.properties());
        // The gateway is always given a gratuity, so one that was left out goes as "0".
        const auto response = gateway.performCloseTransactionAmountGratuityReference(
            vureDuduReference, amount, gratuityGiven ? gratuity : OptionalText("0"),
            reference && !reference->empty() ? reference : std::nullopt);
        const bool approved = resultCodeOf(response) == kOnlineResultApproved;
        // Errors are passed on only when the close was not approved, so a host never sees success
        // together with errors.
        engine.reportCloseTransaction(vureDuduReference, approved,
                                      approved ? std::nullopt : errorsOf(response));
    });
    return true;
}

// Closes and voids both report here, so a host that asked for a close gets one kind of answer
// whichever was carried out.
void TilloraImpl::reportCloseTransaction(const OptionalText& vureDuduReference, bool approved,
                                         const ErrorList& errors) {
    if (auto host = delegate())
        host->closeTransactionCompletedVureDuduReferenceCloseTransactionErrorCodes(approved,
                                                                                   vureDuduReference, errors);
}

// Runs in the background like a close. It does no checks of its own, so the caller must already
// have made sure that the reference is there and that a void is meant.
void TilloraImpl::voidTransaction(const OptionalText& vureDuduReference) {
    post([vureDuduReference](TilloraImpl& engine) {
        const VureDuduXml gateway(engine.properties());
        const auto response = gateway.performVoidOnVureDuduReferenceIccTagsExtendedPropertiesTrack2(
            vureDuduReference, {}, {}, std::nullopt);
        const bool approved = resultCodeOf(response) == kOnlineResultApproved;
        engine.reportCloseTransaction(vureDuduReference, approved,
                                      approved ? std::nullopt : errorsOf(response));
    });
}

void TilloraImpl::testCheck() {
    post([](TilloraImpl& engine) {
        // Uses a snapshot of its own and does not install it in the engine, so a test leaves the
        // configuration in use as it was.
        const VureDuduXml gateway(TilloraPropertiesImpl::init());
        const auto response = gateway.performTest();
        const bool approved = resultCodeOf(response) == kOnlineResultApproved;
        if (auto host = engine.delegate())
            host->testCheckCompleteTestCheckErrorCodes(approved,
                                                       approved ? std::nullopt : errorsOf(response));
    });
}

// --- PIN-pad connection and control ---

bool TilloraImpl::isPinPadConnected() const {
    auto driver = pinpad();
    return driver && driver->isConnected();
}

bool TilloraImpl::connectToPinPadError(std::weak_ptr<PinPadConnectionDelegate> connectionDelegate,
                                       Error* error) {
    if (TilloraStatus::getState() != TilloraStateIdle) {
        engine_detail::fail(error, kErrorLibraryBusy);
        return false;
    }
    // Refused here because going on would close the working connection and replace its driver.
    if (isPinPadConnected()) {
        engine_detail::fail(error, kErrorPinPadAlreadyConnected);
        return false;
    }
    // A PIN pad that still has to be checked may not be connected. pinPadCheckError() makes no
    // such test, so the check can be run to clear the way.
    if (TilloraLocalProperties::sharedInstance().pinPadCheckRequired()) {
        engine_detail::fail(error, kErrorPinPadCheckPending);
        return false;
    }
    if (!performTmsChecksError(error)) return false;
    const auto snapshot = properties();
    // The P2PE whitelist is checked by the driver against the serial number it reads from the PIN
    // pad at start-up: the stored one belongs to the last PIN pad seen, which may be another.
    if (auto old = pinpad()) old->closeWithoutDelegateCall();
    // The configured name selects the driver. An unknown name and a maker that returns nothing
    // both lead to the same unsupported-model error.
    const auto family = familyOf(snapshot->pinpadName());
    auto driver = family ? makePinPad(*family) : nullptr;
    if (!driver) {
        engine_detail::fail(error, kErrorPinPadModelUnsupported);
        return false;
    }
    // The order matters: the driver gets its engine, then its configuration and delegate, and is
    // opened last, so that it is fully set up before the PIN pad can send anything.
    driver->setEngine(LibraryPinPadEngine::shared());
    std::weak_ptr<TilloraDelegate> host;
    {
        // Copied as a weak pointer, so the driver does not keep the host alive. mutex_ is released
        // before the driver is called.
        std::lock_guard lock(mutex_);
        host = delegate_;
    }
    driver->initWithConfigurationApplicationIdentifierDelegate(snapshot, applicationIdentifier(), host);
    // Stored before opening, so that calls arriving while the connection is being made already
    // find the new driver.
    setPinpad(driver);
    driver->open(std::move(connectionDelegate));
    return true;
}

bool TilloraImpl::pinPadCheckError(std::weak_ptr<PinPadCheckDelegate> checkDelegate, Error* error) {
    if (TilloraStatus::getState() != TilloraStateIdle) {
        engine_detail::fail(error, kErrorLibraryBusy);
        return false;
    }
    // Only a driver that is connected is closed. It is closed quietly, so the host does not take
    // the change of driver for a lost connection.
    if (auto old = pinpad(); old && old->isConnected()) old->closeWithoutDelegateCall();
    const auto snapshot = TilloraPropertiesImpl::init();
    const auto family = familyOf(snapshot->pinpadName());
    auto driver = family ? makePinPad(*family) : nullptr;
    if (!driver) {
        engine_detail::fail(error, kErrorPinPadModelUnsupported);
        return false;
    }
    driver->setEngine(LibraryPinPadEngine::shared());
    driver->initForCheckDelegate(snapshot, std::move(checkDelegate));
    setPinpad(driver);
    // No connection delegate is given, because this driver was set up with the check delegate for
    // its reports.
    driver->open({});
    return true;
}

std::vector<std::string> TilloraImpl::pairedAndConnectedPinPads() {
    const auto hooks = StoreServices::hooks();
    // The list comes from a hook that may not be installed. In that case the answer is an empty
    // list, the same as when nothing is paired.
    return hooks.pairedAndConnectedPinPads ? hooks.pairedAndConnectedPinPads() : std::vector<std::string>{};
}

bool TilloraImpl::isPinPadPairedAndConnected() const {
    const auto name = properties()->pinpadName();
    if (!name) return false;
    const auto names = pairedAndConnectedPinPads();
    // The whole name must match the configured one exactly, including upper and lower case.
    return std::find(names.begin(), names.end(), *name) != names.end();
}

bool TilloraImpl::displayTextForTimeError(const OptionalText& text, std::optional<double> displayTime,
                                          Error* error) {
    // Refused during a transaction, when the PIN pad's display is needed for the prompts of that
    // transaction.
    if (TilloraStatus::getState() != TilloraStateIdle) {
        engine_detail::fail(error, kErrorLibraryBusy);
        return false;
    }
    const auto driver = connectedPinpad();
    if (!driver) {
        engine_detail::fail(error, kErrorPinPadNotConnected);
        return false;
    }
    return driver->displayTextForTimeError(text, displayTime, error);
}

bool TilloraImpl::clearText(Error* error) {
    if (TilloraStatus::getState() != TilloraStateIdle) {
        engine_detail::fail(error, kErrorLibraryBusy);
        return false;
    }
    const auto driver = connectedPinpad();
    if (!driver) {
        engine_detail::fail(error, kErrorPinPadNotConnected);
        return false;
    }
    return driver->clearText(error);
}

bool TilloraImpl::terminateTransaction(Error* error) {
    // There is no idle test here, unlike in the functions above: a busy library is the normal case
    // for this call. Only a connected driver is needed.
    const auto driver = connectedPinpad();
    if (!driver) {
        engine_detail::fail(error, kErrorPinPadNotConnected);
        return false;
    }
    return driver->terminateTransaction(error);
}

bool TilloraImpl::signatureVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin,
                                                    Error* error) {
    auto driver = pinpad();
    // The current driver is used without a test for a connection, and the driver decides whether
    // it was waiting for this answer. With no driver the result is false and error is not set.
    return driver && driver->signatureVerifiedOperatorPinError(verified, operatorPin, error);
}

bool TilloraImpl::voiceReferralAuthCodeOperatorPinError(bool approved, const OptionalText& authCode,
                                                        const OptionalText& operatorPin, Error* error) {
    auto driver = pinpad();
    if (!driver) return false;
    // Works on a copy because the argument is const. A code such as "ab12c" reaches the driver as
    // "AB12C", and a missing code stays missing.
    OptionalText upper = authCode;
    if (upper)
        std::transform(upper->begin(), upper->end(), upper->begin(),
                       [](unsigned char c) { return std::toupper(c); });
    return driver->voiceReferralAuthCodeOperatorPinError(approved, upper, operatorPin, error);
}

bool TilloraImpl::idVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin, Error* error) {
    auto driver = pinpad();
    return driver && driver->idVerifiedOperatorPinError(verified, operatorPin, error);
}

bool TilloraImpl::forceAcceptanceOperatorPinError(bool accept, const OptionalText& operatorPin,
                                                  Error* error) {
    auto driver = pinpad();
    return driver && driver->forceAcceptanceOperatorPinError(accept, operatorPin, error);
}

bool TilloraImpl::continueDeferredAuthorizationOperatorPinError(bool accept, const OptionalText& operatorPin,
                                                                Error* error) {
    auto driver = pinpad();
    return driver && driver->continueDeferredAuthorizationOperatorPinError(accept, operatorPin, error);
}

bool TilloraImpl::confirmPartialApprovalOperatorPinError(bool confirm, const OptionalText& operatorPin,
                                                         Error* error) {
    auto driver = pinpad();
    return driver && driver->confirmPartialApprovalOperatorPinError(confirm, operatorPin, error);
}

bool TilloraImpl::getCardDetails(Error* error) {
    if (TilloraStatus::getState() != TilloraStateIdle) {
        engine_detail::fail(error, kErrorLibraryBusy);
        return false;
    }
    // Reading a card needs the same terminal and currency checks as a sale, though no amount is
    // involved.
    if (!performTmsChecksError(error) || !performCurrencyChecksError(kTLRPaymentMethodCard, error))
        return false;
    const auto driver = connectedPinpad();
    if (!driver) {
        engine_detail::fail(error, kErrorPinPadNotConnected);
        return false;
    }
    // Only the Orvik family reads card details; the others are refused before the driver is asked,
    // so that the host is not left waiting for a card-details record that never comes.
    if (const PinPadFamilyRow* family = PinPadUtils::familyOf(properties()->pinpadName());
        !family || !family->readsCardDetails) {
        engine_detail::fail(error, kErrorCardDetailsNotSupported);
        return false;
    }
    // The snapshot is renewed only after all checks have passed, so a refused request leaves the
    // engine's configuration alone.
    auto snapshot = TilloraPropertiesImpl::init();
    setProperties(snapshot);
    driver->getCardDetails(snapshot);
    return true;
}

// --- location, Bluetooth and signature ---

void TilloraImpl::initialiseLocationManager() {
    std::lock_guard lock(mutex_);
    // The test and the creation happen under one lock, so two callers at the same time still end
    // up with a single manager.
    if (locationManager_) return;
    locationManager_ = vplatform::location::LocationManager::create(vplatform::GlobalQueue::shared());
    // The manager gets a weak reference. The engine owns the manager, so a strong one back would
    // form a cycle that keeps both alive.
    locationManager_->setDelegate(
        std::weak_ptr<vplatform::location::LocationManagerDelegate>(shared_from_this()));
    locationManager_->setDesiredAccuracy(-1);
    locationManager_->setDistanceFilter(-1);
    transactionLocationTrackingEnabled_ = true;
}

void TilloraImpl::startUpdatingLocation() {
    std::shared_ptr<vplatform::location::LocationManager> manager;
    {
        std::lock_guard lock(mutex_);
        manager = locationManager_;
    }
    // Called outside the lock, because location updates are stored under the same mutex. Without a
    // manager nothing happens.
    if (manager) manager->startUpdatingLocation();
}

void TilloraImpl::stopUpdatingLocation() {
    std::shared_ptr<vplatform::location::LocationManager> manager;
    {
        std::lock_guard lock(mutex_);
        manager = locationManager_;
    }
    if (manager) manager->stopUpdatingLocation();
}

std::optional<vplatform::location::Location> TilloraImpl::latestLocation() const {
    std::lock_guard lock(mutex_);
    return latestLocation_;
}

bool TilloraImpl::transactionLocationTrackingEnabled() const {
    std::lock_guard lock(mutex_);
    return transactionLocationTrackingEnabled_;
}

void TilloraImpl::locationManagerDidUpdateToLocationFromLocation(
    vplatform::location::LocationManager&, const vplatform::location::Location& newLocation,
    const std::optional<vplatform::location::Location>&) {
    vplatform::log(vplatform::LogLevel::Info, engine_detail::kLogTag,
                   "Location [Lat, Long, Acc, ...] " + newLocation.description());
    // The age may be negative if the timestamp lies ahead of this clock, which is why its absolute
    // value is tested. A position 299 seconds old is kept, and one of 300 seconds is ignored.
    const auto age = vplatform::wallClockNow() - newLocation.timestamp;
    if (std::chrono::abs(age) >= std::chrono::seconds(300)) return;
    std::lock_guard lock(mutex_);
    // A position that was turned away above leaves the previous one in place, so latestLocation()
    // can return a value that has since become older than the limit.
    latestLocation_ = newLocation;
}

void TilloraImpl::registerForBluetoothStateUpdates(std::weak_ptr<BluetoothStateUpdateDelegate> delegate) {
    // The delegate is in place before the manager can report its first state.
    {
        std::lock_guard lock(mutex_);
        bluetoothDelegate_ = std::move(delegate);
    }
    // Created without holding mutex_, because the manager's state reports take that mutex and may
    // start at once. They arrive on a background-priority queue.
    auto manager = vplatform::ble::CentralManager::initWithDelegateQueueOptions(
        std::weak_ptr<vplatform::ble::CentralManagerDelegate>(shared_from_this()),
        vplatform::GlobalQueue::shared(vplatform::QueuePriority::Background), {});
    std::lock_guard lock(mutex_);
    // Registering again replaces the earlier manager, and the engine keeps only the latest
    // delegate.
    bluetoothManager_ = std::move(manager);
}

void TilloraImpl::centralManagerDidUpdateState(vplatform::ble::CentralManager& central) {
    std::optional<std::int32_t> state;
    // The platform's states are mapped to the host's fixed numbers one by one, so the host does
    // not depend on the order of the platform's enum.
    switch (central.state()) {
        case vplatform::ble::ManagerState::Unsupported:
            state = 0;
            break;
        case vplatform::ble::ManagerState::Unauthorized:
            state = 1;
            break;
        case vplatform::ble::ManagerState::PoweredOff:
            state = 2;
            break;
        case vplatform::ble::ManagerState::PoweredOn:
            state = 3;
            break;
        // Other states leave the value unset, and the host is not called for them.
        default:
            break;
    }
    if (!state) return;
    std::shared_ptr<BluetoothStateUpdateDelegate> host;
    {
        std::lock_guard lock(mutex_);
        // The host is locked under the mutex but called after it is released, so it may call back
        // into the engine.
        host = bluetoothDelegate_.lock();
    }
    if (host) host->bluetoothStateUpdate(*state);
}

void TilloraImpl::pairWithPinPad(std::weak_ptr<BluetoothStateUpdateDelegate> delegate) {
    auto& accessories = vplatform::accessory::AccessoryManager::sharedAccessoryManager();
    // Tested before the picker is used. A platform without one is reported by an exception, since
    // this function has neither a result nor an error parameter.
    if (!accessories.offersBluetoothAccessoryPicker())
        throw TilloraException("NSMethodNotAvailabeException",
                               "This method is not availabe in this version of iOS.");
    // Both functions own what they need: the name filter by value and the host as a weak pointer.
    // They do not refer to the engine, so the picker may finish after the engine has gone.
    accessories.showBluetoothAccessoryPickerWithNameFilterCompletion(
        [filter = PinPadUtils::predicateForPinpadNames()](const std::string& name) { return filter(name); },
        [delegate](std::optional<vplatform::Error> error) {
            auto host = delegate.lock();
            if (!host) return;
            host->pairingCompletedError(!error, error);
        });
}

bool TilloraImpl::setSignature(std::shared_ptr<Signature> signature) {
    auto driver = pinpad();
    // False means either that there is no driver or that the driver turned the signature down.
    return driver && driver->setSignature(std::move(signature));
}

std::shared_ptr<Signature> TilloraImpl::getSignature() const {
    auto driver = pinpad();
    // Null when there is no driver, so callers must test the result before using it.
    return driver ? driver->getSignature() : nullptr;
}

}  // namespace vendamo
