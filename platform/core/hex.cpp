/*
 * Turns numbers into hex digits and hex text into bytes. Decoding first removes spaces if the
 * rules say so, then reads pairs, with the rules deciding on an odd length and on pairs that are
 * not two digits. Decoded bytes are appended to the caller's buffer, which has its old contents
 * again when text is refused.
 */
#include "platform/core/hex.h"

namespace vplatform::hex {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The byte of a group that is not two digits, or -1 when the rules refuse it.
int badPair(char a, char b, BadPair rule) {
    const int hi = digitValue(a);
    switch (rule) {
        case BadPair::Reject:
            return -1;
        case BadPair::Zero:
            return 0;
        case BadPair::LeadingDigit:
            return hi >= 0 ? hi : 0;
        case BadPair::Scan: {
            if (hi >= 0) return hi;  // "1G": the digits present
            const int lo = digitValue(b);
            // Under Scan " 7" gives 7 but "G7" gives 0: the second digit counts only after a
            // blank.
            return isBlank(a) && lo >= 0 ? lo : 0;
        }
    }
    return -1;
}

int pairValue(char a, char b, BadPair rule) {
    const int hi = digitValue(a);
    const int lo = digitValue(b);
    // The OR is negative as soon as either value is, so one test covers both digits.
    if ((hi | lo) >= 0) return hi << 4 | lo;
    return badPair(a, b, rule);
}

bool decodeRun(std::string_view text, Bytes& out, ReadRules rules) {
    const std::size_t start = out.size();
    std::size_t i = 0;
    if (text.size() % 2 == 1) {
        if (rules.odd == OddLength::Reject) return false;
        // "123" is read as 01 23 here; in the remaining case its last character is dropped,
        // leaving 12.
        if (rules.odd == OddLength::LeadingZero) {
            const int v = pairValue('0', text[0], rules.bad);
            if (v < 0) return false;
            out.push_back(static_cast<std::uint8_t>(v));
            i = 1;
        } else {
            text.remove_suffix(1);
        }
    }
    const std::size_t at = out.size();
    out.resize(at + (text.size() - i) / 2);
    std::uint8_t* p = out.data() + at;
    for (; i + 1 < text.size(); i += 2) {
        const int v = pairValue(text[i], text[i + 1], rules.bad);
        if (v < 0) {
            // Also takes back the byte from a leading odd digit.
            out.resize(start);
            return false;
        }
        *p++ = static_cast<std::uint8_t>(v);
    }
    return true;
}

}  // namespace

void appendNumber(std::string& out, std::uint64_t value, std::size_t minDigits, Case c) {
    // Sixteen digits hold any 64-bit value. They are filled from the end, lowest first, and zero
    // still writes one.
    char buffer[16];
    std::size_t n = 0;
    do {
        buffer[sizeof buffer - ++n] = digits(c)[value & 0x0F];
        value >>= 4;
    } while (value != 0);
    if (minDigits > n) out.append(minDigits - n, '0');
    out.append(buffer + sizeof buffer - n, n);
}

std::string number(std::uint64_t value, std::size_t minDigits, Case c) {
    std::string out;
    appendNumber(out, value, minDigits, c);
    return out;
}

bool decodeInto(std::string_view text, Bytes& out, ReadRules rules) {
    // Spaces go before pairing, so "1 23 4" reads as 12 34; tabs and line breaks stay and fall
    // under the bad-pair rule.
    if (!rules.skipSpaces || text.find(' ') == std::string_view::npos) return decodeRun(text, out, rules);
    std::string packed;
    packed.reserve(text.size());
    for (const char c : text)
        if (c != ' ') packed.push_back(c);
    return decodeRun(packed, out, rules);
}

std::optional<Bytes> decode(std::string_view text, ReadRules rules) {
    Bytes out;
    if (!decodeInto(text, out, rules)) return std::nullopt;
    return out;
}

bool isHex(std::string_view text) {
    // Empty text passes as hex.
    if (text.size() % 2 != 0) return false;
    for (const char c : text)
        if (!isDigit(c)) return false;
    return true;
}

}  // namespace vplatform::hex
