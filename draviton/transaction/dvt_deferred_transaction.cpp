/*
 * Saves a transaction as archive bytes and rebuilds it from them later. The builder writes the
 * state, identifiers, parameters, cards, audit trail and error under fixed keys, and leaves the
 * credentials out. On resume, the factory checks the credentials and the shape of the archive,
 * then decodes the entries into DeferredFields and builds a transaction from them. The
 * DVTTransaction entry points wrap the factory and report the resume event once a transaction
 * exists.
 */
#include "draviton/transaction/dvt_deferred_transaction.h"

#include <string>
#include <utility>

#include "draviton/common/dvt_archive.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/core/dvt_transaction_state.h"

namespace draviton {

namespace {

using vplatform::Value;

// These names are written into the archive and compared when it is read. Changing one makes
// entries saved under the old name look absent.
constexpr const char* kParametersClass = "DVTTransactionParameters";
constexpr const char* kCardInfoClass = "DVTCardInfo";

// Wraps an encoded object with its class name, in the form typedRoot expects when reading.
Value typed(const char* className, Value root) {
    return Value{{"class", className}, {"root", std::move(root)}};
}

// The root of a typed entry of that class, or nothing.
const Value* typedRoot(const Value& dictionary, const char* key, const char* className) {
    // The returned pointer refers into the dictionary, so it is valid only while the dictionary
    // lives and stays unmodified. A missing key, another class name or a root that isn't an object
    // all give nullptr, which callers treat as no entry.
    const auto it = dictionary.find(key);
    if (it == dictionary.end() || !it->is_object()) return nullptr;
    const auto cls = it->find("class");
    const auto root = it->find("root");
    if (cls == it->end() || root == it->end() || !cls->is_string() || *cls != className || !root->is_object())
        return nullptr;
    return &*root;
}

// Parameters without their credentials: neither the API key nor the account token may sit in an
// archive the app stores. The merchant data goes too; the resumed transaction uses the app's
// credentials as they are then.
Value parametersWithoutSecrets(const std::shared_ptr<DVTParameters>& parameters) {
    // Null parameters and parameters of another type both fail the cast. The null value returned
    // tells the builder to leave the key out.
    const auto sale = std::dynamic_pointer_cast<DVTTransactionParameters>(parameters);
    if (!sale) return Value();
    Value root = sale->encode();
    // Clears the encoded copy only; the live parameters keep their credentials.
    root["credentials"] = nullptr;
    return typed(kParametersClass, std::move(root));
}

std::shared_ptr<DVTTransactionParameters> decodeParameters(
    const Value& dictionary, const char* key, const std::shared_ptr<DVTCredentials>& credentials) {
    const Value* root = typedRoot(dictionary, key, kParametersClass);
    if (!root) return nullptr;
    auto parameters = DVTTransactionParameters::decode(*root);
    // The archive holds no credentials, so the caller's are attached to each decoded object.
    if (parameters) parameters->setCredentials(credentials);
    return parameters;
}

std::shared_ptr<DVTCardInfo> decodeCard(const Value& dictionary, const char* key) {
    const Value* root = typedRoot(dictionary, key, kCardInfoClass);
    return root ? DVTCardInfo::decode(*root) : nullptr;
}

}  // namespace

// Doesn't check that the result can be resumed. A transaction without a creation date, sale
// parameters or a card is still archived, but validateTransactionDictionary refuses it later.
// Optional parts are written only when present, so a missing key means unset on reading.
vplatform::Bytes DVTDeferredTransactionBuilder::deferredTransaction(const DVTTransaction& transaction) {
    Value root = Value::object();
    root[kDeferredStateKey] = transaction.internalState();
    root[kDeferredUuidKey] = transaction.uuid();
    if (const auto created = transaction.createdAt())
        root[kDeferredCreatedAtKey] = archive::encodeDate(*created);
    root[kDeferredTransactionTypeKey] = transaction.transactionType();
    if (Value p = parametersWithoutSecrets(transaction.parameters()); !p.is_null())
        root[kDeferredTransactionParamsKey] = std::move(p);
    if (Value p = parametersWithoutSecrets(transaction.pendingParameters()); !p.is_null())
        root[kDeferredPendingTransactionParamsKey] = std::move(p);
    if (const auto card = transaction.cardInfo())
        root[kDeferredCardInfoKey] = typed(kCardInfoClass, card->encode());
    if (const auto card = transaction.tempCardInfo())
        root[kDeferredPendingCardInfoKey] = typed(kCardInfoClass, card->encode());
    if (!transaction.auditTrail().is_null())
        root[kDeferredAuditTrailKey] = archive::encodeValue(transaction.auditTrail());
    if (const auto error = transaction.error()) root[kDeferredErrorKey] = archive::encodeError(*error);
    return archive::archivedData(kDeferredArchiveClass, root);
}

// Lists the least that a resume needs: an integer state, a readable creation date, one set of
// parameters and one card. The uuid, type, audit trail and error may be missing.
bool DVTTransactionFactory::validateTransactionDictionary(const Value& dictionary) {
    if (!dictionary.is_object()) return false;
    if (!archive::integerAt(dictionary, kDeferredStateKey)) return false;
    const auto created = dictionary.find(kDeferredCreatedAtKey);
    if (created == dictionary.end() || !archive::decodeDate(*created)) return false;
    // Pending or current entries will do, and the parameters and the card are judged separately:
    // pending parameters with a current card pass.
    if (!typedRoot(dictionary, kDeferredPendingTransactionParamsKey, kParametersClass) &&
        !typedRoot(dictionary, kDeferredTransactionParamsKey, kParametersClass))
        return false;
    return typedRoot(dictionary, kDeferredCardInfoKey, kCardInfoClass) ||
           typedRoot(dictionary, kDeferredPendingCardInfoKey, kCardInfoClass);
}

std::shared_ptr<DVTTransaction> DVTTransactionFactory::transactionResumedFromDataDelegateCredentials(
    const std::optional<vplatform::Bytes>& data, std::weak_ptr<DVTTransactionDelegate> delegate,
    const std::shared_ptr<DVTCredentials>& credentials) {
    if (!data) return nullptr;
    // Checked before the archive is opened, since the archive can't supply either value.
    if (!credentials || !credentials->apiKey() || !credentials->accountToken()) return nullptr;
    const auto root = archive::unarchivedObject(*data, kDeferredArchiveClass);
    if (!root || !validateTransactionDictionary(*root)) return nullptr;

    DVTTransaction::DeferredFields fields;
    // Dereferenced without a check because validation has already found an integer here. The
    // creation date below relies on validation in the same way.
    fields.state = *archive::integerAt(*root, kDeferredStateKey);
    fields.uuid = archive::stringAt(*root, kDeferredUuidKey);
    fields.createdAt = archive::decodeDate((*root)[kDeferredCreatedAtKey]);
    fields.transactionType = archive::integerAt(*root, kDeferredTransactionTypeKey).value_or(0);
    auto parameters = decodeParameters(*root, kDeferredTransactionParamsKey, credentials);
    auto pending = decodeParameters(*root, kDeferredPendingTransactionParamsKey, credentials);
    // One object in force and pending when the archive holds the same parameters under both keys.
    if (parameters && pending &&
        (*root)[kDeferredTransactionParamsKey] == (*root)[kDeferredPendingTransactionParamsKey])
        pending = parameters;
    // Moved only after the comparison above, which may still need parameters to make pending share
    // it.
    fields.parameters = std::move(parameters);
    fields.pendingParameters = std::move(pending);
    fields.cardInfo = decodeCard(*root, kDeferredCardInfoKey);
    fields.tempCardInfo = decodeCard(*root, kDeferredPendingCardInfoKey);
    // The key is looked up first because the audit trail and the error are optional and validation
    // doesn't ask for them.
    if (root->contains(kDeferredAuditTrailKey))
        fields.auditTrail = archive::decodeValue((*root)[kDeferredAuditTrailKey]);
    if (root->contains(kDeferredErrorKey)) fields.error = archive::decodeError((*root)[kDeferredErrorKey]);
    return DVTTransaction::initWithDeferredDictionaryDelegate(std::move(fields), std::move(delegate));
}

std::shared_ptr<DVTTransaction> DVTTransaction::resumeDeferredTransactionDelegate(
    const std::optional<vplatform::Bytes>& data, std::weak_ptr<DVTTransactionDelegate> delegate) {
    // Uses whichever credentials are current at the time of this call, not those in force when the
    // transaction was saved.
    return resumeDeferredTransactionDelegateCredentials(data, std::move(delegate),
                                                        DVTCredentials::currentCredentials());
}

std::shared_ptr<DVTTransaction> DVTTransaction::resumeDeferredTransactionDelegateCredentials(
    const std::optional<vplatform::Bytes>& data, std::weak_ptr<DVTTransactionDelegate> delegate,
    std::shared_ptr<DVTCredentials> credentials) {
    constexpr const char* op = "+[DVTTransaction resumeDeferredTransaction:delegate:]";
    dvtLog({op});
    if (!data) {
        // There is no transaction yet to report error 1200 through; the caller sees nothing returned.
        dvtLog({op, " - Transaction Data not found"});
        return nullptr;
    }
    auto transaction = DVTTransactionFactory::transactionResumedFromDataDelegateCredentials(
        data, std::move(delegate), credentials);
    // Covers incomplete credentials as well as an unreadable or incomplete archive; the caller
    // can't tell which one it was.
    if (!transaction) return nullptr;
    // Sent only after all the fields are restored, so the event acts on the saved state. The
    // caller receives the transaction with the resume already requested.
    transaction->reportEvent(DVTTransactionEventUserRequestResumeDeferred);
    return transaction;
}

}  // namespace draviton
