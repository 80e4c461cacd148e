/*
 * Turns card digits and brand names into brand numbers with two ordered lookups. A table position
 * gives the brand: index i stands for brand i + 1, so the table must follow the enum. The patterns
 * overlap, so order also decides the result: 636000 fits entries 6 and 9, and 6 wins. The name
 * lookup walks the alias lists in the same number order.
 */
#include "draviton/common/dvt_card_brand.h"

#include <array>
#include <cctype>
#include <regex>
#include <string>

#include "platform/core/log_masking.h"

namespace draviton {

namespace {

// BIN patterns in lookup order, brand 1 first. "[4|7]" and "[0|5]" are character classes that also
// hold the bar; kept as they are so that the brand of every first six stays the same.
constexpr std::array<std::string_view, 15> kPatterns = {
    R"(3[4|7]\d*)",
    R"(62[0|5]0\d*)",
    R"(30[0-5]\d*)",
    R"(3(09|[689])\d*)",
    R"(6(011|22(12[6-9]|1[3-9]\d|[2-8]\d{2}|9[01]\d|92[0-5])|5000[01]|502[8-9]|50[3-9]|5[1-9])\d*)",
    R"(636\d*)",
    R"(64[4-9]\d*)",
    R"(35(2[89]|[3-8]\d)\d*)",
    R"((500\d|501[0-8]|50[2-57-9]|50609[0-8]|5060[0-8]|506199|506[2-9]|5[6-9]|6[0-46-9]|65000[01]|6502[89]|650[3-9]|65[1-9])\d*)",
    R"(5019\d*)",
    R"((222[1-9]|22[3-9]|2[3-6]|27[01]|2720|5[12]|53[0-8]|539[013-9]|5[4-6])\d*)",
    R"(4\d*)",
    R"(1\d*)",
    R"(((506099|5061[0-8]|50619[0-8])|(65000[2-9]|650[01]|6502[0-6]|65027))\d*)",
    R"(5392\d*)",
};

// An anchor binds tighter than a bar, so a pattern with alternatives needs parentheses around
// them, as in the table; in "^a|b$" each anchor would hold for one side only.
std::regex anchored(std::string_view pattern) { return std::regex("^" + std::string(pattern) + "$"); }

// Compiled once; the brand lookup runs on every keystroke of the keyed-entry view.
const std::array<std::regex, 15>& compiledPatterns() {
    // Built on the first call, under the language's guard for local statics, and never destroyed,
    // so a lookup during process exit still finds the patterns.
    static const auto& compiled = *new std::array<std::regex, 15>([] {
        std::array<std::regex, 15> out;
        for (std::size_t i = 0; i < kPatterns.size(); ++i) out[i] = anchored(kPatterns[i]);
        return out;
    }());
    return compiled;
}

// With the anchors in place, a count of one means that the whole text fits.
bool matchesWhole(const std::string& text, const std::regex& re) {
    const auto begin = std::sregex_iterator(text.begin(), text.end(), re);
    return std::distance(begin, std::sregex_iterator()) == 1;
}

}  // namespace

DVTCardBrand DVTCardBrandIdentifier::identifyFirstSix(std::optional<std::string_view> firstSix) {
    if (!firstSix || firstSix->size() != 6) return DVTCardBrandUnknown;
    const std::string text(*firstSix);
    const auto& patterns = compiledPatterns();
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        // 411111 first fits the entry at index 11 and so gives 12, Visa; 539200 passes the
        // MasterCard entry, which leaves out 5392, and reaches index 14, CardGuard.
        if (matchesWhole(text, patterns[i])) return static_cast<DVTCardBrand>(i + 1);
    }
    return DVTCardBrandUnknown;
}

// Compiles the pattern on each call and checks no length; a malformed pattern makes std::regex
// throw.
bool DVTCardBrandIdentifier::firstSixMatchesPattern(std::string_view firstSix, std::string_view pattern) {
    return matchesWhole(std::string(firstSix), anchored(pattern));
}

// The views point at string literals and stay valid after the return. A number without a case
// gives an empty list, which identifyName simply passes over.
std::vector<std::string_view> DVTCardBrandIdentifier::hasNames(std::int64_t brand) {
    switch (brand) {
        case DVTCardBrandAmericanExpress:
            return {"amex", "american_express", "american express"};
        case DVTCardBrandChinaUnionPay:
            return {"china_unionpay", "china unionpay", "unionpay"};
        case DVTCardBrandDinersClubCarteBlanche:
            return {"diners_club_carte_blanche", "diners club carte blanche"};
        case DVTCardBrandDinersClubInternational:
            return {"diners_club_international", "diners club international", "diners_club", "diners club",
                    "diners"};
        case DVTCardBrandDiscover:
            return {"discover"};
        case DVTCardBrandInterPayment:
            return {"interpayment"};
        case DVTCardBrandInstaPayment:
            return {"instapayment"};
        case DVTCardBrandJCB:
            return {"jcb"};
        case DVTCardBrandMaestro:
            return {"maestro"};
        case DVTCardBrandDankort:
            return {"dankort"};
        case DVTCardBrandMasterCard:
            return {"mastercard", "master_card", "master card", "mc"};
        case DVTCardBrandVisa:
            return {"visa"};
        case DVTCardBrandUniversalAirTravelPlan:
            return {"uatp"};
        case DVTCardBrandCardGuard:
            return {"cardguard", "card_guard", "card guard"};
        default:
            return {};
    }
}

DVTCardBrand DVTCardBrandIdentifier::identifyName(std::optional<std::string_view> name) {
    if (!name) return DVTCardBrandUnknown;
    std::string lower(*name);
    // The cast matters: std::tolower is undefined for most negative values, which a plain char can
    // hold. Nothing is trimmed, so "Master Card" is found and " visa" is not.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::int64_t brand = 1; brand <= 15; ++brand) {
        for (const std::string_view alias : hasNames(brand)) {
            if (alias == lower) return static_cast<DVTCardBrand>(brand);
        }
    }
    return DVTCardBrandUnknown;
}

bool DVTLuhnValidator::isValid(std::optional<std::string_view> digits) {
    return digits && vplatform::isLuhnValid(*digits);
}

}  // namespace draviton
