#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tillora/codec/cex_icc_tag.h"
#include "tillora/common/cc_card_scheme_id.h"
#include "tillora/config/optional_text.h"

namespace vendamo {

class TilloraPropertiesImpl;

// Stateless routines every PIN-pad driver, the engine and the records share: amounts, the date-time
// forms of receipts and results, masking of card numbers and track 2, and the ICC-tag rules. Safe on
// any thread; nothing blocks. Missing input gives an absent text, -1 or false; nothing raises.
class TransactionUtils {
  public:
    using IccTags = std::vector<std::shared_ptr<CEXIccTag>>;
    using Clock = std::chrono::system_clock;

    // Amounts in minor units.
    static std::string getAmountMinor(std::int64_t amount);
    static std::string getTotalAmountMinorGratuity(std::int64_t amount, std::int64_t gratuity);
    // Major units with `exponent` decimals, exactly (1200 + 100 with exponent 2 gives "13.00").
    static std::string getTotalAmountMajorGratuityExponent(std::int64_t amount, std::int64_t gratuity,
                                                           std::uint64_t exponent);

    // Every date-time form is "dd/MM/yyyy HH:mm:ss".
    // A gateway "yyyyMMddHHmmss" text with its parts moved; absent unless it has 14 characters.
    static OptionalText formatVureDuduDateTime(const OptionalText& dateTime);
    // In the device's time zone.
    static std::string formatDate(Clock::time_point date);
    // The gateway's date-time when it formats, else the given local date.
    static std::string getDateTimeLocalDate(const OptionalText& gatewayDateTime, Clock::time_point date);
    // The same from a gateway answer (anything with dateTime(); null for none).
    template <class ResponsePtr>
    static std::string getDateTimeLocalDate(const ResponsePtr& response, Clock::time_point date) {
        return getDateTimeLocalDate(response ? OptionalText(response->dateTime()) : std::nullopt, date);
    }
    // The gateway's UTC date-time (anything with dateTimeUTC(); null for none), formatted.
    template <class ResponsePtr>
    static OptionalText getDateTimeUTC(const ResponsePtr& response) {
        return response ? formatVureDuduDateTime(response->dateTimeUTC()) : std::nullopt;
    }

    // Card numbers and track 2.
    static std::string stripFPaddingFromPan(const std::string& pan);
    // A PAN too short to keep n + 4 characters is masked entirely.
    static OptionalText getMaskedPanBeginningIndex(const OptionalText& pan, std::size_t beginningIndex);
    static OptionalText getPanFromTrack2(const OptionalText& track2);
    static OptionalText getMaskedPanFromTrack2BeginningIndex(const OptionalText& track2,
                                                             std::size_t beginningIndex);
    static OptionalText getMaskedTrack2Data(const OptionalText& track2);
    static long indexOfAnySearchChars(const OptionalText& text, const OptionalText& chars);

    // ICC-tag rules; tags are walked in list order, names compared in lower case.
    static CCCardSchemeID::Ptr getCardSchemeFromTagDataWithTagForTrack2(const IccTags& tags,
                                                                        const OptionalText& track2Tag);
    // The Visa available offline spending amount (tag 9F5D); absent for other schemes.
    static OptionalText getOfflineSpendingAmount(const IccTags* tags);
    // POS entry mode (9F39) 0x91 or 0x81.
    static bool isContactlessMagstripe(const IccTags& tags);
    static bool canFallForwardOnDecline(const IccTags& tags);
    // Terminal capabilities (9F33) configured for the card's application; absent without a terminal
    // configuration or a configured application.
    static OptionalText getTerminalCapabilitiesFromTerminalConfigurationTilloraProperties(
        const IccTags& tags, const std::shared_ptr<TilloraPropertiesImpl>& properties);
};

}  // namespace vendamo
