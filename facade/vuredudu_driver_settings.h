#pragma once

#include <string>

#include "libinfo/vendamo_export.h"

namespace vendamo {

// What the VureDudu driver hands the Tillora library, read when the driver starts it. The password
// opens the library's encrypted store: a store made under another password is never answered twice.
struct VENDAMO_EXPORT VureDuduDriverSettings {
    std::string databasePassword = "4718";  // never logged
    std::string applicationIdentifier = "KTS";
    // The card currency the driver selects among those terminal management offers.
    std::string cardCurrency = "USD";

    static VureDuduDriverSettings current();
    static void set(VureDuduDriverSettings settings);
    static void resetForTesting();
};

}  // namespace vendamo
