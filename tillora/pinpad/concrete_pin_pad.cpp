/*
 * Holds what the PIN-pad drivers have in common: settings, card data, responses and the
 * transaction's check list behind callbackMutex_, with engine and check state under mutexes of
 * their own. Connection and check reports go straight to weakly held delegates through fanOut(),
 * while prompts and results are queued on the engine. An operator question links two threads:
 * askOperatorQuestion() queues a prompt and waits, and answerOperatorQuestion() or
 * releaseOperatorQuestion() wakes it. A timed PIN-pad check starts in limitCheck() and ends with a
 * single report, from the driver or from the timer. The device operations raise until a driver
 * overrides them.
 */
#include "tillora/pinpad/concrete_pin_pad.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "platform/core/log.h"
#include "platform/core/ordered_executor.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/semaphore.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/common/cc_card_scheme_id.h"
#include "tillora/common/terminal_management_client.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/config/initialisation_exception.h"
#include "tillora/config/store_services.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/config/utils.h"
#include "tillora/pinpad/pin_pad_check_settings.h"
#include "tillora/pinpad/pin_pad_engine.h"
#include "tillora/pinpad/pin_pad_session.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {

namespace {

// The name programming errors are raised under, as the engine's own are.
constexpr std::string_view NSInternalInconsistencyException = "NSInternalInconsistencyException";

template <class Delegate, class Call>
void fanOut(const std::weak_ptr<Delegate>& delegate, Call call) {
    // Connection reports keep their order: a late "connected" must not follow "disconnected".
    static const auto& ordered =
        *new auto(vplatform::OrderedExecutor::over(vplatform::GlobalQueue::shared()));
    // The job holds only a weak pointer and locks it when it runs, so a waiting report does not
    // keep a delegate alive, and one that has gone by then is skipped. While the call lasts the
    // delegate stays owned.
    ordered->post([delegate, call = std::move(call)] {
        if (auto receiver = delegate.lock()) call(*receiver);
    });
}

// (Tillora, 4008) for a check that heard nothing it could read, or that did not end in time: the
// description names the peer and what the driver waited for, so that a person can tell which port or
// device is wrong.
vplatform::Error noAnswerError(const std::string& address, const std::string& name,
                               const std::string& expected, bool silent, std::optional<double> limit) {
    const std::string accessory = "the accessory \"" + name + "\"";
    const std::string where = address.empty() ? accessory : address + " (" + accessory + ")";
    char seconds[32];
    // %g prints 30 as 30 and 2.5 as 2.5. The 0 for a missing limit does not reach the text:
    // endLimitedCheck() comes here without a limit only for a silent check, whose wording then
    // leaves the seconds out.
    std::snprintf(seconds, sizeof seconds, "%g", limit.value_or(0));
    std::string text = "the PIN-pad check ";
    if (!silent) {
        text += "of " + where + " did not end within " + seconds + " s: it waited for " + expected +
                ", which came and then stopped; connect again";
    } else {
        text += limit ? "heard nothing it could read from " + where + " within " + seconds + " s"
                      : "ended without hearing anything it could read from " + where;
        text += ": it waited for " + expected +
                "; another device or service answers there, or nothing does: attach the PIN pad itself "
                "under that name and connect again";
    }
    auto error = tilloraError(kErrorPinPadNoAnswer);
    error.localizedDescription = std::move(text);
    return error;
}

std::string upper(std::string text) {
    // The unsigned char matters: toupper() is undefined for the negative values a plain char can
    // hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

}  // namespace

ConcretePinPad::ConcretePinPad() = default;
ConcretePinPad::~ConcretePinPad() = default;

bool ConcretePinPad::initWithConfigurationApplicationIdentifierDelegate(
    Properties configuration, const OptionalText&, std::weak_ptr<TilloraDelegate> delegate) {
    // The identifier argument is not used. The check list and the point of interaction start
    // afresh, and check-only mode, which initForCheckDelegate() switches on, is switched off
    // again.
    std::lock_guard lock(callbackMutex_);
    properties_ = std::move(configuration);
    delegate_ = std::move(delegate);
    poiInformation_ = CEXPointOfInteraction();
    transactionCheckList_ = TransactionCheckList();
    configurationCheckOnly_ = false;
    return true;
}

bool ConcretePinPad::initForCheckDelegate(Properties configuration,
                                          std::weak_ptr<PinPadCheckDelegate> delegate) {
    std::lock_guard lock(callbackMutex_);
    properties_ = std::move(configuration);
    pinPadCheckDelegate_ = std::move(delegate);
    configurationCheckOnly_ = true;
    poiInformation_ = CEXPointOfInteraction();
    transactionCheckList_ = TransactionCheckList();
    return true;
}

void ConcretePinPad::setDelegate(std::weak_ptr<TilloraDelegate> delegate) {
    std::lock_guard lock(callbackMutex_);
    delegate_ = std::move(delegate);
}

void ConcretePinPad::setPinPadConnectionDelegate(std::weak_ptr<PinPadConnectionDelegate> delegate) {
    std::lock_guard lock(callbackMutex_);
    pinpadDelegate_ = std::move(delegate);
}

std::shared_ptr<Signature> ConcretePinPad::getSignature() {
    std::lock_guard lock(callbackMutex_);
    return signature_;
}

void ConcretePinPad::setEngine(std::weak_ptr<PinPadEngine> engine) {
    std::lock_guard lock(engineMutex_);
    // Held weakly, so the driver does not keep its engine alive. engine() can therefore return
    // null at any moment, and its callers have to look before they use it.
    engine_ = std::move(engine);
}

std::shared_ptr<PinPadEngine> ConcretePinPad::engine() const {
    std::lock_guard lock(engineMutex_);
    return engine_.lock();
}

// A driver made on its own has no one to tell.
void ConcretePinPad::queueCallback(std::shared_ptr<DelegateCallback> callback) const {
    if (const auto owner = engine()) owner->addCallback(std::move(callback));
}

// Raises every time, which is why the bool methods below can end without returning a value.
void ConcretePinPad::abstractMethod(std::string_view selector) {
    throw TilloraException(std::string(NSInternalInconsistencyException),
                           std::string(selector) + " is an abstract method and must be overriden");
}

void ConcretePinPad::open(std::weak_ptr<PinPadConnectionDelegate>) { abstractMethod("open:"); }
void ConcretePinPad::close() { abstractMethod("close"); }
void ConcretePinPad::closeWithoutDelegateCall() { abstractMethod("closeWithoutDelegateCall"); }
bool ConcretePinPad::isConnected() { abstractMethod("isConnected"); }
void ConcretePinPad::processTransactionReferenceTransactionTypeAmountTypeProperties(
    std::int64_t, const OptionalText&, std::int32_t, std::int64_t, Properties) {
    abstractMethod("processTransaction:reference:transactionType:amountType:properties:");
}
void ConcretePinPad::getCardDetails(Properties) { abstractMethod("getCardDetails:"); }
bool ConcretePinPad::signatureVerifiedOperatorPinError(bool, const OptionalText&, Error*) {
    abstractMethod("signatureVerified:operatorPin:error:");
}
bool ConcretePinPad::voiceReferralAuthCodeOperatorPinError(bool, const OptionalText&, const OptionalText&,
                                                           Error*) {
    abstractMethod("voiceReferral:authCode:operatorPin:error:");
}
bool ConcretePinPad::idVerifiedOperatorPinError(bool, const OptionalText&, Error*) {
    abstractMethod("idVerified:operatorPin:error:");
}
bool ConcretePinPad::forceAcceptanceOperatorPinError(bool, const OptionalText&, Error*) {
    abstractMethod("forceAcceptance:operatorPin:error:");
}
bool ConcretePinPad::continueDeferredAuthorizationOperatorPinError(bool, const OptionalText&, Error*) {
    abstractMethod("continueDeferredAuthorization:operatorPin:error:");
}
bool ConcretePinPad::confirmPartialApprovalOperatorPinError(bool, const OptionalText&, Error*) {
    abstractMethod("confirmPartialApproval:operatorPin:error:");
}
bool ConcretePinPad::setSignature(std::shared_ptr<Signature>) { abstractMethod("setSignature:"); }
bool ConcretePinPad::displayTextForTimeError(const OptionalText&, std::optional<double>, Error*) {
    abstractMethod("displayText:forTime:error:");
}
bool ConcretePinPad::clearText(Error*) { abstractMethod("clearText:"); }
bool ConcretePinPad::terminateTransaction(Error*) { abstractMethod("terminateTransaction:"); }

// --- shared rules ---

std::optional<CCCardHash> ConcretePinPad::getCardHash() const {
    std::lock_guard lock(callbackMutex_);
    // The authorisation's hash wins, but a response without one falls through to the request's.
    OptionalText hash;
    if (authResponse_ && authResponse_->cardHash())
        hash = authResponse_->cardHash();
    else if (requestResponse_ && requestResponse_->cardHash())
        hash = requestResponse_->cardHash();
    if (!hash) return std::nullopt;
    return CCCardHash(*hash, 16, 1);
}

OptionalText ConcretePinPad::getCardReference() const {
    std::lock_guard lock(callbackMutex_);
    // Unlike the hash, the reference is taken from the authorisation as soon as there is one, even
    // if it holds none; the request's is used only before that.
    if (authResponse_) return authResponse_->cardReference();
    if (requestResponse_) return requestResponse_->cardReference();
    return std::nullopt;
}

bool ConcretePinPad::isContactless() const {
    const auto type = interfaceType();
    return type == 3 || type == 4;
}

bool ConcretePinPad::amountConfirmationRequired() const {
    std::lock_guard lock(callbackMutex_);
    // Comes before the checks below, so once the amount is confirmed an unknown transaction or
    // interface type no longer raises.
    if (transactionCheckList_.amountConfirmationComplete) return false;
    std::uint64_t bits = 0;
    if (transactionType_ == 2)
        bits = properties_->refundAmountConfirmationRequired();
    else if (transactionType_ == 1)
        bits = properties_->saleAmountConfirmationRequired();
    else
        throw TilloraException("InvalidStateException",
                               "AmountConfirmationRequired - Unknown Transaction Type");
    // Guards the shift as well: interface type 0 would wrap the unsigned subtraction to a huge
    // count, and shifting by 64 or more is undefined.
    if (interfaceType_ < 1 || interfaceType_ > 4)
        throw TilloraException("InvalidStateException", "AmountConfirmationRequird - Unknown Interface Type");
    // Interface type n has bit n - 1 of the setting: for type 3 the bit is 4, so a setting of 5
    // asks for confirmation and a setting of 3 does not, unless on-device tipping, which asks for
    // it regardless, is on.
    const std::uint64_t bit = std::uint64_t{1} << (interfaceType_ - 1);
    return (bits & bit) != 0 || TilloraLocalProperties::sharedInstance().onDeviceTippingEnabled();
}

bool ConcretePinPad::gratuityRequired() const {
    std::lock_guard lock(callbackMutex_);
    return TilloraLocalProperties::sharedInstance().onDeviceTippingEnabled() && transactionType_ == 1 &&
           !transactionCheckList_.gratuityPrompted;
}

OptionalText ConcretePinPad::getMaskedPan() const {
    std::lock_guard lock(callbackMutex_);
    // The PAN is preferred to track 2, and the one in the authorisation is the last resort.
    if (maskedPan_) return TransactionUtils::getMaskedPanBeginningIndex(maskedPan_, 6);
    if (maskedTrack2_) return TransactionUtils::getMaskedPanFromTrack2BeginningIndex(maskedTrack2_, 6);
    if (authResponse_) return authResponse_->getPan();
    return std::nullopt;
}

std::uint64_t ConcretePinPad::getCardSchemeId() const {
    OptionalText gatewayScheme;
    {
        std::lock_guard lock(callbackMutex_);
        // Digits only, and few enough to be a number: a longer run can name no scheme.
        auto usable = [](const OptionalText& id) {
            // Eighteen digits fit a signed 64-bit number whatever they are, so stoll() below
            // cannot run out of range; nineteen might not fit. The size is read only after the
            // numeric check has passed.
            return Utils::validateNumericRange(id) && id->size() <= 18;
        };
        if (authResponse_ && usable(authResponse_->cardSchemeId()))
            gatewayScheme = authResponse_->cardSchemeId();
        else if (requestResponse_ && usable(requestResponse_->cardSchemeId()))
            gatewayScheme = requestResponse_->cardSchemeId();
    }
    if (gatewayScheme)
        return static_cast<std::uint64_t>(CCCardSchemeIdEnum::fromInt(std::stoll(*gatewayScheme)));
    // The lock has been released by now, as getMaskedPan() takes it too. The card's own number
    // decides only when no gateway id was usable, and a number without an entry is passed on as 0.
    const auto entry = CCCardSchemeID::cardSchemeIdForIin(getMaskedPan());
    return static_cast<std::uint64_t>(CCCardSchemeIdEnum::fromInt(entry ? entry->getCardSchemeID() : 0));
}

std::shared_ptr<CEXIccTag> ConcretePinPad::formatIccTagData(const std::shared_ptr<CEXIccTag>& tag) {
    if (!tag || !tag->tag()) return tag;
    std::string name = *tag->tag();
    // Upper-casing the whole name would turn 0x into 0X, so the prefix is taken out first and put
    // back once: 0x9f26 becomes 0x9F26. A name without a prefix does not gain one: 9f26 becomes
    // 9F26.
    if (name.find("0x") != std::string::npos) {
        std::string stripped;
        for (std::size_t i = 0; i < name.size();) {
            if (name.compare(i, 2, "0x") == 0) {
                i += 2;
                continue;
            }
            stripped.push_back(name[i++]);
        }
        name = "0x" + upper(stripped);
    } else {
        name = upper(name);
    }
    std::optional<std::string> value = tag->value();
    if (value) value = upper(*value);
    return CEXIccTag::iccTagWithTagValue(name, value);
}

bool ConcretePinPad::validateDeviceWhitelistError(const CEXPointOfInteraction& device, Error* error) const {
    const auto snapshot = properties();
    // Unless the settings support P2PE, or when there are none, any device passes.
    if (!snapshot || !snapshot->pciP2PESupported()) return true;
    const auto config = snapshot->pciP2PEConfig();
    const auto whitelist =
        config ? config->getDeviceWhitelistModel(device.make().value_or(""), device.model().value_or(""))
               : std::nullopt;
    const auto& serial = device.serialNumber();
    // Beyond that point the rule is to refuse: a device without a serial number, a model without a
    // list and settings without a P2PE configuration are all turned down, as is a serial number
    // the list lacks.
    if (serial && whitelist && std::find(whitelist->begin(), whitelist->end(), *serial) != whitelist->end())
        return true;
    const auto owner = engine();
    const std::string applicationIdentifier = owner ? owner->applicationIdentifier() : std::string();
    TerminalManagementClient::make(applicationIdentifier)->sendUnknownDeviceEvent(serial);
    vplatform::setError(error, tilloraError(kErrorP2peDeviceNotApproved));
    return false;
}

// --- fan-out ---

void ConcretePinPad::pinpadDelegateConnectedError(bool connected, const Error& error) {
    fanOut(connectionDelegate(),
           [connected, error](PinPadConnectionDelegate& d) { d.connectedError(connected, error); });
}

void ConcretePinPad::pinpadDelegateUpdatingConfiguration() {
    fanOut(connectionDelegate(), [](PinPadConnectionDelegate& d) { d.updatingConfiguration(); });
}

void ConcretePinPad::pinpadDelegateInitialisationCompletedError(bool completed, const Error& error) {
    fanOut(connectionDelegate(), [completed, error](PinPadConnectionDelegate& d) {
        d.initialisationCompletedError(completed, error);
    });
}

void ConcretePinPad::pinpadDelegateRebootingDevice(bool rebooting) {
    fanOut(connectionDelegate(), [rebooting](PinPadConnectionDelegate& d) { d.rebootingDevice(rebooting); });
}

void ConcretePinPad::pinpadDelegateDisconnected() {
    fanOut(connectionDelegate(), [](PinPadConnectionDelegate& d) { d.disconnected(); });
}

void ConcretePinPad::pinPadCheckListenerConnectionCheckCompletedError(bool passed, const Error& error) {
    // The driver's result and the time limit race for this flag; exchange() lets exactly one of
    // them report, and the later one returns without touching the link.
    if (checkReported_.exchange(true)) return;
    if (!passed) {
        // A failure also closes the link, and its error may be replaced by one that says nothing
        // was heard.
        reportCheck(false, endLimitedCheck(error, std::nullopt));
        return;
    }
    {
        std::lock_guard lock(checkMutex_);
        checkLimit_.cancel();
    }
    TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(false);
    reportCheck(true, error);
}

void ConcretePinPad::limitCheck(PinPadSession& session, std::string expected) {
    const double seconds = PinPadCheckSettings::current().checkTimeout;
    // Weak, so a pending timer does not keep the driver alive; if the driver has gone, the timer
    // does nothing.
    const std::weak_ptr<ConcretePinPad> weak = weak_from_this();
    std::lock_guard lock(checkMutex_);
    // A plain pointer: the session has to live until the check is over, as endLimitedCheck() uses
    // it from the timer.
    checkSession_ = &session;
    checkExpected_ = std::move(expected);
    // A limit still running from an earlier call is dropped, so the time counts from the latest
    // one.
    checkLimit_.cancel();
    checkLimit_ = vplatform::dispatchAfter(vplatform::GlobalQueue::shared(),
                                           vplatform::secondsToDuration(seconds), [weak, seconds] {
                                               if (auto self = weak.lock()) self->checkLimitPassed(seconds);
                                           });
}

void ConcretePinPad::checkLimitPassed(double seconds) {
    if (checkReported_.exchange(true)) return;
    reportCheck(false, endLimitedCheck(std::nullopt, seconds));
}

ConcretePinPad::Error ConcretePinPad::endLimitedCheck(const Error& error, std::optional<double> limitPassed) {
    PinPadSession* session = nullptr;
    std::string expected;
    {
        std::lock_guard lock(checkMutex_);
        session = checkSession_;
        expected = checkExpected_;
        checkLimit_.cancel();
    }
    // No session means limitCheck() was not called, so there is nothing to close and the error
    // passes unchanged.
    if (!session) return error;
    // Read before the link closes; the address outlives the session.
    const bool silent = session->heardNothing();
    const std::string name = session->link()->deviceName();
    // Nothing of the check goes on once it is told: a link left listening would start it again when
    // the accessory returns, and take the library from whatever the app asks next.
    closeWithoutDelegateCall();
    session->cancel();
    session->releaseLibrary();
    // Three endings: if something was heard and no limit passed, the driver's own error says more
    // and is kept; if something was heard and the limit passed, the text says the answers stopped;
    // if nothing was heard, the no-answer error replaces whatever the driver gave.
    if (!silent && !limitPassed) return error;
    return noAnswerError(session->peerAddress(), name, expected, silent, limitPassed);
}

void ConcretePinPad::reportCheck(bool passed, const Error& error) {
    fanOut(checkDelegate(),
           [passed, error](PinPadCheckDelegate& d) { d.checkCompletedError(passed, error); });
}

std::weak_ptr<PinPadConnectionDelegate> ConcretePinPad::connectionDelegate() const {
    std::lock_guard lock(callbackMutex_);
    return pinpadDelegate_;
}

std::weak_ptr<PinPadCheckDelegate> ConcretePinPad::checkDelegate() const {
    std::lock_guard lock(callbackMutex_);
    return pinPadCheckDelegate_;
}

bool ConcretePinPad::operatorPinRequiredForVerification() const {
    const auto snapshot = properties();
    return snapshot && snapshot->isOperatorPinRequiredForVerification();
}

// --- prompts and results ---

void ConcretePinPad::delegateStandAloneTransactionCompletedTransactionErrorCodes(
    std::shared_ptr<StandaloneTransactionResult> result, const Errors& errors) {
    queueCallback(std::make_shared<TransactionResultCallback>(std::move(result), errors));
}

void ConcretePinPad::delegateProcessUpdated(std::int32_t code) {
    queueCallback(std::make_shared<ProcessUpdateCallback>(code));
}

void ConcretePinPad::delegateVerifySignatureSignatureCaptureSupportedOperatorPinRequiredReceiptData(
    bool notifyResult, bool signatureCaptureSupported, bool operatorPinRequired,
    std::shared_ptr<ReceiptData> receiptData) {
    queueCallback(std::make_shared<SignatureCallback>(notifyResult, signatureCaptureSupported,
                                                      operatorPinRequired, std::move(receiptData)));
}

void ConcretePinPad::delegateVoiceReferralPhoneNumberOperatorPinRequired(bool notifyResult,
                                                                         const OptionalText& phoneNumber,
                                                                         bool operatorPinRequired) {
    queueCallback(std::make_shared<VoiceReferralCallback>(notifyResult, phoneNumber, operatorPinRequired));
}

void ConcretePinPad::delegateVerifyID() {
    // Read here only to tell the app what to ask for; the PIN itself is checked, against the
    // settings of that moment, in answerOperatorQuestion().
    queueCallback(std::make_shared<IdVerificationCallback>(operatorPinRequiredForVerification()));
}

void ConcretePinPad::delegateForcedAcceptance() {
    queueCallback(std::make_shared<ForcedAcceptanceCallback>(operatorPinRequiredForVerification()));
}

void ConcretePinPad::delegateConfirmPartialApprovalPartiallyApprovedAmount(const OptionalText& amount) {
    queueCallback(std::make_shared<PartialApprovalCallback>(amount, operatorPinRequiredForVerification()));
}

void ConcretePinPad::delegateCardDetailsReadMaskedTrack2ExpiryDateSuccessCardDetailsErrorCodes(
    const OptionalText& maskedPan, const OptionalText& maskedTrack2, const OptionalText& expiryDate,
    bool success, const Errors& errors) {
    queueCallback(
        std::make_shared<CardDetailsCallback>(maskedPan, maskedTrack2, expiryDate, success, errors));
}

void ConcretePinPad::delegateDeferredAuthorization(bool onlinePinPresent) {
    // Stays 1 when there is no authorisation to ask. The lock covers only this read, since
    // operatorPinRequiredForVerification() takes the same mutex.
    std::int32_t reason = 1;
    {
        std::lock_guard lock(callbackMutex_);
        if (authResponse_) reason = authResponse_->potentialDeferredAuthReason();
    }
    queueCallback(std::make_shared<DeferredAuthorizationCallback>(operatorPinRequiredForVerification(),
                                                                  onlinePinPresent, reason));
}

// --- hand-shake ---

void ConcretePinPad::askOperatorQuestion(std::int32_t startedCode, std::int32_t completedCode,
                                         const std::function<void()>& queuePrompt) {
    // Blocks its caller from the prompt until the question is closed. The lock is dropped around
    // each call that queues something, so the callback queue is not entered with callbackMutex_
    // held.
    std::unique_lock lock(callbackMutex_);
    // A transaction being terminated asks nothing and reports neither code.
    if (transactionCheckList_.terminatingTransaction) return;
    lock.unlock();
    delegateProcessUpdated(startedCode);
    lock.lock();
    timesOperatorPinRetried_ = 0;
    // Set before the prompt goes out: answerOperatorQuestion() turns away an answer while this is
    // false, so a quick one would be lost.
    waitingOnCallback_ = true;
    lock.unlock();
    queuePrompt();
    lock.lock();
    // The predicate covers an answer given before the wait begins, which then does not wait at
    // all, as well as wake-ups without cause.
    callbackCondition_.wait(lock, [this] { return !waitingOnCallback_; });
    lock.unlock();
    // Reported however the question ended, by consent, refusal or release.
    delegateProcessUpdated(completedCode);
}

void ConcretePinPad::recordOperatorAnswer(const bool& answer, bool TransactionCheckList::*checked) {
    // The answer comes by reference and is read only with the lock held, under which
    // answerOperatorQuestion() calls its record function; the member pointer picks the check list
    // flag to set.
    std::lock_guard lock(callbackMutex_);
    transactionCheckList_.*checked = answer;
}

bool ConcretePinPad::answerOperatorQuestion(bool accepted, const OptionalText& operatorPin,
                                            std::string_view methodName,
                                            const std::function<void(bool outcome)>& record, Error* error) {
    std::unique_lock lock(callbackMutex_);
    // No open question: a late or repeated answer changes nothing.
    if (!waitingOnCallback_) return false;
    const bool terminating = transactionCheckList_.terminatingTransaction;
    // Agreement during termination counts as refusal, and the PIN is then not looked at. A plain
    // refusal needs no PIN either.
    bool outcome = accepted && !terminating;
    if (accepted && !terminating && properties_ && properties_->isOperatorPinRequiredForVerification()) {
        // Raises on a malformed PIN; the lock is released on the way out and the question stays open.
        Utils::validateOperatorPinMethodName(operatorPin, methodName);
        if (properties_->operatorPin() != operatorPin) {
            ++timesOperatorPinRetried_;
            // With three retries set, the first and second wrong PIN return false and leave the
            // question open; the third closes it as refused, adds the error to the transaction and
            // returns true, because the question has been settled.
            if (timesOperatorPinRetried_ < properties_->getOperatorPinForVerificationNumberOfRetries()) {
                vplatform::Semaphore never;
                never.waitFor(vplatform::secondsToDuration(3.0));
                vplatform::setError(error, tilloraError(kErrorWrongOperatorPin));
                return false;
            }
            transactionErrors_.push_back(tilloraError(kErrorWrongOperatorPin));
            outcome = false;
        }
    }
    // Recorded before the flag is cleared, all under one lock, so the waiting thread finds the
    // outcome in place when it wakes.
    record(outcome);
    waitingOnCallback_ = false;
    lock.unlock();
    callbackCondition_.notify_all();
    return true;
}

void ConcretePinPad::releaseOperatorQuestion() {
    {
        std::lock_guard lock(callbackMutex_);
        // Set together with the flag below, so the thread that wakes sees termination and not an
        // answer; no outcome is recorded. Later questions return at once while it stays set.
        transactionCheckList_.terminatingTransaction = true;
        waitingOnCallback_ = false;
    }
    callbackCondition_.notify_all();
}

bool ConcretePinPad::waitingOnCallback() const {
    std::lock_guard lock(callbackMutex_);
    return waitingOnCallback_;
}

// --- shared fields ---

PinPad::Properties ConcretePinPad::properties() const {
    // The caller gets its own handle, so a method that keeps it as a snapshot works with the same
    // settings even if setProperties() replaces them meanwhile.
    std::lock_guard lock(callbackMutex_);
    return properties_;
}

void ConcretePinPad::setProperties(Properties properties) {
    std::lock_guard lock(callbackMutex_);
    properties_ = std::move(properties);
}

std::int64_t ConcretePinPad::transactionType() const {
    std::lock_guard lock(callbackMutex_);
    return transactionType_;
}

void ConcretePinPad::setTransactionType(std::int64_t type) {
    std::lock_guard lock(callbackMutex_);
    transactionType_ = type;
}

std::uint64_t ConcretePinPad::interfaceType() const {
    std::lock_guard lock(callbackMutex_);
    return interfaceType_;
}

void ConcretePinPad::setInterfaceType(std::uint64_t type) {
    std::lock_guard lock(callbackMutex_);
    interfaceType_ = type;
}

void ConcretePinPad::setMaskedPan(OptionalText pan) {
    std::lock_guard lock(callbackMutex_);
    maskedPan_ = std::move(pan);
}

void ConcretePinPad::setMaskedTrack2(OptionalText track2) {
    std::lock_guard lock(callbackMutex_);
    maskedTrack2_ = std::move(track2);
}

OptionalText ConcretePinPad::maskedTrack2() const {
    std::lock_guard lock(callbackMutex_);
    return maskedTrack2_;
}

void ConcretePinPad::setAuthResponse(std::shared_ptr<AuthResponse> response) {
    std::lock_guard lock(callbackMutex_);
    authResponse_ = std::move(response);
}

void ConcretePinPad::setRequestResponse(std::shared_ptr<RequestResponse> response) {
    std::lock_guard lock(callbackMutex_);
    requestResponse_ = std::move(response);
}

TransactionCheckList ConcretePinPad::transactionCheckList() const {
    std::lock_guard lock(callbackMutex_);
    // A copy: changes to it are lost. To alter the list use updateTransactionCheckList().
    return transactionCheckList_;
}

void ConcretePinPad::updateTransactionCheckList(const std::function<void(TransactionCheckList&)>& change) {
    std::lock_guard lock(callbackMutex_);
    // Runs under the lock, so reading and changing several flags is one step for other threads.
    change(transactionCheckList_);
}

void ConcretePinPad::resetTransactionCheckList() {
    std::lock_guard lock(callbackMutex_);
    // Clears what belongs to one transaction's course, but not the masked card data or the two
    // responses, which the card getters go on using until they are set anew.
    transactionCheckList_ = TransactionCheckList();
    transactionErrors_.clear();
    signature_.reset();
}

std::shared_ptr<AuthResponse> ConcretePinPad::authResponse() const {
    std::lock_guard lock(callbackMutex_);
    return authResponse_;
}

std::shared_ptr<RequestResponse> ConcretePinPad::requestResponse() const {
    std::lock_guard lock(callbackMutex_);
    return requestResponse_;
}

ConcretePinPad::Errors ConcretePinPad::transactionErrors() const {
    std::lock_guard lock(callbackMutex_);
    return transactionErrors_;
}

void ConcretePinPad::addTransactionError(vplatform::Error error) {
    std::lock_guard lock(callbackMutex_);
    transactionErrors_.push_back(std::move(error));
}

void ConcretePinPad::clearTransactionErrors() {
    std::lock_guard lock(callbackMutex_);
    transactionErrors_.clear();
}

bool ConcretePinPad::answerSignatureQuestion(bool verified, const OptionalText& operatorPin,
                                             const std::function<void(bool outcome)>& record, Error* error) {
    // Asked first, so that a late call gives false instead of raising over a missing signature.
    // answerOperatorQuestion() looks again under its lock, as the question may close in between.
    if (!waitingOnCallback()) return false;
    const auto snapshot = properties();
    // Applies to a refusal too: with capture supported, the signature must have been passed before
    // either answer.
    if (snapshot && snapshot->signatureCaptureSupported() && !getSignature())
        throw TilloraException(std::string(NSInternalInconsistencyException),
                               "Signature was not passed to the API");
    return answerOperatorQuestion(verified, operatorPin, "signatureVerified", record, error);
}

void ConcretePinPad::startLocationUpdates() const {
    const auto owner = engine();
    if (!owner) {
        vplatform::log(vplatform::LogLevel::Warning, "PinPad", "location updates not started: no engine");
        return;
    }
    try {
        owner->startUpdatingLocation();
    } catch (const std::exception& e) {
        vplatform::log(vplatform::LogLevel::Warning, "PinPad",
                       std::string("location updates not started: ") + e.what());
    }
}

TransactionLocation ConcretePinPad::takeTransactionLocation() const {
    // The temporary shared pointer lives until the call has returned, so the raw pointer stays
    // valid; without an engine it is null.
    return vendamo::takeTransactionLocation(engine().get());
}

}  // namespace vendamo
