/*
 * Creates the shared fallback state on first use and swaps in a fresh one for tests, both under
 * the lock that sharedInstance keeps for this type.
 */
#include "corvanta/common/corvanta_fall_back_singleton.h"

#include <mutex>

#include "corvanta/common/detail/corvanta_shared.h"

namespace vendamo {

std::shared_ptr<CorvantaFallBackSingleton> CorvantaFallBackSingleton::sharedManager() {
    auto& shared = corvanta_shared::sharedInstance<CorvantaFallBackSingleton>();
    std::lock_guard lock(shared.mutex);
    if (!shared.instance) shared.instance = std::make_shared<CorvantaFallBackSingleton>();
    return shared.instance;
}

void CorvantaFallBackSingleton::resetForTesting() {
    auto& shared = corvanta_shared::sharedInstance<CorvantaFallBackSingleton>();
    std::lock_guard lock(shared.mutex);
    // Pointers taken earlier keep the old object alive, cut off from later callers.
    shared.instance = std::make_shared<CorvantaFallBackSingleton>();
}

}  // namespace vendamo
