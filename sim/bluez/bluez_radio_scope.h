#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "platform/ble/uuid.h"
#include "sim/bluez/bluez_stand_in.h"

namespace sim {

// Which backend a test's central managers get.
enum class RadioKind { Simulated, Bluez };
inline std::ostream& operator<<(std::ostream& out, RadioKind kind) {
    return out << (kind == RadioKind::Bluez ? "Bluez" : "Simulated");
}

// While it lives, new central managers take the BlueZ backend, served by the stand-in on the process's
// private bus in front of the simulated radio (on which the emulated peripherals advertise). Made after
// the simulated radio was reset, and gone before it is reset again: a reset detaches the stand-in.
class BluezRadioScope {
  public:
    BluezRadioScope();
    ~BluezRadioScope();
    BluezRadioScope(const BluezRadioScope&) = delete;
    BluezRadioScope& operator=(const BluezRadioScope&) = delete;

    // Whether the bus and the stand-in run; why not.
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    BluezStandIn& standIn() { return *standIn_; }

    // What a central calls an emulated peripheral: under a live scope, the identifier the BlueZ
    // backend gives the address the stand-in shows it at; otherwise its own.
    static vplatform::ble::Uuid centralIdentifierOf(const vplatform::ble::Uuid& emulated);

    // Runs the main queue until `done` holds, as MainQueue::runUntil does. Under a live scope the
    // service answers on threads a virtual clock cannot see, so the wait is in real time (at most
    // `timeout` of it) while a virtual clock creeps on by a millisecond whenever nothing ran.
    static bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  private:
    std::unique_ptr<BluezStandIn> standIn_;
    bool ok_ = false;
    std::string why_;
};

}  // namespace sim
