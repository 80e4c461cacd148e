/*
 * Sits between the discovery object and the app-side delegate, turning raw link events into
 * device-level ones. Scan and connect requests are checked, given their time-outs and forwarded;
 * events come back through the two delegate interfaces that attach() registers. A link counts as a
 * connected device once a send and a receive characteristic have both been found, not when the
 * radio link comes up. The discovery calls in with its own lock held, so this code must release
 * its mutex_ before calling the discovery, or the two locks would be taken in opposite orders.
 */
#include "kespa/channel/bluetooth/ch3_bt4_generic_btv4_controller.h"

#include <algorithm>

#include "kespa/channel/ch3_project_profile.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"

namespace draviton {

using vplatform::Bytes;
using vplatform::MainQueue;
using namespace vplatform::ble;

namespace {

constexpr const char* kBtv4Tag = "CH3_BT4";

bool btv4ReaderProject(std::int32_t code) { return CH3_ProjectProfile::of(code).bleReader; }

std::mutex& sharedBtv4Mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<CH3_BT4_GenericBTv4Controller>& sharedBtv4Slot() {
    // Never destroyed: an app's reader is let go during static destruction, after this slot would be.
    static auto* const instance = new std::shared_ptr<CH3_BT4_GenericBTv4Controller>();
    return *instance;
}

}  // namespace

// Registers with the discovery after the slot mutex is released, so that lock is not held while
// the discovery's is taken. Registration needs the object to be owned by a shared_ptr already,
// because it hands out weak_from_this().
std::shared_ptr<CH3_BT4_GenericBTv4Controller> CH3_BT4_GenericBTv4Controller::sharedInstance() {
    std::shared_ptr<CH3_BT4_GenericBTv4Controller> instance;
    {
        std::lock_guard lock(sharedBtv4Mutex());
        auto& slot = sharedBtv4Slot();
        if (slot) return slot;
        slot = std::make_shared<CH3_BT4_GenericBTv4Controller>();
        instance = slot;
    }
    instance->attach();
    return instance;
}

// Empties the slot under the lock and stops the work outside it. The discovery holds this
// controller weakly, so its reports end when the last outside owner lets go. A later
// sharedInstance() makes a new controller and registers that one instead.
void CH3_BT4_GenericBTv4Controller::releaseSharedController() {
    std::shared_ptr<CH3_BT4_GenericBTv4Controller> old;
    {
        std::lock_guard lock(sharedBtv4Mutex());
        old.swap(sharedBtv4Slot());
    }
    if (!old) return;
    old->discovery()->stopScanning();
    old->stopScanTimer();
    old->stopCharacteristicNotFoundTimer();
}

CH3_BT4_GenericBTv4Controller::CH3_BT4_GenericBTv4Controller() = default;
// Invalidates the timers directly, without a posted task: a task could no longer reach the object
// through its weak pointer.
CH3_BT4_GenericBTv4Controller::~CH3_BT4_GenericBTv4Controller() {
    if (timer_ScanBTv4Timeout_) timer_ScanBTv4Timeout_->invalidate();
    if (timer_CharacteristicNotFoundTimeout_) timer_CharacteristicNotFoundTimeout_->invalidate();
}

void CH3_BT4_GenericBTv4Controller::attach() {
    auto d = discovery();
    d->setDiscoveryDelegate(weak_from_this());
    d->setPeripheralDelegate(weak_from_this());
}

// Returns a strong pointer, or null when the listener is gone. Callers in this file use it after
// releasing mutex_, so the listener is free to call back into the controller.
std::shared_ptr<CH3_BT4_GenericBTv4ControllerDelegate> CH3_BT4_GenericBTv4Controller::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}
void CH3_BT4_GenericBTv4Controller::setDelegate(
    std::weak_ptr<CH3_BT4_GenericBTv4ControllerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

// Turns true when the needed characteristics have been found, which is later than the moment the
// peripheral itself reads as connected.
bool CH3_BT4_GenericBTv4Controller::isConnectedBTv4Device() const {
    std::lock_guard lock(mutex_);
    return isConnectedBTv4Device_;
}
bool CH3_BT4_GenericBTv4Controller::isFoundCharacteristic_SendData() const {
    std::lock_guard lock(mutex_);
    return isFoundCharacteristic_SendData_;
}
bool CH3_BT4_GenericBTv4Controller::isFoundCharacteristic_ReceiveData() const {
    std::lock_guard lock(mutex_);
    return isFoundCharacteristic_ReceiveData_;
}
bool CH3_BT4_GenericBTv4Controller::isFoundCharacteristic_SendDataWithoutResponse() const {
    std::lock_guard lock(mutex_);
    return isFoundCharacteristic_SendDataWithoutResponse_;
}
std::int32_t CH3_BT4_GenericBTv4Controller::objBBProjectCode() const {
    std::lock_guard lock(mutex_);
    return objBBProjectCode_;
}
// Null until onPeripheralConnected() has matched the link with a recorded service, and null again
// after a reported disconnection.
std::shared_ptr<CH3_BT4_PeripheralService> CH3_BT4_GenericBTv4Controller::objPeripheralService() const {
    std::lock_guard lock(mutex_);
    return objPeripheralService_;
}
std::vector<std::shared_ptr<CH3_BT4_PeripheralService>> CH3_BT4_GenericBTv4Controller::connectedServices()
    const {
    std::lock_guard lock(mutex_);
    return connectedServices_;
}
std::vector<std::string> CH3_BT4_GenericBTv4Controller::targetDeviceNameArray() const {
    std::lock_guard lock(mutex_);
    return targetDeviceNameArray_;
}
std::int32_t CH3_BT4_GenericBTv4Controller::scanDeviceTimeout() const {
    std::lock_guard lock(mutex_);
    return scanDeviceTimeout_;
}
std::int32_t CH3_BT4_GenericBTv4Controller::objCharacteristicNotFoundTimeout() const {
    std::lock_guard lock(mutex_);
    return objCharacteristicNotFoundTimeout_;
}
std::int32_t CH3_BT4_GenericBTv4Controller::minRSSI() const {
    std::lock_guard lock(mutex_);
    return minRSSI_;
}

// Matches by pointer, so the peripheral must be the same object that the service was made with;
// null if no service has it.
std::shared_ptr<CH3_BT4_PeripheralService> CH3_BT4_GenericBTv4Controller::serviceForPeripheral(
    const std::shared_ptr<Peripheral>& peripheral) const {
    std::lock_guard lock(mutex_);
    for (const auto& service : connectedServices_) {
        if (service->peripheral() == peripheral) return service;
    }
    return nullptr;
}

void CH3_BT4_GenericBTv4Controller::sendError(std::int32_t code) {
    if (auto d = delegate()) d->onBTv4ErrorErrorMessage(code, "");
}

// The code is held here and in the discovery, and both copies choose branches. The local lock ends
// before the discovery is called, to keep the lock order.
void CH3_BT4_GenericBTv4Controller::setBTv4ObjBBProjectCode(std::int32_t code) {
    {
        std::lock_guard lock(mutex_);
        objBBProjectCode_ = code;
    }
    discovery()->setObjBBProjectCode(code);
}

// Hands the settings over before starting, because the discovery reads project code and refresh
// interval at the moment the scan begins. The found list is emptied first, so the results belong
// to this scan. A timeout of 20 ends the scan after 20 seconds; zero or less starts no timer here.
void CH3_BT4_GenericBTv4Controller::scanBTv4ScanTimeoutMinRSSIRefreshInterval(
    const std::vector<std::string>& names, std::int32_t scanTimeout, std::int32_t minRSSI,
    float refreshInterval) {
    auto d = discovery();
    d->clearFoundPeripherals();
    d->setTargetDeviceNameArray(names);
    std::int32_t code = 0;
    {
        std::lock_guard lock(mutex_);
        targetDeviceNameArray_ = names;
        scanDeviceTimeout_ = scanTimeout;
        minRSSI_ = minRSSI;
        code = objBBProjectCode_;
    }
    if (scanTimeout > 0) {
        std::weak_ptr<CH3_BT4_GenericBTv4Controller> weak = weak_from_this();
        // The timer is scheduled on the main queue, and a timer left from an earlier scan is
        // invalidated when the new one takes its place, so it cannot end the new scan early.
        MainQueue::shared()->post([weak, scanTimeout] {
            auto self = weak.lock();
            if (!self) return;
            auto timer = MainQueue::shared()->scheduleTimer(std::chrono::seconds(scanTimeout), false,
                                                            [weak](vplatform::Timer&) {
                                                                if (auto s = weak.lock())
                                                                    s->handleScanTimeout();
                                                            });
            std::lock_guard lock(self->mutex_);
            if (self->timer_ScanBTv4Timeout_) self->timer_ScanBTv4Timeout_->invalidate();
            self->timer_ScanBTv4Timeout_ = std::move(timer);
        });
    }
    d->setObjBBProjectCode(code);
    d->setMinRSSI(minRSSI);
    d->setRssiRefreshInterval(refreshInterval);
    d->startScanningForUUIDString(kCH3_ServiceUUID_OroPad);
}

// Captures the timer that is current now and cancels exactly that one later. If a new scan stores
// timer B before the task for timer A runs, A is invalidated, the comparison fails and B stays.
// Capturing the timer itself also lets it be cancelled when the controller is already gone.
void CH3_BT4_GenericBTv4Controller::stopScanTimer() {
    std::weak_ptr<CH3_BT4_GenericBTv4Controller> weak = weak_from_this();
    std::shared_ptr<vplatform::Timer> timer;
    {
        std::lock_guard lock(mutex_);
        timer = timer_ScanBTv4Timeout_;
    }
    MainQueue::shared()->post([weak, timer] {
        if (timer) timer->invalidate();
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        if (self->timer_ScanBTv4Timeout_ == timer) self->timer_ScanBTv4Timeout_.reset();
    });
}

// Stops the scan before reading the lists, which survive the stop. The delegate thus receives the
// final result, with the RSSI at index i belonging to device i.
void CH3_BT4_GenericBTv4Controller::handleScanTimeout() {
    stopScanTimer();
    auto d = discovery();
    d->stopScanning();
    if (auto del = delegate()) {
        del->onBTv4ScanTimeoutRSSI(d->foundPeripherals(), d->foundRSSIs());
    }
}

void CH3_BT4_GenericBTv4Controller::stopScanBTv4() {
    stopScanTimer();
    discovery()->stopScanning();
}

void CH3_BT4_GenericBTv4Controller::connectBTv4(const std::shared_ptr<Peripheral>& peripheral) {
    connectBTv4ConnectTimeoutCharacteristicNotFoundTimeout(peripheral, kDefaultConnectTimeout,
                                                           kDefaultCharacteristicNotFoundTimeout);
}

// Refuses a null peripheral, then refuses when any service is connected or this device is already
// connected or connecting, so one device is served at a time. Refusals go to the delegate as
// errors, since there is no return value. Success is reported much later, by
// onBTv4DeviceConnected().
void CH3_BT4_GenericBTv4Controller::connectBTv4ConnectTimeoutCharacteristicNotFoundTimeout(
    const std::shared_ptr<Peripheral>& peripheral, std::int32_t connectTimeout,
    std::int32_t characteristicNotFoundTimeout) {
    {
        std::lock_guard lock(mutex_);
        // Stored for later use: the timer that needs it starts in onPeripheralConnected(), once
        // the link is up.
        objCharacteristicNotFoundTimeout_ = characteristicNotFoundTimeout;
    }
    if (!peripheral) {
        sendError(BTv4Error_FailToConnect_NotTheClassOfCBPeripheral);
        return;
    }
    auto d = discovery();
    if (!d->connectedServices().empty() || CH3_BT4_Discovery::isPeripheralConnectedOrConnecting(peripheral)) {
        sendError(BTv4Error_FailToConnect_OnlyAllowConnectOneBleDevice);
        return;
    }
    {
        // The flags are reset before the request goes out, so the reset cannot wipe what the new
        // link reports.
        std::lock_guard lock(mutex_);
        isFoundCharacteristic_SendData_ = false;
        isFoundCharacteristic_SendDataWithoutResponse_ = false;
    }
    d->connectPeripheralConnectTimeout(peripheral, connectTimeout);
}

// Limits the wait between the link coming up and the characteristics being found. Zero or less
// turns the limit off. The seconds are read before posting, so a later connect call does not alter
// a timer already on its way.
void CH3_BT4_GenericBTv4Controller::startCharacteristicNotFoundTimer() {
    std::int32_t seconds = 0;
    {
        std::lock_guard lock(mutex_);
        seconds = objCharacteristicNotFoundTimeout_;
    }
    if (seconds <= 0) return;
    std::weak_ptr<CH3_BT4_GenericBTv4Controller> weak = weak_from_this();
    MainQueue::shared()->post([weak, seconds] {
        auto self = weak.lock();
        if (!self) return;
        auto timer = MainQueue::shared()->scheduleTimer(std::chrono::seconds(seconds), false,
                                                        [weak](vplatform::Timer&) {
                                                            if (auto s = weak.lock())
                                                                s->handleCharacteristicNotFoundTimeout();
                                                        });
        std::lock_guard lock(self->mutex_);
        if (self->timer_CharacteristicNotFoundTimeout_)
            self->timer_CharacteristicNotFoundTimeout_->invalidate();
        self->timer_CharacteristicNotFoundTimeout_ = std::move(timer);
    });
}

// Unlike the scan timer, this takes whichever timer is stored when the task runs. A start followed
// by a stop therefore works even if neither task has run yet, as long as the main queue keeps
// their order.
void CH3_BT4_GenericBTv4Controller::stopCharacteristicNotFoundTimer() {
    std::weak_ptr<CH3_BT4_GenericBTv4Controller> weak = weak_from_this();
    MainQueue::shared()->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<vplatform::Timer> timer;
        {
            std::lock_guard lock(self->mutex_);
            // Taken out under the lock and invalidated after it, so the timer is not called with
            // mutex_ held.
            timer.swap(self->timer_CharacteristicNotFoundTimeout_);
        }
        if (timer) timer->invalidate();
    });
}

// Drops the fired timer and reports the error. The link is not closed here; that is left to
// whoever receives the error.
void CH3_BT4_GenericBTv4Controller::handleCharacteristicNotFoundTimeout() {
    {
        std::lock_guard lock(mutex_);
        timer_CharacteristicNotFoundTimeout_.reset();
    }
    sendError(BTv4Error_FailToConnect_CharacteristicsNotFound);
}

// Serves both directions: the peripheral's live state decides whether the service is added or
// removed. The search beforehand makes repeated reports harmless, since a listed service is not
// added twice and an absent one is not erased.
void CH3_BT4_GenericBTv4Controller::onPeripheralConnectivityChanged(
    const std::shared_ptr<CH3_BT4_PeripheralService>& service) {
    const bool connected = CH3_BT4_Discovery::isPeripheralConnected(service->peripheral());
    std::lock_guard lock(mutex_);
    const auto it = std::find(connectedServices_.begin(), connectedServices_.end(), service);
    if (connected && it == connectedServices_.end()) connectedServices_.push_back(service);
    if (!connected && it != connectedServices_.end()) connectedServices_.erase(it);
}

// Makes the new link's service the current one, from which data will be accepted. It depends on
// onPeripheralConnectivityChanged() having recorded that service just before; otherwise the lookup
// would give null.
void CH3_BT4_GenericBTv4Controller::onPeripheralConnected() {
    if (btv4ReaderProject(objBBProjectCode())) startCharacteristicNotFoundTimer();
    const auto services = discovery()->connectedServices();
    if (services.empty()) return;
    const auto peripheral = services.front()->peripheral();
    if (!CH3_BT4_Discovery::isPeripheralConnected(peripheral)) return;
    // Looked up before the lock below, because serviceForPeripheral() takes the same mutex itself.
    auto current = serviceForPeripheral(peripheral);
    std::lock_guard lock(mutex_);
    objPeripheralService_ = std::move(current);
}

// Raises its flag under the lock and tests outside it, since the test locks again. Either
// characteristic may arrive first; the second one completes the pair.
void CH3_BT4_GenericBTv4Controller::onCharacteristicFound_SendData() {
    {
        std::lock_guard lock(mutex_);
        isFoundCharacteristic_SendData_ = true;
    }
    triggerCallback_onBTv4DeviceConnected();
}

void CH3_BT4_GenericBTv4Controller::onCharacteristicFound_ReceiveData() {
    {
        std::lock_guard lock(mutex_);
        isFoundCharacteristic_ReceiveData_ = true;
    }
    triggerCallback_onBTv4DeviceConnected();
}

// Just records the find. The flag is read when one of the other characteristic callbacks runs the
// test.
void CH3_BT4_GenericBTv4Controller::onCharacteristicFound_SendDataWithoutResponse() {
    std::lock_guard lock(mutex_);
    isFoundCharacteristic_SendDataWithoutResponse_ = true;
}

// Needs the receive characteristic plus either kind of send characteristic. With the ordinary
// pair, the first find returns in the last branch; the second clears both flags, marks the device
// connected, stops the search timer and tells the delegate. The ordinary send characteristic has
// precedence when both kinds are present.
void CH3_BT4_GenericBTv4Controller::triggerCallback_onBTv4DeviceConnected() {
    {
        std::lock_guard lock(mutex_);
        if (isFoundCharacteristic_SendData_ && isFoundCharacteristic_ReceiveData_) {
            isFoundCharacteristic_SendData_ = false;
            isFoundCharacteristic_ReceiveData_ = false;
        } else if (isFoundCharacteristic_SendDataWithoutResponse_ && isFoundCharacteristic_ReceiveData_) {
            isFoundCharacteristic_SendDataWithoutResponse_ = false;
            isFoundCharacteristic_ReceiveData_ = false;
        } else {
            return;
        }
        // The flags are already used up at this point, but a device that counts as connected is
        // not announced again.
        if (isConnectedBTv4Device_) return;
        isConnectedBTv4Device_ = true;
    }
    stopCharacteristicNotFoundTimer();
    if (auto d = delegate()) d->onBTv4DeviceConnected();
}

void CH3_BT4_GenericBTv4Controller::onCharacteristicFound_SendData_RestoreState() {
    {
        std::lock_guard lock(mutex_);
        isFoundCharacteristic_SendData_ = true;
    }
    triggerCallback_onBTv4DeviceConnected_RestoreState();
}

void CH3_BT4_GenericBTv4Controller::onCharacteristicFound_ReceiveData_RestoreState() {
    {
        std::lock_guard lock(mutex_);
        isFoundCharacteristic_ReceiveData_ = true;
    }
    triggerCallback_onBTv4DeviceConnected_RestoreState();
}

// The restore variant asks for the ordinary pair, marks the device connected and sends no event,
// so a caller has to read isConnectedBTv4Device() to learn of it.
void CH3_BT4_GenericBTv4Controller::triggerCallback_onBTv4DeviceConnected_RestoreState() {
    std::lock_guard lock(mutex_);
    if (!isFoundCharacteristic_SendData_ || !isFoundCharacteristic_ReceiveData_) return;
    isFoundCharacteristic_SendData_ = false;
    isFoundCharacteristic_ReceiveData_ = false;
    isConnectedBTv4Device_ = true;
}

// Accepts data from the current service alone and answers anything else with an error. Reader
// projects get each block twice, first as data and then as raw data; data-only projects get it
// once.
void CH3_BT4_GenericBTv4Controller::onReceivedBTv4DataService(
    const Bytes& data, const std::shared_ptr<CH3_BT4_PeripheralService>& service) {
    std::int32_t code = 0;
    bool current = false;
    {
        std::lock_guard lock(mutex_);
        code = objBBProjectCode_;
        // The null test matters: with no current service, a null argument would otherwise compare
        // equal and be accepted.
        current = service && service == objPeripheralService_;
    }
    if (!current) {
        sendError(BTv4Error_ReceiveDataError_NotValidPeripheralService);
        return;
    }
    const auto d = delegate();
    if (btv4ReaderProject(code)) {
        if (d) d->onBTv4DataReceived(data);
        if (d) d->onBTv4RawDataReceived(data);
    } else if (CH3_ProjectProfile::of(code).bleDataOnly) {
        if (d) d->onBTv4DataReceived(data);
    } else {
        vplatform::log(vplatform::LogLevel::Warning, kBtv4Tag, "*** Not Yet Implemented ***");
    }
}

// Write confirmations are passed on for standalone projects and dropped for the rest.
void CH3_BT4_GenericBTv4Controller::onDidWriteValue() {
    if (!CH3_ProjectProfile::of(objBBProjectCode()).bleStandalone) return;
    if (auto d = delegate()) d->onBTv4DidWriteValue();
}

void CH3_BT4_GenericBTv4Controller::onReceivedRSSI(std::int32_t rssi) {
    if (auto d = delegate()) d->onBTv4ReceivedRSSI(rssi);
}

// Follows the discovery, which has already reset and cleared its own services when this arrives.
// Keeping them here would leave serviceForPeripheral() returning services of the old central
// state.
void CH3_BT4_GenericBTv4Controller::onCentralManagerDidReset() {
    std::lock_guard lock(mutex_);
    connectedServices_.clear();
}

void CH3_BT4_GenericBTv4Controller::onBTv4Error_PeripheralService(std::int32_t errorCode) {
    sendError(errorCode);
}

void CH3_BT4_GenericBTv4Controller::onBTv4Error_DiscoveryErrorMessage(std::int32_t errorCode,
                                                                      const std::string&) {
    sendError(errorCode);
}

// Runs inside the discovery's report, with its recursive lock held, so the getters below lock
// again on the same thread. Reader projects get found and connected devices in one structure;
// others get the connected peripheral with the found list and RSSIs.
void CH3_BT4_GenericBTv4Controller::onPeripheralDiscoveryDidRefresh() {
    auto d = discovery();
    const auto connected = d->getConnectedPeripheral();
    const auto del = delegate();
    if (!del) return;
    if (btv4ReaderProject(objBBProjectCode())) {
        del->onBTv4DeviceListRefreshWithDict(
            CH3_BTv4DeviceList{d->foundPeripherals(), d->connectedPeripherals()});
        return;
    }
    del->onBTv4DeviceListRefreshFoundDevicesRSSI(connected, d->foundPeripherals(), d->foundRSSIs());
}

// Uses the list-with-RSSI form for all projects. After a full refresh a reader project therefore
// gets two calls, first the structure from the method above and then this one.
void CH3_BT4_GenericBTv4Controller::onPeripheralDiscoveryDidRefreshWithRssiUpdated() {
    auto d = discovery();
    if (auto del = delegate()) {
        del->onBTv4DeviceListRefreshFoundDevicesRSSI(d->getConnectedPeripheral(), d->foundPeripherals(),
                                                     d->foundRSSIs());
    }
}

void CH3_BT4_GenericBTv4Controller::onPeripheralRetrievedByUUID(const CH3_BT4_PeripheralList& peripherals) {
    if (auto d = delegate()) {
        d->onBTv4PeripheralRetrievedByUUID(peripherals);
    }
}

// Shared first step of both disconnect reports. The state is cleared before the delegate hears of
// it, so a delegate that asks whether a device is connected gets false. Without a current service,
// sends are dropped from here on.
void CH3_BT4_GenericBTv4Controller::disconnected() {
    {
        std::lock_guard lock(mutex_);
        isConnectedBTv4Device_ = false;
        objPeripheralService_.reset();
    }
    stopCharacteristicNotFoundTimer();
}

void CH3_BT4_GenericBTv4Controller::onPeripheralDisconnectedWithDict(const vplatform::Value& info) {
    disconnected();
    if (auto d = delegate()) {
        d->onBTv4DeviceDisconnectedWithDict(info);
    }
}

void CH3_BT4_GenericBTv4Controller::onPeripheralDisconnectedPeripheralUUID(const std::string&,
                                                                           const Uuid& identifier) {
    disconnected();
    if (auto d = delegate()) d->onBTv4DeviceDisconnected(identifier);
}

// Both power changes end whatever was going on: the connected mark is cleared, scanning stops and
// the found list is emptied. Other states are simply passed on. The state event goes out last,
// after any disconnection it caused.
void CH3_BT4_GenericBTv4Controller::onBTv4DidUpdateState(std::int32_t state) {
    const auto poweredOff = static_cast<std::int32_t>(ManagerState::PoweredOff);
    const auto poweredOn = static_cast<std::int32_t>(ManagerState::PoweredOn);
    const auto d = delegate();
    if (state == poweredOff || state == poweredOn) {
        bool wasConnected = false;
        std::int32_t code = 0;
        {
            std::lock_guard lock(mutex_);
            // Read and cleared under one lock, so a second power change finds the mark already
            // down and does not report the same loss again.
            wasConnected = isConnectedBTv4Device_;
            code = objBBProjectCode_;
            isConnectedBTv4Device_ = false;
        }
        if (wasConnected && btv4ReaderProject(code) && d) {
            // nullopt in place of a dictionary, as this loss is inferred from the radio state and
            // no peripheral name is at hand.
            d->onBTv4DeviceDisconnectedWithDict(std::nullopt);
        }
        auto disc = discovery();
        disc->stopScanning();
        disc->clearFoundPeripherals();
        stopCharacteristicNotFoundTimer();
    }
    if (d) d->onBTv4DidUpdateState(state);
}

// Reports an error when no service is held. A listed device whose link is not fully up is passed
// over without one.
void CH3_BT4_GenericBTv4Controller::readRssiOfConnectedDevice() {
    const auto services = discovery()->connectedServices();
    if (services.empty()) {
        sendError(BTv4Error_ReadRssiError_NoDeviceConnected);
        return;
    }
    const auto peripheral = services.front()->peripheral();
    if (CH3_BT4_Discovery::isPeripheralConnected(peripheral)) peripheral->readRSSI();
}

// Ends a pending attempt first, then the established link, if there is one. The delegate is not
// told here; the report follows when the central confirms the disconnection.
void CH3_BT4_GenericBTv4Controller::disconnectBT4_BT4() {
    stopCharacteristicNotFoundTimer();
    auto d = discovery();
    d->clearFoundPeripherals();
    d->disconnectTryingPeripheral();
    const auto services = d->connectedServices();
    if (services.empty()) {
        if (CH3_ProjectProfile::of(objBBProjectCode()).bleStandalone) d->disconnectTryingPeripheral();
        return;
    }
    const auto peripheral = services.front()->peripheral();
    if (!CH3_BT4_Discovery::isPeripheralConnectedOrConnecting(peripheral)) return;
    d->disconnectPeripheral(peripheral);
    std::lock_guard lock(mutex_);
    // Cleared at once, without waiting for that confirmation, so a power change in between does
    // not report a lost device. The current service stays until disconnected() runs.
    isConnectedBTv4Device_ = false;
}

// Without a current service the data is dropped silently: no error is sent and nothing is queued
// for later.
void CH3_BT4_GenericBTv4Controller::sendBTv4Data(const Bytes& data) {
    if (auto service = objPeripheralService()) service->sendBTv4Data(data);
}

void CH3_BT4_GenericBTv4Controller::sendBTv4DataWithDict(const vplatform::Value& dict) {
    if (auto service = objPeripheralService()) service->sendBTv4DataWithDict(dict);
}

void CH3_BT4_GenericBTv4Controller::clearFoundPeripherals() { discovery()->clearFoundPeripherals(); }

// Outside standalone projects this starts the discovery's connect time-out, so a caller who does
// not go on to connect can still receive a time-out error.
std::optional<CH3_BT4_PeripheralList> CH3_BT4_GenericBTv4Controller::retrievePeripheralsWithUUID(
    const std::string& identifier) {
    return discovery()->retrievePeripheralsWithUUID(identifier);
}
std::optional<CH3_BT4_PeripheralList> CH3_BT4_GenericBTv4Controller::retrieveConnectedPeripheralsWithServices(
    const std::string& serviceUUID) {
    return discovery()->retrieveConnectedPeripheralsWithServices(serviceUUID);
}
bool CH3_BT4_GenericBTv4Controller::isConnectingPeripheral() const {
    return discovery()->isConnectingPeripheral();
}
std::shared_ptr<Peripheral> CH3_BT4_GenericBTv4Controller::getConnectedPeripheral() const {
    return discovery()->getConnectedPeripheral();
}
std::string CH3_BT4_GenericBTv4Controller::convertPeripheralUUIDToNSString(
    const std::shared_ptr<Peripheral>& p) {
    return CH3_BT4_Discovery::convertPeripheralUUIDToNSString(p);
}
bool CH3_BT4_GenericBTv4Controller::isBluetoothEnabled() const { return discovery()->isBluetoothEnabled(); }
bool CH3_BT4_GenericBTv4Controller::isBTv4Unsupported() const { return discovery()->isBTv4Unsupported(); }
bool CH3_BT4_GenericBTv4Controller::isCBCentralManagerStatePoweredOff() const {
    return discovery()->isCBCentralManagerStatePoweredOff();
}

// Loops over the copy that the getter returns, so mutex_ is free while the services run and the
// list may change meanwhile.
void CH3_BT4_GenericBTv4Controller::didEnterBackgroundNotification(const vplatform::Notification&) {
    for (const auto& service : connectedServices()) service->enteredBackground();
}
void CH3_BT4_GenericBTv4Controller::didEnterForegroundNotification(const vplatform::Notification&) {
    for (const auto& service : connectedServices()) service->enteredForeground();
}

Bytes CH3_BT4_GenericBTv4Controller::hexStringToBytes(const std::string& text) {
    return CH3_BT4_PeripheralService::hexStringToBytes(text);
}
bool CH3_BT4_GenericBTv4Controller::isContainStringContainString(std::string_view text,
                                                                 std::string_view part) {
    return CH3_BT4_Discovery::isContainStringContainString(text, part);
}

}  // namespace draviton
