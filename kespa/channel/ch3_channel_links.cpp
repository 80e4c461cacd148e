/*
 * Implements the classic and BLE link ports of a channel controller on top of process-wide
 * Bluetooth objects. Commands go down from a port to a shared instance that is fetched anew for
 * the call, or to a static function where no instance is needed. BLE events come back up through a
 * relay, which passes them to the channel controller while it lives and drops them afterwards. The
 * only state kept here is the BLE port's current relay and the mutex around it; the classic port
 * hands its delegate straight to the link.
 */
#include "kespa/channel/ch3_channel_links.h"

#include <mutex>

#include "kespa/channel/bluetooth/ch3_bt4_discovery.h"
#include "kespa/channel/bluetooth/ch3_bt4_generic_btv4_controller.h"
#include "kespa/channel/bluetooth/ch3_bt4_peripheral_service.h"
#include "kespa/channel/ch3_generic_channel_controller.h"

namespace draviton {

namespace {

// Has no members of its own, so several of these ports can exist side by side and all act on the
// shared classic controller.
class DefaultBTv2Link final : public CH3_BTv2Link {
  public:
    void setDelegate(std::weak_ptr<CH3_BT2_GenericBTv2ControllerDelegate> delegate) override {
        link()->setDelegate(std::move(delegate));
    }
    void setObjBBProjectCode(std::int32_t code) override { link()->setObjBBProjectCode(code); }
    bool isConnectedBTv2Device() const override { return link()->isConnectedBTv2Device(); }
    bool isConnectedBTv2DeviceWithProtocolOfKespa() const override {
        return link()->isConnectedBTv2DeviceWithProtocolOfKespa();
    }
    void sendBTv2DataMaxSendDataBlockSize(const vplatform::Bytes& data, std::int32_t blockSize) override {
        link()->sendBTv2DataMaxSendDataBlockSize(data, blockSize);
    }
    void scanBTv2DeviceProtocolStringArrayPollingTimeout(
        const std::optional<std::vector<std::string>>& names,
        const std::optional<std::vector<std::string>>& protocols, std::int32_t pollingTimeout) override {
        // Both lists go on as optionals, so the classic link can still tell a missing list from an
        // empty one; the BLE scan further down doesn't keep that difference.
        link()->scanBTv2DeviceProtocolStringArrayPollingTimeout(names, protocols, pollingTimeout);
    }
    void stopScanBTv2() override { link()->stopScanBTv2(); }
    void connectBTv2Device(const std::shared_ptr<vplatform::accessory::Accessory>& accessory) override {
        link()->connectBTv2Device(accessory);
    }
    void closeBTv2SessionAndReset() override { link()->closeBTv2SessionAndReset(); }
    std::shared_ptr<vplatform::accessory::Accessory> getConnectedEAAccessory() const override {
        return link()->getConnectedEAAccessory();
    }
    // Calls the static function directly, because going through link() would first fetch the
    // shared instance just to release it.
    void releaseSharedController() override { CH3_BT2_GenericBTv2Controller::releaseSharedController(); }

  private:
    // The returned shared_ptr keeps the instance alive until the forwarded call ends, even if
    // another thread releases the shared controller meanwhile. Nothing is cached, so two calls in
    // a row may reach different instances if a release falls between them.
    static std::shared_ptr<CH3_BT2_GenericBTv2Controller> link() {
        return CH3_BT2_GenericBTv2Controller::sharedInstance();
    }
};

// Hands the BLE link's reports to the channel controller; the link holds it weakly, the port owns it.
class BTv4Relay final : public CH3_BT4_GenericBTv4ControllerDelegate {
  public:
    explicit BTv4Relay(std::weak_ptr<CH3_GenericChannelController> controller)
        : controller_(std::move(controller)) {}

    // Tells whether this relay already reports to the given controller, by comparing ownership
    // without locking either pointer: two weak pointers share an owner when neither orders before
    // the other. The expired() test comes first because two empty pointers also compare as equal,
    // and a dead controller must not count as served.
    bool serves(const std::weak_ptr<CH3_GenericChannelController>& controller) const {
        return !controller.expired() && !controller.owner_before(controller_) &&
               !controller_.owner_before(controller);
    }

    void onBTv4ScanTimeoutRSSI(const CH3_PeripheralList& found, const std::vector<int>& rssi) override {
        // lock() holds the controller for the length of the call, so it can't be destroyed halfway
        // through a report; if it is already gone, the result is null and the event is dropped.
        // The other callbacks follow the same pattern.
        if (auto c = controller_.lock()) c->onBTv4ScanTimeoutRSSI(found, rssi);
    }
    void onBTv4DeviceConnected() override {
        if (auto c = controller_.lock()) c->onBTv4DeviceConnected();
    }
    void onBTv4DeviceDisconnectedWithDict(const std::optional<vplatform::Value>& info) override {
        if (auto c = controller_.lock()) c->onBTv4DeviceDisconnectedWithDict(info);
    }
    void onBTv4DeviceDisconnected(const vplatform::ble::Uuid& identifier) override {
        if (auto c = controller_.lock()) c->onBTv4DeviceDisconnected(identifier);
    }
    void onBTv4DataReceived(const vplatform::Bytes& data) override {
        if (auto c = controller_.lock()) c->onBTv4DataReceived(data);
    }
    void onBTv4RawDataReceived(const vplatform::Bytes& data) override {
        if (auto c = controller_.lock()) c->onBTv4RawDataReceived(data);
    }
    void onBTv4ErrorErrorMessage(std::int32_t code, const std::string& message) override {
        if (auto c = controller_.lock()) c->onBTv4ErrorErrorMessage(code, message);
    }
    void onBTv4DeviceListRefreshWithDict(const CH3_BTv4DeviceList& devices) override {
        if (auto c = controller_.lock()) c->onBTv4DeviceListRefreshWithDict(devices);
    }
    void onBTv4DeviceListRefreshFoundDevicesRSSI(const std::shared_ptr<vplatform::ble::Peripheral>& connected,
                                                 const CH3_PeripheralList& found,
                                                 const std::vector<int>& rssi) override {
        if (auto c = controller_.lock()) c->onBTv4DeviceListRefreshFoundDevicesRSSI(connected, found, rssi);
    }
    void onBTv4ReceivedRSSI(std::int32_t rssi) override {
        if (auto c = controller_.lock()) c->onBTv4ReceivedRSSI(rssi);
    }
    void onBTv4DidWriteValue() override {
        if (auto c = controller_.lock()) c->onBTv4DidWriteValue();
    }
    void onBTv4DidUpdateState(std::int32_t state) override {
        if (auto c = controller_.lock()) c->onBTv4DidUpdateState(state);
    }
    void onBTv4WillRestoreState(const vplatform::Value& state) override {
        if (auto c = controller_.lock()) c->onBTv4WillRestoreState(state);
    }
    void onBTv4PeripheralRetrievedByUUID(const CH3_PeripheralList& peripherals) override {
        if (auto c = controller_.lock()) c->onBTv4PeripheralRetrievedByUUID(peripherals);
    }

  private:
    // Weak because the channel controller is given its port as a shared_ptr and the port owns this
    // relay: a strong pointer here could close a ring that keeps all three alive.
    std::weak_ptr<CH3_GenericChannelController> controller_;
};

// Unlike the classic port, this one owns something: its relay. When the port is destroyed the
// relay goes with it, the link's weak pointer expires, and reports to the controller end.
class DefaultBTv4Link final : public CH3_BTv4Link {
  public:
    // The channel sets its delegate again whenever it refreshes its settings, as the link's events come
    // in on the radio's threads: the relay the link holds weakly must stay alive until the link holds
    // the next one, or an event in between (the loss of the link) is dropped.
    void setDelegate(std::weak_ptr<CH3_GenericChannelController> controller) override {
        // Fetched outside the lock: a first fetch sets the discovery up under its own lock, which is
        // held while the discovery reports, and a report may lead here.
        const auto shared = link();
        // Held to the end, so that two concurrent calls can't leave relay_ holding one relay while
        // the link points at the other, which would then expire.
        std::lock_guard lock(mutex_);
        // A refresh with the controller already served ends here, leaving the current relay in
        // place.
        if (relay_ && relay_->serves(controller)) return;
        std::shared_ptr<BTv4Relay> relay;
        // An empty or expired controller leaves the new relay null, so the link gets an empty
        // delegate and the previous relay is let go below.
        if (!controller.expired()) relay = std::make_shared<BTv4Relay>(std::move(controller));
        shared->setDelegate(relay);
        // The old relay moves into the local variable and is released on return. For example, when
        // controller B replaces A, A's relay is still owned by relay_ while the link is given B's,
        // and is dropped only after this swap.
        relay_.swap(relay);
    }
    void setBTv4ObjBBProjectCode(std::int32_t code) override { link()->setBTv4ObjBBProjectCode(code); }
    bool isConnectedBTv4Device() const override { return link()->isConnectedBTv4Device(); }
    void sendBTv4DataWithDict(const vplatform::Value& dict) override { link()->sendBTv4DataWithDict(dict); }
    void scanBTv4ScanTimeoutMinRSSIRefreshInterval(const std::optional<std::vector<std::string>>& names,
                                                   std::int32_t scanTimeout, std::int32_t minRSSI,
                                                   float refreshInterval) override {
        // A missing name list becomes an empty one here, so the link sees no difference between
        // the two.
        link()->scanBTv4ScanTimeoutMinRSSIRefreshInterval(names.value_or(std::vector<std::string>{}),
                                                          scanTimeout, minRSSI, refreshInterval);
    }
    void stopScanBTv4() override { link()->stopScanBTv4(); }
    void connectBTv4(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral) override {
        link()->connectBTv4(peripheral);
    }
    void connectBTv4ConnectTimeoutCharacteristicNotFoundTimeout(
        const std::shared_ptr<vplatform::ble::Peripheral>& peripheral, std::int32_t connectTimeout,
        std::int32_t characteristicNotFoundTimeout) override {
        link()->connectBTv4ConnectTimeoutCharacteristicNotFoundTimeout(peripheral, connectTimeout,
                                                                       characteristicNotFoundTimeout);
    }
    void disconnectBT4_BT4() override { link()->disconnectBT4_BT4(); }
    bool isFoundCharacteristic_SendDataWithoutResponse() const override {
        return link()->isFoundCharacteristic_SendDataWithoutResponse();
    }
    void clearFoundPeripherals() override { link()->clearFoundPeripherals(); }
    bool isConnectingPeripheral() const override { return link()->isConnectingPeripheral(); }
    void readRssiOfConnectedDevice() override { link()->readRssiOfConnectedDevice(); }
    bool isBluetoothEnabled() const override { return link()->isBluetoothEnabled(); }
    bool isBTv4Unsupported() const override { return link()->isBTv4Unsupported(); }
    bool isCBCentralManagerStatePoweredOff() const override {
        return link()->isCBCentralManagerStatePoweredOff();
    }
    std::int32_t getCBCentralManagerState() const override {
        // The state is read from the discovery object and not from link(), which the neighbouring
        // queries use.
        return CH3_BT4_Discovery::sharedInstance()->getCBCentralManagerState();
    }
    std::shared_ptr<vplatform::ble::Peripheral> getConnectedPeripheral() const override {
        return link()->getConnectedPeripheral();
    }
    std::string convertPeripheralUUIDToNSString(
        const std::shared_ptr<vplatform::ble::Peripheral>& peripheral) const override {
        // A static conversion that needs no shared instance, so none is fetched for it.
        return CH3_BT4_GenericBTv4Controller::convertPeripheralUUIDToNSString(peripheral);
    }
    std::optional<CH3_PeripheralList> retrievePeripheralsWithUUID(const std::string& identifier) override {
        return link()->retrievePeripheralsWithUUID(identifier);
    }
    std::optional<CH3_PeripheralList> retrieveConnectedPeripheralsWithServices(
        const std::string& serviceUUID) override {
        return link()->retrieveConnectedPeripheralsWithServices(serviceUUID);
    }
    void setWriteResponseMode(std::int32_t mode) override {
        // The write mode and the delay below are set through static functions of the peripheral
        // service, so they aren't tied to this port: a second port that sets them reaches the same
        // functions.
        CH3_BT4_PeripheralService::setWriteResponseMode(mode);
    }
    void setWriteWithoutResponseDelayInterval(double seconds) override {
        CH3_BT4_PeripheralService::setWriteWithoutResponseDelayInterval(seconds);
    }
    void releaseSharedController() override { CH3_BT4_GenericBTv4Controller::releaseSharedController(); }

  private:
    static std::shared_ptr<CH3_BT4_GenericBTv4Controller> link() {
        return CH3_BT4_GenericBTv4Controller::sharedInstance();
    }
    // Guards relay_ alone; the forwarding calls don't take it, so they can run while a delegate is
    // being set.
    std::mutex mutex_;
    std::shared_ptr<BTv4Relay> relay_;
};

}  // namespace

// Each call makes a new port, but the ports share the Bluetooth objects underneath.
std::shared_ptr<CH3_BTv2Link> makeDefaultBTv2Link() { return std::make_shared<DefaultBTv2Link>(); }
// Each BLE port starts without a relay, so it passes on no reports until setDelegate() is called
// with a live controller.
std::shared_ptr<CH3_BTv4Link> makeDefaultBTv4Link() { return std::make_shared<DefaultBTv4Link>(); }

}  // namespace draviton
