#pragma once

#include <chrono>
#include <filesystem>

#include "platform/core/vplatform_export.h"

namespace vplatform {

// An advisory lock on one byte of a lock file (made owner-only when it is not there), so that one file
// can hold a lock for each of several purposes. These are open-file-description locks: two holders
// exclude each other whether they are two processes or two objects of one process, and the system lets
// go of a lock when its holder's file is closed, also when the holder is killed. Moves; released on
// destruction.
class VPLATFORM_EXPORT FileLock {
  public:
    enum class Outcome {
        Taken,
        Busy,         // another holder has it
        Unavailable,  // the lock file cannot be opened or locked at all
    };

    // Takes the lock on byte `slot` of `file` at once or not at all.
    static FileLock tryTake(const std::filesystem::path& file, unsigned slot = 0);
    // Waits up to `wait` for another holder to let go.
    static FileLock take(const std::filesystem::path& file, unsigned slot, std::chrono::milliseconds wait);
    // Waits for as long as another holder keeps it.
    static FileLock waitFor(const std::filesystem::path& file, unsigned slot = 0);

    FileLock() = default;
    ~FileLock() { release(); }
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // How the take went; held() turns false once released. After a take that failed, errno says why.
    Outcome outcome() const { return outcome_; }
    bool held() const { return fd_ >= 0; }
    void release();

  private:
    FileLock(int fd, Outcome outcome) : fd_(fd), outcome_(outcome) {}

    int fd_ = -1;
    Outcome outcome_ = Outcome::Unavailable;
};

}  // namespace vplatform
