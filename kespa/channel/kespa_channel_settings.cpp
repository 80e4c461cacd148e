#include "kespa/channel/kespa_channel_settings.h"

#include <mutex>

namespace draviton {
namespace {

std::mutex& settingsMutex() {
    static std::mutex m;
    return m;
}

KespaChannelSettings& currentSettings() {
    // Never destroyed: library threads may still read it while the process exits.
    static auto* s = new KespaChannelSettings();
    return *s;
}

}  // namespace

KespaChannelSettings kespaChannelSettings() {
    std::lock_guard lock(settingsMutex());
    return currentSettings();
}

void setKespaChannelSettings(KespaChannelSettings settings) {
    std::lock_guard lock(settingsMutex());
    currentSettings() = std::move(settings);
}

}  // namespace draviton
