/*
 * Keeps what a central knows of one remote device and carries GATT requests from it to the radio
 * backend. A request checks its arguments and hands the backend a completion; the answer is then
 * posted to the central's queue, where the cached state changes first and the delegate is called
 * after. Completions hold the peripheral weakly, so an answer to a peripheral that is gone is
 * dropped. Each object guards its own fields with its own mutex, which is released before a
 * delegate runs.
 */
#include "platform/ble/peripheral.h"

#include "platform/ble/central_manager.h"

namespace vplatform::ble {

std::optional<Bytes> Characteristic::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

bool Characteristic::isNotifying() const {
    std::lock_guard lock(mutex_);
    return notifying_;
}

void Characteristic::setValue(Bytes value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
}

void Characteristic::setNotifying(bool notifying) {
    std::lock_guard lock(mutex_);
    notifying_ = notifying;
}

// Returns a copy, so a caller can walk the list while a new discovery replaces it.
std::vector<std::shared_ptr<Characteristic>> Service::characteristics() const {
    std::lock_guard lock(mutex_);
    return characteristics_;
}

namespace {

std::shared_ptr<RadioBackend> backendOf(const std::weak_ptr<CentralManager>& central) {
    auto owner = central.lock();
    return owner ? owner->backend() : nullptr;
}

}  // namespace

// backendOf reads central_, which works because central_ is declared before backend_ and so is
// initialized first. A central already gone leaves backend_ null for good, and requests then
// return without any callback. The object must be owned by a shared_ptr, since weak_from_this
// would otherwise be empty and every answer lost.
Peripheral::Peripheral(std::weak_ptr<CentralManager> central, Uuid identifier)
    : central_(std::move(central)), backend_(backendOf(central_)), identifier_(std::move(identifier)) {}

std::optional<std::string> Peripheral::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

PeripheralState Peripheral::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<int> Peripheral::RSSI() const {
    std::lock_guard lock(mutex_);
    return rssi_;
}

std::vector<std::shared_ptr<Service>> Peripheral::services() const {
    std::lock_guard lock(mutex_);
    return services_;
}

void Peripheral::setDelegate(std::weak_ptr<PeripheralDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

// Null when no delegate was set or the one set has been destroyed.
std::shared_ptr<PeripheralDelegate> Peripheral::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void Peripheral::setName(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

void Peripheral::setState(PeripheralState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

// State and services change under one lock, so no reader sees the services gone while the state is
// still the old one. The name and the last RSSI stay. A characteristic points to its service
// weakly, so once the service is released here, and nobody else holds it, locate refuses that
// characteristic.
void Peripheral::dropConnection() {
    std::lock_guard lock(mutex_);
    state_ = PeripheralState::Disconnected;
    services_.clear();
}

// Works on the copies returned by services() and characteristics(), so no two mutexes are held
// together. The search does not stop at a match: if two services share a uuid and both contain the
// characteristic, the one in the later service is returned.
std::shared_ptr<Characteristic> Peripheral::discovered(const Uuid& service,
                                                       const Uuid& characteristic) const {
    std::shared_ptr<Characteristic> found;
    for (const auto& s : services()) {
        if (!(s->uuid() == service)) continue;
        for (const auto& c : s->characteristics()) {
            if (c->uuid() == characteristic) found = c;
        }
    }
    return found;
}

// Fails for null, for a characteristic whose service is gone, and for one that belongs to another
// peripheral; `where` is written only on success. The requests below return silently on failure,
// so the delegate hears nothing.
bool Peripheral::locate(const std::shared_ptr<Characteristic>& characteristic,
                        CharacteristicRef* where) const {
    if (!characteristic) return false;
    auto service = characteristic->service();
    if (!service || service->peripheral().get() != this) return false;
    *where = CharacteristicRef{service->uuid(), characteristic->uuid(), characteristic->properties()};
    return true;
}

// The central is needed only to find its queue; if it is gone the work is dropped. The delegate is
// looked up when the work runs, not when it is posted, so one replaced in between does not get the
// call. `work` must cope with a null delegate.
void Peripheral::deliver(std::function<void(Peripheral&, const std::shared_ptr<PeripheralDelegate>&)> work) {
    auto central = central_.lock();
    if (!central) return;
    central->queue()->post([weak = weak_from_this(), work = std::move(work)] {
        auto self = weak.lock();
        if (!self) return;
        work(*self, self->delegate());
    });
}

void Peripheral::discoverServices(const std::optional<std::vector<Uuid>>& serviceUUIDs) {
    if (!backend_) return;
    backend_->discoverServices(
        identifier_, serviceUUIDs, [weak = weak_from_this()](std::vector<GattService> table) {
            auto self = weak.lock();
            if (!self) return;
            std::vector<std::shared_ptr<Service>> found;
            // Fresh objects are made for every answer, even for services seen before, so
            // characteristics found under the earlier ones have to be discovered again.
            for (const auto& service : table)
                found.push_back(std::make_shared<Service>(self, service.uuid, service.primary));
            self->deliver(
                [found](Peripheral& peripheral, const std::shared_ptr<PeripheralDelegate>& delegate) {
                    {
                        // The new list replaces the old one instead of adding to it: discovering
                        // service A and then only service B leaves just B in services(). The block
                        // ends before the delegate call, since a delegate calling services() would
                        // otherwise lock the same mutex twice.
                        std::lock_guard lock(peripheral.mutex_);
                        peripheral.services_ = found;
                    }
                    if (delegate) delegate->peripheralDidDiscoverServices(peripheral, std::nullopt);
                });
        });
}

// A service of another peripheral is ignored without a callback. The completion holds `service`
// strongly, so the result has a place to go even if services_ is replaced before the answer comes.
void Peripheral::discoverCharacteristicsForService(
    const std::optional<std::vector<Uuid>>& characteristicUUIDs, const std::shared_ptr<Service>& service) {
    if (!backend_ || !service || service->peripheral().get() != this) return;
    backend_->discoverCharacteristics(
        identifier_, service->uuid(), characteristicUUIDs,
        [weak = weak_from_this(), service](std::vector<GattCharacteristic> table) {
            auto self = weak.lock();
            if (!self) return;
            std::vector<std::shared_ptr<Characteristic>> found;
            for (const auto& c : table)
                found.push_back(std::make_shared<Characteristic>(service, c.uuid, c.properties));
            self->deliver([service, found](Peripheral& peripheral,
                                           const std::shared_ptr<PeripheralDelegate>& delegate) {
                {
                    // This list belongs to the service, so it is the service's mutex that is taken
                    // and not the peripheral's.
                    std::lock_guard lock(service->mutex_);
                    service->characteristics_ = found;
                }
                if (delegate)
                    delegate->peripheralDidDiscoverCharacteristicsForServiceError(peripheral, service,
                                                                                  std::nullopt);
            });
        });
}

void Peripheral::readValueForCharacteristic(const std::shared_ptr<Characteristic>& characteristic) {
    CharacteristicRef where;
    if (!backend_ || !locate(characteristic, &where)) return;
    backend_->readValue(
        identifier_, where,
        [weak = weak_from_this(), characteristic](Bytes value, std::optional<Error> error) {
            auto self = weak.lock();
            if (!self) return;
            self->deliver([characteristic, value = std::move(value), error](
                              Peripheral& peripheral, const std::shared_ptr<PeripheralDelegate>& delegate) {
                // A failed read leaves the previous value in place, while the delegate is still
                // called with the error.
                if (!error) characteristic->setValue(value);
                if (delegate)
                    delegate->peripheralDidUpdateValueForCharacteristicError(peripheral, characteristic,
                                                                             error);
            });
        });
}

// Changes no cached state: characteristic->value() keeps what was last read or notified, whatever
// `data` was, until another read or notification sets it.
void Peripheral::writeValueForCharacteristicType(const Bytes& data,
                                                 const std::shared_ptr<Characteristic>& characteristic,
                                                 CharacteristicWriteType type) {
    CharacteristicRef where;
    if (!backend_ || !locate(characteristic, &where)) return;
    backend_->writeValue(
        identifier_, where, data, type,
        [weak = weak_from_this(), characteristic](std::optional<Error> error) {
            auto self = weak.lock();
            if (!self) return;
            self->deliver([characteristic, error](Peripheral& peripheral,
                                                  const std::shared_ptr<PeripheralDelegate>& delegate) {
                if (delegate)
                    delegate->peripheralDidWriteValueForCharacteristicError(peripheral, characteristic,
                                                                            error);
            });
        });
}

void Peripheral::setNotifyValueForCharacteristic(bool enabled,
                                                 const std::shared_ptr<Characteristic>& characteristic) {
    CharacteristicRef where;
    if (!backend_ || !locate(characteristic, &where)) return;
    backend_->setNotifyValue(
        identifier_, where, enabled,
        [weak = weak_from_this(), characteristic, enabled](std::optional<Error> error) {
            auto self = weak.lock();
            if (!self) return;
            self->deliver([characteristic, enabled, error](
                              Peripheral& peripheral, const std::shared_ptr<PeripheralDelegate>& delegate) {
                // isNotifying() follows the backend's answer, not the request. After asking for
                // true it stays false until the answer is delivered, and a failure leaves it as it
                // was.
                if (!error) characteristic->setNotifying(enabled);
                if (delegate)
                    delegate->peripheralDidUpdateNotificationStateForCharacteristicError(
                        peripheral, characteristic, error);
            });
        });
}

void Peripheral::readRSSI() {
    if (!backend_) return;
    backend_->readRSSI(identifier_, [weak = weak_from_this()](int rssi, std::optional<Error> error) {
        auto self = weak.lock();
        if (!self) return;
        self->deliver(
            [rssi, error](Peripheral& peripheral, const std::shared_ptr<PeripheralDelegate>& delegate) {
                // On an error RSSI() keeps its last good reading, but the delegate still receives
                // the raw number. With a stored -60 and an answer of 127 plus an error, RSSI()
                // stays -60 and peripheralDidReadRSSIError gets 127.
                if (!error) {
                    std::lock_guard lock(peripheral.mutex_);
                    peripheral.rssi_ = rssi;
                }
                // Both callbacks run for each answer, after rssi_ is stored, because the second
                // one passes no value and its receiver has to read RSSI().
                if (!delegate) return;
                delegate->peripheralDidReadRSSIError(peripheral, rssi, error);
                delegate->peripheralDidUpdateRSSIError(peripheral, error);
            });
    });
}

std::size_t Peripheral::maximumWriteValueLengthForType(CharacteristicWriteType type) const {
    return backend_ ? backend_->maximumWriteValueLength(type) : 0;  // no radio: nothing can be written
}

}  // namespace vplatform::ble
