/*
 * Runs one key injection for a PIN pad: reads its request files, sends them to the service, loads
 * the key files that come back and, when a key was expected, reports the outcomes, stopping early
 * if a read or exchange fails.
 */
#include "tillora/services/tms/remote_key_injection.h"

#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {

RemoteKeyInjection::Outcome RemoteKeyInjection::injectIntoAttemptError(
    RemoteKeyInjectionDevice& device, const std::shared_ptr<TilloraPropertiesImpl>& properties, int attempt,
    std::optional<vplatform::Error>* error) const {
    const auto files = device.readKeyRequestFiles(error);
    if (!files) return Outcome::Failed;
    // Attempt 1 takes the regular request even when the value is 0; attempt 2 with 0 takes the
    // legacy one.
    const bool legacy = attempt > 1 && properties->getRkiKeyAvailable() == 0;
    const auto package = legacy ? manager_.performLegacyRkiRequestFilesError(properties, *files, error)
                                : manager_.performRkiRequestFilesError(properties, *files, error);
    if (!package) return Outcome::Failed;
    if (package->keyFiles.empty()) return Outcome::NoKeyFiles;

    std::map<std::string, bool> outcomes;
    // A refused file is recorded as false and the loop goes on.
    for (const auto& [name, content] : package->keyFiles) outcomes[name] = device.loadKeyFile(name, content);
    device.checkP2PEStatus();
    if (properties->getRkiKeyAvailable() != 0 && !outcomes.empty()) {
        // The report's answer changes nothing: the keys are in the device either way.
        std::optional<vplatform::Error> ignored;
        manager_.performRkiConfirmationOutcomesKeyPackageError(properties, outcomes, *package, &ignored);
    }
    return Outcome::Injected;
}

}  // namespace vendamo
