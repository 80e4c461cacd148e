#pragma once

// What the channel controller reports to the protocol controller above it: events, audio states and
// received data. onEvent and onAudioStateChange are required; the others do nothing unless overridden.
// The controller sends an optional callback only to a delegate that takes it: takenCallbacks() says
// which, as flags. By default it asks respondsTo() for each selector (written as in the interface,
// e.g. "onDataReceived:data:"), which answers yes for every one; the protocol controllers of this
// library name their callbacks by flag instead.

#include <cstdint>
#include <string_view>

#include "platform/core/value.h"

namespace draviton {

// The optional callbacks a delegate takes.
enum CH3_DelegateCallback : std::uint8_t {
    CH3_DelegateCallback_DataReceivedData = 1 << 0,
    CH3_DelegateCallback_DataReceivedDataCResendByte = 1 << 1,
    CH3_DelegateCallback_DataReceivedDataCmdDataDict = 1 << 2,
    CH3_DelegateCallback_DataReceived = 1 << 3,
    CH3_DelegateCallback_DevicePlugged = 1 << 4,
    CH3_DelegateCallback_DeviceUnplugged = 1 << 5,
    CH3_DelegateCallback_BTv2RawDataSent = 1 << 6,
    CH3_DelegateCallback_BTv2RawDataReceived = 1 << 7,
};

class CH3_GenericChannelControllerDelegate {
  public:
    virtual ~CH3_GenericChannelControllerDelegate() = default;

    virtual bool respondsTo(std::string_view selector) const { return true; }

    // The CH3_DelegateCallback flags of the optional callbacks taken.
    virtual std::uint8_t takenCallbacks() const {
        std::uint8_t taken = 0;
        if (respondsTo("onDataReceived:data:")) taken |= CH3_DelegateCallback_DataReceivedData;
        if (respondsTo("onDataReceived:data:cResendByte:"))
            taken |= CH3_DelegateCallback_DataReceivedDataCResendByte;
        if (respondsTo("onDataReceived:data:cmdDataDict:"))
            taken |= CH3_DelegateCallback_DataReceivedDataCmdDataDict;
        if (respondsTo("onDataReceived:")) taken |= CH3_DelegateCallback_DataReceived;
        if (respondsTo("onDevicePlugged")) taken |= CH3_DelegateCallback_DevicePlugged;
        if (respondsTo("onDeviceUnplugged")) taken |= CH3_DelegateCallback_DeviceUnplugged;
        if (respondsTo("onBTv2RawDataSent:")) taken |= CH3_DelegateCallback_BTv2RawDataSent;
        if (respondsTo("onBTv2RawDataReceived:")) taken |= CH3_DelegateCallback_BTv2RawDataReceived;
        return taken;
    }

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
