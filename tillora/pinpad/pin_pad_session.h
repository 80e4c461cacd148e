#pragma once

// The part of every PIN-pad driver that talks to its pad over the accessory link: the link, a read
// thread that cuts what arrives into messages, a write thread that runs the driver's protocol, the
// one-message mailbox between them, the wake-ups of the write thread, the idle and close timers and
// the claim on the library's busy state. The drivers keep their protocol: frames, commands, answers
// and decisions.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/core/bytes.h"
#include "platform/core/error.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/task_handle.h"
#include "platform/runtime/worker_thread.h"
#include "platform/store/device_info.h"
#include "tillora/common/tillora_status.h"
#include "tillora/pinpad/synchronised_queue.h"
#include "tillora/pinpad/tlr_bluetooth_port_comms.h"

namespace vendamo {

// One whole message from the pad, as the driver's framer typed it (a response, an event, a text).
struct PinPadMessage {
    std::int64_t type = 0;
    vplatform::Bytes payload;
};

// The driver's side of the read thread: the link's bytes in, whole messages out. A new one serves each
// start of the threads, so nothing of an earlier run's partial frame carries over.
class PinPadFramer {
  public:
    // Puts a message in the mailbox, waiting while the write thread still holds the last one. NO once
    // the read thread is cancelled (the message is dropped): the framer then stops cutting.
    using Deliver = std::function<bool(PinPadMessage)>;

    virtual ~PinPadFramer() = default;
    // Cuts what arrived and delivers every message it completes. Returns how long the next read may
    // wait for bytes (a frame half there), or none for no limit.
    virtual std::optional<vplatform::Duration> take(const vplatform::Bytes& bytes,
                                                    const Deliver& deliver) = 0;
    // The reads, for the drivers' logs.
    virtual void reading(bool /*limited*/) {}
    virtual void read(std::size_t /*count*/, bool /*limited*/) {}
    // A limited read ended without bytes; the next one waits without a limit.
    virtual void readTimedOut() {}
    virtual void finished() {}
};

// A delay after which an idle pad is told something (show the idle text, close the link), with the
// background task that keeps the app running meanwhile. Arming again replaces both. The task's
// identifier and the lock that guards it with the delay are its owner's, who names them.
class PinPadTimer {
  public:
    PinPadTimer(std::string taskName, std::mutex& taskLock, vplatform::UIBackgroundTaskIdentifier& task)
        : taskName_(std::move(taskName)), mutex_(taskLock), task_(task) {}
    ~PinPadTimer() { cancel(); }
    PinPadTimer(const PinPadTimer&) = delete;
    PinPadTimer& operator=(const PinPadTimer&) = delete;

    // `fire` runs on the default global queue once `seconds` have passed on the current clock;
    // `expire` runs when the system ends the background task first.
    void arm(double seconds, std::function<void()> fire, std::function<void()> expire);
    void cancel();       // the delay and the background task
    void cancelDelay();  // the delay only; the background task ends with its expiry
    void endTask();      // the background task only: what it waited for is done
    bool armed() const;  // the delay is still to run

  private:
    const std::string taskName_;
    std::mutex& mutex_;
    vplatform::UIBackgroundTaskIdentifier& task_;  // UIBackgroundTaskInvalid while none is held
    vplatform::TaskHandle delay_;
};

class PinPadSession {
  public:
    // One start of the two threads: their cancellation and their mailbox. A thread of an earlier
    // start keeps its own, so that what it does on its way out cannot touch the new pair's messages.
    class Run {
      public:
        bool readerCancelled() const { return readerCancelled_.load(); }
        bool writerCancelled() const { return writerCancelled_.load(); }
        // The link dropped while this start's work was still to end (see markLinkLost()).
        bool linkLost() const { return linkLost_.load(); }

        // The write thread's wait: until a message is in the mailbox (it is handed over), the writer
        // is cancelled, or `wake` answers YES (none, or cancelled: nothing is handed over). `wake` is
        // looked at under the mailbox's lock at the start and after every wake-up (queued work, a
        // terminate), so nothing spins while it stays NO. The mailbox stays full until release(): the
        // read thread delivers nothing more meanwhile.
        std::optional<PinPadMessage> awaitMessage(const std::function<bool()>& wake = {});
        // The message is handled: the read thread may deliver the next.
        void release();
        // How many wake-ups there have been; read in a `wake` predicate to tell a new one.
        std::uint64_t wakeCount() const { return wakeCount_.load(); }

      private:
        friend class PinPadSession;
        bool deliver(PinPadMessage message, const std::function<bool()>& linkGone);
        void wake();
        void cancelWriter();
        void cancelReader();

        std::atomic<bool> readerCancelled_{false};
        std::atomic<bool> writerCancelled_{false};
        std::atomic<bool> linkLost_{false};
        std::atomic<std::uint64_t> wakeCount_{0};
        std::mutex mutex_;
        // With mutex_, the one condition both threads sleep on: the mailbox, its release and wake-ups.
        std::condition_variable messageCondition_;
        std::optional<PinPadMessage> mailbox_;  // delivered, not yet handed over
        bool full_ = false;                     // delivered and not yet released
    };
    using WriterBody = std::function<void(Run& run)>;

    struct Settings {
        std::string name;          // names the threads and the log lines
        std::string idleTaskName;  // the background tasks of the two timers
        std::string closeTaskName;
        bool threadsEndWithLink = false;  // a dropped link ends the threads' waits by itself
    };

    explicit PinPadSession(Settings settings);
    // Cancels the threads and waits for them, unless it runs on one of them (the driver was let go
    // there): that one ends on its own, touching nothing of the driver after it.
    ~PinPadSession();

    // Owns `driver`, whose session is `session`, so that a last owner letting go on one of the
    // session's write threads (inside a handler, which goes on with the driver afterwards) does not
    // delete it there: a global-queue thread deletes it, and the session's end waits for that write
    // thread to leave.
    template <typename Driver>
    static std::shared_ptr<Driver> ownedOffItsWriters(Driver* driver, const PinPadSession& session) {
        return std::shared_ptr<Driver>(driver, [&session](Driver* d) {
            if (!session.onWriterThread()) {
                delete d;
                return;
            }
            vplatform::GlobalQueue::shared()->post([d] { delete d; });
        });
    }
    PinPadSession(const PinPadSession&) = delete;
    PinPadSession& operator=(const PinPadSession&) = delete;

    // ---- the link ----
    // Replaces the link by one for `deviceName` that reports to `owner`.
    void makeLink(const std::string& deviceName, std::weak_ptr<TLRBluetoothPortCommsDelegate> owner);
    std::shared_ptr<TLRBluetoothPortComms> link() const;
    // NO with the link's error, or 4006 when there is no link.
    bool openLink(std::optional<vplatform::Error>* error);
    void closeLink();
    bool isConnected() const;
    // From a write thread, only on the opening of the link the thread started on: a writer winding
    // down after the pad came back writes nothing to the new session.
    void write(std::span<const std::uint8_t> bytes) const;
    // Where the link's accessory is reached ("host:port", a device path); empty when it names none.
    std::string peerAddress() const;
    // YES once the link has opened and the read thread has delivered no whole message since: whatever
    // is at the other end has said nothing the driver's framer could read.
    bool heardNothing() const;

    // ---- the threads ----
    // Cancels the threads of an earlier start and starts a read thread over `framer` and a write
    // thread running `writer`, with an empty mailbox. The earlier read thread is waited for at once;
    // the new write thread first waits for the earlier one, so that what the old one still does on its
    // way out (a void in flight) ends before the new one runs.
    void start(std::unique_ptr<PinPadFramer> framer, WriterBody writer);
    void cancelWriter();
    void cancelReader();
    void cancel() {
        cancelWriter();
        cancelReader();
    }
    // Cancels both threads and waits for them to end; on a write thread of the session it only
    // cancels. What a thread waits for beyond the mailbox and the link the caller wakes first.
    void stop();
    // Wakes the current write thread's wait (work queued, a terminate asked).
    void wake();
    // Notes on the current start that the link dropped before its work ended.
    void markLinkLost();
    bool onWriterThread() const;   // a write thread of this session, the current one or an earlier one
    bool writerCancelled() const;  // the current start's; YES when there is none
    int runningThreads() const { return running_->load(); }

    // ---- the timers ----
    // The idle-text timer and the close-connection timer, under the drivers' names for them; each is a
    // delay on the global queue, not a thread of its own.
    PinPadTimer& idleSendMessageThread() { return idleSendMessageThread_; }
    PinPadTimer& idleCloseThread() { return idleCloseThread_; }

    // ---- the claim on the library's busy state (any thread) ----
    // Moves this session's claim to `state`, or takes the library when it is idle. NO when another
    // job holds it: the session then holds nothing and gives back nothing.
    bool claimLibrary(std::int32_t state);
    // The same for a step that follows the link's opening (the check or the start-up a connected()
    // report begins): NO, with nothing claimed, once closeLink ran after the last openLink, as a report
    // already on its way then belongs to no link; else YES, whatever the claim came to.
    bool claimLibraryOnOpenLink(std::int32_t state);
    void releaseLibrary();
    bool holdsLibrary() const;

  private:
    struct Threads {
        std::shared_ptr<Run> run;
        std::shared_ptr<vplatform::WorkerThread> readThread;
        std::shared_ptr<vplatform::WorkerThread> writeThread;
    };
    std::shared_ptr<Run> currentRun() const;
    // Whether the link opened, and whether a whole message came since; the read threads outlive the
    // session, so they share it.
    struct Hearing {
        std::atomic<bool> opened{false};
        std::atomic<bool> answered{false};
    };
    static void readLoop(Run& run, const std::shared_ptr<TLRBluetoothPortComms>& link, std::uint64_t opening,
                         PinPadFramer& framer, bool endsWithLink, Hearing& hearing);

    const Settings settings_;
    const std::uint64_t id_;
    const std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
    const std::shared_ptr<Hearing> hearing_ = std::make_shared<Hearing>();

    mutable std::mutex mutex_;  // the link, the threads and the claim
    std::shared_ptr<TLRBluetoothPortComms> link_;
    Threads threads_;
    TilloraStatusClaim claim_;
    bool linkClosed_ = false;  // closeLink ran since the last openLink

    // The background task each timer holds and the lock over it and the timer's delay, under the
    // drivers' names for them. Declared before the timers, which use them to the end.
    std::mutex idleTaskLock_;
    vplatform::UIBackgroundTaskIdentifier idleMessageTaskIdentifier_ = vplatform::UIBackgroundTaskInvalid;
    std::mutex closeTaskLock_;
    vplatform::UIBackgroundTaskIdentifier closeTaskIdentifier_ = vplatform::UIBackgroundTaskInvalid;
    PinPadTimer idleSendMessageThread_;
    PinPadTimer idleCloseThread_;
};

// A driver's command queue: the write thread drains it, other threads add to it and wake the write
// thread's wait.
template <class Entry>
class PinPadCommandQueue {
  public:
    explicit PinPadCommandQueue(PinPadSession& session) : session_(session) {}

    void addObject(Entry entry) {
        entries_.addObject(std::move(entry));
        session_.wake();
    }
    std::optional<Entry> takeHead() { return entries_.takeHead(); }
    // The head, left in place; none when the queue is empty.
    std::optional<Entry> head() const {
        try {
            return entries_.objectAtIndex(0);
        } catch (const std::out_of_range&) {
            return std::nullopt;
        }
    }
    std::size_t count() const { return entries_.count(); }
    void removeAllObjects() { entries_.removeAllObjects(); }

  private:
    PinPadSession& session_;
    SynchronisedQueue<Entry> entries_;
};

}  // namespace vendamo
