#pragma once

// The command timer of the legacy protocols: a command waits a fixed time for its answer, is sent
// again up to a most number of times, and then times out. Only the algorithm lives here: the caller
// passes the time in, owns the scheduling and the lock, and acts on each verdict.
//
// A check that comes early (a delayed call may fire a little before its deadline, and a wait read in
// whole milliseconds can fall short of it) answers NotYet with the time still missing, so that the
// caller checks again then; such a check never leaves a command waiting for ever.

#include <cstdint>

#include "platform/runtime/clock.h"

namespace draviton {

class LegacyCommandTimer {
  public:
    enum class Verdict : std::uint8_t {
        Idle,      // no command waits
        NotYet,    // check again after `recheckAfter`
        Resend,    // send the command again, then check after `recheckAfter`
        TimedOut,  // the last wait ended: the timer is idle again
    };
    struct Check {
        Verdict verdict = Verdict::Idle;
        vplatform::Duration recheckAfter{};
        // The reader's audio should be restarted before acting (two resends before the last, and at
        // the time-out).
        bool restartAudio = false;
    };

    // Starts a wait of `wait` from `start`, allowing `maxResendCount` resends.
    void arm(vplatform::TimePoint start, std::int32_t maxResendCount, vplatform::Duration wait);
    // Forgets the resends made; the armed wait stays, as the next check reads it.
    void resetResends() { resentCount_ = 0; }
    // Idle: no wait armed, no resend counted.
    void clear();

    Check check(vplatform::TimePoint now);

    bool isArmed() const { return armed_; }
    std::int32_t resentCount() const { return resentCount_; }
    std::int32_t maxResendCount() const { return maxResendCount_; }
    vplatform::Duration wait() const { return wait_; }

  private:
    bool armed_ = false;
    vplatform::TimePoint start_{};
    vplatform::Duration wait_{};
    std::int32_t maxResendCount_ = 0;
    std::int32_t resentCount_ = 0;
};

}  // namespace draviton
