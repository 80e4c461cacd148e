#include "facade/logfile_controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include "facade/file_control.h"
#include "facade/global.h"
#include "facade/log_masking.h"
#include "platform/runtime/clock.h"

namespace vendamo {

namespace {

constexpr const char* kLogFolder = "logs";
// FileControl's reports of a failure.
constexpr std::string_view kAppendFailed = "AppendFiled";
constexpr std::string_view kCreateDirFailed = "Directory Created Failed";

struct LogState {
    std::mutex mutex;  // one line at a time, so lines from two threads never overwrite each other
    bool created = false;
    std::string name;
    std::filesystem::path folder;  // where the file was made
    std::size_t count = 0;
    std::size_t bytes = 0;  // in the current file
    LogFileSettings settings;
};

LogState& logState() {
    // Never destroyed: library threads may still read it while the process exits.
    static auto* s = new LogState();
    return *s;
}

// "yyyy-MM-dd HH:mm:ss +0000.txt": the UTC date-time as the platform describes a date.
std::string fileNameForNow() {
    const std::time_t t = std::chrono::system_clock::to_time_t(vplatform::wallClockNow());
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000.txt", &utc);
    return std::string(text, n);
}

// Appending in place keeps a line's cost independent of the file's size; the content is the same as
// rewriting the file with CR LF and the line added. A file that is gone, or was replaced by a link,
// is not written.
bool appendLine(const std::filesystem::path& path, std::string_view line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::string bytes = "\r\n";
    bytes.append(line);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::close(fd) == 0 && rest.empty();
}

// Names sort as their times do: the oldest go first.
void keepNewest(const FileControl& files, std::size_t keep) {
    auto names = files.getfileList(kLogFolder);
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; i + keep < names.size(); ++i) files.deleteFileTheFile(kLogFolder, names[i]);
}

}  // namespace

LogFileSettings LogFileSettings::current() {
    LogState& s = logState();
    std::lock_guard lock(s.mutex);
    return s.settings;
}

void LogFileSettings::set(LogFileSettings settings) {
    LogState& s = logState();
    std::lock_guard lock(s.mutex);
    s.settings = settings;
}

void LogFileSettings::resetForTesting() { set(LogFileSettings{}); }

void LogfileController::putlog(std::string_view line) {
    const std::string masked = LogMasking::maskLine(line);
    // Console lines wait until the lock is released: they reach the host's sink, which may log again.
    std::vector<std::string> console;
    {
        LogState& s = logState();
        std::lock_guard lock(s.mutex);
        const FileControl files([&console](std::string_view text) { console.emplace_back(text); });
        // The file went away, or the app's folders moved: the line starts another file instead of
        // being lost with every later one.
        const auto folder = files.getDocumentDir() / kLogFolder;
        if (s.created && (folder != s.folder || !std::filesystem::exists(folder / s.name))) s.created = false;
        const bool full = s.created && s.bytes + 2 + masked.size() > s.settings.maxFileBytes;
        const std::string name = s.created && !full ? s.name : fileNameForNow();
        if (s.created && name == s.name) {
            if (appendLine(files.getDocumentDir() / kLogFolder / s.name, masked)) {
                s.bytes += 2 + masked.size();
            } else {
                console.emplace_back(kAppendFailed);
            }
        } else {
            files.createDir(kLogFolder);
            s.folder = folder;
            s.name = name;
            console.push_back(s.name);
            files.createFileWithFilename(kLogFolder, s.name);
            s.created = true;
            files.writeFileInDirAtFile(masked, kLogFolder, s.name);
            s.bytes = masked.size();
            keepNewest(files, std::max<std::size_t>(1, s.settings.maxFiles));
        }
        ++s.count;
    }
    // The file's own reports stay off the console the file stands in for, unless asked for (debug) or
    // unless the file could not be written.
    for (const auto& text : console) {
        const bool failed = text == kAppendFailed || text == kCreateDirFailed;
        consoleOnlyPrint(failed ? vplatform::LogLevel::Warning : vplatform::LogLevel::Debug, text);
    }
}

void LogfileController::deleteAll() {
    LogState& s = logState();
    std::vector<std::string> console;
    std::unique_lock lock(s.mutex);
    const FileControl files([&console](std::string_view text) { console.emplace_back(text); });
    for (const auto& entry : files.getfileList(kLogFolder)) files.deleteFileTheFile(kLogFolder, entry);
    // The file is gone: the next line starts a new one instead of appending to nothing.
    s.created = false;
    s.name.clear();
    s.bytes = 0;
    lock.unlock();
    // The folder's own report is one of the facade's lines.
    const auto level =
        Global::sharedGlobal().logMode() ? vplatform::LogLevel::Info : vplatform::LogLevel::Debug;
    for (const auto& text : console) consoleOnlyPrint(level, text);
}

std::string LogfileController::currentFileName() {
    LogState& s = logState();
    std::lock_guard lock(s.mutex);
    return s.name;
}

std::size_t LogfileController::lineCount() {
    LogState& s = logState();
    std::lock_guard lock(s.mutex);
    return s.count;
}

void LogfileController::resetForTesting() {
    LogState& s = logState();
    std::lock_guard lock(s.mutex);
    s.created = false;
    s.name.clear();
    s.folder.clear();
    s.count = 0;
    s.bytes = 0;
    s.settings = LogFileSettings{};
}

}  // namespace vendamo
