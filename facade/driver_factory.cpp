/*
 * Keeps one process-wide map from class name to maker behind a single mutex, which create() holds
 * only while it copies the maker out.
 */
#include "facade/driver_factory.h"

#include <map>
#include <mutex>

namespace vendamo {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, DriverFactory::Maker, std::less<>> makers;
};

Registry& registry() {
    // Allocated once and never deleted, so a call made during static initialisation or at exit
    // still finds a live map and mutex.
    static auto* r = new Registry;
    return *r;
}

}  // namespace

void DriverFactory::registerDriver(const std::string& className, Maker maker) {
    std::lock_guard lock(registry().mutex);
    registry().makers[className] = std::move(maker);
}

void DriverFactory::unregisterDriver(const std::string& className) {
    std::lock_guard lock(registry().mutex);
    registry().makers.erase(className);
}

bool DriverFactory::hasDriver(const std::string& className) {
    std::lock_guard lock(registry().mutex);
    return registry().makers.count(className) > 0;
}

std::shared_ptr<CallOneProtocol> DriverFactory::create(const std::string& className) {
    Maker maker;
    {
        std::lock_guard lock(registry().mutex);
        const auto it = registry().makers.find(className);
        if (it == registry().makers.end()) return nullptr;
        maker = it->second;
    }
    // Runs with the lock released: the mutex is not recursive, so a maker that itself used the
    // factory would deadlock under it.
    return maker ? maker() : nullptr;
}

void DriverFactory::resetForTesting() {
    std::lock_guard lock(registry().mutex);
    registry().makers.clear();
}

}  // namespace vendamo
