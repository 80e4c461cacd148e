/*
 * Holds one installed instance and one fallback factory for each of the two legacy bridges.
 * sharedController() answers the installed instance when there is one; otherwise it copies the
 * factory under the lock and calls the copy once the lock is released. What the factory returns is
 * passed on without being stored, so later calls run the factory again until setSharedController()
 * installs an instance.
 */
#include "kespa/controller/legacy-bridge/emv_device3_legacy_controllers.h"

#include <mutex>
#include <utility>

namespace draviton {

namespace {
// One lock for both instance slots and both factory slots.
std::mutex gMutex;
std::shared_ptr<EmvDevice3_EmvSwOldProtocl_Bridge>& gOroSwipe() {
    // Allocated on first use and never deleted, so the slot stays usable even while other static
    // objects are destroyed at exit.
    static auto* made = new std::shared_ptr<EmvDevice3_EmvSwOldProtocl_Bridge>;
    return *made;
}
std::shared_ptr<EmvDevice3_WPOldProtocl_Bridge>& gOroPad() {
    static auto* made = new std::shared_ptr<EmvDevice3_WPOldProtocl_Bridge>;
    return *made;
}
// A function-local static: a driver module may register while the globals of this file are being made.
std::function<std::shared_ptr<EmvDevice3_EmvSwOldProtocl_Bridge>()>& oroSwipeFactory() {
    static auto* factory = new std::function<std::shared_ptr<EmvDevice3_EmvSwOldProtocl_Bridge>()>;
    return *factory;
}
std::function<std::shared_ptr<EmvDevice3_WPOldProtocl_Bridge>()>& oroPadFactory() {
    static auto* factory = new std::function<std::shared_ptr<EmvDevice3_WPOldProtocl_Bridge>()>;
    return *factory;
}
}  // namespace

std::shared_ptr<EmvDevice3_EmvSwOldProtocl_Bridge> EmvDevice3_EmvSwOldProtocl_Bridge::sharedController() {
    std::function<std::shared_ptr<EmvDevice3_EmvSwOldProtocl_Bridge>()> factory;
    {
        std::lock_guard lock(gMutex);
        if (gOroSwipe()) return gOroSwipe();
        factory = oroSwipeFactory();
    }
    // Runs without gMutex: the mutex is not recursive, so a factory that calls
    // setSharedController() would otherwise deadlock. With no factory registered the answer is
    // null.
    return factory ? factory() : nullptr;
}

void EmvDevice3_EmvSwOldProtocl_Bridge::setSharedControllerFactory(
    std::function<std::shared_ptr<EmvDevice3_EmvSwOldProtocl_Bridge>()> factory) {
    std::lock_guard lock(gMutex);
    oroSwipeFactory() = std::move(factory);
}

void EmvDevice3_EmvSwOldProtocl_Bridge::setSharedController(
    std::shared_ptr<EmvDevice3_EmvSwOldProtocl_Bridge> controller) {
    std::lock_guard lock(gMutex);
    gOroSwipe() = std::move(controller);
}

std::shared_ptr<EmvDevice3_WPOldProtocl_Bridge> EmvDevice3_WPOldProtocl_Bridge::sharedController() {
    std::function<std::shared_ptr<EmvDevice3_WPOldProtocl_Bridge>()> factory;
    {
        std::lock_guard lock(gMutex);
        if (gOroPad()) return gOroPad();
        factory = oroPadFactory();
    }
    return factory ? factory() : nullptr;
}

void EmvDevice3_WPOldProtocl_Bridge::setSharedControllerFactory(
    std::function<std::shared_ptr<EmvDevice3_WPOldProtocl_Bridge>()> factory) {
    std::lock_guard lock(gMutex);
    oroPadFactory() = std::move(factory);
}

void EmvDevice3_WPOldProtocl_Bridge::setSharedController(
    std::shared_ptr<EmvDevice3_WPOldProtocl_Bridge> controller) {
    std::lock_guard lock(gMutex);
    gOroPad() = std::move(controller);
}

}  // namespace draviton
