/*
 * Decides whether this object may send from a list and which of its entries may leave now. claim()
 * answers for the whole list and startIfDue() for one entry; an entry marked in flight stays so
 * until answered(), failed() or reset() takes it out.
 */
#include "platform/store/outbox_schedule.h"

#include <algorithm>

namespace vplatform {

OutboxSchedule::OutboxSchedule(std::chrono::seconds firstPause, std::chrono::seconds longestPause)
    : firstPause_(firstPause), longestPause_(longestPause) {}

OutboxSchedule::Turn OutboxSchedule::claim(const DurableList& list, std::size_t kept) {
    if (kept == 0 && inFlight_.empty()) {
        claim_.reset();
        return Turn::Idle;
    }
    if (!claim_ || claimedFile_ != list.file()) {
        claim_ = list.claimSending();
        claimedFile_ = list.file();
        if (!claim_) return Turn::OthersSend;
    }
    return Turn::Ours;
}

bool OutboxSchedule::startIfDue(const std::string& id, TimePoint now) {
    if (inFlight_.count(id)) return false;
    const auto pause = notBefore_.find(id);
    if (pause != notBefore_.end() && pause->second > now) return false;
    inFlight_.insert(id);
    return true;
}

void OutboxSchedule::sending(const std::string& id) { inFlight_.insert(id); }

void OutboxSchedule::answered(const std::string& id) {
    inFlight_.erase(id);
    notBefore_.erase(id);
    failures_.erase(id);
}

std::chrono::seconds OutboxSchedule::failed(const std::string& id, TimePoint now) {
    inFlight_.erase(id);
    const int failures = ++failures_[id];
    std::chrono::seconds pause = firstPause_;
    // With a first pause of 5 s and a longest of 60 s, five failures in a row give 5, 10, 20, 40
    // and 60 s: the fifth doubles 40 to 80 and min() cuts it.
    for (int i = 1; i < failures && pause < longestPause_; ++i) pause *= 2;
    pause = std::min(pause, longestPause_);
    notBefore_[id] = now + pause;
    return pause;
}

// Failure counts stay, so an entry failing again continues from its longer pause.
void OutboxSchedule::forgetPauses() { notBefore_.clear(); }

void OutboxSchedule::reset() {
    inFlight_.clear();
    notBefore_.clear();
    failures_.clear();
    claim_.reset();
    claimedFile_.clear();
}

}  // namespace vplatform
