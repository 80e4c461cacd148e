#pragma once

// Text matching the Orvik command and answer codecs share.

#include <algorithm>
#include <cctype>
#include <string_view>

namespace vendamo::orvik {

// Names the pad and the host exchange match whatever the case of their letters.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace vendamo::orvik
