/*
 * Marks a card operation as in flight in the outbox's file, notes the gateway's steps in its
 * entry, and settles the entries that ended processes left behind. An entry starts in begin or
 * beginFollowUp, gathers steps through the installed observer, and leaves the file either replaced
 * by its record (recorded, updated) or removed (ended, settled). It names the slot of its owner,
 * and a process shows that it still runs by holding a file lock on its slot. At a start, claimLeft
 * takes over entries whose slot lock it can get, and Settler carries each through the decisions of
 * JournalSettling. The open lists in memory only tell which entry a step belongs to; the file is
 * what outlasts the process.
 */
#include "facade/sale_journal.h"

#include <limits>
#include <utility>

#include "facade/global.h"
#include "facade/journal_settling.h"
#include "facade/record_outbox.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/clock.h"
#include "platform/store/durable_list.h"

namespace vendamo {

using vplatform::DurableList;
using vplatform::FileLock;
using vplatform::Value;

namespace {

// Tells journal entries from the outbox's own records, which share the file. Entries already on
// disk carry this text, so with another value claimLeft would pass over them.
constexpr const char* kKind = "sale";

// Slot locks are taken on a file beside the outbox's, not on the outbox file itself. The +=
// extends the file name, giving "maker-record-outbox.json.owners", where /= would name a child of
// it.
std::filesystem::path ownersFile() {
    std::filesystem::path path = RecordOutbox::file();
    path += ".owners";
    return path;
}

// A missing field, a field of another type and a value that is no object all read as empty text,
// so callers need no check of shape but cannot tell missing from empty.
std::string journalText(const Value& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isEntry(const Value& entry) { return journalText(entry, "kind") == kKind; }

// Compared as 64 bits before the value is narrowed: 4294967296 is refused, where a bare cast would
// turn it into 0, the slot that stands for no owner.
constexpr std::uint64_t kMostSlot = std::numeric_limits<std::uint32_t>::max();

// The owner's slot, when the entry holds one that can be read. Entries are read from the file, where a
// slot is a number without a sign: one with a sign, a fraction or past the slots is none.
std::optional<std::uint32_t> ownerOf(const Value& entry) {
    const auto it = entry.find("owner");
    if (it == entry.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > kMostSlot)
        return std::nullopt;
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// Guards what is told about an entry read from the file: details leaves out a type that is not
// listed here, and reportInDoubt falls back to its general wording.
bool knownTranstype(const std::string& transtype) {
    return transtype == SaleJournal::kSale || transtype == SaleJournal::kAuthorization ||
           transtype == SaleJournal::kRefund || transtype == SaleJournal::kVoid ||
           transtype == SaleJournal::kCapture;
}

// A sale or an authorisation, not a follow-up.
bool isSale(const Value& entry) {
    const std::string transtype = journalText(entry, "transtype");
    return isEntry(entry) && (transtype == SaleJournal::kSale || transtype == SaleJournal::kAuthorization);
}

// What the app is told an operation as.
std::string toldAs(const std::string& transtype) {
    // Whatever matches none of these lines comes out as "Sale", so the type has to pass
    // knownTranstype first, as it does in details.
    if (transtype == SaleJournal::kAuthorization) return "Authorization";
    if (transtype == SaleJournal::kRefund) return "Refund";
    if (transtype == SaleJournal::kVoid) return "Void";
    if (transtype == SaleJournal::kCapture) return "Capture";
    return "Sale";
}

// Gives nothing when no entry has the id, for instance once the entry was removed. The entry is
// moved out of the listed items, which are dropped afterwards.
std::optional<Value> entryOf(const DurableList& list, const std::string& id) {
    for (auto& item : list.items())
        if (item.id == id) return std::move(item.entry);
    return std::nullopt;
}

// These words are written to the file and matched again by Left::steps, as in steps("answered"),
// so writer and reader must agree, also on entries of earlier runs.
const char* stepName(vplatform::GatewayStep::Kind kind) {
    return kind == vplatform::GatewayStep::Kind::Leaving ? "leaving" : "answered";
}

// Runs while shared() is still initialising its statics, so it only registers the observer. The
// lambda calls shared() when a step arrives; calling it here would re-enter that initialisation.
void installObserver() {
    vplatform::setGatewayStepObserver(
        [](const vplatform::GatewayStep& step) { return SaleJournal::shared().noteStepForObserver(step); });
}

}  // namespace

// ---- What a left sale holds ---------------------------------------------------------------------------

std::string SaleJournal::Left::gateway() const { return journalText(entry, "gateway"); }

std::string SaleJournal::Left::transtype() const { return journalText(entry, "transtype"); }

// Empty for an entry made by begin, which writes no such field; beginFollowUp writes it.
std::string SaleJournal::Left::of() const { return journalText(entry, "of"); }

// The result is an object in every case, so callers can look fields up without a check. An entry
// made by begin has no context and gives an empty one.
Value SaleJournal::Left::context() const {
    const auto it = entry.find("context");
    return it != entry.end() && it->is_object() ? *it : Value::object();
}

// Keeps the order of the file, which is the order noteStep appended them in; answered relies on
// that to find the latest.
std::vector<Value> SaleJournal::Left::steps(std::string_view kind) const {
    std::vector<Value> found;
    const auto it = entry.find("steps");
    if (it == entry.end() || !it->is_array()) return found;
    for (const auto& step : *it)
        if (journalText(step, "step") == kind) found.push_back(step);
    return found;
}

// The last step with a text under the key wins, and a later step without one does not erase it:
// answers holding "A1", nothing and "B2" give "B2", and "A1", nothing give "A1".
std::string SaleJournal::Left::answered(const char* key) const {
    std::string reference;
    for (const auto& step : steps("answered")) {
        const std::string text = journalText(step, key);
        if (!text.empty()) reference = text;
    }
    return reference;
}

Value SaleJournal::Left::details(const std::string& gatewayName, const std::string& reference) const {
    // What the entry holds as it should; a field it holds otherwise, or not at all, is left out. An entry
    // of a gateway no driver knows names that gateway as it holds it.
    Value details = Value::object();
    const std::string gateway = journalText(entry, "gateway");
    if (JournalSettling::rowOf(gateway)) {
        details["Gateway"] = gatewayName;
    } else if (!gateway.empty()) {
        details["Gateway"] = gateway;
    }
    const std::string transtype = journalText(entry, "transtype");
    if (knownTranstype(transtype)) details["Transtype"] = toldAs(transtype);
    if (const auto amount = entry.find("amount"); amount != entry.end()) {
        if (amount->is_string()) details["Amount"] = *amount;
        // A whole number is told as text, 1050 as "1050", so that the field has one type for the
        // app. A number with a fraction is left out.
        if (amount->is_number_integer()) details["Amount"] = amount->dump();
    }
    if (const auto begun = entry.find("begun"); begun != entry.end() && begun->is_string())
        details["Date"] = *begun;
    if (!reference.empty()) details["Reference"] = reference;
    return details;
}

// ---- The journal ------------------------------------------------------------------------------------

SaleJournal& SaleJournal::shared() {
    // Never destroyed: a gateway client's thread may announce a step while the process exits.
    static auto* const journal = new SaleJournal();
    // A static initialiser, so the observer is installed once, on the first call and after the
    // journal exists; other threads calling meanwhile wait for it.
    static const bool observed = (installObserver(), true);
    (void)observed;
    return *journal;
}

// With the slot dropped, the next ownSlot picks a new one, so entries written before the reset
// look like those of another process and can be claimed within a single test run.
void SaleJournal::resetForTesting() {
    SaleJournal& j = shared();
    {
        std::lock_guard lock(j.mutex_);
        j.slotLock_.reset();
        j.slot_ = 0;
        j.open_.clear();
        j.openFollowUps_.clear();
    }
    // shared() installs the observer just once, so a test that put another in its place needs it
    // set again here.
    installObserver();
}

bool SaleJournal::noteStepForObserver(const vplatform::GatewayStep& step) { return noteStep(step); }

// Called with mutex_ held. The slot is picked on first need and then reused while its lock is
// held, because the entries already written name it. Without a slot nothing can be marked or
// claimed, since other processes could not tell whether the owner still runs.
std::optional<std::uint32_t> SaleJournal::ownSlot() {
    if (slotLock_ && slotLock_->held()) return slot_;
    // A slot no running process holds: the odds that two processes pick one are nil, and a busy one is
    // passed over.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto bytes = vplatform::crypto::randomBytes(4);
        if (!bytes.ok() || bytes->size() != 4) break;
        std::uint32_t slot = 0;
        // The bytes are joined with the first one highest, then the top bit is cleared and the
        // lowest set: ff 00 00 10 gives 0xff000010, then 0x7f000010, then 0x7f000011. Slots are
        // therefore odd and lie between 1 and 0x7fffffff.
        for (const auto b : *bytes) slot = (slot << 8) | b;
        slot = (slot & 0x7fffffffu) | 1u;  // never 0: an entry without an owner reads as 0
        FileLock lock = FileLock::tryTake(ownersFile(), slot);
        if (lock.outcome() == FileLock::Outcome::Taken) {
            slotLock_ = std::move(lock);
            slot_ = slot;
            return slot_;
        }
        // A busy slot is worth another number, but when locking itself is unavailable a further
        // attempt would not help.
        if (lock.outcome() == FileLock::Outcome::Unavailable) break;
    }
    consolePrint(vplatform::LogLevel::Error, "LIBRARY: the journal of sales in flight cannot be owned");
    return std::nullopt;
}

// The id is returned once the entry is in the file. No result means that nothing was marked: there
// was no slot, no token, or the write failed.
std::optional<std::string> SaleJournal::begin(const std::string& token, const std::string& gateway,
                                              const std::string& transtype, const std::string& amount) {
    std::lock_guard lock(mutex_);
    const auto slot = ownSlot();
    if (!slot || token.empty()) return std::nullopt;
    const Value entry{{"kind", kKind},      {"merchant", RecordOutbox::merchantOf(token)},
                      {"gateway", gateway}, {"transtype", transtype},
                      {"amount", amount},   {"begun", Global::getDateStr(vplatform::wallClockNow())},
                      {"owner", *slot},     {"steps", Value::array()}};
    std::string why;
    const auto id = RecordOutbox::list().append(entry, &why);
    if (!id) {
        consolePrint(vplatform::LogLevel::Error,
                     "LIBRARY: the sale could not be marked in flight (" + why + ")");
        return std::nullopt;
    }
    // Added after the write succeeded, so a listed id has had its entry in the file. The newest
    // goes last, where noteStep and inFlight look first.
    open_[gateway].push_back(*id);
    return id;
}

// Follow-ups get a list of their own, because a step finds them by operation name and by what they
// follow, not merely by gateway. `announcedAs` is the name the steps use when it differs from the
// type written to the file.
std::optional<std::string> SaleJournal::beginFollowUp(const std::string& token, const std::string& gateway,
                                                      const std::string& transtype, const std::string& amount,
                                                      const std::string& of, const std::string& announcedAs,
                                                      const Value& context) {
    std::lock_guard lock(mutex_);
    const auto slot = ownSlot();
    if (!slot || token.empty()) return std::nullopt;
    // Kept as a record keeps it: no more of a card number than its first six and last four digits.
    const Value kept = context.is_object() ? RecordOutbox::keptForm(context) : Value::object();
    const Value entry{{"kind", kKind},      {"merchant", RecordOutbox::merchantOf(token)},
                      {"gateway", gateway}, {"transtype", transtype},
                      {"amount", amount},   {"begun", Global::getDateStr(vplatform::wallClockNow())},
                      {"owner", *slot},     {"of", of},
                      {"context", kept},    {"steps", Value::array()}};
    std::string why;
    const auto id = RecordOutbox::list().append(entry, &why);
    if (!id) {
        consolePrint(vplatform::LogLevel::Error,
                     "LIBRARY: the " + transtype + " could not be marked in flight (" + why + ")");
        return std::nullopt;
    }
    openFollowUps_.push_back({*id, gateway, announcedAs.empty() ? transtype : announcedAs, of});
    return id;
}

// Reads the entry, changes the copy and writes it back, so the caller must hold mutex_: two steps
// noted at once could otherwise each write back without the other. False means the entry is gone,
// which is not logged, or could not be written, which is.
bool SaleJournal::rewrite(const std::string& id, const std::function<void(Value&)>& change) {
    const DurableList list = RecordOutbox::list();
    auto entry = entryOf(list, id);
    if (!entry) return false;
    change(*entry);
    std::string why;
    if (list.replace(id, *entry, &why)) return true;
    consolePrint(vplatform::LogLevel::Error, "LIBRARY: a sale's step could not be noted (" + why + ")");
    return false;
}

// Finds the entry a step belongs to and appends the step there. False is returned only when such
// an entry was found and could not be rewritten.
bool SaleJournal::noteStep(const vplatform::GatewayStep& step) {
    std::lock_guard lock(mutex_);
    std::string id;
    if (step.operation.empty()) {
        const auto open = open_.find(step.gateway);
        if (open != open_.end() && !open->second.empty()) id = open->second.back();
    } else {
        // Searched from the newest, stopping at the first match. With voids of "A" and then "B"
        // open, a step naming "A" goes to the first, while one that names nothing goes to the
        // second.
        for (auto it = openFollowUps_.rbegin(); it != openFollowUps_.rend() && id.empty(); ++it)
            if (it->gateway == step.gateway && it->operation == step.operation &&
                (step.of.empty() || it->of == step.of))
                id = it->id;
    }
    // A request of no operation this process marked (an offline replay, a void of a left sale) is not the
    // journal's.
    if (id.empty()) return true;
    Value noted = step.facts.is_object() ? step.facts : Value::object();
    // Set after the facts are copied, so a field of the same name among them cannot change what
    // kind of step this is.
    noted["step"] = stepName(step.kind);
    return rewrite(id, [&](Value& entry) {
        // An entry whose steps are missing or no array gets a fresh one, since push_back on
        // another type would fail.
        if (!entry.contains("steps") || !entry["steps"].is_array()) entry["steps"] = Value::array();
        entry["steps"].push_back(noted);
    });
}

std::optional<Value> SaleJournal::recorded(const std::string& id, const std::string& token,
                                           const std::string& recordGateway, const std::string& reference,
                                           const Value& record) {
    return kept(id, false, token, recordGateway, reference, record);
}

std::optional<Value> SaleJournal::updated(const std::string& id, const std::string& token,
                                          const std::string& recordGateway, const std::string& reference,
                                          const Value& update) {
    return kept(id, true, token, recordGateway, reference, update);
}

std::optional<Value> SaleJournal::kept(const std::string& id, bool update, const std::string& token,
                                       const std::string& recordGateway, const std::string& reference,
                                       const Value& record) {
    std::lock_guard lock(mutex_);
    // Read before the replacement, because afterwards the file holds the record in its place and
    // the noted steps could no longer be handed back.
    const auto entry = entryOf(RecordOutbox::list(), id);
    // When this fails, the entry stays in the file and in the open lists, so the operation still
    // counts as in flight.
    if (!RecordOutbox::shared().keepInPlaceOf(id,
                                              update ? RecordOutbox::Kind::Update : RecordOutbox::Kind::Store,
                                              token, recordGateway, reference, record))
        return std::nullopt;
    forget(id);
    // An empty object still means the record was kept, only that no entry was found beforehand;
    // nothing at all means it was not kept.
    return entry.value_or(Value::object());
}

// Changes memory only, with mutex_ held by the caller; an unknown id does nothing. A gateway whose
// last id goes keeps its empty list, which is why noteStep and inFlight test for that.
void SaleJournal::forget(const std::string& id) {
    for (auto& [gateway, ids] : open_) std::erase(ids, id);
    std::erase_if(openFollowUps_, [&](const OpenFollowUp& open) { return open.id == id; });
}

std::optional<std::string> SaleJournal::inFlight(const std::string& gateway, const char* answeredKey,
                                                 const std::string& reference) {
    std::lock_guard lock(mutex_);
    const auto open = open_.find(gateway);
    if (open == open_.end() || open->second.empty()) return std::nullopt;
    // The file is read only when there is a choice to make. With s1 and s2 open and s1 answered
    // with "R7", asking for "R7" gives s1; a reference no entry was answered with falls through to
    // the newest, s2.
    if (answeredKey && !reference.empty() && open->second.size() > 1) {
        const DurableList list = RecordOutbox::list();
        for (const auto& id : open->second) {
            const auto entry = entryOf(list, id);
            if (entry && Left{id, *entry}.answered(answeredKey) == reference) return id;
        }
    }
    return open->second.back();
}

// Hands back the entry as it stood, or an empty object if there was none. The id is forgotten even
// when the removal fails; the entry then stays under this process's slot until a later process
// claims it.
Value SaleJournal::ended(const std::string& id) {
    std::lock_guard lock(mutex_);
    const DurableList list = RecordOutbox::list();
    const auto entry = entryOf(list, id);
    std::string why;
    if (!list.remove(id, &why))
        consolePrint(vplatform::LogLevel::Error,
                     "LIBRARY: a sale that ended stays marked in flight (" + why + ")");
    forget(id);
    return entry.value_or(Value::object());
}

std::vector<SaleJournal::Left> SaleJournal::claimLeft(const std::string& token, const std::string& gateway) {
    std::vector<Left> left;
    // Checked before a slot is taken, so a start with nothing kept does not touch the owners file.
    if (token.empty() || DurableList::keepsNothing(RecordOutbox::file())) return left;
    std::lock_guard lock(mutex_);
    const auto mine = ownSlot();
    if (!mine) return left;
    const std::string merchant = RecordOutbox::merchantOf(token);
    const DurableList list = RecordOutbox::list();
    for (const auto& item : list.items()) {
        const Value& e = item.entry;
        if (!isEntry(e)) continue;
        // Another merchant's, or another known gateway's, is left to its own start. One whose merchant or
        // gateway cannot be read is nobody else's: the first start to find it tells it.
        const auto merchantField = e.find("merchant");
        if (merchantField != e.end() && merchantField->is_string() && *merchantField != merchant) continue;
        const std::string itsGateway = journalText(e, "gateway");
        if (itsGateway != gateway && JournalSettling::rowOf(itsGateway)) continue;
        // An owner that cannot be read stands for none (0), which no process holds.
        const std::uint32_t owner = ownerOf(e).value_or(0);
        // Covers both operations in flight here and entries claimed earlier, so a second call in
        // the same process does not settle an entry twice.
        if (owner == *mine) continue;
        // The owner's slot is free only once that process ended. Held while the entry changes hands, so
        // that a process claiming beside this one reads it anew and finds it taken.
        const FileLock ownerGone = FileLock::tryTake(ownersFile(), owner);
        if (ownerGone.outcome() != FileLock::Outcome::Taken) continue;
        // The list was read before the lock was taken, and another process may have claimed the
        // entry in between. If the list said owner 7 and the file now says 9, the entry is passed
        // over.
        auto now = entryOf(list, item.id);
        if (!now || ownerOf(*now).value_or(0) != owner) continue;
        (*now)["owner"] = *mine;
        std::string why;
        // Without the new owner on disk the entry is not claimed, as another process could take it
        // too; it keeps its old owner for a later attempt.
        if (!list.replace(item.id, *now, &why)) continue;
        left.push_back(Left{item.id, *now});
    }
    return left;
}

std::optional<SaleJournal::Left> SaleJournal::entry(const std::string& id) const {
    auto found = entryOf(RecordOutbox::list(), id);
    if (!found) return std::nullopt;
    return Left{id, std::move(*found)};
}

// Only the file is changed. Ids from claimLeft are not in the open lists, and settleEntry takes
// its id out of them beforehand.
void SaleJournal::settled(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::string why;
    if (!RecordOutbox::list().remove(id, &why))
        consolePrint(vplatform::LogLevel::Error,
                     "LIBRARY: a settled sale stays marked in flight (" + why + ")");
}

void SaleJournal::reportInDoubt(const Left& left, const std::string& gatewayName,
                                const std::string& reference, const std::string& why,
                                const MainQueueDelegate& delegate) {
    Value details = left.details(gatewayName, reference);
    details["Why"] = why;
    const std::string transtype = left.transtype();
    const std::string what = transtype == kSale || transtype == kAuthorization
                                 ? ": a sale an earlier run left in flight may have been charged"
                             : knownTranstype(transtype)
                                 ? ": a " + transtype + " an earlier run left in flight may have been applied"
                                 : ": an operation an earlier run left in flight may have moved money";
    // Said before the details: a field name such as "card" just ahead of them would mask them in the log.
    consoleAlert(vplatform::LogLevel::Warning, "LIBRARY: in doubt, " + details.dump() + what);
    if (!delegate) return;  // told at a later start, to a delegate that is there
    // The entry is removed by the callback, not here, so one the app has not acknowledged stays in
    // the file and can be told again at a later start. The callback holds a copy of the id, as
    // `left` may be gone by then.
    delegate.transactionInDoubt(details, [id = left.id] { SaleJournal::shared().settled(id); });
}

// Filters by gateway and type but not by owner or merchant, so sales in flight in other processes
// are listed too. Reads without mutex_.
std::vector<SaleJournal::Left> SaleJournal::entriesOf(const std::string& gateway) const {
    std::vector<Left> found;
    if (!DurableList::keepsNothing(RecordOutbox::file())) {
        for (auto& item : RecordOutbox::list().items())
            if (isSale(item.entry) && journalText(item.entry, "gateway") == gateway)
                found.push_back(Left{item.id, std::move(item.entry)});
    }
    // Runs between the read and the return, so a test can change the file after it was read. The
    // exchange clears the hook first, which makes it run once.
    if (auto hook = std::exchange(afterRead_, nullptr)) hook();
    return found;
}

// ---- Settling what ended processes left -------------------------------------------------------------

// Carries one left entry through the settling's steps; it lives as long as a completion may come.
struct SaleJournal::Settler : std::enable_shared_from_this<SaleJournal::Settler> {
    std::string token;
    std::string gatewayName;
    std::string recordGateway;
    std::shared_ptr<LeftGateway> hands;
    MainQueueDelegate delegate;

    // The log's line of a step of the settling: the merchant finds the operation by what it names.
    std::string line(const Left& left, const Settling& s) const {
        // A decision without a reference of its own falls back to what the entry follows up.
        const std::string reference = !s.reference.empty() ? s.reference : left.of();
        return "LIBRARY: " + s.why + ": " + left.details(gatewayName, reference).dump();
    }

    // One step of the settling: an action removes or replaces the entry, leaves it in the file, or
    // asks the gateway and comes back here with the next decision. Called without mutex_, which
    // settled and kept take themselves.
    void apply(const Left& left, const Settling& s) {
        auto& journal = SaleJournal::shared();
        switch (s.action) {
            case Settle::Forget:
            case Settle::HeldByPeer:
                consolePrint(line(left, s));
                journal.settled(left.id);
                return;
            case Settle::Keep:
                // The entry stays in the file under this process's slot, so claimLeft passes over
                // it for the rest of this run and a later process can take it up.
                consolePrint(vplatform::LogLevel::Warning, line(left, s));
                return;
            case Settle::TellInDoubt:
                journal.reportInDoubt(left, gatewayName, s.reference, s.why, delegate);
                return;
            case Settle::Undo:
                consolePrint(line(left, s));
                // The completion may come after this call has returned, so it holds the settler
                // and a copy of the entry; `left` refers to something the caller owns.
                hands->undo(left, s.reference,
                            [self = shared_from_this(), left](Undone outcome, const std::string& why) {
                                self->apply(left, JournalSettling::afterUndo(left, outcome, why));
                            });
                return;
            case Settle::LookUp:
                consolePrint(line(left, s));
                hands->lookUp(left, [self = shared_from_this(), left](const Found& found) {
                    self->apply(left, JournalSettling::afterLookUp(left, found));
                });
                return;
            case Settle::Record:
                // The record takes the entry's place, so there is no moment at which the file
                // holds neither. On failure the entry keeps its steps, from which a later start
                // can decide again.
                if (journal.kept(left.id, s.update, token, recordGateway, s.reference, s.record)) {
                    consolePrint(line(left, s));
                } else {
                    consolePrint(
                        vplatform::LogLevel::Error,
                        "LIBRARY: what a " + left.transtype() +
                            " left in flight applied could not be kept; it is looked up at the next start");
                }
                return;
        }
    }
};

void SaleJournal::settleLeft(const std::string& token, const std::string& gateway,
                             std::shared_ptr<LeftGateway> hands, const std::string& gatewayName,
                             const std::string& recordGateway, const MainQueueDelegate& delegate) {
    if (!hands) return;
    // Must be owned by a shared_ptr before apply runs, because apply calls shared_from_this, which
    // throws otherwise.
    auto settler = std::make_shared<Settler>();
    settler->token = token;
    settler->gatewayName = gatewayName;
    settler->recordGateway = recordGateway;
    settler->hands = std::move(hands);
    settler->delegate = delegate;
    // claimLeft has released mutex_ by the time it returns, so the steps of apply can lock it for
    // each entry.
    for (const auto& left : claimLeft(token, gateway)) settler->apply(left, JournalSettling::decide(left));
}

// Settles one entry by id without claiming it, starting from the decision the caller brings
// instead of asking JournalSettling::decide.
void SaleJournal::settleEntry(const std::string& id, const Settling& first,
                              std::shared_ptr<LeftGateway> hands, const std::string& gatewayName,
                              const std::string& recordGateway, const MainQueueDelegate& delegate) {
    const auto left = entry(id);
    if (!left || !hands) return;
    {
        std::lock_guard lock(mutex_);
        // Done before the settling starts, so that requests it sends to the gateway are not noted
        // as steps of this entry and inFlight no longer offers it.
        forget(id);
    }
    auto settler = std::make_shared<Settler>();
    settler->gatewayName = gatewayName;
    settler->recordGateway = recordGateway;
    settler->hands = std::move(hands);
    settler->delegate = delegate;
    settler->apply(*left, first);
}

// Drops the id from memory and leaves the entry in the file, still under this process's slot, for
// a later process to settle.
void SaleJournal::unsettled(const std::string& id) {
    std::lock_guard lock(mutex_);
    forget(id);
}

void SaleJournal::setAfterReadForTesting(std::function<void()> hook) { afterRead_ = std::move(hook); }

}  // namespace vendamo
