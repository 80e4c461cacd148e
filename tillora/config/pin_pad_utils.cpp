/*
 * Recognises supported PIN pads by name prefix and turns hex text into UTF-8 text.
 */
#include "tillora/config/pin_pad_utils.h"

#include "tillora/codec/tlv_utils.h"
#include "tillora/codec/utf8_text.h"

namespace vendamo {

std::function<bool(std::string_view)> PinPadUtils::predicateForPinpadNames() {
    return [](std::string_view name) { return pinPadFamilyOf(name) != nullptr; };
}

std::optional<std::string> PinPadUtils::textOfHex(const std::optional<std::string>& hexText) {
    if (!hexText) return std::nullopt;
    const auto bytes = TlvUtils::hexToBytes(*hexText);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    // Valid hex can still hold bytes that are not text: "4142" gives "AB", while "FF" yields
    // nothing.
    if (!isUtf8(text)) return std::nullopt;
    return text;
}

}  // namespace vendamo
