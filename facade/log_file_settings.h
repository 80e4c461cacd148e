#pragma once

#include <cstddef>

#include "libinfo/vendamo_export.h"

namespace vendamo {

// The cap on the log files: a file that has reached `maxFileBytes` gets no further line, the next
// line starts a new file (a file may pass the cap by the lines of the second it was started in, since
// the new file's name is the time of its first line); the folder keeps the `maxFiles` newest files.
struct VENDAMO_EXPORT LogFileSettings {
    std::size_t maxFileBytes = 5 * 1024 * 1024;
    std::size_t maxFiles = 5;

    static LogFileSettings current();
    static void set(LogFileSettings settings);
    static void resetForTesting();
};

}  // namespace vendamo
