/*
 * Runs JournalSettling's decisions on entries built in memory, with no gateway, device or journal
 * file involved. Settling has two stages: decide() picks an action from an entry's steps alone,
 * and where that action is an undo or a look-up, the outcome goes with the same entry to
 * afterUndo() or afterLookUp(), which gives the final action. The first two tests cover decide(),
 * with unreadable() as the check on the entry's shape, and the last two cover the second stage.
 * Each stage returns a Settling, whose action, reference and reason are compared with what is
 * expected. The tests share only the small builders below and no state, so they can run in any
 * order.
 */
#include "facade/journal_settling.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vendamo {
namespace {

using vplatform::Value;

// An entry as an ended process leaves it: its gateway, kind, the sale it acts on, and its steps.
SaleJournal::Left left(const char* gateway, const char* transtype, Value steps, const char* of = "") {
    // The amount is text, since an entry whose amount is a number counts as unreadable. Without a
    // sale to act on, "of" is present but empty rather than absent. The id is the same in each
    // entry, and no test here depends on it.
    return SaleJournal::Left{"id-1", Value{{"kind", "sale"},
                                           {"merchant", "m"},
                                           {"gateway", gateway},
                                           {"transtype", transtype},
                                           {"amount", "1250"},
                                           {"of", of},
                                           {"steps", std::move(steps)}}};
}

// With no facts this is a request that left with nothing to find or undo it by, which is what many
// of the in-doubt rows need.
Value leaving(Value facts = Value::object()) {
    // The kind is set after the facts, so it would replace a "step" passed among them. The facts
    // came by value, so the caller's object is untouched.
    facts["step"] = "leaving";
    return facts;
}
// There is no default here, unlike leaving(): each answer in these tests says at least whether it
// was approved, because that is what decides between forgetting and going on.
Value answered(Value facts) {
    facts["step"] = "answered";
    return facts;
}

// Turns an action into a word so that a failed comparison prints "Undo" against "Forget" rather
// than two enum values.
const char* name(Settle action) {
    switch (action) {
        case Settle::Forget:
            return "Forget";
        case Settle::Undo:
            return "Undo";
        case Settle::LookUp:
            return "LookUp";
        case Settle::Record:
            return "Record";
        case Settle::HeldByPeer:
            return "HeldByPeer";
        case Settle::TellInDoubt:
            return "TellInDoubt";
        case Settle::Keep:
            return "Keep";
    }
    // Reached only by a value with no case above. A new action needs its own case, or two
    // different unlisted ones would both read "?" and compare as equal.
    return "?";
}

// One expected decision: the entry goes into decide(), and the action and reference must come back
// as given here.
struct Row {
    const char* what;
    SaleJournal::Left entry;
    Settle action;
    // What the undo acts on or what the doubt is told by, such as "ch_1" from an answer or "R-1"
    // from the sale a follow-up names. It is empty for the other actions, and also where the steps
    // give nothing to name.
    std::string reference;
};

// Every row of the table of docs/api.md's section on a till that stops mid-sale, sales and follow-ups,
// under each gateway: what the steps an ended process left call for.
TEST(JournalSettling, EachRowOfTheTableIsDecidedFromTheStepsTheEntryHolds) {
    // One empty list serves all the rows without steps, because left() takes its steps by value
    // and so works on a copy.
    const Value none = Value::array();
    // The rows with two tries show two different rules. A VureDudu sale with a held void on one
    // try and none on the other is still undone, as there is something to release; the unheld try
    // is dealt with after the undo. A VureDudu void with an operation on one try and none on the
    // other is told in doubt, since looking up the first would say nothing about the second. An
    // approved Draviton refund is still looked up, because its steps hold the answer but not the
    // record to send.
    const std::vector<Row> rows = {
        // Sales: nothing left.
        {"vuredudu sale, no step", left("vuredudu", "sale", none), Settle::Forget, ""},
        {"draviton sale, no step", left("draviton", "sale", none), Settle::Forget, ""},
        {"pavora authorisation, no step", left("pavora", "authorization", none), Settle::Forget, ""},
        // Sales: the request left, no answer.
        {"vuredudu sale with its held void",
         left("vuredudu", "sale", Value::array({leaving({{"operation", "G-1"}, {"heldVoid", 7}})})),
         Settle::Undo, ""},
        {"vuredudu sale without reliability mode", left("vuredudu", "sale", Value::array({leaving()})),
         Settle::TellInDoubt, ""},
        {"vuredudu sale, one try of two held",
         left("vuredudu", "sale", Value::array({leaving({{"heldVoid", 7}}), leaving()})), Settle::Undo, ""},
        {"draviton sale, no answer",
         left("draviton", "sale", Value::array({leaving({{"clientUuid", "U-1"}})})), Settle::TellInDoubt,
         "U-1"},
        {"pavora sale, no answer", left("pavora", "sale", Value::array({leaving()})), Settle::TellInDoubt,
         ""},
        // Sales: the gateway answered, the record was not kept.
        {"draviton sale approved",
         left("draviton", "sale",
              Value::array(
                  {leaving({{"clientUuid", "U-1"}}), answered({{"chargeId", "ch_1"}, {"approved", true}})})),
         Settle::Undo, "ch_1"},
        {"draviton sale declined",
         left("draviton", "sale",
              Value::array(
                  {leaving({{"clientUuid", "U-1"}}), answered({{"chargeId", "ch_1"}, {"approved", false}})})),
         Settle::Forget, ""},
        {"pavora sale approved",
         left("pavora", "sale", Value::array({leaving(), answered({{"refNum", "31"}, {"approved", true}})})),
         Settle::Undo, "31"},
        {"pavora sale declined",
         left("pavora", "sale", Value::array({leaving(), answered({{"refNum", "31"}, {"approved", false}})})),
         Settle::Forget, ""},
        // Follow-ups: nothing left.
        {"draviton refund, no step", left("draviton", "refund", none, "ch_1"), Settle::Forget, ""},
        {"vuredudu void, no step", left("vuredudu", "void", none, "R-1"), Settle::Forget, ""},
        {"pavora capture, no step", left("pavora", "capture", none, "31"), Settle::Forget, ""},
        // Follow-ups: the gateway refused it.
        {"draviton void refused",
         left("draviton", "void", Value::array({leaving(), answered({{"approved", false}})}), "ch_1"),
         Settle::Forget, ""},
        {"vuredudu refund refused",
         left("vuredudu", "refund",
              Value::array({leaving({{"operation", "G-2"}, {"operationToken", "T-2"}}),
                            answered({{"approved", false}})})),
         Settle::Forget, ""},
        // Follow-ups: left, looked up where the steps can find them.
        {"draviton refund by its client UUID",
         left("draviton", "refund", Value::array({leaving({{"clientUuid", "U-2"}})}), "ch_1"), Settle::LookUp,
         ""},
        {"draviton refund answered",
         left("draviton", "refund",
              Value::array(
                  {leaving({{"clientUuid", "U-2"}}), answered({{"approved", true}, {"refundId", "re_1"}})}),
              "ch_1"),
         Settle::LookUp, ""},
        {"draviton void by its charge", left("draviton", "void", Value::array({leaving()}), "ch_1"),
         Settle::LookUp, ""},
        {"draviton capture by its charge", left("draviton", "capture", Value::array({leaving()}), "ch_1"),
         Settle::LookUp, ""},
        {"vuredudu refund by its operation",
         left("vuredudu", "refund",
              Value::array({leaving({{"operation", "G-2"}, {"operationToken", "T-2"}})})),
         Settle::LookUp, ""},
        {"vuredudu void by its operation",
         left("vuredudu", "void", Value::array({leaving({{"operation", "G-3"}, {"operationToken", "T-3"}})}),
              "R-1"),
         Settle::LookUp, ""},
        // Follow-ups: nothing finds them.
        {"vuredudu refund without reliability mode",
         left("vuredudu", "refund", Value::array({leaving()}), "R-1"), Settle::TellInDoubt, "R-1"},
        {"vuredudu void, one try without an operation",
         left("vuredudu", "void", Value::array({leaving({{"operation", "G-3"}}), leaving()}), "R-1"),
         Settle::TellInDoubt, "R-1"},
        {"draviton refund without its client UUID",
         left("draviton", "refund", Value::array({leaving()}), "ch_1"), Settle::TellInDoubt, "ch_1"},
        {"draviton void of no charge", left("draviton", "void", Value::array({leaving()})),
         Settle::TellInDoubt, ""},
        // Follow-ups the maker's server carries out: answered as carried out, it holds them; left without
        // an answer, they are looked up there by their request's key, or told without one.
        {"pavora void answered",
         left("pavora", "void",
              Value::array({leaving({{"idempotencyKey", "K-1"}}), answered({{"approved", true}})}), "31"),
         Settle::HeldByPeer, ""},
        {"pavora refund left with its key",
         left("pavora", "refund", Value::array({leaving({{"idempotencyKey", "K-2"}})}), "31"), Settle::LookUp,
         ""},
        {"pavora capture refused",
         left("pavora", "capture",
              Value::array({leaving({{"idempotencyKey", "K-3"}}), answered({{"approved", false}})}), "31"),
         Settle::Forget, ""},
        {"pavora refund left without a key", left("pavora", "refund", Value::array({leaving()}), "31"),
         Settle::TellInDoubt, "31"},
        // A gateway the journal does not know: nothing can settle it.
        {"unknown gateway", left("elsewhere", "sale", Value::array({leaving()})), Settle::TellInDoubt, ""},
    };
    for (const auto& row : rows) {
        // All rows fail on the same few lines, so the trace is what tells which one it was. The
        // checks below don't stop the test, and the remaining rows still run.
        SCOPED_TRACE(row.what);
        const Settling s = JournalSettling::decide(row.entry);
        EXPECT_STREQ(name(s.action), name(row.action)) << s.why;
        EXPECT_EQ(s.reference, row.reference);
        // Fails when the reason is empty and the row expects anything but Keep. No row above
        // expects Keep, so each of them must come with a reason.
        EXPECT_FALSE(s.why.empty() && row.action != Settle::Keep);
    }
}

// An entry the settling cannot read as one is told in doubt, whatever the rest of it says: whether it left,
// or what came of it, cannot be known from it. The reason names what cannot be read.
TEST(JournalSettling, AnEntryThatCannotBeReadIsToldInDoubtWithTheReason) {
    // Builds a readable entry whose request was refused, which on its own would be forgotten, and
    // then damages one part of it. A result of TellInDoubt therefore comes from the damage and not
    // from the steps.
    const auto changed = [](const std::function<void(Value&)>& change, const char* gateway = "pavora",
                            const char* transtype = "refund") {
        // The changes below rely on this order: step 0 is the one that left, step 1 the answer.
        // The sale acted on is "31" even when a case asks for a sale, so there is always a text to
        // tell the doubt by unless the change spoils it.
        auto l = left(gateway, transtype, Value::array({leaving(), answered({{"approved", false}})}), "31");
        change(l.entry);
        return l;
    };
    struct Case {
        const char* what;
        SaleJournal::Left entry;
        std::string why;        // a part of the reason
        std::string reference;  // what it is told by
    };
    // The expected "31" comes from "of", not from the steps: the case with a numeric refNum of 31
    // is still told by the text in "of". Once "of" itself is the number 31 it is not converted,
    // and the reference is empty. A kind such as "refnd" shows that being text is not enough; the
    // value must also be a known one. The last cases name a gateway and kind to go with the fact
    // they spoil.
    const Case cases[] = {
        {"no gateway", changed([](Value& e) { e.erase("gateway"); }), "no gateway the journal knows", "31"},
        {"a gateway no row knows", changed([](Value& e) { e["gateway"] = "elsewhere"; }),
         "no gateway the journal knows", "31"},
        {"a gateway that is no text", changed([](Value& e) { e["gateway"] = 3; }), "no gateway", "31"},
        {"no kind", changed([](Value& e) { e.erase("transtype"); }), "no kind of operation", "31"},
        {"a kind no row knows", changed([](Value& e) { e["transtype"] = "refnd"; }), "no kind of operation",
         "31"},
        {"no merchant", changed([](Value& e) { e.erase("merchant"); }), "whose it is", "31"},
        {"a merchant that is no text", changed([](Value& e) { e["merchant"] = Value::array(); }),
         "whose it is", "31"},
        {"no amount", changed([](Value& e) { e.erase("amount"); }), "amount", "31"},
        {"an amount that is a number", changed([](Value& e) { e["amount"] = 1250; }), "amount", "31"},
        {"the sale it acts on is a number", changed([](Value& e) { e["of"] = 31; }), "the sale it acts on",
         ""},
        {"no steps", changed([](Value& e) { e.erase("steps"); }), "steps are no list", "31"},
        {"steps that are a text", changed([](Value& e) { e["steps"] = "leaving"; }), "steps are no list",
         "31"},
        {"a step that is a number", changed([](Value& e) { e["steps"].push_back(5); }), "a step is no object",
         "31"},
        {"a step of no known kind", changed([](Value& e) { e["steps"][0]["step"] = "left"; }),
         "no known kind", "31"},
        {"an approval that is a text", changed([](Value& e) { e["steps"][1]["approved"] = "no"; }),
         "approval", "31"},
        {"a reference number that is a number",
         changed([](Value& e) { e["steps"][1]["refNum"] = 31; }, "pavora", "sale"), "wrong kind", "31"},
        {"a client UUID that is a number",
         changed([](Value& e) { e["steps"][0]["clientUuid"] = 7; }, "draviton", "sale"), "wrong kind", "31"},
        {"a held void that is a text",
         changed([](Value& e) { e["steps"][0]["heldVoid"] = "7"; }, "vuredudu", "sale"), "wrong kind", "31"},
        {"an operation that is a number",
         changed([](Value& e) { e["steps"][0]["operation"] = 7; }, "vuredudu", "refund"), "wrong kind", "31"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // unreadable() returns the reason as text, and an empty text means the entry can be read.
        EXPECT_NE(JournalSettling::unreadable(c.entry), "");
        // decide() gets the damaged entry directly, so it has to notice the damage itself and not
        // count on its caller having asked unreadable() first.
        const Settling s = JournalSettling::decide(c.entry);
        EXPECT_STREQ(name(s.action), "TellInDoubt") << s.why;
        // The fixed opening and the detail are looked for separately, which leaves the wording
        // between and after them free to change.
        EXPECT_NE(s.why.find("its entry cannot be read: "), std::string::npos) << s.why;
        EXPECT_NE(s.why.find(c.why), std::string::npos) << s.why;
        EXPECT_EQ(s.reference, c.reference);
    }
    // Facts of the right kind, and a null one, read.
    const auto fine = changed(
        [](Value& e) {
            // A held void is a number: 7 reads here, while the text "7" is refused above.
            e["steps"][0]["heldVoid"] = 7;
            // A null fact is accepted as readable, unlike the number 7 given for an operation
            // above.
            e["steps"][0]["operation"] = nullptr;
        },
        "vuredudu", "refund");
    EXPECT_EQ(JournalSettling::unreadable(fine), "");
    // Readable again, the entry is decided by its steps, and the answer in step 1 says it was not
    // approved.
    EXPECT_STREQ(name(JournalSettling::decide(fine).action), "Forget");
}

// What a driver's undo came to decides the rest: forgotten, kept for the next start, or told.
TEST(JournalSettling, AnUndoEndsForgottenKeptOrTold) {
    // This entry names no sale in "of", so the "31" expected after a refused void can only come
    // from the answer's refNum.
    const auto approved =
        left("pavora", "sale", Value::array({leaving(), answered({{"refNum", "31"}, {"approved", true}})}));
    const auto held = left("vuredudu", "sale", Value::array({leaving({{"heldVoid", 7}})}));
    // Two tries left and only the first has a held void, so releasing it accounts for one of them.
    const auto partly = left("vuredudu", "sale", Value::array({leaving({{"heldVoid", 7}}), leaving()}));
    struct Case {
        const char* what;
        // Refers to one of the entries above instead of copying it, as several rows try different
        // outcomes on the same entry.
        const SaleJournal::Left& entry;
        Undone outcome;
        Settle action;
        std::string reference;
    };
    // The same outcome can end differently by entry: a released void settles the sale with one
    // held try, but with a second, unheld try that one may still have been charged, so it is told,
    // with no reference because the steps hold none. An unreachable gateway proves nothing either
    // way, and the entry is kept.
    const Case cases[] = {
        {"voided", approved, Undone::Undone, Settle::Forget, ""},
        {"nothing charged", approved, Undone::NothingCharged, Settle::Forget, ""},
        {"out of reach", approved, Undone::Unreachable, Settle::Keep, ""},
        {"refused", approved, Undone::Refused, Settle::TellInDoubt, "31"},
        {"held void released", held, Undone::Undone, Settle::Forget, ""},
        {"held void kept", held, Undone::Unreachable, Settle::Keep, ""},
        {"one try left unheld", partly, Undone::Undone, Settle::TellInDoubt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The gateway's words are passed with every outcome, though they matter to the reason
        // checked below only when the void was refused.
        const Settling s = JournalSettling::afterUndo(c.entry, c.outcome, "Card is not voidable");
        EXPECT_STREQ(name(s.action), name(c.action)) << s.why;
        EXPECT_EQ(s.reference, c.reference);
    }
    // Checks the whole sentence, since it must carry the gateway's own words at its end for
    // whoever is told.
    const Settling refused = JournalSettling::afterUndo(approved, Undone::Refused, "Card is not voidable");
    EXPECT_EQ(refused.why,
              "it was approved, nobody recorded it, and the gateway refused its void: Card is not voidable");
}

// What a look-up found decides the rest: a refund is recorded under its own reference, a void or a capture
// updates its sale's record; what was not applied is forgotten; what cannot be told is told.
TEST(JournalSettling, ALookUpEndsRecordedForgottenKeptOrTold) {
    const auto refund = left("draviton", "refund", Value::array({leaving({{"clientUuid", "U-2"}})}), "ch_1");
    const auto voided = left("draviton", "void", Value::array({leaving()}), "ch_1");
    const auto captured = left("draviton", "capture", Value::array({leaving()}), "ch_1");
    // The refund's reference differs from its charge's "ch_1", so a mix-up of the two would show
    // in the checks below.
    const Value record{{"Reference", "re_ch_1_1"}, {"Refunded", "Refunded"}};

    // Found holds, in order, what kind of result it is, the record, the reference found and the
    // driver's words, which may each be empty.
    Settling s = JournalSettling::afterLookUp(refund, Found{Found::Kind::Applied, record, "re_ch_1_1", {}});
    EXPECT_EQ(s.action, Settle::Record);
    // False means a new record is to be stored; true means the sale's existing record is to be
    // changed.
    EXPECT_FALSE(s.update);
    EXPECT_EQ(s.reference, "re_ch_1_1");
    EXPECT_EQ(s.record, record);
    for (const auto* entry : {&voided, &captured}) {
        SCOPED_TRACE(entry->transtype());
        // The look-up gives no reference here, so the "ch_1" expected below has to come from the
        // sale the entry names.
        s = JournalSettling::afterLookUp(*entry, Found{Found::Kind::Applied, record, "", {}});
        EXPECT_EQ(s.action, Settle::Record);
        EXPECT_TRUE(s.update);
        EXPECT_EQ(s.reference, "ch_1") << "the update finds the sale's record by the sale's reference";
    }
    // Not applied and unreachable must stay apart: the first is an answer and ends the entry,
    // while the second is no answer, and forgetting on it could lose a refund that went through.
    EXPECT_EQ(JournalSettling::afterLookUp(refund, Found{Found::Kind::NotApplied, {}, {}, {}}).action,
              Settle::Forget);
    EXPECT_EQ(JournalSettling::afterLookUp(refund, Found{Found::Kind::Unreachable, {}, {}, {}}).action,
              Settle::Keep);
    // What the maker's server carried out is its own: nothing is recorded; the driver's words say what it
    // holds.
    const auto pavoraRefund =
        left("pavora", "refund", Value::array({leaving({{"idempotencyKey", "K-2"}})}), "31");
    // The same Applied result that had the Draviton refund recorded ends as HeldByPeer here, so
    // the entry's gateway decides as well as what was found.
    s = JournalSettling::afterLookUp(pavoraRefund,
                                     Found{Found::Kind::Applied, {}, "1001-0", "shown carried out"});
    EXPECT_EQ(s.action, Settle::HeldByPeer);
    EXPECT_EQ(s.why, "shown carried out");
    EXPECT_TRUE(s.record.is_null());
    // Without words from the driver, the reason is a sentence built from the entry's kind, here
    // "refund".
    s = JournalSettling::afterLookUp(pavoraRefund, Found{Found::Kind::Applied, {}, "1001-0", {}});
    EXPECT_EQ(s.action, Settle::HeldByPeer);
    EXPECT_EQ(s.why, "the maker's server shows a refund left in flight carried out; it keeps it");
    // The driver's words also replace the built sentence when nothing was applied; the next check
    // covers the same result without them.
    s = JournalSettling::afterLookUp(pavoraRefund, Found{Found::Kind::NotApplied, {}, {}, "refused there"});
    EXPECT_EQ(s.action, Settle::Forget);
    EXPECT_EQ(s.why, "refused there");
    s = JournalSettling::afterLookUp(refund, Found{Found::Kind::NotApplied, {}, {}, {}});
    EXPECT_EQ(s.why, "a refund left in flight was not applied at the gateway");
    s = JournalSettling::afterLookUp(voided, Found{Found::Kind::CannotTell, {}, {}, "no such transaction"});
    EXPECT_EQ(s.action, Settle::TellInDoubt);
    EXPECT_EQ(s.why, "no such transaction");
    // Nothing was found to name, so the doubt is told by the sale the void was meant for.
    EXPECT_EQ(s.reference, "ch_1");
}

}  // namespace
}  // namespace vendamo
