/*
 * Answers the V1 and V2 calls of a card payment service from memory, so that a client can be run
 * against it over HTTPS. Each request enters through route, which notes its arrival, splits the
 * path and hands over to one handler. Handlers open the encrypted card data, then create or change
 * entries in the charge and token maps, which later calls look up by id. A charge made through V1
 * is read back through the V2 transaction call. One mutex guards this state; setters script the
 * answers and getters return copies, so both may be used while requests are being served.
 */
#include "sim/draviton/draviton_server.h"

#include <algorithm>
#include <ctime>

#include "platform/core/base64.h"

namespace sim {

namespace crypto = vplatform::crypto;
using vplatform::Value;

namespace {

Reply json(int status, const Value& body) { return Reply::json(status, body.dump()); }
Reply message(int status, const std::string& text) { return json(status, Value{{"message", text}}); }
// V2 errors repeat the HTTP status as "code" in the body, while V1 errors carry a "message" alone.
// Handlers must use the form of their own version.
Reply v2Error(int code, const std::string& text) {
    return json(code, Value{{"code", code}, {"message", text}});
}

// Returns -1 for a character that is not a hex digit, which percentDecode uses to tell a real
// escape from a stray percent sign.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Malformed or cut-off escapes are kept as they stand: "a%2Fb" gives "a/b", while "%2" and "%zz"
// come out unchanged. A "+" is not turned into a space.
std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The path segments of the raw target, each percent-decoded, so that an encoded "/" stays inside
// its segment.
std::vector<std::string> segmentsOf(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= target.size()) {
        // With no further "/" the search gives npos, which min turns into the end of the target.
        // The last segment is then taken, and start moves past the size, which ends the loop.
        const std::size_t end = std::min(target.find('/', start), target.size());
        if (end > start) out.push_back(percentDecode(target.substr(start, end - start)));
        // Empty segments are kept inside the path so that positions do not shift: "/v1//info"
        // gives "v1", "", "info". The leading slash adds none, and neither does a trailing one, so
        // "/v1/charges/" routes like "/v1/charges".
        if (end == start && start != 0 && start < target.size()) out.push_back("");  // an empty segment
        start = end + 1;
    }
    return out;
}

std::string queryOf(std::string_view target) {
    const auto q = target.find('?');
    return q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

// The first pair with this name wins. The name is compared as sent and the value is decoded
// afterwards, so an encoded "&" or "=" in a value cannot split it. A missing parameter and an
// empty one both give an empty string.
std::string queryValue(const std::string& query, const std::string& name) {
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view pair = std::string_view(query).substr(start, end - start);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name)
            return percentDecode(pair.substr(eq + 1));
        start = end + 1;
    }
    return {};
}

// Removes PKCS#7 padding: the last byte gives the count, and each of that many final bytes must
// hold the same value. A block ending in four bytes of 4 loses those four; a block of sixteen
// bytes of 16 leaves empty data, which is a valid result and differs from nullopt.
std::optional<vplatform::Bytes> unpad(vplatform::Bytes data) {
    if (data.empty() || data.size() % 16 != 0) return std::nullopt;
    const std::size_t pad = data.back();
    if (pad == 0 || pad > 16) return std::nullopt;
    for (std::size_t i = data.size() - pad; i < data.size(); ++i) {
        if (data[i] != pad) return std::nullopt;
    }
    data.resize(data.size() - pad);
    return data;
}

// The time is UTC in whole seconds; the milliseconds are fixed text. The replacement below relies
// on "Z" being the last character of the format.
std::string timestampNow() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    // The Z form of the first timestamp layout: offset written as +00:00.
    std::string out(buffer);
    out.replace(out.size() - 1, 1, "+00:00");
    return out;
}

// The card number of opened card data: "number" of a keyed object, else the first run of 13 to 19
// digits of reader data.
std::string panOf(const Value& card) {
    if (card.is_object() && card.contains("number") && card["number"].is_string()) return card["number"];
    const std::string text = card.is_object() && card.contains("text") && card["text"].is_string()
                                 ? card["text"].get<std::string>()
                                 : std::string();
    std::string run;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            run.push_back(c);
        } else {
            // A run is judged when a non-digit ends it, so one longer than 19 digits is dropped
            // whole, not cut down. A run that reaches the end of the text has no such character
            // after it and is judged by the final return.
            if (run.size() >= 13 && run.size() <= 19) return run;
            run.clear();
        }
    }
    return run.size() >= 13 && run.size() <= 19 ? run : std::string();
}

// Judges by the leading digits alone, without checking length or check digit. A number starting
// with 3 is known only as 34 or 37. The names are the V2 spellings; v1BrandName turns them into
// the V1 ones.
std::string brandOf(const std::string& pan) {
    if (pan.empty()) return "UNKNOWN";
    if (pan[0] == '4') return "VISA";
    if (pan[0] == '5') return "MASTER_CARD";
    if (pan.rfind("34", 0) == 0 || pan.rfind("37", 0) == 0) return "AMEX";
    if (pan[0] == '6') return "DISCOVER";
    return "UNKNOWN";
}

std::string v1BrandName(const std::string& brand) {
    if (brand == "VISA") return "visa";
    if (brand == "MASTER_CARD") return "mastercard";
    if (brand == "AMEX") return "american express";
    if (brand == "DISCOVER") return "discover";
    return "unknown";
}

}  // namespace

// The public key is taken from key_, not from merchantKey, which has already been moved from. The
// handler captures this, so the object must stay at its address, in keeping with the deleted copy
// operations.
DravitonServer::DravitonServer(crypto::RsaKey merchantKey, HttpsServerOptions options)
    : https_(std::move(options)), key_(std::move(merchantKey)) {
    publicPem_ = key_.publicPem().valueOr(std::string());
    https_.setFallback([this](const RecordedRequest& r) { return route(r); });
}

// https_ is the first member and so is destroyed last, after the mutex and maps its handler uses.
// Stopping here ends the serving while those members still exist.
DravitonServer::~DravitonServer() { stop(); }

bool DravitonServer::start() { return https_.start(); }

void DravitonServer::stop() {
    {
        // The flag is set under the mutex so that a handler about to wait in merchantInfo cannot
        // miss the wake-up. The lock is dropped before https_.stop(), since running handlers need
        // it to finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // A held request would keep its connection, and so the stop, waiting.
    merchantInfoReleased_.notify_all();
    https_.stop();
}

// May be called while serving. Growing the vector can move its elements, so a Merchant pointer
// from the lookups is good only while the mutex stays held. If two entries share an API key, the
// first one added is found.
void DravitonServer::addMerchant(const std::string& apiKey, const std::string& accountToken,
                                 const std::string& name, std::vector<std::int64_t> emvReaders,
                                 std::vector<std::int64_t> quickChipReaders) {
    std::lock_guard lock(mutex_);
    merchants_.push_back({apiKey, accountToken, name, std::move(emvReaders), std::move(quickChipReaders)});
}

// Holds one outcome, not a queue: a second call before the next charge replaces the first. A
// request refused with a 4xx answer does not use it up.
void DravitonServer::scriptNextCharge(Outcome outcome, std::string text) {
    std::lock_guard lock(mutex_);
    nextOutcome_ = outcome;
    nextMessage_ = std::move(text);
}

void DravitonServer::setCvm(std::string cvm) {
    std::lock_guard lock(mutex_);
    cvm_ = std::move(cvm);
}

// newToken copies the number into each token, so a change affects tokens made later, not those
// already waiting. With zero or less, the first status query answers "CREATED".
void DravitonServer::setTokenPendingPolls(int polls) {
    std::lock_guard lock(mutex_);
    pendingPolls_ = polls;
}

void DravitonServer::holdMerchantInfo(bool hold) {
    {
        std::lock_guard lock(mutex_);
        holdMerchantInfo_ = hold;
    }
    merchantInfoReleased_.notify_all();
}

// Atomic, so no lock is needed. merchantInfo reads it after its wait, so setting it during a hold
// also decides how the held requests are answered.
void DravitonServer::setMerchantInfoDown(bool down) { merchantInfoDown_ = down; }

// The separate order list is needed because the map sorts ids as text, with "ch_10" before "ch_2".
// An id enters the map and the list under the same lock, so at() finds each one. Declined charges
// are included; those scripted as errors were not stored.
std::vector<DravitonCharge> DravitonServer::charges() const {
    std::lock_guard lock(mutex_);
    std::vector<DravitonCharge> out;
    for (const auto& id : chargeOrder_) out.push_back(charges_.at(id));
    return out;
}

std::optional<DravitonCharge> DravitonServer::charge(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = charges_.find(id);
    return it == charges_.end() ? std::nullopt : std::optional(it->second);
}

std::vector<DravitonToken> DravitonServer::tokens() const {
    std::lock_guard lock(mutex_);
    std::vector<DravitonToken> out;
    for (const auto& id : tokenOrder_) out.push_back(tokens_.at(id));
    return out;
}

std::vector<std::string> DravitonServer::openedEnvelopes() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<std::chrono::steady_clock::time_point> DravitonServer::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

std::vector<std::string> DravitonServer::signatures() const {
    std::lock_guard lock(mutex_);
    return signatures_;
}

// Must not lock mutex_: newCharge and newToken call it with the mutex held, and std::mutex cannot
// be locked twice by one thread. It needs no lock, as it reads only key_, which is set once in the
// constructor. Every failure gives the same nullopt, whichever step it came from.
std::optional<std::string> DravitonServer::openEnvelope(const std::string& data,
                                                        const std::string& wrappedKey,
                                                        const std::string& wrappedIv) const {
    const auto cipherKey = vplatform::base64Decode(wrappedKey);
    const auto cipherIv = vplatform::base64Decode(wrappedIv);
    const auto cipher = vplatform::base64Decode(data);
    if (!cipherKey.ok() || !cipherIv.ok() || !cipher.ok()) return std::nullopt;
    // An RSA ciphertext is as long as the modulus, so other lengths are turned away before any
    // decryption is tried.
    if (cipherKey->size() != key_.size() || cipherIv->size() != key_.size()) return std::nullopt;
    const auto aesKey = crypto::rsaPrivateDecrypt(key_, *cipherKey);
    const auto iv = crypto::rsaPrivateDecrypt(key_, *cipherIv);
    // The unwrapped sizes are checked as well: 32 bytes for an AES-256 key and 16 for the CBC
    // initialisation vector.
    if (!aesKey.ok() || !iv.ok() || aesKey->size() != 32 || iv->size() != 16) return std::nullopt;
    const auto plain = crypto::aesDecrypt(crypto::Mode::Cbc, *aesKey, *iv, *cipher);
    if (!plain.ok()) return std::nullopt;
    const auto unpadded = unpad(*plain);
    if (!unpadded) return std::nullopt;
    return std::string(vplatform::asText(*unpadded));
}

// The caller must hold mutex_ and keep it for as long as it uses the returned pointer. Null means
// the key is unknown.
const DravitonServer::Merchant* DravitonServer::merchantByKey(const std::string& apiKey) const {
    for (const auto& m : merchants_) {
        if (m.apiKey == apiKey) return &m;
    }
    return nullptr;
}

// Both headers must be present and belong to the same merchant; a known key with another
// merchant's account id gives null. The caller holds mutex_.
const DravitonServer::Merchant* DravitonServer::v2Merchant(const RecordedRequest& request) const {
    const auto key = request.header("X-Api-Key");
    const auto account = request.header("X-Merchant-Account-Id");
    if (!key || !account) return nullptr;
    const Merchant* m = merchantByKey(*key);
    return m && m->accountToken == *account ? m : nullptr;
}

// The mutex is held only in short blocks here, because the handlers lock it themselves and would
// otherwise deadlock.
Reply DravitonServer::route(const RecordedRequest& request) {
    {
        std::lock_guard lock(mutex_);
        arrivals_.push_back(std::chrono::steady_clock::now());
    }
    const auto segments = segmentsOf(request.target);
    const std::string query = queryOf(request.target);
    // Compares the leading segments, with "" in the pattern matching anything at that place. It
    // accepts longer paths too, so each route also tests the exact segment count.
    const auto is = [&](std::initializer_list<const char*> prefix) {
        if (segments.size() < prefix.size()) return false;
        std::size_t i = 0;
        for (const char* p : prefix) {
            if (*p && segments[i] != p) return false;
            ++i;
        }
        return true;
    };
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    if (segments.size() == 4 && get && is({"v1", "merchant_account", "", "info"}))
        return merchantInfo(segments[2], query);
    if (segments.size() == 2 && post && is({"v1", "charges"})) return newCharge(request, false);
    if (segments.size() == 2 && post && is({"v1", "authorize"})) return newCharge(request, true);
    if (segments.size() == 4 && post && is({"v1", "charges"}))
        return followUp(request, segments[2], segments[3]);
    // Credentials for all V2 paths are checked here, before the endpoint is chosen, so an unknown
    // V2 path without valid headers gives 401, not 404. The V2 handlers rely on this, while the V1
    // handlers check the credentials in their own body or query.
    if (segments.size() >= 2 && is({"v2"})) {
        std::lock_guard lock(mutex_);
        if (!v2Merchant(request)) return v2Error(401, "Invalid API key or merchant account");
    }
    if (segments.size() == 2 && post && is({"v2", "externalTokens"})) return newToken(request);
    if (segments.size() == 3 && get && is({"v2", "externalTokens"})) return tokenStatus(segments[2]);
    if (segments.size() == 3 && get && is({"v2", "transactions"})) return transaction(segments[2], query);
    if (segments.size() == 4 && post && is({"v2", "transactions", "", "signature"}))
        return signature(request, segments[2]);
    return message(404, "no such endpoint");
}

Reply DravitonServer::merchantInfo(const std::string& token, const std::string& query) {
    std::unique_lock lock(mutex_);
    // The wait releases the mutex, so other requests go on being served while this one is held.
    // The condition is tested again after each wake-up, so a notify that finds the hold still on
    // has no effect.
    merchantInfoReleased_.wait(lock, [&] { return !holdMerchantInfo_ || stopping_; });
    if (merchantInfoDown_) return message(503, "Service unavailable");
    const Merchant* m = merchantByKey(queryValue(query, "key"));
    if (!m || m->accountToken != token) return message(401, "Invalid credentials");
    return json(200, Value{{"emv_approved_readers", m->emvReaders},
                           {"quickchip_approved_readers", m->quickChipReaders},
                           {"public_key", publicPem_},
                           {"name", m->name}});
}

// Serves both sales and authorisations. The checks run in order: JSON, credentials, encrypted
// card, amount. Only then is an id taken and the scripted outcome used up.
Reply DravitonServer::newCharge(const RecordedRequest& request, bool authorizeOnly) {
    const Value body = Value::parse(request.body, nullptr, false);
    if (!body.is_object()) return message(400, "body is not a JSON object");
    std::lock_guard lock(mutex_);
    const Merchant* m =
        body.contains("key") && body["key"].is_string() ? merchantByKey(body["key"]) : nullptr;
    if (!m || !body.contains("account_token") || body["account_token"] != m->accountToken)
        return message(401, "Invalid credentials");
    const Value card = body.value("card", Value());
    if (!card.is_object() || !card.contains("encrypted_card") || !card.contains("cipher_key") ||
        !card.contains("cipher_iv"))
        return message(400, "card data must be encrypted");
    const auto plain =
        openEnvelope(card["encrypted_card"].get<std::string>(), card["cipher_key"].get<std::string>(),
                     card["cipher_iv"].get<std::string>());
    if (!plain) return message(400, "card envelope does not open");
    // Recorded before the amount is checked, so openedEnvelopes can list an envelope whose request
    // was then refused and has no charge.
    opened_.push_back(*plain);
    const Value opened = Value::parse(*plain, nullptr, false);
    if (!body.contains("amount") || !body["amount"].is_number_integer())
        return message(400, "amount is required");

    DravitonCharge charge;
    // Charges and tokens draw on the same counter, so a charge "ch_1" may be followed by a token
    // "tok_2". A scripted error uses up a number too.
    charge.id = "ch_" + std::to_string(nextId_++);
    charge.authorizeOnly = authorizeOnly;
    charge.amount = body["amount"].get<std::int64_t>();
    // captured is the ceiling for refunds. A sale starts with its full amount; an authorisation
    // starts at 0 and cannot be refunded until a capture raises it.
    charge.captured = authorizeOnly ? 0 : charge.amount;
    charge.fallback = body.value("fallback", false);
    charge.reference = "ref-" + charge.id;
    charge.clientUuid = body.value("client_uuid", std::string());
    charge.callbackUrl =
        body.contains("callback_url") && body["callback_url"].is_string() ? body["callback_url"] : "";
    charge.metadata = body.value("metadata", Value());
    // Anything that is not a JSON object, such as raw reader text, is wrapped under "text". The
    // stored card is therefore an object in both cases, which panOf and the later contains() calls
    // build on.
    charge.card = opened.is_object() ? opened : Value{{"text", *plain}};

    const Value fields{{"token", charge.id}, {"created_at", timestampNow()}, {"amount", charge.amount}};
    const Outcome outcome = nextOutcome_;
    const std::string scripted = nextMessage_;
    // Reset as soon as it is read, so the script covers exactly one charge whichever branch
    // follows.
    nextOutcome_ = Outcome::Approve;
    nextMessage_.clear();
    // Returns before anything is stored: the client gets status 200 with a message, and later
    // calls find no such charge.
    if (outcome == Outcome::Error) return message(200, scripted.empty() ? "Processor unavailable" : scripted);
    // A decline also answers 200, but it is stored, and its token travels under "options". The V2
    // transaction call can then report it as "DECLINED"; declineMessage is never empty here, and
    // that is what marks it.
    if (outcome == Outcome::Decline) {
        charge.declineMessage = scripted.empty() ? "Declined by issuer" : scripted;
        charges_[charge.id] = charge;
        chargeOrder_.push_back(charge.id);
        return json(200, Value{{"message", charge.declineMessage}, {"options", fields}});
    }
    charges_[charge.id] = charge;
    chargeOrder_.push_back(charge.id);
    Value reply = fields;
    reply["status"] = "success";
    reply["reference_id"] = charge.reference;
    reply["extra"] = Value{{"cardholder_verification_method", cvm_}, {"fallback", charge.fallback}};
    if (charge.card.is_object() && (charge.card.contains("dip_data") || charge.card.contains("tap_data") ||
                                    charge.card.contains("quickchip_data")))
        reply["response_tlv"] = "8A023030";
    return json(200, reply);
}

// Holds the mutex from lookup to answer, so two requests for one charge cannot both pass a check
// before either changes it. Refusals by the state of the charge come back with status 200 and are
// told apart by the body.
Reply DravitonServer::followUp(const RecordedRequest& request, const std::string& id,
                               const std::string& action) {
    const Value body = Value::parse(request.body, nullptr, false);
    if (!body.is_object()) return message(400, "body is not a JSON object");
    std::lock_guard lock(mutex_);
    if (!body.contains("key") || !body["key"].is_string() || !merchantByKey(body["key"]))
        return message(401, "Invalid credentials");
    const auto it = charges_.find(id);
    if (it == charges_.end()) return message(404, "No such charge");
    DravitonCharge& charge = it->second;
    if (action == "confirmation") {
        charge.confirmations.push_back(body.value("tlv", std::string()));
        return json(200, Value{{"status", "success"}, {"token", charge.id}});
    }
    if (action == "void") {
        // A repeated void changes nothing, so voidedAmount keeps the figure of the first.
        if (charge.voided) return json(200, Value{{"voided", false}, {"message", "Charge already voided"}});
        charge.voided = true;
        // What remains after the refunds goes back, never more than was taken.
        std::int64_t refunded = 0;
        for (const auto r : charge.refunds) refunded += r;
        // An authorisation not yet captured counts with its full amount: voiding one of 500 gives
        // 500. A sale of 1000 with 300 refunded gives 700.
        const std::int64_t taken = charge.captured > 0 ? charge.captured : charge.amount;
        charge.voidedAmount = std::max<std::int64_t>(0, taken - refunded);
        return json(200, Value{{"voided", true}, {"token", charge.id}});
    }
    // Capture and refund share this default of the full charge amount. A refund without an amount
    // therefore succeeds only if everything was captured and nothing has been refunded yet.
    const std::int64_t amount = body.contains("amount") && body["amount"].is_number_integer()
                                    ? body["amount"].get<std::int64_t>()
                                    : charge.amount;
    // A capture may be smaller than the authorisation: capturing 600 of 1000 sets captured to 600,
    // which then limits the refunds. Sales count as captured from the start and are refused.
    if (action == "capture") {
        if (!charge.authorizeOnly || charge.voided || charge.captured > 0)
            return json(200, Value{{"captured", false}, {"message", "Charge cannot be captured"}});
        if (amount > charge.amount)
            return json(200, Value{{"captured", false}, {"message", "Amount too large"}});
        charge.captured = amount;
        return json(200, Value{{"captured", true}, {"amount", amount}});
    }
    if (action == "refund") {
        std::int64_t refunded = 0;
        for (const auto r : charge.refunds) refunded += r;
        // The sum of all refunds may reach the captured amount but not pass it: with 1000
        // captured, refunds of 300 and 700 are accepted and a further 1 is refused.
        if (charge.voided || amount <= 0 || refunded + amount > charge.captured)
            return message(200, "Refund exceeds the captured amount");
        charge.refunds.push_back(amount);
        const auto uuid = body.find("client_uuid");
        // An entry is added even when the request has no UUID, because transaction reads this list
        // and refunds with the same index.
        charge.refundClientUuids.push_back(uuid != body.end() && uuid->is_string() ? uuid->get<std::string>()
                                                                                   : std::string());
        // The answer lists all refunds so far, not just the new one. Their ids come from the
        // position, such as "re_ch_1_1", and transaction builds them the same way, so they match.
        // No refund time is kept, so created_at is the time of this answer.
        Value refunds = Value::array();
        for (std::size_t i = 0; i < charge.refunds.size(); ++i) {
            refunds.push_back(Value{{"amount", charge.refunds[i]},
                                    {"created_at", timestampNow()},
                                    {"token", "re_" + charge.id + "_" + std::to_string(i + 1)}});
        }
        const std::string pan = panOf(charge.card);
        return json(200,
                    Value{{"status", "success"},
                          {"refunds", refunds},
                          {"reference_id", charge.reference},
                          {"card",
                           {{"card_type", v1BrandName(brandOf(pan))},
                            {"first6", pan.size() >= 6 ? pan.substr(0, 6) : ""},
                            {"last4", pan.size() >= 4 ? pan.substr(pan.size() - 4) : ""},
                            {"transaction_method", charge.card.contains("number") ? "keyed" : "swiped"}}},
                          {"extra", {{"fallback", charge.fallback}}}});
    }
    return message(404, "no such endpoint");
}

// Credentials were already checked in route. The token is stored complete with its value, but the
// answer gives just the id and the pending state; the client learns the value through tokenStatus.
Reply DravitonServer::newToken(const RecordedRequest& request) {
    const Value body = Value::parse(request.body, nullptr, false);
    if (!body.is_object() || body.value("state", std::string()) != "PENDING_CREATED")
        return v2Error(400, "state must be PENDING_CREATED");
    const Value card = body.value("card", Value());
    if (!card.is_object() || !card.contains("data") || !card.contains("aesKey") || !card.contains("aesIv"))
        return v2Error(400, "card data must be encrypted");
    std::lock_guard lock(mutex_);
    const auto plain = openEnvelope(card["data"].get<std::string>(), card["aesKey"].get<std::string>(),
                                    card["aesIv"].get<std::string>());
    if (!plain) return v2Error(400, "card envelope does not open");
    opened_.push_back(*plain);
    const Value opened = Value::parse(*plain, nullptr, false);
    DravitonToken token;
    token.id = "tok_" + std::to_string(nextId_++);
    token.pendingPollsLeft = pendingPolls_;
    token.value = "card_" + token.id;
    token.card = opened.is_object() ? opened : Value{{"text", *plain}};
    token.request = body;
    tokens_[token.id] = token;
    tokenOrder_.push_back(token.id);
    return json(201, Value{{"id", token.id}, {"state", "PENDING_CREATED"}});
}

Reply DravitonServer::tokenStatus(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = tokens_.find(id);
    if (it == tokens_.end()) return v2Error(404, "No such token");
    DravitonToken& token = it->second;
    // Each query uses up one pending answer. With a count of 2, the first two queries give a null
    // value and the third gives "CREATED" with the value, as does every later one.
    if (token.pendingPollsLeft > 0) {
        --token.pendingPollsLeft;
        return json(200, Value{{"id", token.id}, {"state", "PENDING_CREATED"}, {"value", nullptr}});
    }
    return json(200, Value{{"id", token.id}, {"state", "CREATED"}, {"value", token.value}});
}

Reply DravitonServer::transaction(const std::string& id, const std::string& query) {
    std::lock_guard lock(mutex_);
    const auto it = charges_.find(id);
    if (it == charges_.end()) return v2Error(404, "No such transaction");
    const DravitonCharge& charge = it->second;
    // The later tests override the earlier ones, so "VOIDED" wins over all others. An
    // authorisation of 1000 shows "PRE_APPROVED" and 1000; after a capture of 600 it shows
    // "APPROVED" and 600. Refunds change neither state nor amount and appear only in their list.
    std::string state = charge.authorizeOnly && charge.captured == 0 ? "PRE_APPROVED" : "APPROVED";
    if (!charge.declineMessage.empty()) state = "DECLINED";
    if (charge.voided) state = "VOIDED";
    Value reply{{"id", charge.id},
                {"state", state},
                {"amount", charge.captured > 0 ? charge.captured : charge.amount},
                {"processorTransactionReference", charge.reference},
                {"callbackUrl", charge.callbackUrl.empty() ? Value() : Value(charge.callbackUrl)},
                {"metadata", charge.metadata}};
    if (!charge.declineMessage.empty()) reply["message"] = charge.declineMessage;
    Value refunds = Value::array();
    for (std::size_t i = 0; i < charge.refunds.size(); ++i)
        refunds.push_back(Value{{"id", "re_" + charge.id + "_" + std::to_string(i + 1)},
                                {"amount", -charge.refunds[i]},
                                {"clientUuid", charge.refundClientUuids[i]}});
    reply["refunds"] = refunds;
    // Card details are added only when the value is exactly "card". Without a usable card number,
    // last4 is null here, whereas the V1 refund answer gives an empty string.
    if (queryValue(query, "expand") == "card") {
        const std::string pan = panOf(charge.card);
        reply["card"] =
            Value{{"brand", brandOf(pan)},
                  {"last4", pan.size() >= 4 ? Value(pan.substr(pan.size() - 4)) : Value()},
                  {"entryMethod", charge.card.contains("number") ? "KEY_ENTERED" : "MAGNETIC_STRIPE_READ"},
                  {"expirationMonth", charge.card.value("exp_month", Value())},
                  {"cardholderName", nullptr}};
        if (charge.card.contains("reader_type") && charge.card["reader_type"] == 8)
            reply["card"]["readerType"] = "R620";
    }
    return json(200, reply);
}

Reply DravitonServer::signature(const RecordedRequest& request, const std::string& id) {
    std::lock_guard lock(mutex_);
    // The charge is looked up before the content type, so an unknown id gives 404 whatever was
    // sent.
    if (!charges_.count(id)) return v2Error(404, "No such transaction");
    // The header must equal "image/png" exactly; a missing one, or one with parameters added,
    // gives 415. The body is not examined, and what is kept is the charge id, once for each
    // accepted upload.
    if (request.header("Content-Type") != std::optional<std::string>("image/png"))
        return v2Error(415, "a PNG image is expected");
    signatures_.push_back(id);
    return json(200, Value{{"id", id}});
}

}  // namespace sim
