#pragma once

#include <cstdint>

namespace vendamo {

// The Orvik driver's states, numbered as its logs and traces show them.
enum OrvikState : std::int32_t {
    OrvikStateIdle = 0,
    OrvikStateGetSoftwareVersion = 1,
    OrvikStateSoftwareModeMismatch = 2,
    OrvikStateGetConfiguration = 3,
    OrvikStateConfigUpdateCheck = 4,
    OrvikStateConfigUpdateRequired = 5,
    OrvikStateConfigUpdateFinish = 6,
    OrvikStateConfigUpdateComplete = 7,
    OrvikStateGetSystemClock = 8,
    OrvikStateSetSystemClock = 9,
    OrvikStateSetSystemClockComplete = 10,
    OrvikStateDeviceInfoCheck = 11,
    OrvikStateDeviceInfoCheckCompleted = 12,
    OrvikStateP2PEKeyCheck = 13,
    OrvikStateP2PEStatusCheck = 14,
    OrvikStateP2PEInitialise = 15,
    OrvikStateP2PEGetRKIFiles = 16,
    OrvikStateP2PEGetFile = 17,
    OrvikStateP2PETMSRequest = 18,
    OrvikStateP2PEImport = 19,
    OrvikStateP2PECheckComplete = 20,
    OrvikStateValidationFailed = 21,
    OrvikStateCloseConnection = 22,
    OrvikStateConfigValidationStart = 23,
    OrvikStateConfigValidationProcessFiles = 24,
    OrvikStateConfigValidationGetFile = 25,
    OrvikStateConfigValidationComplete = 26,
    OrvikStateSoftwareValidationStart = 27,
    OrvikStateSoftwareValidationComplete = 28,
    OrvikStateStart = 29,
    OrvikStateGetCardDetails = 30,
    OrvikStateGetCardDetailsStart = 31,
    OrvikStateGetCardDetailsContactlessStart = 32,
    OrvikStateGetCardDetailsComplete = 33,
    OrvikStateEmvCardInserted = 34,
    OrvikStateCardInsertedSwiped = 35,
    OrvikStateAmountConfirmation = 36,
    OrvikStateAmountConfirmed = 37,
    OrvikStateTerminalRiskManagement = 38,
    OrvikStateOnlineAuthorisation = 39,
    OrvikStateOnlineAuthComplete = 40,
    OrvikStateOnlineConfirmation = 41,
    OrvikStateOnlineConfComplete = 42,
    OrvikStateOnlineVoid = 43,
    OrvikStateOnlineVoidComplete = 44,
    OrvikStateOfflineNotification = 45,
    OrvikStateOfflineNotificationComplete = 46,
    OrvikStateComplete = 47,
    OrvikStateTerminate = 48,
    OrvikStateEmvStart = 49,
    OrvikStateEmvMsrFallback = 50,
    OrvikStateStartContactlessTransaction = 51,
    OrvikStateICCRequestedByContactless = 52,
    OrvikStateICCOrSwipeRequestedByContactless = 53,
    OrvikStateSignatureVerification = 54,
    OrvikStateSignatureVerificationComplete = 55,
    OrvikStateVoiceReferral = 56,
    OrvikStateVoiceReferralComplete = 57,
    OrvikStateVoiceReferralNotification = 58,
    OrvikStateVoiceReferralNotificationComplete = 59,
    OrvikStateIdVerification = 60,
    OrvikStateIdVerificationComplete = 61,
    OrvikStateForcedAcceptance = 62,
    OrvikStateForcedAcceptanceComplete = 63,
    OrvikStateDeferredAuthorization = 64,
    OrvikStateDeferredAuthorizationComplete = 65,
    OrvikStateDeferredAuthorizationNotification = 66,
    OrvikStateDeferredAuthorizationNotificationComplete = 67,
    OrvikStateStartGratuity = 68,
    OrvikStateGratuityEntry = 69,
    OrvikStateGratuityComplete = 70,
    OrvikStateCreditOrDebitSelection = 71,
    OrvikStateCreditOrDebitRequest = 72,
    OrvikStateCreditOrDebitSelectionCompleted = 73,
    OrvikStateMagstripeOnlinePin = 74,
    OrvikStatePartialApprovalConfirmation = 75,
    OrvikStatePartialApprovalConfirmationComplete = 76,
};
// What kind of step a state is: what the end of the write thread (a lost link, a close) reports there,
// and which states an answer or a terminate concerns.
enum class OrvikStep : std::uint8_t {
    Idle,
    StartUp,     // the start-up checks: ending here fails the start-up (11003)
    Rebooting,   // an update applied, the pad restarting: ending here is 11002
    Settled,     // nothing is left to report on ending here
    Validation,  // the key and file validation and its outcome
    Transaction,
    CardTemplate,      // a transaction command whose answer is a card template
    OperatorQuestion,  // an operator question may be open: a terminate is always taken
};

}  // namespace vendamo
