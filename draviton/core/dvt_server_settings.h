#pragma once

#include <chrono>
#include <string>

#include "libinfo/draviton_export.h"

namespace draviton {

// Where the Draviton server is and how it is trusted (see docs/settings.md). The V1 production base
// is kBaseUrlV1Production() of dvt_credentials.h.
struct DRAVITON_EXPORT DVTServerSettings {
    std::string baseUrlV2Production = "https://127.0.0.1:8443/v2";
    std::string baseUrlV2Staging = "https://127.0.0.1:8444/v2";
    // Credentials whose base URL contains this text use the V2 staging base.
    std::string v1StagingEndpoint = "https://127.0.0.1:8444";
    // Trusted authorities (PEM text wins over the file); both empty means the system's store.
    std::string caPem;
    std::string caFile;
    std::chrono::milliseconds requestTimeout{65'000};
    // Between two token status queries.
    std::chrono::milliseconds tokenPollInterval{250};

    static DVTServerSettings current();
    static void set(DVTServerSettings settings);
    static void resetForTesting();
};

}  // namespace draviton
