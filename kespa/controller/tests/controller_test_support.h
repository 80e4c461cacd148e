#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "kespa/channel/audio/ch3_ae_audio_controller.h"
#include "kespa/channel/bluetooth/ch3_bt4_discovery.h"
#include "kespa/channel/bluetooth/ch3_bt4_generic_btv4_controller.h"
#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "platform/ble/simulated_radio.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"

namespace draviton::test {

// Bytes from hex text, for fixtures written as the wire shows them.
inline vplatform::Bytes h(std::string_view hex) { return ch3_hex::decode(hex); }

// Runs what is due and moves virtual time in 10 ms steps until `done` holds, for at most `seconds`
// of virtual time; whether it came to hold.
inline bool runVirtualTimeUntil(vplatform::VirtualClock& clock, const std::function<bool()>& done,
                                double seconds) {
    for (double t = 0; t < seconds; t += 0.01) {
        clock.runUntilIdle();
        if (done()) return true;
        clock.advance(std::chrono::milliseconds(10));
    }
    clock.runUntilIdle();
    return done();
}

// The process-wide state link tests share (queues, the simulated radio, the device, the shared links),
// fresh before a test; `systemVersion` is the host system the device reports.
inline void resetSharedLinkState(std::optional<std::string_view> systemVersion = std::nullopt) {
    vplatform::MainQueue::resetForTesting();
    vplatform::ble::SimulatedRadio::shared().resetForTesting();
    vplatform::DeviceInfo::sharedInstance().resetForTesting();
    if (systemVersion) vplatform::DeviceInfo::sharedInstance().setSystemVersion(std::string(*systemVersion));
    CH3_BT4_GenericBTv4Controller::releaseSharedController();
    CH3_BT4_Discovery::resetForTesting();
    CH3_AE_AudioController::resetForTesting();
}

// The same state cleared after a test, once its own objects are gone.
inline void clearSharedLinkState() {
    CH3_BT4_Discovery::resetForTesting();
    CH3_AE_AudioController::resetForTesting();
    vplatform::MainQueue::resetForTesting();
    vplatform::ble::SimulatedRadio::shared().resetForTesting();
    vplatform::DeviceInfo::sharedInstance().resetForTesting();
}

// A classic-Bluetooth link that is never connected, for controllers driven over another link.
class NoClassicLink final : public CH3_BTv2Link {
  public:
    void setDelegate(std::weak_ptr<CH3_BT2_GenericBTv2ControllerDelegate>) override {}
    void setObjBBProjectCode(std::int32_t) override {}
    bool isConnectedBTv2Device() const override { return false; }
    bool isConnectedBTv2DeviceWithProtocolOfKespa() const override { return false; }
    void sendBTv2DataMaxSendDataBlockSize(const vplatform::Bytes&, std::int32_t) override {}
};

}  // namespace draviton::test
