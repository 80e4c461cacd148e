#pragma once

// Hexadecimal text: the one writer and the one reader of the code base. Writers append to a caller's
// string so that hot callers allocate once; the reader takes rules, so that each interface keeps its
// own edge behaviour (odd length, pairs that are not two digits, blanks) over the same loop.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/core/bytes.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::hex {

enum class Case : std::uint8_t { Upper, Lower };

inline constexpr char kUpperDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerDigits[] = "0123456789abcdef";

namespace detail {
constexpr std::array<std::int8_t, 256> makeValues() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t['A' + i] = static_cast<std::int8_t>(10 + i);
        t['a' + i] = static_cast<std::int8_t>(10 + i);
    }
    return t;
}
inline constexpr auto kValues = makeValues();
}  // namespace detail

// Value of one hex digit (either case), or -1.
constexpr int digitValue(char c) { return detail::kValues[static_cast<unsigned char>(c)]; }
constexpr bool isDigit(char c) { return digitValue(c) >= 0; }

constexpr const char* digits(Case c) { return c == Case::Upper ? kUpperDigits : kLowerDigits; }

inline void appendByte(std::string& out, std::uint8_t b, Case c = Case::Upper) {
    const char* d = digits(c);
    const char pair[2] = {d[b >> 4], d[b & 0x0F]};
    out.append(pair, 2);
}

namespace detail {
// Both digits of every byte value, so a byte costs one lookup.
constexpr std::array<std::array<char, 2>, 256> makePairs(const char* d) {
    std::array<std::array<char, 2>, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = {d[b >> 4], d[b & 0x0F]};
    return t;
}
inline constexpr auto kUpperPairs = makePairs(kUpperDigits);
inline constexpr auto kLowerPairs = makePairs(kLowerDigits);

// Writes the digits of `size` bytes at out (room for 2 x size characters). Sixteen bytes at a time
// where SSE2 is there: codecs turn whole TLV records and frames into text.
inline void writeDigits(char* out, const std::uint8_t* in, std::size_t size, Case c) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi8(0x0F);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i letters = _mm_set1_epi8(static_cast<char>((c == Case::Upper ? 'A' : 'a') - '0' - 10));
    const auto text = [&](__m128i nibbles) {
        const __m128i isLetter = _mm_cmpgt_epi8(nibbles, nine);
        return _mm_add_epi8(_mm_add_epi8(nibbles, zero), _mm_and_si128(isLetter, letters));
    };
    for (; i + 16 <= size; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low);
        const __m128i lo = _mm_and_si128(v, low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), text(_mm_unpacklo_epi8(hi, lo)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), text(_mm_unpackhi_epi8(hi, lo)));
    }
#endif
    // Walked by pointer: indexing by 2 x i lets GCC, once a fixed size is inlined, see an overflow the
    // bounds rule out and fail the build on it.
    const auto& pairs = c == Case::Upper ? kUpperPairs : kLowerPairs;
    char* o = out + 2 * i;
    for (const std::uint8_t* p = in + i; p != in + size; ++p) {
        *o++ = pairs[*p][0];
        *o++ = pairs[*p][1];
    }
}
}  // namespace detail

// Two digits per byte, no separators.
inline void append(std::string& out, ByteView bytes, Case c = Case::Upper) {
    const std::size_t start = out.size();
    out.resize(start + bytes.size() * 2);
    detail::writeDigits(out.data() + start, bytes.data(), bytes.size(), c);
}

inline std::string encode(ByteView bytes, Case c = Case::Upper) {
    std::string out;
    append(out, bytes, c);
    return out;
}

// The number's digits without leading zeros, padded with "0" to at least minDigits.
void appendNumber(std::string& out, std::uint64_t value, std::size_t minDigits = 1, Case c = Case::Upper);
VPLATFORM_EXPORT std::string number(std::uint64_t value, std::size_t minDigits = 1, Case c = Case::Upper);

// ---- Reading ------------------------------------------------------------------------------------

enum class OddLength : std::uint8_t {
    Reject,       // the text is refused
    LeadingZero,  // read as if a "0" stood in front ("ABC" is 0A BC)
    DropLast,     // the last character is ignored
};

// A two-character group that is not two hex digits.
enum class BadPair : std::uint8_t {
    Reject,        // the text is refused
    Zero,          // the byte 0
    LeadingDigit,  // the value of its first character when that is a digit ("1G" is 01), else 0
    Scan,          // as a number scanner reads it: blanks at its start skipped, then the digits
                   // present ("1G" and " 1" are 01); no digit gives 0
};

struct ReadRules {
    OddLength odd = OddLength::Reject;
    BadPair bad = BadPair::Reject;
    bool skipSpaces = false;  // " " characters are removed before pairing
};

inline constexpr ReadRules kStrict{};

// Appends the bytes of text to out. False when the rules refuse the text; out then keeps what it had.
VPLATFORM_EXPORT bool decodeInto(std::string_view text, Bytes& out, ReadRules rules = kStrict);
VPLATFORM_EXPORT std::optional<Bytes> decode(std::string_view text, ReadRules rules = kStrict);

// Whether every character is a hex digit and the length is even (the empty text is).
VPLATFORM_EXPORT bool isHex(std::string_view text);

}  // namespace vplatform::hex
