#include "platform/core/log.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace vplatform {
namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

LogSink& currentSink() {
    // Never destroyed: library threads may log while the process exits.
    static LogSink* const sink = new LogSink;
    return *sink;
}

std::atomic<LogLevel>& threshold() {
    static std::atomic<LogLevel> level = [] {
        const char* named = std::getenv(kLogLevelVariable);
        return (named ? logLevelNamed(named) : std::nullopt).value_or(LogLevel::Info);
    }();
    return level;
}

LogSink exchangeSink(LogSink sink) {
    std::lock_guard lock(sinkMutex());
    std::swap(currentSink(), sink);
    return sink;
}

}  // namespace

const char* logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Error:
            return "error";
    }
    return "info";
}

std::optional<LogLevel> logLevelNamed(std::string_view name) {
    std::string lower;
    for (const char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (const auto level : {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error}) {
        if (lower == logLevelName(level)) return level;
    }
    return std::nullopt;
}

void setLogThreshold(LogLevel level) { threshold() = level; }
LogLevel logThreshold() { return threshold(); }

void setLogSink(LogSink sink) { exchangeSink(std::move(sink)); }

bool wouldLog(LogLevel level) { return level == LogLevel::Error || level >= threshold().load(); }

void log(LogLevel level, std::string_view tag, std::string_view line) {
    if (!wouldLog(level)) return;
    LogSink sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = currentSink();
    }
    if (sink) {
        sink(level, tag, line);
        return;
    }
    std::fprintf(stderr, "[%s] %.*s: %.*s\n", logLevelName(level), static_cast<int>(tag.size()), tag.data(),
                 static_cast<int>(line.size()), line.data());
}

struct LogCapture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()), previousThreshold_(logThreshold()) {
    setLogThreshold(LogLevel::Debug);
    auto state = state_;
    previous_ = exchangeSink([state](LogLevel, std::string_view tag, std::string_view line) {
        std::lock_guard lock(state->mutex);
        state->lines.emplace_back(std::string(tag) + ": " + std::string(line));
    });
}

LogCapture::~LogCapture() {
    exchangeSink(std::move(previous_));
    setLogThreshold(previousThreshold_);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

std::string LogCapture::joined() const {
    std::string all;
    for (const auto& l : lines()) {
        all += l;
        all += '\n';
    }
    return all;
}

bool LogCapture::contains(std::string_view text) const { return joined().find(text) != std::string::npos; }

}  // namespace vplatform
