/*
 * Holds the state of one payment engine and declares the operations a host calls on it. A caller
 * gets an engine from a static factory, because the constructor is private and start() is a
 * separate step. Operations that can be refused at once return bool and take an Error pointer,
 * while driver records travel as DelegateCallback objects through a shared queue to the callback
 * thread and on to the host. Locking is split: mutex_ covers configuration, driver and delegates,
 * while the queue carries its own mutex because it can outlive the engine.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ble/central_manager.h"
#include "platform/core/error.h"
#include "platform/services/location_manager.h"
#include "tillora/common/delegate_callback.h"
#include "tillora/config/optional_text.h"
#include "tillora/config/pin_pad_family.h"
#include "tillora/engine/tillora_delegates.h"

namespace vendamo {

// Forward declarations are enough here because these types appear just as references, raw pointers
// or smart pointers. Code that creates one or calls into it needs the full definition.
class OfflineManager;
class PinPad;
class PinPadCheckDelegate;
class PinPadConnectionDelegate;
class ReceiptTextManager;
class Signature;
class TilloraPropertiesImpl;
class VureDuduXml;
class OnDeviceMessenger;

// PIN-pad families the engine tells apart by the configured name.

// The engine behind one Tillora instance: its configuration snapshot, the current PIN-pad driver, the
// callback thread that delivers driver records to the host, and the operations that talk to the
// gateway without a PIN pad. Operations run on the caller's thread and return at once; gateway
// exchanges run on the default global queue and report from there. Each driver it makes is handed
// LibraryPinPadEngine for what it asks of the library.
class TilloraImpl : public std::enable_shared_from_this<TilloraImpl>,
                    public vplatform::location::LocationManagerDelegate,
                    public vplatform::ble::CentralManagerDelegate {
  public:
    using Error = std::optional<vplatform::Error>;
    using Properties = std::shared_ptr<TilloraPropertiesImpl>;
    // Makes an unset driver of a family; null when that family's driver is not available.
    using PinPadMaker = std::function<std::shared_ptr<PinPad>(PinPadFamily family)>;

    // Opens the store with the password, loads the configuration and the scheduling state, then
    // starts like create(). Null with the store's error.
    static std::shared_ptr<TilloraImpl> initWithPasswordError(const OptionalText& password, Error* error);
    // With the store already open (after a configuration update).
    static std::shared_ptr<TilloraImpl> create();
    // Defined out of line, so the members are destroyed where the implementation can see complete
    // types. The callback thread must be joined or detached by the time the body ends, since
    // destroying a joinable std::thread calls std::terminate.
    ~TilloraImpl() override;
    TilloraImpl(const TilloraImpl&) = delete;
    TilloraImpl& operator=(const TilloraImpl&) = delete;

    // Stands in for the engine's own drivers (tests); null goes back to them.
    static void setPinPadMaker(PinPadMaker maker);

    // --- construction and options ---
    void configureVureDuduXml();
    void closePinpad();
    void disposeOfflineManager();
    // The host is held weakly, so the engine does not keep it alive. delegate() can therefore
    // return null even after a delegate was set; keep the returned shared_ptr for the length of a
    // call into the host.
    void setDelegate(std::weak_ptr<TilloraDelegate> delegate);
    std::shared_ptr<TilloraDelegate> delegate() const;
    std::int32_t isGratuityEnabled() const;
    // The mode is a 32-bit integer here and in isGratuityEnabled(), despite the yes-or-no names.
    // Converting it to bool would fold every non-zero mode into one.
    bool setGratuityEnabledConfigurationError(std::int32_t mode, Error* error);
    // Returns a reference, so the map has to outlive the call. Keys compare byte by byte, which
    // makes lookups case-sensitive: "9A" and "9a" would be two different entries.
    static const std::map<std::string, std::string>& iccTagNames();

    // Hands out shared ownership, so a caller's object stays alive when setProperties() installs
    // another. Two calls within one operation may return different objects; take the pointer once
    // and use it throughout if the values must agree.
    Properties properties() const;
    void setProperties(Properties properties);
    // The returned pointer keeps the driver alive while another thread swaps it through
    // setPinpad(). It may be null, as pinpad_ starts out empty.
    std::shared_ptr<PinPad> pinpad() const;
    void setPinpad(std::shared_ptr<PinPad> pinpad);
    std::shared_ptr<OfflineManager> offlineManager() const;
    std::string applicationIdentifier() const;
    void setApplicationIdentifier(std::string identifier);

    // --- callback thread ---
    void addCallback(std::shared_ptr<DelegateCallback> callback);
    void stopCallbacksThread();
    void carryOutCallback(const DelegateCallback& callback);

    // --- checks shared by the operations ---
    bool performTmsChecksError(Error* error) const;
    // paymentMethod is a view into the caller's text and must not be kept after the call returns.
    bool performCurrencyChecksError(std::string_view paymentMethod, Error* error) const;

    // --- card transactions and refunds ---
    bool processSaleTransactionReferenceAmountTypeError(const OptionalText& amount,
                                                        const OptionalText& reference,
                                                        std::int64_t amountType, Error* error);
    bool processRefundTransactionReferenceAmountTypeOperatorPinError(const OptionalText& amount,
                                                                     const OptionalText& reference,
                                                                     std::int64_t amountType,
                                                                     const OptionalText& operatorPin,
                                                                     Error* error);
    bool refundLastCompletedTransactionReferenceOperatorPinError(const OptionalText& amount,
                                                                 const OptionalText& reference,
                                                                 const OptionalText& operatorPin,
                                                                 Error* error);
    // maskPan comes before amount here, but the private
    // refundTransactionWithReferenceReferenceAmountMaskPanTransactionDetailsError takes amount
    // before maskPan. Both are OptionalText, so swapping them when forwarding still compiles.
    bool refundTransactionWithVureDuduReferenceReferenceMaskPanAmountOperatorPinError(
        const OptionalText& vureDuduReference, const OptionalText& reference, const OptionalText& maskPan,
        const OptionalText& amount, const OptionalText& operatorPin, Error* error);
    // Takes a plain string, so the reference must already be known to be present. There is no
    // Error parameter: a caller learns success or failure but not the cause.
    bool processLinkedRefundRecoveryVoidsVureDuduXml(const std::string& vureDuduReference,
                                                     const VureDuduXml& vureDuduXml);

    // --- cash, cheque, close, void and test ---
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
    // Four OptionalText arguments stand in a row: the first identifies the transaction, and the
    // last is the separate reference. The compiler cannot catch a mix-up such as amount and
    // gratuity exchanged.
    bool closeTransactionAmountGratuityReferenceError(const OptionalText& vureDuduReference,
                                                      const OptionalText& amount,
                                                      const OptionalText& gratuity,
                                                      const OptionalText& reference, Error* error);
    // Returns nothing and takes no Error, so the caller cannot tell from the call itself whether
    // the void was accepted.
    void voidTransaction(const OptionalText& vureDuduReference);
    void testCheck();

    // --- PIN-pad connection and control ---
    bool isPinPadConnected() const;
    // This delegate is passed per call and is separate from the engine-wide one given to
    // setDelegate(). It is weak, so it must be locked and tested for null before each use.
    bool connectToPinPadError(std::weak_ptr<PinPadConnectionDelegate> delegate, Error* error);
    bool pinPadCheckError(std::weak_ptr<PinPadCheckDelegate> delegate, Error* error);
    static std::vector<std::string> pairedAndConnectedPinPads();
    bool isPinPadPairedAndConnected() const;
    // An absent displayTime is distinct from 0.0; testing the value alone, without has_value(),
    // would merge the two cases.
    bool displayTextForTimeError(const OptionalText& text, std::optional<double> displayTime, Error* error);
    bool clearText(Error* error);
    bool terminateTransaction(Error* error);
    bool signatureVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin, Error* error);
    bool voiceReferralAuthCodeOperatorPinError(bool approved, const OptionalText& authCode,
                                               const OptionalText& operatorPin, Error* error);
    bool idVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin, Error* error);
    bool forceAcceptanceOperatorPinError(bool accept, const OptionalText& operatorPin, Error* error);
    bool continueDeferredAuthorizationOperatorPinError(bool accept, const OptionalText& operatorPin,
                                                       Error* error);
    bool confirmPartialApprovalOperatorPinError(bool confirm, const OptionalText& operatorPin, Error* error);
    bool getCardDetails(Error* error);

    // --- location, Bluetooth and signature ---
    void initialiseLocationManager();
    void startUpdatingLocation();
    void stopUpdatingLocation();
    // Returns a copy, which does not change as newer locations arrive. It is empty as long as no
    // location has been stored.
    std::optional<vplatform::location::Location> latestLocation() const;
    bool transactionLocationTrackingEnabled() const;
    // The engine has one bluetoothDelegate_ slot, not a list, so it can remember a single listener
    // at a time.
    void registerForBluetoothStateUpdates(std::weak_ptr<BluetoothStateUpdateDelegate> delegate);
    void pairWithPinPad(std::weak_ptr<BluetoothStateUpdateDelegate> delegate);
    bool setSignature(std::shared_ptr<Signature> signature);
    std::shared_ptr<Signature> getSignature() const;

    // latestLocation_ is guarded by mutex_, so store the new value under that lock:
    // latestLocation() may be reading it on another thread.
    void locationManagerDidUpdateToLocationFromLocation(
        vplatform::location::LocationManager& manager, const vplatform::location::Location& newLocation,
        const std::optional<vplatform::location::Location>& oldLocation) override;
    void centralManagerDidUpdateState(vplatform::ble::CentralManager& central) override;

    // --- receipts and ICC-tag output ---
    bool sendSmsLastTransactionReceiptFromNameDelegateTextManagerViewControllerMerchantReceiptError(
        const OptionalText& phoneNumber, const OptionalText& fromName,
        std::weak_ptr<DataOutputDelegate> delegate, const ReceiptTextManager* textManager,
        bool merchantReceipt, Error* error);
    // The ViewController part of this name has no matching parameter, so do not count arguments by
    // the name. textManager is a raw, non-owning pointer; work that continues after the return
    // must not hold on to it.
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
    // PrintButton in the name has no parameter either. Here textManager comes first and the
    // delegate second, the reverse of their order in the SMS and e-mail receipt calls.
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
    // The body text comes before the subject here, while the internal e-mail sender takes the
    // subject first. Swap them when passing them on. The internal sender also takes both as plain
    // strings, so absent values must be dealt with before that call.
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
    // Separates no list at all (nullopt) from a list that is present but has no entries, so
    // callers should test has_value() before looking at the size.
    std::optional<std::vector<std::string>> lastTransactionICCTags(Error* error) const;
    OptionalText lastTransactionICCTagsString(Error* error) const;
    bool canSendSms() const;
    bool canSendEmail() const;

    // Internal senders.
    bool sendSmsDataPhoneNumberFromNameTransactionReferenceDataOutputDelegateViewControllerError(
        const std::string& text, const OptionalText& phoneNumber, const OptionalText& fromName,
        const OptionalText& reference, std::weak_ptr<DataOutputDelegate> delegate, Error* error);
    // The location is an argument, so the caller decides which position goes with the message
    // instead of the sender reading whatever is newest. The SMS sender above has no such
    // parameter.
    bool
    sendEmailDataTextToEmailAddressFromEmailAddressFromNameTransactionReferenceDelegateViewControllerLocationError(
        const std::string& subject, const std::string& text, const OptionalText& toEmailAddress,
        const OptionalText& fromEmailAddress, const OptionalText& fromName, const OptionalText& reference,
        std::weak_ptr<DataOutputDelegate> delegate,
        const std::optional<vplatform::location::Location>& location, Error* error);
    bool airPrintSimpleTextJobNameDelegatePrintButtonError(const std::string& text,
                                                           const std::string& jobName,
                                                           std::weak_ptr<DataOutputDelegate> delegate,
                                                           Error* error);

  private:
    // Private, so engines come from the factories and end up owned by a shared_ptr, which
    // shared_from_this() requires. std::make_shared cannot reach this constructor from outside the
    // class.
    TilloraImpl() = default;
    // Kept apart from the constructor because weak_from_this() is still empty while the object is
    // being constructed. Anything that hands out a reference to the engine, such as launching the
    // callback thread, has to wait until a shared_ptr owns it.
    void start();
    // Declared early because the next signature names it; the definition follows with the fields.
    struct CallbackQueue;
    // Static, so the thread has no this pointer to dangle. std::thread copies its arguments, which
    // gives the thread its own share of the queue even though the parameter is a reference. The
    // engine must be locked for each use and may turn out to be gone.
    static void runCallbackThread(const std::shared_ptr<CallbackQueue>& queue,
                                  std::weak_ptr<TilloraImpl> engine);
    std::shared_ptr<PinPad> connectedPinpad() const;
    bool checkOperatorPin(const OptionalText& operatorPin, std::string_view methodName, Error* error) const;
    // amount precedes maskPan, unlike in the public refund call. Writing class TransactionDetails
    // inside the parameter also declares that type in this namespace, so no separate forward
    // declaration is needed.
    bool refundTransactionWithReferenceReferenceAmountMaskPanTransactionDetailsError(
        const OptionalText& vureDuduReference, const OptionalText& reference, const OptionalText& amount,
        const OptionalText& maskPan, std::shared_ptr<class TransactionDetails> details, Error* error);
    // Takes its arguments by value, so the refund owns its data and does not depend on the
    // caller's strings still existing. It returns nothing, so the outcome has to be reported
    // another way.
    void runLinkedRefund(std::string vureDuduReference, OptionalText reference, OptionalText amount,
                         OptionalText maskPan, std::shared_ptr<class TransactionDetails> details);
    bool performCashChequeTransactionChecksReferenceError(const OptionalText& amount,
                                                          const OptionalText& reference, bool cheque,
                                                          Error* error);
    // operatorPin is a pointer to an optional text, which gives three states: null for no PIN
    // argument, as processCashTransactionReferenceError has none; a pointer to an absent text; and
    // a pointer to a given PIN. Check the pointer before the text.
    bool cashCheque(const OptionalText& amount, const OptionalText& reference,
                    const OptionalText* operatorPin, bool cheque, std::int32_t transactionType, Error* error);
    // processType and transactionType are adjacent integers of the same type, so a swapped pair
    // compiles without warning.
    void processCashChequeTransactionReferenceProcessTypeTransactionType(const OptionalText& amount,
                                                                         const OptionalText& reference,
                                                                         std::int32_t processType,
                                                                         std::int32_t transactionType);
    void reportCloseTransaction(const OptionalText& vureDuduReference, bool approved,
                                const ErrorList& errors);
    // The work receives the engine as its argument and need not capture this. std::function needs
    // a copyable callable, so a lambda that captures a unique_ptr will not compile. Capture
    // values, not references to the caller's parameters, which may be gone when the work runs.
    void post(std::function<void(TilloraImpl&)> work);
    std::string receiptText(const std::shared_ptr<class ReceiptData>& receipt,
                            const ReceiptTextManager* textManager, bool merchantReceipt) const;
    std::string debugTagText() const;

    // Mutable so that const getters can lock it. It is not recursive: code that holds it must not
    // call a method that locks it again, and should let go before calling a delegate, which may
    // call back into the engine.
    mutable std::mutex mutex_;  // guards the fields below up to the callback machinery
    // The lock covers the pointer, not the object behind it. Once properties() has handed out a
    // copy, changes to the object itself are not protected by mutex_.
    Properties properties_;
    std::shared_ptr<PinPad> pinpad_;
    std::weak_ptr<TilloraDelegate> delegate_;
    std::weak_ptr<BluetoothStateUpdateDelegate> bluetoothDelegate_;
    std::shared_ptr<vplatform::ble::CentralManager> bluetoothManager_;
    std::shared_ptr<vplatform::location::LocationManager> locationManager_;
    std::optional<vplatform::location::Location> latestLocation_;
    bool transactionLocationTrackingEnabled_ = false;
    std::shared_ptr<OfflineManager> offlineManager_;
    std::string applicationIdentifier_;
    std::shared_ptr<OnDeviceMessenger> messenger_;

    // Shared with the callback thread, which holds the engine only weakly: a host that drops the last
    // reference from inside a delivery leaves the thread nothing freed to touch.
    struct CallbackQueue {
        // Separate from mutex_ because the thread may still need it after the engine has been
        // destroyed.
        std::mutex mutex;
        // A wait can wake without a notification, so the waiter has to recheck both the deque and
        // callbackThreadNeeded.
        std::condition_variable condition;
        // Take a record out and release the mutex before delivering it; otherwise a host that
        // triggers addCallback() from the delivery would block on the same lock. The shared_ptr
        // keeps the record alive after it leaves the deque.
        std::deque<std::shared_ptr<DelegateCallback>> delegateCallbacks;
        // Change this while holding the queue's mutex, then notify. Otherwise the thread could
        // read true, miss the notification and go to sleep with nothing left to wake it.
        bool callbackThreadNeeded = true;
    };
    // The pointer is const, so the engine keeps one queue for life and reading the pointer needs
    // no lock. The queue's contents still need its own mutex.
    const std::shared_ptr<CallbackQueue> callbacks_ = std::make_shared<CallbackQueue>();
    // Without it, two threads could both see joinable() as true and both call join() on the same
    // std::thread, which is a data race.
    std::mutex joinMutex_;  // one joiner of the callback thread at a time
    // Not joinable until a running thread is assigned to it. The callback thread cannot join
    // itself: if the last engine reference is dropped during a delivery, destruction runs on that
    // very thread, and join() there would throw std::system_error or deadlock. Compare thread ids
    // before joining.
    std::thread callbackThread_;
};

}  // namespace vendamo
