#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ble/ble_types.h"
#include "platform/core/error.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::ble {

// What a radio tells the central it serves without being asked.
//
// Delivery contract, shared with every completion below: the backend calls its client and the
// completions one at a time per opened backend, in the order the events happened, on any thread of
// its own or of the caller, and never while it holds a lock of its own, so that they may call back
// into the backend.
class VPLATFORM_EXPORT RadioClient {
  public:
    virtual ~RadioClient() = default;
    // Once when the backend is opened, then on every power or permission change.
    virtual void radioStateChanged(ManagerState state) = 0;
    // The radio ended a scan by itself (it went away or was reset).
    virtual void radioScanEnded() = 0;
    // An advertisement that passed the scan's filter; `name` is the best name known for the device.
    virtual void radioDiscovered(const Uuid& peripheral, const std::optional<std::string>& name,
                                 const AdvertisementData& advertisement, int rssi) = 0;
    virtual void radioConnected(const Uuid& peripheral) = 0;
    virtual void radioConnectFailed(const Uuid& peripheral, const Error& error) = 0;
    // A connection, or a pending one, ended: no error when the central cancelled it.
    virtual void radioDisconnected(const Uuid& peripheral, const std::optional<Error>& error) = 0;
    // A notification or indication of a characteristic the central subscribed to.
    virtual void radioValueNotified(const Uuid& peripheral, const Uuid& service, const Uuid& characteristic,
                                    const Bytes& value) = 0;
};

// A characteristic as the central discovered it: where it sits and what it allows.
struct VPLATFORM_EXPORT CharacteristicRef {
    Uuid service;
    Uuid characteristic;
    unsigned properties = 0;
};

// One central's way onto a Bluetooth LE radio: the simulated radio, or a real stack. The central
// manager holds one and its peripherals reach the radio only through it. Requests may come on any
// thread; answers come back through the client and the completions (see RadioClient).
class VPLATFORM_EXPORT RadioBackend {
  public:
    using ServicesCompletion = std::function<void(std::vector<GattService> services)>;  // no characteristics
    using CharacteristicsCompletion = std::function<void(std::vector<GattCharacteristic> characteristics)>;
    using ValueCompletion = std::function<void(Bytes value, std::optional<Error> error)>;
    using ErrorCompletion = std::function<void(std::optional<Error> error)>;
    using RSSICompletion = std::function<void(int rssi, std::optional<Error> error)>;

    virtual ~RadioBackend() = default;

    // Starts reporting to `client` (held weakly), first with the radio's state. Closing ends every scan
    // and connection of this central; a closed backend ignores requests.
    virtual void open(std::weak_ptr<RadioClient> client) = 0;
    virtual void close() = 0;
    virtual ManagerState state() const = 0;
    // Why the radio cannot be used (Unsupported or Resetting), where the backend knows more than its
    // state says: the BlueZ backend names the bus it could not reach, or the service or adapter it did
    // not find there. Nothing while the radio can be used, or when the state says all there is.
    virtual std::optional<Error> unavailableReason() const { return std::nullopt; }

    // Both refused (false) while the radio is not powered on; connect also for a peripheral already
    // connected. A refused request reports nothing.
    virtual bool startScan(const std::optional<std::vector<Uuid>>& services, ScanOptions options) = 0;
    virtual void stopScan() = 0;
    virtual bool connect(const Uuid& peripheral) = 0;
    virtual void cancelConnection(const Uuid& peripheral) = 0;
    // Of `identifiers`, those the radio knows; the connected peripherals offering any of `services`.
    virtual std::vector<Uuid> knownPeripherals(const std::vector<Uuid>& identifiers) = 0;
    virtual std::vector<Uuid> connectedPeripheralsWithServices(const std::vector<Uuid>& services) = 0;

    // GATT requests on a connected peripheral. A request on a peripheral that is not connected, or
    // that loses its connection before the answer, is dropped without calling its completion; readRSSI
    // answers that case with an error instead. A null filter asks for everything.
    virtual void discoverServices(const Uuid& peripheral, const std::optional<std::vector<Uuid>>& filter,
                                  ServicesCompletion done) = 0;
    virtual void discoverCharacteristics(const Uuid& peripheral, const Uuid& service,
                                         const std::optional<std::vector<Uuid>>& filter,
                                         CharacteristicsCompletion done) = 0;
    virtual void readValue(const Uuid& peripheral, const CharacteristicRef& characteristic,
                           ValueCompletion done) = 0;
    // Only a write with response is answered.
    virtual void writeValue(const Uuid& peripheral, const CharacteristicRef& characteristic,
                            const Bytes& value, CharacteristicWriteType type, ErrorCompletion done) = 0;
    virtual void setNotifyValue(const Uuid& peripheral, const CharacteristicRef& characteristic, bool enabled,
                                ErrorCompletion done) = 0;
    virtual void readRSSI(const Uuid& peripheral, RSSICompletion done) = 0;
    virtual std::size_t maximumWriteValueLength(CharacteristicWriteType type) const = 0;
};

// ---- choosing a backend ----

// Built-in backend names: the simulated radio, on which emulated devices advertise; no radio at all,
// which reports the state Unsupported as a host without Bluetooth LE would; and "bluez", the Linux
// Bluetooth service over D-Bus (bluez_radio.h).
inline constexpr const char* kRadioBackendSimulated = "simulated";
inline constexpr const char* kRadioBackendNone = "none";

using RadioBackendMaker = std::function<std::shared_ptr<RadioBackend>()>;

// A host adds its own backends by name (a later registration of a name replaces the earlier one).
VPLATFORM_EXPORT void registerRadioBackend(const std::string& name, RadioBackendMaker maker);
// The backend new central managers get (a setting; "simulated" by default).
VPLATFORM_EXPORT void setRadioBackendName(const std::string& name);
VPLATFORM_EXPORT std::string radioBackendName();
// A new backend by name, or by the setting. An unknown name sets `error` and gives the no-radio
// backend, so that a central manager still answers (Unsupported).
VPLATFORM_EXPORT std::shared_ptr<RadioBackend> makeRadioBackend(const std::string& name,
                                                                std::optional<Error>* error = nullptr);
VPLATFORM_EXPORT std::shared_ptr<RadioBackend> makeRadioBackend(std::optional<Error>* error = nullptr);

}  // namespace vplatform::ble
