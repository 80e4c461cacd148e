#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessory/session.h"
#include "platform/accessory/stream.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/notification_center.h"
#include "platform/core/value.h"
#include "platform/runtime/condition_lock.h"
#include "platform/runtime/run_loop_thread.h"
#include "tillora/codec/mutable_byte_buffer.h"
#include "tillora/config/tillora_errors.h"

namespace vendamo {

// The owner of a link (a PIN-pad driver). Both calls arrive on the default global queue, never on
// the link's stream thread, so a handler may block.
class TLRBluetoothPortCommsDelegate {
  public:
    virtual ~TLRBluetoothPortCommsDelegate() = default;
    virtual void connected() = 0;     // both streams of a new session are open
    virtual void disconnected() = 0;  // the stored accessory went away; the link waits for its return
};

// The accessory link every PIN-pad driver talks through. It opens a session on the connected
// accessory named like the stored PIN pad, runs both session streams on a run-loop thread of its
// own ("stream.queue"), buffers what arrives for one reader thread that blocks in read(), and queues
// what is written until the output stream takes it. While open it listens for accessories coming
// and going: its own accessory's departure drops the session and tells the delegate, and any
// accessory's arrival reopens a dropped session.
//
// Threads: the stream thread handles stream events; the owner's threads read, write and close;
// accessory notifications are handled on the global queue. Create it as a shared_ptr: the stream
// delegate and the notification handlers hold it weakly. Dropping the last reference closes it.
class TLRBluetoothPortComms final : public vplatform::accessory::StreamDelegate,
                                    public std::enable_shared_from_this<TLRBluetoothPortComms> {
  public:
    using Devices = std::map<std::string, std::string>;  // accessory name -> protocol string

    TLRBluetoothPortComms(std::string deviceName, std::weak_ptr<TLRBluetoothPortCommsDelegate> delegate);
    ~TLRBluetoothPortComms() override;
    TLRBluetoothPortComms(const TLRBluetoothPortComms&) = delete;
    TLRBluetoothPortComms& operator=(const TLRBluetoothPortComms&) = delete;

    static std::shared_ptr<TLRBluetoothPortComms> initDelegate(
        std::string deviceName, std::weak_ptr<TLRBluetoothPortCommsDelegate> delegate);

    // The four PIN-pad protocols, in the order they are preferred.
    static const std::vector<std::string>& supportedProtocolStrings();
    // The connected accessories that offer a protocol both declared by the application and supported
    // here (PosMate-family names without spaces), or none when there is none.
    static std::optional<Devices> getSupportedDevices();

    // connect(), then listens for accessory notifications. NO with 4006 or 4007 as connect() gives.
    bool open(std::optional<vplatform::Error>* error);
    // Opens the session and starts the stream thread. YES means the session exists; the delegate's
    // connected() tells when the link can be used. A link that already holds a session keeps it.
    bool connect(std::optional<vplatform::Error>* error);
    // Ends the session and stops listening. No stream event reaches the link afterwards.
    void close();
    // Ends the session but keeps listening, so the accessory's return reopens it.
    void disconnect();
    bool isConnected() const;

    // Everything received so far, waiting for it without a time limit. Nothing when woken by
    // interruptRead() (or a read error) with nothing buffered.
    std::optional<vplatform::Bytes> read();
    // The same, waiting at most `seconds` (0 or less: no limit); nothing after a time-out.
    std::optional<vplatform::Bytes> read(double seconds);
    // The same up to a deadline fixed by the caller (none: no limit), so that a caller can tell when
    // its limit started.
    std::optional<vplatform::Bytes> readUntil(std::optional<vplatform::TimePoint> deadline);
    // Each session the link opens is one opening, counted from 1. A reader that serves one opening
    // reads with its number: once the link has opened again it takes nothing (the new session's first
    // bytes stay for the new session's reader) and gets nothing back at once.
    std::uint64_t opening() const;
    std::optional<vplatform::Bytes> readUntil(std::optional<vplatform::TimePoint> deadline,
                                              std::uint64_t opening);
    // Wakes a reader blocked in read(). A wake-up that finds no reader waits for the next read, so
    // one that lands just before the reader blocks is not lost.
    void interruptRead();

    // Queues bytes for sending; they leave in the order queued, whatever thread queued them.
    void writeLength(const std::uint8_t* bytes, std::size_t length);
    void write(std::span<const std::uint8_t> bytes) { writeLength(bytes.data(), bytes.size()); }
    // The same for a writer of one opening: nothing once the link has opened again.
    void write(std::span<const std::uint8_t> bytes, std::uint64_t opening);

    void streamHandleEvent(vplatform::accessory::Stream& stream,
                           vplatform::accessory::StreamEvent event) override;
    void didConnect(const vplatform::Notification& notification);
    void didDisconnect(const vplatform::Notification& notification);

    const std::string& deviceName() const { return deviceName_; }
    std::string supportedProtocol() const;
    // Where the accessory of the last session is reached ("host:port", a device path), empty when its
    // link names none; kept once the session ends, so that a peer that dropped can still be named.
    std::string address() const;
    std::size_t pendingWriteBytes() const;  // queued and not yet taken by the output stream

  private:
    bool stillOn(std::uint64_t opening) const;
    struct Teardown {
        std::shared_ptr<vplatform::accessory::Session> session;
        std::shared_ptr<vplatform::RunLoopThread> runLoop;
    };
    bool connectLocked(std::optional<vplatform::Error>* error);  // lifecycleMutex_ held
    Teardown detachLocked();                                     // lifecycleMutex_ held
    static void finish(Teardown teardown);                       // no lock held
    void stopListeningLocked();
    void readReceiveBuffer(vplatform::accessory::InputStream& input, std::uint64_t opening);
    std::optional<vplatform::Bytes> readFrom(std::optional<vplatform::TimePoint> deadline,
                                             std::optional<std::uint64_t> opening);
    void writeTransmitBuffer();  // mutex_ held
    std::shared_ptr<TLRBluetoothPortCommsDelegate> delegate() const { return delegate_.lock(); }

    const std::string deviceName_;
    const std::weak_ptr<TLRBluetoothPortCommsDelegate> delegate_;
    // Notification handling and delegate calls, in order, on the default global queue.
    const std::shared_ptr<vplatform::Executor> reports_;

    // Serialises connect, close, disconnect and the notification handlers.
    mutable std::mutex lifecycleMutex_;
    bool listening_ = false;
    vplatform::ScopedObserver connectObserver_;
    vplatform::ScopedObserver disconnectObserver_;

    // The lock on the link: the session's fields and the start and continuation of a transmission.
    mutable std::mutex mutex_;
    std::shared_ptr<vplatform::accessory::Session> session_;
    std::uint64_t sessionOpening_ = 0;  // the opening session_ belongs to
    std::shared_ptr<vplatform::RunLoopThread> streamRunLoop_;
    std::string supportedProtocol_;
    std::string address_;
    bool readReady_ = false;
    bool writeReady_ = false;
    bool transmittingData_ = false;

    MutableByteBuffer transmitBuffer_;
    MutableByteBuffer readBuffer_;
    // Condition 1: bytes arrived or a reader is to wake; readBuffer_ is filled under it.
    mutable vplatform::ConditionLock readCondition_{0};
    bool interruptPending_ = false;  // guarded by readCondition_
    std::uint64_t opening_ = 0;      // guarded by readCondition_
};

}  // namespace vendamo
