#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "facade/log_file_settings.h"

namespace vendamo {

// Log files in Documents/logs, one per run unless the cap starts another, each named after the UTC
// date-time of its first line ("2024-03-05 14:07:09 +0000.txt"); lines are separated by CR LF and a
// file has no line break at its end. Lines from several threads are written one at a time; each is
// masked (LogMasking) first, and the file is owner-only. Console lines about the file are printed
// after the file's lock is released, so a host's log sink may log again.
class LogfileController {
  public:
    static void putlog(std::string_view line);
    // Removes every file in the log folder; the next line starts a new file.
    static void deleteAll();

    static std::string currentFileName();  // empty before the first line
    static std::size_t lineCount();
    static void resetForTesting();
};

}  // namespace vendamo
