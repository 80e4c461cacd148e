#pragma once

#include <string>
#include <string_view>

namespace vplatform {

// Appends text as XML character data or an attribute value: the five markup characters become their
// entity references, so no value can open or close an element.
inline void appendXmlEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
}

}  // namespace vplatform
