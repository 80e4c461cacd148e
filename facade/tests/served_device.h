#pragma once

// A payment device served here for a host process, for as long as it lives: on a loopback TCP port for
// the host's TCP accessory link, or, for the R620, behind a stand-in for the Linux Bluetooth service on
// a bus of its own.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessory/in_process_link.h"
#include "platform/ble/simulated_radio.h"
#include "platform/runtime/main_queue.h"
#include "sim/bluez/bluez_stand_in.h"
#include "sim/bluez/private_bus.h"
#include "sim/castles/castles_reader.h"
#include "sim/devices/tcp_device_server.h"
#include "sim/kespa/r620_reader.h"
#include "sim/orvik/orvik_device.h"

namespace vendamo::testing {

// The Castles reader or the Orvik PIN pad as the demo serves them, with the cardholder's Visa chip card.
inline std::shared_ptr<vplatform::accessory::EmulatedAccessoryDevice> deviceWithCard(
    const std::string& name) {
    if (name == "castles") {
        auto reader = std::make_shared<sim::CastlesReader>();
        reader->setReadsStartAmount(true);
        return reader;
    }
    auto pad = std::make_shared<sim::OrvikDevice>();
    sim::OrvikDevice::PinPadProfile profile;
    profile.software = {{"M000-MPI", "1-45"}};  // a test-mode PIN pad's, as test mode requires
    pad->usePinPadProfile(profile);
    pad->presentChipCardWhenPrompted();
    return pad;
}

class DeviceForHost {
  public:
    DeviceForHost() = default;
    ~DeviceForHost() { stop(); }
    DeviceForHost(const DeviceForHost&) = delete;
    DeviceForHost& operator=(const DeviceForHost&) = delete;

    // The device on a loopback port: the host's arguments that reach it, empty when it cannot be served.
    std::vector<std::string> onTcp(std::shared_ptr<vplatform::accessory::EmulatedAccessoryDevice> device) {
        tcp_ = sim::TcpDeviceServer::start(std::move(device), 0);
        if (!tcp_) return {};
        return {"--port", std::to_string(tcp_->port())};
    }

    // The R620 (with its card, or none) behind the Bluetooth service stand-in. The emulated reader answers
    // from this process's main queue, which runs on a thread of its own meanwhile. The host's arguments
    // that reach it; empty, and `problem` set, when it cannot be served.
    std::vector<std::string> r620OnBluez(bool presentsCard, std::string* problem,
                                         std::optional<sim::KespaCard> card = std::nullopt) {
        bus_ = std::make_unique<sim::PrivateBus>();
        if (!bus_->start(problem)) return {};
        service_ = std::make_unique<sim::BluezStandIn>(vplatform::ble::SimulatedRadio::shared(),
                                                       sim::BluezStandInOptions{bus_->address()});
        if (!service_->start(problem)) return {};
        vplatform::MainQueue::shared()->startOnOwnThread();
        mainQueueStarted_ = true;
        reader_ = std::make_unique<sim::R620Reader>(presentsCard, std::move(card));
        reader_->radio().setAdvertisingInterval(std::chrono::milliseconds(200));
        return {"--bluez-bus", bus_->address()};
    }

    sim::BluezStandIn* service() const { return service_.get(); }
    sim::R620Reader* reader() const { return reader_.get(); }
    // The bus stops passing messages: to the host, the Bluetooth service hangs. It goes on again as the
    // device stops being served.
    void stallService() {
        if (bus_) bus_->pause();
    }

    void stop() {
        if (service_) service_->stop();
        reader_.reset();
        service_.reset();
        bus_.reset();
        tcp_.reset();
        if (mainQueueStarted_) vplatform::MainQueue::shared()->stop();
        mainQueueStarted_ = false;
    }

  private:
    std::unique_ptr<sim::TcpDeviceServer> tcp_;
    std::unique_ptr<sim::PrivateBus> bus_;
    std::unique_ptr<sim::BluezStandIn> service_;
    std::unique_ptr<sim::R620Reader> reader_;
    bool mainQueueStarted_ = false;
};

}  // namespace vendamo::testing
