#include "tillora/config/tillora_local_properties.h"

namespace vendamo {

TilloraLocalProperties& TilloraLocalProperties::sharedInstance() {
    // Made once, even when threads ask together; never destroyed: library threads may use it while the
    // process exits.
    static TilloraLocalProperties* const instance = new TilloraLocalProperties;
    return *instance;
}

void TilloraLocalProperties::resetForTesting() {
    auto& p = sharedInstance();
    p.setTippingEnabled(0);
    p.setContactlessDevice(false);
    p.setPinPadCheckRequired(true);
}

bool TilloraLocalProperties::onDeviceTippingEnabled() const {
    const auto mode = tippingEnabled();
    return mode == 1 || mode == 3;
}

bool TilloraLocalProperties::endOfDayTippingEnabled() const {
    const auto mode = tippingEnabled();
    return mode == 2 || mode == 3;
}

}  // namespace vendamo
