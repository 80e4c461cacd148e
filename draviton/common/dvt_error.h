#pragma once

// The card-reader framework's error domain and the error codes of its core values.

#include <string>

#include "platform/core/error.h"

namespace draviton {

inline constexpr const char* kErrorDomain = "Draviton";

inline constexpr long kErrorCodeReaderSessionRefused = 0;
inline constexpr long kErrorCodeNoCredentials = 99;
inline constexpr long kErrorCodeCredentialsExpired = 101;
inline constexpr long kErrorCodeCredentialsAlreadySet = 1214;
inline constexpr long kErrorCodeCredentialsInvalid = 1220;

// An error of the framework's domain with the message as its localized description.
inline vplatform::Error dvtError(long code, std::string message) {
    return vplatform::Error(kErrorDomain, code, std::move(message));
}

}  // namespace draviton
