#pragma once

// Card brands, named from the first six digits of a card number or from a brand name, and the Luhn
// (mod 10) check.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "libinfo/draviton_export.h"

namespace draviton {

enum DVTCardBrand : std::int64_t {
    DVTCardBrandUnknown = 0,
    DVTCardBrandAmericanExpress = 1,
    DVTCardBrandChinaUnionPay = 2,
    DVTCardBrandDinersClubCarteBlanche = 3,
    DVTCardBrandDinersClubInternational = 4,
    DVTCardBrandDiscover = 5,
    DVTCardBrandInterPayment = 6,
    DVTCardBrandInstaPayment = 7,
    DVTCardBrandJCB = 8,
    DVTCardBrandMaestro = 9,
    DVTCardBrandDankort = 10,
    DVTCardBrandMasterCard = 11,
    DVTCardBrandVisa = 12,
    DVTCardBrandUniversalAirTravelPlan = 13,
    DVTCardBrandVerve = 14,
    DVTCardBrandCardGuard = 15,
};

class DRAVITON_EXPORT DVTCardBrandIdentifier {
  public:
    // The brand of a first six; anything but exactly six characters (or nothing) is Unknown. Brands
    // are tried in number order and the first whose pattern matches wins.
    static DVTCardBrand identifyFirstSix(std::optional<std::string_view> firstSix);
    // The brand whose alias equals the lower-cased name.
    static DVTCardBrand identifyName(std::optional<std::string_view> name);
    // Whether the whole text matches the pattern (ECMAScript syntax).
    static bool firstSixMatchesPattern(std::string_view firstSix, std::string_view pattern);
    // Lower-case aliases of a brand, in lookup order.
    static std::vector<std::string_view> hasNames(std::int64_t brand);
};

class DRAVITON_EXPORT DVTLuhnValidator {
  public:
    // Nothing is not valid; the empty text is. Any character but a decimal digit fails.
    static bool isValid(std::optional<std::string_view> digits);
};

}  // namespace draviton
