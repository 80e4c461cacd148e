#pragma once

// What the pad driver does with an EMV outcome template, a card-status answer, the CVM flags of an
// outcome and an EMV command's device error. The decisions are tables over what the driver holds;
// the driver applies them on its write thread (queues, waits, errors and the state change are its
// own). Stateless.

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/core/error.h"
#include "tillora/pinpad-drivers/bluepad50_tag_values.h"

namespace vendamo {

// The driver's states; the log texts and the machine are the driver's.
enum Bluepad50State : std::int32_t {
    Bluepad50StateIdle = 0,
    Bluepad50StateStart = 1,
    Bluepad50StateContactlessStart = 2,
    Bluepad50StateComplete = 3,
    Bluepad50StateTerminate = 4,
    Bluepad50StateCloseConnection = 5,
    Bluepad50StateRestart = 6,
    Bluepad50StateCardSwiped = 7,
    Bluepad50StateCardInserted = 8,
    Bluepad50StateAmountConfirmation = 9,
    Bluepad50StateAmountConfirmed = 10,
    Bluepad50StateStartEMV = 11,
    Bluepad50StateEMVFallback = 12,
    Bluepad50StateIccOrSwipeRequestedByContactless = 13,
    Bluepad50StateOnlineAuthorisation = 14,
    Bluepad50StateOnlineAuthorisationComplete = 15,
    Bluepad50StateOnlineConfirmation = 16,
    Bluepad50StateOnlineConfirmationComplete = 17,
    Bluepad50StateOnlineVoid = 18,
    Bluepad50StateOnlineVoidComplete = 19,
    Bluepad50StateOfflineNotification = 20,
    Bluepad50StateOfflineNotificationComplete = 21,
    Bluepad50StateSignatureVerification = 22,
    Bluepad50StateSignatureVerificationComplete = 23,
    Bluepad50StateVoiceReferral = 24,
    Bluepad50StateVoiceReferralComplete = 25,
    Bluepad50StateVoiceReferralNotification = 26,
    Bluepad50StateVoiceReferralNotificationComplete = 27,
    Bluepad50StateIdVerification = 28,
    Bluepad50StateIdVerificationComplete = 29,
    Bluepad50StateSystemClockCheck = 30,
    Bluepad50StateSystemClockUpdate = 31,
    Bluepad50StateSystemClockUpdateComplete = 32,
    Bluepad50StateGetFileVersions = 33,
    Bluepad50StateVerifyFileVersions = 34,
    Bluepad50StateConfigurationCheck = 35,
    Bluepad50StateConfigUpdateVerification = 36,
    Bluepad50StateLanguageSelection = 37,
    Bluepad50StateTransactionConfiguration = 38,
    Bluepad50StateConfigurationFileUpdate = 39,
    Bluepad50StateConfigurationFileUpdateComplete = 40,
    Bluepad50StateSoftwareFileUpdate = 41,
    Bluepad50StateKeyStatusCheck = 42,
    Bluepad50StateKeyStatusCheckComplete = 43,
    Bluepad50StateStartGratuity = 44,
    Bluepad50StateRequestGratuity = 45,
    Bluepad50StateGratuityComplete = 46,
    Bluepad50StatePartialApprovalConfirmation = 47,
    Bluepad50StatePartialApprovalConfirmationComplete = 48,
};

// What kind of step a state is: what the end of the write thread reports there, and in which states a
// card event belongs to a transaction or a terminate is always taken.
enum class Bluepad50Step : std::uint8_t {
    Idle,
    StartUp,  // ending here fails the start-up (11002)
    Settled,  // closing or restarting: nothing is left to report
    Transaction,
    OperatorQuestion,  // an operator question may be open
};

// Interface types of the card.
inline constexpr int kBluepad50InterfaceNone = 0;
inline constexpr int kBluepad50InterfaceChip = 1;
inline constexpr int kBluepad50InterfaceContactless = 3;

// Every driver error: the library's domain, the code, no user information.
vplatform::Error bluepad50ErrorForErrorCode(long code);

// ---- Card status ----

enum class Bluepad50CardStatus {
    None,          // no "c1", or a value that asks for nothing
    ChipInserted,  // card inserted, interface 1, state 8
    NoChip,        // a card without a chip: count the attempt and ask for its removal
};
Bluepad50CardStatus bluepad50CardStatus(const Bluepad50TagValues& unsolicited);

// ---- CVM flags of an outcome ----

struct Bluepad50CvmSettings {
    bool signatureCheckRequiredWhenNoCvm = false;
    bool contactlessRefundSignatureCheckRequired = false;
    bool iccRefundSignatureCheckRequired = false;
};

struct Bluepad50CvmDecision {
    bool signatureRequired = false;  // sets the check list's flag; never clears it
    bool consumerDeviceVerification = false;
};

// transactionType 1 sale, 2 refund.
Bluepad50CvmDecision bluepad50CheckEmvSignatureRequired(std::uint8_t cvmFlags, int transactionType,
                                                        int interfaceType,
                                                        const Bluepad50CvmSettings& settings);

// ---- Outcome templates (E2, E3, E4) ----

struct Bluepad50OutcomeFacts {
    int transactionType = 1;  // 1 sale, 2 refund
    int interfaceType = kBluepad50InterfaceNone;
    int processType = 1;
    bool onlineAuthCompleted = false;
    bool hasAuthResponse = false;
    int onlineResultCode = 0;  // of the driver's answer
    bool signatureRequired = false;
    bool signatureCompleted = false;
    bool idVerificationRequired = false;
    bool offlineAuthsSupported = false;
    bool partialApprovalsSupported = false;
    bool partialApprovalsAutoconfirmSupported = false;
    bool mastercardOrMaestro = false;      // card scheme of the outcome's tags
    bool canFallForwardOnDecline = false;  // of the outcome's tags
    Bluepad50CvmSettings cvm;
    // The driver's amount-confirmation rule, asked with the interface type the outcome leaves.
    std::function<bool(int interfaceType)> amountConfirmationRequired;
};

struct Bluepad50OutcomeDecision {
    int nextState = Bluepad50StateIdle;
    int interfaceType = kBluepad50InterfaceNone;
    int processType = 1;
    std::optional<bool> transactionApproved;  // set when the row says so
    std::optional<bool> sendAbortWhenTerminating;
    bool isOffline = false;          // sets the check list's flag
    bool signatureRequired = false;  // the check list's flag after the CVM flags
    bool consumerDeviceVerification = false;
    bool fallForward = false;  // keep the tags as fall-forward tags and empty them
};

// Nothing for a template the driver ignores. The outcome's tags replace the driver's in every case;
// cvmFlags is the first byte of "c1" of an E3 or E4 template.
std::optional<Bluepad50OutcomeDecision> bluepad50ProcessTemplateResponse(
    std::uint8_t templateTag, const Bluepad50OutcomeFacts& facts, std::optional<std::uint8_t> cvmFlags);

// ---- Device errors of the EMV commands ----

enum class Bluepad50EmvErrorAction {
    Fallback,                    // state 12
    TerminateWithError,          // the error (see errorCode) added, state 4
    Ignore,                      // nothing
    RetryPromptAfterPause,       // 3 s; update 8003; interface 0; the try-again card prompt
    RetryContactlessAfterPause,  // 3 s; update 8003; StartContactlessTransaction again
    IccOrSwipe,                  // state 13
    VoidNow,                     // the error added; not approved; the online void at once
};

struct Bluepad50EmvErrorDecision {
    Bluepad50EmvErrorAction action;
    long errorCode = 0;  // the error to add, when the action adds one
};

// commandType 0 for the start commands, 1 for ContinueTransaction.
Bluepad50EmvErrorDecision bluepad50ProcessEMVCommandErrors(long code, int commandType, bool emvEnabled,
                                                           bool magstripeEnabled);

}  // namespace vendamo
