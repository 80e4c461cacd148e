#include "draviton/core/dvt_payload_generator.h"

#include <initializer_list>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/common/dvt_archive.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/common/dvt_enum_to_string.h"
#include "draviton/common/dvt_error.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/common/dvt_reader_enums.h"
#include "platform/core/base64.h"
#include "platform/core/hex.h"
#include "platform/crypto/crypto.h"

namespace draviton {

using vplatform::Value;

namespace {

constexpr const char* kNoPublicKey = "No public key present for encryption";
constexpr const char* kBadPublicKey = "Error parsing API provided RSA key";
constexpr const char* kEncryptFailed = "Error encrypting card payload";

void fail(DVTPayloadGenerator::ErrorOut error, const char* message) {
    dvtLog({"DVTPayloadGenerator", " - ", message});
    vplatform::setError(error, dvtError(kErrorCodeCardDataNotSealed, message));
}

// An encryptor over the merchant key of the credentials, or nothing (with the error) when there is
// no key or it does not load.
std::unique_ptr<DVTEncryptionTools> encryptorFor(const std::shared_ptr<DVTCredentials>& credentials,
                                                 DVTPayloadGenerator::ErrorOut error) {
    if (!credentials || !credentials->publicKey()) {
        fail(error, kNoPublicKey);
        return nullptr;
    }
    auto encryptor = std::make_unique<DVTEncryptionTools>();
    if (!encryptor->setRSAPublicKeyWith(*credentials->publicKey())) {
        fail(error, kBadPublicKey);
        return nullptr;
    }
    return encryptor;
}

// Compact JSON as the envelope carries it; the text is wiped once sealed.
struct SealedText {
    std::optional<std::string> data;
    std::optional<std::string> key;
    std::optional<std::string> iv;
    bool complete() const { return data && key && iv; }
};

SealedText seal(std::string plain, DVTEncryptionTools& encryptor) {
    SealedText out;
    out.data = encryptor.encryptStringUsingMethod(plain, DVTEncryptionMethodAES256);
    std::fill(plain.begin(), plain.end(), '\0');
    if (!out.data) return out;
    const auto key = encryptor.encryptDataUsingMethod(encryptor.aes256Key(), DVTEncryptionMethodRSA);
    const auto iv = encryptor.encryptDataUsingMethod(encryptor.aes256IV(), DVTEncryptionMethodRSA);
    if (key) out.key = vplatform::base64Encode(*key);
    if (iv) out.iv = vplatform::base64Encode(*iv);
    return out;
}

std::optional<std::string> compactJson(const Value& object) {
    try {
        return object.dump();
    } catch (const Value::exception& e) {
        dvtLog({"DVTPayloadGenerator", " - JSON Error: ", e.what()});
        return std::nullopt;
    }
}

const char* v1DataKey(std::int64_t method) {
    switch (method) {
        case DVTCardInputMethodSwipe:
        case DVTCardInputMethodSwipeFallback:
            return kApiV1SwipeData;
        case DVTCardInputMethodDip:
            return kApiV1DipData;
        case DVTCardInputMethodTap:
            return kApiV1TapData;
        case DVTCardInputMethodQuickChip:
            return kApiV1QuickChipData;
        default:
            return nullptr;
    }
}

std::shared_ptr<DVTCredentials> parameterCredentialsOf(const DVTServerTransaction& transaction) {
    const auto parameters = transaction.transactionParameters();
    return parameters ? parameters->credentials() : nullptr;
}

Value apiKeyOf(const DVTServerTransaction& transaction) {
    const auto credentials = parameterCredentialsOf(transaction);
    return credentials ? archive::optionalText(credentials->apiKey()) : Value();
}

Value callbackUrlOf(const DVTServerTransaction& transaction) {
    const auto parameters = transaction.transactionParameters();
    return parameters ? archive::optionalText(parameters->callbackUrl()) : Value();
}

}  // namespace

std::string DVTPayloadGenerator::cardDataText(const std::optional<std::string>& cardData,
                                              const std::optional<std::string>& ksn) {
    if (!cardData) return {};
    if (!ksn) return *cardData;
    std::string out = vplatform::hex::number(ksn->size());
    out += *ksn;
    out += *cardData;
    return out;
}

Value DVTPayloadGenerator::centsValue(const std::optional<DVTAmount>& amount) {
    if (!amount) return Value();
    const auto cents = amount->centsDecimalValue();
    if (!cents) return Value();
    if (const auto whole = cents->int64Value()) return Value(*whole);
    // Only an amount set unrounded has fractions of a cent; the server takes a JSON number.
    return Value::parse(cents->toString(), nullptr, false);
}

Value DVTPayloadGenerator::generateV1EncryptedPayloadForCardDictionaryWithEncryptor(
    const Value& card, DVTEncryptionTools& encryptor) {
    auto json = compactJson(card);
    if (!json) return Value();
    const SealedText sealed = seal(std::move(*json), encryptor);
    if (!sealed.complete()) {
        dvtLog({"DVTPayloadGenerator", " - ", kEncryptFailed});
        return Value();
    }
    return Value{
        {kApiV1EncryptedCard, *sealed.data}, {kApiV1CipherKey, *sealed.key}, {kApiV1CipherIV, *sealed.iv}};
}

Value DVTPayloadGenerator::encryptedV1PayloadForCardDataKsnCardReaderModelCardInputMethodCredentials(
    const std::optional<std::string>& cardData, const std::optional<std::string>& ksn,
    std::int64_t cardReaderModel, std::int64_t cardInputMethod,
    const std::shared_ptr<DVTCredentials>& credentials, ErrorOut error) {
    const char* dataKey = v1DataKey(cardInputMethod);
    if (!dataKey || !cardData) {
        dvtLog({"DVTPayloadGenerator", " - No valid card input method present for payload"});
        return Value::object();
    }
    auto encryptor = encryptorFor(credentials, error);
    if (!encryptor) return Value();
    const Value plain{{dataKey, cardDataText(cardData, ksn)}, {kApiV1ReaderType, cardReaderModel}};
    Value sealed = generateV1EncryptedPayloadForCardDictionaryWithEncryptor(plain, *encryptor);
    if (sealed.is_null()) vplatform::setError(error, dvtError(kErrorCodeCardDataNotSealed, kEncryptFailed));
    return sealed;
}

Value DVTPayloadGenerator::encryptedV1PayloadForCardNumberExpirationMonthExpirationYearCvvZipCodeCredentials(
    const Value& number, const Value& expirationMonth, const Value& expirationYear, const Value& cvv,
    const Value& zipCode, const std::shared_ptr<DVTCredentials>& credentials, ErrorOut error) {
    auto encryptor = encryptorFor(credentials, error);
    if (!encryptor) return Value();
    Value plain{{kApiV1Number, number},
                {kApiV1ExpirationMonth, expirationMonth},
                {kApiV1ExpirationYear, expirationYear},
                {kApiCvv, cvv}};
    if (zipCode.is_string()) plain[kApiZipCode] = zipCode;
    Value sealed = generateV1EncryptedPayloadForCardDictionaryWithEncryptor(plain, *encryptor);
    if (sealed.is_null()) vplatform::setError(error, dvtError(kErrorCodeCardDataNotSealed, kEncryptFailed));
    return sealed;
}

Value DVTPayloadGenerator::
    generateV2EncryptedTokenizePayloadForCardDataCardReaderModelCardInputMethodEncryptor(
        std::string_view cardData, std::int64_t cardReaderModel, std::int64_t cardInputMethod,
        DVTEncryptionTools& encryptor) {
    const char* entryMethod = cardInputMethod == DVTCardInputMethodKey     ? kApiV2KeyMethod
                              : cardInputMethod == DVTCardInputMethodSwipe ? kApiV2SwipeMethod
                                                                           : nullptr;
    if (!entryMethod) {
        dvtLog({"DVTPayloadGenerator", " - Invalid card input method"});
        return Value();
    }
    const SealedText sealed = seal(std::string(cardData), encryptor);
    if (!sealed.complete()) {
        dvtLog({"DVTPayloadGenerator", " - ", kEncryptFailed});
        return Value();
    }
    const auto modelText = DVTEnumToString::stringForReaderModel(cardReaderModel);
    return Value{{kApiV2EntryMethodKey, entryMethod},
                 {kApiV2ReaderTypeKey, modelText ? Value(std::string(*modelText)) : Value()},
                 {kApiV2DataKey, *sealed.data},
                 {kApiV2AesKeyKey, *sealed.key},
                 {kApiV2AesIvKey, *sealed.iv}};
}

Value DVTPayloadGenerator::encryptedV2TokenizePayloadForCardDataKsnCardReaderModelCardInputMethodCredentials(
    const std::optional<std::string>& cardData, const std::optional<std::string>& ksn,
    std::int64_t cardReaderModel, std::int64_t cardInputMethod,
    const std::shared_ptr<DVTCredentials>& credentials, ErrorOut error) {
    auto encryptor = encryptorFor(credentials, error);
    if (!encryptor) return Value();
    const Value card = generateV2EncryptedTokenizePayloadForCardDataCardReaderModelCardInputMethodEncryptor(
        cardDataText(cardData, ksn), cardReaderModel, cardInputMethod, *encryptor);
    if (card.is_null()) return Value();
    return Value{{kApiV2StateKey, kApiV2StatePendingCreated}, {kApiV2CardInfoKey, card}};
}

Value DVTPayloadGenerator::generateV2EncryptedTokenizePayloadForCardDictionaryWithEncryptor(
    const Value& card, DVTEncryptionTools& encryptor) {
    auto json = compactJson(card);
    if (!json) return Value();
    const SealedText sealed = seal(std::move(*json), encryptor);
    if (!sealed.complete()) {
        dvtLog({"DVTPayloadGenerator", " - ", kEncryptFailed});
        return Value();
    }
    return Value{{kApiV2EntryMethodKey, kApiV2KeyMethod},
                 {kApiV2DataKey, *sealed.data},
                 {kApiV2AesKeyKey, *sealed.key},
                 {kApiV2AesIvKey, *sealed.iv}};
}

Value DVTPayloadGenerator::encryptedV2TokenizePayloadForCardNumberExpirationMonthExpirationYearCvvCredentials(
    const Value& number, const Value& expirationMonth, const Value& expirationYear, const Value&,
    const std::shared_ptr<DVTCredentials>& credentials, ErrorOut error) {
    auto encryptor = encryptorFor(credentials, error);
    if (!encryptor) return Value();
    const Value plain{{kApiV2NumberKey, number},
                      {kApiV2ExpirationMonthKey, expirationMonth},
                      {kApiV2ExpirationYearKey, expirationYear}};
    const Value card = generateV2EncryptedTokenizePayloadForCardDictionaryWithEncryptor(plain, *encryptor);
    if (card.is_null()) {
        vplatform::setError(error, dvtError(kErrorCodeCardDataNotSealed, kEncryptFailed));
        return Value();
    }
    return Value{{kApiV2StateKey, kApiV2StatePendingCreated}, {kApiV2CardInfoKey, card}};
}

Value DVTPayloadGenerator::payloadForVoidTransaction(const DVTServerTransaction& transaction) {
    return Value{{kApiKey, apiKeyOf(transaction)}, {kApiCallbackUrl, callbackUrlOf(transaction)}};
}

Value DVTPayloadGenerator::payloadForReversingTransactionReversalTLV(const DVTServerTransaction& transaction,
                                                                     std::string_view) {
    return payloadForVoidTransaction(transaction);
}

Value DVTPayloadGenerator::payloadForCaptureAmountForTransaction(const std::optional<DVTAmount>& amount,
                                                                 const DVTServerTransaction& transaction) {
    return Value{{kApiKey, apiKeyOf(transaction)}, {kApiAmount, centsValue(amount)}};
}

Value DVTPayloadGenerator::payloadForRefundAmountClientUuidForTransaction(
    const std::optional<DVTAmount>& amount, std::string_view clientUuid,
    const DVTServerTransaction& transaction) {
    return Value{
        {kApiKey, apiKeyOf(transaction)}, {kApiAmount, centsValue(amount)}, {kApiClientUuid, clientUuid}};
}

Value DVTPayloadGenerator::payloadForConfirmingTransactionConfirmationTLV(
    const DVTServerTransaction& transaction, std::string_view confirmationTlv) {
    return Value{{kApiKey, apiKeyOf(transaction)}, {kApiTlv, confirmationTlv}};
}

Value DVTPayloadGenerator::payloadForProcessingTransaction(const DVTServerTransaction& transaction) {
    const auto parameters = transaction.transactionParameters();
    const auto credentials = parameterCredentialsOf(transaction);
    const auto card = transaction.cardInfo();
    return Value{
        {kApiKey, apiKeyOf(transaction)},
        {kApiAccountToken, credentials ? archive::optionalText(credentials->accountToken()) : Value()},
        {kApiAmount, centsValue(parameters ? parameters->amount() : std::nullopt)},
        {kApiCard, card ? card->encryptedV1CardPayload() : Value()},
        {kApiFallback, card && card->cardInputMethod() == DVTCardInputMethodSwipeFallback},
        {kApiCallbackUrl, callbackUrlOf(transaction)},
        {kApiMetadata, parameters ? parameters->metadata() : Value()},
        {kApiClientUuid, archive::optionalText(transaction.uuidString())},
    };
}

Value DVTPayloadGenerator::payloadForTokenizingTransaction(const DVTServerTransaction& transaction) {
    const auto card = transaction.cardInfo();
    if (!card || !card->encryptedV2CardPayload().is_object() || card->encryptedV2CardPayload().empty())
        return Value::object();
    Value body = card->encryptedV2CardPayload();
    if (const auto parameters = transaction.tokenizationParameters()) {
        const Value metadata = parameters->metadata();
        if (metadata.is_object()) {
            for (const auto& [key, value] : metadata.items()) body[key] = value;
        }
    }
    return body;
}

Value DVTPayloadGenerator::payloadForUploadCvmDataForTransaction(vplatform::ByteView data,
                                                                 const DVTServerTransaction& transaction) {
    return Value{{kApiKey, apiKeyOf(transaction)}, {kApiSignatureData, vplatform::base64Encode(data)}};
}

std::string newUuidString() {
    auto bytes = vplatform::crypto::randomBytes(16).valueOr(vplatform::Bytes(16, 0));
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    const std::string digits = vplatform::hex::encode(bytes);
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

}  // namespace draviton
