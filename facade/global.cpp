#include "facade/global.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "facade/crsa.h"
#include "facade/log_masking.h"
#include "facade/logfile_controller.h"
#include "platform/core/bounded_json.h"
#include "platform/core/log.h"

namespace vendamo {

using vplatform::Value;

void consolePrint(std::string_view line) { consolePrint(vplatform::LogLevel::Info, line); }

void consolePrint(vplatform::LogLevel level, std::string_view line) {
    // Before the app asks for the facade's lines they are debug lines, below the default threshold;
    // an error is never kept from the app.
    const bool asked = Global::sharedGlobal().logMode() || level == vplatform::LogLevel::Error;
    consoleAlert(asked ? level : vplatform::LogLevel::Debug, line);
}

void consoleAlert(vplatform::LogLevel level, std::string_view line) {
    // With the file log on, the file holds every line of the facade and its drivers (not only theirs
    // that go through LibLog) in place of the console.
    const Global& g = Global::sharedGlobal();
    if (g.logMode() && g.filelog()) {
        LogfileController::putlog(line);
        return;
    }
    consoleOnlyPrint(level, line);
}

void consoleOnlyPrint(vplatform::LogLevel level, std::string_view line) {
    // Masking is most of a line's cost: a line below the threshold is dropped before it.
    if (!vplatform::wouldLog(level)) return;
    vplatform::log(level, "vendamo", LogMasking::maskLine(line));
}

Global& Global::sharedGlobal() {
    // Never destroyed: library threads may use it while the process exits.
    static Global* const instance = new Global;
    return *instance;
}

// Until the app asks for logs, the libraries keep their info lines to themselves.
Global::Global() { vplatform::setDefaultLogThreshold(vplatform::LogLevel::Warning); }

void Global::setLogMode(bool on) {
    logMode_ = on;
    vplatform::setDefaultLogThreshold(on ? vplatform::LogLevel::Info : vplatform::LogLevel::Warning);
}

void Global::resetForTesting() {
    Global& g = sharedGlobal();
    g.setLogMode(false);
    g.filelog_ = false;
    g.inProduction_ = false;
    g.initialized_ = false;
    LogfileController::resetForTesting();
}

void Global::LibLog(const char* format, ...) {
    if (!format || !logMode_) return;
    va_list args;
    va_start(args, format);
    const std::string message = formatv(format, args);
    va_end(args);
    emit("LIBRARY:" + message);
}

std::string Global::formatv(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

void Global::APPLog(std::string_view text) {
    if (!logMode_) return;
    emit("Application:" + std::string(text));
}

void Global::emit(std::string line) {
    if (filelog_) {
        filelogfunc(line);
    } else {
        consollogfunc(line);
    }
}

void Global::consollogfunc(std::string_view line) { consoleOnlyPrint(vplatform::LogLevel::Info, line); }

void Global::filelogfunc(std::string_view line) { LogfileController::putlog(line); }

std::optional<Value> Global::dictionaryWithJsonString(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string reason;  // never quotes the text, which may carry a secret
    auto parsed = vplatform::parseJson(*text, &reason);
    if (!parsed) consolePrint("jsonfailure\xEF\xBC\x9A" + reason);
    return parsed;
}

std::string Global::getDateStr(vplatform::SystemTimePoint date) {
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

std::string Global::formatAmount(const Value& amount) {
    if (!amount.is_string()) return "0.00";
    std::string t;
    for (char c : amount.get_ref<const std::string&>()) {
        if (c != '$') t.push_back(c);
    }
    // Text that is no amount at all ("-1", "1e99", "12a") is unusable input, as a missing one is.
    const std::size_t point = t.find('.');
    const bool amountText =
        std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
        (point == std::string::npos || t.find('.', point + 1) == std::string::npos);
    if (!amountText) return "0.00";
    if (point == std::string::npos) {
        switch (t.size()) {
            case 0:
                return "0.00";
            case 1:
                return "0.0" + t;
            case 2:
                return "0." + t;
            default:
                return t.substr(0, t.size() - 2) + "." + t.substr(t.size() - 2);
        }
    }
    consolePrint("rang.location " + std::to_string(point) + ", " + std::to_string(t.size()));
    if (point + 2 == t.size()) return t + "0";
    return t;
}

namespace {

bool hasJsonText(const Value& v) {
    if (v.is_binary()) return false;
    if (v.is_structured()) {
        for (const auto& item : v) {
            if (!hasJsonText(item)) return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> Global::genJSONFrom(const Value& record) {
    if (!record.is_structured() || !hasJsonText(record)) return std::nullopt;
    try {
        // No indent: nothing but the strings' own characters stands between the tokens.
        return record.dump();
    } catch (const std::exception&) {
        return std::nullopt;  // a string that is not UTF-8
    }
}

std::optional<std::string> Global::genSignature(std::string_view json) {
    CRSA& rsa = CRSA::shareInstance();
    const std::string hash = rsa.getHash256Bytes(vplatform::bytesOf(json));
    return rsa.encryptByRsaWithKeyType(hash, KeyTypePublic);
}

void Global::maskSecrets(Value& value) {
    // A walk with a list of its own: a value built in the process may nest deeper than any stack.
    std::vector<Value*> pending{&value};
    while (!pending.empty()) {
        Value* at = pending.back();
        pending.pop_back();
        if (at->is_object()) {
            for (auto& [key, item] : at->items()) {
                if (LogMasking::isSecretName(key) && !item.is_null()) {
                    item = std::string(LogMasking::kMask);
                } else if (item.is_structured()) {
                    pending.push_back(&item);
                }
            }
        } else if (at->is_array()) {
            for (auto& item : *at) {
                if (item.is_structured()) pending.push_back(&item);
            }
        }
    }
}

std::string Global::maskedForLog(std::string_view body) {
    auto parsed = vplatform::parseJson(body);
    if (!parsed) return "(" + std::to_string(body.size()) + " bytes, not JSON)";
    maskSecrets(*parsed);
    return LogMasking::maskLine(parsed->dump());
}

}  // namespace vendamo
