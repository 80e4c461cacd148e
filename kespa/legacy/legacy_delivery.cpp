/*
 * Keeps one task handle per name behind a mutex; an entry outlives its call until the name is
 * scheduled again or cancelled, so the handle tells what is pending.
 */
#include "kespa/legacy/legacy_delivery.h"

#include "platform/runtime/clock.h"

namespace draviton {

void LegacyScheduledCalls::schedule(std::string_view name, const std::shared_ptr<vplatform::RunLoop>& loop,
                                    double seconds, std::function<void()> work) {
    // Without a loop, an earlier call of that name stays pending.
    if (!loop) return;
    std::lock_guard lock(mutex_);
    auto it = pending_.find(name);
    // Cancel and post share one lock, so two threads scheduling the same name cannot leave two
    // calls pending.
    if (it != pending_.end()) it->second.cancel();
    auto handle = loop->postAfter(vplatform::secondsToDuration(seconds), std::move(work), this);
    if (it != pending_.end()) {
        it->second = std::move(handle);
    } else {
        pending_.emplace(std::string(name), std::move(handle));
    }
}

bool LegacyScheduledCalls::cancel(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(name);
    if (it == pending_.end()) return false;
    // The handle's answer is returned because the entry may belong to a call that already ran.
    const bool cancelled = it->second.cancel();
    pending_.erase(it);
    return cancelled;
}

bool LegacyScheduledCalls::isPending(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(name);
    return it != pending_.end() && it->second.isPending();
}

void LegacyScheduledCalls::cancelAll() {
    std::lock_guard lock(mutex_);
    for (auto& [name, handle] : pending_) handle.cancel();
    pending_.clear();
}

}  // namespace draviton
