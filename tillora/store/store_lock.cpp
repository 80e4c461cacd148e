#include "tillora/store/store_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace vendamo {

namespace {

// One try at the purpose's byte.
StoreLock::Outcome lockOnce(int fd, StoreLock::Purpose purpose) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(purpose);
    range.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return StoreLock::Outcome::Taken;
    return errno == EAGAIN || errno == EACCES ? StoreLock::Outcome::Busy : StoreLock::Outcome::Unavailable;
}

int openLockFile(const std::filesystem::path& store) {
    return ::open(StoreLock::lockPathOf(store).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

std::filesystem::path StoreLock::lockPathOf(const std::filesystem::path& store) {
    return store.native() + "-lock";
}

StoreLock StoreLock::tryTake(const std::filesystem::path& store, Purpose purpose) {
    return take(store, purpose, std::chrono::milliseconds(0));
}

StoreLock StoreLock::take(const std::filesystem::path& store, Purpose purpose,
                          std::chrono::milliseconds wait) {
    const int fd = openLockFile(store);
    if (fd < 0) return StoreLock(-1, Outcome::Unavailable);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The system offers no bounded wait for this lock: it is tried again at growing intervals, as the
    // store's own busy handler does.
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        const Outcome outcome = lockOnce(fd, purpose);
        if (outcome == Outcome::Taken) return StoreLock(fd, outcome);
        const auto now = std::chrono::steady_clock::now();
        if (outcome != Outcome::Busy || now >= deadline) {
            ::close(fd);
            return StoreLock(-1, outcome);
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), outcome_(std::exchange(other.outcome_, Outcome::Unavailable)) {}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        outcome_ = std::exchange(other.outcome_, Outcome::Unavailable);
    }
    return *this;
}

void StoreLock::release() {
    // Closing the file's only descriptor lets go of every lock taken through it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace vendamo
