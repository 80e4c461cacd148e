/*
 * Walks a device through three form posts whose order matters: openSession() obtains the session
 * key and first challenge, authenticateSessionWithPassword() proves them and may receive a new
 * challenge, and registerSoftware() collects the software key, source key and PIN. Each method
 * only builds its body; run() posts it, splits the reply into fields and stores those that belong
 * to the step. The session key and challenge kept in the object link one step to the next through
 * generateHandshake().
 */
#include "corvanta/uesoap/corvanta_ue_session.h"

#include "corvanta/uesoap/corvanta_security_token.h"
#include "corvanta/uesoap/corvanta_uesoap_service.h"
#include "corvanta/uesoap/corvanta_url_encoding.h"
#include "corvanta/uesoap/pavora_gateway_client.h"
#include "corvanta/uesoap/pavora_gateway_settings.h"
#include "platform/net/http_client.h"

namespace vendamo {

namespace {

constexpr const char* kConnect =
    "Unable to connect to server. Please check your Internet connection and try again.";
constexpr const char* kUnexpected =
    "Unexpected response from server. Please check your Internet connection and try again.";
constexpr const char* kCannotOpen = "Unable to open session. Please try again in a minute.";

// The reason becomes text for the user, so callers pass one of the messages above or the gateway's
// own.
CorvantaException connectionException(std::string reason) {
    return CorvantaException("ConnectionException", std::move(reason));
}

// One reply item: its name and its value, or an undecodable value.
struct Item {
    std::string name;
    std::optional<std::string> value;
};

}  // namespace

std::string CorvantaUeSession::rawurlencode(std::optional<std::string_view> text) {
    return CorvantaUrlEncoding::rawurlencodeIOS7(text);
}

// Absent input gives empty text, whereas a malformed escape gives no value; run() depends on that
// difference.
std::optional<std::string> CorvantaUeSession::rawurldecode(std::optional<std::string_view> text) {
    if (!text) return std::string();
    return CorvantaUrlEncoding::percentDecode(*text, true);
}

// The first call without a host copies the one from the settings into host_, so later changes of
// the setting do not reach this object until setHost() clears it.
std::string CorvantaUeSession::getURL(std::string_view operation) {
    if (!host_) host_ = PavoraGatewaySettings::current().deviceApiHost;
    return "https://" + *host_ + "/interface/deviceapi/" + std::string(operation);
}

// The three parts are joined without separators, and an absent one counts as empty. The result
// changes whenever a reply replaces the challenge.
std::string CorvantaUeSession::generateHandshake() const {
    return CorvantaSecurityToken::md5(sessionkey_.value_or("") + challenge_.value_or("") +
                                      PavoraGatewaySettings::current().deviceApiHandshakeSalt);
}

std::string CorvantaUeSession::postToURLData(const std::string& url, const std::string& body) const {
    vplatform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.timeout = kTimeout;
    request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    request.body = vplatform::bytesOf(body);
    return CorvantaUesoapService::replyTextOrThrow(pavoraGatewayClient()->exchange(request));
}

// Without a software key the field is still sent, with an empty value.
void CorvantaUeSession::openSession(const std::optional<std::string>& softwareKey) {
    run(Step::Open, "startsession", "softwarekey=" + rawurlencode(softwareKey.value_or("")));
}

void CorvantaUeSession::authenticateSessionWithPassword(const std::string& user,
                                                        const std::string& password) {
    run(Step::Authenticate, "authenticate",
        "sessionkey=" + rawurlencode(sessionkey_.value_or("")) +
            "&handshake=" + rawurlencode(generateHandshake()) + "&username=" + rawurlencode(user) +
            "&password=" + rawurlencode(password));
}

void CorvantaUeSession::registerSoftware(const std::string& softwareName) {
    run(Step::Register, "registersoftware",
        "sessionkey=" + rawurlencode(sessionkey_.value_or("")) + "&handshake=" +
            rawurlencode(generateHandshake()) + "&softwarename=" + rawurlencode(softwareName));
}

// Starting from empty text rather than no value makes a reply without a "response" field fail the
// "A" test at the end.
void CorvantaUeSession::run(Step step, const std::string& operation, const std::string& body) {
    std::optional<std::string> response = std::string();
    std::string message;
    try {
        const std::string reply = postToURLData(getURL(operation), body);
        std::size_t start = 0;
        // The "<=" lets an empty reply, or one ending in "&", produce an empty item, which has no
        // "=" and so counts as a failed connection.
        while (start <= reply.size()) {
            const auto amp = reply.find('&', start);
            const std::string item =
                reply.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
            const auto eq = item.find('=');
            if (eq == std::string::npos) throw connectionException(kConnect);
            const std::string name = item.substr(0, eq);
            const std::string rest = item.substr(eq + 1);
            // The value ends at a second "=": "message=a=b" yields "a". The cut comes before
            // decoding, so an escaped "=" inside a value survives.
            const auto value = rawurldecode(rest.substr(0, rest.find('=')));
            if (name == "response") {
                response = value;
            } else if (name == "message") {
                message = value.value_or("");
            } else if (step == Step::Open && name == "sessionkey") {
                // Fields are stored as they are read, before the outcome is known, so a refused
                // step may already have replaced them.
                sessionkey_ = value;
            } else if (step != Step::Register && name == "challenge") {
                challenge_ = value;
            } else if (step == Step::Register && name == "softwarekey") {
                swkey_ = value;
            } else if (step == Step::Register && name == "sourcekey") {
                sourcekey_ = value;
            } else if (step == Step::Register && name == "sourcepin") {
                sourcepin_ = value;
            }
            if (amp == std::string::npos) break;
            start = amp + 1;
        }
    } catch (const std::exception&) {
        // Transport errors and malformed items, including the exception thrown in the loop, all
        // end in this one message.
        throw connectionException(kConnect);
    }
    // No value here means that the response field could not be decoded; it must be tested before
    // the dereferences below.
    if (!response) throw connectionException(kUnexpected);
    if (*response == "E") throw connectionException(message.empty() ? kUnexpected : message);
    if (*response != "A") throw connectionException(kUnexpected);
    // Later handshakes need both values, so an accepted reply is not enough for this step.
    if (step == Step::Open && (!sessionkey_ || !challenge_)) throw connectionException(kCannotOpen);
}

}  // namespace vendamo
