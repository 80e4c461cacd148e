/*
 * Filters log lines by a process-wide threshold and hands those that pass to a replaceable sink,
 * or to stderr when the sink is empty. Sink and threshold are function-local statics made on first
 * use; one mutex guards the sink and writes to the threshold, while level checks read an atomic
 * without locking. A capture swaps in its own sink and puts the earlier state back when destroyed,
 * so nested captures must end in reverse order.
 */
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

// The reference is to shared state: hold sinkMutex() while using it.
LogSink& currentSink() {
    // Never destroyed: library threads may log while the process exits.
    static LogSink* const sink = new LogSink;
    return *sink;
}

// The level the variable names, if it names one.
std::optional<LogLevel> levelOfTheVariable() {
    const char* named = std::getenv(kLogLevelVariable);
    return named ? logLevelNamed(named) : std::nullopt;
}

struct Threshold {
    std::atomic<LogLevel> level;
    // Chosen by the variable or by setLogThreshold: a default set later does not move it. Written
    // under sinkMutex(), so that a default never overwrites a choice made at the same moment.
    std::atomic<bool> chosen;
};

Threshold& threshold() {
    // Runs once, on first use; a later change of the variable is seen only through
    // resetLogThresholdForTesting.
    static Threshold t = [] {
        const auto level = levelOfTheVariable();
        return Threshold{level.value_or(LogLevel::Info), level.has_value()};
    }();
    return t;
}

void setThreshold(LogLevel level, bool chosen) {
    Threshold& t = threshold();
    std::lock_guard lock(sinkMutex());
    t.level = level;
    t.chosen = chosen;
}

LogSink exchangeSink(LogSink sink) {
    std::lock_guard lock(sinkMutex());
    // The old sink leaves through the return value, so setLogSink destroys it after the lock is
    // released.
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
    // std::tolower is undefined for negative values, hence the cast to unsigned char.
    for (const char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (const auto level : {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error}) {
        if (lower == logLevelName(level)) return level;
    }
    return std::nullopt;
}

void setLogThreshold(LogLevel level) { setThreshold(level, true); }
LogLevel logThreshold() { return threshold().level; }

void resetLogThresholdForTesting() {
    const auto level = levelOfTheVariable();
    setThreshold(level.value_or(LogLevel::Info), level.has_value());
}

void setDefaultLogThreshold(LogLevel level) {
    Threshold& t = threshold();
    std::lock_guard lock(sinkMutex());
    if (!t.chosen) t.level = level;
}

void setLogSink(LogSink sink) { exchangeSink(std::move(sink)); }

// Relies on the enumerators' ascending order: with the threshold at Warning (2), Info (1) is
// dropped.
bool wouldLog(LogLevel level) { return level == LogLevel::Error || level >= threshold().level.load(); }

void log(LogLevel level, std::string_view tag, std::string_view line) {
    if (!wouldLog(level)) return;
    LogSink sink;
    {
        std::lock_guard lock(sinkMutex());
        // Copied so that the call runs unlocked: a sink may itself log or replace the sink without
        // deadlock. It may therefore run on several threads at once, or just after being replaced.
        sink = currentSink();
    }
    if (sink) {
        sink(level, tag, line);
        return;
    }
    // A string_view need not end in a null character, so the lengths are passed.
    std::fprintf(stderr, "[%s] %.*s: %.*s\n", logLevelName(level), static_cast<int>(tag.size()), tag.data(),
                 static_cast<int>(line.size()), line.data());
}

struct LogCapture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

LogCapture::LogCapture()
    : state_(std::make_shared<State>()),
      previousThreshold_(logThreshold()),
      previousThresholdChosen_(threshold().chosen) {
    setLogThreshold(LogLevel::Debug);
    // The sink shares ownership of the state, so a call still running when the capture is
    // destroyed writes to live memory.
    auto state = state_;
    previous_ = exchangeSink([state](LogLevel, std::string_view tag, std::string_view line) {
        std::lock_guard lock(state->mutex);
        state->lines.emplace_back(std::string(tag) + ": " + std::string(line));
    });
}

LogCapture::~LogCapture() {
    exchangeSink(std::move(previous_));
    setThreshold(previousThreshold_, previousThresholdChosen_);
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
