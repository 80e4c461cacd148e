// Whole sales and voids from the facade through the VureDudu driver, the real library and its Orvik
// driver to the emulated pad, the VureDudu gateway emulator and the maker's server.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "facade/file_control.h"
#include "facade/logfile_controller.h"
#include "facade/record_outbox.h"
#include "facade/sale_journal.h"
#include "facade/tests/documented_results.h"
#include "facade/tests/leak_hunt_support.h"
#include "facade/tests/vuredudu_test_support.h"
#include "platform/runtime/clock.h"
#include "platform/store/file_lock.h"
#include "platform/store/gateway_steps.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/settings/tillora_properties.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/stored_date.h"
#include "tillora/vureduduxml/online_auth_request.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace vendamo::testing {
namespace {

using sim::OrvikDevice;
using vplatform::Bytes;
using vplatform::Error;
using vplatform::Value;

Bytes saleJoinItems(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A Visa chip card: its AID, expiry, masked number, encrypted data with its key serial number and the
// verification outcome (DF28 0x02 online PIN; none makes the card ask for a signature), and any extra
// items the test adds.
OrvikDevice::Answer visaTemplate(std::uint32_t kind, bool onlinePin, const Bytes& extraItems = {}) {
    Bytes items = saleJoinItems(
        {OrvikDevice::tlv(0x9F06, {0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10}),
         OrvikDevice::tlv(0x5F24, {0x49, 0x12, 0x31}),
         OrvikDevice::tlv(0xDFAE5A, {0x47, 0x61, 0x73, 0xFF, 0xFF, 0xFF, 0x00, 0x10}),
         OrvikDevice::tlv(0xDFAE02, {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04}),
         OrvikDevice::tlv(0xDFAE03, {0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x01}),
         OrvikDevice::tlv(0x9F34, {0x42, 0x03, 0x02}), OrvikDevice::tlv(0x9F02, {0, 0, 0, 0, 0x10, 0x00})});
    if (onlinePin) {
        const Bytes cvm = OrvikDevice::tlv(0xDF28, {0x02});
        items.insert(items.end(), cvm.begin(), cvm.end());
    }
    items.insert(items.end(), extraItems.begin(), extraItems.end());
    return {OrvikDevice::tlv(kind, items)};
}

class VureDuduSaleTest : public VureDuduFixture {
  protected:
    std::shared_ptr<OrvikPinPad> orvik() const {
        return std::dynamic_pointer_cast<OrvikPinPad>(Tillora::sharedInstance()->tilloraImpl()->pinpad());
    }

    // The app starts a sale; the cardholder inserts the card at the prompt and the card goes online.
    void saleWithCard(Vendamo& facade, VureDuduApp& app, bool onlinePin, const Bytes& extraItems = {},
                      const Value& amount = "1000") {
        pad->pushAnswer(0xDED1, visaTemplate(0xE4, onlinePin, extraItems));
        pad->pushAnswer(0xDED2, visaTemplate(0xE3, onlinePin, extraItems));
        std::optional<Error> error;
        facade.processSaleWithError(Value{{"Amount", amount}, {"OperatorPin", kVureDuduOperatorPin}}, &error);
        ASSERT_FALSE(error) << error->description();
        ASSERT_TRUE(vureDuduWithin([&] {
            return orvik() && orvik()->state() == 29 && app.has("message CardEntryPrompted");
        })) << ::testing::PrintToString(app.lines());
        pad->insertChipCard();
    }

    // The facade's start-up for an app whose operator looks at the slip on another thread and
    // accepts it.
    std::shared_ptr<Vendamo> startSigningFacade(const std::shared_ptr<VureDuduApp>& app) {
        auto facadeRef = std::make_shared<std::weak_ptr<Vendamo>>();
        app->onSignature = [facadeRef] {
            std::thread([facadeRef] {
                if (auto f = facadeRef->lock()) f->signatureCapturedWithImag(true, {});
            }).detach();
        };
        auto facade = startFacade(app);
        *facadeRef = facade;
        return facade;
    }

    void signatureSale(bool captures, const std::string& status);

    std::vector<std::string> gatewayTypes() const {
        std::vector<std::string> out;
        for (const auto& m : gateway.messages()) out.push_back(m.messageType);
        return out;
    }
};

// A whole number in the text, not part of a longer run of digits.
bool vureDuduHoldsNumber(const std::string& text, const std::string& number) {
    return std::regex_search(text, std::regex("(^|[^0-9])" + number + "([^0-9]|$)"));
}

TEST_F(VureDuduSaleTest, AWholeSaleAndItsVoidReachTheGatewayAndTheMakerServerAndNoSecretTheLog) {
    Global::sharedGlobal().setLogMode(true);
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    ASSERT_TRUE(app->has("initialisCompleted YES nil")) << ::testing::PrintToString(app->lines());
    ASSERT_NO_FATAL_FAILURE(connectOrvik(*facade, *app));
    // A new pad is checked first; the update that follows brings the configuration and USD.
    const auto messages = app->messages();
    ASSERT_GE(messages.size(), 1u);
    EXPECT_EQ(messages.front(), "Checking Device");
    EXPECT_GE(tms.requests().size(), 2u);
    EXPECT_EQ(TilloraProperties::init()->currency() ? TilloraProperties::init()->currency()->charCode() : "",
              "USD");

    ASSERT_NO_FATAL_FAILURE(saleWithCard(*facade, *app, true));
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("sale") > 0; }))
        << ::testing::PrintToString(app->lines());
    const auto sale = app->last("sale");
    EXPECT_EQ(sale["status"], "APPROVED") << sale.dump();
    EXPECT_EQ(sale["Transtype"], "Sale");
    const auto card = Value::parse(sale.value("Cardinfo", "{}"));
    EXPECT_EQ(card["First6"], "476173");
    EXPECT_EQ(card["Last4"], "0010");
    EXPECT_TRUE(app->has("message StartingTransaction"));
    EXPECT_EQ(gatewayTypes(), (std::vector<std::string>{"Auth", "Conf"}));
    ASSERT_TRUE(vureDuduWithin([&] { return maker.server.records().size() == 1 && storeRepliesSettled(); }));
    const auto stored = maker.server.records().front();
    EXPECT_EQ(stored.gateway, "VureDudu");
    EXPECT_EQ(stored.data["result"], "APPROVED");
    EXPECT_EQ(stored.data["Reference"], sale["Reference"]);

    // The void is a linked refund of the sale; once approved, the stored record is updated.
    const Value voidRequest = vureDuduVoidOf(sale, "1000");
    std::optional<Error> error;
    facade->processVoidWithError(voidRequest, &error);
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("void") == 1; }))
        << ::testing::PrintToString(app->lines());
    EXPECT_EQ(app->last("void")["status"], "Approved") << app->last("void").dump();
    EXPECT_EQ(app->last("void")["Voided"], "Voided");
    ASSERT_EQ(gateway.messages().size(), 3u);
    EXPECT_EQ(gateway.messages().back().vureDuduReference, sale["Reference"].get<std::string>());
    ASSERT_TRUE(vureDuduWithin([&] {
        const auto records = maker.server.records();  // the sale's record may not have landed yet
        return !records.empty() && records.front().updates == 1 && storeRepliesSettled();
    }));

    // A void the gateway declines reaches the app as declined and leaves the record as it is.
    sim::VureDuduAnswer declined;
    declined.localResult = "1";
    declined.issueReference = true;
    gateway.pushAnswer(declined);
    facade->processVoidWithError(voidRequest, &error);
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("void") == 2; }));
    const auto refused = app->last("void");
    EXPECT_EQ(refused.value("status", ""), "Declined") << refused.dump();
    EXPECT_EQ(refused.value("Voided", ""), "NOTVoided");
    EXPECT_TRUE(storeRepliesSettled());
    EXPECT_EQ(maker.server.records().front().updates, 1);

    const std::string logged = log.joined();
    ASSERT_NE(logged.find("LIBRARY:trans is success"), std::string::npos) << "the driver's log is captured";
    EXPECT_EQ(logged.find(kVureDuduTerminalId), std::string::npos);
    EXPECT_EQ(logged.find(kVureDuduTransactionKey), std::string::npos);
    EXPECT_EQ(logged.find("gateway-login"), std::string::npos);
    EXPECT_FALSE(vureDuduHoldsNumber(logged, kVureDuduOperatorPin)) << "the operator PIN";
}

// Each operation's approved result holds the keys docs/api.md gives it, with the values it fixes: a
// sale and a refund read from the card, and the void of the sale by its Reference.
TEST_F(VureDuduSaleTest, EachOperationsResultHoldsTheKeysTheDocsGive) {
    // Refunds without the cardholder's confirmation on the pad, as sales.
    auto properties = configuration();
    properties.push_back({"RefundAmountConfirmationRequired", "0,0,0,0"});
    tms.setReply("config", xmlReply(properties));
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    ASSERT_NO_FATAL_FAILURE(connectOrvik(*facade, *app));
    ASSERT_NO_FATAL_FAILURE(saleWithCard(*facade, *app, true));
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("sale") == 1; }));
    const Value sale = app->last("sale");
    testing::expectAsDocumented("VureDudu", "sale", sale);

    pad->pushAnswer(0xDED1, visaTemplate(0xE4, true));
    pad->pushAnswer(0xDED2, visaTemplate(0xE3, true));
    std::optional<Error> error;
    facade->processReturnWithError(
        Value{{"Amount", "200"}, {"Reference", "refund 1"}, {"OperatorPin", kVureDuduOperatorPin}}, &error);
    ASSERT_FALSE(error) << error->description();
    // The card is still in the pad: it is read again at once.
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("refund") == 1; }))
        << ::testing::PrintToString(app->lines());
    testing::expectAsDocumented("VureDudu", "refund", app->last("refund"));

    facade->processVoidWithError(vureDuduVoidOf(sale, "800"), &error);
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("void") == 1; }));
    testing::expectAsDocumented("VureDudu", "void", app->last("void"));
}

TEST_F(VureDuduSaleTest, TheLogFileHoldsNoGatewayKeyNorOperatorPin) {
    Global::sharedGlobal().setLogMode(true);
    Global::sharedGlobal().setFilelog(true);
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    ASSERT_TRUE(app->has("initialisCompleted YES nil"));
    std::optional<Error> error;
    // A refund request carrying the PIN is logged; the library refuses it (no pad yet).
    facade->processReturnWithError(
        Value{{"Amount", "100"}, {"Reference", "R-1"}, {"OperatorPin", kVureDuduOperatorPin}}, &error);
    ASSERT_TRUE(error);
    Global::sharedGlobal().setFilelog(false);
    const auto name = LogfileController::currentFileName();
    ASSERT_FALSE(name.empty());
    const std::string text = FileControl().readFileAtFile("logs", name).value_or("");
    ASSERT_NE(text.find("LIBRARY:Complete"), std::string::npos) << text;
    ASSERT_NE(text.find("return dic"), std::string::npos) << text;
    EXPECT_EQ(text.find(kVureDuduTerminalId), std::string::npos);
    EXPECT_EQ(text.find(kVureDuduTransactionKey), std::string::npos);
    EXPECT_FALSE(vureDuduHoldsNumber(text, kVureDuduOperatorPin));
}

// Every log on at its most verbose (library and app lines into the log file), a whole sale with an
// online PIN, then every line and every file the SDK wrote, its encrypted store included, is searched
// for the merchant's keys, the passwords and the card's enciphered data.
TEST_F(VureDuduSaleTest, AWholeSaleAtTheMostVerboseLogsLeavesNoSecretInAnyLogOrFile) {
    VureDuduDriverSettings settings = VureDuduDriverSettings::current();
    settings.databasePassword = "dbPw-Kq83Zt";
    VureDuduDriverSettings::set(settings);
    Global::sharedGlobal().setLogMode(true);
    Global::sharedGlobal().setFilelog(true);
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    ASSERT_TRUE(app->has("initialisCompleted YES nil")) << ::testing::PrintToString(app->lines());
    ASSERT_NO_FATAL_FAILURE(connectOrvik(*facade, *app));
    // The pad's enciphered PIN block goes with the card's data (tag 99).
    const std::string pinBlock = "A7C3915E2B44D08F";
    ASSERT_NO_FATAL_FAILURE(
        saleWithCard(*facade, *app, true, OrvikDevice::tlv(0x99, *vplatform::hex::decode(pinBlock))));
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("sale") > 0; }))
        << ::testing::PrintToString(app->lines());
    EXPECT_EQ(app->last("sale")["status"], "APPROVED") << app->last("sale").dump();
    ASSERT_TRUE(vureDuduWithin([&] { return maker.server.records().size() == 1 && storeRepliesSettled(); }));
    ASSERT_FALSE(gateway.messages().empty());
    ASSERT_NE(gateway.messages().front().body.find(pinBlock), std::string::npos) << "the PIN block was sent";
    facade->APPLog("sale %s", app->last("sale").dump().c_str());
    Global::sharedGlobal().setFilelog(false);

    LeakHunt hunt;
    hunt.add("platform log", log.joined());
    hunt.addAppFiles();
    const std::string fileLog =
        FileControl().readFileAtFile("logs", LogfileController::currentFileName()).value_or("");
    ASSERT_NE(fileLog.find("LIBRARY:"), std::string::npos) << "the library wrote its lines to the file";
    ASSERT_NE(fileLog.find("Application:sale"), std::string::npos) << "the app's line went to the file";
    ASSERT_GE(hunt.fileCount(), 2u) << "the log file and the library's store";
    const std::vector<LeakSecret> secrets{
        {"terminal id", kVureDuduTerminalId},
        {"transaction key", kVureDuduTransactionKey},
        {"gateway login", "gateway-login"},
        {"merchant token", kVureDuduToken},
        {"database password", settings.databasePassword},
        {"enciphered card data", "DEADBEEF01020304"},
        {"PIN block", pinBlock},
    };
    const auto leaks = hunt.leaksOf(secrets);
    EXPECT_TRUE(leaks.empty()) << LeakHunt::describe(leaks);
    EXPECT_FALSE(vureDuduHoldsNumber(log.joined() + fileLog, kVureDuduOperatorPin)) << "the operator PIN";
}

// A card that leaves no verification outcome asks for a signature once the gateway approved.
void VureDuduSaleTest::signatureSale(bool captures, const std::string& status) {
    auto app = std::make_shared<VureDuduApp>(captures);
    const auto facade = startSigningFacade(app);
    ASSERT_TRUE(app->has("initialisCompleted YES nil")) << ::testing::PrintToString(app->lines());
    ASSERT_NO_FATAL_FAILURE(connectOrvik(*facade, *app));
    ASSERT_NO_FATAL_FAILURE(saleWithCard(*facade, *app, false));
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("sale") > 0; }))
        << ::testing::PrintToString(app->lines());
    EXPECT_EQ(app->count("captureSignature"), captures ? 1u : 0u);
    EXPECT_TRUE(app->has("message SignatureVerificationStarted"));
    EXPECT_EQ(app->last("sale").value("status", ""), status) << app->last("sale").dump();
    // Declined or approved, the record is stored.
    ASSERT_TRUE(vureDuduWithin([&] { return maker.server.records().size() == 1 && storeRepliesSettled(); }));
    EXPECT_EQ(maker.server.records().front().data["result"], status);
}

TEST_F(VureDuduSaleTest, ASignatureIsAskedOfAnAppThatCapturesAndItsAnswerTaken) {
    signatureSale(true, "APPROVED");
}

TEST_F(VureDuduSaleTest, ASignatureSaleForAnAppThatCannotCaptureEndsDeclinedInsteadOfWaiting) {
    signatureSale(false, "DECLINED");
}

// The library calls its host on its own threads (start-up, check and update on global queues, card
// results and questions on its callback thread, linked refunds on a background queue); every one of
// them reaches the app on the main queue, which this test's thread pumps.
TEST_F(VureDuduSaleTest, EveryDelegateCallOfTheFlowsReachesTheAppOnTheMainQueue) {
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startSigningFacade(app);
    ASSERT_NO_FATAL_FAILURE(connectOrvik(*facade, *app));
    ASSERT_NO_FATAL_FAILURE(saleWithCard(*facade, *app, false));
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("sale") > 0; }))
        << ::testing::PrintToString(app->lines());
    const auto sale = app->last("sale");
    // The sale is on the maker's server before the void looks it up: a lookup that overtakes the
    // store finds nothing, and the update is never sent.
    ASSERT_TRUE(vureDuduWithin([&] { return maker.server.records().size() == 1 && storeRepliesSettled(); }));
    std::optional<Error> error;
    facade->processVoidWithError(vureDuduVoidOf(sale, "1000"), &error);
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("void") > 0; }))
        << ::testing::PrintToString(app->lines());
    // The void's update of the stored sale has been answered before the pad goes.
    ASSERT_TRUE(vureDuduWithin([&] {
        const auto records = maker.server.records();  // the sale's record may not have landed yet
        return !records.empty() && records.front().updates == 1 && storeRepliesSettled();
    }));
    link->disconnect();
    ASSERT_TRUE(vureDuduWithin([&] { return app->has("devicedisattached"); }))
        << ::testing::PrintToString(app->lines());

    const char* const seen[] = {"initialisCompleted YES nil",
                                "message Checking Device",
                                "deviceconnectionComplete nil",
                                "message StartingTransaction",
                                "message CardEntryPrompted",
                                "captureSignature",
                                "sale",
                                "void",
                                "devicedisattached"};
    for (const char* call : seen) {
        SCOPED_TRACE(call);
        EXPECT_TRUE(app->has(call)) << ::testing::PrintToString(app->lines());
    }
    EXPECT_EQ(app->offMain(), std::vector<std::string>{}) << "every call on the main queue";
}

// Under VureDudu a void is a linked refund of the amount the app gives: the gateway takes back no more
// than remains of the sale after its linked refunds, and the app hears a refusal (5044, the gateway's
// 2203) when asked for more.
TEST_F(VureDuduSaleTest, AVoidTakesBackNoMoreThanRemainsOfTheSale) {
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    ASSERT_NO_FATAL_FAILURE(connectOrvik(*facade, *app));
    ASSERT_NO_FATAL_FAILURE(saleWithCard(*facade, *app, true));
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("sale") > 0; }));
    const auto sale = app->last("sale");
    ASSERT_EQ(sale["status"], "APPROVED") << sale.dump();
    struct Row {
        const char* amount;
        bool approved;
    };
    const Row rows[] = {{"1500", false}, {"600", true}, {"500", false}, {"400", true}, {"1", false}};
    std::size_t voids = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.amount);
        std::optional<Error> error;
        facade->processVoidWithError(vureDuduVoidOf(sale, row.amount), &error);
        ASSERT_FALSE(error) << error->description();
        ASSERT_TRUE(vureDuduWithin([&] { return app->count("void") == voids + 1; }));
        ++voids;
        const auto result = app->last("void");
        if (row.approved) {
            EXPECT_EQ(result.value("status", ""), "Approved") << result.dump();
        } else {
            EXPECT_EQ(result, (Value{{"ERROR0", "5044"}}));
        }
    }
}

// A number is read by its value: a sale of 1000.0 is the sale of 1000 minor units, and each void's
// amount is the value it names in whole minor units, or the void is refused before the library (the
// gateway takes digits only: a fraction is no amount for it).
TEST_F(VureDuduSaleTest, EachAmountReachesTheGatewayAsTheValueItNames) {
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    ASSERT_NO_FATAL_FAILURE(connectOrvik(*facade, *app));
    ASSERT_NO_FATAL_FAILURE(saleWithCard(*facade, *app, true, {}, Value::parse("1000.0")));
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("sale") > 0; }));
    const auto sale = app->last("sale");
    ASSERT_EQ(sale["status"], "APPROVED") << sale.dump();
    ASSERT_FALSE(gateway.messages().empty());
    EXPECT_EQ(gateway.messages().front().amount, "1000") << "the sale's amount at the gateway";
    struct Row {
        const char* what;
        Value amount;
        const char* sent;  // nothing: refused as no amount
    };
    const Row rows[] = {
        {"its value with an exponent", Value::parse("1e2"), "100"},
        {"its value with a point", Value::parse("100.0"), "100"},
        {"digits", Value("0100"), "100"},
        {"a fraction", Value::parse("1.5"), nullptr},
        {"binary noise", Value(0.1 + 0.2), nullptr},
        {"negative zero", Value(-0.0), nullptr},
        {"huge", Value::parse("1e300"), nullptr},
        {"a text with a point", Value("100.0"), nullptr},
    };
    std::size_t voids = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.what) + ": " + row.amount.dump());
        const std::size_t sent = gateway.messages().size();
        std::optional<Error> error;
        facade->processVoidWithError(vureDuduVoidOf(sale, row.amount), &error);
        if (!row.sent) {
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, Error("NO Amount", 5007));
            EXPECT_EQ(gateway.messages().size(), sent);
            continue;
        }
        ASSERT_FALSE(error) << error->description();
        ASSERT_TRUE(vureDuduWithin([&] { return app->count("void") == voids + 1; }));
        ++voids;
        EXPECT_EQ(app->last("void").value("status", ""), "Approved") << app->last("void").dump();
        ASSERT_EQ(gateway.messages().size(), sent + 1);
        EXPECT_EQ(gateway.messages().back().amount, row.sent);
    }
}

// A sale's recovery void is held in the store while the sale is in flight, and goes once its record is
// kept: no held void outlives the sale it could have undone.
TEST_F(VureDuduSaleTest, ASalesHeldRecoveryVoidGoesOnceItsRecordIsKept) {
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    ASSERT_NO_FATAL_FAILURE(connectOrvik(*facade, *app));
    const auto held = [] {
        std::optional<Error> error;
        const auto rows = SQLiteHelper::init().getTransactionRecordsScopeError(
            OfflineTransactionStatePending, TLROfflineTransactionScopeHeld, &error);
        return rows ? rows->size() : std::size_t{99};
    };
    std::size_t heldAtAnswer = 0;
    gateway.https().setWatcher([&](sim::HttpsServer::Stage stage, const sim::RecordedRequest& r) {
        if (stage == sim::HttpsServer::Stage::Received && r.path == "/generic.cex" &&
            sim::VureDuduGateway::readMessage(r.body).messageType == "Auth")
            heldAtAnswer = held();
    });
    ASSERT_NO_FATAL_FAILURE(saleWithCard(*facade, *app, true));
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("sale") == 1; }));
    gateway.https().setWatcher(nullptr);
    EXPECT_EQ(app->last("sale")["status"], "APPROVED");
    EXPECT_EQ(heldAtAnswer, 1u) << "held while the sale was at the gateway";
    EXPECT_EQ(held(), 0u);
}

// A recovery void held in the store, as a sale's request keeps one before it leaves.
std::int64_t holdRecoveryVoid() {
    const OfflineTransactionRecord record(
        "<Request/>", StoredDate::storedForm(vplatform::wallClockNow()), "https://gateway.invalid", 60, "0",
        "0", "", kOfflineRecordStatePending, std::string(TLROfflineRequestTypeRecoveryVoid),
        kOfflineAuthTypeEmpty, std::string(TLROfflineTransactionScopePrivate), std::string("REF"));
    std::optional<Error> error;
    const auto guid = SQLiteHelper::init().insertHeldTransactionRecordError(record, &error);
    EXPECT_TRUE(guid) << (error ? error->description() : "");
    return guid.value_or(-1);
}
std::set<std::int64_t> heldRows() {
    std::set<std::int64_t> guids;
    std::optional<Error> error;
    const auto rows = SQLiteHelper::init().getTransactionRecordsScopeError(
        OfflineTransactionStatePending, TLROfflineTransactionScopeHeld, &error);
    for (const auto& row : rows.value_or(SQLiteHelper::TransactionRecords{})) guids.insert(row.guid());
    return guids;
}

// A held recovery void goes at start-up only when no sale in flight can own it: one that a running
// process's sale names stays; all stay while such a sale is between its mark and its leaving; and one
// that a sale takes while the start-up looks is not taken for left behind.
TEST_F(VureDuduSaleTest, AtStartUpOnlyHeldVoidsThatNoSaleInFlightCanOwnGo) {
    using vplatform::GatewayStep;
    auto& journal = SaleJournal::shared();
    const auto leaving = [](Value facts) {
        return vplatform::announceGatewayStep(
            GatewayStep{GatewayStep::Kind::Leaving, "vuredudu", std::move(facts)});
    };
    const auto ownerOf = [](const std::string& id) {
        for (const auto& item : RecordOutbox::list().items())
            if (item.id == id) return item.entry.value("owner", std::uint32_t{0});
        return std::uint32_t{0};
    };
    // Its process ends; the sales it marked stay with a process that goes on running.
    std::vector<vplatform::FileLock> running;
    const auto endProcess = [&](const std::vector<std::string>& keptRunning) {
        std::filesystem::path owners = RecordOutbox::file();
        owners += ".owners";
        std::vector<std::uint32_t> slots;
        for (const auto& id : keptRunning) slots.push_back(ownerOf(id));
        endTheProcess();
        for (const auto slot : slots) {
            running.push_back(vplatform::FileLock::tryTake(owners, slot));
            ASSERT_EQ(running.back().outcome(), vplatform::FileLock::Outcome::Taken);
        }
    };
    const auto start = [&](const char* swept) {
        const auto before = linesWith(swept);
        Global::sharedGlobal().setLogMode(true);  // where the sweep says what it did
        startFacade(std::make_shared<VureDuduApp>());
        ASSERT_TRUE(vureDuduWithin([&] { return linesWith(swept) > before; })) << log.joined();
    };
    const char* kDeleted = "of no sale in flight deleted";
    const char* kKept = "held recovery voids are kept";

    ASSERT_NO_FATAL_FAILURE(start(kDeleted));  // the store opens
    holdRecoveryVoid();                        // of a sale whose record was kept before its void went
    const std::int64_t named = holdRecoveryVoid();
    const auto atGateway = journal.begin(kVureDuduToken, "vuredudu", SaleJournal::kSale, "1000");
    ASSERT_TRUE(atGateway);
    ASSERT_TRUE(leaving(Value{{"operation", "op-1"}, {"heldVoid", named}}));
    ASSERT_NO_FATAL_FAILURE(endProcess({*atGateway}));

    // A sale of the running process takes its held void while the start-up looks.
    std::int64_t late = -1;
    std::optional<std::string> lateSale;
    SaleJournal::setAfterReadForTesting([&] {
        lateSale = journal.begin(kVureDuduToken, "vuredudu", SaleJournal::kSale, "3000");
        late = holdRecoveryVoid();
        leaving(Value{{"operation", "op-3"}, {"heldVoid", late}});
    });
    ASSERT_NO_FATAL_FAILURE(start(kDeleted));
    SaleJournal::setAfterReadForTesting(nullptr);
    ASSERT_TRUE(lateSale);
    EXPECT_EQ(heldRows(), (std::set<std::int64_t>{named, late}));

    // The late sale's record was kept (its held void is left behind); another sale is on its way.
    journal.settled(*lateSale);
    const auto onItsWay = journal.begin(kVureDuduToken, "vuredudu", SaleJournal::kSale, "2000");
    ASSERT_TRUE(onItsWay);
    ASSERT_NO_FATAL_FAILURE(endProcess({*onItsWay}));
    ASSERT_NO_FATAL_FAILURE(start(kKept));
    EXPECT_EQ(heldRows(), (std::set<std::int64_t>{named, late}));

    // That process ends before its sale left: the next start forgets the sale and the void left behind.
    running.pop_back();
    ASSERT_NO_FATAL_FAILURE(endProcess({}));
    ASSERT_NO_FATAL_FAILURE(start(kDeleted));
    EXPECT_EQ(heldRows(), (std::set<std::int64_t>{named}));
    EXPECT_EQ(gatewayTypes(), (std::vector<std::string>{})) << "nothing was voided";
}

TEST_F(VureDuduSaleTest, ASaleThatCannotBeMarkedInFlightNeverStarts) {
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    ASSERT_NO_FATAL_FAILURE(connectOrvik(*facade, *app));
    std::optional<Error> error;
    {
        FailingOutboxDisk failing;
        facade->processSaleWithError(Value{{"Amount", "1000"}}, &error);
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kErrorSaleNotMarked);
    // The library was never asked: a sale now starts as any other.
    ASSERT_NO_FATAL_FAILURE(saleWithCard(*facade, *app, true));
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("sale") == 1; }));
    EXPECT_EQ(gatewayTypes(), (std::vector<std::string>{"Auth", "Conf"}));
}

// ---- Sales an earlier run left: what a start does with each -----------------------------------------------

// The app, taking the call about a sale in doubt.
class InDoubtVureDuduApp : public VureDuduApp {
  public:
    void transactionInDoubt(const Value& details) override {
        std::lock_guard lock(told_);
        inDoubt_.push_back(details);
    }
    bool respondsTo(std::string_view selector) const override {
        return selector == kTransactionInDoubt || VureDuduApp::respondsTo(selector);
    }
    std::vector<Value> inDoubt() const {
        std::lock_guard lock(told_);
        return inDoubt_;
    }

  private:
    mutable std::mutex told_;
    std::vector<Value> inDoubt_;
};

class VureDuduLeftSaleTest : public VureDuduSaleTest {
  protected:
    // Starts the facade for `app` and waits for the start-up's sweep of held recovery voids, which comes
    // after every left sale was settled.
    void startAndSettle(std::shared_ptr<VureDuduApp> app) {
        const auto before = linesWith(kSwept);
        Global::sharedGlobal().setLogMode(true);  // where the sweep says what it did
        startFacade(std::move(app));
        ASSERT_TRUE(vureDuduWithin([&] { return linesWith(kSwept) > before; })) << log.joined();
    }
    // A sale marked in flight whose request left with what the leaving step noted.
    static void leaveSale(const std::string& amount, Value leavingFacts) {
        ASSERT_TRUE(SaleJournal::shared().begin(kVureDuduToken, "vuredudu", SaleJournal::kSale, amount));
        ASSERT_TRUE(vplatform::announceGatewayStep(vplatform::GatewayStep{
            vplatform::GatewayStep::Kind::Leaving, "vuredudu", std::move(leavingFacts)}));
    }
    static std::vector<Value> salesLeft() {
        std::vector<Value> sales;
        for (const auto& item : RecordOutbox::list().items())
            if (item.entry.value("kind", "") == "sale") sales.push_back(item.entry);
        return sales;
    }
    // Runs statements on the store's file with a connection of the test's own, while no store is open.
    static bool onStoreFile(const std::string& sql) {
        sqlite3* db = nullptr;
        const auto path = SQLiteHelper::getDatabasePath(DatabaseNameEncrypted);
        bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
        const std::string key =
            "PRAGMA key = '" + VureDuduDriverSettings::current().databasePassword + "';" + sql;
        char* message = nullptr;
        ok = ok && sqlite3_exec(db, key.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
        if (message) ADD_FAILURE() << message;
        sqlite3_free(message);
        sqlite3_close(db);
        return ok;
    }

    static constexpr const char* kSwept = "of no sale in flight deleted";
};

// The held void of a left sale is handed to the replay of stored requests at the next start; while that
// cannot be written, the sale keeps its mark (and its void stays held) for the start after, and nobody is
// told of a sale that will still be voided.
TEST_F(VureDuduLeftSaleTest, AHeldVoidWhoseReleaseFailsKeepsItsSaleForTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(startAndSettle(std::make_shared<VureDuduApp>()));  // the store opens
    const std::int64_t held = holdRecoveryVoid();
    ASSERT_NO_FATAL_FAILURE(leaveSale("1000", Value{{"operation", "op-1"}, {"heldVoid", held}}));
    endTheProcess();
    ASSERT_TRUE(
        onStoreFile("CREATE TRIGGER no_release BEFORE UPDATE ON offline_records "
                    "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;"));

    auto app = std::make_shared<InDoubtVureDuduApp>();
    ASSERT_NO_FATAL_FAILURE(startAndSettle(app));
    EXPECT_EQ(salesLeft().size(), 1u);
    EXPECT_EQ(heldRows(), (std::set<std::int64_t>{held}));
    EXPECT_TRUE(app->inDoubt().empty());

    endTheProcess();
    ASSERT_TRUE(onStoreFile("DROP TRIGGER no_release;"));
    app = std::make_shared<InDoubtVureDuduApp>();
    ASSERT_NO_FATAL_FAILURE(startAndSettle(app));
    EXPECT_TRUE(salesLeft().empty());
    EXPECT_TRUE(heldRows().empty()) << "released to the replay";
    EXPECT_TRUE(app->inDoubt().empty());
}

// A left sale whose request left with no held void to undo it by (no reliability mode, or an operation
// whose void could not be made) may have been charged: the app is told, it is not settled as voided.
TEST_F(VureDuduLeftSaleTest, ALeftSaleWhoseRequestLeftWithoutAHeldVoidIsToldInDoubt) {
    ASSERT_NO_FATAL_FAILURE(leaveSale("1000", Value::object()));
    ASSERT_NO_FATAL_FAILURE(leaveSale("2000", Value{{"operation", "op-2"}}));
    endTheProcess();
    auto app = std::make_shared<InDoubtVureDuduApp>();
    ASSERT_NO_FATAL_FAILURE(startAndSettle(app));
    ASSERT_TRUE(vureDuduWithin([&] { return app->inDoubt().size() >= 2; }));
    std::set<std::string> amounts;
    for (const auto& told : app->inDoubt()) {
        EXPECT_EQ(told.value("Gateway", std::string()), "VureDudu");
        EXPECT_EQ(told.value("Transtype", std::string()), "Sale");
        EXPECT_NE(told.value("Why", std::string()).find("without an operation"), std::string::npos) << told;
        amounts.insert(told.value("Amount", std::string()));
    }
    EXPECT_EQ(amounts, (std::set<std::string>{"1000", "2000"}));
    EXPECT_EQ(app->inDoubt().size(), 2u);
    EXPECT_TRUE(salesLeft().empty()) << "the app had the call";
    EXPECT_TRUE(gatewayTypes().empty()) << "nothing was voided";
}

// ---- Follow-ups an earlier run left in flight -------------------------------------------------------

// A void (a linked refund) that an earlier run left with its request answered at the gateway is looked up
// at the next start by the operation its request came with, and updates the sale's record once, which is
// found by the sale's reference still; a card refund the gateway answered as partially approved is recorded
// as what it applied; a refund that left without an operation (no reliability mode) is told to the app.
// None is sent again.
TEST_F(VureDuduSaleTest, FollowUpsAnEarlierRunLeftAreLookedUpByTheirOperationOrTold) {
    auto app = std::make_shared<VureDuduApp>();
    auto facade = startFacade(app);
    ASSERT_NO_FATAL_FAILURE(connectOrvik(*facade, *app));
    ASSERT_NO_FATAL_FAILURE(saleWithCard(*facade, *app, true));
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("sale") == 1; }));
    const auto sale = app->last("sale");
    ASSERT_EQ(sale["status"], "APPROVED") << sale.dump();
    const std::string reference = sale["Reference"];
    ASSERT_TRUE(vureDuduWithin([&] { return maker.server.records().size() == 1 && storeRepliesSettled(); }));

    // A void whose operation the gateway issued but whose request never left (the token request alone,
    // as a run killed in between leaves it): the gateway holds no answer for it.
    auto& journal = SaleJournal::shared();
    const auto unsent = journal.beginFollowUp(kVureDuduToken, "vuredudu", SaleJournal::kVoid, "100",
                                              reference, VureDuduXml::kLinkedRefundStep);
    ASSERT_TRUE(unsent);
    vplatform::setGatewayStepObserver([](const vplatform::GatewayStep&) { return false; });
    VureDuduXml(TilloraPropertiesImpl::init())
        .performRefundOnVureDuduReferenceReferenceAmount(reference, std::nullopt, std::string("100"));
    vplatform::setGatewayStepObserver(
        [](const vplatform::GatewayStep& step) { return SaleJournal::shared().noteStepForObserver(step); });
    const auto issued = gateway.operations().back();
    ASSERT_TRUE(issued.answerXml.empty()) << "its request never came";
    ASSERT_TRUE(vplatform::announceGatewayStep(
        vplatform::GatewayStep{vplatform::GatewayStep::Kind::Leaving, "vuredudu",
                               Value{{"operation", issued.guid}, {"operationToken", issued.token}},
                               VureDuduXml::kLinkedRefundStep, reference}));
    journal.unsettled(*unsent);  // no later step is its

    // The void is marked as the driver marks one and carried out by the library, which notes its steps;
    // the run ends before its update is kept.
    ASSERT_TRUE(journal.beginFollowUp(kVureDuduToken, "vuredudu", SaleJournal::kVoid, "1000", reference,
                                      VureDuduXml::kLinkedRefundStep, Value{{"cardinfo", sale["Cardinfo"]}}));
    const auto answer =
        VureDuduXml(TilloraPropertiesImpl::init())
            .performRefundOnVureDuduReferenceReferenceAmount(reference, std::nullopt, std::string("1000"));
    ASSERT_EQ(answer->onlineResultCode(), kOnlineResultApproved);
    const std::string voidReference = answer->vureDuduReference().value_or("");
    ASSERT_FALSE(voidReference.empty());
    // A card refund of 5.00 that the gateway approved in part, 2.00 of it.
    ASSERT_TRUE(journal.beginFollowUp(kVureDuduToken, "vuredudu", SaleJournal::kRefund, "500", "",
                                      VureDuduXml::kRefundStep));
    sim::VureDuduAnswer partial;
    partial.localResult = "10";
    partial.amountOnlineApproved = "2.00";
    gateway.pushAnswer(partial);
    const OnlineAuthRequest cardRefund(2, std::string("500"), 1, std::nullopt, std::string("refund-1"),
                                       std::string(";4111111111111111=25121010000000000000?"), std::nullopt,
                                       std::nullopt, 2, {}, {}, false);
    const auto refundAnswer = VureDuduXml(TilloraPropertiesImpl::init()).performAuth(cardRefund);
    ASSERT_EQ(refundAnswer->onlineResultCode(), kOnlineResultPartiallyApproved);
    const std::string refundReference = refundAnswer->vureDuduReference().value_or("");
    ASSERT_FALSE(refundReference.empty());
    // A refund that left without the reliability mode: nothing at the gateway finds it.
    ASSERT_TRUE(journal.beginFollowUp(kVureDuduToken, "vuredudu", SaleJournal::kRefund, "300", "",
                                      VureDuduXml::kRefundStep));
    vplatform::GatewayStep leaving{vplatform::GatewayStep::Kind::Leaving, "vuredudu", Value::object()};
    leaving.operation = VureDuduXml::kRefundStep;
    ASSERT_TRUE(vplatform::announceGatewayStep(leaving));
    const auto sent = gateway.messages().size();
    endTheProcess();

    auto again = std::make_shared<InDoubtVureDuduApp>();
    facade = startFacade(again);
    const auto marks = [] {
        std::size_t n = 0;
        for (const auto& item : RecordOutbox::list().items()) n += item.entry.value("kind", "") == "sale";
        return n;
    };
    ASSERT_TRUE(vureDuduWithin([&] {
        const auto records = maker.server.records();
        return marks() == 0 && RecordOutbox::shared().pendingCount() == 0 && records.size() == 2 &&
               records[0].updates == 1 && again->inDoubt().size() == 1 && storeRepliesSettled();
    })) << marks()
        << " marks left, told " << ::testing::PrintToString(again->inDoubt());
    const auto record = maker.server.records()[0].data;
    EXPECT_EQ(record["Reference"], reference) << "the record is found by the sale's reference still";
    EXPECT_EQ(record["AuthCode"], voidReference);
    EXPECT_EQ(record["Voided"], "Voided");
    EXPECT_EQ(record["cardinfo"], sale["Cardinfo"]);
    const auto refund = maker.server.records()[1].data;
    EXPECT_EQ(refund["Reference"], refundReference);
    EXPECT_EQ(refund["Transtype"], "Refund");
    EXPECT_EQ(refund["Refunded"], "Refunded");
    EXPECT_EQ(refund["AuthorizedAmount"], "200") << "what the gateway applied, not what was asked";
    EXPECT_EQ(again->inDoubt()[0]["Transtype"], "Refund");
    EXPECT_EQ(again->inDoubt()[0]["Amount"], "300");
    EXPECT_EQ(gateway.messages().size(), sent) << "nothing is sent again";
    EXPECT_FALSE(log.contains("to update; the update is dropped")) << log.joined();
}

}  // namespace
}  // namespace vendamo::testing
