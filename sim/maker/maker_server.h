#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"
#include "platform/crypto/crypto.h"
#include "sim/https/https_server.h"

namespace sim {

// A transaction record the emulator keeps.
struct MakerRecord {
    std::string transactionId;
    std::string token;
    std::string gateway;
    std::string dataText;  // the `data` field as received
    vplatform::Value data;
    int updates = 0;
};

// A void, refund or capture the emulator was asked for a stored record: carried out, or refused.
struct MakerFollowUp {
    std::string action;     // "void", "refund" or "capture"
    std::string reference;  // decoded from the one path segment
    std::string token;
    // Decimal text: the refund's form amount; a void's, what remains of the record's amount after its
    // refunds; else the record's amount.
    std::string amount;
    std::string idempotencyKey;  // the request's Idempotency-Key header; empty without one
    bool carriedOut = true;
    std::string refNum;   // carried out: the number it answered with
    std::string message;  // refused: why
};

// The maker's server on loopback HTTPS. It answers GET "/v2/gateways" with the configuration set for
// the request's X-Authorization token, and keeps signed transaction records: POST
// "/v2/transactions/store", GET "/v2/transactions/<reference>/" and POST
// "/v2/transactions/update/<id>". The signature must decrypt, with the server's private key, to the
// lowercase hex SHA-256 of the `data` field. For a stored record it carries out follow-ups named by
// the record's "Reference" as one path segment: POST "/v2/transactions/<reference>/void", POST
// ".../refund" with the form body "amount=<decimal>" and GET ".../capture"; they answer
// {"data":{"status":{"result":...},"details":{...}}} or {"error":{"message":...}}; a void gives back
// what remains after the record's refunds, and a refund beyond that is refused (422) with the gateway's
// text "The refund is larger than what remains of the transaction.", nothing done; a void of a voided
// record is refused (409). The look-up of a record lists, under `data`.`details`.`followUps`, every
// follow-up asked for it under the same token in the order they came, carried out or refused:
// {"action", "result" ("Approved" or "Refused"), "amount", "refNum" (carried out) or "message"
// (refused), and "idempotencyKey" when the request had an Idempotency-Key header}. Every route wants a
// known X-Authorization token.
// Thread-safe.
class MakerServer {
  public:
    explicit MakerServer(HttpsServerOptions options = {});
    ~MakerServer();
    MakerServer(const MakerServer&) = delete;
    MakerServer& operator=(const MakerServer&) = delete;

    bool start();
    void stop();

    HttpsServer& https() { return https_; }
    std::string baseUrl() const { return https_.baseUrl(); }
    std::string caFile() { return https_.caFile(); }
    // The server's key pair, one for every emulator of the process; apps carry the public half as
    // "public.pem".
    std::string publicKeyPem() const;
    const vplatform::crypto::RsaKey& privateKey() const { return key_; }

    // The reply body of GET "/v2/gateways" for a token, as it stands (any text, any status).
    void setGatewayReply(const std::string& token, std::string body, int status = 200);
    // A reply {"status":"success","data":<data>} for the token.
    void setGatewayConfiguration(const std::string& token, const vplatform::Value& data);
    // Tokens that may store and update records (every token with a gateway reply may too).
    void allowToken(const std::string& token);

    // A slow server: each store is kept at once and answered only this much later.
    void setStoreDelay(std::chrono::milliseconds delay);

    std::vector<MakerRecord> records() const;
    // How many records it holds, without copying them (benches poll it while a sale runs).
    std::size_t recordCount() const;
    std::optional<MakerRecord> recordById(const std::string& id) const;
    // The follow-ups carried out, in the order they came.
    std::vector<MakerFollowUp> followUps() const;
    // Every follow-up asked for a stored record, carried out or refused.
    std::vector<MakerFollowUp> followUpsAsked() const;

    // Form fields of an application/x-www-form-urlencoded body, decoded.
    static std::map<std::string, std::string> decodeForm(std::string_view body);
    static std::string percentDecode(std::string_view text, bool plusIsSpace);
    // True when the signature is the server-key encryption of the hex SHA-256 of the data text.
    bool verifySignature(std::string_view data, std::string_view signature) const;

  private:
    Reply gateways(const RecordedRequest& request);
    Reply store(const RecordedRequest& request);
    Reply routed(const RecordedRequest& request);
    Reply lookup(const RecordedRequest& request, std::string_view segment);
    Reply update(const RecordedRequest& request, const std::string& id);
    Reply followUp(const RecordedRequest& request, std::string_view segment, std::string_view action);
    bool knownToken(const RecordedRequest& request) const;
    // The verified `data` and `gateway`, or the reply that refuses the body.
    std::optional<Reply> refuseBody(const RecordedRequest& request,
                                    std::map<std::string, std::string>& fields, vplatform::Value& data) const;

    HttpsServer https_;
    vplatform::crypto::RsaKey key_;
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> gatewayReplies_;
    std::vector<std::string> tokens_;
    std::vector<MakerRecord> records_;
    std::vector<MakerFollowUp> followUps_;
    long nextId_ = 1000;
    std::chrono::milliseconds storeDelay_{0};
};

}  // namespace sim
