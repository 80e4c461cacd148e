#include "kespa/channel/codec/ch3_hex.h"

namespace draviton::ch3_hex {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::uint8_t readGroup(char a, char b) {
    // Fast path: two hex digits.
    const int hi = digitValue(a);
    const int lo = digitValue(b);
    if (hi >= 0 && lo >= 0) return static_cast<std::uint8_t>(hi << 4 | lo);
    if (hi >= 0) return static_cast<std::uint8_t>(hi);  // "1G": the digits present
    if (isBlank(a) && lo >= 0) return static_cast<std::uint8_t>(lo);
    return 0;
}

}  // namespace

void decodeInto(std::string_view text, vplatform::Bytes& out) {
    std::size_t i = 0;
    out.reserve(out.size() + (text.size() + 1) / 2);
    if (text.size() % 2 == 1) {
        out.push_back(readGroup('0', text[0]));
        i = 1;
    }
    for (; i + 1 < text.size(); i += 2) out.push_back(readGroup(text[i], text[i + 1]));
}

vplatform::Bytes decode(std::string_view text) {
    vplatform::Bytes out;
    decodeInto(text, out);
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace draviton::ch3_hex
