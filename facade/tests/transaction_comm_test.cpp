#include "facade/transaction_comm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "facade/file_control.h"
#include "facade/global.h"
#include "facade/logfile_controller.h"
#include "facade/tests/test_support.h"
#include "platform/core/log.h"

namespace vendamo {
namespace {

using testing::MakerFixture;
using testing::pumpUntil;
using vplatform::Value;

class TransactionCommTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(maker.started);
        maker.server.allowToken("merchant-1");
        ASSERT_TRUE(comm);
    }
    void TearDown() override { Global::resetForTesting(); }

    bool logged(const std::string& text) {
        return pumpUntil([&] { return log.contains(text); });
    }

    vplatform::LogCapture log;
    MakerFixture maker;
    sim::HttpsServer& https = maker.server.https();
    std::shared_ptr<TransactionComm> comm = TransactionComm::initwith("merchant-1");
};

Value saleRecord(const std::string& reference) {
    return Value{{"AuthorizedAmount", "1250"},
                 {"Reference", reference},
                 {"Transtype", "SALE"},
                 {"cardinfo", R"({"First6":"411111","Last4":"1111","Name":"John Smith"})"},
                 {"status", "settled"},
                 {"result", "APPROVED"},
                 {"Note", "fish & chips + 5% tip"}};
}

TEST(TransactionCommCreation, EmptyTokenMakesNothing) { EXPECT_EQ(TransactionComm::initwith(""), nullptr); }

TEST_F(TransactionCommTest, StoreSendsAVerifiedFormBody) {
    const Value record = saleRecord("R-1");
    comm->uploadTransGateWay(record, "Draviton");
    ASSERT_TRUE(logged("store success?"));

    const auto seen = https.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v2/transactions/store");
    EXPECT_EQ(seen[0].header("X-Authorization"), "merchant-1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(seen[0].body.size()));

    const auto records = maker.server.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].gateway, "Draviton");
    EXPECT_EQ(records[0].data, record);  // values with spaces, "&", "+" and "%" arrive intact
    EXPECT_TRUE(log.contains("\"transactionid\":\"" + records[0].transactionId + "\""));
}

TEST_F(TransactionCommTest, UpdateLooksUpByReferenceThenPostsToTheId) {
    struct Case {
        std::string reference, lookupTarget;
    };
    const Case cases[] = {
        {"12345", "/v2/transactions/12345/"},
        {"AB/12", "/v2/transactions/AB%2F12/"},  // one path segment, not two
        {"x y?z", "/v2/transactions/x%20y%3Fz/"},
    };
    for (const auto& c : cases) {
        vplatform::LogCapture caseLog;
        auto logged = [&](const char* text) { return pumpUntil([&] { return caseLog.contains(text); }); };
        comm->uploadTransGateWay(saleRecord(c.reference), "VureDudu");
        ASSERT_TRUE(logged("store success?"));
        const auto stored = maker.server.records().back();
        https.clearRequests();

        Value voided = saleRecord(c.reference);
        voided["Voided"] = "Voided";
        voided["status"] = "voided";
        comm->startupdateTranscontentGatway(c.reference, voided, "VureDudu");
        ASSERT_TRUE(logged("update success?")) << c.reference;
        EXPECT_TRUE(caseLog.contains("getTransacti"));
        EXPECT_FALSE(caseLog.contains("merchant-1")) << "the token stays out of the log";

        const auto seen = https.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].target, c.lookupTarget);
        EXPECT_EQ(seen[1].method, "POST");
        EXPECT_EQ(seen[1].target, "/v2/transactions/update/" + stored.transactionId);
        EXPECT_EQ(seen[1].header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(seen[1].header("Content-Length"), std::to_string(seen[1].body.size()));
        const auto updated = maker.server.recordById(stored.transactionId);
        ASSERT_TRUE(updated);
        EXPECT_EQ(updated->updates, 1);
        EXPECT_EQ(updated->data, voided);
        https.clearRequests();
    }
}

TEST_F(TransactionCommTest, NoTransactionIdSendsNoUpdate) {
    https.pushReply("GET", "/v2/transactions/R-9/", sim::Reply::json(200, R"({"data":{"details":{}}})"));
    comm->startupdateTranscontentGatway("R-9", saleRecord("R-9"), "VureDudu");
    ASSERT_TRUE(logged("update not sent"));
    for (const auto& r : https.requests()) EXPECT_EQ(r.method, "GET") << r.target;
    EXPECT_TRUE(maker.server.records().empty());
}

TEST_F(TransactionCommTest, AnUpdateWithoutATransactionIdIsNotSent) {
    comm->updateTransTransactionidGateWay(saleRecord("R-8"), "", "VureDudu");
    EXPECT_FALSE(log.contains("return:")) << "nothing signed, nothing sent";
    comm->updateTransTransactionidGateWay(saleRecord("R-8"), "5", "VureDudu");
    EXPECT_TRUE(log.contains("return:"));
    ASSERT_TRUE(logged("update success?"));
    const auto seen = https.requests();
    ASSERT_EQ(seen.size(), 1u) << "only the update that names its transaction";
    EXPECT_EQ(seen[0].target, "/v2/transactions/update/5");
}

// The record and gateway of the last update are read on another thread while updates start: each read
// is a whole record that was set. The reader takes no lock but the comm's, so ThreadSanitizer sees a
// read left unguarded.
TEST_F(TransactionCommTest, TheLastRecordIsReadWholeWhileUpdatesStart) {
    const Value first = saleRecord("R-20");
    const Value second = saleRecord("R-21");
    std::atomic<int> wrong{0};
    std::thread records([&] {
        for (int i = 0; i < 200; ++i) {
            const Value record = comm->mdicttrans();
            if (!record.is_null() && record != first && record != second) ++wrong;
        }
    });
    std::thread gateways([&] {
        for (int i = 0; i < 200; ++i) {
            const std::string gateway = comm->mgateway();
            if (!gateway.empty() && gateway != "Draviton" && gateway != "VureDudu") ++wrong;
        }
    });
    for (int i = 0; i < 4; ++i) {
        comm->startupdateTranscontentGatway(i % 2 ? "R-20" : "R-21", i % 2 ? first : second,
                                            i % 2 ? "Draviton" : "VureDudu");
    }
    records.join();
    gateways.join();
    EXPECT_EQ(wrong.load(), 0);
    // Neither reference is stored: the first lookup of each ends without an update, and the updates
    // behind it wait their turn.
    ASSERT_TRUE(pumpUntil([&] {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                   return l.find("update not sent") != std::string::npos;
               }) == 2;
    }));
    for (const auto& r : https.requests()) EXPECT_EQ(r.method, "GET") << r.target;
}

TEST_F(TransactionCommTest, OverlappingCallsKeepTheirOwnReplies) {
    comm->uploadTransGateWay(saleRecord("R-2"), "Draviton");
    ASSERT_TRUE(logged("store success?"));
    const std::string id = maker.server.records().back().transactionId;

    // The lookup is held back so that a store starts and finishes while it is pending.
    https.pushReply("GET", "/v2/transactions/R-2/",
                    sim::Reply{200,
                               {{"Content-Type", "application/json"}},
                               R"({"data":{"details":{"transactionid":")" + id + R"("}}})",
                               std::chrono::milliseconds(300)});
    Value updated = saleRecord("R-2");
    updated["status"] = "voided";
    comm->startupdateTranscontentGatway("R-2", updated, "Draviton");
    comm->uploadTransGateWay(saleRecord("R-3"), "Draviton");

    ASSERT_TRUE(logged("update success?"));
    EXPECT_EQ(maker.server.recordById(id)->data, updated);
    EXPECT_EQ(maker.server.records().size(), 2u);
}

// The store and the update carry the record in their signed bodies ("return:" line), and the lookup
// reply carries it back; what a driver may put in a record stays out of every line, on the console and
// in the file log (which takes the facade's lines in its place).
TEST_F(TransactionCommTest, CardDataInTheRecordStaysOutOfTheLog) {
    for (const bool fileLog : {false, true}) {
        SCOPED_TRACE(fileLog ? "file" : "console");
        Global::resetForTesting();
        Global::sharedGlobal().setLogMode(true);
        Global::sharedGlobal().setFilelog(fileLog);
        const std::string reference = fileLog ? "R-6" : "R-7";
        const auto lines = [&] {
            if (!fileLog) return log.joined();
            return FileControl().readFileAtFile("logs", LogfileController::currentFileName()).value_or("");
        };
        const auto written = [&](const std::string& text) {
            return pumpUntil([&] { return lines().find(text) != std::string::npos; });
        };
        Value record = saleRecord(reference);
        record["CardNumber"] = "4111111111111111";
        record["Track2"] = ";4111111111111111=25121019998887776?";
        record["cvv"] = "CVV-731";
        record["Passkey"] = "PASSKEY-SECRET";
        record["apiKey"] = "API-KEY-SECRET";
        record["Note"] = "card 5500 0000 0000 0004 keyed";
        const std::size_t before = log.lines().size();
        comm->uploadTransGateWay(record, "VureDudu");
        ASSERT_TRUE(written("store success?"));
        Value voided = record;
        voided["status"] = "voided";
        comm->startupdateTranscontentGatway(reference, voided, "VureDudu");
        ASSERT_TRUE(written("update success?"));

        const std::string text = lines();
        EXPECT_NE(text.find("return:"), std::string::npos);
        EXPECT_NE(text.find("\"transactionid\""), std::string::npos) << "the lookup reply is logged";
        for (const char* secret : {"4111111111111111", "9998887776", "CVV-731", "PASSKEY-SECRET",
                                   "API-KEY-SECRET", "5500 0000 0000 0004", "5500+0000+0000+0004"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        }
        if (fileLog) {
            // Only the file's own reports (debug lines) stay on the console.
            const std::string ownReports[] = {"vendamo: Directory Created success",
                                              "vendamo: " + LogfileController::currentFileName()};
            const auto console = log.lines();
            for (auto line = console.begin() + static_cast<std::ptrdiff_t>(before); line != console.end();
                 ++line) {
                if (std::find(std::begin(ownReports), std::end(ownReports), *line) != std::end(ownReports))
                    continue;
                EXPECT_NE(line->rfind("vendamo:", 0), 0u) << "the file takes the facade's lines: " << *line;
            }
        }
        // The record is kept, and so sent, with its card data and secrets masked; the rest as it was.
        Value sent = maker.server.records().back().data;
        for (const char* masked : {"CardNumber", "Track2", "cvv", "Passkey", "apiKey"}) {
            SCOPED_TRACE(masked);
            EXPECT_EQ(sent[masked], "****");
            sent[masked] = voided[masked];
        }
        EXPECT_EQ(sent["Note"].get<std::string>().find("5500 0000 0000 0004"), std::string::npos);
        sent["Note"] = voided["Note"];
        EXPECT_EQ(sent, voided);
    }
}

// The store and update replies are the server's text, logged whole: what a server echoes back of a
// record stays out of the log however its JSON writes it, with escapes in names and digits included.
TEST_F(TransactionCommTest, CardDataInTheStoreAndUpdateRepliesStaysOutOfTheLog) {
    const std::string echoed =
        R"({"status":"success","data":{"transactionid":"77","record":{)"
        R"("Reference":"R-7",)"
        R"("CardNumber":"\u0034\u0031\u0031\u0031\u0031\u0031\u0031\u0031\u0031\u0031\u0031\u0031\u0031\u0031\u0031\u0031",)"
        R"("Track2":";4111111111111111=25121019998887776?",)"
        R"("P\u0061sskey":"PASSKEY-SECRET",)"
        R"("\u0063vv":"CVV-731",)"
        R"("cardinfo":"{\"First6\":\"411111\",\"Last4\":\"1111\",\"apiKey\":\"API-KEY-SECRET\"}"}}})";
    https.pushReply("POST", "/v2/transactions/store", sim::Reply::json(200, echoed));
    https.pushReply("GET", "/v2/transactions/R-7/",
                    sim::Reply::json(200, R"({"data":{"details":{"transactionid":"77"}}})"));
    https.pushReply("POST", "/v2/transactions/update/77", sim::Reply::json(200, echoed));
    comm->uploadTransGateWay(saleRecord("R-7"), "VureDudu");
    ASSERT_TRUE(logged("store success?"));
    comm->startupdateTranscontentGatway("R-7", saleRecord("R-7"), "VureDudu");
    ASSERT_TRUE(logged("update success?"));

    for (const char* line : {"store success?", "update success?"}) {
        SCOPED_TRACE(line);
        std::vector<std::string> shown;
        for (const auto& l : log.lines())
            if (l.find(line) != std::string::npos) shown.push_back(l);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].find("\"transactionid\":\"77\""), std::string::npos) << shown[0];
        EXPECT_NE(shown[0].find("R-7"), std::string::npos) << "what is not secret is shown: " << shown[0];
        for (const char* secret : {"4111111111111111", "\\u0034\\u0031\\u0031\\u0031", "9998887776",
                                   "PASSKEY-SECRET", "CVV-731", "API-KEY-SECRET"}) {
            EXPECT_EQ(shown[0].find(secret), std::string::npos) << secret << " in " << shown[0];
        }
    }
}

TEST_F(TransactionCommTest, UnsignableRecordIsNotSent) {
    vplatform::ScopedTestPaths noKey;  // a bundle without the public key
    comm->uploadTransGateWay(saleRecord("R-4"), "Draviton");
    comm->uploadTransGateWay(Value{{"image", vplatform::dataValue({1})}}, "Draviton");
    EXPECT_TRUE(log.contains("could not be signed"));
    EXPECT_TRUE(log.contains("has no JSON text"));
    EXPECT_EQ(https.requestCount(), 0u);
}

// What the server says to bodies it must not keep; proves the round trips above were verified.
TEST_F(TransactionCommTest, EmulatorRefusesTamperedAndUnknownSenders) {
    struct Reply : HTTPSDelgate {
        void HttpOpteraionCompleteWithError(const std::optional<std::string>& b,
                                            const std::optional<vplatform::Error>&) override {
            body = b.value_or("(null)");
        }
        std::string body;
    };
    const std::string json = *Global::genJSONFrom(saleRecord("R-5"));
    const std::string good = *HTTPSControl::genRSASignrequestForGateWay(json, "Draviton");
    std::string tampered = good;
    tampered.replace(tampered.find("1250"), 4, "9250");

    struct Case {
        std::string token, body, expected;
    };
    const Case cases[] = {
        {"merchant-1", tampered, "signature mismatch"},
        {"merchant-1", "data=" + HTTPSControl::encodeFormValue(json) + "&gateway=Draviton", "required"},
        {"someone-else", good, "unknown merchant token"},
        {"merchant-1", good, "transactionid"},
    };
    for (const auto& c : cases) {
        auto reply = std::make_shared<Reply>();
        HTTPSControl::initwithToServerAtAuthorizeAndDelegate("", "", c.token, reply)->postrequest(c.body);
        ASSERT_TRUE(pumpUntil([&] { return !reply->body.empty(); }));
        EXPECT_NE(reply->body.find(c.expected), std::string::npos) << reply->body;
    }
    EXPECT_EQ(maker.server.records().size(), 1u);
}

TEST(TransactionIdTest, IdComesFromDataDetails) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {R"({"data":{"details":{"transactionid":"77"}}})", "77"},
        {R"({"data":{"details":{"transactionid":77}}})", "77"},
        {R"({"data":{"details":{"transactionid":""}}})", std::nullopt},
        {R"({"data":{"details":{"transactionid":null}}})", std::nullopt},
        {R"({"data":{"details":[]}})", std::nullopt},
        {R"({"data":"x"})", std::nullopt},
        {R"([1])", std::nullopt},
        {"not json", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [reply, expected] : cases) {
        EXPECT_EQ(TransactionComm::transactionIdFrom(reply), expected) << reply.value_or("(null)");
    }
}

}  // namespace
}  // namespace vendamo
