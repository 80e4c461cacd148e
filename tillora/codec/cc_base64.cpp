#include "tillora/codec/cc_base64.h"

#include <string>

#include "platform/core/base64.h"

namespace vendamo {

std::optional<std::string> CCBase64::base64EncodeString(std::string_view text) {
    return base64EncodeData(vplatform::asBytes(text));
}

std::optional<std::string> CCBase64::base64EncodeData(std::span<const std::uint8_t> data) {
    if (data.empty()) return std::nullopt;
    return vplatform::base64Encode(data);
}

std::optional<vplatform::Bytes> CCBase64::base64DecodeString(std::string_view text) {
    // This codec's own reading of the text: blanks and line breaks are skipped and so is padding,
    // wherever it stands, except right after a group's first character when no second "=" follows
    // (such a group can never make a byte). What remains is plain alphabet, decoded as it stands.
    std::string alphabet;
    alphabet.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            const bool nextIsPad = i + 1 < text.size() && text[i + 1] == '=';
            if (alphabet.size() % 4 == 1 && !nextIsPad) return std::nullopt;
            continue;
        }
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') continue;
        if (!vplatform::isBase64Character(c)) return std::nullopt;
        alphabet.push_back(c);
    }
    // A last group of one character makes no byte and is dropped.
    return vplatform::base64DecodeLenient(alphabet);
}

}  // namespace vendamo
