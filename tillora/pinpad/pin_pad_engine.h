#pragma once

// What a PIN-pad driver asks of the library's engine. The engine hands it to each driver it makes
// (PinPad::setEngine), so that no driver reaches up for the library's singleton; a driver made on its
// own (tests, benchmarks) has none and goes without.

#include <memory>
#include <optional>
#include <string>

#include "platform/services/location_manager.h"
#include "tillora/common/delegate_callback.h"

namespace vendamo {

class PinPadEngine {
  public:
    virtual ~PinPadEngine() = default;

    // Queues a prompt or a result for the engine's callback thread, which hands it to the host.
    virtual void addCallback(std::shared_ptr<DelegateCallback> callback) = 0;
    // The identifier the host started the library with, for terminal-management events.
    virtual std::string applicationIdentifier() const = 0;
    // Location updates for the transaction record. Nothing starts, and there is no fix, while the
    // host has not turned transaction tracking on. Starting may raise when the library cannot serve
    // it; the driver logs that and goes on without a location.
    virtual void startUpdatingLocation() = 0;
    virtual void stopUpdatingLocation() = 0;
    virtual std::optional<vplatform::location::Location> latestLocation() const = 0;
};

}  // namespace vendamo
