#include "corvanta/uesoap/pavora_gateway_settings.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace vendamo {

namespace {

struct SettingsState {
    std::mutex mutex;
    PavoraGatewaySettings settings;
    std::shared_ptr<vplatform::HttpClient> client;  // made from `settings`; dropped when they change
};

SettingsState& state() {
    static SettingsState s;
    return s;
}

}  // namespace

std::string PavoraGatewaySettings::baseUrlForMode(std::string mode) const {
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
    if (mode == "production") return productionHost3;
    if (mode == "stage") return stagingHost;
    if (mode == "sbstage") return sandboxStagingHost;
    return sandboxHost;
}

PavoraGatewaySettings PavoraGatewaySettings::current() {
    std::lock_guard lock(state().mutex);
    return state().settings;
}

void PavoraGatewaySettings::set(PavoraGatewaySettings settings) {
    std::lock_guard lock(state().mutex);
    state().settings = std::move(settings);
    state().client.reset();
}

void PavoraGatewaySettings::resetForTesting() { set(PavoraGatewaySettings{}); }

std::shared_ptr<vplatform::HttpClient> pavoraGatewayClient() {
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
