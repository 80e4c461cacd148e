#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/accessory/in_process_link.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/task_handle.h"

namespace sim {

using vplatform::Bytes;
using vplatform::Duration;

// An emulated device on a byte link: an accessory session in-process, or a loopback TCP port (see
// TcpDeviceServer). Everything the device does runs on its own serial queue, so a subclass is a
// plain state machine: override the on* operations and answer with send().
class ByteStreamDevice : public vplatform::accessory::EmulatedAccessoryDevice,
                         public std::enable_shared_from_this<ByteStreamDevice> {
  public:
    explicit ByteStreamDevice(vplatform::accessory::AccessoryInfo info, std::string queueName = "sim.device");
    ~ByteStreamDevice() override;

    vplatform::accessory::AccessoryInfo accessoryInfo() const override { return info_; }
    void linkUp(std::shared_ptr<vplatform::accessory::DeviceSideLink> host) override;
    void bytesFromHost(Bytes bytes) override;
    void linkDown() override;
    void sessionOpened() override;

    bool isLinkUp() const;
    // Appears as a connected accessory through the in-process backend.
    std::shared_ptr<vplatform::accessory::InProcessLink> connectInProcess();
    // Runs `work` on the device's queue and waits for it: lets a test look at the device's state.
    void runOnQueue(const std::function<void()>& work);

  protected:
    // On the device's queue.
    virtual void onConnected() {}
    virtual void onSessionOpened() {}
    virtual void onBytes(const Bytes& bytes) = 0;
    virtual void onDisconnected() {}

    // Towards the host; dropped while the link is down. Callable from any thread.
    void send(Bytes bytes);
    // Runs `work` on the device's queue after `delay` on the current clock (a virtual one in tests).
    vplatform::TaskHandle after(Duration delay, std::function<void()> work);
    // The device ends the link.
    void hangUp();

  private:
    void onQueue(std::function<void(ByteStreamDevice&)> work);

    const vplatform::accessory::AccessoryInfo info_;
    std::shared_ptr<vplatform::SerialQueue> queue_;
    mutable std::mutex mutex_;
    std::shared_ptr<vplatform::accessory::DeviceSideLink> host_;
    // Which link the bytes came on: a reply to bytes of a link that has gone since dies with it, as a
    // real accessory's would, instead of reaching the host on the next one.
    std::uint64_t link_ = 0;                 // guarded by mutex_
    std::optional<std::uint64_t> replying_;  // the device queue's: the link of the bytes being handled
};

// Where a frame ends in the bytes received so far.
struct FrameCut {
    enum class Kind { NeedMore, Frame, Discard };
    Kind kind = Kind::NeedMore;
    std::size_t length = 0;  // of the frame, or of the bytes to throw away
};
using FrameSplitter = std::function<FrameCut(const Bytes& buffered)>;

// Frames that open with `start`, close with `end`, followed by `trailer` check bytes (STX ... ETX LRC).
// Bytes before a start byte are discarded.
FrameSplitter delimitedFrames(std::uint8_t start, std::uint8_t end, std::size_t trailer);
// Frames whose length field (`lengthBytes` at `lengthOffset`) counts the bytes after it, plus
// `overhead` bytes that follow (check bytes the length leaves out). A length above `maxLength`
// discards one byte, so that a corrupt header cannot stall the stream.
FrameSplitter lengthPrefixedFrames(std::size_t lengthOffset, std::size_t lengthBytes, bool bigEndian,
                                   std::size_t overhead, std::size_t maxLength = 65536);

// A device that speaks in frames: received bytes are cut by the splitter and handed over one frame
// at a time, across reads that split or join frames.
class FramedDevice : public ByteStreamDevice {
  public:
    FramedDevice(vplatform::accessory::AccessoryInfo info, FrameSplitter splitter,
                 std::string queueName = "sim.device");

  protected:
    virtual void onFrame(const Bytes& frame) = 0;
    virtual void onDiscarded(const Bytes& bytes) {}
    void onBytes(const Bytes& bytes) final;
    void onDisconnected() override { buffer_.clear(); }

  private:
    const FrameSplitter splitter_;
    Bytes buffer_;  // on the device's queue only
};

// Answers every chunk with the same bytes: the simplest peer, for link tests and the command line.
class EchoDevice final : public ByteStreamDevice {
  public:
    explicit EchoDevice(vplatform::accessory::AccessoryInfo info)
        : ByteStreamDevice(std::move(info), "sim.echo") {}

  protected:
    void onBytes(const Bytes& bytes) override { send(bytes); }
};

}  // namespace sim
