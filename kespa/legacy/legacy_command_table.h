#pragma once

// The command table of an old reader protocol: names ("kCmdSet_" + command + "_0x" + the one-byte ID)
// with their IDs, in the protocol's own order. Several names may share an ID; a received ID takes the
// first of them. Built at compile time, looked up without allocating.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/core/value.h"

namespace draviton {

struct LegacyCommandRow {
    std::string_view name;
    std::uint8_t id;
};

class LegacyCommandTable {
  public:
    explicit constexpr LegacyCommandTable(std::span<const LegacyCommandRow> rows) : rows_(rows) {
        for (auto& i : firstRowOfId_) i = -1;
        for (std::size_t r = 0; r < rows.size(); ++r)
            if (firstRowOfId_[rows[r].id] < 0) firstRowOfId_[rows[r].id] = static_cast<std::int16_t>(r);
    }

    std::span<const LegacyCommandRow> rows() const { return rows_; }
    // The first name of `id` in table order; empty when no name has it.
    std::string_view nameOf(std::uint8_t id) const {
        const auto row = firstRowOfId_[id];
        return row < 0 ? std::string_view() : rows_[static_cast<std::size_t>(row)].name;
    }
    std::optional<std::uint8_t> idOf(std::string_view name) const {
        for (const auto& row : rows_)
            if (row.name == name) return row.id;
        return std::nullopt;
    }
    // Name to ID, as the channel's frame validation takes it; a new dictionary on every call.
    vplatform::Value dictionary() const {
        vplatform::Value table = vplatform::Value::object();
        for (const auto& row : rows_) table[std::string(row.name)] = row.id;
        return table;
    }

  private:
    std::span<const LegacyCommandRow> rows_;
    std::array<std::int16_t, 256> firstRowOfId_{};
};

// A reader's protocol class: the calls the drivers make on it, answered from `Reader::table()`.
template <class Reader>
class LegacyFormatProtocolOf {
  public:
    using Row = LegacyCommandRow;

    static std::shared_ptr<Reader> sharedInstance() {
        static const auto instance = std::make_shared<Reader>();
        return instance;
    }
    // A new dictionary on every call: name to ID.
    vplatform::Value GetCmdSetDict() const { return Reader::table().dictionary(); }
    // The first name of `id` in table order; empty when no name has it.
    static std::string_view nameOf(std::uint8_t id) { return Reader::table().nameOf(id); }
    static std::optional<std::uint8_t> idOf(std::string_view name) { return Reader::table().idOf(name); }
};

// Whether `name` is one of `names`: the protocol tables list their command groups this way.
constexpr bool legacyIsOneOf(std::string_view name, std::span<const std::string_view> names) {
    for (const auto n : names)
        if (n == name) return true;
    return false;
}

}  // namespace draviton
