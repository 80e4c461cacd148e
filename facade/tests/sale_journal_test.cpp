#include "facade/sale_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "facade/global.h"
#include "facade/journal_settling.h"
#include "facade/record_outbox.h"
#include "facade/tests/test_support.h"
#include "platform/store/durable_list.h"
#include "platform/store/file_lock.h"
#include "platform/store/gateway_steps.h"

namespace vendamo {
namespace {

using testing::MakerFixture;
using testing::pumpUntil;
using vplatform::GatewayStep;
using vplatform::Value;

std::filesystem::path ownersFile() {
    std::filesystem::path path = RecordOutbox::file();
    path += ".owners";
    return path;
}

std::vector<vplatform::DurableList::Item> entries() {
    return vplatform::DurableList(RecordOutbox::file()).items();
}

std::vector<Value> salesInFile() {
    std::vector<Value> sales;
    for (const auto& item : entries())
        if (item.entry.value("kind", "") == "sale") sales.push_back(item.entry);
    return sales;
}

// The app's delegate, counting what reached it.
struct InDoubtApp : testing::QuietApp {
    std::vector<Value> inDoubt;
    void transactionInDoubt(const Value& details) override { inDoubt.push_back(details); }
};

class SaleJournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(maker.started);
        maker.server.allowToken("merchant-1");
        SaleJournal::resetForTesting();
    }
    void TearDown() override {
        RecordOutbox::setFileSyncForTesting(nullptr);
        SaleJournal::resetForTesting();
        Global::resetForTesting();
    }

    static bool step(GatewayStep::Kind kind, const char* gateway, Value facts) {
        return vplatform::announceGatewayStep(GatewayStep{kind, gateway, std::move(facts)});
    }
    // A new start of the app: this process's slot is let go, as a killed process's is.
    static void restart() {
        SaleJournal::resetForTesting();
        RecordOutbox::resetForTesting();
    }

    vplatform::LogCapture log;
    MakerFixture maker;
    SaleJournal& journal = SaleJournal::shared();
};

// Every step of a sale is on the disk when its announcement returns, and the outcome's record takes the
// mark's place in one write: there is no moment with both, or neither.
TEST_F(SaleJournalTest, StepsAreWrittenAsTheyComeAndTheRecordTakesTheMarksPlace) {
    const auto id = journal.begin("merchant-1", "pavora", SaleJournal::kSale, "1250");
    ASSERT_TRUE(id);
    ASSERT_EQ(salesInFile().size(), 1u);
    EXPECT_EQ(salesInFile()[0]["amount"], "1250");

    ASSERT_TRUE(step(GatewayStep::Kind::Leaving, "pavora", Value::object()));
    ASSERT_TRUE(step(GatewayStep::Kind::Answered, "pavora", Value{{"refNum", "R-1"}, {"approved", true}}));
    // Another gateway's step is no part of this sale.
    ASSERT_TRUE(step(GatewayStep::Kind::Answered, "draviton", Value{{"chargeId", "C-1"}}));
    const Value steps = salesInFile()[0]["steps"];
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0]["step"], "leaving");
    EXPECT_EQ(steps[1], (Value{{"refNum", "R-1"}, {"approved", true}, {"step", "answered"}}));

    const Value record{{"Reference", "R-1"}, {"AuthorizedAmount", "1250"}, {"status", "pending"}};
    const auto marked = journal.recorded(*id, "merchant-1", "pavora", "R-1", record);
    ASSERT_TRUE(marked);
    EXPECT_EQ((*marked)["steps"], steps);
    const auto items = entries();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, *id) << "the record is written in the mark's place";
    EXPECT_EQ(items[0].entry["kind"], "store");
    EXPECT_TRUE(salesInFile().empty());
    ASSERT_TRUE(pumpUntil([&] { return maker.server.records().size() == 1; }));
    EXPECT_EQ(maker.server.records()[0].data, record);
    // A step after the outcome finds no sale of this process: nothing is written.
    EXPECT_TRUE(step(GatewayStep::Kind::Answered, "pavora", Value{{"refNum", "R-2"}}));
    EXPECT_TRUE(salesInFile().empty());
}

// A mark or a step that cannot be written stops the sale: the announcement says so, and the client keeps
// the request from leaving.
TEST_F(SaleJournalTest, AMarkOrAStepThatCannotBeWrittenIsRefused) {
    ASSERT_TRUE(journal.begin("merchant-1", "vuredudu", SaleJournal::kSale, "100"));
    {
        testing::FailingOutboxDisk failing;
        EXPECT_FALSE(step(GatewayStep::Kind::Leaving, "vuredudu", Value{{"operation", "G-1"}}));
        EXPECT_FALSE(journal.begin("merchant-1", "vuredudu", SaleJournal::kSale, "100"));
    }
    ASSERT_EQ(salesInFile().size(), 1u);
    EXPECT_TRUE(salesInFile()[0]["steps"].empty()) << "the refused step is not there either";
}

// An entry is settled only by the process that finds its owner gone, and by one such process only; a
// process's steps reach none of an ended one's entries.
TEST_F(SaleJournalTest, OnlyTheSalesOfEndedProcessesAreClaimedAndEachOnce) {
    ASSERT_TRUE(journal.begin("merchant-1", "draviton", SaleJournal::kSale, "700"));
    ASSERT_TRUE(step(GatewayStep::Kind::Leaving, "draviton", Value{{"clientUuid", "U-1"}}));
    ASSERT_TRUE(journal.beginFollowUp("merchant-1", "draviton", SaleJournal::kVoid, "300", "ch_7"));
    const auto owner = salesInFile()[0]["owner"].get<std::uint32_t>();
    // Its process still runs (stood for by a lock on its slot, which it would hold as it lives).
    restart();
    // The new process voids the same charge, as its settling would: the ended process's void is not it.
    ASSERT_TRUE(vplatform::announceGatewayStep(
        GatewayStep{GatewayStep::Kind::Leaving, "draviton", Value::object(), "void", "ch_7"}));
    ASSERT_TRUE(step(GatewayStep::Kind::Answered, "draviton", Value{{"chargeId", "ch_8"}}));
    auto alive = vplatform::FileLock::tryTake(ownersFile(), owner);
    ASSERT_EQ(alive.outcome(), vplatform::FileLock::Outcome::Taken);
    EXPECT_TRUE(journal.claimLeft("merchant-1", "draviton").empty());
    alive.release();

    EXPECT_TRUE(journal.claimLeft("merchant-2", "draviton").empty()) << "another merchant's";
    EXPECT_TRUE(journal.claimLeft("merchant-1", "pavora").empty()) << "another gateway's";
    const auto left = journal.claimLeft("merchant-1", "draviton");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].steps("leaving").size(), 1u);
    EXPECT_TRUE(left[0].steps("answered").empty());
    EXPECT_EQ(left[1].transtype(), SaleJournal::kVoid);
    EXPECT_TRUE(left[1].steps("leaving").empty());
    EXPECT_EQ(left[0].details("Draviton", "U-1"), (Value{{"Gateway", "Draviton"},
                                                         {"Transtype", "Sale"},
                                                         {"Amount", "700"},
                                                         {"Date", left[0].entry["begun"]},
                                                         {"Reference", "U-1"}}));
    // This process owns it now: a process started beside it does not get it.
    EXPECT_TRUE(journal.claimLeft("merchant-1", "draviton").empty());
    const auto claimer = salesInFile()[0]["owner"].get<std::uint32_t>();
    auto beside = vplatform::FileLock::tryTake(ownersFile(), claimer);
    EXPECT_EQ(beside.outcome(), vplatform::FileLock::Outcome::Busy);
}

TEST_F(SaleJournalTest, ASaleInDoubtReachesTheAppOnceAndIsLogged) {
    ASSERT_TRUE(journal.begin("merchant-1", "pavora", SaleJournal::kAuthorization, "990"));
    ASSERT_TRUE(step(GatewayStep::Kind::Leaving, "pavora", Value::object()));
    restart();

    // No delegate to tell: it stays for a start that has one, and the log says it.
    auto left = journal.claimLeft("merchant-1", "pavora");
    ASSERT_EQ(left.size(), 1u);
    journal.reportInDoubt(left[0], "Pavora", "", "no answer came", MainQueueDelegate());
    EXPECT_TRUE(log.contains("may have been charged")) << log.joined();
    EXPECT_TRUE(log.contains(R"("Amount":"990")")) << "what is known reaches the log too: " << log.joined();
    EXPECT_EQ(salesInFile().size(), 1u);

    restart();
    auto app = std::make_shared<InDoubtApp>();
    left = journal.claimLeft("merchant-1", "pavora");
    ASSERT_EQ(left.size(), 1u);
    journal.reportInDoubt(left[0], "Pavora", "", "no answer came", MainQueueDelegate(app));
    ASSERT_TRUE(pumpUntil([&] { return !app->inDoubt.empty(); }));
    EXPECT_EQ(app->inDoubt[0]["Transtype"], "Authorization");
    EXPECT_EQ(app->inDoubt[0]["Amount"], "990");
    EXPECT_EQ(app->inDoubt[0]["Why"], "no answer came");
    EXPECT_FALSE(app->inDoubt[0].contains("Reference"));
    EXPECT_TRUE(salesInFile().empty());
    restart();
    EXPECT_TRUE(journal.claimLeft("merchant-1", "pavora").empty());
    EXPECT_EQ(app->inDoubt.size(), 1u);
}

// The outbox leaves the marks alone: it sends records only.
TEST_F(SaleJournalTest, TheOutboxSendsNoMarkAndCountsNone) {
    ASSERT_TRUE(journal.begin("merchant-1", "pavora", SaleJournal::kSale, "10"));
    RecordOutbox::shared().resume("merchant-1");
    vplatform::MainQueue::shared()->runPending();
    EXPECT_EQ(RecordOutbox::shared().pendingCount(), 0u);
    EXPECT_EQ(maker.server.https().requestCount(), 0u);
    EXPECT_EQ(salesInFile().size(), 1u);
}

// ---- Two sales of one gateway open in one process -------------------------------------------------------

// An outcome finds its own sale by the reference its answer gave, not the sale begun last: the other sale
// keeps its mark and its steps, and the record takes the place of the right mark.
TEST_F(SaleJournalTest, AnOutcomeFindsItsOwnSaleWithTwoSalesOfOneGatewayOpen) {
    const auto first = journal.begin("merchant-1", "pavora", SaleJournal::kSale, "1250");
    ASSERT_TRUE(first);
    ASSERT_TRUE(step(GatewayStep::Kind::Leaving, "pavora", Value::object()));
    ASSERT_TRUE(step(GatewayStep::Kind::Answered, "pavora", Value{{"refNum", "R-1"}}));
    const auto second = journal.begin("merchant-1", "pavora", SaleJournal::kSale, "990");
    ASSERT_TRUE(second);
    ASSERT_TRUE(step(GatewayStep::Kind::Leaving, "pavora", Value::object()));
    ASSERT_TRUE(step(GatewayStep::Kind::Answered, "pavora", Value{{"refNum", "R-2"}}));
    // Another gateway's sale is open too, and answered with the same reference.
    ASSERT_TRUE(journal.begin("merchant-1", "draviton", SaleJournal::kSale, "5"));
    ASSERT_TRUE(step(GatewayStep::Kind::Answered, "draviton", Value{{"refNum", "R-1"}}));

    EXPECT_EQ(journal.inFlight("pavora", "refNum", "R-2"), second);
    const auto own = journal.inFlight("pavora", "refNum", "R-1");
    ASSERT_EQ(own, first);
    const Value record{{"Reference", "R-1"}, {"AuthorizedAmount", "1250"}, {"status", "pending"}};
    const auto marked = journal.recorded(*own, "merchant-1", "pavora", "R-1", record);
    ASSERT_TRUE(marked);
    EXPECT_EQ((*marked)["amount"], "1250") << "the mark the record replaced is the first sale's";

    std::map<std::string, Value> byId;
    for (const auto& item : entries()) byId[item.id] = item.entry;
    ASSERT_EQ(byId.count(*first), 1u);
    EXPECT_EQ(byId[*first]["kind"], "store");
    EXPECT_EQ(byId[*first]["reference"], "R-1");
    ASSERT_EQ(byId.count(*second), 1u);
    EXPECT_EQ(byId[*second]["kind"], "sale");
    EXPECT_EQ(byId[*second]["amount"], "990");
    EXPECT_EQ(byId[*second]["steps"].size(), 2u);
    // The first is no longer in flight: only the second is left to find, whatever the outcome names.
    EXPECT_EQ(journal.inFlight("pavora", "refNum", "R-1"), second);
    EXPECT_EQ(journal.inFlight("pavora"), second);
    const Value another{{"Reference", "R-2"}, {"AuthorizedAmount", "990"}, {"status", "pending"}};
    ASSERT_TRUE(journal.recorded(*second, "merchant-1", "pavora", "R-2", another));
    EXPECT_FALSE(journal.inFlight("pavora")) << "neither is in flight any more";
    ASSERT_TRUE(pumpUntil([&] { return maker.server.records().size() == 2; }));
}

// A sale that ended charging nothing leaves nothing in flight: its outcome is not found again, and a
// request no sale marked (a refund, a replay of stored requests) goes on with nothing written for it.
TEST_F(SaleJournalTest, ASaleThatEndedLeavesNothingInFlight) {
    const auto id = journal.begin("merchant-1", "vuredudu", SaleJournal::kSale, "1000");
    ASSERT_TRUE(id);
    ASSERT_TRUE(step(GatewayStep::Kind::Leaving, "vuredudu", Value{{"operation", "G-1"}}));
    const Value ended = journal.ended(*id);
    EXPECT_EQ(ended["amount"], "1000");
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(journal.inFlight("vuredudu"));
    EXPECT_TRUE(step(GatewayStep::Kind::Leaving, "vuredudu", Value{{"operation", "G-2"}}))
        << "the refund after it is not refused";
    EXPECT_TRUE(entries().empty());
}

// ---- Follow-ups -------------------------------------------------------------------------------------

GatewayStep followUpStep(GatewayStep::Kind kind, const char* gateway, const char* operation, const char* of,
                         Value facts) {
    GatewayStep step{kind, gateway, std::move(facts)};
    step.operation = operation;
    step.of = of;
    return step;
}

Value entryOf(const std::string& id) {
    for (const auto& item : entries())
        if (item.id == id) return item.entry;
    return Value();
}

// A refund's, void's or capture's steps reach its own entry by the operation and the sale they name,
// whatever else runs beside it; its record or update takes the mark's place in one write.
TEST_F(SaleJournalTest, AFollowUpsStepsReachItsOwnEntryAndItsRecordTakesItsPlace) {
    const auto sale = journal.begin("merchant-1", "draviton", SaleJournal::kSale, "500");
    const auto refund =
        journal.beginFollowUp("merchant-1", "draviton", SaleJournal::kRefund, "250", "ch_1", {},
                              Value{{"cardinfo", R"({"First6":"4761739001","Last4":"010010"})"}});
    const auto voided = journal.beginFollowUp("merchant-1", "draviton", SaleJournal::kVoid, "1250", "ch_2");
    const auto linked =
        journal.beginFollowUp("merchant-1", "vuredudu", SaleJournal::kVoid, "1250", "R-7", "linkedRefund");
    ASSERT_TRUE(sale && refund && voided && linked);
    const auto note = [](const GatewayStep& s) { return vplatform::announceGatewayStep(s); };
    ASSERT_TRUE(note(
        followUpStep(GatewayStep::Kind::Leaving, "draviton", "refund", "ch_1", {{"clientUuid", "U-9"}})));
    ASSERT_TRUE(note(followUpStep(GatewayStep::Kind::Leaving, "draviton", "void", "ch_2", Value::object())));
    ASSERT_TRUE(note(followUpStep(GatewayStep::Kind::Leaving, "vuredudu", "linkedRefund", "R-7",
                                  {{"operation", "G-7"}, {"operationToken", "T-7"}})));
    ASSERT_TRUE(step(GatewayStep::Kind::Leaving, "draviton", Value{{"clientUuid", "U-1"}}));
    // A void of no follow-up this process marked (of a left sale, say) is none of theirs.
    ASSERT_TRUE(note(followUpStep(GatewayStep::Kind::Leaving, "draviton", "void", "ch_9", Value::object())));
    // Nor is a step under another name of the same gateway.
    ASSERT_TRUE(note(followUpStep(GatewayStep::Kind::Leaving, "vuredudu", "refund", "", Value::object())));

    EXPECT_EQ(entryOf(*refund)["steps"], Value::array({Value{{"clientUuid", "U-9"}, {"step", "leaving"}}}));
    EXPECT_EQ(entryOf(*voided)["steps"], Value::array({Value{{"step", "leaving"}}}));
    EXPECT_EQ(entryOf(*linked)["steps"],
              Value::array({Value{{"operation", "G-7"}, {"operationToken", "T-7"}, {"step", "leaving"}}}));
    EXPECT_EQ(entryOf(*sale)["steps"], Value::array({Value{{"clientUuid", "U-1"}, {"step", "leaving"}}}));
    EXPECT_EQ(entryOf(*refund)["of"], "ch_1");
    EXPECT_EQ(entryOf(*refund)["context"]["cardinfo"], R"({"First6":"476173","Last4":"0010"})")
        << "no more of the card number than a record keeps";

    const Value update{{"Reference", "ch_2"}, {"Voided", "Voided"}, {"status", "voided"}};
    ASSERT_TRUE(journal.updated(*voided, "merchant-1", "Draviton", "ch_2", update));
    const Value kept = entryOf(*voided);
    EXPECT_EQ(kept["kind"], "update") << "in the mark's place";
    EXPECT_EQ(kept["reference"], "ch_2");
    EXPECT_EQ(kept["record"], update);
    // Its later steps reach nothing.
    ASSERT_TRUE(
        note(followUpStep(GatewayStep::Kind::Answered, "draviton", "void", "ch_2", {{"approved", true}})));
    EXPECT_EQ(entryOf(*voided)["kind"], "update");
    EXPECT_FALSE(entryOf(*voided).contains("steps"));

    // What a driver must not clean up as left behind is the sales' alone: no follow-up holds a held void
    // or a capture.
    const auto sales = journal.entriesOf("draviton");
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_EQ(sales[0].id, *sale);
}

// Where the settling goes for each row, with a gateway that answers as scripted: an approved charge is
// undone, a refund found is recorded under its own reference, a void not applied is forgotten, a capture
// out of reach stays, a follow-up nothing finds is told once (as a refund), and one the maker's server
// carried out is its own.
TEST_F(SaleJournalTest, TheSettlingDoesWhatTheStepsCallForAndTheGatewayAnswers) {
    const auto note = [](const GatewayStep& s) { return vplatform::announceGatewayStep(s); };
    ASSERT_TRUE(journal.begin("merchant-1", "draviton", SaleJournal::kSale, "100"));
    ASSERT_TRUE(step(GatewayStep::Kind::Leaving, "draviton", Value{{"clientUuid", "U-1"}}));
    ASSERT_TRUE(
        step(GatewayStep::Kind::Answered, "draviton", Value{{"chargeId", "ch_1"}, {"approved", true}}));
    ASSERT_TRUE(journal.beginFollowUp("merchant-1", "draviton", SaleJournal::kRefund, "200", "ch_2"));
    ASSERT_TRUE(note(
        followUpStep(GatewayStep::Kind::Leaving, "draviton", "refund", "ch_2", {{"clientUuid", "U-2"}})));
    ASSERT_TRUE(journal.beginFollowUp("merchant-1", "draviton", SaleJournal::kVoid, "300", "ch_3"));
    ASSERT_TRUE(note(followUpStep(GatewayStep::Kind::Leaving, "draviton", "void", "ch_3", Value::object())));
    ASSERT_TRUE(journal.beginFollowUp("merchant-1", "draviton", SaleJournal::kCapture, "400", "ch_4"));
    ASSERT_TRUE(
        note(followUpStep(GatewayStep::Kind::Leaving, "draviton", "capture", "ch_4", Value::object())));
    ASSERT_TRUE(journal.beginFollowUp("merchant-1", "draviton", SaleJournal::kRefund, "500", "ch_5"));
    ASSERT_TRUE(
        note(followUpStep(GatewayStep::Kind::Leaving, "draviton", "refund", "ch_5", Value::object())));
    restart();

    struct Scripted : LeftGateway {
        std::vector<std::string> calls;
        void undo(const SaleJournal::Left&, const std::string& reference,
                  std::function<void(Undone, const std::string&)> done) override {
            calls.push_back("undo " + reference);
            done(Undone::Undone, "");
        }
        void lookUp(const SaleJournal::Left& left, std::function<void(const Found&)> done) override {
            calls.push_back("lookUp " + left.of());
            if (left.of() == "ch_2")
                return done(Found{Found::Kind::Applied, Value{{"Reference", "re_2"}}, "re_2", {}});
            if (left.of() == "ch_3") return done(Found{Found::Kind::NotApplied, {}, {}, {}});
            done(Found{Found::Kind::Unreachable, {}, {}, {}});
        }
    };
    auto hands = std::make_shared<Scripted>();
    auto app = std::make_shared<InDoubtApp>();
    journal.settleLeft("merchant-1", "draviton", hands, "Draviton", "Draviton", MainQueueDelegate(app));
    ASSERT_TRUE(pumpUntil([&] { return app->inDoubt.size() == 1 && maker.server.records().size() == 1; }));
    EXPECT_EQ(hands->calls,
              (std::vector<std::string>{"undo ch_1", "lookUp ch_2", "lookUp ch_3", "lookUp ch_4"}));
    EXPECT_EQ(app->inDoubt[0]["Transtype"], "Refund");
    EXPECT_EQ(app->inDoubt[0]["Reference"], "ch_5");
    EXPECT_EQ(app->inDoubt[0]["Amount"], "500");
    EXPECT_TRUE(log.contains("may have been applied")) << log.joined();
    EXPECT_EQ(maker.server.records()[0].data, (Value{{"Reference", "re_2"}}));
    const auto left = salesInFile();
    ASSERT_EQ(left.size(), 1u) << "the capture out of reach stays";
    EXPECT_EQ(left[0]["of"], "ch_4");

    // Under Pavora the maker's server answered that it carried the follow-up out: it holds it, and nothing
    // is looked up or told.
    ASSERT_TRUE(journal.beginFollowUp("merchant-1", "pavora", SaleJournal::kRefund, "600", "31"));
    ASSERT_TRUE(note(
        followUpStep(GatewayStep::Kind::Leaving, "pavora", "refund", "31", {{"idempotencyKey", "K-31"}})));
    ASSERT_TRUE(
        note(followUpStep(GatewayStep::Kind::Answered, "pavora", "refund", "31", {{"approved", true}})));
    restart();
    hands->calls.clear();
    journal.settleLeft("merchant-1", "pavora", hands, "Pavora", "pavora", MainQueueDelegate(app));
    EXPECT_TRUE(hands->calls.empty());
    EXPECT_EQ(salesInFile().size(), 1u) << "only the Draviton capture is left";
    EXPECT_EQ(app->inDoubt.size(), 1u);
}

// Entries an ended process left that the settling cannot read as it wrote them (a damaged file, a person's
// edit) never stop it: each whose steps or kind cannot be read is told once, with what can be read of it,
// and goes once told; one whose owner alone cannot be read is settled as its steps say; another merchant's
// or another gateway's is left alone.
TEST_F(SaleJournalTest, EntriesTheSettlingCannotReadAreToldOnceWithWhatCanBeRead) {
    const auto entry = [](const char* gateway, const char* transtype, const char* amount, Value steps) {
        return Value{{"kind", "sale"},     {"merchant", RecordOutbox::merchantOf("merchant-1")},
                     {"gateway", gateway}, {"transtype", transtype},
                     {"amount", amount},   {"begun", "2024-03-05 14:07:09"},
                     {"owner", 7},         {"steps", std::move(steps)}};
    };
    const Value left = Value::array({Value{{"step", "leaving"}}});
    struct Row {
        const char* what;
        Value entry;
        Value told;  // what the app is told of it, "Why" aside; null: nothing
    };
    std::vector<Row> rows;
    const auto add = [&](const char* what, Value e, Value told) { rows.push_back({what, e, told}); };
    Value e = entry("pavora", "sale", "101", left);
    e["owner"] = "a text";
    e["steps"].push_back(Value{{"step", "answered"}, {"refNum", "31"}, {"approved", true}});
    add("an owner that is a text, its steps read: voided", e, nullptr);
    // Owners that are no slot, though a cast would make them the running process's below (9).
    e = entry("pavora", "sale", "102", Value::array());
    e["owner"] = -4294967287;
    add("an owner below any slot, nothing left: forgotten", e, nullptr);
    e = entry("pavora", "sale", "113", Value::array());
    e["owner"] = 4294967305u;
    add("an owner beyond any slot, nothing left: forgotten", e, nullptr);
    add("steps that are no list", entry("pavora", "sale", "103", "leaving"),
        Value{{"Gateway", "Pavora"},
              {"Transtype", "Sale"},
              {"Amount", "103"},
              {"Date", "2024-03-05 14:07:09"}});
    e = entry("pavora", "refund", "104", left);
    e.erase("steps");
    e["of"] = "31";
    add("no steps", e,
        Value{{"Gateway", "Pavora"},
              {"Transtype", "Refund"},
              {"Amount", "104"},
              {"Date", "2024-03-05 14:07:09"},
              {"Reference", "31"}});
    e = entry("pavora", "refnd", "105", left);
    e.erase("begun");
    add("a kind no row knows, no date", e, Value{{"Gateway", "Pavora"}, {"Amount", "105"}});
    add("a gateway no driver knows", entry("elsewhere", "sale", "106", left),
        Value{{"Gateway", "elsewhere"},
              {"Transtype", "Sale"},
              {"Amount", "106"},
              {"Date", "2024-03-05 14:07:09"}});
    e = entry("pavora", "sale", "107", left);
    e["gateway"] = Value::array({"pavora"});
    add("a gateway that is no text", e,
        Value{{"Transtype", "Sale"}, {"Amount", "107"}, {"Date", "2024-03-05 14:07:09"}});
    e = entry("pavora", "sale", "", left);
    e["amount"] = 108;
    add("an amount that is a number", e,
        Value{{"Gateway", "Pavora"},
              {"Transtype", "Sale"},
              {"Amount", "108"},
              {"Date", "2024-03-05 14:07:09"}});
    e = entry("pavora", "sale", "109", left);
    e.erase("merchant");
    add("no merchant", e,
        Value{{"Gateway", "Pavora"},
              {"Transtype", "Sale"},
              {"Amount", "109"},
              {"Date", "2024-03-05 14:07:09"}});
    e = entry("pavora", "sale", "110", left);
    e["steps"].push_back(Value{{"step", "answered"}, {"refNum", 31}, {"approved", true}});
    add("a reference number that is a number", e,
        Value{{"Gateway", "Pavora"},
              {"Transtype", "Sale"},
              {"Amount", "110"},
              {"Date", "2024-03-05 14:07:09"}});
    e = entry("pavora", "void", "111", left);
    e["of"] = 31;
    add("the sale a void acts on is a number", e,
        Value{{"Gateway", "Pavora"},
              {"Transtype", "Void"},
              {"Amount", "111"},
              {"Date", "2024-03-05 14:07:09"}});
    e = entry("pavora", "sale", "112", Value::array({5}));
    add("a step that is a number", e,
        Value{{"Gateway", "Pavora"},
              {"Transtype", "Sale"},
              {"Amount", "112"},
              {"Date", "2024-03-05 14:07:09"}});
    // Left alone: another merchant's, another gateway's, a process that still runs.
    e = entry("pavora", "sale", "120", "leaving");
    e["merchant"] = RecordOutbox::merchantOf("merchant-2");
    add("another merchant's", e, nullptr);
    add("another gateway's", entry("draviton", "sale", "121", "leaving"), nullptr);

    const vplatform::DurableList list(RecordOutbox::file());
    std::map<std::string, std::string> ids;  // id -> row
    for (const auto& row : rows) ids[*list.append(row.entry)] = row.what;
    e = entry("pavora", "sale", "122", "leaving");
    e["owner"] = 9;
    const auto running = list.append(e);
    auto alive = vplatform::FileLock::tryTake(ownersFile(), 9);
    ASSERT_EQ(alive.outcome(), vplatform::FileLock::Outcome::Taken);

    struct Voiding : LeftGateway {
        std::vector<std::string> undone;
        void undo(const SaleJournal::Left&, const std::string& reference,
                  std::function<void(Undone, const std::string&)> done) override {
            undone.push_back(reference);
            done(Undone::Undone, "");
        }
        void lookUp(const SaleJournal::Left& left, std::function<void(const Found&)>) override {
            ADD_FAILURE() << "looked up: " << left.entry.dump();
        }
    };
    auto hands = std::make_shared<Voiding>();
    auto app = std::make_shared<InDoubtApp>();
    std::size_t toldRows = 0;
    for (const auto& row : rows) toldRows += row.told.is_null() ? 0 : 1;
    journal.settleLeft("merchant-1", "pavora", hands, "Pavora", "pavora", MainQueueDelegate(app));
    ASSERT_TRUE(pumpUntil([&] { return app->inDoubt.size() >= toldRows; }));
    EXPECT_EQ(hands->undone, std::vector<std::string>{"31"});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto heard = std::count_if(app->inDoubt.begin(), app->inDoubt.end(), [&](Value details) {
            details.erase("Why");
            return details == row.told;
        });
        EXPECT_EQ(heard, row.told.is_null() ? 0 : 1);
    }
    for (const auto& details : app->inDoubt)
        EXPECT_NE(details.value("Why", "").find("its entry cannot be read"), std::string::npos)
            << details.dump();
    EXPECT_TRUE(log.contains("may have been charged")) << log.joined();
    EXPECT_TRUE(log.contains("an operation an earlier run left in flight may have moved money"))
        << log.joined();

    // Told, they go: a later start offers nothing again, and what was left alone stays.
    restart();
    journal.settleLeft("merchant-1", "pavora", hands, "Pavora", "pavora", MainQueueDelegate(app));
    vplatform::MainQueue::shared()->runPending();
    EXPECT_EQ(app->inDoubt.size(), toldRows);
    std::vector<std::string> stayed;
    for (const auto& item : entries()) stayed.push_back(item.id == *running ? "running" : ids[item.id]);
    std::sort(stayed.begin(), stayed.end());
    EXPECT_EQ(stayed, (std::vector<std::string>{"another gateway's", "another merchant's", "running"}));
}

// An entry without an owner that can be read is claimed by one start at a time: while another holds the
// lock of no owner (it claims such an entry), this one leaves it.
TEST_F(SaleJournalTest, AnEntryWithoutAReadableOwnerIsClaimedByOneStartAtATime) {
    Value e{{"kind", "sale"},         {"merchant", RecordOutbox::merchantOf("merchant-1")},
            {"gateway", "pavora"},    {"transtype", "sale"},
            {"amount", "100"},        {"owner", "someone"},
            {"steps", Value::array()}};
    ASSERT_TRUE(vplatform::DurableList(RecordOutbox::file()).append(e));
    {
        auto claiming = vplatform::FileLock::tryTake(ownersFile(), 0);
        ASSERT_EQ(claiming.outcome(), vplatform::FileLock::Outcome::Taken);
        EXPECT_TRUE(journal.claimLeft("merchant-1", "pavora").empty());
    }
    const auto left = journal.claimLeft("merchant-1", "pavora");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].entry["owner"].is_number_unsigned()) << "this process's now";
    EXPECT_TRUE(journal.claimLeft("merchant-1", "pavora").empty());
}

// Follow-ups begun, noted and given up on two threads at once (a refund beside a void) each keep to
// their own entry: the journal's list of this process's open follow-ups is one for both.
TEST_F(SaleJournalTest, FollowUpsOfTwoThreadsAtOnceEachReachTheirOwnEntry) {
    constexpr int kEach = 25;
    struct Untouched : LeftGateway {
        void undo(const SaleJournal::Left&, const std::string&,
                  std::function<void(Undone, const std::string&)>) override {
            ADD_FAILURE() << "nothing is undone";
        }
        void lookUp(const SaleJournal::Left&, std::function<void(const Found&)>) override {
            ADD_FAILURE() << "nothing is looked up";
        }
    };
    const auto hands = std::make_shared<Untouched>();
    const auto run = [&](const char* gateway, const char* transtype, const char* operation,
                         std::vector<std::string>* kept) {
        for (int i = 0; i < kEach; ++i) {
            const std::string of = std::string(gateway) + "-" + std::to_string(i);
            const auto id = journal.beginFollowUp("merchant-1", gateway, transtype, "100", of);
            if (!id) {
                ADD_FAILURE() << "not marked: " << of;
                return;
            }
            vplatform::announceGatewayStep(
                followUpStep(GatewayStep::Kind::Leaving, gateway, operation, of.c_str(), {{"n", i}}));
            // Every other one is given up on, or settled at once (kept for a start); the rest stay open.
            if (i % 4 == 1) {
                journal.unsettled(*id);
            } else if (i % 4 == 3) {
                Settling keep;
                keep.action = Settle::Keep;
                journal.settleEntry(*id, keep, hands, gateway, gateway, MainQueueDelegate());
            } else {
                kept->push_back(*id);
            }
        }
    };
    std::vector<std::string> refunds, voids;
    std::thread other([&] { run("draviton", SaleJournal::kRefund, "refund", &refunds); });
    run("pavora", SaleJournal::kVoid, "void", &voids);
    other.join();
    ASSERT_EQ(refunds.size() + voids.size(), static_cast<std::size_t>(kEach + 1));
    for (const auto* ids : {&refunds, &voids}) {
        for (std::size_t k = 0; k < ids->size(); ++k) {
            const Value entry = entryOf((*ids)[k]);
            ASSERT_TRUE(entry.is_object()) << (*ids)[k];
            EXPECT_EQ(entry["steps"],
                      Value::array({Value{{"n", static_cast<int>(2 * k)}, {"step", "leaving"}}}))
                << entry.dump();
        }
    }
}

}  // namespace
}  // namespace vendamo
