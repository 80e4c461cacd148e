#include "platform/core/notification_center.h"

#include <vector>

namespace vplatform {

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: worker threads still running at exit may remove their observers after static
    // destructors have run.
    static NotificationCenter* const center = new NotificationCenter();
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* object,
                                                          Handler handler) {
    std::lock_guard lock(mutex_);
    const Token token = next_++;
    observers_.emplace(token, Entry{std::move(name), object, std::make_shared<Handler>(std::move(handler))});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void NotificationCenter::post(std::string name, const void* object, Value userInfo) {
    // Handlers run outside the lock so that they may add or remove observers or post again.
    std::vector<std::shared_ptr<Handler>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, entry] : observers_) {
            if (!entry.name.empty() && entry.name != name) continue;
            if (entry.object && entry.object != object) continue;
            matching.push_back(entry.handler);
        }
    }
    const Notification note{std::move(name), object, std::move(userInfo)};
    for (const auto& handler : matching) (*handler)(note);
}

void NotificationCenter::resetForTesting() {
    std::lock_guard lock(mutex_);
    observers_.clear();
}

}  // namespace vplatform
