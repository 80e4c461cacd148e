#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ble/ble_types.h"
#include "platform/ble/peripheral.h"
#include "platform/ble/radio_backend.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::ble {

class CentralManager;

// Every callback arrives on the queue the central manager was created with.
class VPLATFORM_EXPORT CentralManagerDelegate {
  public:
    virtual ~CentralManagerDelegate() = default;
    virtual void centralManagerDidUpdateState(CentralManager& central) = 0;
    virtual void centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(
        CentralManager& central, const std::shared_ptr<Peripheral>& peripheral,
        const AdvertisementData& advertisementData, int RSSI) {}
    virtual void centralManagerDidConnectPeripheral(CentralManager& central,
                                                    const std::shared_ptr<Peripheral>& peripheral) {}
    virtual void centralManagerDidFailToConnectPeripheralError(CentralManager& central,
                                                               const std::shared_ptr<Peripheral>& peripheral,
                                                               const std::optional<Error>& error) {}
    virtual void centralManagerDidDisconnectPeripheralError(CentralManager& central,
                                                            const std::shared_ptr<Peripheral>& peripheral,
                                                            const std::optional<Error>& error) {}
};

// The Bluetooth LE central: scanning, connecting and the radio's state, over a radio backend of its
// own (the simulated radio unless the setting names another; see radio_backend.h).
class VPLATFORM_EXPORT CentralManager : public std::enable_shared_from_this<CentralManager> {
  public:
    // Callbacks go to `queue`, or to the main queue when it is null. The first callback reports the
    // radio's state. `options` (the power-alert key and the like) are accepted and have no effect.
    // `backend` is opened for this central; null takes a new one from the configured backend.
    static std::shared_ptr<CentralManager> initWithDelegateQueueOptions(
        std::weak_ptr<CentralManagerDelegate> delegate, std::shared_ptr<Executor> queue,
        const Value& options = Value::object(), std::shared_ptr<RadioBackend> backend = nullptr);
    ~CentralManager();
    CentralManager(const CentralManager&) = delete;
    CentralManager& operator=(const CentralManager&) = delete;

    // Unknown until the first state report has been delivered, then the state last reported.
    ManagerState state() const;
    bool isScanning() const;
    void setDelegate(std::weak_ptr<CentralManagerDelegate> delegate);
    std::shared_ptr<CentralManagerDelegate> delegate() const;

    // Requests made while the radio is not powered on are ignored, as the platform does.
    void scanForPeripheralsWithServicesOptions(const std::optional<std::vector<Uuid>>& serviceUUIDs,
                                               ScanOptions options = {});
    void stopScan();
    void connectPeripheralOptions(const std::shared_ptr<Peripheral>& peripheral,
                                  const Value& options = Value::object());
    void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral);

    std::vector<std::shared_ptr<Peripheral>> retrievePeripheralsWithIdentifiers(
        const std::vector<Uuid>& identifiers);
    std::vector<std::shared_ptr<Peripheral>> retrieveConnectedPeripheralsWithServices(
        const std::vector<Uuid>& services);

    const std::shared_ptr<Executor>& queue() const { return queue_; }
    const std::shared_ptr<RadioBackend>& backend() const { return backend_; }

  private:
    class Events;
    friend class Events;
    CentralManager(std::weak_ptr<CentralManagerDelegate> delegate, std::shared_ptr<Executor> queue,
                   std::shared_ptr<RadioBackend> backend);

    // The one object that stands for a device in this central's reports (made on first mention).
    std::shared_ptr<Peripheral> peripheralFor(const Uuid& identifier);
    std::shared_ptr<Peripheral> knownPeripheral(const Uuid& identifier) const;
    // Runs `work` with the delegate on the callback queue, while this central lives.
    void deliver(std::function<void(CentralManager&, const std::shared_ptr<CentralManagerDelegate>&)> work);

    const std::shared_ptr<Executor> queue_;
    const std::shared_ptr<RadioBackend> backend_;
    std::shared_ptr<Events> events_;
    mutable std::mutex mutex_;  // never held while calling the backend or a delegate
    std::weak_ptr<CentralManagerDelegate> delegate_;
    ManagerState state_ = ManagerState::Unknown;
    bool scanning_ = false;
    std::map<Uuid, std::shared_ptr<Peripheral>> peripherals_;
};

}  // namespace vplatform::ble
