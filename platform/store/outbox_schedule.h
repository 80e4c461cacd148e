#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/core/vplatform_export.h"
#include "platform/runtime/clock.h"
#include "platform/store/durable_list.h"

namespace vplatform {

// What an outbox that keeps its requests in a DurableList knows about sending them, whatever the
// requests are: which entries are on their way, the pause an entry waits out after each failure to reach
// its peer (the first pause, doubled at every further failure up to the longest), and the claim that
// makes this object the one sender of the list's file. Time is passed in; it owns no thread and takes no
// lock: the outbox that holds it guards it.
class VPLATFORM_EXPORT OutboxSchedule {
  public:
    enum class Turn {
        Idle,        // nothing kept and nothing on its way: the claim is let go for another process
        OthersSend,  // another holder has the claim
        Ours,
    };

    OutboxSchedule(std::chrono::seconds firstPause, std::chrono::seconds longestPause);

    // Whether this object sends from `list` on this pass, the file holding `kept` entries. The claim is
    // taken anew when the list is another file than the one it was taken on.
    Turn claim(const DurableList& list, std::size_t kept);
    // True, and the entry then on its way, when it is neither on its way nor pausing at `now`.
    bool startIfDue(const std::string& id, TimePoint now);
    // A kept entry that leaves at once.
    void sending(const std::string& id);
    // Its peer answered it: nothing more is known of it.
    void answered(const std::string& id);
    // It did not reach its peer: it waits out the returned pause, from `now`.
    std::chrono::seconds failed(const std::string& id, TimePoint now);
    // A start is a new chance for every entry.
    void forgetPauses();
    // Everything forgotten and the claim let go, as in a new process.
    void reset();

  private:
    std::chrono::seconds firstPause_;
    std::chrono::seconds longestPause_;
    std::set<std::string> inFlight_;
    std::map<std::string, TimePoint> notBefore_;
    std::map<std::string, int> failures_;
    std::optional<DurableList::SendClaim> claim_;
    std::filesystem::path claimedFile_;
};

}  // namespace vplatform
