/*
 * Picks and creates the radio backend for a central manager by name. A registry under one mutex
 * holds the makers and the chosen name; makeRadioBackend looks a maker up, runs it and falls back
 * to a backend without a radio when that yields nothing. Callers therefore get a usable object
 * even for a bad name or a module that fails to load.
 */
#include "platform/ble/radio_backend.h"

#include <map>
#include <mutex>

#include "platform/ble/bluez_radio.h"
#include "platform/ble/simulated_radio.h"
#include "platform/core/backend_module.h"
#include "platform/core/log.h"

namespace vplatform::ble {
namespace {

// The BlueZ backend and GIO under it, loaded when a host first picks it; null when the module cannot
// be loaded, which leaves the radio unsupported.
std::shared_ptr<RadioBackend> loadBluezRadio() {
    using Entry = void (*)(std::shared_ptr<RadioBackend>*);
    std::string why;
    // The cast checks nothing, so the module's function must have exactly the signature of Entry.
    const auto entry = reinterpret_cast<Entry>(
        detail::backendModuleEntry(VPLATFORM_BLUEZ_MODULE, "vplatformMakeBluezRadio", &why));
    if (!entry) {
        log(LogLevel::Error, "ble", why);
        return nullptr;
    }
    std::shared_ptr<RadioBackend> made;
    // The module hands its backend over through the pointer; if it leaves it null,
    // makeRadioBackend treats that as a failure.
    entry(&made);
    return made;
}

// A host without Bluetooth LE: the state is Unsupported and every request is refused or dropped.
class NoRadio final : public RadioBackend {
  public:
    // The client is called before open returns, on the caller's thread, so the caller must not
    // hold a lock that radioStateChanged needs.
    void open(std::weak_ptr<RadioClient> client) override {
        if (auto target = client.lock()) target->radioStateChanged(ManagerState::Unsupported);
    }
    void close() override {}
    ManagerState state() const override { return ManagerState::Unsupported; }
    std::optional<Error> unavailableReason() const override {
        return Error(CBErrorDomain, CBErrorUnknown, "this host has no Bluetooth LE radio");
    }
    bool startScan(const std::optional<std::vector<Uuid>>&, ScanOptions) override { return false; }
    void stopScan() override {}
    bool connect(const Uuid&) override { return false; }
    void cancelConnection(const Uuid&) override {}
    std::vector<Uuid> knownPeripherals(const std::vector<Uuid>&) override { return {}; }
    std::vector<Uuid> connectedPeripheralsWithServices(const std::vector<Uuid>&) override { return {}; }
    void discoverServices(const Uuid&, const std::optional<std::vector<Uuid>>&, ServicesCompletion) override {
    }
    void discoverCharacteristics(const Uuid&, const Uuid&, const std::optional<std::vector<Uuid>>&,
                                 CharacteristicsCompletion) override {}
    void readValue(const Uuid&, const CharacteristicRef&, ValueCompletion) override {}
    void writeValue(const Uuid&, const CharacteristicRef&, const Bytes&, CharacteristicWriteType,
                    ErrorCompletion) override {}
    void setNotifyValue(const Uuid&, const CharacteristicRef&, bool, ErrorCompletion) override {}
    // Answers at once, unlike the GATT requests above, whose completions are destroyed without
    // being called.
    void readRSSI(const Uuid&, RSSICompletion done) override {
        done(127, Error(CBErrorDomain, CBErrorNotConnected, "The device is not connected."));
    }
    std::size_t maximumWriteValueLength(CharacteristicWriteType) const override { return 0; }
};

struct Registry {
    std::mutex mutex;
    std::string chosen = kRadioBackendSimulated;
    std::map<std::string, RadioBackendMaker> makers{
        {kRadioBackendSimulated, [] { return SimulatedRadio::shared().makeBackend(); }},
        {kRadioBackendNone, [] { return std::make_shared<NoRadio>(); }},
        {kRadioBackendBluez, &loadBluezRadio},
    };
};

Registry& registry() {
    static Registry* shared = new Registry();  // central managers may be made during exit
    return *shared;
}

}  // namespace

// Built-in names can be replaced too. Backends already made are not affected.
void registerRadioBackend(const std::string& name, RadioBackendMaker maker) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.makers[name] = std::move(maker);
}

// The name is not checked here; an unknown one shows only when a backend is next made.
void setRadioBackendName(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.chosen = name;
}

std::string radioBackendName() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.chosen;
}

// The maker is copied under the lock and run after it is released, so a slow module load does not
// block other callers and a maker may use the registry itself. An unknown name, an empty maker and
// a maker returning null all end in the same error and a NoRadio. On success `error` is left
// untouched.
std::shared_ptr<RadioBackend> makeRadioBackend(const std::string& name, std::optional<Error>* error) {
    RadioBackendMaker maker;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto found = r.makers.find(name);
        if (found != r.makers.end()) maker = found->second;
    }
    std::shared_ptr<RadioBackend> backend = maker ? maker() : nullptr;
    if (backend) return backend;
    log(LogLevel::Error, "ble", "no Bluetooth LE backend named \"" + name + "\": the radio is unsupported");
    setError(error, Error(CBErrorDomain, CBErrorUnknown, "no Bluetooth LE backend named " + name));
    return std::make_shared<NoRadio>();
}

// Reads the setting as a copy first, so a change made meanwhile applies to the next call.
std::shared_ptr<RadioBackend> makeRadioBackend(std::optional<Error>* error) {
    return makeRadioBackend(radioBackendName(), error);
}

}  // namespace vplatform::ble
