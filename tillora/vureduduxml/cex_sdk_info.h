#pragma once

#include <string_view>

namespace vendamo {

// The identity of this client library that every request document names in its Component element.
struct CEXSdkInfo {
    static constexpr std::string_view vureDuduXmlSdkName() { return "VureDuduXML-Cpp-Linux"; }
    static constexpr std::string_view vureDuduXmlSdkVersion() { return "1.6.0.0"; }
};

}  // namespace vendamo
