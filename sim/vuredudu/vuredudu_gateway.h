#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/https/https_server.h"

namespace sim {

// One request document as the gateway read it.
struct VureDuduMessage {
    std::string body;
    bool wellFormed = false;
    std::size_t messageTypeCount = 0;  // MessageType elements in the document
    std::string messageType;           // text of the first one
    std::map<std::string, std::string> messageTypeAttributes;
    std::string terminalId;
    std::string transactionKey;
    std::string vureDuduReference;
    std::string userReference;
    std::string amount;  // text of Amount, minor units unless its unit says major
    std::map<std::string, std::string> amountAttributes;
    std::string currencyCode;
    std::string offlineDateTime;  // text of OfflineDateTime, with its format attribute before it
    std::string track2;
    std::size_t iccTagCount = 0;
    std::string iccTags;  // every ICC tag's id and value, in order
    std::vector<std::pair<std::string, std::string>> extendedProperties;  // id and value, in order
    // Headers of the request.
    std::string operationToken;
    std::string terminalIdHeader;
    std::string transactionGuidHeader;
    bool polled = false;
    // How the gateway answered it: a new transaction approved (a charge), or a copy of one it had
    // approved before, answered with that approval and marked duplicate.
    bool approvedAnew = false;
    bool duplicate = false;
    std::string issuedReference;  // the reference of the transaction it made, when it made one
    int status = 0;               // of the HTTP answer: other than 200, the sender cannot know what happened
};

// What the gateway answers to one transaction request. A default answer approves.
struct VureDuduAnswer {
    std::string localResult = "0";
    std::vector<std::pair<std::string, std::string>> errors;  // error code and message
    std::string authCode = "A12345";
    // Amount approved online in major units; absent: the request's amount when it approves.
    std::optional<std::string> amountOnlineApproved;
    std::optional<std::string> paymentProviderError;  // its "code" attribute
    std::optional<std::string> referralTelephoneNumber;
    // Who approved ("Acquirer", "CardAcceptor", "CardIssuer" ...), when the answer names it.
    std::optional<std::string> authorisationEntity;
    // Issuer data for the card: tag id ("0x8A") and hex value, in the CardDetails ICC block.
    std::vector<std::pair<std::string, std::string>> iccTags;
    // A reference although the answer does not approve: a referral that names its transaction, so
    // that the voice-referral notification can refer to it.
    bool issueReference = false;
    std::string cardHash = "HASH-1";
    std::string cardReference = "CARDREF-1";
    std::string currencyNumeric = "826";
    std::string currencyAlpha = "GBP";
    int currencyExponent = 2;
    // Sent as it stands instead of a response document (garbage, an HTML page).
    std::optional<std::string> rawBody;
    int status = 200;
    std::chrono::milliseconds delay{0};
};

// What the operation address answers to a token request (HEAD).
struct VureDuduTokenReply {
    bool withToken = true;
    bool withGuid = true;
    int status = 200;
    std::chrono::milliseconds delay{0};
};

// What the operation address answers to a notification (POST "OK").
struct VureDuduNotificationReply {
    std::string body = "OK";
    int status = 200;
    std::chrono::milliseconds delay{0};
};

// One reliability-mode operation: issued by a token request, then used by the request it covers.
struct VureDuduOperation {
    std::string token;
    std::string guid;
    std::optional<VureDuduMessage> request;
    std::string answerXml;  // empty until the request has been answered
    bool notified = false;  // an "OK" arrived for it
    std::size_t polls = 0;  // answer fetches (GET)
    bool voided = false;    // a void naming its GUID or its transaction's reference was accepted
    std::string reference;  // the transaction its request made, when it made one
};

// The VureDudu gateway on loopback HTTPS, written from the VureDuduXML wire format.
// - POST <requestPath> (default "/generic.cex"): one request document; answered with a Response
//   document, whose card details name the card's scheme (identifier and name) when the gateway knows
//   it from the application identifier the chip sent or from the card number of the track 2. A
//   document that is not well formed, or holds other than exactly one MessageType, is
//   refused with error 1001. A Void or Conf naming a reference the gateway issued (a transaction's
//   reference or an operation's GUID) is accepted once; a second Void of it answers error 2202
//   (already voided). An operation and the transaction its request made are one: a void of either
//   voids both, and an operation voided before its request came carries its request out no more
//   (2202). A linked refund (a Refund naming a sale the gateway approved) takes back at most what
//   remains of the sale after the linked refunds before it, or is refused with error 2203. A request made
//   offline (one with an offline date-time) that carries what one the gateway approved carried (identity():
//   its message type, terminal, references, offline date-time, amount and currency, and its card's data) is a
//   copy: it is answered with the first one's answer, marked duplicate="true", and charges nothing; a void of
//   that transaction makes a copy a new request again. Headers play no part in it, and an online request is
//   always a new one. Copies are recognised before scripted answers, one per request, which come before all
//   the rest.
// - HEAD <operationPath>: a new operation, its token and GUID in "VureDuduV2-OperationToken" and
//   "VureDuduV2-OperationGUID"; the GUID is issued from then on.
// - GET <operationPath> with "VureDuduV2-OperationToken": the operation's answer once there is one,
//   202 before (or while scripted not ready).
// - POST <operationPath> with "VureDuduV2-Operationtoken" and body "OK": marks the operation notified
//   and answers "OK".
// Every request is recorded by the HTTPS server; transaction documents also as read. Thread-safe.
class VureDuduGateway {
  public:
    explicit VureDuduGateway(std::string requestPath = "/generic.cex", HttpsServerOptions options = {});
    ~VureDuduGateway();
    VureDuduGateway(const VureDuduGateway&) = delete;
    VureDuduGateway& operator=(const VureDuduGateway&) = delete;

    bool start();
    void stop();
    HttpsServer& https() { return https_; }
    const std::string& caPem() { return https_.caPem(); }
    std::string requestUrl() const { return https_.url(requestPath_); }
    std::string operationUrl() const { return https_.url(operationPath_); }

    void pushAnswer(VureDuduAnswer answer);
    void setStandingAnswer(VureDuduAnswer answer);
    void pushTokenReply(VureDuduTokenReply reply);
    void pushNotificationReply(VureDuduNotificationReply reply);
    // The next `count` answer fetches find no answer yet.
    void setPollsNotReady(std::size_t count);

    std::vector<VureDuduMessage> messages() const;
    // Approvals of new transactions by the user reference of their request, copies not counted.
    std::map<std::string, int> approvalsByUserReference() const;
    std::vector<VureDuduOperation> operations() const;
    std::optional<VureDuduOperation> operationByGuid(const std::string& guid) const;
    // Whether a void of the transaction (or operation) the gateway issued under `reference` was accepted.
    bool voided(const std::string& reference) const;
    // Waits until at least `count` transaction documents have arrived.
    bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const;
    // Forgets what was scripted and recorded, and the approvals that copies would be answered with.
    void clear();

    // Reads one request document (also used by tests that look at stored documents).
    static VureDuduMessage readMessage(std::string_view body);
    // What tells one request from another at this gateway: the same text for a copy of it.
    static std::string identity(const VureDuduMessage& message);

  private:
    Reply transaction(const RecordedRequest& request);
    Reply tokenRequest(const RecordedRequest& request);
    Reply answerFetch(const RecordedRequest& request);
    Reply notification(const RecordedRequest& request);
    // The answer the gateway gives a well-formed message when nothing is scripted. Under the lock.
    VureDuduAnswer decide(const VureDuduMessage& message, std::string& reference);
    std::string responseDocument(const VureDuduMessage& message, const VureDuduAnswer& answer,
                                 const std::string& reference) const;

    HttpsServer https_;
    std::string requestPath_;
    std::string operationPath_ = "/operation.cex";
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<VureDuduAnswer> answers_;
    VureDuduAnswer standing_;
    std::deque<VureDuduTokenReply> tokenReplies_;
    std::deque<VureDuduNotificationReply> notificationReplies_;
    std::size_t pollsNotReady_ = 0;
    std::vector<VureDuduMessage> messages_;
    std::vector<VureDuduOperation> operations_;
    // References the gateway issued for transactions it approved, and those voided since.
    std::map<std::string, bool> issued_;
    // Of each sale the gateway approved: what it approved and what linked refunds took back since,
    // in minor units.
    struct SaleAmounts {
        long long approved = 0;
        long long refunded = 0;
    };
    std::map<std::string, SaleAmounts> saleAmounts_;
    // Requests approved, by identity(): the reference issued and the answer given.
    struct Approved {
        std::string reference;
        std::string operationGuid;  // of the operation it came with, if any
        std::string answerXml;
    };
    std::map<std::string, Approved> approvedByIdentity_;
    std::size_t nextId_ = 1;
};

}  // namespace sim
