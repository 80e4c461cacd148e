#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace vplatform::detail {

// HTTP field names compare without regard to ASCII case.
inline bool sameFieldName(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace vplatform::detail
