#include "facade/sale_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "facade/global.h"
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
struct InDoubtApp : VendamoDelegate {
    std::vector<Value> inDoubt;
    void initialisCompletedWithError(bool, const std::optional<vplatform::Error>&) override {}
    void deviceconnectionComplete(const std::optional<vplatform::Error>&) override {}
    void transactionSaleCompleted(const Value&) override {}
    void transAuthorizationCompleted(const Value&) override {}
    void transactionReturnCompleted(const Value&) override {}
    void transactionCaptureCompleted(const Value&) override {}
    void transactionVoidCompleted(const Value&) override {}
    void voiceReferralWithphone(bool, const std::string&) override {}
    void transactionMessageUpdate(const std::string&) override {}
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

// An entry is settled only by the process that finds its owner gone, and by one such process only.
TEST_F(SaleJournalTest, OnlyTheSalesOfEndedProcessesAreClaimedAndEachOnce) {
    ASSERT_TRUE(journal.begin("merchant-1", "draviton", SaleJournal::kSale, "700"));
    ASSERT_TRUE(step(GatewayStep::Kind::Leaving, "draviton", Value{{"clientUuid", "U-1"}}));
    const auto owner = salesInFile()[0]["owner"].get<std::uint32_t>();
    // Its process still runs (stood for by a lock on its slot, which it would hold as it lives).
    restart();
    auto alive = vplatform::FileLock::tryTake(ownersFile(), owner);
    ASSERT_EQ(alive.outcome(), vplatform::FileLock::Outcome::Taken);
    EXPECT_TRUE(journal.claimLeft("merchant-1", "draviton").empty());
    alive.release();

    EXPECT_TRUE(journal.claimLeft("merchant-2", "draviton").empty()) << "another merchant's";
    EXPECT_TRUE(journal.claimLeft("merchant-1", "pavora").empty()) << "another gateway's";
    const auto left = journal.claimLeft("merchant-1", "draviton");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].steps("leaving").size(), 1u);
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

}  // namespace
}  // namespace vendamo
