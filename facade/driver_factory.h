#pragma once

#include <functional>
#include <memory>
#include <string>

#include "facade/call_one_protocol.h"

namespace vendamo {

// Makes the gateway drivers by class name ("VureDuduDriver", "Dravitonv4", "PavoraDriver"). Each
// driver registers its maker; a name without one makes nothing. Thread-safe.
class DriverFactory {
  public:
    using Maker = std::function<std::shared_ptr<CallOneProtocol>()>;

    static void registerDriver(const std::string& className, Maker maker);
    static void unregisterDriver(const std::string& className);
    static bool hasDriver(const std::string& className);
    static std::shared_ptr<CallOneProtocol> create(const std::string& className);
    static void resetForTesting();
};

}  // namespace vendamo
