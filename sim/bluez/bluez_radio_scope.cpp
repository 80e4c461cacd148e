/*
 * Puts a BlueZ service in front of the simulated radio and points the backend settings at it, for
 * as long as one object lives. The constructor starts the service first and changes the settings
 * only once it runs; the destructor restores them before it ends the service. The static helpers
 * find the live scope through one atomic pointer and act plainly without it.
 */
#include "sim/bluez/bluez_radio_scope.h"

#include <atomic>
#include <thread>

#include "platform/ble/bluez_backend.h"
#include "platform/ble/radio_backend.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "sim/bluez/private_bus.h"

namespace sim {
namespace {

std::atomic<BluezRadioScope*> active{nullptr};

}  // namespace

BluezRadioScope::BluezRadioScope() {
    auto& bus = PrivateBus::shared();
    if (!bus.running()) {
        why_ = "the private D-Bus bus is not running";
        return;
    }
    standIn_ = std::make_unique<BluezStandIn>(vplatform::ble::SimulatedRadio::shared(),
                                              BluezStandInOptions{bus.address()});
    if (!standIn_->start(&why_)) return;
    vplatform::ble::BluezSettings settings;
    settings.busAddress = bus.address();
    vplatform::ble::setBluezSettings(settings);
    vplatform::ble::setRadioBackendName(vplatform::ble::kRadioBackendBluez);
    active = this;
    ok_ = true;
}

BluezRadioScope::~BluezRadioScope() {
    // A scope whose start failed never stored itself here, so it must not clear the pointer of
    // another.
    if (active == this) active = nullptr;
    vplatform::ble::setRadioBackendName(vplatform::ble::kRadioBackendSimulated);
    vplatform::ble::setBluezSettings({});
    standIn_.reset();
}

vplatform::ble::Uuid BluezRadioScope::centralIdentifierOf(const vplatform::ble::Uuid& emulated) {
    BluezRadioScope* scope = active;
    if (!scope) return emulated;
    auto& stand = *scope->standIn_;
    return vplatform::ble::bluezPeripheralIdentifier(stand.adapterAddress(), stand.addressOf(emulated));
}

bool BluezRadioScope::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto& queue = *vplatform::MainQueue::shared();
    if (!active) return queue.runUntil(done, timeout);
    const auto clock = vplatform::Clock::current();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto ran = queue.runPending();
        if (done()) return true;
        // Work that ran may have queued more, so virtual time moves only after a pass that found
        // nothing.
        if (ran > 0) continue;
        if (clock->isVirtual())
            static_cast<vplatform::VirtualClock&>(*clock).advance(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // A last look, as the condition may have come true during the final sleep.
    return done();
}

}  // namespace sim
