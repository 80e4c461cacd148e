/*
 * Answers payment requests from memory over an HTTPS server, so that a client can be run against
 * it and its requests looked at afterwards. The server picks a handler by method and path; the
 * handler takes mutex_, checks the caller's digest where the step calls for one, and builds the
 * reply from the state kept here. The setters and the record getters take the same mutex, so a
 * test can script and inspect the gateway while it runs. Order matters: what earlier sales,
 * refunds and releases left behind decides a later refund, and a device session must be started
 * before a handshake can match.
 */
#include "sim/pavora/pavora_gateway.h"

#include "platform/core/base64.h"
#include "platform/crypto/crypto.h"
#include "platform/xml/xml_event_parser.h"

namespace sim {

namespace {

constexpr const char* kSoapPath = "/soap/gate/B3D91F2C";
constexpr const char* kCertifications = "/api/Q7VX2ZRN/certifications";

// Callers choose the case because digests are compared as plain text, where "AF" and "af" differ.
// The high half of a byte comes first, so 0x0A gives "0A" in upper case.
std::string hexOf(const vplatform::Bytes& bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// The -1 for anything but a hex digit lets percentDecode tell an escape from a plain percent sign.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(std::string_view s, bool plusIsBlank) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape counts when both of its digits are present, the second at index i + 2. "%41"
        // gives "A", while "%zz" or a "%4" at the end of the text is kept as it stands.
        if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
            // Skips the two digits; the loop's own step then passes the percent sign.
            i += 2;
        } else if (s[i] == '+' && plusIsBlank) {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// A form value as the gateway writes it: everything but letters and digits escaped.
std::string formValue(std::string_view s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (const char c : s) {
        // Where char is signed, a byte from 0x80 up would shift to a negative index into digits.
        // Through the unsigned value, byte 0xC3 becomes "%C3"; "12.50" becomes "12%2E50".
        const auto u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z')) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(digits[u >> 4]);
            out.push_back(digits[u & 15]);
        }
    }
    return out;
}

std::string formReply(const PavoraFields& fields) {
    std::string out;
    // Fields keep the order given. Names go out unescaped, so they must be plain ones such as
    // "UMstatus".
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += k + "=" + formValue(v);
    }
    return out;
}

// "12.5", "12.50" or "1250" (a decimal text in major units) as cents; what is no amount as 0.
std::int64_t centsOf(std::string_view text) {
    std::int64_t cents = 0;
    // Stays -1 until a point is seen, then counts the digits after it. That keeps "12" apart from
    // "12.", though both end as 1200.
    int decimals = -1;
    for (const char c : text) {
        if (c == '.' && decimals < 0) {
            decimals = 0;
        } else if (c >= '0' && c <= '9' && decimals < 2 && cents < 100000000000000) {
            cents = cents * 10 + (c - '0');
            if (decimals >= 0) ++decimals;
        } else {
            return 0;
        }
    }
    // Fills up to two decimals: "12.5" arrives here as 125 with one decimal and becomes 1250, and
    // "1250" without a point becomes 125000. A third decimal, a second point or a sign has already
    // returned 0. The bound in the loop keeps the value below 10^15, so these two steps cannot
    // overflow.
    for (int i = decimals < 0 ? 0 : decimals; i < 2; ++i) cents *= 10;
    return cents;
}

// The inner text is inserted as markup, so a caller must escape any request text it puts there.
std::string soapEnvelope(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:ns1=\"urn:pavora\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><SOAP-ENV:Body>" +
           inner + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string soapFault(const std::string& text) {
    return soapEnvelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>" + text +
                        "</faultstring></SOAP-ENV:Fault>");
}

// Quotes are left alone, so the result suits element text but not attribute values.
std::string xmlEscape(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out.push_back(c);
    }
    return out;
}

// Clients may choose their own prefixes: "SOAP-ENV:Body" and "s:Body" both give "Body". A name
// without a colon comes back whole.
std::string_view localName(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The local names of a SOAP request's elements with their first text, and the command.
struct SoapReader : vplatform::XmlEventHandler {
    std::map<std::string, std::string> texts;
    std::string command;
    // Open elements by local name, outermost first; its last entry is the parent when a new
    // element starts.
    std::vector<std::string> stack;
    std::string current;
    bool inBody = false;

    void startElement(std::string_view name, const vplatform::XmlAttributes&) override {
        const std::string local(localName(name));
        // The first element directly inside Body names the command. Later siblings don't replace
        // it, since command is no longer empty.
        if (!stack.empty() && stack.back() == "Body" && command.empty()) command = local;
        stack.push_back(local);
        // Drops the parent's text so far, so a container does not pass its indentation on to its
        // child. In "<Token><Seed>abc123</Seed></Token>", Seed gets "abc123" and Token gets an
        // empty text.
        current.clear();
    }
    // Appends because a parser may deliver one text in several pieces.
    void characters(std::string_view t) override { current.append(t); }
    void endElement(std::string_view) override {
        if (!stack.empty()) {
            // emplace keeps an entry that is already there, so the element that closes first wins
            // when a name comes twice.
            texts.emplace(stack.back(), current);
            stack.pop_back();
        }
        current.clear();
    }
};

}  // namespace

// Returns the first field of that name. A field sent empty gives an empty string and a missing one
// gives nullopt, a difference the refund in gate() relies on.
std::optional<std::string> PavoraFormRequest::field(std::string_view name) const {
    for (const auto& [k, v] : fields) {
        if (k == name) return v;
    }
    return std::nullopt;
}

// Shows repeated fields, which field() hides.
std::size_t PavoraFormRequest::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : fields) n += k == name ? 1 : 0;
    return n;
}

// The handlers capture this, so the gateway must stay at one address while the server can call
// them.
PavoraGateway::PavoraGateway(HttpsServerOptions options) : https_(std::move(options)) {
    capabilities_ = vplatform::Value{{"emv", true}, {"tipadjust", false}, {"contactless", true}};
    https_.setHandler("POST", "/gate", [this](const RecordedRequest& r) { return gate(r); });
    https_.setHandler("POST", kSoapPath, [this](const RecordedRequest& r) { return soap(r); });
    https_.setHandler("GET", "/ping", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        return Reply::text(200, pingReply_);
    });
    // Takes the paths with a variable tail. What follows the device prefix becomes the step, so
    // "/interface/deviceapi/authenticate" calls deviceApi with "authenticate".
    https_.setFallback([this](const RecordedRequest& r) {
        const std::string device = "/interface/deviceapi/";
        if (r.method == "POST" && r.path.rfind(device, 0) == 0)
            return deviceApi(r, r.path.substr(device.size()));
        if (r.path.rfind("/api/", 0) == 0) return rest(r);
        return Reply::text(404, "not found");
    });
}

// Stops the server before the members go. They are destroyed in reverse order of declaration, so
// the mutex and the records would be gone before https_, while its handlers still use them.
PavoraGateway::~PavoraGateway() { stop(); }

bool PavoraGateway::start() { return https_.start(); }
void PavoraGateway::stop() { https_.stop(); }

// Takes effect with the next request that gets the mutex. Used seeds are stored together with
// their source key, so a seed used under the old key is free again under a new one.
void PavoraGateway::setMerchant(std::string sourceKey, std::string pin) {
    std::lock_guard lock(mutex_);
    sourceKey_ = std::move(sourceKey);
    pin_ = std::move(pin);
}

void PavoraGateway::setPingReply(std::string body) {
    std::lock_guard lock(mutex_);
    pingReply_ = std::move(body);
}

void PavoraGateway::setAdjustDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    adjustDelay_ = delay;
}

void PavoraGateway::setReceipt(std::string refNum, std::string text) {
    std::lock_guard lock(mutex_);
    receipts_[std::move(refNum)] = std::move(text);
}

void PavoraGateway::setTerminalFile(std::string name, vplatform::Bytes content) {
    std::lock_guard lock(mutex_);
    files_[std::move(name)] = std::move(content);
}

void PavoraGateway::setMerchantCapabilities(vplatform::Value capabilities) {
    std::lock_guard lock(mutex_);
    capabilities_ = std::move(capabilities);
}

void PavoraGateway::setDeviceApi(std::string salt, std::string user, std::string password) {
    std::lock_guard lock(mutex_);
    deviceSalt_ = std::move(salt);
    deviceUser_ = std::move(user);
    devicePassword_ = std::move(password);
}

// Returns a copy made under the lock, with refused requests included; the caller's list does not
// grow with later requests.
std::vector<PavoraFormRequest> PavoraGateway::formRequests() const {
    std::lock_guard lock(mutex_);
    return forms_;
}

std::vector<PavoraTransaction> PavoraGateway::transactions() const {
    std::lock_guard lock(mutex_);
    return transactions_;
}

std::vector<PavoraAdjustment> PavoraGateway::adjustments() const {
    std::lock_guard lock(mutex_);
    return adjustments_;
}

std::vector<PavoraSoapRequest> PavoraGateway::soapRequests() const {
    std::lock_guard lock(mutex_);
    return soaps_;
}

PavoraFields PavoraGateway::decodeForm(std::string_view body, bool plusIsBlank) {
    PavoraFields out;
    std::size_t start = 0;
    // A start equal to the size is still valid for find and substr, so an empty body or a trailing
    // "&" ends the loop by way of an empty item.
    while (start <= body.size()) {
        const auto amp = body.find('&', start);
        const auto item =
            body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!item.empty()) {
            const auto eq = item.find('=');
            // Splits at the first "=" before decoding, so an escaped "&" or "=" stays inside its
            // value. "a=b=c" gives "b=c" for "a", and a bare "a" gives an empty value.
            out.emplace_back(
                percentDecode(item.substr(0, eq), plusIsBlank),
                eq == std::string_view::npos ? "" : percentDecode(item.substr(eq + 1), plusIsBlank));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

std::string PavoraGateway::md5Upper(std::string_view text) {
    return hexOf(*vplatform::crypto::md5(vplatform::crypto::asBytes(text)), true);
}

std::string PavoraGateway::sha1Lower(std::string_view text) {
    return hexOf(*vplatform::crypto::sha1(vplatform::crypto::asBytes(text)), false);
}

// Works in a fixed order: authenticate, record the request, apply the command to the stored state,
// then build the approval. A refused request changes nothing but forms_, and a repeated adjustment
// or an excessive refund returns before the approval is built.
Reply PavoraGateway::gate(const RecordedRequest& request) {
    PavoraFormRequest form;
    form.body = request.body;
    form.fields = decodeForm(request.body);
    std::lock_guard lock(mutex_);
    const auto value = [&form](const char* name) { return form.field(name).value_or(""); };
    const std::string hash = value("UMhash");
    // "m/" seed "/" digest "/"
    std::string digest;
    // The length is 2 + 6 + 1 + 32 + 1 = 42: the seed lies at 2 to 7, a slash at 8, the digest at
    // 9 to 40 and the last slash at 41. Any other shape leaves the seed empty, which is refused
    // below as an invalid hash.
    if (hash.size() == 42 && hash.rfind("m/", 0) == 0 && hash[8] == '/' && hash.back() == '/') {
        form.seed = hash.substr(2, 6);
        digest = hash.substr(9, 32);
    }
    const std::string command = value("UMcommand");
    const std::string tran =
        command + ":" + pin_ + ":" + value("UMamount") + ":" + value("UMinvoice") + ":" + form.seed;
    const std::string follow = command + ":" + pin_ + ":::" + form.seed;
    // The seed is stored in the last test of this chain, so a request with a wrong key or hash
    // does not use it up and the client can send it again with a correct hash.
    if (value("UMkey") != sourceKey_) {
        form.refusal = "Specified source key not found.";
    } else if (form.seed.empty() || (digest != md5Upper(tran) && digest != md5Upper(follow))) {
        form.refusal = "Invalid hash.";
    } else if (!seenSeeds_.insert(sourceKey_ + "/" + form.seed).second) {
        form.refusal = "Hash seed already used.";
    }
    form.authentic = form.refusal.empty();
    // Stores a copy, since the value lambda still reads form for the rest of the method.
    forms_.push_back(form);
    if (!form.authentic) {
        return Reply::text(200, formReply({{"UMstatus", "Error"},
                                           {"UMresult", "E"},
                                           {"UMerror", form.refusal},
                                           {"UMerrorcode", "10117"}}));
    }
    if (command == "adjust") {
        const std::string refNum = value("UMrefNum");
        // Amounts are compared as text here, so "5.0" and "5.00" count as two different
        // adjustments.
        for (auto& applied : adjustments_) {
            if (applied.refNum != refNum || applied.iccdata != value("UMiccdata") ||
                applied.amount != value("UMamount"))
                continue;
            ++applied.repeats;
            auto duplicate = Reply::text(200, formReply({{"UMstatus", "Approved"},
                                                         {"UMrefNum", refNum},
                                                         {"UMresult", "A"},
                                                         {"UMerror", "Approved"},
                                                         {"UMerrorcode", "00000"},
                                                         {"UMisDuplicate", "Y"}}));
            // The delay travels with the reply instead of being waited out here, where mutex_ is
            // held and other requests would be blocked.
            duplicate.delay = adjustDelay_;
            return duplicate;
        }
        // Recorded before the delayed answer goes out, so a client that gives up waiting and sends
        // the adjustment again with a fresh seed is answered as a duplicate.
        adjustments_.push_back({refNum, value("UMiccdata"), value("UMamount"), 0});
    }
    if (command == "refund") {
        for (auto& t : transactions_) {
            if (t.refNum != value("UMrefNum")) continue;
            // After a sale of "10.00" and a refund of "4.00", 1000 - 400 = 600 cents remain. A
            // refund without UMamount then takes all 600, and one after that finds 0 and is
            // refused.
            const std::int64_t remains = t.released ? 0 : centsOf(t.amount) - t.refundedCents;
            const auto asked = form.field("UMamount");
            const std::int64_t cents = asked ? centsOf(*asked) : remains;
            // An amount that is sent but empty or unreadable counts as 0 and is refused too; it
            // does not mean the whole remainder.
            if (cents <= 0 || cents > remains) {
                return Reply::text(
                    200, formReply({{"UMstatus", "Error"},
                                    {"UMresult", "E"},
                                    {"UMerror", std::string(kPavoraRefundBeyondRemaining)},
                                    {"UMerrorcode", std::string(kPavoraRefundBeyondRemainingCode)}}));
            }
            t.refundedCents += cents;
        }
    }
    // Marks the sale and leaves its amount in place; the mark alone brings what a refund may take
    // down to 0. The release then gets a reference number of its own below.
    if (command == "void:release") {
        for (auto& t : transactions_)
            if (t.refNum == value("UMrefNum")) t.released = true;
    }
    // Read before the counter moves, so the approval code and a new reference number match:
    // 3100001 gives "A1". An adjustment keeps its own number and leaves the counter alone, so its
    // code comes from the number the next command will get.
    const int number = nextRefNum_;
    const std::string refNum = command == "adjust" ? value("UMrefNum") : std::to_string(nextRefNum_++);
    // Later refunds and releases look up these two commands alone; other approved commands leave
    // no transaction behind.
    if (command == "cc:sale" || command == "cc:authonly")
        transactions_.push_back({refNum, command, value("UMamount"), false});
    PavoraFields reply{{"UMstatus", "Approved"},
                       {"UMauthCode", "A" + std::to_string(number % 100000)},
                       {"UMrefNum", refNum},
                       {"UMbatch", "12"},
                       {"UMresult", "A"},
                       {"UMerror", "Approved"},
                       {"UMerrorcode", "00000"},
                       {"UMisDuplicate", "N"},
                       {"UMauthAmount", value("UMamount")}};
    // Chip data goes back only to a request that brought some.
    if (!value("UMiccdata").empty())
        reply.emplace_back("UMiccdata", "{\"91\":\"0102030405060708\",\"8A\":\"3030\"}");
    auto answer = Reply::text(200, formReply(reply));
    if (command == "adjust") answer.delay = adjustDelay_;
    return answer;
}

Reply PavoraGateway::soap(const RecordedRequest& request) {
    SoapReader reader;
    // The parser returns an error when it fails and nothing when it succeeds, hence the negation.
    const bool parsed = !vplatform::XmlEventParser::parse(request.body, reader).has_value();
    PavoraSoapRequest soap;
    soap.body = request.body;
    soap.command = reader.command;
    soap.texts = reader.texts;
    std::lock_guard lock(mutex_);
    const auto text = [&reader](const char* name) {
        const auto it = reader.texts.find(name);
        return it == reader.texts.end() ? std::string() : it->second;
    };
    // The digest joins key, seed and PIN without separators, unlike the one in gate(), and must be
    // in upper case.
    soap.authentic = parsed && text("SourceKey") == sourceKey_ && text("Seed").size() == 6 &&
                     text("HashValue") == md5Upper(sourceKey_ + text("Seed") + pin_);
    // Recorded before any refusal, so a malformed request shows up too, with whatever was read
    // before the error.
    soaps_.push_back(soap);
    // Faults also go out with status 200, so a client has to recognise them by the body.
    const auto xml = [](std::string body) {
        return Reply{200, {{"Content-Type", "text/xml; charset=utf-8"}}, std::move(body), {}};
    };
    if (!parsed) return xml(soapFault("Malformed request"));
    if (!soap.authentic) return xml(soapFault("Invalid security token"));
    if (soap.command == "renderReceiptByName") {
        // Receipts come from setReceipt alone; an approved sale does not create one.
        const auto it = receipts_.find(text("RefNum"));
        if (it == receipts_.end()) return xml(soapFault("Receipt not found"));
        return xml(soapEnvelope(
            "<ns1:renderReceiptByNameResponse><renderReceiptByNameReturn xsi:type=\"xsd:string\">" +
            vplatform::base64Encode(it->second) +
            "</renderReceiptByNameReturn></ns1:renderReceiptByNameResponse>"));
    }
    if (soap.command == "addCustomer") {
        return xml(soapEnvelope(
            "<ns1:addCustomerResponse><addCustomerReturn xsi:type=\"xsd:integer\">4711</addCustomerReturn>"
            "</ns1:addCustomerResponse>"));
    }
    if (soap.command == "voidTransaction") {
        // A number counts as known when it is made of digits only. The stored transactions are
        // neither looked up nor changed, so "3100001" is approved with code "V3100001" whether or
        // not gate() issued it.
        const bool known =
            !text("RefNum").empty() && text("RefNum").find_first_not_of("0123456789") == std::string::npos;
        return xml(soapEnvelope(
            "<ns1:voidTransactionResponse><voidTransactionReturn>" +
            std::string(known ? "<Status>Approved</Status><Result>A</Result><AuthCode>V" +
                                    xmlEscape(text("RefNum")) +
                                    "</AuthCode><Error>Approved</Error><ErrorCode>0</ErrorCode>"
                              : "<Status>Error</Status><Result>E</Result>"
                                "<Error>Transaction not found</Error><ErrorCode>20001</ErrorCode>") +
            "</voidTransactionReturn></ns1:voidTransactionResponse>"));
    }
    return xml(soapFault("Unknown command"));
}

// Call with mutex_ held, as rest() does: it reads the merchant settings, and locking again here
// would deadlock because the mutex is not recursive.
bool PavoraGateway::restAuthentic(const RecordedRequest& request) const {
    const auto header = request.header("Authorization").value_or("");
    if (header.rfind("Basic ", 0) != 0) return false;
    const auto decoded = vplatform::base64Decode(std::string_view(header).substr(6));
    if (!decoded) return false;
    const std::string credential = vplatform::stringOf(*decoded);
    const auto colon = credential.find(':');
    // Splits at the first colon, so a source key that itself contains a colon cannot match.
    if (colon == std::string::npos || credential.substr(0, colon) != sourceKey_) return false;
    const std::string rest = credential.substr(colon + 1);  // "s/" seed "/" signature
    // The sum is the prefix, seed, slash and 40 hex digits of SHA-1, 49 characters in all.
    // Checking it first keeps the index and the substr calls within the text.
    if (rest.size() != 2 + 6 + 1 + 40 || rest.rfind("s/", 0) != 0 || rest[8] != '/') return false;
    const std::string seed = rest.substr(2, 6);
    return rest.substr(9) == sha1Lower(sourceKey_ + ":" + pin_ + ":" + seed);
}

Reply PavoraGateway::rest(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    // Comes before any path is looked at, so an unknown path without valid credentials gets 401
    // and not 404.
    if (!restAuthentic(request)) return Reply::json(401, R"({"error":"Invalid authorization"})");
    const std::string downloads = "/api/v2/downloads/";
    if (request.method == "GET" && request.path == "/api/v2/merchant_capabilities") {
        return Reply::json(200, capabilities_.dump());
    }
    if (request.method == "GET" && request.path.rfind(downloads, 0) == 0) {
        // The first segment after the prefix is skipped unchecked and the remainder is the file
        // name, slashes included: "7/app/a.bin" looks up "app/a.bin".
        const std::string rest = request.path.substr(downloads.size());
        const auto slash = rest.find('/');
        const auto it = files_.find(slash == std::string::npos ? "" : rest.substr(slash + 1));
        if (it == files_.end()) return Reply::text(404, "no such file");
        return Reply{
            200, {{"Content-Type", "application/octet-stream"}}, vplatform::stringOf(it->second), {}};
    }
    if (request.path == kCertifications && request.method == "GET") {
        return Reply::json(200, R"({"certifications":[]})");
    }
    if (request.path == kCertifications && request.method == "POST") {
        const auto body = vplatform::Value::parse(request.body, nullptr, false);
        return Reply::json(200, vplatform::Value{{"certkey", "CK-1"}, {"received", body}}.dump());
    }
    // The added slash keeps a path that merely begins with the same characters from matching.
    const std::string prefix = std::string(kCertifications) + "/";
    if (request.method == "POST" && request.path.rfind(prefix, 0) == 0) {
        return Reply::json(200, vplatform::Value{{"status", "logged"}, {"path", request.path}}.dump());
    }
    return Reply::json(404, R"({"error":"not found"})");
}

// One session exists at a time, held in sessionKey_ and challenge_. The client starts it,
// authenticates with a digest over the current challenge, then registers with a digest over the
// challenge that authentication returned.
Reply PavoraGateway::deviceApi(const RecordedRequest& request, const std::string& step) {
    // Unlike in gate(), a "+" in this form stands for a blank.
    const auto fields = decodeForm(request.body, true);
    const auto value = [&fields](const char* name) {
        for (const auto& [k, v] : fields) {
            if (k == name) return v;
        }
        return std::string();
    };
    std::lock_guard lock(mutex_);
    const auto refuse = [](const std::string& message) {
        return Reply::text(200, "response=E&message=" + formValue(message));
    };
    // Worked out before the step runs, against the challenge the client was last given. The test
    // for an empty key matters before the first session, when a request without a sessionkey field
    // would otherwise equal the unset key.
    const bool handshakeOk = value("sessionkey") == sessionKey_ && !sessionKey_.empty() &&
                             value("handshake") == md5Upper(sessionKey_ + challenge_ + deviceSalt_);
    if (step == "startsession") {
        // The key uses the counter before it moves and the challenge after: the first session gets
        // "SK1000" and "CH1". Starting another replaces both, so digests made for the earlier
        // session no longer match.
        sessionKey_ = "SK" + std::to_string(1000 + challenges_);
        challenge_ = "CH" + std::to_string(++challenges_);
        return Reply::text(200, "response=A&sessionkey=" + sessionKey_ + "&challenge=" + challenge_);
    }
    if (step == "authenticate") {
        if (!handshakeOk) return refuse("Invalid handshake");
        if (value("username") != deviceUser_ || value("password") != devicePassword_)
            return refuse("Invalid login");
        // A successful login replaces the challenge, so its handshake digest cannot be reused for
        // the next step. A refused login leaves the challenge in place and can be tried again with
        // the same digest.
        challenge_ = "CH" + std::to_string(++challenges_);
        return Reply::text(200, "response=A&challenge=" + challenge_);
    }
    if (step == "registersoftware") {
        if (!handshakeOk) return refuse("Invalid handshake");
        // Hands out the current merchant key and PIN, with which the client can then sign its
        // requests to the other endpoints. The challenge stays, so this step can be repeated with
        // the same handshake.
        return Reply::text(200, "response=A&softwarekey=SW-" + formValue(value("softwarename")) +
                                    "&sourcekey=" + formValue(sourceKey_) + "&sourcepin=" + formValue(pin_));
    }
    return Reply::text(404, "no such step");
}

}  // namespace sim
