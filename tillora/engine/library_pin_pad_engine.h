#pragma once

#include <memory>

#include "tillora/pinpad/pin_pad_engine.h"

namespace vendamo {

// What the engine hands every driver it makes. Each request goes to the library's current instance,
// not to the engine that made the driver: after a configuration update replaces the instance, a
// driver's records reach the new engine. Before start-up and after a dispose there is no instance:
// records are dropped, the identifier is empty and there is no location.
class LibraryPinPadEngine final : public PinPadEngine {
  public:
    // The one link every driver shares; it holds no state of its own.
    static std::shared_ptr<PinPadEngine> shared();

    void addCallback(std::shared_ptr<DelegateCallback> callback) override;
    std::string applicationIdentifier() const override;
    // Raises without an instance, and as the instance does (a replaced one refuses); the driver logs
    // it and goes on.
    void startUpdatingLocation() override;
    void stopUpdatingLocation() override;
    std::optional<vplatform::location::Location> latestLocation() const override;
};

}  // namespace vendamo
