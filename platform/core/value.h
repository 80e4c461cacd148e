#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/core/bytes.h"
#include "platform/core/vplatform_export.h"

namespace vplatform {

// Dynamic values (dictionaries, arrays, strings, numbers, booleans, null and data). Insertion order
// is kept so that texts built from a dictionary are stable.
using Value = nlohmann::ordered_json;

// Data inside a Value is held as its binary type.
inline Value dataValue(Bytes bytes) { return Value::binary(std::move(bytes)); }
inline Bytes dataOf(const Value& v) {
    if (!v.is_binary()) return {};
    const auto& b = v.get_binary();
    return Bytes(b.begin(), b.end());
}

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string stringOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Texts as Foundation's description of a collection would show them: strings unquoted, null as
// "(null)" when absent or null.
VPLATFORM_EXPORT std::string describe(const Value& v);

}  // namespace vplatform
