/*
 * Creates and replaces the shared helper object, binds it to the settings and fallback singletons,
 * and posts debug lines as notifications. Creation and replacement run under one mutex, and
 * callers hold the result by shared pointer. Whether a line is posted is decided by the settings
 * in force at that moment.
 */
#include "corvanta/common/corvanta_castle_helper_method.h"

#include <mutex>

#include "corvanta/common/corvanta_fall_back_singleton.h"
#include "corvanta/common/corvanta_hex.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/corvanta_notifications.h"
#include "corvanta/common/detail/corvanta_shared.h"
#include "platform/core/notification_center.h"

namespace vendamo {

std::shared_ptr<CorvantaCastleHelperMethod> CorvantaCastleHelperMethod::getInstance() {
    auto& shared = corvanta_shared::sharedInstance<CorvantaCastleHelperMethod>();
    std::lock_guard lock(shared.mutex);
    if (!shared.instance) shared.instance = std::make_shared<CorvantaCastleHelperMethod>();
    return shared.instance;
}

void CorvantaCastleHelperMethod::resetForTesting() {
    auto& shared = corvanta_shared::sharedInstance<CorvantaCastleHelperMethod>();
    std::lock_guard lock(shared.mutex);
    // Puts a new object in place and leaves the old one untouched: code that still holds the
    // earlier pointer keeps seeing its state.
    shared.instance = std::make_shared<CorvantaCastleHelperMethod>();
}

CorvantaCastleHelperMethod::CorvantaCastleHelperMethod() { initializeMiddlewareValue(); }

// Also runs from the constructor. A repeated call binds the singletons anew and clears
// changeInterfaceRequire_; the other flags, the tags and the response keep their values.
void CorvantaCastleHelperMethod::initializeMiddlewareValue() {
    settings_ = CorvantaMiddlewareSettings::getInstance();
    fallback_ = CorvantaFallBackSingleton::sharedManager();
    libraryVersion_ = "2.3";
    libaryMinorVersion_ = "6";
    changeInterfaceRequire_ = false;
}

bool CorvantaCastleHelperMethod::debugLogOn() const {
    return CorvantaMiddlewareSettings::getInstance()->enableDebugLog();
}

void CorvantaCastleHelperMethod::debugLog(const std::optional<std::string>& message,
                                          const std::optional<vplatform::Bytes>& bytes) const {
    // The settings singleton may have been replaced since this helper bound it; the current one
    // decides.
    if (!debugLogOn()) return;
    auto& center = vplatform::NotificationCenter::defaultCenter();
    if (message && !message->empty()) {
        center.post(MiddlewareLogNotification, nullptr, vplatform::Value(*message));
    } else if (bytes) {
        center.post(MiddlewareLogNotification, nullptr, vplatform::Value(corvantaHexText(*bytes, false)));
    }
}

}  // namespace vendamo
