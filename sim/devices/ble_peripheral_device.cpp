/*
 * Plays the part of a Bluetooth LE peripheral towards the simulated radio. The radio asks for its
 * state and reports connections, reads, writes and subscriptions; answers are computed at once
 * from members guarded by one mutex, while the subclass hooks run later on the device's serial
 * queue. Scripted faults are plain state that the next matching request looks up. Periodic
 * advertising is a timer on that queue that re-arms itself, and a generation counter cancels
 * timers that are out of date. The object must be owned by a shared_ptr, since powerOn() and the
 * queued work rely on shared_from_this() and weak_from_this().
 */
#include "sim/devices/ble_peripheral_device.h"

namespace sim {

using vplatform::Error;
using vplatform::ble::ConnectDecision;
using vplatform::ble::SimulatedRadio;

BlePeripheralDevice::BlePeripheralDevice(std::string name, std::vector<GattService> table,
                                         std::vector<Uuid> advertisedServices, std::string queueName)
    : queue_(std::make_shared<vplatform::SerialQueue>(std::move(queueName))),
      name_(std::move(name)),
      table_(std::move(table)),
      advertised_(std::move(advertisedServices)) {}

// Queued work holds weak pointers to the device, so none of it keeps the device alive or reaches
// it once destruction has begun.
BlePeripheralDevice::~BlePeripheralDevice() { queue_->stop(); }

void BlePeripheralDevice::powerOn() {
    {
        std::lock_guard lock(mutex_);
        // A second powerOn() returns here, so the device is not added to the radio twice and no
        // second timer is started.
        if (powered_) return;
        powered_ = true;
    }
    // The lock is released first: identifier(), rssi() and the other getters take the same mutex,
    // so a call back from the radio would deadlock.
    SimulatedRadio::shared().addPeripheral(shared_from_this());
    scheduleAdvertising();
}

void BlePeripheralDevice::powerOff() {
    Uuid id;
    {
        std::lock_guard lock(mutex_);
        if (!powered_) return;
        powered_ = false;
        // Makes a timer that is already waiting return without advertising or re-arming, even if
        // the device is powered on again before it fires.
        ++advertisingGeneration_;
        // Copied under the lock so that the radio can be called after the lock is gone.
        id = identifier_;
    }
    SimulatedRadio::shared().removePeripheral(id);
}

void BlePeripheralDevice::advertiseNow() { SimulatedRadio::shared().advertise(identifier()); }

void BlePeripheralDevice::setAdvertisingInterval(Duration interval) {
    {
        std::lock_guard lock(mutex_);
        interval_ = interval;
        // Retires the timer set with the old interval; scheduleAdvertising() below starts one with
        // the new interval and the new generation.
        ++advertisingGeneration_;
    }
    scheduleAdvertising();
}

void BlePeripheralDevice::scheduleAdvertising() {
    Duration interval;
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        // An interval of zero, the default, ends the chain here, which leaves advertising to
        // explicit advertiseNow() calls.
        if (!powered_ || interval_ <= Duration::zero()) return;
        interval = interval_;
        generation = advertisingGeneration_;
    }
    // The timer holds a weak pointer, so a long interval does not prolong the device's life.
    queue_->postAfter(interval, [weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            // If a timer was set at generation 4 and setAdvertisingInterval() has since made it 5,
            // the old timer stops here and the one carrying 5 goes on.
            if (generation != self->advertisingGeneration_) return;  // interval changed or powered off
        }
        self->advertiseNow();
        // Re-arming after the advertisement reads the interval afresh, and keeps at most one
        // waiting timer per chain.
        self->scheduleAdvertising();
    });
}

void BlePeripheralDevice::setRssi(int rssi) {
    std::lock_guard lock(mutex_);
    rssi_ = rssi;
}

void BlePeripheralDevice::setManufacturerData(std::optional<Bytes> data) {
    std::lock_guard lock(mutex_);
    manufacturerData_ = std::move(data);
}

void BlePeripheralDevice::setIdentifier(Uuid identifier) {
    std::lock_guard lock(mutex_);
    identifier_ = std::move(identifier);
}

void BlePeripheralDevice::failNextConnect(Error error) {
    std::lock_guard lock(mutex_);
    // Stays armed until connectRequested() uses it; a second call before that replaces the first
    // error.
    failNextConnect_ = std::move(error);
}

void BlePeripheralDevice::ignoreConnects(bool ignore) {
    std::lock_guard lock(mutex_);
    ignoreConnects_ = ignore;
}

void BlePeripheralDevice::hideCharacteristic(const Uuid& service, const Uuid& characteristic) {
    std::lock_guard lock(mutex_);
    hidden_.insert({service, characteristic});
}

void BlePeripheralDevice::dropConnection(std::optional<Error> error) {
    SimulatedRadio::shared().disconnect(identifier(), std::move(error));
}

void BlePeripheralDevice::failWritesTo(const Uuid& characteristic, std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    if (error) {
        // Keyed by the characteristic alone, so the failure applies to that UUID under whichever
        // service it is written.
        writeFailures_.insert_or_assign(characteristic, *error);
    } else {
        writeFailures_.erase(characteristic);
    }
}

void BlePeripheralDevice::notify(const Uuid& service, const Uuid& characteristic, const Bytes& value) {
    SimulatedRadio::shared().notify(identifier(), service, characteristic, value);
}

void BlePeripheralDevice::setValue(const Uuid& service, const Uuid& characteristic, Bytes value) {
    std::lock_guard lock(mutex_);
    // Changes what later reads return and sends nothing to subscribers; notify() is the separate
    // step for that.
    values_[{service, characteristic}] = std::move(value);
}

bool BlePeripheralDevice::isConnected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

bool BlePeripheralDevice::isSubscribed(const Uuid& service, const Uuid& characteristic) const {
    std::lock_guard lock(mutex_);
    return subscribed_.count({service, characteristic}) > 0;
}

Uuid BlePeripheralDevice::identifier() const {
    std::lock_guard lock(mutex_);
    return identifier_;
}

std::optional<std::string> BlePeripheralDevice::name() const { return name_; }

vplatform::ble::AdvertisementData BlePeripheralDevice::advertisementData() const {
    std::lock_guard lock(mutex_);
    vplatform::ble::AdvertisementData data;
    data.localName = name_;
    data.serviceUUIDs = advertised_;
    data.manufacturerData = manufacturerData_;
    return data;
}

bool BlePeripheralDevice::isAdvertising() const {
    std::lock_guard lock(mutex_);
    return powered_ && !connected_;  // a reader stops advertising while a central holds it
}

int BlePeripheralDevice::rssi() const {
    std::lock_guard lock(mutex_);
    return rssi_;
}

std::vector<GattService> BlePeripheralDevice::gattTable() const {
    std::lock_guard lock(mutex_);
    // Hiding edits a copy, so table_ stays whole. A service whose characteristics are all hidden
    // is still listed, with an empty list.
    std::vector<GattService> visible = table_;
    for (auto& service : visible) {
        std::erase_if(service.characteristics, [&](const auto& c) {
            return hidden_.count({service.uuid, c.uuid}) > 0;
        });
    }
    return visible;
}

ConnectDecision BlePeripheralDevice::connectRequested() {
    std::lock_guard lock(mutex_);
    // The one-shot refusal is tested before ignoreConnects_. With both set, the first attempt is
    // refused with the error and the following ones are ignored.
    if (failNextConnect_) {
        ConnectDecision refuse{ConnectDecision::Answer::Refuse, failNextConnect_};
        failNextConnect_.reset();
        return refuse;
    }
    if (ignoreConnects_) return {ConnectDecision::Answer::Ignore, std::nullopt};
    return {};
}

void BlePeripheralDevice::connectionChanged(bool connected) {
    {
        std::lock_guard lock(mutex_);
        connected_ = connected;
        // Subscriptions belong to the connection, so a central that reconnects has to subscribe
        // again before isSubscribed() is true.
        if (!connected) subscribed_.clear();
    }
    // The hook gets the captured value instead of reading connected_ later, so a connection that
    // drops quickly still produces onConnected() and then onDisconnected().
    queue_->post([weak = weak_from_this(), connected] {
        auto self = weak.lock();
        if (!self) return;
        if (connected) {
            self->onConnected();
        } else {
            self->onDisconnected();
        }
    });
    if (!connected) scheduleAdvertising();
}

std::optional<Error> BlePeripheralDevice::writeRequested(const Uuid& service, const Uuid& characteristic,
                                                         const Bytes& value, bool withResponse) {
    {
        std::lock_guard lock(mutex_);
        const auto failure = writeFailures_.find(characteristic);
        // A write without response has no answer to carry the error, so it skips the scripted
        // failure and still reaches onWrite(). A failed write with response does not reach it.
        if (failure != writeFailures_.end() && withResponse) return failure->second;
    }
    queue_->post([weak = weak_from_this(), service, characteristic, value, withResponse] {
        if (auto self = weak.lock()) self->onWrite(service, characteristic, value, withResponse);
    });
    // Success is reported before onWrite() has run, so a subclass cannot reject a write from that
    // hook; failWritesTo() is the way to do it.
    return std::nullopt;
}

std::optional<Error> BlePeripheralDevice::readRequested(const Uuid& service, const Uuid& characteristic,
                                                        Bytes* value) {
    std::lock_guard lock(mutex_);
    const auto found = values_.find({service, characteristic});
    *value = found == values_.end() ? Bytes{} : found->second;
    return std::nullopt;
}

void BlePeripheralDevice::subscriptionChanged(const Uuid& service, const Uuid& characteristic,
                                              bool subscribed) {
    {
        // The set is updated before the hook is queued, so onSubscription() can already rely on
        // isSubscribed(). Repeating a subscription or removing an absent one leaves the set
        // unchanged.
        std::lock_guard lock(mutex_);
        if (subscribed) {
            subscribed_.insert({service, characteristic});
        } else {
            subscribed_.erase({service, characteristic});
        }
    }
    queue_->post([weak = weak_from_this(), service, characteristic, subscribed] {
        if (auto self = weak.lock()) self->onSubscription(service, characteristic, subscribed);
    });
}

}  // namespace sim
