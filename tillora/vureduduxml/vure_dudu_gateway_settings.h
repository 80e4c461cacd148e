#pragma once

#include <memory>
#include <string>

#include "platform/net/http_client.h"

namespace vendamo {

// How the VureDudu gateway is reached and trusted. The servers of ordinary exchanges come from the
// configuration; only the two endpoints of the connection test are fixed here. Certificate and host
// checks are always on; plain http is refused.
struct VureDuduGatewaySettings {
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

// The HTTPS client of the gateway, made from the current settings and made again when they change.
// Exchanges in flight keep their client alive.
std::shared_ptr<vplatform::HttpClient> vureDuduGatewayClient();

}  // namespace vendamo
