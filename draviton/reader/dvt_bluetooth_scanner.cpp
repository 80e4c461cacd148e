/*
 * Finds card readers over two routes at once: classic accessories, read from the connected list
 * and then from connect notifications, and Bluetooth LE peripherals reported by the central
 * manager. Both routes meet in callDeviceDiscovered, which tells a weakly held delegate. A scan
 * starts only while the central is powered on, so a caller waits for scannerReady before asking
 * for one. isScanning_ marks a running scan, which lasts until stopScanning is called directly or
 * by the optional time-out.
 */
#include "draviton/reader/dvt_bluetooth_scanner.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "draviton/common/dvt_logger.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/runtime/main_queue.h"

namespace draviton {

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::shared_ptr<DVTBluetoothScanner> DVTBluetoothScanner::initWithTimeoutInterval(
    std::optional<Interval> interval) {
    std::shared_ptr<DVTBluetoothScanner> scanner(new DVTBluetoothScanner());
    scanner->timeoutInterval_ = interval;
    // Created after the scanner is in its shared_ptr, since the central takes that pointer as its
    // delegate. The option keeps the system from showing its alert when Bluetooth is off.
    scanner->central_ = vplatform::ble::CentralManager::initWithDelegateQueueOptions(
        scanner, vplatform::MainQueue::shared(),
        vplatform::Value{{"CBCentralManagerOptionShowPowerAlertKey", false}});
    return scanner;
}

// Leaves the given central's delegate as it is, so state changes and discoveries reach this
// scanner only if the caller routes them here.
std::shared_ptr<DVTBluetoothScanner> DVTBluetoothScanner::initWithManagerTimeoutInterval(
    std::shared_ptr<vplatform::ble::CentralManager> central, std::optional<Interval> interval) {
    std::shared_ptr<DVTBluetoothScanner> scanner(new DVTBluetoothScanner());
    scanner->timeoutInterval_ = interval;
    scanner->central_ = std::move(central);
    return scanner;
}

DVTBluetoothScanner::~DVTBluetoothScanner() {
    // A scanner dropped mid-scan still gives its registration back: the manager counts them.
    if (isScanning_) {
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().unregisterForLocalNotifications();
        if (central_) central_->stopScan();
    }
    cancelTimeout();
}

// Only the first protocol string decides, by a case-insensitive substring match; an accessory with
// no protocols is refused.
bool DVTBluetoothScanner::checkForValidBTDevice(const vplatform::accessory::Accessory& accessory) {
    const auto& protocols = accessory.protocolStrings();
    if (protocols.empty()) return false;
    const std::string first = lowered(protocols.front());
    return first.find(lowered(kOrvikShuttleProtocol)) != std::string::npos ||
           first.find(lowered(kOrvikAnvilProtocol)) != std::string::npos;
}

void DVTBluetoothScanner::scanForBTCardReaders() {
    // A repeated call only restarts the time-out; accessories already connected are not reported
    // again.
    if (isScanning_) {
        startTimeout();
        return;
    }
    if (!central_ || central_->state() != vplatform::ble::ManagerState::PoweredOn) return;
    // Set before the connected accessories are reported, because stopScanning called from inside
    // deviceDiscovered would otherwise return without effect.
    isScanning_ = true;
    dvtLog({"-[DVTBluetoothScanner scanForBTCardReaders]", " - Starting Scan"});

    auto& accessories = vplatform::accessory::AccessoryManager::sharedAccessoryManager();
    for (const auto& accessory : accessories.connectedAccessories()) {
        if (accessory && checkForValidBTDevice(*accessory)) callDeviceDiscovered(accessory);
        if (!isScanning_) return;  // the delegate stopped the scan on that report
    }

    std::weak_ptr<DVTBluetoothScanner> weak = weak_from_this();
    // The callbacks hold the scanner weakly: the observers are its own members, and a strong
    // pointer would keep it alive through itself.
    connectObserver_ = vplatform::ScopedObserver(vplatform::accessory::EAAccessoryDidConnectNotification,
                                                 nullptr, [weak](const vplatform::Notification& note) {
                                                     if (auto self = weak.lock())
                                                         self->accessoryDidConnect(note);
                                                 });
    disconnectObserver_ =
        vplatform::ScopedObserver(vplatform::accessory::EAAccessoryDidDisconnectNotification, nullptr,
                                  [weak](const vplatform::Notification& note) {
                                      if (auto self = weak.lock()) self->accessoryDidDisconnect(note);
                                  });
    // Comes after both observers are in place, so that no notification it enables goes unheard.
    accessories.registerForLocalNotifications();
    central_->scanForPeripheralsWithServicesOptions(
        std::vector<vplatform::ble::Uuid>{vplatform::ble::Uuid::UUIDWithString(kKespaUuid)});
    startTimeout();
}

void DVTBluetoothScanner::stopScanning() {
    // Makes a second stop harmless: the registration is counted, and giving it back twice would
    // upset the count.
    if (!isScanning_) return;
    isScanning_ = false;
    cancelTimeout();
    vplatform::accessory::AccessoryManager::sharedAccessoryManager().unregisterForLocalNotifications();
    connectObserver_.reset();
    disconnectObserver_.reset();
    dvtLog({"-[DVTBluetoothScanner stopScanning]", " - Stopping Scan"});
    if (central_) central_->stopScan();
}

void DVTBluetoothScanner::startTimeout() {
    // Without an interval the scan runs until stopScanning is called.
    if (!timeoutInterval_) return;
    cancelTimeout();
    std::weak_ptr<DVTBluetoothScanner> weak = weak_from_this();
    auto timer = vplatform::MainQueue::shared()->scheduleTimer(
        std::chrono::duration_cast<vplatform::Duration>(*timeoutInterval_), false,
        [weak](vplatform::Timer& fired) {
            auto self = weak.lock();
            // Ignores a timer that has been replaced. If timer A was followed by B, timeout_ holds
            // B, so a late A does not match and cannot end the extended scan.
            if (!self || self->timeout_.lock().get() != &fired) return;
            self->scannerDidTimeOut();
        });
    timeout_ = timer;
}

void DVTBluetoothScanner::cancelTimeout() {
    if (auto timer = timeout_.lock()) timer->invalidate();
    timeout_.reset();
}

// The delegate gets no call of its own for a time-out.
void DVTBluetoothScanner::scannerDidTimeOut() { stopScanning(); }

void DVTBluetoothScanner::accessoryDidConnect(const vplatform::Notification& notification) {
    auto accessory =
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().accessoryFromNotification(
            notification);
    if (accessory && checkForValidBTDevice(*accessory)) callDeviceDiscovered(accessory);
}

// Heard only during a scan, since stopScanning drops the observer. Peripherals found over LE have
// no matching removal report.
void DVTBluetoothScanner::accessoryDidDisconnect(const vplatform::Notification& notification) {
    auto accessory =
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().accessoryFromNotification(
            notification);
    if (!accessory || !checkForValidBTDevice(*accessory)) return;
    auto delegate = delegate_.lock();
    if (delegate && delegate->respondsTo(DVTBluetoothScannerDelegate::kDeviceRemoved)) {
        delegate->deviceRemoved(DVTBluetoothDevice(accessory));
    }
}

void DVTBluetoothScanner::centralManagerDidUpdateState(vplatform::ble::CentralManager& central) {
    if (central.state() != vplatform::ble::ManagerState::PoweredOn) {
        isReady_ = false;  // a running scan is left as it is
        return;
    }
    // Readiness is announced on each update that finds the central powered on, so scannerReady can
    // come more than once; it does not start a scan.
    isReady_ = true;
    auto delegate = delegate_.lock();
    if (delegate && delegate->respondsTo(DVTBluetoothScannerDelegate::kScannerReady))
        delegate->scannerReady();
}

void DVTBluetoothScanner::centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(
    vplatform::ble::CentralManager&, const std::shared_ptr<vplatform::ble::Peripheral>& peripheral,
    const vplatform::ble::AdvertisementData&, int) {
    // Needs no protocol check, as the scan already asked for a single service UUID.
    if (peripheral) callDeviceDiscovered(peripheral);
}

// Keeps no record of what was reported, so a reader that reconnects during a scan is announced
// again.
void DVTBluetoothScanner::callDeviceDiscovered(const DVTBluetoothDevice& device) {
    auto delegate = delegate_.lock();
    if (delegate && delegate->respondsTo(DVTBluetoothScannerDelegate::kDeviceDiscovered)) {
        delegate->deviceDiscovered(device);
    }
}

}  // namespace draviton
