/*
 * Keeps the changeable state of one connected accessory: a weakly held delegate and the flag that
 * allows one open session, both guarded by the same mutex.
 */
#include "platform/accessory/accessory.h"

#include "platform/accessory/accessory_link.h"

namespace vplatform::accessory {

Accessory::Accessory(AccessoryInfo info, std::uint64_t connectionID, std::shared_ptr<AccessoryLink> link)
    : info_(std::move(info)), connectionID_(connectionID), link_(std::move(link)) {}

void Accessory::setDelegate(std::weak_ptr<AccessoryDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<AccessoryDelegate> Accessory::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

std::string Accessory::address() const { return link_->address(); }

// The test and the set share one lock, so of two threads claiming at once one gets true. The flag
// stays set until releaseSession().
bool Accessory::claimSession() {
    std::lock_guard lock(mutex_);
    if (sessionOpen_) return false;
    sessionOpen_ = true;
    return true;
}

void Accessory::releaseSession() {
    std::lock_guard lock(mutex_);
    sessionOpen_ = false;
}

}  // namespace vplatform::accessory
