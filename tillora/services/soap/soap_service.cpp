/*
 * Fetches a merchant's transaction history over SOAP in two layers. The front,
 * SOAPTransactionHistory, is a shared instance that checks arguments on the caller's thread,
 * converts dates on the global queue and passes the query to SOAPService. The client runs each
 * query on its serial queue: it makes sure of the session, sends, parses, then answers the
 * delegate on the global queue. The session time and the two values parsed from the last reply are
 * used without a lock, so they must be touched on that serial queue alone.
 */
#include "tillora/services/soap/soap_service.h"

#include "platform/core/base64.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "platform/xml/xml_event_parser.h"
#include "tillora/codec/cc_base64.h"
#include "tillora/codec/utf8_text.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/services/soap/soap_messages.h"
#include "tillora/services/soap/soap_parser.h"
#include "tillora/services/soap/soap_utils.h"
#include "tillora/services/tms/terminal_management_clients.h"
#include "tillora/services/tms/terminal_management_settings.h"
#include "tillora/services/tms/tms_manager.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {

namespace {

constexpr std::string_view kSessionCookie = "SoapSessionId";

[[noreturn]] void raise(std::string_view name, std::string reason) {
    throw TilloraException(std::string(name), std::move(reason));
}

template <typename Result>
using Answer = std::function<void(std::optional<Result>, SOAPService::Error)>;

// Answers go out on the concurrent queue, so the client's queue never waits for the app.
template <typename Result>
void deliver(const Answer<Result>& answer, std::optional<Result> result, SOAPService::Error error) {
    vplatform::GlobalQueue::shared()->post(
        [answer, result = std::move(result), error = std::move(error)]() mutable {
            answer(std::move(result), std::move(error));
        });
}

}  // namespace

// --- client ---

SOAPService::SOAPService(std::string serviceURL, std::string soapUsername, std::string soapPassword,
                         std::string webmisUsername, std::string webmisPassword)
    : soapQueue_(std::make_shared<vplatform::SerialQueue>("tillora.soap-service")),
      serviceURL_(std::move(serviceURL)),
      soapUsername_(std::move(soapUsername)),
      soapPassword_(std::move(soapPassword)),
      webmisUsername_(std::move(webmisUsername)),
      webmisPassword_(std::move(webmisPassword)) {}

SOAPService::~SOAPService() = default;

// Needs lastActivity_ to be set; both callers test that first. The difference is taken without its
// sign, so a clock set back by an hour counts as an hour of age and not as a fresh session.
long SOAPService::sessionAgeMinutes() const {
    const auto age = vplatform::wallClockNow() - *lastActivity_;
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::minutes>(age < age.zero() ? -age : age).count());
}

// Minutes are cut to whole ones: at 15 min 59 s the age is 15 and the session still counts, from
// 16 min it has expired. By the same rounding the service is asked about the session from 14 min
// on.
bool SOAPService::isSessionExpired() const { return !lastActivity_ || sessionAgeMinutes() > 15; }
bool SOAPService::shouldCheckWhetherToLogOn() const { return !lastActivity_ || sessionAgeMinutes() > 13; }

bool SOAPService::login(Error* error) {
    // A new logon sets lastActivity_, so the next test passes at once without asking the service.
    if (isSessionExpired() && !carryOutLogin(error)) return false;
    if (!shouldCheckWhetherToLogOn()) return true;
    // A separate error tells a failed call, which ends the login, from a plain no, which leaves it
    // empty and leads to a new logon.
    Error failure;
    if (carryOutIsLoggedOn(&failure)) return true;
    if (failure) return vplatform::setError(error, *failure), false;
    // The service no longer knows the session: log on again rather than send a query it refuses.
    return carryOutLogin(error);
}

bool SOAPService::carryOutLogin(Error* error) {
    const auto reply = carryOutRequestError(
        SOAPMessages::getLogonMessageWithWebmisUsernameAndWebmisPassword(webmisUsername_, webmisPassword_),
        error);
    if (!reply) return false;
    parseXML(*reply);
    if (soapErrorCodeValue_)
        return vplatform::setError(error, SOAPUtils::getSOAPError(*soapErrorCodeValue_)), false;
    lastActivity_ = vplatform::wallClockNow();
    return true;
}

bool SOAPService::carryOutIsLoggedOn(Error* error) {
    const auto reply = carryOutRequestError(SOAPMessages::getIsLoggedOnMessage(), error);
    if (!reply) return false;
    parseXML(*reply);
    if (soapErrorCodeValue_)
        return vplatform::setError(error, SOAPUtils::getSOAPError(*soapErrorCodeValue_)), false;
    lastActivity_ = vplatform::wallClockNow();
    // False without an error means the service answered that it is not logged on; login relies on
    // that difference.
    return SOAPUtils::boolFromString(soapResponseValue_);
}

// Sends one request and returns the body, or nothing with the error set. It does not look for
// error codes in the body: callers must run parseXML and then test soapErrorCodeValue_.
std::optional<std::string> SOAPService::carryOutRequestError(const std::string& envelope, Error* error) {
    vplatform::HttpRequest request;
    request.method = "POST";
    request.url = serviceURL_;
    request.body = vplatform::bytesOf(envelope);
    request.timeout = TerminalManagementSettings::current().requestTimeout;
    request.setHeader("Content-Type", "text/xml; charset=utf-8");
    request.setHeader(
        "Authorization",
        "Basic " + CCBase64::base64EncodeString(soapUsername_ + ":" + soapPassword_).value_or(""));
    const auto result = transactionHistoryHttpClient()->exchange(request);
    if (!result.ok())
        return vplatform::setError(error, SOAPUtils::getConnectionErrorFromUrlError(*result.error)),
               std::nullopt;
    // Any other status, other 2xx ones included, is an error and the body is left unread.
    if (result.response->status != 200)
        return vplatform::setError(error, tilloraError(kTmsErrorHttpStatus)), std::nullopt;
    auto text = result.response->text();
    // A body that is not text has no readable result: reported, not read as an empty reply.
    if (!isUtf8(text)) return vplatform::setError(error, tilloraError(kSoapErrorNoResult)), std::nullopt;
    return text;
}

void SOAPService::parseXML(const std::string& reply) {
    // Cleared first so that a code or result from the previous reply cannot pass for one of this
    // reply.
    soapResponseValue_.reset();
    soapErrorCodeValue_.reset();
    // Text can arrive in pieces and is gathered here. Each start tag empties it, so at an end tag
    // it holds what came since the latest start.
    std::string current;
    vplatform::XmlCallbacks handler;
    handler.onStart = [&](std::string_view, const vplatform::XmlAttributes&) { current.clear(); };
    handler.onCharacters = [&](std::string_view text) { current.append(text); };
    handler.onEnd = [&](std::string_view name) {
        if (name == "CallNameValueResult") soapResponseValue_ = current;
        if (name == "Code") soapErrorCodeValue_ = current;
    };
    // A reply that is not well formed keeps what was read before the fault.
    vplatform::XmlEventParser::parse(reply, handler);
}

// Runs on the serial queue and holds it until the reply is read. Each way out delivers once, with
// either a result or an error. The order matters: the session is settled before the query is sent,
// and the error code is tested before the result is parsed.
template <typename Result>
void SOAPService::runQuery(const std::string& message,
                           std::optional<Result> (*parser)(const std::optional<std::string>&),
                           std::function<void(std::optional<Result>, Error)> answer) {
    Error error;
    // An error is supplied if login gave none, so the app is not left with neither result nor
    // error.
    if (!login(&error))
        return deliver<Result>(answer, std::nullopt, error ? error : tilloraError(kSoapErrorNoResult));
    const auto reply = carryOutRequestError(message, &error);
    if (!reply) return deliver<Result>(answer, std::nullopt, error);
    parseXML(*reply);
    if (soapErrorCodeValue_)
        return deliver<Result>(answer, std::nullopt, SOAPUtils::getSOAPError(*soapErrorCodeValue_));
    // A reply without a code shows that the session is alive, even if the parser then cannot read
    // the result.
    lastActivity_ = vplatform::wallClockNow();
    auto result = parser(soapResponseValue_);
    if (!result) return deliver<Result>(answer, std::nullopt, tilloraError(kSoapErrorNoResult));
    deliver<Result>(answer, std::move(result), std::nullopt);
}

void SOAPService::getTransactionsFromDateToDateDelegate(
    std::string from, std::string to, std::shared_ptr<TransactionHistoryDelegate> delegate) {
    // The task holds the service and the delegate, so both live until the query is done, even if
    // the front is disposed of meanwhile. shared_from_this needs the service to be owned by a
    // shared_ptr, as the front's constructor makes it. The delegate is called without a test and
    // must not be null.
    soapQueue_->post([self = shared_from_this(), from = std::move(from), to = std::move(to), delegate] {
        self->runQuery<std::vector<SOAPTransaction>>(
            SOAPMessages::getGetTransactionsMessageWithFromDateToDate(from, to),
            &SOAPParser::transactionsFromSoapResponse, [delegate](auto result, Error error) {
                delegate->retrievedTransactionsError(std::move(result), std::move(error));
            });
    });
}

void SOAPService::getTransactionsStatisticsFromDateToDateDelegate(
    std::string from, std::string to, std::shared_ptr<TransactionHistoryDelegate> delegate) {
    // Takes its turn on the same serial queue, so it waits for a running query and can reuse the
    // session that one opened.
    soapQueue_->post([self = shared_from_this(), from = std::move(from), to = std::move(to), delegate] {
        self->runQuery<std::vector<SOAPTransactionStatistics>>(
            SOAPMessages::getGetTransactionStatisticsMessageWithFromDateToDate(from, to),
            &SOAPParser::transactionStatisticsFromSoapResponse, [delegate](auto result, Error error) {
                delegate->retrievedTransactionStatisticsError(std::move(result), std::move(error));
            });
    });
}

void SOAPService::getTransactionTransactionDateWithGuidDelegate(
    std::string date, std::string guid, std::shared_ptr<TransactionHistoryDelegate> delegate) {
    soapQueue_->post([self = shared_from_this(), date = std::move(date), guid = std::move(guid), delegate] {
        // The parser yields one record rather than a list, so a reply with too few fields reaches
        // the delegate as an error without a record.
        self->runQuery<SOAPExtendedTransaction>(
            SOAPMessages::getGetTransactionMessageWithDateGuid(date, guid),
            &SOAPParser::transactionFromSoapResponse, [delegate](auto result, Error error) {
                delegate->retrievedTransactionError(std::move(result), std::move(error));
            });
    });
}

// --- front ---

namespace {

std::mutex& frontMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<SOAPTransactionHistory>& frontSlot() {
    // Never destroyed: library threads may use it while the process exits.
    static auto* const instance = new std::shared_ptr<SOAPTransactionHistory>;
    return *instance;
}

}  // namespace

std::shared_ptr<SOAPTransactionHistory> SOAPTransactionHistory::sharedInstance() {
    std::lock_guard lock(frontMutex());
    // Built under the lock, so threads that come together share one instance. If the constructor
    // raises, the slot stays empty and the next call tries again.
    if (!frontSlot()) frontSlot() = std::make_shared<SOAPTransactionHistory>();
    return frontSlot();
}

void SOAPTransactionHistory::dispose() {
    std::lock_guard lock(frontMutex());
    if (!frontSlot()) return;
    // Queries already posted hold the service themselves and still run. The next instance has a
    // new client, which starts with a logon.
    frontSlot().reset();
    vplatform::HttpCookieStore::shared()->deleteCookiesNamed(kSessionCookie);
}

SOAPTransactionHistory::SOAPTransactionHistory() {
    const auto p = TilloraPropertiesImpl::init();
    if (!p->isTransactionHistorySupported())
        raise("NSInternalInconsistencyException", "Transaction history not supported");
    if (!p->isTransactionHistorySetUp())
        raise("NSInternalInconsistencyException", "WebMIS Username or/and Password not set");
    // Mode, address and credentials are read once here, so later changes take effect in an
    // instance made after dispose. The address and the WebMIS pair follow the mode; the SOAP pair
    // is the same for both.
    const auto settings = TerminalManagementSettings::current();
    const bool live = p->liveMode();
    soapService_ = std::make_shared<SOAPService>(
        live ? settings.liveHistoryUrl : settings.testHistoryUrl, p->soapUsername().value_or(""),
        p->soapPassword().value_or(""),
        (live ? p->liveWebMISUsername() : p->testWebMISUsername()).value_or(""),
        (live ? p->liveWebMISPassword() : p->testWebMISPassword()).value_or(""));
}

void SOAPTransactionHistory::getTransactionsFromDateToDateDelegate(
    const std::optional<std::string>& from, const std::optional<std::string>& to,
    std::shared_ptr<TransactionHistoryDelegate> delegate) {
    // Done on the caller's thread, so a bad date raises to the caller and not inside a queue task.
    // The dereferences in the capture rely on it.
    SOAPUtils::checkDatesFromDateToDate(from, to);
    // Tasks on a concurrent queue may overtake each other, so two requests made in a row can reach
    // the serial queue in either order.
    vplatform::GlobalQueue::shared()->post([service = soapService_, from = *from, to = *to, delegate] {
        service->getTransactionsFromDateToDateDelegate(SOAPUtils::soapStringFromSdkString(from),
                                                       SOAPUtils::soapStringFromSdkString(to), delegate);
    });
}

void SOAPTransactionHistory::getTransactionsStatisticsFromDateToDateDelegate(
    const std::optional<std::string>& from, const std::optional<std::string>& to,
    std::shared_ptr<TransactionHistoryDelegate> delegate) {
    SOAPUtils::checkDatesFromDateToDate(from, to);
    // Captures the service and not this, so the front may be gone before the task runs.
    vplatform::GlobalQueue::shared()->post([service = soapService_, from = *from, to = *to, delegate] {
        service->getTransactionsStatisticsFromDateToDateDelegate(
            SOAPUtils::soapStringFromSdkString(from), SOAPUtils::soapStringFromSdkString(to), delegate);
    });
}

void SOAPTransactionHistory::getTransactionTransactionDateWithGuidDelegate(
    const std::optional<std::string>& transactionDate, const std::optional<std::string>& guid,
    std::shared_ptr<TransactionHistoryDelegate> delegate) {
    if (!transactionDate) raise(NSInvalidArgumentException, "transactionDate should not be null");
    // Called for its check alone, as the date it returns is dropped. The guid is tested for
    // presence, not for form.
    SOAPUtils::dateFromSDKDateString(*transactionDate);
    if (!guid) raise(NSInvalidArgumentException, "guid should not be null");
    vplatform::GlobalQueue::shared()->post(
        [service = soapService_, date = *transactionDate, guid = *guid, delegate] {
            service->getTransactionTransactionDateWithGuidDelegate(SOAPUtils::soapStringFromSdkString(date),
                                                                   guid, delegate);
        });
}

}  // namespace vendamo
