#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tillora/config/optional_text.h"

namespace vendamo {

inline constexpr std::string_view TLROfflineTransactionScopePublic = "public";
inline constexpr std::string_view TLROfflineTransactionScopePrivate = "private";
// The scope of a row that no query of the other scopes sees (a recovery void written before its request
// leaves) until it is released into its own scope or deleted.
inline constexpr std::string_view TLROfflineTransactionScopeHeld = "held";

// Request types of stored transactions.
inline constexpr std::string_view TLROfflineRequestTypeSale = "sale";
inline constexpr std::string_view TLROfflineRequestTypeSaleConf = "sale_conf";
inline constexpr std::string_view TLROfflineRequestTypeSaleVoid = "sale_void";
inline constexpr std::string_view TLROfflineRequestTypeRefund = "refund";
inline constexpr std::string_view TLROfflineRequestTypeRefundConf = "refund_conf";
inline constexpr std::string_view TLROfflineRequestTypeRefundVoid = "refund_void";
inline constexpr std::string_view TLROfflineRequestTypeRecoveryVoid = "recovery_void";

// States of a stored request: in memory 0 and 1, in the tables these texts.
inline constexpr std::int32_t kOfflineRecordStatePending = 0;
inline constexpr std::int32_t kOfflineRecordStateFailed = 1;
inline constexpr std::string_view OfflineTransactionStatePending = "pending";
inline constexpr std::string_view OfflineTransactionStateFailed = "failed";

// Authorisation types of a stored transaction: in memory 0 to 3, in the table these texts.
inline constexpr std::int64_t kOfflineAuthTypeEmpty = 0;
inline constexpr std::int64_t kOfflineAuthTypeOffline = 1;
inline constexpr std::int64_t kOfflineAuthTypeVoiceReferral = 2;
inline constexpr std::int64_t kOfflineAuthTypeDeferredAuth = 3;
inline constexpr std::string_view OfflineTransactionAuthTypeEmpty = "empty";
inline constexpr std::string_view OfflineTransactionAuthTypeOffline = "offline";
inline constexpr std::string_view OfflineTransactionAuthTypeVoiceReferral = "voicereferral";
inline constexpr std::string_view OfflineTransactionAuthTypeDeferredAuth = "deferredauth";

// A gateway request kept for sending later (a stored transaction or device event).
class OfflineRecord {
  public:
    OfflineRecord(std::string requestXml, std::string dateAndTime, std::string serverURL,
                  std::int64_t serverTimeout, std::int32_t state);
    OfflineRecord(const OfflineRecord& other);
    OfflineRecord& operator=(const OfflineRecord& other);
    // Moves leave `other` with empty texts; lists of records grow without copying documents.
    OfflineRecord(OfflineRecord&& other) noexcept;
    OfflineRecord& operator=(OfflineRecord&& other) noexcept;
    virtual ~OfflineRecord() = default;

    static OfflineRecord initWithRequestXmlDateAndTimeServerURLServerTimeoutState(std::string requestXml,
                                                                                  std::string dateAndTime,
                                                                                  std::string serverURL,
                                                                                  std::int64_t serverTimeout,
                                                                                  std::int32_t state) {
        return {std::move(requestXml), std::move(dateAndTime), std::move(serverURL), serverTimeout, state};
    }

    const std::string& requestXML() const { return requestXML_; }
    const std::string& dateAndTime() const { return dateAndTime_; }
    const std::string& serverURL() const { return serverURL_; }
    std::int64_t serverTimeout() const { return serverTimeout_; }
    std::int32_t state() const { return state_; }
    std::int64_t guid() const { return guid_; }
    void setGuid(std::int64_t guid) { guid_ = guid; }

    // These two may be changed while another thread reads them.
    OptionalText lastRetryDateAndTime() const;
    void setLastRetryDateAndTime(OptionalText value);
    std::vector<std::int32_t> errorCodes() const;
    void setErrorCodes(std::vector<std::int32_t> codes);

    // Splits at ",", skips empty pieces; a piece that is not a number counts as 0.
    void setErrorCodesFromString(const OptionalText& text);
    // Each code followed by ","; "" for none.
    std::string errorCodesString() const;

    // Oldest first: the stored date texts run from year to second with fixed widths.
    int compare(const OfflineRecord& other) const;

  private:
    std::string requestXML_;
    std::string dateAndTime_;
    std::string serverURL_;
    std::int64_t serverTimeout_ = 0;
    std::int32_t state_ = 0;
    std::int64_t guid_ = 0;
    mutable std::mutex mutex_;
    OptionalText lastRetryDateAndTime_;
    std::vector<std::int32_t> errorCodes_;
};

// A stored transaction request with the facts that the queries, totals and limits need.
class OfflineTransactionRecord : public OfflineRecord {
  public:
    OfflineTransactionRecord(std::string requestXml, std::string dateAndTime, std::string serverURL,
                             std::int64_t serverTimeout, std::string amount, std::string gratuity,
                             std::string userReference, std::int32_t state, std::string type,
                             std::int64_t authType, std::string scope, OptionalText linkedVureDuduRef);

    const std::string& amount() const { return amount_; }
    const std::string& gratuity() const { return gratuity_; }
    const std::string& userReference() const { return userReference_; }
    const std::string& type() const { return type_; }
    std::int64_t authType() const { return authType_; }
    const std::string& scope() const { return scope_; }
    const std::string& linkedVureDuduRef() const { return linkedVureDuduRef_; }

    // The identity of the delivery in flight: written to the store before the request first goes
    // out, sent with every send until the gateway gives an answer other than an approval (then
    // cleared, so that a later retry is a new request), never changed in between. Absent when no
    // delivery is in flight.
    const OptionalText& deliveryGuid() const { return deliveryGuid_; }
    void setDeliveryGuid(OptionalText guid) { deliveryGuid_ = std::move(guid); }
    // The gateway settled it (approved, or already confirmed or voided) but the store did not let it
    // be deleted: it is deleted, never sent, by the next pass.
    bool settled() const { return settled_; }
    void setSettled(bool settled) { settled_ = settled; }

  private:
    std::string amount_, gratuity_, userReference_, type_;
    std::int64_t authType_ = 0;
    std::string scope_;
    std::string linkedVureDuduRef_;
    OptionalText deliveryGuid_;
    bool settled_ = false;
};

// The integrator's read-only view of a failed stored transaction.
class OfflineRequest {
  public:
    // Not available: raises TilloraException with "OfflineRequest cannot be created by calling init".
    static OfflineRequest init();
    OfflineRequest(std::string dateTime, std::string amount, std::string userReference, std::int32_t state,
                   std::string type, std::int64_t guid, std::vector<std::int32_t> errorCodes);

    // From a stored record: the creation time in the host's form "dd/MM/yyyy HH:mm:ss".
    static OfflineRequest fromRecord(const OfflineTransactionRecord& record);

    const std::string& dateTime() const { return dateTime_; }
    const std::string& amount() const { return amount_; }
    const std::string& userReference() const { return userReference_; }
    std::int32_t state() const { return state_; }
    const std::string& type() const { return type_; }
    std::int64_t guid() const { return guid_; }
    void setGuid(std::int64_t guid) { guid_ = guid; }
    const std::vector<std::int32_t>& errorCodes() const { return errorCodes_; }

  private:
    std::string dateTime_, amount_, userReference_;
    std::int32_t state_ = 0;
    std::string type_;
    std::int64_t guid_ = 0;
    std::vector<std::int32_t> errorCodes_;
};

}  // namespace vendamo
