#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "platform/runtime/clock.h"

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
