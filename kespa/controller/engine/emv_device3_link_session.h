#pragma once

// The controller's link session: it counts the links the app asked for and the owners the controller
// passed to. Work delayed for the app (a reader's answer due after the answer delay, the report of a
// lost link) carries the count it was made under and is dropped once another session began: the new
// link or owner would take it for its own.
//
// A link the app asked to close keeps its session until it has gone: its loss is reported under it.
// A connect asked while that link is still up is refused by the Bluetooth component as "already
// connected" and changes nothing here. One asked once the link has gone but before the controller has
// finished its close (the close goes out as a command and the controller resets itself a moment later)
// waits for that reset: made at once, it would have its start-up wiped by it.
//
// Threads: any. The count is atomic; the close request and the held connect sit behind a lock, and a
// held connect is handed out once, to be run by the caller without the lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace draviton {

class EmvDevice3_LinkSession {
  public:
    using Work = std::function<void()>;

    std::uint64_t current() const { return session_.load(); }
    bool isCurrent(std::uint64_t session) const { return session == current(); }
    // A new owner or a new link: what was delayed for the previous one is dropped.
    void begin() { ++session_; }

    // Runs `work` as delayed work of `session`, unless another session began since; while it runs,
    // running() names the session on this thread. Whether it ran.
    bool runIn(std::uint64_t session, const Work& work) const;
    // The session of the delayed work running on this thread, if any.
    static std::optional<std::uint64_t> running();

    // ---- Bluetooth connects and closes ------------------------------------------------------------------
    // A connect was asked for; `linkUp`: a link is up now. YES: go ahead (a new session began, unless a
    // link is up, closing or not: that connect is refused as it stands and changes nothing). NO: the
    // link has gone but the close the app asked for is still under way; hold the connect until it is over.
    bool connectAsked(bool linkUp);
    // The app asked the link that is up to close.
    void closeAsked();
    // The controller has done its part of the close (or found nothing left to close): the connect that
    // waited for it, if the link has gone too. With `session`, only a close asked in that session.
    Work closeFinished(std::optional<std::uint64_t> session = std::nullopt);
    // The close asked for in `session` is still to be made: its link has not been seen to go, and no
    // connect has gone ahead since (one can only when that link is down already). A connect held for
    // the close does not stop it.
    bool isClosing(std::uint64_t session) const;
    // The link went: the session its loss is reported under (that of the close asked for, if any), and
    // the connect that waited for the close, if the close is over.
    struct Loss {
        std::uint64_t session = 0;
        Work heldConnect;
    };
    Loss linkLost();
    void hold(Work connect);

  private:
    // With the lock held: the held connect, once the link has gone and the close is finished.
    Work endCloseIfOver();

    std::atomic<std::uint64_t> session_{0};
    mutable std::mutex mutex_;              // guards the two below
    std::optional<std::uint64_t> closing_;  // the session a close was asked in, until it is over
    bool lossSeen_ = false;
    bool closeFinished_ = false;
    Work heldConnect_;
};

}  // namespace draviton
