#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"

#include <mutex>

namespace vendamo {

namespace {

struct SettingsState {
    std::mutex mutex;
    VureDuduGatewaySettings settings;
    std::shared_ptr<vplatform::HttpClient> client;  // made from `settings`; dropped when they change
};

SettingsState& state() {
    static SettingsState s;
    return s;
}

}  // namespace

VureDuduGatewaySettings VureDuduGatewaySettings::current() {
    std::lock_guard lock(state().mutex);
    return state().settings;
}

void VureDuduGatewaySettings::set(VureDuduGatewaySettings settings) {
    std::lock_guard lock(state().mutex);
    state().settings = std::move(settings);
    state().client.reset();
}

void VureDuduGatewaySettings::resetForTesting() { set(VureDuduGatewaySettings{}); }

std::shared_ptr<vplatform::HttpClient> vureDuduGatewayClient() {
    SettingsState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.client) return s.client;
    vplatform::HttpClientConfig config;
    config.caPem = s.settings.caPem;
    config.caFile = s.settings.caFile;
    s.client = std::make_shared<vplatform::HttpClient>(std::move(config));
    return s.client;
}

}  // namespace vendamo
