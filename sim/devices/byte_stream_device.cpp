/*
 * Runs emulated byte-stream devices on a serial queue and cuts their input into frames. Link
 * events arrive from the host side, update the link state under a mutex and are then posted to the
 * queue, where the subclass hooks run in order. Replies go back through send(), which drops those
 * meant for a link that has ended. FramedDevice collects bytes in a buffer and lets a splitter
 * function decide, cut by cut, whether to wait, deliver a frame or discard bytes.
 */
#include "sim/devices/byte_stream_device.h"

#include "platform/runtime/semaphore.h"

namespace sim {

using vplatform::accessory::AccessoryInfo;
using vplatform::accessory::DeviceSideLink;

ByteStreamDevice::ByteStreamDevice(AccessoryInfo info, std::string queueName)
    : info_(std::move(info)), queue_(std::make_shared<vplatform::SerialQueue>(std::move(queueName))) {}

ByteStreamDevice::~ByteStreamDevice() { queue_->stop(); }

void ByteStreamDevice::onQueue(std::function<void(ByteStreamDevice&)> work) {
    queue_->post([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void ByteStreamDevice::linkUp(std::shared_ptr<DeviceSideLink> host) {
    {
        std::lock_guard lock(mutex_);
        host_ = std::move(host);
        // Counted on both linkUp() and linkDown(): the first link is 1, its end makes 2 and the
        // next link is 3. Bytes tagged 1 therefore cannot match a later link.
        ++link_;
    }
    onQueue([](ByteStreamDevice& self) { self.onConnected(); });
}

void ByteStreamDevice::bytesFromHost(Bytes bytes) {
    std::uint64_t link = 0;
    {
        std::lock_guard lock(mutex_);
        // Taken when the bytes arrive, not when the queue gets to them, because the link may
        // change in between.
        link = link_;
    }
    onQueue([bytes = std::move(bytes), link](ByteStreamDevice& self) {
        self.replying_ = link;
        self.onBytes(bytes);
        // Cleared so that a later send() from a timer or another hook is not judged by the link of
        // these bytes.
        self.replying_.reset();
    });
}

void ByteStreamDevice::sessionOpened() {
    onQueue([](ByteStreamDevice& self) { self.onSessionOpened(); });
}

void ByteStreamDevice::linkDown() {
    {
        std::lock_guard lock(mutex_);
        host_.reset();
        ++link_;
    }
    onQueue([](ByteStreamDevice& self) { self.onDisconnected(); });
}

bool ByteStreamDevice::isLinkUp() const {
    std::lock_guard lock(mutex_);
    return host_ != nullptr;
}

std::shared_ptr<vplatform::accessory::InProcessLink> ByteStreamDevice::connectInProcess() {
    return vplatform::accessory::InProcessLink::connect(shared_from_this());
}

// Must not be called from the device's own queue: it would wait for work that cannot start until
// it returns. The wait also keeps the captured references valid.
void ByteStreamDevice::runOnQueue(const std::function<void()>& work) {
    vplatform::Semaphore done;
    queue_->post([&] {
        work();
        done.signal();
    });
    done.wait();
}

void ByteStreamDevice::send(Bytes bytes) {
    std::shared_ptr<DeviceSideLink> host;
    {
        std::lock_guard lock(mutex_);
        // isCurrent() comes first because replying_ belongs to the device queue; on another thread
        // the test ends there without reading it.
        const bool stale = queue_->isCurrent() && replying_ && *replying_ != link_;
        if (!stale) host = host_;
    }
    if (host) host->sendToHost(std::move(bytes));
}

vplatform::TaskHandle ByteStreamDevice::after(Duration delay, std::function<void()> work) {
    return queue_->postAfter(delay, [weak = weak_from_this(), work = std::move(work)] {
        // Holding self while work() runs keeps the device alive for a lambda that captured a plain
        // this.
        if (auto self = weak.lock()) work();
    });
}

void ByteStreamDevice::hangUp() {
    std::shared_ptr<DeviceSideLink> host;
    {
        std::lock_guard lock(mutex_);
        host = host_;
    }
    if (host) host->hangUp();
}

FrameSplitter delimitedFrames(std::uint8_t start, std::uint8_t end, std::size_t trailer) {
    return [=](const Bytes& buffered) -> FrameCut {
        if (buffered.empty()) return {};
        if (buffered[0] != start) {
            std::size_t skip = 1;
            while (skip < buffered.size() && buffered[skip] != start) ++skip;
            // With start 0x02, the bytes 41 42 02 give a discard of 2, which leaves the start byte
            // at the front for the next cut.
            return {FrameCut::Kind::Discard, skip};
        }
        for (std::size_t i = 1; i < buffered.size(); ++i) {
            if (buffered[i] != end) continue;
            // With end 0x03 and a trailer of 1, the bytes 02 41 03 need 2 + 1 + 1 = 4 and wait; a
            // fourth byte completes the frame. The first end byte closes the frame, so the payload
            // cannot contain that value.
            if (i + 1 + trailer > buffered.size()) return {};
            return {FrameCut::Kind::Frame, i + 1 + trailer};
        }
        return {};
    };
}

FrameSplitter lengthPrefixedFrames(std::size_t lengthOffset, std::size_t lengthBytes, bool bigEndian,
                                   std::size_t overhead, std::size_t maxLength) {
    return [=](const Bytes& buffered) -> FrameCut {
        const std::size_t header = lengthOffset + lengthBytes;
        if (buffered.size() < header) return {};
        std::size_t length = 0;
        for (std::size_t i = 0; i < lengthBytes; ++i) {
            // Reads the most significant byte first in either order: a little-endian field 34 12
            // at offset 1 is read at 2, then 1, giving 0x1234.
            const std::size_t at = bigEndian ? lengthOffset + i : lengthOffset + lengthBytes - 1 - i;
            length = length << 8 | buffered[at];
        }
        if (length > maxLength) return {FrameCut::Kind::Discard, 1};
        // With a 2-byte length at offset 1, a length of 5 and an overhead of 1, the frame takes 3
        // + 5 + 1 = 9 bytes.
        const std::size_t total = header + length + overhead;
        if (buffered.size() < total) return {};
        return {FrameCut::Kind::Frame, total};
    };
}

FramedDevice::FramedDevice(AccessoryInfo info, FrameSplitter splitter, std::string queueName)
    : ByteStreamDevice(std::move(info), std::move(queueName)), splitter_(std::move(splitter)) {}

void FramedDevice::onBytes(const Bytes& bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    for (;;) {
        const FrameCut cut = splitter_(buffer_);
        // A cut of zero length would remove nothing and loop forever, so it counts as a request
        // for more bytes.
        if (cut.kind == FrameCut::Kind::NeedMore || cut.length == 0) return;
        const auto length = static_cast<std::ptrdiff_t>(std::min(cut.length, buffer_.size()));
        const Bytes piece(buffer_.begin(), buffer_.begin() + length);
        // The piece is copied and removed before its hook runs, so the buffer already starts at
        // the next frame.
        buffer_.erase(buffer_.begin(), buffer_.begin() + length);
        if (cut.kind == FrameCut::Kind::Frame) {
            onFrame(piece);
        } else {
            onDiscarded(piece);
        }
    }
}

}  // namespace sim
