/*
 * Defines the interfaces through which the library calls back into the host application. The host
 * implements them and hands them over as weak pointers, and the engine locks a pointer just before
 * it calls. Start-up, terminal updates, transactions, receipt output and Bluetooth each have their
 * own interface. Calls come from library threads, so an implementation must do its own locking or
 * move the work to its own thread.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "libinfo/vendamo_export.h"
#include "platform/core/error.h"
#include "tillora/config/optional_text.h"

namespace vendamo {

// Results are passed as shared pointers, so a host may keep them after the callback returns. A
// source that reads their contents needs the full definitions.
class ReceiptData;
class StandaloneTransactionResult;
class TransactionResult;

using ErrorList = std::optional<std::vector<vplatform::Error>>;

// The host's side of start-up. Calls arrive on a background queue thread.
class VENDAMO_EXPORT TilloraInitialisationDelegate {
  public:
    // Virtual so that deleting a host's object through this interface runs the host's own
    // destructor.
    virtual ~TilloraInitialisationDelegate() = default;
    virtual void newPasswordRequired() = 0;
    virtual void passwordRequiredNumberOfRemainingAttempts(std::uint64_t remaining) = 0;
    virtual void tlrInitialisationCompletedError(bool success,
                                                 const std::optional<vplatform::Error>& error) = 0;
};

// The host's side of a terminal-management update; calls come from the update's background thread.
class VENDAMO_EXPORT TmsUpdateDelegate {
  public:
    virtual ~TmsUpdateDelegate() = default;
    virtual void updateFailed(std::int64_t code) = 0;
    // The time is optional, so check that it is there before using it.
    virtual void updateFinished(std::optional<std::chrono::system_clock::time_point> serverUtc) = 0;
};

// The host's transaction delegate. Card prompts and results arrive on the engine's callback thread;
// linked refunds, cash, cheque, close and test results on the background thread that produced them.
class VENDAMO_EXPORT TilloraDelegate {
  public:
    virtual ~TilloraDelegate() = default;
    virtual void standaloneTransactionCompletedTransactionErrorCodes(
        std::shared_ptr<StandaloneTransactionResult> result, const ErrorList& errors) = 0;
    // The result is null when the gateway gave neither an approval nor a decline with a reference,
    // or when the refund was stopped before it was sent. A decline does have a result, and may
    // bring errors with it.
    virtual void refundCompletedTransactionErrorCodes(std::shared_ptr<TransactionResult> result,
                                                      const ErrorList& errors) = 0;
    // The result is null when the request could not be built, when an offline record could not be
    // stored, or when no usable answer came. An approval may have been given offline, and then its
    // gateway reference is absent.
    virtual void cashTransactionCompletedTransactionErrorCodes(std::shared_ptr<TransactionResult> result,
                                                               const ErrorList& errors) = 0;
    virtual void chequeTransactionCompletedTransactionErrorCodes(std::shared_ptr<TransactionResult> result,
                                                                 const ErrorList& errors) = 0;
    virtual void processUpdated(std::int32_t code) = 0;
    virtual void verifySignatureSignatureCaptureSupportedOperatorPinRequiredReceiptData(
        bool notifyResult, bool signatureCaptureSupported, bool operatorPinRequired,
        std::shared_ptr<ReceiptData> receiptData) = 0;
    virtual void voiceReferralPhoneNumberOperatorPinRequired(bool notifyResult,
                                                             const OptionalText& phoneNumber,
                                                             bool operatorPinRequired) = 0;
    // The host answers with idVerifiedOperatorPinError on the library object. The signature,
    // referral, forced acceptance, deferred authorisation and partial approval prompts each have
    // an answering function too.
    virtual void verifyIdOperatorPinRequired(bool operatorPinRequired) = 0;
    virtual void forceAcceptanceOperatorPinRequired(bool operatorPinRequired) = 0;
    virtual void deferredAuthorizationOperatorPinRequiredOnlinePinPresent(bool operatorPinRequired,
                                                                          bool onlinePinPresent) = 0;
    virtual void confirmPartialApprovalAmountPartiallyApprovedOperatorPinRequired(
        const OptionalText& amount, bool operatorPinRequired) = 0;
    virtual void testCheckCompleteTestCheckErrorCodes(bool success, const ErrorList& errors) = 0;
    // The errors here are a plain vector, so having none is shown by an empty list and not by an
    // absent one.
    virtual void cardDetailsMaskedTrack2ExpiryDateSuccessCardDetailsErrorCodes(
        const OptionalText& maskedPan, const OptionalText& maskedTrack2, const OptionalText& expiryDate,
        bool success, const std::vector<vplatform::Error>& errors) = 0;
    // Also reports voids, because a close with a zero total is carried out as one. The reference
    // is the one the host passed in.
    virtual void closeTransactionCompletedVureDuduReferenceCloseTransactionErrorCodes(
        bool success, const OptionalText& vureDuduReference, const ErrorList& errors) = 0;
};

// Where receipt output reports. The SMS and e-mail outcomes are optional (tested with respondsTo).
class VENDAMO_EXPORT DataOutputDelegate {
  public:
    virtual ~DataOutputDelegate() = default;
    // The print outcome is not in this list because airPrintDataCompleted is pure virtual and so
    // always present. A host that wants neither of the other two overrides this to answer false.
    virtual bool respondsTo(std::string_view selector) const {
        return selector == "smsDataCompleted:" || selector == "emailDataCompleted:";
    }
    virtual void smsDataCompleted(bool sent) {}
    virtual void emailDataCompleted(bool sent) {}
    virtual void airPrintDataCompleted(bool completed) = 0;
};

// Bluetooth radio states as the host sees them: 0 unsupported, 1 not authorised, 2 off, 3 on.
class VENDAMO_EXPORT BluetoothStateUpdateDelegate {
  public:
    virtual ~BluetoothStateUpdateDelegate() = default;
    // Radio states outside these four are not passed on, so silence does not mean that nothing
    // changed.
    virtual void bluetoothStateUpdate(std::int32_t state) = 0;
    // Success is worked out as the absence of an error, so an error is present exactly when
    // success is false.
    virtual void pairingCompletedError(bool success, const std::optional<vplatform::Error>& error) = 0;
};

}  // namespace vendamo
