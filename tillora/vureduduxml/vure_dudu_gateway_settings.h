#pragma once

#include <string>

#include "libinfo/vendamo_export.h"

namespace vendamo {

// How the VureDudu gateway is reached and trusted. The servers of ordinary exchanges come from the
// configuration; only the two endpoints of the connection test are fixed here. Certificate and host
// checks are always on; plain http is refused.
struct VENDAMO_EXPORT VureDuduGatewaySettings {
    // The connection test's endpoint in live mode and in test mode (scheme https, path "/generic.cex").
    std::string liveTestEndpoint = "https://127.0.0.1:9451/generic.cex";
    std::string testTestEndpoint = "https://127.0.0.1:9452/generic.cex";
    // Trusted authorities (PEM text wins over the file); both empty means the system's store.
    std::string caPem;
    std::string caFile;

    static VureDuduGatewaySettings current();
    static void set(VureDuduGatewaySettings settings);
    static void resetForTesting();
};

}  // namespace vendamo
