#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "corvanta/common/corvanta_notifications.h"
#include "corvanta/uesoap/tests/pavora_test_support.h"
#include "platform/core/notification_center.h"
#include "platform/core/tests/held_port.h"
#include "sim/https/https_server.h"

namespace vendamo {
namespace {

using testing::PavoraFixture;
using testing::pumpUntil;
using testing::RecordingDelegate;

class GatewayFormTest : public PavoraFixture {};

// The seed and digest of a UMhash field.
std::pair<std::string, std::string> seedAndDigest(const std::string& hash) {
    std::smatch m;
    if (!std::regex_match(hash, m, std::regex("m/([0-9]{6})/([0-9A-F]{32})/"))) return {};
    return {m[1], m[2]};
}

TEST_F(GatewayFormTest, SaleBodyHashAndReply) {
    auto d = std::make_shared<RecordingDelegate>();
    auto sale = dict({{"command", "cc:sale"}, {"amount", "10.00"}, {"invoice", "INV-1"}});
    auto s = service();
    s->setTransInfoObjectDict(sale);
    s->runTransactionAsyncDelegate(sale, d);
    ASSERT_TRUE(waitFor(d));
    ASSERT_EQ(d->calls, std::vector<std::string>{"run"});
    EXPECT_TRUE(d->onMainThread);

    const auto forms = gateway.formRequests();
    ASSERT_EQ(forms.size(), 1u);
    const auto& f = forms[0];
    EXPECT_EQ(f.field("UMcommand"), "cc:sale");
    EXPECT_EQ(f.field("UMamount"), "10.00");
    EXPECT_EQ(f.field("UMinvoice"), "INV-1");
    EXPECT_EQ(f.field("UMkey"), "src-key");
    const auto [seed, digest] = seedAndDigest(f.field("UMhash").value_or(""));
    ASSERT_EQ(seed.size(), 6u);
    EXPECT_EQ(digest, sim::PavoraGateway::md5Upper("cc:sale:1234:10.00:INV-1:" + seed));
    EXPECT_TRUE(f.authentic) << f.refusal;
    ASSERT_FALSE(f.fields.empty());
    EXPECT_EQ(f.fields.back(), (std::pair<std::string, std::string>{"UMentryMode", "swipe"}));
    EXPECT_EQ((*sale)["key"], "src-key") << "the caller's dictionary receives the key and hash";
    EXPECT_EQ((*sale)["hash"], f.field("UMhash"));

    const auto& r = *d->response;
    EXPECT_EQ(r.Status, "Approved");
    EXPECT_EQ(r.Result, "A");
    EXPECT_EQ(r.RefNum, "3100001");
    EXPECT_EQ(r.AuthCode, "A1");
    EXPECT_EQ(r.BatchNum, 12);
    EXPECT_EQ(r.ErrorCode, "00000");
    EXPECT_EQ(r.authAmount, "10.00");
    EXPECT_FALSE(r.isDuplicate);

    // A second sale carries a seed of its own, so the gateway takes it (a repeated seed it refuses).
    auto again = dict({{"command", "cc:sale"}, {"amount", "10.00"}, {"invoice", "INV-1"}});
    s = service();
    s->setTransInfoObjectDict(again);
    const auto second = s->runTransaction(again);
    const auto secondForm = gateway.formRequests().at(1);
    EXPECT_NE(seedAndDigest(secondForm.field("UMhash").value_or("")).first, seed);
    EXPECT_TRUE(secondForm.authentic) << secondForm.refusal;
    EXPECT_EQ(second->Status, "Approved");
}

TEST_F(GatewayFormTest, ReplayedRequestIsRefusedByTheGateway) {
    auto sale = dict({{"command", "cc:sale"}, {"amount", "1.00"}});
    auto s = service();
    s->setTransInfoObjectDict(sale);
    ASSERT_EQ(s->runTransaction(sale)->Status, "Approved");
    const std::string captured = gateway.formRequests().at(0).body;
    const auto replay = s->postToURLData(gateway.baseUrl() + "/gate", captured);
    EXPECT_NE(replay.find("UMstatus=Error"), std::string::npos) << replay;
    EXPECT_EQ(gateway.formRequests().at(1).refusal, "Hash seed already used.");
}

TEST_F(GatewayFormTest, EntryModeOverConsecutiveTransactions) {
    struct Step {
        const char* name;
        bool fallback;
        std::int32_t startTransType;
        bool tipAdjust;
        const char* entryMode;  // in the dictionary; null: absent
        const char* iccdata;
        std::vector<std::string> sent;  // every UMentryMode value, in order
        std::int32_t lastAfter;
    };
    const Step steps[] = {
        {"first fallback, no apps, tip adjust",
         true,
         0,
         true,
         nullptr,
         nullptr,
         {"fallback,noapps,tipadjust"},
         1},
        {"second fallback, other reader", true, 4, false, nullptr, nullptr, {"fallback,priorfail,noread"}, 1},
        {"stripe", false, 0, false, nullptr, nullptr, {"swipe"}, 2},
        {"chip with tip adjust", false, 4, true, nullptr, "9F2608AABBCCDD", {"icc,tipadjust"}, 2},
        {"fallback after success", true, 1, false, nullptr, nullptr, {"fallback,priorsuccess,noread"}, 1},
        {"caller's entry mode", false, 0, false, "manual", nullptr, {"manual"}, 1},
        {"empty entry mode generates", false, 0, false, "", nullptr, {"", "swipe"}, 2},
        {"fallback with caller's entry mode",
         true,
         0,
         false,
         "keyed",
         nullptr,
         {"keyed", "fallback,priorsuccess,noapps"},
         1},
    };
    const auto settings = CorvantaMiddlewareSettings::getInstance();
    const auto fallback = CorvantaFallBackSingleton::sharedManager();
    const auto helper = CorvantaCastleHelperMethod::getInstance();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        fallback->setFallbackMode(step.fallback);
        helper->setStartTransType(step.startTransType);
        settings->setIsTipAdjustEnable(step.tipAdjust);
        vplatform::Value v{{"command", "cc:sale"}, {"amount", "5.00"}};
        if (step.entryMode) v["entryMode"] = step.entryMode;
        if (step.iccdata) v["iccdata"] = step.iccdata;
        auto d = dict(v);
        auto s = service();
        s->setTransInfoObjectDict(d);
        EXPECT_EQ(s->runTransaction(d)->Status, "Approved");
        const auto form = gateway.formRequests().back();
        std::vector<std::string> sent;
        for (const auto& [k, value] : form.fields) {
            if (k == "UMentryMode") sent.push_back(value);
        }
        EXPECT_EQ(sent, step.sent);
        if (step.entryMode == nullptr || step.fallback || std::string(step.entryMode).empty()) {
            EXPECT_EQ(form.fields.back(),
                      (std::pair<std::string, std::string>{"UMentryMode", step.sent.back()}))
                << "a generated entry mode comes last";
        }
        EXPECT_EQ(fallback->lastTransFellback(), step.lastAfter);
    }
}

TEST_F(GatewayFormTest, FailuresGiveOneErrorCompletion) {
    const vplatform::testing::HeldPort closed;
    const std::string refused = closed.url();

    struct Case {
        const char* name;
        std::function<void()> script;
        std::string host;
        const char* status;
        const char* error;
        const char* errorCode;
    };
    const Case cases[] = {
        {"connection refused", [] {}, refused, "Error", "Unable to connect to gateway.", "0"},
        {"empty body", [this] { gateway.https().pushReply("POST", "/gate", sim::Reply::text(200, "")); }, "",
         "Error", "Unable to connect to gateway.", "0"},
        {"reply ending in &",
         [this] { gateway.https().pushReply("POST", "/gate", sim::Reply::text(200, "UMstatus=Approved&")); },
         "", "Error", "Unable to connect to gateway.", "0"},
        {"html page",
         [this] {
             gateway.https().pushReply("POST", "/gate",
                                       sim::Reply::text(502, "<html lang=\"en\">Bad gateway</html>"));
         },
         "", "Error", "Unable to connect to gateway.", "0"},
        {"500 with a form body",
         [this] {
             gateway.https().pushReply(
                 "POST", "/gate",
                 sim::Reply::text(500, "UMstatus=Error&UMresult=E&UMerror=Internal&UMerrorcode=99"));
         },
         "", "Error", "Internal", "99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.script();
        auto d = std::make_shared<RecordingDelegate>();
        auto sale = dict({{"command", "cc:sale"}, {"amount", "2.00"}});
        auto s = CorvantaUesoapService::init();
        s->setHost(c.host.empty() ? gateway.baseUrl() : c.host);
        s->setTransInfoObjectDict(sale);
        s->runTransactionAsyncDelegate(sale, d);
        ASSERT_TRUE(waitFor(d));
        vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(50));
        EXPECT_EQ(d->calls.size(), 1u);
        EXPECT_EQ(d->response->Status, c.status);
        EXPECT_EQ(d->response->Error, c.error);
        EXPECT_EQ(d->response->ErrorCode, c.errorCode);
    }
}

TEST_F(GatewayFormTest, ValuesCannotAddOrOverrideFields) {
    struct Case {
        const char* name;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"comment with a field", "comments", "x&UMtestmode=1"},
        {"invoice with an ampersand", "invoice", "A&B"},
        {"invoice with markup", "invoice", "A<B>"},
        {"description overriding the amount", "description", "y&UMamount=0.01"},
        {"custom field with plus and percent", "custom1", "1+1=2 100%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sale = dict({{"command", "cc:sale"}, {"amount", "3.00"}, {c.key, c.value}});
        auto s = service();
        s->setTransInfoObjectDict(sale);
        EXPECT_EQ(s->runTransaction(sale)->Status, "Approved");
        const auto form = gateway.formRequests().back();
        EXPECT_EQ(form.field(std::string("UM") + c.key), c.value);
        EXPECT_EQ(form.count("UMtestmode"), 0u);
        EXPECT_EQ(form.count("UMamount"), 1u);
        EXPECT_EQ(form.field("UMamount"), "3.00");
        EXPECT_TRUE(form.authentic) << form.refusal;
    }
}

TEST_F(GatewayFormTest, AmountsThatDoNotParseAreRefusedBeforeSending) {
    for (const char* amount : {"3.00&UMamount=0.01", "ten", "", "1,00"}) {
        SCOPED_TRACE(amount);
        auto d = std::make_shared<RecordingDelegate>();
        auto sale = dict({{"command", "cc:sale"}, {"amount", amount}});
        auto s = service();
        s->setTransInfoObjectDict(sale);
        s->runTransactionAsyncDelegate(sale, d);
        ASSERT_TRUE(waitFor(d));
        EXPECT_EQ(d->response->Status, "Error");
        EXPECT_EQ(d->response->Error, "Invalid amount.");
    }
    auto noAmount = dict({{"command", "cc:sale"}});
    auto s = service();
    s->setTransInfoObjectDict(noAmount);
    EXPECT_EQ(s->runTransaction(noAmount)->Error, "Invalid amount.");
    auto adjust = dict({{"command", "adjust"}, {"amount", "1;2"}});
    EXPECT_EQ(service()->adjustTransaction(adjust)->Error, "Invalid amount.");
    EXPECT_EQ(gateway.https().requestCount(), 0u);
}

TEST_F(GatewayFormTest, RefundAndVoidRelease) {
    auto d = std::make_shared<RecordingDelegate>();
    auto refund = dict({{"refNum", "3100001"}, {"software", "App iOS v1.0b1 Library Version: 2.3.6"}});
    service()->runRefundTransAsyncDelegate(refund, d);
    ASSERT_TRUE(waitFor(d));
    EXPECT_EQ(d->calls, std::vector<std::string>{"refund"});
    auto form = gateway.formRequests().back();
    EXPECT_EQ(form.field("UMrefNum"), "3100001");
    EXPECT_EQ(form.field("UMsoftware"), "App iOS v1.0b1 Library Version: 2.3.6");
    EXPECT_NE(form.body.find("UMsoftware=App%20iOS%20v1.0b1"), std::string::npos);
    EXPECT_EQ(form.field("UMcommand"), "refund");
    EXPECT_EQ(form.count("UMentryMode"), 0u);
    EXPECT_EQ(seedAndDigest(form.field("UMhash").value_or("")).second,
              sim::PavoraGateway::md5Upper("refund:1234:::" +
                                           seedAndDigest(form.field("UMhash").value_or("")).first));
    EXPECT_TRUE(form.authentic) << form.refusal;
    EXPECT_EQ(d->response->Status, "Approved");
    EXPECT_EQ(d->response->RefNum, "3100001");

    struct Case {
        const char* iccdata;
    };
    for (const Case c : {Case{R"({"95":"0000008000","9F34":"1E0300"})"}, Case{""}}) {
        SCOPED_TRACE(c.iccdata);
        auto v = std::make_shared<RecordingDelegate>();
        service()->voidReleaseTransactionAsyncDelegate(dict({{"refNum", "3100002"}, {"iccdata", c.iccdata}}),
                                                       v);
        ASSERT_TRUE(waitFor(v));
        EXPECT_EQ(v->calls, std::vector<std::string>{"voidRelease"});
        form = gateway.formRequests().back();
        EXPECT_EQ(form.field("UMiccdata"), c.iccdata);
        EXPECT_EQ(form.field("UMcommand"), "void:release");
        EXPECT_TRUE(form.authentic) << form.refusal;
    }

    const vplatform::testing::HeldPort closed;
    const std::string refused = closed.url();
    auto offline = CorvantaUesoapService::init();
    offline->setHost(refused);
    const auto r = offline->runRefundTrans(dict({{"refNum", "1"}}));
    EXPECT_EQ(r->Status, "Error");
    EXPECT_EQ(r->Result, "E");
    EXPECT_EQ(r->ErrorCode, "0");
    EXPECT_EQ(r->Error, "Unable to connect to gateway.");

    auto broken = std::make_shared<RecordingDelegate>();
    service()->runRefundTransAsyncDelegate(nullptr, broken);
    ASSERT_TRUE(waitFor(broken));
    EXPECT_EQ(broken->response->Status, "Error") << "input that cannot take the added keys still completes";
}

// The gateway gives back no more than remains of a transaction it approved: a refund beyond that is
// refused with its error text and code, and one without an amount takes all that remains.
TEST_F(GatewayFormTest, ARefundBeyondWhatRemainsOfItsTransactionIsRefused) {
    auto sale = dict({{"command", "cc:sale"}, {"amount", "12.50"}});
    auto s = service();
    s->setTransInfoObjectDict(sale);
    const auto approved = s->runTransaction(sale);
    ASSERT_EQ(approved->Status, "Approved");
    const std::string refNum = approved->RefNum.value_or("");
    struct Row {
        const char* amount;  // nothing: the refund names no amount
        bool approved;
    };
    // An amount without a point is whole major units, as the gateway reads one.
    const Row rows[] = {{"20.00", false}, {"12.51", false}, {"5", true},      {"7.51", false}, {"5.00", true},
                        {"2.51", false},  {nullptr, true},  {nullptr, false}, {"0.01", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.amount ? row.amount : "(no amount)");
        vplatform::Value fields{{"refNum", refNum}};
        if (row.amount) fields["amount"] = row.amount;
        const auto r = service()->runRefundTrans(dict(fields));
        if (row.amount) {
            EXPECT_EQ(gateway.formRequests().back().field("UMamount"), row.amount);
        }
        if (row.approved) {
            EXPECT_EQ(r->Status, "Approved");
            continue;
        }
        EXPECT_EQ(r->Status, "Error");
        EXPECT_EQ(r->Result, "E");
        EXPECT_EQ(r->Error, std::string(sim::kPavoraRefundBeyondRemaining));
        EXPECT_EQ(r->ErrorCode, std::string(sim::kPavoraRefundBeyondRemainingCode));
    }
    EXPECT_EQ(gateway.transactions().at(0).refundedCents, 1250);

    // A released (voided) transaction has nothing left to give back.
    auto other = dict({{"command", "cc:sale"}, {"amount", "3.00"}});
    s = service();
    s->setTransInfoObjectDict(other);
    const auto released = s->runTransaction(other);
    ASSERT_EQ(released->Status, "Approved");
    ASSERT_EQ(service()->voidReleaseTransaction(dict({{"refNum", released->RefNum.value_or("")}}))->Status,
              "Approved");
    const auto afterRelease =
        service()->runRefundTrans(dict({{"refNum", released->RefNum.value_or("")}, {"amount", "1.00"}}));
    EXPECT_EQ(afterRelease->Status, "Error");
    EXPECT_EQ(afterRelease->Error, std::string(sim::kPavoraRefundBeyondRemaining));
}

TEST_F(GatewayFormTest, CaptureSignatureAndAdjust) {
    const std::string icc = R"({"9F26":"0102030405060708","9F27":"40"})";
    auto d = std::make_shared<RecordingDelegate>();
    service()->captureTransactionAsyncDelegate(
        dict({{"refNum", "3100009"}, {"iccdata", icc}, {"hash", "stale"}, {"key", "stale"}}), d);
    ASSERT_TRUE(waitFor(d));
    auto form = gateway.formRequests().back();
    EXPECT_EQ(form.field("UMrefNum"), "3100009");
    EXPECT_EQ(form.field("UMiccdata"), icc);
    EXPECT_EQ(form.field("UMcommand"), "adjust");
    EXPECT_EQ(form.field("UMkey"), "src-key");
    const auto [seed, digest] = seedAndDigest(form.field("UMhash").value_or(""));
    EXPECT_EQ(digest, sim::PavoraGateway::md5Upper("adjust:1234:::" + seed));
    EXPECT_EQ(d->response->Status, "Approved");
    EXPECT_TRUE(d->response->iccData.has_value()) << "the capture reads the issuer's chip data";

    auto adjust = std::make_shared<RecordingDelegate>();
    service()->adjustTransactionAsyncDelegate(
        dict({{"command", "adjust"}, {"refNum", "3100009"}, {"amount", "4.00"}, {"iccdata", "x"}}), adjust);
    ASSERT_TRUE(waitFor(adjust));
    EXPECT_EQ(adjust->calls, std::vector<std::string>{"adjust"});
    EXPECT_EQ(adjust->response->Status, "Approved");
    EXPECT_FALSE(adjust->response->iccData.has_value());
    EXPECT_TRUE(gateway.formRequests().back().authentic);

    auto signature = std::make_shared<RecordingDelegate>();
    service()->captureSignatureAsyncDelegate(dict({{"command", "cc:signature"},
                                                   {"amount", "4.00"},
                                                   {"invoice", "INV 2"},
                                                   {"signature", "iVBOR+/="}}),
                                             signature);
    ASSERT_TRUE(waitFor(signature));
    EXPECT_EQ(signature->calls, std::vector<std::string>{"signature"});
    form = gateway.formRequests().back();
    EXPECT_EQ(form.field("UMinvoice"), "INV 2");
    EXPECT_EQ(form.field("UMsignature"), "iVBOR+/=");
    EXPECT_NE(form.body.find("UMinvoice=INV%202"), std::string::npos);
    EXPECT_TRUE(form.authentic) << form.refusal;
}

TEST_F(GatewayFormTest, DebugLogOfASwipedSaleShowsNoSecrets) {
    CorvantaMiddlewareSettings::getInstance()->setEnableDebugLog(true);
    std::vector<std::string> lines;
    vplatform::ScopedObserver observer(
        MiddlewareLogNotification, nullptr,
        [&](const vplatform::Notification& n) { lines.push_back(n.userInfo.get<std::string>()); });
    auto sale = dict({{"command", "cc:sale"},
                      {"amount", "7.00"},
                      {"card", "4111111111111111"},
                      {"magstripe", "enc://%B4111111111111111^DOE/JOHN^2512101?"},
                      {"dukpt", "FFFF9876543210E00001"},
                      {"track2", ";4111111111111111=25121011234?"},
                      {"expir", "1225"}});
    auto s = service();
    s->setTransInfoObjectDict(sale);
    EXPECT_EQ(s->runTransaction(sale)->Status, "Approved");
    auto voidRelease = std::make_shared<RecordingDelegate>();
    service()->voidReleaseTransactionAsyncDelegate(
        dict({{"refNum", "3100001"}, {"iccdata", "{\"95\":\"00\"}"}}), voidRelease);
    ASSERT_TRUE(waitFor(voidRelease));

    ASSERT_GE(lines.size(), 3u);
    const std::string hash = (*sale)["hash"].get<std::string>();
    bool sawBody = false;
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        sawBody = sawBody || line.find("UMamount=7.00") != std::string::npos;
        for (const std::string& secret :
             {std::string("src-key"), hash.substr(2, 6), std::string("4111111111111111"),
              std::string("DOE/JOHN"), std::string("9876543210"), std::string("=2512")}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << secret;
        }
    }
    EXPECT_TRUE(sawBody);
}

// The gateway's reply is logged as well, its secrets masked: what it echoes of the card or the key
// stays out of the debug log.
TEST_F(GatewayFormTest, DebugLogOfAReplyMasksWhatItEchoes) {
    CorvantaMiddlewareSettings::getInstance()->setEnableDebugLog(true);
    std::vector<std::string> lines;
    vplatform::ScopedObserver observer(
        MiddlewareLogNotification, nullptr,
        [&](const vplatform::Notification& n) { lines.push_back(n.userInfo.get<std::string>()); });
    gateway.https().pushReply(
        "POST", "/gate",
        sim::Reply::text(200,
                         "UMstatus=Approved&UMresult=A&UMauthCode=A77&UMrefNum=3100077&UMkey=ECHOED-KEY"
                         "&UMpin=PIN-4321&UMmagstripe=%25B5500000000000004%5EDOE%2FJANE%5E2512&"
                         "UMcardno=5500000000000004"));
    auto sale = dict({{"command", "cc:sale"}, {"amount", "3.00"}});
    auto s = service();
    s->setTransInfoObjectDict(sale);
    EXPECT_EQ(s->runTransaction(sale)->Status, "Approved");
    bool sawReply = false;
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        sawReply = sawReply || line.find("UMrefNum=3100077") != std::string::npos;
        for (const char* secret : {"ECHOED-KEY", "PIN-4321", "5500000000000004", "DOE%2FJANE"})
            EXPECT_EQ(line.find(secret), std::string::npos) << secret;
    }
    EXPECT_TRUE(sawReply) << "the reply is logged";
}

}  // namespace
}  // namespace vendamo
