/*
 * Defines the read-only messages passed to the host, each a small object that stores what its
 * constructor was given. The base class holds a type number, and each concrete class passes its
 * own, so code holding a base pointer reads callbackType() first and then casts to the matching
 * class for the details. The fields are const and set during construction, so the getters need no
 * lock on a finished object. Objects reached through a shared pointer are not covered by this,
 * since other owners may hold them too.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "libinfo/vendamo_export.h"
#include "platform/core/error.h"
#include "tillora/config/optional_text.h"

namespace vendamo {

// Declaring the names is enough here, because these classes appear only inside shared pointers;
// code that creates or reads such an object needs the full definition.
class ReceiptData;
class StandaloneTransactionResult;

// Each value belongs to one concrete class below. The enum is unscoped, so a value converts by
// itself to the 32-bit integer that the base constructor takes.
enum DelegateCallbackType : std::int32_t {
    DelegateCallbackTypeProcessUpdate = 0,
    DelegateCallbackTypeVoiceReferral = 1,
    DelegateCallbackTypeSignature = 2,
    DelegateCallbackTypeIdVerification = 3,
    DelegateCallbackTypeForcedAcceptance = 4,
    DelegateCallbackTypePartialApproval = 5,
    DelegateCallbackTypeTransactionResult = 6,
    DelegateCallbackTypeCardDetails = 7,
    DelegateCallbackTypeDeferredAuthorization = 8,
};

// Progress codes the host shows by name; there is no 8038.
enum ProcessUpdate : std::int32_t {
    // Each number is written out, so adding or removing a name cannot shift the ones after it.
    StartingTransaction = 8001,
    OnlineAuthorisation = 8002,
    CardEntryPrompted = 8003,
    SmartcardInserted = 8004,
    SmartcardRemovePrompted = 8005,
    SmartcardRemoved = 8006,
    CardEntryBypassed = 8007,
    CardEntryTimedOut = 8008,
    CardEntryAborted = 8009,
    CardSwiped = 8010,
    CardSwipeError = 8011,
    ApplicationSelectionStarted = 8012,
    ApplicationSelectionCompleted = 8013,
    PinEntryStarted = 8014,
    PinEntryCompleted = 8015,
    PinEntryAborted = 8016,
    PinEntryBypassed = 8017,
    PinEntryTimedOut = 8018,
    PinEntryIncorrect = 8019,
    LastPinEntry = 8020,
    AmountConfirmationStarted = 8021,
    AmountConfirmationCompleted = 8022,
    AmountConfirmationAborted = 8023,
    AmountConfirmationBypassed = 8024,
    AmountConfirmationTimedOut = 8025,
    SignatureVerificationStarted = 8026,
    SignatureVerificationCompleted = 8027,
    VoiceReferralStarted = 8028,
    VoiceReferralCompleted = 8029,
    GratuityStarted = 8030,
    GratuityCompleted = 8031,
    IdVerificationStarted = 8032,
    IdVerificationCompleted = 8033,
    ForcedAcceptanceStarted = 8034,
    ForcedAcceptanceCompleted = 8035,
    PartialApprovalConfirmationStarted = 8036,
    PartialApprovalConfirmationCompleted = 8037,
    // The value has to be explicit at this point: counting on from 8037 would give 8038 and move
    // the remaining codes down by one.
    ProcessGetCardDetailsStarted = 8039,
    ProcessGetCardDetailsCompleted = 8040,
    ProcessUpdateDeferredAuthorizationStarted = 8041,
    ProcessUpdateDeferredAuthorizationCompleted = 8042,
};

// One prompt or result a PIN-pad driver queues for the host. Immutable once built: made on a driver
// thread, read once on the engine's callback thread.
class VENDAMO_EXPORT DelegateCallback {
  public:
    // The number is stored without a check. Agreement between the number and the real class rests
    // on the derived constructors.
    explicit DelegateCallback(std::int32_t callbackType) : callbackType_(callbackType) {}
    // Being virtual, it lets a message be deleted through a base pointer with its texts, lists and
    // shared pointers released. It also makes dynamic_cast possible from the base class.
    virtual ~DelegateCallback() = default;
    std::int32_t callbackType() const { return callbackType_; }

  private:
    // A const field rules out assignment, so a message can be copied into a new object but not
    // overwritten. The fields of the derived classes follow the same rule.
    const std::int32_t callbackType_;
};

using Errors = std::vector<vplatform::Error>;

// Type 0, with a single progress code as its content.
class VENDAMO_EXPORT ProcessUpdateCallback : public DelegateCallback {
  public:
    // The code is a plain integer, so it is not limited to the names in ProcessUpdate, and a
    // reader needs a branch for numbers it does not know.
    explicit ProcessUpdateCallback(std::int32_t processUpdate)
        : DelegateCallback(DelegateCallbackTypeProcessUpdate), processUpdate_(processUpdate) {}
    std::int32_t processUpdate() const { return processUpdate_; }

  private:
    const std::int32_t processUpdate_;
};

class VENDAMO_EXPORT VoiceReferralCallback : public DelegateCallback {
  public:
    // The two flags stand on either side of the phone number, but both are plain bools, so
    // swapping them at a call site still compiles.
    VoiceReferralCallback(bool notifyResult, OptionalText phoneNumber, bool operatorPinRequired)
        : DelegateCallback(DelegateCallbackTypeVoiceReferral),
          notifyResult_(notifyResult),
          phoneNumber_(std::move(phoneNumber)),
          operatorPinRequired_(operatorPinRequired) {}
    bool notifyResult() const { return notifyResult_; }
    // The getter returns a reference into this object. The text may be absent, and a reader that
    // outlives the message must take a copy.
    const OptionalText& phoneNumber() const { return phoneNumber_; }
    bool operatorPinRequired() const { return operatorPinRequired_; }

  private:
    const bool notifyResult_;
    const OptionalText phoneNumber_;
    const bool operatorPinRequired_;
};

class VENDAMO_EXPORT SignatureCallback : public DelegateCallback {
  public:
    // Three bools in a row are matched by position only: notify, capture supported, operator PIN.
    // The receipt pointer is taken by value and then moved, so a caller that passes its own
    // pointer keeps a share in the receipt.
    SignatureCallback(bool notifyResult, bool signatureCaptureSupported, bool operatorPinRequired,
                      std::shared_ptr<ReceiptData> receiptData)
        : DelegateCallback(DelegateCallbackTypeSignature),
          notifyResult_(notifyResult),
          signatureCaptureSupported_(signatureCaptureSupported),
          operatorPinRequired_(operatorPinRequired),
          signatureReceiptData_(std::move(receiptData)) {}
    bool notifyResult() const { return notifyResult_; }
    bool signatureCaptureSupported() const { return signatureCaptureSupported_; }
    bool operatorPinRequired() const { return operatorPinRequired_; }
    // The receipt is shared, not copied. The const applies to the pointer and not to the receipt
    // behind it, and a null pointer given to the constructor comes back as null.
    const std::shared_ptr<ReceiptData>& signatureReceiptData() const { return signatureReceiptData_; }

  private:
    const bool notifyResult_;
    const bool signatureCaptureSupported_;
    const bool operatorPinRequired_;
    const std::shared_ptr<ReceiptData> signatureReceiptData_;
};

// Types 3 and 4 carry only whether the operator PIN is asked for.
class VENDAMO_EXPORT OperatorPinCallback : public DelegateCallback {
  public:
    // The type is a parameter here because two classes share this layout; each of them fixes it,
    // so their callers cannot choose a number.
    OperatorPinCallback(std::int32_t type, bool operatorPinRequired)
        : DelegateCallback(type), operatorPinRequired_(operatorPinRequired) {}
    bool operatorPinRequired() const { return operatorPinRequired_; }

  private:
    const bool operatorPinRequired_;
};

// Adds no data of its own. The flag can be read through OperatorPinCallback, and the type number 3
// sets it apart from forced acceptance.
class VENDAMO_EXPORT IdVerificationCallback : public OperatorPinCallback {
  public:
    explicit IdVerificationCallback(bool operatorPinRequired)
        : OperatorPinCallback(DelegateCallbackTypeIdVerification, operatorPinRequired) {}
};

// Same content as the ID verification message; only the type number, 4, and the class differ.
class VENDAMO_EXPORT ForcedAcceptanceCallback : public OperatorPinCallback {
  public:
    explicit ForcedAcceptanceCallback(bool operatorPinRequired)
        : OperatorPinCallback(DelegateCallbackTypeForcedAcceptance, operatorPinRequired) {}
};

// This class has an operator PIN flag but does not derive from OperatorPinCallback, so a cast to
// that class fails for type 5. The same holds for types 1, 2 and 8.
class VENDAMO_EXPORT PartialApprovalCallback : public DelegateCallback {
  public:
    PartialApprovalCallback(OptionalText partiallyApprovedAmount, bool operatorPinRequired)
        : DelegateCallback(DelegateCallbackTypePartialApproval),
          partiallyApprovedAmount_(std::move(partiallyApprovedAmount)),
          operatorPinRequired_(operatorPinRequired) {}
    // The amount stays text and may be absent; it is neither parsed nor checked here.
    const OptionalText& partiallyApprovedAmount() const { return partiallyApprovedAmount_; }
    bool operatorPinRequired() const { return operatorPinRequired_; }

  private:
    const OptionalText partiallyApprovedAmount_;
    const bool operatorPinRequired_;
};

class VENDAMO_EXPORT TransactionResultCallback : public DelegateCallback {
  public:
    // The result and the errors are stored independently. Nothing requires one to be empty when
    // the other is set, so a reader has to test the pointer for null and look at the list as well.
    TransactionResultCallback(std::shared_ptr<StandaloneTransactionResult> result, Errors errors)
        : DelegateCallback(DelegateCallbackTypeTransactionResult),
          standaloneTransactionResult_(std::move(result)),
          transactionErrorCodes_(std::move(errors)) {}
    const std::shared_ptr<StandaloneTransactionResult>& standaloneTransactionResult() const {
        return standaloneTransactionResult_;
    }
    const Errors& transactionErrorCodes() const { return transactionErrorCodes_; }

  private:
    const std::shared_ptr<StandaloneTransactionResult> standaloneTransactionResult_;
    const Errors transactionErrorCodes_;
};

class VENDAMO_EXPORT CardDetailsCallback : public DelegateCallback {
  public:
    // Three texts of the same type come first, so their order matters and the compiler cannot
    // catch a swap. They are stored as passed; no masking takes place here.
    CardDetailsCallback(OptionalText maskedPan, OptionalText maskedTrack2, OptionalText expiryDate,
                        bool success, Errors errors)
        : DelegateCallback(DelegateCallbackTypeCardDetails),
          maskedPan_(std::move(maskedPan)),
          maskedTrack2_(std::move(maskedTrack2)),
          expiryDate_(std::move(expiryDate)),
          success_(success),
          cardDetailsErrorCodes_(std::move(errors)) {}
    const OptionalText& maskedPan() const { return maskedPan_; }
    const OptionalText& maskedTrack2() const { return maskedTrack2_; }
    const OptionalText& expiryDate() const { return expiryDate_; }
    // This flag is the value given by the creator and is not derived from the error list, so the
    // two are read separately.
    bool success() const { return success_; }
    const Errors& cardDetailsErrorCodes() const { return cardDetailsErrorCodes_; }

  private:
    const OptionalText maskedPan_;
    const OptionalText maskedTrack2_;
    const OptionalText expiryDate_;
    const bool success_;
    const Errors cardDetailsErrorCodes_;
};

class VENDAMO_EXPORT DeferredAuthorizationCallback : public DelegateCallback {
  public:
    // The operator PIN flag comes before the online PIN flag, and both are bools matched by
    // position alone.
    DeferredAuthorizationCallback(bool operatorPinRequired, bool onlinePinPresent, std::int32_t reason)
        : DelegateCallback(DelegateCallbackTypeDeferredAuthorization),
          operatorPinRequired_(operatorPinRequired),
          onlinePinPresent_(onlinePinPresent),
          reason_(reason) {}
    bool operatorPinRequired() const { return operatorPinRequired_; }
    bool onlinePinPresent() const { return onlinePinPresent_; }
    // The reason is handed on as a bare number, with no range check and no names defined for it
    // here.
    std::int32_t reason() const { return reason_; }

  private:
    const bool operatorPinRequired_;
    const bool onlinePinPresent_;
    const std::int32_t reason_;
};

}  // namespace vendamo
