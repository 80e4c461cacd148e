#pragma once

// What an old-protocol driver does whichever reader it speaks to: the channel's two threads it works
// on, its named delayed calls, the command in flight and its sending, acknowledgements, the command
// timer with its resends and time-out, the channel's command history, answers that come in numbered
// pieces, and taking over the channel. What differs between the OroSwipe and the OroPad protocols is
// their table (LegacyProtocolTable) and what the driver answers to the core's Hooks.
//
// Threads and lock. Commands enter on the caller's thread; sends, acknowledgements and decoding run on
// the channel's "sendAndDecodeThread", timer checks on its "timerThread". The driver's state (its
// record, the timer) sits behind the core's one lock, which is recursive because the channel reports a
// command as sent from inside the send call. Work posted or delayed by the core runs only while the
// driver lives; a cancellation reaches a delayed call on whichever thread it waits.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kespa/channel/ch3_generic_channel_controller_delegate.h"
#include "kespa/legacy/legacy_command_table.h"
#include "kespa/legacy/legacy_delivery.h"
#include "kespa/legacy/legacy_timers.h"
#include "platform/core/bytes.h"
#include "platform/runtime/run_loop.h"

namespace draviton {

class CH3_GenericChannelController;
class CH3_GenericChannelControllerDelegate;
class EmvDevice3_MainController;

// The delayed step that follows the reader's acknowledgement of a card check: the driver waits for the
// card from then on. A card reported before it is due ends the wait, and the step with it.
inline constexpr std::string_view kLegacyCardWaitStep = "performSelector_onWaitingForCard";

// The facts of one old protocol that the shared core acts on.
struct LegacyProtocolTable {
    std::string_view logTag;
    std::int32_t projectCode = 0;  // the channel's frame format for this reader
    std::uint8_t ackId = 0xF1;     // the acknowledgement, both ways
    const LegacyCommandTable* commands = nullptr;
    // Answers that come in numbered pieces: never filtered as repeats of an earlier frame.
    std::span<const std::string_view> piecedAnswers;
    // Commands whose result follows the reader's acknowledgement after a wait of its own.
    std::span<const std::string_view> resultAfterAck;
    // The named delayed calls: a first send, a resend, an acknowledgement (empty: each is posted as it
    // comes, none replaces another) and the timer's check.
    std::string_view sendCall;
    std::string_view resendCall;
    std::string_view ackCall;
    std::string_view checkCall;
    // Delayed calls that a stop of the timer cancels besides its check and the resend.
    std::span<const std::string_view> stoppedWithTimer;
};

// The command IDs of the channel's command history, oldest first (-1 for an entry without one).
class LegacyCommandHistory {
  public:
    explicit LegacyCommandHistory(std::vector<std::int64_t> ids) : ids_(std::move(ids)) {}
    std::size_t size() const { return ids_.size(); }
    std::int64_t idAt(std::size_t i) const { return i < ids_.size() ? ids_[i] : -1; }
    // The history ends with `ids`, followed by `skipped` more entries.
    bool endsWith(std::initializer_list<std::int64_t> ids, std::size_t skipped = 0) const;

  private:
    std::vector<std::int64_t> ids_;
};

// An answer in numbered pieces, each [total][number][data]. The counter is the driver's: 0 after a
// clear, 1..total while an answer comes in, minus the answer's ID once it is complete (so that a
// repeat of the complete answer is not taken again). The caller holds the lock.
enum class LegacyPieceStep {
    Ignored,   // a repeat, a piece out of order, a piece without its header, or a completed answer again
    NeedMore,  // taken; the next piece is awaited
    Complete,  // taken; `text` holds the whole answer as hexadecimal text
};
// How a protocol takes its pieces.
struct LegacyPieceRules {
    // A repeat of a completed answer is ignored; false for answers whose every entry is complete on its
    // own under one ID.
    bool guardCompleted = true;
    // A payload too short for its header is a lone piece: taken only while no answer comes in, it
    // completes an answer that carries no data. Otherwise it is ignored.
    bool lonePieceCompletes = false;
    // Piece 1 while an answer comes in starts that answer again; otherwise it is out of order.
    bool firstPieceRestarts = true;
};
LegacyPieceStep legacyTakePiece(std::int32_t& counter, std::string& text, std::uint8_t id,
                                LegacyPieceRules rules, vplatform::ByteView payload);
// With the other rules at their defaults.
LegacyPieceStep legacyTakePiece(std::int32_t& counter, std::string& text, std::uint8_t id,
                                bool guardCompleted, vplatform::ByteView payload);

// The process-wide driver of one protocol: made on first use; dropped for tests, its delayed calls
// cancelled so that none reaches the next one's channel.
template <typename Driver>
class LegacyProcessWide {
  public:
    template <typename Make>
    std::shared_ptr<Driver> get(Make make) {
        std::lock_guard lock(mutex_);
        if (!driver_) driver_ = make();
        return driver_;
    }
    void reset() {
        std::shared_ptr<Driver> old;
        {
            std::lock_guard lock(mutex_);
            old.swap(driver_);
        }
        if (old) old->cancelAllCallbackSelector();
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<Driver> driver_;
};

// Makes `Driver`'s process-wide instance what the current-protocol controller's legacy slot `Interface`
// answers; a driver's module does so while it loads.
template <typename Interface, typename Driver>
bool legacyRegisterProcessWide() {
    Interface::setSharedControllerFactory(
        [] { return std::shared_ptr<Interface>(Driver::sharedController()); });
    return true;
}

// The channel's optional callbacks a driver takes: a frame reaches it once, through the operation that
// carries the resend byte; plugging and unplugging too.
inline constexpr std::uint8_t kLegacyChannelCallbacks = CH3_DelegateCallback_DataReceivedDataCResendByte |
                                                        CH3_DelegateCallback_DevicePlugged |
                                                        CH3_DelegateCallback_DeviceUnplugged;

class LegacyDriverCore {
  public:
    using Bytes = vplatform::Bytes;
    using Lock = std::lock_guard<std::recursive_mutex>;

    struct Parts {
        std::shared_ptr<CH3_GenericChannelController> channel;
        // The device controller whose state the driver reports; none in some tests.
        std::function<std::shared_ptr<EmvDevice3_MainController>()> deviceController;
    };
    // The command in flight, as the driver's record holds it.
    struct InFlight {
        std::string& name;
        std::uint8_t& id;
        Bytes& data;
        bool& isJustSendAck;
    };
    // What the core asks of its driver; called with the lock held unless said otherwise.
    class Hooks {
      public:
        virtual ~Hooks() = default;
        // Seconds before the command in flight goes out; a first send may set the link up for it.
        virtual double sendPause(bool isResend) = 0;
        // Puts the command in flight on the link (on "sendAndDecodeThread").
        virtual void transmit(bool isResend) = 0;
        virtual double ackPause() { return 0; }
        virtual void transmitAck(const Bytes& ack) = 0;
        // A resend is due; `restartAudio`: the reader's audio should be restarted first.
        virtual void beforeResend(bool /*restartAudio*/) {}
        // The last wait ended without an answer; the timer is stopped already.
        virtual void timedOut() = 0;
        // An error event for the driver's delegate.
        virtual void raiseError(std::int32_t type, std::string message) = 0;
    };

    LegacyDriverCore(const LegacyProtocolTable& table, Parts parts, InFlight inFlight);
    ~LegacyDriverCore();
    LegacyDriverCore(const LegacyDriverCore&) = delete;
    LegacyDriverCore& operator=(const LegacyDriverCore&) = delete;

    // The driver that owns this core, once it is shared; work of the core runs only while it lives.
    void attach(std::weak_ptr<Hooks> hooks) { hooks_ = std::move(hooks); }

    const LegacyProtocolTable& table() const { return table_; }
    std::recursive_mutex& mutex() const { return mutex_; }
    const std::shared_ptr<CH3_GenericChannelController>& channel() const { return parts_.channel; }
    std::shared_ptr<EmvDevice3_MainController> deviceController() const;

    // ---- Threads and delayed calls -----------------------------------------------------------------
    std::shared_ptr<vplatform::RunLoop> decodeLoop() const;
    std::shared_ptr<vplatform::RunLoop> timerLoop() const;
    void onDecodeLoop(std::function<void()> work);
    void onTimerLoop(std::function<void()> work);
    // One pending call per name: a new one replaces the one still pending.
    void schedule(std::string_view name, const std::shared_ptr<vplatform::RunLoop>& loop, double seconds,
                  std::function<void()> work);
    bool cancel(std::string_view name) { return calls_.cancel(name); }
    bool isPending(std::string_view name) const { return calls_.isPending(name); }
    void cancelAll() { calls_.cancelAll(); }
    // `work` on the driver, if it still lives when the work runs.
    template <typename Driver>
    static std::function<void()> weakly(Driver& driver, std::function<void(Driver&)> work) {
        return [weak = driver.weak_from_this(), work = std::move(work)] {
            if (auto self = weak.lock()) work(*self);
        };
    }

    // ---- Controller state ---------------------------------------------------------------------------
    void setState(std::string_view callFrom, std::int32_t state);
    void setIdle(std::string_view callFrom);

    // ---- Commands -------------------------------------------------------------------------------------
    std::string_view nameOf(std::uint8_t id) const { return table_.commands->nameOf(id); }
    std::optional<std::uint8_t> idOf(std::string_view name) const { return table_.commands->idOf(name); }
    bool isPiecedAnswer(std::string_view name) const { return legacyIsOneOf(name, table_.piecedAnswers); }
    bool awaitsResultAfterAck(std::string_view name) const {
        return legacyIsOneOf(name, table_.resultAfterAck);
    }
    // The gate's table check: NO, with the name of the command in flight forgotten and a communication
    // error raised, for a name the protocol does not know.
    bool admitsName(std::string_view name);
    // `name` with `payload` becomes the command in flight and goes out after the driver's pause. A name
    // outside the table is never sent.
    void send(std::string_view name, Bytes payload);
    // The command in flight again (a resend) or for the first time, after the driver's pause: the stage
    // on "sendAndDecodeThread" asks the driver for the pause, then the send follows on that thread.
    void GenerateCommandUsingTempDataWithIsResendStatus(bool isResend);
    // The driver's acknowledgement of a reader frame, after its pause, on "sendAndDecodeThread".
    void GenerateAckWithDelay_NewThread(Bytes ack);

    // ---- The command timer --------------------------------------------------------------------------
    // The timer itself, to be read with the lock held.
    const LegacyCommandTimer& timer() const { return timer_; }
    std::int32_t resentCount() const;
    // A wait of `seconds` with `maxResendCount` resends, started on "timerThread".
    void armTimer(std::int32_t maxResendCount, double seconds);
    // As armTimer, unless a resend's wait already runs (a resend is reported as sent too).
    bool armTimerForFirstSend(std::int32_t maxResendCount, double seconds);
    // Stops the check and a pending resend; the first send of a new command stays.
    void stopTimer();
    // stopTimer here and, after any timer start still queued there, on "timerThread" as well.
    void stopTimerInAllThread();

    // ---- Resets and the channel ---------------------------------------------------------------------
    // Every delayed call, the timer and the channel's command history go; the controller is idle. The
    // driver clears its own record.
    void resetCommand(std::string_view callFrom);
    // The driver becomes the channel's delegate, with this protocol's frame format and command set.
    void takeOverChannel(std::weak_ptr<CH3_GenericChannelControllerDelegate> delegate);
    // The channel has no delegate any more (the driver's own delegate went).
    void releaseChannel();
    LegacyCommandHistory history() const;

  private:
    std::function<void()> whileAlive(std::function<void()> work) const;
    // On "timerThread": the timer's earlier check goes, and the armed wait's first check is scheduled.
    void Timer_StartTimerWithMaxResendCount();
    void checkTimer();
    void scheduleCheck(vplatform::Duration after);

    const LegacyProtocolTable& table_;
    const Parts parts_;
    InFlight inFlight_;
    std::weak_ptr<Hooks> hooks_;
    mutable std::recursive_mutex mutex_;  // the driver's lock: its record and the timer
    LegacyCommandTimer timer_;
    std::int32_t timerStartsQueued_ = 0;  // timer starts posted to "timerThread", not yet run
    LegacyScheduledCalls calls_;
};

}  // namespace draviton
