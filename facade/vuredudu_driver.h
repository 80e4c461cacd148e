#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facade/call_one_protocol.h"
#include "facade/main_queue_delegate.h"
#include "facade/vendamo_delegate.h"
#include "facade/vendamo_errors.h"
#include "facade/vuredudu_driver_settings.h"
#include "platform/core/error.h"
#include "platform/core/value.h"
#include "tillora/engine/tillora_delegates.h"
#include "tillora/pinpad/pin_pad.h"

namespace vendamo {

class TilloraProperties;
class TransactionComm;

// The gateway driver of the VureDudu gateway, the host of the Tillora library: it starts the library
// with the password setting, applies the gateway keys ("passkey" the terminal id, "passkey2" the
// transaction key) and the card currency, checks, updates and connects the PIN pad chosen by name,
// runs sales, refunds and voids (a linked refund of the referenced transaction), passes the
// operator's answers on and reports the library's results to the app and the maker's server.
//
// Operator PIN: the app gives it with a request under "OperatorPin"; it serves that request and the
// questions of the transaction it starts, or comes with the answer (signatureVerifiedOperatorPin,
// phoneReferralWithAuthcodeOperatorPin). Where the library's configuration asks for one and none
// was given, the request is refused with the library's error 5106 before the library is called; an
// answer that lacks it, or that the library refuses, is told to the app as a message holding the
// error's code while the question stays open.
//
// Library callbacks arrive on the library's threads; the app is called on the main queue
// (MainQueueDelegate), its answers may come from any thread. The driver's state is guarded, so any
// thread may call it.
class VureDuduDriver final : public CallOneProtocol,
                             public TilloraInitialisationDelegate,
                             public PinPadConnectionDelegate,
                             public TmsUpdateDelegate,
                             public PinPadCheckDelegate,
                             public TilloraDelegate,
                             public std::enable_shared_from_this<VureDuduDriver> {
  public:
    static constexpr std::string_view kOperatorPinKey = "OperatorPin";
    // An exception of the library, turned into an error whose domain is its reason; a refused reference.
    static constexpr long kLibraryExceptionCode = kErrorLibraryException;
    static constexpr long kReferenceRefusedCode = kDriverErrorNoReference;

    // Registers the driver under "VureDuduDriver" in DriverFactory (the library does so when loaded).
    static void registerWithFactory();

    VureDuduDriver() = default;  // made by DriverFactory, then configured by initwith

    // ---- CallOneProtocol ------------------------------------------------------------------------
    void initwithWithTokenToServerAndDelegate(const vplatform::Value& configuration, const std::string& token,
                                              const std::optional<std::string>& server,
                                              std::weak_ptr<VendamoDelegate> delegate) override;
    std::vector<std::string> getPinPads() override;
    void selectPinPadConfigurationError(const std::string& name,
                                        std::optional<vplatform::Error>* error) override;
    void connectPinPad(std::optional<vplatform::Error>* error) override;
    void processSaleWithError(const vplatform::Value& request,
                              std::optional<vplatform::Error>* error) override;
    void processReturnWithError(const vplatform::Value& request,
                                std::optional<vplatform::Error>* error) override;
    void processVoidWithError(const vplatform::Value& request,
                              std::optional<vplatform::Error>* error) override;
    void phoneReferralWithAuthcode(bool approved, const std::string& authCode) override;
    // Authorisations and captures are refused with notSupportedError; termination and application
    // choice have no effect here (a warning line says so): the library offers neither.
    void processAuthorizationWithError(const vplatform::Value& request,
                                       std::optional<vplatform::Error>* error) override;
    void processCaptureWithError(const vplatform::Value& request,
                                 std::optional<vplatform::Error>* error) override;
    void terminateTransaction() override;
    void applicationSelected(long index) override;
    void signatureCapturedWithImag(bool accepted, const vplatform::Bytes& image) override;

    // ---- Answers with the operator PIN given now ------------------------------------------------
    void signatureVerifiedOperatorPin(bool accepted, const std::optional<std::string>& operatorPin);
    void phoneReferralWithAuthcodeOperatorPin(bool approved, const std::string& authCode,
                                              const std::optional<std::string>& operatorPin);

    // ---- The driver's own steps -------------------------------------------------------------------
    // Applies the gateway keys, the live mode and the card currency to a new snapshot and saves it.
    std::optional<vplatform::Error> setProperty(bool live);
    // A refused update is reported with deviceconnectionComplete: a connection waits on it.
    void TMSupdate();
    void setCurrenc();

    // ---- TilloraInitialisationDelegate ----------------------------------------------------------
    void newPasswordRequired() override;
    void passwordRequiredNumberOfRemainingAttempts(std::uint64_t remaining) override;
    void tlrInitialisationCompletedError(bool success, const std::optional<vplatform::Error>& error) override;

    // ---- PinPadConnectionDelegate, TmsUpdateDelegate, PinPadCheckDelegate -----------------------
    void connectedError(bool, const std::optional<vplatform::Error>&) override {}
    void updatingConfiguration() override {}
    void initialisationCompletedError(bool completed, const std::optional<vplatform::Error>& error) override;
    void rebootingDevice(bool) override {}
    void disconnected() override;
    void updateFailed(std::int64_t code) override;
    void updateFinished(std::optional<std::chrono::system_clock::time_point> serverUtc) override;
    void checkCompletedError(bool passed, const std::optional<vplatform::Error>& error) override;

    // ---- TilloraDelegate -------------------------------------------------------------------------
    void standaloneTransactionCompletedTransactionErrorCodes(
        std::shared_ptr<StandaloneTransactionResult> result, const ErrorList& errors) override;
    void refundCompletedTransactionErrorCodes(std::shared_ptr<TransactionResult> result,
                                              const ErrorList& errors) override;
    void cashTransactionCompletedTransactionErrorCodes(std::shared_ptr<TransactionResult> result,
                                                       const ErrorList& errors) override;
    void chequeTransactionCompletedTransactionErrorCodes(std::shared_ptr<TransactionResult> result,
                                                         const ErrorList& errors) override;
    void processUpdated(std::int32_t code) override;
    void verifySignatureSignatureCaptureSupportedOperatorPinRequiredReceiptData(
        bool notifyResult, bool signatureCaptureSupported, bool operatorPinRequired,
        std::shared_ptr<ReceiptData> receiptData) override;
    void voiceReferralPhoneNumberOperatorPinRequired(bool notifyResult, const OptionalText& phoneNumber,
                                                     bool operatorPinRequired) override;
    void verifyIdOperatorPinRequired(bool) override {}
    void forceAcceptanceOperatorPinRequired(bool) override {}
    void deferredAuthorizationOperatorPinRequiredOnlinePinPresent(bool, bool) override {}
    void confirmPartialApprovalAmountPartiallyApprovedOperatorPinRequired(const OptionalText&,
                                                                          bool) override {}
    void testCheckCompleteTestCheckErrorCodes(bool, const ErrorList&) override {}
    void cardDetailsMaskedTrack2ExpiryDateSuccessCardDetailsErrorCodes(
        const OptionalText&, const OptionalText&, const OptionalText&, bool,
        const std::vector<vplatform::Error>&) override {}
    void closeTransactionCompletedVureDuduReferenceCloseTransactionErrorCodes(bool, const OptionalText&,
                                                                              const ErrorList&) override {}

    // ---- Records (no state; exposed for their tables) -------------------------------------------
    static std::string cardSchemeName(std::uint64_t cardSchemeId);
    // "APPROVED", "DECLINED", "UNKNOWN" for a card sale or refund; "Approved", "Declined", "UNKNOWN"
    // for a linked refund.
    static std::string resultText(std::int32_t transactionResult);
    static std::string linkedRefundResultText(std::int32_t transactionResult);
    static std::string processUpdateName(std::int64_t code);
    // {"error": code} for one error; several codes are joined by ",".
    static vplatform::Value errorForm(const std::vector<vplatform::Error>& errors);
    // {"ERROR0": code, "ERROR1": code, ...} in the list's order.
    static vplatform::Value numberedErrorForm(const std::vector<vplatform::Error>& errors);
    // The compact JSON of {"First6", "Last4", "Type", "ExpDate", "Name"}; a masked number shorter than
    // ten characters gives what it has.
    static std::string cardSummary(const std::optional<std::string>& maskPan, std::uint64_t cardSchemeId);
    static vplatform::Value cashChequeResult(const TransactionResult& result);
    // The app's result and the record stored on the maker's server for a card sale or refund.
    struct CardRecords {
        vplatform::Value result;
        vplatform::Value record;
    };
    static CardRecords cardRecords(const StandaloneTransactionResult& result, bool sale,
                                   const std::string& date);
    // `voided`: the reference of the transaction the void acts on. The update of its stored record keeps
    // it as "Reference", so that the record is found by it again, and carries the void's own reference as
    // "AuthCode" (as the app's result does).
    static CardRecords voidRecords(const TransactionResult& result, const std::string& cardinfo,
                                   const std::string& date, const std::string& voided = {});

  private:
    enum class Kind { None, Sale, Return, Void };

    struct State {
        MainQueueDelegate delegate;
        vplatform::Value driverDict;
        std::string ktsToken;
        std::optional<std::string> serverUrl;
        std::shared_ptr<TransactionComm> transactioncomm;
        std::shared_ptr<TilloraProperties> properties;
        Kind transtype = Kind::None;
        vplatform::Value transDict;
        std::string mcardinfostr;
        std::optional<std::string> operatorPin;  // of the request in progress
        std::string refundInFlight;              // the journal's entries of the refund and the void running
        std::string voidInFlight;
        bool questionNeedsPin = false;  // the open operator question asked for a PIN
        bool passwordAnswered = false;
        bool startUpReported = false;
    };

    MainQueueDelegate appDelegate() const;
    State snapshot() const;
    void report(const std::optional<vplatform::Error>& error);
    void reportStartUp(bool success, const std::optional<vplatform::Error>& error);
    void answerPassword();
    void refusePassword();
    // Selects the card currency on the snapshot; the error of a refused selection.
    std::optional<vplatform::Error> selectCurrency(TilloraProperties& properties);
    void connectAfterUpdate();
    // Starts a full terminal-management update (or the PIN-pad check the library wants first); the
    // library's refusal, if it refused.
    std::optional<vplatform::Error> startUpdate();
    void startCardRequest(Kind kind, const vplatform::Value& request, std::optional<vplatform::Error>* error);
    bool operatorPinCheck(const std::optional<std::string>& operatorPin,
                          std::optional<vplatform::Error>* error);
    void answerRefused(const vplatform::Error& error);
    class LeftOperations;
    // What an earlier run left in flight (SaleJournal), as JournalSettling decides: each held recovery void
    // of a sale is handed to the library's replay, which voids the operation the gateway issued; a refund or
    // a void is looked up by its operation and recorded when the gateway applied it; what left without an
    // operation is told to the app (transactionInDoubt); held voids that no mark names are deleted. Runs
    // once the library has started.
    void settleLeftSales();
    // Deletes the held recovery voids the journal entry's steps name.
    void dropHeldVoids(const vplatform::Value& entry);

    mutable std::mutex mutex_;
    State state_;
};

}  // namespace vendamo
