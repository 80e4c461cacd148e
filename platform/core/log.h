#pragma once

#include <functional>
#include <memory>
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
VPLATFORM_EXPORT void log(LogLevel level, std::string_view tag, std::string_view line);

// Collects every line for a test while it lives, then restores the previous sink.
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
};

}  // namespace vplatform
