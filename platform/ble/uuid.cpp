#include "platform/ble/uuid.h"

#include <array>
#include <random>

#include "platform/core/error.h"

namespace vplatform::ble {
namespace {

// The Bluetooth base UUID 0000xxxx-0000-1000-8000-00805F9B34FB, without its first four bytes.
constexpr std::array<std::uint8_t, 12> kBaseTail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                    0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Bytes shorten(Bytes bytes) {
    if (bytes.size() != 16 || !std::equal(kBaseTail.begin(), kBaseTail.end(), bytes.begin() + 4))
        return bytes;
    if (bytes[0] == 0 && bytes[1] == 0) return Bytes{bytes[2], bytes[3]};
    return Bytes(bytes.begin(), bytes.begin() + 4);
}

}  // namespace

std::optional<Uuid> Uuid::fromString(std::string_view text) {
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool hyphenSlot = i == 8 || i == 13 || i == 18 || i == 23;
            if (hyphenSlot != (text[i] == '-')) return std::nullopt;
            if (!hyphenSlot) digits.push_back(text[i]);
        }
    } else if (text.size() == 4 || text.size() == 8 || text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    Bytes bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hexValue(digits[i]);
        const int lo = hexValue(digits[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return fromData(bytes);
}

Uuid Uuid::UUIDWithString(std::string_view text) {
    auto uuid = fromString(text);
    if (!uuid) throw ProgrammingError("String " + std::string(text) + " does not represent a valid UUID");
    return *uuid;
}

Uuid Uuid::fromData(const Bytes& bytes) {
    if (bytes.size() != 2 && bytes.size() != 4 && bytes.size() != 16) return Uuid();
    return Uuid(shorten(bytes));
}

Uuid Uuid::random() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    Bytes bytes(16);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(engine());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(std::move(bytes));
}

std::string Uuid::UUIDString() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < data_.size(); ++i) {
        if (data_.size() == 16 && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
        out.push_back(kHex[data_[i] >> 4]);
        out.push_back(kHex[data_[i] & 0x0F]);
    }
    return out;
}

}  // namespace vplatform::ble
