/*
 * Keeps one process-wide record of the last fix, the permission status and the prompt answer, and
 * passes changes to the managers. A host setter updates the record under its mutex, takes strong
 * references to the live managers, unlocks, and then has managers post to their own queues. Each
 * manager guards its delegate, updating flag and last delivered fix with a second mutex, and the
 * two mutexes are never held together here. Delegate calls run with neither held, so a delegate
 * may call back into its manager.
 */
#include "platform/services/location_manager.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/core/ordered_executor.h"
#include "platform/runtime/main_queue.h"

namespace vplatform::location {
namespace {

// The mutex guards every other field. The managers are held weakly, so being listed here does not
// keep one alive.
struct HostState {
    std::mutex mutex;
    std::optional<Location> location;
    AuthorizationStatus status = AuthorizationStatus::NotDetermined;
    AuthorizationStatus promptAnswer = AuthorizationStatus::AuthorizedWhenInUse;
    std::vector<std::weak_ptr<LocationManager>> managers;
};

// Allocated once and never deleted, so managers and host calls can still use it while static
// objects are being destroyed.
HostState& host() {
    static HostState* state = new HostState();
    return *state;
}

bool authorized(AuthorizationStatus status) {
    return status == AuthorizationStatus::AuthorizedAlways ||
           status == AuthorizationStatus::AuthorizedWhenInUse;
}

// The caller must hold host().mutex, because this prunes the shared list. It returns strong
// references so that the managers outlive the unlock that follows.
std::vector<std::shared_ptr<LocationManager>> liveManagers() {
    std::vector<std::shared_ptr<LocationManager>> out;
    auto& h = host();
    std::erase_if(h.managers, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : h.managers) {
        // The result still needs checking after the pruning: the last owner may let go of a
        // manager between the two steps without taking the host mutex.
        if (auto manager = weak.lock()) out.push_back(manager);
    }
    return out;
}

}  // namespace

// The time is written in UTC to match the fixed +0000. Speed and course are constant text because
// Location has no such fields, and the plus flag prints a sign on positive coordinates too, so
// 51.5 becomes +51.50000000.
std::string Location::description() const {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(timestamp);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S +0000", &utc);
    char text[256];
    std::snprintf(text, sizeof text, "<%+.8f,%+.8f> +/- %.2fm (speed -1.00 mps / course -1.00) @ %s",
                  latitude, longitude, horizontalAccuracy, when);
    return text;
}

std::shared_ptr<LocationManager> LocationManager::create(std::shared_ptr<Executor> queue) {
    std::shared_ptr<LocationManager> manager(
        // Fixes keep their order on a concurrent queue: an older one delivered late would win.
        new LocationManager(OrderedExecutor::over(queue ? std::move(queue) : MainQueue::shared())));
    std::lock_guard lock(host().mutex);
    host().managers.push_back(manager);
    return manager;
}

LocationManager::~LocationManager() = default;

void LocationManager::setDelegate(std::weak_ptr<LocationManagerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void LocationManager::setDesiredAccuracy(double metres) {
    std::lock_guard lock(mutex_);
    desiredAccuracy_ = metres;
}

void LocationManager::setDistanceFilter(double metres) {
    std::lock_guard lock(mutex_);
    distanceFilter_ = metres;
}

double LocationManager::desiredAccuracy() const {
    std::lock_guard lock(mutex_);
    return desiredAccuracy_;
}

double LocationManager::distanceFilter() const {
    std::lock_guard lock(mutex_);
    return distanceFilter_;
}

AuthorizationStatus LocationManager::authorizationStatus() {
    std::lock_guard lock(host().mutex);
    return host().status;
}

// Status and fix are read under one lock, so they belong together. A fix stored before permission
// was given is hidden rather than lost, and appears here once the status allows it.
std::optional<Location> LocationManager::location() const {
    std::lock_guard lock(host().mutex);
    return authorized(host().status) ? host().location : std::nullopt;
}

void LocationManager::requestWhenInUseAuthorization() {
    AuthorizationStatus answer;
    {
        std::lock_guard lock(host().mutex);
        if (host().status != AuthorizationStatus::NotDetermined) return;
        // The answer is copied out so that the lock is released first: setAuthorizationStatus
        // takes the same mutex and would deadlock under it. An answer of NotDetermined changes
        // nothing, so a later request can ask again.
        answer = host().promptAnswer;
    }
    if (answer != AuthorizationStatus::NotDetermined) LocationHost::setAuthorizationStatus(answer);
}

void LocationManager::startUpdatingLocation() {
    std::optional<Location> known;
    AuthorizationStatus status;
    {
        std::lock_guard lock(host().mutex);
        status = host().status;
        known = host().location;
    }
    {
        std::lock_guard lock(mutex_);
        // Set before any fix is posted, because the posted block drops the fix when this flag is
        // false. It also stays set after a denial, so fixes flow if the host later authorises and
        // supplies one.
        updating_ = true;
    }
    if (status == AuthorizationStatus::Denied || status == AuthorizationStatus::Restricted) {
        deliverError(Error(kCLErrorDomain, kCLErrorDenied,
                           "The operation couldn't be completed. (kCLErrorDomain error 1.)"));
        return;
    }
    // With the status still NotDetermined neither an error nor a fix is sent. The later change of
    // status brings only a status call, and the next setLocation brings the fix.
    if (authorized(status) && known) deliverFix(*known, std::nullopt);
}

void LocationManager::stopUpdatingLocation() {
    std::lock_guard lock(mutex_);
    updating_ = false;
}

bool LocationManager::isUpdating() const {
    std::lock_guard lock(mutex_);
    return updating_;
}

void LocationManager::deliverFix(const Location& fix, const std::optional<Location>& previous) {
    // The block holds a weak pointer, so a queued delivery neither prolongs the manager's life nor
    // touches a destroyed one. The updating flag is checked when the block runs, which lets a stop
    // cancel fixes already queued.
    queue_->post([weak = weak_from_this(), fix, previous] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<LocationManagerDelegate> delegate;
        std::optional<Location> old;
        {
            std::lock_guard lock(self->mutex_);
            if (!self->updating_) return;  // stopped meanwhile
            delegate = self->delegate_.lock();
            // What this manager last delivered takes precedence over the host's previous fix. If
            // it stopped after 52, missed 53 and then restarts, the delegate is told of 53 coming
            // from 52.
            old = self->lastDelivered_ ? self->lastDelivered_ : previous;
            self->lastDelivered_ = fix;
        }
        if (!delegate) return;
        // Called after the lock is released, since a delegate that calls stopUpdatingLocation from
        // here needs the same mutex.
        delegate->locationManagerDidUpdateToLocationFromLocation(*self, fix, old);
        delegate->locationManagerDidUpdateLocations(*self, {fix});
    });
}

// Unlike a fix, a status change is delivered whether or not the manager is updating.
void LocationManager::deliverStatus(AuthorizationStatus status) {
    queue_->post([weak = weak_from_this(), status] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<LocationManagerDelegate> delegate;
        {
            std::lock_guard lock(self->mutex_);
            delegate = self->delegate_.lock();
        }
        if (delegate) delegate->locationManagerDidChangeAuthorizationStatus(*self, status);
    });
}

void LocationManager::deliverError(Error error) {
    queue_->post([weak = weak_from_this(), error] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<LocationManagerDelegate> delegate;
        {
            std::lock_guard lock(self->mutex_);
            delegate = self->delegate_.lock();
        }
        if (delegate) delegate->locationManagerDidFailWithError(*self, error);
    });
}

// The fix is stored even when it may not be delivered. Passing none clears it without telling any
// delegate.
void LocationHost::setLocation(std::optional<Location> location) {
    std::vector<std::shared_ptr<LocationManager>> managers;
    std::optional<Location> previous;
    bool deliver = false;
    {
        std::lock_guard lock(host().mutex);
        // Read before the overwrite, as managers that have delivered nothing yet report it as the
        // old location.
        previous = host().location;
        host().location = location;
        deliver = location && authorized(host().status);
        managers = liveManagers();
    }
    if (!deliver) return;
    for (const auto& manager : managers) {
        if (manager->isUpdating()) manager->deliverFix(*location, previous);
    }
}

void LocationHost::setAuthorizationStatus(AuthorizationStatus status) {
    std::vector<std::shared_ptr<LocationManager>> managers;
    {
        std::lock_guard lock(host().mutex);
        // Setting the same status again ends here, so delegates hear of real changes only.
        if (host().status == status) return;
        host().status = status;
        managers = liveManagers();
    }
    for (const auto& manager : managers) manager->deliverStatus(status);
}

// Only stored for the next request that finds the status NotDetermined; it does not change the
// current status.
void LocationHost::setPromptAnswer(AuthorizationStatus answer) {
    std::lock_guard lock(host().mutex);
    host().promptAnswer = answer;
}

void LocationHost::resetForTesting() {
    std::lock_guard lock(host().mutex);
    host().location.reset();
    host().status = AuthorizationStatus::NotDetermined;
    host().promptAnswer = AuthorizationStatus::AuthorizedWhenInUse;
    // Managers created before the reset are forgotten and get no further host changes, so tests
    // must create theirs afterwards. Their own delegate, updating flag and last fix are left as
    // they were.
    host().managers.clear();
}

}  // namespace vplatform::location
