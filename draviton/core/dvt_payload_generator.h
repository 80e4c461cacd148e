#pragma once

// Every JSON body the server client sends, and the sealed card payloads a card record carries. A
// card payload is only ever built as a card-data envelope: without a merchant key, with a key that
// does not load, or when a cipher fails, there is no payload and the error says why.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "draviton/common/dvt_amount.h"
#include "draviton/core/dvt_encryption_tools.h"
#include "draviton/core/dvt_server_transaction.h"
#include "platform/core/error.h"
#include "platform/core/value.h"

namespace draviton {

class DVTCredentials;

class DVTPayloadGenerator {
  public:
    using ErrorOut = std::optional<vplatform::Error>*;

    // Reader data and KSN as one text: with a KSN, its length in upper-case hexadecimal, the KSN and
    // the data; without, the data alone.
    static std::string cardDataText(const std::optional<std::string>& cardData,
                                    const std::optional<std::string>& ksn);

    // ---- Card payloads (null when there is none) -------------------------------------------------
    // An empty object when there is no card data or the input method has no V1 data key.
    static vplatform::Value encryptedV1PayloadForCardDataKsnCardReaderModelCardInputMethodCredentials(
        const std::optional<std::string>& cardData, const std::optional<std::string>& ksn,
        std::int64_t cardReaderModel, std::int64_t cardInputMethod,
        const std::shared_ptr<DVTCredentials>& credentials, ErrorOut error = nullptr);
    // Text values or null; the ZIP only when it is a text.
    static vplatform::Value encryptedV1PayloadForCardNumberExpirationMonthExpirationYearCvvZipCodeCredentials(
        const vplatform::Value& number, const vplatform::Value& expirationMonth,
        const vplatform::Value& expirationYear, const vplatform::Value& cvv, const vplatform::Value& zipCode,
        const std::shared_ptr<DVTCredentials>& credentials, ErrorOut error = nullptr);
    static vplatform::Value generateV1EncryptedPayloadForCardDictionaryWithEncryptor(
        const vplatform::Value& card, DVTEncryptionTools& encryptor);
    static vplatform::Value encryptedV2TokenizePayloadForCardDataKsnCardReaderModelCardInputMethodCredentials(
        const std::optional<std::string>& cardData, const std::optional<std::string>& ksn,
        std::int64_t cardReaderModel, std::int64_t cardInputMethod,
        const std::shared_ptr<DVTCredentials>& credentials, ErrorOut error = nullptr);
    // The CVV is never part of the V2 object.
    static vplatform::Value
    encryptedV2TokenizePayloadForCardNumberExpirationMonthExpirationYearCvvCredentials(
        const vplatform::Value& number, const vplatform::Value& expirationMonth,
        const vplatform::Value& expirationYear, const vplatform::Value& cvv,
        const std::shared_ptr<DVTCredentials>& credentials, ErrorOut error = nullptr);
    static vplatform::Value
    generateV2EncryptedTokenizePayloadForCardDataCardReaderModelCardInputMethodEncryptor(
        std::string_view cardData, std::int64_t cardReaderModel, std::int64_t cardInputMethod,
        DVTEncryptionTools& encryptor);
    static vplatform::Value generateV2EncryptedTokenizePayloadForCardDictionaryWithEncryptor(
        const vplatform::Value& card, DVTEncryptionTools& encryptor);

    // ---- Request bodies ------------------------------------------------------------------------
    static vplatform::Value payloadForVoidTransaction(const DVTServerTransaction& transaction);
    // The TLV is not part of the body.
    static vplatform::Value payloadForReversingTransactionReversalTLV(const DVTServerTransaction& transaction,
                                                                      std::string_view reversalTlv);
    static vplatform::Value payloadForCaptureAmountForTransaction(const std::optional<DVTAmount>& amount,
                                                                  const DVTServerTransaction& transaction);
    static vplatform::Value payloadForRefundAmountClientUuidForTransaction(
        const std::optional<DVTAmount>& amount, std::string_view clientUuid,
        const DVTServerTransaction& transaction);
    static vplatform::Value payloadForConfirmingTransactionConfirmationTLV(
        const DVTServerTransaction& transaction, std::string_view confirmationTlv);
    static vplatform::Value payloadForProcessingTransaction(const DVTServerTransaction& transaction);
    // The card's V2 payload with the tokenization metadata at the top level; an empty object without
    // a V2 payload.
    static vplatform::Value payloadForTokenizingTransaction(const DVTServerTransaction& transaction);
    static vplatform::Value payloadForUploadCvmDataForTransaction(vplatform::ByteView data,
                                                                  const DVTServerTransaction& transaction);

    // The amount in minor units as a JSON number, or null.
    static vplatform::Value centsValue(const std::optional<DVTAmount>& amount);
};

}  // namespace draviton
