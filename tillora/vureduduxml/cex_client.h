#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/net/http_message.h"
#include "platform/xml/xml_event_parser.h"
#include "tillora/config/optional_text.h"
#include "tillora/vureduduxml/cex_code_tables.h"
#include "tillora/vureduduxml/cex_records.h"
#include "tillora/vureduduxml/cex_request.h"
#include "tillora/vureduduxml/cex_response.h"
#include "tillora/vureduduxml/cex_server_url.h"
#include "tillora/vureduduxml/vure_dudu_xml_errors.h"

namespace vendamo {

// Keys of the client's process-wide options.
inline constexpr std::string_view VureDuduXmlConfigOptionsReliablityMode = "reliability.mode";
inline constexpr std::string_view VureDuduXmlConfigOptionsTransferMode = "transfer.mode";
inline constexpr std::string_view VureDuduXmlConfigOptionsTransferModePullIntervalTimeout =
    "transfer.mode.pull.interval.timeout";
inline constexpr std::string_view VureDuduXmlConfigOptionsOperationPostTimeout = "operation.post.timeout";
inline constexpr std::string_view VureDuduXmlConfigOptionsOperationHeadTimeout = "operation.head.timeout";
inline constexpr std::string_view VureDuduXmlConfigOptionsOperationPath = "operation.path";

// Reliability-mode states of an exchange.
enum CEXKevlarState : std::int32_t {
    CEXKevlarStateIdle = 0,
    CEXKevlarStateTokenRequested = 1,
    CEXKevlarStateTokenAnswerRead = 2,
    CEXKevlarStateRequestSent = 3,
    CEXKevlarStateAnswerReceived = 4,
    CEXKevlarStateNotificationSent = 5,
    CEXKevlarStateNotificationAcknowledged = 6,
};

// Told by CEXClientRequestXmlParser what the document names.
class CEXClientRequestXmlParserDelegate {
  public:
    virtual ~CEXClientRequestXmlParserDelegate() = default;
    virtual void parserFinishedParsingTerminalIDVureDuduReferenceRequestType(
        bool success, const OptionalText& terminalID, const OptionalText& vureDuduReference,
        CEXRequestType requestType) = 0;
};

// Reads the terminal ID, the gateway reference and the message type out of a ready request document.
// Tags are matched by name at any depth; the last piece of character data before an end tag is its
// value. A message type the code table does not know ends the read as a failure.
class CEXClientRequestXmlParser : private vplatform::XmlEventHandler {
  public:
    CEXClientRequestXmlParser(std::string requestXml, CEXXmlEncoding encoding);
    static std::unique_ptr<CEXClientRequestXmlParser> initWithRequestXmlEncoding(std::string requestXml,
                                                                                 CEXXmlEncoding encoding) {
        return std::make_unique<CEXClientRequestXmlParser>(std::move(requestXml), encoding);
    }

    // Not owned: the delegate must outlive the parse.
    void setDelegate(CEXClientRequestXmlParserDelegate* delegate) { delegate_ = delegate; }
    void parse();
    const std::optional<vplatform::Error>& parsingErrors() const { return parsingErrors_; }

    const OptionalText& terminalID() const { return terminalID_; }
    const OptionalText& vureDuduReference() const { return vureDuduReference_; }
    CEXRequestType requestType() const { return requestType_; }
    const std::string& requestXml() const { return requestXml_; }
    CEXXmlEncoding encoding() const { return encoding_; }

  private:
    void startElement(std::string_view name, const vplatform::XmlAttributes& attributes) override;
    void characters(std::string_view text) override;
    void endElement(std::string_view name) override;

    std::string requestXml_;
    CEXXmlEncoding encoding_;
    CEXClientRequestXmlParserDelegate* delegate_ = nullptr;
    OptionalText terminalID_;
    OptionalText vureDuduReference_;
    CEXRequestType requestType_ = CEXRequestTypeUnset;
    std::string characters_;                       // character data since the last tag
    vplatform::XmlEventParser* parser_ = nullptr;  // set while parse() runs
    std::optional<vplatform::Error> parsingErrors_;
};

// Sends one request document to the gateway over HTTPS on the calling thread and keeps the parsed
// answer. Servers are tried in order until one answers. In reliability mode (process-wide option) the
// reliability request types are sent with an operation token asked for first (HEAD on the operation
// address) and acknowledged afterwards (POST "OK" there); in polled transfer mode an answer that does
// not come in time is fetched from the operation address. Every failure is an error, never raised;
// in reliability mode it carries the recovery action the caller must take.
//
// A client is used by one thread at a time. Request documents carry card data: the client never logs
// them.
class CEXClient : private CEXClientRequestXmlParserDelegate {
  public:
    CEXClient();

    CEXXmlEncoding encoding() const { return encoding_; }
    void setEncoding(CEXXmlEncoding encoding) { encoding_ = encoding; }
    const std::shared_ptr<CEXRequest>& request() const { return request_; }
    void setRequest(std::shared_ptr<CEXRequest> request) { request_ = std::move(request); }
    const std::shared_ptr<CEXResponse>& response() const { return response_; }
    const std::vector<std::shared_ptr<CEXServerUrl>>& serverUrls() const { return serverUrls_; }
    const vplatform::HttpHeaders& responseHeaders() const { return responseHeaders_; }
    bool usingClientRequestObject() const { return usingClientRequestObject_; }
    bool parsingSuccessful() const { return parsingSuccessful_; }

    // Called just before the request document leaves for a server, with the operation's GUID and token in
    // reliability mode (none otherwise); false keeps it from leaving, and the exchange fails with
    // "The request could not be noted before it left" (no recovery action: nothing left).
    using BeforeLeaving =
        std::function<bool(const OptionalText& operationGuid, const OptionalText& operationToken)>;
    void setBeforeLeaving(BeforeLeaving hook) { beforeLeaving_ = std::move(hook); }

    void addServerUrl(std::shared_ptr<CEXServerUrl> server);
    // Raises as CEXServerUrl does for a time-out below 30000 ms.
    void addServerUrl(OptionalText url, std::int64_t timeoutMs);

    // Validates and writes `request`, then runs the exchange with that document.
    std::optional<vplatform::Error> processRequest();
    // Runs the exchange with a ready document; nothing on success, with `response` set.
    std::optional<vplatform::Error> processRequest(const OptionalText& requestXml);
    // One fetch of a reliability operation's answer by its token, from the first server's operation
    // address, as polled transfer mode fetches it: nothing, with `response` set, when the gateway holds
    // one; otherwise the error (an answer other than 200 carries its status under
    // VureDuduXmlErrorKeyStatusCode, 202 while the gateway holds no answer).
    std::optional<vplatform::Error> fetchOperationAnswer(const OptionalText& operationToken);
    // The request as a document: code 1 "Request validation error" (or the validation's own code when
    // it is not -1) and code 1 "No request to process" through the out-parameter, else the text.
    OptionalText requestAsString(std::optional<vplatform::Error>* error);
    void resetClient();
    std::optional<vplatform::Error> parseRequestInfo(const std::string& requestXml);
    void replaceLastErrorWithDomainCodeUserInfo(std::string domain, long code, vplatform::Value userInfo);

    std::int32_t getKevlarState() const { return kevlarState_; }
    const std::optional<CEXRequestInfo>& getRequestInfo() const { return requestInfo_; }
    const std::optional<vplatform::Error>& lastError() const { return lastError_; }

    // "Content-Type" of a request in the given encoding; absent for no encoding.
    static std::optional<std::string> contentTypeFor(CEXXmlEncoding encoding);

    // --- class operations ---
    static bool isKevlarMessageType(CEXRequestType type);
    static std::string_view kevlarRecoveryActionResponseState(CEXRequestType type,
                                                              const CEXResponse* response,
                                                              std::int32_t state);
    // The operation address of a server: its URL with the path alone replaced by the option's path
    // (an empty path included); scheme, user, host, port, query and fragment stay. A text that is not
    // an absolute URL stays as it is.
    static std::string operationAddressForServerUrl(std::string_view serverUrl,
                                                    std::string_view operationPath);

    // The option table as an object of key to value.
    static vplatform::Value configOptions();
    // Nothing when stored; code 3 "Unknown Option" or "Invalid Value" otherwise (the table unchanged).
    static std::optional<vplatform::Error> setConfigOptionValue(std::string_view key,
                                                                const vplatform::Value& value);
    static std::variant<vplatform::Value, vplatform::Error> getConfigOption(std::string_view key);
    static void resetConfigOptionsForTesting();

  private:
    enum class WaitEnd { Early, LimitReached, Other };
    struct Sent {
        WaitEnd end = WaitEnd::Other;
        bool started = true;
    };
    struct Operation {
        OptionalText token;
        OptionalText guid;
    };
    // The process-wide options as one exchange read them at its start.
    struct Options {
        bool reliability = false;
        bool polled = false;
        std::int64_t pullMs = 5000;
        std::int64_t postMs = 10000;
        std::int64_t headMs = 10000;
        std::string path = "/operation.cex";
    };

    static Options currentOptions();
    void parserFinishedParsingTerminalIDVureDuduReferenceRequestType(bool success,
                                                                     const OptionalText& terminalID,
                                                                     const OptionalText& vureDuduReference,
                                                                     CEXRequestType requestType) override;

    // One HTTP request bounded by `waitLimitMs` (the request's own time-out is `requestTimeoutMs`);
    // the answer's events update the last error, headers and collected text as the connection
    // events of the protocol do.
    Sent send(vplatform::HttpRequest request, std::int64_t requestTimeoutMs, std::int64_t waitLimitMs);
    void identityHeaders(vplatform::HttpRequest& request, bool withToken, std::string_view tokenHeader,
                         const OptionalText& token) const;
    void performRequest(const CEXServerUrl& server, const std::string& document, const Operation& operation);
    bool parseAnswer();
    void poll(const CEXServerUrl& server, const Operation& operation);
    Operation performHead(const CEXServerUrl& server);
    bool performPost(const CEXServerUrl& server, const OptionalText& token);
    vplatform::Error exchangeError(std::string_view message, const OptionalText& guid) const;
    vplatform::Error plainError(std::string_view message) const;
    CEXRequestType requestType() const;
    bool reliable() const;

    CEXXmlEncoding encoding_ = CEXXmlEncodingUtf8;
    std::shared_ptr<CEXRequest> request_;
    std::shared_ptr<CEXResponse> response_;
    std::vector<std::shared_ptr<CEXServerUrl>> serverUrls_;
    std::int32_t kevlarState_ = CEXKevlarStateIdle;
    vplatform::HttpHeaders responseHeaders_;
    bool usingClientRequestObject_ = false;
    std::optional<CEXRequestInfo> requestInfo_;
    bool parsingSuccessful_ = false;
    std::optional<vplatform::Error> lastError_;
    std::string responseXml_;
    Options options_;
    BeforeLeaving beforeLeaving_;
};

}  // namespace vendamo
