#pragma once

// What the channel controller reports to the protocol controller above it: events, audio states and
// received data. onEvent and onAudioStateChange are required; the others do nothing unless overridden.
// The controller sends a callback only when respondsTo() answers yes for its selector (written as in
// the interface, e.g. "onDataReceived:data:"); the default answers yes for every selector, so an
// implementer overrides respondsTo() only where it leaves an optional callback out on purpose.

#include <cstdint>
#include <string_view>

#include "platform/core/value.h"

namespace draviton {

class CH3_GenericChannelControllerDelegate {
  public:
    virtual ~CH3_GenericChannelControllerDelegate() = default;

    virtual bool respondsTo(std::string_view selector) const { return true; }

    // A CH3_ChannelEvent.
    virtual void onEvent(std::int32_t event) = 0;
    // A CH3_AudioState.
    virtual void onAudioStateChange(std::int32_t audioState) = 0;

    // An accepted old-format frame: these four in this order (the last also alone for every C11 result).
    virtual void onDataReceivedData(std::uint8_t commandID, const vplatform::Bytes& data) {}
    virtual void onDataReceivedDataCResendByte(std::uint8_t commandID, const vplatform::Bytes& data,
                                               std::uint8_t resendByte) {}
    virtual void onDataReceivedDataCmdDataDict(std::uint8_t commandID, const vplatform::Bytes& data,
                                               const vplatform::Value& commandDataResultDict) {}
    virtual void onDataReceived(const vplatform::Value& commandDataResultDict) {}

    virtual void onDevicePlugged() {}
    virtual void onDeviceUnplugged() {}
    virtual void onBTv2RawDataSent(const vplatform::Bytes& data) {}
    virtual void onBTv2RawDataReceived(const vplatform::Bytes& data) {}
    virtual void onBTv2DataReceivedData(std::uint8_t commandID, const vplatform::Bytes& data) {}
};

}  // namespace draviton
