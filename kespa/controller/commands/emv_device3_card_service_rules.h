#pragma once

// How the reader's answers to the card and keypad services read: the card number inside card data,
// the typed phone number and its result. Pure functions of the tag texts the decoder hands over
// (upper-case hex).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kespa/controller/commands/emv_device3_command_support.h"

namespace draviton::emv3_card_services {

inline constexpr std::int32_t kPhoneNumberFirstResult = 219;
inline constexpr std::int32_t kPhoneNumberCancelledOrUnknown = 222;

// The card number of tag C4: an odd-length number travels padded with a final "F", which is dropped
// (a lone "F" stays as it is).
inline std::string cardNumberWithoutPad(std::string_view c4) {
    if (c4.size() > 1 && c4.back() == 'F') c4.remove_suffix(1);
    return std::string(c4);
}

// DF56 0 to 4 are results 219 to 223; anything else, or no DF56, is 222.
inline std::int32_t phoneNumberResultOf(const std::optional<std::string>& df56) {
    if (!df56) return kPhoneNumberCancelledOrUnknown;
    const std::int64_t n = emv3_commands::hexValue(*df56);
    if (n < 0 || n > 4) return kPhoneNumberCancelledOrUnknown;
    return kPhoneNumberFirstResult + static_cast<std::int32_t>(n);
}

// The typed digits of DF2D: the low hex digit of each byte (31 32 33 gives "123").
inline std::string phoneDigitsOf(std::string_view df2d) {
    std::string digits;
    if (df2d.size() < 2) return digits;
    digits.reserve(df2d.size() / 2);
    for (std::size_t i = 1; i < df2d.size(); i += 2) digits.push_back(df2d[i]);
    return digits;
}

}  // namespace draviton::emv3_card_services
