/*
 * Carries raw bytes between an accessory's stream pair and a delegate. Opening a session attaches
 * both streams to a run loop; their events then drive the traffic. Incoming bytes are read on the
 * thread that delivers the event, buffered and passed to the delegate, while outgoing bytes are
 * queued by the caller and written by passes posted to threadBTv2_. One mutex guards the session,
 * both buffers and the settings, and delegate calls are made after it is released. The accessory
 * and protocol string must be set before a session can open.
 */
#include "kespa/channel/bluetooth/ch3_bt2_ead_session_controller.h"

#include <algorithm>
#include <exception>

#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"

namespace draviton {

using vplatform::Bytes;
using vplatform::LogLevel;
using namespace vplatform::accessory;

namespace {

// Bytes asked for per read call, not a limit on what is delivered: full reads of 1024, 1024 and
// 452 reach the delegate as one chunk of 2500.
constexpr std::size_t kReadChunk = 1024;

std::mutex& sharedSessionMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<CH3_BT2_EADSessionController>& sharedSessionSlot() {
    // Never destroyed: an app's reader is let go during static destruction, after this slot would be.
    static auto* const instance = new std::shared_ptr<CH3_BT2_EADSessionController>();
    return *instance;
}

// The run loop of the calling thread; the main queue stands in for threads that run none.
std::shared_ptr<vplatform::Executor> sessionRunLoop() {
    if (auto* loop = vplatform::RunLoop::current()) return loop->shared_from_this();
    return vplatform::MainQueue::shared();
}

// Puts the exception text in place of the first %@, so "BT2 Error 01: %@" with the text "closed"
// logs "BT2 Error 01: closed". A format without the placeholder is logged as it stands.
void logCaught(const char* format, const std::exception& e) {
    std::string line(format);
    const auto at = line.find("%@");
    if (at != std::string::npos) line.replace(at, 2, e.what());
    vplatform::log(LogLevel::Error, "CH3_BT2", line);
}

}  // namespace

std::shared_ptr<CH3_BT2_EADSessionController> CH3_BT2_EADSessionController::sharedController() {
    std::lock_guard lock(sharedSessionMutex());
    auto& slot = sharedSessionSlot();
    if (!slot) slot = std::make_shared<CH3_BT2_EADSessionController>();
    return slot;
}

// Empties the slot under the lock but closes the old controller after releasing it. The next
// sharedController() call builds a new one; code still holding the old pointer keeps a closed
// controller.
void CH3_BT2_EADSessionController::resetForTesting() {
    std::shared_ptr<CH3_BT2_EADSessionController> old;
    {
        std::lock_guard lock(sharedSessionMutex());
        old.swap(sharedSessionSlot());
    }
    if (old) old->closeSession();
}

CH3_BT2_EADSessionController::CH3_BT2_EADSessionController()
    : threadBTv2_(std::make_shared<vplatform::RunLoopThread>("threadBTv2")) {}

CH3_BT2_EADSessionController::~CH3_BT2_EADSessionController() { threadBTv2_->stop(); }

// A held value is replaced even by null or nullopt, which clears it; after that, only the setters
// can fill it again.
void CH3_BT2_EADSessionController::setupControllerForAccessoryWithProtocolString(
    std::shared_ptr<Accessory> accessory, std::optional<std::string> protocolString) {
    std::lock_guard lock(mutex_);
    // Only replaces what is already held; a fresh controller gets both through the setters.
    if (accessory_) accessory_ = std::move(accessory);
    if (protocolString_) protocolString_ = std::move(protocolString);
}

std::shared_ptr<Accessory> CH3_BT2_EADSessionController::accessory() const {
    std::lock_guard lock(mutex_);
    return accessory_;
}
void CH3_BT2_EADSessionController::setAccessory(std::shared_ptr<Accessory> accessory) {
    std::lock_guard lock(mutex_);
    accessory_ = std::move(accessory);
}
std::optional<std::string> CH3_BT2_EADSessionController::protocolString() const {
    std::lock_guard lock(mutex_);
    return protocolString_;
}
void CH3_BT2_EADSessionController::setProtocolString(std::optional<std::string> protocolString) {
    std::lock_guard lock(mutex_);
    protocolString_ = std::move(protocolString);
}
std::shared_ptr<CH3_BT2_EADSessionControllerDelegate> CH3_BT2_EADSessionController::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}
void CH3_BT2_EADSessionController::setDelegate(std::weak_ptr<CH3_BT2_EADSessionControllerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

// Returns true when a session is held at the end. A missing accessory or protocol string, or a
// session that cannot be made, gives false and is reported to the delegate if it still exists.
bool CH3_BT2_EADSessionController::openSession() {
    std::shared_ptr<CH3_BT2_EADSessionControllerDelegate> failed;
    {
        std::lock_guard lock(mutex_);
        try {
            // Closing the old session also discards its unsent and unread bytes. With no session
            // held, bytes queued earlier survive and go out once the new stream reports space.
            if (session_) closeSessionLocked();
            if (!accessory_ || !protocolString_) {
                failed = delegate_.lock();
            } else {
                // The weak reference keeps the accessory from owning the controller, which must
                // itself be held by a shared_ptr for callbacks to arrive.
                accessory_->setDelegate(weak_from_this());
                session_ = Session::initWithAccessoryForProtocol(accessory_, *protocolString_);
                if (!session_) {
                    failed = delegate_.lock();
                } else {
                    // Remembered because closing may happen on another thread, yet must remove the
                    // streams from the loop they were scheduled in.
                    streamLoop_ = sessionRunLoop();
                    for (Stream* stream : {static_cast<Stream*>(session_->inputStream().get()),
                                           static_cast<Stream*>(session_->outputStream().get())}) {
                        stream->setDelegate(weak_from_this());
                        stream->scheduleInRunLoop(streamLoop_);
                        stream->open();
                    }
                }
            }
        } catch (const std::exception& e) {
            logCaught("BTv2 openSession exception: %@", e);
        }
        if (!failed) return session_ != nullptr;
    }
    // Called with the mutex released, so the delegate can call back into the controller.
    failed->onBTv2Error(CH3_BT2_Error_SessionNotOpened);
    return false;
}

void CH3_BT2_EADSessionController::closeSession() {
    std::lock_guard lock(mutex_);
    closeSessionLocked();
}

// The caller must hold mutex_. Accessory, protocol string and delegate are kept, so openSession()
// can be called again without setting them.
void CH3_BT2_EADSessionController::closeSessionLocked() {
    if (session_) {
        const char* logs[] = {"BT2 Error 01: %@", "BT2 Error 02: %@"};
        int step = 0;
        for (Stream* stream : {static_cast<Stream*>(session_->inputStream().get()),
                               static_cast<Stream*>(session_->outputStream().get())}) {
            // Each stream has its own try block, so an exception from the input stream does not
            // stop the output stream from being closed.
            try {
                if (stream) {
                    stream->close();
                    if (streamLoop_) stream->removeFromRunLoop(streamLoop_);
                    stream->setDelegate({});
                }
            } catch (const std::exception& e) {
                logCaught(logs[step], e);
            }
            ++step;
        }
    }
    try {
        session_.reset();
    } catch (const std::exception& e) {
        logCaught("BT2 Error 03: %@", e);
    }
    streamLoop_.reset();
    writeData_.reset();
    readBTv2Data_.reset();
}

bool CH3_BT2_EADSessionController::hasSession() const {
    std::lock_guard lock(mutex_);
    return session_ != nullptr;
}

void CH3_BT2_EADSessionController::writeBTv2DataMaxSendDataBlockSize(const Bytes& data,
                                                                     std::int32_t maxSendDataBlockSize) {
    if (data.empty()) return;
    {
        std::lock_guard lock(mutex_);
        // The latest call's size applies to everything still queued, including bytes from earlier
        // calls. Values below 1 select the default; a negative one would turn huge when cast to
        // size_t in the write pass.
        maxSendDataBlockSize_ =
            maxSendDataBlockSize < 1 ? kDefaultMaxSendDataBlockSize : maxSendDataBlockSize;
        if (!writeData_) writeData_.emplace();
        writeData_->insert(writeData_->end(), data.begin(), data.end());
    }
    scheduleWritePass();
}

void CH3_BT2_EADSessionController::scheduleWritePass() {
    // The weak capture lets a queued pass do nothing if the controller has gone by the time it
    // runs.
    threadBTv2_->post(this, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->writeRawBT2Data();
    });
}

// Sends from the front of the queue in blocks: 50 queued bytes with a block size of 20 go out as
// 20, 20 and 10 if the stream takes them whole. Without a session the bytes stay queued.
void CH3_BT2_EADSessionController::writeRawBT2Data() {
    bool failed = false;
    {
        std::lock_guard lock(mutex_);
        if (!session_ || !writeData_) return;
        OutputStream& out = *session_->outputStream();
        while (!writeData_->empty() && out.hasSpaceAvailable()) {
            const std::size_t block =
                std::min(writeData_->size(), static_cast<std::size_t>(maxSendDataBlockSize_));
            const long written = out.write(writeData_->data(), block);
            if (written < 0) {
                failed = true;
                break;
            }
            // A stream that reports space yet takes nothing would spin here; the next space event
            // resumes the pass instead.
            if (written == 0) break;
            // Removes only what the stream accepted, so the rest of a partly taken block leads the
            // next write. After a failed write the whole block stays queued.
            writeData_->erase(writeData_->begin(), writeData_->begin() + written);
        }
    }
    if (!failed) return;
    if (auto d = delegate()) d->onBTv2Error(CH3_BT2_Error_WriteFailed);
}

void CH3_BT2_EADSessionController::readRawBT2Data() {
    {
        std::lock_guard lock(mutex_);
        if (!session_) return;
        InputStream& in = *session_->inputStream();
        std::uint8_t buffer[kReadChunk];
        while (in.hasBytesAvailable()) {
            const long n = in.read(buffer, sizeof buffer);
            if (n <= 0) break;
            if (!readBTv2Data_) readBTv2Data_.emplace();
            readBTv2Data_->insert(readBTv2Data_->end(), buffer, buffer + n);
        }
    }
    while (readBytesAvailable() > 0) {
        // The lock is released between asking for the count and taking the bytes. If another
        // caller takes some in between, the result is nullopt and the loop ends.
        auto chunk = readBTv2Data(static_cast<std::size_t>(readBytesAvailable()));
        if (!chunk) break;
        // Bytes have already left the buffer here, so they are dropped when no delegate exists.
        if (auto d = delegate()) d->onBTv2RawDataReceived(*chunk);
    }
}

// All or nothing: asking for 10 bytes when 6 are held returns nullopt and leaves the 6 in place.
std::optional<Bytes> CH3_BT2_EADSessionController::readBTv2Data(std::size_t length) {
    std::lock_guard lock(mutex_);
    if (!readBTv2Data_ || readBTv2Data_->size() < length) return std::nullopt;
    Bytes out(readBTv2Data_->begin(), readBTv2Data_->begin() + static_cast<std::ptrdiff_t>(length));
    readBTv2Data_->erase(readBTv2Data_->begin(),
                         readBTv2Data_->begin() + static_cast<std::ptrdiff_t>(length));
    return out;
}

std::int32_t CH3_BT2_EADSessionController::readBytesAvailable() const {
    std::lock_guard lock(mutex_);
    return readBTv2Data_ ? static_cast<std::int32_t>(readBTv2Data_->size()) : 0;
}

std::int32_t CH3_BT2_EADSessionController::maxSendDataBlockSize() const {
    std::lock_guard lock(mutex_);
    return maxSendDataBlockSize_;
}

std::size_t CH3_BT2_EADSessionController::pendingWriteBytes() const {
    std::lock_guard lock(mutex_);
    return writeData_ ? writeData_->size() : 0;
}

std::string CH3_BT2_EADSessionController::nsDataToHexString(const Bytes& data) {
    return vplatform::hex::encode(data);
}

void CH3_BT2_EADSessionController::accessoryDidDisconnect(Accessory&) {
    std::lock_guard lock(mutex_);
    if (session_) closeSessionLocked();
}

void CH3_BT2_EADSessionController::streamHandleEvent(Stream&, StreamEvent event) {
    switch (event) {
        case StreamEvent::HasBytesAvailable:
            readRawBT2Data();
            break;
        case StreamEvent::HasSpaceAvailable:
            // Resumes a pass that stopped for lack of space; with nothing queued, the posted pass
            // returns without writing.
            scheduleWritePass();
            break;
        default:
            break;
    }
}

}  // namespace draviton
