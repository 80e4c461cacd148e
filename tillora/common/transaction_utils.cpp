/*
 * Formats amounts and dates and reads card facts out of a list of chip tags. The tag readers skip
 * null entries and recognise tags through isTag and isAidTag; the scheme found by
 * getCardSchemeFromTagDataWithTagForTrack2 then decides whether an offline spending amount is
 * reported and whether a declined card may fall forward. Masking and track 2 parsing are handed to
 * CardMasking, so their rules are changed there. The functions keep no state between calls.
 */
#include "tillora/common/transaction_utils.h"

#include <algorithm>
#include <ctime>

#include "platform/core/ascii_case.h"
#include "platform/core/decimal.h"
#include "platform/core/hex.h"
#include "tillora/config/card_masking.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {

namespace {

// Tag names compare without case: "0x9F06" and "0x9f06" are the same tag.
bool isTag(const CEXIccTag& tag, std::string_view name) {
    // A tag without a name matches nothing.
    const auto& t = tag.tag();
    return t && vplatform::asciiEqualsIgnoringCase(*t, name);
}

// The application identifier can arrive under any of these three EMV tags, so callers need not
// know which one the reader supplied.
bool isAidTag(const CEXIccTag& tag) {
    return isTag(tag, "0x9f06") || isTag(tag, "0x4f") || isTag(tag, "0x84");
}

}  // namespace

std::string TransactionUtils::getAmountMinor(std::int64_t amount) { return std::to_string(amount); }

std::string TransactionUtils::getTotalAmountMinorGratuity(std::int64_t amount, std::int64_t gratuity) {
    return std::to_string(amount + gratuity);
}

std::string TransactionUtils::getTotalAmountMajorGratuityExponent(std::int64_t amount, std::int64_t gratuity,
                                                                  std::uint64_t exponent) {
    // The cap comes before the narrowing cast, since a very large unsigned exponent could
    // otherwise turn into a negative or unrelated int.
    const int places = static_cast<int>(std::min<std::uint64_t>(exponent, vplatform::Decimal::kMaxExponent));
    // Decimal arithmetic avoids binary rounding, and toFixed keeps trailing zeros: 1000 plus 250
    // with exponent 2 is 1250, shifted to 12.5 and written "12.50".
    return (vplatform::Decimal(amount) + vplatform::Decimal(gratuity))
        .scaledByPowerOfTen(-places)
        .toFixed(places);
}

OptionalText TransactionUtils::formatVureDuduDateTime(const OptionalText& dateTime) {
    // The length is the only test; the characters are then rearranged from yyyyMMddHHmmss to
    // dd/MM/yyyy HH:mm:ss as they stand.
    if (!dateTime || dateTime->size() != 14) return std::nullopt;
    const std::string& t = *dateTime;
    return t.substr(6, 2) + "/" + t.substr(4, 2) + "/" + t.substr(0, 4) + " " + t.substr(8, 2) + ":" +
           t.substr(10, 2) + ":" + t.substr(12, 2);
}

std::string TransactionUtils::formatDate(Clock::time_point date) {
    const std::time_t seconds = Clock::to_time_t(date);
    std::tm parts{};
    // Fills the caller's own struct, where localtime would share one static buffer between
    // threads. The result is in the process's local time zone.
    localtime_r(&seconds, &parts);
    char text[32];
    // The same layout as formatVureDuduDateTime, so getDateTimeLocalDate gives one format from
    // either source.
    const std::size_t n = std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &parts);
    return std::string(text, n);
}

std::string TransactionUtils::getDateTimeLocalDate(const OptionalText& gatewayDateTime,
                                                   Clock::time_point date) {
    // The gateway's time wins and is not converted between time zones; the given date serves only
    // when that text is absent or not 14 characters long.
    if (auto formatted = formatVureDuduDateTime(gatewayDateTime)) return *formatted;
    return formatDate(date);
}

std::string TransactionUtils::stripFPaddingFromPan(const std::string& pan) {
    return CardMasking::stripFPaddingFromPan(pan);
}

OptionalText TransactionUtils::getMaskedPanBeginningIndex(const OptionalText& pan,
                                                          std::size_t beginningIndex) {
    return CardMasking::getMaskedPanBeginningIndex(pan, beginningIndex);
}

OptionalText TransactionUtils::getPanFromTrack2(const OptionalText& track2) {
    return CardMasking::getPanFromTrack2(track2);
}

OptionalText TransactionUtils::getMaskedPanFromTrack2BeginningIndex(const OptionalText& track2,
                                                                    std::size_t beginningIndex) {
    return CardMasking::getMaskedPanFromTrack2BeginningIndex(track2, beginningIndex);
}

OptionalText TransactionUtils::getMaskedTrack2Data(const OptionalText& track2) {
    return CardMasking::getMaskedTrack2Data(track2);
}

long TransactionUtils::indexOfAnySearchChars(const OptionalText& text, const OptionalText& chars) {
    return CardMasking::indexOfAnySearchChars(text, chars);
}

CCCardSchemeID::Ptr TransactionUtils::getCardSchemeFromTagDataWithTagForTrack2(
    const IccTags& tags, const OptionalText& track2Tag) {
    // List order decides: the first tag that leads to a known scheme wins, whether by application
    // identifier or by track 2.
    for (const auto& tag : tags) {
        if (!tag) continue;
        if (isAidTag(*tag)) {
            if (!tag->value()) continue;
            // An unknown identifier does not end the search; a later tag may still settle the
            // scheme. The value is upper-cased first, so the case of its hex digits does not
            // matter.
            if (auto scheme = CCCardSchemeID::cardSchemeIdForAid(vplatform::asciiUpper(*tag->value())))
                return scheme;
            continue;
        }
        // Without a track2Tag, application identifiers alone decide.
        if (track2Tag && isTag(*tag, *track2Tag)) {
            // Masking with 6 leaves the leading six digits readable, which is all the issuer
            // lookup needs, so the full number is not handled here. The size test keeps shorter
            // prefixes out of the lookup.
            const auto masked = getMaskedPanFromTrack2BeginningIndex(tag->value(), 6);
            if (masked && masked->size() >= 6) {
                if (auto scheme = CCCardSchemeID::cardSchemeIdForIin(masked->substr(0, 6))) return scheme;
            }
        }
    }
    return nullptr;
}

OptionalText TransactionUtils::getOfflineSpendingAmount(const IccTags* tags) {
    if (!tags) return std::nullopt;
    // The tag is read only for Visa; cards of other schemes get no amount even if they carry it.
    if (getCardSchemeFromTagDataWithTagForTrack2(*tags, std::nullopt) != CCCardSchemeID::Visa())
        return std::nullopt;
    for (const auto& tag : *tags) {
        // The first match ends the search, even when its value is absent.
        if (tag && isTag(*tag, "0x9f5d")) return tag->value();
    }
    return std::nullopt;
}

bool TransactionUtils::isContactlessMagstripe(const IccTags& tags) {
    for (const auto& tag : tags) {
        // Two hex characters are needed to form the one byte compared below; a shorter or non-hex
        // value is passed over and the search goes on.
        if (!tag || !isTag(*tag, "0x9f39") || !tag->value() || tag->value()->size() < 2) continue;
        const int hi = vplatform::hex::digitValue((*tag->value())[0]);
        const int lo = vplatform::hex::digitValue((*tag->value())[1]);
        if (hi < 0 || lo < 0) continue;
        // For "91" this is 9 * 16 + 1 = 145, which is 0x91. Characters after the first two are
        // ignored.
        const int mode = hi * 16 + lo;
        if (mode == 0x91 || mode == 0x81) return true;
    }
    return false;
}

bool TransactionUtils::canFallForwardOnDecline(const IccTags& tags) {
    // No track 2 tag is passed, so a card known only by its number counts as having no scheme and
    // is refused.
    const auto scheme = getCardSchemeFromTagDataWithTagForTrack2(tags, std::nullopt);
    if (scheme == CCCardSchemeID::MasterCard()) return true;
    // Maestro depends on the entry mode as well, while MasterCard is accepted whatever the mode.
    if (scheme == CCCardSchemeID::Maestro()) return !isContactlessMagstripe(tags);
    return false;
}

OptionalText TransactionUtils::getTerminalCapabilitiesFromTerminalConfigurationTilloraProperties(
    const IccTags& tags, const std::shared_ptr<TilloraPropertiesImpl>& properties) {
    if (!properties) return std::nullopt;
    const auto configuration = properties->terminalConfiguration();
    if (!configuration) return std::nullopt;
    // Tries the identifiers in list order until the configuration has a 0x9f33 value for one, so
    // an unconfigured identifier does not hide a later configured one.
    for (const auto& tag : tags) {
        if (!tag || !isAidTag(*tag)) continue;
        if (auto value =
                configuration->getTagValueForIdentifierWithTagIdMatchRid(tag->value(), "0x9f33", false))
            return value;
    }
    return std::nullopt;
}

}  // namespace vendamo
