#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/vplatform_export.h"

namespace vplatform {

enum class LogLevel { Debug, Info, Warning, Error };

// Where log lines go: the console by default, replaceable by the host. Callers mask card numbers,
// track data, PIN blocks, keys and passwords before a line reaches here.
using LogSink = std::function<void(LogLevel, std::string_view tag, std::string_view line)>;

VPLATFORM_EXPORT void setLogSink(LogSink sink);  // an empty sink restores the console
// Lines below the threshold reach no sink; errors always do. The threshold starts as the level the
// environment variable VENDAMO_LOG_LEVEL names ("debug", "info", "warning" or "error", any case), or
// info when it names none.
VPLATFORM_EXPORT void log(LogLevel level, std::string_view tag, std::string_view line);
// Whether a line of the level reaches a sink now: callers skip building (and masking) a line that
// would be dropped.
VPLATFORM_EXPORT bool wouldLog(LogLevel level);

inline constexpr const char* kLogLevelVariable = "VENDAMO_LOG_LEVEL";
// Chooses the threshold: from then on setDefaultLogThreshold no longer moves it.
VPLATFORM_EXPORT void setLogThreshold(LogLevel level);
VPLATFORM_EXPORT LogLevel logThreshold();
// The threshold while neither the variable nor setLogThreshold has chosen one (info until a library
// sets it: the payment facade follows its log mode with it, warning while the mode is off).
VPLATFORM_EXPORT void setDefaultLogThreshold(LogLevel level);
// The threshold as a process starts with it: read again from the variable, chosen only when it names a
// level.
VPLATFORM_EXPORT void resetLogThresholdForTesting();
// The level of a name as the variable takes it; nothing for another text.
VPLATFORM_EXPORT std::optional<LogLevel> logLevelNamed(std::string_view name);
VPLATFORM_EXPORT const char* logLevelName(LogLevel level);

// Collects every line, at every level, for a test while it lives, then restores the previous sink and
// threshold.
class VPLATFORM_EXPORT LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    std::string joined() const;  // all lines, one per line, for "contains" checks
    bool contains(std::string_view text) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    LogSink previous_;
    LogLevel previousThreshold_;
    bool previousThresholdChosen_;
};

}  // namespace vplatform
