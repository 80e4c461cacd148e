#pragma once

// The device's latest location for an online request: the fix, kept for the transaction record, and
// the extended properties the gateway reads, in their fixed forms (never formats taken from outside).

#include <optional>

#include "platform/services/location_manager.h"
#include "tillora/vureduduxml/online_auth_request.h"

namespace vendamo {

struct TransactionLocation {
    std::optional<vplatform::location::Location> fix;
    OnlineAuthRequest::ExtendedProperties properties;
};

class PinPadEngine;

// Reads the engine's latest fix and stops the location updates. Without an engine (a driver run
// alone) there is no location.
TransactionLocation takeTransactionLocation(PinPadEngine* engine);

}  // namespace vendamo
