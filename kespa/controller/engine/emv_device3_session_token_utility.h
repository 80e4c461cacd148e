#pragma once

// The reader session store: vendor token, session mode and session token as hex text. While a session
// token is held, every payload the host sends is enciphered with it. The store is read by the send
// path on "sendAndDecodeThread" and written from the app's and the receiving thread, so it sits
// behind a mutex. The token and the vendor token are secrets: never logged.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace draviton {

namespace emv3_key {
inline constexpr const char* kEmvDevice3_SessionToken_VendorTokenHexString =
    "kEmvDevice3_SessionToken_VendorTokenHexString";
inline constexpr const char* kEmvDevice3_SessionToken_ModeHexString =
    "kEmvDevice3_SessionToken_ModeHexString";
inline constexpr const char* kEmvDevice3_SessionToken_SessionTokenHexString =
    "kEmvDevice3_SessionToken_SessionTokenHexString";
}  // namespace emv3_key

class EmvDevice3_SessionTokenUtility {
  public:
    static std::shared_ptr<EmvDevice3_SessionTokenUtility> sharedInstance();
    static void resetForTesting();

    // Each caller text is informational only. An absent entry reads as nullopt.
    std::optional<std::string> getCurrentVendorToken(std::string_view callFrom = {}) const;
    std::optional<std::string> getCurrentSessionToken(std::string_view callFrom = {}) const;
    std::optional<std::string> getCurrentSessionMode(std::string_view callFrom = {}) const;
    void setCurrentVendorTokenCallFrom(std::string token, std::string_view callFrom = {});
    void setCurrentSessionTokenCallFrom(std::string token, std::string_view callFrom = {});
    void setCurrentSessionModeCallFrom(std::string mode, std::string_view callFrom = {});

    std::optional<std::string> getSessionTokenTempDataCallFrom(std::string_view key,
                                                               std::string_view callFrom = {}) const;
    void setSessionTokenTempDataValueCallFrom(std::string_view key, std::string value,
                                              std::string_view callFrom = {});
    void removeSessionTokenTempDataCallFrom(std::string_view key, std::string_view callFrom = {});
    void clearSessionTokenData(std::string_view callFrom = {});
    // A non-empty session token is held.
    bool isSessionInitialized() const;

  private:
    mutable std::mutex mutex_;
    vplatform::Value sessionTokenDict_ = vplatform::Value::object();
};

}  // namespace draviton
