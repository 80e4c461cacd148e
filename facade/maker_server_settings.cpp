/*
 * Holds one process-wide set of the maker's server settings and builds the HTTPS client from it on
 * demand. Settings and client share one mutex, so setting new values drops the cached client in
 * the same step, and the next request for a client builds one from the new values. The bundle's
 * client certificate is added when it can be read and opens with the passphrase.
 */
#include "facade/maker_server_settings.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "facade/global.h"
#include "platform/crypto/crypto.h"
#include "platform/store/paths.h"

namespace vendamo {

namespace {

struct SettingsState {
    std::mutex mutex;
    MakerServerSettings settings;
    std::shared_ptr<vplatform::HttpClient> client;  // made from `settings`; dropped when they change
};

SettingsState& settingsState() {
    // Never destroyed: library threads may still read it while the process exits.
    static auto* s = new SettingsState();
    return *s;
}

// Empty both when the bundle has no such resource and when its file cannot be opened; the client
// is then built without an identity.
std::optional<vplatform::Bytes> bundleClientCertificate() {
    const auto path = vplatform::Paths::pathForResourceOfType("client", "p12");
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return vplatform::bytesOf(bytes.str());
}

}  // namespace

MakerServerSettings MakerServerSettings::current() {
    std::lock_guard lock(settingsState().mutex);
    return settingsState().settings;
}

void MakerServerSettings::set(MakerServerSettings settings) {
    std::lock_guard lock(settingsState().mutex);
    settingsState().settings = std::move(settings);
    settingsState().client.reset();
}

void MakerServerSettings::resetForTesting() { set(MakerServerSettings{}); }

// The lock is held through the whole build, so threads asking at once get the same client. The
// mutex is not recursive: code called from here must not come back into current() or set().
std::shared_ptr<vplatform::HttpClient> makerServerClient() {
    SettingsState& s = settingsState();
    std::lock_guard lock(s.mutex);
    if (s.client) return s.client;
    vplatform::HttpClientConfig config;
    config.caPem = s.settings.caPem;
    config.caFile = s.settings.caFile;
    if (const auto p12 = bundleClientCertificate()) {
        // An identity that does not open is left out: the server decides whether it wants one.
        if (vplatform::crypto::loadPkcs12(*p12, s.settings.clientCertificatePassphrase).ok()) {
            config.clientPkcs12 = *p12;
            config.clientPkcs12Passphrase = s.settings.clientCertificatePassphrase;
        } else {
            Global::sharedGlobal().LibLog("clinet.p12 error!");
        }
    }
    s.client = std::make_shared<vplatform::HttpClient>(std::move(config));
    return s.client;
}

}  // namespace vendamo
