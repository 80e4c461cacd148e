/*
 * Turns text, raw bytes or random numbers into Uuid values and prints them back. Parsing checks
 * the layout and decodes the digits, then hands the bytes to fromData, which shortens 128-bit
 * UUIDs on the Bluetooth base. Equality can therefore compare the stored bytes directly.
 */
#include "platform/ble/uuid.h"

#include <array>
#include <random>

#include "platform/core/error.h"
#include "platform/core/hex.h"

namespace vplatform::ble {
namespace {

// The Bluetooth base UUID 0000xxxx-0000-1000-8000-00805F9B34FB, without its first four bytes.
constexpr std::array<std::uint8_t, 12> kBaseTail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                    0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

Bytes shorten(Bytes bytes) {
    // The size test must come first, because the comparison reads bytes 4 to 15.
    if (bytes.size() != 16 || !std::equal(kBaseTail.begin(), kBaseTail.end(), bytes.begin() + 4))
        return bytes;
    // Leading bytes 00 00 FF A0 become FF A0, while 12 34 56 78 needs all four.
    if (bytes[0] == 0 && bytes[1] == 0) return Bytes{bytes[2], bytes[3]};
    return Bytes(bytes.begin(), bytes.begin() + 4);
}

}  // namespace

std::optional<Uuid> Uuid::fromString(std::string_view text) {
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool hyphenSlot = i == 8 || i == 13 || i == 18 || i == 23;
            // Rejects both a slot without its hyphen and a hyphen anywhere else.
            if (hyphenSlot != (text[i] == '-')) return std::nullopt;
            if (!hyphenSlot) digits.push_back(text[i]);
        }
    } else if (text.size() == 4 || text.size() == 8 || text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    const auto bytes = hex::decode(digits);
    if (!bytes) return std::nullopt;
    return fromData(*bytes);
}

Uuid Uuid::UUIDWithString(std::string_view text) {
    auto uuid = fromString(text);
    if (!uuid) throw ProgrammingError("String " + std::string(text) + " does not represent a valid UUID");
    return *uuid;
}

Uuid Uuid::fromData(const Bytes& bytes) {
    // A wrong size yields the empty UUID, not an error, so callers have to check isEmpty.
    if (bytes.size() != 2 && bytes.size() != 4 && bytes.size() != 16) return Uuid();
    return Uuid(shorten(bytes));
}

Uuid Uuid::random() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    Bytes bytes(16);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(engine());
    // Version 4 goes into the high nibble, so AB becomes 4B. The base has 10 in this byte, so a
    // random UUID can never be on it and needs no shortening.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(std::move(bytes));
}

std::string Uuid::UUIDString() const {
    std::string out;
    for (std::size_t i = 0; i < data_.size(); ++i) {
        if (data_.size() == 16 && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
        hex::appendByte(out, data_[i]);
    }
    return out;
}

}  // namespace vplatform::ble
