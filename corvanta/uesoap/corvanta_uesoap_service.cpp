#include "corvanta/uesoap/corvanta_uesoap_service.h"

#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_fall_back_singleton.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/corvanta_notifications.h"
#include "corvanta/uesoap/corvanta_form_codec.h"
#include "corvanta/uesoap/corvanta_xml_text.h"
#include "corvanta/uesoap/pavora_gateway_client.h"
#include "corvanta/uesoap/pavora_gateway_settings.h"
#include "platform/core/bounded_json.h"
#include "platform/net/http_client.h"
#include "platform/net/http_error.h"
#include "platform/runtime/main_queue.h"

namespace vendamo {

namespace {

constexpr const char* kNoNetworkReason = "Operation could not be completed. Invalid argument";

std::string text(const vplatform::Value& d, const char* key) {
    if (!d.is_object() || !d.contains(key)) return {};
    return CorvantaFormBody::valueText(d[key]);
}

std::optional<std::string> optionalText(const vplatform::Value& d, const char* key) {
    if (!d.is_object() || !d.contains(key)) return std::nullopt;
    return CorvantaFormBody::valueText(d[key]);
}

std::string linesOf(std::string reply) {
    for (char& c : reply) {
        if (c == '&') c = '\n';
    }
    return reply;
}

std::shared_ptr<CorvantaTransactionResponse> withDefaults(std::shared_ptr<CorvantaTransactionResponse> r) {
    r->Result = "E";
    r->Status = "Error";
    r->ErrorCode = "0";
    return r;
}

std::shared_ptr<CorvantaTransactionResponse> defaultResponse() {
    return withDefaults(std::make_shared<CorvantaTransactionResponse>());
}

vplatform::Value& requireDictionary(const CorvantaDictionary& d) {
    if (!d || !d->is_object()) {
        throw CorvantaException("NSInvalidArgumentException", "The request is no dictionary");
    }
    return *d;
}

// A file name the download may put into its path.
bool isPlainFileName(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

bool sameHexIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Sends on the gateway client and completes on the main queue; the request keeps its client alive,
// so that new settings do not cancel what is in flight.
void sendToMain(vplatform::HttpRequest request, std::function<void(vplatform::HttpResult)> done) {
    auto client = pavoraGatewayClient();
    client->send(std::move(request), vplatform::MainQueue::shared(),
                 [client, done = std::move(done)](vplatform::HttpResult result) { done(std::move(result)); });
}

CorvantaException asCorvantaException(const std::exception& e) {
    if (const auto* c = dynamic_cast<const CorvantaException*>(&e)) return *c;
    return CorvantaException("NSGenericException", e.what());
}

}  // namespace

// One form exchange: the request to send, or none when the operation decided without the gateway.
struct CorvantaUesoapService::FormPlan {
    std::shared_ptr<CorvantaTransactionResponse> response;
    std::optional<vplatform::HttpRequest> request;
    CorvantaFormReplyKeys keys = CorvantaFormReplyKeys::All;
    bool logExchange = false;  // the card transaction logs its reply or error
    bool captureLog = false;   // the capture hands its reply to the middleware's log stub
};

struct CorvantaUesoapService::RestPlan {
    vplatform::HttpRequest request;
    bool download = false;
    std::string filename;
    std::string hash;
};

std::shared_ptr<CorvantaUesoapService> CorvantaUesoapService::init() {
    return std::make_shared<CorvantaUesoapService>();
}

CorvantaUesoapService::CorvantaUesoapService()
    : middlewareSetting_(CorvantaMiddlewareSettings::getInstance()),
      paymentCastleHelper_(CorvantaCastleHelperMethod::getInstance()) {}

std::string CorvantaUesoapService::getURL(std::string_view path) const {
    if (useHost_ && !useHost_->empty()) return *useHost_ + std::string(path);
    const std::string mode = middlewareSetting_ ? middlewareSetting_->currentMode() : std::string();
    return PavoraGatewaySettings::current().baseUrlForMode(mode) + std::string(path);
}

std::shared_ptr<CorvantaSecurityToken> CorvantaUesoapService::makeToken() const {
    return CorvantaSecurityToken::initWithSourceKeyPin(middlewareSetting_->sourceKey(),
                                                       middlewareSetting_->pinNum());
}

void CorvantaUesoapService::debugLog(const std::string& line) const {
    if (paymentCastleHelper_) paymentCastleHelper_->debugLog(line, std::nullopt);
}

// ---- Transport ---------------------------------------------------------------------------------

vplatform::HttpRequest CorvantaUesoapService::formRequest(const std::string& url, const std::string& data) {
    vplatform::HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.timeout = kFormTimeout;
    r.setHeader("Content-Type", "application/x-www-form-urlencoded");
    r.body = vplatform::bytesOf(data);
    return r;
}

vplatform::HttpRequest CorvantaUesoapService::soapRequest(const std::string& url,
                                                          const std::string& envelope) {
    vplatform::HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.timeout = kSoapTimeout;
    r.setHeader("Content-Type", "text/xml; charset=utf-8");
    r.setHeader("SoapAction", "urn:ueSoapServerAction");
    r.body = vplatform::bytesOf(envelope);
    return r;
}

vplatform::HttpRequest CorvantaUesoapService::restRequest(const std::string& url,
                                                          const std::string& authorization,
                                                          const std::optional<vplatform::Value>& json,
                                                          const std::string& method) {
    vplatform::HttpRequest r;
    r.method = method;
    r.url = url;
    r.timeout = kRestTimeout;
    r.setHeader("Content-Type", "application/json");
    r.setHeader("Accept", "application/json");
    r.setHeader("Authorization", authorization);
    if (json) {
        try {
            r.body = vplatform::bytesOf(json->dump());
        } catch (const std::exception&) {
            // A value that cannot be written as JSON (invalid UTF-8) is sent without a body.
        }
    }
    return r;
}

std::string CorvantaUesoapService::transportReason(const vplatform::Error& error) {
    if (error.domain == vplatform::kNSURLErrorDomain &&
        error.code == vplatform::NSURLErrorNotConnectedToInternet) {
        return kNoNetworkReason;
    }
    return error.localizedDescription;
}

std::string CorvantaUesoapService::formErrorText(const std::string& reason) {
    return reason == kNoNetworkReason ? "No connection to Internet." : "Unable to connect to gateway.";
}

std::string CorvantaUesoapService::replyTextOrThrow(const vplatform::HttpResult& result) {
    if (result.response && !result.response->body.empty()) return result.response->text();
    if (result.error) throw CorvantaException("UEFailedPost", transportReason(*result.error));
    throw CorvantaException("UEFailedPost", "Blank Response");
}

std::string CorvantaUesoapService::postToURLData(const std::string& url, const std::string& data) const {
    return replyTextOrThrow(pavoraGatewayClient()->exchange(formRequest(url, data)));
}

std::string CorvantaUesoapService::postSoapToURLData(const std::string& url,
                                                     const std::string& envelope) const {
    return replyTextOrThrow(pavoraGatewayClient()->exchange(soapRequest(url, envelope)));
}

std::string CorvantaUesoapService::postToServerApiHeader(const std::string& url,
                                                         const std::string& authorization,
                                                         const std::optional<vplatform::Value>& json,
                                                         const std::string& method) const {
    return replyTextOrThrow(pavoraGatewayClient()->exchange(restRequest(url, authorization, json, method)));
}

std::string CorvantaUesoapService::buildSoapBodyTokenCommandBody(std::string_view command,
                                                                 const CorvantaXmlWriting& token,
                                                                 std::string_view commandBody) const {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:ns1=\"urn:pavora\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
        "<SOAP-ENV:Body>";
    out += "<ns1:";
    out += command;
    out += '>';
    out += token.getXML();
    out += commandBody;
    out += "</ns1:";
    out += command;
    out += "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return out;
}

// ---- Form operations ---------------------------------------------------------------------------

std::shared_ptr<CorvantaTransactionResponse> CorvantaUesoapService::finishFormPlan(
    const FormPlan& plan, const vplatform::HttpResult& result) const {
    auto& r = *plan.response;
    try {
        const std::string reply = replyTextOrThrow(result);
        if (!CorvantaFormReply::read(reply, r, plan.keys)) {
            // A cut or foreign reply decides nothing: an approval read before the cut does not stand.
            r.Status = "Error";
            r.Result = "E";
            throw CorvantaException("UECorruptResponse", "Unabled to parse server response");
        }
        if (plan.logExchange) debugLog(linesOf(CorvantaFormBody::redactedForm(reply)));
        if (plan.captureLog) CorvantaMiddlewareDebugLog::deBugLog(linesOf(reply));
    } catch (const CorvantaException& e) {
        r.Error = formErrorText(e.reason());
        if (plan.logExchange) debugLog(*r.Error);
    }
    return plan.response;
}

std::shared_ptr<CorvantaTransactionResponse> CorvantaUesoapService::runFormPlan(FormPlan plan) const {
    if (!plan.request) return plan.response;
    return finishFormPlan(plan, pavoraGatewayClient()->exchange(*plan.request));
}

void CorvantaUesoapService::startFormPlan(
    std::function<FormPlan()> makePlan, bool retryOnce, std::function<void(const std::string&)> onRetry,
    std::function<void(std::shared_ptr<CorvantaTransactionResponse>)> deliver) {
    auto self = shared_from_this();
    auto main = vplatform::MainQueue::shared();
    std::optional<FormPlan> plan;
    std::string failure;
    for (int attempt = 0; attempt < (retryOnce ? 2 : 1) && !plan; ++attempt) {
        try {
            plan = makePlan();
        } catch (const std::exception& e) {
            failure = e.what();
            if (attempt == 0 && retryOnce && onRetry) onRetry(failure);
        }
    }
    if (!plan) {
        // The caller expects its completion whatever failed before the request was sent.
        auto r = defaultResponse();
        r->Error = failure;
        main->post([deliver, r] { deliver(r); });
        return;
    }
    if (!plan->request) {
        main->post([deliver, r = plan->response] { deliver(r); });
        return;
    }
    auto request = *plan->request;
    plan->request.reset();
    sendToMain(std::move(request), [self, p = std::move(*plan), deliver](vplatform::HttpResult result) {
        deliver(self->finishFormPlan(p, result));
    });
}

CorvantaUesoapService::FormPlan CorvantaUesoapService::planTransaction(const CorvantaDictionary& params) {
    vplatform::Value& d = requireDictionary(params);
    const vplatform::Value& hashSource =
        transInfoObjectDict_ && transInfoObjectDict_->is_object() ? *transInfoObjectDict_ : d;
    FormPlan plan;
    plan.response = defaultResponse();
    plan.logExchange = true;

    const auto amount = optionalText(hashSource, "amount");
    if (!amount || !CorvantaCurrencyAmount::isDecimalText(*amount)) {
        plan.response->Error = "Invalid amount.";
        debugLog(*plan.response->Error);
        return plan;
    }
    const auto token = makeToken();
    const std::string hash = token->generateTranAPIHashAmountInvoice(text(hashSource, "command"), *amount,
                                                                     optionalText(hashSource, "invoice"));
    d["key"] = token->key();
    d["hash"] = hash;
    std::string body = CorvantaFormBody::build(d);
    std::string logged = CorvantaFormBody::redacted(d);

    const auto fallback = CorvantaFallBackSingleton::sharedManager();
    const bool tipAdjust = middlewareSetting_->isTipAdjustEnable();
    const auto present = [&d](const char* key) { return !text(d, key).empty(); };
    std::string entryMode;
    if (fallback->fallbackMode()) {
        entryMode = "fallback";
        const auto prior = fallback->lastTransFellback();
        if (prior == 1) entryMode += ",priorfail";
        if (prior == 2) entryMode += ",priorsuccess";
        entryMode += paymentCastleHelper_->startTransType() == kInterfaceSwipe ? ",noapps" : ",noread";
        if (tipAdjust) entryMode += ",tipadjust";
        fallback->setLastTransFellback(1);
    } else if (!present("entryMode")) {
        entryMode = present("iccdata") ? "icc" : "swipe";
        if (tipAdjust) entryMode += ",tipadjust";
        fallback->setLastTransFellback(2);
    }
    if (!entryMode.empty()) {
        body += "&UMentryMode=" + entryMode;
        logged += "&UMentryMode=" + entryMode;
    }
    debugLog(logged);
    plan.request = formRequest(getURL("/gate"), body);
    return plan;
}

std::shared_ptr<CorvantaTransactionResponse> CorvantaUesoapService::runTransaction(
    CorvantaDictionary params) {
    return runFormPlan(planTransaction(params));
}

void CorvantaUesoapService::runTransactionAsyncDelegate(CorvantaDictionary params,
                                                        std::shared_ptr<CorvantaUesoapDelegate> delegate) {
    startFormPlan([this, params] { return planTransaction(params); }, false, nullptr,
                  [delegate](std::shared_ptr<CorvantaTransactionResponse> r) {
                      if (delegate) delegate->runTransactionComplete(std::move(r));
                  });
}

CorvantaUesoapService::FormPlan CorvantaUesoapService::planFollowUp(const CorvantaDictionary& params,
                                                                    const std::string& command) {
    vplatform::Value& d = requireDictionary(params);
    const auto token = makeToken();
    d["key"] = token->key();
    d["hash"] = token->generateVoidHash(command);
    d["command"] = command;
    FormPlan plan;
    plan.response = defaultResponse();
    plan.request = formRequest(getURL("/gate"), CorvantaFormBody::build(d));
    return plan;
}

std::shared_ptr<CorvantaTransactionResponse> CorvantaUesoapService::runRefundTrans(
    CorvantaDictionary params) {
    return runFormPlan(planFollowUp(params, "refund"));
}

std::shared_ptr<CorvantaTransactionResponse> CorvantaUesoapService::voidReleaseTransaction(
    CorvantaDictionary params) {
    return runFormPlan(planFollowUp(params, "void:release"));
}

void CorvantaUesoapService::runRefundTransAsyncDelegate(CorvantaDictionary params,
                                                        std::shared_ptr<CorvantaUesoapDelegate> delegate) {
    startFormPlan([this, params] { return planFollowUp(params, "refund"); }, true, nullptr,
                  [delegate](std::shared_ptr<CorvantaTransactionResponse> r) {
                      if (delegate) delegate->refundTransactionComplete(std::move(r));
                  });
}

void CorvantaUesoapService::voidReleaseTransactionAsyncDelegate(
    CorvantaDictionary params, std::shared_ptr<CorvantaUesoapDelegate> delegate) {
    startFormPlan([this, params] { return planFollowUp(params, "void:release"); }, true,
                  [this](const std::string& reason) { debugLog("Void Trans Exception caught: " + reason); },
                  [delegate](std::shared_ptr<CorvantaTransactionResponse> r) {
                      if (delegate) delegate->voidReleaseTransactionComplete(std::move(r));
                  });
    vplatform::Value shown = vplatform::Value::object();
    shown["params"] = params ? CorvantaFormBody::redactedDictionary(*params) : vplatform::Value();
    debugLog("Sending void transaction dictionary: " + vplatform::describe(shown));
}

CorvantaUesoapService::FormPlan CorvantaUesoapService::planCapture(const CorvantaDictionary& params) {
    vplatform::Value& d = requireDictionary(params);
    const auto token = makeToken();
    d["key"] = token->key();
    d["hash"] = token->generateVoidHash("adjust");
    d["command"] = "adjust";
    FormPlan plan;
    plan.response = defaultResponse();
    plan.captureLog = true;
    plan.request = formRequest(getURL("/gate"), CorvantaFormBody::build(d));
    return plan;
}

CorvantaUesoapService::FormPlan CorvantaUesoapService::planSignatureOrAdjust(
    const CorvantaDictionary& params) {
    vplatform::Value& d = requireDictionary(params);
    FormPlan plan;
    plan.response = defaultResponse();
    plan.keys = CorvantaFormReplyKeys::WithoutIccData;
    const auto amount = optionalText(d, "amount");
    if (amount && !CorvantaCurrencyAmount::isDecimalText(*amount)) {
        plan.response->Error = "Invalid amount.";
        return plan;
    }
    const auto token = makeToken();
    const std::string hash = token->generateTranAPIHashAmountInvoice(text(d, "command"), amount.value_or(""),
                                                                     optionalText(d, "invoice"));
    d["key"] = token->key();
    d["hash"] = hash;
    plan.request = formRequest(getURL("/gate"), CorvantaFormBody::build(d));
    return plan;
}

std::shared_ptr<CorvantaTransactionResponse> CorvantaUesoapService::captureTransaction(
    CorvantaDictionary params) {
    return runFormPlan(planCapture(params));
}

std::shared_ptr<CorvantaTransactionResponse> CorvantaUesoapService::captureSignature(
    CorvantaDictionary params) {
    return runFormPlan(planSignatureOrAdjust(params));
}

std::shared_ptr<CorvantaTransactionResponse> CorvantaUesoapService::adjustTransaction(
    CorvantaDictionary params) {
    return runFormPlan(planSignatureOrAdjust(params));
}

void CorvantaUesoapService::captureTransactionAsyncDelegate(
    CorvantaDictionary params, std::shared_ptr<CorvantaUesoapDelegate> delegate) {
    startFormPlan([this, params] { return planCapture(params); }, false, nullptr,
                  [delegate](std::shared_ptr<CorvantaTransactionResponse> r) {
                      if (delegate) delegate->captureTransComplete(std::move(r));
                  });
}

void CorvantaUesoapService::captureSignatureAsyncDelegate(CorvantaDictionary params,
                                                          std::shared_ptr<CorvantaUesoapDelegate> delegate) {
    startFormPlan([this, params] { return planSignatureOrAdjust(params); }, false, nullptr,
                  [delegate](std::shared_ptr<CorvantaTransactionResponse> r) {
                      if (delegate) delegate->captureSignatureComplete(std::move(r));
                  });
}

void CorvantaUesoapService::adjustTransactionAsyncDelegate(CorvantaDictionary params,
                                                           std::shared_ptr<CorvantaUesoapDelegate> delegate) {
    startFormPlan([this, params] { return planSignatureOrAdjust(params); }, false, nullptr,
                  [delegate](std::shared_ptr<CorvantaTransactionResponse> r) {
                      if (delegate) delegate->adjustTranstionComplete(std::move(r));
                  });
}

// ---- SOAP operations ---------------------------------------------------------------------------

std::optional<vplatform::Value> CorvantaUesoapService::jsonReplyObject(std::string_view replyText) {
    // Depth-bounded: a reply nested past the bound would exhaust the stack when copied or printed.
    auto value = vplatform::parseJson(replyText);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

void CorvantaUesoapService::parseForException(std::string_view reply) {
    if (reply.empty()) throw CorvantaException("UECorruptResponse", "Blank response from server");
    if (reply.find("<?xml") == std::string_view::npos) {
        throw CorvantaException("UECorruptResponse",
                                "Unabled to parse server response: " + std::string(reply));
    }
    if (reply.find("<SOAP-ENV:Fault>") != std::string_view::npos) {
        throw CorvantaException("UESoapFault", "Error parsing xml response",
                                vplatform::Value{{"errorcode", "91919"}, {"errortype", "Unknown"}});
    }
}

std::string CorvantaUesoapService::addCustomerEnvelope(const CorvantaServiceParams& params) const {
    if (!params.token || !params.customer) {
        throw CorvantaException("NSInvalidArgumentException", "A token and a customer are needed");
    }
    const std::string body =
        "<CustomerData xsi:type=\"ns1:CustomerObject\">" + params.customer->getXML() + "</CustomerData>";
    return buildSoapBodyTokenCommandBody("addCustomer", *params.token, body);
}

std::string CorvantaUesoapService::addCustomer(const CorvantaServiceParams& params) {
    const std::string reply = postSoapToURLData(getURL(kSoapPath), addCustomerEnvelope(params));
    parseForException(reply);
    return reply;
}

void CorvantaUesoapService::addCustomerAsyncDelegate(std::shared_ptr<const CorvantaServiceParams> params,
                                                     std::shared_ptr<CorvantaUesoapDelegate> delegate) {
    auto self = shared_from_this();
    auto main = vplatform::MainQueue::shared();
    const auto deliver = [delegate](const CorvantaResultDictionary& result) {
        if (delegate) delegate->addCustomerComplete(result);
    };
    CorvantaResultDictionary result;
    result.params = params;
    try {
        if (!params) throw CorvantaException("NSInvalidArgumentException", "No input");
        auto request = soapRequest(getURL(kSoapPath), addCustomerEnvelope(*params));
        sendToMain(std::move(request), [self, result, deliver](vplatform::HttpResult reply) {
            auto done = result;
            try {
                const std::string text = replyTextOrThrow(reply);
                parseForException(text);
                done.custnum = text;
            } catch (const std::exception& e) {
                done.exception = asCorvantaException(e);
            }
            deliver(done);
        });
    } catch (const std::exception& e) {
        result.exception = asCorvantaException(e);
        main->post([deliver, result] { deliver(result); });
    }
}

std::string CorvantaUesoapService::voidEnvelope(const CorvantaDictionary& params) const {
    const vplatform::Value& d = requireDictionary(params);
    const std::string body =
        "<RefNum xsi:type=\"xsd:integer\">" + corvantaXmlEscape(text(d, "refNum")) + "</RefNum>";
    return buildSoapBodyTokenCommandBody("voidTransaction", *makeToken(), body);
}

namespace {

// The void's SOAP reply: its status, authorisation code, result and error; null for anything that
// is not a well-formed SOAP reply without a fault.
std::shared_ptr<CorvantaTransactionResponse> voidResponseOf(const std::string& reply) {
    CorvantaUesoapService::parseForException(reply);
    const CorvantaSoapTags tags(reply);
    if (!tags.wellFormed()) return nullptr;
    auto r = std::make_shared<CorvantaTransactionResponse>();
    if (tags.has("Status")) r->Status = tags.text("Status");
    if (tags.has("AuthCode")) r->AuthCode = tags.text("AuthCode");
    if (tags.has("Result")) r->Result = tags.text("Result");
    if (tags.has("Error")) r->Error = tags.text("Error");
    if (tags.has("ErrorCode")) r->ErrorCode = tags.text("ErrorCode");
    return r;
}

}  // namespace

std::shared_ptr<CorvantaTransactionResponse> CorvantaUesoapService::voidTransaction(
    CorvantaDictionary params) {
    try {
        return voidResponseOf(postSoapToURLData(getURL(kSoapPath), voidEnvelope(params)));
    } catch (const std::exception&) {
        return nullptr;
    }
}

void CorvantaUesoapService::voidTransactionAsyncDelegate(CorvantaDictionary params,
                                                         std::shared_ptr<CorvantaUesoapDelegate> delegate) {
    auto self = shared_from_this();
    auto main = vplatform::MainQueue::shared();
    const auto deliver = [delegate](std::shared_ptr<CorvantaTransactionResponse> r) {
        if (delegate) delegate->voidTransactionComplete(std::move(r));
    };
    try {
        auto request = soapRequest(getURL(kSoapPath), voidEnvelope(params));
        sendToMain(std::move(request), [self, deliver](vplatform::HttpResult reply) {
            std::shared_ptr<CorvantaTransactionResponse> r;
            try {
                r = voidResponseOf(replyTextOrThrow(reply));
            } catch (const std::exception&) {
                r = nullptr;
            }
            deliver(r);
        });
    } catch (const std::exception&) {
        main->post([deliver] { deliver(nullptr); });
    }
}

std::string CorvantaUesoapService::receiptsEnvelope(const CorvantaServiceParams& params) const {
    std::string contentType = text(params.values, "receiptcontenttype");
    if (contentType.empty()) contentType = "HTML";
    const std::string body = "<RefNum xsi:type=\"xsd:integer\">" +
                             corvantaXmlEscape(text(params.values, "refnum")) +
                             "</RefNum><ReceiptName xsi:type=\"xsd:string\">PointOfSale</ReceiptName>"
                             "<ContentType xsi:type=\"xsd:string\">" +
                             corvantaXmlEscape(contentType) + "</ContentType>";
    return buildSoapBodyTokenCommandBody("renderReceiptByName", *makeToken(), body);
}

std::string CorvantaUesoapService::getReceipts(const CorvantaServiceParams* params) {
    if (!params) return {};
    const std::string reply = postSoapToURLData(getURL(kSoapPath), receiptsEnvelope(*params));
    parseForException(reply);
    return reply;
}

void CorvantaUesoapService::getReceiptsAsyncDelegate(std::shared_ptr<const CorvantaServiceParams> params,
                                                     std::shared_ptr<CorvantaUesoapDelegate> delegate) {
    auto self = shared_from_this();
    auto main = vplatform::MainQueue::shared();
    const auto deliver = [delegate](const CorvantaResultDictionary& result) {
        if (delegate) delegate->getReceiptsComplete(result);
    };
    if (!params) {
        main->post([deliver] { deliver(CorvantaResultDictionary{}); });
        return;
    }
    CorvantaResultDictionary result;
    result.params = params;
    try {
        auto request = soapRequest(getURL(kSoapPath), receiptsEnvelope(*params));
        sendToMain(std::move(request), [self, result, deliver](vplatform::HttpResult reply) {
            auto done = result;
            try {
                const std::string text = replyTextOrThrow(reply);
                parseForException(text);
                done.receipts = text;
            } catch (const std::exception& e) {
                done.exception = asCorvantaException(e);
            }
            deliver(done);
        });
    } catch (const std::exception& e) {
        result.exception = asCorvantaException(e);
        main->post([deliver, result] { deliver(result); });
    }
}

// ---- REST operations ---------------------------------------------------------------------------

namespace {

enum RestOperation { kMerchantCapabilities, kDownload, kCertList, kCertKey, kCertLog };

std::optional<vplatform::Value> restResultOf(bool download, const std::string& filename,
                                             const std::string& hash, const vplatform::HttpResult& result) {
    if (download) {
        // Only a whole file whose digest the middleware expects is handed on, byte for byte.
        if (!result.response || result.response->status != 200 || result.response->body.empty())
            return std::nullopt;
        const std::string digest = CorvantaSecurityToken::md5(result.response->text());
        if (!sameHexIgnoringCase(digest, hash)) return std::nullopt;
        vplatform::Value out = vplatform::Value::object();
        out["hashdata"] = vplatform::dataValue(result.response->body);
        out["filename"] = filename;
        return out;
    }
    try {
        return CorvantaUesoapService::jsonReplyObject(CorvantaUesoapService::replyTextOrThrow(result));
    } catch (const CorvantaException&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<CorvantaUesoapService::RestPlan> CorvantaUesoapService::planRest(
    const CorvantaServiceParams* params, int which) const {
    if (!params || !params->token) return std::nullopt;
    const vplatform::Value& v = params->values;
    RestPlan plan;
    std::string url;
    std::string method = "GET";
    std::optional<vplatform::Value> body;
    switch (which) {
        case kMerchantCapabilities: {
            url = getURL("/api/v2/merchant_capabilities");
            const vplatform::Value info =
                v.is_object() && v.contains("paramterinfo") ? v["paramterinfo"] : vplatform::Value::object();
            const std::string terminal = text(info, "terminalinfo");
            if (!terminal.empty()) {
                url += "?terminal=" + CorvantaUrlEncoding::rawurlencodeIOS7(terminal);
                const std::string library = text(info, "libraryversion");
                if (!library.empty())
                    url += "&middleware=ios-" + CorvantaUrlEncoding::rawurlencodeIOS7(library);
            }
            break;
        }
        case kDownload: {
            plan.download = true;
            plan.filename = text(v, "filename");
            plan.hash = text(v, "hash");
            if (!isPlainFileName(plan.filename) || plan.hash.empty()) return std::nullopt;
            url = PavoraGatewaySettings::current().terminalFileHost + "/api/v2/downloads/" +
                  CorvantaUrlEncoding::rawurlencodeIOS7(plan.hash) + "/" +
                  CorvantaUrlEncoding::rawurlencodeIOS7(plan.filename);
            break;
        }
        case kCertList:
            url = getURL(kCertificationsPath);
            break;
        case kCertKey:
            url = getURL(kCertificationsPath);
            method = "POST";
            if (v.is_object() && v.contains("certinfo")) body = v["certinfo"];
            break;
        case kCertLog: {
            method = "POST";
            url = getURL(kCertificationsPath) + "/";
            if (v.is_object() && v.contains("loginfo")) {
                body = v["loginfo"];
                const std::string certkey = text(*body, "certkey");
                if (!certkey.empty()) url += CorvantaUrlEncoding::rawurlencodeIOS7(certkey) + "/transactions";
            }
            break;
        }
        default:
            return std::nullopt;
    }
    plan.request = restRequest(url, params->token->generateAuthHeader(), body, method);
    return plan;
}

std::optional<vplatform::Value> CorvantaUesoapService::runRest(const CorvantaServiceParams* params,
                                                               int which) const {
    try {
        const auto plan = planRest(params, which);
        if (!plan) return std::nullopt;
        return restResultOf(plan->download, plan->filename, plan->hash,
                            pavoraGatewayClient()->exchange(plan->request));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void CorvantaUesoapService::startRest(std::shared_ptr<const CorvantaServiceParams> params, int which,
                                      std::function<void(const std::optional<vplatform::Value>&)> deliver) {
    auto self = shared_from_this();
    auto main = vplatform::MainQueue::shared();
    std::optional<RestPlan> plan;
    try {
        plan = planRest(params.get(), which);
    } catch (const std::exception&) {
        plan.reset();
    }
    if (!plan) {
        main->post([deliver] { deliver(std::nullopt); });
        return;
    }
    sendToMain(plan->request, [self, download = plan->download, filename = plan->filename, hash = plan->hash,
                               deliver](vplatform::HttpResult result) {
        std::optional<vplatform::Value> out;
        try {
            out = restResultOf(download, filename, hash, result);
        } catch (const std::exception&) {
            out.reset();
        }
        deliver(out);
    });
}

std::optional<vplatform::Value> CorvantaUesoapService::getMerchantCap(const CorvantaServiceParams* params) {
    return runRest(params, kMerchantCapabilities);
}
std::optional<vplatform::Value> CorvantaUesoapService::downloadTerminalFile(
    const CorvantaServiceParams* params) {
    return runRest(params, kDownload);
}
std::optional<vplatform::Value> CorvantaUesoapService::getCert(const CorvantaServiceParams* params) {
    return runRest(params, kCertList);
}
std::optional<vplatform::Value> CorvantaUesoapService::createCertKey(const CorvantaServiceParams* params) {
    return runRest(params, kCertKey);
}
std::optional<vplatform::Value> CorvantaUesoapService::sendLogToGateway(const CorvantaServiceParams* params) {
    return runRest(params, kCertLog);
}

void CorvantaUesoapService::getMerchantCapAsyncDelegate(std::shared_ptr<const CorvantaServiceParams> params,
                                                        std::shared_ptr<CorvantaUesoapDelegate> delegate) {
    startRest(std::move(params), kMerchantCapabilities, [delegate](const std::optional<vplatform::Value>& v) {
        if (delegate) delegate->getMerchantCapabilitiesComplete(v);
    });
}
void CorvantaUesoapService::downloadTerminalFileAsyncDelegate(
    std::shared_ptr<const CorvantaServiceParams> params, std::shared_ptr<CorvantaUesoapDelegate> delegate) {
    startRest(std::move(params), kDownload, [delegate](const std::optional<vplatform::Value>& v) {
        if (delegate) delegate->downloadTerminalComplete(v);
    });
}
void CorvantaUesoapService::getCertAsyncDelegate(std::shared_ptr<const CorvantaServiceParams> params,
                                                 std::shared_ptr<CorvantaUesoapDelegate> delegate) {
    startRest(std::move(params), kCertList, [delegate](const std::optional<vplatform::Value>& v) {
        if (delegate) delegate->getCertComplete(v);
    });
}
void CorvantaUesoapService::createCertKeyAsyncDelegate(std::shared_ptr<const CorvantaServiceParams> params,
                                                       std::shared_ptr<CorvantaUesoapDelegate> delegate) {
    startRest(std::move(params), kCertKey, [delegate](const std::optional<vplatform::Value>& v) {
        if (delegate) delegate->createCertKeyComplete(v);
    });
}
void CorvantaUesoapService::sendLogAsyncDelegate(std::shared_ptr<const CorvantaServiceParams> params,
                                                 std::shared_ptr<CorvantaUesoapDelegate> delegate) {
    startRest(std::move(params), kCertLog, [delegate](const std::optional<vplatform::Value>& v) {
        if (delegate) delegate->sendLogComplete(v);
    });
}

}  // namespace vendamo
