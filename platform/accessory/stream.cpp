/*
 * Turns what happens on an accessory link into stream events and delivers them to a delegate on a
 * run loop. signal() gathers events as bits in pending_ and posts one delivery; deliver() takes
 * the bits and calls the delegate with mutex_ released, so a handler may read, write or close.
 * Received bytes wait in the input stream's buffer, while output goes straight to the link.
 * onOpened() works out what to announce next, not only on opening but also after a read and when
 * the link closes without an error.
 */
#include "platform/accessory/stream.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vplatform::accessory {

void Stream::setDelegate(std::weak_ptr<StreamDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<StreamDelegate> Stream::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void Stream::scheduleInRunLoop(std::shared_ptr<Executor> runLoop) {
    std::lock_guard lock(mutex_);
    runLoop_ = std::move(runLoop);
    // deliver() ignores a delivery queued on the old loop, so the flag must drop or nothing would
    // be posted to the new one. signal(None) adds no event and only posts what is pending.
    deliveryPosted_ = false;
    if (pending_ != 0) signal(StreamEvent::None);
}

void Stream::removeFromRunLoop(const std::shared_ptr<Executor>& runLoop) {
    std::lock_guard lock(mutex_);
    if (runLoop_ == runLoop) {
        runLoop_.reset();
        deliveryPosted_ = false;
    }
}

void Stream::open() {
    std::lock_guard lock(mutex_);
    if (status_ != StreamStatus::NotOpen) return;
    if (linkDown_) {
        // The accessory went away between the session's creation and this call.
        status_ = error_ ? StreamStatus::Error : StreamStatus::AtEnd;
        signal(error_ ? StreamEvent::ErrorOccurred : StreamEvent::EndEncountered);
        return;
    }
    status_ = StreamStatus::Open;
    signal(StreamEvent::OpenCompleted);
    onOpened();
}

void Stream::close() {
    std::lock_guard lock(mutex_);
    status_ = StreamStatus::Closed;
    // Undelivered events are dropped, and open() accepts only NotOpen, so a closed stream stays
    // closed.
    pending_ = 0;
}

StreamStatus Stream::streamStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::optional<Error> Stream::streamError() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// Repeated events merge: OpenCompleted (1) and two HasBytesAvailable (2) leave pending_ at 3 with
// one delivery posted, and the delegate gets two calls. Without a run loop the bits just wait.
void Stream::signal(StreamEvent event) {
    pending_ |= static_cast<unsigned>(event);
    if (pending_ == 0 || !runLoop_ || deliveryPosted_) return;
    deliveryPosted_ = true;
    // Held weakly, so a queued delivery does not keep a dropped stream alive.
    std::weak_ptr<Stream> weak = weak_from_this();
    auto target = runLoop_;
    target->post([weak, target] {
        if (auto self = weak.lock()) self->deliver(target);
    });
}

void Stream::deliver(std::shared_ptr<Executor> target) {
    unsigned events = 0;
    std::shared_ptr<StreamDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        // A delivery posted before the stream moved to another run loop belongs to that old loop.
        if (runLoop_ != target) return;
        // Cleared before the delegate runs, so an event raised inside its handler posts a delivery
        // of its own.
        deliveryPosted_ = false;
        if (status_ == StreamStatus::Closed || status_ == StreamStatus::NotOpen) {
            if (status_ == StreamStatus::Closed) pending_ = 0;
            return;
        }
        events = pending_;
        pending_ = 0;
        delegate = delegate_.lock();
    }
    if (!delegate) return;
    // Lowest bit first: 18 gives HasBytesAvailable (2), then EndEncountered (16).
    for (unsigned bit = 1; bit <= static_cast<unsigned>(StreamEvent::EndEncountered); bit <<= 1) {
        if (!(events & bit)) continue;
        {
            // The delegate may have closed the stream while handling an earlier event.
            std::lock_guard lock(mutex_);
            if (status_ == StreamStatus::Closed) return;
        }
        delegate->streamHandleEvent(*this, static_cast<StreamEvent>(bit));
    }
}

void Stream::linkClosed(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    if (linkDown_) return;
    linkDown_ = true;
    if (error) error_ = error;
    // Before open() the link's end is only recorded, and open() reports it.
    if (status_ != StreamStatus::Open) return;
    if (error) {
        status_ = StreamStatus::Error;
        signal(StreamEvent::ErrorOccurred);
        return;
    }
    onOpened();  // lets the input side finish what it buffered before reporting the end
}

// ---- input ----

void InputStream::onOpened() {
    // The end waits until the buffer is empty. With 5 bytes left on a closed link, a read of 3
    // announces the remaining 2; the next read returns those 2 and moves the stream to AtEnd, and
    // the one after returns 0.
    if (!buffer_.empty()) {
        signal(StreamEvent::HasBytesAvailable);
    } else if (linkDown_ && status_ == StreamStatus::Open) {
        status_ = StreamStatus::AtEnd;
        signal(StreamEvent::EndEncountered);
    }
}

long InputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
    std::lock_guard lock(mutex_);
    if (status_ == StreamStatus::AtEnd) return 0;
    if (status_ != StreamStatus::Open) return -1;
    const std::size_t n = std::min(maxLength, buffer_.size());
    std::copy_n(buffer_.begin(), n, buffer);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    // What the reader left behind is announced again; an emptied buffer on a closed link is the end.
    onOpened();
    return static_cast<long>(n);
}

bool InputStream::hasBytesAvailable() const {
    std::lock_guard lock(mutex_);
    return status_ == StreamStatus::Open && !buffer_.empty();
}

void InputStream::received(const std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(mutex_);
    // Bytes that come before open() are kept, and onOpened() announces them.
    if (status_ == StreamStatus::Closed || linkDown_ || length == 0) return;
    buffer_.insert(buffer_.end(), data, data + length);
    if (status_ == StreamStatus::Open) signal(StreamEvent::HasBytesAvailable);
}

// ---- output ----

void OutputStream::onOpened() {
    if (linkDown_) {
        if (status_ == StreamStatus::Open) {
            status_ = StreamStatus::AtEnd;
            signal(StreamEvent::EndEncountered);
        }
        return;
    }
    if (link_->writable()) signal(StreamEvent::HasSpaceAvailable);
}

long OutputStream::write(const std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(mutex_);
    if (status_ != StreamStatus::Open || linkDown_) return -1;
    if (length == 0) return 0;
    // The link is called with mutex_ held, so it must not call back into this stream from within
    // write(), nor hold its own lock when it notifies the stream; either could deadlock.
    const long taken = link_->write(data, length);
    if (taken < 0) {
        error_ = Error(kStreamErrorDomain, EIO, "The operation couldn't be completed. Input/output error");
        signal(StreamEvent::ErrorOccurred);
        return -1;
    }
    // Further space is announced at once while the link still takes bytes, else when it drains.
    if (link_->writable()) signal(StreamEvent::HasSpaceAvailable);
    return taken;
}

bool OutputStream::hasSpaceAvailable() const {
    std::lock_guard lock(mutex_);
    return status_ == StreamStatus::Open && !linkDown_ && link_->writable();
}

void OutputStream::writableAgain() {
    std::lock_guard lock(mutex_);
    // Space regained before open() can be ignored here, since onOpened() asks the link itself.
    if (status_ == StreamStatus::Open && !linkDown_) signal(StreamEvent::HasSpaceAvailable);
}

}  // namespace vplatform::accessory
