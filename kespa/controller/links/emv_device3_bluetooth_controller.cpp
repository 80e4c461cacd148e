/*
 * Runs the Bluetooth side of a reader link over two transports, classic (BTv2) and Low Energy
 * (BTv4), turning scan, connect and disconnect requests into calls on a channel controller and
 * that channel's reports into delegate callbacks. Requests first pass a link-mode check and, for
 * Low Energy, a radio check; reports come back through the on... methods, which update the shared
 * state and the link mode before telling the delegate. An auto-select flag decides whether the
 * delegate hears transport-specific or merged BT callbacks. A Low Energy connect that fails is
 * retried from a main-queue timer until its retry count or time limit runs out.
 */
#include "kespa/controller/links/emv_device3_bluetooth_controller.h"

#include <exception>
#include <utility>

#include "kespa/channel/bluetooth/ch3_bt2_ead_session_controller.h"
#include "kespa/channel/bluetooth/ch3_bt4_generic_btv4_controller.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/controller/model/emv_device3_comm_mode_controller.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "platform/accessory/accessory.h"
#include "platform/accessory/accessory_protocols.h"
#include "platform/ble/ble_types.h"
#include "platform/ble/peripheral.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"

namespace draviton {

namespace {

constexpr const char* kBluetoothLogTag = "EmvDevice3_BluetoothController";
// Gap between an unclassified classic error and the disconnect it causes. A connect made inside
// this gap cancels that disconnect, see onBTv2Error.
constexpr double kClassicErrorDisconnectSeconds = 1.0;
constexpr float kListRefreshSeconds = 1.0f;
constexpr std::int32_t kScanMinimumRSSI = 0;

// Central states that refuse a Low Energy operation.
bool centralNotReady(std::int32_t state) {
    using vplatform::ble::ManagerState;
    switch (static_cast<ManagerState>(state)) {
        case ManagerState::Unknown:
        case ManagerState::Resetting:
        case ManagerState::Unauthorized:
        case ManagerState::PoweredOff:
            return true;
        // Any state not listed counts as ready, including a number that matches no enumerator.
        default:
            return false;
    }
}

// Resumes the search after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: an empty one matches at every position
// and the loop would not end.
void replaceEvery(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::mutex gSharedBluetoothControllerMutex;
// The pointer lives on the heap and is not destroyed at exit, so code that runs during shutdown
// can still reach it. Callers must hold gSharedBluetoothControllerMutex while they use the
// returned reference.
std::shared_ptr<EmvDevice3_BluetoothController>& gSharedBluetoothController() {
    static auto* made = new std::shared_ptr<EmvDevice3_BluetoothController>;
    return *made;
}

}  // namespace

// The keys written here are the ones connectBTConnectTimeout reads back, so a described device can
// be passed to it as a connect target. A null pointer gives an empty Value, and a peripheral
// without a name gets an empty string.
vplatform::Value EmvDevice3_describeBTDevice(const EmvDevice3_BTDevice& device) {
    if (const auto* accessory = std::get_if<std::shared_ptr<vplatform::accessory::Accessory>>(&device)) {
        if (!*accessory) return vplatform::Value();
        return vplatform::Value{
            {"type", "BTv2"}, {"name", (*accessory)->name()}, {"connectionID", (*accessory)->connectionID()}};
    }
    const auto& peripheral = std::get<std::shared_ptr<vplatform::ble::Peripheral>>(device);
    if (!peripheral) return vplatform::Value();
    return vplatform::Value{{"type", "BTv4"},
                            {"name", peripheral->name().value_or("")},
                            {"identifier", peripheral->identifier().UUIDString()}};
}

// Protocols for the classic half of an auto-select scan; scanBTv2ProtocolStringArrayScanTimeout
// takes its own list from the caller. The vector is not destroyed at exit, so the reference stays
// valid for the whole run.
const std::vector<std::string>& EmvDevice3_BluetoothController::genericClassicProtocols() {
    static const auto& protocols = *new std::vector<std::string>{
        vplatform::accessory::kProtocolKespaReader, "com.vendamo.accessory.btserial-a", "Bluetooth SPP",
        "com.vendamo.accessory.btserial-b"};
    return protocols;
}

// Creation happens under the lock, so two first callers get the same object. The two other
// sharedController calls run while the lock is held and must not lead back here, since the mutex
// is not recursive.
std::shared_ptr<EmvDevice3_BluetoothController> EmvDevice3_BluetoothController::sharedController() {
    std::lock_guard lock(gSharedBluetoothControllerMutex);
    if (!gSharedBluetoothController())
        gSharedBluetoothController() = std::make_shared<EmvDevice3_BluetoothController>(
            CH3_GenericChannelController::sharedController(),
            EmvDevice3_CommModeController::sharedController());
    return gSharedBluetoothController();
}

// Detaches the shared instance, so that the next sharedController call builds a new one. Other
// holders keep the old object alive, which is why its pending reconnect is cancelled here.
void EmvDevice3_BluetoothController::resetForTesting() {
    std::shared_ptr<EmvDevice3_BluetoothController> old;
    {
        std::lock_guard lock(gSharedBluetoothControllerMutex);
        // Swapping moves the last reference out of the locked block, so a destructor that runs
        // because of this reset does so after the mutex is released.
        old.swap(gSharedBluetoothController());
    }
    if (old) old->with([](Fields& f) { f.reconnect.cancel(); });
}

// A missing mode controller is replaced by a private one, so commMode_ can be used without a null
// test. The channel may stay null, so methods have to test channel_ before using it.
EmvDevice3_BluetoothController::EmvDevice3_BluetoothController(
    std::shared_ptr<CH3_GenericChannelController> channel,
    std::shared_ptr<EmvDevice3_CommModeController> commMode)
    : channel_(std::move(channel)),
      commMode_(commMode ? std::move(commMode) : std::make_shared<EmvDevice3_CommModeController>()) {}

// Held weakly: the controller does not keep its delegate alive.
void EmvDevice3_BluetoothController::setDelegate(
    std::weak_ptr<EmvDevice3_BluetoothControllerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

// Returns a strong reference, or null once the delegate is gone. Callers keep it in a local for
// the length of the callback, and the mutex is already released by then, so the delegate may call
// back into this controller.
std::shared_ptr<EmvDevice3_BluetoothControllerDelegate> EmvDevice3_BluetoothController::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

// ---- State ----------------------------------------------------------------------------------------------

bool EmvDevice3_BluetoothController::isUsingBTAutoSelectMode() const {
    return read([](const Fields& f) { return f.isUsingBTAutoSelectMode; });
}
bool EmvDevice3_BluetoothController::isMonitoringBTv2() const {
    return read([](const Fields& f) { return f.isMonitoringBTv2; });
}
bool EmvDevice3_BluetoothController::isMonitoringBTv4() const {
    return read([](const Fields& f) { return f.isMonitoringBTv4; });
}
bool EmvDevice3_BluetoothController::isConnectingBTv4Device() const {
    return read([](const Fields& f) { return f.isConnectingBTv4Device; });
}
bool EmvDevice3_BluetoothController::isRetryingConnectionBTv4() const {
    return read([](const Fields& f) { return f.isRetryingConnectionBTv4; });
}
std::int32_t EmvDevice3_BluetoothController::connectRetryCountBTv4() const {
    return read([](const Fields& f) { return f.connectRetryCountBTv4; });
}
std::int32_t EmvDevice3_BluetoothController::connectBTv4Timeout() const {
    return read([](const Fields& f) { return f.connectBTv4Timeout; });
}
std::shared_ptr<vplatform::ble::Peripheral> EmvDevice3_BluetoothController::connectingPeripheral() const {
    return read([](const Fields& f) { return f.tempConnectingPeripheral; });
}

void EmvDevice3_BluetoothController::setAutoSelect(bool on) {
    with([on](Fields& f) { f.isUsingBTAutoSelectMode = on; });
}

bool EmvDevice3_BluetoothController::anyConnected() const {
    return channel_ && (channel_->isConnectedBTv2Device() || channel_->isConnectedBTv4Device());
}

void EmvDevice3_BluetoothController::debug(const std::string& text) {
    if (auto d = delegate()) d->onBTControllerRequestPrintDebugLog(text);
}

// ---- Checks -----------------------------------------------------------------------------------------------

bool EmvDevice3_BluetoothController::isValidModeBT(std::string_view callFrom) {
    return commMode_->isValidMode_AutoSelectBT(callFrom);
}

// Run after the link's validity: a Low Energy call on the audio link is refused for the link, before a
// radio that is not ready could report a start failure, which sets the link mode to Unknown.
bool EmvDevice3_BluetoothController::passesLowEnergyCheck() {
    if (!channel_) return false;
    // Tested ahead of centralNotReady, which also counts a powered-off radio. Here it becomes a
    // request to switch Bluetooth on and leaves the link mode alone, whereas BTFailToStart would
    // set the mode to Unknown.
    if (channel_->isCBCentralManagerStatePoweredOff()) {
        if (auto d = delegate()) d->onBTControllerRequestEnableBluetoothInSettings();
        return false;
    }
    if (channel_->isBTv4Unsupported()) {
        triggerOnErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_BTv4NotSupported,
                                   "The platform does not support Bluetooth low energy.");
        return false;
    }
    // This type is not one of the fail-to-start errors, so reporting it does not reset the mode of
    // the link that is up.
    if (channel_->isConnectedBTv4Device()) {
        triggerOnErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_BTv4AlreadyConnected,
                                   "ErrorType_BTv4AlreadyConnected");
        return false;
    }
    if (centralNotReady(channel_->getCBCentralManagerState())) {
        triggerOnErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_BTFailToStart,
                                   "ErrorType_BTFailToStart: Bluetooth is not ready.");
        return false;
    }
    // A true result also means channel_ is not null; the Low Energy scan and connect methods rely
    // on that and use it without a test of their own.
    return true;
}

// Common exit for errors. A fail-to-start type sets the link mode to Unknown before the delegate
// is told, so a delegate that starts again from its callback finds the mode already reset.
void EmvDevice3_BluetoothController::triggerOnErrorErrorMessage(std::int32_t type, std::string message) {
    if (type == EmvDevice3_GlobalEnum_ErrorType_BTv2FailToStart ||
        type == EmvDevice3_GlobalEnum_ErrorType_BTv4FailToStart ||
        type == EmvDevice3_GlobalEnum_ErrorType_BTFailToStart)
        commMode_->setCommModeCommMode("triggerOnError:errorMessage:", EmvDevice3_CommMode_Unknown);
    // Auto-select hides which transport failed. For example, BTv4FailToStart with
    // "ErrorType_BTv4FailToStart: 01." reaches the delegate as BTFailToStart with
    // "ErrorType_BTFailToStart: 01.". Other types keep their number and only the text changes, as
    // with BTv4AlreadyConnected.
    if (isUsingBTAutoSelectMode()) {
        replaceEvery(message, "BTv2", "BT");
        replaceEvery(message, "BTv4", "BT");
        if (type == EmvDevice3_GlobalEnum_ErrorType_BTv2FailToStart ||
            type == EmvDevice3_GlobalEnum_ErrorType_BTv4FailToStart)
            type = EmvDevice3_GlobalEnum_ErrorType_BTFailToStart;
    }
    if (auto d = delegate()) d->onBTControllerReturnErrorErrorMessage(type, message);
}

// ---- Scans ------------------------------------------------------------------------------------------------

void EmvDevice3_BluetoothController::startBTScanScanTimeout(const Names& names, std::int32_t scanTimeout) {
    // Set before either scan starts, because the list and time-out handlers read this flag to
    // choose between merged and transport-specific callbacks.
    setAutoSelect(true);
    startClassicScan(names, genericClassicProtocols(), scanTimeout);
    // Support is tested here so that a platform without Low Energy still gets its classic scan and
    // no BTv4NotSupported error.
    if (channel_ && !channel_->isBTv4Unsupported()) startLowEnergyScan(names, scanTimeout);
}

void EmvDevice3_BluetoothController::scanBTv2ProtocolStringArrayScanTimeout(const Names& names,
                                                                            const Names& protocols,
                                                                            std::int32_t scanTimeout) {
    startClassicScan(names, protocols, scanTimeout);
}

void EmvDevice3_BluetoothController::startClassicScan(const Names& names, const Names& protocols,
                                                      std::int32_t scanTimeout) {
    if (!channel_ || !isValidModeBT("scanBTv2:protocolStringArray:scanTimeout:")) return;
    if (channel_->isConnectedBTv2Device()) {
        debug("*** Already connected a BTv2 device ***");
        return;
    }
    // Raised before the channel call, since onBTv2DeviceListRefresh drops a list that arrives
    // while this flag is down.
    with([](Fields& f) { f.isMonitoringBTv2 = true; });
    channel_->scanBTv2DeviceProtocolStringArrayPollingTimeout(names, protocols, scanTimeout);
}

// Turns auto-select off, so devices found by this scan reach the delegate through the BTv4
// callbacks and are not merged with classic ones.
void EmvDevice3_BluetoothController::scanBTv4ScanTimeout(const Names& names, std::int32_t scanTimeout) {
    setAutoSelect(false);
    startLowEnergyScan(names, scanTimeout);
}

void EmvDevice3_BluetoothController::startLowEnergyScan(const Names& names, std::int32_t scanTimeout) {
    if (!isValidModeBT("scanBTv4:scanTimeout:") || !passesLowEnergyCheck()) return;
    with([](Fields& f) { f.isMonitoringBTv4 = true; });
    channel_->scanBTv4DevicesScanTimeoutMinRSSIRefreshInterval(names, scanTimeout, kScanMinimumRSSI,
                                                               kListRefreshSeconds);
}

// Also switches auto-select on, which affects the callbacks that follow. The disconnect methods
// pass false, because a scan has to stop there whatever the link mode says.
void EmvDevice3_BluetoothController::stopBTScan(bool checkValidity) {
    setAutoSelect(true);
    stopScanBTv2(checkValidity);
    if (channel_ && !channel_->isBTv4Unsupported()) stopScanBTv4(checkValidity);
}

// The argument is ignored: a classic scan is stopped without a mode check, and only stopScanBTv4
// honours it.
void EmvDevice3_BluetoothController::stopScanBTv2(bool) {
    with([](Fields& f) { f.isMonitoringBTv2 = false; });
    if (channel_) channel_->stopScanBTv2();
}

void EmvDevice3_BluetoothController::stopScanBTv4(bool checkValidity) {
    if (checkValidity && !isValidModeBT("stopScanBTv4:")) return;
    with([](Fields& f) { f.isMonitoringBTv4 = false; });
    stopScanAndClearFoundPeripheralsBTv4();
}

// Clears the connecting flag as well as the scan flag, so code that still depends on
// isConnectingBTv4Device, such as triggerConnectTimeout, must run first. A pending reconnect timer
// is not cancelled here.
void EmvDevice3_BluetoothController::stopScanAndClearFoundPeripheralsBTv4() {
    with([](Fields& f) {
        f.isMonitoringBTv4 = false;
        f.isConnectingBTv4Device = false;
    });
    if (!channel_) return;
    channel_->stopScanBTv4();
    channel_->clearFoundPeripherals();
}

// ---- Device lists
// -------------------------------------------------------------------------------------------

void EmvDevice3_BluetoothController::onBTv2DeviceListRefresh(const CH3_AccessoryList& foundDevices) {
    // Drops refreshes that arrive after the scan was stopped or a classic device connected. An
    // empty list does pass, and in auto-select mode it replaces the stored one, so accessories
    // that have gone disappear from the merged list.
    if (!isMonitoringBTv2() || !channel_ || channel_->isConnectedBTv2Device()) return;
    if (!isUsingBTAutoSelectMode()) {
        if (auto d = delegate()) d->onBTControllerBTv2DeviceListRefresh(foundDevices);
        return;
    }
    merge(foundDevices, std::nullopt, std::nullopt);
}

void EmvDevice3_BluetoothController::onBTv4DeviceListRefreshWithDict(const CH3_BTv4DeviceList& devices) {
    // Unlike the classic handler, this one ignores an empty list, so the peripherals found last
    // stay in the merged list.
    if (!channel_ || channel_->isConnectedBTv4Device() || devices.foundPeripherals.empty()) return;
    if (!isUsingBTAutoSelectMode()) {
        if (auto d = delegate()) d->onBTControllerBTv4DeviceListRefresh(devices.foundPeripherals);
        return;
    }
    merge(std::nullopt, devices.foundPeripherals, std::nullopt);
}

// Signal strengths are used only for the merged list. Outside auto-select mode this report is
// dropped, and the delegate gets its list from onBTv4DeviceListRefreshWithDict.
void EmvDevice3_BluetoothController::onBTv4DeviceListRefreshRSSI(const CH3_PeripheralList& foundDevices,
                                                                 const std::vector<int>& rssi) {
    if (rssi.empty() || !channel_ || channel_->isConnectedBTv4Device() || foundDevices.empty() ||
        !isUsingBTAutoSelectMode())
        return;
    merge(std::nullopt, foundDevices, rssi);
}

// Each refresh brings one transport's list; nullopt for the other means "keep what was stored".
// Accessories come first: with 2 accessories and 3 peripherals the delegate gets five entries, and
// the peripherals start at index 2. The rssi argument is handed on as received and is not stored.
void EmvDevice3_BluetoothController::merge(const std::optional<CH3_AccessoryList>& classic,
                                           const std::optional<CH3_PeripheralList>& ble,
                                           const std::optional<std::vector<int>>& rssi) {
    EmvDevice3_BTDeviceList devices;
    // The lists are stored even when nothing is reported afterwards, so connectBTConnectTimeout
    // can look up an accessory in the latest one. The combined list is a local copy, which lets
    // the delegate be called outside this step.
    const bool scanning = with([&](Fields& f) {
        if (classic) f.btv2FoundDevices = *classic;
        if (ble) f.btv4FoundDevices = *ble;
        if (f.btv2FoundDevices)
            for (const auto& a : *f.btv2FoundDevices) devices.emplace_back(a);
        if (f.btv4FoundDevices)
            for (const auto& p : *f.btv4FoundDevices) devices.emplace_back(p);
        return f.isMonitoringBTv2 || f.isMonitoringBTv4;
    });
    if (!scanning || anyConnected()) return;
    if (auto d = delegate()) d->onBTControllerBTDeviceListRefreshRSSIs(devices, rssi);
}

// ---- Scan time-outs
// ----------------------------------------------------------------------------------------

void EmvDevice3_BluetoothController::onBTv2ScanTimeout() {
    with([](Fields& f) { f.isMonitoringBTv2 = false; });
    // The mode goes back to Unknown only when neither transport is connected, so that a scan
    // running out does not disturb a live link.
    if (!anyConnected()) commMode_->setCommModeCommMode("onBTv2ScanTimeout", EmvDevice3_CommMode_Unknown);
    // In auto-select mode the delegate is told once for both scans, by the Low Energy time-out.
    if (isUsingBTAutoSelectMode()) return;
    if (auto d = delegate()) d->onBTControllerBTv2ScanTimeout();
}

void EmvDevice3_BluetoothController::onBTv4ScanTimeout() {
    if (!anyConnected()) commMode_->setCommModeCommMode("onBTv4ScanTimeout", EmvDevice3_CommMode_Unknown);
    // Reading and clearing the flag in one step means a repeated time-out, or one that follows a
    // stop, finds it down and reports nothing.
    const bool wasMonitoring = with([](Fields& f) {
        const bool was = f.isMonitoringBTv4;
        f.isMonitoringBTv4 = false;
        return was;
    });
    if (!wasMonitoring || (channel_ && channel_->isConnectedBTv4Device())) return;
    auto d = delegate();
    if (!d) return;
    if (!isUsingBTAutoSelectMode()) {
        d->onBTControllerBTv4ScanTimeout();
    } else if (!anyConnected()) {
        d->onBTControllerBTScanTimeout();
    }
}

// ---- Connects
// ----------------------------------------------------------------------------------------------

void EmvDevice3_BluetoothController::connectBTConnectTimeout(const std::any& device, std::int32_t seconds) {
    // The type held in the any picks the route: text is a peripheral UUID, a peripheral or
    // accessory pointer connects directly, and an object Value is a device-list entry. The seconds
    // argument takes effect on the UUID routes only; a peripheral pointer gets
    // kDefaultConnectSeconds.
    setAutoSelect(true);
    if (anyConnected()) {
        triggerOnErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_BTAlreadyConnected,
                                   "Device has already been connected.");
        return;
    }
    try {
        using Accessory = vplatform::accessory::Accessory;
        using Peripheral = vplatform::ble::Peripheral;
        // The pointer form of any_cast gives null on a mismatch instead of throwing, so the types
        // can be tried in turn. It needs the exact stored type; a string literal put into an any
        // is held as const char*.
        if (std::any_cast<std::string>(&device) || std::any_cast<const char*>(&device)) {
            connectBTv4withUUIDConnectTimeout(device, seconds);
            return;
        }
        if (const auto* p = std::any_cast<std::shared_ptr<Peripheral>>(&device)) {
            connectBTv4(*p);
            return;
        }
        if (const auto* a = std::any_cast<std::shared_ptr<Accessory>>(&device)) {
            connectBTv2(*a);
            return;
        }
        if (const auto* descriptor = std::any_cast<vplatform::Value>(&device);
            descriptor && descriptor->is_object()) {
            // A device-list entry names its device: a peripheral by identifier, an accessory from the
            // latest classic list.
            if (descriptor->value("type", "") == "BTv4") {
                connectBTv4withUUIDConnectTimeout(descriptor->value("identifier", std::string()), seconds);
                return;
            }
            std::shared_ptr<Accessory> found;
            // An entry without a connectionID is looked up as 0. If no listed accessory matches,
            // found stays null and is still passed to connectBTv2.
            const auto id = descriptor->value("connectionID", std::uint64_t{0});
            read([&](const Fields& f) {
                if (!f.btv2FoundDevices) return 0;
                for (const auto& a : *f.btv2FoundDevices)
                    if (a && a->connectionID() == id) found = a;
                return 0;
            });
            connectBTv2(found);
            return;
        }
        connectBTv2(nullptr);
    } catch (const std::exception& ex) {
        vplatform::log(vplatform::LogLevel::Error, kBluetoothLogTag,
                       std::string("\u274CError at connectBT:connectTimeout: - exception: ") + ex.what());
    }
}

void EmvDevice3_BluetoothController::connectBTWithUUIDConnectTimeout(const std::any& identifier,
                                                                     std::int32_t seconds) {
    setAutoSelect(true);
    connectBTv4withUUIDConnectTimeout(identifier, seconds);
}

void EmvDevice3_BluetoothController::connectBTv2(
    const std::shared_ptr<vplatform::accessory::Accessory>& accessory) {
    if (!channel_ || !isValidModeBT("connectBTv2:")) return;
    if (channel_->isConnectedBTv2Device()) {
        debug("*** Already connected a BTv2 device ***");
        return;
    }
    // Numbers this connect so that onBTv2Error can tell a later link from the one that failed. It
    // is raised before the channel call, so an error reported during that call already sees the
    // new number.
    with([](Fields& f) { ++f.classicConnects; });
    channel_->connectBTv2(accessory);
}

void EmvDevice3_BluetoothController::connectBTv4(
    const std::shared_ptr<vplatform::ble::Peripheral>& peripheral) {
    with([](Fields& f) {
        f.startConnectionDate = vplatform::monotonicNow();
        f.connectPeripheralTimeout = kDefaultConnectSeconds;
    });
    connectBTv4ConnectTimeout(peripheral, kDefaultConnectSeconds);
}

void EmvDevice3_BluetoothController::connectBTv4ConnectTimeout(
    const std::shared_ptr<vplatform::ble::Peripheral>& peripheral, std::int32_t seconds) {
    // Both checks come before the busy mark, so a refused call leaves the connecting flag as it
    // was.
    if (!isValidModeBT("connectBTv4:connectTimeout:") || !passesLowEnergyCheck()) return;
    // The test and the mark are one step, so that of two racing connects exactly one proceeds.
    const bool busy = with([](Fields& f) {
        if (f.isConnectingBTv4Device) return true;
        f.isConnectingBTv4Device = true;
        return false;
    });
    if (busy) {
        triggerOnErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_IllegalStateException,
                                   "ErrorType_IllegalStateException: Can only connect one BT device.");
        return;
    }
    commMode_->setCommModeCommMode("connectBTv4:connectTimeout:", EmvDevice3_CommMode_BTv4);
    channel_->stopScanBTv4();
    channel_->clearFoundPeripherals();
    // Each new attempt starts with the full number of retries; reconnectBTv4 counts it down.
    with([](Fields& f) {
        f.connectRetryCountBTv4 = kConnectRetries;
        f.isMonitoringBTv4 = false;
        f.isRetryingConnectionBTv4 = false;
    });
    if (!peripheral) {
        // The mark set above has to be taken back, or every later connect would be refused as
        // busy. The error that follows also returns the link mode from BTv4 to Unknown.
        with([](Fields& f) { f.isConnectingBTv4Device = false; });
        triggerOnErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_BTv4FailToStart,
                                   "ErrorType_BTv4FailToStart: Peripheral is null.");
        return;
    }
    const std::int32_t timeout = std::max(seconds, kMinimumConnectSeconds);
    // Recorded before the channel is called, because a failure report relies on these values:
    // reconnectBTv4 takes the peripheral from here, and onBTv4DeviceDisconnected measures the time
    // limit from this start date.
    with([&](Fields& f) {
        f.startConnectionDate = vplatform::monotonicNow();
        f.connectPeripheralTimeout = timeout;
        f.connectBTv4Timeout = timeout;
        f.tempConnectingPeripheral = peripheral;
    });
    channel_->connectBTv4ConnectTimeoutCharacteristicNotFoundTimeout(peripheral, timeout,
                                                                     kCharacteristicNotFoundSeconds);
}

// Looks the peripheral up by UUID, then connects. The lookup has three results: none is a failure,
// a filled list connects to its first entry at once, and an empty list means the answer arrives
// later through onBTv4PeripheralRetrievedByUUID.
void EmvDevice3_BluetoothController::connectBTv4withUUIDConnectTimeout(const std::any& identifier,
                                                                       std::int32_t seconds) {
    if (!isValidModeBT("connectBTv4withUUID:connectTimeout:") || !passesLowEnergyCheck()) return;
    const auto* text = std::any_cast<std::string>(&identifier);
    const auto* chars = std::any_cast<const char*>(&identifier);
    if (!identifier.has_value() || (chars && !*chars)) {
        triggerOnErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                                   "ErrorType_InvalidInput: UUID is null.");
        return;
    }
    if (!text && !chars) {
        triggerOnErrorErrorMessage(
            EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
            "ErrorType_InvalidInput_InvalidDataFormat: UUID need to be NSString data type.");
        return;
    }
    const std::string uuid = text ? *text : std::string(*chars);
    if (uuid.empty()) {
        triggerOnErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                                   "ErrorType_InvalidInput: UUID is empty.");
        return;
    }
    const std::int32_t timeout = std::max(seconds, kMinimumConnectSeconds);
    // Stored ahead of the lookup because onBTv4PeripheralRetrievedByUUID receives only peripherals
    // and reads the time-out back from this field.
    with([timeout](Fields& f) { f.connectBTv4Timeout = timeout; });
    const auto found = channel_->retrievePeripheralsWithUUID(uuid);
    if (!found) {
        triggerOnErrorErrorMessage(
            EmvDevice3_GlobalEnum_ErrorType_BTv4FailToStart,
            "ErrorType_BTv4FailToStart: Do not found peripheral with UUID: '" + uuid + "'.");
        return;
    }
    if (found->empty()) {
        // Holds the connecting slot while the lookup is pending, so another connect is refused as
        // busy in the meantime.
        with([](Fields& f) { f.isConnectingBTv4Device = true; });
        return;
    }
    connectBTv4ConnectTimeout(found->front(), timeout);
}

void EmvDevice3_BluetoothController::onBTv4PeripheralRetrievedByUUID(const CH3_PeripheralList& peripherals) {
    // The pending lookup gives up its slot first; otherwise connectBTv4ConnectTimeout below would
    // take its own attempt for a second one and refuse it.
    with([](Fields& f) { f.isConnectingBTv4Device = false; });
    if (peripherals.empty()) {
        triggerOnErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_BTv4FailToStart,
                                   "ErrorType_BTv4FailToStart: Do not found peripheral. Error 01.");
        return;
    }
    connectBTv4ConnectTimeout(peripherals.front(), connectBTv4Timeout());
}

// ---- Low Energy link reports
// ---------------------------------------------------------------------------------

void EmvDevice3_BluetoothController::onBTv4DeviceConnected() {
    commMode_->setCommModeCommMode("onBTv4DeviceConnected", EmvDevice3_CommMode_BTv4);
    // With the connecting flag down, a later drop counts as the loss of a working link:
    // onBTv4DeviceDisconnected retries only while that flag is set, even if retries are left.
    with([](Fields& f) {
        f.isConnectingBTv4Device = false;
        f.isRetryingConnectionBTv4 = false;
        // A reconnection still pending would report this connection a second time.
        f.reconnect.cancel();
    });
    if (!channel_) return;
    channel_->clearFoundPeripherals();
    auto d = delegate();
    if (!d) return;
    if (isUsingBTAutoSelectMode()) {
        d->onBTControllerBTConnected(std::any(channel_->getConnectedPeripheral()));
    } else {
        d->onBTControllerBTv4Connected();
    }
}

void EmvDevice3_BluetoothController::onBTv4WillRestoreState() {
    if (channel_ && channel_->isConnectedBTv4Device())
        commMode_->setCommModeCommMode("onBTv4WillRestoreState:", EmvDevice3_CommMode_BTv4);
}

// A drop during an attempt is not yet a disconnect for the delegate. Take a limit of 10 seconds
// with retries left: a drop after 4 seconds schedules another try, and one after 12 seconds ends
// the attempt as a time-out. With no retries left, or no attempt running, the drop is reported and
// the mode becomes Unknown.
void EmvDevice3_BluetoothController::onBTv4DeviceDisconnected() {
    struct Outcome {
        bool retry = false;
        bool timedOut = false;
    };
    const Outcome outcome = read([](const Fields& f) {
        Outcome o;
        if (f.connectRetryCountBTv4 <= 0 || !f.isConnectingBTv4Device) return o;
        o.retry = true;
        // Without a start date the attempt cannot time out here. The comparison is strict, so a
        // drop exactly at the limit is still retried.
        o.timedOut = f.startConnectionDate && vplatform::monotonicNow() - *f.startConnectionDate >
                                                  vplatform::secondsToDuration(f.connectPeripheralTimeout);
        return o;
    });
    if (outcome.retry && outcome.timedOut) {
        // Must come before the two resets, which clear the connecting flag; triggerConnectTimeout
        // reports only while that flag is set.
        triggerConnectTimeout();
        resetConnectingFlagAndSelectorBTv4();
        stopScanAndClearFoundPeripheralsBTv4();
        disconnectBT4_BTController();
        return;
    }
    if (outcome.retry) {
        scheduleReconnect();
        return;
    }
    commMode_->setCommModeCommMode("onBTv4DeviceDisconnected", EmvDevice3_CommMode_Unknown);
    auto d = delegate();
    if (!d) return;
    if (isUsingBTAutoSelectMode()) {
        d->onBTControllerBTDisconnected();
    } else {
        d->onBTControllerBTv4Disconnected();
    }
}

void EmvDevice3_BluetoothController::scheduleReconnect() {
    // The timer holds the controller weakly, so a pending retry does not keep it alive and does
    // nothing once it is gone.
    std::weak_ptr<EmvDevice3_BluetoothController> weak = weak_from_this();
    auto handle = vplatform::MainQueue::shared()->postAfter(
        vplatform::secondsToDuration(kReconnectDelaySeconds), [weak] {
            if (auto self = weak.lock()) self->reconnectBTv4();
        });
    // Cancelling the earlier timer leaves at most one reconnect pending, even if a disconnect and
    // an error are both reported for the same failure.
    with([&](Fields& f) {
        f.reconnect.cancel();
        f.reconnect = std::move(handle);
    });
}

void EmvDevice3_BluetoothController::reconnectBTv4() {
    with([](Fields& f) { f.reconnect.cancel(); });
    if (!channel_) return;
    if (channel_->isConnectedBTv4Device()) {
        if (auto d = delegate()) d->onBTControllerBTConnected(std::any(channel_->getConnectedPeripheral()));
        return;
    }
    // Uses up one retry. Starting from 2, the first call leaves 1 and keeps the peripheral; the
    // second leaves 0 and drops the stored pointer, while the local copy still serves that last
    // try. The next failure then finds no retries and is final.
    const auto peripheral = with([](Fields& f) {
        --f.connectRetryCountBTv4;
        f.isRetryingConnectionBTv4 = true;
        auto p = f.tempConnectingPeripheral;
        if (f.connectRetryCountBTv4 <= 0) f.tempConnectingPeripheral.reset();
        return p;
    });
    if (!peripheral) return;
    // A retry has its own time-outs but leaves startConnectionDate alone, so the limit tested in
    // onBTv4DeviceDisconnected covers the whole series and not each try.
    channel_->connectBTv4ConnectTimeoutCharacteristicNotFoundTimeout(peripheral, kReconnectConnectSeconds,
                                                                     kReconnectCharacteristicNotFoundSeconds);
}

void EmvDevice3_BluetoothController::triggerConnectTimeout() {
    if (!isConnectingBTv4Device()) return;
    if (auto d = delegate()) d->onBTControllerBTv4ConnectTimeout();
}

// Cancels the timer together with the flags, so no retry can fire for an attempt that has been
// given up. The retry count and the stored peripheral are left as they are.
void EmvDevice3_BluetoothController::resetConnectingFlagAndSelectorBTv4() {
    with([](Fields& f) {
        f.reconnect.cancel();
        f.isConnectingBTv4Device = false;
        f.isRetryingConnectionBTv4 = false;
        f.isMonitoringBTv4 = false;
    });
}

// With the count at 0, the next failure or drop is handled as final, since both handlers retry
// only above 0.
void EmvDevice3_BluetoothController::clearConnectRetries() {
    with([](Fields& f) { f.connectRetryCountBTv4 = 0; });
}

void EmvDevice3_BluetoothController::endAttempt() {
    resetConnectingFlagAndSelectorBTv4();
    stopScanAndClearFoundPeripheralsBTv4();
}

// Sorts channel errors into those worth another try, those that end the attempt with a report, and
// those that end it silently. Codes not listed are ignored and leave the attempt running.
void EmvDevice3_BluetoothController::onBTv4ErrorErrorMessage(std::int32_t code, const std::string& message) {
    const bool attemptsLeft = connectRetryCountBTv4() > 0;
    switch (code) {
        case BTv4Error_FailToConnect_PeripheralFilterNotPass:
        case BTv4Error_FailToConnect_SystemError:
            if (attemptsLeft) {
                scheduleReconnect();
                return;
            }
            // Ended before the error is reported, so that a delegate that connects again from its
            // callback is not refused as busy.
            endAttempt();
            if (code == BTv4Error_FailToConnect_PeripheralFilterNotPass) {
                triggerOnErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_BTv4FailToStart,
                                           "Failed to connect (FIL1).");
            } else if (message.empty()) {
                triggerOnErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_BTv4FailToStart,
                                           "Failed to connect (SYS1).");
            } else {
                triggerOnErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_BTv4FailToStart,
                                           "Failed to connect (SYS1). Error: " + message);
            }
            return;
        case BTv4Error_FailToConnect_ConnectPeripheralTimeout:
        case BTv4Error_FailToConnect_CharacteristicsNotFound:
            // Reported first, while the connecting flag is still up; after endAttempt the call
            // would do nothing.
            triggerConnectTimeout();
            endAttempt();
            disconnectBT4_BTController();
            return;
        case BTv4Error_FailToConnect_PeripheralAlreadyConnected:
            endAttempt();
            triggerOnErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_BTv4FailToStart,
                                       "ErrorType_BTv4FailToStart: 01.");
            return;
        case BTv4Error_FailToConnect_OnlyAllowConnectOneBleDevice:
            endAttempt();
            return;
        case BTv4Error_FailToConnect_NotTheClassOfCBPeripheral:
            endAttempt();
            triggerOnErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_BTv4FailToStart,
                                       "ErrorType_BTv4FailToStart: NotTheClassOfCBPeripheral.");
            return;
        case BTv4Error_ReceiveDataError_NotValidPeripheralService:
            endAttempt();
            disconnectBT4_BTController();
            return;
        default:
            return;
    }
}

// ---- Classic link reports
// -----------------------------------------------------------------------------------

void EmvDevice3_BluetoothController::onBTv2DeviceConnected() {
    commMode_->setCommModeCommMode("onBTv2DeviceConnected", EmvDevice3_CommMode_BTv2);
    auto d = delegate();
    if (!d) return;
    if (isUsingBTAutoSelectMode()) {
        d->onBTControllerBTConnected(std::any(channel_ ? channel_->getConnectedEAAccessory() : nullptr));
    } else {
        d->onBTControllerBTv2Connected();
    }
}

void EmvDevice3_BluetoothController::onBTv2DeviceDisconnected() {
    if (auto d = delegate()) d->onBTControllerBTv2Disconnected();
}

// The two codes tested first are start failures and are reported at once. Any other code is taken
// as trouble on the link and leads to a delayed disconnect.
void EmvDevice3_BluetoothController::onBTv2Error(std::int32_t code) {
    if (code == CH3_BT2_Error_SessionNotOpened) {
        triggerOnErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_BTv2FailToStart,
                                   "ErrorType_BTv2FailToStart: Failed to open session.");
        return;
    }
    if (code == CH3_BT2_Error_AccessoryNotConnected) {
        triggerOnErrorErrorMessage(
            EmvDevice3_GlobalEnum_ErrorType_BTv2FailToStart,
            "ErrorType_BTv2FailToStart: Device has not yet been connected in iOS Settings.");
        return;
    }
    std::weak_ptr<EmvDevice3_BluetoothController> weak = weak_from_this();
    // Remembers which connect failed. If the error belongs to connect 3 and connect 4 starts
    // within the one-second delay, the timer compares 4 with 3 and leaves the new link alone.
    const std::uint64_t link = read([](const Fields& f) { return f.classicConnects; });
    vplatform::MainQueue::shared()->postAfter(
        vplatform::secondsToDuration(kClassicErrorDisconnectSeconds), [weak, link] {
            auto self = weak.lock();
            // A link connected since is not the one that failed.
            if (!self || self->read([](const Fields& f) { return f.classicConnects; }) != link) return;
            self->disconnectBTv2();
        });
}

// ---- Disconnects ------------------------------------------------------------------------------------------

bool EmvDevice3_BluetoothController::disconnectBT4_BTController() {
    stopBTScan(false);
    // Zero retries make the drop that follows count as final, so onBTv4DeviceDisconnected reports
    // it instead of reconnecting. With the stored peripheral gone, a reconnect timer still pending
    // has nothing to connect to.
    with([](Fields& f) {
        f.isConnectingBTv4Device = false;
        f.connectRetryCountBTv4 = 0;
        f.tempConnectingPeripheral.reset();
    });
    if (!channel_) return false;
    if (!commMode_->isBTv4Mode() && !channel_->isConnectingPeripheral() && !channel_->isConnectedBTv4Device())
        return false;
    resetConnectingFlagAndSelectorBTv4();
    channel_->stopScanBTv4();
    channel_->disconnectBT4_CH();
    return true;
}

void EmvDevice3_BluetoothController::disconnectBTv2() {
    if (!channel_ || !commMode_->isValidMode_AutoSelectBT("disconnectBTv2")) return;
    stopBTScan(false);
    // Read before the session is closed and reset, because the question is whether there was a
    // link to lose. Without one, the delegate gets no disconnect report.
    const bool wasConnected = channel_->isConnectedBTv2Device();
    channel_->closeBTv2SessionAndReset();
    with([](Fields& f) { f.isMonitoringBTv2 = false; });
    commMode_->setCommModeCommMode("disconnectBTv2", EmvDevice3_CommMode_Unknown);
    if (wasConnected) reportBTDisconnected(true);
}

void EmvDevice3_BluetoothController::reportBTDisconnected(bool classic) {
    auto d = delegate();
    if (!d) return;
    if (isUsingBTAutoSelectMode()) {
        d->onBTControllerBTDisconnected();
    } else if (classic) {
        d->onBTControllerBTv2Disconnected();
    } else {
        d->onBTControllerBTv4Disconnected();
    }
}

void EmvDevice3_BluetoothController::disconnectBTAll_BTController() {
    // Set before the links are closed, so the delegate hears of them through the common BT
    // callback. Only a transport that is connected at this point is disconnected.
    setAutoSelect(true);
    if (!channel_) return;
    if (channel_->isConnectedBTv2Device()) disconnectBTv2();
    if (channel_->isConnectedBTv4Device()) disconnectBT4_BTController();
}

}  // namespace draviton
