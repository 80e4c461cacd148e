#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/value.h"
#include "sim/https/https_server.h"

namespace sim {

// Form fields in the order they arrived, each value percent-decoded ("+" stays "+").
using PavoraFields = std::vector<std::pair<std::string, std::string>>;

// One "/gate" request as the gateway read it.
struct PavoraFormRequest {
    std::string body;
    PavoraFields fields;
    std::string seed;        // the seed read from UMhash
    bool authentic = false;  // source key known and hash correct for the seed
    std::string refusal;     // why the gateway refused it, empty when it did not

    std::optional<std::string> field(std::string_view name) const;
    std::size_t count(std::string_view name) const;
};

// An "adjust" the gateway applied to a transaction (a capture of the card's final tags, or an adjustment),
// and how many times it came again after that.
struct PavoraAdjustment {
    std::string refNum;
    std::string iccdata;
    std::string amount;
    int repeats = 0;
};

// A sale or authorisation the gateway approved, whether a release voided it since, and what its
// refunds gave back.
struct PavoraTransaction {
    std::string refNum;
    std::string command;  // "cc:sale", "cc:authonly"
    std::string amount;
    bool released = false;
    std::int64_t refundedCents = 0;
};

// The gateway's refusal of a refund larger than what remains of its transaction (UMerror, UMerrorcode).
inline constexpr std::string_view kPavoraRefundBeyondRemaining =
    "The refund is larger than what remains of the transaction.";
inline constexpr std::string_view kPavoraRefundBeyondRemainingCode = "10210";

// One SOAP request as the gateway read it.
struct PavoraSoapRequest {
    std::string body;
    std::string command;                       // local name of the element inside the body
    std::map<std::string, std::string> texts;  // text of each element (local names, first occurrence)
    bool authentic = false;                    // source key known and PIN hash correct for its seed
};

// The Pavora gateway on loopback HTTPS, written from the wire format:
// - POST "/gate": form requests authenticated by UMkey and UMhash ("m/" seed "/" MD5 "/"), where the
//   MD5 is of command:pin:amount:invoice:seed or, for follow-ups, command:pin:::seed; a seed is
//   accepted once per source key. Answers a form reply: approved, or refused with UMerror. An "adjust"
//   keeps its transaction's reference number; one that repeats an applied one (same reference number,
//   chip data and amount) changes nothing and is answered as a duplicate (UMisDuplicate "Y"). A "refund"
//   of a transaction it approved gives back UMamount, or all that remains without one; beyond what
//   remains (after a release, nothing does) it is refused: UMstatus "Error", UMresult "E" and the
//   error of kPavoraRefundBeyondRemaining.
// - POST "/soap/gate/B3D91F2C": SOAP envelopes whose token hash is MD5(key seed pin);
//   renderReceiptByName, addCustomer and voidTransaction; a fault for anything else.
// - GET "/ping": "UP" unless scripted otherwise.
// - REST under "/api/": "Authorization: Basic" of key ":s/" seed "/" SHA1(key:pin:seed).
// - POST "/interface/deviceapi/<step>": the device session with its MD5 handshake.
// Scripted replies (https().pushReply) come before these answers. Thread-safe.
class PavoraGateway {
  public:
    explicit PavoraGateway(HttpsServerOptions options = {});
    ~PavoraGateway();
    PavoraGateway(const PavoraGateway&) = delete;
    PavoraGateway& operator=(const PavoraGateway&) = delete;

    bool start();
    void stop();
    HttpsServer& https() { return https_; }
    std::string baseUrl() const { return https_.baseUrl(); }
    const std::string& caPem() { return https_.caPem(); }

    void setMerchant(std::string sourceKey, std::string pin);
    void setPingReply(std::string body);
    // A slow gateway: each "adjust" is applied at once and answered only this much later.
    void setAdjustDelay(std::chrono::milliseconds delay);
    // The receipt that renderReceiptByName renders for a reference number.
    void setReceipt(std::string refNum, std::string text);
    void setTerminalFile(std::string name, vplatform::Bytes content);
    void setMerchantCapabilities(vplatform::Value capabilities);
    // The device API: its handshake salt, the user it accepts and the keys it hands out.
    void setDeviceApi(std::string salt, std::string user, std::string password);

    std::vector<PavoraFormRequest> formRequests() const;
    std::vector<PavoraSoapRequest> soapRequests() const;
    std::vector<PavoraAdjustment> adjustments() const;
    std::vector<PavoraTransaction> transactions() const;
    std::vector<RecordedRequest> requests() const { return https_.requests(); }

    static PavoraFields decodeForm(std::string_view body, bool plusIsBlank = false);
    static std::string md5Upper(std::string_view text);
    static std::string sha1Lower(std::string_view text);

  private:
    Reply gate(const RecordedRequest& request);
    Reply soap(const RecordedRequest& request);
    Reply rest(const RecordedRequest& request);
    Reply deviceApi(const RecordedRequest& request, const std::string& step);
    bool restAuthentic(const RecordedRequest& request) const;

    HttpsServer https_;
    mutable std::mutex mutex_;
    std::string sourceKey_ = "src-key";
    std::string pin_ = "1234";
    std::string pingReply_ = "UP";
    std::map<std::string, std::string> receipts_;
    std::map<std::string, vplatform::Bytes> files_;
    vplatform::Value capabilities_;
    std::set<std::string> seenSeeds_;
    std::vector<PavoraFormRequest> forms_;
    std::vector<PavoraSoapRequest> soaps_;
    std::vector<PavoraAdjustment> adjustments_;
    std::vector<PavoraTransaction> transactions_;
    std::chrono::milliseconds adjustDelay_{0};
    int nextRefNum_ = 3100001;
    std::string deviceSalt_;
    std::string deviceUser_;
    std::string devicePassword_;
    std::string sessionKey_;
    std::string challenge_;
    int challenges_ = 0;
};

}  // namespace sim
