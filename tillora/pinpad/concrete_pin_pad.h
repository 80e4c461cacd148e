#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/task_handle.h"
#include "tillora/pinpad/pin_pad.h"
#include "tillora/pinpad/transaction_check_list.h"
#include "tillora/pinpad/transaction_location.h"
#include "tillora/vureduduxml/cex_records.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

class CEXIccTag;
class DelegateCallback;
class PinPadEngine;
class PinPadSession;
class ReceiptData;
class StandaloneTransactionResult;
class VureDuduXml;

// The base of every PIN-pad driver: the shared card and amount rules, the fan-out of link events to
// the host's connection and check delegates (on the default global queue), the prompts and results
// queued for the engine's callback thread, and the operator-question hand-shake. The operations a
// driver must supply raise when called on the base.
//
// Threads: the asking side of a question runs on a driver thread, the answering side on any host
// thread; both hold callbackMutex() while they read or change the question's state. The per-
// transaction fields are replaced by the driver's own thread between transactions and read by the
// host only through the operations below, which take the same lock.
class ConcretePinPad : public PinPad, public std::enable_shared_from_this<ConcretePinPad> {
  public:
    using Errors = std::vector<vplatform::Error>;

    ConcretePinPad();
    ~ConcretePinPad() override;

    bool initWithConfigurationApplicationIdentifierDelegate(Properties configuration,
                                                            const OptionalText& applicationIdentifier,
                                                            std::weak_ptr<TilloraDelegate> delegate) override;
    bool initForCheckDelegate(Properties configuration, std::weak_ptr<PinPadCheckDelegate> delegate) override;
    void setDelegate(std::weak_ptr<TilloraDelegate> delegate) override;
    void setPinPadConnectionDelegate(std::weak_ptr<PinPadConnectionDelegate> delegate) override;
    std::shared_ptr<Signature> getSignature() override;
    void setEngine(std::weak_ptr<PinPadEngine> engine) override;

    // Abstract: raise on the base.
    void open(std::weak_ptr<PinPadConnectionDelegate> delegate) override;
    void close() override;
    void closeWithoutDelegateCall() override;
    bool isConnected() override;
    void processTransactionReferenceTransactionTypeAmountTypeProperties(std::int64_t amount,
                                                                        const OptionalText& reference,
                                                                        std::int32_t transactionType,
                                                                        std::int64_t amountType,
                                                                        Properties properties) override;
    void getCardDetails(Properties properties) override;
    bool signatureVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin,
                                           Error* error) override;
    bool voiceReferralAuthCodeOperatorPinError(bool approved, const OptionalText& authCode,
                                               const OptionalText& operatorPin, Error* error) override;
    bool idVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin, Error* error) override;
    bool forceAcceptanceOperatorPinError(bool accept, const OptionalText& operatorPin, Error* error) override;
    bool continueDeferredAuthorizationOperatorPinError(bool accept, const OptionalText& operatorPin,
                                                       Error* error) override;
    bool confirmPartialApprovalOperatorPinError(bool confirm, const OptionalText& operatorPin,
                                                Error* error) override;
    bool setSignature(std::shared_ptr<Signature> signature) override;
    bool displayTextForTimeError(const OptionalText& text, std::optional<double> displayTime,
                                 Error* error) override;
    bool clearText(Error* error) override;
    bool terminateTransaction(Error* error) override;

    // --- shared rules ---
    std::optional<CCCardHash> getCardHash() const;
    OptionalText getCardReference() const;
    bool isContactless() const;
    bool amountConfirmationRequired() const;
    bool gratuityRequired() const;
    OptionalText getMaskedPan() const;
    std::uint64_t getCardSchemeId() const;
    static std::shared_ptr<CEXIccTag> formatIccTagData(const std::shared_ptr<CEXIccTag>& tag);
    // The P2PE whitelist test of the PIN pad being started, on the serial number the driver has just
    // read from it: NO with 1026 (and the "device_unknown" event) when P2PE is on and it is not listed.
    bool validateDeviceWhitelistError(const CEXPointOfInteraction& device, Error* error) const;

    // --- fan-out to the connection side ---
    void pinpadDelegateConnectedError(bool connected, const Error& error);
    void pinpadDelegateUpdatingConfiguration();
    void pinpadDelegateInitialisationCompletedError(bool completed, const Error& error);
    void pinpadDelegateRebootingDevice(bool rebooting);
    void pinpadDelegateDisconnected();
    // The check's outcome, told once: a later report (of a check its time limit ended first, or a
    // second path to the same end) is dropped. A check started with limitCheck() that failed ends
    // there: its link and threads are stopped and the library given back, and when the pad said
    // nothing it could read the error is (Tillora, 4008) naming the peer.
    void pinPadCheckListenerConnectionCheckCompletedError(bool passed, const Error& error);
    // A check driver calls this before its link opens, with its own session: the check then reports
    // within PinPadCheckSettings::checkTimeout whatever the other end sends or keeps back. `expected`
    // says what the driver waits for from its pad ("an Orvik PIN pad's device status, in MPI frames").
    void limitCheck(PinPadSession& session, std::string expected);

    // --- prompts and results to the host, through the engine's callback thread ---
    void delegateStandAloneTransactionCompletedTransactionErrorCodes(
        std::shared_ptr<StandaloneTransactionResult> result, const Errors& errors);
    void delegateProcessUpdated(std::int32_t code);
    void delegateVerifySignatureSignatureCaptureSupportedOperatorPinRequiredReceiptData(
        bool notifyResult, bool signatureCaptureSupported, bool operatorPinRequired,
        std::shared_ptr<ReceiptData> receiptData);
    void delegateVoiceReferralPhoneNumberOperatorPinRequired(bool notifyResult,
                                                             const OptionalText& phoneNumber,
                                                             bool operatorPinRequired);
    void delegateVerifyID();
    void delegateForcedAcceptance();
    void delegateConfirmPartialApprovalPartiallyApprovedAmount(const OptionalText& amount);
    void delegateCardDetailsReadMaskedTrack2ExpiryDateSuccessCardDetailsErrorCodes(
        const OptionalText& maskedPan, const OptionalText& maskedTrack2, const OptionalText& expiryDate,
        bool success, const Errors& errors);
    void delegateDeferredAuthorization(bool onlinePinPresent);

    // --- operator-question hand-shake ---
    // The asking side (a driver thread): queues the prompt and waits, without a time limit, until the
    // host answers or the transaction is terminated. Nothing is asked while terminating.
    void askOperatorQuestion(std::int32_t startedCode, std::int32_t completedCode,
                             const std::function<void()>& queuePrompt);
    // The answering side for a question whose outcome `record` keeps (called under the lock). NO
    // without an error when no question is open.
    bool answerOperatorQuestion(bool accepted, const OptionalText& operatorPin, std::string_view methodName,
                                const std::function<void(bool outcome)>& record, Error* error);
    // The answer to the signature question: with signature capture configured, the signature must have
    // been handed in first (a programming error of the host otherwise).
    bool answerSignatureQuestion(bool verified, const OptionalText& operatorPin,
                                 const std::function<void(bool outcome)>& record, Error* error);
    // Records the host's answer to a yes-or-no question, a field the driver keeps under callbackMutex(),
    // in the check list the transaction's decisions read.
    void recordOperatorAnswer(const bool& answer, bool TransactionCheckList::*checked);
    // Ends an open question as a terminate does: marks the transaction terminating and wakes the asker.
    void releaseOperatorQuestion();
    bool waitingOnCallback() const;

    // Asks the library for location updates for the transaction starting. Without them the record has
    // no place: a refusal is logged and the transaction goes on.
    void startLocationUpdates() const;
    // The engine's latest fix for an online request, in the forms the gateway reads; stops the
    // location updates. No location without an engine.
    TransactionLocation takeTransactionLocation() const;

    // --- fields the drivers share ---
    Properties properties() const;
    void setProperties(Properties properties);
    bool configurationCheckOnly() const { return configurationCheckOnly_; }
    std::int64_t transactionType() const;
    void setTransactionType(std::int64_t type);
    std::uint64_t interfaceType() const;
    void setInterfaceType(std::uint64_t type);
    void setMaskedPan(OptionalText pan);
    void setMaskedTrack2(OptionalText track2);
    OptionalText maskedTrack2() const;
    void setAuthResponse(std::shared_ptr<AuthResponse> response);
    std::shared_ptr<AuthResponse> authResponse() const;
    std::shared_ptr<RequestResponse> requestResponse() const;
    void setRequestResponse(std::shared_ptr<RequestResponse> response);
    TransactionCheckList transactionCheckList() const;
    void updateTransactionCheckList(const std::function<void(TransactionCheckList&)>& change);
    void resetTransactionCheckList();
    virtual Errors transactionErrors() const;
    void addTransactionError(vplatform::Error error);
    void clearTransactionErrors();
    const CEXPointOfInteraction& poiInformation() const { return poiInformation_; }
    std::weak_ptr<PinPadConnectionDelegate> connectionDelegate() const;

  protected:
    mutable std::mutex callbackMutex_;
    std::condition_variable callbackCondition_;

  private:
    [[noreturn]] static void abstractMethod(std::string_view selector);
    void checkLimitPassed(double seconds);
    // Stops a limited check (its link, threads and claim on the library) and gives the error to report:
    // (Tillora, 4008) when the pad said nothing it could read, else `error`.
    Error endLimitedCheck(const Error& error, std::optional<double> limitPassed);
    void reportCheck(bool passed, const Error& error);
    std::weak_ptr<PinPadCheckDelegate> checkDelegate() const;
    bool operatorPinRequiredForVerification() const;
    // What the engine handed the driver; null when it handed nothing or that is gone.
    std::shared_ptr<PinPadEngine> engine() const;
    // Hands a prompt or result to the engine's callback thread; dropped without an engine.
    void queueCallback(std::shared_ptr<DelegateCallback> callback) const;

    // Guarded by callbackMutex_.
    Properties properties_;
    std::shared_ptr<Signature> signature_;
    std::int64_t transactionType_ = 0;
    bool configurationCheckOnly_ = false;
    bool waitingOnCallback_ = false;
    std::int64_t timesOperatorPinRetried_ = 0;
    std::weak_ptr<PinPadConnectionDelegate> pinpadDelegate_;
    std::weak_ptr<PinPadCheckDelegate> pinPadCheckDelegate_;
    std::weak_ptr<TilloraDelegate> delegate_;
    std::shared_ptr<AuthResponse> authResponse_;
    std::shared_ptr<RequestResponse> requestResponse_;
    TransactionCheckList transactionCheckList_;
    std::uint64_t interfaceType_ = 0;
    OptionalText maskedPan_;
    OptionalText maskedTrack2_;
    Errors transactionErrors_;
    CEXPointOfInteraction poiInformation_;

    // Apart from callbackMutex_, so that a driver holding that one may still queue callbacks.
    mutable std::mutex engineMutex_;
    std::weak_ptr<PinPadEngine> engine_;

    // The check: told at most once; the driver's session and what it waits for, once limited.
    std::atomic<bool> checkReported_{false};
    std::mutex checkMutex_;
    PinPadSession* checkSession_ = nullptr;  // guarded by checkMutex_; the driver's own member
    std::string checkExpected_;              // guarded by checkMutex_
    vplatform::TaskHandle checkLimit_;       // guarded by checkMutex_
};

}  // namespace vendamo
