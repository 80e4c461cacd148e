#pragma once

#include <string>

#include "libinfo/vendamo_export.h"

namespace vendamo {

// Where the Pavora gateway is and how it is trusted. Every address is a base URL (scheme and host,
// no trailing slash). Certificate and host checks are always on; plain http is refused.
struct VENDAMO_EXPORT PavoraGatewaySettings {
    std::string productionHost1 = "https://127.0.0.1:9441";
    std::string productionHost2 = "https://127.0.0.1:9442";
    std::string productionHost3 = "https://127.0.0.1:9443";
    std::string stagingHost = "https://127.0.0.1:9444";
    std::string sandboxStagingHost = "https://127.0.0.1:9445";
    std::string sandboxHost = "https://127.0.0.1:9446";
    // Terminal files are fetched from here whatever the mode: base + "/api/v2/downloads/".
    std::string terminalFileHost = "https://127.0.0.1:9447";
    // Host name (and port) of the device API, without scheme.
    std::string deviceApiHost = "127.0.0.1:9448";
    // Appended to the session key and challenge of every device-API handshake; the gateway holds the
    // same text. A secret: never logged.
    std::string deviceApiHandshakeSalt = "q4n7x2k9wm";
    // Trusted authorities (PEM text wins over the file); both empty means the system's store.
    std::string caPem;
    std::string caFile;

    // Base URL of a gateway mode ("production", "stage", "sbstage", anything else the sandbox),
    // compared without letter case. Production answers with its third host.
    std::string baseUrlForMode(std::string mode) const;

    static PavoraGatewaySettings current();
    static void set(PavoraGatewaySettings settings);
    static void resetForTesting();
};

}  // namespace vendamo
