#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/accessory/accessory.h"
#include "platform/accessory/accessory_link.h"
#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::accessory {

// What an emulated device holds while its link is up, to talk back to the host.
class DeviceSideLink {
  public:
    virtual ~DeviceSideLink() = default;
    // Bytes towards the host; dropped while the host has no session open, as on a real accessory.
    virtual void sendToHost(Bytes bytes) = 0;
    // The device ends the link (switched off, out of range).
    virtual void hangUp() = 0;
};

// An emulated device on a byte link. Its operations may be called on any thread; the device does its
// work elsewhere and must not block in them.
class EmulatedAccessoryDevice {
  public:
    virtual ~EmulatedAccessoryDevice() = default;
    virtual AccessoryInfo accessoryInfo() const = 0;
    virtual void linkUp(std::shared_ptr<DeviceSideLink> host) = 0;
    virtual void bytesFromHost(Bytes bytes) = 0;
    virtual void linkDown() = 0;
    // The host opened a session on the accessory: a device that greets its host speaks now, since
    // what it sends while no session is open is lost.
    virtual void sessionOpened() {}
};

// The in-process backend: an emulated device that appears as a connected accessory. Knobs let tests
// exercise partial writes, a full link and failing writes.
class VPLATFORM_EXPORT InProcessLink final : public AccessoryLink,
                                             public DeviceSideLink,
                                             public std::enable_shared_from_this<InProcessLink> {
  public:
    // Connects the device: the accessory appears in the manager's list and is announced.
    static std::shared_ptr<InProcessLink> connect(std::shared_ptr<EmulatedAccessoryDevice> device);
    ~InProcessLink() override;

    std::shared_ptr<Accessory> accessory() const;

    void setMaxBytesPerWrite(std::size_t bytes);  // 0: no limit
    void setFailWrites(bool fail);                // writes answer -1 while set
    void setWritable(bool writable);              // a full link takes nothing until writable again
    void disconnect();                            // the accessory goes away

    long write(const std::uint8_t* data, std::size_t length) override;
    bool writable() const override;
    void setListener(std::weak_ptr<LinkListener> listener) override;
    void close() override;

    void sendToHost(Bytes bytes) override;
    void hangUp() override;

  private:
    explicit InProcessLink(std::shared_ptr<EmulatedAccessoryDevice> device) : device_(std::move(device)) {}

    mutable std::mutex mutex_;
    std::shared_ptr<EmulatedAccessoryDevice> device_;
    std::weak_ptr<Accessory> accessory_;
    std::weak_ptr<LinkListener> listener_;
    std::size_t maxPerWrite_ = 0;
    bool failWrites_ = false;
    bool writable_ = true;
    bool closed_ = false;
};

}  // namespace vplatform::accessory
