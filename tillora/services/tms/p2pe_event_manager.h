#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "tillora/config/optional_text.h"
#include "tillora/vureduduxml/cex_records.h"
#include "tillora/vureduduxml/cex_request.h"

namespace vendamo {

class TilloraPropertiesImpl;

// Reports the PIN pad's security-relevant facts to the gateway as Event requests, one background task
// per event. An event the gateway could not be reached for (5002) is kept in the encrypted store as a
// pending device event, for the stored-request scheduler to send again. Process-wide.
class P2peEventManager {
  public:
    using Error = std::optional<vplatform::Error>;
    using ExtendedProperties = std::vector<std::shared_ptr<CEXExtendedProperty>>;

    // Creates the reporter, or gives the existing one the new configuration.
    static void initialise(std::shared_ptr<TilloraPropertiesImpl> properties);
    static bool isInitialised();
    // Raises TilloraException("P2PEEventManager", ...) before initialise.
    static std::shared_ptr<P2peEventManager> sharedInstance();
    static void dispose();
    // Waits until every event handed to the background has been answered or kept, for at most
    // `limit`; whether none is left. For an orderly shutdown and for tests.
    static bool waitForQueuedEvents(std::chrono::milliseconds limit);

    explicit P2peEventManager(std::shared_ptr<TilloraPropertiesImpl> properties);

    void sendUnknownDeviceEvent(const OptionalText& device);
    void sendConfigurationEventVersionOldVersion(const OptionalText& type, const OptionalText& version,
                                                 const OptionalText& expected);
    void sendFirmwareEventVersionOldVersion(const OptionalText& type, const OptionalText& version,
                                            const OptionalText& expected);
    void sendEncryptionErrorEvent(const OptionalText& error);
    void sendDeviceTamperedEvent(const OptionalText& error);

    std::shared_ptr<CEXRequest> createEventRequestWithExtendedProperties(
        const ExtendedProperties& list) const;
    // Nothing when the event was queued; the writer's error (5003) when it could not be written.
    Error sendEvent(const std::shared_ptr<CEXRequest>& request) const;
    // The make of the PIN pad, "-" and its serial number.
    OptionalText getEventDevice() const;

    std::shared_ptr<TilloraPropertiesImpl> properties() const;

  private:
    ExtendedProperties startOfEvent(std::string_view id) const;
    void setProperties(std::shared_ptr<TilloraPropertiesImpl> properties);

    mutable std::mutex mutex_;
    std::shared_ptr<TilloraPropertiesImpl> properties_;
};

}  // namespace vendamo
