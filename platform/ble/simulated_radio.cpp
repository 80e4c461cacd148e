#include "platform/ble/simulated_radio.h"

#include <algorithm>

#include "platform/core/log.h"

namespace vplatform::ble {
namespace {

constexpr const char* kTag = "ble";

bool wanted(const std::optional<std::vector<Uuid>>& filter, const Uuid& uuid) {
    return !filter || filter->empty() || std::find(filter->begin(), filter->end(), uuid) != filter->end();
}

Error disconnectedError() {
    return Error(CBErrorDomain, CBErrorPeripheralDisconnected,
                 "The specified device has disconnected from us.");
}

}  // namespace

// Posts a peripheral callback to its central's queue; nothing when the central is gone.
void SimulatedRadio::post(const Peripheral& peripheral, std::function<void()> work) {
    if (auto central = peripheral.central_.lock()) central->queue_->post(std::move(work));
}

SimulatedRadio& SimulatedRadio::shared() {
    static SimulatedRadio* radio = new SimulatedRadio();  // centrals may outlive main()
    return *radio;
}

std::mutex& SimulatedRadio::mutex() {
    static std::mutex m;
    return m;
}

ManagerState SimulatedRadio::state() const {
    std::lock_guard lock(mutex());
    return state_;
}

void SimulatedRadio::setState(ManagerState state) {
    std::vector<std::shared_ptr<EmulatedPeripheral>> dropped;
    {
        std::lock_guard lock(mutex());
        state_ = state;
        if (state != ManagerState::PoweredOn) {
            for (const auto& [key, link] : links_) {
                if (link.connected) {
                    if (auto device = deviceFor(key.second)) dropped.push_back(device);
                }
            }
            links_.clear();
        }
        for (auto& [raw, entry] : centrals_) {
            auto central = entry.central.lock();
            if (!central) continue;
            std::vector<std::shared_ptr<Peripheral>> known;
            if (state != ManagerState::PoweredOn) {
                central->scanning_ = false;
                entry.scanFilter.reset();
                entry.reportedThisScan.clear();
                for (const auto& [id, peripheral] : entry.peripherals) known.push_back(peripheral);
            }
            // Connections end silently: the new state tells the central they are gone.
            central->queue_->post([weak = std::weak_ptr(central), known, state] {
                auto central = weak.lock();
                if (!central) return;
                std::shared_ptr<CentralManagerDelegate> delegate;
                {
                    std::lock_guard lock(mutex());
                    central->state_ = state;
                    for (const auto& peripheral : known) {
                        peripheral->state_ = PeripheralState::Disconnected;
                        peripheral->services_.clear();
                    }
                    delegate = central->delegate_.lock();
                }
                if (delegate) delegate->centralManagerDidUpdateState(*central);
            });
        }
    }
    std::sort(dropped.begin(), dropped.end());
    dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
    for (const auto& device : dropped) device->connectionChanged(false);
}

void SimulatedRadio::addPeripheral(std::shared_ptr<EmulatedPeripheral> device) {
    const Uuid id = device->identifier();
    std::vector<std::pair<std::shared_ptr<CentralManager>, std::shared_ptr<Peripheral>>> waiting;
    {
        std::lock_guard lock(mutex());
        devices_[id] = device;
        // Connections requested while the device was out of range go ahead now.
        for (const auto& [key, link] : links_) {
            if (key.second != id || link.connected) continue;
            auto entry = centrals_.find(key.first);
            if (entry == centrals_.end()) continue;
            auto central = entry->second.central.lock();
            auto peripheral = entry->second.peripherals.find(id);
            if (central && peripheral != entry->second.peripherals.end()) {
                waiting.emplace_back(central, peripheral->second);
            }
        }
    }
    for (const auto& [central, peripheral] : waiting) connect(*central, peripheral);
}

void SimulatedRadio::removePeripheral(const Uuid& identifier) {
    std::vector<std::shared_ptr<EmulatedPeripheral>> told;
    {
        std::lock_guard lock(mutex());
        dropLinksOf(
            identifier,
            Error(CBErrorDomain, CBErrorConnectionTimeout, "The connection has timed out unexpectedly."),
            &told);
        devices_.erase(identifier);
    }
    for (const auto& device : told) device->connectionChanged(false);
}

void SimulatedRadio::disconnect(const Uuid& identifier, std::optional<Error> error) {
    std::vector<std::shared_ptr<EmulatedPeripheral>> told;
    {
        std::lock_guard lock(mutex());
        dropLinksOf(identifier, error ? std::move(error) : disconnectedError(), &told);
    }
    for (const auto& device : told) device->connectionChanged(false);
}

bool SimulatedRadio::isConnected(const Uuid& identifier) const {
    std::lock_guard lock(mutex());
    return std::any_of(links_.begin(), links_.end(), [&](const auto& entry) {
        return entry.first.second == identifier && entry.second.connected;
    });
}

void SimulatedRadio::resetForTesting() {
    std::lock_guard lock(mutex());
    devices_.clear();
    links_.clear();
    for (auto& [raw, entry] : centrals_) {
        if (auto central = entry.central.lock()) central->scanning_ = false;
    }
    centrals_.clear();
    state_ = ManagerState::PoweredOn;
}

// ---- centrals ----

void SimulatedRadio::addCentral(const std::shared_ptr<CentralManager>& central) {
    std::lock_guard lock(mutex());
    centrals_[central.get()] = CentralEntry{central, std::nullopt, false, {}, {}};
    const ManagerState state = state_;
    central->queue_->post([weak = std::weak_ptr(central), state] {
        auto central = weak.lock();
        if (!central) return;
        std::shared_ptr<CentralManagerDelegate> delegate;
        {
            std::lock_guard lock(mutex());
            central->state_ = state;
            delegate = central->delegate_.lock();
        }
        if (delegate) delegate->centralManagerDidUpdateState(*central);
    });
}

void SimulatedRadio::removeCentral(const CentralManager* central) {
    std::vector<std::shared_ptr<EmulatedPeripheral>> told;
    {
        std::lock_guard lock(mutex());
        for (auto it = links_.begin(); it != links_.end();) {
            if (it->first.first != central) {
                ++it;
                continue;
            }
            const Uuid id = it->first.second;
            const bool wasConnected = it->second.connected;
            it = links_.erase(it);
            if (wasConnected && !std::any_of(links_.begin(), links_.end(), [&](const auto& e) {
                    return e.first.second == id && e.second.connected;
                })) {
                if (auto device = deviceFor(id)) told.push_back(device);
            }
        }
        centrals_.erase(central);
    }
    for (const auto& device : told) device->connectionChanged(false);
}

void SimulatedRadio::startScan(CentralManager& central, std::optional<std::vector<Uuid>> filter,
                               ScanOptions options) {
    std::lock_guard lock(mutex());
    if (state_ != ManagerState::PoweredOn) {
        log(LogLevel::Warning, kTag, "scan requested while the radio is not powered on: ignored");
        return;
    }
    auto entry = centrals_.find(&central);
    if (entry == centrals_.end()) return;
    auto self = entry->second.central.lock();
    if (!self) return;
    entry->second.scanFilter = std::move(filter);
    entry->second.allowDuplicates = options.allowDuplicates;
    entry->second.reportedThisScan.clear();
    central.scanning_ = true;
    // Devices already advertising are heard at once.
    for (const auto& [id, device] : devices_) {
        if (device->isAdvertising()) reportAdvertisement(entry->second, self, device, true);
    }
}

void SimulatedRadio::stopScan(CentralManager& central) {
    std::lock_guard lock(mutex());
    central.scanning_ = false;
    auto entry = centrals_.find(&central);
    if (entry == centrals_.end()) return;
    entry->second.scanFilter.reset();
    entry->second.reportedThisScan.clear();
}

void SimulatedRadio::advertise(const Uuid& identifier) {
    std::lock_guard lock(mutex());
    if (state_ != ManagerState::PoweredOn) return;
    auto device = deviceFor(identifier);
    if (!device || !device->isAdvertising()) return;
    for (auto& [raw, entry] : centrals_) {
        auto central = entry.central.lock();
        if (central && central->scanning_) reportAdvertisement(entry, central, device, false);
    }
}

void SimulatedRadio::reportAdvertisement(CentralEntry& entry, const std::shared_ptr<CentralManager>& central,
                                         const std::shared_ptr<EmulatedPeripheral>& device, bool) {
    const AdvertisementData advertisement = device->advertisementData();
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
    if (!entry.allowDuplicates && !entry.reportedThisScan.insert(id).second) return;
    auto peripheral = peripheralFor(entry, central, id);
    auto name = advertisement.localName ? advertisement.localName : device->name();
    const int rssi = device->rssi();
    central->queue_->post([weak = std::weak_ptr(central), peripheral, advertisement, name, rssi] {
        auto central = weak.lock();
        if (!central) return;
        std::shared_ptr<CentralManagerDelegate> delegate;
        {
            std::lock_guard lock(mutex());
            if (name) peripheral->name_ = name;
            delegate = central->delegate_.lock();
        }
        if (delegate)
            delegate->centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(*central, peripheral,
                                                                               advertisement, rssi);
    });
}

std::shared_ptr<Peripheral> SimulatedRadio::peripheralFor(CentralEntry& entry,
                                                          const std::shared_ptr<CentralManager>& central,
                                                          const Uuid& identifier) {
    auto& slot = entry.peripherals[identifier];
    if (!slot) slot = std::make_shared<Peripheral>(central, identifier);
    return slot;
}

std::shared_ptr<EmulatedPeripheral> SimulatedRadio::deviceFor(const Uuid& identifier) const {
    const auto it = devices_.find(identifier);
    return it == devices_.end() ? nullptr : it->second;
}

void SimulatedRadio::connect(CentralManager& central, const std::shared_ptr<Peripheral>& peripheral) {
    std::shared_ptr<CentralManager> self;
    std::shared_ptr<EmulatedPeripheral> device;
    const LinkKey key{&central, peripheral->identifier()};
    {
        std::lock_guard lock(mutex());
        if (state_ != ManagerState::PoweredOn) {
            log(LogLevel::Warning, kTag, "connect requested while the radio is not powered on: ignored");
            return;
        }
        auto entry = centrals_.find(&central);
        if (entry == centrals_.end() || peripheral->central_.lock().get() != &central) return;
        self = entry->second.central.lock();
        if (!self) return;
        auto link = links_.find(key);
        if (link != links_.end() && link->second.connected) return;
        links_[key];
        entry->second.peripherals[peripheral->identifier()] = peripheral;
        peripheral->state_ = PeripheralState::Connecting;
        device = deviceFor(peripheral->identifier());
    }
    if (!device) return;  // out of range: the request waits until the device appears or is cancelled

    const ConnectDecision decision = device->connectRequested();
    bool connectedNow = false;
    {
        std::lock_guard lock(mutex());
        auto link = links_.find(key);
        if (link == links_.end() || link->second.connected) return;  // cancelled meanwhile
        switch (decision.answer) {
            case ConnectDecision::Answer::Ignore:
                return;
            case ConnectDecision::Answer::Refuse: {
                links_.erase(link);
                const Error error = decision.error ? *decision.error
                                                   : Error(CBErrorDomain, CBErrorConnectionFailed,
                                                           "The connection has failed unexpectedly.");
                self->queue_->post([weak = std::weak_ptr(self), peripheral, error] {
                    auto self = weak.lock();
                    if (!self) return;
                    std::shared_ptr<CentralManagerDelegate> delegate;
                    {
                        std::lock_guard lock(mutex());
                        peripheral->state_ = PeripheralState::Disconnected;
                        delegate = self->delegate_.lock();
                    }
                    if (delegate)
                        delegate->centralManagerDidFailToConnectPeripheralError(*self, peripheral, error);
                });
                return;
            }
            case ConnectDecision::Answer::Accept:
                connectedNow = !std::any_of(links_.begin(), links_.end(), [&](const auto& e) {
                    return e.first.second == key.second && e.second.connected;
                });
                link->second.connected = true;
                self->queue_->post([weak = std::weak_ptr(self), peripheral] {
                    auto self = weak.lock();
                    if (!self) return;
                    std::shared_ptr<CentralManagerDelegate> delegate;
                    {
                        std::lock_guard lock(mutex());
                        peripheral->state_ = PeripheralState::Connected;
                        delegate = self->delegate_.lock();
                    }
                    if (delegate) delegate->centralManagerDidConnectPeripheral(*self, peripheral);
                });
                break;
        }
    }
    if (connectedNow) device->connectionChanged(true);
}

void SimulatedRadio::cancel(CentralManager& central, const std::shared_ptr<Peripheral>& peripheral) {
    std::shared_ptr<EmulatedPeripheral> lastConnectionOf;
    {
        std::lock_guard lock(mutex());
        const LinkKey key{&central, peripheral->identifier()};
        auto link = links_.find(key);
        if (link == links_.end()) return;
        const bool wasConnected = link->second.connected;
        links_.erase(link);
        auto entry = centrals_.find(&central);
        auto self = entry == centrals_.end() ? nullptr : entry->second.central.lock();
        if (self) {
            // Cancelling a pending connection is reported as a disconnection too.
            self->queue_->post([weak = std::weak_ptr(self), peripheral] {
                auto self = weak.lock();
                if (!self) return;
                std::shared_ptr<CentralManagerDelegate> delegate;
                {
                    std::lock_guard lock(mutex());
                    peripheral->state_ = PeripheralState::Disconnected;
                    peripheral->services_.clear();
                    delegate = self->delegate_.lock();
                }
                if (delegate)
                    delegate->centralManagerDidDisconnectPeripheralError(*self, peripheral, std::nullopt);
            });
        }
        const bool stillConnected = std::any_of(links_.begin(), links_.end(), [&](const auto& e) {
            return e.first.second == key.second && e.second.connected;
        });
        if (wasConnected && !stillConnected) lastConnectionOf = deviceFor(key.second);
    }
    if (lastConnectionOf) lastConnectionOf->connectionChanged(false);
}

void SimulatedRadio::dropLinksOf(const Uuid& identifier, std::optional<Error> error,
                                 std::vector<std::shared_ptr<EmulatedPeripheral>>* told) {
    bool any = false;
    for (auto it = links_.begin(); it != links_.end();) {
        if (it->first.second != identifier || !it->second.connected) {
            ++it;
            continue;
        }
        any = true;
        auto entry = centrals_.find(it->first.first);
        it = links_.erase(it);
        if (entry == centrals_.end()) continue;
        auto central = entry->second.central.lock();
        auto found = entry->second.peripherals.find(identifier);
        if (!central || found == entry->second.peripherals.end()) continue;
        auto peripheral = found->second;
        central->queue_->post([weak = std::weak_ptr(central), peripheral, error] {
            auto central = weak.lock();
            if (!central) return;
            std::shared_ptr<CentralManagerDelegate> delegate;
            {
                std::lock_guard lock(mutex());
                peripheral->state_ = PeripheralState::Disconnected;
                peripheral->services_.clear();
                delegate = central->delegate_.lock();
            }
            if (delegate) delegate->centralManagerDidDisconnectPeripheralError(*central, peripheral, error);
        });
    }
    if (any) {
        if (auto device = deviceFor(identifier)) told->push_back(device);
    }
}

std::vector<std::shared_ptr<Peripheral>> SimulatedRadio::retrieve(
    CentralManager& central, const std::vector<Uuid>& identifiers,
    const std::vector<Uuid>* connectedWithServices) {
    std::lock_guard lock(mutex());
    std::vector<std::shared_ptr<Peripheral>> out;
    auto entry = centrals_.find(&central);
    if (entry == centrals_.end()) return out;
    auto self = entry->second.central.lock();
    if (!self) return out;
    for (const auto& id : identifiers) {
        if (devices_.count(id) || entry->second.peripherals.count(id))
            out.push_back(peripheralFor(entry->second, self, id));
    }
    if (connectedWithServices) {
        for (const auto& [id, device] : devices_) {
            const bool connected = std::any_of(links_.begin(), links_.end(), [&, id = id](const auto& e) {
                return e.first.second == id && e.second.connected;
            });
            if (!connected) continue;
            const auto table = device->gattTable();
            const bool offers = std::any_of(table.begin(), table.end(), [&](const GattService& service) {
                return std::find(connectedWithServices->begin(), connectedWithServices->end(),
                                 service.uuid) != connectedWithServices->end();
            });
            if (offers) out.push_back(peripheralFor(entry->second, self, id));
        }
    }
    return out;
}

// ---- GATT ----

bool SimulatedRadio::connectedLink(const Peripheral& peripheral) const {
    auto central = peripheral.central_.lock();
    if (!central) return false;
    const auto link = links_.find({central.get(), peripheral.identifier_});
    return link != links_.end() && link->second.connected;
}

bool SimulatedRadio::located(const std::shared_ptr<Peripheral>& peripheral,
                             const std::shared_ptr<Characteristic>& c, Uuid* serviceUuid) {
    if (!c) return false;
    auto service = c->service_.lock();
    if (!service || service->peripheral_.lock() != peripheral) return false;
    *serviceUuid = service->uuid_;
    return true;
}

void SimulatedRadio::discoverServices(const std::shared_ptr<Peripheral>& peripheral,
                                      std::optional<std::vector<Uuid>> filter) {
    std::shared_ptr<EmulatedPeripheral> device;
    {
        std::lock_guard lock(mutex());
        if (!connectedLink(*peripheral)) {
            log(LogLevel::Warning, kTag, "service discovery on a peripheral that is not connected: ignored");
            return;
        }
        device = deviceFor(peripheral->identifier_);
    }
    if (!device) return;
    std::vector<std::shared_ptr<Service>> found;
    for (const auto& service : device->gattTable()) {
        if (wanted(filter, service.uuid))
            found.push_back(std::make_shared<Service>(peripheral, service.uuid, service.primary));
    }
    std::lock_guard lock(mutex());
    if (!connectedLink(*peripheral)) return;
    post(*peripheral, [peripheral, found] {
        std::shared_ptr<PeripheralDelegate> delegate;
        {
            std::lock_guard lock(mutex());
            peripheral->services_ = found;
            delegate = peripheral->delegate_.lock();
        }
        if (delegate) delegate->peripheralDidDiscoverServices(*peripheral, std::nullopt);
    });
}

void SimulatedRadio::discoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral,
                                             const std::shared_ptr<Service>& service,
                                             std::optional<std::vector<Uuid>> filter) {
    std::shared_ptr<EmulatedPeripheral> device;
    {
        std::lock_guard lock(mutex());
        if (!connectedLink(*peripheral) || !service || service->peripheral_.lock() != peripheral) return;
        device = deviceFor(peripheral->identifier_);
    }
    if (!device) return;
    std::vector<std::shared_ptr<Characteristic>> found;
    for (const auto& entry : device->gattTable()) {
        if (!(entry.uuid == service->uuid())) continue;
        for (const auto& c : entry.characteristics) {
            if (wanted(filter, c.uuid))
                found.push_back(std::make_shared<Characteristic>(service, c.uuid, c.properties));
        }
        break;
    }
    std::lock_guard lock(mutex());
    if (!connectedLink(*peripheral)) return;
    post(*peripheral, [peripheral, service, found] {
        std::shared_ptr<PeripheralDelegate> delegate;
        {
            std::lock_guard lock(mutex());
            service->characteristics_ = found;
            delegate = peripheral->delegate_.lock();
        }
        if (delegate)
            delegate->peripheralDidDiscoverCharacteristicsForServiceError(*peripheral, service, std::nullopt);
    });
}

void SimulatedRadio::read(const std::shared_ptr<Peripheral>& peripheral,
                          const std::shared_ptr<Characteristic>& characteristic) {
    std::shared_ptr<EmulatedPeripheral> device;
    Uuid serviceUuid;
    {
        std::lock_guard lock(mutex());
        if (!connectedLink(*peripheral) || !located(peripheral, characteristic, &serviceUuid)) return;
        device = deviceFor(peripheral->identifier_);
    }
    if (!device) return;
    std::optional<Error> error;
    Bytes value;
    if (!(characteristic->properties() & CharacteristicPropertyRead)) {
        error = Error(CBATTErrorDomain, CBATTErrorReadNotPermitted, "Reading is not permitted.");
    } else {
        error = device->readRequested(serviceUuid, characteristic->uuid(), &value);
    }
    std::lock_guard lock(mutex());
    if (!connectedLink(*peripheral)) return;
    post(*peripheral, [peripheral, characteristic, value, error] {
        std::shared_ptr<PeripheralDelegate> delegate;
        {
            std::lock_guard lock(mutex());
            if (!error) characteristic->value_ = value;
            delegate = peripheral->delegate_.lock();
        }
        if (delegate)
            delegate->peripheralDidUpdateValueForCharacteristicError(*peripheral, characteristic, error);
    });
}

void SimulatedRadio::write(const std::shared_ptr<Peripheral>& peripheral,
                           const std::shared_ptr<Characteristic>& characteristic, const Bytes& value,
                           CharacteristicWriteType type) {
    std::shared_ptr<EmulatedPeripheral> device;
    Uuid serviceUuid;
    {
        std::lock_guard lock(mutex());
        if (!connectedLink(*peripheral) || !located(peripheral, characteristic, &serviceUuid)) {
            log(LogLevel::Warning, kTag, "write to a peripheral that is not connected: ignored");
            return;
        }
        device = deviceFor(peripheral->identifier_);
    }
    if (!device) return;
    const unsigned properties = characteristic->properties();
    const std::size_t limit = peripheral->maximumWriteValueLengthForType(type);
    if (type == CharacteristicWriteType::WithoutResponse) {
        if (!(properties & CharacteristicPropertyWriteWithoutResponse) || value.size() > limit) {
            log(LogLevel::Warning, kTag, "write without response not permitted or too long: dropped");
            return;
        }
        device->writeRequested(serviceUuid, characteristic->uuid(), value, false);
        return;
    }
    std::optional<Error> error;
    if (!(properties & CharacteristicPropertyWrite)) {
        error = Error(CBATTErrorDomain, CBATTErrorWriteNotPermitted, "Writing is not permitted.");
    } else if (value.size() > limit) {
        error =
            Error(CBATTErrorDomain, CBATTErrorInvalidAttributeValueLength, "The value's length is invalid.");
    } else {
        error = device->writeRequested(serviceUuid, characteristic->uuid(), value, true);
    }
    std::lock_guard lock(mutex());
    if (!connectedLink(*peripheral)) return;
    post(*peripheral, [peripheral, characteristic, error] {
        std::shared_ptr<PeripheralDelegate> delegate;
        {
            std::lock_guard lock(mutex());
            delegate = peripheral->delegate_.lock();
        }
        if (delegate)
            delegate->peripheralDidWriteValueForCharacteristicError(*peripheral, characteristic, error);
    });
}

void SimulatedRadio::setNotify(const std::shared_ptr<Peripheral>& peripheral,
                               const std::shared_ptr<Characteristic>& characteristic, bool enabled) {
    std::shared_ptr<EmulatedPeripheral> device;
    Uuid serviceUuid;
    std::optional<Error> error;
    {
        std::lock_guard lock(mutex());
        if (!connectedLink(*peripheral) || !located(peripheral, characteristic, &serviceUuid)) return;
        if (!(characteristic->properties_ &
              (CharacteristicPropertyNotify | CharacteristicPropertyIndicate))) {
            error = Error(CBATTErrorDomain, CBATTErrorRequestNotSupported, "The request is not supported.");
        } else {
            auto& subscriptions =
                links_[{peripheral->central_.lock().get(), peripheral->identifier_}].subscriptions;
            const std::pair<Uuid, Uuid> key{serviceUuid, characteristic->uuid_};
            if (enabled) {
                subscriptions.insert(key);
            } else {
                subscriptions.erase(key);
            }
            device = deviceFor(peripheral->identifier_);
        }
    }
    if (device) device->subscriptionChanged(serviceUuid, characteristic->uuid(), enabled);
    std::lock_guard lock(mutex());
    if (!connectedLink(*peripheral)) return;
    post(*peripheral, [peripheral, characteristic, enabled, error] {
        std::shared_ptr<PeripheralDelegate> delegate;
        {
            std::lock_guard lock(mutex());
            if (!error) characteristic->notifying_ = enabled;
            delegate = peripheral->delegate_.lock();
        }
        if (delegate) {
            delegate->peripheralDidUpdateNotificationStateForCharacteristicError(*peripheral, characteristic,
                                                                                 error);
        }
    });
}

void SimulatedRadio::notify(const Uuid& identifier, const Uuid& service, const Uuid& characteristic,
                            const Bytes& value) {
    std::lock_guard lock(mutex());
    for (const auto& [key, link] : links_) {
        if (key.second != identifier || !link.connected ||
            !link.subscriptions.count({service, characteristic}))
            continue;
        auto entry = centrals_.find(key.first);
        if (entry == centrals_.end()) continue;
        auto central = entry->second.central.lock();
        auto found = entry->second.peripherals.find(identifier);
        if (!central || found == entry->second.peripherals.end()) continue;
        auto peripheral = found->second;
        central->queue_->post([peripheral, service, characteristic, value] {
            std::shared_ptr<PeripheralDelegate> delegate;
            std::shared_ptr<Characteristic> target;
            {
                std::lock_guard lock(mutex());
                for (const auto& s : peripheral->services_) {
                    if (!(s->uuid_ == service)) continue;
                    for (const auto& c : s->characteristics_) {
                        if (c->uuid_ == characteristic) target = c;
                    }
                }
                if (!target) return;
                target->value_ = value;
                delegate = peripheral->delegate_.lock();
            }
            if (delegate)
                delegate->peripheralDidUpdateValueForCharacteristicError(*peripheral, target, std::nullopt);
        });
    }
}

void SimulatedRadio::readRSSI(const std::shared_ptr<Peripheral>& peripheral) {
    std::lock_guard lock(mutex());
    std::optional<Error> error;
    int rssi = 127;
    if (!connectedLink(*peripheral)) {
        error = Error(CBErrorDomain, CBErrorNotConnected, "The device is not connected.");
    } else if (auto device = deviceFor(peripheral->identifier_)) {
        rssi = device->rssi();
    }
    post(*peripheral, [peripheral, rssi, error] {
        std::shared_ptr<PeripheralDelegate> delegate;
        {
            std::lock_guard lock(mutex());
            if (!error) peripheral->rssi_ = rssi;
            delegate = peripheral->delegate_.lock();
        }
        if (!delegate) return;
        delegate->peripheralDidReadRSSIError(*peripheral, rssi, error);
        delegate->peripheralDidUpdateRSSIError(*peripheral, error);
    });
}

}  // namespace vplatform::ble
