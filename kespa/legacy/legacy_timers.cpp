/*
 * Runs the wait, resend and time-out steps of one command on clock values the caller passes in;
 * check reports Idle until arm has been called.
 */
#include "kespa/legacy/legacy_timers.h"

namespace draviton {

void LegacyCommandTimer::arm(vplatform::TimePoint start, std::int32_t maxResendCount,
                             vplatform::Duration wait) {
    armed_ = true;
    start_ = start;
    wait_ = wait;
    maxResendCount_ = maxResendCount;
    resentCount_ = 0;
}

void LegacyCommandTimer::clear() {
    armed_ = false;
    wait_ = {};
    maxResendCount_ = 0;
    resentCount_ = 0;
}

LegacyCommandTimer::Check LegacyCommandTimer::check(vplatform::TimePoint now) {
    if (!armed_) return {};
    const vplatform::Duration elapsed = now - start_;
    if (elapsed < wait_) return {Verdict::NotYet, wait_ - elapsed, false};
    if (resentCount_ >= maxResendCount_) {
        clear();
        return {Verdict::TimedOut, {}, true};
    }
    ++resentCount_;
    // Each resend waits the whole time again, counted from the resend.
    start_ = now;
    // With a maximum of 5 the third resend asks for the audio restart; with 2 or fewer only the
    // time-out does.
    return {Verdict::Resend, wait_, resentCount_ == maxResendCount_ - 2};
}

}  // namespace draviton
