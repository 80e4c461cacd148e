#include "tillora/config/store_services.h"

#include <mutex>

namespace vendamo {

namespace {

std::mutex& hooksMutex() {
    static std::mutex m;
    return m;
}

StoreServiceHooks& installed() {
    static StoreServiceHooks h;
    return h;
}

}  // namespace

StoreServiceHooks StoreServices::hooks() {
    std::lock_guard lock(hooksMutex());
    return installed();
}

void StoreServices::setHooks(StoreServiceHooks hooks) {
    std::lock_guard lock(hooksMutex());
    installed() = std::move(hooks);
}

void StoreServices::resetForTesting() { setHooks({}); }

OptionalText StoreServices::getMaskedPanFromTrack2BeginningIndex(const OptionalText& track2,
                                                                 std::size_t beginningIndex) {
    if (!track2) return std::nullopt;
    std::string_view t = *track2;
    if (!t.empty() && t.front() == ';') t.remove_prefix(1);
    std::string pan;
    for (const char c : t) {
        if (c == '=' || c == 'D' || c == 'd') break;
        pan += c;
    }
    while (!pan.empty() && (pan.back() == 'F' || pan.back() == 'f')) pan.pop_back();
    if (pan.empty() || pan.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (pan.size() <= beginningIndex + 4) return pan;
    return pan.substr(0, beginningIndex) + std::string(pan.size() - beginningIndex - 4, '*') +
           pan.substr(pan.size() - 4);
}

}  // namespace vendamo
