#pragma once

// The card as the framework shows it and keeps it for the server: brand, first six and last four
// digits, expiry, EMV application, cardholder name, how it was read, and the two sealed card-data
// payloads the server requests carry. No full card number, CVV or track data is ever held in clear:
// the payloads are card-data envelopes or absent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "draviton/common/dvt_card_brand.h"
#include "draviton/common/dvt_reader_enums.h"
#include "libinfo/draviton_export.h"
#include "platform/core/error.h"
#include "platform/core/value.h"

namespace draviton {

class DVTCredentials;

class DRAVITON_EXPORT DVTCardInfo {
  public:
    DVTCardInfo() = default;
    // First six and last four are kept only when they are six and four decimal digits.
    DVTCardInfo(std::int64_t cardBrand, std::optional<std::string> firstSix,
                std::optional<std::string> lastFour, std::optional<std::string> cardholderName,
                std::int64_t cardInputMethod);
    static std::shared_ptr<DVTCardInfo> initWithCardBrandFirstSixLastFourCardholderNameCardInputMethod(
        std::int64_t cardBrand, std::optional<std::string> firstSix, std::optional<std::string> lastFour,
        std::optional<std::string> cardholderName, std::int64_t cardInputMethod);
    // The brand comes from the first six.
    static std::shared_ptr<DVTCardInfo> initWithFirstSixLastFourCardholderNameCardInputMethod(
        std::optional<std::string> firstSix, std::optional<std::string> lastFour,
        std::optional<std::string> cardholderName, std::int64_t cardInputMethod);
    static std::shared_ptr<DVTCardInfo>
    initWithEncryptedV1CardPayloadEncryptedV2CardPayloadFirstSixLastFourCardholderNameCardInputMethod(
        vplatform::Value v1Payload, vplatform::Value v2Payload, std::optional<std::string> firstSix,
        std::optional<std::string> lastFour, std::optional<std::string> cardholderName,
        std::int64_t cardInputMethod);
    // From a version-2 transaction reply; nothing when it holds no "card" object.
    static std::shared_ptr<DVTCardInfo> initWithV2Response(const vplatform::Value& response);

    // The text is present and is exactly `length` decimal digits.
    static bool isNumberStringLength(const std::optional<std::string>& text, std::size_t length);
    static bool isNumberStringMinLengthMaxLength(const std::optional<std::string>& text, std::size_t min,
                                                 std::size_t max);

    std::int64_t cardBrand() const { return cardBrand_; }
    void setCardBrand(std::int64_t brand) { cardBrand_ = brand; }
    const std::optional<std::string>& firstSix() const { return firstSix_; }
    void setFirstSix(std::optional<std::string> v) { firstSix_ = std::move(v); }
    const std::optional<std::string>& lastFour() const { return lastFour_; }
    void setLastFour(std::optional<std::string> v) { lastFour_ = std::move(v); }
    const std::optional<std::string>& expirationMonth() const { return expirationMonth_; }
    void setExpirationMonth(std::optional<std::string> v) { expirationMonth_ = std::move(v); }
    const std::optional<std::string>& expirationYear() const { return expirationYear_; }
    void setExpirationYear(std::optional<std::string> v) { expirationYear_ = std::move(v); }
    const std::optional<std::string>& applicationId() const { return applicationId_; }
    void setApplicationId(std::optional<std::string> v) { applicationId_ = std::move(v); }
    const std::optional<std::string>& applicationPreferredName() const { return applicationPreferredName_; }
    void setApplicationPreferredName(std::optional<std::string> v) {
        applicationPreferredName_ = std::move(v);
    }
    const std::optional<std::string>& cardholderName() const { return cardholderName_; }
    void setCardholderName(std::optional<std::string> v) { cardholderName_ = std::move(v); }
    std::int64_t cardInputMethod() const { return cardInputMethod_; }
    void setCardInputMethod(std::int64_t method) { cardInputMethod_ = method; }
    // Objects, or null when absent.
    const vplatform::Value& encryptedV1CardPayload() const { return encryptedV1CardPayload_; }
    void setEncryptedV1CardPayload(vplatform::Value v) { encryptedV1CardPayload_ = std::move(v); }
    const vplatform::Value& encryptedV2CardPayload() const { return encryptedV2CardPayload_; }
    void setEncryptedV2CardPayload(vplatform::Value v) { encryptedV2CardPayload_ = std::move(v); }

    std::shared_ptr<DVTCardInfo> copy() const { return std::make_shared<DVTCardInfo>(*this); }
    // Every field but the two payloads.
    bool isEqual(const DVTCardInfo* other) const;
    bool operator==(const DVTCardInfo& other) const { return isEqual(&other); }
    std::string description() const;

    // Archived form (keys in draviton/common/ARCHIVE.md).
    vplatform::Value encode() const;
    static std::shared_ptr<DVTCardInfo> decode(const vplatform::Value& object);

  private:
    std::int64_t cardBrand_ = DVTCardBrandUnknown;
    std::optional<std::string> firstSix_;
    std::optional<std::string> lastFour_;
    std::optional<std::string> expirationMonth_;
    std::optional<std::string> expirationYear_;
    std::optional<std::string> applicationId_;
    std::optional<std::string> applicationPreferredName_;
    std::optional<std::string> cardholderName_;
    std::int64_t cardInputMethod_ = DVTCardInputMethodUnknown;
    vplatform::Value encryptedV1CardPayload_;
    vplatform::Value encryptedV2CardPayload_;
};

// The last four characters of a text, or nothing when it has fewer.
DRAVITON_EXPORT std::optional<std::string> last4(std::string_view text);

// Builds card records from what a reader driver or the keyed-entry view delivered. A payload that
// cannot be sealed (no merchant key, a key that does not load, a cipher failure) is left absent and
// the reason is put in `error` when asked for; the card's digits are never kept in clear instead.
class DRAVITON_EXPORT DVTCardInfoGenerator {
  public:
    // Nothing for an input method outside 0 to 6; an empty record for 0.
    static std::shared_ptr<DVTCardInfo> generateCardInfoWithCredentialsDataDictCardInputMethodCardReaderModel(
        const std::shared_ptr<DVTCredentials>& credentials, const vplatform::Value& dataDict,
        std::int64_t cardInputMethod, std::int64_t cardReaderModel,
        std::optional<vplatform::Error>* error = nullptr);
    static std::shared_ptr<DVTCardInfo> generateKeyCardInfoWithCredentialsDataDict(
        const std::shared_ptr<DVTCredentials>& credentials, const vplatform::Value& dataDict,
        std::optional<vplatform::Error>* error = nullptr);
    static std::shared_ptr<DVTCardInfo>
    generateSwipeCardInfoWithCredentialsSwipeDictionaryCardReaderModelCardInputMethod(
        const std::shared_ptr<DVTCredentials>& credentials, const vplatform::Value& swipeDictionary,
        std::int64_t cardReaderModel, std::int64_t cardInputMethod,
        std::optional<vplatform::Error>* error = nullptr);
    static std::shared_ptr<DVTCardInfo>
    generateEmvCardInfoWithCredentialsCardInputMethodTlvStringCardReaderModel(
        const std::shared_ptr<DVTCredentials>& credentials, std::int64_t cardInputMethod,
        std::string_view tlvString, std::int64_t cardReaderModel,
        std::optional<vplatform::Error>* error = nullptr);
};

}  // namespace draviton
