#pragma once

#include <chrono>
#include <filesystem>

namespace vendamo {

// An advisory lock on one store, shared by every process that opens it: one lock file beside the store
// holds one byte per purpose. Opening (creating, upgrading and preparing the file) runs in one process
// at a time, so that two starts cannot each give a new file a key of their own; forwarding runs in one
// process at a time, so that a stored request has one sender. The locks are open-file-description
// locks: two holders in one process exclude each other as two processes do, and the system lets go of
// a lock when its holder's file is closed, also by a killed process. Moves; released on destruction.
class StoreLock {
  public:
    enum class Purpose { Opening = 0, Forwarding = 1 };
    enum class Outcome {
        Taken,
        Busy,         // another holder has it
        Unavailable,  // the lock file cannot be opened or locked at all
    };

    // The lock file of the store at `store`.
    static std::filesystem::path lockPathOf(const std::filesystem::path& store);

    // Takes the lock at once or not at all.
    static StoreLock tryTake(const std::filesystem::path& store, Purpose purpose);
    // Waits up to `wait` for another holder to let go.
    static StoreLock take(const std::filesystem::path& store, Purpose purpose,
                          std::chrono::milliseconds wait);

    StoreLock() = default;
    ~StoreLock() { release(); }
    StoreLock(StoreLock&& other) noexcept;
    StoreLock& operator=(StoreLock&& other) noexcept;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // How the take went; held() turns false once released.
    Outcome outcome() const { return outcome_; }
    bool held() const { return fd_ >= 0; }
    void release();

  private:
    StoreLock(int fd, Outcome outcome) : fd_(fd), outcome_(outcome) {}

    int fd_ = -1;
    Outcome outcome_ = Outcome::Unavailable;
};

}  // namespace vendamo
