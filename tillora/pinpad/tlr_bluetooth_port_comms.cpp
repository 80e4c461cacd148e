/*
 * Links a pin pad driver to a Bluetooth accessory, turning a session's stream events into blocking
 * reads and buffered writes. Outgoing bytes wait in transmitBuffer_ until the output stream takes
 * them; incoming bytes go to readBuffer_, and readCondition_ at 1 wakes the reader.
 * lifecycleMutex_ serialises opening and closing and is taken before mutex_, which guards the
 * session fields. Every new session gets an opening number, by which late bytes, reads and reports
 * of an earlier one are recognised and dropped. Accessory notifications and connection reports run
 * in order on reports_.
 */
#include "tillora/pinpad/tlr_bluetooth_port_comms.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/accessory_protocols.h"
#include "platform/core/log.h"
#include "platform/core/ordered_executor.h"
#include "platform/runtime/global_queue.h"
#include "tillora/config/pin_pad_utils.h"
#include "tillora/config/utils.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {

using vplatform::Bytes;
using vplatform::Error;
using vplatform::LogLevel;
using namespace vplatform::accessory;

namespace {

constexpr std::string_view kLogTag = "TLRBluetoothPortComms";

void logLine(LogLevel level, std::string_view line) { vplatform::log(level, kLogTag, line); }

// Callers that have no use for the reason pass null, as didConnect does.
void setError(std::optional<Error>* error, long code) {
    if (error) *error = tilloraError(code);
}

// Gives the key under which getSupportedDevices lists an accessory. An unknown family keeps its
// name unchanged. connectLocked looks deviceName_ up among these keys, so deviceName_ must already
// be in this form.
std::string storedFormOf(const std::string& accessoryName) {
    const PinPadFamilyRow* family = PinPadUtils::familyOf(std::string_view(accessoryName));
    return family && family->comparesNamesWithoutSpaces ? Utils::getStringWithSpacesStripped(accessoryName)
                                                        : accessoryName;
}

// Connection reports keep their order (a departure, then the return) on the concurrent global queue.
std::shared_ptr<vplatform::Executor> reportQueue() {
    return vplatform::OrderedExecutor::over(vplatform::GlobalQueue::shared());
}

}  // namespace

TLRBluetoothPortComms::TLRBluetoothPortComms(std::string deviceName,
                                             std::weak_ptr<TLRBluetoothPortCommsDelegate> delegate)
    : deviceName_(std::move(deviceName)), delegate_(std::move(delegate)), reports_(reportQueue()) {}

// Takes the same steps as close(). Weak handles to this object no longer lock by now, so handlers
// and reports still queued do nothing.
TLRBluetoothPortComms::~TLRBluetoothPortComms() {
    Teardown teardown;
    {
        std::lock_guard lock(lifecycleMutex_);
        stopListeningLocked();
        teardown = detachLocked();
    }
    finish(std::move(teardown));
}

// The link must be owned by a shared_ptr, because open() and connectLocked hand out
// weak_from_this(). Nothing is opened yet.
std::shared_ptr<TLRBluetoothPortComms> TLRBluetoothPortComms::initDelegate(
    std::string deviceName, std::weak_ptr<TLRBluetoothPortCommsDelegate> delegate) {
    return std::make_shared<TLRBluetoothPortComms>(std::move(deviceName), std::move(delegate));
}

const std::vector<std::string>& TLRBluetoothPortComms::supportedProtocolStrings() {
    // Allocated once and never destroyed, so the list stays valid for threads still running at
    // exit. Its order has no effect here, since getSupportedDevices only tests membership.
    static const auto& protocols = *new std::vector<std::string>{kProtocolOrvikAcquirer, kProtocolOrvik,
                                                                 kProtocolThyron, kProtocolBluepad};
    return protocols;
}

// Maps stored names to the protocol chosen for them. Callers get nullopt rather than an empty map,
// both when the application declares no protocols and when no connected accessory matches.
std::optional<TLRBluetoothPortComms::Devices> TLRBluetoothPortComms::getSupportedDevices() {
    auto& manager = AccessoryManager::sharedAccessoryManager();
    const auto declared = manager.declaredProtocols();
    if (declared.empty()) return std::nullopt;
    const auto& supported = supportedProtocolStrings();
    Devices devices;
    for (const auto& accessory : manager.connectedAccessories()) {
        // The application's order of declaration decides, then the accessory's own order.
        const auto match = [&]() -> const std::string* {
            // With P and Q declared, both supported, and an accessory offering Q then P, the outer
            // loop settles on P.
            for (const auto& wanted : declared) {
                for (const auto& offered : accessory->protocolStrings()) {
                    if (offered == wanted &&
                        std::find(supported.begin(), supported.end(), offered) != supported.end())
                        return &offered;
                }
            }
            return nullptr;
        }();
        if (match) devices[storedFormOf(accessory->name())] = *match;
    }
    if (devices.empty()) return std::nullopt;
    return devices;
}

// A failed first connection returns before any listening starts. A repeated call while listening
// only makes sure there is a session, so observers are not registered twice.
bool TLRBluetoothPortComms::open(std::optional<Error>* error) {
    std::lock_guard lock(lifecycleMutex_);
    if (!connectLocked(error)) return false;
    if (listening_) return true;
    listening_ = true;
    auto& manager = AccessoryManager::sharedAccessoryManager();
    manager.registerForLocalNotifications();
    const std::weak_ptr<TLRBluetoothPortComms> weak = weak_from_this();
    // The handlers take lifecycleMutex_ and didDisconnect may join the stream thread, so they are
    // posted to reports_ instead of running where the notification is delivered. The weak handle
    // keeps a waiting notification from prolonging the link's life.
    const auto onGlobalQueue =
        [weak, reports = reports_](void (TLRBluetoothPortComms::*handler)(const vplatform::Notification&)) {
            return [weak, reports, handler](const vplatform::Notification& notification) {
                reports->post([weak, handler, notification] {
                    if (auto self = weak.lock()) ((*self).*handler)(notification);
                });
            };
        };
    connectObserver_ = vplatform::ScopedObserver(EAAccessoryDidConnectNotification, nullptr,
                                                 onGlobalQueue(&TLRBluetoothPortComms::didConnect));
    disconnectObserver_ = vplatform::ScopedObserver(EAAccessoryDidDisconnectNotification, nullptr,
                                                    onGlobalQueue(&TLRBluetoothPortComms::didDisconnect));
    return true;
}

// Opens a session without starting to listen, so on a link that was not opened with open() a
// returning accessory is not picked up.
bool TLRBluetoothPortComms::connect(std::optional<Error>* error) {
    std::lock_guard lock(lifecycleMutex_);
    return connectLocked(error);
}

// The caller holds lifecycleMutex_. An existing session counts as success. True means that the
// session exists and its streams were told to open; the delegate hears connected() later, once
// streamHandleEvent has seen both streams open.
bool TLRBluetoothPortComms::connectLocked(std::optional<Error>* error) {
    {
        std::lock_guard lock(mutex_);
        if (session_) return true;
    }
    const auto devices = getSupportedDevices();
    // The default iterator only gives the expression a value when there are no devices; the test
    // below checks devices first and never compares it.
    const auto found = devices ? devices->find(deviceName_) : Devices::const_iterator{};
    if (!devices || found == devices->end()) {
        setError(error, kErrorPinPadNotFound);
        return false;
    }
    const std::string protocol = found->second;
    std::shared_ptr<Accessory> accessory;
    for (const auto& candidate : AccessoryManager::sharedAccessoryManager().connectedAccessories()) {
        if (Utils::isAccessoryNameEqualToStoredNameStoredDeviceName(candidate->name(), deviceName_)) {
            accessory = candidate;
            break;
        }
    }
    if (!accessory) {
        setError(error, kErrorPinPadNotFound);
        return false;
    }
    auto session = Session::initWithAccessoryForProtocol(accessory, protocol);
    // No field has been changed yet, so a refusal needs no clean-up.
    if (!session) {
        setError(error, kErrorPinPadSessionRefused);
        return false;
    }
    auto runLoop = std::make_shared<vplatform::RunLoopThread>("stream.queue");
    // The reader's buffer starts the new opening before the session is seen: bytes an earlier session's
    // stream thread still hands over after this are of the earlier opening, and dropped.
    std::uint64_t opening = 0;
    {
        std::lock_guard lock(readCondition_);
        readBuffer_.clear();
        interruptPending_ = false;
        // Raised under the same lock that clears the buffer. If it goes from 4 to 5, a stream
        // thread still carrying 4 finds a mismatch in readReceiveBuffer and its bytes are dropped.
        opening = ++opening_;
    }
    {
        std::lock_guard lock(mutex_);
        // The session must be in place before its streams open, because streamHandleEvent ignores
        // streams that do not belong to session_.
        session_ = session;
        sessionOpening_ = opening;
        supportedProtocol_ = protocol;
        address_ = accessory->address();
        streamRunLoop_ = runLoop;
        readReady_ = false;
        writeReady_ = false;
        transmittingData_ = false;
        // Bytes left unsent by an earlier session must not reach the new one.
        transmitBuffer_.clear();
    }
    // Events are delivered on the stream thread once both streams are scheduled and opened there.
    for (Stream* stream : {static_cast<Stream*>(session->inputStream().get()),
                           static_cast<Stream*>(session->outputStream().get())}) {
        stream->setDelegate(weak_from_this());
        stream->scheduleInRunLoop(runLoop);
        stream->open();
    }
    return true;
}

// Also stops listening, so the accessory's return does not reopen the link. The delegate is not
// told; disconnected() is sent only from didDisconnect.
void TLRBluetoothPortComms::close() {
    Teardown teardown;
    {
        std::lock_guard lock(lifecycleMutex_);
        stopListeningLocked();
        teardown = detachLocked();
    }
    finish(std::move(teardown));
}

// Ends the session but keeps listening if open() started it, so a later connect notification can
// open a new one.
void TLRBluetoothPortComms::disconnect() {
    Teardown teardown;
    {
        std::lock_guard lock(lifecycleMutex_);
        teardown = detachLocked();
    }
    finish(std::move(teardown));
}

// The caller holds lifecycleMutex_. Clearing the flag first-hand matters for a connect
// notification already queued: didConnect checks it and returns. The flag also pairs one
// unregister with one register.
void TLRBluetoothPortComms::stopListeningLocked() {
    if (!listening_) return;
    listening_ = false;
    connectObserver_.reset();
    disconnectObserver_.reset();
    AccessoryManager::sharedAccessoryManager().unregisterForLocalNotifications();
}

// Moves the session out under mutex_, so writes and stream events are turned away before the
// streams are really closed. The caller holds lifecycleMutex_ and passes the result to finish()
// after releasing it. Without a session the result is empty and finish() does nothing. Protocol
// and address keep their last values. A blocked reader is not woken here; interruptRead() does
// that.
TLRBluetoothPortComms::Teardown TLRBluetoothPortComms::detachLocked() {
    Teardown teardown;
    std::lock_guard lock(mutex_);
    teardown.session = std::exchange(session_, nullptr);
    teardown.runLoop = std::exchange(streamRunLoop_, nullptr);
    readReady_ = false;
    writeReady_ = false;
    transmittingData_ = false;
    return teardown;
}

void TLRBluetoothPortComms::finish(Teardown teardown) {
    if (teardown.session) {
        for (Stream* stream : {static_cast<Stream*>(teardown.session->inputStream().get()),
                               static_cast<Stream*>(teardown.session->outputStream().get())}) {
            if (teardown.runLoop) stream->removeFromRunLoop(teardown.runLoop);
            // The delegate is removed before closing, so closing has nobody to send events to.
            stream->setDelegate({});
            stream->close();
        }
    }
    if (!teardown.runLoop) return;
    // Stopping joins the stream thread, which may be waiting for the link's lock: none is held here.
    // A close made on that thread itself cannot join it, so the last release goes elsewhere.
    teardown.runLoop->stop();
    // The posted task is empty; it exists to own the loop and let go of it on another thread.
    if (teardown.runLoop->isCurrent())
        vplatform::GlobalQueue::shared()->post([loop = std::move(teardown.runLoop)] {});
}

// Both tests are needed: after a disconnect the number still matches but the session is gone, and
// after reopening there is a session but the number differs.
bool TLRBluetoothPortComms::stillOn(std::uint64_t opening) const {
    std::lock_guard lock(mutex_);
    return session_ && sessionOpening_ == opening;
}

bool TLRBluetoothPortComms::isConnected() const {
    std::lock_guard lock(mutex_);
    return session_ != nullptr;
}

std::string TLRBluetoothPortComms::supportedProtocol() const {
    std::lock_guard lock(mutex_);
    return supportedProtocol_;
}

std::string TLRBluetoothPortComms::address() const {
    std::lock_guard lock(mutex_);
    return address_;
}

std::size_t TLRBluetoothPortComms::pendingWriteBytes() const {
    return static_cast<std::size_t>(transmitBuffer_.size());
}

std::optional<Bytes> TLRBluetoothPortComms::read() { return read(0); }

std::optional<Bytes> TLRBluetoothPortComms::read(double seconds) {
    // Zero or a negative time means no limit, so read() waits until bytes, an interrupt or a
    // failed stream read wakes it. read(2.5) gives up 2.5 seconds from now.
    if (seconds <= 0) return readUntil(std::nullopt);
    return readUntil(vplatform::monotonicNow() + vplatform::secondsToDuration(seconds));
}

std::optional<Bytes> TLRBluetoothPortComms::readUntil(std::optional<vplatform::TimePoint> deadline) {
    return readFrom(deadline, std::nullopt);
}

// Gives the number to pass to readUntil and write so that they stay tied to one session. opening_
// belongs to readCondition_; sessionOpening_ is its copy under mutex_, set slightly later in
// connectLocked.
std::uint64_t TLRBluetoothPortComms::opening() const {
    std::lock_guard lock(readCondition_);
    return opening_;
}

std::optional<Bytes> TLRBluetoothPortComms::readUntil(std::optional<vplatform::TimePoint> deadline,
                                                      std::uint64_t opening) {
    return readFrom(deadline, opening);
}

// Takes waiting bytes at once, then honours a pending interrupt, and only then blocks. An empty
// result can mean a timeout, an interrupt, a failed stream read or an outdated opening, and the
// caller is not told which.
std::optional<Bytes> TLRBluetoothPortComms::readFrom(std::optional<vplatform::TimePoint> deadline,
                                                     std::optional<std::uint64_t> opening) {
    // A reader of an earlier opening leaves the condition as it found it: the bytes it signals are the
    // new reader's.
    const auto stale = [&] { return opening && *opening != opening_; };
    readCondition_.lock();
    if (stale()) {
        readCondition_.unlock();
        return std::nullopt;
    }
    // Bytes already there win over a pending interrupt and use it up.
    if (auto bytes = readBuffer_.getBytes()) {
        interruptPending_ = false;
        readCondition_.unlockWithCondition(0);
        return bytes;
    }
    if (interruptPending_) {
        interruptPending_ = false;
        readCondition_.unlockWithCondition(0);
        return std::nullopt;
    }
    // A leftover 1 would end the wait below with nothing to read, so the condition goes to 0
    // first. If bytes arrive between this unlock and the wait, they set it to 1 again and the wait
    // ends at once.
    readCondition_.unlockWithCondition(0);
    if (deadline) {
        // On a timeout the lock was not obtained, so there is nothing to unlock.
        if (!readCondition_.lockWhenConditionUntil(1, *deadline)) {
            logLine(LogLevel::Info, "Read timeout!");
            return std::nullopt;
        }
    } else {
        readCondition_.lockWhenCondition(1);
    }
    // The link may have been reopened during the wait.
    if (stale()) {
        readCondition_.unlock();
        return std::nullopt;
    }
    // Empty when an interrupt or a failed stream read caused the wake-up.
    auto bytes = readBuffer_.getBytes();
    interruptPending_ = false;
    readCondition_.unlockWithCondition(0);
    return bytes;
}

// The flag is needed besides the condition: a reader that starts afterwards resets the condition
// to 0 before waiting and would otherwise miss the interrupt. A new opening clears it.
void TLRBluetoothPortComms::interruptRead() {
    readCondition_.lock();
    interruptPending_ = true;
    readCondition_.unlockWithCondition(1);
}

// Queues first and starts sending only when no transmission is running; otherwise the next
// HasSpaceAvailable event carries on. With no session the bytes just wait, and the next opening
// clears them.
void TLRBluetoothPortComms::writeLength(const std::uint8_t* bytes, std::size_t length) {
    if (length == 0) return;
    transmitBuffer_.appendBytesLength(bytes, length);
    std::lock_guard lock(mutex_);
    if (!transmittingData_) writeTransmitBuffer();
}

// Checks the opening and queues under one lock, so bytes meant for an earlier session cannot slip
// into a new one. They are dropped without notice to the caller.
void TLRBluetoothPortComms::write(std::span<const std::uint8_t> bytes, std::uint64_t opening) {
    if (bytes.empty()) return;
    std::lock_guard lock(mutex_);
    if (!session_ || sessionOpening_ != opening) return;
    transmitBuffer_.appendBytesLength(bytes.data(), bytes.size());
    if (!transmittingData_) writeTransmitBuffer();
}

// The caller holds mutex_. Only what the stream accepted leaves the buffer: if 100 bytes are
// offered and 60 taken, 40 wait for the next HasSpaceAvailable. A zero or negative result removes
// nothing. transmittingData_ stays true even when all bytes were taken, until that event finds the
// buffer empty.
void TLRBluetoothPortComms::writeTransmitBuffer() {
    if (!session_) return;
    const auto queued = transmitBuffer_.peak();
    if (!queued) return;
    transmittingData_ = true;
    const long taken = session_->outputStream()->write(queued->data(), queued->size());
    if (taken > 0) transmitBuffer_.popBytes(static_cast<std::uint64_t>(taken));
}

void TLRBluetoothPortComms::readReceiveBuffer(InputStream& input, std::uint64_t opening) {
    // One read lands here; the stream threads of two sessions may overlap while one ends.
    std::array<std::uint8_t, 1024> received{};
    const long count = input.read(received.data(), received.size());
    // Nothing was read, so the reader is left asleep.
    if (count == 0) return;
    readCondition_.lock();
    // Compared after the read, since the link may have been reopened meanwhile. The plain unlock
    // leaves the condition as the new reader needs it.
    if (opening != opening_) {
        readCondition_.unlock();
        return;
    }
    if (count > 0) readBuffer_.appendBytesLength(received.data(), static_cast<std::uint64_t>(count));
    // A failed read still wakes the reader, which then finds nothing.
    readCondition_.unlockWithCondition(1);
}

// Runs on the stream thread. It decides under mutex_, but reads and reports after releasing it, so
// mutex_ is not held while readCondition_ is taken.
void TLRBluetoothPortComms::streamHandleEvent(Stream& stream, StreamEvent event) {
    bool bothOpen = false;
    std::shared_ptr<InputStream> input;  // of the session the bytes came on
    std::uint64_t opening = 0;
    {
        std::lock_guard lock(mutex_);
        if (!session_) return;
        const bool isInput = &stream == session_->inputStream().get();
        const bool isOutput = &stream == session_->outputStream().get();
        if (!isInput && !isOutput) return;  // a stream of an earlier session
        switch (event) {
            case StreamEvent::OpenCompleted:
                if (isOutput) writeReady_ = true;
                if (isInput) readReady_ = true;
                // The streams may open in either order. If the input comes first, writeReady_ is
                // still false and nothing is reported; the output's event then completes the pair.
                bothOpen = readReady_ && writeReady_;
                opening = sessionOpening_;
                break;
            case StreamEvent::HasSpaceAvailable:
                // An empty buffer ends the transmission, so the next write starts sending by
                // itself. Bytes queued with no transmission running belong to a writer about to
                // take mutex_ in writeLength, which will send them.
                if (transmitBuffer_.size() == 0) {
                    transmittingData_ = false;
                } else if (transmittingData_) {
                    writeTransmitBuffer();
                }
                return;
            case StreamEvent::ErrorOccurred: {
                // An error is only logged; the session stays until it is closed or the accessory
                // leaves.
                const auto error = stream.streamError();
                logLine(LogLevel::Warning, error ? error->localizedDescription : std::string("stream error"));
                return;
            }
            case StreamEvent::HasBytesAvailable:
                if (isInput) {
                    // The copied pointer keeps the stream alive after the lock is released, even
                    // if the session is detached meanwhile.
                    input = session_->inputStream();
                    opening = sessionOpening_;
                }
                break;
            default:
                break;
        }
    }
    if (input) readReceiveBuffer(*input, opening);
    if (!bothOpen) return;
    // A link closed (or opened anew) before the report runs tells nothing: a closed pad that heard
    // it would take the library for a link it no longer has.
    reports_->post([weak = delegate_, link = weak_from_this(), opening] {
        const auto self = link.lock();
        if (!self || !self->stillOn(opening)) return;
        if (auto delegate = weak.lock()) delegate->connected();
    });
}

void TLRBluetoothPortComms::didConnect(const vplatform::Notification& notification) {
    std::lock_guard lock(lifecycleMutex_);
    logLine(LogLevel::Info, "didConnect :" + notification.name);
    if (!listening_) return;  // closed since the notification was posted
    {
        std::lock_guard fields(mutex_);
        if (session_) return;
    }
    logLine(LogLevel::Info, "About to open new session...");
    // The arrival may be of another accessory; connectLocked looks for deviceName_ itself and then
    // simply finds nothing. There is no caller to receive the error.
    connectLocked(nullptr);
}

void TLRBluetoothPortComms::didDisconnect(const vplatform::Notification& notification) {
    Teardown teardown;
    {
        std::lock_guard lock(lifecycleMutex_);
        logLine(LogLevel::Info, "didDisconnect :" + notification.name);
        const auto accessory =
            AccessoryManager::sharedAccessoryManager().accessoryFromNotification(notification);
        std::string protocol;
        {
            std::lock_guard fields(mutex_);
            // After close() or disconnect() there is no session, so a departure still queued is
            // not reported.
            if (!session_ || !accessory) return;
            protocol = supportedProtocol_;
        }
        const auto& offered = accessory->protocolStrings();
        // Other accessories' departures arrive here too. Only one that offers the session's
        // protocol and matches the stored name ends this link.
        if (std::find(offered.begin(), offered.end(), protocol) == offered.end()) return;
        if (!Utils::isAccessoryNameEqualToStoredNameStoredDeviceName(accessory->name(), deviceName_)) return;
        logLine(LogLevel::Info, "About to close session...");
        teardown = detachLocked();
    }
    // Both locks are free by now, and the session is already detached, so isConnected() is false
    // when the delegate hears of the departure unless the link was reopened in between.
    finish(std::move(teardown));
    // Already on the report queue: the departure is told before a later return's connected().
    if (auto d = delegate()) d->disconnected();
}

}  // namespace vendamo
