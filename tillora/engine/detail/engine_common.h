#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo::engine_detail {

// The tag the API object and its engine log under.
inline constexpr std::string_view kLogTag = "Tillora";

// The engine's entry points report a failure by its Tillora error code through their error slot.
inline void fail(std::optional<vplatform::Error>* error, long code) {
    vplatform::setError(error, tilloraError(code));
}

// A caller's misuse (a nil or empty argument) is raised, not reported.
[[noreturn]] inline void invalidArgument(const std::string& reason) {
    throw TilloraException(std::string(NSInvalidArgumentException), reason);
}

}  // namespace vendamo::engine_detail
