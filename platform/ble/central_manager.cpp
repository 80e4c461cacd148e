#include "platform/ble/central_manager.h"

#include "platform/ble/simulated_radio.h"
#include "platform/runtime/main_queue.h"

namespace vplatform::ble {

Value AdvertisementData::toValue() const {
    Value out = Value::object();
    if (localName) out["kCBAdvDataLocalName"] = *localName;
    if (serviceUUIDs) {
        Value list = Value::array();
        for (const auto& uuid : *serviceUUIDs) list.push_back(uuid.UUIDString());
        out["kCBAdvDataServiceUUIDs"] = std::move(list);
    }
    if (manufacturerData) out["kCBAdvDataManufacturerData"] = dataValue(*manufacturerData);
    if (txPowerLevel) out["kCBAdvDataTxPowerLevel"] = *txPowerLevel;
    out["kCBAdvDataIsConnectable"] = isConnectable;
    return out;
}

CentralManager::CentralManager(std::weak_ptr<CentralManagerDelegate> delegate,
                               std::shared_ptr<Executor> queue)
    : delegate_(std::move(delegate)), queue_(queue ? std::move(queue) : MainQueue::shared()) {}

std::shared_ptr<CentralManager> CentralManager::initWithDelegateQueueOptions(
    std::weak_ptr<CentralManagerDelegate> delegate, std::shared_ptr<Executor> queue, const Value& options) {
    std::shared_ptr<CentralManager> central(new CentralManager(std::move(delegate), std::move(queue)));
    SimulatedRadio::shared().addCentral(central);
    return central;
}

CentralManager::~CentralManager() { SimulatedRadio::shared().removeCentral(this); }

ManagerState CentralManager::state() const {
    std::lock_guard lock(SimulatedRadio::mutex());
    return state_;
}

bool CentralManager::isScanning() const {
    std::lock_guard lock(SimulatedRadio::mutex());
    return scanning_;
}

void CentralManager::setDelegate(std::weak_ptr<CentralManagerDelegate> delegate) {
    std::lock_guard lock(SimulatedRadio::mutex());
    delegate_ = std::move(delegate);
}

std::shared_ptr<CentralManagerDelegate> CentralManager::delegate() const {
    std::lock_guard lock(SimulatedRadio::mutex());
    return delegate_.lock();
}

void CentralManager::scanForPeripheralsWithServicesOptions(
    const std::optional<std::vector<Uuid>>& serviceUUIDs, ScanOptions options) {
    SimulatedRadio::shared().startScan(*this, serviceUUIDs, options);
}

void CentralManager::stopScan() { SimulatedRadio::shared().stopScan(*this); }

void CentralManager::connectPeripheralOptions(const std::shared_ptr<Peripheral>& peripheral,
                                              const Value& options) {
    if (peripheral) SimulatedRadio::shared().connect(*this, peripheral);
}

void CentralManager::cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) {
    if (peripheral) SimulatedRadio::shared().cancel(*this, peripheral);
}

std::vector<std::shared_ptr<Peripheral>> CentralManager::retrievePeripheralsWithIdentifiers(
    const std::vector<Uuid>& identifiers) {
    return SimulatedRadio::shared().retrieve(*this, identifiers, nullptr);
}

std::vector<std::shared_ptr<Peripheral>> CentralManager::retrieveConnectedPeripheralsWithServices(
    const std::vector<Uuid>& services) {
    return SimulatedRadio::shared().retrieve(*this, {}, &services);
}

}  // namespace vplatform::ble
