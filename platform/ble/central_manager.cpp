/*
 * Turns a radio backend's reports into peripheral objects, state changes and delegate callbacks,
 * and passes the host's scan and connect requests down to that backend. Reports enter through
 * Events, which finds or makes the peripheral on the reporting thread and then posts the rest to
 * the ordered queue, where state is set before the delegate hears of it. Requests run on the
 * caller's thread and go straight to the backend. The mutex guards the state, the scanning flag,
 * the delegate and the peripheral map, and is released before backend and delegate calls, since
 * these may come back into methods that take it.
 */
#include "platform/ble/central_manager.h"

#include <algorithm>

#include "platform/core/ordered_executor.h"
#include "platform/runtime/main_queue.h"

namespace vplatform::ble {

// Fields that were not advertised leave their key out, so a reader can tell absent from empty: no
// service list gives no key, while a list with zero entries gives an empty array. The connectable
// flag is written in every case.
Value AdvertisementData::toValue() const {
    Value out = Value::object();
    if (localName) out["kCBAdvDataLocalName"] = *localName;
    if (serviceUUIDs) {
        Value list = Value::array();
        for (const auto& uuid : *serviceUUIDs) list.push_back(uuid.UUIDString());
        out["kCBAdvDataServiceUUIDs"] = std::move(list);
    }
    if (manufacturerData) out["kCBAdvDataManufacturerData"] = dataValue(*manufacturerData);
    if (txPowerLevel) out["kCBAdvDataTxPowerLevel"] = *txPowerLevel;
    out["kCBAdvDataIsConnectable"] = isConnectable;
    return out;
}

// The backend's reports, turned into the central's state and delegate callbacks on its queue. The
// backend holds this only weakly; the central owns it.
class CentralManager::Events final : public RadioClient {
  public:
    explicit Events(std::weak_ptr<CentralManager> central) : central_(std::move(central)) {}

    void radioStateChanged(ManagerState state) override {
        auto central = central_.lock();
        if (!central) return;
        // The scanning flag is cleared at once, while the new state waits for its turn on the
        // queue. For a moment after power loss isScanning() can be false while state() still gives
        // PoweredOn.
        if (state != ManagerState::PoweredOn) {
            std::lock_guard lock(central->mutex_);
            central->scanning_ = false;
        }
        // Connections end silently on power loss: the new state tells the central they are gone.
        central->deliver(
            [state](CentralManager& self, const std::shared_ptr<CentralManagerDelegate>& delegate) {
                // Copied under the lock and used after it is released, so that neither
                // dropConnection nor the delegate runs with the mutex held. A delegate that calls
                // state() or stopScan() from its callback would otherwise block on it.
                std::vector<std::shared_ptr<Peripheral>> known;
                {
                    std::lock_guard lock(self.mutex_);
                    self.state_ = state;
                    if (state != ManagerState::PoweredOn) {
                        for (const auto& [id, peripheral] : self.peripherals_) known.push_back(peripheral);
                    }
                }
                // Runs over every peripheral in the map, connected or not, and before the delegate
                // call, so the delegate finds the connections already dropped.
                for (const auto& peripheral : known) peripheral->dropConnection();
                if (delegate) delegate->centralManagerDidUpdateState(self);
            });
    }

    void radioScanEnded() override {
        if (auto central = central_.lock()) {
            std::lock_guard lock(central->mutex_);
            central->scanning_ = false;
        }
    }

    void radioDiscovered(const Uuid& identifier, const std::optional<std::string>& name,
                         const AdvertisementData& advertisement, int rssi) override {
        auto central = central_.lock();
        if (!central) return;
        // Discovery may add to the map, unlike the connection reports, which ignore identifiers
        // not in it. The entry is made before posting, so a connect report that follows finds the
        // peripheral even if the discovery has not been delivered yet.
        auto peripheral = central->peripheralFor(identifier);
        central->deliver([peripheral, name, advertisement, rssi](
                             CentralManager& self, const std::shared_ptr<CentralManagerDelegate>& delegate) {
            // A report without a name keeps the name an earlier one gave.
            if (name) peripheral->setName(name);
            if (delegate)
                delegate->centralManagerDidDiscoverPeripheralAdvertisementDataRSSI(self, peripheral,
                                                                                   advertisement, rssi);
        });
    }

    void radioConnected(const Uuid& identifier) override {
        withPeripheral(identifier, [](CentralManager& self, const std::shared_ptr<Peripheral>& peripheral,
                                      const std::shared_ptr<CentralManagerDelegate>& delegate) {
            // Set before the callback, so a delegate that reads the state inside it sees
            // Connected.
            peripheral->setState(PeripheralState::Connected);
            if (delegate) delegate->centralManagerDidConnectPeripheral(self, peripheral);
        });
    }

    void radioConnectFailed(const Uuid& identifier, const Error& error) override {
        withPeripheral(
            identifier, [error](CentralManager& self, const std::shared_ptr<Peripheral>& peripheral,
                                const std::shared_ptr<CentralManagerDelegate>& delegate) {
                peripheral->setState(PeripheralState::Disconnected);
                if (delegate)
                    delegate->centralManagerDidFailToConnectPeripheralError(self, peripheral, error);
            });
    }

    void radioDisconnected(const Uuid& identifier, const std::optional<Error>& error) override {
        withPeripheral(identifier,
                       [error](CentralManager& self, const std::shared_ptr<Peripheral>& peripheral,
                               const std::shared_ptr<CentralManagerDelegate>& delegate) {
                           peripheral->dropConnection();
                           if (delegate)
                               delegate->centralManagerDidDisconnectPeripheralError(self, peripheral, error);
                       });
    }

    void radioValueNotified(const Uuid& identifier, const Uuid& service, const Uuid& characteristic,
                            const Bytes& value) override {
        auto central = central_.lock();
        if (!central) return;
        // A value from a device not in the map is dropped here, before anything is posted.
        auto peripheral = central->knownPeripheral(identifier);
        if (!peripheral) return;
        peripheral->deliver([service, characteristic, value](
                                Peripheral& self, const std::shared_ptr<PeripheralDelegate>& delegate) {
            // Looked up when delivered: a notification for a characteristic not discovered is dropped.
            auto target = self.discovered(service, characteristic);
            if (!target) return;
            // The value is stored even when no delegate is set, and before the callback, which
            // receives the characteristic and not the bytes.
            target->setValue(value);
            if (delegate)
                delegate->peripheralDidUpdateValueForCharacteristicError(self, target, std::nullopt);
        });
    }

  private:
    using PeripheralWork = std::function<void(CentralManager&, const std::shared_ptr<Peripheral>&,
                                              const std::shared_ptr<CentralManagerDelegate>&)>;
    // Shared path of the three connection reports. The peripheral is looked up when the report
    // arrives and held by the posted work, so a later replacement in the map does not change which
    // object this report is delivered for.
    void withPeripheral(const Uuid& identifier, PeripheralWork work) {
        auto central = central_.lock();
        if (!central) return;
        auto peripheral = central->knownPeripheral(identifier);
        if (!peripheral) return;
        central->deliver([peripheral, work = std::move(work)](
                             CentralManager& self, const std::shared_ptr<CentralManagerDelegate>& delegate) {
            work(self, peripheral, delegate);
        });
    }

    // A strong pointer would form a cycle with the central's events_, and the destructor that
    // closes the backend would not run.
    const std::weak_ptr<CentralManager> central_;
};

// A null queue selects the main queue. The backend is not opened here, because weak pointers to
// this object work only once a shared_ptr owns it.
CentralManager::CentralManager(std::weak_ptr<CentralManagerDelegate> delegate,
                               std::shared_ptr<Executor> queue, std::shared_ptr<RadioBackend> backend)
    // Reports keep their order even on a concurrent queue: a state delivered late would overwrite a
    // newer one.
    : queue_(OrderedExecutor::over(queue ? std::move(queue) : MainQueue::shared())),
      backend_(std::move(backend)),
      delegate_(std::move(delegate)) {}

std::shared_ptr<CentralManager> CentralManager::initWithDelegateQueueOptions(
    std::weak_ptr<CentralManagerDelegate> delegate, std::shared_ptr<Executor> queue, const Value& options,
    std::shared_ptr<RadioBackend> backend) {
    if (!backend) backend = makeRadioBackend();
    std::shared_ptr<CentralManager> central(
        new CentralManager(std::move(delegate), std::move(queue), std::move(backend)));
    // Events needs a weak pointer to the finished central, and open needs Events, so the order of
    // these steps is fixed.
    central->events_ = std::make_shared<Events>(central);
    central->backend_->open(central->events_);
    return central;
}

CentralManager::~CentralManager() { backend_->close(); }

void CentralManager::deliver(
    std::function<void(CentralManager&, const std::shared_ptr<CentralManagerDelegate>&)> work) {
    // Queued work does not keep the central alive: if it is gone when its turn comes, the work is
    // skipped. While the work runs, self holds it. The delegate is read at that point too, so a
    // report queued before setDelegate goes to the new delegate.
    queue_->post([weak = weak_from_this(), work = std::move(work)] {
        auto self = weak.lock();
        if (!self) return;
        work(*self, self->delegate());
    });
}

std::shared_ptr<Peripheral> CentralManager::peripheralFor(const Uuid& identifier) {
    {
        std::lock_guard lock(mutex_);
        auto found = peripherals_.find(identifier);
        if (found != peripherals_.end()) return found->second;
    }
    // Made outside the lock, which is why the map is checked again on insertion. If two threads
    // both miss identifier A, both make an object, the first insertion wins, and both callers get
    // that one; the other object is discarded.
    auto made = std::make_shared<Peripheral>(weak_from_this(), identifier);
    std::lock_guard lock(mutex_);
    // Another report may have made one meanwhile: the first one made stays.
    return peripherals_.try_emplace(identifier, std::move(made)).first->second;
}

std::shared_ptr<Peripheral> CentralManager::knownPeripheral(const Uuid& identifier) const {
    std::lock_guard lock(mutex_);
    auto found = peripherals_.find(identifier);
    return found == peripherals_.end() ? nullptr : found->second;
}

ManagerState CentralManager::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool CentralManager::isScanning() const {
    std::lock_guard lock(mutex_);
    return scanning_;
}

void CentralManager::setDelegate(std::weak_ptr<CentralManagerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<CentralManagerDelegate> CentralManager::delegate() const {
    std::lock_guard lock(mutex_);
    // The strong pointer keeps the delegate alive through a callback; it is null when none was set
    // or it has been destroyed, so callers test it.
    return delegate_.lock();
}

void CentralManager::scanForPeripheralsWithServicesOptions(
    const std::optional<std::vector<Uuid>>& serviceUUIDs, ScanOptions options) {
    {
        // Marked first: the radio may end the scan (power loss) before startScan returns.
        std::lock_guard lock(mutex_);
        scanning_ = true;
    }
    // On success the flag is left alone and not set again: if radioScanEnded cleared it during
    // startScan, it has to stay false.
    if (backend_->startScan(serviceUUIDs, options)) return;
    std::lock_guard lock(mutex_);
    scanning_ = false;  // refused: the radio is not powered on
}

void CentralManager::stopScan() {
    {
        std::lock_guard lock(mutex_);
        scanning_ = false;
    }
    // Sent even when the flag was already false.
    backend_->stopScan();
}

void CentralManager::connectPeripheralOptions(const std::shared_ptr<Peripheral>& peripheral,
                                              const Value& options) {
    // Null and peripherals of another central are ignored without a callback.
    if (!peripheral || peripheral->central().get() != this) return;
    {
        // A peripheral object made by the host for this central becomes the one its reports name.
        std::lock_guard lock(mutex_);
        // Must come before the backend's connect, because a connection report for an identifier
        // not in the map is dropped. An entry already there for the same identifier is replaced,
        // and later reports go to the object passed in.
        peripherals_[peripheral->identifier()] = peripheral;
    }
    // Marked first: the answer may be delivered on another thread before connect returns.
    const PeripheralState before = peripheral->state();
    // Already connected: nothing is sent and the delegate gets no second connect callback.
    if (before == PeripheralState::Connected) return;
    peripheral->setState(PeripheralState::Connecting);
    // A refused request restores the earlier state and calls no delegate here; a failure after
    // acceptance arrives through radioConnectFailed.
    if (!backend_->connect(peripheral->identifier())) peripheral->setState(before);
}

void CentralManager::cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) {
    // The peripheral's state is left as it is here; it changes when the radio's report is
    // delivered.
    if (peripheral && peripheral->central().get() == this)
        backend_->cancelConnection(peripheral->identifier());
}

std::vector<std::shared_ptr<Peripheral>> CentralManager::retrievePeripheralsWithIdentifiers(
    const std::vector<Uuid>& identifiers) {
    // The radio's answer serves only as a set to look in: the result follows the order of the
    // argument, repeats included. Asked for A, B, A with only A known, it holds the same object
    // for A twice and nothing for B.
    const auto known = backend_->knownPeripherals(identifiers);
    std::vector<std::shared_ptr<Peripheral>> out;
    for (const auto& id : identifiers) {
        const bool radioKnows = std::find(known.begin(), known.end(), id) != known.end();
        // An identifier already in the map counts even if the radio does not list it; one known to
        // the radio alone gets a new peripheral here.
        if (radioKnows || knownPeripheral(id)) out.push_back(peripheralFor(id));
    }
    return out;
}

std::vector<std::shared_ptr<Peripheral>> CentralManager::retrieveConnectedPeripheralsWithServices(
    const std::vector<Uuid>& services) {
    std::vector<std::shared_ptr<Peripheral>> out;
    // May add peripherals this central has not discovered. Being listed does not change their
    // state here.
    for (const auto& id : backend_->connectedPeripheralsWithServices(services))
        out.push_back(peripheralFor(id));
    return out;
}

}  // namespace vplatform::ble
