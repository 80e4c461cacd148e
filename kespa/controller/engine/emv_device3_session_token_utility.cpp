#include "kespa/controller/engine/emv_device3_session_token_utility.h"

#include <utility>

namespace draviton {

namespace {
std::mutex gSharedMutex;
std::shared_ptr<EmvDevice3_SessionTokenUtility> gShared;
}  // namespace

std::shared_ptr<EmvDevice3_SessionTokenUtility> EmvDevice3_SessionTokenUtility::sharedInstance() {
    std::lock_guard lock(gSharedMutex);
    if (!gShared) gShared = std::make_shared<EmvDevice3_SessionTokenUtility>();
    return gShared;
}

void EmvDevice3_SessionTokenUtility::resetForTesting() {
    std::lock_guard lock(gSharedMutex);
    gShared.reset();
}

std::optional<std::string> EmvDevice3_SessionTokenUtility::getSessionTokenTempDataCallFrom(
    std::string_view key, std::string_view) const {
    std::lock_guard lock(mutex_);
    const auto it = sessionTokenDict_.find(key);
    if (it == sessionTokenDict_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void EmvDevice3_SessionTokenUtility::setSessionTokenTempDataValueCallFrom(std::string_view key,
                                                                          std::string value,
                                                                          std::string_view) {
    std::lock_guard lock(mutex_);
    sessionTokenDict_[std::string(key)] = std::move(value);
}

void EmvDevice3_SessionTokenUtility::removeSessionTokenTempDataCallFrom(std::string_view key,
                                                                        std::string_view) {
    std::lock_guard lock(mutex_);
    sessionTokenDict_.erase(std::string(key));
}

void EmvDevice3_SessionTokenUtility::clearSessionTokenData(std::string_view) {
    std::lock_guard lock(mutex_);
    sessionTokenDict_ = vplatform::Value::object();
}

std::optional<std::string> EmvDevice3_SessionTokenUtility::getCurrentVendorToken(std::string_view c) const {
    return getSessionTokenTempDataCallFrom(emv3_key::kEmvDevice3_SessionToken_VendorTokenHexString, c);
}
std::optional<std::string> EmvDevice3_SessionTokenUtility::getCurrentSessionToken(std::string_view c) const {
    return getSessionTokenTempDataCallFrom(emv3_key::kEmvDevice3_SessionToken_SessionTokenHexString, c);
}
std::optional<std::string> EmvDevice3_SessionTokenUtility::getCurrentSessionMode(std::string_view c) const {
    return getSessionTokenTempDataCallFrom(emv3_key::kEmvDevice3_SessionToken_ModeHexString, c);
}
void EmvDevice3_SessionTokenUtility::setCurrentVendorTokenCallFrom(std::string token, std::string_view c) {
    setSessionTokenTempDataValueCallFrom(emv3_key::kEmvDevice3_SessionToken_VendorTokenHexString,
                                         std::move(token), c);
}
void EmvDevice3_SessionTokenUtility::setCurrentSessionTokenCallFrom(std::string token, std::string_view c) {
    setSessionTokenTempDataValueCallFrom(emv3_key::kEmvDevice3_SessionToken_SessionTokenHexString,
                                         std::move(token), c);
}
void EmvDevice3_SessionTokenUtility::setCurrentSessionModeCallFrom(std::string mode, std::string_view c) {
    setSessionTokenTempDataValueCallFrom(emv3_key::kEmvDevice3_SessionToken_ModeHexString, std::move(mode),
                                         c);
}

bool EmvDevice3_SessionTokenUtility::isSessionInitialized() const {
    const auto token = getCurrentSessionToken();
    return token && !token->empty();
}

}  // namespace draviton
