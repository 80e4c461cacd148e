/*
 * Plays a SOAP service whose single endpoint takes a method name and name/value arguments, and
 * answers from scripted tables. Each request goes through answer, which parses the body, records
 * the call, and then checks credentials, well-formedness, scripted errors and the session, in that
 * order. A client has to call LogOn first and send back the cookie it gets before query methods
 * return results. The tables, the live sessions and the call record are shared between the
 * server's handler and the test, so mutex_ guards them.
 */
#include "sim/tms/transaction_history_emulator.h"

#include <algorithm>

#include "platform/core/base64.h"
#include "platform/xml/xml_event_parser.h"

namespace sim {

namespace {

// Quotes stay as they are because the output is used as element text, not inside attributes.
std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

Reply soap(const std::string& inner) {
    return Reply{200,
                 {{"Content-Type", "text/xml; charset=utf-8"}},
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
                 "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
                 "<CallNameValueResponse>" +
                     inner + "</CallNameValueResponse></soap:Body></soap:Envelope>",
                 {}};
}

Reply result(const std::string& text) {
    return soap("<CallNameValueResult>" + xmlEscaped(text) + "</CallNameValueResult>");
}
Reply errorCode(const std::string& code) {
    return soap("<Error><Code>" + xmlEscaped(code) + "</Code></Error>");
}

// Finds the session among other cookies: in "a=1; SoapSessionId=s1; b=2" the key starts at 5 and
// is 14 long, the next semicolon is at 21, so 21 - 5 - 14 = 2 characters, "s1", are taken. Without
// a semicolon the value runs to the end of the header.
std::optional<std::string> sessionOf(const RecordedRequest& request) {
    const auto cookie = request.header("Cookie");
    if (!cookie) return std::nullopt;
    const std::string key = "SoapSessionId=";
    const auto at = cookie->find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto end = cookie->find(';', at);
    return cookie->substr(at + key.size(),
                          end == std::string::npos ? std::string::npos : end - at - key.size());
}

}  // namespace

TransactionHistoryEmulator::TransactionHistoryEmulator(std::string soapUser, std::string soapPassword,
                                                       std::string webmisUser, std::string webmisPassword)
    : authorization_("Basic " + vplatform::base64Encode(soapUser + ":" + soapPassword)),
      webmisUser_(std::move(webmisUser)),
      webmisPassword_(std::move(webmisPassword)) {
    server_.setHandler("POST", "/SOAP.asmx", [this](const RecordedRequest& r) { return answer(r); });
}

Reply TransactionHistoryEmulator::answer(const RecordedRequest& request) {
    Call call;
    std::vector<std::string> path;
    std::string text;
    vplatform::XmlCallbacks handler;
    handler.onStart = [&](std::string_view name, const vplatform::XmlAttributes&) {
        path.emplace_back(name);
        // Clearing at each start and end tag leaves only the text of the innermost element, so
        // indentation between tags never reaches a value. An empty item still adds an empty
        // argument, which keeps names and values paired.
        text.clear();
    };
    handler.onCharacters = [&](std::string_view t) { text.append(t); };
    handler.onEnd = [&](std::string_view name) {
        if (name == "methodName") call.method = text;
        // The innermost items are the name and value of one argument pair.
        if (name == "item" && path.size() >= 2 && path[path.size() - 2] == "item")
            call.arguments.push_back(text);
        path.pop_back();
        text.clear();
    };
    // The parser returns an error when it fails, so an empty result means the body was well
    // formed.
    const bool wellFormed = !vplatform::XmlEventParser::parse(request.body, handler);
    call.sessionCookie = sessionOf(request);
    call.authorised = request.header("Authorization") == authorization_;

    std::lock_guard lock(mutex_);
    // Recorded before any check, so refused and malformed calls show up in calls() too.
    calls_.push_back(call);
    if (!call.authorised) return Reply::text(401, "Unauthorized");
    if (!wellFormed) return Reply::text(400, "Bad Request");
    // Scripted errors come before the LogOn and session handling, so LogOn can be made to fail
    // even with the right credentials.
    if (const auto code = errorCodes_.find(call.method); code != errorCodes_.end())
        return errorCode(code->second);
    const bool inSession =
        call.sessionCookie && std::ranges::find(liveSessions_, *call.sessionCookie) != liveSessions_.end();
    if (call.method == "LogOn") {
        // The size is tested first because the indexes rely on it. The email pair must precede the
        // password pair.
        const bool known = call.arguments.size() == 4 && call.arguments[0] == "EmailAddress" &&
                           call.arguments[1] == webmisUser_ && call.arguments[2] == "Password" &&
                           call.arguments[3] == webmisPassword_;
        if (!known) return errorCode("LogOnDenied");
        // The counter is not reset by expireSessions, so an expired "s1" is followed by "s2" and
        // the old cookie stays invalid.
        const std::string session = "s" + std::to_string(nextSession_++);
        liveSessions_.push_back(session);
        Reply reply = result("true");
        reply.headers.emplace_back("Set-Cookie", "SoapSessionId=" + session + "; Path=/; Secure; HttpOnly");
        return reply;
    }
    if (call.method == "IsLoggedOn") return result(inSession ? "true" : "false");
    if (!inSession) return errorCode("NotLoggedOn");
    const auto scripted = results_.find(call.method);
    // With nothing scripted the response has no result element at all, unlike a scripted empty
    // text, which gives an empty element.
    if (scripted == results_.end()) return soap("");
    return result(scripted->second);
}

// Has no effect for LogOn and IsLoggedOn, which are answered before results_ is consulted.
void TransactionHistoryEmulator::setResult(const std::string& method, std::string resultText) {
    std::lock_guard lock(mutex_);
    results_[method] = std::move(resultText);
}

void TransactionHistoryEmulator::setErrorCode(const std::string& method, std::string code) {
    std::lock_guard lock(mutex_);
    errorCodes_[method] = std::move(code);
}

void TransactionHistoryEmulator::expireSessions() {
    std::lock_guard lock(mutex_);
    liveSessions_.clear();
}

std::vector<TransactionHistoryEmulator::Call> TransactionHistoryEmulator::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> TransactionHistoryEmulator::methods() const {
    std::vector<std::string> out;
    // Goes through calls(), which takes the lock and returns a copy; locking here as well would
    // deadlock, as the mutex is not recursive.
    for (const auto& c : calls()) out.push_back(c.method);
    return out;
}

void TransactionHistoryEmulator::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

}  // namespace sim
