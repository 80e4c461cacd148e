/*
 * Locks single bytes of a lock file through open file descriptions, so that two threads of one
 * process exclude each other just as two processes do. Each call opens its own descriptor: success
 * hands it to the returned FileLock, which holds the byte until release, and failure closes it and
 * returns only the outcome. A bounded wait polls, while waitFor blocks in the kernel.
 */
#include "platform/store/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace vplatform {

namespace {

struct flock byteOf(unsigned slot) {
    // Zeroing matters for l_pid too: the F_OFD commands refuse any other value there.
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    // Slot 3 is the byte at offset 3, free of slot 2; it may lie past the end of an empty file.
    range.l_start = static_cast<off_t>(slot);
    range.l_len = 1;
    return range;
}

FileLock::Outcome lockOnce(int fd, unsigned slot) {
    struct flock range = byteOf(slot);
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return FileLock::Outcome::Taken;
    return errno == EAGAIN || errno == EACCES ? FileLock::Outcome::Busy : FileLock::Outcome::Unavailable;
}

int openLockFile(const std::filesystem::path& file) {
    return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Closes without losing the errno of the failure that made it give up.
void closeKeepingErrno(int fd) {
    // DurableList::append puts this errno into its message.
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace

FileLock FileLock::tryTake(const std::filesystem::path& file, unsigned slot) {
    return take(file, slot, std::chrono::milliseconds(0));
}

FileLock FileLock::take(const std::filesystem::path& file, unsigned slot, std::chrono::milliseconds wait) {
    const int fd = openLockFile(file);
    if (fd < 0) return FileLock(-1, Outcome::Unavailable);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The system offers no bounded wait for this lock: it is tried again at growing intervals, as the
    // store's own busy handler does.
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        const Outcome outcome = lockOnce(fd, slot);
        if (outcome == Outcome::Taken) return FileLock(fd, outcome);
        const auto now = std::chrono::steady_clock::now();
        // Checked after an attempt, so a wait of 0 still tries once.
        if (outcome != Outcome::Busy || now >= deadline) {
            closeKeepingErrno(fd);
            return FileLock(-1, outcome);
        }
        // With a wait of 10 ms the sleeps are about 1, 2, 4 and then the 3 left.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

FileLock FileLock::waitFor(const std::filesystem::path& file, unsigned slot) {
    const int fd = openLockFile(file);
    if (fd < 0) return FileLock(-1, Outcome::Unavailable);
    struct flock range = byteOf(slot);
    while (::fcntl(fd, F_OFD_SETLKW, &range) != 0) {
        if (errno == EINTR) continue;
        closeKeepingErrno(fd);
        return FileLock(-1, Outcome::Unavailable);
    }
    return FileLock(fd, Outcome::Taken);
}

// The source is left with -1, so the descriptor has one owner and is closed once.
FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), outcome_(std::exchange(other.outcome_, Outcome::Unavailable)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        outcome_ = std::exchange(other.outcome_, Outcome::Unavailable);
    }
    return *this;
}

void FileLock::release() {
    // Closing the file's only descriptor lets go of every lock taken through it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace vplatform
