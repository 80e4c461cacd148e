#include "facade/record_outbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "facade/global.h"
#include "facade/https_control.h"
#include "facade/log_masking.h"
#include "facade/sale_journal.h"
#include "facade/tests/test_support.h"
#include "facade/transaction_comm.h"
#include "platform/core/log.h"

namespace vendamo {
namespace {

using namespace std::chrono_literals;
using testing::MakerFixture;
using testing::pumpUntil;
using vplatform::Value;

class RecordOutboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(maker.started);
        maker.server.allowToken("merchant-1");
        maker.server.allowToken("merchant-2");
    }
    void TearDown() override { Global::resetForTesting(); }

    Value sale(const std::string& reference) const {
        return Value{{"AuthorizedAmount", "1250"}, {"Reference", reference},
                     {"Transtype", "SALE"},        {"cardinfo", R"({"First6":"411111","Last4":"1111"})"},
                     {"status", "settled"},        {"result", "APPROVED"}};
    }
    static Value voided(Value record) {
        record["Voided"] = "Voided";
        record["status"] = "voided";
        return record;
    }
    std::size_t lines(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& line : log.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::vector<std::string> routes() const {
        std::vector<std::string> out;
        for (const auto& r : https.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
    std::size_t recordsWith(const std::string& reference) const {
        std::size_t n = 0;
        for (const auto& r : maker.server.records()) n += r.data.value("Reference", "") == reference ? 1 : 0;
        return n;
    }
    static std::string fileText() {
        std::ifstream in(RecordOutbox::file(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // What a new start of the app does: the outbox of this process is gone, the file stays.
    static void restart(const std::string& token) {
        RecordOutbox::resetForTesting();
        RecordOutbox::shared().resume(token);
    }

    vplatform::LogCapture log;
    MakerFixture maker;
    sim::HttpsServer& https = maker.server.https();
    std::shared_ptr<TransactionComm> comm = TransactionComm::initwith("merchant-1");
};

// The void's update waits for the store of its own record, however slow the server is with it.
TEST_F(RecordOutboxTest, AVoidRightAfterItsSaleWithTheStoreHeldBackEndsVoided) {
    maker.server.setStoreDelay(300ms);
    comm->uploadTransGateWay(sale("R-7"), "VureDudu");
    comm->startupdateTranscontentGatway("R-7", voided(sale("R-7")), "VureDudu");
    ASSERT_TRUE(pumpUntil([&] { return lines("update success?") > 0; }, 10s)) << log.joined();

    const auto records = maker.server.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].data, voided(sale("R-7")));
    EXPECT_EQ(records[0].updates, 1);
    EXPECT_EQ(routes(),
              (std::vector<std::string>{"POST /v2/transactions/store", "GET /v2/transactions/R-7/",
                                        "POST /v2/transactions/update/" + records[0].transactionId}));
    EXPECT_EQ(RecordOutbox::shared().pendingCount(), 0u);
}

TEST_F(RecordOutboxTest, AStoreTheServerCouldNotTakeIsSentAgainOnTheNextStart) {
    https.pushReply("POST", "/v2/transactions/store", sim::Reply::text(503, "busy"));
    comm->uploadTransGateWay(sale("R-8"), "Draviton");
    ASSERT_TRUE(pumpUntil([&] { return lines("store success?") > 0; }));
    EXPECT_TRUE(maker.server.records().empty());
    EXPECT_EQ(RecordOutbox::shared().pendingCount(), 1u);
    EXPECT_EQ(fileText().find("merchant-1"), std::string::npos) << "the token is not kept";

    restart("merchant-1");
    ASSERT_TRUE(pumpUntil([&] { return RecordOutbox::shared().pendingCount() == 0; }));
    ASSERT_EQ(recordsWith("R-8"), 1u);
    EXPECT_EQ(maker.server.records()[0].data, sale("R-8"));
    // It had left once, so the server was asked first whether it has it.
    EXPECT_EQ(routes(), (std::vector<std::string>{"POST /v2/transactions/store", "GET /v2/transactions/R-8/",
                                                  "POST /v2/transactions/store"}));
}

// A store that left may have reached the server before its answer was lost: the next try asks the server
// first and stores nothing twice, whether it comes in the same process (a retry after a pause) or at a
// new start.
TEST_F(RecordOutboxTest, AStoreThatLeftIsLookedUpFirstAndNotStoredAgain) {
    struct Case {
        const char* name;
        const char* reference;
        bool newStart;
    };
    for (const Case& c : {Case{"the same process", "R-16", false}, Case{"a new start", "R-9", true}}) {
        SCOPED_TRACE(c.name);
        const std::size_t answersBefore = lines("store success?");
        https.pushReply("POST", "/v2/transactions/store", sim::Reply::text(503, "busy"));
        comm->uploadTransGateWay(sale(c.reference), "Draviton");
        ASSERT_TRUE(pumpUntil([&] { return lines("store success?") > answersBefore; }));
        ASSERT_EQ(RecordOutbox::shared().pendingCount(), 1u);
        // The same signed record, landed as though that first request had been the one kept.
        struct Done : HTTPSDelgate {
            void HttpOpteraionCompleteWithError(const std::optional<std::string>&,
                                                const std::optional<vplatform::Error>&) override {
                answered = true;
            }
            bool answered = false;
        };
        auto landed = std::make_shared<Done>();
        const auto body =
            HTTPSControl::genRSASignrequestForGateWay(*Global::genJSONFrom(sale(c.reference)), "Draviton");
        HTTPSControl::initwithToServerAtAuthorizeAndDelegate("", "", "merchant-1", landed)
            ->postrequest(*body);
        ASSERT_TRUE(pumpUntil([&] { return landed->answered; }));
        https.clearRequests();

        if (c.newStart) {
            restart("merchant-1");
        } else {
            // The retry, its pause forgotten, as a resume does.
            RecordOutbox::shared().resume("merchant-1");
        }
        ASSERT_TRUE(pumpUntil([&] { return RecordOutbox::shared().pendingCount() == 0; }));
        EXPECT_EQ(recordsWith(c.reference), 1u);
        EXPECT_EQ(routes(),
                  std::vector<std::string>{"GET /v2/transactions/" + std::string(c.reference) + "/"});
        EXPECT_TRUE(log.contains("is on the maker's server already"));
    }
}

// A store is kept already marked as sent when this process is the one to send it, so that it leaves
// without a second write. A crash before it left leaves that mark behind: the next start asks the
// server first, finds nothing and stores it once.
TEST_F(RecordOutboxTest, AStoreKeptJustBeforeACrashIsStoredOnceOnTheNextStart) {
    comm->uploadTransGateWay(sale("R-15"), "Draviton");
    // Cut before the main queue ran the pass that sends it.
    EXPECT_NE(fileText().find(R"("sent":true)"), std::string::npos) << fileText();
    EXPECT_EQ(https.requestCount(), 0u);

    restart("merchant-1");
    ASSERT_TRUE(pumpUntil([&] { return RecordOutbox::shared().pendingCount() == 0; }));
    EXPECT_EQ(recordsWith("R-15"), 1u);
    EXPECT_EQ(maker.server.records()[0].data, sale("R-15"));
    EXPECT_EQ(routes(),
              (std::vector<std::string>{"GET /v2/transactions/R-15/", "POST /v2/transactions/store"}));
}

// A kept record whose marks are of another kind (a damaged file) stops no pass: it is taken as sent
// already, looked up first, and stored once.
TEST_F(RecordOutboxTest, AKeptRecordWhoseMarksAreOfAnotherKindIsStillStoredOnce) {
    ASSERT_TRUE(RecordOutbox::list().append(Value{{"kind", "store"},
                                                  {"merchant", RecordOutbox::merchantOf("merchant-1")},
                                                  {"gateway", "Draviton"},
                                                  {"reference", "R-31"},
                                                  {"record", sale("R-31")},
                                                  {"sent", "yes"},
                                                  {"misses", "two"}}));
    restart("merchant-1");
    ASSERT_TRUE(pumpUntil([&] { return RecordOutbox::shared().pendingCount() == 0; })) << log.joined();
    EXPECT_EQ(recordsWith("R-31"), 1u);
    EXPECT_EQ(routes(),
              (std::vector<std::string>{"GET /v2/transactions/R-31/", "POST /v2/transactions/store"}));
}

TEST_F(RecordOutboxTest, ARefusedRecordIsLoggedAndNotSentAgain) {
    https.pushReply("POST", "/v2/transactions/store",
                    sim::Reply::json(400, R"({"status":"error","message":"bad record"})"));
    comm->uploadTransGateWay(sale("R-10"), "Draviton");
    ASSERT_TRUE(pumpUntil([&] { return RecordOutbox::shared().pendingCount() == 0; }));
    EXPECT_TRUE(log.contains("refused the record of \"R-10\" (HTTP 400)")) << log.joined();
    restart("merchant-1");
    vplatform::MainQueue::shared()->runPending();
    EXPECT_EQ(https.requestCount(), 1u);
}

TEST_F(RecordOutboxTest, AnUpdateOfARecordTheServerNeverHasIsDroppedAfterItsLastTry) {
    comm->startupdateTranscontentGatway("R-404", voided(sale("R-404")), "VureDudu");
    for (long tries = 1; tries <= RecordOutbox::kLookupMisses; ++tries) {
        SCOPED_TRACE(tries);
        ASSERT_TRUE(pumpUntil([&] { return lines("update not sent") == static_cast<std::size_t>(tries); }));
        if (tries < RecordOutbox::kLookupMisses) {
            EXPECT_EQ(RecordOutbox::shared().pendingCount(), 1u);
            restart("merchant-1");
        }
    }
    ASSERT_TRUE(pumpUntil([&] { return RecordOutbox::shared().pendingCount() == 0; }));
    EXPECT_TRUE(log.contains("has no record of \"R-404\" to update"));
    for (const auto& r : https.requests()) EXPECT_EQ(r.method, "GET") << r.target;
}

// A record is sent only under the token it was kept with, once that token is known again.
TEST_F(RecordOutboxTest, RecordsWaitForTheirOwnMerchant) {
    https.pushReply("POST", "/v2/transactions/store", sim::Reply::text(503, "busy"));
    TransactionComm::initwith("merchant-2")->uploadTransGateWay(sale("R-11"), "Draviton");
    ASSERT_TRUE(pumpUntil([&] { return lines("store success?") > 0; }));
    https.clearRequests();

    restart("merchant-1");
    comm->uploadTransGateWay(sale("R-12"), "Draviton");
    // The other merchant's record waits.
    ASSERT_TRUE(
        pumpUntil([&] { return recordsWith("R-12") == 1 && RecordOutbox::shared().pendingCount() == 1; }));
    EXPECT_EQ(recordsWith("R-11"), 0u);

    RecordOutbox::shared().resume("merchant-2");
    ASSERT_TRUE(pumpUntil([&] { return RecordOutbox::shared().pendingCount() == 0; }));
    const auto records = maker.server.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].token, "merchant-2");
    EXPECT_EQ(records[1].data, sale("R-11"));
}

// Card data is masked by the fields that can hold it, and the record is kept as it is sent.
TEST_F(RecordOutboxTest, ARecordCarryingCardDataIsKeptAndSentWithTheCardDataMasked) {
    Value record = sale("R-13");
    record["CardNumber"] = "4111111111111111";
    record["cardinfo"] = R"({"First6":"4111111111111111","Last4":"4111111111111111","Type":"VISA"})";
    comm->uploadTransGateWay(record, "Draviton");
    EXPECT_EQ(fileText().find("4111111111111111"), std::string::npos) << fileText();
    ASSERT_TRUE(pumpUntil([&] { return recordsWith("R-13") == 1; }));
    const Value sent = maker.server.records()[0].data;
    EXPECT_EQ(sent["CardNumber"], "****");
    EXPECT_EQ(Value::parse(sent["cardinfo"].get<std::string>()),
              (Value{{"First6", "411111"}, {"Last4", "1111"}, {"Type", "VISA"}}));
}

// References, codes and amounts are the record's own: digits in them that read as a card number are no
// reason to keep the record from the disk, and they reach the server as they are.
TEST_F(RecordOutboxTest, ARecordWhoseReferenceReadsAsACardNumberIsKeptAsItIs) {
    const std::vector<std::string> references{"00000002-0000-4000-8000-000000000008", "4111111111111111",
                                              "R 5500 0000 0000 0004"};
    for (const auto& reference : references) {
        SCOPED_TRACE(reference);
        const Value record = sale(reference);
        // The log's own mask takes them for card numbers: the reason the outbox once refused them.
        ASSERT_NE(LogMasking::maskLine(record.dump()), record.dump());
        EXPECT_EQ(RecordOutbox::keptForm(record), record);
        // Kept before it leaves: a start cut before the send still stores it.
        comm->uploadTransGateWay(record, "VureDudu");
        EXPECT_NE(fileText().find(reference), std::string::npos);
        restart("merchant-1");
        ASSERT_TRUE(pumpUntil([&] { return RecordOutbox::shared().pendingCount() == 0; }));
        ASSERT_EQ(recordsWith(reference), 1u);
    }
    for (const auto& r : maker.server.records()) EXPECT_EQ(r.data, sale(r.data.value("Reference", "")));
}

TEST(RecordOutboxKeptForm, MasksWhatTheFieldsThatCanHoldCardDataHoldAndNothingElse) {
    struct Row {
        const char* name;
        Value record;
        Value kept;
    };
    const std::vector<Row> rows{
        {"summary as text",
         Value{{"cardinfo", R"({"First6":"4111111111111111","Last4":"4111111111111111","Name":"A B"})"}},
         Value{{"cardinfo", R"({"First6":"411111","Last4":"1111","Name":"A B"})"}}},
        {"summary as an object, the app's key",
         Value{{"Cardinfo", Value{{"First6", "5500000000000004"}, {"Last4", "0004"}}}},
         Value{{"Cardinfo", Value{{"First6", "550000"}, {"Last4", "0004"}}}}},
        {"short parts stay", Value{{"cardinfo", R"({"First6":"41","Last4":"1"})"}},
         Value{{"cardinfo", R"({"First6":"41","Last4":"1"})"}}},
        {"secret-named fields, at any depth",
         Value{{"track2", ";4111111111111111=2512?"}, {"x", {{"pin", "1234"}}}},
         Value{{"track2", "****"}, {"x", {{"pin", "****"}}}}},
        {"a summary that is not JSON stays", Value{{"cardinfo", "not json"}},
         Value{{"cardinfo", "not json"}}},
        {"a card number in a free text", Value{{"Note", "paid with 4111 1111 1111 1111"}},
         Value{{"Note", "paid with 411111******1111"}}},
        {"references and amounts stay",
         Value{{"Reference", "4111111111111111"},
               {"AuthCode", "5500000000000004"},
               {"AuthorizedAmount", "1250"}},
         Value{{"Reference", "4111111111111111"},
               {"AuthCode", "5500000000000004"},
               {"AuthorizedAmount", "1250"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Value kept = RecordOutbox::keptForm(row.record);
        for (const char* key : {"cardinfo"}) {
            if (kept.contains(key) && kept[key].is_string() && row.kept[key].is_string() &&
                Value::accept(kept[key].get<std::string>())) {
                kept[key] = Value::parse(kept[key].get<std::string>());
            }
        }
        Value expected = row.kept;
        if (expected.contains("cardinfo") && Value::accept(expected["cardinfo"].get<std::string>()))
            expected["cardinfo"] = Value::parse(expected["cardinfo"].get<std::string>());
        EXPECT_EQ(kept, expected);
    }
}

// Another process on the same app folder is sending: this one leaves the records to it.
TEST_F(RecordOutboxTest, OneProcessSendsFromTheFileAtATime) {
    auto other = vplatform::DurableList(RecordOutbox::file()).claimSending();
    ASSERT_TRUE(other);
    comm->uploadTransGateWay(sale("R-14"), "Draviton");
    ASSERT_TRUE(pumpUntil([&] { return log.contains("another process sends"); }));
    EXPECT_EQ(https.requestCount(), 0u);
    EXPECT_EQ(RecordOutbox::shared().pendingCount(), 1u);

    other.reset();
    RecordOutbox::shared().resume("merchant-1");
    ASSERT_TRUE(pumpUntil([&] { return RecordOutbox::shared().pendingCount() == 0; }));
    EXPECT_EQ(recordsWith("R-14"), 1u);
    // Kept unmarked while another process held the sending: it had never left, so no lookup first.
    EXPECT_EQ(routes(), std::vector<std::string>{"POST /v2/transactions/store"});
}

// ---- Whose turn it is to send -----------------------------------------------------------------------------

// Two processes on one file, one of them with a sale in flight and no record: the mark is no record, so
// that process neither keeps the sending from the other nor waits for it (the test's claim stands for the
// other process, as in OneProcessSendsFromTheFileAtATime). Once it keeps a record, it sends.
TEST_F(RecordOutboxTest, OnlyRecordsNotSaleMarksDecideWhoseTurnItIsToSend) {
    SaleJournal::resetForTesting();
    ASSERT_TRUE(SaleJournal::shared().begin("merchant-1", "draviton", SaleJournal::kSale, "1250"));
    RecordOutbox::shared().resume("merchant-1");
    vplatform::MainQueue::shared()->runPending();
    auto other = vplatform::DurableList(RecordOutbox::file()).claimSending();
    EXPECT_TRUE(other) << "a pass over a mark alone keeps no claim on the sending";

    RecordOutbox::shared().resume("merchant-1");
    vplatform::MainQueue::shared()->runPending();
    EXPECT_FALSE(log.contains("another process sends")) << "nothing of its own waits for the other's turn";
    EXPECT_EQ(https.requestCount(), 0u);
    other.reset();

    comm->uploadTransGateWay(sale("R-15"), "Draviton");
    ASSERT_TRUE(pumpUntil([&] { return RecordOutbox::shared().pendingCount() == 0; }));
    EXPECT_EQ(recordsWith("R-15"), 1u);
    EXPECT_EQ(routes(), std::vector<std::string>{"POST /v2/transactions/store"});
    std::size_t marks = 0;
    for (const auto& item : RecordOutbox::list().items()) marks += item.entry.value("kind", "") == "sale";
    EXPECT_EQ(marks, 1u) << "the sale's mark stays in flight: it is no record to send";
    SaleJournal::resetForTesting();
}

// ---- An update reaches the maker's server once ----------------------------------------------------

// An update whose answer was lost (a kill between its landing and its entry's removal) is looked up again
// at the next start: the record the server holds has its every field, so it is not sent again. One the
// server does not hold yet is sent, once.
TEST_F(RecordOutboxTest, AnUpdateThatLandedBeforeItsAnswerWasLostIsNotSentAgain) {
    comm->uploadTransGateWay(sale("R-21"), "Draviton");
    comm->startupdateTranscontentGatway("R-21", voided(sale("R-21")), "Draviton");
    ASSERT_TRUE(pumpUntil([&] {
        return RecordOutbox::shared().pendingCount() == 0 && !maker.server.records().empty() &&
               maker.server.records()[0].updates == 1;
    }));
    // The same update, kept as a kill before its entry went leaves it.
    const Value left{{"kind", "update"},
                     {"merchant", RecordOutbox::merchantOf("merchant-1")},
                     {"gateway", "Draviton"},
                     {"reference", "R-21"},
                     {"record", voided(sale("R-21"))},
                     {"sent", true},
                     {"misses", 0}};
    ASSERT_TRUE(RecordOutbox::list().append(left));
    https.clearRequests();
    restart("merchant-1");
    ASSERT_TRUE(pumpUntil([&] { return RecordOutbox::shared().pendingCount() == 0; }));
    EXPECT_EQ(maker.server.records()[0].updates, 1) << "not applied twice";
    EXPECT_EQ(routes(), std::vector<std::string>{"GET /v2/transactions/R-21/"});
    EXPECT_TRUE(log.contains("the update of \"R-21\" is on the maker's server already")) << log.joined();

    // An update that changes what the server holds goes.
    Value captured = voided(sale("R-21"));
    captured["Transtype"] = "Capture";
    comm->startupdateTranscontentGatway("R-21", captured, "Draviton");
    ASSERT_TRUE(pumpUntil([&] { return maker.server.records()[0].updates == 2; }));
    EXPECT_EQ(maker.server.records()[0].data, captured);
}

// A start removes the temporary files that writes of the file cut short left beside it (they hold what
// the file held: a card summary's first six and last four digits).
TEST_F(RecordOutboxTest, AStartRemovesTheTemporaryFilesOfCutWrites) {
    comm->uploadTransGateWay(sale("R-22"), "Draviton");
    ASSERT_TRUE(pumpUntil([&] { return RecordOutbox::shared().pendingCount() == 0; }));
    std::filesystem::path cut =
        RecordOutbox::file().parent_path() / ".maker-record-outbox.json.0123456789abcdef.tmp";
    std::ofstream(cut) << fileText();
    ASSERT_TRUE(std::filesystem::exists(cut));
    restart("merchant-1");
    EXPECT_FALSE(std::filesystem::exists(cut));
    EXPECT_TRUE(log.contains("1 temporary file(s) of cut writes removed")) << log.joined();
}

}  // namespace
}  // namespace vendamo
