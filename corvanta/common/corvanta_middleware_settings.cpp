/*
 * Holds the settings behind two separate locks: the one in the shared slot guards which object is
 * current, and the object's own mutex guards its fields. Callers get the object first and then
 * read or write one property per call, each under its own short lock. Two calls in a row are
 * therefore not one snapshot, and a write may fall between them. The mutex is not recursive, so a
 * method here must not call another accessor while it holds the lock.
 */
#include "corvanta/common/corvanta_middleware_settings.h"

#include <utility>

#include "corvanta/common/detail/corvanta_shared.h"

namespace vendamo {

std::shared_ptr<CorvantaMiddlewareSettings> CorvantaMiddlewareSettings::getInstance() {
    auto& shared = corvanta_shared::sharedInstance<CorvantaMiddlewareSettings>();
    std::lock_guard lock(shared.mutex);
    // Test and creation happen under one lock, so two threads making the first call get the same
    // object.
    if (!shared.instance) shared.instance = std::make_shared<CorvantaMiddlewareSettings>();
    return shared.instance;
}

void CorvantaMiddlewareSettings::resetForTesting() {
    auto& shared = corvanta_shared::sharedInstance<CorvantaMiddlewareSettings>();
    std::lock_guard lock(shared.mutex);
    // Code that kept a pointer from before goes on using the old object: its writes no longer
    // reach callers of getInstance, and it does not see theirs.
    shared.instance = std::make_shared<CorvantaMiddlewareSettings>();
}

// The text is returned as a copy made under the lock. A reference would let a setter on another
// thread change the string while the caller reads it.
std::string CorvantaMiddlewareSettings::currentMode() const {
    std::lock_guard lock(mutex_);
    return currentMode_;
}

// The caller's text is copied into the parameter before the lock is taken, so only a move happens
// under it. No check is made against the known mode names.
void CorvantaMiddlewareSettings::setCurrentMode(std::string mode) {
    std::lock_guard lock(mutex_);
    currentMode_ = std::move(mode);
}

// The flag is a plain bool, so even this single read needs the lock to avoid a data race with the
// setter.
bool CorvantaMiddlewareSettings::isEMVEnable() const {
    std::lock_guard lock(mutex_);
    return isEMVEnable_;
}

void CorvantaMiddlewareSettings::setIsEMVEnable(bool on) {
    std::lock_guard lock(mutex_);
    isEMVEnable_ = on;
}

bool CorvantaMiddlewareSettings::isMSREnable() const {
    std::lock_guard lock(mutex_);
    return isMSREnable_;
}

void CorvantaMiddlewareSettings::setIsMSREnable(bool on) {
    std::lock_guard lock(mutex_);
    isMSREnable_ = on;
}

bool CorvantaMiddlewareSettings::isContactlessEnable() const {
    std::lock_guard lock(mutex_);
    return isContactlessEnable_;
}

void CorvantaMiddlewareSettings::setIsContactlessEnable(bool on) {
    std::lock_guard lock(mutex_);
    isContactlessEnable_ = on;
}

bool CorvantaMiddlewareSettings::isTipEnable() const {
    std::lock_guard lock(mutex_);
    return isTipEnable_;
}

void CorvantaMiddlewareSettings::setIsTipEnable(bool on) {
    std::lock_guard lock(mutex_);
    isTipEnable_ = on;
}

bool CorvantaMiddlewareSettings::isManuallyKeyEnable() const {
    std::lock_guard lock(mutex_);
    return isManuallyKeyEnable_;
}

void CorvantaMiddlewareSettings::setIsManuallyKeyEnable(bool on) {
    std::lock_guard lock(mutex_);
    isManuallyKeyEnable_ = on;
}

// Independent of isTipEnable: turning one on leaves the other as it was.
bool CorvantaMiddlewareSettings::isTipAdjustEnable() const {
    std::lock_guard lock(mutex_);
    return isTipAdjustEnable_;
}

void CorvantaMiddlewareSettings::setIsTipAdjustEnable(bool on) {
    std::lock_guard lock(mutex_);
    isTipAdjustEnable_ = on;
}

bool CorvantaMiddlewareSettings::isCashbackEnable() const {
    std::lock_guard lock(mutex_);
    return isCashbackEnable_;
}

void CorvantaMiddlewareSettings::setIsCashbackEnable(bool on) {
    std::lock_guard lock(mutex_);
    isCashbackEnable_ = on;
}

bool CorvantaMiddlewareSettings::isDebitEnable() const {
    std::lock_guard lock(mutex_);
    return isDebitEnable_;
}

void CorvantaMiddlewareSettings::setIsDebitEnable(bool on) {
    std::lock_guard lock(mutex_);
    isDebitEnable_ = on;
}

// The "supported" flags are stored apart from the "enable" flags, and no setter compares them. A
// caller that needs both conditions has to read both.
bool CorvantaMiddlewareSettings::isEMVSupported() const {
    std::lock_guard lock(mutex_);
    return isEMVSupported_;
}

void CorvantaMiddlewareSettings::setIsEMVSupported(bool on) {
    std::lock_guard lock(mutex_);
    isEMVSupported_ = on;
}

bool CorvantaMiddlewareSettings::isTipAdjustSupported() const {
    std::lock_guard lock(mutex_);
    return isTipAdjustSupported_;
}

void CorvantaMiddlewareSettings::setIsTipAdjustSupported(bool on) {
    std::lock_guard lock(mutex_);
    isTipAdjustSupported_ = on;
}

// The spelling is part of the exported interface and the tests use it, so a rename must reach the
// callers too.
bool CorvantaMiddlewareSettings::isDebitMSRSupproted() const {
    std::lock_guard lock(mutex_);
    return isDebitMSRSupproted_;
}

void CorvantaMiddlewareSettings::setIsDebitMSRSupproted(bool on) {
    std::lock_guard lock(mutex_);
    isDebitMSRSupproted_ = on;
}

bool CorvantaMiddlewareSettings::isContactlessSupported() const {
    std::lock_guard lock(mutex_);
    return isContactlessSupported_;
}

void CorvantaMiddlewareSettings::setIsContactlessSupported(bool on) {
    std::lock_guard lock(mutex_);
    isContactlessSupported_ = on;
}

bool CorvantaMiddlewareSettings::isQuickChipSupported() const {
    std::lock_guard lock(mutex_);
    return isQuickChipSupported_;
}

void CorvantaMiddlewareSettings::setIsQuickChipSupported(bool on) {
    std::lock_guard lock(mutex_);
    isQuickChipSupported_ = on;
}

// Starts off. The singleton tests expect the helper's debugLog to post nothing until this is
// turned on.
bool CorvantaMiddlewareSettings::enableDebugLog() const {
    std::lock_guard lock(mutex_);
    return enableDebugLog_;
}

void CorvantaMiddlewareSettings::setEnableDebugLog(bool on) {
    std::lock_guard lock(mutex_);
    enableDebugLog_ = on;
}

// Empty until the host sets it, and the caller receives its own copy of the secret.
std::string CorvantaMiddlewareSettings::sourceKey() const {
    std::lock_guard lock(mutex_);
    return sourceKey_;
}

void CorvantaMiddlewareSettings::setSourceKey(std::string key) {
    std::lock_guard lock(mutex_);
    sourceKey_ = std::move(key);
}

std::string CorvantaMiddlewareSettings::pinNum() const {
    std::lock_guard lock(mutex_);
    return pinNum_;
}

// Set apart from the source key, so when both change, a reader between the two calls sees the new
// one beside the old one.
void CorvantaMiddlewareSettings::setPinNum(std::string pin) {
    std::lock_guard lock(mutex_);
    pinNum_ = std::move(pin);
}

std::chrono::seconds CorvantaMiddlewareSettings::transactionTimeout() const {
    std::lock_guard lock(mutex_);
    return transactionTimeout_;
}

// The value is stored without a range check, zero and negative included. Coarser units convert by
// themselves, so std::chrono::minutes(3) is kept as 180 seconds, the same as the default;
// milliseconds need an explicit cast.
void CorvantaMiddlewareSettings::setTransactionTimeout(std::chrono::seconds timeout) {
    std::lock_guard lock(mutex_);
    transactionTimeout_ = timeout;
}

}  // namespace vendamo
