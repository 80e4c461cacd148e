/*
 * Keeps one process-wide set of hooks behind a mutex and passes PAN masking on to CardMasking.
 */
#include "tillora/config/store_services.h"

#include <mutex>

#include "tillora/config/card_masking.h"

namespace vendamo {

namespace {

std::mutex& hooksMutex() {
    static std::mutex m;
    return m;
}

StoreServiceHooks& installed() {
    static auto* h = new StoreServiceHooks;
    return *h;
}

}  // namespace

StoreServiceHooks StoreServices::hooks() {
    // The caller gets a copy and runs its hooks after the lock is released, so a hook may itself
    // call hooks() or setHooks() without deadlock.
    std::lock_guard lock(hooksMutex());
    return installed();
}

void StoreServices::setHooks(StoreServiceHooks hooks) {
    std::lock_guard lock(hooksMutex());
    installed() = std::move(hooks);
}

void StoreServices::resetForTesting() { setHooks({}); }

OptionalText StoreServices::getMaskedPanFromTrack2BeginningIndex(const OptionalText& track2,
                                                                 std::size_t beginningIndex) {
    return CardMasking::getMaskedPanFromTrack2BeginningIndex(track2, beginningIndex);
}

}  // namespace vendamo
