// The transaction half of the Orvik driver: the host's transaction calls, the card states, the
// card's templates and the outcome decisions, the gateway steps, the operator questions and the
// closing record. The state entries run on the write thread only; the host calls only record and
// queue.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "platform/core/ascii_case.h"
#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/semaphore.h"
#include "tillora/config/offline_record.h"
#include "tillora/config/offline_utils.h"
#include "tillora/config/sqlite_helper.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/config/tillora_properties_impl.h"
#include "tillora/config/tlv_utils.h"
#include "tillora/config/utf8_text.h"
#include "tillora/config/utils.h"
#include "tillora/engine/cc_card_scheme_id.h"
#include "tillora/engine/tillora.h"
#include "tillora/engine/tillora_status.h"
#include "tillora/engine/transaction_details.h"
#include "tillora/engine/transaction_utils.h"
#include "tillora/pinpad/orvik_answers.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/pinpad/signature.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/pinpad/transaction_location.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/services/tms/tms_manager.h"
#include "tillora/vureduduxml/online_auth_request.h"

namespace vendamo {

using vplatform::Bytes;
using vplatform::LogLevel;

namespace {

constexpr std::string_view kOrvikFlowTag = "OrvikPinPad";
void flowLog(std::string_view line) { vplatform::log(LogLevel::Info, kOrvikFlowTag, line); }

constexpr const char* kOrvikProcessing = "Processing\ntransaction.\n\nPlease wait...";
constexpr const char* kOrvikInsertCard = "Please Insert Card\n\nPress X to cancel";
constexpr const char* kOrvikSwipeCard = "Please Swipe Card\n\n\nPress X to cancel";
constexpr const char* kOrvikInsertOrSwipe = "Please Insert or\nSwipe Card\n\nPress X to cancel";
constexpr const char* kOrvikTerminated = "Transaction\nTerminated";

// Online result codes of a gateway answer.
constexpr std::int32_t kOrvikDeclined = 1;
constexpr std::int32_t kOrvikApproved = 2;
constexpr std::int32_t kOrvikPartial = 3;
constexpr std::int32_t kOrvikReferral = 4;

// Process types of the record.
constexpr std::int32_t kOrvikProcessChip = 0;
constexpr std::int32_t kOrvikProcessSwipe = 1;
constexpr std::int32_t kOrvikProcessContactless = 2;
constexpr std::int32_t kOrvikProcessVisaContactless = 3;

std::shared_ptr<CEXExtendedProperty> orvikProperty(std::string name, std::string value) {
    return std::make_shared<CEXExtendedProperty>(std::move(name), std::move(value));
}

// Location figures in the fixed forms the gateway reads; the format is ours, never the caller's.
// Hex text read as UTF-8 text; nothing when it is not hex or not UTF-8.
OptionalText orvikTextOfHex(const OptionalText& hexText) {
    if (!hexText) return std::nullopt;
    const auto bytes = TlvUtils::hexToBytes(*hexText);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    if (!isUtf8(text)) return std::nullopt;
    return text;
}

std::int64_t orvikDigits(const OptionalText& text) {
    std::int64_t value = 0;
    if (!text) return 0;
    for (const char c : *text) {
        if (c == '.') continue;
        if (c < '0' || c > '9') break;
        if (value > (INT64_MAX - 9) / 10) break;
        value = value * 10 + (c - '0');
    }
    return value;
}

const CEXIccTag* orvikFindTag(const std::vector<std::shared_ptr<CEXIccTag>>& tags, std::string_view name) {
    for (const auto& tag : tags)
        if (tag && tag->tag() && *tag->tag() == name) return tag.get();
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- host operations

void OrvikPinPad::processTransactionReferenceTransactionTypeAmountTypeProperties(
    std::int64_t amount, const OptionalText& reference, std::int32_t transactionType, std::int64_t amountType,
    Properties snapshot) {
    if (state() != OrvikStateIdle) {
        delegateStandAloneTransactionCompletedTransactionErrorCodes(nullptr, {tilloraError(5055)});
        return;
    }
    setProperties(snapshot);
    PendingTransaction pending;
    pending.vureDuduXml = VureDuduXml::initWithConfiguration(snapshot);
    pending.currency = snapshot ? snapshot->currency() : nullptr;
    try {
        Tillora::sharedInstance()->startUpdatingLocation();
    } catch (const std::exception&) {
        // No library object (a driver run on its own): no location is asked for.
    }
    pending.amount = amount;
    pending.amountType = amountType;
    pending.reference = reference;
    pending.date = vplatform::wallClockNow();
    setTransactionType(transactionType);
    {
        std::lock_guard lock(callbackMutex_);
        pending_ = std::move(pending);
    }
    if (snapshot) {
        std::optional<vplatform::Error> ignored;
        snapshot->setLastTransactionICCTagsConfigurationError(std::nullopt, &ignored);
    }
    session_.claimLibrary(TilloraStateTransaction);
    addObjectToCommandQueueFromThread(Action::initWithType(ActionTypeStartTransaction));
}

void OrvikPinPad::getCardDetails(Properties snapshot) {
    if (state() != OrvikStateIdle) {
        delegateCardDetailsReadMaskedTrack2ExpiryDateSuccessCardDetailsErrorCodes(
            std::nullopt, std::nullopt, std::nullopt, false, {tilloraError(19004)});
        return;
    }
    setProperties(snapshot);
    PendingTransaction pending;
    pending.currency = snapshot ? snapshot->currency() : nullptr;
    pending.reference = std::string();
    setTransactionType(0);
    {
        std::lock_guard lock(callbackMutex_);
        pending_ = std::move(pending);
    }
    if (snapshot) {
        std::optional<vplatform::Error> ignored;
        snapshot->setLastTransactionICCTagsConfigurationError(std::nullopt, &ignored);
    }
    session_.claimLibrary(TilloraStateCardDetails);
    addObjectToCommandQueueFromThread(Action::initWithType(ActionTypeGetCardDetails));
}

bool OrvikPinPad::signatureVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin,
                                                    Error* error) {
    if (!waitingOnCallback()) return false;
    const auto snapshot = properties();
    if (snapshot && snapshot->signatureCaptureSupported() && !getSignature())
        throw TilloraException(std::string(NSInternalInconsistencyException),
                               "Signature was not passed to the API");
    return answerOperatorQuestion(
        verified, operatorPin, "signatureVerified", [this](bool outcome) { signatureVerified_ = outcome; },
        error);
}

bool OrvikPinPad::voiceReferralAuthCodeOperatorPinError(bool approved, const OptionalText& authCode,
                                                        const OptionalText& operatorPin, Error* error) {
    if (approved && waitingOnCallback() && !transactionCheckList().terminatingTransaction)
        Utils::validateAuthCode(authCode);
    const auto answer = authResponse();
    return answerOperatorQuestion(
        approved, operatorPin, "voiceReferral",
        [this, answer, authCode](bool outcome) {
            voiceReferralAnswer_ = outcome;
            if (outcome && answer) answer->setAuthCode(authCode);
        },
        error);
}

bool OrvikPinPad::idVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin, Error* error) {
    return answerOperatorQuestion(
        verified, operatorPin, "idVerified", [this](bool outcome) { idVerifiedAnswer_ = outcome; }, error);
}

bool OrvikPinPad::forceAcceptanceOperatorPinError(bool accept, const OptionalText& operatorPin,
                                                  Error* error) {
    return answerOperatorQuestion(
        accept, operatorPin, "forceAcceptance", [this](bool outcome) { forcedAcceptedAnswer_ = outcome; },
        error);
}

bool OrvikPinPad::continueDeferredAuthorizationOperatorPinError(bool accept, const OptionalText& operatorPin,
                                                                Error* error) {
    return answerOperatorQuestion(
        accept, operatorPin, "acceptDeferredAuthorization",
        [this](bool outcome) { deferredAuthAnswer_ = outcome; }, error);
}

bool OrvikPinPad::confirmPartialApprovalOperatorPinError(bool confirm, const OptionalText& operatorPin,
                                                         Error* error) {
    return answerOperatorQuestion(
        confirm, operatorPin, "confirmPartialApproval",
        [this](bool outcome) { partialApprovalAnswer_ = outcome; }, error);
}

bool OrvikPinPad::setSignature(std::shared_ptr<Signature> signature) {
    if (!waitingOnCallback()) return false;
    std::lock_guard lock(callbackMutex_);
    if (signature_) return false;
    signature_ = std::move(signature);
    return true;
}

std::shared_ptr<Signature> OrvikPinPad::getSignature() {
    std::lock_guard lock(callbackMutex_);
    return signature_;
}

bool OrvikPinPad::signatureVerified() const {
    std::lock_guard lock(callbackMutex_);
    return signatureVerified_;
}

bool OrvikPinPad::displayTextForTimeError(const OptionalText& text, std::optional<double> displayTime,
                                          Error* error) {
    if (state() != OrvikStateIdle) {
        vplatform::setError(error, tilloraError(19000));
        return false;
    }
    if (!text) {
        vplatform::setError(error, tilloraError(19003));
        return false;
    }
    const auto lines = std::count(text->begin(), text->end(), '\n') + 1;
    if (lines > 4 || text->size() > 84) {
        vplatform::setError(error, tilloraError(19002));
        return false;
    }
    cancelIdleTimer();
    cancelCloseTimer();
    if (auto command = OrvikCommandBuilder::getDisplayTextCommand(*text, true, false))
        addObjectToCommandQueueFromThread(std::move(command));
    if (displayTime && *displayTime != 0) {
        setIdleMessageTimer(*displayTime);
        setCloseConnectionTimer(*displayTime + 300);
    }
    return true;
}

bool OrvikPinPad::clearText(Error* error) {
    if (state() != OrvikStateIdle) {
        vplatform::setError(error, tilloraError(19000));
        return false;
    }
    addObjectToCommandQueueFromThread(Action::initWithType(ActionTypeIdle));
    return true;
}

bool OrvikPinPad::terminateTransaction(Error* error) {
    const std::int32_t s = state();
    const bool questionOpen = stepOf(s) == OrvikStep::OperatorQuestion;
    // Judged and marked under one lock, so that two terminate requests cannot both be taken.
    bool allowed = false;
    updateTransactionCheckList([&](TransactionCheckList& c) {
        allowed = s != OrvikStateIdle &&
                  ((c.merchantCanTerminate && !c.offlineRequestStored && !c.terminatingTransaction) ||
                   questionOpen);
        if (allowed) c.terminatingTransaction = true;
    });
    if (!allowed) {
        vplatform::setError(error, tilloraError(19000));
        return false;
    }
    // An open question ends and its answer counts as NO.
    releaseOperatorQuestion();
    const std::weak_ptr<OrvikPinPad> weak = std::static_pointer_cast<OrvikPinPad>(shared_from_this());
    vplatform::GlobalQueue::shared()->post([weak] {
        if (auto self = weak.lock())
            self->addObjectToCommandQueueFromThread(Action::initWithType(ActionTypeMerchantTerminate));
    });
    return true;
}

// ---------------------------------------------------------------- states

std::int32_t OrvikPinPad::onlineResult() const {
    const auto answer = authResponse();
    return answer ? answer->onlineResultCode() : 0;
}

void OrvikPinPad::setApproved(bool approved) {
    updateTransactionCheckList([approved](TransactionCheckList& c) { c.transactionApproved = approved; });
}

void OrvikPinPad::enterStart(OrvikState) {
    delegateProcessUpdated(8001);
    queue(getCommand(CommandTypeResetDevice));
    queue(getCommand(CommandTypeKeyboardStatus));
    queue(getCommand(CommandTypeCardStatus));
    if (gratuityRequired()) {
        setState(OrvikStateAmountConfirmation);
    } else {
        startTransaction();
    }
}

void OrvikPinPad::enterGetCardDetails(OrvikState) {
    delegateProcessUpdated(8039);
    queue(getCommand(CommandTypeResetDevice));
    queue(getCommand(CommandTypeKeyboardStatus));
    queue(getCommand(CommandTypeCardStatus));
    startTransaction();
}

void OrvikPinPad::enterGetCardDetailsStart(OrvikState) {
    delegateProcessUpdated(8039);
    clearDisplayText();
    queue(getCommand(CommandTypeStartTransaction));
}

void OrvikPinPad::enterGetCardDetailsContactlessStart(OrvikState) { startContactlessTransaction(); }

void OrvikPinPad::enterGetCardDetailsComplete(OrvikState previous) {
    delegateProcessUpdated(8040);
    processCardDetails(previous);
    clearDisplayText();
    queue(OrvikCommandBuilder::fixed(CommandTypeAbort));
}

void OrvikPinPad::enterEmvCardInserted(OrvikState) {
    const auto confirmation = [&] {
        const auto i = interfaceType();
        return i >= 1 && i <= 4 && (transactionType() == 1 || transactionType() == 2) &&
               amountConfirmationRequired();
    };
    delegateProcessUpdated(8004);
    setState(confirmation() ? OrvikStateAmountConfirmation : OrvikStateEmvStart);
}

void OrvikPinPad::enterCardInsertedSwiped(OrvikState) {
    const auto config = properties();
    const auto checks = transactionCheckList();
    const auto confirmation = [&] {
        const auto i = interfaceType();
        return i >= 1 && i <= 4 && (transactionType() == 1 || transactionType() == 2) &&
               amountConfirmationRequired();
    };
    delegateProcessUpdated(8010);
    setInterfaceType(2);
    if (!extractMagstripeTrack2Data()) {
        addError(5011);
        setState(OrvikStateTerminate);
    } else if (checks.isGetCardDetails) {
        setState(OrvikStateGetCardDetailsComplete);
    } else if (confirmation()) {
        setState(OrvikStateAmountConfirmation);
    } else {
        setState(config && config->magstripeCreditOrDebitSupported() ? OrvikStateCreditOrDebitSelection
                                                                     : OrvikStateOnlineAuthorisation);
    }
}

void OrvikPinPad::enterAmountConfirmation(OrvikState) {
    queueDisplay(amountConfirmationText(amount_ + gratuity_, transactionCurrency_.get()));
    delegateProcessUpdated(8021);
}

void OrvikPinPad::enterTerminalRiskManagement(OrvikState) {
    queueDisplay(kOrvikProcessing);
    queue(getCommand(CommandTypeContinueTransactionTRM));
}

void OrvikPinPad::enterOnlineAuthorisation(OrvikState) {
    setDefaultZeroFilledCvmResultsForCTLS();
    queueDisplay(kOrvikProcessing);
    queue(Action::initWithType(ActionTypeOnlineAuthorisation));
}

void OrvikPinPad::enterOnlineConfirmation(OrvikState) {
    queue(Action::initWithType(ActionTypeOnlineConfirmation));
}

void OrvikPinPad::enterOnlineConfComplete(OrvikState) {
    const auto checks = transactionCheckList();
    const auto answer = requestResponse();
    const std::int32_t r = answer ? answer->onlineResultCode() : 0;
    if (r == kOrvikApproved) {
        transactionState_ = 1;
    } else if (r == 0 && checks.offlineRequestStored) {
        transactionState_ = 1;
        clearTransactionErrors();
    }
    setState(OrvikStateComplete);
}

void OrvikPinPad::enterOnlineVoid(OrvikState) { queue(Action::initWithType(ActionTypeOnlineVoid)); }

void OrvikPinPad::enterOnlineVoidComplete(OrvikState) {
    const auto checks = transactionCheckList();
    const auto answer = requestResponse();
    const std::int32_t r = answer ? answer->onlineResultCode() : 0;
    if (r == kOrvikApproved) {
        transactionState_ = 2;
    } else if (r == 0 && checks.offlineRequestStored) {
        transactionState_ = 2;
        clearTransactionErrors();
    } else {
        transactionState_ = 3;
    }
    setState(OrvikStateComplete);
}

void OrvikPinPad::enterOfflineNotification(OrvikState) {
    queue(Action::initWithType(ActionTypeOfflineNotification));
}

void OrvikPinPad::enterOfflineNotificationComplete(OrvikState) {
    const auto checks = transactionCheckList();
    const auto answer = requestResponse();
    const std::int32_t r = answer ? answer->onlineResultCode() : 0;
    if (answer)
        for (const auto& e : answer->errors()) addTransactionError(e);
    if (r == kOrvikApproved) {
        setApproved(true);
        transactionState_ = 1;
    } else if (r == 0 && checks.offlineRequestStored) {
        setApproved(true);
        transactionState_ = 1;
        clearTransactionErrors();
    } else if (r == 0) {
        setApproved(false);
    }
    setState(OrvikStateComplete);
}

void OrvikPinPad::enterEmvStart(OrvikState) { queue(getCommand(CommandTypeStartTransaction)); }

void OrvikPinPad::enterEmvMsrFallback(OrvikState) {
    queueDisplay("Please Remove and\nSwipe Card\n\nPress X to cancel");
}

void OrvikPinPad::enterStartContactlessTransaction(OrvikState previous) {
    enterGetCardDetailsContactlessStart(previous);
}

void OrvikPinPad::enterICCRequestedByContactless(OrvikState) {
    const auto config = properties();
    if (config && config->emvEnabled()) {
        queueDisplay(kOrvikInsertCard);
    } else {
        addError(5115);
        setState(OrvikStateTerminate);
    }
}

void OrvikPinPad::enterICCOrSwipeRequestedByContactless(OrvikState) {
    const auto config = properties();
    const bool chip = config && config->emvEnabled();
    const bool stripe = config && config->magstripeEnabled();
    if (chip && stripe) {
        queueDisplay(kOrvikInsertOrSwipe);
    } else if (chip) {
        queueDisplay(kOrvikInsertCard);
    } else if (stripe) {
        queueDisplay(kOrvikSwipeCard);
    } else {
        addError(5114);
        setState(OrvikStateTerminate);
    }
}

void OrvikPinPad::enterSignatureVerification(OrvikState) {
    queue(Action::initWithType(ActionTypeSignatureVerificationCallback));
}

void OrvikPinPad::enterVoiceReferral(OrvikState) {
    queue(Action::initWithType(ActionTypeVoiceReferralCallback));
}

void OrvikPinPad::enterVoiceReferralComplete(OrvikState) { referralOrPartialRule(true); }

void OrvikPinPad::enterVoiceReferralNotification(OrvikState) {
    queue(Action::initWithType(ActionTypeVoiceReferralNotification));
}

void OrvikPinPad::enterVoiceReferralNotificationComplete(OrvikState previous) {
    enterOnlineConfComplete(previous);
}

void OrvikPinPad::enterIdVerification(OrvikState) {
    queue(Action::initWithType(ActionTypeIdVerificationCallback));
}

void OrvikPinPad::enterIdVerificationComplete(OrvikState) {
    const auto checks = transactionCheckList();
    if (checks.idVerified) {
        setApproved(true);
        setState(OrvikStateOnlineConfirmation);
    } else {
        setState(OrvikStateOnlineVoid);
    }
}

void OrvikPinPad::enterForcedAcceptance(OrvikState) {
    queue(Action::initWithType(ActionTypeForcedAcceptanceCallback));
}

void OrvikPinPad::enterForcedAcceptanceComplete(OrvikState) {
    const auto checks = transactionCheckList();
    if (checks.forcedAccepted) {
        setApproved(true);
        setState(OrvikStateOfflineNotification);
    } else {
        setState(OrvikStateComplete);
    }
}

void OrvikPinPad::enterDeferredAuthorization(OrvikState) {
    queue(Action::initWithType(ActionTypeDeferredAuthCallback));
}

void OrvikPinPad::enterDeferredAuthorizationComplete(OrvikState) {
    const auto checks = transactionCheckList();
    setState(checks.deferredAuthApproved ? OrvikStateDeferredAuthorizationNotification : OrvikStateComplete);
}

void OrvikPinPad::enterDeferredAuthorizationNotification(OrvikState) {
    queue(Action::initWithType(ActionTypeDeferredAuthNotification));
}

void OrvikPinPad::enterDeferredAuthorizationNotificationComplete(OrvikState) {
    const auto checks = transactionCheckList();
    const auto auth = authResponse();
    if (auth)
        for (const auto& e : auth->errors()) addTransactionError(e);
    const auto answer = requestResponse();
    const std::int32_t r = answer ? answer->onlineResultCode() : 0;
    if (r == kOrvikApproved || (r == 0 && checks.offlineRequestStored)) {
        setApproved(true);
        transactionState_ = 1;
        clearTransactionErrors();
    } else {
        setApproved(false);
    }
    setState(OrvikStateComplete);
}

void OrvikPinPad::enterStartGratuity(OrvikState) {
    delegateProcessUpdated(8030);
    updateTransactionCheckList([](TransactionCheckList& c) { c.gratuityPrompted = true; });
    queueDisplay("Add Gratuity?\n\n\nX for no.");
}

void OrvikPinPad::enterGratuityEntry(OrvikState) { queue(getGratuityCommand()); }

void OrvikPinPad::enterGratuityComplete(OrvikState) {
    const auto config = properties();
    delegateProcessUpdated(8031);
    const std::int64_t maximum = config ? config->maximumAmount() : -1;
    if (maximum != -1 && maximum < amount_ + gratuity_) {
        addError(5008);
        setState(OrvikStateTerminate);
    } else {
        setState(OrvikStateStart);
    }
}

void OrvikPinPad::enterCreditOrDebitRequest(OrvikState) { queue(getCreditDebitSelectionCommand()); }

void OrvikPinPad::enterCreditOrDebitSelectionCompleted(OrvikState) {
    updateTransactionCheckList([](TransactionCheckList& c) { c.accountSelectionComplete = true; });
    setState(transactionCheckList().magstripeOnlinePinRequired ? OrvikStateMagstripeOnlinePin
                                                               : OrvikStateOnlineAuthorisation);
}

void OrvikPinPad::enterMagstripeOnlinePin(OrvikState) { queue(getOnlinePinCommand()); }

void OrvikPinPad::enterPartialApprovalConfirmation(OrvikState) {
    queue(Action::initWithType(ActionTypePartialApprovalCallback));
}

void OrvikPinPad::enterPartialApprovalConfirmationComplete(OrvikState) { referralOrPartialRule(false); }

void OrvikPinPad::startTransaction() {
    const auto config = properties();
    const bool chip = config && config->emvEnabled();
    const bool stripe = config && config->magstripeEnabled();
    if (!chip && !stripe && !contactlessEnabled_) {
        addError(5110);
        setState(OrvikStateTerminate);
        return;
    }
    addDisplayTextCommandForStartingTransaction();
    delegateProcessUpdated(8003);
}

void OrvikPinPad::addDisplayTextCommandForStartingTransaction() {
    const auto config = properties();
    const bool chip = config && config->emvEnabled();
    const bool stripe = config && config->magstripeEnabled();
    if (contactlessEnabled_) {
        const char* prompt1 = chip && stripe ? "Insert or Swipe Card\nPress "
                              : chip         ? "Please Insert Card\nPress "
                              : stripe       ? "Please Swipe Card\nPress "
                                             : "Press ";
        const char* prompt3 = chip || stripe ? "\n\nPress X to cancel" : "\n\n\nPress X to cancel";
        if (auto command = getDisplayContactlessPromptDisplayTextCommandWithPrompt1Prompt2Prompt3(
                prompt1, " for ", prompt3))
            queue(std::move(command));
        return;
    }
    if (chip && stripe) {
        queueDisplay(kOrvikInsertOrSwipe);
    } else if (chip) {
        queueDisplay(kOrvikInsertCard);
    } else if (stripe) {
        queueDisplay(kOrvikSwipeCard);
    }
}

void OrvikPinPad::startContactlessTransaction() {
    updateTransactionCheckList([](TransactionCheckList& c) {
        c.onDeviceTonePlayed = false;
        c.successTonePlayed = false;
        c.alertTonePlayed = false;
    });
    queue(getCommand(CommandTypeStartContactlessTransaction));
}

void OrvikPinPad::clearDisplayText() { queueDisplay(""); }

void OrvikPinPad::processCardDetails(std::int32_t previous) {
    OptionalText maskedPan;
    OptionalText maskedTrack2;
    OptionalText expiry;
    if (previous != OrvikStateCardInsertedSwiped) {
        for (const auto& tag : iccTags_) {
            if (!tag || !tag->tag()) continue;
            const std::string& name = *tag->tag();
            if (name == "0xdfae5a") {
                maskedPan = TransactionUtils::getMaskedPanBeginningIndex(tag->value(), 6);
            } else if (name == "0xdfae57" || name == "0xdfae6b") {
                maskedTrack2 = tag->value();
            } else if (name == "0x5f24") {
                expiry = tag->value();
            }
        }
    } else {
        const auto masked = track2Data_.find("dfae22");
        if (masked != track2Data_.end())
            maskedTrack2 = std::string(masked->second.begin(), masked->second.end());
    }
    if (previous == OrvikStateCardInsertedSwiped || previous == OrvikStateGetCardDetailsContactlessStart) {
        maskedPan = TransactionUtils::getMaskedPanFromTrack2BeginningIndex(maskedTrack2, 6);
        expiry = Utils::expiryDateFromTrack2(maskedTrack2);
    }
    setMaskedPan(maskedPan);
    setMaskedTrack2(maskedTrack2);
    delegateCardDetailsReadMaskedTrack2ExpiryDateSuccessCardDetailsErrorCodes(
        maskedPan, TransactionUtils::getMaskedTrack2Data(maskedTrack2), expiry, true, {});
}

void OrvikPinPad::enterAmountConfirmed(OrvikState) {
    updateTransactionCheckList([](TransactionCheckList& c) { c.amountConfirmationComplete = true; });
    delegateProcessUpdated(8022);
    if (gratuityRequired()) {
        setState(OrvikStateStartGratuity);
        return;
    }
    queueDisplay(kOrvikProcessing);
    const auto config = properties();
    const auto checks = transactionCheckList();
    switch (interfaceType()) {
        case 0:
            setState(OrvikStateStartContactlessTransaction);
            return;
        case 1:
            setState(OrvikStateEmvStart);
            return;
        case 2:
            setState(config && config->magstripeCreditOrDebitSupported() ? OrvikStateCreditOrDebitSelection
                                                                         : OrvikStateOnlineAuthorisation);
            return;
        case 3:
        case 4:
            if (checks.signatureRequired && !checks.signatureCompleted) {
                setState(OrvikStateSignatureVerification);
            } else if (checks.isOffline) {
                setState(checks.deferredAuthRequired ? OrvikStateDeferredAuthorization
                                                     : OrvikStateOfflineNotification);
            } else {
                setState(checks.forcedAcceptanceRequired ? OrvikStateForcedAcceptance
                                                         : OrvikStateOnlineAuthorisation);
            }
            return;
        default:
            return;  // no defined route: the transaction waits for a terminate
    }
}

void OrvikPinPad::enterOnlineAuthComplete(OrvikState) {
    updateTransactionCheckList([](TransactionCheckList& c) { c.onlineAuthCompleted = true; });
    recordHonourWithID();
    if (const auto answer = authResponse())
        for (const auto& e : answer->errors()) addTransactionError(e);
    const std::uint64_t i = interfaceType();
    if (i == 1 || isContactless()) {
        const auto scheme = TransactionUtils::getCardSchemeFromTagDataWithTagForTrack2(iccTags_, "0xdfae57");
        const bool mastercardOrMaestro =
            scheme && (scheme->getCardSchemeID() == CCCardSchemeID::MasterCard()->getCardSchemeID() ||
                       scheme->getCardSchemeID() == CCCardSchemeID::Maestro()->getCardSchemeID());
        if (i == 3 && currentProcessType_ == 3 && mastercardOrMaestro && transactionType() == 2) {
            processContactlessMasterCardOrMaestroRefund();
        } else {
            queue(getCommand(CommandTypeContinueTransaction));
        }
        return;
    }
    processMagStripeOnlineResponse();
}

void OrvikPinPad::enterSignatureVerificationComplete(OrvikState) {
    updateTransactionCheckList([](TransactionCheckList& c) { c.signatureCompleted = true; });
    flowLog("Signature verification complete");
    if (const auto config = properties()) config->setLastSignatureTransactionDetails(nullptr);
    const auto checks = transactionCheckList();
    if (checks.forcedAcceptanceRequired && !checks.terminatingTransaction) {
        setState(OrvikStateForcedAcceptance);
        return;
    }
    if (checks.deferredAuthRequired && !checks.terminatingTransaction) {
        setState(OrvikStateDeferredAuthorization);
        return;
    }
    const bool card = interfaceType() == 1 || isContactless();
    const auto answer = authResponse();
    const std::int32_t r = answer ? answer->onlineResultCode() : 0;
    const bool noOnlineAnswer = card && r == 0;
    if (!signatureVerified()) {
        if (noOnlineAnswer || checks.magstripeApprovedOffline) {
            setState(OrvikStateComplete);
        } else if (r == kOrvikReferral) {
            setState(OrvikStateVoiceReferralNotification);
        } else {
            setState(OrvikStateOnlineVoid);  // the approval is voided
        }
        return;
    }
    if (noOnlineAnswer || checks.magstripeApprovedOffline) {
        setState(OrvikStateOfflineNotification);
    } else if (r == kOrvikReferral) {
        setApproved(true);
        setState(OrvikStateVoiceReferralNotification);
    } else if (checks.idVerificationRequired) {
        setState(OrvikStateIdVerification);
    } else {
        setApproved(true);
        setState(OrvikStateOnlineConfirmation);
    }
}

void OrvikPinPad::referralOrPartialRule(bool referral) {
    const auto checks = transactionCheckList();
    const bool flag = referral ? checks.voiceReferralApproved : checks.partialApprovalConfirmed;
    if (!flag) {
        setState(referral ? OrvikStateVoiceReferralNotification : OrvikStateOnlineVoid);
        return;
    }
    const auto config = properties();
    const bool card = interfaceType() == 1 || isContactless();
    if ((card && checks.signatureRequired) ||
        (interfaceType() == 2 && config && config->signatureCheckRequired())) {
        setState(OrvikStateSignatureVerification);
        return;
    }
    setApproved(true);
    setState(referral ? OrvikStateVoiceReferralNotification : OrvikStateOnlineConfirmation);
}

void OrvikPinPad::enterComplete(OrvikState) {
    commandQueue_.removeAllObjects();
    const auto config = properties();
    const auto checks = transactionCheckList();
    const auto answer = authResponse();
    const auto configCurrency = config ? config->currency() : nullptr;
    CompletionDisplay display;
    display.approved = checks.transactionApproved;
    display.terminated = checks.transactionTerminated;
    display.cardInserted = checks.cardInserted;
    display.transactionCurrency = transactionCurrency_.get();
    display.configurationCurrency = configCurrency.get();
    if (isContactless()) {
        if (const auto spending = TransactionUtils::getOfflineSpendingAmount(&iccTags_))
            display.balance = TransactionUtils::getTotalAmountMajorGratuityExponent(
                orvikDigits(spending), 0, configCurrency ? configCurrency->exponent() : 2);
    }
    if (answer && answer->onlineResultCode() == kOrvikPartial) {
        display.partial = true;
        display.approvedAmount = TransactionUtils::getTotalAmountMajorGratuityExponent(
            orvikDigits(answer->amountApproved()), 0,
            transactionCurrency_ ? transactionCurrency_->exponent() : 2);
    }
    queueDisplay(completionText(display));
    static constexpr std::string_view kCommitNames[] = {"State: Uncommitted", "State: Committed",
                                                        "State: Void", "State: Uncommitted Void"};
    if (transactionState_ >= 0 && transactionState_ <= 3) flowLog(kCommitNames[transactionState_]);

    const auto details = createTransactionDetails();
    std::shared_ptr<ReceiptData> receipt;
    if (config) {
        config->setLastCompletedTransactionDetails(details);
        receipt = ReceiptData::getReceiptDataWithTransactionDetails(details);
    }
    if (interfaceType() == 1 || isContactless()) {
        if (config) {
            std::optional<vplatform::Error> ignored;
            config->setLastTransactionICCTagsConfigurationError(details->iccTags(), &ignored);
        }
        iccTags_.clear();
    }
    const std::int32_t result = !checks.transactionApproved                               ? 2
                                : (answer && answer->onlineResultCode() == kOrvikPartial) ? 1
                                                                                          : 0;
    setState(OrvikStateIdle);
    const auto hash = getCardHash();
    auto outcome = std::make_shared<StandaloneTransactionResult>(
        result, transactionState_, answer && answer->authCode() ? answer->authCode() : offlineAuthCode_,
        transactionType() == 1 ? 0 : 1, answer ? answer->vureDuduReference() : std::nullopt,
        details->getFullMaskPan(), OptionalText(details->getTotalAmountMinor()),
        answer ? answer->amountApproved() : std::nullopt, details->dateTime(),
        TransactionUtils::getDateTimeUTC(answer), receipt,
        hash ? std::make_shared<const CCCardHash>(*hash) : nullptr, getCardReference(), configCurrency);
    outcome->setCardSchemeId(getCardSchemeId());
    if (answer) outcome->setAcquirerResponseCode(answer->acquirerResponseCode());
    delegateStandAloneTransactionCompletedTransactionErrorCodes(outcome, transactionErrors());
}

void OrvikPinPad::enterTerminate(OrvikState) {
    commandQueue_.removeAllObjects();
    queueDisplay(kOrvikTerminated);
    if (transactionCheckList().isGetCardDetails) {
        const auto errors = transactionErrors();
        setState(OrvikStateIdle);
        delegateCardDetailsReadMaskedTrack2ExpiryDateSuccessCardDetailsErrorCodes(
            std::nullopt, std::nullopt, std::nullopt, false, errors);
        return;
    }
    if (iccTags_.empty() && track2Data_.empty()) {
        setState(OrvikStateIdle);
        delegateStandAloneTransactionCompletedTransactionErrorCodes(nullptr, transactionErrors());
        return;
    }
    setApproved(false);
    setState(OrvikStateComplete);
}

std::string OrvikPinPad::amountConfirmationText(std::int64_t totalMinor, const CurrencyImpl* currency) {
    std::string text = "Please confirm amount\n";
    if (currency) text += currency->symbol();
    text += TransactionUtils::getTotalAmountMajorGratuityExponent(totalMinor, 0,
                                                                  currency ? currency->exponent() : 0);
    text += "\n\nPress X to cancel";
    return text;
}

std::string OrvikPinPad::completionText(const CompletionDisplay& d) {
    if (!d.approved && d.terminated) return kOrvikTerminated;
    std::vector<std::string> lines;
    if (d.approved) {
        if (d.partial) {
            lines.emplace_back("Partial Approval");
            lines.push_back((d.transactionCurrency ? d.transactionCurrency->symbol() : std::string()) +
                            d.approvedAmount);
        } else {
            lines.emplace_back("Transaction Approved");
        }
        if (d.balance)
            lines.push_back(
                "Balance: " + (d.configurationCurrency ? d.configurationCurrency->symbol() : std::string()) +
                *d.balance);
        if (d.cardInserted) {
            while (lines.size() < 3) lines.emplace_back();
            lines.emplace_back("Please Remove Card");
        }
    } else {
        lines.emplace_back("Transaction Declined");
        if (d.balance) lines.push_back("Balance: " + *d.balance);
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

// ---------------------------------------------------------------- card checks

bool OrvikPinPad::isMagstripeCardInDate() {
    const auto masked = track2Data_.find("dfae22");
    const OptionalText track2 = masked == track2Data_.end()
                                    ? OptionalText()
                                    : std::string(masked->second.begin(), masked->second.end());
    const auto expiry = Utils::expiryDateFromTrack2(track2);
    if (!expiry) {
        addError(5021);
        return false;
    }
    std::optional<vplatform::Error> error;
    if (Utils::cardInDateStartDateError(expiry, std::nullopt, &error)) return true;
    if (error) addTransactionError(*error);
    return false;
}

bool OrvikPinPad::isICCCardInDate() {
    const CEXIccTag* expiry = orvikFindTag(iccTags_, "0x5f24");
    const CEXIccTag* effective = orvikFindTag(iccTags_, "0x5f25");
    if (!expiry) {
        addError(5021);
        return false;
    }
    std::optional<vplatform::Error> error;
    if (Utils::cardInDateStartDateError(expiry->value(), effective ? effective->value() : std::nullopt,
                                        &error))
        return true;
    if (error) addTransactionError(*error);
    return false;
}

bool OrvikPinPad::isContactlessCardInDate() {
    const CEXIccTag* expiry = orvikFindTag(iccTags_, "0x5f24");
    const CEXIccTag* effective = orvikFindTag(iccTags_, "0x5f25");
    const CEXIccTag* track2 = orvikFindTag(iccTags_, "0xdfae57");
    if (!expiry && !effective && !track2) return true;
    std::optional<vplatform::Error> error;
    if (expiry && !Utils::cardInDateStartDateError(expiry->value(),
                                                   effective ? effective->value() : std::nullopt, &error)) {
        if (error) addTransactionError(*error);
        return false;
    }
    if (track2) {
        const auto fromTrack = Utils::expiryDateFromTrack2(track2->value());
        if (!fromTrack) {
            addError(5021);
            return false;
        }
        if (!Utils::cardInDateStartDateError(fromTrack, std::nullopt, &error)) {
            if (error) addTransactionError(*error);
            return false;
        }
    }
    return true;
}

bool OrvikPinPad::isStorageAvailableForAmount(const std::string& amount) {
    std::optional<vplatform::Error> error;
    if (OfflineUtils::isStorageAvailableForAmountError(amount, &error)) return true;
    if (error) addTransactionError(*error);
    return false;
}

std::uint64_t OrvikPinPad::getContactlessInterfaceType(const std::vector<std::shared_ptr<CEXIccTag>>& tags) {
    const CEXIccTag* tag = orvikFindTag(tags, "0xdf30");
    if (!tag) return 0;
    const auto bytes = TlvUtils::hexToBytes(tag->value().value_or(""));
    // A value too short to carry the second byte names no reader mode.
    if (!bytes || bytes->size() < 2) return 0;
    return ((*bytes)[1] & 0x01) ? 3 : 4;
}

std::vector<std::shared_ptr<CEXIccTag>> OrvikPinPad::setTerminalCapabilitiesTilloraProperties(
    const std::vector<std::shared_ptr<CEXIccTag>>& tags, const Properties& snapshot) {
    const auto caps =
        TransactionUtils::getTerminalCapabilitiesFromTerminalConfigurationTilloraProperties(tags, snapshot);
    if (!caps) return tags;
    std::vector<std::shared_ptr<CEXIccTag>> out;
    out.reserve(tags.size() + 1);
    bool found = false;
    bool dynamicPresent = false;
    OptionalText previous;
    for (const auto& tag : tags) {
        out.push_back(tag);
        if (!tag || !tag->tag()) continue;
        const std::string name = vplatform::asciiLower(*tag->tag());
        if (name == "0x9f33") {
            previous = tag->value();
            tag->setValue(caps);
            found = true;
        } else if (name == "dynamicterminalcapabilities") {
            dynamicPresent = true;
        }
    }
    if (found && !dynamicPresent)
        out.push_back(CEXIccTag::iccTagWithTagValue(std::string("DynamicTerminalCapabilities"), previous));
    if (!found) out.push_back(CEXIccTag::iccTagWithTagValue(std::string("0x9f33"), caps));
    return out;
}

std::map<std::string, bool> OrvikPinPad::getP2peOutcomes() const {
    std::optional<std::string> sred;
    std::optional<std::string> pin;
    for (const auto& [name, guid] : keyPackage_.guids) {
        if (!name.ends_with(".tr31")) continue;
        if (!sred && name.starts_with("dukpt-sred")) sred = name;
        if (!pin && name.starts_with("dukpt-pin")) pin = name;
        if (sred && pin) break;
    }
    std::map<std::string, bool> outcomes;
    if (sred) outcomes[*sred] = p2peRkiError_ == 0;
    if (pin) outcomes[*pin] = p2peRkiError_ == 0;
    return outcomes;
}

void OrvikPinPad::setDefaultZeroFilledCvmResultsForCTLS() {
    if (!isContactless() || iccTags_.empty()) return;
    for (const auto& tag : iccTags_)
        if (tag && tag->tag() && vplatform::asciiUpper(*tag->tag()) == "0X9F34") return;
    iccTags_.push_back(CEXIccTag::iccTagWithTagValue(std::string("0X9F34"), std::string("000000")));
}

// ---------------------------------------------------------------- templates and outcome decisions

void OrvikPinPad::processTemplateResponse() {
    if (message_.empty()) return;
    const std::uint8_t kind = message_[0];
    if (kind < 0xE2 || kind > 0xE5) {
        flowLog("Template not known, ignored");
        return;
    }
    const auto content = OrvikAnswers::templateContent(message_);
    Values values;
    if (kind == 0xE3 || kind == 0xE5) {
        iccTags_ = TlvUtils::extractIccTagsAndTagValuesSizeDataObjects(content, &values);
    } else {
        iccTags_ = TlvUtils::extractIccTagsSize(content);
    }
    if (!TransactionUtils::getTerminalCapabilitiesFromTerminalConfigurationTilloraProperties(iccTags_,
                                                                                             properties())) {
        addError(5062);
        queue(OrvikCommandBuilder::fixed(CommandTypeAbort));
        setApproved(false);
        return;
    }
    if (kind == 0xE3 || kind == 0xE5)
        updateTransactionCheckList(
            [](TransactionCheckList& c) { c.sendAbortCommandWhenTerminating = false; });
    if (kind != 0xE2 && interfaceType() == 0) setInterfaceType(getContactlessInterfaceType(iccTags_));
    const auto checks = transactionCheckList();
    const auto confirmation = [&] {
        const auto i = interfaceType();
        return i >= 1 && i <= 4 && amountConfirmationRequired();
    };
    switch (kind) {
        case 0xE2:
            if (checks.isGetCardDetails) {
                setState(OrvikStateGetCardDetailsComplete);
                return;
            }
            updateTransactionCheckList(
                [](TransactionCheckList& c) { c.terminalRiskManagementRequested = true; });
            setState(OrvikStateTerminalRiskManagement);
            return;
        case 0xE3:
            if (!checks.onlineAuthCompleted) currentProcessType_ = 2;
            if (checks.isGetCardDetails) {
                setState(OrvikStateGetCardDetailsComplete);
                return;
            }
            processTemplateResponseApprove(values);
            return;
        case 0xE4:
            currentProcessType_ = 1;
            if (checks.isGetCardDetails) {
                setState(OrvikStateGetCardDetailsComplete);
                return;
            }
            setState(confirmation() ? OrvikStateAmountConfirmation : OrvikStateOnlineAuthorisation);
            return;
        default: {
            if (!checks.onlineAuthCompleted) currentProcessType_ = 3;
            const auto scheme =
                TransactionUtils::getCardSchemeFromTagDataWithTagForTrack2(iccTags_, "0xdfae57");
            const bool mastercardOrMaestro =
                scheme && (scheme->getCardSchemeID() == CCCardSchemeID::MasterCard()->getCardSchemeID() ||
                           scheme->getCardSchemeID() == CCCardSchemeID::Maestro()->getCardSchemeID());
            if (interfaceType() == 3 && currentProcessType_ == 3 && mastercardOrMaestro &&
                transactionType() == 2) {
                setState(confirmation() ? OrvikStateAmountConfirmation : OrvikStateOnlineAuthorisation);
                return;
            }
            processTemplateResponseDecline();
            return;
        }
    }
}

void OrvikPinPad::checkEmvSignatureRequired(const Values& values) {
    const auto config = properties();
    const auto cvm = values.find("df28");
    bool required = false;
    if (cvm == values.end() || cvm->second.empty()) {
        required = true;
    } else {
        const std::uint8_t outcome = cvm->second[0];
        const bool noCvm =
            isContactless() ? (outcome != 2 && outcome != 3) : (outcome != 1 && outcome != 2 && outcome != 4);
        if (noCvm && config && config->signatureCheckRequiredWhenNoCvm()) required = true;
    }
    if (transactionType() == 2 && config &&
        (isContactless() ? config->contactlessRefundSignatureCheckRequired()
                         : config->iccRefundSignatureCheckRequired()))
        required = true;
    if (required) updateTransactionCheckList([](TransactionCheckList& c) { c.signatureRequired = true; });
}

void OrvikPinPad::processTemplateResponseApprove(const Values& values) {
    const auto config = properties();
    const std::int32_t r = onlineResult();
    if (r == 0 && !(config && config->offlineAuthsSupported())) {
        updateTransactionCheckList([](TransactionCheckList& c) {
            c.transactionApproved = false;
            c.isOffline = true;
        });
        setState(OrvikStateComplete);
        return;
    }
    if (r == kOrvikDeclined) {
        setApproved(false);
        setState(OrvikStateComplete);
        return;
    }
    checkEmvSignatureRequired(values);
    if (r == kOrvikPartial) {
        if (!config || !config->partialApprovalsSupported()) {
            setState(OrvikStateOnlineVoid);
        } else if (!config->partialApprovalsAutoconfirmSupported()) {
            setState(OrvikStatePartialApprovalConfirmation);
        } else if (transactionCheckList().signatureRequired) {
            setState(OrvikStateSignatureVerification);
        } else {
            setApproved(true);
            setState(OrvikStateOnlineConfirmation);
        }
        return;
    }
    if (r == 0) updateTransactionCheckList([](TransactionCheckList& c) { c.isOffline = true; });
    const auto checks = transactionCheckList();
    const auto i = interfaceType();
    if (i >= 1 && i <= 4 && amountConfirmationRequired()) {
        setState(OrvikStateAmountConfirmation);
    } else if (checks.signatureRequired && !checks.signatureCompleted) {
        setState(OrvikStateSignatureVerification);
    } else if (checks.idVerificationRequired && transactionType() == 1) {
        setState(OrvikStateIdVerification);
    } else if (checks.isOffline) {
        setState(OrvikStateOfflineNotification);
    } else {
        setApproved(true);
        setState(OrvikStateOnlineConfirmation);
    }
}

void OrvikPinPad::processTemplateResponseDecline() {
    Values values;
    iccTags_ =
        TlvUtils::extractIccTagsAndTagValuesSizeDataObjects(OrvikAnswers::templateContent(message_), &values);
    const auto config = properties();
    const auto answer = authResponse();
    bool deferred = false;
    bool forced = false;
    bool offline = false;
    if (!answer || answer->onlineResultCode() == 0) {
        offline = true;
        const auto i = interfaceType();
        const bool inDate =
            (i == 1 && isICCCardInDate()) || ((i == 3 || i == 4) && isContactlessCardInDate());
        if (config && config->offlineAuthsSupported() && inDate) {
            const auto checks = transactionCheckList();
            deferred =
                config->deferredAuthsSupported() && transactionType() == 1 && checks.onlineAuthCompleted;
            forced = config->forcedAcceptanceSupported() && !checks.deferredAuthRequired;
        }
    }
    if (isContactless() && !deferred && TransactionUtils::canFallForwardOnDecline(iccTags_)) {
        updateTransactionCheckList([](TransactionCheckList& c) { c.sendAbortCommandWhenTerminating = true; });
        fallForwardIccTags_ = iccTags_;
        iccTags_.clear();
        delegateProcessUpdated(8003);
        setState(OrvikStateICCOrSwipeRequestedByContactless);
        return;
    }
    checkEmvSignatureRequired(values);
    if (offline) updateTransactionCheckList([](TransactionCheckList& c) { c.isOffline = true; });
    const auto i = interfaceType();
    const auto confirmation = [&] { return i >= 1 && i <= 4 && amountConfirmationRequired(); };
    if (deferred || forced) {
        updateTransactionCheckList([deferred](TransactionCheckList& c) {
            if (deferred) {
                c.deferredAuthRequired = true;
            } else {
                c.forcedAcceptanceRequired = true;
            }
        });
        const auto checks = transactionCheckList();
        if (confirmation()) {
            setState(OrvikStateAmountConfirmation);
        } else if (checks.signatureRequired && !checks.signatureCompleted) {
            setState(OrvikStateSignatureVerification);
        } else if (checks.deferredAuthRequired) {
            setState(OrvikStateDeferredAuthorization);
        } else if (checks.forcedAcceptanceRequired) {
            setState(OrvikStateForcedAcceptance);
        }
        return;
    }
    const std::int32_t r = answer ? answer->onlineResultCode() : 0;
    const bool sale = transactionType() == 1;
    if (r == kOrvikDeclined) {
        setApproved(false);
        setState(OrvikStateComplete);
    } else if (r == kOrvikReferral) {
        if (sale) {
            setState(OrvikStateVoiceReferral);
        } else {
            setApproved(false);
            setState(OrvikStateComplete);
        }
    } else if (!sale && r == 0 && !(config && config->offlineAuthsSupported())) {
        setApproved(false);
        setState(OrvikStateComplete);
    } else if (!sale) {
        // A refund the card declined still completes as approved.
        if (confirmation()) {
            setState(OrvikStateAmountConfirmation);
        } else if (transactionCheckList().isOffline) {
            setState(OrvikStateOfflineNotification);
        } else {
            setApproved(true);
            setState(OrvikStateOnlineConfirmation);
        }
    } else {
        setState(r == kOrvikApproved ? OrvikStateOnlineVoid : OrvikStateComplete);
    }
}

// ---------------------------------------------------------------- card flows

bool OrvikPinPad::stripeSignatureTest() const {
    const auto config = properties();
    if (!config || transactionCheckList().magstripeOnlinePinRequired) return false;
    const auto type = transactionType();
    return (type == 1 && config->signatureCheckRequired()) ||
           (type == 2 && config->swipeRefundSignatureCheckRequired());
}

void OrvikPinPad::processMagStripeOnlineResponse() {
    const auto config = properties();
    const std::int32_t r = onlineResult();
    if (r == 0) {
        processMagstripeUnableToGoOnline();
        return;
    }
    if (r == kOrvikPartial) {
        if (!config || !config->partialApprovalsSupported()) {
            setState(OrvikStateOnlineVoid);
        } else if (!config->partialApprovalsAutoconfirmSupported()) {
            if (stripeSignatureTest())
                updateTransactionCheckList([](TransactionCheckList& c) { c.signatureRequired = true; });
            setState(OrvikStatePartialApprovalConfirmation);
        } else if (stripeSignatureTest()) {
            setState(OrvikStateSignatureVerification);
        } else {
            setApproved(true);
            setState(OrvikStateOnlineConfirmation);
        }
        return;
    }
    if (r == kOrvikDeclined) {
        setState(OrvikStateComplete);
        return;
    }
    if (transactionType() != 2) {
        if (r == kOrvikReferral) {
            setState(OrvikStateVoiceReferral);
        } else if (!transactionCheckList().magstripeOnlinePinRequired && config &&
                   config->signatureCheckRequired()) {
            setState(OrvikStateSignatureVerification);
        } else {
            setApproved(true);
            setState(OrvikStateOnlineConfirmation);
        }
        return;
    }
    if (r == kOrvikReferral) {
        setApproved(false);
        setState(OrvikStateComplete);
    } else if (stripeSignatureTest()) {
        setState(OrvikStateSignatureVerification);
    } else {
        // A refund approved online is complete: no confirmation follows.
        setApproved(true);
        transactionState_ = 1;
        setState(OrvikStateComplete);
    }
}

void OrvikPinPad::processMagstripeUnableToGoOnline() {
    const auto config = properties();
    if (config && config->offlineAuthsSupported() && isMagstripeCardInDate()) {
        const std::string total = TransactionUtils::getTotalAmountMinorGratuity(amount_, gratuity_);
        if (config->isOfflineProcessingSupported() &&
            OfflineUtils::isAmountLessThanFloorLimit(total, config->magstripeFloorLimit())) {
            updateTransactionCheckList([](TransactionCheckList& c) { c.magstripeApprovedOffline = true; });
            if (stripeSignatureTest()) {
                setState(OrvikStateSignatureVerification);
            } else {
                setApproved(true);
                setState(OrvikStateOfflineNotification);
            }
            return;
        }
        if (config->deferredAuthsSupported() && transactionType() == 1) {
            updateTransactionCheckList([](TransactionCheckList& c) { c.deferredAuthRequired = true; });
            setState(!transactionCheckList().magstripeOnlinePinRequired && config->signatureCheckRequired()
                         ? 54
                         : 64);
            return;
        }
        if (config->forcedAcceptanceSupported()) {
            updateTransactionCheckList([](TransactionCheckList& c) { c.forcedAcceptanceRequired = true; });
            setState(stripeSignatureTest() ? OrvikStateSignatureVerification : OrvikStateForcedAcceptance);
            return;
        }
    }
    setApproved(false);
    transactionState_ = 2;
    setState(OrvikStateComplete);
}

void OrvikPinPad::processContactlessMasterCardOrMaestroRefund() {
    const auto config = properties();
    std::optional<std::uint8_t> outcome;
    if (const CEXIccTag* cvm = orvikFindTag(iccTags_, "0xdf28")) {
        const auto bytes = TlvUtils::hexToBytes(cvm->value().value_or(""));
        if (bytes && !bytes->empty()) outcome = (*bytes)[0];
    }
    const std::int32_t r = onlineResult();
    const bool online = r != 0;
    const bool offlineAuths = config && config->offlineAuthsSupported();
    if ((!online && !offlineAuths) || r == kOrvikDeclined) {
        setApproved(false);
        setState(OrvikStateComplete);
        return;
    }
    const auto checks = transactionCheckList();
    if (checks.terminatingTransaction && checks.onlineAuthCompleted &&
        (r == kOrvikApproved || r == kOrvikPartial)) {
        setState(OrvikStateOnlineVoid);
        return;
    }
    if (outcome && (*outcome == 0 || *outcome == 2 || *outcome == 3) &&
        !(config && config->contactlessRefundSignatureCheckRequired())) {
        setApproved(true);
        setState(!online && offlineAuths ? OrvikStateOfflineNotification : OrvikStateOnlineConfirmation);
        return;
    }
    setState(OrvikStateSignatureVerification);
}

void OrvikPinPad::enterCreditOrDebitSelection(OrvikState) {
    const auto config = properties();
    const bool credit = config && config->magstripeCreditSupported();
    const bool debit = config && config->magstripeDebitSupported();
    const bool pinReady = p2peStatus_ & 0x02;
    if (credit && debit) {
        setState(pinReady ? OrvikStateCreditOrDebitRequest : OrvikStateCreditOrDebitSelectionCompleted);
    } else if (debit) {
        if (pinReady) {
            updateTransactionCheckList([](TransactionCheckList& c) { c.magstripeOnlinePinRequired = true; });
            setState(OrvikStateCreditOrDebitSelectionCompleted);
        } else {
            addError(5119);
            setState(OrvikStateTerminate);
        }
    } else if (credit) {
        setState(OrvikStateCreditOrDebitSelectionCompleted);
    }
    // Neither: no state follows; the transaction waits for a terminate.
}

// ---------------------------------------------------------------- gateway work

const VureDuduXml& OrvikPinPad::gateway() {
    if (!vureDuduXml_) vureDuduXml_ = VureDuduXml::initWithConfiguration(properties());
    return *vureDuduXml_;
}

void OrvikPinPad::parseIccTags(VureDuduXml::IccTags& tags, VureDuduXml::ExtendedProperties& extended) {
    if (iccTags_.empty()) return;
    std::map<std::string, bool> seen;
    for (const auto& item : iccTags_) {
        if (!item || !item->tag()) continue;
        const std::string& name = *item->tag();
        const std::string value = vplatform::asciiUpper(item->value().value_or(""));
        auto kept = std::make_shared<CEXIccTag>(*item);
        if (name == "0xdfae02") {
            kept->setTag(std::string("ENCRYPTEDCARDDETAILS"));
        } else if (name == "0xdfae03") {
            extended.push_back(orvikProperty("dukptproduct", "MI01"));
            extended.push_back(orvikProperty("dukptksn", value));
            continue;
        } else if (name == "0xdfae5a") {
            continue;
        } else if (name == "0xdfae04" && (p2peStatus_ & 0x02)) {
            updateTransactionCheckList([](TransactionCheckList& c) { c.onlinePinPresent = true; });
            extended.push_back(orvikProperty("onlinepin-type", "DUKPT"));
            extended.push_back(orvikProperty("onlinepin-product", "MI01"));
            extended.push_back(orvikProperty("onlinepin-block", value));
            continue;
        } else if (name == "0xdfae05") {
            extended.push_back(orvikProperty("onlinepin-dukptksn", value));
            continue;
        } else if (name == "0xdfae57") {
            setMaskedTrack2(value);
            continue;
        } else if (name == "0xdfae6b") {
            setMaskedTrack2(value);
        }
        seen[vplatform::asciiLower(*kept->tag())] = true;
        tags.push_back(formatIccTagData(kept));
    }
    if (interfaceType() == 2) return;
    if (!seen.count("0x95"))
        tags.push_back(CEXIccTag::iccTagWithTagValue(std::string("0x95"), std::string("0000000000")));
    if (!seen.count("0x9f03"))
        tags.push_back(CEXIccTag::iccTagWithTagValue(std::string("0x9F03"), std::string("000000000000")));
    tags = setTerminalCapabilitiesTilloraProperties(tags, properties());
}

void OrvikPinPad::performOnlineAuthorisation() {
    flowLog("Action: OnlineAuthorisation");
    delegateProcessUpdated(8002);
    VureDuduXml::IccTags tags;
    VureDuduXml::ExtendedProperties extended;
    parseIccTags(tags, extended);
    if (interfaceType() == 2 && keySerialNumber_ && !keySerialNumber_->empty()) {
        extended.push_back(orvikProperty("dukptproduct", "MI01"));
        extended.push_back(orvikProperty("dukptksn", *keySerialNumber_));
    }
    if (auto location = takeTransactionLocation(); location.fix) {
        transactionLocation_ = location.fix;
        extended.insert(extended.end(), location.properties.begin(), location.properties.end());
    }
    const OnlineAuthRequest request(
        transactionType(), TransactionUtils::getTotalAmountMinorGratuity(amount_, gratuity_), amountType_,
        TransactionUtils::getAmountMinor(gratuity_), reference_, track2_,
        transactionCheckList().isGetCardDetails ? std::nullopt : maskedTrack2(), std::nullopt,
        interfaceType(), tags, extended, transactionCheckList().msrFallback);
    setAuthResponse(gateway().performAuth(request));
}

void OrvikPinPad::performNotification(std::int32_t kind) {
    updateTransactionCheckList([](TransactionCheckList& c) { c.merchantCanTerminate = false; });
    if (kind == ActionTypeOfflineNotification && transactionCheckList().terminatingTransaction) {
        setApproved(false);
        return;
    }
    std::optional<vplatform::Error> error;
    const std::string document = generateNotificationRequestXml(kind, &error);
    if (document.empty()) {
        // No document: the failure stands as the answer, a decline when it is a transaction error.
        const long code = error ? error->code : 0;
        auto failed = std::make_shared<AuthResponse>();
        failed->setErrors({tilloraError(code)});
        failed->setOnlineResultCode(code >= 5001 && code <= 5998 ? kOrvikDeclined : 0);
        setAuthResponse(failed);
        return;
    }
    setDefaultZeroFilledCvmResultsForCTLS();
    const auto config = properties();
    if ((kind == ActionTypeOfflineNotification || kind == ActionTypeDeferredAuthNotification) && config &&
        config->isOfflineProcessingSupported()) {
        auto none = std::make_shared<AuthResponse>();
        none->setOnlineResultCode(0);
        setRequestResponse(none);
    } else {
        const auto answer = gateway().performRequestWithRequestXml(document);
        setRequestResponse(answer);
        if (kind == ActionTypeVoiceReferralNotification) {
            if (const auto auth = authResponse(); auth && answer) {
                std::lock_guard lock(callbackMutex_);
                auth->setVureDuduReference(answer->vureDuduReference());
                auth->setDateTime(answer->dateTime());
            }
        }
    }
    if (!shouldStoreOfflineTransaction(kind)) return;
    const auto auth = authResponse();
    const OfflineTransactionRecord record(
        document, OfflineUtils::sdkStringFromDate(vplatform::wallClockNow()),
        config && config->serverUrl() ? *config->serverUrl() : std::string(),
        config ? config->serverTimeout() : 0,
        TransactionUtils::getTotalAmountMinorGratuity(amount_, gratuity_), std::to_string(gratuity_),
        reference_.value_or(""), 0, getOfflineRequestTypeWithActionType(kind), getAuthType(kind),
        std::string(TLROfflineTransactionScopePublic), auth ? auth->vureDuduReference() : std::nullopt);
    std::optional<vplatform::Error> storeError;
    try {
        SQLiteHelper::init().insertTransactionRecordError(record, &storeError);
    } catch (const std::exception&) {
        storeError = tilloraError(9004);
    }
    if (storeError) {
        addTransactionError(*storeError);
    } else {
        updateTransactionCheckList([](TransactionCheckList& c) { c.offlineRequestStored = true; });
    }
}

std::string OrvikPinPad::generateNotificationRequestXml(std::int32_t kind,
                                                        std::optional<vplatform::Error>* error) {
    VureDuduXml::IccTags tags;
    VureDuduXml::ExtendedProperties extended;
    parseIccTags(tags, extended);
    if (const auto signature = getSignature()) {
        extended.push_back(orvikProperty("signature-image", signature->getPNG().value_or("")));
        extended.push_back(orvikProperty("signature-image-media-type", "image/png"));
    }
    const auto auth = authResponse();
    const AuthResponse none;
    const auto checks = transactionCheckList();
    if (kind == ActionTypeVoiceReferralNotification)
        return gateway()
            .generateVoiceNotificationRequestXMLWithAuthResponseVoiceReferralResultExtendedPropertiesError(
                auth ? *auth : none,
                checks.transactionApproved ? CEXVoiceReferralResultCode0 : CEXVoiceReferralResultCode1,
                extended, error);
    if (interfaceType() == 2 && keySerialNumber_ && !keySerialNumber_->empty()) {
        extended.push_back(orvikProperty("dukptproduct", "MI01"));
        extended.push_back(orvikProperty("dukptksn", *keySerialNumber_));
    }
    switch (kind) {
        case ActionTypeOnlineConfirmation:
            return gateway()
                .generateConfRequestXMLWithAuthResponseIccTagsExtendedPropertiesTrack2IsPartialConfirmTransactionTypeError(
                    auth ? *auth : none, tags, extended, track2_,
                    transactionType() == 1 &&
                        TilloraLocalProperties::sharedInstance().endOfDayTippingEnabled(),
                    transactionType(), error);
        case ActionTypeOnlineVoid:
            return gateway().generateVoidRequestXMLWithVureDuduReferenceIccTagsExtendedPropertiesTrack2Error(
                auth ? auth->vureDuduReference() : std::nullopt, tags, extended, track2_, error);
        case ActionTypeOfflineNotification:
            if (checks.forcedAccepted) extended.push_back(orvikProperty("force-accept", "true"));
            return generateOfflineRequestXml(tags, kind, extended, error);
        case ActionTypeDeferredAuthNotification:
            return generateOfflineRequestXml(tags, kind, extended, error);
        default:
            return {};
    }
}

std::string OrvikPinPad::generateOfflineRequestXml(const VureDuduXml::IccTags& tags, std::int32_t actionType,
                                                   const VureDuduXml::ExtendedProperties& extended,
                                                   std::optional<vplatform::Error>* error) {
    const std::string total = TransactionUtils::getTotalAmountMinorGratuity(amount_, gratuity_);
    const std::string now = OfflineUtils::sdkStringFromDate(vplatform::wallClockNow());
    offlineAuthCode_ =
        OfflineUtils::generateAuthCodeWithDateTimeAmountPan(now, total, getMaskedPan().value_or(""));
    const CEXRequestType type = transactionType() == 2 ? CEXRequestTypeRefund
                                : actionType == ActionTypeDeferredAuthNotification
                                    ? CEXRequestTypeDeferredAuth
                                    : CEXRequestTypeOffline;
    return gateway()
        .generateAuthRequestXMLWithRequestTypeAmountAmountTypeGratuityReferenceTrack2MaskedTrack2OfflineAuthCodeInterfaceTypeIccTagsExtendedPropertiesFallbackError(
            type, total, amountType_, TransactionUtils::getAmountMinor(gratuity_), reference_, track2_,
            maskedTrack2(), offlineAuthCode_, interfaceType(), tags, extended,
            transactionCheckList().msrFallback, error);
}

bool OrvikPinPad::shouldStoreOfflineTransaction(std::int32_t kind) {
    const auto answer = requestResponse();
    if (answer && answer->onlineResultCode() != 0) return false;
    const auto config = properties();
    if (!config || !config->isOfflineProcessingSupported()) return false;
    if (interfaceType() == 1 && !isICCCardInDate()) return false;
    if (isContactless() && !isContactlessCardInDate()) return false;
    if (kind != ActionTypeOfflineNotification && kind != ActionTypeDeferredAuthNotification) return true;
    return config->offlineAuthsSupported() &&
           isStorageAvailableForAmount(TransactionUtils::getTotalAmountMinorGratuity(amount_, gratuity_));
}

std::int64_t OrvikPinPad::getAuthType(std::int32_t kind) const {
    switch (kind) {
        case ActionTypeOfflineNotification:
            return 1;
        case ActionTypeVoiceReferralNotification:
            return 2;
        case ActionTypeDeferredAuthNotification:
            return 3;
        default:
            return 0;
    }
}

std::string OrvikPinPad::getOfflineRequestTypeWithActionType(std::int32_t kind) const {
    const bool sale = transactionType() == 1;
    switch (kind) {
        case ActionTypeOnlineConfirmation:
            return std::string(sale ? TLROfflineRequestTypeSaleConf : TLROfflineRequestTypeRefundConf);
        case ActionTypeOfflineNotification:
        case ActionTypeVoiceReferralNotification:
            return std::string(sale ? TLROfflineRequestTypeSale : TLROfflineRequestTypeRefund);
        case ActionTypeDeferredAuthNotification:
            return std::string(sale ? TLROfflineRequestTypeSale : TLROfflineRequestTypeRefundVoid);
        default:
            return std::string(sale ? TLROfflineRequestTypeSaleVoid : TLROfflineRequestTypeRefundVoid);
    }
}

// ---------------------------------------------------------------- operator questions

void OrvikPinPad::signatureVerificationCallback() {
    flowLog("ActionTypeSignatureVerificationCallback");
    const auto config = properties();
    const auto details = createTransactionDetails();
    if (config) config->setLastSignatureTransactionDetails(details);
    const auto receipt = ReceiptData::getSignatureReceiptDataWithTransactionDetails(details);
    askOperatorQuestion(8026, 8027, [&] {
        delegateVerifySignatureSignatureCaptureSupportedOperatorPinRequiredReceiptData(
            true, config && config->signatureCaptureSupported(),
            config && config->isOperatorPinRequiredForVerification(), receipt);
    });
    setState(OrvikStateSignatureVerificationComplete);
}

void OrvikPinPad::voiceReferralCallback() {
    flowLog("ActionTypeVoiceReferralCallback");
    const auto config = properties();
    const auto answer = authResponse();
    askOperatorQuestion(8028, 8029, [&] {
        delegateVoiceReferralPhoneNumberOperatorPinRequired(
            true, answer ? answer->voiceReferralTelephoneNumber() : std::nullopt,
            config && config->isOperatorPinRequiredForVerification());
    });
    bool approved = false;
    {
        std::lock_guard lock(callbackMutex_);
        approved = voiceReferralAnswer_;
    }
    updateTransactionCheckList([approved](TransactionCheckList& c) { c.voiceReferralApproved = approved; });
    setState(OrvikStateVoiceReferralComplete);
}

void OrvikPinPad::deferredAuthorizationCallback() {
    flowLog("ActionTypeDeferredAuthCallback");
    const bool onlinePin = transactionCheckList().onlinePinPresent;
    askOperatorQuestion(8041, 8042, [&] { delegateDeferredAuthorization(onlinePin); });
    bool approved = false;
    {
        std::lock_guard lock(callbackMutex_);
        approved = deferredAuthAnswer_;
    }
    updateTransactionCheckList([approved](TransactionCheckList& c) { c.deferredAuthApproved = approved; });
    setState(OrvikStateDeferredAuthorizationComplete);
}

void OrvikPinPad::idVerificationCallback() {
    flowLog("ActionTypeIdVerificationCallback");
    askOperatorQuestion(8032, 8033, [&] { delegateVerifyID(); });
    bool verified = false;
    {
        std::lock_guard lock(callbackMutex_);
        verified = idVerifiedAnswer_;
    }
    updateTransactionCheckList([verified](TransactionCheckList& c) { c.idVerified = verified; });
    setState(OrvikStateIdVerificationComplete);
}

void OrvikPinPad::forcedAcceptanceCallback() {
    flowLog("ActionTypeForcedAcceptanceCallback");
    // This question is guarded by the termination itself, not by the terminate request.
    if (!transactionCheckList().transactionTerminated)
        askOperatorQuestion(8034, 8035, [&] { delegateForcedAcceptance(); });
    bool accepted = false;
    {
        std::lock_guard lock(callbackMutex_);
        accepted = forcedAcceptedAnswer_;
    }
    updateTransactionCheckList([accepted](TransactionCheckList& c) { c.forcedAccepted = accepted; });
    setState(OrvikStateForcedAcceptanceComplete);
}

void OrvikPinPad::partailApprovalCallback() {
    flowLog("ActionTypePartialApprovalCallback");
    const auto answer = authResponse();
    askOperatorQuestion(8036, 8037, [&] {
        delegateConfirmPartialApprovalPartiallyApprovedAmount(answer ? answer->amountApproved()
                                                                     : std::nullopt);
    });
    bool confirmed = false;
    {
        std::lock_guard lock(callbackMutex_);
        confirmed = partialApprovalAnswer_;
    }
    updateTransactionCheckList(
        [confirmed](TransactionCheckList& c) { c.partialApprovalConfirmed = confirmed; });
    setState(OrvikStatePartialApprovalConfirmationComplete);
}

// ---------------------------------------------------------------- the record

bool OrvikPinPad::cvmResultsShowPinVerified(std::string_view cvmResults, bool contactless,
                                            std::int32_t onlineResultCode) {
    const auto bytes = TlvUtils::hexToBytes(cvmResults);
    if (!bytes || bytes->size() != 3 ||
        !std::all_of(cvmResults.begin(), cvmResults.end(), vplatform::hex::isDigit))
        return false;
    const int method = (*bytes)[0] & 0x3F;
    const int result = (*bytes)[2];
    const bool approvedOnline = onlineResultCode == kOrvikApproved || onlineResultCode == kOrvikPartial;
    if (method == 0x02) return approvedOnline;  // enciphered PIN checked online
    if (contactless) return false;
    if (method == 0x01 || method == 0x04) return result == 0x02;  // checked by the card, successful
    if (method == 0x03 || method == 0x05) return result != 0x01;  // with signature, not failed
    return false;
}

std::shared_ptr<TransactionDetails> OrvikPinPad::createTransactionDetails() {
    const auto config = properties();
    const auto checks = transactionCheckList();
    const auto answer = authResponse();
    const auto take = [&](const OptionalText& (AuthResponse::*get)() const) -> OptionalText {
        return answer ? ((*answer).*get)() : std::nullopt;
    };
    const std::int32_t onlineCode = answer ? answer->onlineResultCode() : 0;
    const std::int32_t result = !checks.transactionApproved ? 2 : onlineCode == kOrvikPartial ? 1 : 0;
    const std::uint64_t i = interfaceType();
    const bool contactless = isContactless();
    const std::int32_t processType = i == 1        ? kOrvikProcessChip
                                     : contactless ? kOrvikProcessContactless
                                                   : kOrvikProcessSwipe;
    auto record = std::make_shared<TransactionDetails>(
        std::to_string(amount_), transactionCurrency_,
        answer && answer->authCode() ? answer->authCode() : offlineAuthCode_,
        take(&RequestResponse::vureDuduReference), getMaskedPan(), take(&AuthResponse::getIssueNumber),
        take(&AuthResponse::getCardScheme),
        TransactionUtils::getDateTimeLocalDate(answer, date_.value_or(vplatform::wallClockNow())), gratuity_,
        signatureVerified(), false, transactionLocation_, result, transactionState_, processType,
        transactionType() == 1 ? 0 : 1, take(&RequestResponse::amountApproved));
    if (answer) {
        record->setIsVoiceReferral(onlineCode == kOrvikReferral);
        record->setAdditionalReceiptDataXml(answer->getReceiptData());
    }
    record->setSignatureCompleted(checks.signatureCompleted);
    if (i == 1 || contactless) {
        OptionalText label;
        OptionalText preferredName;
        OptionalText codeTableIndex;
        std::vector<std::shared_ptr<CEXIccTag>> kept;
        kept.reserve(iccTags_.size() + 1);
        for (const auto& tag : iccTags_) {
            if (!tag) continue;
            const std::string name = vplatform::asciiLower(tag->tag().value_or(""));
            const OptionalText& value = tag->value();
            bool keep = true;
            if (name == "0x50") {
                label = value;
            } else if (name == "0x9f12") {
                preferredName = value;
            } else if (name == "0x9f11") {
                codeTableIndex = value;
            } else if (name == "0x9f06") {
                const std::string aid = vplatform::asciiUpper(value.value_or(""));
                if (contactless && aid.starts_with("A000000003")) {
                    record->setApplicationIdentifier(aid.substr(0, 14));
                    record->setProcessType(kOrvikProcessVisaContactless);
                } else {
                    record->setApplicationIdentifier(aid);
                }
            } else if (name == "0xdfae5a") {
                const std::string pan = TransactionUtils::stripFPaddingFromPan(value.value_or(""));
                record->setIccPan(pan);
                kept.push_back(CEXIccTag::iccTagWithTagValue(
                    std::string("0x5a"), pan.substr(pan.size() - std::min<std::size_t>(4, pan.size()))));
                keep = false;
            } else if (name == "0x5f34") {
                record->setIccIssueNumber(value);
            } else if (name == "0x9f34") {
                if (value && cvmResultsShowPinVerified(*value, contactless, onlineCode))
                    record->setPinVerified(true);
            } else if (name == "0xdf28") {
                const auto bytes = TlvUtils::hexToBytes(value.value_or(""));
                const int outcome = bytes && bytes->size() == 1 ? (*bytes)[0] : -1;
                const bool approvedOnline = onlineCode == kOrvikApproved || onlineCode == kOrvikPartial;
                if (contactless) {
                    if (outcome == 0x03) record->setConsumerDeviceVerificationCarriedOut(true);
                } else if (outcome == 0x01 || outcome == 0x04 || (outcome == 0x02 && approvedOnline)) {
                    record->setPinVerified(true);
                }
            } else if (name == "encryptedcarddetails" || name == "0xdfae04" || name == "0x5f20" ||
                       name == "0xdfae57") {
                keep = false;
            } else if (name == "0xff0d") {
                record->setTerminalActionCodeDefault(value);
                keep = false;
            } else if (name == "0xff0e") {
                record->setTerminalActionCodeDenial(value);
                keep = false;
            } else if (name == "0xff0f") {
                record->setTerminalActionCodeOnline(value);
                keep = false;
            }
            if (!keep) continue;
            kept.push_back(tag);
            if (contactless) record->setIsOffline(checks.isOffline);
        }
        const OptionalText preferredText = orvikTextOfHex(preferredName);
        const OptionalText labelText = orvikTextOfHex(label);
        if (codeTableIndex == "01" && preferredName && !preferredName->empty() && preferredText) {
            record->setApplicationPreferredName(preferredText);
        } else if (label && !label->empty() && labelText) {
            record->setApplicationPreferredName(labelText);
        }
        if (contactless) {
            record->setAvailableOfflineSpendingAmountMinor(
                TransactionUtils::getOfflineSpendingAmount(&iccTags_));
        } else {
            record->setIsOffline(checks.isOffline);
        }
        record->setIccTags(std::move(kept));
    } else {
        if (checks.magstripeOnlinePinRequired &&
            (onlineCode == kOrvikApproved || onlineCode == kOrvikPartial))
            record->setPinVerified(true);
        record->setIsFallback(checks.msrFallback);
    }
    if (config) record->setTerminalIdentifier(config->vureDuduTerminalId());
    return record;
}

void OrvikPinPad::recordHonourWithID() {
    if (interfaceType() != 1 || transactionType() != 1) return;
    const auto answer = authResponse();
    if (!answer) return;
    for (const auto& tag : answer->getIccTags()) {
        if (!tag || vplatform::asciiLower(tag->tag().value_or("")) != "0x8a") continue;
        if (vplatform::asciiLower(tag->value().value_or("")) == "3038")
            updateTransactionCheckList([](TransactionCheckList& c) { c.idVerificationRequired = true; });
        return;
    }
}

// ---------------------------------------------------------------- start-up key injection

void OrvikPinPad::enterP2PETMSRequest(OrvikState) {
    const auto config = properties();
    const TmsManager manager(applicationIdentifier_);
    std::optional<vplatform::Error> error;
    std::optional<IpsekKeyPackage> package;
    if (legacyRki_) {
        package = manager.performLegacyRkiRequestFilesError(config, p2peFileData_, &error);
    } else {
        package = manager.performRkiRequestFilesError(config, p2peFileData_, &error);
    }
    if (error || !package) {
        setState(OrvikStateCloseConnection);
        reportStartupFailure(error ? error->code : 10002);
        return;
    }
    keyPackage_ = std::move(*package);
    if (keyPackage_.keyFiles.empty()) {
        setState(OrvikStateCloseConnection);
        reportStartupFailure(10002);
        return;
    }
    setState(OrvikStateP2PEImport);
}

}  // namespace vendamo
