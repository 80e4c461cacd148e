#pragma once

#include <chrono>
#include <string>

#include "libinfo/vendamo_export.h"

namespace vendamo {

// Where the terminal-management and transaction-history services are reached and how they are
// trusted. Certificate and host checks are always on; plain http is refused.
struct VENDAMO_EXPORT TerminalManagementSettings {
    // Terminal management: requests go to the root path of the live or the test host.
    std::string liveTmsUrl = "https://127.0.0.1:9461/";
    std::string testTmsUrl = "https://127.0.0.1:9462/";
    // The transaction-history SOAP service of each mode.
    std::string liveHistoryUrl = "https://127.0.0.1:9463/SOAP.asmx";
    std::string testHistoryUrl = "https://127.0.0.1:9464/SOAP.asmx";
    // Trusted authorities (PEM text wins over the file); both empty means the system's store.
    std::string caPem;
    std::string caFile;
    // The time-out of every exchange with either service.
    std::chrono::milliseconds requestTimeout{45'000};

    static TerminalManagementSettings current();
    static void set(TerminalManagementSettings settings);
    static void resetForTesting();
};

}  // namespace vendamo
