#pragma once

#include <string>
#include <variant>

#include "platform/core/error.h"

namespace vendamo {

// VureDudu sales the gateway did not see as they were made: approved offline while it could not be
// reached, kept by the library and forwarded once it can be. Such a sale's result and record name it by
// the reference of its stored request ("OFFLINE-12-20260305100742"), which the gateway does not know.
class VureDuduStoredSales {
  public:
    // What a void naming `reference` is carried out under at the gateway: the reference itself, unless
    // it names a stored sale. Then the reference the gateway gave the sale once it was forwarded, or
    // the refusal that says why not: still waiting to be forwarded (kErrorStoredSaleNotForwarded:
    // nothing voided, nothing sent; ask again once it has gone), given up by the library, never having
    // reached the gateway (kErrorStoredSaleNeverForwarded: nothing was charged), no stored sale of that
    // name ("NO Reference"), or the store's error. The library must have started.
    static std::variant<std::string, vplatform::Error> voidedAs(const std::string& reference);
};

}  // namespace vendamo
