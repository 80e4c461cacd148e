/*
 * Defines a payment transaction and the callback interface through which it talks to the app. The
 * transaction is an active listener as well as a data holder: the reader communicator, state
 * manager, keyed entry view and message manager call its overrides, and private handlers then act
 * on the state entered. Two states run side by side, an internal one kept by the state manager and
 * a public one kept here for the app. When a step needs a decision, the delegate is asked and the
 * matching select or attach operation carries the answer back. Results gathered on the way sit in
 * members that are read through the outcome interface.
 */
#pragma once

// One payment: a sale, an authorization or a tokenization. Public operations only check their input
// and report an event to the transaction's state machine; the reactions to the states it enters, to
// the reader (through the shared communicator), to the server and to keyed entry do the work.
//
// No thread and no lock of its own: everything runs on the thread that calls in (the app, the
// communicator's reader reports, the server client's completions on the main queue). Every delegate
// call is delivered on the main thread, posted there when raised elsewhere.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "draviton/common/dvt_amount.h"
#include "draviton/common/dvt_transaction_enums.h"
#include "draviton/core/dvt_card_info.h"
#include "draviton/core/dvt_historical_transaction.h"
#include "draviton/core/dvt_keyed_entry_view.h"
#include "draviton/core/dvt_message.h"
#include "draviton/core/dvt_transaction_parameters.h"
#include "draviton/core/dvt_transaction_state_manager.h"
#include "draviton/reader/dvt_card_reader_communicator.h"
#include "libinfo/draviton_export.h"
#include "platform/core/bytes.h"
#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/runtime/clock.h"

namespace draviton {

class DVTTransaction;

// The first six operations are required; the others are called only when respondsTo names them.
class DRAVITON_EXPORT DVTTransactionDelegate {
  public:
    // The five selector constants pair one to one with the five optional callbacks below. They are
    // the strings to compare against in respondsTo.
    static constexpr std::string_view kDidReceiveCardReaderEvent =
        "transaction:didReceiveCardReaderEvent:cardReaderInfo:";
    static constexpr std::string_view kDidReceiveKeyedEntryEvent = "transaction:didReceiveKeyedEntryEvent:";
    static constexpr std::string_view kDidUpdateCardReaderArray = "transaction:didUpdateCardReaderArray:";
    static constexpr std::string_view kDidUpdateCardInputMethodArray =
        "transaction:didUpdateCardInputMethodArray:";
    static constexpr std::string_view kDidRequestCardAidSelection = "transaction:didRequestCardAidSelection:";

    virtual ~DVTTransactionDelegate() = default;
    // A DVTTransactionState; an error means a refused request or a failed step (state unchanged).
    virtual void transactionDidUpdateStateError(DVTTransaction& transaction, std::int64_t state,
                                                const std::optional<vplatform::Error>& error) = 0;
    // The message arrives as a reference to a shared pointer, so a delegate that shows it after
    // the call returns should keep its own copy of the pointer.
    virtual void transactionDidRequestDisplayMessages(DVTTransaction& transaction,
                                                      const std::shared_ptr<DVTMessage>& message) = 0;
    // Answered with selectProcessOption.
    virtual void transactionDidRequestProcessOptionWithCardInfo(
        DVTTransaction& transaction, const std::shared_ptr<DVTCardInfo>& cardInfo) = 0;
    // The archive to hand back to DVTTransaction::resumeDeferredTransactionDelegate later.
    virtual void transactionDidDeferWithData(DVTTransaction& transaction, const vplatform::Bytes& data) = 0;
    // A DVTCvm; for Signature on an approved result, answered with attachSignature.
    virtual void transactionDidRequestCvm(DVTTransaction& transaction, std::int64_t cvm) = 0;
    virtual void transactionDidCompleteWithHistoricalTransaction(
        DVTTransaction& transaction, const std::shared_ptr<DVTHistoricalTransaction>& record) = 0;

    // A public DVTCardReaderEvent.
    virtual void transactionDidReceiveCardReaderEventCardReaderInfo(
        DVTTransaction& transaction, std::int64_t event, const std::shared_ptr<DVTCardReaderInfo>& reader) {}
    virtual void transactionDidReceiveKeyedEntryEvent(DVTTransaction& transaction, std::int64_t event) {}
    // The list is a reference meant for the duration of the call. Copy the vector, or the entries
    // needed, to use it later, for example to pass the chosen reader to
    // selectCardReaderInfoCardReaderModel.
    virtual void transactionDidUpdateCardReaderArray(
        DVTTransaction& transaction, const std::vector<std::shared_ptr<DVTCardReaderInfo>>& readers) {}
    virtual void transactionDidUpdateCardInputMethodArray(DVTTransaction& transaction,
                                                          const std::vector<std::int64_t>& methods) {}
    // Answered with selectCardAid.
    virtual void transactionDidRequestCardAidSelection(DVTTransaction& transaction,
                                                       const std::vector<DVTCardAID>& aids) {}
    // The default answers false, so overriding an optional callback is not enough. A delegate that
    // wants reader lists must override transactionDidUpdateCardReaderArray and also return true
    // here for kDidUpdateCardReaderArray.
    virtual bool respondsTo(std::string_view selector) const { return false; }
};

// Plays two roles: a source of outcome data through DVTTransactionOutcome, and the listener its
// collaborators report to. Instances must be owned by a shared_ptr, because
// enable_shared_from_this can only hand out further owners when one already exists, so create them
// through the static functions below.
class DRAVITON_EXPORT DVTTransaction final : public DVTTransactionOutcome,
                                             public DVTReaderCommunicatorSessionRequestingDelegate,
                                             public DVTTransactionStateManagerDelegate,
                                             public DVTKeyedEntryViewDelegate,
                                             public DVTMessageManagerDelegate,
                                             public std::enable_shared_from_this<DVTTransaction> {
  public:
    // ---- Creation --------------------------------------------------------------------------------
    // Over the shared communicator. Nothing when a reader-utilities session is locked for
    // configuration or a reader update; an open utilities session is taken over.
    static std::shared_ptr<DVTTransaction> initWithDelegate(std::weak_ptr<DVTTransactionDelegate> delegate);
    static std::shared_ptr<DVTTransaction> transactionWithDelegate(
        std::weak_ptr<DVTTransactionDelegate> delegate) {
        return initWithDelegate(std::move(delegate));
    }
    // Takes the communicator from the caller in place of the shared one. The delegate is held
    // weakly here too, so the caller has to keep it alive.
    static std::shared_ptr<DVTTransaction> initWithCardReaderCommunicatorDelegate(
        std::shared_ptr<DVTCardReaderCommunicator> communicator,
        std::weak_ptr<DVTTransactionDelegate> delegate);
    // A deferred transaction rebuilt from its archive, waiting for the process option, with no reader.
    // The archive holds no API key or account token: they come from DVTCredentials::currentCredentials()
    // (or the credentials given), and without set-up credentials nothing is returned. Nothing is
    // returned for no data or data that is not a valid archive; nothing is reported then.
    static std::shared_ptr<DVTTransaction> resumeDeferredTransactionDelegate(
        const std::optional<vplatform::Bytes>& data, std::weak_ptr<DVTTransactionDelegate> delegate);
    static std::shared_ptr<DVTTransaction> resumeDeferredTransactionDelegateCredentials(
        const std::optional<vplatform::Bytes>& data, std::weak_ptr<DVTTransactionDelegate> delegate,
        std::shared_ptr<DVTCredentials> credentials);
    // The restored fields of an archive; see DVTTransactionFactory.
    struct DeferredFields {
        // Stays 0 unless the archive supplies a state, just as the optionals and pointers below
        // stay empty when nothing is restored into them.
        std::int64_t state = 0;
        std::optional<std::string> uuid;
        std::optional<vplatform::SystemTimePoint> createdAt;
        std::int64_t transactionType = 0;
        std::shared_ptr<DVTParameters> parameters;
        // Carried apart from parameters, because the transaction holds the two sets in separate
        // members and they may differ at the moment of deferral.
        std::shared_ptr<DVTParameters> pendingParameters;
        std::shared_ptr<DVTCardInfo> cardInfo;
        std::shared_ptr<DVTCardInfo> tempCardInfo;
        vplatform::Value auditTrail;
        std::optional<vplatform::Error> error;
    };
    // Takes the fields by value, so a caller that has finished with them can move them in. No
    // communicator is passed, which fits a resumed transaction having no reader.
    static std::shared_ptr<DVTTransaction> initWithDeferredDictionaryDelegate(
        DeferredFields fields, std::weak_ptr<DVTTransactionDelegate> delegate);

    ~DVTTransaction() override;
    // A copy would carry the same uuid and the same session ownership flag, leaving two objects
    // that both act for one payment and one reader session.
    DVTTransaction(const DVTTransaction&) = delete;
    DVTTransaction& operator=(const DVTTransaction&) = delete;

    // ---- Public operations -------------------------------------------------------------------------
    void scanBluetoothCardReaders();
    void selectCardReaderInfoCardReaderModel(std::shared_ptr<DVTCardReaderInfo> info, std::int64_t model);
    void beginSaleWithTransactionParameters(std::shared_ptr<DVTTransactionParameters> parameters);
    void beginAuthorizationWithTransactionParameters(std::shared_ptr<DVTTransactionParameters> parameters);
    void beginTokenizingWithParameters(std::shared_ptr<DVTTokenizationParameters> parameters);
    // The transaction is the view's delegate and also keeps a shared pointer to it in
    // keyedEntryView_, so the view can outlive the caller's own pointer.
    std::shared_ptr<DVTKeyedEntryView> keyedEntryViewWithZipEnabled(bool zipEnabled);
    // Takes no argument: the card data is what the keyed entry view has already reported to this
    // transaction, so the view has to deliver it first.
    void useKeyedCardInfo();
    // Answers transactionDidRequestCardAidSelection. The optional lets the app answer without
    // naming an AID.
    void selectCardAid(const std::optional<DVTCardAID>& aid);
    // Answers the process option request. It is also the next step for a resumed deferred
    // transaction, which starts out waiting for this choice.
    void selectProcessOption(std::int64_t option);
    // PNG bytes, or nothing.
    void attachSignature(std::optional<vplatform::Bytes> image);
    // The transaction has no field for this value; the reachability() getter reads it from the
    // communicator.
    void updateReachability(std::int64_t reachability);
    // Changes the pending amount (when above zero) and metadata (when a dictionary) before processing.
    void privateFunctionOneWithParameter2(const std::optional<DVTAmount>& amount,
                                          const vplatform::Value& metadata);

    // ---- Fields ----------------------------------------------------------------------------------
    std::weak_ptr<DVTTransactionDelegate> delegate() const { return delegate_; }
    // Stores a weak reference only, so an app object that is released stops being reachable here
    // without having to unregister.
    void setDelegate(std::weak_ptr<DVTTransactionDelegate> delegate) { delegate_ = std::move(delegate); }
    const std::string& uuid() const { return uuid_; }
    // The app-facing state, read atomically, so this getter can be called from another thread. The
    // neighbouring getters read plain members and give no such guarantee.
    std::int64_t publicState() const { return publicState_.load(); }
    // Asks the state manager and gives 0 when there is none. These values are numbered separately
    // from publicState(), so do not compare the two.
    std::int64_t internalState() const { return stateManager_ ? stateManager_->state() : 0; }
    const std::shared_ptr<DVTCardReaderCommunicator>& cardReaderCommunicator() const { return communicator_; }
    const std::vector<std::int64_t>& cardInputMethodArray() const { return cardInputMethodArray_; }
    const std::shared_ptr<DVTParameters>& parameters() const { return parameters_; }
    // Changes to amount or metadata made before processing apply to this set, so it can differ
    // from parameters().
    const std::shared_ptr<DVTParameters>& pendingParameters() const { return pendingParameters_; }
    const std::shared_ptr<DVTCardInfo>& tempCardInfo() const { return tempCardInfo_; }
    const std::optional<vplatform::Bytes>& signatureImage() const { return signatureImage_; }
    const vplatform::Value& auditTrail() const { return auditTrail_; }
    // Replaces the whole trail instead of adding to it. To append, read the current value, extend
    // it and set it back.
    void setAuditTrail(vplatform::Value trail) { auditTrail_ = std::move(trail); }
    const std::shared_ptr<DVTCardReaderInfo>& connectedCardReaderInfo() const {
        return connectedCardReaderInfo_;
    }
    const std::shared_ptr<DVTKeyedEntryView>& keyedEntryView() const { return keyedEntryView_; }
    const vplatform::Value& keyedCardDictionary() const { return keyedCardDictionary_; }
    const std::optional<std::string>& confirmationTlv() const { return confirmationTlv_; }
    const std::optional<std::string>& reversalTlv() const { return reversalTlv_; }
    // Empty means no processed amount is known, which is different from an amount of zero.
    const std::optional<DVTAmount>& processedAmount() const { return processedAmount_; }
    std::int64_t cvm() const { return cvm_; }
    // Gives 0 when there is no communicator, as for a resumed transaction, so a 0 read here need
    // not be a value that was reported.
    std::int64_t reachability() const { return communicator_ ? communicator_->reachability() : 0; }
    std::string description() const override;

    // ---- What records and the server client read -------------------------------------------------
    std::optional<std::string> chargeId() const override { return chargeId_; }
    // parameters_ is held through the common DVTParameters type; this and the next getter offer it
    // as the payment or the tokenization kind. Use transactionType() to tell which applies, and
    // check the pointer before use.
    std::shared_ptr<DVTTransactionParameters> transactionParameters() const override;
    std::shared_ptr<DVTTokenizationParameters> tokenizationParameters() const override;
    std::shared_ptr<DVTCardInfo> cardInfo() const override { return cardInfo_; }
    // The optional returned here holds a value even when uuid_ is an empty string, so test the
    // content as well as has_value().
    std::optional<std::string> uuidString() const override { return uuid_; }
    std::int64_t transactionType() const override { return transactionType_; }
    std::optional<vplatform::SystemTimePoint> createdAt() const override { return createdAt_; }
    std::int64_t result() const override { return result_; }
    // The error kept with the transaction for its records. It is separate from the error argument
    // of a state callback, which may only report a refused request.
    std::optional<vplatform::Error> error() const override { return error_; }
    std::optional<std::string> cardToken() const override { return cardToken_; }
    std::optional<std::string> declineMessage() const override { return declineMessage_; }
    std::optional<vplatform::SystemTimePoint> transactedAt() const override { return transactedAt_; }
    std::optional<std::string> referenceId() const override { return referenceId_; }

    // ---- Collaborators' reports ------------------------------------------------------------------
    // Notes whether the session became this transaction's, so that only its owner closes it.
    void didResolveSessionRequestWithResult(std::uint64_t result,
                                            const std::optional<vplatform::Error>& error) override;
    void didUpdateAvailableCardInputMethods(const std::vector<std::int64_t>& methods) override;
    void didUpdateAvailableCardReaders(
        const std::vector<std::shared_ptr<DVTCardReaderInfo>>& readers) override;
    // The code is an internal one. publicEventForReaderEventCode translates it for the app, and a
    // code without a public counterpart is not passed on.
    void didReceiveCardReaderEvent(std::int64_t code, const std::shared_ptr<DVTCardReaderInfo>& reader,
                                   const std::optional<DVTReaderEventData>& data) override;
    void didExtractCardInfo(const std::shared_ptr<DVTCardInfo>& cardInfo) override;
    void didRequestCardAidSelection(const std::vector<DVTCardAID>& aids) override;
    // The TLV is kept in confirmationTlv_, apart from the reversal data, so the two can be read
    // independently afterwards.
    void didRequestConfirmationWithTLV(const std::string& tlv) override;
    void didRequestReversalWithTLV(const std::string& tlv) override;
    // The reader's verdict on the card, which can come after the server has already answered, so
    // an earlier approval is not necessarily the end of the payment.
    void didRequestFinishWithResult(std::int64_t result,
                                    const std::optional<vplatform::Error>& error) override;
    // The manager's answer to a reported event. The event result separates three outcomes,
    // matching the private handlers for an invalid event, a valid event without a change, and a
    // state change.
    void transactionStateManagerDidFinishReportingEventEventResultState(DVTTransactionStateManager& manager,
                                                                        std::int64_t event,
                                                                        std::int64_t eventResult,
                                                                        std::int64_t state) override;
    void didReceiveKeyedEntryEventCardDictionary(std::int64_t event,
                                                 const vplatform::Value& cardDictionary) override;
    // Last step of the message path: reportMessages hands events to the message manager, which
    // comes back here with the message to display.
    void messageManagerDidRequestDisplayMessage(DVTTransactionMessageManager& manager,
                                                std::shared_ptr<DVTMessage> message) override;
    // Answers for the transaction as a listener of its own collaborators. It is unrelated to the
    // app delegate's respondsTo, which is asked before an optional app callback.
    bool respondsTo(std::string_view selector) const override;

    // The public reader event for an internal reader-event code; nothing for codes not passed on.
    static std::optional<std::int64_t> publicEventForReaderEventCode(std::int64_t code);

  private:
    // Tag for the constructor below. The constructor has to be public for std::make_shared to
    // reach it, while the private tag cannot be named outside the class.
    struct Private {};

  public:
    explicit DVTTransaction(Private);

  private:
    // Accepts the common parameter type plus a type code, so sale, authorization and tokenization
    // can share one path despite their different parameter classes.
    void begin(std::int64_t type, std::shared_ptr<DVTParameters> parameters);
    void reportEvent(std::int64_t event);
    void invalidEvent(std::int64_t event);
    void validNoChangeForEvent(std::int64_t event);
    void stateChangeWithEvent(std::int64_t state, std::int64_t event);
    // Despite its name, the argument is a public state; the internal state belongs to the state
    // manager.
    void updateInternalState(std::int64_t publicState);

    void didUpdateToPendingCardInput();
    void didUpdateToPendingProcessOption();
    void didUpdateToPendingProcessOptionQuickChip();
    void didUpdateToProcessing();
    void didUpdateToConfirming();
    void didUpdateToPendingCvm();
    void didUpdateToCompletedApproved();
    void didUpdateToCompletedDeclined();
    void didUpdateToCompletedErrored();
    void didUpdateToCompletedAborted();
    void didUpdateToDeferred();

    void attachCardInfo(const std::shared_ptr<DVTCardInfo>& cardInfo);
    // Response and error are separate, so check the error before relying on the content of the
    // response.
    void serverAnswered(vplatform::Value response, std::optional<vplatform::Error> error);
    void processFinished();
    void updateTransactionParams();
    void attachCvm();
    void reverseTransaction();
    void finishTransaction();
    void rearmReader();
    // May yield a null pointer, for instance when no parameters have been set, so check it before
    // use.
    std::shared_ptr<DVTCredentials> parameterCredentials() const;
    // The events are passed as a list so that several can be weighed together. The default data is
    // a temporary that ends with the call, so copy it if it must be kept.
    void reportMessages(std::vector<std::int64_t> events, const DVTMessageData& data = {});

    // Delivery on the main thread.
    void deliver(std::function<void(DVTTransaction&, DVTTransactionDelegate&)> call,
                 std::string_view optionalSelector = {});
    // Takes only the error, since the state to report comes from the transaction itself. Update
    // publicState_ before calling, or the app is told the old state.
    void callTransactionDidUpdateStateWithError(const std::optional<vplatform::Error>& error);
    void callTransactionDidFinishWithHistoricalTransaction(std::shared_ptr<DVTHistoricalTransaction> record);
    void reportError(long code, std::string message);

    // Weak, because the app object that owns the transaction is often its delegate too, and a
    // strong pointer would then keep both alive forever. Lock it for each use and expect null.
    std::weak_ptr<DVTTransactionDelegate> delegate_;
    std::string uuid_;
    std::optional<vplatform::SystemTimePoint> createdAt_;
    // Atomic because delegate calls run on the main thread while events may arrive on another.
    std::atomic<std::int64_t> publicState_{0};
    std::unique_ptr<DVTTransactionStateManager> stateManager_;
    // Null for a resumed transaction, so check it before any reader work.
    std::shared_ptr<DVTCardReaderCommunicator> communicator_;
    std::vector<std::int64_t> cardInputMethodArray_;
    std::int64_t transactionType_ = DVTTransactionTypeUnknown;
    std::shared_ptr<DVTParameters> parameters_;
    std::shared_ptr<DVTParameters> pendingParameters_;
    // Card data held apart from cardInfo_, which is the card that records and the server client
    // see through cardInfo().
    std::shared_ptr<DVTCardInfo> tempCardInfo_;
    std::shared_ptr<DVTCardInfo> cardInfo_;
    std::optional<vplatform::Bytes> signatureImage_;
    vplatform::Value auditTrail_;
    std::shared_ptr<DVTCardReaderInfo> connectedCardReaderInfo_;
    std::shared_ptr<DVTKeyedEntryView> keyedEntryView_;
    vplatform::Value keyedCardDictionary_;
    std::unique_ptr<DVTTransactionMessageManager> messageManager_;
    std::int64_t result_ = DVTTransactionResultUnknown;
    std::optional<vplatform::Error> error_;
    std::optional<vplatform::SystemTimePoint> transactedAt_;
    std::optional<std::string> confirmationTlv_;
    std::optional<std::string> reversalTlv_;
    std::optional<std::string> chargeId_;
    std::optional<std::string> declineMessage_;
    std::optional<DVTAmount> processedAmount_;
    std::int64_t cvm_ = DVTCvmUnknown;
    std::optional<std::string> referenceId_;
    std::optional<std::string> cardToken_;
    // Remembers that a reversal has gone out, so that a second trigger for the same payment does
    // not send another.
    bool reversalSent_ = false;
    // Marks the case where the server approved but the card then refused, which must not be
    // treated as a plain decline because the server side already holds an approval.
    bool cardDeclinedAfterApproval_ = false;
    // Keeps the completion callback to a single delivery, even if more than one path reaches the
    // end.
    bool completionDelivered_ = false;
    // Starts false, so a transaction that was refused a session leaves the session of another
    // owner open.
    bool ownsSession_ = false;
};

}  // namespace draviton
