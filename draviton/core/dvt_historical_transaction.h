/*
 * Declares the transaction record and the abstract outcome it can be built from. Static factories
 * create records from a server answer, a live outcome, a refund answer or an archive, and the
 * instance methods then send requests through the interface the record holds. The record also
 * implements DVTServerTransaction, so it can hand itself to that interface as the transaction to
 * act on. Result and transaction type are more than data: they decide which operations are refused
 * without a request.
 */
#pragma once

// A finished transaction: what the app receives when a transaction completes, what it can fetch
// again by charge id, and the handle through which it voids, captures or refunds. Completions run
// on the queue the network interface answers on (the main queue for DVTNetworkManager).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "draviton/common/dvt_card_reader_info.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/common/dvt_transaction_enums.h"
#include "draviton/core/dvt_card_info.h"
#include "draviton/core/dvt_factory.h"
#include "draviton/core/dvt_network_interface.h"
#include "draviton/core/dvt_server_transaction.h"
#include "draviton/core/dvt_transaction_parameters.h"
#include "libinfo/draviton_export.h"
#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/runtime/clock.h"

namespace draviton {

// What a completed-transaction record copies from a live transaction when it is built from it.
class DRAVITON_EXPORT DVTTransactionOutcome : public DVTServerTransaction {
  public:
    // These getters add what DVTServerTransaction does not offer. initWithTransaction reads each
    // of them once, so later changes in the live transaction do not reach the record's plain
    // fields.
    virtual std::optional<vplatform::SystemTimePoint> createdAt() const = 0;
    virtual std::int64_t result() const = 0;
    virtual std::optional<vplatform::Error> error() const = 0;
    virtual std::optional<std::string> cardToken() const = 0;
    virtual std::optional<std::string> declineMessage() const = 0;
    virtual std::optional<vplatform::SystemTimePoint> transactedAt() const = 0;
    virtual std::optional<std::string> referenceId() const = 0;
};

// Must be owned by a std::shared_ptr before refresh, void, capture or refund is called, since
// these use shared_from_this; the factories return it that way. The fields have no lock, and
// completions write to them, so use a record on the queue its completions run on.
class DRAVITON_EXPORT DVTHistoricalTransaction final
    : public DVTServerTransaction,
      public std::enable_shared_from_this<DVTHistoricalTransaction> {
  public:
    using RecordCompletion = std::function<void(std::shared_ptr<DVTHistoricalTransaction> record,
                                                std::optional<vplatform::Error> error)>;
    using FlagCompletion = std::function<void(bool success, std::optional<vplatform::Error> error)>;

    // Starts with unknown result and type and the shared network interface.
    DVTHistoricalTransaction();

    // Fetches the server's record of a charge; the completion is required.
    static void retrieveFromChargeIdCredentialsCompletion(const std::optional<std::string>& chargeId,
                                                          std::shared_ptr<DVTCredentials> credentials,
                                                          RecordCompletion completion);
    // The same fetch over a given interface, which the resulting record keeps for its later
    // requests. On failure the completion gets a null record.
    static void retrieveFromChargeIdCredentialsNetworkInterfaceCompletion(
        const std::optional<std::string>& chargeId, std::shared_ptr<DVTCredentials> credentials,
        std::shared_ptr<DVTNetworkInterface> networkInterface, RecordCompletion completion);
    // Sets interface and credentials first and then applies the response as a refresh would.
    static std::shared_ptr<DVTHistoricalTransaction> initWithTransactionResponseCredentialsNetworkInterface(
        const vplatform::Value& response, std::shared_ptr<DVTCredentials> credentials,
        std::shared_ptr<DVTNetworkInterface> networkInterface);
    // The record of a live transaction's outcome, over the server client; reader information,
    // credentials and signature URL stay empty.
    static std::shared_ptr<DVTHistoricalTransaction> initWithTransaction(
        const DVTTransactionOutcome& transaction);
    // The common base for records that do not come from a version-2 answer; the other fields keep
    // their initial values.
    static std::shared_ptr<DVTHistoricalTransaction>
    historicalTransactionWithClientUuidCreatedAtTransactionTypeTransactionParameters(
        std::optional<std::string> uuid, std::optional<vplatform::SystemTimePoint> createdAt,
        std::int64_t transactionType, std::shared_ptr<DVTTransactionParameters> transactionParameters);
    // The record of a refund from the server's answer to it.
    static std::shared_ptr<DVTHistoricalTransaction>
    historicalTransactionFromRefundResponseClientUuidCreatedAtTransactionParameters(
        const vplatform::Value& response, std::optional<std::string> clientUuid,
        std::optional<vplatform::SystemTimePoint> createdAt,
        const std::shared_ptr<DVTTransactionParameters>& refundedParameters);

    // Applies a version-2 transaction dictionary.
    void updateWithTransactionResponse(const vplatform::Value& response);

    // The completion is required.
    void refreshWithCompletion(FlagCompletion completion);
    // On success only the result changes, to voided. A record already voided is refused without a
    // request.
    void voidTransactionWithCompletion(FlagCompletion completion = {});
    // Accepts authorizations and unknown types that are not voided, and refreshes the record
    // before reporting success. An empty amount is passed to the interface as it is.
    void captureTransactionWithAmountCompletion(const std::optional<DVTAmount>& amount,
                                                FlagCompletion completion = {});
    // Accepts sales and unknown types. The refund arrives as a separate record, and this one is
    // left as it was.
    void refundTransactionWithAmountCompletion(const std::optional<DVTAmount>& amount,
                                               RecordCompletion completion = {});

    // ---- DVTServerTransaction ------------------------------------------------------------------
    std::optional<std::string> chargeId() const override { return chargeId_; }
    // Hands out the record's own object, so changes made through the pointer show in the record
    // until the next update replaces the parameters.
    std::shared_ptr<DVTTransactionParameters> transactionParameters() const override {
        return transactionParameters_;
    }
    std::shared_ptr<DVTCardInfo> cardInfo() const override { return cardInfo_; }
    // Returns a copy, as the interface requires, while uuid() below returns a reference that is
    // valid only as long as the record.
    std::optional<std::string> uuidString() const override { return uuid_; }
    std::int64_t transactionType() const override { return transactionType_; }

    // ---- Fields ----------------------------------------------------------------------------------
    const std::optional<std::string>& uuid() const { return uuid_; }
    // The setters only assign: they check nothing, notify nobody and do not adjust related fields.
    void setUuid(std::optional<std::string> v) { uuid_ = std::move(v); }
    const std::optional<vplatform::SystemTimePoint>& createdAt() const { return createdAt_; }
    void setCreatedAt(std::optional<vplatform::SystemTimePoint> v) { createdAt_ = v; }
    std::int64_t result() const { return result_; }
    // Affects later calls: with the voided result, void and capture are refused locally.
    void setResult(std::int64_t v) { result_ = v; }
    const std::optional<std::string>& declineMessage() const { return declineMessage_; }
    void setDeclineMessage(std::optional<std::string> v) { declineMessage_ = std::move(v); }
    const std::optional<vplatform::Error>& error() const { return error_; }
    void setError(std::optional<vplatform::Error> v) { error_ = std::move(v); }
    const std::optional<std::string>& signatureUrl() const { return signatureUrl_; }
    void setSignatureUrl(std::optional<std::string> v) { signatureUrl_ = std::move(v); }
    const std::shared_ptr<DVTCardReaderInfo>& cardReaderInfo() const { return cardReaderInfo_; }
    void setCardReaderInfo(std::shared_ptr<DVTCardReaderInfo> v) { cardReaderInfo_ = std::move(v); }
    void setCardInfo(std::shared_ptr<DVTCardInfo> v) { cardInfo_ = std::move(v); }
    const std::optional<std::string>& cardToken() const { return cardToken_; }
    void setCardToken(std::optional<std::string> v) { cardToken_ = std::move(v); }
    const std::optional<vplatform::SystemTimePoint>& transactedAt() const { return transactedAt_; }
    void setTransactedAt(std::optional<vplatform::SystemTimePoint> v) { transactedAt_ = v; }
    // The next refresh asks the server for this id, so a changed id makes the record take on
    // another charge's data.
    void setChargeId(std::optional<std::string> v) { chargeId_ = std::move(v); }
    const std::optional<std::string>& referenceId() const { return referenceId_; }
    void setReferenceId(std::optional<std::string> v) { referenceId_ = std::move(v); }
    // Has no setter: the value comes from a server answer or an archive.
    std::int64_t apiTransactionState() const { return apiTransactionState_; }
    void setTransactionParameters(std::shared_ptr<DVTTransactionParameters> v) {
        transactionParameters_ = std::move(v);
    }
    // Capture and refund test this value before they send anything.
    void setTransactionType(std::int64_t v) { transactionType_ = v; }
    const std::shared_ptr<DVTNetworkInterface>& networkInterface() const { return networkInterface_; }
    // Must not be null when an operation starts, as the operations call through it without a test.
    void setNetworkInterface(std::shared_ptr<DVTNetworkInterface> v) { networkInterface_ = std::move(v); }
    // The record's own credentials, else those of its parameters.
    std::shared_ptr<DVTCredentials> credentials() const;
    // These take precedence over the credentials in the parameters, and the next update also puts
    // them into the new parameters.
    void setCredentials(std::shared_ptr<DVTCredentials> v) { credentials_ = std::move(v); }

    // Copies every field but the server state and the credentials.
    std::shared_ptr<DVTHistoricalTransaction> copy() const;
    // Result, type, decline message, error, reader, card, token, times, reference, parameters and
    // signature URL; not uuid, creation time, charge id, server state, credentials or interface.
    bool isEqual(const DVTHistoricalTransaction* other) const;
    std::string description() const;

    // Archived form (keys in draviton/common/ARCHIVE.md): credentials are not kept.
    vplatform::Value encode() const;
    // Returns null when the value is not an object. The decoded record works over the shared
    // interface and has no credentials of its own.
    static std::shared_ptr<DVTHistoricalTransaction> decode(const vplatform::Value& object);

  private:
    // Pass null for operations without an amount; a pointer to an empty optional logs the amount
    // as None.
    void logOperation(const char* operation, const std::optional<DVTAmount>* amount) const;

    std::optional<std::string> uuid_;
    // For fetched records this is the local time at which the last answer was applied.
    std::optional<vplatform::SystemTimePoint> createdAt_;
    std::int64_t result_ = DVTTransactionResultUnknown;
    // After a server update, set only if the result is declined.
    std::optional<std::string> declineMessage_;
    // Cleared by a server update; request failures go to the completion and are not stored here.
    std::optional<vplatform::Error> error_;
    // No server answer fills this, and an update clears it; it comes from the setter, an archive
    // or a copy.
    std::optional<std::string> signatureUrl_;
    std::shared_ptr<DVTCardReaderInfo> cardReaderInfo_;
    std::shared_ptr<DVTCardInfo> cardInfo_;
    // Cleared by each server update, so read the token of a live outcome before refreshing.
    std::optional<std::string> cardToken_;
    std::optional<vplatform::SystemTimePoint> transactedAt_;
    // The key for refreshing. In a refund record it holds the token of the last refund entry.
    std::optional<std::string> chargeId_;
    std::optional<std::string> referenceId_;
    std::int64_t apiTransactionState_ = DVTApiTransactionStateUnknown;
    // May be null until parameters are supplied or a server answer is applied.
    std::shared_ptr<DVTTransactionParameters> transactionParameters_;
    std::int64_t transactionType_ = DVTTransactionTypeUnknown;
    // Neither archived nor compared; a copy shares it.
    std::shared_ptr<DVTNetworkInterface> networkInterface_;
    // Null unless the record was built with credentials or they were set later; credentials()
    // covers the fallback.
    std::shared_ptr<DVTCredentials> credentials_;
};

}  // namespace draviton
