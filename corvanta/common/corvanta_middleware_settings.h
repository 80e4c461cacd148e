#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "libinfo/vendamo_export.h"

namespace vendamo {

// The middleware's process-wide settings. The gateway client reads them from the thread of its
// call while the host writes them on the main thread, so every property is guarded.
class VENDAMO_EXPORT CorvantaMiddlewareSettings {
  public:
    static std::shared_ptr<CorvantaMiddlewareSettings> getInstance();
    // Replaces the instance with one holding the defaults.
    static void resetForTesting();

    CorvantaMiddlewareSettings() = default;  // use getInstance(); public for make_shared
    CorvantaMiddlewareSettings(const CorvantaMiddlewareSettings&) = delete;
    CorvantaMiddlewareSettings& operator=(const CorvantaMiddlewareSettings&) = delete;

    // "production", "stage", "sbstage"; any other value means the sandbox.
    std::string currentMode() const;
    void setCurrentMode(std::string mode);

    bool isEMVEnable() const;
    void setIsEMVEnable(bool on);
    bool isMSREnable() const;
    void setIsMSREnable(bool on);
    bool isContactlessEnable() const;
    void setIsContactlessEnable(bool on);
    bool isTipEnable() const;
    void setIsTipEnable(bool on);
    bool isManuallyKeyEnable() const;
    void setIsManuallyKeyEnable(bool on);
    bool isTipAdjustEnable() const;
    void setIsTipAdjustEnable(bool on);
    bool isCashbackEnable() const;
    void setIsCashbackEnable(bool on);
    bool isDebitEnable() const;
    void setIsDebitEnable(bool on);
    bool isEMVSupported() const;
    void setIsEMVSupported(bool on);
    bool isTipAdjustSupported() const;
    void setIsTipAdjustSupported(bool on);
    bool isDebitMSRSupproted() const;
    void setIsDebitMSRSupproted(bool on);
    bool isContactlessSupported() const;
    void setIsContactlessSupported(bool on);
    bool isQuickChipSupported() const;
    void setIsQuickChipSupported(bool on);
    bool enableDebugLog() const;
    void setEnableDebugLog(bool on);

    // The merchant's gateway source key and its PIN: secrets, never logged.
    std::string sourceKey() const;
    void setSourceKey(std::string key);
    std::string pinNum() const;
    void setPinNum(std::string pin);

    // How long a card transaction may run before it completes with a time-out error.
    std::chrono::seconds transactionTimeout() const;
    void setTransactionTimeout(std::chrono::seconds timeout);

  private:
    mutable std::mutex mutex_;
    std::string currentMode_ = "production";
    bool isEMVEnable_ = true;
    bool isMSREnable_ = true;
    bool isContactlessEnable_ = true;
    bool isTipEnable_ = false;
    bool isManuallyKeyEnable_ = false;
    bool isTipAdjustEnable_ = false;
    bool isCashbackEnable_ = true;
    bool isDebitEnable_ = true;
    bool isEMVSupported_ = true;
    bool isTipAdjustSupported_ = false;
    bool isDebitMSRSupproted_ = true;
    bool isContactlessSupported_ = true;
    bool isQuickChipSupported_ = false;
    bool enableDebugLog_ = false;
    std::string sourceKey_;
    std::string pinNum_;
    std::chrono::seconds transactionTimeout_{180};
};

}  // namespace vendamo
