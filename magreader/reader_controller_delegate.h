#pragma once

// What a ReaderController reports. Every operation is sent asynchronously on the main queue, and
// only after respondsTo answers YES for its selector: by default YES for the required operations and
// NO for the two optional ones, which a delegate that implements them announces by overriding
// respondsTo.

#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace draviton {

// The codes onDecodeError reports.
enum ReaderDecodeError : int {
    ReaderDecodeError_ReaderStatus = 0,    // the reader sent its error status
    ReaderDecodeError_CrcFailed = 1,       // a packet of known format and length failed its CRC
    ReaderDecodeError_BadPacket = 2,       // an unknown first byte, too short, or too long a packet
    ReaderDecodeError_NothingDecoded = 3,  // no packet, an unknown status, or too long a signal
};

class ReaderControllerDelegate {
  public:
    virtual ~ReaderControllerDelegate() = default;

    // Keys (all values strings): "formatID", "ksn", "encTracks", "maskedPAN", "cardHolderName",
    // "expiryDate", "track1Length", "track2Length", "serviceCode".
    virtual void onDecodeCompleted(const vplatform::Value& result) = 0;
    // The KSN as hexadecimal text, or empty when none came.
    virtual void onGetKsnCompleted(const std::string& ksn) = 0;
    // A ReaderDecodeError.
    virtual void onDecodeError(int code) = 0;
    virtual void onDecodingStart() = 0;
    virtual void onError(const std::string& message) = 0;
    virtual void onInterrupted() = 0;
    virtual void onNoDeviceDetected() = 0;
    virtual void onTimeout() = 0;
    virtual void onWaitingForCardSwipe() = 0;
    virtual void onWaitingForDevice() = 0;
    virtual void onCardSwipeDetected() = 0;
    // Optional.
    virtual void onDevicePlugged() {}
    virtual void onDeviceUnplugged() {}

    virtual bool respondsTo(std::string_view selector) const {
        return selector != "onDevicePlugged" && selector != "onDeviceUnplugged";
    }
};

}  // namespace draviton
