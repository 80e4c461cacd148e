/*
 * Copies, compares, hashes and archives the parameters of a transaction, and does all but the
 * archiving for those of a tokenization. Equality and hash of each class cover the same fields and
 * have to change together. The archive form is an object with fixed keys, written by encode and
 * read back by decode, so a new field needs both, as well as copy.
 */
#include "draviton/core/dvt_transaction_parameters.h"

#include <functional>

#include "draviton/common/dvt_archive.h"

namespace draviton {

using vplatform::Value;

std::shared_ptr<DVTTransactionParameters> DVTTransactionParameters::copy() const {
    auto out = std::make_shared<DVTTransactionParameters>();
    out->amount_ = amount_;
    // Credentials are held by shared pointer; assigning the pointer would leave both parameter
    // objects on the same credentials.
    out->credentials_ = credentials_ ? credentials_->copy() : nullptr;
    out->callbackUrl_ = callbackUrl_;
    out->metadata_ = metadata_;
    out->requireSignature_ = requireSignature_;
    return out;
}

bool DVTTransactionParameters::isEqualToTransactionParameters(const DVTTransactionParameters* other) const {
    if (!other) return false;
    // Two missing amounts are equal. When only the other side lacks one, a null pointer is passed
    // on and isEqualToAmount gives the verdict; credentials work the same way.
    const bool amounts = (!amount_ && !other->amount_) ||
                         (amount_ && amount_->isEqualToAmount(other->amount_ ? &*other->amount_ : nullptr));
    const bool credentials = (!credentials_ && !other->credentials_) ||
                             (credentials_ && credentials_->isEqualToCredentials(other->credentials_.get()));
    return amounts && metadata_ == other->metadata_ && credentials && callbackUrl_ == other->callbackUrl_;
}

std::size_t DVTTransactionParameters::hash() const {
    // A missing part adds 0. The signature flag stays out because equality ignores it: including
    // it would give equal objects different hashes.
    return (amount_ ? amount_->hash() : 0) ^ (metadata_.is_null() ? 0 : std::hash<Value>{}(metadata_)) ^
           (credentials_ ? credentials_->hash() : 0) ^
           (callbackUrl_ ? std::hash<std::string>{}(*callbackUrl_) : 0);
}

std::string DVTTransactionParameters::description() const {
    return "DVTTransactionParameters [Amount: " + (amount_ ? amount_->description() : std::string("(null)")) +
           ", Credentials: " + (credentials_ ? credentials_->description() : std::string("(null)")) +
           ", Signature: " + (requireSignature_ ? "Yes" : "No") + "]";
}

Value DVTTransactionParameters::encode() const {
    Value object = Value::object();
    // Missing parts are written as null, so all five keys are present in every archive.
    object["amount"] = amount_ ? amount_->encode() : Value();
    object["credentials"] = credentials_ ? credentials_->encode() : Value();
    object["callbackUrl"] = callbackUrl_ ? Value(*callbackUrl_) : Value();
    object["requireSignature"] = requireSignature_;
    object["metadata"] = archive::encodeValue(metadata_);
    return object;
}

// Only a value that is not an object fails as a whole; missing keys leave the members at their
// defaults.
std::shared_ptr<DVTTransactionParameters> DVTTransactionParameters::decode(const Value& object) {
    if (!object.is_object()) return nullptr;
    auto out = std::make_shared<DVTTransactionParameters>();
    // The null that encode writes for a missing amount is not an object, so the amount stays
    // unset.
    if (object.contains("amount") && object["amount"].is_object())
        out->amount_ = DVTAmount::decode(object["amount"]);
    if (object.contains("credentials") && object["credentials"].is_object()) {
        out->credentials_ = DVTCredentials::decode(object["credentials"]);
    }
    out->callbackUrl_ = archive::stringAt(object, "callbackUrl");
    out->requireSignature_ = archive::boolAt(object, "requireSignature").value_or(false);
    // Undoes archive::encodeValue, so the two calls have to stay paired.
    if (object.contains("metadata")) out->metadata_ = archive::decodeValue(object["metadata"]);
    return out;
}

Value DVTTokenizationParameters::metadata() const {
    // Tests presence only: an empty customer id still gives a dictionary.
    if (!customerId_) return Value();
    return Value{{"customerId", *customerId_}};
}

bool DVTTokenizationParameters::isEqual(const DVTParameters* other) const {
    // The cast gives null for a null pointer and for DVTTransactionParameters, so both compare
    // unequal.
    const auto* tokenization = dynamic_cast<const DVTTokenizationParameters*>(other);
    if (!tokenization) return false;
    // Credentials missing on both sides make the objects unequal, unlike in
    // isEqualToTransactionParameters.
    return customerId_ == tokenization->customerId_ && credentials_ &&
           credentials_->isEqualToCredentials(tokenization->credentials_.get());
}

std::size_t DVTTokenizationParameters::hash() const {
    const std::size_t credentials = credentials_ ? credentials_->hash() : 0;
    // Uses the two fields that isEqual compares.
    return customerId_ ? std::hash<std::string>{}(*customerId_) ^ credentials : credentials;
}

std::shared_ptr<DVTTokenizationParameters> DVTTokenizationParameters::copy() const {
    return std::make_shared<DVTTokenizationParameters>(customerId_,
                                                       credentials_ ? credentials_->copy() : nullptr);
}

}  // namespace draviton
