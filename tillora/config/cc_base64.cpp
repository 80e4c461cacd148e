/*
 * Converts between bytes and Base64 text with the standard alphabet. Encoding works on groups of
 * three bytes and pads the last one; decoding looks each character up in a table built at compile
 * time and collects six bits at a time. Encoding empty input gives an absent result, while
 * decoding empty text gives an empty byte list.
 */
#include "tillora/config/cc_base64.h"

#include <array>

namespace vendamo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both markers are negative so they cannot collide with the decoded values 0 to 63.
constexpr std::int8_t kSkip = -2;
constexpr std::int8_t kInvalid = -1;

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    // Everything starts as invalid; the later loops then open up only the alphabet and the blanks.
    for (auto& entry : table) entry = kInvalid;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    for (const unsigned char blank : {'\t', '\n', '\f', '\r', ' '}) table[blank] = kSkip;
    return table;
}

constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::optional<std::string> CCBase64::base64EncodeString(std::string_view text) {
    // Views the characters as bytes without copying them; the view is used only during this call.
    return base64EncodeData(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::string> CCBase64::base64EncodeData(std::span<const std::uint8_t> data) {
    if (data.empty()) return std::nullopt;
    std::string out;
    // Exact output size: each started group of three bytes yields four characters, so 4 bytes
    // reserve 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t group = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(group >> 18) & 0x3F];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += kAlphabet[(group >> 6) & 0x3F];
        out += kAlphabet[group & 0x3F];
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        // The missing bytes count as zero bits. A single byte 0x4D gives the indexes 19 and 16,
        // hence "TQ==".
        const std::uint32_t group = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
        out += kAlphabet[(group >> 18) & 0x3F];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::optional<vplatform::Bytes> CCBase64::base64DecodeString(std::string_view text) {
    vplatform::Bytes out;
    // The extra two bytes cover the most a final partial group can add.
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t accumulator = 0;
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // Padding is skipped wherever it stands, except right after a group's first character
            // when no second "=" follows: such a group can never make a byte.
            const bool nextIsPad = i + 1 < text.size() && text[i + 1] == '=';
            if (accepted % 4 == 1 && !nextIsPad) return std::nullopt;
            continue;
        }
        const std::int8_t value = kDecode[c];
        if (value == kSkip) continue;
        if (value == kInvalid) return std::nullopt;
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        ++accepted;
        if (accepted % 4 == 0) {
            out.push_back(static_cast<std::uint8_t>(accumulator >> 16));
            out.push_back(static_cast<std::uint8_t>(accumulator >> 8));
            out.push_back(static_cast<std::uint8_t>(accumulator));
            accumulator = 0;
        }
    }
    // A partial group holds spare low bits that must be shifted out. Two characters carry 12 bits
    // for one byte: "TQ" gives 0x4D0, and shifting by 4 leaves 0x4D. Three characters carry 18
    // bits for two bytes, with 2 bits spare.
    switch (accepted % 4) {
        case 2:
            out.push_back(static_cast<std::uint8_t>(accumulator >> 4));
            break;
        case 3:
            out.push_back(static_cast<std::uint8_t>(accumulator >> 10));
            out.push_back(static_cast<std::uint8_t>(accumulator >> 2));
            break;
        default:
            break;
    }
    return out;
}

}  // namespace vendamo
