#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvanta/uesoap/corvanta_security_token.h"
#include "corvanta/uesoap/corvanta_transaction_response.h"
#include "corvanta/uesoap/corvanta_url_encoding.h"
#include "platform/core/value.h"
#include "platform/net/http_message.h"

namespace vendamo {

class CorvantaMiddlewareSettings;
class CorvantaCastleHelperMethod;

// A failure of the gateway client with the name the middleware tells failures by: "UEFailedPost"
// (transport), "UECorruptResponse", "UESoapFault".
class CorvantaException : public std::runtime_error {
  public:
    CorvantaException(std::string name, std::string reason,
                      vplatform::Value userInfo = vplatform::Value::object())
        : std::runtime_error(reason),
          name_(std::move(name)),
          reason_(std::move(reason)),
          userInfo_(std::move(userInfo)) {}

    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }
    const vplatform::Value& userInfo() const { return userInfo_; }

  private:
    std::string name_;
    std::string reason_;
    vplatform::Value userInfo_;
};

// The input of the SOAP, REST and add-customer operations: the objects "token" and "customer" and
// the plain values ("refnum", "filename", "paramterinfo", "certinfo", "loginfo", ...).
struct CorvantaServiceParams {
    std::shared_ptr<const CorvantaSecurityToken> token;
    std::shared_ptr<const CorvantaXmlWriting> customer;
    vplatform::Value values = vplatform::Value::object();
};

// What add customer and receipt rendering hand their completion: "params" with "custnum" or
// "receipts" (the reply text), or with "exception"; nothing at all for absent input.
struct CorvantaResultDictionary {
    std::shared_ptr<const CorvantaServiceParams> params;
    std::optional<std::string> custnum;
    std::optional<std::string> receipts;
    std::optional<CorvantaException> exception;
};

// Receives the completions of the gateway client, on the main queue. A delegate answers the ones of
// the operations it starts; the others do nothing.
class CorvantaUesoapDelegate {
  public:
    virtual ~CorvantaUesoapDelegate() = default;
    virtual void runTransactionComplete(std::shared_ptr<CorvantaTransactionResponse>) {}
    virtual void refundTransactionComplete(std::shared_ptr<CorvantaTransactionResponse>) {}
    virtual void voidReleaseTransactionComplete(std::shared_ptr<CorvantaTransactionResponse>) {}
    // Null when the exchange failed.
    virtual void voidTransactionComplete(std::shared_ptr<CorvantaTransactionResponse>) {}
    virtual void addCustomerComplete(const CorvantaResultDictionary&) {}
    virtual void captureTransComplete(std::shared_ptr<CorvantaTransactionResponse>) {}
    virtual void captureSignatureComplete(std::shared_ptr<CorvantaTransactionResponse>) {}
    virtual void adjustTranstionComplete(std::shared_ptr<CorvantaTransactionResponse>) {}
    virtual void getMerchantCapabilitiesComplete(const std::optional<vplatform::Value>&) {}
    // {"hashdata": the file's bytes, "filename": its name}, or nothing.
    virtual void downloadTerminalComplete(const std::optional<vplatform::Value>&) {}
    virtual void getCertComplete(const std::optional<vplatform::Value>&) {}
    virtual void createCertKeyComplete(const std::optional<vplatform::Value>&) {}
    virtual void sendLogComplete(const std::optional<vplatform::Value>&) {}
    virtual void getReceiptsComplete(const CorvantaResultDictionary&) {}
};

// A mutable dictionary shared with the caller: the operations add "key", "hash" and "command" to it.
using CorvantaDictionary = std::shared_ptr<vplatform::Value>;

// The Pavora gateway client. The middleware makes one per call, sets the host and starts one
// asynchronous operation, which sends its request on the platform's HTTPS client and performs the
// delegate's completion on the main queue exactly once, whatever happens. The synchronous operations
// block the calling thread for the whole exchange and may be called from any thread.
class CorvantaUesoapService : public std::enable_shared_from_this<CorvantaUesoapService> {
  public:
    // The SOAP path identifier and the certification path identifier of the gateway.
    static constexpr std::string_view kSoapPath = "/soap/gate/B3D91F2C";
    static constexpr std::string_view kCertificationsPath = "/api/Q7VX2ZRN/certifications";
    static constexpr std::chrono::seconds kFormTimeout{60};
    static constexpr std::chrono::seconds kSoapTimeout{50};
    static constexpr std::chrono::seconds kRestTimeout{60};

    // Binds the middleware settings and the transaction helper singletons.
    static std::shared_ptr<CorvantaUesoapService> init();
    CorvantaUesoapService();  // use init(); public for make_shared

    void setHost(std::optional<std::string> host) { useHost_ = std::move(host); }
    const std::optional<std::string>& useHost() const { return useHost_; }
    std::shared_ptr<CorvantaMiddlewareSettings> middlewareSetting() const { return middlewareSetting_; }
    void setMiddlewareSetting(std::shared_ptr<CorvantaMiddlewareSettings> s) {
        middlewareSetting_ = std::move(s);
    }
    std::shared_ptr<CorvantaCastleHelperMethod> paymentCastleHelper() const { return paymentCastleHelper_; }
    void setPaymentCastleHelper(std::shared_ptr<CorvantaCastleHelperMethod> h) {
        paymentCastleHelper_ = std::move(h);
    }
    CorvantaDictionary transInfoObjectDict() const { return transInfoObjectDict_; }
    void setTransInfoObjectDict(CorvantaDictionary d) { transInfoObjectDict_ = std::move(d); }

    // The host set with setHost, else the base URL of the current mode, followed by the path.
    std::string getURL(std::string_view path) const;

    // ---- Transport: the reply text, or CorvantaException "UEFailedPost" ------------------------
    std::string postToURLData(const std::string& url, const std::string& data) const;
    std::string postSoapToURLData(const std::string& url, const std::string& envelope) const;
    std::string postToServerApiHeader(const std::string& url, const std::string& authorization,
                                      const std::optional<vplatform::Value>& json,
                                      const std::string& method) const;
    std::string buildSoapBodyTokenCommandBody(std::string_view command, const CorvantaXmlWriting& token,
                                              std::string_view commandBody) const;

    static vplatform::HttpRequest formRequest(const std::string& url, const std::string& data);
    static vplatform::HttpRequest soapRequest(const std::string& url, const std::string& envelope);
    static vplatform::HttpRequest restRequest(const std::string& url, const std::string& authorization,
                                              const std::optional<vplatform::Value>& json,
                                              const std::string& method);
    // The reply text of a result: its body when it has one, else "UEFailedPost" with the transport's
    // reason or "Blank Response". Any HTTP status is a reply.
    static std::string replyTextOrThrow(const vplatform::HttpResult& result);
    // The reason of a transport failure: "Operation could not be completed. Invalid argument" when the
    // device has no network, else the failure's own text.
    static std::string transportReason(const vplatform::Error& error);
    // The response error of a failed form exchange: "No connection to Internet." or "Unable to
    // connect to gateway.".
    static std::string formErrorText(const std::string& reason);

    // ---- Encoding routines ------------------------------------------------------------------------
    static std::string rawurlencode(std::optional<std::string_view> t) {
        return CorvantaUrlEncoding::rawurlencode(t);
    }
    static std::string rawurlencodeIOS7(std::optional<std::string_view> t) {
        return CorvantaUrlEncoding::rawurlencodeIOS7(t);
    }
    static std::string rawurlencodeAll(std::optional<std::string_view> t) {
        return CorvantaUrlEncoding::rawurlencodeAll(t);
    }
    static std::string rawurlencodeCFString(std::optional<std::string_view> t) {
        return CorvantaUrlEncoding::rawurlencodeCFString(t);
    }
    static std::string rawurldecode(std::optional<std::string_view> t) {
        return CorvantaUrlEncoding::rawurldecode(t);
    }
    static std::string rawurldecodeAll(std::optional<std::string_view> t) {
        return CorvantaUrlEncoding::rawurldecodeAll(t);
    }
    static std::string decToChar(long code) { return CorvantaUrlEncoding::decToChar(code); }

    // ---- Card transaction: sale, authorisation, credit, decline notice ---------------------------
    void runTransactionAsyncDelegate(CorvantaDictionary params,
                                     std::shared_ptr<CorvantaUesoapDelegate> delegate);
    std::shared_ptr<CorvantaTransactionResponse> runTransaction(CorvantaDictionary params);

    // ---- Refund and void release -----------------------------------------------------------------
    void runRefundTransAsyncDelegate(CorvantaDictionary params,
                                     std::shared_ptr<CorvantaUesoapDelegate> delegate);
    std::shared_ptr<CorvantaTransactionResponse> runRefundTrans(CorvantaDictionary params);
    void voidReleaseTransactionAsyncDelegate(CorvantaDictionary params,
                                             std::shared_ptr<CorvantaUesoapDelegate> delegate);
    std::shared_ptr<CorvantaTransactionResponse> voidReleaseTransaction(CorvantaDictionary params);

    // ---- Add customer and void by reference (SOAP) -----------------------------------------------
    void addCustomerAsyncDelegate(std::shared_ptr<const CorvantaServiceParams> params,
                                  std::shared_ptr<CorvantaUesoapDelegate> delegate);
    std::string addCustomer(const CorvantaServiceParams& params);
    void voidTransactionAsyncDelegate(CorvantaDictionary params,
                                      std::shared_ptr<CorvantaUesoapDelegate> delegate);
    // Null when the exchange failed.
    std::shared_ptr<CorvantaTransactionResponse> voidTransaction(CorvantaDictionary params);

    // ---- Capture, signature capture, adjust ------------------------------------------------------
    void captureTransactionAsyncDelegate(CorvantaDictionary params,
                                         std::shared_ptr<CorvantaUesoapDelegate> delegate);
    std::shared_ptr<CorvantaTransactionResponse> captureTransaction(CorvantaDictionary params);
    void captureSignatureAsyncDelegate(CorvantaDictionary params,
                                       std::shared_ptr<CorvantaUesoapDelegate> delegate);
    std::shared_ptr<CorvantaTransactionResponse> captureSignature(CorvantaDictionary params);
    void adjustTransactionAsyncDelegate(CorvantaDictionary params,
                                        std::shared_ptr<CorvantaUesoapDelegate> delegate);
    std::shared_ptr<CorvantaTransactionResponse> adjustTransaction(CorvantaDictionary params);

    // ---- REST services: nothing on any failure ---------------------------------------------------
    void getMerchantCapAsyncDelegate(std::shared_ptr<const CorvantaServiceParams> params,
                                     std::shared_ptr<CorvantaUesoapDelegate> delegate);
    std::optional<vplatform::Value> getMerchantCap(const CorvantaServiceParams* params);
    // Refused without a request: a name with "/" or "..", an empty name or hash. Delivered only for
    // an HTTP 200 whose bytes have the MD5 of "hash".
    void downloadTerminalFileAsyncDelegate(std::shared_ptr<const CorvantaServiceParams> params,
                                           std::shared_ptr<CorvantaUesoapDelegate> delegate);
    std::optional<vplatform::Value> downloadTerminalFile(const CorvantaServiceParams* params);
    void getCertAsyncDelegate(std::shared_ptr<const CorvantaServiceParams> params,
                              std::shared_ptr<CorvantaUesoapDelegate> delegate);
    std::optional<vplatform::Value> getCert(const CorvantaServiceParams* params);
    void createCertKeyAsyncDelegate(std::shared_ptr<const CorvantaServiceParams> params,
                                    std::shared_ptr<CorvantaUesoapDelegate> delegate);
    std::optional<vplatform::Value> createCertKey(const CorvantaServiceParams* params);
    void sendLogAsyncDelegate(std::shared_ptr<const CorvantaServiceParams> params,
                              std::shared_ptr<CorvantaUesoapDelegate> delegate);
    std::optional<vplatform::Value> sendLogToGateway(const CorvantaServiceParams* params);

    // ---- Receipt rendering and the SOAP fault check ----------------------------------------------
    void getReceiptsAsyncDelegate(std::shared_ptr<const CorvantaServiceParams> params,
                                  std::shared_ptr<CorvantaUesoapDelegate> delegate);
    // The SOAP reply; the empty text for absent input. Throws the transport failure and the check's.
    std::string getReceipts(const CorvantaServiceParams* params);
    // A REST reply's JSON object; nothing for any other text.
    static std::optional<vplatform::Value> jsonReplyObject(std::string_view replyText);
    // Throws "UECorruptResponse" for a blank reply or one without "<?xml", "UESoapFault" for a fault.
    static void parseForException(std::string_view reply);

  private:
    struct FormPlan;
    struct RestPlan;
    FormPlan planTransaction(const CorvantaDictionary& params);
    FormPlan planFollowUp(const CorvantaDictionary& params, const std::string& command);
    FormPlan planCapture(const CorvantaDictionary& params);
    FormPlan planSignatureOrAdjust(const CorvantaDictionary& params);
    std::shared_ptr<CorvantaTransactionResponse> finishFormPlan(const FormPlan& plan,
                                                                const vplatform::HttpResult& result) const;
    std::shared_ptr<CorvantaTransactionResponse> runFormPlan(FormPlan plan) const;
    void startFormPlan(std::function<FormPlan()> plan, bool retryOnce,
                       std::function<void(const std::string&)> onRetry,
                       std::function<void(std::shared_ptr<CorvantaTransactionResponse>)> deliver);
    std::optional<RestPlan> planRest(const CorvantaServiceParams* params, int which) const;
    std::optional<vplatform::Value> runRest(const CorvantaServiceParams* params, int which) const;
    void startRest(std::shared_ptr<const CorvantaServiceParams> params, int which,
                   std::function<void(const std::optional<vplatform::Value>&)> deliver);
    std::string receiptsEnvelope(const CorvantaServiceParams& params) const;
    std::string addCustomerEnvelope(const CorvantaServiceParams& params) const;
    std::string voidEnvelope(const CorvantaDictionary& params) const;
    std::shared_ptr<CorvantaSecurityToken> makeToken() const;
    void debugLog(const std::string& line) const;

    std::optional<std::string> useHost_;
    std::shared_ptr<CorvantaMiddlewareSettings> middlewareSetting_;
    std::shared_ptr<CorvantaCastleHelperMethod> paymentCastleHelper_;
    CorvantaDictionary transInfoObjectDict_;
};

}  // namespace vendamo
