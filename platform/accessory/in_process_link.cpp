/*
 * Carries bytes between a session and an emulated device within one process, with no thread of its
 * own. Host writes reach the device, and device replies reach the current listener, on the calling
 * thread. mutex_ guards the link's state; pointers are copied under it and called after it is
 * released, so a device or listener may call back into the link. Ending the link goes through the
 * accessory manager while an accessory is known, and straight to close() otherwise.
 */
#include "platform/accessory/in_process_link.h"

#include <algorithm>

#include "platform/accessory/accessory_manager.h"

namespace vplatform::accessory {

std::shared_ptr<InProcessLink> InProcessLink::connect(std::shared_ptr<EmulatedAccessoryDevice> device) {
    const AccessoryInfo info = device->accessoryInfo();
    std::shared_ptr<InProcessLink> link(new InProcessLink(device));
    device->linkUp(link);
    auto accessory = AccessoryManager::sharedAccessoryManager().connectAccessory(info, link);
    // A device may hang up from inside linkUp(), when accessory_ is still empty and disconnect()
    // can only close the link. The accessory registered afterwards is then taken out of the
    // manager here.
    bool hungUpAlready = false;
    {
        std::lock_guard lock(link->mutex_);
        link->accessory_ = accessory;
        hungUpAlready = link->closed_;
    }
    if (hungUpAlready) AccessoryManager::sharedAccessoryManager().disconnectAccessory(accessory);
    return link;
}

InProcessLink::~InProcessLink() = default;

std::shared_ptr<Accessory> InProcessLink::accessory() const {
    std::lock_guard lock(mutex_);
    return accessory_.lock();
}

void InProcessLink::setMaxBytesPerWrite(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    maxPerWrite_ = bytes;
}

void InProcessLink::setFailWrites(bool fail) {
    std::lock_guard lock(mutex_);
    failWrites_ = fail;
}

void InProcessLink::setWritable(bool writable) {
    std::shared_ptr<LinkListener> listener;
    {
        std::lock_guard lock(mutex_);
        // Only a change from full to writable notifies the listener; setting true again is silent.
        const bool reopened = writable && !writable_;
        writable_ = writable;
        if (reopened && !closed_) listener = listener_.lock();
    }
    if (listener) listener->linkWritable();
}

void InProcessLink::disconnect() {
    auto accessory = this->accessory();
    if (accessory) {
        AccessoryManager::sharedAccessoryManager().disconnectAccessory(accessory);
    } else {
        close();
    }
}

long InProcessLink::write(const std::uint8_t* data, std::size_t length) {
    std::shared_ptr<EmulatedAccessoryDevice> device;
    std::size_t taken = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || failWrites_) return -1;
        if (!writable_) return 0;
        // With a limit of 4, a 10-byte write hands over 4 and returns 4; the caller has to offer
        // the other 6 again.
        taken = maxPerWrite_ == 0 ? length : std::min(length, maxPerWrite_);
        device = device_;
    }
    if (taken > 0) device->bytesFromHost(Bytes(data, data + taken));
    return static_cast<long>(taken);
}

bool InProcessLink::writable() const {
    std::lock_guard lock(mutex_);
    return !closed_ && writable_;
}

void InProcessLink::setListener(std::weak_ptr<LinkListener> listener) {
    std::shared_ptr<EmulatedAccessoryDevice> greeted;
    {
        std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
        // A session that ends passes an empty listener, which greets nobody.
        if (!closed_ && !listener_.expired()) greeted = device_;
    }
    if (greeted) greeted->sessionOpened();
}

void InProcessLink::close() {
    std::shared_ptr<EmulatedAccessoryDevice> device;
    std::shared_ptr<LinkListener> listener;
    {
        std::lock_guard lock(mutex_);
        // A second call stops here, so the device hears linkDown() from close() once at most.
        if (closed_) return;
        closed_ = true;
        device = std::move(device_);
        listener = listener_.lock();
    }
    if (listener) listener->linkClosed(std::nullopt);
    if (device) device->linkDown();
}

void InProcessLink::sendToHost(Bytes bytes) {
    std::shared_ptr<LinkListener> listener;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        listener = listener_.lock();
    }
    if (listener && !bytes.empty()) listener->linkReceived(bytes.data(), bytes.size());
}

void InProcessLink::hangUp() { disconnect(); }

}  // namespace vplatform::accessory
