/*
 * Hands out a stateless filter that accepts a name when it starts with a prefix from one of three
 * lists.
 */
#include "tillora/pinpad/pin_pad_utils.h"

namespace vendamo {

std::function<bool(std::string_view)> PinPadUtils::predicateForPinpadNames() {
    return [](std::string_view name) {
        return stringHasPrefixInArray(name, kOrvikPrefixes) ||
               stringHasPrefixInArray(name, kThyronPrefixes) ||
               stringHasPrefixInArray(name, kBluepad50Prefixes);
    };
}

}  // namespace vendamo
