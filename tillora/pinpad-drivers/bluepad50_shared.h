#pragma once

// What the BluePad 50 sources share beside their classes: the log tag and case-blind name matching.

#include <algorithm>
#include <cctype>
#include <string_view>

namespace vendamo::bluepad50 {

inline constexpr std::string_view kLogTag = "Bluepad50";

// Tag and key names from files and the host match whatever the case of their letters.
inline bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace vendamo::bluepad50
