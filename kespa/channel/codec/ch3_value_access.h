#pragma once

// Reading the loosely typed entries of command dictionaries: a flag may be a boolean or a number, a
// number may be integer or floating point, a byte string is the Value's binary type.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace draviton::ch3_value {

inline const vplatform::Value* find(const vplatform::Value& dict, std::string_view key) {
    if (!dict.is_object()) return nullptr;
    // The keys of these dictionaries share long beginnings (tag texts, the controllers' key names) and
    // differ near the end: the last character rules most out before a whole comparison.
    for (const auto& [name, value] : dict.get_ref<const vplatform::Value::object_t&>()) {
        if (name.size() == key.size() && (key.empty() || name.back() == key.back()) &&
            std::string_view(name) == key)
            return &value;
    }
    return nullptr;
}

inline vplatform::Value* find(vplatform::Value& dict, std::string_view key) {
    return const_cast<vplatform::Value*>(find(static_cast<const vplatform::Value&>(dict), key));
}

inline bool has(const vplatform::Value& dict, std::string_view key) { return find(dict, key) != nullptr; }

inline bool flag(const vplatform::Value& dict, std::string_view key, bool fallback = false) {
    const auto* v = find(dict, key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_float()) return v->get<double>() != 0.0;
    if (v->is_number()) return v->get<std::int64_t>() != 0;
    return fallback;
}

inline std::int64_t integer(const vplatform::Value& dict, std::string_view key, std::int64_t fallback = 0) {
    const auto* v = find(dict, key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number_float()) return static_cast<std::int64_t>(v->get<double>());
    if (v->is_number_unsigned()) return static_cast<std::int64_t>(v->get<std::uint64_t>());
    if (v->is_number()) return v->get<std::int64_t>();
    return fallback;
}

inline std::string text(const vplatform::Value& dict, std::string_view key) {
    const auto* v = find(dict, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The bytes of a binary entry, viewed in place; empty for any other kind.
inline std::span<const std::uint8_t> data(const vplatform::Value& dict, std::string_view key) {
    const auto* v = find(dict, key);
    if (!v || !v->is_binary()) return {};
    const auto& b = v->get_binary();
    return {b.data(), b.size()};
}

}  // namespace draviton::ch3_value
