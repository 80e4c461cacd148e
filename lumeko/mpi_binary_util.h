#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

using vplatform::Bytes;

// Text and byte conversions shared by the whole SDK. Hexadecimal texts it produces are uppercase. Each
// operation on bytes takes a view; its overload on a vector also takes bytes listed in place.
class MPIBinaryUtil {
  public:
    MPIBinaryUtil() = delete;

    // Two digits per byte. Odd length or a non-hex pair is the caller's mistake: std::invalid_argument.
    static Bytes bytesWithHexString(std::string_view hex);
    // Exactly two digits; another length throws, two non-hex characters give 0.
    static std::uint8_t byteWithHexString(std::string_view hex);
    static std::int64_t intWithHexString(std::string_view text) {
        return intWithHexStringIsFrankly(text, false);
    }
    // Frankly: the text is decimal; otherwise hexadecimal read as unsigned 32-bit. Anything else is 0.
    static std::int64_t intWithHexStringIsFrankly(std::string_view text, bool isFrankly);
    static unsigned intWithByte(std::uint8_t byte) { return intWithByteIsFrankly(byte, false); }
    // Frankly: the byte as two BCD digits, 0 when the low digit is above 9.
    static unsigned intWithByteIsFrankly(std::uint8_t byte, bool isFrankly);

    static std::string hexStringWithInt(std::uint64_t value);  // at least two digits
    static std::string hexStringWithByte(std::uint8_t byte);
    static std::string hexStringWithBytes(vplatform::ByteView bytes);
    static std::string hexStringWithBytes(const Bytes& bytes) {
        return hexStringWithBytes(vplatform::ByteView(bytes));
    }
    static std::string binaryStringWithByte(std::uint8_t byte);
    static std::string binaryStringWithBytes(vplatform::ByteView bytes);
    static std::string binaryStringWithBytes(const Bytes& bytes) {
        return binaryStringWithBytes(vplatform::ByteView(bytes));
    }
    static std::string binaryStringWithBytesIndex(vplatform::ByteView bytes, std::size_t index);
    static std::string binaryStringWithBytesIndex(const Bytes& bytes, std::size_t index) {
        return binaryStringWithBytesIndex(vplatform::ByteView(bytes), index);
    }
    static std::string hexStringWithBinaryString(std::string_view binary);  // "" unless a binary text
    static std::uint8_t byteWithInt(std::uint64_t value) { return static_cast<std::uint8_t>(value & 0xFF); }
    // None when the bytes are not valid UTF-8.
    static std::optional<std::string> stringWithBytes(vplatform::ByteView bytes);
    static std::optional<std::string> stringWithBytes(const Bytes& bytes) {
        return stringWithBytes(vplatform::ByteView(bytes));
    }
    static std::uint8_t byteWithBytes(vplatform::ByteView bytes) { return bytes.empty() ? 0 : bytes[0]; }
    static std::uint8_t byteWithBytes(const Bytes& bytes) {
        return byteWithBytes(vplatform::ByteView(bytes));
    }
    static std::uint8_t byteWithBytesIndex(const Bytes& bytes, std::size_t index);
    static bool matchInStringRegex(const std::string& text, const std::string& regex);

    static bool isHexString(std::string_view text);
    static bool isDecimalString(std::string_view text);
    static bool isBinaryString(std::string_view text);

    static bool isValidUTF8(vplatform::ByteView bytes);
    static bool isValidUTF8(const Bytes& bytes) { return isValidUTF8(vplatform::ByteView(bytes)); }
    // Letters, digits, white space and ASCII punctuation except '|', plus the fullwidth vertical line.
    static bool isAvailableStringWithBytes(vplatform::ByteView bytes);
    static bool isAvailableStringWithBytes(const Bytes& bytes) {
        return isAvailableStringWithBytes(vplatform::ByteView(bytes));
    }
    static bool isAvailableStringWithString(const std::optional<std::string>& text);
};

}  // namespace draviton
