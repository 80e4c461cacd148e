#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ble/ble_types.h"
#include "platform/ble/central_manager.h"
#include "platform/ble/peripheral.h"
#include "platform/core/error.h"

namespace vplatform::ble {

struct GattCharacteristic {
    Uuid uuid;
    unsigned properties = 0;
};

struct GattService {
    Uuid uuid;
    bool primary = true;
    std::vector<GattCharacteristic> characteristics;
};

// How a device answers a connection request: accept it, refuse it (the central hears of a failed
// connection with the error), or let it hang until the central cancels.
struct ConnectDecision {
    enum class Answer { Accept, Refuse, Ignore };
    Answer answer = Answer::Accept;
    std::optional<Error> error;
};

// A device on the simulated radio. The getters may be called under the radio's lock, so a device never
// calls into the radio while holding a lock its getters take. The requests (connect, read, write,
// subscription) come on whatever thread the central asked on, outside the radio's lock;
// implementations hand real work to a queue of their own and answer quickly.
class EmulatedPeripheral {
  public:
    virtual ~EmulatedPeripheral() = default;
    virtual Uuid identifier() const = 0;
    virtual std::optional<std::string> name() const = 0;
    virtual AdvertisementData advertisementData() const = 0;
    virtual bool isAdvertising() const = 0;
    virtual int rssi() const = 0;
    virtual std::vector<GattService> gattTable() const = 0;
    virtual ConnectDecision connectRequested() = 0;
    virtual void connectionChanged(bool connected) {}
    // An answer with an error refuses a write with response; writes without response are not answered.
    virtual std::optional<Error> writeRequested(const Uuid& service, const Uuid& characteristic,
                                                const Bytes& value, bool withResponse) = 0;
    virtual std::optional<Error> readRequested(const Uuid& service, const Uuid& characteristic,
                                               Bytes* value) = 0;
    virtual void subscriptionChanged(const Uuid& service, const Uuid& characteristic, bool subscribed) {}
};

// The air between central managers and emulated peripherals: the radio's power state, who is in
// range, advertisements, connections and GATT traffic. Central managers and peripherals report to
// their delegates through it, in order, on their central's queue.
class SimulatedRadio {
  public:
    static SimulatedRadio& shared();

    ManagerState state() const;
    // Powering off or resetting drops every connection and scan; centrals hear only the new state.
    void setState(ManagerState state);

    void addPeripheral(std::shared_ptr<EmulatedPeripheral> device);
    // Out of range: its connections drop with a disconnection error.
    void removePeripheral(const Uuid& identifier);
    // One advertisement, heard by every central scanning for it.
    void advertise(const Uuid& identifier);
    // A notification or indication of a characteristic's new value, to the centrals subscribed.
    void notify(const Uuid& identifier, const Uuid& service, const Uuid& characteristic, const Bytes& value);
    // The device ends its connections (switched off, link lost); null error reads as a plain disconnect.
    void disconnect(const Uuid& identifier, std::optional<Error> error);
    bool isConnected(const Uuid& identifier) const;

    // Drops every device and central and powers the radio on.
    void resetForTesting();

  private:
    friend class CentralManager;
    friend class Peripheral;
    friend class Characteristic;
    friend class Service;

    struct CentralEntry {
        std::weak_ptr<CentralManager> central;
        std::optional<std::vector<Uuid>> scanFilter;
        bool allowDuplicates = false;
        std::set<Uuid> reportedThisScan;
        std::map<Uuid, std::shared_ptr<Peripheral>> peripherals;
    };
    struct LinkEntry {
        bool connected = false;  // else pending
        std::set<std::pair<Uuid, Uuid>> subscriptions;
    };
    using LinkKey = std::pair<const CentralManager*, Uuid>;

    SimulatedRadio() = default;
    static std::mutex& mutex();

    // From CentralManager and Peripheral.
    void addCentral(const std::shared_ptr<CentralManager>& central);
    void removeCentral(const CentralManager* central);
    void startScan(CentralManager& central, std::optional<std::vector<Uuid>> filter, ScanOptions options);
    void stopScan(CentralManager& central);
    void connect(CentralManager& central, const std::shared_ptr<Peripheral>& peripheral);
    void cancel(CentralManager& central, const std::shared_ptr<Peripheral>& peripheral);
    std::vector<std::shared_ptr<Peripheral>> retrieve(CentralManager& central,
                                                      const std::vector<Uuid>& identifiers,
                                                      const std::vector<Uuid>* connectedWithServices);
    void discoverServices(const std::shared_ptr<Peripheral>& peripheral,
                          std::optional<std::vector<Uuid>> filter);
    void discoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral,
                                 const std::shared_ptr<Service>& service,
                                 std::optional<std::vector<Uuid>> filter);
    void read(const std::shared_ptr<Peripheral>& peripheral,
              const std::shared_ptr<Characteristic>& characteristic);
    void write(const std::shared_ptr<Peripheral>& peripheral,
               const std::shared_ptr<Characteristic>& characteristic, const Bytes& value,
               CharacteristicWriteType type);
    void setNotify(const std::shared_ptr<Peripheral>& peripheral,
                   const std::shared_ptr<Characteristic>& characteristic, bool enabled);
    void readRSSI(const std::shared_ptr<Peripheral>& peripheral);

    // All with the lock held.
    static void post(const Peripheral& peripheral, std::function<void()> work);
    std::shared_ptr<Peripheral> peripheralFor(CentralEntry& entry,
                                              const std::shared_ptr<CentralManager>& central,
                                              const Uuid& identifier);
    void reportAdvertisement(CentralEntry& entry, const std::shared_ptr<CentralManager>& central,
                             const std::shared_ptr<EmulatedPeripheral>& device, bool onScanStart);
    void dropLinksOf(const Uuid& identifier, std::optional<Error> error,
                     std::vector<std::shared_ptr<EmulatedPeripheral>>* told);
    std::shared_ptr<EmulatedPeripheral> deviceFor(const Uuid& identifier) const;
    bool connectedLink(const Peripheral& peripheral) const;
    static bool located(const std::shared_ptr<Peripheral>& peripheral,
                        const std::shared_ptr<Characteristic>& c, Uuid* serviceUuid);

    ManagerState state_ = ManagerState::PoweredOn;
    std::map<Uuid, std::shared_ptr<EmulatedPeripheral>> devices_;
    std::map<const CentralManager*, CentralEntry> centrals_;
    std::map<LinkKey, LinkEntry> links_;
};

}  // namespace vplatform::ble
