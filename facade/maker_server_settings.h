#pragma once

#include <memory>
#include <string>

#include "libinfo/vendamo_export.h"
#include "platform/net/http_client.h"

namespace vendamo {

// Where the maker's server is and how it is trusted. Certificate and host checks are always on.
struct VENDAMO_EXPORT MakerServerSettings {
    // HTTPS origin every built-in path is appended to.
    std::string baseUrl = "https://maker.vendamo.example";
    // Trusted authorities (PEM file, or PEM text which wins); both empty means the system's store.
    std::string caFile;
    std::string caPem;
    // Passphrase of the bundle's client certificate "client.p12"; never logged.
    std::string clientCertificatePassphrase = "583907";

    static MakerServerSettings current();
    static void set(MakerServerSettings settings);
    static void resetForTesting();
};

// The HTTPS client for the maker's server, built from the current settings and the bundle's client
// certificate; made again when the settings change. Requests in flight keep their client alive.
VENDAMO_EXPORT std::shared_ptr<vplatform::HttpClient> makerServerClient();

}  // namespace vendamo
