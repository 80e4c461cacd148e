/*
 * Sends an XML request document over HTTP to the configured servers in list order and parses the
 * XML answer. Before sending, the document is read for its terminal, reference and message type,
 * which supply the headers and decide, with the reliability option, whether the longer sequence
 * applies. That sequence is a HEAD for a token and GUID, the POST of the document, optional GET
 * polling, then a POST of "OK" to confirm the answer. The steps communicate through lastError_,
 * kevlarState_, responseXml_ and response_, so each must run after the one whose results it reads.
 * Options live in one process-wide table, copied into the client at the start of an exchange.
 */
#include "tillora/vureduduxml/cex_client.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/core/log.h"
#include "platform/net/http_error.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/semaphore.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/vureduduxml/cex_text_encoding.h"
#include "tillora/vureduduxml/cex_xml_writer.h"
#include "tillora/vureduduxml/vure_dudu_gateway_client.h"
#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"

namespace vendamo {

namespace {

constexpr std::string_view kLogTag = "VureDuduXML";

constexpr std::string_view kHeaderTerminalId = "VureDuduV2-TerminalID";
constexpr std::string_view kHeaderTransactionGuid = "VureDuduV2-TransactionGUID";
constexpr std::string_view kHeaderOperationToken = "VureDuduV2-OperationToken";
// The notification spells the token header with a lower-case t; the gateway expects it so.
constexpr std::string_view kHeaderNotificationToken = "VureDuduV2-Operationtoken";
constexpr std::string_view kHeaderOperationGuid = "VureDuduV2-OperationGUID";
constexpr std::string_view kHeaderTransferMode = "VureDuduV2-TransferMode";
constexpr std::string_view kHeaderPullInterval = "VureDuduV2-TransferModePullIntervalTimeout";

// ---------------------------------------------------------------- options

struct OptionTable {
    std::mutex mutex;
    vplatform::Value values = defaults();

    // The keys listed here are the complete set: setConfigOptionValue refuses a key that is not
    // already in the table, and currentOptions reads these same keys without checking that they
    // exist. A new option therefore needs an entry here before it can be set or read.
    static vplatform::Value defaults() {
        vplatform::Value v = vplatform::Value::object();
        v[std::string(VureDuduXmlConfigOptionsReliablityMode)] = false;
        v[std::string(VureDuduXmlConfigOptionsTransferMode)] = false;
        v[std::string(VureDuduXmlConfigOptionsTransferModePullIntervalTimeout)] = 5000;
        v[std::string(VureDuduXmlConfigOptionsOperationPostTimeout)] = 10000;
        v[std::string(VureDuduXmlConfigOptionsOperationHeadTimeout)] = 10000;
        v[std::string(VureDuduXmlConfigOptionsOperationPath)] = "/operation.cex";
        return v;
    }
};

// The table is process-wide and set once at start-up; the lock only keeps a late change from racing
// an exchange that reads it. Never destroyed: a PIN pad's thread may still be exchanging when the app
// exits.
OptionTable& optionTable() {
    static OptionTable* const table = new OptionTable;
    return *table;
}

// Options may be stored as booleans or numbers, so any non-zero number counts as true. Text and
// other kinds count as false.
bool truth(const vplatform::Value& v) {
    if (v.is_boolean()) return v.get<bool>();
    return v.is_number() && v.get<double>() != 0;
}

// Fractions are cut toward zero, so 2500.9 gives 2500. True gives 1, and anything that is neither
// number nor boolean gives 0.
std::int64_t whole(const vplatform::Value& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
    return v.is_boolean() && v.get<bool>() ? 1 : 0;
}

// The message is stored twice, as the error's description and under the message key in its info,
// where it replaces any entry the caller put there under that key.
vplatform::Error clientError(long code, std::string_view message,
                             vplatform::Value info = vplatform::Value::object()) {
    info[std::string(VureDuduXmlErrorMessageKey)] = std::string(message);
    return vplatform::Error(std::string(VureDuduXmlErrorDomain), code, std::string(message), std::move(info));
}

// Stricter than testing the optional alone: a header that arrived with an empty value is set but
// not present.
bool present(const OptionalText& text) { return text && !text->empty(); }

// A wait in milliseconds as the whole seconds the protocol waits for.
std::chrono::milliseconds wholeSeconds(std::int64_t ms) {
    // Division drops the remainder: 2500 ms waits 2 s, 999 ms waits 0 s, and a negative value also
    // gives 0.
    return std::chrono::seconds(std::max<std::int64_t>(0, ms) / 1000);
}

}  // namespace

// ---------------------------------------------------------------- request information

CEXClientRequestXmlParser::CEXClientRequestXmlParser(std::string requestXml, CEXXmlEncoding encoding)
    : requestXml_(std::move(requestXml)), encoding_(encoding) {}

// Runs the whole parse synchronously, with the callbacks below filling the fields, and then
// reports to the delegate on success and on failure alike. Text that cannot be encoded is parsed
// as an empty document instead of stopping here.
void CEXClientRequestXmlParser::parse() {
    const CEXNativeEncoding native = CEXXmlEncodingParser::getNativeEncoding(encoding_);
    const auto bytes = CEXTextEncoding::encode(requestXml_, native);
    vplatform::XmlParserOptions options;
    if (native == CEXNativeEncoding::Utf16) options.encoding = "UTF-16";
    vplatform::XmlEventParser parser(*this, options);
    // endElement needs the parser to abort it. The pointer refers to a local object, so it is
    // valid only during parse() and is cleared straight afterwards.
    parser_ = &parser;
    parsingErrors_ = parser.parse(bytes ? std::string_view(*bytes) : std::string_view());
    parser_ = nullptr;
    // Fields read before an error are still handed over; the first argument is what tells the
    // delegate whether the document was read to its end without one.
    if (delegate_) {
        delegate_->parserFinishedParsingTerminalIDVureDuduReferenceRequestType(
            !parsingErrors_, terminalID_, vureDuduReference_, requestType_);
    }
}

// Dropping the text gathered so far keeps the whitespace between a parent's tag and its child out
// of the child's value.
void CEXClientRequestXmlParser::startElement(std::string_view, const vplatform::XmlAttributes&) {
    characters_.clear();
}

void CEXClientRequestXmlParser::characters(std::string_view text) {
    // Pieces of one run (split at entities) are joined, so "A&amp;B" reads as "A&B".
    characters_.append(text);
}

// Elements are matched by name alone, at any depth, and a repeated element overwrites the earlier
// value. Text is taken as it stands, without trimming.
void CEXClientRequestXmlParser::endElement(std::string_view name) {
    if (name == "TerminalID") {
        terminalID_ = characters_;
    } else if (name == "VureDuduReference") {
        vureDuduReference_ = characters_;
    } else if (name == "MessageType") {
        try {
            requestType_ = CEXRequestTypeParser::parse(characters_);
        } catch (const TilloraException& e) {
            // A message type outside the table makes the document unreadable, not the process end.
            parser_->abort(
                vplatform::Error(std::string(VureDuduXmlErrorDomain), kVureDuduXmlErrorRequest, e.reason()));
        }
    }
    // Without this, text following a closed child would be joined to the child's own text when the
    // parent closes.
    characters_.clear();
}

// ---------------------------------------------------------------- client

CEXClient::CEXClient() : request_(std::make_shared<CEXRequest>()) {}

// A null server is dropped here because the exchange code dereferences each list entry without a
// check. Order of adding is the order in which servers are tried.
void CEXClient::addServerUrl(std::shared_ptr<CEXServerUrl> server) {
    if (server) serverUrls_.push_back(std::move(server));
}

void CEXClient::addServerUrl(OptionalText url, std::int64_t timeoutMs) {
    serverUrls_.push_back(CEXServerUrl::serverUrlWithUrlTimeout(std::move(url), timeoutMs));
}

// An encoding outside these three yields nothing, and identityHeaders then sets no Content-Type.
std::optional<std::string> CEXClient::contentTypeFor(CEXXmlEncoding encoding) {
    switch (encoding) {
        case CEXXmlEncodingUsAscii:
            return "text/xml; charset=us-ascii";
        case CEXXmlEncodingUtf16:
            return "text/xml; charset=utf-16";
        case CEXXmlEncodingUtf8:
            return "text/xml; charset=utf-8";
        default:
            return std::nullopt;
    }
}

// Builds the document from the client's own request object. A missing or invalid request is
// reported in two places, lastError_ and the caller's error, and yields no text.
OptionalText CEXClient::requestAsString(std::optional<vplatform::Error>* error) {
    std::optional<vplatform::Error> failure;
    if (!request_) {
        failure = clientError(kVureDuduXmlErrorRequest, "No request to process");
    } else if (auto invalid = request_->validate()) {
        // A plain validation failure is reported under the general request code with a fixed
        // message; other errors from validate() pass through unchanged.
        failure = invalid->code == kVureDuduXmlErrorValidation
                      ? clientError(kVureDuduXmlErrorRequest, "Request validation error")
                      : std::move(*invalid);
    }
    if (failure) {
        // The copy has to come first, since the next line moves the failure away.
        lastError_ = failure;
        vplatform::setError(error, std::move(*failure));
        return std::nullopt;
    }
    CEXXmlWriter writer(encoding_);
    return request_->generateRequestXml(writer);
}

// The text is generated before the overload is called, because that overload resets the client and
// replaces request_ with an empty one.
std::optional<vplatform::Error> CEXClient::processRequest() {
    std::optional<vplatform::Error> error;
    const OptionalText document = requestAsString(&error);
    if (!document) return error;
    usingClientRequestObject_ = true;
    return processRequest(document);
}

// Clears what belongs to a single exchange. The server list, the encoding and the beforeLeaving_
// callback stay, so a client can be used again without being set up anew. Callers lose the
// contents of request_, so anything needed from it must be taken out beforehand.
void CEXClient::resetClient() {
    kevlarState_ = CEXKevlarStateIdle;
    usingClientRequestObject_ = false;
    requestInfo_.reset();
    request_ = std::make_shared<CEXRequest>();
    responseXml_.clear();
    response_.reset();
    lastError_.reset();
}

std::optional<vplatform::Error> CEXClient::parseRequestInfo(const std::string& requestXml) {
    if (usingClientRequestObject_ && request_) {
        requestInfo_.emplace(request_->terminalId(), request_->vureDuduReference(), request_->requestType());
        return std::nullopt;
    }
    CEXClientRequestXmlParser parser(requestXml, encoding_);
    // The delegate must be set before parse(), which calls back into this client before it
    // returns; that callback sets the parsingSuccessful_ tested below.
    parser.setDelegate(this);
    parser.parse();
    if (!parsingSuccessful_) return clientError(kVureDuduXmlErrorRequest, "Error Parsing Request XML");
    return std::nullopt;
}

// The request information is stored even when parsing failed, so identityHeaders and reliable()
// can work with whatever fields were read.
void CEXClient::parserFinishedParsingTerminalIDVureDuduReferenceRequestType(
    bool success, const OptionalText& terminalID, const OptionalText& vureDuduReference,
    CEXRequestType requestType) {
    parsingSuccessful_ = success;
    requestInfo_.emplace(terminalID, vureDuduReference, requestType);
}

// The description is taken from the message entry in userInfo and is empty if that entry is
// missing or not text. It is copied out before userInfo is moved into the error.
void CEXClient::replaceLastErrorWithDomainCodeUserInfo(std::string domain, long code,
                                                       vplatform::Value userInfo) {
    std::string text;
    if (const auto it = userInfo.find(std::string(VureDuduXmlErrorMessageKey));
        it != userInfo.end() && it->is_string()) {
        text = it->get<std::string>();
    }
    lastError_ = vplatform::Error(std::move(domain), code, std::move(text), std::move(userInfo));
}

// Unset until a document has been looked at, and again after resetClient.
CEXRequestType CEXClient::requestType() const {
    return requestInfo_ ? requestInfo_->requestType() : CEXRequestTypeUnset;
}

// Depends on both options_ and requestInfo_, so it gives a meaningful answer only once
// processRequest has filled the two.
bool CEXClient::reliable() const { return options_.reliability && isKevlarMessageType(requestType()); }

// Carries no recovery action or operation reference; exchangeError is the variant that adds them.
vplatform::Error CEXClient::plainError(std::string_view message) const {
    return clientError(kVureDuduXmlErrorConnection, message);
}

// The recovery action is worked out from kevlarState_ and response_ as they are at the moment of
// the call. Advance the state before building the error, or the caller is told to recover from the
// wrong step.
vplatform::Error CEXClient::exchangeError(std::string_view message, const OptionalText& guid) const {
    vplatform::Value info = vplatform::Value::object();
    info[std::string(VureDuduXmlRecoveryActionKey)] =
        std::string(kevlarRecoveryActionResponseState(requestType(), response_.get(), kevlarState_));
    if (guid) info[std::string(VureDuduXmlOperationReferenceKey)] = *guid;
    return clientError(kVureDuduXmlErrorConnection, message, std::move(info));
}

// Sets only headers whose values are known. Without request information it stops after
// Content-Type, and the token is then not set even when withToken is true.
void CEXClient::identityHeaders(vplatform::HttpRequest& request, bool withToken, std::string_view tokenHeader,
                                const OptionalText& token) const {
    if (const auto type = contentTypeFor(encoding_)) request.setHeader("Content-Type", *type);
    if (!requestInfo_) return;
    if (requestInfo_->terminalID())
        request.setHeader(std::string(kHeaderTerminalId), *requestInfo_->terminalID());
    if (requestInfo_->vureDuduReference())
        request.setHeader(std::string(kHeaderTransactionGuid), *requestInfo_->vureDuduReference());
    if (withToken && token) request.setHeader(std::string(tokenHeader), *token);
}

// Performs one HTTP exchange and sorts the outcome. Early means it ended by itself: either a 200
// answer was stored and lastError_ cleared, or lastError_ says what failed, so callers must test
// lastError_ before using the answer. LimitReached and Other leave lastError_ untouched, and the
// caller sets it with the message and recovery data that suit its step.
CEXClient::Sent CEXClient::send(vplatform::HttpRequest request, std::int64_t requestTimeoutMs,
                                std::int64_t waitLimitMs) {
    // Both bounds count in whole seconds, as the protocol's waits do; the shorter one ends the request.
    const auto wait = wholeSeconds(waitLimitMs);
    const auto own = wholeSeconds(requestTimeoutMs);
    // A timeout of zero is avoided by raising it to 1 ms, which is what any bound under one second
    // becomes.
    request.timeout = std::max(std::chrono::milliseconds(1), std::min(wait, own));
    const vplatform::HttpResult result = vureDuduGatewayClient()->exchange(request);
    if (result.error) {
        const vplatform::Error& e = *result.error;
        if (e.domain != vplatform::kNSURLErrorDomain) {
            lastError_ = plainError("Unknown error");
            return {WaitEnd::Early};
        }
        switch (e.code) {
            case vplatform::NSURLErrorTimedOut:
                // Which bound was shorter decides the meaning of a timeout. With a 5 s wait and a
                // 30 s request timeout, the caller's limit ran out; with a 5 s wait and a 3 s
                // request timeout, the request itself failed. Equal bounds count as the caller's
                // limit.
                if (wait <= own) return {WaitEnd::LimitReached};
                lastError_ = plainError("Connection timeout");
                return {WaitEnd::Early};
            case vplatform::NSURLErrorBadURL:
            case vplatform::NSURLErrorUnsupportedURL:
            case vplatform::NSURLErrorAppTransportSecurityRequiresSecureConnection:
                // These codes mean the address could not be used, so the request counts as not
                // started and callers report a failed connection.
                return {WaitEnd::Other, false};
            case vplatform::NSURLErrorUnknown:
                lastError_ = plainError("Unknown error");
                return {WaitEnd::Early};
            default:
                lastError_ = plainError("Connection Failed");
                return {WaitEnd::Early};
        }
    }
    const vplatform::HttpResponse& answer = *result.response;
    if (answer.status != 200) {
        vplatform::Value info = vplatform::Value::object();
        info[std::string(VureDuduXmlErrorKeyStatusCode)] = answer.status;
        lastError_ = clientError(kVureDuduXmlErrorConnection, "Unexpected HTTP Response", std::move(info));
        return {WaitEnd::Early};
    }
    // Only a 200 answer gets this far. Clearing the error here also removes one left by an earlier
    // server or polling round, which would otherwise make this success look like a failure.
    lastError_.reset();
    responseHeaders_ = answer.headers;
    responseXml_ = CEXTextEncoding::decode(vplatform::stringOf(answer.body),
                                           CEXXmlEncodingParser::getNativeEncoding(encoding_));
    return {WaitEnd::Early};
}

// A fresh response object is made for each attempt, so nothing from an earlier answer is mixed in.
// Text that parses but has no response root is also refused, and the parser's own error is
// replaced by one fixed message.
bool CEXClient::parseAnswer() {
    response_ = std::make_shared<CEXResponse>();
    response_->setEncoding(encoding_);
    std::optional<vplatform::Error> failure;
    if (response_->parseResponseXmlError(responseXml_, &failure) && response_->hasResponseRoot()) return true;
    lastError_ = clientError(kVureDuduXmlErrorXmlParsing, kVureDuduXmlXmlParsingErrorMessage);
    return false;
}

// Asks the server for the token and GUID that identify the operation. Either may be missing from
// the result without lastError_ being set, so the caller has to check both.
CEXClient::Operation CEXClient::performHead(const CEXServerUrl& server) {
    const Options& o = options_;
    vplatform::HttpRequest request;
    request.method = "HEAD";
    request.url = operationAddressForServerUrl(server.url().value_or(""), o.path);
    identityHeaders(request, false, {}, std::nullopt);
    // Set before sending, so that a failure during the HEAD already counts as a step from which a
    // confirming message should be retried.
    kevlarState_ = CEXKevlarStateTokenRequested;
    const Sent sent = send(std::move(request), o.headMs, o.headMs);
    Operation operation;
    if (!sent.started) {
        lastError_ = plainError("Connection Failed");
        return operation;
    }
    switch (sent.end) {
        case WaitEnd::Early:
            if (lastError_) break;
            if (responseHeaders_.empty()) {
                lastError_ = plainError("Unable to retrieve response headers");
                break;
            }
            for (const auto& [name, value] : responseHeaders_) {
                // Field names are compared without letter case, as HTTP defines them.
                if (vplatform::findHeader({{name, value}}, kHeaderOperationToken)) operation.token = value;
                if (vplatform::findHeader({{name, value}}, kHeaderOperationGuid)) operation.guid = value;
                kevlarState_ = CEXKevlarStateTokenAnswerRead;
            }
            break;
        case WaitEnd::LimitReached:
            lastError_ = plainError("Connection timeout");
            break;
        case WaitEnd::Other:
            lastError_ = plainError("Unknown error");
            break;
    }
    return operation;
}

// Sends the document and leaves the outcome in lastError_ and response_. In polled mode the POST
// waits only for the pull interval, and a reliable message that got no usable answer in that time
// is followed up by poll().
void CEXClient::performRequest(const CEXServerUrl& server, const std::string& document,
                               const Operation& operation) {
    const Options& o = options_;
    const bool kevlar = reliable();
    vplatform::HttpRequest request;
    request.method = "POST";
    request.url = server.url().value_or("");
    request.body = vplatform::bytesOf(
        CEXTextEncoding::encodeLossy(document, CEXXmlEncodingParser::getNativeEncoding(encoding_)));
    identityHeaders(request, true, kHeaderOperationToken, operation.token);
    // Recorded before sending, because once the request has left, a timeout cannot tell whether
    // the server acted on it.
    if (kevlar) kevlarState_ = CEXKevlarStateRequestSent;
    std::int64_t waitLimit = server.timeout();
    if (o.reliability && o.polled) {
        // With a pull interval of 5000 and a server timeout of 30000, the POST is given up after 5
        // s instead of 30 s, and send() reports LimitReached.
        waitLimit = o.pullMs;
        request.setHeader(std::string(kHeaderTransferMode), "polled");
        request.setHeader(std::string(kHeaderPullInterval), std::to_string(o.pullMs));
    }
    const Sent sent = send(std::move(request), server.timeout(), waitLimit);
    if (!sent.started) {
        lastError_ = exchangeError("Connection failed", operation.guid);
    } else {
        switch (sent.end) {
            case WaitEnd::Early:
                if (lastError_) break;
                // The state moves on before parsing, so an answer that arrived but could not be
                // read still counts as received.
                if (kevlar) kevlarState_ = CEXKevlarStateAnswerReceived;
                parseAnswer();
                break;
            case WaitEnd::LimitReached:
                lastError_ = exchangeError("Connection timeout", operation.guid);
                break;
            case WaitEnd::Other:
                lastError_ = exchangeError("Unknown error", operation.guid);
                break;
        }
    }
    if (o.reliability && o.polled && lastError_ && kevlar) {
        lastError_.reset();
        poll(server, operation);
    }
}

// Repeats a GET for the operation until an answer parses or the server's timeout has passed. With
// a 30 s timeout and a 5 s interval, rounds that finish within their interval start at 0, 5, 10,
// 15, 20 and 25 s, and the loop ends at 30 s. If none succeeds, lastError_ holds the error of the
// last round.
void CEXClient::poll(const CEXServerUrl& server, const Operation& operation) {
    const Options& o = options_;
    vplatform::HttpRequest request;
    request.method = "GET";
    request.url = operationAddressForServerUrl(server.url().value_or(""), o.path);
    identityHeaders(request, true, kHeaderOperationToken, operation.token);
    request.setHeader(std::string(kHeaderTransferMode), "polled");
    request.setHeader(std::string(kHeaderPullInterval), std::to_string(o.pullMs));

    const auto deadline = vplatform::monotonicNow() + wholeSeconds(server.timeout());
    if (deadline <= vplatform::monotonicNow()) return;
    vplatform::Semaphore pause;
    while (true) {
        const auto roundStart = vplatform::monotonicNow();
        // The request is passed as a copy, since the next round sends it again.
        const Sent sent = send(request, o.pullMs, o.pullMs);
        if (!sent.started) {
            lastError_ = exchangeError("Connection failed", operation.guid);
        } else {
            switch (sent.end) {
                case WaitEnd::Early:
                    if (lastError_) break;
                    kevlarState_ = CEXKevlarStateAnswerReceived;
                    // An unreadable answer does not end the polling; parseAnswer has stored the
                    // error and the next round may replace it.
                    if (parseAnswer()) return;
                    break;
                case WaitEnd::LimitReached:
                    lastError_ = exchangeError("Connection timeout", operation.guid);
                    break;
                case WaitEnd::Other:
                    lastError_ = exchangeError("Unknown error", operation.guid);
                    break;
            }
        }
        // Nothing else can signal this local semaphore, so it acts as a sleep. Counting from the
        // start of the round keeps a steady rhythm: a GET that took 2 s of a 5 s interval is
        // followed by a 3 s pause.
        pause.waitUntil(roundStart + wholeSeconds(o.pullMs));
        if (vplatform::monotonicNow() >= deadline) return;
    }
}

// Asks once for the answer to an earlier operation, using only the first server in the list and
// that server's timeout. The reset discards the previous request and response. The answer, if
// readable, is left in response_.
std::optional<vplatform::Error> CEXClient::fetchOperationAnswer(const OptionalText& operationToken) {
    if (serverUrls_.empty()) {
        lastError_ = clientError(kVureDuduXmlErrorConnection, "No servers to contact");
        return lastError_;
    }
    resetClient();
    options_ = currentOptions();
    const Options& o = options_;
    const CEXServerUrl& server = *serverUrls_.front();
    vplatform::HttpRequest request;
    request.method = "GET";
    request.url = operationAddressForServerUrl(server.url().value_or(""), o.path);
    // No document goes with it: the token alone names the operation.
    identityHeaders(request, false, {}, std::nullopt);
    // Set directly because the reset has emptied the request information, and identityHeaders
    // returns before its token step in that case.
    if (operationToken) request.setHeader(std::string(kHeaderOperationToken), *operationToken);
    request.setHeader(std::string(kHeaderTransferMode), "polled");
    request.setHeader(std::string(kHeaderPullInterval), std::to_string(o.pullMs));
    const Sent sent = send(std::move(request), server.timeout(), server.timeout());
    if (!sent.started) {
        lastError_ = plainError("Connection Failed");
    } else if (sent.end == WaitEnd::LimitReached) {
        lastError_ = plainError("Connection timeout");
    } else if (sent.end == WaitEnd::Other) {
        lastError_ = plainError("Unknown error");
    } else if (!lastError_) {
        parseAnswer();
    }
    return lastError_;
}

// Tells the server that the answer arrived and succeeds only if the reply is exactly "OK". The
// reply overwrites responseXml_ and responseHeaders_, while response_ keeps the business answer
// parsed earlier. A different reply returns false without setting lastError_, so the caller
// supplies the error.
bool CEXClient::performPost(const CEXServerUrl& server, const OptionalText& token) {
    const Options& o = options_;
    vplatform::HttpRequest request;
    request.method = "POST";
    request.url = operationAddressForServerUrl(server.url().value_or(""), o.path);
    request.body = vplatform::bytesOf(
        CEXTextEncoding::encodeLossy("OK", CEXXmlEncodingParser::getNativeEncoding(encoding_)));
    identityHeaders(request, true, kHeaderNotificationToken, token);
    // From here until the acknowledgement, the server may not know that its answer was received.
    // This is the state in which an approved authorisation gets the void action.
    kevlarState_ = CEXKevlarStateNotificationSent;
    const Sent sent = send(std::move(request), o.postMs, o.postMs);
    if (!sent.started) {
        lastError_ = plainError("Connection Failed");
        return false;
    }
    switch (sent.end) {
        case WaitEnd::Early:
            if (lastError_ || responseXml_ != "OK") return false;
            kevlarState_ = CEXKevlarStateNotificationAcknowledged;
            return true;
        case WaitEnd::LimitReached:
            lastError_ = plainError("Connection timeout");
            return false;
        case WaitEnd::Other:
            lastError_ = plainError("Unknown error");
            return false;
    }
    return false;
}

// Tries the servers in order until one gives a usable answer. Only a failure of the document
// exchange itself leads to the next server; a failed HEAD, a refusal by beforeLeaving_ or a failed
// notification ends the call at once. Returns nothing on success, otherwise the error also kept in
// lastError_.
std::optional<vplatform::Error> CEXClient::processRequest(const OptionalText& requestXml) {
    if (!requestXml || requestXml->empty()) {
        lastError_ = clientError(kVureDuduXmlErrorRequest, "No request to process");
        return lastError_;
    }
    if (serverUrls_.empty()) {
        lastError_ = clientError(kVureDuduXmlErrorConnection, "No servers to contact");
        return lastError_;
    }
    resetClient();
    // An unreadable document is still sent; what could be read of it stands.
    parseRequestInfo(*requestXml);
    options_ = currentOptions();
    // Evaluated once, after the request information and options are in place, and then applied to
    // every server in the loop.
    const bool kevlar = reliable();

    for (const auto& server : serverUrls_) {
        Operation operation;
        if (kevlar) {
            // Each server starts its own sequence, so the state reached with the previous one must
            // not influence the recovery action reported for this one.
            kevlarState_ = CEXKevlarStateIdle;
            operation = performHead(*server);
            if (!operation.token || !operation.guid || lastError_) {
                lastError_ = exchangeError("Error retrieving headers", operation.guid);
                return lastError_;
            }
        }
        // Called for every server just before the document goes out, and after the HEAD so that
        // the GUID and token can be recorded with it. Outside the reliable sequence both arguments
        // are empty.
        if (beforeLeaving_ && !beforeLeaving_(operation.guid, operation.token)) {
            lastError_ =
                clientError(kVureDuduXmlErrorRequest, "The request could not be noted before it left");
            return lastError_;
        }
        performRequest(*server, *requestXml, operation);
        if (lastError_) {
            vplatform::log(vplatform::LogLevel::Info, kLogTag,
                           "Exchange with " + vplatform::redactedUrl(server->url().value_or("")) +
                               " failed: " + lastError_->localizedDescription);
            continue;
        }
        if (!kevlar) return std::nullopt;
        // The check after the HEAD only requires that both values exist. A token or GUID header
        // with an empty value passes it, and the document is sent, but no notification can follow.
        if (present(operation.token) && present(operation.guid)) {
            if (performPost(*server, operation.token)) return std::nullopt;
            // Built after performPost has moved the state to NotificationSent, so an authorisation
            // answered with Code0 or Code10 carries the void action here.
            lastError_ = exchangeError("Server rejected notification", operation.guid);
            return lastError_;
        }
        lastError_ = exchangeError("Unable to notify server of response", operation.guid);
        return lastError_;
    }
    return lastError_;
}

// ---------------------------------------------------------------- class operations

CEXClient::Options CEXClient::currentOptions() {
    // Returns a copy taken under the lock, so one exchange works with one consistent set of
    // options even if another thread changes the table meanwhile.
    OptionTable& t = optionTable();
    std::lock_guard lock(t.mutex);
    const auto& v = t.values;
    Options o;
    o.reliability = truth(v[std::string(VureDuduXmlConfigOptionsReliablityMode)]);
    o.polled = truth(v[std::string(VureDuduXmlConfigOptionsTransferMode)]);
    o.pullMs = whole(v[std::string(VureDuduXmlConfigOptionsTransferModePullIntervalTimeout)]);
    o.postMs = whole(v[std::string(VureDuduXmlConfigOptionsOperationPostTimeout)]);
    o.headMs = whole(v[std::string(VureDuduXmlConfigOptionsOperationHeadTimeout)]);
    o.path = v[std::string(VureDuduXmlConfigOptionsOperationPath)].get<std::string>();
    return o;
}

// Bit t - 1 of the mask stands for type value t. Type 3 shifts 0x5DBB right by 2, giving 0x176E
// with a low bit of 0, so it is not included; type 4 shifts by 3, giving 0xBB7 with a low bit of
// 1, so it is. Values 3, 7, 10 and 14 are excluded, and the range test keeps the shift between 0
// and 14. Renumbering the request types means recomputing the mask.
bool CEXClient::isKevlarMessageType(CEXRequestType type) {
    constexpr unsigned kMask = 0x5DBB;
    const auto t = static_cast<std::int32_t>(type);
    return t >= 1 && t <= 15 && ((kMask >> (t - 1)) & 1u) != 0;
}

// Maps message type, answer and progress to what the caller should do after a failure. A
// confirming message is retried from any step in the open range, whatever the answer. An
// authorising one is voided only when the notification was sent and the answer was an approval; a
// failure while its request was still under way gives no action, and neither does a null response.
std::string_view CEXClient::kevlarRecoveryActionResponseState(CEXRequestType type,
                                                              const CEXResponse* response,
                                                              std::int32_t state) {
    const bool confirming = type == CEXRequestTypeConf || type == CEXRequestTypePartialConfirm ||
                            type == CEXRequestTypeUpdate || type == CEXRequestTypeVoid;
    const bool authorising =
        type == CEXRequestTypeAuth || type == CEXRequestTypeOffline || type == CEXRequestTypeRefund ||
        type == CEXRequestTypeVoiceReferralNotification || type == CEXRequestTypeDeferredAuth;
    // Relies on the numeric order of the state constants: before the token request nothing has
    // happened yet, and after the acknowledgement nothing is left open.
    if (state < CEXKevlarStateTokenRequested || state > CEXKevlarStateNotificationSent)
        return CEXRecoveryActionNone;
    if (confirming) return CEXRecoveryActionRetry;
    if (!authorising || state != CEXKevlarStateNotificationSent) return CEXRecoveryActionNone;
    // The gateway approved (fully or in part) and may not know the answer arrived: undo it.
    const bool approved = response && (response->resultCode() == CEXResultCodeCode0 ||
                                       response->resultCode() == CEXResultCodeCode10);
    return approved ? CEXRecoveryActionVoid : CEXRecoveryActionNone;
}

std::string CEXClient::operationAddressForServerUrl(std::string_view serverUrl,
                                                    std::string_view operationPath) {
    const auto scheme = serverUrl.find("://");
    if (scheme == std::string_view::npos) return std::string(serverUrl);
    const auto authorityStart = scheme + 3;
    // The search starts behind "://" so that its slashes are not taken for the path. A search that
    // finds nothing returns npos, which min() turns into the end of the text.
    const auto pathStart = std::min(serverUrl.find_first_of("/?#", authorityStart), serverUrl.size());
    const auto pathEnd = std::min(serverUrl.find_first_of("?#", pathStart), serverUrl.size());
    std::string out(serverUrl.substr(0, pathStart));
    out.append(operationPath);
    out.append(serverUrl.substr(pathEnd));
    return out;
}

// The copy is made before the lock is released, so the caller can read it without holding the
// lock.
vplatform::Value CEXClient::configOptions() {
    OptionTable& t = optionTable();
    std::lock_guard lock(t.mutex);
    return t.values;
}

// Only the operation path takes text; every other option takes a number or a boolean. A refused
// value leaves the table as it was. A change takes effect at the next exchange, since a running
// one uses its own copy.
std::optional<vplatform::Error> CEXClient::setConfigOptionValue(std::string_view key,
                                                                const vplatform::Value& value) {
    OptionTable& t = optionTable();
    std::lock_guard lock(t.mutex);
    const auto it = t.values.find(std::string(key));
    if (it == t.values.end()) return clientError(kVureDuduXmlErrorOption, "Unknown Option");
    const bool wantsText = key == VureDuduXmlConfigOptionsOperationPath;
    const bool fits = wantsText ? value.is_string() : (value.is_number() || value.is_boolean());
    if (!fits) return clientError(kVureDuduXmlErrorOption, "Invalid Value");
    *it = value;
    return std::nullopt;
}

std::variant<vplatform::Value, vplatform::Error> CEXClient::getConfigOption(std::string_view key) {
    OptionTable& t = optionTable();
    std::lock_guard lock(t.mutex);
    const auto it = t.values.find(std::string(key));
    if (it == t.values.end()) return clientError(kVureDuduXmlErrorOption, "Unknown Option");
    return *it;
}

// Acts on the shared table, so it affects every client in the process, not just one.
void CEXClient::resetConfigOptionsForTesting() {
    OptionTable& t = optionTable();
    std::lock_guard lock(t.mutex);
    t.values = OptionTable::defaults();
}

}  // namespace vendamo
