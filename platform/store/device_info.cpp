/*
 * Answers questions about the device from uname, keeps a vendor identifier in the user defaults,
 * moves the application state while posting notifications, and tracks background tasks. One mutex
 * guards the device facts, the state and the tasks; separate ones serialise creation of the
 * identifier and whole state transitions. Notifications and expiration handlers run without the
 * first mutex held, so they can read the state or end tasks.
 */
#include "platform/store/device_info.h"

#include <sys/utsname.h>

#include <cctype>
#include <cstdio>
#include <random>
#include <utility>

#include "platform/core/log.h"
#include "platform/core/notification_center.h"
#include "platform/store/user_defaults.h"

namespace vplatform {
namespace {

constexpr const char* kDeviceInfoTag = "DeviceInfo";
constexpr const char* kVendorIdKey = "vplatform.identifierForVendor";
constexpr const char* kDefaultModel = "Generic";

// These values stand when uname fails, and the version also when the release does not begin with a
// number.
struct HostFacts {
    std::string systemName = "Linux", systemVersion = "0", machine = "unknown", name = "localhost";
};

HostFacts hostFacts() {
    HostFacts facts;
    struct utsname u {};
    if (::uname(&u) != 0) return facts;
    facts.systemName = u.sysname;
    facts.machine = u.machine;
    facts.name = u.nodename;
    // Only the dotted numbers ("6.1.0" of "6.1.0-18-amd64"), so that numeric version comparisons work.
    std::string version;
    // The cast matters because isdigit is undefined for negative char values. The scan stops at
    // the first other character, so "6.1.0-18-amd64" stops at the dash.
    for (const char* p = u.release; *p && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '.'); ++p) {
        version.push_back(*p);
    }
    while (!version.empty() && version.back() == '.') version.pop_back();
    // A release with no leading digits leaves the string empty and keeps "0", so the version is
    // never blank.
    if (!version.empty()) facts.systemVersion = version;
    return facts;
}

// Checks the shape only: 36 characters, dashes at the four fixed places and hex digits of either
// case elsewhere. The version and variant bits are not examined.
bool isUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Rejects both a missing dash at a fixed place and a stray dash anywhere else.
        if (dash != (text[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// A random (version 4) UUID in the platform's upper-case form.
std::string makeUuid() {
    std::random_device random;
    unsigned char b[16];
    for (std::size_t i = 0; i < sizeof b; i += 4) {
        const auto word = random();
        // Each random word supplies four bytes, lowest first, so four draws fill the array.
        for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(word >> (8 * k));
    }
    // Puts the version, 4, into the high half of byte 6 and keeps the low half: 0xAB becomes 0x4B.
    // The next line sets the top two bits of byte 8 to binary 10, the standard variant: 0xFF
    // becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, four dashes and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

}  // namespace

DeviceInfo& DeviceInfo::sharedInstance() {
    // Never destroyed: library threads (a PIN pad's timers, a request finishing) may use it while the
    // process exits.
    static DeviceInfo* const instance = new DeviceInfo;
    return *instance;
}

DeviceInfo::DeviceInfo() { resetForTesting(); }

// The getters return copies made under the lock, so a caller never holds a reference to a string
// that a setter is replacing.
std::string DeviceInfo::model() const {
    std::lock_guard lock(mutex_);
    return model_;
}
std::string DeviceInfo::systemName() const {
    std::lock_guard lock(mutex_);
    return systemName_;
}
std::string DeviceInfo::systemVersion() const {
    std::lock_guard lock(mutex_);
    return systemVersion_;
}
std::string DeviceInfo::machine() const {
    std::lock_guard lock(mutex_);
    return machine_;
}
std::string DeviceInfo::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}
// A value set here or by the other setters lasts until resetForTesting reads the host facts again.
void DeviceInfo::setModel(std::string value) {
    std::lock_guard lock(mutex_);
    model_ = std::move(value);
}
void DeviceInfo::setSystemName(std::string value) {
    std::lock_guard lock(mutex_);
    systemName_ = std::move(value);
}
void DeviceInfo::setSystemVersion(std::string value) {
    std::lock_guard lock(mutex_);
    systemVersion_ = std::move(value);
}
void DeviceInfo::setMachine(std::string value) {
    std::lock_guard lock(mutex_);
    machine_ = std::move(value);
}
void DeviceInfo::setName(std::string value) {
    std::lock_guard lock(mutex_);
    name_ = std::move(value);
}

std::string DeviceInfo::identifierForVendor() {
    // Held from the lookup to the store; otherwise two first callers could each create an
    // identifier and one would return a value that was then overwritten. A stored string that is
    // not shaped like a UUID is replaced.
    std::lock_guard lock(vendorId_);
    auto& defaults = UserDefaults::standard();
    if (auto stored = defaults.stringForKey(kVendorIdKey); stored && isUuid(*stored)) return *stored;
    std::string id = makeUuid();
    defaults.setObjectForKey(id, kVendorIdKey);
    return id;
}

UIApplicationState DeviceInfo::applicationState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Moves one step at a time, with Inactive between Active and Background. Going from Active to
// Background posts WillResignActive, sets Inactive, sets Background, then posts
// DidEnterBackground. The "will" notices precede the change and the "did" notices follow it, so
// observers reading the state see the old and the new value respectively.
void DeviceInfo::setApplicationState(UIApplicationState target) {
    std::lock_guard transition(transition_);
    auto& center = NotificationCenter::defaultCenter();
    const auto set = [&](UIApplicationState s) {
        std::lock_guard lock(mutex_);
        state_ = s;
    };
    // The state is read afresh on each pass. Two steps cover the longest route and the next pass
    // returns; the limit ends the loop if something else keeps moving the state.
    for (int steps = 0; steps < 8; ++steps) {
        const UIApplicationState current = applicationState();
        if (current == target) return;
        switch (current) {
            case UIApplicationState::Active:
                center.post(UIApplicationWillResignActiveNotification, this);
                set(UIApplicationState::Inactive);
                break;
            case UIApplicationState::Background:
                center.post(UIApplicationWillEnterForegroundNotification, this);
                set(UIApplicationState::Inactive);
                break;
            // The target cannot be Inactive here, since that case returned above.
            case UIApplicationState::Inactive:
                set(target);
                center.post(target == UIApplicationState::Active
                                ? UIApplicationDidBecomeActiveNotification
                                : UIApplicationDidEnterBackgroundNotification,
                            this);
                break;
        }
    }
}

UIBackgroundTaskIdentifier DeviceInfo::beginBackgroundTaskWithExpirationHandler(
    std::function<void()> handler) {
    return beginBackgroundTaskWithNameExpirationHandler({}, std::move(handler));
}

UIBackgroundTaskIdentifier DeviceInfo::beginBackgroundTaskWithNameExpirationHandler(
    std::string name, std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    // Identifiers only count up, and a reset does not restart them, so a late end call for an old
    // task does not hit a newer one.
    const UIBackgroundTaskIdentifier id = nextTask_++;
    tasks_.emplace(id, Task{std::move(name), std::move(handler)});
    return id;
}

void DeviceInfo::endBackgroundTask(UIBackgroundTaskIdentifier identifier) {
    std::lock_guard lock(mutex_);
    // Ending the invalid identifier is silently accepted. An unknown or already ended one is only
    // logged, and the task's handler is not run in either case.
    if (tasks_.erase(identifier) == 0 && identifier != UIBackgroundTaskInvalid) {
        log(LogLevel::Debug, kDeviceInfoTag,
            "endBackgroundTask of unknown task " + std::to_string(identifier));
    }
}

// Works on a snapshot: copies the handlers, runs them one by one, then removes the snapshot's
// tasks that are still open. Tasks begun by a handler are not in the snapshot and survive.
void DeviceInfo::expireBackgroundTasks() {
    std::vector<std::pair<UIBackgroundTaskIdentifier, std::function<void()>>> expiring;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, task] : tasks_) expiring.emplace_back(id, task.handler);
    }
    // Handlers run unlocked: they end their task, and may begin others.
    for (const auto& [id, handler] : expiring) {
        bool open = false;
        {
            std::lock_guard lock(mutex_);
            // Looked up again for each task because an earlier handler may have ended it. If the
            // handler of task 1 ends tasks 1 and 2, the handler of 2 is not run and neither is
            // reported below.
            open = tasks_.count(id) != 0;
        }
        if (open && handler) handler();
    }
    std::lock_guard lock(mutex_);
    // Reaches tasks whose handler did not end them, and those that had no handler at all.
    for (const auto& [id, handler] : expiring) {
        const auto it = tasks_.find(id);
        if (it == tasks_.end()) continue;
        log(LogLevel::Warning, kDeviceInfoTag,
            "background task " + std::to_string(id) + " \"" + it->second.name +
                "\" not ended when it expired");
        tasks_.erase(it);
    }
}

std::vector<std::string> DeviceInfo::backgroundTaskNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [id, task] : tasks_) names.push_back(task.name);
    return names;
}

void DeviceInfo::resetForTesting() {
    // Read before locking, so the system call does not hold up other users of the object.
    const HostFacts facts = hostFacts();
    std::lock_guard lock(mutex_);
    model_ = kDefaultModel;
    systemName_ = facts.systemName;
    systemVersion_ = facts.systemVersion;
    machine_ = facts.machine;
    name_ = facts.name;
    // Set directly, so no notification is posted. Open tasks are likewise dropped without running
    // their handlers, and the stored vendor identifier is kept.
    state_ = UIApplicationState::Active;
    tasks_.clear();
}

}  // namespace vplatform
