/*
 * Tracks which accessories are connected and tells the application when that changes. Backends
 * pass a link to connectAccessory(), which wraps it in an Accessory, lists it and announces it;
 * disconnectAccessory() unlists it, closes the link and announces that. Both go through
 * announce(), which calls the delegate and posts the notification on the chosen executor. One
 * mutex guards the state, and it is released before links, pickers or executors are called,
 * because those may call back into the manager.
 */
#include "platform/accessory/accessory_manager.h"

#include <algorithm>

#include "platform/accessory/accessory_protocols.h"
#include "platform/runtime/main_queue.h"

namespace vplatform::accessory {

AccessoryManager& AccessoryManager::sharedAccessoryManager() {
    static AccessoryManager* manager = new AccessoryManager();  // lives for the process: links outlive main()
    return *manager;
}

AccessoryManager::AccessoryManager() : declared_(defaultDeclaredProtocols()) {}

std::vector<std::shared_ptr<Accessory>> AccessoryManager::connectedAccessories() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

void AccessoryManager::registerForLocalNotifications() {
    std::lock_guard lock(mutex_);
    ++registrations_;
}

void AccessoryManager::unregisterForLocalNotifications() {
    std::lock_guard lock(mutex_);
    if (registrations_ > 0) --registrations_;
}

// The id must be an unsigned number, as announce() stores it; a missing key, another type or an
// unknown id gives null. The lookup uses known_ rather than connected_, so a disconnect
// notification can still be resolved after the accessory has left the list.
std::shared_ptr<Accessory> AccessoryManager::accessoryFromNotification(
    const Notification& notification) const {
    const auto it = notification.userInfo.is_object() ? notification.userInfo.find(EAAccessoryKey)
                                                      : notification.userInfo.end();
    if (!notification.userInfo.is_object() || it == notification.userInfo.end() ||
        !it->is_number_unsigned()) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    const auto found = known_.find(it->get<std::uint64_t>());
    return found == known_.end() ? nullptr : found->second.lock();
}

void AccessoryManager::setNotificationQueue(std::shared_ptr<Executor> queue) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
    // Tells a deliberately chosen null, which runs the work on the causing thread, from no choice
    // at all, which means the main queue.
    queueChosen_ = true;
}

std::vector<std::string> AccessoryManager::declaredProtocols() const {
    std::lock_guard lock(mutex_);
    return declared_;
}

void AccessoryManager::setDeclaredProtocols(std::vector<std::string> protocols) {
    std::lock_guard lock(mutex_);
    declared_ = std::move(protocols);
}

std::shared_ptr<Accessory> AccessoryManager::connectAccessory(AccessoryInfo info,
                                                              std::shared_ptr<AccessoryLink> link) {
    std::shared_ptr<Accessory> accessory;
    {
        std::lock_guard lock(mutex_);
        accessory = std::make_shared<Accessory>(std::move(info), nextConnectionID_++, std::move(link));
        connected_.push_back(accessory);
        known_[accessory->connectionID()] = accessory;
        // Forget entries whose accessories are gone.
        std::erase_if(known_, [](const auto& entry) { return entry.second.expired(); });
    }
    announce(EAAccessoryDidConnectNotification, accessory);
    return accessory;
}

void AccessoryManager::disconnectAccessory(const std::shared_ptr<Accessory>& accessory) {
    if (!accessory) return;
    {
        std::lock_guard lock(mutex_);
        // Whoever removes the entry carries on; a later call finds nothing and returns. FdLink
        // relies on this: close() below wakes its I/O thread, which then calls this method again
        // for the same accessory.
        const auto it = std::find(connected_.begin(), connected_.end(), accessory);
        if (it == connected_.end()) return;
        connected_.erase(it);
    }
    accessory->markDisconnected();
    accessory->link()->close();
    announce(EAAccessoryDidDisconnectNotification, accessory);
}

void AccessoryManager::announce(const char* name, const std::shared_ptr<Accessory>& accessory) {
    std::shared_ptr<Executor> queue;
    bool chosen = false;
    bool registered = false;
    {
        std::lock_guard lock(mutex_);
        queue = queue_;
        chosen = queueChosen_;
        // Registration is read when the event happens, so registering before the queued work runs
        // does not bring the notification. The delegate hears of a disconnect either way.
        registered = registrations_ > 0;
    }
    if (!chosen) queue = MainQueue::shared();
    const bool disconnecting = std::string_view(name) == EAAccessoryDidDisconnectNotification;
    // The work holds a strong reference, so the accessory outlives its removal from the list until
    // the work has run. The name is kept as a bare pointer, so it must live as long, as the
    // constants do.
    auto work = [this, name, accessory, disconnecting, registered] {
        if (disconnecting) {
            if (auto delegate = accessory->delegate()) delegate->accessoryDidDisconnect(*accessory);
        }
        if (!registered) return;
        Value info = Value::object();
        info[EAAccessoryKey] = accessory->connectionID();
        NotificationCenter::defaultCenter().post(name, this, std::move(info));
    };
    if (queue) {
        queue->post(std::move(work));
    } else {
        work();
    }
}

void AccessoryManager::setBluetoothAccessoryPicker(Picker picker) {
    std::lock_guard lock(mutex_);
    picker_ = std::move(picker);
}

bool AccessoryManager::offersBluetoothAccessoryPicker() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(picker_);
}

void AccessoryManager::showBluetoothAccessoryPickerWithNameFilterCompletion(NameFilter filter,
                                                                            PickerCompletion completion) {
    Picker picker;
    {
        std::lock_guard lock(mutex_);
        picker = picker_;
    }
    if (!picker) {
        if (completion) {
            completion(Error(EABluetoothAccessoryPickerErrorDomain, EABluetoothAccessoryPickerResultFailed,
                             "no accessory picker"));
        }
        return;
    }
    picker(std::move(filter), std::move(completion));
}

// Nothing is announced here. nextConnectionID_ keeps counting, so an id from before the reset
// cannot come to name a new accessory.
void AccessoryManager::resetForTesting() {
    std::vector<std::shared_ptr<Accessory>> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(connected_);
        registrations_ = 0;
        declared_ = defaultDeclaredProtocols();
        queue_.reset();
        queueChosen_ = false;
        picker_ = nullptr;
        known_.clear();
    }
    for (const auto& accessory : gone) {
        accessory->markDisconnected();
        accessory->link()->close();
    }
}

}  // namespace vplatform::accessory
