#pragma once

namespace vendamo {

// What has already happened in the current card transaction of a PIN-pad driver. A driver replaces
// the whole record for a new transaction, so every flag returns to its start value; all start NO but
// the two that allow a terminate to abort on the PIN pad. Flags are single reads and writes, made on
// the driver's threads or under its callback condition.
struct TransactionCheckList {
    bool accountSelectionComplete = false;
    bool msrFallback = false;
    bool cardInserted = false;
    bool gratuityPrompted = false;
    bool voiceReferralApproved = false;
    bool terminatingTransaction = false;
    bool sendAbortCommandWhenTerminating = true;
    bool transactionTerminated = false;
    bool amountConfirmationComplete = false;
    bool idVerified = false;
    bool idVerificationRequired = false;
    bool forcedAccepted = false;
    bool forcedAcceptanceRequired = false;
    bool partialApprovalConfirmed = false;
    bool signatureRequired = false;
    bool signatureCompleted = false;
    bool magstripeOnlinePinRequired = false;
    bool offlineRequestStored = false;
    bool isOffline = false;
    bool transactionApproved = false;
    bool magstripeApprovedOffline = false;
    bool onDeviceTonePlayed = false;
    bool alertTonePlayed = false;
    bool successTonePlayed = false;
    bool onlineAuthCompleted = false;
    bool merchantCanTerminate = true;
    bool deferredAuthRequired = false;
    bool deferredAuthApproved = false;
    bool onlinePinPresent = false;
    bool terminalRiskManagementRequested = false;
    bool isGetCardDetails = false;
};

}  // namespace vendamo
