#pragma once

// One class-level operation per Draviton server call. Every completion runs on the main queue; an
// absent completion means nothing is called. Ids and keys are percent-encoded into their URL part.
// A follow-up for a transaction without a charge id, or a card request without sealed card data, is
// refused before anything is sent.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "draviton/common/dvt_amount.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/core/dvt_network_interface.h"
#include "draviton/core/dvt_server_transaction.h"
#include "platform/core/bytes.h"
#include "platform/core/error.h"
#include "platform/core/value.h"

namespace draviton {

class DVTNetworkManager {
  public:
    using Transaction = std::shared_ptr<const DVTServerTransaction>;
    using ReplyCompletion = DVTNetworkInterface::ReplyCompletion;
    using StatusCompletion = std::function<void(std::int64_t status, vplatform::Value reply,
                                                std::optional<vplatform::Error> error)>;

    // (true, merchant data) when the reply holds any merchant data; otherwise (false, {}, 1220), the
    // 1220 carrying the request's own error, when it failed, as its underlying error (underlyingErrorOf):
    // a server that could not be reached shows there as the transport's error.
    static void refreshCredentialsWithCompletion(const DVTCredentials& credentials,
                                                 DVTCredentialsNetworkInterface::Completion completion);
    // Sale to "charges", authorization to "authorize", tokenization through tokenizeTransaction; any
    // other type sends nothing and never completes.
    static void processTransactionWithCompletion(Transaction transaction, ReplyCompletion completion);
    static void confirmTransactionConfirmationTLVWithCompletion(Transaction transaction,
                                                                const std::string& tlv,
                                                                ReplyCompletion completion);
    // The outcome is only logged.
    static void reverseTransactionReversalTLV(Transaction transaction, const std::string& tlv);
    static void voidTransactionWithCompletion(Transaction transaction,
                                              DVTNetworkInterface::FlagCompletion completion);
    static void captureAmountForTransactionWithCompletion(const std::optional<DVTAmount>& amount,
                                                          Transaction transaction,
                                                          DVTNetworkInterface::AmountCompletion completion);
    static void refundAmountForTransactionWithCompletion(const std::optional<DVTAmount>& amount,
                                                         Transaction transaction,
                                                         DVTNetworkInterface::RecordCompletion completion);
    // Posts the card's V2 payload, then polls the token's status until it leaves Pending.
    static void tokenizeTransactionWithCompletion(Transaction transaction, ReplyCompletion completion);
    static void queryTokenizingStatusAtWithTransactionCompletion(const std::string& statusUrl,
                                                                 Transaction transaction,
                                                                 StatusCompletion completion);
    static void continuouslyQueryTokenizingStatusAtWithTransactionUntilResolvedWithCompletion(
        const std::string& statusUrl, Transaction transaction, ReplyCompletion completion);
    static void transactionForChargeIdCredentialsWithCompletion(
        const std::optional<std::string>& chargeId, const std::shared_ptr<DVTCredentials>& credentials,
        ReplyCompletion completion);
    // PNG bytes; sent only with a charge id and credentials. The outcome is only logged.
    static void uploadSignatureImageForTransaction(const vplatform::Bytes& png, Transaction transaction);

    // The object that answers for the class operations: the records' default network interface and
    // the credentials' default loader.
    static std::shared_ptr<DVTNetworkInterface> sharedInterface();
    // Makes sharedInterface() the loader of credentials made without one.
    static void installAsDefaultCredentialsInterface();
};

}  // namespace draviton
