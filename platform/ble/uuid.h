#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::ble {

// A Bluetooth UUID: 16-bit, 32-bit or 128-bit. A 128-bit UUID on the Bluetooth base is kept in its
// short form, so "FFA0" and "0000FFA0-0000-1000-8000-00805F9B34FB" are the same UUID. Peripheral
// identifiers are 128-bit UUIDs too.
class VPLATFORM_EXPORT Uuid {
  public:
    Uuid() = default;  // the empty UUID, equal to no real one

    // "FFA0", "0000FFA1", "6E400001-B5A3-F393-E0A9-E50E24DCCA9E" or 32 hex digits without hyphens.
    static std::optional<Uuid> fromString(std::string_view text);
    // As fromString, but a malformed text is a programming error.
    static Uuid UUIDWithString(std::string_view text);
    static Uuid fromData(const Bytes& bytes);  // 2, 4 or 16 bytes, most significant first
    static Uuid random();                      // a version-4 UUID, for identifiers

    // The bytes of the short or full form, most significant first ("FFA0" gives FF A0).
    const Bytes& data() const { return data_; }
    // Four or eight hex digits for short forms, the hyphenated 36-character form otherwise; upper case.
    std::string UUIDString() const;
    bool isEmpty() const { return data_.empty(); }

    bool operator==(const Uuid& other) const { return data_ == other.data_; }
    bool operator<(const Uuid& other) const { return data_ < other.data_; }

  private:
    explicit Uuid(Bytes data) : data_(std::move(data)) {}
    Bytes data_;
};

}  // namespace vplatform::ble

template <>
struct std::hash<vplatform::ble::Uuid> {
    std::size_t operator()(const vplatform::ble::Uuid& uuid) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : uuid.data()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
