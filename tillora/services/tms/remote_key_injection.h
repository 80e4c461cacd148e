#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "tillora/services/tms/tms_manager.h"

namespace vendamo {

class TilloraPropertiesImpl;

// What key injection needs of a P2PE PIN pad. The PIN-pad driver implements it over its device link.
class RemoteKeyInjectionDevice {
  public:
    using Error = std::optional<vplatform::Error>;
    virtual ~RemoteKeyInjectionDevice() = default;
    // The device's key request files; nothing with the error when they cannot be read.
    virtual std::optional<TmsFiles> readKeyRequestFiles(Error* error) = 0;
    // Loads one key file under its name; whether the device accepted it.
    virtual bool loadKeyFile(const std::string& name, const vplatform::Bytes& content) = 0;
    // The device's P2PE status check after loading.
    virtual void checkP2PEStatus() = 0;
};

// One key injection as the PIN-pad driver runs it while it opens a P2PE PIN pad: the device's request
// files go to the service ("ipsek", or the legacy "isek" on a second attempt while the configuration
// still says no key is available), each key file returned is loaded, and the device's outcomes are
// reported when a key was expected. Key files are never logged.
class RemoteKeyInjection {
  public:
    enum class Outcome {
        Injected,    // key files loaded (and reported when a key was expected)
        Failed,      // the exchange or the device failed: the error says why
        NoKeyFiles,  // the service answered without a key file; the driver fails the start its own way
    };

    explicit RemoteKeyInjection(TmsManager manager) : manager_(std::move(manager)) {}

    Outcome injectIntoAttemptError(RemoteKeyInjectionDevice& device,
                                   const std::shared_ptr<TilloraPropertiesImpl>& properties, int attempt,
                                   std::optional<vplatform::Error>* error) const;

  private:
    TmsManager manager_;
};

}  // namespace vendamo
