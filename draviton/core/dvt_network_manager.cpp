/*
 * Turns Draviton operations into a URL, a payload and a request through DVTNetworkTools, then
 * reshapes the reply for the caller's completion. Charges and their follow-ups build on the V1
 * base, while tokenizing, lookup and signatures use the V2 base with the API key and account token
 * passed beside the URL. Charges, voids, captures and refunds announce a Leaving gateway step
 * before sending and, once the outcome is known, an Answered step before the completion runs.
 * Tokenizing is a chain of requests that polls until the state settles. The class keeps no request
 * state: reply lambdas own what they need later.
 */
#include "draviton/core/dvt_network_manager.h"

#include <initializer_list>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/common/dvt_enum_to_string.h"
#include "draviton/common/dvt_error.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/common/dvt_transaction_enums.h"
#include "draviton/core/dvt_factory.h"
#include "draviton/core/dvt_historical_transaction.h"
#include "draviton/core/dvt_network_tools.h"
#include "draviton/core/dvt_payload_generator.h"
#include "platform/net/http_message.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/gateway_steps.h"

namespace draviton {

using vplatform::Value;
using Transaction = DVTNetworkManager::Transaction;

namespace {

// Encode one path or query part at a time, before the parts are joined. An id such as "a/b" then
// stays one segment as "a%2Fb", whereas encoding a joined URL would escape its own separators.
std::string segment(std::string_view text) { return vplatform::percentEncodeComponent(text); }

// Null when the transaction has no parameters, so callers check the result before using it.
std::shared_ptr<DVTCredentials> credentialsOf(const DVTServerTransaction& transaction) {
    const auto parameters = transaction.transactionParameters();
    return parameters ? parameters->credentials() : nullptr;
}

// Tokenizing reads its credentials from the tokenization parameters, which are separate from the
// transaction parameters above. Swapping the two helpers would pick the base URL and keys from the
// wrong set.
std::shared_ptr<DVTCredentials> tokenizationCredentialsOf(const DVTServerTransaction& transaction) {
    const auto parameters = transaction.tokenizationParameters();
    return parameters ? parameters->credentials() : nullptr;
}

// A transaction without credentials gets the production V1 base. The other environments are
// reached only through the credentials' own base URL.
std::string v1Base(const DVTServerTransaction& transaction) {
    const auto credentials = credentialsOf(transaction);
    return credentials ? credentials->baseUrl() : kBaseUrlV1Production();
}

// ".../charges/<id>/<action>", or nothing when there is no charge id to put there.
std::optional<std::string> chargeUrl(const DVTServerTransaction& transaction, const char* action) {
    // An empty id counts as missing, because it would leave an empty segment between two slashes.
    // Callers treat nullopt as the sign to refuse the request.
    const auto id = transaction.chargeId();
    if (!id || id->empty()) return std::nullopt;
    return v1Base(transaction) + "/" + kURLComponentCharges + "/" + segment(*id) + "/" + action;
}

vplatform::Error missingChargeId() {
    return dvtError(kErrorCodeMissingChargeId, "Transaction has no charge id");
}

// Completions are always asynchronous on the main queue, also when nothing was sent.
void later(std::function<void()> work) { vplatform::MainQueue::shared()->post(std::move(work)); }

// This is also the stem of the status URL, to which tokenizeTransactionWithCompletion appends the
// token id. The temporary shared_ptr lives until the full expression ends, so the raw pointer
// stays valid during the call; it is null when there are no credentials.
std::string tokenizeUrl(const DVTServerTransaction& transaction) {
    return v2BaseUrlForCredentials(tokenizationCredentialsOf(transaction).get()) + "/" +
           kURLComponentTokenize;
}

// The class operations are static and cannot override virtual methods, so this object forwards to
// them. It joins both interfaces and has no fields, which lets one instance serve records and
// credentials alike.
class NetworkManagerInterface final : public DVTNetworkInterface, public DVTCredentialsNetworkInterface {
  public:
    void transactionForChargeIdCredentialsWithCompletion(const std::optional<std::string>& chargeId,
                                                         const std::shared_ptr<DVTCredentials>& credentials,
                                                         ReplyCompletion completion) override {
        DVTNetworkManager::transactionForChargeIdCredentialsWithCompletion(chargeId, credentials,
                                                                           std::move(completion));
    }
    void voidTransactionWithCompletion(Transaction transaction, FlagCompletion completion) override {
        DVTNetworkManager::voidTransactionWithCompletion(std::move(transaction), std::move(completion));
    }
    void captureAmountForTransactionWithCompletion(const std::optional<DVTAmount>& amount,
                                                   Transaction transaction,
                                                   AmountCompletion completion) override {
        DVTNetworkManager::captureAmountForTransactionWithCompletion(amount, std::move(transaction),
                                                                     std::move(completion));
    }
    void refundAmountForTransactionWithCompletion(const std::optional<DVTAmount>& amount,
                                                  Transaction transaction,
                                                  RecordCompletion completion) override {
        DVTNetworkManager::refundAmountForTransactionWithCompletion(amount, std::move(transaction),
                                                                    std::move(completion));
    }
    void refreshCredentialsWithCompletion(const DVTCredentials& credentials,
                                          DVTCredentialsNetworkInterface::Completion completion) override {
        DVTNetworkManager::refreshCredentialsWithCompletion(credentials, std::move(completion));
    }
};

// The function-local static is built on first use, so it is ready even when kInstalled asks for it
// during static initialization. The shared_ptr is allocated and not deleted, which keeps the
// object alive through static destruction for callers that still hold or request it at exit.
std::shared_ptr<NetworkManagerInterface> sharedManagerInterface() {
    static const auto& shared =
        *new std::shared_ptr<NetworkManagerInterface>(std::make_shared<NetworkManagerInterface>());
    return shared;
}

// Every credentials object made without a loader gets the server client.
const bool kInstalled = [] {
    // The lambda runs for its side effect while this file's statics are initialized; the bool
    // merely gives the initializer something to set. It must stay below sharedManagerInterface,
    // which it reaches through the install call.
    DVTNetworkManager::installAsDefaultCredentialsInterface();
    return true;
}();

// A void, capture or refund of a charge is noted before it leaves and when the service answered, named by
// the charge it acts on, so that a host's journal can find it again after a kill. False: it could not be
// noted, and must not leave.
bool noteFollowUp(vplatform::GatewayStep::Kind kind, const char* operation, const std::string& chargeId,
                  Value facts) {
    // The Leaving and Answered steps of one follow-up carry the same operation and charge id, and
    // that pair ties them together. The steps of a new charge, announced in
    // processTransactionWithCompletion, set neither field because no charge id exists when they
    // begin.
    vplatform::GatewayStep step{kind, "draviton", std::move(facts)};
    step.operation = operation;
    step.of = chargeId;
    // Callers act on this result for Leaving, where the request can still be held back. For
    // Answered they ignore it: the server has already acted, and the completion must still hear
    // the outcome.
    return vplatform::announceGatewayStep(step);
}

// Used only where the request was held back, so a caller that gets this error knows this call did
// not change the charge.
vplatform::Error notNoted() {
    return dvtError(kErrorCodeGeneral, "The request could not be noted before it left");
}

// Static storage lets the reply lambda log this name without capturing it, long after the method
// has returned.
constexpr std::string_view kReverseOp = "+[DVTNetworkManager reverseTransaction:reversalTLV:]";

constexpr std::string_view kUploadOp = "+[DVTNetworkManager uploadSignatureImage:forTransaction:]";

}  // namespace

std::shared_ptr<DVTNetworkInterface> DVTNetworkManager::sharedInterface() { return sharedManagerInterface(); }

void DVTNetworkManager::installAsDefaultCredentialsInterface() {
    DVTCredentials::setDefaultNetworkInterface(sharedManagerInterface());
}

// The credentials are read while the request is built and are not captured, so they need not
// outlive this call. The merchant data goes to the completion; nothing is written back into the
// credentials here.
void DVTNetworkManager::refreshCredentialsWithCompletion(
    const DVTCredentials& credentials, DVTCredentialsNetworkInterface::Completion completion) {
    dvtLog({"+[DVTNetworkManager refreshCredentials:withCompletion:]"});
    // A missing token or key becomes an empty string and the request still goes out, so the reply
    // decides the outcome. Both values are encoded separately, since one sits in the path and the
    // other in the query.
    const std::string url = credentials.baseUrl() + "/" + kURLComponentMerchantAccount + "/" +
                            segment(credentials.accountToken().value_or("")) +
                            "/info?key=" + segment(credentials.apiKey().value_or(""));
    // The account token (the merchant's passkey) stands in the path, where no field name marks it.
    std::vector<std::string> secrets;
    if (const auto token = credentials.accountToken()) secrets.push_back(*token);
    if (const auto key = credentials.apiKey()) secrets.push_back(*key);
    DVTNetworkTools::processRequestWithActionPayloadToUrlCompletion(
        kRequestMethodGET, Value(), url,
        [completion = std::move(completion)](bool, Value reply, auto error) {
            // The extracted data alone decides success; the request's own flag is ignored.
            // Non-empty data completes with true even if an error came along, and an error-free
            // reply without merchant data gives the invalid-credentials error with no underlying
            // one.
            Value data = DVTFactory::dictionaryFromRefreshCredentialsResponse(reply);
            if (!completion) return;
            if (!data.empty()) {
                completion(true, std::move(data), std::nullopt);
                return;
            }
            // Every failed load is 1220; one whose request failed carries why, so that a caller can
            // tell a server it could not reach (and may try again) from credentials it refused.
            auto invalid = dvtError(kErrorCodeCredentialsInvalid, "Credentials Invalid");
            if (error) invalid = withUnderlyingError(std::move(invalid), *error);
            completion(false, Value::object(), std::move(invalid));
        },
        std::move(secrets));
}

// Sends a sale or authorization after two gates, in this order: the card must be sealed, then the
// charge must be noted. Checking the card first means a refused card leaves no Leaving step for a
// charge that never left.
void DVTNetworkManager::processTransactionWithCompletion(Transaction transaction,
                                                         ReplyCompletion completion) {
    // A null transaction ends here without calling the completion, as an unsupported type does
    // below.
    if (!transaction) return;
    const auto type = transaction->transactionType();
    if (type == DVTTransactionTypeTokenize) {
        tokenizeTransactionWithCompletion(std::move(transaction), std::move(completion));
        return;
    }
    if (type != DVTTransactionTypeSale && type != DVTTransactionTypeAuthorization) return;
    dvtLog({"+[DVTNetworkManager processTransaction:withCompletion:]"});
    const auto card = transaction->cardInfo();
    // The checks run from left to right, so a missing card is not dereferenced. A card whose
    // payload is an object without the sealed-card key is refused just like no card at all.
    const bool sealed = card && card->encryptedV1CardPayload().is_object() &&
                        card->encryptedV1CardPayload().contains(kApiV1EncryptedCard);
    if (!sealed) {
        // Only a sealed card envelope is ever sent.
        if (completion) {
            later([completion = std::move(completion)] {
                completion(Value(), dvtError(kErrorCodeCardDataNotSealed, "No sealed card data to send"));
            });
        }
        return;
    }
    const std::string url = v1Base(*transaction) + "/" +
                            (type == DVTTransactionTypeSale ? kURLComponentCharges : kURLComponentAuthorize);
    // The charge is noted before it leaves (by the client id it carries), and its charge id once the
    // server answered, so that a process killed before the outcome is kept can settle it at its next start.
    Value leaving = Value::object();
    // The id goes in only when the transaction has one; otherwise the step is announced with an
    // empty object.
    if (const auto uuid = transaction->uuidString()) leaving["clientUuid"] = *uuid;
    if (!vplatform::announceGatewayStep({vplatform::GatewayStep::Kind::Leaving, "draviton", leaving})) {
        if (completion) {
            later([completion = std::move(completion)] {
                completion(Value(),
                           dvtError(kErrorCodeGeneral, "The charge could not be noted before it left"));
            });
        }
        return;
    }
    DVTNetworkTools::processRequestWithActionPayloadToUrlCompletion(
        kRequestMethodPOST, DVTPayloadGenerator::payloadForProcessingTransaction(*transaction), url,
        [completion = std::move(completion)](bool, Value reply, auto error) {
            // A charge id shows that the server created a charge, whether or not it was approved.
            // A decline with id "c1" is noted as chargeId "c1", approved false. With no id in the
            // reply nothing is noted, so the Leaving step stays open to be settled later. Noting
            // comes before the completion, so the outcome is announced even if the caller's code
            // then fails.
            if (const auto chargeId = DVTFactory::chargeIdFromResponse(reply)) {
                const bool approved =
                    DVTFactory::resultFromChargeResponse(reply) == DVTTransactionResultApproved;
                vplatform::announceGatewayStep({vplatform::GatewayStep::Kind::Answered, "draviton",
                                                Value{{"chargeId", *chargeId}, {"approved", approved}}});
            }
            if (completion) completion(std::move(reply), std::move(error));
        });
}

// Posts the confirmation TLV for an existing charge and passes the reply on unparsed. No gateway
// step is announced for it.
void DVTNetworkManager::confirmTransactionConfirmationTLVWithCompletion(Transaction transaction,
                                                                        const std::string& tlv,
                                                                        ReplyCompletion completion) {
    dvtLog({"+[DVTNetworkManager confirmTransaction:confirmationTLV:withCompletion:]"});
    // A null transaction is folded into the missing-id case. Past the check below, a set url
    // therefore proves that the transaction is non-null and may be dereferenced.
    const auto url = transaction ? chargeUrl(*transaction, kURLComponentConfirmation) : std::nullopt;
    if (!url) {
        if (completion)
            later([completion = std::move(completion)] { completion(Value(), missingChargeId()); });
        return;
    }
    DVTNetworkTools::processRequestWithActionPayloadToUrlCompletion(
        kRequestMethodPOST,
        DVTPayloadGenerator::payloadForConfirmingTransactionConfirmationTLV(*transaction, tlv), *url,
        [completion = std::move(completion)](bool, Value reply, auto error) {
            if (completion) completion(std::move(reply), std::move(error));
        });
}

// Posts to the same void action as voidTransactionWithCompletion, but with a payload built from
// the reversal TLV. There is no completion, so even the refusal for a missing charge id reaches
// only the log.
void DVTNetworkManager::reverseTransactionReversalTLV(Transaction transaction, const std::string& tlv) {
    dvtLog({kReverseOp});
    const auto url = transaction ? chargeUrl(*transaction, kURLComponentVoid) : std::nullopt;
    if (!url) {
        dvtLog({kReverseOp, " - Reversal Result: ", "Failure", " (no charge id, nothing sent)"});
        return;
    }
    DVTNetworkTools::processRequestWithActionPayloadToUrlCompletion(
        kRequestMethodPOST, DVTPayloadGenerator::payloadForReversingTransactionReversalTLV(*transaction, tlv),
        *url, [](bool success, Value, auto) {
            // This is the request's own success flag; the reply body is not read.
            dvtLog({kReverseOp, " - Reversal Result: ", success ? "Success" : "Failure"});
        });
}

// Runs in a fixed order: build the URL, note Leaving, send, note Answered, complete. Noting before
// the URL check would record a void that could not be sent.
void DVTNetworkManager::voidTransactionWithCompletion(Transaction transaction,
                                                      DVTNetworkInterface::FlagCompletion completion) {
    dvtLog({"+[DVTNetworkManager voidTransaction:withCompletion:]"});
    const auto url = transaction ? chargeUrl(*transaction, kURLComponentVoid) : std::nullopt;
    if (!url) {
        if (completion) later([completion = std::move(completion)] { completion(false, missingChargeId()); });
        return;
    }
    // The URL check has already proved the id present and non-empty, so the fallback is not used.
    // The copy is captured by the reply lambda, which does not hold the transaction.
    const std::string chargeId = transaction->chargeId().value_or("");
    if (!noteFollowUp(vplatform::GatewayStep::Kind::Leaving, "void", chargeId, Value::object())) {
        if (completion) later([completion = std::move(completion)] { completion(false, notNoted()); });
        return;
    }
    DVTNetworkTools::processRequestWithActionPayloadToUrlCompletion(
        kRequestMethodPOST, DVTPayloadGenerator::payloadForVoidTransaction(*transaction), *url,
        [chargeId, completion = std::move(completion)](bool, Value reply, auto error) {
            const bool voided = DVTFactory::successFromVoidTransactionResponse(reply);
            // An error without a confirmed void leaves the outcome unknown, so no Answered step is
            // noted and the Leaving step stays open. A timeout takes that path. An error-free
            // reply that does not confirm the void is noted as approved false, and a confirmed
            // void is noted even if an error came with it.
            if (!error || voided)
                noteFollowUp(vplatform::GatewayStep::Kind::Answered, "void", chargeId,
                             Value{{"approved", voided}});
            if (completion) completion(voided, std::move(error));
        });
}

// Follows the same steps as a void. An absent amount is passed on as absent, and the payload
// generator decides how to express it.
void DVTNetworkManager::captureAmountForTransactionWithCompletion(
    const std::optional<DVTAmount>& amount, Transaction transaction,
    DVTNetworkInterface::AmountCompletion completion) {
    dvtLog({"+[DVTNetworkManager captureAmount:forTransaction:withCompletion:]"});
    const auto url = transaction ? chargeUrl(*transaction, kURLComponentCapture) : std::nullopt;
    if (!url) {
        if (completion)
            later([completion = std::move(completion)] { completion(std::nullopt, missingChargeId()); });
        return;
    }
    const std::string chargeId = transaction->chargeId().value_or("");
    if (!noteFollowUp(vplatform::GatewayStep::Kind::Leaving, "capture", chargeId, Value::object())) {
        if (completion) later([completion = std::move(completion)] { completion(std::nullopt, notNoted()); });
        return;
    }
    DVTNetworkTools::processRequestWithActionPayloadToUrlCompletion(
        kRequestMethodPOST, DVTPayloadGenerator::payloadForCaptureAmountForTransaction(amount, *transaction),
        *url, [chargeId, completion = std::move(completion)](bool, Value reply, auto error) {
            // The parsed amount doubles as the success sign. With no error, an amount notes
            // approved true and no amount notes approved false; an error without an amount notes
            // nothing.
            auto captured = DVTFactory::amountFromCaptureTransactionResponse(reply);
            if (!error || captured)
                noteFollowUp(vplatform::GatewayStep::Kind::Answered, "capture", chargeId,
                             Value{{"approved", captured.has_value()}});
            // The amount is moved out here, so the note above has to read has_value() first.
            if (completion) completion(std::move(captured), std::move(error));
        });
}

// Follows the void's order of steps, but adds a client id and builds a new record from the reply.
// The original transaction is not changed.
void DVTNetworkManager::refundAmountForTransactionWithCompletion(
    const std::optional<DVTAmount>& amount, Transaction transaction,
    DVTNetworkInterface::RecordCompletion completion) {
    dvtLog({"+[DVTNetworkManager refundAmount:forTransaction:withCompletion:]"});
    const auto url = transaction ? chargeUrl(*transaction, kURLComponentRefund) : std::nullopt;
    if (!url) {
        if (completion)
            later([completion = std::move(completion)] { completion(nullptr, missingChargeId()); });
        return;
    }
    // One fresh id goes into the Leaving step, the payload and the resulting record, and the three
    // must match for the refund to be recognised later. Each call makes its own, so calling again
    // starts another refund rather than repeating this one.
    const std::string clientUuid = newUuidString();
    // The refund is found again by the client UUID it carries: the charge lists its refunds.
    const std::string chargeId = transaction->chargeId().value_or("");
    if (!noteFollowUp(vplatform::GatewayStep::Kind::Leaving, "refund", chargeId,
                      Value{{"clientUuid", clientUuid}})) {
        if (completion) later([completion = std::move(completion)] { completion(nullptr, notNoted()); });
        return;
    }
    DVTNetworkTools::processRequestWithActionPayloadToUrlCompletion(
        kRequestMethodPOST,
        DVTPayloadGenerator::payloadForRefundAmountClientUuidForTransaction(amount, clientUuid, *transaction),
        *url,
        [clientUuid, chargeId, parameters = transaction->transactionParameters(),
         completion = std::move(completion)](bool, Value reply, auto error) {
            // The creation time is this machine's clock when the reply arrives, not a time read
            // from the server. The parameters are captured on their own because the lambda does
            // not keep the transaction.
            auto record = DVTHistoricalTransaction::
                historicalTransactionFromRefundResponseClientUuidCreatedAtTransactionParameters(
                    reply, clientUuid, vplatform::wallClockNow(), parameters);
            // Three things must hold: a record was built, it has no error with a non-zero code,
            // and it has its own charge id. An error object with code 0 does not count as a
            // failure, while a record without an id does.
            const bool refunded =
                record && !(record->error() && record->error()->code != 0) && record->chargeId();
            if (!error || refunded) {
                Value facts{{"approved", refunded}};
                // This is the refund's own id, taken from the new record. The captured chargeId
                // names the charge being refunded and goes into the step's "of" field. The
                // dereference relies on refunded having checked the id.
                if (refunded) facts["refundId"] = *record->chargeId();
                noteFollowUp(vplatform::GatewayStep::Kind::Answered, "refund", chargeId, std::move(facts));
            }
            // The record is handed over even when the refund was not accepted, so a caller has to
            // look at the record's error as well as this one.
            if (completion) completion(std::move(record), std::move(error));
        });
}

// The first request submits the sealed card. If the reply names a token id, the completion is
// passed to the polling loop and runs when that loop ends; otherwise it runs straight from this
// reply. A null transaction ends without a completion.
void DVTNetworkManager::tokenizeTransactionWithCompletion(Transaction transaction,
                                                          ReplyCompletion completion) {
    if (!transaction) return;
    const Value body = DVTPayloadGenerator::payloadForTokenizingTransaction(*transaction);
    // The finished payload is checked rather than the card, so whatever reason the generator had
    // to leave the card out, nothing is sent.
    if (!body.contains(kApiV2CardInfoKey)) {
        if (completion) {
            later([completion = std::move(completion)] {
                completion(Value(), dvtError(kErrorCodeCardDataNotSealed, "No sealed card data to send"));
            });
        }
        return;
    }
    const auto credentials = tokenizationCredentialsOf(*transaction);
    const std::string url = tokenizeUrl(*transaction);
    DVTNetworkTools::processV2RequestWithActionPayloadImageToUrlWithApiKeyAccountTokenCompletion(
        kRequestMethodPOST, body, std::nullopt, url, credentials ? credentials->apiKey() : std::nullopt,
        credentials ? credentials->accountToken() : std::nullopt,
        [url, transaction, completion = std::move(completion)](bool success, Value reply,
                                                               auto error) mutable {
            if (!success) {
                if (completion) completion(std::move(reply), std::move(error));
                return;
            }
            // A successful reply without a string id gives nothing to poll, so it falls through
            // and reaches the caller as it came.
            const auto id = reply.find(kApiV2IdKey);
            if (id != reply.end() && id->is_string()) {
                // For id "t1" the status URL is the tokenize URL followed by "/t1". The lambda is
                // mutable because captures are const otherwise, and these moves would silently
                // become copies.
                continuouslyQueryTokenizingStatusAtWithTransactionUntilResolvedWithCompletion(
                    url + "/" + segment(id->get<std::string>()), std::move(transaction),
                    std::move(completion));
                return;
            }
            if (completion) completion(std::move(reply), std::move(error));
        });
}

// Makes a single status request and reports a parsed status beside the raw reply. A null
// transaction is accepted; the request then goes out with no key or token.
void DVTNetworkManager::queryTokenizingStatusAtWithTransactionCompletion(const std::string& statusUrl,
                                                                         Transaction transaction,
                                                                         StatusCompletion completion) {
    const auto credentials = transaction ? tokenizationCredentialsOf(*transaction) : nullptr;
    DVTNetworkTools::processV2RequestWithActionPayloadImageToUrlWithApiKeyAccountTokenCompletion(
        kRequestMethodGET, Value(), std::nullopt, statusUrl,
        credentials ? credentials->apiKey() : std::nullopt,
        credentials ? credentials->accountToken() : std::nullopt,
        [completion = std::move(completion)](bool success, Value reply, auto error) {
            if (!completion) return;
            // A reply that is not an object yields end(), so the test below handles it in the same
            // way as an object without a state.
            const auto state = reply.is_object() ? reply.find(kApiV2StateKey) : reply.end();
            if (success && state != reply.end() && state->is_string()) {
                const auto status = DVTFactory::tokenizeStatusFromKey(state->get<std::string>());
                dvtLog(
                    {"+[DVTNetworkManager queryTokenizingStatusAt:withTransaction:completion:]",
                     " - Tokenize Status: ", textOrNull(DVTEnumToString::stringForTokenizeStatus(status))});
                completion(status, std::move(reply), std::nullopt);
                return;
            }
            // A failed request, or a reply without a readable state, is reported as Unknown. The
            // polling loop repeats only on Pending, so this also ends the loop.
            completion(DVTTokenizeStatusUnknown, std::move(reply), std::move(error));
        });
}

// Each round makes one query and, while the token is pending, schedules the next through the main
// queue. The next round starts from a fresh callback, so the stack does not grow with the number
// of polls. The lambdas hold the transaction, which keeps its credentials available until the loop
// ends.
void DVTNetworkManager::continuouslyQueryTokenizingStatusAtWithTransactionUntilResolvedWithCompletion(
    const std::string& statusUrl, Transaction transaction, ReplyCompletion completion) {
    queryTokenizingStatusAtWithTransactionCompletion(
        statusUrl, transaction,
        [statusUrl, transaction, completion = std::move(completion)](std::int64_t status, Value reply,
                                                                     auto error) mutable {
            // Any status but Pending is final here, including Unknown from one failed query, whose
            // error is passed on. The caller gets the last reply and reads the state from it.
            if (status != DVTTokenizeStatusPending) {
                if (completion) completion(std::move(reply), std::move(error));
                return;
            }
            // The interval is read anew for each wait, so a changed setting applies from the next
            // round.
            vplatform::dispatchAfter(
                vplatform::MainQueue::shared(), DVTServerSettings::current().tokenPollInterval,
                [statusUrl, transaction, completion = std::move(completion)]() mutable {
                    // The URL is passed by reference to the string this callback owns. That is
                    // sound because the next round copies it into its own lambda before this
                    // callback returns.
                    continuouslyQueryTokenizingStatusAtWithTransactionUntilResolvedWithCompletion(
                        statusUrl, std::move(transaction), std::move(completion));
                });
        });
}

// Fetches the charge and hands the raw reply on; turning it into a record is left to the caller.
// Null credentials are allowed, and the request then carries no key or token.
void DVTNetworkManager::transactionForChargeIdCredentialsWithCompletion(
    const std::optional<std::string>& chargeId, const std::shared_ptr<DVTCredentials>& credentials,
    ReplyCompletion completion) {
    if (!chargeId || chargeId->empty()) {
        if (completion)
            later([completion = std::move(completion)] { completion(Value(), missingChargeId()); });
        return;
    }
    // The query is added after the id is encoded, so its "?" and "=" keep their meaning while the
    // same characters inside an id are escaped.
    const std::string url = v2BaseUrlForCredentials(credentials.get()) + "/" + kURLComponentTransactions +
                            "/" + segment(*chargeId) + "?expand=card";
    DVTNetworkTools::processV2RequestWithActionPayloadImageToUrlWithApiKeyAccountTokenCompletion(
        kRequestMethodGET, Value(), std::nullopt, url, credentials ? credentials->apiKey() : std::nullopt,
        credentials ? credentials->accountToken() : std::nullopt,
        [completion = std::move(completion)](bool, Value reply, auto error) {
            if (completion) completion(std::move(reply), std::move(error));
        });
}

// There is no completion, so a caller is not told whether the image was sent.
void DVTNetworkManager::uploadSignatureImageForTransaction(const vplatform::Bytes& png,
                                                           Transaction transaction) {
    dvtLog({kUploadOp});
    const auto chargeId = transaction ? transaction->chargeId() : std::nullopt;
    const auto credentials = transaction ? credentialsOf(*transaction) : nullptr;
    // Unlike the lookup, this call requires credentials, which is why they are dereferenced below
    // without a check. A null transaction leaves both values empty and also stops here.
    if (!chargeId || chargeId->empty() || !credentials) return;
    // The same base choice as every other V2 call, so staging signatures stay on staging.
    const std::string url = v2BaseUrlForCredentials(credentials.get()) + "/" + kURLComponentTransactions +
                            "/" + segment(*chargeId) + "/signature";
    // The image travels in its own argument beside an empty payload; the other V2 calls here pass
    // no image.
    DVTNetworkTools::processV2RequestWithActionPayloadImageToUrlWithApiKeyAccountTokenCompletion(
        kRequestMethodPOST, Value(), png, url, credentials->apiKey(), credentials->accountToken(),
        [](bool, Value reply, auto) {
            const auto message = reply.is_object() ? reply.find(kApiMessage) : reply.end();
            if (message != reply.end()) {
                // Asking for a string throws when the JSON value is of another type, so such a
                // message is logged as its JSON text instead.
                dvtLog({kUploadOp, " - Signature Upload Failed: ",
                        message->is_string() ? message->get<std::string>() : message->dump()});
            } else {
                dvtLog({kUploadOp, " - Signature Uploaded Successfully"});
            }
        });
}

}  // namespace draviton
