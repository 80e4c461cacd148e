#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace vendamo {

// Errors of calls that cannot be carried out, made by the facade and the drivers alike. As every
// refusal of the facade, the domain is the message; the localized description says which call and
// why.
inline constexpr long kErrorNoDriver = -8002;
inline constexpr std::string_view kNoDriverMessage = "No gateway driver";
inline constexpr long kErrorNotSupported = -8003;
inline constexpr std::string_view kNotSupportedMessage = "Not supported by this gateway";
// Start-up with an empty merchant token: nothing is sent to the maker's server.
inline constexpr long kErrorNoToken = -8004;
inline constexpr std::string_view kNoTokenMessage = "No merchant token";

// Before a start-up has created a driver (none yet, or it failed).
inline vplatform::Error noDriverError(std::string_view operation) {
    return vplatform::Error(
        std::string(kNoDriverMessage), kErrorNoDriver,
        "start-up has not created a gateway driver to carry out " + std::string(operation));
}

// An operation the current gateway cannot carry out.
inline vplatform::Error notSupportedError(std::string_view operation, std::string_view gateway) {
    return vplatform::Error(
        std::string(kNotSupportedMessage), kErrorNotSupported,
        std::string(operation) + " has no effect on the " + std::string(gateway) + " gateway");
}

// The completion's form of a refusal: {"error": message}.
inline vplatform::Value refusalResult(const vplatform::Error& error) {
    return vplatform::Value{{"error", error.domain}};
}

}  // namespace vendamo
