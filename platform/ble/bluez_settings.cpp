/*
 * Keeps one process-wide copy of the BlueZ settings behind a mutex; both calls copy the whole
 * struct under it, so a reader gets no half-written mix.
 */
#include <mutex>
#include <utility>

#include "platform/ble/bluez_radio.h"

namespace vplatform::ble {
namespace {

struct SettingsStore {
    std::mutex mutex;
    BluezSettings settings;
};

SettingsStore& settingsStore() {
    // Allocated once and not deleted, so calls during process exit still find it.
    static SettingsStore* store = new SettingsStore();
    return *store;
}

}  // namespace

void setBluezSettings(BluezSettings settings) {
    auto& store = settingsStore();
    std::lock_guard lock(store.mutex);
    store.settings = std::move(settings);
}

BluezSettings bluezSettings() {
    auto& store = settingsStore();
    std::lock_guard lock(store.mutex);
    return store.settings;
}

}  // namespace vplatform::ble
