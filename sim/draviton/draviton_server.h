#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/value.h"
#include "platform/crypto/crypto.h"
#include "sim/https/https_server.h"

namespace sim {

// A charge or authorisation the emulator keeps, so that confirmation, void, capture and refund act
// on it.
struct DravitonCharge {
    std::string id;
    bool authorizeOnly = false;
    std::int64_t amount = 0;    // cents asked for
    std::int64_t captured = 0;  // cents captured (a sale captures at once)
    bool voided = false;
    std::int64_t voidedAmount = 0;  // cents the void gave back: what remained after the refunds
    bool fallback = false;
    std::vector<std::int64_t> refunds;
    std::vector<std::string> refundClientUuids;  // the client UUID each refund's request carried
    std::vector<std::string> confirmations;      // TLV texts
    std::string reference;
    std::string clientUuid;
    std::string callbackUrl;
    vplatform::Value metadata;
    vplatform::Value card;  // the opened card object
    std::string declineMessage;
};

// One card token, created from an external-token request.
struct DravitonToken {
    std::string id;
    int pendingPollsLeft = 0;
    std::string value;
    vplatform::Value card;  // the opened card data: an object for keyed entry, {"text": ...} for reader data
    vplatform::Value request;
};

// The Draviton payment server on loopback HTTPS, written from the wire format. V1 lives under "/v1",
// V2 under "/v2". A V2 transaction lists the refunds of its charge ("refunds": "id", "amount" in cents,
// negative as a refund's is, and the "clientUuid" its request carried), so that a refund whose answer
// was lost can be found again. Card envelopes are opened with the merchant's private key: RSA (PKCS#1 v1.5)
// for the AES-256 key and IV, then AES-256-CBC with PKCS#7 padding. Thread-safe.
class DravitonServer {
  public:
    enum class Outcome { Approve, Decline, Error };

    explicit DravitonServer(vplatform::crypto::RsaKey merchantKey, HttpsServerOptions options = {});
    ~DravitonServer();
    DravitonServer(const DravitonServer&) = delete;
    DravitonServer& operator=(const DravitonServer&) = delete;

    bool start();
    void stop();
    HttpsServer& https() { return https_; }
    std::string v1Base() const { return https_.baseUrl() + "/v1"; }
    std::string v2Base() const { return https_.baseUrl() + "/v2"; }

    // A merchant whose API key and account token are accepted; its merchant data carries the public
    // half of the key the server was made with.
    void addMerchant(const std::string& apiKey, const std::string& accountToken, const std::string& name,
                     std::vector<std::int64_t> emvReaders = {4, 8, 9},
                     std::vector<std::int64_t> quickChipReaders = {});

    // The outcome of the next charge or authorisation (then back to approving).
    void scriptNextCharge(Outcome outcome, std::string message = {});
    // The cardholder-verification text charges answer with ("SIGN" by default).
    void setCvm(std::string cvm);
    // How many status queries a new token answers "PENDING_CREATED" before "CREATED".
    void setTokenPendingPolls(int polls);
    // While held, merchant-data requests wait unanswered (a slow server); releasing answers them.
    // Stopping the server releases them too.
    void holdMerchantInfo(bool hold);
    // While down, merchant-data requests are answered 503 (a server that is briefly unavailable).
    void setMerchantInfoDown(bool down);

    std::vector<DravitonCharge> charges() const;
    std::optional<DravitonCharge> charge(const std::string& id) const;
    std::vector<DravitonToken> tokens() const;
    // The plaintext of every card envelope opened, in arrival order.
    std::vector<std::string> openedEnvelopes() const;
    // Requests in arrival order, with the time each arrived.
    std::vector<RecordedRequest> requests() const { return https_.requests(); }
    std::vector<std::chrono::steady_clock::time_point> arrivals() const;
    std::vector<std::string> signatures() const;

    // Opens an envelope: Base64 texts of the ciphertext and of the RSA-wrapped key and IV.
    std::optional<std::string> openEnvelope(const std::string& data, const std::string& wrappedKey,
                                            const std::string& wrappedIv) const;

  private:
    struct Merchant {
        std::string apiKey;
        std::string accountToken;
        std::string name;
        std::vector<std::int64_t> emvReaders;
        std::vector<std::int64_t> quickChipReaders;
    };

    Reply route(const RecordedRequest& request);
    Reply merchantInfo(const std::string& token, const std::string& query);
    Reply newCharge(const RecordedRequest& request, bool authorizeOnly);
    Reply followUp(const RecordedRequest& request, const std::string& id, const std::string& action);
    Reply newToken(const RecordedRequest& request);
    Reply tokenStatus(const std::string& id);
    Reply transaction(const std::string& id, const std::string& query);
    Reply signature(const RecordedRequest& request, const std::string& id);
    const Merchant* v2Merchant(const RecordedRequest& request) const;
    const Merchant* merchantByKey(const std::string& apiKey) const;

    HttpsServer https_;
    vplatform::crypto::RsaKey key_;
    std::string publicPem_;
    mutable std::mutex mutex_;
    std::vector<Merchant> merchants_;
    std::map<std::string, DravitonCharge> charges_;
    std::vector<std::string> chargeOrder_;
    std::map<std::string, DravitonToken> tokens_;
    std::vector<std::string> tokenOrder_;
    std::vector<std::string> opened_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    std::vector<std::string> signatures_;
    Outcome nextOutcome_ = Outcome::Approve;
    std::string nextMessage_;
    std::string cvm_ = "SIGN";
    int pendingPolls_ = 0;
    long nextId_ = 1;
    bool holdMerchantInfo_ = false;
    std::atomic<bool> merchantInfoDown_{false};  // read by the server's thread, set by the test's
    bool stopping_ = false;
    std::condition_variable merchantInfoReleased_;
};

}  // namespace sim
