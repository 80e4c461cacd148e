#include "kespa/controller/engine/kespa_controller_settings.h"

#include <mutex>
#include <utility>

namespace draviton {
namespace {

std::mutex& settingsMutex() {
    static std::mutex m;
    return m;
}

KespaControllerSettings& current() {
    // Never destroyed: library threads may still read it while the process exits.
    static auto* s = new KespaControllerSettings();
    return *s;
}

}  // namespace

KespaControllerSettings kespaControllerSettings() {
    std::lock_guard lock(settingsMutex());
    return current();
}

void setKespaControllerSettings(KespaControllerSettings settings) {
    std::lock_guard lock(settingsMutex());
    current() = std::move(settings);
}

}  // namespace draviton
