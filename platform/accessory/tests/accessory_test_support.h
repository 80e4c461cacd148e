#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/in_process_link.h"
#include "platform/accessory/session.h"
#include "platform/runtime/main_queue.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/serial_queue.h"

namespace vplatform::accessory::testing {

// A device that records what the host sends and, when echoing, answers each chunk with the same bytes
// from a queue of its own.
class EchoDevice : public EmulatedAccessoryDevice {
  public:
    explicit EchoDevice(AccessoryInfo info, bool echo = true) : info_(std::move(info)), echo_(echo) {}

    AccessoryInfo accessoryInfo() const override { return info_; }
    void linkUp(std::shared_ptr<DeviceSideLink> host) override;
    void bytesFromHost(Bytes bytes) override;
    void linkDown() override;

    void send(Bytes bytes);  // towards the host, from the device's queue
    void flush();            // waits until every earlier send was handed over
    Bytes heard() const;
    bool isLinkUp() const;

  private:
    const AccessoryInfo info_;
    const bool echo_;
    std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("echo-device");
    mutable std::mutex mutex_;
    std::shared_ptr<DeviceSideLink> host_;
    Bytes heard_;
};

AccessoryInfo readerInfo(std::string name = "Reader 01", std::string serial = "SN-0001");

// A session user in the way the link layers above use one: both streams on the main queue, every
// received byte collected, queued bytes written as space comes.
class StreamClient : public StreamDelegate, public std::enable_shared_from_this<StreamClient> {
  public:
    void attach(std::shared_ptr<Session> session);
    void streamHandleEvent(Stream& stream, StreamEvent event) override;

    void queue(const Bytes& bytes);  // appends and writes what the stream takes now
    Bytes received() const { return received_; }
    std::vector<StreamEvent> inputEvents() const { return inputEvents_; }
    std::vector<StreamEvent> outputEvents() const { return outputEvents_; }
    std::vector<long> writeResults() const { return writeResults_; }
    std::size_t pending() const { return outgoing_.size(); }
    bool sawOutput(StreamEvent event) const;
    bool sawInput(StreamEvent event) const;

    std::shared_ptr<Session> session;

  private:
    void drain();

    // Touched only on the main queue's thread (events) and by the test between pumps.
    Bytes received_;
    Bytes outgoing_;
    std::vector<StreamEvent> inputEvents_;
    std::vector<StreamEvent> outputEvents_;
    std::vector<long> writeResults_;
};

// Pumps the main queue until `predicate` holds (at most a few seconds of real time).
bool pumpUntil(const std::function<bool()>& predicate);

}  // namespace vplatform::accessory::testing
