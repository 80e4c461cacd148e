#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ble/ble_types.h"
#include "platform/ble/radio_backend.h"
#include "platform/core/error.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::ble {

class CentralManager;
class Peripheral;
class Service;

// The objects below are read from any thread and changed on their central's callback queue, right
// before the delegate hears of the change; each guards its own state.

class VPLATFORM_EXPORT Characteristic {
  public:
    Characteristic(std::weak_ptr<Service> service, Uuid uuid, unsigned properties)
        : service_(std::move(service)), uuid_(std::move(uuid)), properties_(properties) {}

    const Uuid& uuid() const { return uuid_; }
    unsigned properties() const { return properties_; }
    std::shared_ptr<Service> service() const { return service_.lock(); }
    // The last value read or notified; set before the delegate hears of it.
    std::optional<Bytes> value() const;
    bool isNotifying() const;

  private:
    friend class Peripheral;
    friend class CentralManager;
    void setValue(Bytes value);
    void setNotifying(bool notifying);

    std::weak_ptr<Service> service_;
    const Uuid uuid_;
    const unsigned properties_;
    mutable std::mutex mutex_;
    std::optional<Bytes> value_;
    bool notifying_ = false;
};

class VPLATFORM_EXPORT Service {
  public:
    Service(std::weak_ptr<Peripheral> peripheral, Uuid uuid, bool primary)
        : peripheral_(std::move(peripheral)), uuid_(std::move(uuid)), primary_(primary) {}

    const Uuid& uuid() const { return uuid_; }
    bool isPrimary() const { return primary_; }
    std::shared_ptr<Peripheral> peripheral() const { return peripheral_.lock(); }
    std::vector<std::shared_ptr<Characteristic>> characteristics() const;

  private:
    friend class Peripheral;
    std::weak_ptr<Peripheral> peripheral_;
    const Uuid uuid_;
    const bool primary_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Characteristic>> characteristics_;
};

// Every callback arrives on the queue of the peripheral's central manager.
class VPLATFORM_EXPORT PeripheralDelegate {
  public:
    virtual ~PeripheralDelegate() = default;
    virtual void peripheralDidDiscoverServices(Peripheral& peripheral, const std::optional<Error>& error) {}
    virtual void peripheralDidDiscoverCharacteristicsForServiceError(Peripheral& peripheral,
                                                                     const std::shared_ptr<Service>& service,
                                                                     const std::optional<Error>& error) {}
    virtual void peripheralDidUpdateValueForCharacteristicError(
        Peripheral& peripheral, const std::shared_ptr<Characteristic>& characteristic,
        const std::optional<Error>& error) {}
    virtual void peripheralDidWriteValueForCharacteristicError(
        Peripheral& peripheral, const std::shared_ptr<Characteristic>& characteristic,
        const std::optional<Error>& error) {}
    virtual void peripheralDidUpdateNotificationStateForCharacteristicError(
        Peripheral& peripheral, const std::shared_ptr<Characteristic>& characteristic,
        const std::optional<Error>& error) {}
    // An RSSI reading: the value, and the older form that reads peripheral.RSSI() instead.
    virtual void peripheralDidReadRSSIError(Peripheral& peripheral, int RSSI,
                                            const std::optional<Error>& error) {}
    virtual void peripheralDidUpdateRSSIError(Peripheral& peripheral, const std::optional<Error>& error) {}
};

// A remote peripheral as one central manager sees it. The same object stands for the same device in
// every report of that central. It reaches the radio through its central's backend.
class VPLATFORM_EXPORT Peripheral : public std::enable_shared_from_this<Peripheral> {
  public:
    Peripheral(std::weak_ptr<CentralManager> central, Uuid identifier);

    const Uuid& identifier() const { return identifier_; }
    std::optional<std::string> name() const;
    PeripheralState state() const;
    std::optional<int> RSSI() const;
    std::vector<std::shared_ptr<Service>> services() const;

    void setDelegate(std::weak_ptr<PeripheralDelegate> delegate);
    std::shared_ptr<PeripheralDelegate> delegate() const;

    // A null filter discovers everything.
    void discoverServices(const std::optional<std::vector<Uuid>>& serviceUUIDs);
    void discoverCharacteristicsForService(const std::optional<std::vector<Uuid>>& characteristicUUIDs,
                                           const std::shared_ptr<Service>& service);
    void readValueForCharacteristic(const std::shared_ptr<Characteristic>& characteristic);
    void writeValueForCharacteristicType(const Bytes& data,
                                         const std::shared_ptr<Characteristic>& characteristic,
                                         CharacteristicWriteType type);
    void setNotifyValueForCharacteristic(bool enabled, const std::shared_ptr<Characteristic>& characteristic);
    void readRSSI();
    std::size_t maximumWriteValueLengthForType(CharacteristicWriteType type) const;

    std::shared_ptr<CentralManager> central() const { return central_.lock(); }

  private:
    friend class CentralManager;
    void setName(std::optional<std::string> name);
    void setState(PeripheralState state);
    // Disconnected: the services and what was found in them are gone.
    void dropConnection();
    // The characteristic of that service and uuid among those discovered, if any.
    std::shared_ptr<Characteristic> discovered(const Uuid& service, const Uuid& characteristic) const;
    // Whether `characteristic` was discovered on this peripheral; where it sits.
    bool locate(const std::shared_ptr<Characteristic>& characteristic, CharacteristicRef* where) const;
    // Runs `work` with the delegate on the central's callback queue, while the peripheral lives.
    void deliver(std::function<void(Peripheral&, const std::shared_ptr<PeripheralDelegate>&)> work);

    const std::weak_ptr<CentralManager> central_;
    const std::shared_ptr<RadioBackend> backend_;
    const Uuid identifier_;
    mutable std::mutex mutex_;
    std::weak_ptr<PeripheralDelegate> delegate_;
    std::optional<std::string> name_;
    PeripheralState state_ = PeripheralState::Disconnected;
    std::optional<int> rssi_;
    std::vector<std::shared_ptr<Service>> services_;
};

}  // namespace vplatform::ble
