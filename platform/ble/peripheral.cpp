#include "platform/ble/peripheral.h"

#include "platform/ble/simulated_radio.h"

namespace vplatform::ble {

// Object state is shared with the radio's threads; the radio's lock guards it.

std::optional<Bytes> Characteristic::value() const {
    std::lock_guard lock(SimulatedRadio::mutex());
    return value_;
}

bool Characteristic::isNotifying() const {
    std::lock_guard lock(SimulatedRadio::mutex());
    return notifying_;
}

std::vector<std::shared_ptr<Characteristic>> Service::characteristics() const {
    std::lock_guard lock(SimulatedRadio::mutex());
    return characteristics_;
}

std::optional<std::string> Peripheral::name() const {
    std::lock_guard lock(SimulatedRadio::mutex());
    return name_;
}

PeripheralState Peripheral::state() const {
    std::lock_guard lock(SimulatedRadio::mutex());
    return state_;
}

std::optional<int> Peripheral::RSSI() const {
    std::lock_guard lock(SimulatedRadio::mutex());
    return rssi_;
}

std::vector<std::shared_ptr<Service>> Peripheral::services() const {
    std::lock_guard lock(SimulatedRadio::mutex());
    return services_;
}

void Peripheral::setDelegate(std::weak_ptr<PeripheralDelegate> delegate) {
    std::lock_guard lock(SimulatedRadio::mutex());
    delegate_ = std::move(delegate);
}

std::shared_ptr<PeripheralDelegate> Peripheral::delegate() const {
    std::lock_guard lock(SimulatedRadio::mutex());
    return delegate_.lock();
}

void Peripheral::discoverServices(const std::optional<std::vector<Uuid>>& serviceUUIDs) {
    SimulatedRadio::shared().discoverServices(shared_from_this(), serviceUUIDs);
}

void Peripheral::discoverCharacteristicsForService(
    const std::optional<std::vector<Uuid>>& characteristicUUIDs, const std::shared_ptr<Service>& service) {
    SimulatedRadio::shared().discoverCharacteristics(shared_from_this(), service, characteristicUUIDs);
}

void Peripheral::readValueForCharacteristic(const std::shared_ptr<Characteristic>& characteristic) {
    SimulatedRadio::shared().read(shared_from_this(), characteristic);
}

void Peripheral::writeValueForCharacteristicType(const Bytes& data,
                                                 const std::shared_ptr<Characteristic>& characteristic,
                                                 CharacteristicWriteType type) {
    SimulatedRadio::shared().write(shared_from_this(), characteristic, data, type);
}

void Peripheral::setNotifyValueForCharacteristic(bool enabled,
                                                 const std::shared_ptr<Characteristic>& characteristic) {
    SimulatedRadio::shared().setNotify(shared_from_this(), characteristic, enabled);
}

void Peripheral::readRSSI() { SimulatedRadio::shared().readRSSI(shared_from_this()); }

std::size_t Peripheral::maximumWriteValueLengthForType(CharacteristicWriteType type) const {
    // An ATT MTU of 185 leaves 182 bytes for one write without response; long writes reach 512.
    return type == CharacteristicWriteType::WithResponse ? 512 : 182;
}

}  // namespace vplatform::ble
