#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace vendamo {

class CorvantaMiddlewareSettings;
class CorvantaFallBackSingleton;

// The middleware's transaction-state object. This holds what the gateway client reads of it: the
// debug log, the reader interface the running transaction started on and the library version.
class CorvantaCastleHelperMethod {
  public:
    static std::shared_ptr<CorvantaCastleHelperMethod> getInstance();
    static void resetForTesting();

    CorvantaCastleHelperMethod();  // use getInstance(); public for make_shared
    CorvantaCastleHelperMethod(const CorvantaCastleHelperMethod&) = delete;
    CorvantaCastleHelperMethod& operator=(const CorvantaCastleHelperMethod&) = delete;

    // Binds the settings and fallback singletons and sets the version texts.
    void initializeMiddlewareValue();

    // While the settings' debug log is on: posts MiddlewareLogNotification with the message, or,
    // when the message is absent or empty, with the bytes as lowercase hex; never both, and nothing
    // when both are absent. Callers hand no secret or card data here in the clear.
    void debugLog(const std::optional<std::string>& message, const std::optional<vplatform::Bytes>& bytes);

    // 0 swipe, 1 or 2 contactless, 4 chip insert, anything else manual key entry.
    std::int32_t startTransType() const { return startTransType_.load(); }
    void setStartTransType(std::int32_t type) { startTransType_.store(type); }

    const std::string& libraryVersion() const { return libraryVersion_; }
    const std::string& libaryMinorVersion() const { return libaryMinorVersion_; }

    std::shared_ptr<CorvantaMiddlewareSettings> settings() const { return settings_; }
    std::shared_ptr<CorvantaFallBackSingleton> fallback() const { return fallback_; }

  private:
    std::atomic<std::int32_t> startTransType_{0};
    std::string libraryVersion_;
    std::string libaryMinorVersion_;
    std::shared_ptr<CorvantaMiddlewareSettings> settings_;
    std::shared_ptr<CorvantaFallBackSingleton> fallback_;
};

}  // namespace vendamo
