/*
 * Puts one process-wide payment engine behind a password-guarded start-up and gives hosts a thin
 * handle to it. A host first passes an application identifier and a delegate, is asked for a
 * password from a queue, and then calls setPassword, which checks it, builds the engine and
 * publishes the instance. After that, calls are forwarded to TilloraImpl, mostly through live(),
 * which refuses a replaced handle. A configuration update swaps the instance for a new one, so
 * hosts have to fetch sharedInstance() again afterwards. The start-up state sits in one StartUp
 * object guarded by two locks.
 */
#include "tillora/engine/tillora.h"

#include <mutex>
#include <utility>

#include "platform/accessory/accessory_manager.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "tillora/common/terminal_management_client.h"
#include "tillora/common/tillora_status.h"
#include "tillora/config/initialisation_exception.h"
#include "tillora/config/pin_pad_utils.h"
#include "tillora/config/store_services.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/engine/detail/engine_common.h"
#include "tillora/engine/tillora_impl.h"
#include "tillora/services/terminal_management_services.h"
#include "tillora/services/tms_update_property.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {

namespace {

// Seconds before a wrong password is answered.
constexpr double kWrongPasswordPause = 3.0;

// Start-up state of the process.
struct StartUp {
    // Recursive because the class re-enters itself while holding it:
    // resetApplicationIdentifierError calls dispose and initialiseApplicationIdentifier, and
    // runUpdate calls initAndReplace, which reads the identifier through applicationId(). A plain
    // mutex would deadlock there.
    std::recursive_mutex classLock;  // the instance, its creation, dispose and reset
    std::mutex initLock;             // the test-and-set of busy only
    // Set when a start-up step is accepted and kept until its queued work is done, so that two
    // steps cannot overlap. Each path that ends a step has to clear it, or later calls are
    // ignored.
    bool initBusy = false;
    std::shared_ptr<Tillora> instance;
    // Weak, so start-up does not keep the host alive. It is dropped once start-up has completed or
    // has met a busy store, and setPassword does nothing without it.
    std::weak_ptr<TilloraInitialisationDelegate> initialisationDelegate;
    std::string applicationIdentifier;
    // Goes down by one for each wrong password; dispose and resetForTesting put it back to 5.
    long remainingPasswordAttempts = 5;
};

// Created on first use and never destroyed, so tasks still queued while the process exits find
// valid locks. The language makes the first call thread-safe.
StartUp& startUp() {
    static auto* state = new StartUp;
    return *state;
}

void clearBusy() {
    std::lock_guard lock(startUp().initLock);
    startUp().initBusy = false;
}

// Tests and sets the flag under one lock, so of two threads arriving together just one gets true.
// A true result obliges the caller to reach clearBusy() on each way out, including those of the
// task it queues.
bool takeBusy(std::string_view busyLine) {
    std::lock_guard lock(startUp().initLock);
    if (startUp().initBusy) {
        vplatform::log(vplatform::LogLevel::Info, engine_detail::kLogTag, busyLine);
        return false;
    }
    startUp().initBusy = true;
    return true;
}

// Returns a copy made under the lock, so the caller's text stays valid when a later start-up
// changes the identifier.
std::string applicationId() {
    std::lock_guard lock(startUp().classLock);
    return startUp().applicationIdentifier;
}

// Fallback for the pairedAndConnectedPinPads hook. Null accessories are skipped before their name
// is read, and the name predicate alone decides what counts as a PIN pad.
std::vector<std::string> connectedPinPadNames() {
    const auto isPinPad = PinPadUtils::predicateForPinpadNames();
    std::vector<std::string> names;
    for (const auto& accessory :
         vplatform::accessory::AccessoryManager::sharedAccessoryManager().connectedAccessories())
        if (accessory && isPinPad(accessory->name())) names.push_back(accessory->name());
    return names;
}

// An absent reference becomes text that is present but empty, so the engine calls that use this
// get a value either way. A given reference passes through unchanged.
OptionalText orEmpty(const OptionalText& reference) { return reference ? reference : OptionalText(""); }

}  // namespace

Tillora::Tillora(std::shared_ptr<TilloraImpl> engine) : engine_(std::move(engine)) {}

Tillora::~Tillora() = default;

// Throws in each case: instances come from the password start-up and are fetched with
// sharedInstance().
void Tillora::init() {
    throw TilloraException(std::string(NSInternalInconsistencyException), std::string(UseSingletonMessage));
}

// Throws instead of returning null before start-up has finished and after dispose; isInitialised()
// is the check that does not throw. The pointer keeps the handle alive, but a configuration update
// retires that handle and its forwarders then throw, so fetch it again rather than storing it.
std::shared_ptr<Tillora> Tillora::sharedInstance() {
    std::lock_guard lock(startUp().classLock);
    if (!startUp().instance) throw InitialisationException();
    return startUp().instance;
}

bool Tillora::isInitialised() {
    std::lock_guard lock(startUp().classLock);
    return startUp().instance != nullptr;
}

void Tillora::resetForTesting() {
    // The instance is moved out under classLock and shut down after the lock is released, so the
    // engine's shutdown does not run with the start-up state locked.
    std::shared_ptr<Tillora> old;
    {
        std::lock_guard lock(startUp().classLock);
        old = std::move(startUp().instance);
        startUp().initialisationDelegate.reset();
        startUp().applicationIdentifier.clear();
        startUp().remainingPasswordAttempts = 5;
    }
    clearBusy();
    if (old) {
        old->engine_->closePinpad();
        old->engine_->stopCallbacksThread();
        old->engine_->disposeOfflineManager();
    }
    TilloraStatus::resetForTesting();
}

// Terminal management's document readers and scheduling state, and the engine's own answers. Hooks a
// test installed before start-up are kept.
void Tillora::installStoreHooks() {
    // Taken before installTerminalManagementServices(), which can fill the same slots; without
    // this copy an earlier hook could not be put back.
    const auto before = StoreServices::hooks();
    installTerminalManagementServices();
    auto hooks = StoreServices::hooks();
    // Puts an earlier hook back only where there was one; otherwise the slot keeps what the
    // installation gave it.
    auto keep = [](auto& slot, const auto& previous) {
        if (previous) slot = previous;
    };
    keep(hooks.buildMerchantAccounts, before.buildMerchantAccounts);
    keep(hooks.buildTerminalConfiguration, before.buildTerminalConfiguration);
    keep(hooks.buildP2PEConfiguration, before.buildP2PEConfiguration);
    keep(hooks.saveTmsUpdateProperty, before.saveTmsUpdateProperty);
    keep(hooks.isApplicationUpdateRequired, before.isApplicationUpdateRequired);
    keep(hooks.isTerminalEnabled, before.isTerminalEnabled);
    // This slot differs from the others: with no earlier hook it gets connectedPinPadNames,
    // whatever the installation left there.
    hooks.pairedAndConnectedPinPads =
        before.pairedAndConnectedPinPads ? before.pairedAndConnectedPinPads : &connectedPinPadNames;
    keep(hooks.disposeTransactionHistory, before.disposeTransactionHistory);
    // Set unconditionally, since the answer depends on the instance held here. isInitialised()
    // takes classLock, which start-up already holds while it builds the engine; the recursive lock
    // lets the hook be called from there on the same thread.
    hooks.isTilloraInitialised = &Tillora::isInitialised;
    keep(hooks.uploadTmsLog, before.uploadTmsLog);
    StoreServices::setHooks(std::move(hooks));
}

// First start-up step: records whom to answer and for which application, then asks the host for a
// password from the queue. No callback follows when the call is ignored, be it because another
// step is busy or because an instance already exists.
void Tillora::initialiseApplicationIdentifier(std::weak_ptr<TilloraInitialisationDelegate> delegate,
                                              const OptionalText& applicationIdentifier) {
    if (!takeBusy("Initialisation busy: ignoring.")) return;
    if (!applicationIdentifier) {
        // The flag is given back first because invalidArgument() leaves the function; otherwise
        // the next attempt would be ignored as busy.
        clearBusy();
        engine_detail::invalidArgument("applicationIdentifier may not be nil.");
    }
    {
        std::lock_guard lock(startUp().classLock);
        // With an engine already running, the stored identifier and delegate stay as they are.
        if (startUp().instance) {
            clearBusy();
            return;
        }
    }
    // Captured by value, as the task outlives this call. The delegate stays weak, so a host that
    // has gone by then simply gets no answer.
    vplatform::GlobalQueue::shared()->post([delegate, id = *applicationIdentifier] {
        long remaining = 0;
        {
            std::lock_guard lock(startUp().classLock);
            startUp().initialisationDelegate = delegate;
            startUp().applicationIdentifier = id;
            remaining = startUp().remainingPasswordAttempts;
        }
        // Asked while the busy flag is still set, so setPassword cannot get to the store in
        // between. The flag is cleared before the host is called, which lets the host call
        // setPassword straight from the callback.
        const bool missing = SQLiteHelper::isNewPasswordNeeded();
        clearBusy();
        auto host = delegate.lock();
        if (!host) return;
        if (missing)
            host->newPasswordRequired();
        else
            host->passwordRequiredNumberOfRemainingAttempts(static_cast<std::uint64_t>(remaining));
    });
}

// Second start-up step, accepted once a live delegate is registered and while no instance exists;
// otherwise it returns silently. The outcome goes to the delegate, as the call itself returns
// nothing.
void Tillora::setPassword(const OptionalText& password) {
    if (!takeBusy("Initialisation busy: Ignoring")) return;
    {
        std::lock_guard lock(startUp().classLock);
        if (startUp().instance || !startUp().initialisationDelegate.lock()) {
            clearBusy();
            return;
        }
    }
    // The busy flag is still set when this task runs, so each branch has to clear it: at once for
    // a busy store or the last attempt, after the pause for any other wrong password, and after
    // creation for a right one.
    vplatform::GlobalQueue::shared()->post([password] {
        // The strong pointer keeps the host alive until it has been answered, even through the
        // pause after a wrong password.
        std::shared_ptr<TilloraInitialisationDelegate> host;
        {
            std::lock_guard lock(startUp().classLock);
            host = startUp().initialisationDelegate.lock();
        }
        const auto check = SQLiteHelper::checkPassword(password);
        if (check == SQLiteHelper::PasswordCheck::Busy) {
            // Held by another process past the wait: no attempt is spent, and the store stays as it is.
            clearBusy();
            if (host)
                host->tlrInitialisationCompletedError(
                    false, vplatform::Error(std::string(ErrorDomain), kErrorStoreBusy,
                                            std::string(kErrorStoreBusyDescription)));
            std::lock_guard lock(startUp().classLock);
            // Start-up ends here: further passwords are ignored until
            // initialiseApplicationIdentifier registers a delegate again.
            startUp().initialisationDelegate.reset();
            return;
        }
        // Any result other than Opens or Busy counts as a wrong password and costs an attempt.
        if (check != SQLiteHelper::PasswordCheck::Opens) {
            long old = 0;
            {
                std::lock_guard lock(startUp().classLock);
                old = startUp().remainingPasswordAttempts;
                startUp().remainingPasswordAttempts = old - 1;
            }
            // old is the count before this attempt. Starting from 5, four wrong passwords leave 4,
            // 3, 2 and 1; the fifth finds old at 1 and deletes the encrypted database, and the
            // host is asked for a new password without a pause. The delegate stays registered so
            // that setPassword accepts the answer.
            if (old == 1) {
                clearBusy();
                SQLiteHelper::deleteDatabase(DatabaseNameEncrypted);
                if (host) host->newPasswordRequired();
                return;
            }
            // A wrong password is answered after a pause, which slows down guessing. The start-up stays
            // busy through it, so another password meanwhile is ignored; a timer holds it, not a thread.
            vplatform::GlobalQueue::shared()->postAfter(
                vplatform::secondsToDuration(kWrongPasswordPause), [host, remaining = old - 1] {
                    // Cleared before the host is called, so a retry made inside the callback is
                    // not ignored.
                    clearBusy();
                    if (host)
                        host->passwordRequiredNumberOfRemainingAttempts(
                            static_cast<std::uint64_t>(remaining));
                });
            return;
        }
        Error error;
        std::shared_ptr<Tillora> created;
        {
            // Creation and publication share one lock, so sharedInstance() and isInitialised()
            // wait for the outcome, and initWithPasswordError can read the identifier directly.
            std::lock_guard lock(startUp().classLock);
            created = initWithPasswordError(password, &error);
            startUp().instance = created;
        }
        clearBusy();
        // Called without classLock held, so a slow host does not block other threads that need it.
        // Success passes no error; failure passes what creation stored in error.
        if (host) host->tlrInitialisationCompletedError(created != nullptr, created ? std::nullopt : error);
        std::lock_guard lock(startUp().classLock);
        startUp().initialisationDelegate.reset();
    });
}

// Must run with classLock held, as it reads the identifier without locking. The hooks go in before
// the engine is created, so they are in place from its first step.
std::shared_ptr<Tillora> Tillora::initWithPasswordError(const OptionalText& password, Error* error) {
    installStoreHooks();
    auto engine = TilloraImpl::initWithPasswordError(password, error);
    if (!engine) return nullptr;
    engine->setApplicationIdentifier(startUp().applicationIdentifier);
    return std::shared_ptr<Tillora>(new Tillora(std::move(engine)));
}

// Builds the successor after a configuration update. It takes no password and does not install the
// hooks again, since both were dealt with when the first instance was made.
std::shared_ptr<Tillora> Tillora::initAndReplace() {
    auto engine = TilloraImpl::create();
    engine->setApplicationIdentifier(applicationId());
    return std::shared_ptr<Tillora>(new Tillora(std::move(engine)));
}

// Refused with kErrorLibraryBusy unless the library is idle. Without an instance it returns early
// and leaves error untouched, which callers such as resetApplicationIdentifierError read as
// success.
void Tillora::dispose(Error* error) {
    std::lock_guard lock(startUp().classLock);
    if (TilloraStatus::getState() != TilloraStateIdle) {
        engine_detail::fail(error, kErrorLibraryBusy);
        return;
    }
    auto instance = std::move(startUp().instance);
    if (!instance) return;
    // The order matters: the engine's PIN pad connection and callbacks thread stop first, then the
    // settings and update schedule are disposed, and SQLiteHelper goes last so that it is still
    // there during the steps above it.
    instance->engine_->closePinpad();
    instance->engine_->stopCallbacksThread();
    instance->engine_->disposeOfflineManager();
    TilloraPropertiesImpl::dispose();
    TmsUpdateProperty::dispose();
    if (const auto hooks = StoreServices::hooks(); hooks.disposeTransactionHistory)
        hooks.disposeTransactionHistory();
    SQLiteHelper::dispose();
    startUp().remainingPasswordAttempts = 5;
}

void Tillora::resetApplicationIdentifierError(std::weak_ptr<TilloraInitialisationDelegate> delegate,
                                              const OptionalText& applicationIdentifier, Error* error) {
    // Held for the whole reset, so no other thread can publish an instance between the dispose and
    // the deletion of the database.
    std::lock_guard lock(startUp().classLock);
    if (TilloraStatus::getState() != TilloraStateIdle) {
        engine_detail::fail(error, kErrorLibraryBusy);
        return;
    }
    if (!applicationIdentifier) engine_detail::invalidArgument("applicationIdentifier may not be nil.");
    // The outcome of dispose decides whether the database is deleted; a local error gives that
    // answer even if the caller passed no place for one.
    Error disposeError;
    dispose(&disposeError);
    if (disposeError) {
        vplatform::setError(error, *disposeError);
        return;
    }
    SQLiteHelper::deleteDatabase(DatabaseNameEncrypted);
    // The queued task takes classLock too, so it cannot store the new identifier until this method
    // has released the lock.
    initialiseApplicationIdentifier(std::move(delegate), applicationIdentifier);
}

// Returns false without touching the store when the text is absent or empty or the store is not
// initialised. The order of the tests keeps SQLiteHelper::init() from being reached in those
// cases.
bool Tillora::changePassword(const OptionalText& password) {
    if (!password || password->empty() || !SQLiteHelper::isInitialised()) return false;
    return SQLiteHelper::init().changePassword(password);
}

// A due configuration update counts only while the terminal is enabled, the same condition
// runUpdate applies. A disabled terminal can still need a status update, which is how it may learn
// that it has been enabled.
bool Tillora::isUpdateRequired() const {
    const auto schedule = TmsUpdateProperty::init();
    return schedule.isStatusUpdateRequired() ||
           (schedule.isTerminalEnabled() && schedule.isConfigUpdateRequired());
}

bool Tillora::isForcedUpdateRecommended() const {
    return TmsUpdateProperty::init().isConfigUpdateRecommended(0.66);
}

// Checks what can be checked at once, then queues the exchange. True means the update was started,
// and its end is reported to the delegate. False comes with an error, while an empty application
// identifier is handled as an invalid argument instead.
bool Tillora::updateFromTmsForceFullError(std::weak_ptr<TmsUpdateDelegate> delegate, bool force, bool full,
                                          Error* error) {
    if (TilloraStatus::getState() != TilloraStateIdle) {
        engine_detail::fail(error, kErrorLibraryBusy);
        return false;
    }
    {
        std::lock_guard lock(startUp().classLock);
        if (startUp().applicationIdentifier.empty())
            engine_detail::invalidArgument("applicationIdentifier may not be empty.");
    }
    if (TilloraLocalProperties::sharedInstance().pinPadCheckRequired()) {
        engine_detail::fail(error, kErrorPinPadCheckPending);
        return false;
    }
    // The object checked here is the one handed to the queued update, so both work from the same
    // settings.
    auto snapshot = TilloraPropertiesImpl::init();
    auto filled = [](const OptionalText& text) { return text && !text->empty(); };
    // Absent and empty count alike: terminal ID, transaction key and PIN pad name must each hold
    // text.
    if (!filled(snapshot->vureDuduTerminalId()) || !filled(snapshot->vureDuduTransactionKey()) ||
        !filled(snapshot->pinpadName())) {
        engine_detail::fail(error, kErrorTerminalNotConfigured);
        return false;
    }
    // Set before the task is queued, so a second update or a dispose arriving in between is
    // refused as busy. runUpdate returns the state to idle after success and after a reported
    // error.
    TilloraStatus::setState(TilloraStateTmsUpdate);
    vplatform::GlobalQueue::shared()->post(
        [snapshot, delegate, force, full] { runUpdate(snapshot, delegate, force, full); });
    return true;
}

// Runs the exchanges in order, status before configuration. Forcing skips the due checks but not
// the enabled check, so a disabled terminal gets no configuration even when forced. A live
// delegate hears once: updateFailed with the error's code, or updateFinished with the date from
// the last exchange made, which may be none.
void Tillora::runUpdate(std::shared_ptr<TilloraPropertiesImpl> snapshot,
                        std::weak_ptr<TmsUpdateDelegate> delegate, bool force, bool full) {
    const auto client = TerminalManagementClient::make(applicationId());
    // The state returns to idle before the host is told, so the host can start another update from
    // the callback.
    auto failed = [&delegate](const Error& error) {
        TilloraStatus::setState(TilloraStateIdle);
        if (auto host = delegate.lock()) host->updateFailed(error ? error->code : 0);
    };
    std::optional<TerminalManagementClient::Date> date;
    auto schedule = TmsUpdateProperty::init();
    if (schedule.isStatusUpdateRequired() || force) {
        Error error;
        date = client->performStatusUpdate(snapshot, schedule, &error);
        // A reply without the service's time is still a successful check: only an error ends it.
        if (error) return failed(error);
        // Read again because the status reply may have changed the schedule, including whether the
        // terminal is enabled.
        schedule = TmsUpdateProperty::init();
    }
    if (schedule.isTerminalEnabled() && (schedule.isConfigUpdateRequired() || force)) {
        Error error;
        date = client->performConfigUpdate(snapshot, schedule, full, &error);
        if (error) return failed(error);
        // The lock covers the whole swap, so another thread calling sharedInstance() gets the old
        // handle or the new one, not a state in between.
        std::lock_guard lock(startUp().classLock);
        if (auto old = startUp().instance) {
            // The old engine is retired before its successor is created: its forwarders start to
            // throw, its PIN pad and callbacks thread are stopped, and its offline manager is
            // disposed. Otherwise two engines would be active at once.
            old->setIsDirty();
            old->engine_->disposeOfflineManager();
            startUp().instance = initAndReplace();
        }
    }
    TilloraStatus::setState(TilloraStateIdle);
    if (auto host = delegate.lock()) host->updateFinished(date);
}

// Retires the handle for hosts that still hold it. The engine is stopped through engine_, because
// live() would throw now that the flag is set.
void Tillora::setIsDirty() {
    isDirty_ = true;
    engine_->closePinpad();
    engine_->stopCallbacksThread();
}

bool Tillora::isDirty() const { return isDirty_; }

// Goes to engine_ without live(), so it does not throw on a retired handle.
void Tillora::addCallback(std::shared_ptr<DelegateCallback> callback) {
    engine_->addCallback(std::move(callback));
}

// Gate for the forwarders below. A host that kept its handle across a configuration update gets an
// exception here instead of driving an engine that has been shut down.
TilloraImpl& Tillora::live() const {
    if (isDirty_)
        throw TilloraException(std::string(NSInternalInconsistencyException),
                               std::string(InvalidInstanceMessage));
    return *engine_;
}

// --- forwarders ---

void Tillora::setDelegate(std::weak_ptr<TilloraDelegate> delegate) {
    live().setDelegate(std::move(delegate));
}
std::int32_t Tillora::isGratuityEnabled() const { return live().isGratuityEnabled(); }
bool Tillora::setGratuityEnabledConfigurationError(std::int32_t mode, Error* error) {
    return live().setGratuityEnabledConfigurationError(mode, error);
}

bool Tillora::processSaleTransactionReferenceAmountTypeError(const OptionalText& amount,
                                                             const OptionalText& reference,
                                                             std::int64_t amountType, Error* error) {
    return live().processSaleTransactionReferenceAmountTypeError(amount, orEmpty(reference), amountType,
                                                                 error);
}
bool Tillora::processRefundTransactionReferenceAmountTypeOperatorPinError(const OptionalText& amount,
                                                                          const OptionalText& reference,
                                                                          std::int64_t amountType,
                                                                          const OptionalText& operatorPin,
                                                                          Error* error) {
    return live().processRefundTransactionReferenceAmountTypeOperatorPinError(amount, orEmpty(reference),
                                                                              amountType, operatorPin, error);
}
bool Tillora::refundLastCompletedTransactionReferenceOperatorPinError(const OptionalText& amount,
                                                                      const OptionalText& reference,
                                                                      const OptionalText& operatorPin,
                                                                      Error* error) {
    return live().refundLastCompletedTransactionReferenceOperatorPinError(amount, orEmpty(reference),
                                                                          operatorPin, error);
}
bool Tillora::refundTransactionWithVureDuduReferenceReferenceMaskPanAmountOperatorPinError(
    const OptionalText& vureDuduReference, const OptionalText& reference, const OptionalText& maskPan,
    const OptionalText& amount, const OptionalText& operatorPin, Error* error) {
    // Only the host's own reference is defaulted to empty text. An absent vureDuduReference or
    // maskPan stays absent, so the engine can tell it from an empty one.
    return live().refundTransactionWithVureDuduReferenceReferenceMaskPanAmountOperatorPinError(
        vureDuduReference, orEmpty(reference), maskPan, amount, operatorPin, error);
}

bool Tillora::processCashTransactionReferenceError(const OptionalText& amount, const OptionalText& reference,
                                                   Error* error) {
    return live().processCashTransactionReferenceError(amount, orEmpty(reference), error);
}
bool Tillora::processChequeTransactionReferenceError(const OptionalText& amount,
                                                     const OptionalText& reference, Error* error) {
    return live().processChequeTransactionReferenceError(amount, orEmpty(reference), error);
}
bool Tillora::processCashRefundTransactionReferenceOperatorPinError(const OptionalText& amount,
                                                                    const OptionalText& reference,
                                                                    const OptionalText& operatorPin,
                                                                    Error* error) {
    return live().processCashRefundTransactionReferenceOperatorPinError(amount, orEmpty(reference),
                                                                        operatorPin, error);
}
bool Tillora::processChequeRefundTransactionReferenceOperatorPinError(const OptionalText& amount,
                                                                      const OptionalText& reference,
                                                                      const OptionalText& operatorPin,
                                                                      Error* error) {
    return live().processChequeRefundTransactionReferenceOperatorPinError(amount, orEmpty(reference),
                                                                          operatorPin, error);
}
bool Tillora::closeTransactionAmountGratuityReferenceError(const OptionalText& vureDuduReference,
                                                           const OptionalText& amount,
                                                           const OptionalText& gratuity,
                                                           const OptionalText& reference, Error* error) {
    return live().closeTransactionAmountGratuityReferenceError(vureDuduReference, amount, gratuity,
                                                               orEmpty(reference), error);
}
void Tillora::testCheck() { live().testCheck(); }

// Does not go through live(), so the list is also available where a retired handle would be
// refused.
std::vector<std::string> Tillora::pairedAndConnectedPinPads() {
    return TilloraImpl::pairedAndConnectedPinPads();
}
bool Tillora::isPinPadPairedAndConnected() const { return live().isPinPadPairedAndConnected(); }
bool Tillora::isPinPadConnected() const { return live().isPinPadConnected(); }
bool Tillora::connectToPinPadError(std::weak_ptr<PinPadConnectionDelegate> delegate, Error* error) {
    // live() comes first, so a retired handle throws before the identifier is looked at.
    auto& engine = live();
    {
        // The lock covers this check alone and is released before the connection is attempted, so
        // a slow PIN pad does not hold up other users of classLock.
        std::lock_guard lock(startUp().classLock);
        if (startUp().applicationIdentifier.empty())
            engine_detail::invalidArgument("applicationIdentifier may not be empty.");
    }
    return engine.connectToPinPadError(std::move(delegate), error);
}
bool Tillora::pinPadCheckError(std::weak_ptr<PinPadCheckDelegate> delegate, Error* error) {
    return live().pinPadCheckError(std::move(delegate), error);
}
// The same flag makes updateFromTmsForceFullError fail with kErrorPinPadCheckPending, so a host
// can test it before asking for an update.
bool Tillora::isPinPadCheckRequired() {
    return TilloraLocalProperties::sharedInstance().pinPadCheckRequired();
}
bool Tillora::displayTextForTimeError(const OptionalText& text, std::optional<double> displayTime,
                                      Error* error) {
    return live().displayTextForTimeError(text, displayTime, error);
}
bool Tillora::clearText(Error* error) { return live().clearText(error); }
bool Tillora::terminateTransaction(Error* error) { return live().terminateTransaction(error); }
bool Tillora::signatureVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin,
                                                Error* error) {
    return live().signatureVerifiedOperatorPinError(verified, operatorPin, error);
}
bool Tillora::voiceReferralAuthCodeOperatorPinError(bool approved, const OptionalText& authCode,
                                                    const OptionalText& operatorPin, Error* error) {
    return live().voiceReferralAuthCodeOperatorPinError(approved, authCode, operatorPin, error);
}
bool Tillora::idVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin, Error* error) {
    return live().idVerifiedOperatorPinError(verified, operatorPin, error);
}
bool Tillora::forceAcceptanceOperatorPinError(bool accept, const OptionalText& operatorPin, Error* error) {
    return live().forceAcceptanceOperatorPinError(accept, operatorPin, error);
}
bool Tillora::continueDeferredAuthorizationOperatorPinError(bool accept, const OptionalText& operatorPin,
                                                            Error* error) {
    return live().continueDeferredAuthorizationOperatorPinError(accept, operatorPin, error);
}
bool Tillora::confirmPartialApprovalOperatorPinError(bool confirm, const OptionalText& operatorPin,
                                                     Error* error) {
    return live().confirmPartialApprovalOperatorPinError(confirm, operatorPin, error);
}
bool Tillora::getCardDetails(Error* error) { return live().getCardDetails(error); }

void Tillora::initialiseLocationManager() { live().initialiseLocationManager(); }
bool Tillora::isTransactionTrackingEnabled() const { return live().transactionLocationTrackingEnabled(); }
// Does nothing and reports no error when tracking is disabled, so hosts can call it without
// checking first.
void Tillora::startUpdatingLocation() {
    auto& engine = live();
    if (engine.transactionLocationTrackingEnabled()) engine.startUpdatingLocation();
}
// Not tied to the tracking setting, so updates can be stopped even if tracking was turned off
// after they started.
void Tillora::stopUpdatingLocation() { live().stopUpdatingLocation(); }
// With tracking disabled the result is none, even if the engine still holds an earlier location.
std::optional<vplatform::location::Location> Tillora::getLatestLocation() const {
    auto& engine = live();
    return engine.transactionLocationTrackingEnabled() ? engine.latestLocation() : std::nullopt;
}
void Tillora::registerForBluetoothStateUpdates(std::weak_ptr<BluetoothStateUpdateDelegate> delegate) {
    live().registerForBluetoothStateUpdates(std::move(delegate));
}
void Tillora::pairWithPinPad(std::weak_ptr<BluetoothStateUpdateDelegate> delegate) {
    live().pairWithPinPad(std::move(delegate));
}
// The null check comes first, so the engine is not handed an absent signature. This call and
// getSignature() use engine_ directly and do not throw on a retired handle.
bool Tillora::setSignature(std::shared_ptr<Signature> signature) {
    if (!signature) engine_detail::invalidArgument("signature cannot be null");
    return engine_->setSignature(std::move(signature));
}
std::shared_ptr<Signature> Tillora::getSignature() const { return engine_->getSignature(); }

// textManager is passed on as a plain pointer, so this layer takes no ownership of it, and the
// weak delegate does not keep the host alive. The same holds for the receipt calls below that take
// them.
bool Tillora::sendSmsLastTransactionReceiptFromNameDelegateTextManagerViewControllerMerchantReceiptError(
    const OptionalText& phoneNumber, const OptionalText& fromName, std::weak_ptr<DataOutputDelegate> delegate,
    const ReceiptTextManager* textManager, bool merchantReceipt, Error* error) {
    return live().sendSmsLastTransactionReceiptFromNameDelegateTextManagerViewControllerMerchantReceiptError(
        phoneNumber, fromName, std::move(delegate), textManager, merchantReceipt, error);
}
bool Tillora::sendSmsLastLinkedRefundReceiptFromNameDelegateTextManagerViewControllerMerchantReceiptError(
    const OptionalText& phoneNumber, const OptionalText& fromName, std::weak_ptr<DataOutputDelegate> delegate,
    const ReceiptTextManager* textManager, bool merchantReceipt, Error* error) {
    return live().sendSmsLastLinkedRefundReceiptFromNameDelegateTextManagerViewControllerMerchantReceiptError(
        phoneNumber, fromName, std::move(delegate), textManager, merchantReceipt, error);
}
bool Tillora::
    sendEmailLastTransactionReceiptFromEmailAddressFromNameDelegateTextManagerViewControllerMerchantReceiptError(
        const OptionalText& toEmailAddress, const OptionalText& fromEmailAddress,
        const OptionalText& fromName, std::weak_ptr<DataOutputDelegate> delegate,
        const ReceiptTextManager* textManager, bool merchantReceipt, Error* error) {
    return live()
        .sendEmailLastTransactionReceiptFromEmailAddressFromNameDelegateTextManagerViewControllerMerchantReceiptError(
            toEmailAddress, fromEmailAddress, fromName, std::move(delegate), textManager, merchantReceipt,
            error);
}
bool Tillora::
    sendEmailLastLinkedRefundReceiptFromEmailAddressFromNameDelegateTextManagerViewControllerMerchantReceiptError(
        const OptionalText& toEmailAddress, const OptionalText& fromEmailAddress,
        const OptionalText& fromName, std::weak_ptr<DataOutputDelegate> delegate,
        const ReceiptTextManager* textManager, bool merchantReceipt, Error* error) {
    return live()
        .sendEmailLastLinkedRefundReceiptFromEmailAddressFromNameDelegateTextManagerViewControllerMerchantReceiptError(
            toEmailAddress, fromEmailAddress, fromName, std::move(delegate), textManager, merchantReceipt,
            error);
}
bool Tillora::airPrintLastTransactionReceiptDelegatePrintButtonMerchantReceiptError(
    const ReceiptTextManager* textManager, std::weak_ptr<DataOutputDelegate> delegate, bool merchantReceipt,
    Error* error) {
    return live().airPrintLastTransactionReceiptDelegatePrintButtonMerchantReceiptError(
        textManager, std::move(delegate), merchantReceipt, error);
}
bool Tillora::airPrintLastLinkedRefundReceiptDelegatePrintButtonMerchantReceiptError(
    const ReceiptTextManager* textManager, std::weak_ptr<DataOutputDelegate> delegate, bool merchantReceipt,
    Error* error) {
    return live().airPrintLastLinkedRefundReceiptDelegatePrintButtonMerchantReceiptError(
        textManager, std::move(delegate), merchantReceipt, error);
}
bool Tillora::airPrintSignatureReceiptDelegatePrintButtonError(const ReceiptTextManager* textManager,
                                                               std::weak_ptr<DataOutputDelegate> delegate,
                                                               Error* error) {
    return live().airPrintSignatureReceiptDelegatePrintButtonError(textManager, std::move(delegate), error);
}
// The caller supplies the receipt text here, and an absent reference is passed on as empty text,
// as in the payment calls.
bool Tillora::sendSmsReceiptStringPhoneNumberFromNameTransactionReferenceDelegateViewControllerError(
    const OptionalText& text, const OptionalText& phoneNumber, const OptionalText& fromName,
    const OptionalText& reference, std::weak_ptr<DataOutputDelegate> delegate, Error* error) {
    return live().sendSmsReceiptStringPhoneNumberFromNameTransactionReferenceDelegateViewControllerError(
        text, phoneNumber, fromName, orEmpty(reference), std::move(delegate), error);
}
bool Tillora::
    sendEmailReceiptStringSubjectToEmailAddressFromEmailAddressFromNameTransactionReferenceDelegateViewControllerError(
        const OptionalText& text, const OptionalText& subject, const OptionalText& toEmailAddress,
        const OptionalText& fromEmailAddress, const OptionalText& fromName, const OptionalText& reference,
        std::weak_ptr<DataOutputDelegate> delegate, Error* error) {
    return live()
        .sendEmailReceiptStringSubjectToEmailAddressFromEmailAddressFromNameTransactionReferenceDelegateViewControllerError(
            text, subject, toEmailAddress, fromEmailAddress, fromName, orEmpty(reference),
            std::move(delegate), error);
}
bool Tillora::sendSmsLastTransactionICCTagsFromNameDelegateViewControllerError(
    const OptionalText& phoneNumber, const OptionalText& fromName, std::weak_ptr<DataOutputDelegate> delegate,
    Error* error) {
    return live().sendSmsLastTransactionICCTagsFromNameDelegateViewControllerError(
        phoneNumber, fromName, std::move(delegate), error);
}
bool Tillora::sendEmailLastTransactionICCTagsFromEmailAddressFromNameDelegateViewControllerError(
    const OptionalText& toEmailAddress, const OptionalText& fromEmailAddress, const OptionalText& fromName,
    std::weak_ptr<DataOutputDelegate> delegate, Error* error) {
    return live().sendEmailLastTransactionICCTagsFromEmailAddressFromNameDelegateViewControllerError(
        toEmailAddress, fromEmailAddress, fromName, std::move(delegate), error);
}
bool Tillora::areLastTransactionICCTagsAvailable() const {
    return live().areLastTransactionICCTagsAvailable();
}
std::optional<std::vector<std::string>> Tillora::lastTransactionICCTags(Error* error) const {
    return live().lastTransactionICCTags(error);
}
OptionalText Tillora::lastTransactionICCTagsString(Error* error) const {
    return live().lastTransactionICCTagsString(error);
}
// Even these plain queries go through live(), so they throw on a retired handle instead of
// answering for its old engine.
bool Tillora::canSendSms() const { return live().canSendSms(); }
bool Tillora::canSendEmail() const { return live().canSendEmail(); }

}  // namespace vendamo
