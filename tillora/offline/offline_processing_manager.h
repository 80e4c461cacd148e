#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/core/error.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {

// Told the outcome of a resend, on the global default queue.
class OfflineRequestDelegate {
  public:
    virtual ~OfflineRequestDelegate() = default;
    // `resent` when the gateway approved it; the codes of the answer's errors otherwise. When the
    // approved record could not be deleted afterwards, the codes hold that store error (9004).
    virtual void offlineRequestResentErrorCodes(const OfflineRequest& request, bool resent,
                                                const std::vector<std::int64_t>& errorCodes) = 0;
};

// The host's window on its stored transactions (scope "public", current live mode): counts, totals,
// the failed ones, and removing or resending a failed one. At most one remove or resend runs in the
// process at a time; a second raises.
class OfflineProcessingManager {
  public:
    using Error = std::optional<vplatform::Error>;

    // Raises InitialisationException before the library has started.
    OfflineProcessingManager();
    static std::shared_ptr<OfflineProcessingManager> init() {
        return std::make_shared<OfflineProcessingManager>();
    }

    std::int64_t numberOfStoredRequestsError(Error* error) const;
    std::int64_t numberOfFailedRequestsError(Error* error) const;
    std::int64_t totalAmountStoredError(Error* error) const;
    std::int64_t totalAmountFailedError(Error* error) const;
    std::optional<SQLiteHelper::TypeTable> pendingRequestVolumesError(Error* error) const;
    std::optional<SQLiteHelper::TypeTable> pendingRequestTotalsError(Error* error) const;
    std::optional<SQLiteHelper::TypeTable> failedRequestVolumesError(Error* error) const;
    std::optional<SQLiteHelper::TypeTable> failedRequestTotalsError(Error* error) const;
    std::optional<std::vector<OfflineRequest>> failedOfflineRequestsError(Error* error) const;
    // "dd/MM/yyyy HH:mm:ss" of the oldest pending one; absent when there is none.
    OptionalText dateTimeOfOldestStoredRequestError(Error* error) const;
    std::int64_t storedRequestsLimit() const;
    std::int64_t amountLimit() const;

    // Raise TilloraException ("NSInvalidArgumentException") for a request that is not failed, while
    // another action runs, or (resend) for a record that is gone; store errors go to `error`.
    void removeFailedTransactionRequestError(const OfflineRequest& request, Error* error);
    // Returns at once; the send runs on the global default queue and ends with the delegate's call.
    void resendFailedTransactionRequestDelegateError(const OfflineRequest& request,
                                                     std::shared_ptr<OfflineRequestDelegate> delegate,
                                                     Error* error);
    static void delegateRequestSuccessErrorCodes(std::shared_ptr<OfflineRequestDelegate> delegate,
                                                 OfflineRequest request, bool success,
                                                 std::vector<std::int64_t> errorCodes);

    static std::mutex& processingRequestLock();
    // Clears the two action flags, for tests.
    static void resetForTesting();

  private:
    SQLiteHelper sqlHelper_;
};

}  // namespace vendamo
