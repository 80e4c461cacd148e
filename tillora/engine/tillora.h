/*
 * Gives a host application one object through which it starts the library, takes payments, drives
 * the PIN pad and sends receipts. The static functions handle start-up and hand out the shared
 * instance, while the instance functions work on the engine held in engine_. Most operations
 * answer twice: the returned bool says whether the request was accepted, and the outcome comes
 * later through a delegate. Delegates are taken as weak pointers, so the host must keep its own
 * strong reference for as long as it wants answers.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libinfo/vendamo_export.h"
#include "platform/core/error.h"
#include "platform/services/location_manager.h"
#include "tillora/common/delegate_callback.h"
#include "tillora/config/optional_text.h"
#include "tillora/engine/tillora_delegates.h"

namespace vendamo {

// The engine and the types only its own code takes apart stay out of the public headers.
class PinPadCheckDelegate;       // tillora/pinpad/pin_pad.h
class PinPadConnectionDelegate;  // tillora/pinpad/pin_pad.h
class ReceiptTextManager;        // tillora/services/receipts/receipt_data.h
class Signature;                 // tillora/pinpad/signature.h
// An incomplete type is enough for the shared_ptr members and parameters below, because a
// shared_ptr fixes its deleter where the object is first given to it. Code that calls into the
// engine needs the full definition.
class TilloraImpl;
class TilloraPropertiesImpl;

// A string_view over a literal stays valid for the whole run, and inline gives the program one
// definition however many sources include this header.
inline constexpr std::string_view InvalidInstanceMessage =
    "Instance invalid, obtain a new reference to the shared instance.";
inline constexpr std::string_view UseSingletonMessage =
    "There can only be one Tillora instance. Use the shared instance.";
inline constexpr std::string_view NSInternalInconsistencyException = "NSInternalInconsistencyException";

// The library's one API object. It exists only after the password start-up and is replaced after a
// configuration update, so callers fetch sharedInstance() for each use; a replaced instance refuses
// the operations that reach the engine. Every operation that takes a transaction reference passes a
// missing one on as "".
class VENDAMO_EXPORT Tillora {
  public:
    using Error = std::optional<vplatform::Error>;

    // Raises InitialisationException before start-up.
    static std::shared_ptr<Tillora> sharedInstance();
    // Can be asked at any time, unlike sharedInstance(), which raises when there is nothing to
    // return.
    static bool isInitialised();
    // Returns nothing: progress and outcome reach the host through the delegate, so a delegate
    // that has already been released leaves the host without an answer.
    static void initialiseApplicationIdentifier(std::weak_ptr<TilloraInitialisationDelegate> delegate,
                                                const OptionalText& applicationIdentifier);
    // Has no result and no error parameter, so a caller cannot learn from the call itself whether
    // the password was accepted.
    static void setPassword(const OptionalText& password);
    static void dispose(Error* error);
    static void resetApplicationIdentifierError(std::weak_ptr<TilloraInitialisationDelegate> delegate,
                                                const OptionalText& applicationIdentifier, Error* error);
    // Direct construction is refused: raises with UseSingletonMessage.
    static void init();
    // Drops the instance and the start-up state without touching the store, for tests.
    static void resetForTesting();

    ~Tillora();
    // A copy would be a second API object on the same engine, so both copy operations are deleted.
    // Share the shared_ptr instead.
    Tillora(const Tillora&) = delete;
    Tillora& operator=(const Tillora&) = delete;

    bool changePassword(const OptionalText& password);
    bool isUpdateRequired() const;
    bool isForcedUpdateRecommended() const;
    // The delegate is told the outcome from the update's own thread, so the host must be ready for
    // calls that do not come from the thread that asked.
    bool updateFromTmsForceFullError(std::weak_ptr<TmsUpdateDelegate> delegate, bool force, bool full,
                                     Error* error);
    void setIsDirty();
    bool isDirty() const;
    void addCallback(std::shared_ptr<DelegateCallback> callback);
    // Returns the member itself without going through live(), so it also answers on a replaced
    // instance. The reference lives only as long as this object: copy the shared_ptr to keep the
    // engine longer.
    const std::shared_ptr<TilloraImpl>& tilloraImpl() const { return engine_; }

    void setDelegate(std::weak_ptr<TilloraDelegate> delegate);
    // Answers a mode and not a yes or no: 0 is off, and 1, 2 and 3 are the values that
    // setGratuityEnabledConfigurationError takes.
    std::int32_t isGratuityEnabled() const;
    bool setGratuityEnabledConfigurationError(std::int32_t mode, Error* error);

    // The amount is text that must pass the amount checks before it is turned into a number. True
    // means that the PIN pad driver was given the transaction, not that it was approved.
    bool processSaleTransactionReferenceAmountTypeError(const OptionalText& amount,
                                                        const OptionalText& reference,
                                                        std::int64_t amountType, Error* error);
    // The PIN is compared only when the configuration asks for one on refunds. A wrong one blocks
    // the calling thread for three seconds, so do not call this from a thread that must stay
    // responsive.
    bool processRefundTransactionReferenceAmountTypeOperatorPinError(const OptionalText& amount,
                                                                     const OptionalText& reference,
                                                                     std::int64_t amountType,
                                                                     const OptionalText& operatorPin,
                                                                     Error* error);
    // Refunds the transaction the library remembers as the last completed one. With none
    // remembered it fails through error, but a remembered refund, cash or cheque transaction
    // raises an exception instead.
    bool refundLastCompletedTransactionReferenceOperatorPinError(const OptionalText& amount,
                                                                 const OptionalText& reference,
                                                                 const OptionalText& operatorPin,
                                                                 Error* error);
    // For a transaction the library need not remember: the caller supplies the gateway reference,
    // and a missing one raises an exception once the earlier checks have passed.
    bool refundTransactionWithVureDuduReferenceReferenceMaskPanAmountOperatorPinError(
        const OptionalText& vureDuduReference, const OptionalText& reference, const OptionalText& maskPan,
        const OptionalText& amount, const OptionalText& operatorPin, Error* error);

    // The cash and cheque operations need no PIN pad. They are checked on the calling thread and
    // carried out on a background queue, and the result goes to the delegate method for that
    // payment type.
    bool processCashTransactionReferenceError(const OptionalText& amount, const OptionalText& reference,
                                              Error* error);
    bool processChequeTransactionReferenceError(const OptionalText& amount, const OptionalText& reference,
                                                Error* error);
    bool processCashRefundTransactionReferenceOperatorPinError(const OptionalText& amount,
                                                               const OptionalText& reference,
                                                               const OptionalText& operatorPin, Error* error);
    bool processChequeRefundTransactionReferenceOperatorPinError(const OptionalText& amount,
                                                                 const OptionalText& reference,
                                                                 const OptionalText& operatorPin,
                                                                 Error* error);
    // An amount and gratuity that add up to zero void the transaction instead of closing it. Both
    // cases report through the same close callback.
    bool closeTransactionAmountGratuityReferenceError(const OptionalText& vureDuduReference,
                                                      const OptionalText& amount,
                                                      const OptionalText& gratuity,
                                                      const OptionalText& reference, Error* error);
    void testCheck();

    static std::vector<std::string> pairedAndConnectedPinPads();
    bool isPinPadPairedAndConnected() const;
    bool isPinPadConnected() const;
    // False comes back for a busy library, a PIN pad already connected, a pending PIN pad check, a
    // failed terminal check or an unknown model. True means that opening has begun.
    bool connectToPinPadError(std::weak_ptr<PinPadConnectionDelegate> delegate, Error* error);
    bool pinPadCheckError(std::weak_ptr<PinPadCheckDelegate> delegate, Error* error);
    static bool isPinPadCheckRequired();
    bool displayTextForTimeError(const OptionalText& text, std::optional<double> displayTime, Error* error);
    bool clearText(Error* error);
    // Does not require an idle library, since its use is to stop a transaction that is under way.
    bool terminateTransaction(Error* error);
    // This and the next five functions pass the host's decision to the current PIN pad driver.
    // Without a driver they return false and leave error untouched, so test the returned value and
    // not only error.
    bool signatureVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin, Error* error);
    bool voiceReferralAuthCodeOperatorPinError(bool approved, const OptionalText& authCode,
                                               const OptionalText& operatorPin, Error* error);
    bool idVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin, Error* error);
    bool forceAcceptanceOperatorPinError(bool accept, const OptionalText& operatorPin, Error* error);
    bool continueDeferredAuthorizationOperatorPinError(bool accept, const OptionalText& operatorPin,
                                                       Error* error);
    bool confirmPartialApprovalOperatorPinError(bool confirm, const OptionalText& operatorPin, Error* error);
    // Refused for PIN pad families that cannot read card details, so a true result means a driver
    // of a suitable family was asked.
    bool getCardDetails(Error* error);

    // Must come before startUpdatingLocation(), which does nothing while no location manager
    // exists. Calling it again has no effect.
    void initialiseLocationManager();
    bool isTransactionTrackingEnabled() const;
    void startUpdatingLocation();
    void stopUpdatingLocation();
    std::optional<vplatform::location::Location> getLatestLocation() const;
    void registerForBluetoothStateUpdates(std::weak_ptr<BluetoothStateUpdateDelegate> delegate);
    void pairWithPinPad(std::weak_ptr<BluetoothStateUpdateDelegate> delegate);
    // False when there is no PIN pad driver to take the signature, otherwise the driver's own
    // answer.
    bool setSignature(std::shared_ptr<Signature> signature);
    std::shared_ptr<Signature> getSignature() const;

    // Receipts and ICC tags of the last transactions; results through the DataOutputDelegate.
    bool sendSmsLastTransactionReceiptFromNameDelegateTextManagerViewControllerMerchantReceiptError(
        const OptionalText& phoneNumber, const OptionalText& fromName,
        std::weak_ptr<DataOutputDelegate> delegate, const ReceiptTextManager* textManager,
        bool merchantReceipt, Error* error);
    bool sendSmsLastLinkedRefundReceiptFromNameDelegateTextManagerViewControllerMerchantReceiptError(
        const OptionalText& phoneNumber, const OptionalText& fromName,
        std::weak_ptr<DataOutputDelegate> delegate, const ReceiptTextManager* textManager,
        bool merchantReceipt, Error* error);
    bool
    sendEmailLastTransactionReceiptFromEmailAddressFromNameDelegateTextManagerViewControllerMerchantReceiptError(
        const OptionalText& toEmailAddress, const OptionalText& fromEmailAddress,
        const OptionalText& fromName, std::weak_ptr<DataOutputDelegate> delegate,
        const ReceiptTextManager* textManager, bool merchantReceipt, Error* error);
    bool
    sendEmailLastLinkedRefundReceiptFromEmailAddressFromNameDelegateTextManagerViewControllerMerchantReceiptError(
        const OptionalText& toEmailAddress, const OptionalText& fromEmailAddress,
        const OptionalText& fromName, std::weak_ptr<DataOutputDelegate> delegate,
        const ReceiptTextManager* textManager, bool merchantReceipt, Error* error);
    bool airPrintLastTransactionReceiptDelegatePrintButtonMerchantReceiptError(
        const ReceiptTextManager* textManager, std::weak_ptr<DataOutputDelegate> delegate,
        bool merchantReceipt, Error* error);
    bool airPrintLastLinkedRefundReceiptDelegatePrintButtonMerchantReceiptError(
        const ReceiptTextManager* textManager, std::weak_ptr<DataOutputDelegate> delegate,
        bool merchantReceipt, Error* error);
    bool airPrintSignatureReceiptDelegatePrintButtonError(const ReceiptTextManager* textManager,
                                                          std::weak_ptr<DataOutputDelegate> delegate,
                                                          Error* error);
    bool sendSmsReceiptStringPhoneNumberFromNameTransactionReferenceDelegateViewControllerError(
        const OptionalText& text, const OptionalText& phoneNumber, const OptionalText& fromName,
        const OptionalText& reference, std::weak_ptr<DataOutputDelegate> delegate, Error* error);
    bool
    sendEmailReceiptStringSubjectToEmailAddressFromEmailAddressFromNameTransactionReferenceDelegateViewControllerError(
        const OptionalText& text, const OptionalText& subject, const OptionalText& toEmailAddress,
        const OptionalText& fromEmailAddress, const OptionalText& fromName, const OptionalText& reference,
        std::weak_ptr<DataOutputDelegate> delegate, Error* error);
    bool sendSmsLastTransactionICCTagsFromNameDelegateViewControllerError(
        const OptionalText& phoneNumber, const OptionalText& fromName,
        std::weak_ptr<DataOutputDelegate> delegate, Error* error);
    bool sendEmailLastTransactionICCTagsFromEmailAddressFromNameDelegateViewControllerError(
        const OptionalText& toEmailAddress, const OptionalText& fromEmailAddress,
        const OptionalText& fromName, std::weak_ptr<DataOutputDelegate> delegate, Error* error);
    bool areLastTransactionICCTagsAvailable() const;
    // An absent vector and an empty one are different values here, so test the optional before
    // going through the tags.
    std::optional<std::vector<std::string>> lastTransactionICCTags(Error* error) const;
    OptionalText lastTransactionICCTagsString(Error* error) const;
    bool canSendSms() const;
    bool canSendEmail() const;

  private:
    // Private, so that outside code cannot create a second instance and has to go through
    // sharedInstance().
    explicit Tillora(std::shared_ptr<TilloraImpl> engine);
    static std::shared_ptr<Tillora> initWithPasswordError(const OptionalText& password, Error* error);
    static std::shared_ptr<Tillora> initAndReplace();
    static void installStoreHooks();
    // Static and given its snapshot by value: the update holds its own reference to the
    // configuration and needs no live instance while it runs.
    static void runUpdate(std::shared_ptr<TilloraPropertiesImpl> snapshot,
                          std::weak_ptr<TmsUpdateDelegate> delegate, bool force, bool full);
    // Raises when the instance has been replaced; answers the engine.
    TilloraImpl& live() const;

    // Const, so an instance keeps one engine for life, and code that holds an instance never sees
    // the engine change beneath it.
    const std::shared_ptr<TilloraImpl> engine_;
    // Atomic because it is a lone flag that different threads may set and read without a lock.
    std::atomic<bool> isDirty_{false};
};

}  // namespace vendamo
