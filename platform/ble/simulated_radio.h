#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ble/ble_types.h"
#include "platform/ble/radio_backend.h"
#include "platform/core/error.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::ble {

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
// range, advertisements, connections and GATT traffic. Each central reaches it through a backend of
// its own (makeBackend); the host or a test drives the devices and the power switch here.
class VPLATFORM_EXPORT SimulatedRadio {
  public:
    static SimulatedRadio& shared();
    SimulatedRadio(const SimulatedRadio&) = delete;
    SimulatedRadio& operator=(const SimulatedRadio&) = delete;

    // A backend for one central manager, served by this radio.
    std::shared_ptr<RadioBackend> makeBackend();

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

    // Drops every device and every backend's scans and connections (the backends stay detached) and
    // powers the radio on.
    void resetForTesting();

  private:
    class Port;
    class Batch;

    struct CentralEntry {
        std::shared_ptr<Port> port;
        std::weak_ptr<RadioClient> client;
        bool scanning = false;
        std::optional<std::vector<Uuid>> scanFilter;
        bool allowDuplicates = false;
        std::set<Uuid> reportedThisScan;
    };
    struct LinkEntry {
        bool connected = false;  // else pending
        std::set<std::pair<Uuid, Uuid>> subscriptions;
    };
    using LinkKey = std::pair<const Port*, Uuid>;

    SimulatedRadio() = default;

    // From the ports.
    void open(Port& port, std::weak_ptr<RadioClient> client);
    void close(Port& port);
    bool startScan(Port& port, std::optional<std::vector<Uuid>> filter, ScanOptions options);
    void stopScan(Port& port);
    bool connect(Port& port, const Uuid& identifier);
    void cancel(Port& port, const Uuid& identifier);
    std::vector<Uuid> knownPeripherals(Port& port, const std::vector<Uuid>& identifiers) const;
    std::vector<Uuid> connectedPeripheralsWithServices(Port& port, const std::vector<Uuid>& services) const;
    void discoverServices(Port& port, const Uuid& identifier, const std::optional<std::vector<Uuid>>& filter,
                          RadioBackend::ServicesCompletion done);
    void discoverCharacteristics(Port& port, const Uuid& identifier, const Uuid& service,
                                 const std::optional<std::vector<Uuid>>& filter,
                                 RadioBackend::CharacteristicsCompletion done);
    void read(Port& port, const Uuid& identifier, const CharacteristicRef& at,
              RadioBackend::ValueCompletion done);
    void write(Port& port, const Uuid& identifier, const CharacteristicRef& at, const Bytes& value,
               CharacteristicWriteType type, RadioBackend::ErrorCompletion done);
    void setNotify(Port& port, const Uuid& identifier, const CharacteristicRef& at, bool enabled,
                   RadioBackend::ErrorCompletion done);
    void readRSSI(Port& port, const Uuid& identifier, RadioBackend::RSSICompletion done);

    // All with the lock held.
    void reportAdvertisement(CentralEntry& entry, const std::shared_ptr<EmulatedPeripheral>& device,
                             Batch& batch);
    void dropLinksOf(const Uuid& identifier, const std::optional<Error>& error,
                     std::vector<std::shared_ptr<EmulatedPeripheral>>* told, Batch& batch);
    std::shared_ptr<EmulatedPeripheral> deviceFor(const Uuid& identifier) const;
    bool connectedLink(const Port& port, const Uuid& identifier) const;
    bool anyConnection(const Uuid& identifier) const;

    mutable std::mutex mutex_;
    ManagerState state_ = ManagerState::PoweredOn;
    std::map<Uuid, std::shared_ptr<EmulatedPeripheral>> devices_;
    std::map<const Port*, CentralEntry> centrals_;
    std::map<LinkKey, LinkEntry> links_;
};

}  // namespace vplatform::ble
