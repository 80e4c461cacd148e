#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvanta/common/corvanta_castle_tags.h"
#include "platform/store/outbox_schedule.h"

namespace vendamo {

class CorvantaTransactionResponse;

// The captures of approved chip sales (the card's final tags sent to the gateway under "adjust"),
// which the flow starts while the sale is being reported. Each is kept in a file of the app data folder
// ("pavora-capture-outbox.json") before it is sent and stays there until the gateway has answered it,
// so that one cut by the app's exit, a slow gateway or a crash is sent again on the next pass or the
// next start of a reader session (resume).
//
// - Exactly once: a capture names its transaction by reference number and carries the same tags every
//   time, which the gateway tells from a new request (it answers a repeat as a duplicate); a capture is
//   sent again only when no answer of the gateway came.
// - Answers: any reply the gateway read is done (an approval or a refusal); a failure to reach it is
//   tried again after a pause (30 s, doubling up to 10 min).
// - What is kept: the reference number, the tags without the card number, track, name and PIN data
//   (CorvantaCastleTagTable::isMaskedTag), and a digest of the source key (never the key): a capture
//   is sent again only while the settings hold the same source key.
// - One process sends from the file at a time (OutboxSchedule::claim).
// - Held captures: while captures are held (setHoldingCaptures), a capture is kept marked held and not
//   sent until its sale's record is kept elsewhere (release) or the sale is undone (drop); a pass leaves
//   it alone. So no capture reaches the gateway for a sale that nobody recorded.
//
// Runs on the main queue; the completions arrive there.
class CorvantaCaptureOutbox {
  public:
    using Response = std::shared_ptr<CorvantaTransactionResponse>;

    static constexpr std::chrono::seconds kFirstRetry{30};
    static constexpr std::chrono::seconds kLongestRetry{600};

    static CorvantaCaptureOutbox& shared();
    // Forgets the pauses, what is on its way and the claim, so that each test starts clean.
    static void resetForTesting();

    static std::filesystem::path file();
    // Flushes of the file's writes go through `sync` (nullptr: the system's), for tests that fail them.
    static void setFileSyncForTesting(vplatform::FileSync* sync);

    // Keeps the capture of the approved transaction `refNum` and sends it with the card's final tags;
    // `completion` receives the gateway's reply (also when it had to be sent from memory only).
    void capture(const std::string& refNum, const CorvantaCastleTags& tags,
                 std::function<void(Response)> completion);
    // Sends the captures kept for the current source key.
    void resume();
    std::size_t pendingCount() const;

    // Whether new captures are kept held (off by default).
    void setHoldingCaptures(bool hold);
    // Sends the held captures of `refNum`; true when each one's release was written (or none was held).
    bool release(const std::string& refNum);
    // Forgets the held captures of `refNum`, unsent; true when each one is gone.
    bool drop(const std::string& refNum);
    // The reference numbers of the captures held for the current source key, in the order kept.
    std::vector<std::string> heldReferences() const;

    // True for a reply the gateway itself sent; false for a failure to reach it or to read its reply.
    static bool reachedGateway(const CorvantaTransactionResponse& reply);

  private:
    class Completion;

    CorvantaCaptureOutbox() = default;
    // The file as a list, flushed through the seam a test set (the system's otherwise).
    static vplatform::DurableList list();
    void schedulePass();
    void pass();
    void send(const std::string& id, const std::string& refNum, const std::string& iccdata,
              std::function<void(Response)> completion);
    void answered(const std::string& id, const Response& reply);

    mutable std::mutex mutex_;  // guards the schedule and the hold
    vplatform::OutboxSchedule schedule_{kFirstRetry, kLongestRetry};
    bool holding_ = false;
};

}  // namespace vendamo
