#include "sim/maker/maker_server.h"

#include <algorithm>
#include <ctime>

#include "platform/core/base64.h"

namespace sim {

namespace crypto = vplatform::crypto;
using vplatform::Value;

namespace {

constexpr std::string_view kTransactions = "/v2/transactions/";
constexpr std::string_view kUpdate = "/v2/transactions/update/";

crypto::RsaKey makeKey() {
    auto key = crypto::RsaKey::generate(2048);
    if (!key.ok())
        throw std::runtime_error("maker emulator: no RSA key: " + key.error().localizedDescription);
    return std::move(key).value();
}

// A 2048-bit key takes up to seconds to make (far more under the sanitizers); every emulator of
// one process serves with the same one, as one maker's server would.
const crypto::RsaKey& processKey() {
    static const crypto::RsaKey key = makeKey();
    return key;
}

Reply failure(int status, const std::string& message) {
    return Reply::json(status, Value{{"status", "error"}, {"message", message}}.dump());
}

// The Pavora gateway's error text for a refund larger than what remains of its transaction, which the
// maker's server passes on (the Pavora gateway emulator answers its own form refund with the same).
constexpr std::string_view kRefundBeyondRemaining =
    "The refund is larger than what remains of the transaction.";

// The follow-up routes answer failures as an "error" object.
Reply followUpFailure(int status, const std::string& message) {
    return Reply::json(status, Value{{"error", {{"message", message}}}}.dump());
}

// "820" (minor units) as "8.20"; text that is not all digits as "0.00".
std::string decimalOfMinorUnits(const std::string& digits) {
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "0.00";
    std::string padded = std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits;
    return padded.substr(0, padded.size() - 2) + "." + padded.substr(padded.size() - 2);
}

// "2.50", "12.5" or "250" (a decimal text) as minor units; what is no number as 0.
long long minorUnitsOfDecimal(const std::string& text) {
    long long whole = 0;
    long long fraction = 0;
    int digits = 0;
    bool point = false;
    for (const char c : text) {
        if (c == '.') {
            point = true;
        } else if (c >= '0' && c <= '9') {
            if (!point) {
                whole = whole * 10 + (c - '0');
            } else if (digits < 2) {
                fraction = fraction * 10 + (c - '0');
                ++digits;
            }
        } else {
            return 0;
        }
    }
    for (; digits < 2; ++digits) fraction *= 10;
    return whole * 100 + fraction;
}

std::string utcNow() {
    const std::time_t t = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc));
}

std::string textAt(const Value& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hexOf(const vplatform::Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

}  // namespace

MakerServer::MakerServer(HttpsServerOptions options) : https_(std::move(options)), key_(processKey()) {
    https_.setHandler("GET", "/v2/gateways", [this](const RecordedRequest& r) { return gateways(r); });
    https_.setHandler("POST", "/v2/transactions/store",
                      [this](const RecordedRequest& r) { return store(r); });
    https_.setFallback([this](const RecordedRequest& r) { return routed(r); });
}

MakerServer::~MakerServer() { https_.stop(); }

bool MakerServer::start() { return https_.start(); }
void MakerServer::stop() { https_.stop(); }

std::string MakerServer::publicKeyPem() const { return key_.publicPem().valueOr(std::string()); }

void MakerServer::setGatewayReply(const std::string& token, std::string body, int status) {
    std::lock_guard lock(mutex_);
    gatewayReplies_[token] = {status, std::move(body)};
}

void MakerServer::setGatewayConfiguration(const std::string& token, const Value& data) {
    setGatewayReply(token, Value{{"status", "success"}, {"data", data}}.dump());
}

void MakerServer::setStoreDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    storeDelay_ = delay;
}

void MakerServer::allowToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    tokens_.push_back(token);
}

std::vector<MakerRecord> MakerServer::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::size_t MakerServer::recordCount() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::vector<MakerFollowUp> MakerServer::followUps() const {
    std::lock_guard lock(mutex_);
    std::vector<MakerFollowUp> done;
    for (const auto& f : followUps_)
        if (f.carriedOut) done.push_back(f);
    return done;
}

std::vector<MakerFollowUp> MakerServer::followUpsAsked() const {
    std::lock_guard lock(mutex_);
    return followUps_;
}

std::optional<MakerRecord> MakerServer::recordById(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
        if (r.transactionId == id) return r;
    }
    return std::nullopt;
}

bool MakerServer::knownToken(const RecordedRequest& request) const {
    const auto token = request.header("X-Authorization");
    if (!token || token->empty()) return false;
    std::lock_guard lock(mutex_);
    return gatewayReplies_.count(*token) > 0 ||
           std::find(tokens_.begin(), tokens_.end(), *token) != tokens_.end();
}

std::string MakerServer::percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::map<std::string, std::string> MakerServer::decodeForm(std::string_view body) {
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start <= body.size()) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string_view pair = body.substr(start, end - start);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            const std::string name = percentDecode(pair.substr(0, eq), true);
            const std::string value =
                eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
            fields[name] = value;
        }
        start = end + 1;
    }
    return fields;
}

bool MakerServer::verifySignature(std::string_view data, std::string_view signature) const {
    const auto cipher = vplatform::base64Decode(signature);
    if (!cipher.ok()) return false;
    const auto plain = crypto::rsaPrivateDecrypt(key_, *cipher);
    if (!plain.ok()) return false;
    const auto digest = crypto::sha256(crypto::asBytes(data));
    return digest.ok() && vplatform::stringOf(*plain) == hexOf(*digest);
}

Reply MakerServer::gateways(const RecordedRequest& request) {
    const auto token = request.header("X-Authorization");
    std::lock_guard lock(mutex_);
    const auto it = token ? gatewayReplies_.find(*token) : gatewayReplies_.end();
    if (it == gatewayReplies_.end()) return failure(401, "unknown merchant token");
    return Reply::json(it->second.first, it->second.second);
}

std::optional<Reply> MakerServer::refuseBody(const RecordedRequest& request,
                                             std::map<std::string, std::string>& fields, Value& data) const {
    if (!knownToken(request)) return failure(401, "unknown merchant token");
    const auto type = request.header("Content-Type");
    if (!type || type->rfind("application/x-www-form-urlencoded", 0) != 0) {
        return failure(415, "form body expected");
    }
    fields = decodeForm(request.body);
    if (!fields.count("data") || !fields.count("gateway") || !fields.count("signature")) {
        return failure(400, "data, gateway and signature are required");
    }
    if (!verifySignature(fields["data"], fields["signature"])) return failure(401, "signature mismatch");
    data = Value::parse(fields["data"], nullptr, false);
    if (data.is_discarded() || !data.is_object()) return failure(400, "data is not a JSON object");
    return std::nullopt;
}

Reply MakerServer::store(const RecordedRequest& request) {
    std::map<std::string, std::string> fields;
    Value data;
    if (auto refused = refuseBody(request, fields, data)) return *refused;
    MakerRecord record;
    record.token = *request.header("X-Authorization");
    record.gateway = fields["gateway"];
    record.dataText = fields["data"];
    record.data = std::move(data);
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(mutex_);
        record.transactionId = std::to_string(nextId_++);
        records_.push_back(record);
        delay = storeDelay_;
    }
    auto reply = Reply::json(
        200, Value{{"status", "success"}, {"data", {{"transactionid", record.transactionId}}}}.dump());
    reply.delay = delay;
    return reply;
}

Reply MakerServer::routed(const RecordedRequest& request) {
    // The raw target tells an encoded "/" inside a reference from a path separator.
    std::string_view target = request.target;
    target = target.substr(0, target.find('?'));
    if (request.method == "POST" && target.rfind(kUpdate, 0) == 0) {
        const std::string_view segment = target.substr(kUpdate.size());
        if (segment.empty() || segment.find('/') != std::string_view::npos)
            return failure(404, "no such path");
        return update(request, percentDecode(segment, false));
    }
    if (target.rfind(kTransactions, 0) == 0) {
        // "<reference>/<action>": the reference is one segment, so an encoded "/" stays inside it.
        const std::string_view rest = target.substr(kTransactions.size());
        const std::size_t slash = rest.find('/');
        if (slash != std::string_view::npos && slash > 0) {
            const std::string_view action = rest.substr(slash + 1);
            const bool post = request.method == "POST" && (action == "void" || action == "refund");
            const bool get = request.method == "GET" && action == "capture";
            if (post || get) return followUp(request, rest.substr(0, slash), action);
        }
    }
    if (request.method == "GET" && target.rfind(kTransactions, 0) == 0 &&
        target.size() > kTransactions.size() + 1 && target.back() == '/') {
        const std::string_view segment =
            target.substr(kTransactions.size(), target.size() - kTransactions.size() - 1);
        if (segment.find('/') != std::string_view::npos) return failure(404, "no such path");
        return lookup(request, segment);
    }
    return failure(404, "no such path");
}

Reply MakerServer::lookup(const RecordedRequest& request, std::string_view segment) {
    if (!knownToken(request)) return failure(401, "unknown merchant token");
    const std::string reference = percentDecode(segment, false);
    const std::string token = *request.header("X-Authorization");
    std::lock_guard lock(mutex_);
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        const auto ref = it->data.find("Reference");
        if (it->token == token && ref != it->data.end() && ref->is_string() && *ref == reference) {
            Value asked = Value::array();
            for (const auto& f : followUps_) {
                if (f.token != token || f.reference != reference) continue;
                Value one{{"action", f.action},
                          {"result", f.carriedOut ? "Approved" : "Refused"},
                          {"amount", f.amount}};
                if (f.carriedOut) one["refNum"] = f.refNum;
                if (!f.carriedOut) one["message"] = f.message;
                if (!f.idempotencyKey.empty()) one["idempotencyKey"] = f.idempotencyKey;
                asked.push_back(std::move(one));
            }
            Value details{{"transactionid", it->transactionId},
                          {"gateway", it->gateway},
                          {"record", it->data},
                          {"followUps", std::move(asked)}};
            return Reply::json(200, Value{{"status", "success"}, {"data", {{"details", details}}}}.dump());
        }
    }
    return failure(404, "no transaction with this reference");
}

Reply MakerServer::update(const RecordedRequest& request, const std::string& id) {
    std::map<std::string, std::string> fields;
    Value data;
    if (auto refused = refuseBody(request, fields, data)) return *refused;
    const std::string token = *request.header("X-Authorization");
    std::lock_guard lock(mutex_);
    for (auto& record : records_) {
        if (record.transactionId == id && record.token == token) {
            record.gateway = fields["gateway"];
            record.dataText = fields["data"];
            record.data = std::move(data);
            ++record.updates;
            return Reply::json(200, Value{{"status", "success"}, {"data", {{"transactionid", id}}}}.dump());
        }
    }
    return failure(404, "no transaction with this id");
}

Reply MakerServer::followUp(const RecordedRequest& request, std::string_view segment,
                            std::string_view action) {
    if (!knownToken(request)) return followUpFailure(401, "unknown merchant token");
    const std::string reference = percentDecode(segment, false);
    std::string refundAmount;
    if (action == "refund") {
        const auto type = request.header("Content-Type");
        if (!type || type->rfind("application/x-www-form-urlencoded", 0) != 0)
            return followUpFailure(415, "form body expected");
        auto fields = decodeForm(request.body);
        refundAmount = fields["amount"];
        if (refundAmount.empty()) return followUpFailure(400, "amount is required");
    }
    const std::string token = *request.header("X-Authorization");
    std::lock_guard lock(mutex_);
    const auto record = std::find_if(records_.rbegin(), records_.rend(), [&](const MakerRecord& r) {
        return r.token == token && textAt(r.data, "Reference") == reference;
    });
    if (record == records_.rend()) return followUpFailure(404, "no transaction with this reference");
    MakerFollowUp asked;
    asked.action = std::string(action);
    asked.reference = reference;
    asked.token = token;
    asked.amount = refundAmount;
    asked.idempotencyKey = request.header("Idempotency-Key").value_or("");
    // A refusal is kept too, so that a look-up tells it from a request that never came.
    const auto refuse = [&](int status, std::string message) {
        asked.carriedOut = false;
        asked.message = message;
        followUps_.push_back(asked);
        return followUpFailure(status, message);
    };
    const bool voided = std::any_of(followUps_.begin(), followUps_.end(), [&](const MakerFollowUp& f) {
        return f.carriedOut && f.token == token && f.reference == reference && f.action == "void";
    });
    if (voided) return refuse(409, "transaction already voided");

    // What remains of the sale after its refunds: a void gives back that, never more than it took, and
    // the gateway refuses a refund beyond it, as it answers the maker's server: its error text, which
    // the server passes on as its message.
    long long remaining = minorUnitsOfDecimal(decimalOfMinorUnits(textAt(record->data, "AuthorizedAmount")));
    for (const auto& f : followUps_)
        if (f.carriedOut && f.token == token && f.reference == reference && f.action == "refund")
            remaining -= minorUnitsOfDecimal(f.amount);
    if (action == "refund" && minorUnitsOfDecimal(refundAmount) > remaining)
        return refuse(422, std::string(kRefundBeyondRemaining));
    std::string amount =
        action == "refund" ? refundAmount : decimalOfMinorUnits(textAt(record->data, "AuthorizedAmount"));
    if (action == "void") amount = decimalOfMinorUnits(std::to_string(std::max(0LL, remaining)));
    MakerFollowUp done = asked;
    done.amount = amount;
    // A refund is a transaction of its own with a number of its own; void and capture keep the sale's.
    done.refNum =
        action == "refund" ? std::to_string(nextId_++) + "-" + std::to_string(followUps_.size()) : reference;
    Value details{{"authCode", textAt(record->data, "AuthCode")},
                  {"transactionDate", utcNow()},
                  {"refNum", done.refNum},
                  {"amount", done.amount}};
    followUps_.push_back(std::move(done));
    return Reply::json(200,
                       Value{{"data", {{"status", {{"result", "Approved"}}}, {"details", details}}}}.dump());
}

}  // namespace sim
