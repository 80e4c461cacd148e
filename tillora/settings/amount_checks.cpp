/*
 * Checks an amount given as text in minor units and answers 0 or the code of the first rule it
 * breaks; performAmountChecksCheckMinimumError() turns that code into an error. The text is
 * checked first, then the limits of a fresh configuration snapshot, so a configuration must be
 * loaded.
 */
#include "tillora/settings/amount_checks.h"

#include <string>

#include "tillora/config/utils.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {

long Utils::getErrorAmountChecksCheckMinimum(Text amount, bool checkMinimum) {
    if (!amount || amount->empty()) return kErrorAmountMissing;
    if (!Utils::validateNumericRange(amount)) return kErrorAmountInvalid;
    // Digits of other scripts pass the class check but are no amount this library can carry.
    if (amount->find_first_not_of("0123456789") != std::string_view::npos) return kErrorAmountInvalid;
    const auto snapshot = TilloraPropertiesImpl::init();
    // More digits than any limit: compare as text length first so that no conversion overflows.
    const auto digits = amount->find_first_not_of('0');
    const std::string_view significant = digits == std::string_view::npos ? "0" : amount->substr(digits);
    // Leading zeros are gone, so "000100" counts as three digits. Eighteen digits fit in 64 bits;
    // longer texts become INT64_MAX and fail at kLargestAmount.
    const bool huge = significant.size() > 18;
    const std::int64_t value = huge ? INT64_MAX : std::stoll(std::string(significant));
    if (checkMinimum) {
        // Zero is refused even when no minimum is configured; a configured limit below 1 means
        // none.
        if (value < 1) return kErrorAmountBelowMinimum;
        const auto minimum = snapshot->minimumAmount();
        if (minimum >= 1 && value < minimum) return kErrorAmountBelowMinimum;
    }
    if (value > kLargestAmount) return kErrorAmountInvalid;
    const auto maximum = snapshot->maximumAmount();
    if (maximum >= 1 && value > maximum) return kErrorAmountAboveMaximum;
    return 0;
}

bool Utils::performAmountChecksCheckMinimumError(Text amount, bool checkMinimum,
                                                 std::optional<vplatform::Error>* error) {
    const long code = getErrorAmountChecksCheckMinimum(amount, checkMinimum);
    if (code == 0) return true;
    vplatform::setError(error, tilloraError(code));
    return false;
}

}  // namespace vendamo
