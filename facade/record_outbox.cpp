#include "facade/record_outbox.h"

#include <algorithm>
#include <atomic>

#include "facade/crsa.h"
#include "facade/global.h"
#include "facade/https_control.h"
#include "facade/log_masking.h"
#include "facade/maker_server_settings.h"
#include "platform/core/hex.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/paths.h"

namespace vendamo {

using vplatform::Error;
using vplatform::Value;

namespace {

constexpr const char* kFileName = "maker-record-outbox.json";
constexpr const char* kUnsigned =
    "LIBRARY: the record could not be signed; it is kept until the maker's public key can be read";

// A token is kept only as this digest: enough to tell whose record it is, nothing to send with.
std::string merchantDigest(const std::string& token) {
    const auto digest = vplatform::crypto::sha256(vplatform::crypto::asBytes("maker-record-outbox:" + token));
    return digest.ok() ? vplatform::hex::encode(*digest, vplatform::hex::Case::Lower) : std::string();
}

std::string textAt(const Value& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool worthAnotherTry(long status) {
    return status == 0 || status == 408 || status == 425 || status == 429 || status >= 500;
}

bool accepted(long status) { return status >= 200 && status < 300; }

// Entries of the sales in flight share the file; they are not the outbox's to send.
bool isSaleInFlight(const Value& entry) { return textAt(entry, "kind") == "sale"; }

// The card summary with no more of the number than its first six and last four characters.
Value trimmedCardSummary(Value summary) {
    if (!summary.is_object()) return summary;
    const auto cut = [&](const char* key, std::size_t keep, bool leading) {
        const auto it = summary.find(key);
        if (it == summary.end() || !it->is_string()) return;
        const auto& text = it->get_ref<const std::string&>();
        if (text.size() > keep) *it = leading ? text.substr(0, keep) : text.substr(text.size() - keep);
    };
    cut("First6", 6, true);
    cut("Last4", 4, false);
    return summary;
}

// Whether the record a lookup reply holds (`data`.`details`.`record`) has every field of `update` as it
// stands: the update landed already.
bool holdsAlready(const std::optional<std::string>& reply, const Value& update) {
    const auto parsed = Global::dictionaryWithJsonString(reply);
    if (!parsed || !parsed->is_object() || !update.is_object() || update.empty()) return false;
    const Value* at = &*parsed;
    for (const char* key : {"data", "details", "record"}) {
        if (!at->is_object()) return false;
        const auto it = at->find(key);
        if (it == at->end()) return false;
        at = &*it;
    }
    if (!at->is_object()) return false;
    for (const auto& [key, value] : update.items()) {
        const auto held = at->find(key);
        if (held == at->end() || *held != value) return false;
    }
    return true;
}

std::string shown(const std::optional<std::string>& body) {
    return body ? Global::maskedForLog(*body) : std::string("(null)");
}

}  // namespace

struct RecordOutbox::Pending {
    std::string id;
    Kind kind = Kind::Store;
    std::string token;
    std::string gateway;
    std::string reference;
    Value record;
    bool sent = false;
    long misses = 0;
    Value entry;  // as kept

    static std::optional<Pending> of(const vplatform::DurableList::Item& item, const std::string& token) {
        const Value& e = item.entry;
        if (!e.is_object() || !e.contains("record")) return std::nullopt;
        Pending p;
        p.id = item.id;
        p.kind = textAt(e, "kind") == "update" ? Kind::Update : Kind::Store;
        p.token = token;
        p.gateway = textAt(e, "gateway");
        p.reference = textAt(e, "reference");
        p.record = e["record"];
        // Marks of another kind (a damaged file) read the safe way: as sent, so that it is looked up
        // before it is stored, and as missed never.
        const auto sent = e.find("sent");
        p.sent = sent != e.end() && (!sent->is_boolean() || sent->get<bool>());
        const auto misses = e.find("misses");
        p.misses = misses != e.end() && misses->is_number_integer() ? misses->get<long>() : 0;
        p.entry = e;
        return p;
    }
};

// The delegate of one request of the outbox: hands the status and the body on.
class RecordOutbox::Reply final : public HTTPSDelgate {
  public:
    explicit Reply(std::function<void(long, const std::optional<std::string>&)> then)
        : then_(std::move(then)) {}
    void HttpOpteraionCompleteWithError(const std::optional<std::string>& body,
                                        const std::optional<Error>&) override {
        if (then_) then_(status_, body);
    }
    long status_ = 0;

  private:
    std::function<void(long, const std::optional<std::string>&)> then_;
};

RecordOutbox& RecordOutbox::shared() {
    // Never destroyed: a completion on a library thread may still keep a request while the process
    // exits, after static destructors have run.
    static RecordOutbox* outbox = new RecordOutbox();
    return *outbox;
}

void RecordOutbox::resetForTesting() {
    RecordOutbox& o = shared();
    std::lock_guard lock(o.mutex_);
    o.tokens_.clear();
    o.unsent_.clear();
    o.schedule_.reset();
}

std::string RecordOutbox::merchantOf(const std::string& token) { return merchantDigest(token); }

namespace {
std::atomic<vplatform::FileSync*> gSync{nullptr};
}  // namespace

void RecordOutbox::setFileSyncForTesting(vplatform::FileSync* sync) { gSync = sync; }

vplatform::DurableList RecordOutbox::list() {
    vplatform::FileSync* sync = gSync.load();
    return vplatform::DurableList(file(), sync ? *sync : vplatform::FileSync::system());
}

std::filesystem::path RecordOutbox::file() {
    return vplatform::Paths::applicationDataDirectory() / kFileName;
}

bool RecordOutbox::keep(Kind kind, const std::string& token, const std::string& gateway,
                        const std::string& reference, const Value& record) {
    return write(kind, token, gateway, reference, record, nullptr).has_value();
}

bool RecordOutbox::keepInPlaceOf(const std::string& id, Kind kind, const std::string& token,
                                 const std::string& gateway, const std::string& reference,
                                 const Value& record) {
    return write(kind, token, gateway, reference, record, &id).has_value();
}

Value RecordOutbox::keptForm(const Value& record) {
    Value kept = record;
    Global::maskSecrets(kept);
    if (!kept.is_object()) return kept;
    // A free text the drivers do not write (a note a host added) could hold a card number; the
    // record's own references, codes, amounts and dates hold none, whatever their digits look like.
    static constexpr std::string_view kOwnFields[] = {
        "Reference", "AuthCode", "AuthorizedAmount", "Date",    "Transtype", "Module",
        "Voided",    "Refunded", "status",           "result",  "message",   "transactionDate",
        "batchID",   "Cardhash", "cardinfo",         "Cardinfo"};
    for (auto& [key, value] : kept.items()) {
        if (!value.is_string()) continue;
        if (std::find(std::begin(kOwnFields), std::end(kOwnFields), key) != std::end(kOwnFields)) continue;
        value = LogMasking::maskLine(value.get<std::string>());
    }
    for (const char* key : {"cardinfo", "Cardinfo"}) {
        const auto it = kept.find(key);
        if (it == kept.end()) continue;
        if (it->is_object()) {
            *it = trimmedCardSummary(*it);
        } else if (it->is_string()) {
            const auto summary = Global::dictionaryWithJsonString(it->get<std::string>());
            if (summary && summary->is_object())
                *it = Global::genJSONFrom(trimmedCardSummary(*summary)).value_or("{}");
        }
    }
    return kept;
}

std::optional<std::string> RecordOutbox::write(Kind kind, const std::string& token,
                                               const std::string& gateway, const std::string& reference,
                                               const Value& record, const std::string* inPlaceOf) {
    if (token.empty()) return std::nullopt;
    const Value kept = keptForm(record);
    if (!Global::genJSONFrom(kept)) return std::nullopt;
    if (!CRSA::shareInstance().importRSAKeyWithType(KeyTypePublic)) {
        consolePrint(vplatform::LogLevel::Error, kUnsigned);
    }
    const std::string digest = merchantDigest(token);
    const vplatform::DurableList list = RecordOutbox::list();
    std::string why;
    std::optional<std::string> id;
    {
        // Held across the write, so that a pass sees the new entry only once unsent_ tells of it.
        std::lock_guard lock(mutex_);
        // A store that this process will send is kept marked as sent already: its own mark would be
        // a second durable write just before it leaves. Until it leaves, unsent_ says it never did;
        // a crash in between leaves a mark that makes the next start ask the server first, which
        // finds nothing and stores it once. A store that another process sends is kept unmarked.
        const bool ours =
            kind == Kind::Store && schedule_.claim(list, 1) == vplatform::OutboxSchedule::Turn::Ours;
        const Value entry{{"kind", kind == Kind::Update ? "update" : "store"},
                          {"merchant", digest},
                          {"gateway", gateway},
                          {"reference", reference},
                          {"record", kept},
                          {"sent", ours},
                          {"misses", 0}};
        if (inPlaceOf && list.replace(*inPlaceOf, entry, &why)) {
            id = *inPlaceOf;
        } else {
            id = list.append(entry, &why);
        }
        if (id) {
            if (ours) unsent_.insert(*id);
            tokens_[digest] = token;
        }
    }
    if (!id) {
        consolePrint(vplatform::LogLevel::Error, "LIBRARY: the record could not be kept (" + why + ")");
        return std::nullopt;
    }
    schedulePass();
    return id;
}

void RecordOutbox::resume(const std::string& token) {
    if (token.empty()) return;
    // Writes a kill cut short left their temporary files (holding what the file held) beside it.
    if (const std::size_t removed =
            vplatform::DurableList(vplatform::Paths::roots().applicationData / kFileName).removeLeftovers())
        consolePrint("LIBRARY: " + std::to_string(removed) + " temporary file(s) of cut writes removed");
    // Nothing is kept here: nothing to look at (and no file to make).
    if (vplatform::DurableList::keepsNothing(vplatform::Paths::roots().applicationData / kFileName)) return;
    {
        std::lock_guard lock(mutex_);
        tokens_[merchantDigest(token)] = token;
        schedule_.forgetPauses();
    }
    schedulePass();
}

std::size_t RecordOutbox::pendingCount() const {
    const auto items = RecordOutbox::list().items();
    return static_cast<std::size_t>(std::count_if(
        items.begin(), items.end(), [](const auto& item) { return !isSaleInFlight(item.entry); }));
}

void RecordOutbox::schedulePass() {
    vplatform::MainQueue::shared()->post([this] { pass(); });
}

// Starts the first record of each reference that is not already on its way, not pausing, and whose
// merchant's token is known.
void RecordOutbox::pass() {
    const vplatform::DurableList list = RecordOutbox::list();
    // A file that is no list is logged (and told) where it is set aside.
    const auto items = list.items();
    std::vector<std::pair<vplatform::DurableList::Item, std::string>> toStart;
    const auto records = static_cast<std::size_t>(std::count_if(
        items.begin(), items.end(), [](const auto& item) { return !isSaleInFlight(item.entry); }));
    vplatform::OutboxSchedule::Turn turn;
    {
        std::lock_guard lock(mutex_);
        turn = schedule_.claim(list, records);
    }
    if (turn == vplatform::OutboxSchedule::Turn::Idle) return;
    if (turn == vplatform::OutboxSchedule::Turn::OthersSend) {
        // Logged outside the lock: a host's log sink may call back into the SDK.
        consolePrint("LIBRARY: another process sends the kept records; looking again later");
        vplatform::MainQueue::shared()->postAfter(kFirstRetry, [this] { pass(); });
        return;
    }
    {
        std::lock_guard lock(mutex_);
        const auto now = vplatform::monotonicNow();
        std::set<std::string> chainsSeen;
        for (const auto& item : items) {
            if (isSaleInFlight(item.entry)) continue;
            const std::string merchant = textAt(item.entry, "merchant");
            const std::string reference = textAt(item.entry, "reference");
            // A record without a reference has no chain of its own to wait in.
            const std::string chain = merchant + "\n" + (reference.empty() ? "#" + item.id : reference);
            if (!chainsSeen.insert(chain).second) continue;
            const auto token = tokens_.find(merchant);
            if (token == tokens_.end() || !schedule_.startIfDue(item.id, now)) continue;
            toStart.emplace_back(item, token->second);
        }
    }
    for (const auto& [item, token] : toStart) start(item, token);
}

void RecordOutbox::start(const vplatform::DurableList::Item& item, const std::string& token) {
    const auto p = Pending::of(item, token);
    if (!p) {
        consolePrint(vplatform::LogLevel::Error, "LIBRARY: a kept record has no record; dropped");
        done(item.id);
        return;
    }
    bool neverLeft = false;
    {
        std::lock_guard lock(mutex_);
        neverLeft = unsent_.count(p->id) > 0;
    }
    if (p->kind == Kind::Update) {
        lookUp(*p, true);
    } else if (p->sent && !neverLeft && !p->reference.empty()) {
        // It may have reached the server before its answer was lost.
        lookUp(*p, false);
    } else {
        postStore(*p);
    }
}

void RecordOutbox::send(const Pending& p, std::string method, const std::string& url, const std::string& body,
                        std::function<void(long, const std::optional<std::string>&)> then) {
    auto reply = std::make_shared<Reply>(std::move(then));
    const auto control = HTTPSControl::initwithToServerAtAuthorizeAndDelegate("", url, p.token, reply);
    if (!control) {
        tryLater(p.id);
        return;
    }
    control->setStatusObserver([reply](long status) { reply->status_ = status; });
    if (method == "GET") {
        control->GETMethod(url);
    } else {
        control->postrequest(body);
    }
}

void RecordOutbox::postStore(const Pending& p) {
    const auto body = signedRecord(p);
    if (!body) return;
    if (!p.sent) {
        // Marked before it leaves: after a cut, the next try asks the server whether it has it.
        Value entry = p.entry;
        entry["sent"] = true;
        std::string why;
        if (!RecordOutbox::list().replace(p.id, entry, &why))
            consolePrint(vplatform::LogLevel::Warning, "LIBRARY: the record's sending is not noted: " + why);
    }
    {
        // It leaves now: a later try asks the server first.
        std::lock_guard lock(mutex_);
        unsent_.erase(p.id);
    }
    post(p, MakerServerSettings::current().baseUrl + "/v2/transactions/store", *body, "store", "record");
}

void RecordOutbox::lookUp(const Pending& p, bool forUpdate) {
    const std::string url = MakerServerSettings::current().baseUrl + "/v2/transactions/" +
                            HTTPSControl::encodePathSegment(p.reference) + "/";
    consolePrint("LIBRARY: getTransacti " + url);
    send(p, "GET", url, "", [this, p, forUpdate](long status, const std::optional<std::string>& reply) {
        if (worthAnotherTry(status)) return tryLater(p.id);
        const auto id = accepted(status) ? transactionIdFrom(reply) : std::nullopt;
        if (!forUpdate) {
            if (!id) return postStore(p);
            consolePrint("LIBRARY: the record of \"" + p.reference +
                         "\" is on the maker's server already; it is not stored again");
            return done(p.id);
        }
        if (!id) {
            consolePrint("LIBRARY: no transaction id in the lookup reply; update not sent");
            return missed(p);
        }
        // An update sent before its answer was lost (a kill, a cut connection) may have landed: the
        // record as the server holds it says so.
        if (holdsAlready(reply, p.record)) {
            consolePrint("LIBRARY: the update of \"" + p.reference +
                         "\" is on the maker's server already; it is not sent again");
            return done(p.id);
        }
        postUpdate(p, *id);
    });
}

void RecordOutbox::postUpdate(const Pending& p, const std::string& transactionId) {
    const auto body = signedRecord(p);
    if (!body) return;
    const std::string url = MakerServerSettings::current().baseUrl + "/v2/transactions/update/" +
                            HTTPSControl::encodePathSegment(transactionId);
    consolePrint("return:\r\n" + *body);
    post(p, url, *body, "update", "update");
}

std::optional<std::string> RecordOutbox::signedRecord(const Pending& p) {
    const auto json = Global::genJSONFrom(p.record);
    auto body = json ? HTTPSControl::genRSASignrequestForGateWay(*json, p.gateway) : std::nullopt;
    if (!body) {
        consolePrint(vplatform::LogLevel::Error, kUnsigned);
        tryLater(p.id);
    }
    return body;
}

void RecordOutbox::post(const Pending& p, const std::string& url, const std::string& body, const char* step,
                        const char* what) {
    send(p, "POST", url, body, [this, p, step, what](long status, const std::optional<std::string>& reply) {
        consolePrint(std::string(step) + " success? " + shown(reply));
        if (accepted(status)) return done(p.id);
        if (worthAnotherTry(status)) return tryLater(p.id);
        consolePrint(vplatform::LogLevel::Error,
                     "LIBRARY: the maker's server refused the " + std::string(what) + " of \"" + p.reference +
                         "\" (HTTP " + std::to_string(status) + "); it is not sent again");
        done(p.id);
    });
}

void RecordOutbox::done(const std::string& id) {
    std::string why;
    if (!RecordOutbox::list().remove(id, &why)) {
        consolePrint(vplatform::LogLevel::Error, "LIBRARY: a sent record stays kept: " + why);
    }
    {
        std::lock_guard lock(mutex_);
        schedule_.answered(id);
        unsent_.erase(id);
    }
    // The next record of the same reference may go now.
    schedulePass();
}

void RecordOutbox::tryLater(const std::string& id) {
    std::chrono::seconds pause;
    {
        std::lock_guard lock(mutex_);
        pause = schedule_.failed(id, vplatform::monotonicNow());
    }
    vplatform::MainQueue::shared()->postAfter(pause, [this] { pass(); });
}

void RecordOutbox::missed(const Pending& p) {
    if (p.misses + 1 >= kLookupMisses) {
        consolePrint(vplatform::LogLevel::Error, "LIBRARY: the maker's server has no record of \"" +
                                                     p.reference + "\" to update; the update is dropped");
        return done(p.id);
    }
    Value entry = p.entry;
    entry["misses"] = p.misses + 1;
    std::string why;
    if (!RecordOutbox::list().replace(p.id, entry, &why))
        consolePrint(vplatform::LogLevel::Warning, "LIBRARY: " + why);
    tryLater(p.id);
}

std::optional<std::string> RecordOutbox::transactionIdFrom(const std::optional<std::string>& reply) {
    const auto parsed = Global::dictionaryWithJsonString(reply);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Value* at = &*parsed;
    for (const char* key : {"data", "details", "transactionid"}) {
        if (!at->is_object()) return std::nullopt;
        const auto it = at->find(key);
        if (it == at->end()) return std::nullopt;
        at = &*it;
    }
    if (at->is_string()) {
        const auto& text = at->get_ref<const std::string&>();
        if (text.empty()) return std::nullopt;
        return text;
    }
    if (at->is_number_integer()) return at->dump();
    return std::nullopt;
}

}  // namespace vendamo
