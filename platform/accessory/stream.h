#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/accessory/accessory_link.h"
#include "platform/core/error.h"
#include "platform/core/executor.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::accessory {

// Event codes as the stream delegate receives them; one event per call.
enum class StreamEvent : unsigned {
    None = 0,
    OpenCompleted = 1,
    HasBytesAvailable = 2,
    HasSpaceAvailable = 4,
    ErrorOccurred = 8,
    EndEncountered = 16,
};

enum class StreamStatus {
    NotOpen = 0,
    Opening = 1,
    Open = 2,
    Reading = 3,
    Writing = 4,
    AtEnd = 5,
    Closed = 6,
    Error = 7
};

inline constexpr const char* kStreamErrorDomain = "NSPOSIXErrorDomain";

class Stream;

class StreamDelegate {
  public:
    virtual ~StreamDelegate() = default;
    virtual void streamHandleEvent(Stream& stream, StreamEvent event) = 0;
};

// A byte stream of an accessory session. Events go to the delegate on the run loop (executor) the
// stream is scheduled on; a stream that is not scheduled keeps its events until it is.
class VPLATFORM_EXPORT Stream : public std::enable_shared_from_this<Stream> {
  public:
    virtual ~Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void setDelegate(std::weak_ptr<StreamDelegate> delegate);
    std::shared_ptr<StreamDelegate> delegate() const;

    void scheduleInRunLoop(std::shared_ptr<Executor> runLoop);
    // Stops event delivery to `runLoop`; events not yet delivered wait for the next schedule.
    void removeFromRunLoop(const std::shared_ptr<Executor>& runLoop);

    void open();
    void close();
    StreamStatus streamStatus() const;
    std::optional<Error> streamError() const;

  protected:
    explicit Stream(std::shared_ptr<AccessoryLink> link) : link_(std::move(link)) {}

    // Both called with mutex_ held.
    void signal(StreamEvent event);
    virtual void onOpened() = 0;

    void linkClosed(std::optional<Error> error);

    mutable std::mutex mutex_;
    const std::shared_ptr<AccessoryLink> link_;
    StreamStatus status_ = StreamStatus::NotOpen;
    std::optional<Error> error_;
    bool linkDown_ = false;

  private:
    void deliver(std::shared_ptr<Executor> target);

    std::weak_ptr<StreamDelegate> delegate_;
    std::shared_ptr<Executor> runLoop_;
    unsigned pending_ = 0;
    bool deliveryPosted_ = false;
};

class VPLATFORM_EXPORT InputStream final : public Stream {
  public:
    explicit InputStream(std::shared_ptr<AccessoryLink> link) : Stream(std::move(link)) {}

    // Copies up to `maxLength` buffered bytes: the count copied, 0 when nothing is buffered (this
    // stream never blocks) or at the end, -1 when the stream is not open or has failed.
    long read(std::uint8_t* buffer, std::size_t maxLength);
    bool hasBytesAvailable() const;

    // From the session's link.
    void received(const std::uint8_t* data, std::size_t length);
    void closedByLink(std::optional<Error> error) { linkClosed(std::move(error)); }

  private:
    void onOpened() override;
    std::deque<std::uint8_t> buffer_;
};

class VPLATFORM_EXPORT OutputStream final : public Stream {
  public:
    explicit OutputStream(std::shared_ptr<AccessoryLink> link) : Stream(std::move(link)) {}

    // Offers `length` bytes: the count the link took (may be fewer, 0 while it is full), or -1 when
    // the stream is not open or the write failed.
    long write(const std::uint8_t* data, std::size_t length);
    bool hasSpaceAvailable() const;

    void writableAgain();
    void closedByLink(std::optional<Error> error) { linkClosed(std::move(error)); }

  private:
    void onOpened() override;
};

}  // namespace vplatform::accessory
