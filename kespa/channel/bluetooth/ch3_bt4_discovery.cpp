/*
 * Runs one Bluetooth LE central through scan, connect and disconnect, and passes the results to
 * two weakly held delegates. A scan fills two parallel lists, peripherals and their RSSIs, while a
 * repeating main-queue timer limits how often RSSI changes are reported and drives the ageing of
 * quiet devices. A connect request remembers the pending peripheral; once the central confirms it,
 * a service object is made, announced and then told to discover. One recursive mutex guards the
 * state, and timers are created and cancelled in tasks posted to the main queue. Project profile
 * flags choose the branches, so the project code has to be set before a scan or connect.
 */
#include "kespa/channel/bluetooth/ch3_bt4_discovery.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "kespa/channel/ch3_project_profile.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "platform/core/hex.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"

namespace draviton {

using vplatform::MainQueue;
using namespace vplatform::ble;

namespace {

constexpr const char* kCentralQueueLabel = "com.vendamo.kespa.bt4.central";
// Matched as exact text against hexOf() of an advertised UUID as well as being used for the scan
// filter, so its spelling has to stay in the form that hexOf() produces.
constexpr const char* kSettingsBroadcastServiceUUID = "FFE0";

const CH3_ProjectProfile& profileOf(std::int32_t code) { return CH3_ProjectProfile::of(code); }
bool discoveryReaderProject(std::int32_t code) { return profileOf(code).bleReader; }

// Lowers byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char from a non-ASCII name can hold.
std::string discoveryLowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string hexOf(const vplatform::Bytes& bytes) { return vplatform::hex::encode(bytes); }

// Guards the shared slot alone, not the state of the instance in it; that is the job of the
// instance's own mutex_.
std::mutex& sharedDiscoveryMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<CH3_BT4_Discovery>& sharedDiscoverySlot() {
    // Never destroyed: an app's reader is let go during static destruction, after this slot would be.
    static auto* const instance = new std::shared_ptr<CH3_BT4_Discovery>();
    return *instance;
}

// Based on the monotonic clock, so a change of the device's wall time cannot make a reader look
// silent or freshly heard.
double secondsSince(vplatform::TimePoint then) {
    return std::chrono::duration<double>(vplatform::monotonicNow() - then).count();
}

}  // namespace

// The central is made in a second step after make_shared, because weak_from_this() is still empty
// inside the constructor and the central would get no delegate. Creation stays under the slot
// mutex, so two first callers cannot make two centrals.
std::shared_ptr<CH3_BT4_Discovery> CH3_BT4_Discovery::sharedInstance() {
    std::lock_guard lock(sharedDiscoveryMutex());
    auto& slot = sharedDiscoverySlot();
    if (!slot) {
        slot = std::make_shared<CH3_BT4_Discovery>();
        slot->createCentral();
    }
    return slot;
}

// Empties the slot first and tears the old instance down afterwards, so the slot mutex is not held
// while the instance's own mutex is taken. A caller that still holds the old pointer keeps the
// object, but its central no longer has a delegate.
void CH3_BT4_Discovery::resetForTesting() {
    std::shared_ptr<CH3_BT4_Discovery> old;
    {
        std::lock_guard lock(sharedDiscoveryMutex());
        old.swap(sharedDiscoverySlot());
    }
    if (!old) return;
    {
        std::lock_guard lock(old->mutex_);
        if (old->timer_ConnectPeripheralTimeout_) old->timer_ConnectPeripheralTimeout_->invalidate();
        if (old->timer_TriggerDeviceListRefreshWhenRssiUpdated_) {
            old->timer_TriggerDeviceListRefreshWhenRssiUpdated_->invalidate();
        }
        old->centralManager_->setDelegate({});
    }
    // Stopped after mutex_ is released, so that a callback already running on the queue can still
    // take the mutex and finish.
    old->queue_->stop();
}

CH3_BT4_Discovery::CH3_BT4_Discovery()
    : queue_(std::make_shared<vplatform::SerialQueue>(kCentralQueueLabel)) {}

// Takes no lock, since no owner is left by now. Tasks still waiting on the main queue hold weak
// pointers and return when lock() gives null.
CH3_BT4_Discovery::~CH3_BT4_Discovery() {
    if (timer_ConnectPeripheralTimeout_) timer_ConnectPeripheralTimeout_->invalidate();
    if (timer_TriggerDeviceListRefreshWhenRssiUpdated_)
        timer_TriggerDeviceListRefreshWhenRssiUpdated_->invalidate();
    queue_->stop();
}

void CH3_BT4_Discovery::createCentral() {
    // No restoration identifier: the system never restores this central.
    // Not yet published, so no lock: sharedInstance() hands the instance out only afterwards.
    centralManager_ =
        CentralManager::initWithDelegateQueueOptions(weak_from_this(), queue_, vplatform::Value::object());
}

// Turns the weak pointer into a strong one under the lock, so the delegate stays alive for the
// caller's use. The result is null once its owner has let it go.
std::shared_ptr<CH3_BT4_DiscoveryDelegate> CH3_BT4_Discovery::discoveryDelegate() const {
    std::lock_guard lock(mutex_);
    return discoveryDelegate_.lock();
}
void CH3_BT4_Discovery::setDiscoveryDelegate(std::weak_ptr<CH3_BT4_DiscoveryDelegate> delegate) {
    std::lock_guard lock(mutex_);
    discoveryDelegate_ = std::move(delegate);
}
std::shared_ptr<draviton::PeripheralDelegate> CH3_BT4_Discovery::peripheralDelegate() const {
    std::lock_guard lock(mutex_);
    return peripheralDelegate_.lock();
}
void CH3_BT4_Discovery::setPeripheralDelegate(std::weak_ptr<draviton::PeripheralDelegate> delegate) {
    std::lock_guard lock(mutex_);
    peripheralDelegate_ = std::move(delegate);
}

std::int32_t CH3_BT4_Discovery::objBBProjectCode() const {
    std::lock_guard lock(mutex_);
    return objBBProjectCode_;
}
void CH3_BT4_Discovery::setObjBBProjectCode(std::int32_t code) {
    std::lock_guard lock(mutex_);
    objBBProjectCode_ = code;
}
std::vector<std::string> CH3_BT4_Discovery::targetDeviceNameArray() const {
    std::lock_guard lock(mutex_);
    return targetDeviceNameArray_;
}
void CH3_BT4_Discovery::setTargetDeviceNameArray(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    targetDeviceNameArray_ = std::move(names);
}
std::int32_t CH3_BT4_Discovery::minRSSI() const {
    std::lock_guard lock(mutex_);
    return minRSSI_;
}
void CH3_BT4_Discovery::setMinRSSI(std::int32_t rssi) {
    std::lock_guard lock(mutex_);
    minRSSI_ = rssi;
}
float CH3_BT4_Discovery::rssiRefreshInterval() const {
    std::lock_guard lock(mutex_);
    return rssiRefreshInterval_;
}
void CH3_BT4_Discovery::setRssiRefreshInterval(float seconds) {
    std::lock_guard lock(mutex_);
    rssiRefreshInterval_ = seconds;
}
std::int32_t CH3_BT4_Discovery::objConnectTimeout() const {
    std::lock_guard lock(mutex_);
    return objConnectTimeout_;
}
void CH3_BT4_Discovery::setObjConnectTimeout(std::int32_t seconds) {
    std::lock_guard lock(mutex_);
    objConnectTimeout_ = seconds;
}
CH3_BT4_PeripheralList CH3_BT4_Discovery::foundPeripherals() const {
    std::lock_guard lock(mutex_);
    return foundPeripherals_;
}
std::vector<int> CH3_BT4_Discovery::foundRSSIs() const {
    std::lock_guard lock(mutex_);
    return foundRSSIs_;
}
std::vector<std::shared_ptr<CH3_BT4_PeripheralService>> CH3_BT4_Discovery::connectedServices() const {
    std::lock_guard lock(mutex_);
    return connectedServices_;
}
CH3_BT4_PeripheralList CH3_BT4_Discovery::connectedPeripherals() const {
    std::lock_guard lock(mutex_);
    return connectedPeripherals_;
}
std::shared_ptr<Peripheral> CH3_BT4_Discovery::peripheralTryingToConnect() const {
    std::lock_guard lock(mutex_);
    return peripheralTryingToConnect_;
}
bool CH3_BT4_Discovery::isSuccessConnected() const {
    std::lock_guard lock(mutex_);
    return isSuccessConnected_;
}

// Copies the central's pointer under the lock and asks for the state outside it. Without a central
// the result is 0.
std::int32_t CH3_BT4_Discovery::getCBCentralManagerState() const {
    std::shared_ptr<CentralManager> central;
    {
        std::lock_guard lock(mutex_);
        central = centralManager_;
    }
    return central ? static_cast<std::int32_t>(central->state()) : 0;
}

bool CH3_BT4_Discovery::isPeripheralConnected(const std::shared_ptr<Peripheral>& peripheral) {
    return peripheral && peripheral->state() == PeripheralState::Connected;
}

bool CH3_BT4_Discovery::isPeripheralConnectedOrConnecting(const std::shared_ptr<Peripheral>& peripheral) {
    return peripheral && (peripheral->state() == PeripheralState::Connected ||
                          peripheral->state() == PeripheralState::Connecting);
}

// Checks the live state as well as the pointer, because peripheralTryingToConnect_ stays set after
// a time-out or a cancelled attempt.
bool CH3_BT4_Discovery::isConnectingPeripheral() const {
    std::lock_guard lock(mutex_);
    return peripheralTryingToConnect_ && peripheralTryingToConnect_->state() == PeripheralState::Connecting;
}

std::string CH3_BT4_Discovery::convertPeripheralUUIDToNSString(
    const std::shared_ptr<Peripheral>& peripheral) {
    return peripheral ? peripheral->identifier().UUIDString() : std::string();
}

// An empty part counts as not contained. The explicit test is needed because find() with an empty
// string returns 0, which would read as a match.
bool CH3_BT4_Discovery::isContainStringContainString(std::string_view text, std::string_view part) {
    return !part.empty() && text.find(part) != std::string_view::npos;
}

bool CH3_BT4_Discovery::isIosVersionLargerOrEqual(const std::string& version) {
    return CH3_UtilityController::isVersionLargerOrEqual(
        vplatform::DeviceInfo::sharedInstance().systemVersion(), version);
}

// Takes the first service in the list; null means that no service is held.
std::shared_ptr<Peripheral> CH3_BT4_Discovery::getConnectedPeripheral() const {
    std::lock_guard lock(mutex_);
    return connectedServices_.empty() ? nullptr : connectedServices_.front()->peripheral();
}

// Callers in this class hold mutex_ here, so the delegate runs under the lock and may call back
// into the getters on the same thread. The lists must be updated before this call, because the
// delegate reads them from within it. The plain refresh goes out before the RSSI one.
void CH3_BT4_Discovery::reportRefresh(bool withRssiUpdated) {
    const auto d = discoveryDelegate();
    if (!d) return;
    d->onPeripheralDiscoveryDidRefresh();
    if (withRssiUpdated) d->onPeripheralDiscoveryDidRefreshWithRssiUpdated();
}

// Ignores its argument: the service to scan for follows from the project code. A pending
// connection attempt is cancelled and the former scan ended first, so a new scan starts with an
// empty set of last-heard times.
void CH3_BT4_Discovery::startScanningForUUIDString(const std::string&) {
    disconnectPeripheral(peripheralTryingToConnect());
    stopScanning();
    std::lock_guard lock(mutex_);
    // stopScanning() has just posted the cancelling of the old refresh timer and this posts the
    // new one, so the main queue must run the two tasks in that order. Reversed, the new timer
    // would be cancelled at once.
    startRefreshTimerLocked();
    const std::string service = profileOf(objBBProjectCode_).bleSettingsBroadcast
                                    ? kSettingsBroadcastServiceUUID
                                    : kCH3_ServiceUUID_OroPad;
    // Reader projects hear every advertisement so that they can follow RSSI changes.
    centralManager_->scanForPeripheralsWithServicesOptions(
        std::vector<Uuid>{CH3_BT4_PeripheralService::uuidFromText(service)},
        ScanOptions{discoveryReaderProject(objBBProjectCode_)});
}

// Ends the scan but keeps the found lists, so a caller can still read them after a time-out. With
// the last-heard times gone, silence checks have nothing to age and the lists stay as they are.
void CH3_BT4_Discovery::stopScanning() {
    std::lock_guard lock(mutex_);
    scannedDeviceRssiLastUpdatedTime_.clear();
    stopRefreshTimerLocked();
    const auto state = centralManager_->state();
    // Outside standalone projects, a radio that is not powered on also ends the pending connection
    // attempt.
    if (!profileOf(objBBProjectCode_).bleStandalone && state != ManagerState::PoweredOn) {
        disconnectPeripheral(peripheralTryingToConnect_);
    }
    // The central is told to stop unless its state is unknown or powered off; the bookkeeping
    // above is done in those states too.
    if (state != ManagerState::Unknown && state != ManagerState::PoweredOff) centralManager_->stopScan();
}

// Both vectors are emptied under one lock, since entry i of one belongs to entry i of the other.
void CH3_BT4_Discovery::clearFoundPeripherals() {
    std::lock_guard lock(mutex_);
    foundPeripherals_.clear();
    foundRSSIs_.clear();
}

// Relies on mutex_ being recursive, as clearFoundPeripherals() locks it again. The services are
// reset before this list gives up its references to them. No delegate is told here; the caller
// reports the refresh.
void CH3_BT4_Discovery::clearDevices() {
    std::lock_guard lock(mutex_);
    clearFoundPeripherals();
    for (const auto& service : connectedServices_) service->reset();
    connectedServices_.clear();
}

// A case-insensitive substring test: the filter "Reader" accepts "myREADER-01". No filters at all,
// or one empty filter, accept any name. A missing name is treated as empty, so it fails against
// non-empty filters. The caller must hold mutex_.
bool CH3_BT4_Discovery::isNameAcceptedLocked(const std::optional<std::string>& name) const {
    if (targetDeviceNameArray_.empty()) return true;
    const std::string lowerName = discoveryLowered(name.value_or(""));
    for (const auto& filter : targetDeviceNameArray_) {
        if (filter.empty()) return true;
        if (lowerName.find(discoveryLowered(filter)) != std::string::npos) return true;
    }
    return false;
}

// Handles both first sightings and repeats. A first sighting must advertise a wanted service and
// pass the name filter before it is listed. A repeat matters for reader projects alone, where it
// renews the last-heard time and, at most once per refresh interval, the stored RSSI.
void CH3_BT4_Discovery::centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(
    CentralManager&, const std::shared_ptr<Peripheral>& peripheral,
    const AdvertisementData& advertisementData, int RSSI) {
    std::lock_guard lock(mutex_);
    const bool reader = discoveryReaderProject(objBBProjectCode_);
    // The signal limit applies to projects that are not readers: with minRSSI_ at -80, -85 is
    // refused and -80 passes. The value 127 needs its own test because, being positive, it would
    // pass the lower limit.
    if (!reader && (RSSI < minRSSI_ || RSSI == 127)) return;
    const auto it = std::find(foundPeripherals_.begin(), foundPeripherals_.end(), peripheral);
    if (it != foundPeripherals_.end()) {
        if (!reader) return;
        // Stamped before the gate below is tested, so a device whose RSSI update is being held
        // back still counts as heard.
        scannedDeviceRssiLastUpdatedTime_[convertPeripheralUUIDToNSString(peripheral)] =
            vplatform::monotonicNow();
        // The gate limits the update rate. With the default interval of 5 seconds, ten
        // advertisements within one interval lead to one stored RSSI and one report; the other
        // nine renew the time stamp and stop here.
        if (!isAllowTriggerDeviceListRefreshWhenRssiUpdated_) return;
        queueSilenceCheck();
        // The position in the peripheral list is also the position in the RSSI list, which holds
        // as long as both are changed together.
        foundRSSIs_[static_cast<std::size_t>(it - foundPeripherals_.begin())] = RSSI;
        isAllowTriggerDeviceListRefreshWhenRssiUpdated_ = false;
        if (auto d = discoveryDelegate_.lock(); d) {
            d->onPeripheralDiscoveryDidRefreshWithRssiUpdated();
        }
        return;
    }
    if (!advertisementData.serviceUUIDs) return;
    const bool broadcast = profileOf(objBBProjectCode_).bleSettingsBroadcast;
    // Returns after the first accepted UUID, so a device that advertises both wanted services is
    // listed once.
    for (const auto& uuid : *advertisementData.serviceUUIDs) {
        const std::string text = hexOf(uuid.data());
        const bool wanted =
            text == kCH3_ServiceUUID_OroPad || (broadcast && text == kSettingsBroadcastServiceUUID);
        if (!wanted || !isNameAcceptedLocked(peripheral->name())) continue;
        foundPeripherals_.push_back(peripheral);
        foundRSSIs_.push_back(RSSI);
        reportRefresh(true);
        return;
    }
}

// Replaces a pending attempt for another device, then connects. A device that is already connected
// or connecting is answered with the AlreadyConnected error instead. The outcome arrives later
// through the central's callbacks or, in reader projects, the connect time-out.
void CH3_BT4_Discovery::connectPeripheralConnectTimeout(const std::shared_ptr<Peripheral>& peripheral,
                                                        std::int32_t connectTimeout) {
    std::lock_guard lock(mutex_);
    // Stored even when the peripheral is null, because startConnectTimerLocked() takes its
    // interval from here, also for a later retrieval.
    objConnectTimeout_ = connectTimeout;
    if (!peripheral) return;
    // Compares identifiers, not pointers, so asking again for the same device does not cancel the
    // attempt under way.
    if (!peripheralTryingToConnect_ || peripheralTryingToConnect_->identifier() != peripheral->identifier()) {
        disconnectPeripheral(peripheralTryingToConnect_);
    }
    if (isPeripheralConnectedOrConnecting(peripheral)) {
        if (auto d = discoveryDelegate_.lock()) {
            d->onBTv4Error_DiscoveryErrorMessage(CH3_BT4_DiscoveryError_AlreadyConnected, "");
        }
        return;
    }
    peripheralTryingToConnect_ = peripheral;
    if (discoveryReaderProject(objBBProjectCode_)) {
        // The stop has to come before the start: each posts a task to the main queue, and a stop
        // that ran last would cancel the new timer.
        stopConnectTimerLocked();
        startConnectTimerLocked();
    }
    centralManager_->connectPeripheralOptions(peripheral);
}

// Stops the connect time-out even when the peripheral is null. Neither the pending pointer nor the
// service list is changed here; the service is removed when the central reports the disconnection.
void CH3_BT4_Discovery::disconnectPeripheral(const std::shared_ptr<Peripheral>& peripheral) {
    std::lock_guard lock(mutex_);
    stopConnectTimerLocked();
    if (peripheral) centralManager_->cancelPeripheralConnection(peripheral);
}

void CH3_BT4_Discovery::disconnectTryingPeripheral() { disconnectPeripheral(peripheralTryingToConnect()); }

// The interval is read now, under the caller's lock, so a later change of objConnectTimeout_ does
// not affect this timer. The timer is made on the main queue and replaces any earlier one. Both
// lambdas hold weak pointers, so a waiting timer does not keep the object alive.
void CH3_BT4_Discovery::startConnectTimerLocked() {
    const auto interval = std::chrono::seconds(objConnectTimeout_);
    std::weak_ptr<CH3_BT4_Discovery> weak = weak_from_this();
    MainQueue::shared()->post([weak, interval] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        if (self->timer_ConnectPeripheralTimeout_) self->timer_ConnectPeripheralTimeout_->invalidate();
        self->timer_ConnectPeripheralTimeout_ =
            MainQueue::shared()->scheduleTimer(interval, false, [weak](vplatform::Timer&) {
                if (auto s = weak.lock()) s->handleConnectTimeout();
            });
    });
}

// Cancelling takes effect when the posted task runs, not on return. A start posted afterwards is
// therefore left alone, provided the main queue keeps its order.
void CH3_BT4_Discovery::stopConnectTimerLocked() {
    std::weak_ptr<CH3_BT4_Discovery> weak = weak_from_this();
    MainQueue::shared()->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        if (self->timer_ConnectPeripheralTimeout_) self->timer_ConnectPeripheralTimeout_->invalidate();
        self->timer_ConnectPeripheralTimeout_.reset();
    });
}

// Cancels the attempt under the lock, then posts the error as a separate task. The delegate is
// thus called without mutex_ held, unlike in most other reports of this class.
void CH3_BT4_Discovery::handleConnectTimeout() {
    {
        std::lock_guard lock(mutex_);
        disconnectPeripheral(peripheralTryingToConnect_);
        stopConnectTimerLocked();
    }
    std::weak_ptr<CH3_BT4_Discovery> weak = weak_from_this();
    MainQueue::shared()->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto d = self->discoveryDelegate()) {
            d->onBTv4Error_DiscoveryErrorMessage(CH3_BT4_DiscoveryError_ConnectTimeout, "");
        }
    });
}

// Makes a repeating timer whose ticks queue a silence check and reopen the gate for RSSI updates.
// The interval is fixed when this is called, so setRssiRefreshInterval() takes effect with the
// next scan.
void CH3_BT4_Discovery::startRefreshTimerLocked() {
    const auto interval = vplatform::secondsToDuration(rssiRefreshInterval_);
    std::weak_ptr<CH3_BT4_Discovery> weak = weak_from_this();
    MainQueue::shared()->post([weak, interval] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        if (self->timer_TriggerDeviceListRefreshWhenRssiUpdated_) {
            self->timer_TriggerDeviceListRefreshWhenRssiUpdated_->invalidate();
        }
        self->timer_TriggerDeviceListRefreshWhenRssiUpdated_ =
            MainQueue::shared()->scheduleTimer(interval, true, [weak](vplatform::Timer&) {
                auto s = weak.lock();
                if (!s) return;
                // Each tick takes the lock because advertisements read and close the same gate
                // from the central's queue.
                std::lock_guard l(s->mutex_);
                s->queueSilenceCheck();
                s->isAllowTriggerDeviceListRefreshWhenRssiUpdated_ = true;
            });
    });
}

void CH3_BT4_Discovery::stopRefreshTimerLocked() {
    std::weak_ptr<CH3_BT4_Discovery> weak = weak_from_this();
    MainQueue::shared()->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        if (self->timer_TriggerDeviceListRefreshWhenRssiUpdated_) {
            self->timer_TriggerDeviceListRefreshWhenRssiUpdated_->invalidate();
        }
        self->timer_TriggerDeviceListRefreshWhenRssiUpdated_.reset();
    });
    // Opened at once rather than in the posted task, so the first repeated advertisement of the
    // next scan can be reported without waiting for a tick.
    isAllowTriggerDeviceListRefreshWhenRssiUpdated_ = true;
}

// Moves the check to the main queue, so that the advertisement callback does not change the found
// list while it still holds a position in it.
void CH3_BT4_Discovery::queueSilenceCheck() {
    std::weak_ptr<CH3_BT4_Discovery> weak = weak_from_this();
    MainQueue::shared()->post([weak] {
        if (auto self = weak.lock()) self->silenceCheck();
    });
}

// Ages the devices by the time since they were last heard. An age of 5 seconds sets the RSSI to
// kSilentRssi and keeps the entry, exactly 15.0 still keeps it, and 20 removes it from both lists.
// The check does nothing unless the app is active, the project is a reader project and the gate is
// open.
void CH3_BT4_Discovery::silenceCheck() {
    if (vplatform::DeviceInfo::sharedInstance().applicationState() != vplatform::UIApplicationState::Active)
        return;
    std::lock_guard lock(mutex_);
    if (!discoveryReaderProject(objBBProjectCode_) || !isAllowTriggerDeviceListRefreshWhenRssiUpdated_)
        return;
    for (auto it = scannedDeviceRssiLastUpdatedTime_.begin();
         it != scannedDeviceRssiLastUpdatedTime_.end();) {
        const double age = secondsSince(it->second);
        auto sameIdentifier = [&](const std::shared_ptr<Peripheral>& p) {
            return convertPeripheralUUIDToNSString(p) == it->first;
        };
        if (age > kDroppedAfterSeconds) {
            const auto found =
                std::find_if(foundPeripherals_.begin(), foundPeripherals_.end(), sameIdentifier);
            if (found != foundPeripherals_.end()) {
                // The index is worked out before the erase, which invalidates the iterator, and is
                // then used to remove the matching RSSI.
                const auto index = found - foundPeripherals_.begin();
                foundPeripherals_.erase(found);
                foundRSSIs_.erase(foundRSSIs_.begin() + index);
                reportRefresh(false);
            }
            // Continues from the iterator that erase() returns, as the old one is no longer valid;
            // the increment at the loop's end must be skipped for the same reason.
            it = scannedDeviceRssiLastUpdatedTime_.erase(it);
            continue;
        }
        if (age > kSilentAfterSeconds) {
            for (std::size_t i = 0; i < foundPeripherals_.size(); ++i) {
                if (sameIdentifier(foundPeripherals_[i])) foundRSSIs_[i] = kSilentRssi;
            }
        }
        ++it;
    }
}

// Turns the pending peripheral into a service object and announces it. The service is listed
// before the delegates run, because they read connectedServices() from inside their callbacks. The
// connectivity change comes first: the controller records the service there and looks it up when
// onPeripheralConnected() follows.
void CH3_BT4_Discovery::centralManagerDidConnectPeripheral(CentralManager&,
                                                           const std::shared_ptr<Peripheral>& peripheral) {
    std::shared_ptr<CH3_BT4_PeripheralService> service;
    {
        std::lock_guard lock(mutex_);
        stopConnectTimerLocked();
        isSuccessConnected_ = true;
        service = CH3_BT4_PeripheralService::initWithPeripheralController(peripheral, peripheralDelegate_);
        service->setObjBBProjectCode(objBBProjectCode_);
        peripheralTryingToConnect_.reset();
        if (std::find(connectedServices_.begin(), connectedServices_.end(), service) ==
            connectedServices_.end()) {
            connectedServices_.push_back(service);
        }
        if (auto d = peripheralDelegate_.lock()) {
            d->onPeripheralConnectivityChanged(service);
        }
        if (auto d = discoveryDelegate_.lock()) d->onPeripheralConnected();
    }
    // Started last and outside the lock, so both delegates already know the service before its
    // discovery begins.
    service->startDiscoverServices();
}

void CH3_BT4_Discovery::centralManagerDidFailToConnectPeripheralError(
    CentralManager&, const std::shared_ptr<Peripheral>&, const std::optional<vplatform::Error>&) {
    // No event of its own: the connect time-out covers a failed attempt.
    std::lock_guard lock(mutex_);
}

// Removes the matching service, reports the changed lists, then reports the disconnection in the
// form the project expects. If a connection had succeeded, reader projects get a dictionary with
// the name, others the name and identifier. After an attempt that never succeeded, a report goes
// out just for projects whose profile asks for it.
void CH3_BT4_Discovery::centralManagerDidDisconnectPeripheralError(
    CentralManager&, const std::shared_ptr<Peripheral>& peripheral, const std::optional<vplatform::Error>&) {
    std::lock_guard lock(mutex_);
    stopConnectTimerLocked();
    const auto it = std::find_if(connectedServices_.begin(), connectedServices_.end(),
                                 [&](const auto& s) { return s->peripheral() == peripheral; });
    if (it != connectedServices_.end()) {
        // This copy keeps the service alive past the erase, as the delegate still receives it.
        const auto service = *it;
        connectedServices_.erase(it);
        if (auto d = peripheralDelegate_.lock()) {
            d->onPeripheralConnectivityChanged(service);
        }
    }
    reportRefresh(true);
    const std::string name = peripheral->name().value_or("");
    const auto d = discoveryDelegate_.lock();
    auto reportByIdentifier = [&] {
        if (d) {
            d->onPeripheralDisconnectedPeripheralUUID(name, peripheral->identifier());
        }
    };
    if (isSuccessConnected_) {
        // Cleared before the delegate runs, so a delegate that asks isSuccessConnected() sees the
        // link as ended.
        isSuccessConnected_ = false;
        if (discoveryReaderProject(objBBProjectCode_)) {
            vplatform::Value info = vplatform::Value::object();
            info["name"] = name;
            if (d) d->onPeripheralDisconnectedWithDict(info);
        } else {
            reportByIdentifier();
        }
        return;
    }
    if (profileOf(objBBProjectCode_).bleReportsDisconnectByIdentifier) reportByIdentifier();
}

// Standalone projects get the central's answer as it is, an empty list included, and no timer is
// started. Other projects get nullopt for an empty answer, and the connect time-out starts before
// the lookup. Text that is not a UUID gives nullopt in both cases.
std::optional<CH3_BT4_PeripheralList> CH3_BT4_Discovery::retrievePeripheralsWithUUID(
    const std::string& identifier) {
    std::lock_guard lock(mutex_);
    const auto uuid = Uuid::fromString(identifier);
    if (profileOf(objBBProjectCode_).bleStandalone) {
        if (!uuid) return std::nullopt;
        return centralManager_->retrievePeripheralsWithIdentifiers({*uuid});
    }
    // The retrieval is covered by the connect time-out until a connection or a disconnection stops it.
    stopConnectTimerLocked();
    startConnectTimerLocked();
    if (!uuid) return std::nullopt;
    auto found = centralManager_->retrievePeripheralsWithIdentifiers({*uuid});
    if (found.empty()) return std::nullopt;
    return found;
}

// Reader projects look for the reader service whatever the caller passes. Text that yields an
// empty UUID gives nullopt and the central is not asked.
std::optional<CH3_BT4_PeripheralList> CH3_BT4_Discovery::retrieveConnectedPeripheralsWithServices(
    const std::string& serviceUUID) {
    std::lock_guard lock(mutex_);
    const std::string service =
        discoveryReaderProject(objBBProjectCode_) ? kCH3_ServiceUUID_OroPad : serviceUUID;
    const Uuid uuid = CH3_BT4_PeripheralService::uuidFromText(service);
    if (uuid.isEmpty()) return std::nullopt;
    return centralManager_->retrieveConnectedPeripheralsWithServices({uuid});
}

// Clears first and reports afterwards, so that delegates reading the lists find them empty.
// Powering off also forgets the pending peripheral. The state itself is passed on last, for the
// states without special handling too.
void CH3_BT4_Discovery::centralManagerDidUpdateState(CentralManager& central) {
    std::lock_guard lock(mutex_);
    const auto state = central.state();
    if (state == ManagerState::Resetting) {
        clearDevices();
        reportRefresh(true);
        if (auto d = peripheralDelegate_.lock()) {
            d->onCentralManagerDidReset();
        }
    } else if (state == ManagerState::PoweredOff) {
        clearDevices();
        peripheralTryingToConnect_.reset();
        reportRefresh(true);
    }
    if (auto d = discoveryDelegate_.lock()) {
        d->onBTv4DidUpdateState(static_cast<std::int32_t>(state));
    }
}

}  // namespace draviton
