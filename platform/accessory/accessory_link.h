#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"

namespace vplatform::accessory {

// Receives what a link carries towards the host. Called on the link's own thread; never called from
// inside AccessoryLink::write.
class LinkListener {
  public:
    virtual ~LinkListener() = default;
    virtual void linkReceived(const std::uint8_t* data, std::size_t length) = 0;
    virtual void linkWritable() = 0;                          // space again after a full link
    virtual void linkClosed(std::optional<Error> error) = 0;  // peer gone or I/O failure
};

// The host side of an accessory's byte link: in-process emulator, TCP socket or serial device.
class AccessoryLink {
  public:
    virtual ~AccessoryLink() = default;

    // Accepts up to `length` bytes: the count taken (possibly fewer, 0 while the link is full), or -1
    // when the write failed.
    virtual long write(const std::uint8_t* data, std::size_t length) = 0;
    // Whether a write would take at least one byte now.
    virtual bool writable() const = 0;
    virtual void setListener(std::weak_ptr<LinkListener> listener) = 0;
    // Ends the link for good; the accessory then disconnects.
    virtual void close() = 0;
    // Where the link reaches the device ("host:port", a device path), for what the libraries tell a
    // person; empty when it has no address of its own (an emulator in this process).
    virtual std::string address() const { return {}; }
};

}  // namespace vplatform::accessory
