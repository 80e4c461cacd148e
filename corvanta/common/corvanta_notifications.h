#pragma once

#include <memory>
#include <string_view>

namespace vendamo {

// Names of the middleware's notifications. The text a notification carries travels as its userInfo (a
// string): the platform's notification object is an identity, not a value.
inline constexpr const char* MiddlewareLogNotification = "MiddlewareLogNotification";
inline constexpr const char* MiddlewareFlowNotification = "MiddlewareFlowNotification";

// User-flow texts posted with MiddlewareFlowNotification.
inline constexpr const char* ProcessTransMsg = "Please wait! processing transaction";
inline constexpr const char* ProcessPaymentCompletedMsg = "Process payment completed";

// A process-wide instance that carries nothing; created once, from any thread.
class CorvantaNotificationMsgString {
  public:
    static std::shared_ptr<CorvantaNotificationMsgString> sharedManager() {
        static const auto* instance = new std::shared_ptr<CorvantaNotificationMsgString>(
            std::make_shared<CorvantaNotificationMsgString>());
        return *instance;
    }
};

// The gateway client hands a capture reply here; it is kept nowhere.
class CorvantaMiddlewareDebugLog {
  public:
    static void deBugLog(std::string_view) {}
};

}  // namespace vendamo
