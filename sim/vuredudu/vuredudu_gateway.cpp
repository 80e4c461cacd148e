/*
 * Plays a card payment gateway over HTTPS: each posted request document is parsed into a message,
 * recorded, decided on and answered with a response document. The decision comes from a queued
 * script if there is one, otherwise from the standing answer and the built-in rules for voids,
 * confirmations and linked refunds. In the token flow a HEAD creates an operation, a POST carrying
 * its token attaches the request and answer to it, a GET fetches that answer again, and a POST of
 * "OK" marks it notified. The handlers and the scripting and inspection methods share the queues,
 * the records and the tables of issued references under one mutex. Approvals feed the tables that
 * later voids, refunds and copies are checked against.
 */
#include "sim/vuredudu/vuredudu_gateway.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <iterator>

#include "platform/xml/xml_event_parser.h"

namespace sim {

namespace {

// Works character by character, so an ampersand it has written is not escaped again: "a&<" gives
// "a&amp;&lt;". Both quote characters are covered because the result is also used inside attribute
// values.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Only the text is escaped; the name goes in as it stands and must already be a valid XML name.
// Empty text still gives an opening and a closing tag.
std::string element(std::string_view name, std::string_view text) {
    return "<" + std::string(name) + ">" + escape(text) + "</" + std::string(name) + ">";
}

// Minor units as major-unit text with `exponent` decimals ("1250" and 2 give "12.50").
std::string majorUnits(const std::string& minor, int exponent) {
    // Only digits are kept, so a point in the text is dropped and set again from the exponent. The
    // padding leaves at least one digit before the point: "5" with exponent 2 becomes "005" and
    // then "0.05".
    std::string digits;
    for (const char c : minor)
        if (c >= '0' && c <= '9') digits += c;
    if (digits.empty()) digits = "0";
    // A currency without decimals gets the digits back with no point and no padding.
    if (exponent <= 0) return digits;
    while (digits.size() <= static_cast<std::size_t>(exponent)) digits.insert(digits.begin(), '0');
    return digits.substr(0, digits.size() - exponent) + "." + digits.substr(digits.size() - exponent);
}

// Compares exact text, so "00" is not an approval. The result decides whether an authorisation
// code and amount are sent, whether a reference is made without being asked for, and whether the
// request counts as a charge.
bool approves(const std::string& localResult) { return localResult == "0" || localResult == "10"; }

// A request's amount in minor units: its text as it stands, or, in major units ("12.50"), times 100.
long long amountInMinorUnits(const VureDuduMessage& m) {
    const auto unit = m.amountAttributes.find("unit");
    // A point in the text is enough to make the amount major, whatever the unit attribute says.
    const bool major =
        (unit != m.amountAttributes.end() && (unit->second == "major" || unit->second == "Major")) ||
        m.amount.find('.') != std::string::npos;
    long long whole = 0;
    long long fraction = 0;
    int fractionDigits = 0;
    bool afterPoint = false;
    for (const char c : m.amount) {
        if (c == '.') {
            afterPoint = true;
        } else if (c >= '0' && c <= '9') {
            if (!afterPoint) {
                whole = whole * 10 + (c - '0');
            } else if (fractionDigits < 2) {
                // Digits after the second decimal are dropped, not rounded: "12.509" counts as
                // 1250.
                fraction = fraction * 10 + (c - '0');
                ++fractionDigits;
            }
        }
    }
    if (!major) return whole;
    // Pads a short fraction to two digits, so "12.5" gives 12 and 50, hence 1250, and "12" marked
    // major gives 1200.
    while (fractionDigits < 2) {
        fraction *= 10;
        ++fractionDigits;
    }
    return whole * 100 + fraction;
}

// The schemes the gateway names a card by: its identifier and name, known from the application
// identifier the chip sent or from the first digits of the card number.
struct CardScheme {
    const char* id;
    const char* name;
    const char* aidPrefix;
    const char* panPrefixes;  // first digits of the number, blank-separated
};
// The first match wins, so Maestro has to stand before MasterCard: its longer application
// identifier also begins with MasterCard's "A000000004". Its empty number prefixes mean it is
// recognised from the chip only.
constexpr CardScheme kCardSchemes[] = {
    {"1", "Visa", "A000000003", "4"},
    {"3", "Maestro", "A0000000043060", ""},
    {"2", "MasterCard", "A000000004", "51 52 53 54 55 22 23 24 25 26 27"},
    {"4", "American Express", "A000000025", "34 37"},
};

// Changes ASCII letters only and does not depend on the locale.
std::string upperText(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The value of the first ICC tag of the request (as "id=value;" pairs) among `ids`, any letter case.
std::string iccTagValue(const std::string& tags, std::initializer_list<std::string_view> ids) {
    for (std::size_t at = 0; at < tags.size();) {
        // A last pair without a semicolon runs to the end of the text; the next start then lies
        // past the end and the loop stops.
        const auto end = std::min(tags.find(';', at), tags.size());
        const std::string pair = tags.substr(at, end - at);
        at = end + 1;
        const auto equals = pair.find('=');
        if (equals == std::string::npos) continue;
        const std::string id = upperText(pair.substr(0, equals));
        // The order of the tags in the request decides, not the order of `ids`. A tag present with
        // an empty value gives the same result as no tag at all.
        for (const auto wanted : ids)
            if (id == upperText(wanted)) return upperText(pair.substr(equals + 1));
    }
    return {};
}

const CardScheme* cardSchemeOf(const VureDuduMessage& m) {
    const std::string aid = iccTagValue(m.iccTags, {"0x4F", "0x84", "0x9F06"});
    if (!aid.empty()) {
        for (const auto& scheme : kCardSchemes)
            if (aid.rfind(scheme.aidPrefix, 0) == 0) return &scheme;
        // A chip identifier that is not in the table settles the matter: the card number is not
        // tried after it.
        return nullptr;
    }
    // A swipe: the number begins track 2, after its start sentinel when it has one.
    const std::string_view pan = std::string_view(m.track2).substr(m.track2.rfind(';', 0) == 0 ? 1 : 0);
    for (const auto& scheme : kCardSchemes) {
        std::string_view prefixes = scheme.panPrefixes;
        while (!prefixes.empty()) {
            const auto blank = std::min(prefixes.find(' '), prefixes.size());
            // The number must be longer than the prefix. "5412" matches "54", while a track
            // holding just "54" does not.
            if (pan.substr(0, blank) == prefixes.substr(0, blank) && pan.size() > blank) return &scheme;
            prefixes.remove_prefix(std::min(blank + 1, prefixes.size()));
        }
    }
    return nullptr;
}

// The answer to a copy: the first answer, its result marked as a duplicate.
std::string markedDuplicate(const std::string& answerXml) {
    std::string xml = answerXml;
    const std::string result = "<Result>";
    // Only the first plain Result tag is changed; an answer without one, such as a scripted raw
    // body, is returned as it was.
    if (const auto at = xml.find(result); at != std::string::npos)
        xml.replace(at, result.size(), "<Result duplicate=\"true\">");
    return xml;
}

// Reads a request document: the elements the gateway acts on, wherever they sit.
class MessageReader : public vplatform::XmlEventHandler {
  public:
    explicit MessageReader(VureDuduMessage& m) : m_(m) {}

    void startElement(std::string_view name, const vplatform::XmlAttributes& attributes) override {
        // Text is dropped at each start and end tag, so an element's text is what follows its last
        // child, and the blanks between elements do not leak into the next value.
        text_.clear();
        path_.emplace_back(name);
        // The count goes up for each MessageType, but only the first gives its attributes and
        // text. decide() refuses a document whose count is not 1.
        if (name == "MessageType" && ++m_.messageTypeCount == 1) {
            for (const auto& a : attributes)
                m_.messageTypeAttributes[std::string(a.name)] = std::string(a.value);
        }
        // Writes the first half of an "id=value;" pair; the end tag adds the rest. iccTagValue()
        // relies on this form.
        if (name == "ICCTag") {
            ++m_.iccTagCount;
            m_.iccTags += std::string(attributes.value("tagid").value_or("")) + "=";
        }
        // The path already ends with this element, so its parent is the entry before the last. The
        // check keeps an Amount found elsewhere in the document from being taken for the
        // transaction's.
        if (name == "Amount" && path_.size() >= 2 && path_[path_.size() - 2] == "TransactionDetails") {
            for (const auto& a : attributes) m_.amountAttributes[std::string(a.name)] = std::string(a.value);
        }
        // Stored as the format, a blank and then the text, so the field is not empty once the
        // element occurs, even without text. That is what marks a request as offline in
        // transaction().
        if (name == "OfflineDateTime")
            m_.offlineDateTime = std::string(attributes.value("format").value_or("")) + " ";
        if (name == "ExtendedProperty")
            m_.extendedProperties.emplace_back(std::string(attributes.value("id").value_or("")), "");
    }
    void characters(std::string_view text) override { text_.append(text); }
    void endElement(std::string_view name) override {
        if (name == "MessageType" && m_.messageTypeCount == 1) m_.messageType = text_;
        if (name == "TerminalID") m_.terminalId = text_;
        if (name == "TransactionKey") m_.transactionKey = text_;
        if (name == "VureDuduReference") m_.vureDuduReference = text_;
        if (name == "Reference" && path_.size() >= 2 && path_[path_.size() - 2] == "TransactionDetails")
            m_.userReference = text_;
        if (name == "Amount" && path_.size() >= 2 && path_[path_.size() - 2] == "TransactionDetails")
            m_.amount = text_;
        if (name == "CurrencyCode") m_.currencyCode = text_;
        if (name == "Track2") m_.track2 = text_;
        if (name == "ICCTag") m_.iccTags += text_ + ";";
        if (name == "OfflineDateTime") m_.offlineDateTime += text_;
        if (name == "ExtendedProperty" && !m_.extendedProperties.empty())
            m_.extendedProperties.back().second = text_;
        // Popped only after the parent checks above, which need this element still at the end of
        // the path.
        path_.pop_back();
        text_.clear();
    }

  private:
    VureDuduMessage& m_;
    std::vector<std::string> path_;
    std::string text_;
};

}  // namespace

// The body is kept whatever the outcome, and fields stored before a parse error stay filled in.
// Callers must look at wellFormed before relying on them.
VureDuduMessage VureDuduGateway::readMessage(std::string_view body) {
    VureDuduMessage message;
    message.body = std::string(body);
    MessageReader reader(message);
    message.wellFormed = !vplatform::XmlEventParser::parse(body, reader);
    return message;
}

// The transaction key, the extended properties and the headers are left out, so two requests that
// differ only in those count as copies.
std::string VureDuduGateway::identity(const VureDuduMessage& m) {
    std::string text;
    // The fields "ab" and "c" read as "2:ab|1:c|", while "a" and "bc" read as "1:a|2:bc|".
    const auto add = [&](std::string_view field) {
        // Each field with its length first: no two different requests read as one text.
        text += std::to_string(field.size()) + ":" + std::string(field) + "|";
    };
    for (const std::string_view field :
         {std::string_view(m.messageType), std::string_view(m.terminalId), std::string_view(m.userReference),
          std::string_view(m.vureDuduReference), std::string_view(m.offlineDateTime),
          std::string_view(m.amount), std::string_view(m.currencyCode), std::string_view(m.track2),
          std::string_view(m.iccTags)})
        add(field);
    // The map keeps attributes sorted by name, so their order in the document makes no difference.
    for (const auto& [name, value] : m.amountAttributes) {
        add(name);
        add(value);
    }
    return text;
}

VureDuduGateway::VureDuduGateway(std::string requestPath, HttpsServerOptions options)
    : https_(std::move(options)), requestPath_(std::move(requestPath)) {
    // The handlers hold a pointer to this object, which therefore must not be copied and must
    // outlive the running server.
    https_.setHandler("POST", requestPath_, [this](const RecordedRequest& r) { return transaction(r); });
    https_.setHandler("HEAD", operationPath_, [this](const RecordedRequest& r) { return tokenRequest(r); });
    https_.setHandler("GET", operationPath_, [this](const RecordedRequest& r) { return answerFetch(r); });
    https_.setHandler("POST", operationPath_, [this](const RecordedRequest& r) { return notification(r); });
}

// Stops the server while the mutex and the records its handlers use still exist. https_ is
// declared first and so would be destroyed after them.
VureDuduGateway::~VureDuduGateway() { stop(); }

bool VureDuduGateway::start() { return https_.start(); }

void VureDuduGateway::stop() { https_.stop(); }

// Answers are used in the order they were pushed, one for each transaction request that gets past
// the token, voided-operation and copy checks.
void VureDuduGateway::pushAnswer(VureDuduAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
}

// Not used up: decide() starts from it for each request that finds no queued answer.
void VureDuduGateway::setStandingAnswer(VureDuduAnswer answer) {
    std::lock_guard lock(mutex_);
    standing_ = std::move(answer);
}

void VureDuduGateway::pushTokenReply(VureDuduTokenReply reply) {
    std::lock_guard lock(mutex_);
    tokenReplies_.push_back(reply);
}

void VureDuduGateway::pushNotificationReply(VureDuduNotificationReply reply) {
    std::lock_guard lock(mutex_);
    notificationReplies_.push_back(std::move(reply));
}

// Replaces what was left of an earlier count rather than adding to it. The count is shared by all
// operations.
void VureDuduGateway::setPollsNotReady(std::size_t count) {
    std::lock_guard lock(mutex_);
    pollsNotReady_ = count;
}

// Returns a copy made under the lock, so requests that arrive later do not change what the caller
// holds.
std::vector<VureDuduMessage> VureDuduGateway::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

// A count above 1 means that the same user reference was charged more than once. A later void does
// not lower the count, and a reference with no approval is absent.
std::map<std::string, int> VureDuduGateway::approvalsByUserReference() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, int> approvals;
    for (const auto& m : messages_)
        if (m.approvedAnew) ++approvals[m.userReference];
    return approvals;
}

std::vector<VureDuduOperation> VureDuduGateway::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

std::optional<VureDuduOperation> VureDuduGateway::operationByGuid(const std::string& guid) const {
    std::lock_guard lock(mutex_);
    for (const auto& op : operations_)
        if (op.guid == guid) return op;
    return std::nullopt;
}

// An unknown reference gives false, just like one that was issued and still stands.
bool VureDuduGateway::voided(const std::string& reference) const {
    std::lock_guard lock(mutex_);
    const auto it = issued_.find(reference);
    return it != issued_.end() && it->second;
}

bool VureDuduGateway::waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The condition is checked before waiting, so messages already recorded count. The result is
    // false if the timeout passes first.
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
}

// The issued references, the sale amounts and the id counter are kept, so a reference from before
// can still be voided and new ids do not repeat old ones. Tokens from before are no longer known.
void VureDuduGateway::clear() {
    std::lock_guard lock(mutex_);
    answers_.clear();
    standing_ = VureDuduAnswer{};
    tokenReplies_.clear();
    notificationReplies_.clear();
    pollsNotReady_ = 0;
    messages_.clear();
    operations_.clear();
    approvedByIdentity_.clear();
    https_.clearRequests();
}

VureDuduAnswer VureDuduGateway::decide(const VureDuduMessage& m, std::string& reference) {
    // Works on a copy, so a refusal changes just this answer while its card and currency data stay
    // those of the standing one.
    VureDuduAnswer answer = standing_;
    const auto refuse = [&](std::string code, std::string text) {
        answer.localResult = "1";
        answer.errors = {{std::move(code), std::move(text)}};
        return answer;
    };
    // Comes first because the fields of such a document cannot be relied on to choose a case.
    if (!m.wellFormed || m.messageTypeCount != 1) return refuse("1001", "Malformed request");
    if (m.messageType == "Test") {
        answer.localResult = "99";
        return answer;
    }
    if (m.messageType == "Refund" && !m.vureDuduReference.empty()) {
        // A linked refund: of a transaction the gateway issued, up to what remains of it.
        // A transaction of this gateway's: one it did not issue is taken as it stands.
        const auto known = issued_.find(m.vureDuduReference);
        if (known != issued_.end() && known->second) return refuse("2202", "Transaction already voided");
        // With 1000 approved and 600 already refunded, 400 remains: a refund of 500 is refused and
        // one of 400 goes through. The refunded sum is raised in transaction(), once the refund
        // has been approved.
        const auto sale = saleAmounts_.find(m.vureDuduReference);
        if (sale != saleAmounts_.end() &&
            amountInMinorUnits(m) > sale->second.approved - sale->second.refunded)
            return refuse("2203", "Refund amount exceeds what remains of the transaction");
        return answer;
    }
    if (m.messageType == "Void" || m.messageType == "Conf" || m.messageType == "PartialConfirm") {
        const auto known = issued_.find(m.vureDuduReference);
        if (known == issued_.end()) return refuse("2201", "Unknown transaction");
        // Setting the reference tells transaction() that this concerns an existing transaction, so
        // no new one is made. It is set before the check for an earlier void, so that refusal
        // names the transaction too.
        reference = m.vureDuduReference;
        if (m.messageType != "Void") return answer;
        if (known->second) return refuse("2202", "Transaction already voided");
        known->second = true;
        // The voided approval no longer stands: a copy of its request is a new request again.
        for (auto it = approvedByIdentity_.begin(); it != approvedByIdentity_.end();) {
            // Both names are compared because the void may carry either the transaction's
            // reference or the GUID of the operation it came with.
            const bool voided = it->second.reference == m.vureDuduReference ||
                                it->second.operationGuid == m.vureDuduReference;
            it = voided ? approvedByIdentity_.erase(it) : std::next(it);
        }
        // An operation and the transaction its request made are one: a void of either voids both.
        for (auto& op : operations_) {
            if (op.guid != m.vureDuduReference &&
                (op.reference.empty() || op.reference != m.vureDuduReference))
                continue;
            // A void by GUID thus also marks the transaction's reference, and a void by reference
            // also marks the GUID. A second void is then refused under either name. If the
            // operation's request has not come yet, only the GUID exists to be marked.
            op.voided = true;
            issued_[op.guid] = true;
            if (!op.reference.empty()) issued_[op.reference] = true;
        }
        return answer;
    }
    return answer;
}

std::string VureDuduGateway::responseDocument(const VureDuduMessage& m, const VureDuduAnswer& a,
                                              const std::string& reference) const {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><Response type=\"VureDuduXML\" version=\"1.5.0\">";
    xml += "<TransactionDetails>";
    if (!reference.empty()) xml += element("VureDuduReference", reference);
    // A fixed moment, so that the same request and answer give the same document on every run.
    xml += "<LocalDateTime format=\"yyyyMMddHHmmss\">20260101120000</LocalDateTime>";
    xml += "<UTC format=\"yyyyMMddHHmmss\">20260101120000</UTC>";
    if (!m.userReference.empty()) xml += element("Reference", m.userReference);
    xml += "<CurrencyData currencyCode=\"" + escape(a.currencyNumeric) + "\" currencyAlpha=\"" +
           escape(a.currencyAlpha) + "\" currencyExponent=\"" + std::to_string(a.currencyExponent) +
           "\" currencySymbol=\"#\"/>";
    xml += "</TransactionDetails><Result>";
    xml += element("LocalResult", a.localResult);
    // A refused request gets neither an authorisation code nor an approved amount.
    if (approves(a.localResult)) {
        xml += element("AuthCode", a.authCode);
        const std::string approved =
            a.amountOnlineApproved ? *a.amountOnlineApproved : majorUnits(m.amount, a.currencyExponent);
        xml += element("AmountOnlineApproved", approved);
    }
    if (a.referralTelephoneNumber) xml += element("ReferralTelephoneNumber", *a.referralTelephoneNumber);
    if (a.authorisationEntity) xml += element("AuthorisationEntity", *a.authorisationEntity);
    if (!a.errors.empty()) {
        xml += "<Errors>";
        for (const auto& [code, text] : a.errors)
            xml += "<Error code=\"" + escape(code) + "\">" + escape(text) + "</Error>";
        xml += "</Errors>";
    }
    if (a.paymentProviderError) {
        xml += "<PaymentProviderError code=\"" + escape(*a.paymentProviderError) +
               "\">provider</PaymentProviderError>";
    }
    xml += "</Result><CardDetails>";
    xml += element("CardHash", a.cardHash);
    xml += element("CardReference", a.cardReference);
    // A card whose scheme is not recognised gets no CardScheme element.
    if (const CardScheme* scheme = cardSchemeOf(m))
        xml += "<CardScheme id=\"" + std::string(scheme->id) + "\">" + element("Description", scheme->name) +
               "</CardScheme>";
    if (!a.iccTags.empty()) {
        xml += "<ICC type=\"EMV\">";
        for (const auto& [tag, value] : a.iccTags)
            xml += "<ICCTag tagid=\"" + escape(tag) + "\" type=\"AsciiHex\">" + escape(value) + "</ICCTag>";
        xml += "</ICC>";
    }
    xml += "</CardDetails></Response>";
    return xml;
}

Reply VureDuduGateway::transaction(const RecordedRequest& request) {
    VureDuduMessage message = readMessage(request.body);
    message.operationToken = request.header("VureDuduV2-OperationToken").value_or("");
    message.terminalIdHeader = request.header("VureDuduV2-TerminalID").value_or("");
    message.transactionGuidHeader = request.header("VureDuduV2-TransactionGUID").value_or("");
    message.polled = request.header("VureDuduV2-TransferMode").value_or("") == "polled";
    // A request made offline carries the moment it was made: two of them that carry the same are one
    // transaction sent twice. Online requests carry nothing of the kind, and each is a transaction of
    // its own.
    const std::string identity = message.wellFormed && !message.offlineDateTime.empty()
                                     ? VureDuduGateway::identity(message)
                                     : std::string();

    VureDuduAnswer answer;
    std::string xml;
    {
        std::lock_guard lock(mutex_);
        // Recorded before any check, so requests that are refused or carry an unknown token also
        // show up in messages().
        messages_.push_back(message);
        VureDuduMessage& recorded = messages_.back();
        // A waiting thread needs the mutex to go on, so it sees the message only after this block
        // has finished and filled in the outcome.
        changed_.notify_all();
        VureDuduOperation* operation = nullptr;
        if (!message.operationToken.empty()) {
            for (auto& op : operations_)
                if (op.token == message.operationToken) operation = &op;
            if (!operation) {
                recorded.status = 400;
                return Reply::text(400, "unknown operation token");
            }
        }
        // An operation voided before its request came (a recovery void of a request that may have
        // left) carries nothing out.
        if (operation && operation->voided && operation->reference.empty()) {
            recorded.status = 200;
            VureDuduAnswer refused = standing_;
            refused.localResult = "1";
            refused.errors = {{"2202", "Transaction already voided"}};
            xml = responseDocument(message, refused, "");
            // This is the local copy: the status and the duplicate or approval marks are set on
            // the recorded message, not here.
            operation->request = message;
            operation->answerXml = xml;
            return Reply{200, {{"Content-Type", "text/xml; charset=utf-8"}}, std::move(xml), {}};
        }
        if (!identity.empty()) {
            if (const auto copy = approvedByIdentity_.find(identity); copy != approvedByIdentity_.end()) {
                recorded.duplicate = true;
                recorded.status = 200;
                // The copy returns before any reference is made or amount booked, so nothing is
                // charged again and no scripted answer is used up.
                xml = markedDuplicate(copy->second.answerXml);
                if (operation) {
                    operation->request = message;
                    operation->answerXml = xml;
                }
                return Reply{200, {{"Content-Type", "text/xml; charset=utf-8"}}, std::move(xml), {}};
            }
        }
        std::string reference;
        // A scripted answer bypasses decide() and with it the checks and changes of state there: a
        // scripted approval of a Void marks nothing as voided.
        if (!answers_.empty()) {
            answer = std::move(answers_.front());
            answers_.pop_front();
            if (message.messageType == "Void" || message.messageType == "Conf")
                reference = message.vureDuduReference;
        } else {
            answer = decide(message, reference);
        }
        // An answer that does not approve still makes a transaction when it asks for a reference,
        // but that one is not booked as a charge below.
        const bool newTransaction = reference.empty() &&
                                    (approves(answer.localResult) || answer.issueReference) &&
                                    message.messageType != "Test";
        if (newTransaction) {
            char id[40];
            // With the counter at 1 this gives "00000001-0000-4000-8000-000000000001". Operation
            // GUIDs use the same counter but other middle groups, so the two kinds cannot collide
            // in issued_.
            std::snprintf(id, sizeof id, "0000%04zx-0000-4000-8000-%012zx", nextId_, nextId_);
            ++nextId_;
            reference = id;
            // False means issued and not voided. The entry is what lets a later Void or Conf find
            // the transaction.
            issued_[reference] = false;
            recorded.issuedReference = reference;
            if (operation) operation->reference = reference;
        }
        // A raw body replaces only what is sent; the transaction and its bookkeeping stay the
        // same.
        xml = answer.rawBody ? *answer.rawBody : responseDocument(message, answer, reference);
        recorded.status = answer.status;
        if (newTransaction && approves(answer.localResult)) {
            // Charged, whether or not the answer reaches the sender.
            recorded.approvedAnew = true;
            if (message.messageType == "Auth" || message.messageType == "Offline") {
                VureDuduMessage approved;
                // The scripted amount is in major units and is marked so, because "12" without a
                // point would otherwise count as 12 minor units instead of 1200.
                if (answer.amountOnlineApproved) {
                    approved.amount = *answer.amountOnlineApproved;
                    approved.amountAttributes["unit"] = "major";
                }
                saleAmounts_[reference].approved =
                    amountInMinorUnits(answer.amountOnlineApproved ? approved : message);
            } else if (message.messageType == "Refund" && !message.vureDuduReference.empty()) {
                saleAmounts_[message.vureDuduReference].refunded += amountInMinorUnits(message);
            }
            // Only approvals are remembered, so an offline request that was refused is decided
            // afresh when it is sent again.
            if (!identity.empty())
                approvedByIdentity_[identity] = {reference, operation ? operation->guid : "", xml};
        }
        // Kept whatever status the POST is answered with, so a sender that got an error or lost
        // the answer can still fetch it by token.
        if (operation) {
            operation->request = message;
            operation->answerXml = xml;
        }
    }
    // Built after the lock is released; the scripted delay is passed on in the reply and not
    // waited for here.
    return Reply{answer.status, {{"Content-Type", "text/xml; charset=utf-8"}}, std::move(xml), answer.delay};
}

Reply VureDuduGateway::tokenRequest(const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    // Without a script the defaults apply: status 200 with both headers and no delay.
    VureDuduTokenReply script;
    if (!tokenReplies_.empty()) {
        script = tokenReplies_.front();
        tokenReplies_.pop_front();
    }
    Reply reply{script.status, {}, "", script.delay};
    // A failed token request creates no operation and uses up no id.
    if (script.status != 200) return reply;
    VureDuduOperation op;
    char text[64];
    // With the counter at 1 the token is "token-1" and the GUID
    // "00000001-7a1e-4b2c-9d3f-000000000001".
    std::snprintf(text, sizeof text, "token-%zu", nextId_);
    op.token = text;
    std::snprintf(text, sizeof text, "%08zx-7a1e-4b2c-9d3f-%012zx", nextId_, nextId_);
    op.guid = text;
    ++nextId_;
    // The operation is issued here: its GUID names it to a void before its request comes.
    issued_[op.guid] = false;
    // Leaving a header out affects the reply only; the operation exists with both values and can
    // be looked up. The headers are filled before the operation is moved into the list.
    if (script.withToken) reply.headers.emplace_back("VureDuduV2-OperationToken", op.token);
    if (script.withGuid) reply.headers.emplace_back("VureDuduV2-OperationGUID", op.guid);
    operations_.push_back(std::move(op));
    return reply;
}

Reply VureDuduGateway::answerFetch(const RecordedRequest& request) {
    const std::string token = request.header("VureDuduV2-OperationToken").value_or("");
    std::lock_guard lock(mutex_);
    for (auto& op : operations_) {
        if (op.token != token) continue;
        // Counts each fetch for a known token, including those answered with "not ready".
        ++op.polls;
        // With an answer stored and a count of 2, the fetches give 202, 202 and then 200. A fetch
        // made before there is an answer also uses up one of the count.
        if (op.answerXml.empty() || pollsNotReady_ > 0) {
            if (pollsNotReady_ > 0) --pollsNotReady_;
            return Reply::text(202, "");
        }
        // The answer stays with the operation, so it can be fetched repeatedly.
        return Reply{200, {{"Content-Type", "text/xml; charset=utf-8"}}, op.answerXml, {}};
    }
    return Reply::text(404, "unknown operation token");
}

Reply VureDuduGateway::notification(const RecordedRequest& request) {
    const std::string token = request.header("VureDuduV2-Operationtoken").value_or("");
    std::lock_guard lock(mutex_);
    VureDuduNotificationReply script;
    // The scripted reply is taken before the token is checked, so it is used up even when the
    // notification ends in 404.
    if (!notificationReplies_.empty()) {
        script = notificationReplies_.front();
        notificationReplies_.pop_front();
    }
    bool known = false;
    for (auto& op : operations_) {
        // A body other than exactly "OK" matches no operation and is answered like an unknown
        // token.
        if (op.token != token || request.body != "OK") continue;
        op.notified = true;
        known = true;
    }
    if (!known) return Reply::text(404, "unknown operation token");
    // The operation is already marked notified here, even when the scripted status tells the
    // sender that the notification failed.
    return Reply{script.status, {}, script.body, script.delay};
}

}  // namespace sim
