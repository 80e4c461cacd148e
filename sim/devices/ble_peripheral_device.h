#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ble/simulated_radio.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/serial_queue.h"

namespace sim {

using vplatform::Bytes;
using vplatform::Duration;
using vplatform::ble::GattService;
using vplatform::ble::Uuid;

// An emulated Bluetooth LE peripheral: it advertises on the simulated radio, holds a GATT table and
// hears writes and subscriptions on its own serial queue. Scripts make it refuse or ignore a
// connection, hide a characteristic, drop the connection, and so on.
class BlePeripheralDevice : public vplatform::ble::EmulatedPeripheral,
                            public std::enable_shared_from_this<BlePeripheralDevice> {
  public:
    BlePeripheralDevice(std::string name, std::vector<GattService> table,
                        std::vector<Uuid> advertisedServices, std::string queueName = "sim.ble");
    ~BlePeripheralDevice() override;

    // Comes into range (and advertises every interval while not connected), or leaves it.
    void powerOn();
    void powerOff();
    void advertiseNow();
    void setAdvertisingInterval(Duration interval);  // zero: only advertiseNow()
    void setRssi(int rssi);
    void setManufacturerData(std::optional<Bytes> data);
    void setIdentifier(Uuid identifier);  // before powerOn

    // Scripts.
    void failNextConnect(vplatform::Error error);
    void ignoreConnects(bool ignore);
    void hideCharacteristic(const Uuid& service, const Uuid& characteristic);
    void dropConnection(std::optional<vplatform::Error> error = std::nullopt);
    void failWritesTo(const Uuid& characteristic, std::optional<vplatform::Error> error);

    // To subscribed centrals; values for reads.
    void notify(const Uuid& service, const Uuid& characteristic, const Bytes& value);
    void setValue(const Uuid& service, const Uuid& characteristic, Bytes value);

    bool isConnected() const;
    bool isSubscribed(const Uuid& service, const Uuid& characteristic) const;

    // EmulatedPeripheral.
    Uuid identifier() const override;
    std::optional<std::string> name() const override;
    vplatform::ble::AdvertisementData advertisementData() const override;
    bool isAdvertising() const override;
    int rssi() const override;
    std::vector<GattService> gattTable() const override;
    vplatform::ble::ConnectDecision connectRequested() override;
    void connectionChanged(bool connected) override;
    std::optional<vplatform::Error> writeRequested(const Uuid& service, const Uuid& characteristic,
                                                   const Bytes& value, bool withResponse) override;
    std::optional<vplatform::Error> readRequested(const Uuid& service, const Uuid& characteristic,
                                                  Bytes* value) override;
    void subscriptionChanged(const Uuid& service, const Uuid& characteristic, bool subscribed) override;

  protected:
    // On the device's queue.
    virtual void onConnected() {}
    virtual void onDisconnected() {}
    virtual void onWrite(const Uuid& service, const Uuid& characteristic, const Bytes& value,
                         bool withResponse) {}
    virtual void onSubscription(const Uuid& service, const Uuid& characteristic, bool subscribed) {}

    vplatform::SerialQueue& queue() { return *queue_; }

  private:
    void scheduleAdvertising();

    std::shared_ptr<vplatform::SerialQueue> queue_;
    mutable std::mutex mutex_;  // never held while calling the radio
    Uuid identifier_ = Uuid::random();
    const std::string name_;
    std::vector<GattService> table_;
    const std::vector<Uuid> advertised_;
    std::optional<Bytes> manufacturerData_;
    int rssi_ = -60;
    bool powered_ = false;
    bool connected_ = false;
    Duration interval_{};
    std::optional<vplatform::Error> failNextConnect_;
    bool ignoreConnects_ = false;
    std::set<std::pair<Uuid, Uuid>> hidden_;
    std::set<std::pair<Uuid, Uuid>> subscribed_;
    std::map<Uuid, vplatform::Error> writeFailures_;
    std::map<std::pair<Uuid, Uuid>, Bytes> values_;
    std::uint64_t advertisingGeneration_ = 0;
};

}  // namespace sim
