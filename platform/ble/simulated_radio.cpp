/*
 * Emulates a Bluetooth LE radio in memory, with emulated peripherals on one side and centrals on
 * the other, joined by a table of links that are either pending or connected. A central calls its
 * Port, which passes the work on to SimulatedRadio; the radio changes its tables under one lock
 * and answers by queuing events in the port's outbox. A Batch hands those events over once the
 * lock is released. Connection requests, reads and writes reach the device with the lock released,
 * so these methods look the link up again before they report. A port has to be opened before it
 * can scan or connect.
 */
#include "platform/ble/simulated_radio.h"

#include <algorithm>
#include <deque>
#include <functional>

#include "platform/core/log.h"

namespace vplatform::ble {
namespace {

constexpr const char* kTag = "ble";
// An ATT MTU of 185 leaves 182 bytes for one write without response; long writes reach 512.
constexpr std::size_t kLongestWriteWithResponse = 512;
constexpr std::size_t kLongestWriteWithoutResponse = 182;

// A missing filter and an empty one both let every UUID through; only a filter with entries
// narrows the result.
bool wanted(const std::optional<std::vector<Uuid>>& filter, const Uuid& uuid) {
    return !filter || filter->empty() || std::find(filter->begin(), filter->end(), uuid) != filter->end();
}

// The error centrals get when the host drops a link without giving a reason. A central that
// cancels its own connection gets no error instead.
Error disconnectedError() {
    return Error(CBErrorDomain, CBErrorPeripheralDisconnected,
                 "The specified device has disconnected from us.");
}

}  // namespace

// One central's backend. What the radio tells it is queued under the radio's lock, so that it keeps
// the order of the events, and handed over afterwards, outside every lock, by one thread at a time.
class SimulatedRadio::Port final : public RadioBackend, public std::enable_shared_from_this<Port> {
  public:
    explicit Port(SimulatedRadio& radio) : radio_(radio) {}

    void open(std::weak_ptr<RadioClient> client) override { radio_.open(*this, std::move(client)); }
    void close() override { radio_.close(*this); }
    ManagerState state() const override { return radio_.state(); }
    bool startScan(const std::optional<std::vector<Uuid>>& services, ScanOptions options) override {
        return radio_.startScan(*this, services, options);
    }
    void stopScan() override { radio_.stopScan(*this); }
    bool connect(const Uuid& peripheral) override { return radio_.connect(*this, peripheral); }
    void cancelConnection(const Uuid& peripheral) override { radio_.cancel(*this, peripheral); }
    std::vector<Uuid> knownPeripherals(const std::vector<Uuid>& identifiers) override {
        return radio_.knownPeripherals(*this, identifiers);
    }
    std::vector<Uuid> connectedPeripheralsWithServices(const std::vector<Uuid>& services) override {
        return radio_.connectedPeripheralsWithServices(*this, services);
    }
    void discoverServices(const Uuid& peripheral, const std::optional<std::vector<Uuid>>& filter,
                          ServicesCompletion done) override {
        radio_.discoverServices(*this, peripheral, filter, std::move(done));
    }
    void discoverCharacteristics(const Uuid& peripheral, const Uuid& service,
                                 const std::optional<std::vector<Uuid>>& filter,
                                 CharacteristicsCompletion done) override {
        radio_.discoverCharacteristics(*this, peripheral, service, filter, std::move(done));
    }
    void readValue(const Uuid& peripheral, const CharacteristicRef& characteristic,
                   ValueCompletion done) override {
        radio_.read(*this, peripheral, characteristic, std::move(done));
    }
    void writeValue(const Uuid& peripheral, const CharacteristicRef& characteristic, const Bytes& value,
                    CharacteristicWriteType type, ErrorCompletion done) override {
        radio_.write(*this, peripheral, characteristic, value, type, std::move(done));
    }
    void setNotifyValue(const Uuid& peripheral, const CharacteristicRef& characteristic, bool enabled,
                        ErrorCompletion done) override {
        radio_.setNotify(*this, peripheral, characteristic, enabled, std::move(done));
    }
    void readRSSI(const Uuid& peripheral, RSSICompletion done) override {
        radio_.readRSSI(*this, peripheral, std::move(done));
    }
    // Needs no lock, because the limits are constants. SimulatedRadio::write checks against this
    // same method, so what a central is told and what is enforced cannot drift apart.
    std::size_t maximumWriteValueLength(CharacteristicWriteType type) const override {
        return type == CharacteristicWriteType::WithResponse ? kLongestWriteWithResponse
                                                             : kLongestWriteWithoutResponse;
    }

    // Called with the radio's lock held, which fixes the order of events. It only queues: running
    // the event here would call client code under that lock.
    void enqueue(std::function<void()> event) {
        std::lock_guard lock(outboxMutex_);
        outbox_.push_back(std::move(event));
    }

    // Hands over what is queued; a thread that finds another one at it leaves the work to that one.
    void drain() {
        std::unique_lock lock(outboxMutex_);
        // This also covers re-entry. When an event calls back into the radio and queues another
        // event for the same port, the inner drain returns here and the loop further out picks the
        // new event up, so events of one port do not nest.
        if (draining_) return;
        draining_ = true;
        while (!outbox_.empty()) {
            {
                // The event is taken off the queue before the unlock, so other threads can add to
                // the outbox while it runs.
                auto event = std::move(outbox_.front());
                outbox_.pop_front();
                lock.unlock();
                event();
            }  // what the event held is released outside the lock too
            lock.lock();
        }
        // Cleared under the same lock that showed the queue to be empty. An event queued later
        // therefore finds the flag down and is handed over by its own sender's drain; clearing it
        // after an unlock could leave an event stranded.
        draining_ = false;
    }

  private:
    // A plain reference, so the radio must outlive its ports. The one from shared() does, since it
    // is never destroyed.
    SimulatedRadio& radio_;
    // Taken inside the radio's lock by enqueue, and never held while an event runs. Events may
    // thus take the radio's lock without reversing that order.
    std::mutex outboxMutex_;
    std::deque<std::function<void()>> outbox_;
    bool draining_ = false;
};

// Collects the ports that were given events while the radio's lock was held, and drains them when it
// goes out of scope. Declared before the lock guard, so that it drains after the lock is released.
class SimulatedRadio::Batch {
  public:
    Batch() = default;
    // A copy would drain the same ports a second time, possibly while the lock is still held.
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() {
        for (const auto& port : ports_) port->drain();
    }

    // Queues at once but delivers later. Each port is listed once however many events it gets,
    // because a single drain empties its whole outbox.
    void send(const std::shared_ptr<Port>& port, std::function<void()> event) {
        port->enqueue(std::move(event));
        if (std::find(ports_.begin(), ports_.end(), port) == ports_.end()) ports_.push_back(port);
    }
    // The client is held weakly and looked up only on delivery, so an event for a client that has
    // gone is dropped. The pointer is copied when the event is sent: if the port is opened again
    // with another client, older events still go to the earlier one.
    void toClient(const CentralEntry& entry, std::function<void(RadioClient&)> event) {
        send(entry.port, [client = entry.client, event = std::move(event)] {
            if (auto target = client.lock()) event(*target);
        });
    }

  private:
    // Owning pointers keep a port alive until it is drained, even if the radio gives up its own
    // reference in the meantime.
    std::vector<std::shared_ptr<Port>> ports_;
};

SimulatedRadio& SimulatedRadio::shared() {
    static SimulatedRadio* radio = new SimulatedRadio();  // centrals may outlive main()
    return *radio;
}

// The radio does not know the new port until open() is called on it. Until then scans and
// connections are refused and the peripheral queries return nothing. It must be held by a
// shared_ptr, because open() and the GATT calls use shared_from_this().
std::shared_ptr<RadioBackend> SimulatedRadio::makeBackend() { return std::make_shared<Port>(*this); }

ManagerState SimulatedRadio::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Takes no lock itself, like the two helpers below: the caller must hold the radio's lock. The
// returned pointer keeps the device alive after the lock is released, even if it is removed
// meanwhile.
std::shared_ptr<EmulatedPeripheral> SimulatedRadio::deviceFor(const Uuid& identifier) const {
    const auto it = devices_.find(identifier);
    return it == devices_.end() ? nullptr : it->second;
}

// A pending link counts as not connected, just like one that does not exist.
bool SimulatedRadio::connectedLink(const Port& port, const Uuid& identifier) const {
    const auto link = links_.find({&port, identifier});
    return link != links_.end() && link->second.connected;
}

// Looks across all centrals. A device is told of its first connection and its last disconnection,
// not of those between, and this check is how connect, cancel and close tell them apart.
bool SimulatedRadio::anyConnection(const Uuid& identifier) const {
    return std::any_of(links_.begin(), links_.end(),
                       [&](const auto& e) { return e.first.second == identifier && e.second.connected; });
}

// ---- the host's side ----

void SimulatedRadio::setState(ManagerState state) {
    // Filled under the lock but used after it, so that the devices' callbacks run with the lock
    // released.
    std::vector<std::shared_ptr<EmulatedPeripheral>> dropped;
    {
        Batch batch;
        std::lock_guard lock(mutex_);
        state_ = state;
        if (state != ManagerState::PoweredOn) {
            for (const auto& [key, link] : links_) {
                if (!link.connected) continue;
                if (auto device = deviceFor(key.second)) dropped.push_back(device);
            }
            links_.clear();
        }
        for (auto& [raw, entry] : centrals_) {
            if (state != ManagerState::PoweredOn) {
                entry.scanning = false;
                entry.scanFilter.reset();
                entry.reportedThisScan.clear();
            }
            batch.toClient(entry, [state](RadioClient& client) { client.radioStateChanged(state); });
        }
    }
    // With two centrals connected to one device, the device is in the list twice. Sorting puts
    // equal pointers side by side so that unique can remove the repeat, and the device hears of
    // the disconnection once.
    std::sort(dropped.begin(), dropped.end());
    dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
    for (const auto& device : dropped) device->connectionChanged(false);
}

// Replaces any device already stored under the same identifier. Links that are already connected
// are left as they are.
void SimulatedRadio::addPeripheral(std::shared_ptr<EmulatedPeripheral> device) {
    const Uuid id = device->identifier();
    std::vector<std::shared_ptr<Port>> waiting;
    {
        std::lock_guard lock(mutex_);
        devices_[id] = device;
        // Connections requested while the device was out of range go ahead now.
        for (const auto& [key, link] : links_) {
            if (key.second != id || link.connected) continue;
            auto entry = centrals_.find(key.first);
            if (entry != centrals_.end()) waiting.push_back(entry->second.port);
        }
    }
    // Called after the lock is released, since connect takes it itself and then asks the device
    // for its decision.
    for (const auto& port : waiting) connect(*port, id);
}

void SimulatedRadio::removePeripheral(const Uuid& identifier) {
    std::vector<std::shared_ptr<EmulatedPeripheral>> told;
    {
        Batch batch;
        std::lock_guard lock(mutex_);
        // Must come before the erase below, because dropLinksOf looks the device up in order to
        // list it. Pending links survive, so a request still waiting goes ahead if the device is
        // added again.
        dropLinksOf(
            identifier,
            Error(CBErrorDomain, CBErrorConnectionTimeout, "The connection has timed out unexpectedly."),
            &told, batch);
        devices_.erase(identifier);
    }
    for (const auto& device : told) device->connectionChanged(false);
}

void SimulatedRadio::disconnect(const Uuid& identifier, std::optional<Error> error) {
    std::vector<std::shared_ptr<EmulatedPeripheral>> told;
    {
        Batch batch;
        std::lock_guard lock(mutex_);
        // A central always sees an error on this path: the host's own, or the default one when
        // none was given.
        dropLinksOf(identifier, error ? std::move(error) : disconnectedError(), &told, batch);
    }
    for (const auto& device : told) device->connectionChanged(false);
}

bool SimulatedRadio::isConnected(const Uuid& identifier) const {
    std::lock_guard lock(mutex_);
    return anyConnection(identifier);
}

void SimulatedRadio::resetForTesting() {
    // Declared first, so destroyed last: the lock is released, then the batch delivers, and only
    // then do the radio's references to the ports go. Every port must be opened again before
    // further use.
    std::map<const Port*, CentralEntry> detached;  // released after the lock
    Batch batch;
    std::lock_guard lock(mutex_);
    devices_.clear();
    links_.clear();
    for (const auto& [raw, entry] : centrals_) {
        batch.toClient(entry, [](RadioClient& client) { client.radioScanEnded(); });
    }
    detached.swap(centrals_);
    state_ = ManagerState::PoweredOn;
}

// Sends one advertisement to the centrals scanning at this moment. Nothing is kept for later
// scans; startScan asks advertising devices itself.
void SimulatedRadio::advertise(const Uuid& identifier) {
    Batch batch;
    std::lock_guard lock(mutex_);
    if (state_ != ManagerState::PoweredOn) return;
    auto device = deviceFor(identifier);
    if (!device || !device->isAdvertising()) return;
    for (auto& [raw, entry] : centrals_) {
        if (entry.scanning) reportAdvertisement(entry, device, batch);
    }
}

// Reaches only centrals with a connected link that subscribed to this pair of service and
// characteristic. The event carries its own copy of the value, since it may run after the caller's
// buffer is gone.
void SimulatedRadio::notify(const Uuid& identifier, const Uuid& service, const Uuid& characteristic,
                            const Bytes& value) {
    Batch batch;
    std::lock_guard lock(mutex_);
    for (const auto& [key, link] : links_) {
        if (key.second != identifier || !link.connected ||
            !link.subscriptions.count({service, characteristic}))
            continue;
        auto entry = centrals_.find(key.first);
        if (entry == centrals_.end()) continue;
        batch.toClient(entry->second, [identifier, service, characteristic, value](RadioClient& client) {
            client.radioValueNotified(identifier, service, characteristic, value);
        });
    }
}

// Expects the radio's lock to be held, and reads the device's data under it.
void SimulatedRadio::reportAdvertisement(CentralEntry& entry,
                                         const std::shared_ptr<EmulatedPeripheral>& device, Batch& batch) {
    const AdvertisementData advertisement = device->advertisementData();
    // One service in common is enough. A device that advertises no service list cannot match a
    // filter that has entries.
    if (entry.scanFilter && !entry.scanFilter->empty()) {
        const auto& advertised = advertisement.serviceUUIDs;
        const bool matches =
            advertised && std::any_of(advertised->begin(), advertised->end(), [&](const Uuid& uuid) {
                return std::find(entry.scanFilter->begin(), entry.scanFilter->end(), uuid) !=
                       entry.scanFilter->end();
            });
        if (!matches) return;
    }
    const Uuid id = device->identifier();
    // insert reports false for an identifier already in the set, so a second advertisement in the
    // same scan stops here. This comes after the filter: a device that does not match yet is not
    // marked, and is still reported once its advertisement matches.
    if (!entry.allowDuplicates && !entry.reportedThisScan.insert(id).second) return;
    // The name in the advertisement wins; the device's own name is the fallback.
    auto name = advertisement.localName ? advertisement.localName : device->name();
    const int rssi = device->rssi();
    batch.toClient(entry, [id, name, advertisement, rssi](RadioClient& client) {
        client.radioDiscovered(id, name, advertisement, rssi);
    });
}

// Drops the connected links of one device for all centrals and leaves pending ones alone. The
// caller holds the lock and calls connectionChanged on the devices in told afterwards. With three
// centrals connected, three events are queued but the device is added once.
void SimulatedRadio::dropLinksOf(const Uuid& identifier, const std::optional<Error>& error,
                                 std::vector<std::shared_ptr<EmulatedPeripheral>>* told, Batch& batch) {
    bool any = false;
    for (auto it = links_.begin(); it != links_.end();) {
        if (it->first.second != identifier || !it->second.connected) {
            ++it;
            continue;
        }
        any = true;
        // Looked up before the erase, which destroys the key that holds the port.
        auto entry = centrals_.find(it->first.first);
        it = links_.erase(it);
        if (entry == centrals_.end()) continue;
        batch.toClient(entry->second, [identifier, error](RadioClient& client) {
            client.radioDisconnected(identifier, error);
        });
    }
    if (any) {
        if (auto device = deviceFor(identifier)) told->push_back(device);
    }
}

// ---- the centrals' side ----

void SimulatedRadio::open(Port& port, std::weak_ptr<RadioClient> client) {
    Batch batch;
    std::lock_guard lock(mutex_);
    // Opening a port again starts from a fresh entry, so an earlier scan and client are forgotten.
    // Its links are kept in a separate table and stay.
    auto& entry = centrals_[&port];
    entry = CentralEntry{};
    entry.port = port.shared_from_this();
    entry.client = std::move(client);
    // The current state is the first event this client gets, so it need not wait for a change to
    // learn it.
    batch.toClient(entry, [state = state_](RadioClient& target) { target.radioStateChanged(state); });
}

void SimulatedRadio::close(Port& port) {
    std::vector<std::shared_ptr<EmulatedPeripheral>> told;
    std::shared_ptr<Port> keep;  // the radio's reference, released after the lock
    {
        std::lock_guard lock(mutex_);
        for (auto it = links_.begin(); it != links_.end();) {
            if (it->first.first != &port) {
                ++it;
                continue;
            }
            const Uuid id = it->first.second;
            const bool wasConnected = it->second.connected;
            // Erased before anyConnection is asked, so that this central's own link does not
            // count. The device is told only if no other central is still connected.
            it = links_.erase(it);
            if (wasConnected && !anyConnection(id)) {
                if (auto device = deviceFor(id)) told.push_back(device);
            }
        }
        auto entry = centrals_.find(&port);
        if (entry != centrals_.end()) {
            keep = std::move(entry->second.port);
            centrals_.erase(entry);
        }
    }
    for (const auto& device : told) device->connectionChanged(false);
}

// Returns false if the radio is off or the port is not open. Starting again during a scan replaces
// the filter and options and clears the set of reported devices, so they are all reported afresh.
bool SimulatedRadio::startScan(Port& port, std::optional<std::vector<Uuid>> filter, ScanOptions options) {
    Batch batch;
    std::lock_guard lock(mutex_);
    if (state_ != ManagerState::PoweredOn) {
        log(LogLevel::Warning, kTag, "scan requested while the radio is not powered on: ignored");
        return false;
    }
    auto entry = centrals_.find(&port);
    if (entry == centrals_.end()) return false;
    entry->second.scanning = true;
    entry->second.scanFilter = std::move(filter);
    entry->second.allowDuplicates = options.allowDuplicates;
    entry->second.reportedThisScan.clear();
    // Devices already advertising are heard at once.
    for (const auto& [id, device] : devices_) {
        if (device->isAdvertising()) reportAdvertisement(entry->second, device, batch);
    }
    return true;
}

void SimulatedRadio::stopScan(Port& port) {
    std::lock_guard lock(mutex_);
    auto entry = centrals_.find(&port);
    if (entry == centrals_.end()) return;
    entry->second.scanning = false;
    entry->second.scanFilter.reset();
    entry->second.reportedThisScan.clear();
}

// False means that nothing was started: the radio is off, the port is not open, or the link is
// already connected. True means only that the request was taken; success or refusal arrives as an
// event.
bool SimulatedRadio::connect(Port& port, const Uuid& identifier) {
    Batch batch;
    const LinkKey key{&port, identifier};
    std::shared_ptr<EmulatedPeripheral> device;
    {
        std::lock_guard lock(mutex_);
        if (state_ != ManagerState::PoweredOn) {
            log(LogLevel::Warning, kTag, "connect requested while the radio is not powered on: ignored");
            return false;
        }
        if (!centrals_.count(&port) || connectedLink(port, identifier)) return false;
        // Creates a pending link, or leaves an existing pending one untouched.
        links_[key];
        device = deviceFor(identifier);
    }
    if (!device) return true;  // out of range: the request waits until the device appears or is cancelled

    // The device decides without the lock, so in the meantime the link may be cancelled or
    // connected by another call, or the port closed. The check below then drops the answer.
    const ConnectDecision decision = device->connectRequested();
    bool connectedNow = false;
    {
        std::lock_guard lock(mutex_);
        auto link = links_.find(key);
        auto entry = centrals_.find(&port);
        if (link == links_.end() || link->second.connected || entry == centrals_.end()) return true;
        switch (decision.answer) {
            case ConnectDecision::Answer::Ignore:
                // The link stays pending, so the request can still be answered by a later connect
                // or when the device is added again.
                return true;
            case ConnectDecision::Answer::Refuse: {
                links_.erase(link);
                const Error error = decision.error ? *decision.error
                                                   : Error(CBErrorDomain, CBErrorConnectionFailed,
                                                           "The connection has failed unexpectedly.");
                batch.toClient(entry->second, [identifier, error](RadioClient& client) {
                    client.radioConnectFailed(identifier, error);
                });
                return true;
            }
            case ConnectDecision::Answer::Accept:
                // Must be computed before the link is marked connected, or this link itself would
                // make the answer false every time.
                connectedNow = !anyConnection(identifier);
                link->second.connected = true;
                batch.toClient(entry->second,
                               [identifier](RadioClient& client) { client.radioConnected(identifier); });
                break;
        }
    }
    // The batch lives until the function returns, so on this thread the device learns of the
    // connection before radioConnected is handed over.
    if (connectedNow) device->connectionChanged(true);
    return true;
}

void SimulatedRadio::cancel(Port& port, const Uuid& identifier) {
    std::shared_ptr<EmulatedPeripheral> lastConnectionOf;
    {
        Batch batch;
        std::lock_guard lock(mutex_);
        auto link = links_.find({&port, identifier});
        if (link == links_.end()) return;
        const bool wasConnected = link->second.connected;
        links_.erase(link);
        auto entry = centrals_.find(&port);
        if (entry != centrals_.end()) {
            // Cancelling a pending connection is reported as a disconnection too.
            batch.toClient(entry->second, [identifier](RadioClient& client) {
                client.radioDisconnected(identifier, std::nullopt);
            });
        }
        // The link is already erased, so this asks about the other centrals. A cancelled pending
        // request tells the device nothing, as it was never connected.
        if (wasConnected && !anyConnection(identifier)) lastConnectionOf = deviceFor(identifier);
    }
    if (lastConnectionOf) lastConnectionOf->connectionChanged(false);
}

std::vector<Uuid> SimulatedRadio::knownPeripherals(Port& port, const std::vector<Uuid>& identifiers) const {
    std::lock_guard lock(mutex_);
    std::vector<Uuid> out;
    if (!centrals_.count(&port)) return out;
    // Keeps the order of the request, repeats included, and leaves out unknown identifiers.
    for (const auto& id : identifiers) {
        if (devices_.count(id)) out.push_back(id);
    }
    return out;
}

std::vector<Uuid> SimulatedRadio::connectedPeripheralsWithServices(Port& port,
                                                                   const std::vector<Uuid>& services) const {
    std::lock_guard lock(mutex_);
    std::vector<Uuid> out;
    if (!centrals_.count(&port)) return out;
    for (const auto& [id, device] : devices_) {
        // A connection held by any central counts, not just one made through this port. An empty
        // list of services matches no device.
        if (!anyConnection(id)) continue;
        const auto table = device->gattTable();
        const bool offers = std::any_of(table.begin(), table.end(), [&](const GattService& service) {
            return std::find(services.begin(), services.end(), service.uuid) != services.end();
        });
        if (offers) out.push_back(id);
    }
    return out;
}

// ---- GATT ----

void SimulatedRadio::discoverServices(Port& port, const Uuid& identifier,
                                      const std::optional<std::vector<Uuid>>& filter,
                                      RadioBackend::ServicesCompletion done) {
    std::shared_ptr<EmulatedPeripheral> device;
    {
        std::lock_guard lock(mutex_);
        if (!connectedLink(port, identifier)) {
            log(LogLevel::Warning, kTag, "service discovery on a peripheral that is not connected: ignored");
            return;
        }
        device = deviceFor(identifier);
    }
    if (!device) return;
    std::vector<GattService> found;
    for (const auto& service : device->gattTable()) {
        // Characteristics are left empty on purpose of the result: they come from
        // discoverCharacteristics, a separate step.
        if (wanted(filter, service.uuid)) found.push_back(GattService{service.uuid, service.primary, {}});
    }
    Batch batch;
    std::lock_guard lock(mutex_);
    if (!connectedLink(port, identifier)) return;
    batch.send(port.shared_from_this(), [done = std::move(done), found = std::move(found)] { done(found); });
}

void SimulatedRadio::discoverCharacteristics(Port& port, const Uuid& identifier, const Uuid& service,
                                             const std::optional<std::vector<Uuid>>& filter,
                                             RadioBackend::CharacteristicsCompletion done) {
    std::shared_ptr<EmulatedPeripheral> device;
    {
        std::lock_guard lock(mutex_);
        if (!connectedLink(port, identifier)) return;
        device = deviceFor(identifier);
    }
    if (!device) return;
    std::vector<GattCharacteristic> found;
    for (const auto& entry : device->gattTable()) {
        if (!(entry.uuid == service)) continue;
        for (const auto& c : entry.characteristics) {
            if (wanted(filter, c.uuid)) found.push_back(c);
        }
        // Only the first service with this UUID is searched. If none has it, done still runs, with
        // an empty list.
        break;
    }
    Batch batch;
    std::lock_guard lock(mutex_);
    if (!connectedLink(port, identifier)) return;
    batch.send(port.shared_from_this(), [done = std::move(done), found = std::move(found)] { done(found); });
}

void SimulatedRadio::read(Port& port, const Uuid& identifier, const CharacteristicRef& at,
                          RadioBackend::ValueCompletion done) {
    std::shared_ptr<EmulatedPeripheral> device;
    {
        std::lock_guard lock(mutex_);
        if (!connectedLink(port, identifier)) return;
        device = deviceFor(identifier);
    }
    if (!device) return;
    std::optional<Error> error;
    Bytes value;
    // Checked against the properties in the caller's reference; without the read property the
    // device is not asked and done gets an error.
    if (!(at.properties & CharacteristicPropertyRead)) {
        error = Error(CBATTErrorDomain, CBATTErrorReadNotPermitted, "Reading is not permitted.");
    } else {
        error = device->readRequested(at.service, at.characteristic, &value);
    }
    Batch batch;
    std::lock_guard lock(mutex_);
    // The device may have answered after the link was dropped; the value is then discarded and
    // done is not called.
    if (!connectedLink(port, identifier)) return;
    batch.send(port.shared_from_this(),
               [done = std::move(done), value = std::move(value), error] { done(value, error); });
}

void SimulatedRadio::write(Port& port, const Uuid& identifier, const CharacteristicRef& at,
                           const Bytes& value, CharacteristicWriteType type,
                           RadioBackend::ErrorCompletion done) {
    std::shared_ptr<EmulatedPeripheral> device;
    {
        std::lock_guard lock(mutex_);
        if (!connectedLink(port, identifier)) {
            log(LogLevel::Warning, kTag, "write to a peripheral that is not connected: ignored");
            return;
        }
        device = deviceFor(identifier);
    }
    if (!device) return;
    const std::size_t limit = port.maximumWriteValueLength(type);
    // No path in this branch calls done. A value of 182 bytes goes to the device, one of 183 is
    // dropped with a warning.
    if (type == CharacteristicWriteType::WithoutResponse) {
        if (!(at.properties & CharacteristicPropertyWriteWithoutResponse) || value.size() > limit) {
            log(LogLevel::Warning, kTag, "write without response not permitted or too long: dropped");
            return;
        }
        device->writeRequested(at.service, at.characteristic, value, false);
        return;
    }
    std::optional<Error> error;
    if (!(at.properties & CharacteristicPropertyWrite)) {
        // With a response, failures reach the caller through done: 512 bytes pass, 513 give the
        // length error without the device being asked.
        error = Error(CBATTErrorDomain, CBATTErrorWriteNotPermitted, "Writing is not permitted.");
    } else if (value.size() > limit) {
        error =
            Error(CBATTErrorDomain, CBATTErrorInvalidAttributeValueLength, "The value's length is invalid.");
    } else {
        error = device->writeRequested(at.service, at.characteristic, value, true);
    }
    Batch batch;
    std::lock_guard lock(mutex_);
    if (!connectedLink(port, identifier)) return;
    batch.send(port.shared_from_this(), [done = std::move(done), error] { done(error); });
}

void SimulatedRadio::setNotify(Port& port, const Uuid& identifier, const CharacteristicRef& at, bool enabled,
                               RadioBackend::ErrorCompletion done) {
    std::shared_ptr<EmulatedPeripheral> device;
    std::optional<Error> error;
    {
        std::lock_guard lock(mutex_);
        if (!connectedLink(port, identifier)) return;
        if (!(at.properties & (CharacteristicPropertyNotify | CharacteristicPropertyIndicate))) {
            error = Error(CBATTErrorDomain, CBATTErrorRequestNotSupported, "The request is not supported.");
        } else {
            // The link is known to exist here, so the lookup creates nothing. Subscriptions live
            // in the link and vanish with it: after a reconnection the central has to subscribe
            // again.
            auto& subscriptions = links_[{&port, identifier}].subscriptions;
            const std::pair<Uuid, Uuid> key{at.service, at.characteristic};
            if (enabled) {
                subscriptions.insert(key);
            } else {
                subscriptions.erase(key);
            }
            device = deviceFor(identifier);
        }
    }
    // On an unsupported characteristic device is still null, so only the error is reported.
    // Otherwise the device is told on each call, even if the subscription was already as
    // requested.
    if (device) device->subscriptionChanged(at.service, at.characteristic, enabled);
    Batch batch;
    std::lock_guard lock(mutex_);
    if (!connectedLink(port, identifier)) return;
    batch.send(port.shared_from_this(), [done = std::move(done), error] { done(error); });
}

// Unlike the other GATT calls, this one answers even without a connection: done then gets 127 and
// the not-connected error. The device's value is read under the lock, so one check of the link is
// enough.
void SimulatedRadio::readRSSI(Port& port, const Uuid& identifier, RadioBackend::RSSICompletion done) {
    Batch batch;
    std::lock_guard lock(mutex_);
    std::optional<Error> error;
    int rssi = 127;
    if (!connectedLink(port, identifier)) {
        error = Error(CBErrorDomain, CBErrorNotConnected, "The device is not connected.");
    } else if (auto device = deviceFor(identifier)) {
        rssi = device->rssi();
    }
    batch.send(port.shared_from_this(), [done = std::move(done), rssi, error] { done(rssi, error); });
}

}  // namespace vplatform::ble
