/*
 * Decides from the steps of a journal entry what becomes of an operation an ended process left,
 * and turns a driver's undo or look-up result into the next decision. decide comes first and
 * passes the entry through unreadable, so the code after that check can rely on a known gateway
 * and on facts of the expected types. An Undo or LookUp it returns is followed up by afterUndo or
 * afterLookUp, and neither of these asks for another undo or look-up. Results depend only on the
 * arguments and the constant kRows, so nothing is carried between calls.
 */
#include "facade/journal_settling.h"

#include <algorithm>
#include <array>

namespace vendamo {

using vplatform::Value;

namespace {

// Every gateway's steps, as its clients note them.
constexpr std::array<JournalGatewayRow, 3> kRows{{
    // The library notes the operation the reliability mode issued, and a void held to undo a sale by.
    {"vuredudu", nullptr, "heldVoid", "operation", nullptr, false, false},
    // The client notes the UUID a charge or refund carries and the charge id the service answered; a
    // charge lists its refunds and shows its void and capture.
    {"draviton", "chargeId", nullptr, "clientUuid", "clientUuid", true, false},
    // The middleware notes the reference number the gateway answered; the maker's server carries the
    // follow-ups out and keeps them, and lists each with the idempotency key its request carried.
    {"pavora", "refNum", nullptr, "idempotencyKey", nullptr, false, true},
}};

// A null key is ordinary here, since a row holds null for a fact its gateway does not note.
// Missing, non-text and empty values all come back as empty text, so callers cannot tell them
// apart.
std::string textIn(const Value& object, const char* key) {
    if (!key || !object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike textIn this accepts a value of any type: a held void noted as the number 0 counts as
// present, while null and empty text do not.
bool hasFact(const Value& step, const char* key) {
    if (!key || !step.is_object()) return false;
    const auto it = step.find(key);
    if (it == step.end() || it->is_null()) return false;
    return !it->is_string() || !it->get_ref<const std::string&>().empty();
}

// Whether the last answer says the gateway approved (`approved` true) or did not (false).
bool lastAnswerIs(const std::vector<Value>& answered, bool approval) {
    // Only the last answer counts. One without a boolean `approved` matches neither true nor
    // false, so "not refused" must not be taken to mean approved.
    if (answered.empty()) return false;
    const auto approved = answered.back().find("approved");
    return approved != answered.back().end() && approved->is_boolean() && approved->get<bool>() == approval;
}

// An answer that says the gateway did not approve: a decline of a sale, a refusal of a follow-up.
bool refusedAnswer(const std::vector<Value>& answered) { return lastAnswerIs(answered, false); }

// `record` and `update` keep their defaults; only the Applied case of afterLookUp fills them in.
Settling settling(Settle action, std::string why, std::string reference = {}) {
    Settling s;
    s.action = action;
    s.why = std::move(why);
    s.reference = std::move(reference);
    return s;
}

// The last non-empty value of `key` among the steps.
std::string lastFact(const std::vector<Value>& steps, const char* key) {
    std::string found;
    for (const auto& step : steps) {
        const std::string text = textIn(step, key);
        // An empty or missing value does not erase an earlier one: steps noting "a", "b" and
        // nothing give "b".
        if (!text.empty()) found = text;
    }
    return found;
}

// Shared by decide and afterUndo, so a request without a held void is told in the same words
// before and after an undo.
constexpr const char* kNoOperation = "its request left without an operation the gateway could void by";

// Whether a fact a row reads is of the kind its gateway's client writes, or absent.
bool factReads(const Value& step, const char* key, bool integer) {
    if (!key) return true;
    const auto it = step.find(key);
    // An absent fact is readable; whether its absence matters is left to decide, which may then
    // have nothing to void or find the operation by.
    if (it == step.end() || it->is_null()) return true;
    return integer ? it->is_number_integer() : it->is_string();
}

// What of one step cannot be read as `row` reads it; empty when all of it can.
std::string unreadableStep(const Value& step, const JournalGatewayRow& row) {
    // A missing or non-text "step" reads as empty and so fails this check too.
    const std::string kind = textIn(step, "step");
    if (kind != "leaving" && kind != "answered") return "a step of no known kind";
    const auto approved = step.find("approved");
    // A missing approval passes, but a null one does not, unlike the facts below, where null
    // counts as absent.
    if (approved != step.end() && !approved->is_boolean()) return "an answer whose approval is no yes or no";
    // The held void alone must be an integer: a "heldVoid" of 12 passes, while the text "12" makes
    // the whole entry unreadable.
    if (!factReads(step, row.answeredKey, false) || !factReads(step, row.findsBy, false) ||
        !factReads(step, row.toldBy, false) || !factReads(step, row.heldUndoKey, true))
        return "a step whose facts are of the wrong kind";
    return {};
}

}  // namespace

// Compares the text exactly, including case. The pointer leads into the constant table, so it
// stays valid for the whole run and is not to be freed.
const JournalGatewayRow* JournalSettling::rowOf(std::string_view gateway) {
    const auto it = std::find_if(kRows.begin(), kRows.end(),
                                 [&](const JournalGatewayRow& row) { return gateway == row.gateway; });
    return it == kRows.end() ? nullptr : &*it;
}

bool JournalSettling::isFollowUp(const SaleJournal::Left& left) {
    const std::string transtype = left.transtype();
    return transtype == SaleJournal::kRefund || transtype == SaleJournal::kVoid ||
           transtype == SaleJournal::kCapture;
}

// The order matters: the entry must be an object before anything is looked up in it, and the row
// must be known before a step can be checked against it. The first problem found is returned and
// ends up in the text of the decision.
std::string JournalSettling::unreadable(const SaleJournal::Left& left) {
    const Value& e = left.entry;
    if (!e.is_object()) return "it is no object";
    const JournalGatewayRow* row = rowOf(left.gateway());
    if (!row) return "it names no gateway the journal knows";
    const std::string kind = left.transtype();
    if (kind != SaleJournal::kSale && kind != SaleJournal::kAuthorization && !isFollowUp(left))
        return "it names no kind of operation the journal knows";
    const auto merchant = e.find("merchant");
    if (merchant == e.end() || !merchant->is_string()) return "whose it is cannot be read";
    const auto amount = e.find("amount");
    if (amount == e.end() || !amount->is_string()) return "its amount is no text";
    // Optional, as a sale acts on no other sale; if present it must be text, so null is refused.
    const auto of = e.find("of");
    if (of != e.end() && !of->is_string()) return "the sale it acts on cannot be read";
    const auto steps = e.find("steps");
    // An empty list is readable: it means that nothing left, which decide settles as Forget.
    if (steps == e.end() || !steps->is_array()) return "its steps are no list";
    for (const auto& step : *steps) {
        if (!step.is_object()) return "a step is no object";
        if (auto wrong = unreadableStep(step, *row); !wrong.empty()) return wrong;
    }
    return {};
}

Settling JournalSettling::decide(const SaleJournal::Left& left) {
    // Whether it left, or what came of it, cannot be known: told, with what can be read.
    if (const std::string wrong = unreadable(left); !wrong.empty())
        return settling(Settle::TellInDoubt, "its entry cannot be read: " + wrong, left.of());
    // Not null here, because unreadable has already turned away a gateway without a row.
    const JournalGatewayRow* row = rowOf(left.gateway());
    const auto leaving = left.steps("leaving");
    const auto answered = left.steps("answered");
    const std::string kind = left.transtype();
    if (!isFollowUp(left)) {
        if (leaving.empty())
            return settling(Settle::Forget, "a sale left before it reached the gateway charged nothing");
        // Checked before the reference, since a declined answer may carry one too: an answer with
        // `approved` false and a "refNum" is forgotten, not voided.
        if (refusedAnswer(answered))
            return settling(Settle::Forget, "a sale left in flight was declined: it charged nothing");
        // Empty where the row names no answered key, as for "vuredudu"; such a sale goes on to the
        // held void.
        const std::string reference = lastFact(answered, row->answeredKey);
        if (!reference.empty())
            return settling(Settle::Undo, "a sale the gateway approved and nobody recorded is voided",
                            reference);
        // One held void is enough to try the undo; afterUndo then looks for requests that left
        // without one. For a row with a null heldUndoKey this is false.
        const bool held = std::any_of(leaving.begin(), leaving.end(),
                                      [&](const Value& step) { return hasFact(step, row->heldUndoKey); });
        // The reference stays empty, which tells the driver to void by what the steps hold.
        if (held) return settling(Settle::Undo, "a sale left in flight is voided by its recovery void");
        if (row->heldUndoKey) return settling(Settle::TellInDoubt, kNoOperation);
        return settling(Settle::TellInDoubt,
                        "its request left for the gateway and the process ended before an answer came",
                        lastFact(leaving, row->toldBy));
    }
    if (leaving.empty())
        return settling(Settle::Forget, "a " + kind + " left before it reached the gateway moved nothing");
    if (refusedAnswer(answered))
        return settling(Settle::Forget, "a " + kind + " left in flight was refused: it moved nothing");
    if (row->followUpsHeldByPeer && lastAnswerIs(answered, true))
        return settling(Settle::HeldByPeer, "the maker's server answered that it carried out a " + kind +
                                                " left in flight; it keeps it");
    // A refund is left out because the sale's reference names the sale and not the refund, so a
    // refund needs a fact of its own to be found by.
    const bool byReference = row->findsByReference && kind != SaleJournal::kRefund && !left.of().empty();
    // Every request that left must carry the fact, as one without it could not be accounted for.
    // With two "draviton" refund requests of which one lacks its "clientUuid", the entry is told
    // in doubt; a "draviton" void that names its sale is looked up even without one. `leaving` is
    // not empty here, so all_of cannot pass for want of steps.
    const bool byFact = row->findsBy && std::all_of(leaving.begin(), leaving.end(), [&](const Value& step) {
                            return hasFact(step, row->findsBy);
                        });
    if (byReference || byFact) return settling(Settle::LookUp, "a " + kind + " left in flight is looked up");
    return settling(Settle::TellInDoubt,
                    "its request left for the gateway and the process ended before an answer came; nothing "
                    "finds it at the gateway",
                    left.of());
}

// Called with the driver's result and without running unreadable again, hence the null checks on
// the row.
Settling JournalSettling::afterUndo(const SaleJournal::Left& left, Undone outcome, const std::string& why) {
    const JournalGatewayRow* row = rowOf(left.gateway());
    switch (outcome) {
        case Undone::Undone: {
            // A held void undoes the requests that held one; one that left without tells.
            const auto leaving = left.steps("leaving");
            // Example: of two requests, the first held void 7 and the second none. decide asks for
            // the undo, and although it succeeds the entry is still told, because void 7 says
            // nothing of the second request.
            const bool unheld = row && row->heldUndoKey &&
                                std::any_of(leaving.begin(), leaving.end(), [&](const Value& step) {
                                    return !hasFact(step, row->heldUndoKey);
                                });
            if (unheld) return settling(Settle::TellInDoubt, kNoOperation);
            return settling(Settle::Forget, "an unrecorded charge was voided");
        }
        case Undone::NothingCharged:
            return settling(Settle::Forget, "the gateway holds no charge of a sale left in flight");
        case Undone::Unreachable:
            return settling(
                Settle::Keep,
                "the void of a sale left in flight did not reach the gateway; it is tried at the next "
                "start");
        case Undone::Refused: {
            const auto answered = left.steps("answered");
            // The gateway's words are added only when there are any, so the text does not end in a
            // bare colon.
            return settling(Settle::TellInDoubt,
                            "it was approved, nobody recorded it, and the gateway refused its void" +
                                (why.empty() ? std::string() : ": " + why),
                            row ? lastFact(answered, row->answeredKey) : std::string());
        }
    }
    // Reached only by a value outside the enumerators; keeping the entry loses nothing.
    return settling(Settle::Keep, "");
}

Settling JournalSettling::afterLookUp(const SaleJournal::Left& left, const Found& found) {
    const std::string kind = left.transtype();
    switch (found.kind) {
        case Found::Kind::Applied: {
            const JournalGatewayRow* row = rowOf(left.gateway());
            // Comes before Record, so under such a gateway the driver's `record` is not used and
            // no second record is made of what the peer already keeps.
            if (row && row->followUpsHeldByPeer)
                return settling(Settle::HeldByPeer, found.why.empty()
                                                        ? "the maker's server shows a " + kind +
                                                              " left in flight carried out; it keeps it"
                                                        : found.why);
            Settling s = settling(Settle::Record,
                                  "a " + kind + " left in flight was applied at the gateway; it is recorded");
            // A void or capture of sale "s1" updates the record under "s1"; a refund "r1" of that
            // sale becomes a record of its own under "r1".
            s.update = kind != SaleJournal::kRefund;
            s.reference = s.update ? left.of() : found.reference;
            s.record = found.record;
            return s;
        }
        case Found::Kind::NotApplied:
            return settling(Settle::Forget,
                            found.why.empty() ? "a " + kind + " left in flight was not applied at the gateway"
                                              : found.why);
        // Also the default kind of a Found, so a result the driver left unfilled keeps the entry.
        case Found::Kind::Unreachable:
            return settling(
                Settle::Keep,
                "a " + kind + " left in flight could not be looked up; it is tried at the next start");
        case Found::Kind::CannotTell:
            return settling(Settle::TellInDoubt,
                            found.why.empty() ? "the gateway cannot tell whether it was applied" : found.why,
                            left.of());
    }
    return settling(Settle::Keep, "");
}

}  // namespace vendamo
