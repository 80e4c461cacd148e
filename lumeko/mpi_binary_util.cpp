/*
 * Converts between bytes, hex text, binary text and integers, and holds the checks that decide
 * whether input qualifies. Failure is reported in different ways: the two hex-to-byte parsers
 * throw on a wrong length, while the integer, binary and UTF-8 conversions return 0, an empty
 * string or nullopt. The functions keep no state, so they can be called in any order.
 */
#include "lumeko/mpi_binary_util.h"

#include <regex>

#include "platform/core/hex.h"

namespace draviton {
namespace {

using vplatform::hex::digitValue;

[[noreturn]] void throwOddLength(std::string_view hex) {
    throw std::invalid_argument("hexBinary needs to be even-length: " + std::string(hex));
}

}  // namespace

// Both an odd length and an illegal character throw std::invalid_argument, with the offending text
// in the message.
Bytes MPIBinaryUtil::bytesWithHexString(std::string_view hex) {
    if (hex.size() % 2 != 0) throwOddLength(hex);
    auto out = vplatform::hex::decode(hex);
    if (!out) throw std::invalid_argument("contains illegal character for hexBinary: " + std::string(hex));
    return std::move(*out);
}

// Takes exactly two digits: "3F" gives 3 * 16 + 15 = 63. A wrong length throws, but a bad digit
// returns 0, which a caller cannot tell from "00".
std::uint8_t MPIBinaryUtil::byteWithHexString(std::string_view hex) {
    if (hex.size() != 2) throwOddLength(hex);
    const int high = digitValue(hex[0]);
    const int low = digitValue(hex[1]);
    if (high < 0 || low < 0) return 0;
    return static_cast<std::uint8_t>(high << 4 | low);
}

// With isFrankly the digits are read as decimal, otherwise as hex: "0012" gives 12 or 18. Text
// that fails the matching check gives 0, including decimal text of odd length such as "123".
std::int64_t MPIBinaryUtil::intWithHexStringIsFrankly(std::string_view text, bool isFrankly) {
    if (isFrankly) {
        if (!isDecimalString(text)) return 0;
        std::int64_t value = 0;
        for (char c : text) {
            // Saturate rather than overflow on absurdly long digit runs.
            if (value > (INT64_MAX - 9) / 10) return INT64_MAX;
            value = value * 10 + (c - '0');
        }
        return value;
    }
    if (!isHexString(text)) return 0;
    // Accumulates in 32 unsigned bits, so of a longer text only the last eight digits count.
    std::uint32_t value = 0;
    for (char c : text) value = value << 4 | static_cast<std::uint32_t>(digitValue(c));
    return value;
}

// With isFrankly the two nibbles are decimal digits: 0x42 gives 4 * 10 + 2 = 42 instead of 66. A
// low nibble above 9, as in 0x4A, gives 0.
unsigned MPIBinaryUtil::intWithByteIsFrankly(std::uint8_t byte, bool isFrankly) {
    if (!isFrankly) return byte;
    const unsigned high = byte >> 4;
    const unsigned low = byte & 0x0F;
    if (low > 9) return 0;
    return high * 10 + low;
}

std::string MPIBinaryUtil::hexStringWithInt(std::uint64_t value) { return vplatform::hex::number(value, 2); }

std::string MPIBinaryUtil::hexStringWithByte(std::uint8_t byte) {
    std::string out;
    vplatform::hex::appendByte(out, byte);
    return out;
}

std::string MPIBinaryUtil::hexStringWithBytes(vplatform::ByteView bytes) {
    return vplatform::hex::encode(bytes);
}

// The most significant bit comes first: 0x05 gives "00000101".
std::string MPIBinaryUtil::binaryStringWithByte(std::uint8_t byte) {
    std::string out(8, '0');
    for (int bit = 0; bit < 8; ++bit) {
        if (byte & (0x80 >> bit)) out[bit] = '1';
    }
    return out;
}

std::string MPIBinaryUtil::binaryStringWithBytes(vplatform::ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 8);
    for (std::uint8_t b : bytes) out += binaryStringWithByte(b);
    return out;
}

// An index past the end gives "00000000", the same as a zero byte.
std::string MPIBinaryUtil::binaryStringWithBytesIndex(vplatform::ByteView bytes, std::size_t index) {
    return binaryStringWithByte(index < bytes.size() ? bytes[index] : 0);
}

std::string MPIBinaryUtil::hexStringWithBinaryString(std::string_view binary) {
    // The check also guarantees a length that is a multiple of eight, which keeps binary[i + j]
    // below in range.
    if (!isBinaryString(binary)) return {};
    std::string out;
    for (std::size_t i = 0; i < binary.size(); i += 8) {
        std::uint8_t byte = 0;
        for (std::size_t j = 0; j < 8; ++j)
            byte = static_cast<std::uint8_t>(byte << 1 | (binary[i + j] - '0'));
        out += hexStringWithByte(byte);
    }
    return out;
}

// The whole input is checked first, so bad bytes give nullopt and never a partial string. Empty
// input gives an empty string.
std::optional<std::string> MPIBinaryUtil::stringWithBytes(vplatform::ByteView bytes) {
    if (!isValidUTF8(bytes)) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

std::uint8_t MPIBinaryUtil::byteWithBytesIndex(const Bytes& bytes, std::size_t index) {
    return index < bytes.size() ? bytes[index] : 0;
}

// Finds the pattern anywhere in the text; anchor it to demand a full match. A malformed pattern
// returns false, just like no match.
bool MPIBinaryUtil::matchInStringRegex(const std::string& text, const std::string& regex) {
    try {
        return std::regex_search(text, std::regex(regex));
    } catch (const std::regex_error&) {
        return false;
    }
}

// The minimum of two characters rejects empty text and a lone digit.
bool MPIBinaryUtil::isHexString(std::string_view text) {
    return text.size() >= 2 && vplatform::hex::isHex(text);
}

// Digits must come in pairs: "07" passes, "7" and empty text do not.
bool MPIBinaryUtil::isDecimalString(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool MPIBinaryUtil::isBinaryString(std::string_view text) {
    if (text.empty() || text.size() % 8 != 0) return false;
    for (char c : text) {
        if (c != '0' && c != '1') return false;
    }
    return true;
}

// Walks one character at a time: the lead byte sets how many continuation bytes follow, and each
// adds six bits. E2 82 AC builds 2, then 0x82, then 0x20AC. Empty input is valid.
bool MPIBinaryUtil::isValidUTF8(vplatform::ByteView bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            cp = lead & 0x07;
        } else {
            return false;
        }
        // Rejects a character cut off at the end, and keeps the reads below within the input.
        if (i + extra >= bytes.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (bytes[i + k] & 0x3F);
        }
        // The smallest code point allowed for each count of continuation bytes, which rejects
        // overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values above 0x10FFFF
        // fail too.
        static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Accepts printable ASCII except '|', plus space and the controls 0x09 to 0x0D. Empty input
// passes.
bool MPIBinaryUtil::isAvailableStringWithBytes(vplatform::ByteView bytes) {
    if (!isValidUTF8(bytes)) return false;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t c = bytes[i];
        if (c < 0x80) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= 0x09 && c <= 0x0D) || c == ' ' || (c >= 0x21 && c <= 0x7E && c != '|');
            if (!ok) return false;
            ++i;
            continue;
        }
        // The fullwidth vertical line U+FF5C (EF BD 9C) is the one non-ASCII character allowed.
        if (i + 2 < bytes.size() && c == 0xEF && bytes[i + 1] == 0xBD && bytes[i + 2] == 0x9C) {
            i += 3;
            continue;
        }
        return false;
    }
    return true;
}

// An absent string fails, whereas a present but empty one passes.
bool MPIBinaryUtil::isAvailableStringWithString(const std::optional<std::string>& text) {
    if (!text) return false;
    return isAvailableStringWithBytes(Bytes(text->begin(), text->end()));
}

}  // namespace draviton
