// The Orvik driver's state machine: the table of its states and the work of each on entry, the
// start-up and the transaction flow, and the actions the write thread runs.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <thread>

#include "platform/core/ascii_case.h"
#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/semaphore.h"
#include "platform/store/device_info.h"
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
#include "tillora/engine/terminal_management_client.h"
#include "tillora/engine/tillora.h"
#include "tillora/engine/tillora_impl.h"
#include "tillora/engine/tillora_status.h"
#include "tillora/engine/transaction_details.h"
#include "tillora/engine/transaction_utils.h"
#include "tillora/pinpad/orvik_answers.h"
#include "tillora/pinpad/orvik_frame.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/pinpad/orvik_pin_pad_detail.h"
#include "tillora/pinpad/signature.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/pinpad/transaction_location.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/services/tms/tms_manager.h"
#include "tillora/vureduduxml/online_auth_request.h"

namespace vendamo {

using vplatform::Bytes;
using vplatform::LogLevel;
using namespace orvik_detail;

const OrvikPinPad::StateTable& OrvikPinPad::stateTable() {
    static constexpr StateTable::Row kRows[] = {
        {OrvikStateIdle, "Idle", OrvikStep::Idle, &OrvikPinPad::enterIdle},
        {OrvikStateGetSoftwareVersion, "Get Software Version", OrvikStep::StartUp,
         &OrvikPinPad::enterGetSoftwareVersion},
        {OrvikStateSoftwareModeMismatch, "", OrvikStep::StartUp, &OrvikPinPad::enterSoftwareModeMismatch},
        {OrvikStateGetConfiguration, "Get Configuration", OrvikStep::StartUp,
         &OrvikPinPad::enterGetConfiguration},
        {OrvikStateConfigUpdateCheck, "Config Update Check", OrvikStep::StartUp,
         &OrvikPinPad::enterConfigUpdateCheck},
        {OrvikStateConfigUpdateRequired, "Config Update Required", OrvikStep::StartUp,
         &OrvikPinPad::enterConfigUpdateRequired},
        {OrvikStateConfigUpdateFinish, "", OrvikStep::Rebooting, &OrvikPinPad::enterConfigUpdateFinish},
        {OrvikStateConfigUpdateComplete, "Config Update Complete", OrvikStep::Settled,
         &OrvikPinPad::enterConfigUpdateComplete},
        {OrvikStateGetSystemClock, "Get System Clock", OrvikStep::StartUp, &OrvikPinPad::enterGetSystemClock},
        {OrvikStateSetSystemClock, "Set System Clock", OrvikStep::StartUp, &OrvikPinPad::enterSetSystemClock},
        {OrvikStateSetSystemClockComplete, "Set System Clock Complete", OrvikStep::StartUp,
         &OrvikPinPad::enterSetSystemClockComplete},
        {OrvikStateDeviceInfoCheck, "Device Info Check", OrvikStep::StartUp,
         &OrvikPinPad::enterDeviceInfoCheck},
        {OrvikStateDeviceInfoCheckCompleted, "Device Info Check Completed", OrvikStep::Settled,
         &OrvikPinPad::enterDeviceInfoCheckCompleted},
        {OrvikStateP2PEKeyCheck, "", OrvikStep::Validation, &OrvikPinPad::enterP2PEKeyCheck},
        {OrvikStateP2PEStatusCheck, "P2PE Status Check", OrvikStep::StartUp,
         &OrvikPinPad::enterP2PEStatusCheck},
        {OrvikStateP2PEInitialise, "P2PE Initialise", OrvikStep::StartUp, &OrvikPinPad::enterP2PEInitialise},
        {OrvikStateP2PEGetRKIFiles, "P2PE Get RKI Files", OrvikStep::StartUp,
         &OrvikPinPad::enterP2PEGetRKIFiles},
        {OrvikStateP2PEGetFile, "P2PE Get File", OrvikStep::StartUp, &OrvikPinPad::enterP2PEGetFile},
        {OrvikStateP2PETMSRequest, "P2PE TMS Request", OrvikStep::StartUp, &OrvikPinPad::enterP2PETMSRequest},
        {OrvikStateP2PEImport, "P2PE Import", OrvikStep::StartUp, &OrvikPinPad::enterP2PEImport},
        {OrvikStateP2PECheckComplete, "P2PE check Complete", OrvikStep::StartUp,
         &OrvikPinPad::enterP2PECheckComplete},
        {OrvikStateValidationFailed, "", OrvikStep::Validation, &OrvikPinPad::enterValidationFailed},
        {OrvikStateCloseConnection, "Close Connection", OrvikStep::Settled,
         &OrvikPinPad::enterCloseConnection},
        {OrvikStateConfigValidationStart, "Config Validation Start", OrvikStep::Validation,
         &OrvikPinPad::enterConfigValidationStart},
        {OrvikStateConfigValidationProcessFiles, "Config Validation Process files", OrvikStep::Validation,
         &OrvikPinPad::enterConfigValidationProcessFiles},
        {OrvikStateConfigValidationGetFile, "Config Validation Get File", OrvikStep::Validation,
         &OrvikPinPad::enterConfigValidationGetFile},
        {OrvikStateConfigValidationComplete, "Config Validation Complete", OrvikStep::Validation,
         &OrvikPinPad::enterConfigValidationComplete},
        {OrvikStateSoftwareValidationStart, "Software Validation Start", OrvikStep::Validation,
         &OrvikPinPad::enterSoftwareValidationStart},
        {OrvikStateSoftwareValidationComplete, "Software Validation Complete", OrvikStep::Validation,
         &OrvikPinPad::enterSoftwareValidationComplete},
        {OrvikStateStart, "Start", OrvikStep::Transaction, &OrvikPinPad::enterStart},
        {OrvikStateGetCardDetails, "Get Card Details", OrvikStep::Transaction,
         &OrvikPinPad::enterGetCardDetails},
        {OrvikStateGetCardDetailsStart, "Get Card Details Start", OrvikStep::CardTemplate,
         &OrvikPinPad::enterGetCardDetailsStart},
        {OrvikStateGetCardDetailsContactlessStart, "Get Card Details Contactless Start",
         OrvikStep::CardTemplate, &OrvikPinPad::enterGetCardDetailsContactlessStart},
        {OrvikStateGetCardDetailsComplete, "Get Card Details Complete", OrvikStep::Transaction,
         &OrvikPinPad::enterGetCardDetailsComplete},
        {OrvikStateEmvCardInserted, "", OrvikStep::Transaction, &OrvikPinPad::enterEmvCardInserted},
        {OrvikStateCardInsertedSwiped, "CardInserted/Swiped", OrvikStep::Transaction,
         &OrvikPinPad::enterCardInsertedSwiped},
        {OrvikStateAmountConfirmation, "AmountConfirmation", OrvikStep::Transaction,
         &OrvikPinPad::enterAmountConfirmation},
        {OrvikStateAmountConfirmed, "AmountConfirmed", OrvikStep::Transaction,
         &OrvikPinPad::enterAmountConfirmed},
        {OrvikStateTerminalRiskManagement, "TerminalRiskManagement", OrvikStep::CardTemplate,
         &OrvikPinPad::enterTerminalRiskManagement},
        {OrvikStateOnlineAuthorisation, "OnlineAuthorisation", OrvikStep::Transaction,
         &OrvikPinPad::enterOnlineAuthorisation},
        {OrvikStateOnlineAuthComplete, "OnlineAuthComplete", OrvikStep::CardTemplate,
         &OrvikPinPad::enterOnlineAuthComplete},
        {OrvikStateOnlineConfirmation, "OnlineConfirmation", OrvikStep::Transaction,
         &OrvikPinPad::enterOnlineConfirmation},
        {OrvikStateOnlineConfComplete, "OnlineConfComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterOnlineConfComplete},
        {OrvikStateOnlineVoid, "OnlineVoid", OrvikStep::Transaction, &OrvikPinPad::enterOnlineVoid},
        {OrvikStateOnlineVoidComplete, "OnlineVoidComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterOnlineVoidComplete},
        {OrvikStateOfflineNotification, "OfflineNotification", OrvikStep::Transaction,
         &OrvikPinPad::enterOfflineNotification},
        {OrvikStateOfflineNotificationComplete, "OfflineNotificationComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterOfflineNotificationComplete},
        {OrvikStateComplete, "Complete", OrvikStep::Transaction, &OrvikPinPad::enterComplete},
        {OrvikStateTerminate, "Terminate", OrvikStep::Transaction, &OrvikPinPad::enterTerminate},
        {OrvikStateEmvStart, "EmvStart", OrvikStep::CardTemplate, &OrvikPinPad::enterEmvStart},
        {OrvikStateEmvMsrFallback, "EmvMsrFallback", OrvikStep::Transaction,
         &OrvikPinPad::enterEmvMsrFallback},
        {OrvikStateStartContactlessTransaction, "StartContactlessTransaction", OrvikStep::CardTemplate,
         &OrvikPinPad::enterStartContactlessTransaction},
        {OrvikStateICCRequestedByContactless, "StateICCRequestedByContactless", OrvikStep::Transaction,
         &OrvikPinPad::enterICCRequestedByContactless},
        {OrvikStateICCOrSwipeRequestedByContactless, "StateICCOrSwipeRequestedByContactless",
         OrvikStep::Transaction, &OrvikPinPad::enterICCOrSwipeRequestedByContactless},
        {OrvikStateSignatureVerification, "SignatureVerification", OrvikStep::OperatorQuestion,
         &OrvikPinPad::enterSignatureVerification},
        {OrvikStateSignatureVerificationComplete, "SignatureVerificationComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterSignatureVerificationComplete},
        {OrvikStateVoiceReferral, "StateVoiceReferral", OrvikStep::OperatorQuestion,
         &OrvikPinPad::enterVoiceReferral},
        {OrvikStateVoiceReferralComplete, "StateVoiceReferralComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterVoiceReferralComplete},
        {OrvikStateVoiceReferralNotification, "StateVoiceReferralNotification", OrvikStep::Transaction,
         &OrvikPinPad::enterVoiceReferralNotification},
        {OrvikStateVoiceReferralNotificationComplete, "StateVoiceReferralNotificationComplete",
         OrvikStep::Transaction, &OrvikPinPad::enterVoiceReferralNotificationComplete},
        {OrvikStateIdVerification, "IdVerification", OrvikStep::OperatorQuestion,
         &OrvikPinPad::enterIdVerification},
        {OrvikStateIdVerificationComplete, "IdVerificationComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterIdVerificationComplete},
        {OrvikStateForcedAcceptance, "ForcedAcceptance", OrvikStep::OperatorQuestion,
         &OrvikPinPad::enterForcedAcceptance},
        {OrvikStateForcedAcceptanceComplete, "ForcedAcceptanceComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterForcedAcceptanceComplete},
        {OrvikStateDeferredAuthorization, "DeferredAuthorization", OrvikStep::OperatorQuestion,
         &OrvikPinPad::enterDeferredAuthorization},
        {OrvikStateDeferredAuthorizationComplete, "DeferredAuthorizationComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterDeferredAuthorizationComplete},
        {OrvikStateDeferredAuthorizationNotification, "DeferredAuthorizationNotification",
         OrvikStep::Transaction, &OrvikPinPad::enterDeferredAuthorizationNotification},
        {OrvikStateDeferredAuthorizationNotificationComplete, "DeferredAuthorizationNotificationComplete",
         OrvikStep::Transaction, &OrvikPinPad::enterDeferredAuthorizationNotificationComplete},
        {OrvikStateStartGratuity, "StateStartGratuity", OrvikStep::Transaction,
         &OrvikPinPad::enterStartGratuity},
        {OrvikStateGratuityEntry, "", OrvikStep::Transaction, &OrvikPinPad::enterGratuityEntry},
        {OrvikStateGratuityComplete, "StateGratuityComplete", OrvikStep::Transaction,
         &OrvikPinPad::enterGratuityComplete},
        {OrvikStateCreditOrDebitSelection, "Credit or Debit Selection", OrvikStep::Transaction,
         &OrvikPinPad::enterCreditOrDebitSelection},
        {OrvikStateCreditOrDebitRequest, "Credit or Debit Request", OrvikStep::Transaction,
         &OrvikPinPad::enterCreditOrDebitRequest},
        {OrvikStateCreditOrDebitSelectionCompleted, "Credit or Debit Selection Completed",
         OrvikStep::Transaction, &OrvikPinPad::enterCreditOrDebitSelectionCompleted},
        {OrvikStateMagstripeOnlinePin, "Magstripe Online Pin", OrvikStep::Transaction,
         &OrvikPinPad::enterMagstripeOnlinePin},
        {OrvikStatePartialApprovalConfirmation, "StatePartialApprovalConfirmation",
         OrvikStep::OperatorQuestion, &OrvikPinPad::enterPartialApprovalConfirmation},
        {OrvikStatePartialApprovalConfirmationComplete, "StatePartialApprovalConfirmationComplete",
         OrvikStep::Transaction, &OrvikPinPad::enterPartialApprovalConfirmationComplete},
    };
    static constexpr StateTable kTable{kRows};
    static_assert(kTable.wellFormed() && kTable.size() == 77);
    return kTable;
}

OrvikStep OrvikPinPad::stepOf(std::int32_t state) {
    const auto* row = stateTable().row(state);
    return row ? row->step : OrvikStep::Transaction;
}

std::string_view OrvikPinPad::stateName(std::int32_t s) {
    const auto* row = stateTable().row(s);
    return row ? row->name : std::string_view();
}

void OrvikPinPad::setState(std::int32_t s) {
    const std::int32_t previous = state_.exchange(s);
    // State 9 logs its name only when it sets the clock.
    if (s != OrvikStateSetSystemClock && !stateName(s).empty())
        logLine("Set state: " + std::string(stateName(s)));
    {
        std::lock_guard lock(traceMutex_);
        stateTrace_.push_back(s);
    }
    // A number above the table's is kept and does nothing.
    if (const auto* row = stateTable().row(s)) (this->*row->enter)(static_cast<OrvikState>(previous));
}

void OrvikPinPad::addError(long code) { addTransactionError(tilloraError(code)); }

void OrvikPinPad::reportStartupFailure(long code) {
    pinpadDelegateInitialisationCompletedError(false, tilloraError(code));
}

void OrvikPinPad::enterGetSoftwareVersion(OrvikState) {
    queueDisplay("Checking\nConfiguration\n");
    queue(getCommand(CommandTypeResetDevice));
}

void OrvikPinPad::enterSoftwareModeMismatch(OrvikState) {
    setState(OrvikStateCloseConnection);
    reportStartupFailure(11004);
}

void OrvikPinPad::enterGetConfiguration(OrvikState) { queue(getCommand(CommandTypeGetConfiguration)); }

void OrvikPinPad::enterGetSystemClock(OrvikState) { queue(getCommand(CommandTypeGetSystemClock)); }

void OrvikPinPad::enterSetSystemClockComplete(OrvikState) {
    {
        std::lock_guard lock(clockMutex());
        pedClock().reset();
        phoneClockAtRead().reset();
    }
    setState(OrvikStateConfigUpdateCheck);
}

void OrvikPinPad::enterDeviceInfoCheck(OrvikState) {
    queueDisplay("Checking Device\nInformation\n");
    if (isMpiVersionSameOrHigherAs("1-31")) {
        queue(getCommand(CommandTypeGetDeviceInfo));
    } else {
        contactlessEnabled_ = false;
        setState(OrvikStateDeviceInfoCheckCompleted);
    }
}

void OrvikPinPad::enterDeviceInfoCheckCompleted(OrvikState) {
    setState(configurationCheckOnly() ? OrvikStateCloseConnection : OrvikStateGetConfiguration);
}

void OrvikPinPad::enterCloseConnection(OrvikState) {
    const auto config = properties();
    close();
    session_.releaseLibrary();
    if (configurationCheckOnly()) {
        if (config) {
            vplatform::Value archive = vplatform::Value::object();
            CEXPointOfInteraction poi(poiMake_, poiModel_, poiFirmwareName_, poiFirmwareVersion_,
                                      poiSerialNumber_);
            poi.encodeWithCoder(archive);
            config->setPoiInformation(archive);
            std::optional<vplatform::Error> error;
            config->saveInternalPropertiesSavePublic(&error, false);
        }
        pinPadCheckListenerConnectionCheckCompletedError(true, std::nullopt);
    }
}

void OrvikPinPad::enterIdle(OrvikState previous) {
    const auto config = properties();
    if (linkLost_) {
        session_.releaseLibrary();
        return;
    }
    if (previous == OrvikStateComplete || previous == OrvikStateTerminate ||
        (previous == OrvikStateGetCardDetailsComplete && interfaceType() == 1)) {
        setIdleMessageTimer(30);
    } else {
        const std::string idle = centreAlignDisplayText(config && config->merchantNameAddress()
                                                            ? std::string_view(*config->merchantNameAddress())
                                                            : std::string_view());
        queueDisplay(idle, true);
    }
    if (config && config->pinPadConnectionTimeoutEnabled())
        setCloseConnectionTimer(static_cast<double>(config->pinPadConnectionTimeOut()));
    session_.releaseLibrary();
}

void OrvikPinPad::enterSetSystemClock(OrvikState) {
    std::optional<std::chrono::system_clock::time_point> pad;
    std::optional<std::chrono::system_clock::time_point> phone;
    {
        std::lock_guard lock(clockMutex());
        pad = pedClock();
        phone = phoneClockAtRead();
    }
    if (pad && phone &&
        (*pad - *phone > std::chrono::seconds(60) || *phone - *pad > std::chrono::seconds(60))) {
        logLine("Set state: Set System Clock");
        queue(getSetSystemClockCommand());
        if (!Utils::isToday(*pad)) {
            logLine("Set state: System Clock Date Change - Reset");
            queue(getCommand(CommandTypeResetDevice));
            return;  // the reset's answer moves on to 10
        }
    }
    setState(OrvikStateSetSystemClockComplete);
}

void OrvikPinPad::performAction(const Action& action) {
    switch (action.actionType()) {
        case ActionTypeNotifyRebootingDevice:
            setState(OrvikStateConfigUpdateComplete);
            if (fullRebootAfterConfigUpdate_) pinpadDelegateRebootingDevice(true);
            return;
        case ActionTypeGetSoftwareVersion:
            setState(OrvikStateGetSoftwareVersion);
            return;
        case ActionTypeIdle:
            setState(OrvikStateIdle);
            return;
        case ActionTypeStartTransaction:
        case ActionTypeGetCardDetails: {
            resetTransaction();
            PendingTransaction pending;
            {
                std::lock_guard lock(callbackMutex_);
                pending = pending_;
            }
            amount_ = pending.amount;
            amountType_ = pending.amountType;
            reference_ = pending.reference;
            date_ = pending.date;
            transactionCurrency_ = pending.currency;
            vureDuduXml_ = pending.vureDuduXml;
            if (action.actionType() == ActionTypeStartTransaction) {
                setState(OrvikStateStart);
            } else {
                updateTransactionCheckList([](TransactionCheckList& c) { c.isGetCardDetails = true; });
                setState(OrvikStateGetCardDetails);
            }
            return;
        }
        case ActionTypeOnlineAuthorisation:
            performOnlineAuthorisation();
            setState(OrvikStateOnlineAuthComplete);
            return;
        case ActionTypeOnlineConfirmation:
            performNotification(ActionTypeOnlineConfirmation);
            setState(OrvikStateOnlineConfComplete);
            return;
        case ActionTypeOnlineVoid:
            performNotification(ActionTypeOnlineVoid);
            setState(OrvikStateOnlineVoidComplete);
            return;
        case ActionTypeOfflineNotification:
            performNotification(ActionTypeOfflineNotification);
            setState(OrvikStateOfflineNotificationComplete);
            return;
        case ActionTypeVoiceReferralNotification:
            logLine("ActionTypeVoiceReferralNotification");
            performNotification(ActionTypeVoiceReferralNotification);
            setState(OrvikStateVoiceReferralNotificationComplete);
            return;
        case ActionTypeDeferredAuthNotification:
            performNotification(ActionTypeDeferredAuthNotification);
            setState(OrvikStateDeferredAuthorizationNotificationComplete);
            return;
        case ActionTypeSignatureVerificationCallback:
            signatureVerificationCallback();
            return;
        case ActionTypeVoiceReferralCallback:
            voiceReferralCallback();
            return;
        case ActionTypeDeferredAuthCallback:
            deferredAuthorizationCallback();
            return;
        case ActionTypeIdVerificationCallback:
            idVerificationCallback();
            return;
        case ActionTypeForcedAcceptanceCallback:
            forcedAcceptanceCallback();
            return;
        case ActionTypePartialApprovalCallback:
            partailApprovalCallback();
            return;
        case ActionTypeCloseConnection:
            logLine("ActionTypeCloseConnection");
            close();
            return;
        case ActionTypeNextP2PEFile:
            ++p2peFileIndex_;
            setState(OrvikStateP2PEGetFile);
            return;
        case ActionTypeNextConfigurationFile:
            ++configValidationIndex_;
            setState(OrvikStateConfigValidationGetFile);
            return;
        case ActionTypeMerchantTerminate: {
            logLine("ActionTypeMerchantTerminate");
            const auto checks = transactionCheckList();
            if (!checks.merchantCanTerminate) return;
            addError(5120);
            updateTransactionCheckList([](TransactionCheckList& c) { c.transactionTerminated = true; });
            if (checks.sendAbortCommandWhenTerminating) {
                commandQueue_.removeAllObjects();
                queue(OrvikCommandBuilder::fixed(CommandTypeAbort));
            }
            return;
        }
        default:
            return;
    }
}

void OrvikPinPad::resetTransaction() {
    track2Data_.clear();
    iccTags_.clear();
    fallForwardIccTags_.clear();
    setAuthResponse(nullptr);
    setRequestResponse(nullptr);
    gratuity_ = 0;
    numInsertAttempts_ = 0;
    track2_.reset();
    keySerialNumber_.reset();
    setMaskedTrack2(std::nullopt);
    setMaskedPan(std::nullopt);
    setInterfaceType(0);
    transactionState_ = 0;
    currentProcessType_ = 0;
    offlineAuthCode_.reset();
    transactionLocation_.reset();
    {
        std::lock_guard lock(callbackMutex_);
        signature_.reset();
        signatureVerified_ = false;
        idVerifiedAnswer_ = false;
        voiceReferralAnswer_ = false;
        forcedAcceptedAnswer_ = false;
        deferredAuthAnswer_ = false;
        partialApprovalAnswer_ = false;
    }
    if (const auto config = properties()) config->setLastCompletedTransactionDetails(nullptr);
    resetTransactionCheckList();
}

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
    logLine("Signature verification complete");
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
    if (transactionState_ >= 0 && transactionState_ <= 3) logLine(kCommitNames[transactionState_]);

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

}  // namespace vendamo
