/*
 * Names a store's lock file and locks one purpose's byte in it through vplatform::FileLock, at
 * once or within a wait.
 */
#include "tillora/store/store_lock.h"

namespace vendamo {

std::filesystem::path StoreLock::lockPathOf(const std::filesystem::path& store) {
    // The suffix follows the whole name: `a.db` gives `a.db-lock`.
    return store.native() + "-lock";
}

StoreLock StoreLock::tryTake(const std::filesystem::path& store, Purpose purpose) {
    return StoreLock(vplatform::FileLock::tryTake(lockPathOf(store), static_cast<unsigned>(purpose)));
}

StoreLock StoreLock::take(const std::filesystem::path& store, Purpose purpose,
                          std::chrono::milliseconds wait) {
    return StoreLock(vplatform::FileLock::take(lockPathOf(store), static_cast<unsigned>(purpose), wait));
}

}  // namespace vendamo
