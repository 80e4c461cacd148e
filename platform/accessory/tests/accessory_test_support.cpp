/*
 * Implements the helpers shared by the accessory tests: a device that records and echoes bytes,
 * and a client that works a session's two streams. Host bytes enter the device through
 * bytesFromHost, and its answers leave from its own serial queue over the link it received in
 * linkUp. The device's mutex guards that link and the recorded bytes, since the host, the queue
 * and the test may use them from different threads. The client has no lock and collects input only
 * as stream events reach it.
 */
#include "platform/accessory/tests/accessory_test_support.h"

#include <algorithm>
#include <chrono>

namespace vplatform::accessory::testing {

void EchoDevice::linkUp(std::shared_ptr<DeviceSideLink> host) {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
}

void EchoDevice::bytesFromHost(Bytes bytes) {
    {
        std::lock_guard lock(mutex_);
        heard_.insert(heard_.end(), bytes.begin(), bytes.end());
    }
    // The echo is posted after the bytes are recorded, so a test that has received the echo can
    // rely on heard() containing them.
    if (echo_) send(std::move(bytes));
}

void EchoDevice::linkDown() {
    std::lock_guard lock(mutex_);
    host_.reset();
}

// The link is looked up when the task runs, not when it is posted, so bytes still queued at
// linkDown are dropped.
void EchoDevice::send(Bytes bytes) {
    queue_->post([this, bytes = std::move(bytes)] {
        std::shared_ptr<DeviceSideLink> host;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock and used outside it: the copy keeps the link alive during the
            // call, and a call back into the device would otherwise block on the mutex.
            host = host_;
        }
        if (host) host->sendToHost(bytes);
    });
}

// The queue is serial, so the signal runs after every task posted earlier. Calling this from the
// device's own queue would wait forever.
void EchoDevice::flush() {
    auto done = std::make_shared<Semaphore>();
    queue_->post([done] { done->signal(); });
    done->wait();
}

Bytes EchoDevice::heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
}

bool EchoDevice::isLinkUp() const {
    std::lock_guard lock(mutex_);
    return host_ != nullptr;
}

AccessoryInfo readerInfo(std::string name, std::string serial) {
    AccessoryInfo info;
    info.name = std::move(name);
    info.manufacturer = "Kespa";
    info.modelNumber = "R1-016";
    info.serialNumber = std::move(serial);
    info.firmwareRevision = "1.2.3";
    info.hardwareRevision = "B";
    info.protocolStrings = {"com.vendamo.accessory.kespa"};
    return info;
}

// The client must already be owned by a shared_ptr, or weak_from_this() gives the streams an empty
// delegate. The session must not be null. The delegate is set before open() so that OpenCompleted
// has a receiver.
void StreamClient::attach(std::shared_ptr<Session> s) {
    session = std::move(s);
    for (Stream* stream : {static_cast<Stream*>(session->inputStream().get()),
                           static_cast<Stream*>(session->outputStream().get())}) {
        stream->setDelegate(weak_from_this());
        stream->scheduleInRunLoop(MainQueue::shared());
        stream->open();
    }
}

void StreamClient::streamHandleEvent(Stream& stream, StreamEvent event) {
    const bool isInput = &stream == session->inputStream().get();
    (isInput ? inputEvents_ : outputEvents_).push_back(event);
    if (isInput && event == StreamEvent::HasBytesAvailable) {
        std::uint8_t chunk[5];  // small reads make the stream announce what is left
        const long n = session->inputStream()->read(chunk, sizeof chunk);
        if (n > 0) received_.insert(received_.end(), chunk, chunk + n);
    }
    if (!isInput && event == StreamEvent::HasSpaceAvailable) drain();
}

void StreamClient::queue(const Bytes& bytes) {
    outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
    drain();
}

// Makes at most one write per call and leaves the rest for the next HasSpaceAvailable. Ten bytes
// on a link that takes four at a time go out as 4, 4 and 2. A result of 0 or -1 is recorded but
// removes nothing, so those bytes are tried again later.
void StreamClient::drain() {
    auto& out = *session->outputStream();
    if (outgoing_.empty() || !out.hasSpaceAvailable()) return;
    const long n = out.write(outgoing_.data(), outgoing_.size());
    writeResults_.push_back(n);
    if (n > 0) outgoing_.erase(outgoing_.begin(), outgoing_.begin() + n);
}

bool StreamClient::sawOutput(StreamEvent event) const {
    return std::find(outputEvents_.begin(), outputEvents_.end(), event) != outputEvents_.end();
}

bool StreamClient::sawInput(StreamEvent event) const {
    return std::find(inputEvents_.begin(), inputEvents_.end(), event) != inputEvents_.end();
}

bool pumpUntil(const std::function<bool()>& predicate) {
    return MainQueue::shared()->runUntil(predicate, std::chrono::seconds(5));
}

}  // namespace vplatform::accessory::testing
