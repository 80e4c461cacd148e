/*
 * Holds the process-wide terminal-management settings and the two HTTP clients built from them,
 * all behind one mutex. A client is built on first request and then reused. Changing the settings
 * drops both clients, so the next request for either builds it from the new values.
 */
#include "tillora/services/tms/terminal_management_settings.h"

#include <mutex>

#include "tillora/services/tms/terminal_management_clients.h"

namespace vendamo {

namespace {

struct SettingsState {
    std::mutex mutex;
    TerminalManagementSettings settings;
    // Made from `settings`; dropped when they change. Exchanges in flight keep theirs alive.
    std::shared_ptr<vplatform::HttpClient> tmsClient;
    std::shared_ptr<vplatform::HttpClient> historyClient;
};

SettingsState& state() {
    // Never destroyed: library threads may still read it while the process exits.
    static auto* s = new SettingsState();
    return *s;
}

vplatform::HttpClientConfig configOf(const TerminalManagementSettings& settings) {
    vplatform::HttpClientConfig config;
    config.caPem = settings.caPem;
    config.caFile = settings.caFile;
    return config;
}

}  // namespace

TerminalManagementSettings TerminalManagementSettings::current() {
    std::lock_guard lock(state().mutex);
    return state().settings;
}

void TerminalManagementSettings::set(TerminalManagementSettings settings) {
    // One lock covers the change and both resets, so no getter can hand out a client of the old
    // settings once the new ones are visible.
    std::lock_guard lock(state().mutex);
    state().settings = std::move(settings);
    state().tmsClient.reset();
    state().historyClient.reset();
}

// Takes no lock here, since set locks the same non-recursive mutex.
void TerminalManagementSettings::resetForTesting() { set(TerminalManagementSettings{}); }

std::shared_ptr<vplatform::HttpClient> terminalManagementHttpClient() {
    SettingsState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.tmsClient) s.tmsClient = std::make_shared<vplatform::HttpClient>(configOf(s.settings));
    return s.tmsClient;
}

std::shared_ptr<vplatform::HttpClient> transactionHistoryHttpClient() {
    SettingsState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.historyClient) {
        auto config = configOf(s.settings);
        // Only the history client is given the shared cookie store.
        config.cookieStore = vplatform::HttpCookieStore::shared();
        s.historyClient = std::make_shared<vplatform::HttpClient>(std::move(config));
    }
    return s.historyClient;
}

}  // namespace vendamo
