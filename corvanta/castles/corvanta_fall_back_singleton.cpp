/*
 * Hands out one shared object, built under a mutex on the first request; a reset swaps in a fresh
 * one, while callers still holding the earlier pointer keep the earlier object alive.
 */
#include "corvanta/castles/corvanta_fall_back_singleton.h"

#include <mutex>

namespace vendamo {

namespace {

struct Holder {
    std::mutex mutex;
    std::shared_ptr<CorvantaFallBackSingleton> instance;
};

Holder& holder() {
    static Holder h;
    return h;
}

}  // namespace

std::shared_ptr<CorvantaFallBackSingleton> CorvantaFallBackSingleton::sharedManager() {
    std::lock_guard lock(holder().mutex);
    if (!holder().instance) holder().instance = std::make_shared<CorvantaFallBackSingleton>();
    return holder().instance;
}

void CorvantaFallBackSingleton::resetForTesting() {
    std::lock_guard lock(holder().mutex);
    holder().instance = std::make_shared<CorvantaFallBackSingleton>();
}

}  // namespace vendamo
