#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/services/location_manager.h"
#include "tillora/config/optional_text.h"

namespace vendamo {

class TilloraPropertiesImpl;
class TmsUpdateProperty;

// What the engine needs of the terminal-management service: the status and configuration updates,
// the server-sent SMS and e-mail receipts and the P2PE unknown-device event. Every call is
// synchronous on the calling thread. The real client is installed by terminal management; until one
// is, the updates fail with 3001 (no connection), the receipts report NO and events go nowhere.
class TerminalManagementClient {
  public:
    using Error = std::optional<vplatform::Error>;
    using Date = std::chrono::system_clock::time_point;

    virtual ~TerminalManagementClient() = default;
    // The server's UTC date, or nothing with the error.
    virtual std::optional<Date> performStatusUpdate(const std::shared_ptr<TilloraPropertiesImpl>& properties,
                                                    TmsUpdateProperty& schedule, Error* error) = 0;
    virtual std::optional<Date> performConfigUpdate(const std::shared_ptr<TilloraPropertiesImpl>& properties,
                                                    TmsUpdateProperty& schedule, bool fullUpdate,
                                                    Error* error) = 0;
    virtual bool sendSmsData(const std::string& phoneNumber, const std::string& body,
                             const std::string& fromName, const OptionalText& reference,
                             const std::string& applicationIdentifier, Error* error) = 0;
    virtual bool sendEmailData(const std::string& subject, const std::string& text,
                               const std::string& toEmailAddress, const std::string& fromEmailAddress,
                               const std::string& fromName, const OptionalText& reference,
                               const std::string& applicationIdentifier,
                               const std::optional<vplatform::location::Location>& location,
                               Error* error) = 0;
    virtual void sendUnknownDeviceEvent(const OptionalText& serialNumber) = 0;
    // P2PE device events of a PIN pad's start-up checks. The unconnected client sends them nowhere.
    virtual void sendEncryptionErrorEvent(const std::string& /*errorName*/) {}
    virtual void sendConfigurationEventVersionOldVersion(const std::string& /*fileName*/,
                                                         const std::string& /*version*/,
                                                         const OptionalText& /*preferredVersion*/) {}
    virtual void sendFirmwareEventVersionOldVersion(const std::string& /*component*/,
                                                    const std::string& /*version*/,
                                                    const OptionalText& /*preferredVersion*/) {}

    using Factory =
        std::function<std::shared_ptr<TerminalManagementClient>(const std::string& applicationId)>;
    // A factory of the caller's own (a test's fake) wins over the default one; null removes it.
    static void setFactory(Factory factory);
    // The real client, installed by terminal management; without either factory nothing is reached.
    static void setDefaultFactory(Factory factory);
    static std::shared_ptr<TerminalManagementClient> make(const std::string& applicationIdentifier);
};

}  // namespace vendamo
