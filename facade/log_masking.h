#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/log_masking.h"

namespace vendamo {

// The facade's side of the one log masker (vplatform::maskLogLine), which every line of the facade and
// its drivers goes through on its way to the console or the log file.
class LogMasking {
  public:
    static constexpr std::string_view kMask = vplatform::kLogMask;

    // A name the platform's one redaction list marks secret (vplatform::isSecretFieldName).
    static bool isSecretName(std::string_view name);

    // The line as vplatform::maskLogLine masks it.
    static std::string maskLine(std::string_view line);
    // Lines this thread has masked so far: tests check with it that a dropped line costs no masking.
    static std::uint64_t linesMaskedOnThisThread();
};

}  // namespace vendamo
