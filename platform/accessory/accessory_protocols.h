#pragma once

#include <string>
#include <vector>

namespace vplatform::accessory {

// The accessory protocol strings of the project's readers and PIN pads. The application declares
// them all by default (see AccessoryManager::setDeclaredProtocols).
inline constexpr const char* kProtocolKespaReader = "com.vendamo.accessory.kespa";
inline constexpr const char* kProtocolOrvik = "com.vendamo.accessory.orvik";
inline constexpr const char* kProtocolOrvikAcquirer = "com.vendamo.accessory.orvik-acquirer";
inline constexpr const char* kProtocolOrvikShuttle = "com.vendamo.accessory.orvik-shuttle";
inline constexpr const char* kProtocolOrvikAnvil = "com.vendamo.accessory.anvil";
inline constexpr const char* kProtocolThyron = "com.vendamo.accessory.thyron";
inline constexpr const char* kProtocolBluepad = "com.vendamo.accessory.bluepad";
inline constexpr const char* kProtocolCastles = "com.vendamo.accessory.castles";

inline std::vector<std::string> defaultDeclaredProtocols() {
    return {kProtocolKespaReader, kProtocolOrvik,  kProtocolOrvikAcquirer, kProtocolOrvikShuttle,
            kProtocolOrvikAnvil,  kProtocolThyron, kProtocolBluepad,       kProtocolCastles};
}

}  // namespace vplatform::accessory
