#pragma once

#include <chrono>
#include <filesystem>
#include <utility>

#include "platform/store/file_lock.h"

namespace vendamo {

// The advisory lock on one store, shared by every process that opens it: one lock file beside the store
// holds one byte per purpose (a vplatform::FileLock on each). Opening (creating, upgrading and preparing
// the file) runs in one process at a time, so that two starts cannot each give a new file a key of
// their own; forwarding runs in one process at a time, so that a stored request has one sender.
class StoreLock : public vplatform::FileLock {
  public:
    enum class Purpose { Opening = 0, Forwarding = 1 };

    // The lock file of the store at `store`.
    static std::filesystem::path lockPathOf(const std::filesystem::path& store);

    // Takes the lock at once or not at all.
    static StoreLock tryTake(const std::filesystem::path& store, Purpose purpose);
    // Waits up to `wait` for another holder to let go.
    static StoreLock take(const std::filesystem::path& store, Purpose purpose,
                          std::chrono::milliseconds wait);

    StoreLock() = default;

  private:
    explicit StoreLock(vplatform::FileLock lock) : vplatform::FileLock(std::move(lock)) {}
};

}  // namespace vendamo
