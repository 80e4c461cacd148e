/*
 * Builds, compares and archives the record of a card that was keyed, swiped, dipped or tapped.
 * Input data enters through the generator's dispatcher, which picks a path by input method; that
 * path extracts the showable digits and name, has DVTPayloadGenerator seal the card data, and
 * passes both to the DVTCardInfo factories. Those chain into one constructor, which drops digits
 * of the wrong length or form. Records read from a server reply or an archive bypass that
 * constructor and set the fields directly.
 */
#include "draviton/core/dvt_card_info.h"

#include <algorithm>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/common/dvt_archive.h"
#include "draviton/common/dvt_enum_to_string.h"
#include "draviton/core/dvt_payload_generator.h"
#include "draviton/core/dvt_tlv.h"
#include "platform/core/hex.h"

namespace draviton {

using vplatform::Value;

namespace {

// An empty text passes, since all_of is true for an empty range, so callers check the length too.
bool allDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives back the whole text or nothing, never a shortened form: with length 6, "411111" is kept
// while "4111**" becomes absent.
std::optional<std::string> digitsOfLength(std::optional<std::string> text, std::size_t length) {
    return DVTCardInfo::isNumberStringLength(text, length) ? std::move(text) : std::nullopt;
}

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// An absent text matches no constant and ends as Unknown, as an unfamiliar word does.
// SwipeFallback and QuickChip are never results here.
std::int64_t entryMethodOf(const std::optional<std::string>& text) {
    if (text == kApiV2KeyMethod) return DVTCardInputMethodKey;
    if (text == kApiV2SwipeMethod) return DVTCardInputMethodSwipe;
    if (text == kApiV2DipMethod) return DVTCardInputMethodDip;
    if (text == kApiV2TapMethod) return DVTCardInputMethodTap;
    return DVTCardInputMethodUnknown;
}

std::int64_t brandOf(const std::optional<std::string>& text) {
    if (text == kApiV2AmexCardBrand) return DVTCardBrandAmericanExpress;
    if (text == kApiV2VisaCardBrand) return DVTCardBrandVisa;
    if (text == kApiV2DiscoverCardBrand) return DVTCardBrandDiscover;
    if (text == kApiV2MastercardCardBrand) return DVTCardBrandMasterCard;
    if (text == kApiV2JCBCardBrand) return DVTCardBrandJCB;
    if (text == kApiV2DinersClubCardBrand) return DVTCardBrandDinersClubInternational;
    return DVTCardBrandUnknown;
}

// First six and last four of a masked number, when it is long enough; digits are checked later.
std::pair<std::string, std::string> endsOf(const std::optional<std::string>& masked) {
    if (!masked) return {};
    // The lengths are tested separately, so five characters yield a last four but no first six.
    // "411111******1111" gives "411111" and "1111"; a missing end is an empty string, which the
    // DVTCardInfo constructor turns into an absent field.
    return {masked->size() >= 6 ? masked->substr(0, 6) : std::string(),
            masked->size() >= 4 ? masked->substr(masked->size() - 4) : std::string()};
}

// The lead byte gives the number of continuation bytes and the top bits, and each continuation
// byte adds six more. For C3 A9 the lead leaves 3, and (3 << 6) | 0x29 gives 0xE9.
bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so a sequence cut off by the end is
        // refused before the loop reads ahead.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Smallest code point allowed for each continuation count; entry 0 is filler, as ASCII
        // bytes were skipped above. This refuses overlong forms: C0 AF decodes to 0x2F, below the
        // 0x80 that two bytes require.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// A missing key and a dict that is not an object both give a null Value; a found value keeps its
// own type.
Value textOrNull(const Value& dict, const char* key) {
    const auto it = dict.is_object() ? dict.find(key) : dict.end();
    return it != dict.end() ? *it : Value();
}

}  // namespace

std::optional<std::string> last4(std::string_view text) {
    if (text.size() < 4) return std::nullopt;
    return std::string(text.substr(text.size() - 4));
}

bool DVTCardInfo::isNumberStringLength(const std::optional<std::string>& text, std::size_t length) {
    return text && text->size() == length && allDigits(*text);
}

bool DVTCardInfo::isNumberStringMinLengthMaxLength(const std::optional<std::string>& text, std::size_t min,
                                                   std::size_t max) {
    return text && text->size() >= min && text->size() <= max && allDigits(*text);
}

// The digit fields are filtered while being initialised, so a masked or truncated value becomes
// absent. Brand, name and input method are stored unchecked, and the setters do not repeat the
// filter.
DVTCardInfo::DVTCardInfo(std::int64_t cardBrand, std::optional<std::string> firstSix,
                         std::optional<std::string> lastFour, std::optional<std::string> cardholderName,
                         std::int64_t cardInputMethod)
    : cardBrand_(cardBrand),
      firstSix_(digitsOfLength(std::move(firstSix), 6)),
      lastFour_(digitsOfLength(std::move(lastFour), 4)),
      cardholderName_(std::move(cardholderName)),
      cardInputMethod_(cardInputMethod) {}

std::shared_ptr<DVTCardInfo> DVTCardInfo::initWithCardBrandFirstSixLastFourCardholderNameCardInputMethod(
    std::int64_t cardBrand, std::optional<std::string> firstSix, std::optional<std::string> lastFour,
    std::optional<std::string> cardholderName, std::int64_t cardInputMethod) {
    return std::make_shared<DVTCardInfo>(cardBrand, std::move(firstSix), std::move(lastFour),
                                         std::move(cardholderName), cardInputMethod);
}

std::shared_ptr<DVTCardInfo> DVTCardInfo::initWithFirstSixLastFourCardholderNameCardInputMethod(
    std::optional<std::string> firstSix, std::optional<std::string> lastFour,
    std::optional<std::string> cardholderName, std::int64_t cardInputMethod) {
    // This must finish before the next statement, because the view points into firstSix, which is
    // moved from there. It sees the text before the constructor's digit check.
    const auto brand = DVTCardBrandIdentifier::identifyFirstSix(
        firstSix ? std::optional<std::string_view>(*firstSix) : std::nullopt);
    return initWithCardBrandFirstSixLastFourCardholderNameCardInputMethod(
        brand, std::move(firstSix), std::move(lastFour), std::move(cardholderName), cardInputMethod);
}

std::shared_ptr<DVTCardInfo> DVTCardInfo::
    initWithEncryptedV1CardPayloadEncryptedV2CardPayloadFirstSixLastFourCardholderNameCardInputMethod(
        Value v1Payload, Value v2Payload, std::optional<std::string> firstSix,
        std::optional<std::string> lastFour, std::optional<std::string> cardholderName,
        std::int64_t cardInputMethod) {
    // Digits and brand are settled first; the payloads are then written straight into the fields,
    // because no constructor takes them.
    auto card = initWithFirstSixLastFourCardholderNameCardInputMethod(
        std::move(firstSix), std::move(lastFour), std::move(cardholderName), cardInputMethod);
    card->encryptedV1CardPayload_ = std::move(v1Payload);
    card->encryptedV2CardPayload_ = std::move(v2Payload);
    return card;
}

// Fills a default record instead of using the checking constructor, so the last four stays as the
// server sent it. The first six and both payloads are not read and remain absent.
std::shared_ptr<DVTCardInfo> DVTCardInfo::initWithV2Response(const Value& response) {
    if (!response.is_object()) return nullptr;
    const auto it = response.find(kApiV2CardInfoKey);
    if (it == response.end() || !it->is_object()) return nullptr;
    const Value& card = *it;
    auto out = std::make_shared<DVTCardInfo>();
    out->cardInputMethod_ = entryMethodOf(archive::stringAt(card, kApiV2EntryMethodKey));
    out->cardBrand_ = brandOf(archive::stringAt(card, kApiV2CardBrandKey));
    out->lastFour_ = archive::stringAt(card, kApiV2Last4Key);
    out->expirationMonth_ = archive::stringAt(card, kApiV2ExpirationMonthKey);
    out->expirationYear_ = archive::stringAt(card, kApiV2ExpirationYearKey);
    out->applicationId_ = archive::stringAt(card, kApiV2ApplicationIdKey);
    out->applicationPreferredName_ = archive::stringAt(card, kApiV2ApplicationPreferredNameKey);
    out->cardholderName_ = archive::stringAt(card, kApiV2CardholderNameKey);
    return out;
}

// Absent and empty texts count as different. A field added to the class has to be added here by
// hand, and in encode and decode.
bool DVTCardInfo::isEqual(const DVTCardInfo* other) const {
    if (!other) return false;
    return sameText(firstSix_, other->firstSix_) && sameText(lastFour_, other->lastFour_) &&
           sameText(expirationMonth_, other->expirationMonth_) &&
           sameText(expirationYear_, other->expirationYear_) &&
           sameText(applicationId_, other->applicationId_) &&
           sameText(applicationPreferredName_, other->applicationPreferredName_) &&
           sameText(cardholderName_, other->cardholderName_) && cardBrand_ == other->cardBrand_ &&
           cardInputMethod_ == other->cardInputMethod_;
}

std::string DVTCardInfo::description() const {
    return "DVTCardInfo [Card Brand: " +
           std::string(textOrNull(DVTEnumToString::stringForCardBrand(cardBrand_))) +
           ", First Six: " + firstSix_.value_or("") + ", Last Four: " + lastFour_.value_or("") +
           ", Input Method: " +
           std::string(textOrNull(DVTEnumToString::stringForCardInputMethod(cardInputMethod_))) + "]";
}

// decode looks up these same key literals, so renaming one here alone would lose that field when
// the archive is read back.
Value DVTCardInfo::encode() const {
    return Value{{"cardBrand", cardBrand_},
                 {"firstSix", archive::optionalText(firstSix_)},
                 {"lastFour", archive::optionalText(lastFour_)},
                 {"expirationMonth", archive::optionalText(expirationMonth_)},
                 {"expirationYear", archive::optionalText(expirationYear_)},
                 {"applicationId", archive::optionalText(applicationId_)},
                 {"applicationPreferredName", archive::optionalText(applicationPreferredName_)},
                 {"cardholderName", archive::optionalText(cardholderName_)},
                 {"cardInputMethod", cardInputMethod_},
                 {"encryptedV1CardPayload", archive::encodeValue(encryptedV1CardPayload_)},
                 {"encryptedV2CardPayload", archive::encodeValue(encryptedV2CardPayload_)}};
}

// A missing number becomes 0. The digit filter is not applied again, so first six and last four
// come back as they were stored.
std::shared_ptr<DVTCardInfo> DVTCardInfo::decode(const Value& object) {
    if (!object.is_object()) return nullptr;
    auto out = std::make_shared<DVTCardInfo>();
    out->cardBrand_ = archive::integerAt(object, "cardBrand").value_or(0);
    out->firstSix_ = archive::stringAt(object, "firstSix");
    out->lastFour_ = archive::stringAt(object, "lastFour");
    out->expirationMonth_ = archive::stringAt(object, "expirationMonth");
    out->expirationYear_ = archive::stringAt(object, "expirationYear");
    out->applicationId_ = archive::stringAt(object, "applicationId");
    out->applicationPreferredName_ = archive::stringAt(object, "applicationPreferredName");
    out->cardholderName_ = archive::stringAt(object, "cardholderName");
    out->cardInputMethod_ = archive::integerAt(object, "cardInputMethod").value_or(0);
    // Both payloads go through one test: only an object is decoded, and otherwise the field keeps
    // its default null Value, which means absent.
    for (const auto& [key, slot] : {std::pair{"encryptedV1CardPayload", &out->encryptedV1CardPayload_},
                                    std::pair{"encryptedV2CardPayload", &out->encryptedV2CardPayload_}}) {
        const auto it = object.find(key);
        if (it != object.end() && it->is_object()) *slot = archive::decodeValue(*it);
    }
    return out;
}

std::shared_ptr<DVTCardInfo>
DVTCardInfoGenerator::generateCardInfoWithCredentialsDataDictCardInputMethodCardReaderModel(
    const std::shared_ptr<DVTCredentials>& credentials, const Value& dataDict, std::int64_t cardInputMethod,
    std::int64_t cardReaderModel, std::optional<vplatform::Error>* error) {
    const std::string tlv = archive::stringAt(dataDict, kReaderTlvKey).value_or("");
    switch (cardInputMethod) {
        case DVTCardInputMethodUnknown:
            return std::make_shared<DVTCardInfo>();
        case DVTCardInputMethodKey:
            return generateKeyCardInfoWithCredentialsDataDict(credentials, dataDict, error);
        // A fallback swipe shares this path, but its method is passed on, so the record and the
        // payload calls still tell the two apart.
        case DVTCardInputMethodSwipe:
        case DVTCardInputMethodSwipeFallback:
            return generateSwipeCardInfoWithCredentialsSwipeDictionaryCardReaderModelCardInputMethod(
                credentials, dataDict, cardReaderModel, cardInputMethod, error);
        case DVTCardInputMethodDip:
        case DVTCardInputMethodTap:
        case DVTCardInputMethodQuickChip:
            return generateEmvCardInfoWithCredentialsCardInputMethodTlvStringCardReaderModel(
                credentials, cardInputMethod, tlv, cardReaderModel, error);
        default:
            return nullptr;
    }
}

// The payloads are made from the full number, the record keeps just its ends. The number is handed
// on even when the length test below fails.
std::shared_ptr<DVTCardInfo> DVTCardInfoGenerator::generateKeyCardInfoWithCredentialsDataDict(
    const std::shared_ptr<DVTCredentials>& credentials, const Value& dataDict,
    std::optional<vplatform::Error>* error) {
    const std::string number = archive::stringAt(dataDict, kKeyedEntryCardNumber).value_or("");
    std::string firstSix;
    std::string lastFour;
    // Ten is the shortest length at which six leading and four trailing digits do not overlap.
    // 4111111111111111 gives "411111" and "1111"; outside 10 to 19 digits both stay empty, and the
    // constructor records them as absent.
    if (DVTCardInfo::isNumberStringMinLengthMaxLength(number, 10, 19)) {
        firstSix = number.substr(0, 6);
        lastFour = number.substr(number.size() - 4);
    }
    const Value month = textOrNull(dataDict, kKeyedEntryCardExpMonth);
    const Value year = textOrNull(dataDict, kKeyedEntryCardExpYear);
    const Value cvv = textOrNull(dataDict, kKeyedEntryCardCvv);
    const Value zip = textOrNull(dataDict, kKeyedEntryCardZip);
    Value v1 = DVTPayloadGenerator::
        encryptedV1PayloadForCardNumberExpirationMonthExpirationYearCvvZipCodeCredentials(
            number, month, year, cvv, zip, credentials, error);
    // The zip goes into version 1 alone. This call runs even if the first one failed, so one
    // payload can be present without the other.
    Value v2 = DVTPayloadGenerator::
        encryptedV2TokenizePayloadForCardNumberExpirationMonthExpirationYearCvvCredentials(
            number, month, year, cvv, credentials, error);
    return DVTCardInfo::
        initWithEncryptedV1CardPayloadEncryptedV2CardPayloadFirstSixLastFourCardholderNameCardInputMethod(
            std::move(v1), std::move(v2), firstSix, lastFour, std::nullopt, DVTCardInputMethodKey);
}

std::shared_ptr<DVTCardInfo>
DVTCardInfoGenerator::generateSwipeCardInfoWithCredentialsSwipeDictionaryCardReaderModelCardInputMethod(
    const std::shared_ptr<DVTCredentials>& credentials, const Value& swipeDictionary,
    std::int64_t cardReaderModel, std::int64_t cardInputMethod, std::optional<vplatform::Error>* error) {
    const auto [firstSix, lastFour] = endsOf(archive::stringAt(swipeDictionary, kReaderMaskedPanKey));
    // A missing track becomes an empty text, while a missing KSN stays absent; the generator is
    // given that difference.
    const std::optional<std::string> track =
        archive::stringAt(swipeDictionary, kReaderTrackDataKey).value_or("");
    const auto ksn = archive::stringAt(swipeDictionary, kReaderKsnKey);
    Value v1 = DVTPayloadGenerator::encryptedV1PayloadForCardDataKsnCardReaderModelCardInputMethodCredentials(
        track, ksn, cardReaderModel, cardInputMethod, credentials, error);
    Value v2 = DVTPayloadGenerator::
        encryptedV2TokenizePayloadForCardDataKsnCardReaderModelCardInputMethodCredentials(
            track, ksn, cardReaderModel, cardInputMethod, credentials, error);
    return DVTCardInfo::
        initWithEncryptedV1CardPayloadEncryptedV2CardPayloadFirstSixLastFourCardholderNameCardInputMethod(
            std::move(v1), std::move(v2), firstSix, lastFour,
            archive::stringAt(swipeDictionary, kReaderCardholderNameKey), cardInputMethod);
}

// The TLV is parsed just for what is shown, the masked number and the name; the data handed over
// for sealing is the original text, not the parsed form.
std::shared_ptr<DVTCardInfo>
DVTCardInfoGenerator::generateEmvCardInfoWithCredentialsCardInputMethodTlvStringCardReaderModel(
    const std::shared_ptr<DVTCredentials>& credentials, std::int64_t cardInputMethod,
    std::string_view tlvString, std::int64_t cardReaderModel, std::optional<vplatform::Error>* error) {
    std::optional<std::vector<DVTtlvTag>> encryptedTags;
    // These four models are parsed with an explicit list of encrypted tags; for other models the
    // list stays absent, not empty.
    if (cardReaderModel == DVTReaderModelJ420 || cardReaderModel == DVTReaderModelJ450 ||
        cardReaderModel == DVTReaderModelR620 || cardReaderModel == DVTReaderModelR650) {
        encryptedTags = std::vector<DVTtlvTag>{};
        for (const char* tag : {"C0", "C2", "C4", "C7", "C8"})
            encryptedTags->push_back(DVTtlvTag::tagWithHexString(tag));
    }
    const DVTtlv tlv(DVTtlv::dataForHex(tlvString), encryptedTags);

    // The tag holding the masked number depends on the reader model. A model in neither branch,
    // J450 among them, leaves this null, and the record gets no digits.
    const char* panTag = nullptr;
    if (cardReaderModel == DVTReaderModelJ420 || cardReaderModel == DVTReaderModelR620 ||
        cardReaderModel == DVTReaderModelR650) {
        panTag = kTlvKespaMaskedPanTag;
    } else if (cardReaderModel == DVTReaderModelR850 || cardReaderModel == DVTReaderModelR820) {
        panTag = kTlvOrvikMaskedPanTag;
    }
    std::optional<std::string> masked;
    if (panTag) {
        masked = tlv.hexValueForTag(DVTtlvTag::tagWithHexString(panTag));
        if (masked) {
            // The F filler has to go before the ends are cut. "FF411111CCCCCC1111FF" has first 2
            // and last 17, giving "411111CCCCCC1111"; untrimmed, the last four would be "11FF" and
            // be dropped. A value of F alone becomes an empty text.
            const auto first = masked->find_first_not_of('F');
            const auto last = masked->find_last_not_of('F');
            *masked = first == std::string::npos ? std::string() : masked->substr(first, last - first + 1);
        }
    }
    std::optional<std::string> name;
    // 5F20 is the EMV cardholder name, held as hex: 4A4F reads "JO". A missing tag, undecodable
    // hex or invalid UTF-8 leaves the name absent without stopping the record.
    if (const auto nameHex = tlv.hexValueForTag(DVTtlvTag::tagWithHexString("5F20"))) {
        if (const auto bytes = vplatform::hex::decode(*nameHex)) {
            std::string text(vplatform::asText(*bytes));
            if (isValidUtf8(text)) name = std::move(text);
        }
    }
    const auto [firstSix, lastFour] = endsOf(masked);
    // No KSN is passed on this path, and the record's version-2 payload is a null Value: chip and
    // contactless data gets the version-1 form alone.
    Value v1 = DVTPayloadGenerator::encryptedV1PayloadForCardDataKsnCardReaderModelCardInputMethodCredentials(
        std::string(tlvString), std::nullopt, cardReaderModel, cardInputMethod, credentials, error);
    return DVTCardInfo::
        initWithEncryptedV1CardPayloadEncryptedV2CardPayloadFirstSixLastFourCardholderNameCardInputMethod(
            std::move(v1), Value(), firstSix, lastFour, std::move(name), cardInputMethod);
}

}  // namespace draviton
