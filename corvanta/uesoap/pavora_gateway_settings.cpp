/*
 * Holds the process-wide Pavora gateway settings and maps a mode name to its base URL. Settings
 * and HTTPS client come from the same holder, so set() also governs which client later
 * pavoraGatewayClient() calls receive.
 */
#include "corvanta/uesoap/pavora_gateway_settings.h"

#include <algorithm>
#include <cctype>

#include "corvanta/uesoap/pavora_gateway_client.h"
#include "platform/net/https_settings_holder.h"

namespace vendamo {

namespace {

vplatform::HttpsSettingsHolder<PavoraGatewaySettings>& pavoraSettingsHolder() {
    // Never destroyed: library threads may still read it while the process exits.
    static auto* h = new vplatform::HttpsSettingsHolder<PavoraGatewaySettings>();
    return *h;
}

}  // namespace

std::string PavoraGatewaySettings::baseUrlForMode(std::string mode) const {
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char can hold.
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
    if (mode == "production") return productionHost3;
    if (mode == "stage") return stagingHost;
    if (mode == "sbstage") return sandboxStagingHost;
    // Unknown and empty modes land here, so a misspelt mode doesn't reach production.
    return sandboxHost;
}

PavoraGatewaySettings PavoraGatewaySettings::current() { return pavoraSettingsHolder().current(); }

void PavoraGatewaySettings::set(PavoraGatewaySettings settings) {
    pavoraSettingsHolder().set(std::move(settings));
}

void PavoraGatewaySettings::resetForTesting() { set(PavoraGatewaySettings{}); }

std::shared_ptr<vplatform::HttpClient> pavoraGatewayClient() { return pavoraSettingsHolder().client(); }

}  // namespace vendamo
