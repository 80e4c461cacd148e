#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "platform/core/error.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/task_handle.h"
#include "tillora/store/offline_record.h"

namespace vendamo {

class RequestResponse;
class SQLiteHelper;
class VureDuduXml;

// Sends the stored requests in the background: stored transactions (private ones first) and device
// events, oldest first, one at a time, through the gateway request layer. It deletes what the gateway
// settled, marks failed what can no longer be sent, and backs off exponentially with random jitter
// while the gateway cannot be reached. Passes run one at a time on the manager's serial queue; each
// schedules the next. A pass reads the store a page at a time (kPageSize records, oldest first), so
// that its reads stay small however many requests wait.
//
// Each stored sale reaches the gateway once, across crashes, power cuts and processes. Before a stored
// transaction first goes out, the store records durably that it is in flight (its delivery mark, which
// takes only a record no other send holds); every send is the stored document byte for byte, so that
// after a lost answer, a killed process or a restart the gateway recognises the copy and answers it as
// a duplicate of its first answer instead of charging again. A record the store does not let be marked
// for this pass is not sent. A pass holds the store's forwarding lock (StoreLock) from start to end:
// while another process forwards the same store, a pass here leaves it alone.
//
// A store failure stops the pass and loses nothing: a record whose change did not reach the store is
// handled again later. A record the gateway settled but that could not be deleted is marked settled in
// the store (remembered in memory when even that fails) and is deleted, never sent, by a later pass.
class OfflineManager : public std::enable_shared_from_this<OfflineManager> {
  public:
    // A uniform whole number in [0, bound); bound is at least 1.
    using RandomSource = std::function<std::uint64_t(std::uint64_t bound)>;
    using Item = std::variant<OfflineTransactionRecord, OfflineRecord>;  // a transaction or a device event
    // Records read from the store at a time.
    static constexpr std::size_t kPageSize = 50;

    // Intervals in seconds. The first pass runs after the base interval. Without a queue the manager
    // makes its own; without a random source it uses the platform's cryptographic one.
    static std::shared_ptr<OfflineManager>
    initWithBaseRequestQueueIntervalUpperRequestQueueIntervalRandomProcessQueueInterval(
        std::int64_t baseInterval, std::int64_t upperInterval, std::int64_t randomInterval,
        std::shared_ptr<vplatform::SerialQueue> queue = nullptr, RandomSource random = {});
    ~OfflineManager();
    OfflineManager(const OfflineManager&) = delete;
    OfflineManager& operator=(const OfflineManager&) = delete;

    // Stops the passes: the one scheduled returns at once, one in progress after the request in hand.
    void dispose();
    void scheduleProcessing();
    void processRequests();
    void processOfflineRecords(std::deque<Item>& queue);
    void calculateRequestQueueProcessing();
    void uploadOfflineStats();

    // The wait before the next pass for f communication failures (seconds), with base B, upper U
    // and jitter size R: B * min(2^f, 2^log2(U)) plus up to R * f seconds of jitter, never above U.
    static double nextWait(std::int64_t failedAttempts, std::int64_t base, std::int64_t upper,
                           std::int64_t random, const RandomSource& source);
    static std::uint64_t cryptographicRandom(std::uint64_t bound);

    std::int64_t baseRequestQueueInterval() const { return base_; }
    void setBaseRequestQueueInterval(std::int64_t v) { base_ = v; }
    std::int64_t upperRequestQueueInterval() const { return upper_; }
    void setUpperRequestQueueInterval(std::int64_t v) { upper_ = v; }
    std::int64_t randomProcessQueueInterval() const { return random_; }
    void setRandomProcessQueueInterval(std::int64_t v) { random_ = v; }
    double processingFrequency() const { return processingFrequency_; }
    void setProcessingFrequency(double v) { processingFrequency_ = v; }
    std::int64_t failedAttempts() const { return failedAttempts_; }
    void setFailedAttempts(std::int64_t v) { failedAttempts_ = v; }
    bool cancelled() const { return cancelled_; }
    bool offlineDataLogUploadTriggered() const { return uploadTriggered_; }

  private:
    OfflineManager(std::int64_t base, std::int64_t upper, std::int64_t random,
                   std::shared_ptr<vplatform::SerialQueue> queue, RandomSource source);
    enum class Outcome { Next, StopPass };
    // The pass's walk over the store: the pages of the private records, the public ones, the events, up
    // to the first record that ends the pass. The store's error when a page could not be read.
    std::optional<vplatform::Error> forward(const SQLiteHelper& store);
    Outcome processQueue(std::deque<Item>& queue, const VureDuduXml& layer, const SQLiteHelper& store);
    Outcome settle(Item& item, const VureDuduXml& layer, const SQLiteHelper& store);
    Outcome answered(Item& item, const RequestResponse& answer, const SQLiteHelper& store);
    // Deletes a record the gateway settled; when the store refuses, marks it settled there (or, failing
    // that too, remembers it) so that it is never sent again.
    Outcome settledDelete(const Item& item, const SQLiteHelper& store);
    bool retryUnfinishedDeletes(const SQLiteHelper& store);

    std::atomic<std::int64_t> base_;
    std::atomic<std::int64_t> upper_;
    std::atomic<std::int64_t> random_;
    std::atomic<double> processingFrequency_;
    std::atomic<std::int64_t> failedAttempts_{0};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> uploadTriggered_{false};
    std::shared_ptr<vplatform::SerialQueue> queue_;
    RandomSource randomSource_;
    std::mutex scheduleMutex_;
    vplatform::TaskHandle scheduled_;
    // Settled records whose delete the store refused and which could not be marked settled there:
    // (is an event, guid). Touched by passes only.
    std::set<std::pair<bool, std::int64_t>> undeleted_;
};

}  // namespace vendamo
