/*
 * Keeps one process-wide holder behind both the gateway settings and the HTTPS client, so that the
 * client handed out comes from the same object that stores the settings. It is created on the
 * first call, whichever function makes it.
 */
#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"

#include "platform/net/https_settings_holder.h"
#include "tillora/vureduduxml/vure_dudu_gateway_client.h"

namespace vendamo {

namespace {

vplatform::HttpsSettingsHolder<VureDuduGatewaySettings>& vureDuduSettingsHolder() {
    // Never destroyed: library threads may still read it while the process exits.
    static auto* h = new vplatform::HttpsSettingsHolder<VureDuduGatewaySettings>();
    return *h;
}

}  // namespace

VureDuduGatewaySettings VureDuduGatewaySettings::current() { return vureDuduSettingsHolder().current(); }

void VureDuduGatewaySettings::set(VureDuduGatewaySettings settings) {
    vureDuduSettingsHolder().set(std::move(settings));
}

// Stores default settings through set(), the same path as a real change.
void VureDuduGatewaySettings::resetForTesting() { set(VureDuduGatewaySettings{}); }

std::shared_ptr<vplatform::HttpClient> vureDuduGatewayClient() { return vureDuduSettingsHolder().client(); }

}  // namespace vendamo
