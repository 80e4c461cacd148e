// The Orvik driver's state machine: the table of its states, the idle state's and the start-up's work
// on entry (a transaction's steps are the transaction object's), and the actions the write thread runs.

#include "platform/core/log.h"
#include "tillora/config/utils.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/pinpad/orvik_pin_pad_detail.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {

using vplatform::Bytes;
using vplatform::LogLevel;
using namespace orvik_detail;

// Decides which state may follow which and carries the changes out. setState looks a move up in
// the table and either refuses it or passes it to enterState, which stores the state, traces it
// and runs the row's entry method or queues its action. Entry methods often call setState
// themselves, so a chain of states can run inside one call. Actions from the queue come in through
// performAction, which leads to further state changes, operator questions or gateway steps. A new
// state needs a row here, a place among the targets of the states before it, and a new row count.
const OrvikPinPad::StateTable& OrvikPinPad::stateTable() {
    using Next = StateTable::Targets;
    // What a card template, or a transaction command the pad failed, leads to: the answer decides.
    static constexpr Next kAfterTemplate{OrvikStateGetCardDetailsComplete,
                                         OrvikStateTerminalRiskManagement,
                                         OrvikStateAmountConfirmation,
                                         OrvikStateOnlineAuthorisation,
                                         OrvikStateComplete,
                                         OrvikStateOnlineVoid,
                                         OrvikStatePartialApprovalConfirmation,
                                         OrvikStateSignatureVerification,
                                         OrvikStateOnlineConfirmation,
                                         OrvikStateIdVerification,
                                         OrvikStateOfflineNotification,
                                         OrvikStateICCOrSwipeRequestedByContactless,
                                         OrvikStateDeferredAuthorization,
                                         OrvikStateForcedAcceptance,
                                         OrvikStateVoiceReferral,
                                         OrvikStateTerminate,
                                         OrvikStateEmvMsrFallback,
                                         OrvikStateICCRequestedByContactless};
    // A card presented while one is awaited: taken, or refused.
    static constexpr Next kCardForSale{OrvikStateEmvCardInserted, OrvikStateCardInsertedSwiped,
                                       OrvikStateTerminate};
    // An inserted card leads to GetCardDetailsStart here, where the sale's list has
    // EmvCardInserted; a swipe goes to CardInsertedSwiped in both. The two contactless ICC states
    // add both lists, because a sale and a card-details read can each lead to them.
    static constexpr Next kCardForDetails{OrvikStateGetCardDetailsStart, OrvikStateCardInsertedSwiped,
                                          OrvikStateTerminate};
    // Enter pressed on the pad while a card-details read waits for a card: a contactless read.
    static constexpr Next kTapForDetails{OrvikStateGetCardDetailsContactlessStart};
    // Rows stand in the order of the state numbers, 0 to 76. Each gives the state, its name for
    // the log, its kind of step, the method run on entry and the states it may move to. Where the
    // method is nullptr, the row ends with the action type that enterState queues instead. An
    // empty name keeps the state's entry out of the log. A setState call in an entry method is not
    // enough to open a new move: the target has to be listed here too.
    static constexpr StateTable::Row kRows[] = {
        {OrvikStateIdle, "Idle", OrvikStep::Idle, &OrvikPinPad::enterIdle,
         Next{OrvikStateStart, OrvikStateGetCardDetails, OrvikStateIdle}},
        {OrvikStateGetSoftwareVersion, "Get Software Version", OrvikStep::StartUp,
         &OrvikPinPad::enterGetSoftwareVersion,
         Next{OrvikStateSoftwareModeMismatch, OrvikStateConfigUpdateRequired, OrvikStateDeviceInfoCheck}},
        {OrvikStateSoftwareModeMismatch, "", OrvikStep::StartUp, &OrvikPinPad::enterSoftwareModeMismatch,
         Next{OrvikStateCloseConnection}},
        {OrvikStateGetConfiguration, "Get Configuration", OrvikStep::StartUp,
         &OrvikPinPad::enterGetConfiguration, Next{OrvikStateGetSystemClock}},
        {OrvikStateConfigUpdateCheck, "Config Update Check", OrvikStep::StartUp,
         &OrvikPinPad::enterConfigUpdateCheck,
         Next{OrvikStateConfigUpdateRequired, OrvikStateConfigValidationStart, OrvikStateP2PEKeyCheck}},
        {OrvikStateConfigUpdateRequired, "Config Update Required", OrvikStep::StartUp,
         &OrvikPinPad::enterConfigUpdateRequired, Next{OrvikStateConfigUpdateFinish}},
        {OrvikStateConfigUpdateFinish, "", OrvikStep::Rebooting, &OrvikPinPad::enterConfigUpdateFinish,
         Next{OrvikStateConfigUpdateComplete}},
        {OrvikStateConfigUpdateComplete, "Config Update Complete", OrvikStep::Settled,
         &OrvikPinPad::enterConfigUpdateComplete,
         Next{OrvikStateConfigValidationStart, OrvikStateP2PEKeyCheck}},
        {OrvikStateGetSystemClock, "Get System Clock", OrvikStep::StartUp, &OrvikPinPad::enterGetSystemClock,
         Next{OrvikStateSetSystemClock}},
        {OrvikStateSetSystemClock, "Set System Clock", OrvikStep::StartUp, &OrvikPinPad::enterSetSystemClock,
         Next{OrvikStateSetSystemClockComplete}},
        {OrvikStateSetSystemClockComplete, "Set System Clock Complete", OrvikStep::StartUp,
         &OrvikPinPad::enterSetSystemClockComplete, Next{OrvikStateConfigUpdateCheck}},
        {OrvikStateDeviceInfoCheck, "Device Info Check", OrvikStep::StartUp,
         &OrvikPinPad::enterDeviceInfoCheck, Next{OrvikStateDeviceInfoCheckCompleted}},
        {OrvikStateDeviceInfoCheckCompleted, "Device Info Check Completed", OrvikStep::Settled,
         &OrvikPinPad::enterDeviceInfoCheckCompleted,
         Next{OrvikStateCloseConnection, OrvikStateGetConfiguration}},
        {OrvikStateP2PEKeyCheck, "", OrvikStep::Validation, &OrvikPinPad::enterP2PEKeyCheck,
         Next{OrvikStateP2PEInitialise, OrvikStateP2PEStatusCheck}},
        // An import answer taken here reads the status again.
        {OrvikStateP2PEStatusCheck, "P2PE Status Check", OrvikStep::StartUp,
         &OrvikPinPad::enterP2PEStatusCheck,
         Next{OrvikStateP2PECheckComplete, OrvikStateCloseConnection, OrvikStateP2PEStatusCheck}},
        {OrvikStateP2PEInitialise, "P2PE Initialise", OrvikStep::StartUp, &OrvikPinPad::enterP2PEInitialise,
         Next{OrvikStateP2PEGetRKIFiles, OrvikStateCloseConnection}},
        {OrvikStateP2PEGetRKIFiles, "P2PE Get RKI Files", OrvikStep::StartUp,
         &OrvikPinPad::enterP2PEGetRKIFiles, Next{OrvikStateP2PEGetFile}},
        {OrvikStateP2PEGetFile, "P2PE Get File", OrvikStep::StartUp, &OrvikPinPad::enterP2PEGetFile,
         Next{OrvikStateP2PEGetFile, OrvikStateP2PETMSRequest, OrvikStateCloseConnection}},
        {OrvikStateP2PETMSRequest, "P2PE TMS Request", OrvikStep::StartUp, &OrvikPinPad::enterP2PETMSRequest,
         Next{OrvikStateP2PEImport, OrvikStateCloseConnection}},
        {OrvikStateP2PEImport, "P2PE Import", OrvikStep::StartUp, &OrvikPinPad::enterP2PEImport,
         Next{OrvikStateP2PEStatusCheck}},
        {OrvikStateP2PECheckComplete, "P2PE check Complete", OrvikStep::StartUp,
         &OrvikPinPad::p2peStatusCheckComplete,
         Next{OrvikStateIdle, OrvikStateP2PEInitialise, OrvikStateCloseConnection}},
        {OrvikStateValidationFailed, "", OrvikStep::Validation, &OrvikPinPad::enterValidationFailed,
         Next{OrvikStateCloseConnection}},
        {OrvikStateCloseConnection, "Close Connection", OrvikStep::Settled,
         &OrvikPinPad::enterCloseConnection, Next{}},
        {OrvikStateConfigValidationStart, "Config Validation Start", OrvikStep::Validation,
         &OrvikPinPad::enterConfigValidationStart,
         Next{OrvikStateConfigValidationProcessFiles, OrvikStateSoftwareValidationStart}},
        {OrvikStateConfigValidationProcessFiles, "Config Validation Process files", OrvikStep::Validation,
         &OrvikPinPad::enterConfigValidationProcessFiles, Next{OrvikStateConfigValidationGetFile}},
        {OrvikStateConfigValidationGetFile, "Config Validation Get File", OrvikStep::Validation,
         &OrvikPinPad::enterConfigValidationGetFile,
         Next{OrvikStateConfigValidationGetFile, OrvikStateConfigValidationComplete}},
        {OrvikStateConfigValidationComplete, "Config Validation Complete", OrvikStep::Validation,
         &OrvikPinPad::enterConfigValidationComplete,
         Next{OrvikStateSoftwareValidationStart, OrvikStateValidationFailed}},
        {OrvikStateSoftwareValidationStart, "Software Validation Start", OrvikStep::Validation,
         &OrvikPinPad::enterSoftwareValidationStart, Next{OrvikStateSoftwareValidationComplete}},
        {OrvikStateSoftwareValidationComplete, "Software Validation Complete", OrvikStep::Validation,
         &OrvikPinPad::enterSoftwareValidationComplete,
         Next{OrvikStateP2PEKeyCheck, OrvikStateValidationFailed}},
        {OrvikStateStart, "Start", OrvikStep::Transaction, &OrvikTransaction::enterStart,
         Next{OrvikStateAmountConfirmation, OrvikStateStartGratuity, OrvikStateStartContactlessTransaction} +
             kCardForSale},
        {OrvikStateGetCardDetails, "Get Card Details", OrvikStep::Transaction,
         &OrvikTransaction::enterGetCardDetails, kCardForDetails + kTapForDetails},
        {OrvikStateGetCardDetailsStart, "Get Card Details Start", OrvikStep::CardTemplate,
         &OrvikTransaction::enterGetCardDetailsStart, kAfterTemplate + kTapForDetails},
        {OrvikStateGetCardDetailsContactlessStart, "Get Card Details Contactless Start",
         OrvikStep::CardTemplate, &OrvikTransaction::enterGetCardDetailsContactlessStart,
         kAfterTemplate + kCardForDetails + kTapForDetails},
        {OrvikStateGetCardDetailsComplete, "Get Card Details Complete", OrvikStep::Transaction,
         &OrvikTransaction::enterGetCardDetailsComplete, Next{OrvikStateIdle}},
        {OrvikStateEmvCardInserted, "", OrvikStep::Transaction, &OrvikTransaction::enterEmvCardInserted,
         Next{OrvikStateAmountConfirmation, OrvikStateEmvStart}},
        {OrvikStateCardInsertedSwiped, "CardInserted/Swiped", OrvikStep::Transaction,
         &OrvikTransaction::enterCardInsertedSwiped,
         Next{OrvikStateGetCardDetailsComplete, OrvikStateAmountConfirmation,
              OrvikStateCreditOrDebitSelection, OrvikStateOnlineAuthorisation}},
        {OrvikStateAmountConfirmation, "AmountConfirmation", OrvikStep::Transaction,
         &OrvikTransaction::enterAmountConfirmation, Next{OrvikStateAmountConfirmed, OrvikStateComplete}},
        {OrvikStateAmountConfirmed, "AmountConfirmed", OrvikStep::Transaction,
         &OrvikTransaction::enterAmountConfirmed,
         Next{OrvikStateStartGratuity, OrvikStateStartContactlessTransaction, OrvikStateEmvStart,
              OrvikStateCreditOrDebitSelection, OrvikStateOnlineAuthorisation,
              OrvikStateSignatureVerification, OrvikStateDeferredAuthorization, OrvikStateOfflineNotification,
              OrvikStateForcedAcceptance}},
        {OrvikStateTerminalRiskManagement, "TerminalRiskManagement", OrvikStep::CardTemplate,
         &OrvikTransaction::enterTerminalRiskManagement, kAfterTemplate},
        {OrvikStateOnlineAuthorisation, "OnlineAuthorisation", OrvikStep::Transaction,
         &OrvikTransaction::enterOnlineAuthorisation, Next{OrvikStateOnlineAuthComplete}},
        {OrvikStateOnlineAuthComplete, "OnlineAuthComplete", OrvikStep::CardTemplate,
         &OrvikTransaction::enterOnlineAuthComplete, kAfterTemplate},
        {OrvikStateOnlineConfirmation, "OnlineConfirmation", OrvikStep::Transaction, nullptr,
         Next{OrvikStateOnlineConfComplete}, ActionTypeOnlineConfirmation},
        {OrvikStateOnlineConfComplete, "OnlineConfComplete", OrvikStep::Transaction,
         &OrvikTransaction::enterOnlineConfComplete, Next{OrvikStateComplete}},
        {OrvikStateOnlineVoid, "OnlineVoid", OrvikStep::Transaction, nullptr,
         Next{OrvikStateOnlineVoidComplete}, ActionTypeOnlineVoid},
        {OrvikStateOnlineVoidComplete, "OnlineVoidComplete", OrvikStep::Transaction,
         &OrvikTransaction::enterOnlineVoidComplete, Next{OrvikStateComplete}},
        {OrvikStateOfflineNotification, "OfflineNotification", OrvikStep::Transaction, nullptr,
         Next{OrvikStateOfflineNotificationComplete}, ActionTypeOfflineNotification},
        {OrvikStateOfflineNotificationComplete, "OfflineNotificationComplete", OrvikStep::Transaction,
         &OrvikTransaction::enterOfflineNotificationComplete, Next{OrvikStateComplete}},
        {OrvikStateComplete, "Complete", OrvikStep::Transaction, &OrvikTransaction::enterComplete,
         Next{OrvikStateIdle}},
        {OrvikStateTerminate, "Terminate", OrvikStep::Transaction, &OrvikTransaction::enterTerminate,
         Next{OrvikStateIdle, OrvikStateComplete}},
        {OrvikStateEmvStart, "EmvStart", OrvikStep::CardTemplate, &OrvikTransaction::enterEmvStart,
         kAfterTemplate},
        {OrvikStateEmvMsrFallback, "EmvMsrFallback", OrvikStep::Transaction,
         &OrvikTransaction::enterEmvMsrFallback, Next{OrvikStateCardInsertedSwiped} + kTapForDetails},
        {OrvikStateStartContactlessTransaction, "StartContactlessTransaction", OrvikStep::CardTemplate,
         &OrvikTransaction::enterStartContactlessTransaction,
         kAfterTemplate + kCardForSale + Next{OrvikStateStartContactlessTransaction}},
        {OrvikStateICCRequestedByContactless, "StateICCRequestedByContactless", OrvikStep::Transaction,
         &OrvikTransaction::enterICCRequestedByContactless,
         kCardForSale + kCardForDetails + kTapForDetails + Next{OrvikStateComplete}},
        {OrvikStateICCOrSwipeRequestedByContactless, "StateICCOrSwipeRequestedByContactless",
         OrvikStep::Transaction, &OrvikTransaction::enterICCOrSwipeRequestedByContactless,
         kCardForSale + kCardForDetails + kTapForDetails + Next{OrvikStateComplete}},
        {OrvikStateSignatureVerification, "SignatureVerification", OrvikStep::OperatorQuestion, nullptr,
         Next{OrvikStateSignatureVerificationComplete}, ActionTypeSignatureVerificationCallback},
        {OrvikStateSignatureVerificationComplete, "SignatureVerificationComplete", OrvikStep::Transaction,
         &OrvikTransaction::enterSignatureVerificationComplete,
         Next{OrvikStateForcedAcceptance, OrvikStateDeferredAuthorization, OrvikStateIdVerification,
              OrvikStateOnlineConfirmation, OrvikStateOfflineNotification,
              OrvikStateVoiceReferralNotification, OrvikStateOnlineVoid, OrvikStateComplete}},
        {OrvikStateVoiceReferral, "StateVoiceReferral", OrvikStep::OperatorQuestion, nullptr,
         Next{OrvikStateVoiceReferralComplete}, ActionTypeVoiceReferralCallback},
        {OrvikStateVoiceReferralComplete, "StateVoiceReferralComplete", OrvikStep::Transaction,
         &OrvikTransaction::enterVoiceReferralComplete,
         Next{OrvikStateSignatureVerification, OrvikStateVoiceReferralNotification}},
        {OrvikStateVoiceReferralNotification, "StateVoiceReferralNotification", OrvikStep::Transaction,
         nullptr, Next{OrvikStateVoiceReferralNotificationComplete}, ActionTypeVoiceReferralNotification},
        {OrvikStateVoiceReferralNotificationComplete, "StateVoiceReferralNotificationComplete",
         OrvikStep::Transaction, &OrvikTransaction::enterVoiceReferralNotificationComplete,
         Next{OrvikStateComplete}},
        {OrvikStateIdVerification, "IdVerification", OrvikStep::OperatorQuestion, nullptr,
         Next{OrvikStateIdVerificationComplete}, ActionTypeIdVerificationCallback},
        {OrvikStateIdVerificationComplete, "IdVerificationComplete", OrvikStep::Transaction,
         &OrvikTransaction::enterIdVerificationComplete,
         Next{OrvikStateOnlineConfirmation, OrvikStateOnlineVoid}},
        {OrvikStateForcedAcceptance, "ForcedAcceptance", OrvikStep::OperatorQuestion, nullptr,
         Next{OrvikStateForcedAcceptanceComplete}, ActionTypeForcedAcceptanceCallback},
        {OrvikStateForcedAcceptanceComplete, "ForcedAcceptanceComplete", OrvikStep::Transaction,
         &OrvikTransaction::enterForcedAcceptanceComplete,
         Next{OrvikStateOfflineNotification, OrvikStateComplete}},
        {OrvikStateDeferredAuthorization, "DeferredAuthorization", OrvikStep::OperatorQuestion, nullptr,
         Next{OrvikStateDeferredAuthorizationComplete}, ActionTypeDeferredAuthCallback},
        {OrvikStateDeferredAuthorizationComplete, "DeferredAuthorizationComplete", OrvikStep::Transaction,
         &OrvikTransaction::enterDeferredAuthorizationComplete,
         Next{OrvikStateDeferredAuthorizationNotification, OrvikStateComplete}},
        {OrvikStateDeferredAuthorizationNotification, "DeferredAuthorizationNotification",
         OrvikStep::Transaction, nullptr, Next{OrvikStateDeferredAuthorizationNotificationComplete},
         ActionTypeDeferredAuthNotification},
        {OrvikStateDeferredAuthorizationNotificationComplete, "DeferredAuthorizationNotificationComplete",
         OrvikStep::Transaction, &OrvikTransaction::enterDeferredAuthorizationNotificationComplete,
         Next{OrvikStateComplete}},
        {OrvikStateStartGratuity, "StateStartGratuity", OrvikStep::Transaction,
         &OrvikTransaction::enterStartGratuity, Next{OrvikStateGratuityEntry, OrvikStateGratuityComplete}},
        {OrvikStateGratuityEntry, "", OrvikStep::Transaction, &OrvikTransaction::enterGratuityEntry,
         Next{OrvikStateGratuityComplete}},
        {OrvikStateGratuityComplete, "StateGratuityComplete", OrvikStep::Transaction,
         &OrvikTransaction::enterGratuityComplete, Next{OrvikStateStart}},
        {OrvikStateCreditOrDebitSelection, "Credit or Debit Selection", OrvikStep::Transaction,
         &OrvikTransaction::enterCreditOrDebitSelection,
         Next{OrvikStateCreditOrDebitRequest, OrvikStateCreditOrDebitSelectionCompleted}},
        {OrvikStateCreditOrDebitRequest, "Credit or Debit Request", OrvikStep::Transaction,
         &OrvikTransaction::enterCreditOrDebitRequest, Next{OrvikStateCreditOrDebitSelectionCompleted}},
        {OrvikStateCreditOrDebitSelectionCompleted, "Credit or Debit Selection Completed",
         OrvikStep::Transaction, &OrvikTransaction::enterCreditOrDebitSelectionCompleted,
         Next{OrvikStateMagstripeOnlinePin, OrvikStateOnlineAuthorisation}},
        {OrvikStateMagstripeOnlinePin, "Magstripe Online Pin", OrvikStep::Transaction,
         &OrvikTransaction::enterMagstripeOnlinePin, Next{OrvikStateOnlineAuthorisation}},
        {OrvikStatePartialApprovalConfirmation, "StatePartialApprovalConfirmation",
         OrvikStep::OperatorQuestion, nullptr, Next{OrvikStatePartialApprovalConfirmationComplete},
         ActionTypePartialApprovalCallback},
        {OrvikStatePartialApprovalConfirmationComplete, "StatePartialApprovalConfirmationComplete",
         OrvikStep::Transaction, &OrvikTransaction::enterPartialApprovalConfirmationComplete,
         Next{OrvikStateSignatureVerification, OrvikStateOnlineConfirmation, OrvikStateOnlineVoid}},
    };
    // Every step of a transaction may end in a terminate (a cancel key, the answer to an abort), a void
    // of an approval the terminate comes after, or the void a lost link leaves behind.
    static constexpr StateTable::StepExits kExits[] = {
        {OrvikStep::Transaction,
         Next{OrvikStateTerminate, OrvikStateOnlineVoid, OrvikStateOnlineVoidComplete}},
        {OrvikStep::CardTemplate,
         Next{OrvikStateTerminate, OrvikStateOnlineVoid, OrvikStateOnlineVoidComplete}},
        {OrvikStep::OperatorQuestion,
         Next{OrvikStateTerminate, OrvikStateOnlineVoid, OrvikStateOnlineVoidComplete}},
    };
    // A link that comes back starts the start-up again from wherever the machine was left.
    static constexpr StateTable kTable{
        kRows,
        kExits,
        {Next{OrvikStateGetSoftwareVersion}, OrvikStateIdle,
         Next{OrvikStateIdle, OrvikStateCloseConnection, OrvikStateConfigUpdateComplete}}};
    // Both tests run at compile time. The states run from 0 to 76, which makes 77 rows; a row
    // added or dropped without changing this number stops the build.
    static_assert(kTable.wellFormed() && kTable.size() == 77);
    return kTable;
}

// A number without a row counts as a Transaction step: stepOf(77) gives Transaction, while
// stepOf(13) finds P2PEKeyCheck and gives Validation.
OrvikStep OrvikPinPad::stepOf(std::int32_t state) {
    const auto* row = stateTable().row(state);
    return row ? row->step : OrvikStep::Transaction;
}

// The result is empty for a number without a row and also for a state whose name is blank in the
// table, such as 13, so an empty name does not prove the state unknown.
std::string_view OrvikPinPad::stateName(std::int32_t s) {
    const auto* row = stateTable().row(s);
    return row ? row->name : std::string_view();
}

// A move is taken only if the table allows it from the state held now. The caller is not told of a
// refusal: the state stays as it was and the statements after its setState still run. Going from
// 22 to 3, for example, is refused because row 22 lists no targets, and the log shows "22 Close
// Connection -> 3 Get Configuration".
void OrvikPinPad::setState(std::int32_t s) {
    const std::int32_t previous = state_.load();
    if (!stateTable().allows(previous, s)) {
        // The numbers stay in the line: they are what the pad's traces and the host's logs show.
        vplatform::log(LogLevel::Warning, kTag,
                       "State change refused: " + std::to_string(previous) + " " +
                           std::string(stateName(previous)) + " -> " + std::to_string(s) + " " +
                           std::string(stateName(s)));
        ++refusedStateChanges_;
        return;
    }
    // The entry work runs inside this call. If it moves on by itself, the machine may already be
    // several states past s when setState returns.
    enterState(s);
}

// Skips the table, so a test can enter a state from wherever the machine is. The rest is as in an
// allowed move: the trace grows and the entry method runs, with the commands it queues and the
// moves it makes.
void OrvikPinPad::setStateForTesting(std::int32_t s) { enterState(s); }

// Carries out a move without judging it. The state is stored before the row's work runs, because
// that work often calls setState, which must find s as the state being left: the step out of
// P2PEKeyCheck is looked up in row 13, not in the row before it.
void OrvikPinPad::enterState(std::int32_t s) {
    // The exchange also yields the state left behind, which the entry method gets as its argument;
    // enterIdle chooses its display by it.
    const std::int32_t previous = state_.exchange(s);
    // State 9 logs its name only when it sets the clock.
    if (s != OrvikStateSetSystemClock && !stateName(s).empty())
        logLine("Set state: " + std::string(stateName(s)));
    {
        // The lock covers the push alone. It has to be free before the entry method runs, since a
        // method that calls setState comes back to this line on the same thread.
        std::lock_guard lock(traceMutex_);
        stateTrace_.push_back(s);
    }
    // A number above the table's is kept and does nothing.
    const auto* row = stateTable().row(s);
    if (!row) return;
    // A row with neither a driver nor a transaction method must carry an action, because the last
    // branch reads it without a test. OnlineConfirmation, for instance, queues
    // ActionTypeOnlineConfirmation.
    if (row->enter.driver) {
        (this->*row->enter.driver)(static_cast<OrvikState>(previous));
    } else if (row->enter.transaction) {
        (txn_.*row->enter.transaction)(static_cast<OrvikState>(previous));
    } else {
        queue(Action::initWithType(*row->action));
    }
}

void OrvikPinPad::addError(long code) { addTransactionError(tilloraError(code)); }

// Tells the delegate and leaves the state alone, so a caller has to move to CloseConnection
// itself.
void OrvikPinPad::reportStartupFailure(long code) {
    pinpadDelegateInitialisationCompletedError(false, tilloraError(code));
}

// The reset doubles as the version query: its answer lists the software components and reaches
// processGetSoftwareVersionResetDeviceResponse, which uses the state to tell this check from the
// later software validation.
void OrvikPinPad::enterGetSoftwareVersion(OrvikState) {
    queueDisplay("Checking\nConfiguration\n");
    queue(getCommand(CommandTypeResetDevice));
}

void OrvikPinPad::enterSoftwareModeMismatch(OrvikState) {
    setState(OrvikStateCloseConnection);
    reportStartupFailure(kErrorStartupEnvironmentMismatch);
}

// The answer must find the machine still in this state for processGetConfigurationResponse to plan
// an update; the same command sent from ConfigValidationStart leads to the file check instead.
void OrvikPinPad::enterGetConfiguration(OrvikState) { queue(getCommand(CommandTypeGetConfiguration)); }

void OrvikPinPad::enterGetSystemClock(OrvikState) { queue(getCommand(CommandTypeGetSystemClock)); }

// Both readings are dropped together once the clock step is done, so a later start-up cannot
// compare times left from this one. The lock ends with the inner block, before setState runs the
// update check and what follows it.
void OrvikPinPad::enterSetSystemClockComplete(OrvikState) {
    {
        std::lock_guard lock(clockMutex());
        pedClock().reset();
        phoneClockAtRead().reset();
    }
    setState(OrvikStateConfigUpdateCheck);
}

// Pads below 1-31 are not asked for device information. No answer will come to move the machine
// for them, so a pad at 1-30 has contactless switched off and the step completed right here.
void OrvikPinPad::enterDeviceInfoCheck(OrvikState) {
    queueDisplay("Checking Device\nInformation\n");
    if (isMpiVersionSameOrHigherAs("1-31")) {
        queue(getCommand(CommandTypeGetDeviceInfo));
    } else {
        contactlessEnabled_ = false;
        setState(OrvikStateDeviceInfoCheckCompleted);
    }
}

// A configuration check has what it needs by now and closes; a full start-up goes on to read the
// pad's configuration.
void OrvikPinPad::enterDeviceInfoCheckCompleted(OrvikState) {
    setState(configurationCheckOnly() ? OrvikStateCloseConnection : OrvikStateGetConfiguration);
}

// Shared end of failed start-ups and of configuration checks. The connection and the library are
// let go first; a configuration check then stores what the pad told about itself and reports
// success. In an ordinary start-up nothing is reported from here, because the step that closed
// does so once its setState returns.
void OrvikPinPad::enterCloseConnection(OrvikState) {
    const auto config = properties();
    close();
    session_.releaseLibrary();
    if (configurationCheckOnly()) {
        if (config) {
            vplatform::Value archive = vplatform::Value::object();
            CEXPointOfInteraction poi(poiMake_, poiModel_, poiFirmwareName_, poiFirmwareVersion_,
                                      poiSerialNumber_);
            // configuredPoi decodes this archive in a later start-up, where the make and model go
            // into the checks of the pad's files and software.
            poi.encodeWithCoder(archive);
            config->setPoiInformation(archive);
            std::optional<vplatform::Error> error;
            config->saveInternalPropertiesSavePublic(&error, false);
        }
        pinPadCheckListenerConnectionCheckCompletedError(true, std::nullopt);
    }
}

// Coming from Complete or Terminate, or from a card-details read with interface type 1, a timer of
// 30 is started in place of the idle text, so what is on the display is not replaced at once.
// Coming from elsewhere, the start-up for example, the idle text is queued immediately.
void OrvikPinPad::enterIdle(OrvikState previous) {
    const auto config = properties();
    // With the link gone there is no pad to write to and no connection to time out, so the display
    // and both timers are skipped and only the library is released.
    if (linkLost_) {
        session_.releaseLibrary();
        return;
    }
    if (previous == OrvikStateComplete || previous == OrvikStateTerminate ||
        (previous == OrvikStateGetCardDetailsComplete && interfaceType() == 1)) {
        setIdleMessageTimer(30);
    } else {
        queueDisplay(idleText(), true);
    }
    if (config && config->pinPadConnectionTimeoutEnabled())
        setCloseConnectionTimer(static_cast<double>(config->pinPadConnectionTimeOut()));
    session_.releaseLibrary();
}

// Sets the pad's clock when it is more than 60 seconds away from the host's: 90 seconds sets it,
// exactly 60 does not. If either reading is missing, the clock is left alone and the start-up goes
// on.
void OrvikPinPad::enterSetSystemClock(OrvikState) {
    std::optional<std::chrono::system_clock::time_point> pad;
    std::optional<std::chrono::system_clock::time_point> phone;
    {
        // The two readings are copied under one lock, so they belong together, and the comparing
        // and queueing below runs without holding it.
        std::lock_guard lock(clockMutex());
        pad = pedClock();
        phone = phoneClockAtRead();
    }
    // Both subtractions are needed because the difference has a sign: for a pad 90 seconds behind,
    // the first gives -90 and only the second exceeds 60.
    if (pad && phone &&
        (*pad - *phone > std::chrono::seconds(60) || *phone - *pad > std::chrono::seconds(60))) {
        logLine("Set state: Set System Clock");
        queue(getSetSystemClockCommand());
        // The pad's old time decides, not the new one. With the host at 00:00:30 and the pad at
        // 23:59:00 of the day before, the gap is 90 seconds and the pad's date is not today's, so
        // a reset follows the clock command. The same gap within one day needs no reset.
        if (!Utils::isToday(*pad)) {
            logLine("Set state: System Clock Date Change - Reset");
            queue(getCommand(CommandTypeResetDevice));
            return;  // the reset's answer moves on to 10
        }
    }
    // Reached when the clock needed no change and also after a change within the same day; the
    // clock command then stands ahead of whatever the next states queue.
    setState(OrvikStateSetSystemClockComplete);
}

// Operator questions and gateway steps are looked up first and end the call when found, so the
// switch sees only the remaining types. A type it does not list is dropped without effect.
void OrvikPinPad::performAction(const Action& action) {
    const std::int32_t type = action.actionType();
    if (const auto* question = operatorQuestion(type)) return askOperator(*question);
    if (const auto* step = gatewayStep(type)) return performGatewayStep(*step);
    switch (type) {
        case ActionTypeNotifyRebootingDevice:
            // The state moves before the delegate is told. ConfigUpdateComplete is a settled step,
            // so a link that drops as the pad restarts has nothing left to report, whereas
            // ConfigUpdateFinish still counts as rebooting.
            setState(OrvikStateConfigUpdateComplete);
            // Without a full reboot the delegate is not told, and the call above has already taken
            // the start-up on to the validation or the key check.
            if (files_.fullRebootAfterUpdate()) pinpadDelegateRebootingDevice(true);
            return;
        case ActionTypeGetSoftwareVersion:
            return setState(OrvikStateGetSoftwareVersion);
        case ActionTypeIdle:
            return setState(OrvikStateIdle);
        case ActionTypeStartTransaction:
        case ActionTypeGetCardDetails:
            return beginTransaction(type);
        case ActionTypeSignatureVerificationCallback:
            return signatureVerificationCallback();
        case ActionTypeCloseConnection:
            logLine("ActionTypeCloseConnection");
            return close();
        case ActionTypeNextP2PEFile:
            // The loader has to step on before the state is entered again, because
            // enterP2PEGetFile asks at once for the file to read; in the other order the same key
            // file would be selected again.
            files_.nextKeyFile();
            return setState(OrvikStateP2PEGetFile);
        case ActionTypeNextConfigurationFile:
            // Same order as for the key files. After the last name the loader has none to give,
            // and the state entered below goes on to ConfigValidationComplete.
            files_.nextFileToCheck();
            return setState(OrvikStateConfigValidationGetFile);
        case ActionTypeMerchantTerminate:
            return merchantTerminate();
        default:
            return;
    }
}

// Turns the pending request into a running transaction. The request is handed over and the remains
// of the last transaction are cleared before the state is entered, since the entry method starts
// work inside setState and needs both done.
void OrvikPinPad::beginTransaction(std::int32_t actionType) {
    OrvikTransactionRequest request;
    {
        std::lock_guard lock(callbackMutex_);
        // Copied under callbackMutex_, so a thread that takes the same lock cannot change the
        // request half way; the copy is moved into the transaction after the lock is released.
        request = pending_;
    }
    txn_.begin(std::move(request));
    resetTransaction();
    if (actionType == ActionTypeStartTransaction) {
        setState(OrvikStateStart);
    } else {
        // Set after resetTransaction, which resets the check list and would wipe the flag, and
        // before setState, so that the card-details steps find it.
        updateTransactionCheckList([](TransactionCheckList& c) { c.isGetCardDetails = true; });
        setState(OrvikStateGetCardDetails);
    }
}

// A merchant's cancel is taken only while the check list permits it; otherwise nothing changes.
// Once taken, the error and the flag are recorded in either case, but an abort goes to the pad
// only if the check list asks for one.
void OrvikPinPad::merchantTerminate() {
    logLine("ActionTypeMerchantTerminate");
    // This is a copy from before the update below, and both decisions in this method rest on it.
    const auto checks = transactionCheckList();
    if (!checks.merchantCanTerminate) return;
    addError(kErrorTransactionTerminated);
    updateTransactionCheckList([](TransactionCheckList& c) { c.transactionTerminated = true; });
    if (checks.sendAbortCommandWhenTerminating) {
        // Waiting commands are dropped so that the abort is not held up behind them; clearing
        // after queueing it would throw the abort away too. No state changes here, because the
        // terminate comes with the answer to the abort.
        commandQueue_.removeAllObjects();
        queue(OrvikCommandBuilder::fixed(CommandTypeAbort));
    }
}

// Clears what the last transaction left behind, so that none of it shows in the next one. The
// check list is reset here as well, so flags meant for the new transaction have to be set after
// this call.
void OrvikPinPad::resetTransaction() {
    setAuthResponse(nullptr);
    setRequestResponse(nullptr);
    setMaskedTrack2(std::nullopt);
    setMaskedPan(std::nullopt);
    setInterfaceType(0);
    {
        // answers_ is guarded by the same mutex as pending_, and the lock is let go before the
        // properties are touched.
        std::lock_guard lock(callbackMutex_);
        answers_ = {};
    }
    if (const auto config = properties()) config->setLastCompletedTransactionDetails(nullptr);
    resetTransactionCheckList();
}

// The flag is part of the check list, so it is reset with the rest of the list when the next
// transaction begins.
void OrvikPinPad::setApproved(bool approved) {
    updateTransactionCheckList([approved](TransactionCheckList& c) { c.transactionApproved = approved; });
}

}  // namespace vendamo
