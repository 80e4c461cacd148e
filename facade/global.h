#pragma once

#include <atomic>
#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/log.h"
#include "platform/core/value.h"
#include "platform/runtime/clock.h"

namespace vendamo {

// The payment framework's process-wide switches and its small shared routines: the two log entry
// points, the production flag, JSON parsing, date and amount texts, and the upload's JSON text and
// signature. The flags may be read and written from any thread.
class Global {
  public:
    static Global& sharedGlobal();
    // Flags back to NO and the log file forgotten, so that each test starts clean.
    static void resetForTesting();

    bool logMode() const { return logMode_; }
    // Also the libraries' info lines: the platform's threshold defaults to info while the mode is on, to
    // warning while it is off (a threshold the host or VENDAMO_LOG_LEVEL chose stays).
    void setLogMode(bool on);
    bool filelog() const { return filelog_; }
    void setFilelog(bool on) { filelog_ = on; }
    bool inProduction() const { return inProduction_; }
    void setInProduction(bool on) { inProduction_ = on; }
    bool initialized() const { return initialized_; }
    void setInitialized(bool on) { initialized_ = on; }

    // The framework's own lines ("LIBRARY:" + message) and the app's lines ("Application:" + text).
    // Nothing is written while logMode is NO; filelog chooses the log file over the console.
    void LibLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void APPLog(std::string_view text);
    void consollogfunc(std::string_view line);
    void filelogfunc(std::string_view line);

    // JSON text parsed as it stands; nothing (and a "jsonfailure" line) when it does not parse or
    // nests deeper than the SDK accepts from outside (vplatform::kMaxJsonDepth).
    static std::optional<vplatform::Value> dictionaryWithJsonString(const std::optional<std::string>& text);
    // "yyyy-MM-dd HH:mm:ss" in the process's local time zone.
    static std::string getDateStr(vplatform::SystemTimePoint date);
    // A printf-style text, formatted once.
    static std::string formatv(const char* format, va_list args);
    // Minor-unit digits or a decimal text, with or without "$", as text with two decimal places;
    // unusable input gives "0.00".
    static std::string formatAmount(const vplatform::Value& amount);
    static std::string formatAmount(std::string_view amount) {
        return formatAmount(vplatform::Value(amount));
    }

    // Compact JSON text of a record (no whitespace outside strings); nothing for a value that has no
    // JSON text (data, invalid UTF-8, a scalar at the top).
    static std::optional<std::string> genJSONFrom(const vplatform::Value& record);
    // Base64 of the server-public-key encryption of the lowercase hex SHA-256 of the text; nothing
    // when the key is missing or the encryption fails.
    static std::optional<std::string> genSignature(std::string_view json);

    // A JSON text for a log line, with secrets and card data masked (LogMasking); a text that is not
    // JSON, or nests too deeply to be taken apart, is shown only by its size, since nothing can be
    // said about what it carries.
    static std::string maskedForLog(std::string_view body);
    // Replaces the value of every key that LogMasking names secret, at any depth, unless it is null.
    static void maskSecrets(vplatform::Value& value);

  private:
    Global();
    void emit(std::string line);

    std::atomic<bool> logMode_{false};
    std::atomic<bool> filelog_{false};
    std::atomic<bool> inProduction_{false};
    std::atomic<bool> initialized_{false};
};

// The framework's console: the platform's log sink under the tag "vendamo", at the info level. Every
// line is masked (LogMasking) on its way out. These are the facade's own lines, which the app asks for
// with Vendamo::setLogMode: until it does they come at the debug level, below the default threshold,
// all but errors.
void consolePrint(std::string_view line);
// The same at another level. While the log mode and the file log are both on, the line goes to the log
// file instead.
void consolePrint(vplatform::LogLevel level, std::string_view line);
// A line the app sees whatever its log mode: a start-up failure (an error) or a call that had no effect
// (a warning), which the app could not learn of otherwise; in the log file instead while the log mode
// and the file log are both on.
void consoleAlert(vplatform::LogLevel level, std::string_view line);
// The console alone, whatever the log mode: for callers that looked at it already, and the log file's
// own reports, which must not write to the file they are about.
void consoleOnlyPrint(vplatform::LogLevel level, std::string_view line);

}  // namespace vendamo
