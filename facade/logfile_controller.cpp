#include "facade/logfile_controller.h"

#include <ctime>
#include <fstream>
#include <mutex>

#include "facade/file_control.h"
#include "facade/global.h"
#include "platform/runtime/clock.h"

namespace vendamo {

namespace {

constexpr const char* kLogFolder = "logs";

struct LogState {
    std::mutex mutex;  // one line at a time, so lines from two threads never overwrite each other
    bool created = false;
    std::string name;
    std::size_t count = 0;
};

LogState& state() {
    static LogState s;
    return s;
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

}  // namespace

void LogfileController::putlog(std::string_view line) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    const FileControl files;
    if (s.created) {
        // Appending in place keeps a line's cost independent of the file's size; the content is
        // the same as rewriting the file with CR LF and the line added.
        std::ofstream out(files.getDocumentDir() / kLogFolder / s.name, std::ios::binary | std::ios::app);
        out << "\r\n" << line;
        if (!out) consolePrint("AppendFiled");
    } else {
        files.createDir(kLogFolder);
        s.name = fileNameForNow();
        consolePrint(s.name);
        files.createFileWithFilename(kLogFolder, s.name);
        s.created = true;
        files.writeFileInDirAtFile(line, kLogFolder, s.name);
    }
    ++s.count;
}

void LogfileController::deleteAll() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    const FileControl files;
    for (const auto& entry : files.getfileList(kLogFolder)) files.deleteFileTheFile(kLogFolder, entry);
    // The file is gone: the next line starts a new one instead of appending to nothing.
    s.created = false;
    s.name.clear();
}

std::string LogfileController::currentFileName() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    return s.name;
}

std::size_t LogfileController::lineCount() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    return s.count;
}

void LogfileController::resetForTesting() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    s.created = false;
    s.name.clear();
    s.count = 0;
}

}  // namespace vendamo
