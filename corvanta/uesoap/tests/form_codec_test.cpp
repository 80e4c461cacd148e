#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "corvanta/uesoap/corvanta_form_codec.h"
#include "corvanta/uesoap/corvanta_transaction_response.h"
#include "corvanta/uesoap/corvanta_uesoap_service.h"
#include "platform/core/bounded_json.h"
#include "platform/net/http_error.h"

namespace vendamo {
namespace {

TEST(CorvantaFormCodecTest, BodyEncodesEveryValueInDictionaryOrder) {
    vplatform::Value d = vplatform::Value::object();
    d["command"] = "cc:sale";
    d["amount"] = "10.00";
    d["comments"] = "x&UMtestmode=1";
    d["custom1"] = "a b";
    d["hash"] = "m/123456/ABC/";
    d["count"] = 3;
    d["none"] = nullptr;
    EXPECT_EQ(CorvantaFormBody::build(d),
              "UMcommand=cc:sale&UMamount=10.00&UMcomments=x%26UMtestmode%3D1&UMcustom1=a%20b"
              "&UMhash=m%2F123456%2F"
              "ABC%2F&UMcount=3&UMnone=");
    EXPECT_EQ(CorvantaFormBody::build(vplatform::Value::array()), "");
}

TEST(CorvantaFormCodecTest, RedactionHidesSecretsAndCardData) {
    vplatform::Value d = vplatform::Value::object();
    d["key"] = "SOURCEKEY";
    d["hash"] = "m/123456/ABC/";
    d["card"] = "4111111111111111";
    d["magstripe"] = "enc://TRACKDATA";
    d["iccdata"] = "9F2608AABB";
    d["dukpt"] = "FFFF9876";
    d["track2"] = ";4111=2512?";
    d["amount"] = "10.00";
    const std::string logged = CorvantaFormBody::redacted(d);
    for (const char* secret : {"SOURCEKEY", "123456", "4111", "TRACKDATA", "AABB", "9876"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    }
    EXPECT_NE(logged.find("UMamount=10.00"), std::string::npos);
    EXPECT_NE(logged.find("UMkey=***"), std::string::npos);

    const std::string reply =
        CorvantaFormBody::redactedForm("UMstatus=Approved&UMiccdata=SECRET&UMkey=K&broken");
    EXPECT_EQ(reply, "UMstatus=Approved&UMiccdata=***&UMkey=***&broken");
    // Names the list knows whole are secret behind the gateway's prefix too.
    EXPECT_EQ(CorvantaFormBody::redactedForm("UMpin=1234&UMcardno=5500&UMcsc=998&UMksn=FF01&UMpinx=2"),
              "UMpin=***&UMcardno=***&UMcsc=***&UMksn=***&UMpinx=2");
    const auto dict = CorvantaFormBody::redactedDictionary(d);
    EXPECT_EQ(dict["card"], "***");
    EXPECT_EQ(dict["amount"], "10.00");
}

// A REST reply is a JSON object nested no deeper than the bound; anything else is no reply.
TEST(CorvantaFormCodecTest, RestRepliesAreBoundedJsonObjects) {
    const auto nested = [](std::size_t levels) {
        std::string text;
        for (std::size_t i = 1; i < levels; ++i) text += "{\"a\":";
        text += "{}";
        return text + std::string(levels - 1, '}');
    };
    EXPECT_TRUE(CorvantaUesoapService::jsonReplyObject(nested(vplatform::kMaxJsonDepth)));
    EXPECT_FALSE(CorvantaUesoapService::jsonReplyObject(nested(vplatform::kMaxJsonDepth + 1)));
    EXPECT_FALSE(CorvantaUesoapService::jsonReplyObject("[1]"));
    EXPECT_FALSE(CorvantaUesoapService::jsonReplyObject("\"text\""));
    EXPECT_FALSE(CorvantaUesoapService::jsonReplyObject("{\"a\":"));
    EXPECT_EQ(CorvantaUesoapService::jsonReplyObject(R"({"ok":true})"), (vplatform::Value{{"ok", true}}));
}

TEST(CorvantaFormCodecTest, ReadsReplies) {
    struct Case {
        const char* name;
        std::string reply;
        CorvantaFormReplyKeys keys;
        bool ok;
        std::function<void(const CorvantaTransactionResponse&)> check;
    };
    const Case cases[] = {
        {"approved", "UMstatus=Approved&UMresult=A&UMisDuplicate=N&UMbatch=12", CorvantaFormReplyKeys::All,
         true,
         [](const CorvantaTransactionResponse& r) {
             EXPECT_EQ(r.Status, "Approved");
             EXPECT_EQ(r.Result, "A");
             EXPECT_FALSE(r.isDuplicate);
             EXPECT_EQ(r.BatchNum, 12);
             EXPECT_EQ(r.ErrorCode, "0");
             EXPECT_FALSE(r.Error.has_value());
         }},
        {"every key",
         "UMauthCode=X1&UMrefNum=R1&UMavsResult=Y&UMavsResultCode=YYY&UMcvv2Result=M&UMcvv2ResultCode=MM"
         "&UMvpasResultCode=V&UMerror=E%20T&UMerrorcode=7&UMauthAmount=1.00&UMisDuplicate=Y"
         "&UMprocRefNum=P&UMconvertedAmount=2.50&UMconvertedAmountCurrency=EUR&UMconversionRate=1.1"
         "&UMcustnum=%2042x&UMiccdata=%7B%7D&UMbatch=-3",
         CorvantaFormReplyKeys::All, true,
         [](const CorvantaTransactionResponse& r) {
             EXPECT_EQ(r.AuthCode, "X1");
             EXPECT_EQ(r.RefNum, "R1");
             EXPECT_EQ(r.AvsResult, "Y");
             EXPECT_EQ(r.AvsResultCode, "YYY");
             EXPECT_EQ(r.CardCodeResult, "M");
             EXPECT_EQ(r.CardCodeResultCode, "MM");
             EXPECT_EQ(r.VpasResultCode, "V");
             EXPECT_EQ(r.Error, "E T");
             EXPECT_EQ(r.ErrorCode, "7");
             EXPECT_EQ(r.authAmount, "1.00");
             EXPECT_TRUE(r.isDuplicate);
             EXPECT_EQ(r.procRefNum, "P");
             EXPECT_EQ(*r.ConvertedAmount, CorvantaCurrencyAmount(250, 2));
             EXPECT_EQ(r.ConvertedAmountCurrency, "EUR");
             EXPECT_EQ(*r.ConversionRate, CorvantaCurrencyAmount(11, 1));
             EXPECT_EQ(r.CustNum, 42);
             EXPECT_EQ(r.iccData, "{}");
             EXPECT_EQ(r.BatchNum, -3);
         }},
        {"adjust reads no chip data", "UMstatus=Approved&UMiccdata=abc",
         CorvantaFormReplyKeys::WithoutIccData, true,
         [](const CorvantaTransactionResponse& r) {
             EXPECT_EQ(r.Status, "Approved");
             EXPECT_FALSE(r.iccData.has_value());
         }},
        {"void reads five keys", "UMstatus=Approved&UMrefNum=R&UMerrorcode=0", CorvantaFormReplyKeys::Void,
         true,
         [](const CorvantaTransactionResponse& r) {
             EXPECT_EQ(r.Status, "Approved");
             EXPECT_FALSE(r.RefNum.has_value());
         }},
        {"later key wins; value cut at a second =", "UMstatus=A&UMstatus=B=C", CorvantaFormReplyKeys::All,
         true, [](const CorvantaTransactionResponse& r) { EXPECT_EQ(r.Status, "B"); }},
        {"trailing & keeps fields read", "UMstatus=Approved&", CorvantaFormReplyKeys::All, false,
         [](const CorvantaTransactionResponse& r) { EXPECT_EQ(r.Status, "Approved"); }},
        {"empty text", "", CorvantaFormReplyKeys::All, false, [](const CorvantaTransactionResponse&) {}},
        {"html page", "<html><body class=\"x\">down</body></html>", CorvantaFormReplyKeys::All, false,
         [](const CorvantaTransactionResponse& r) { EXPECT_EQ(r.Status, "Error"); }},
        {"json", "{\"status\":\"ok\"}", CorvantaFormReplyKeys::All, false,
         [](const CorvantaTransactionResponse&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CorvantaTransactionResponse r;
        r.Result = "E";
        r.Status = "Error";
        r.ErrorCode = "0";
        EXPECT_EQ(CorvantaFormReply::read(c.reply, r, c.keys), c.ok);
        c.check(r);
    }
}

}  // namespace
}  // namespace vendamo

namespace vendamo {
namespace {

TEST(CorvantaTransportTest, ReplyTextsAndFailureReasons) {
    using S = CorvantaUesoapService;
    struct Case {
        const char* name;
        vplatform::HttpResult result;
        std::optional<std::string> text;  // none: "UEFailedPost" with `reason`
        std::string reason;
        const char* formError;
    };
    vplatform::HttpResponse page;
    page.status = 500;
    page.body = vplatform::bytesOf("UMstatus=Error");
    vplatform::HttpResponse blank;
    blank.status = 200;
    const auto refused = vplatform::urlError(vplatform::NSURLErrorCannotConnectToHost);
    const Case cases[] = {
        {"any status with a body is a reply", vplatform::HttpResult::of(page), "UMstatus=Error", "", ""},
        {"blank reply", vplatform::HttpResult::of(blank), std::nullopt, "Blank Response",
         "Unable to connect to gateway."},
        {"no network",
         vplatform::HttpResult::failure(vplatform::urlError(vplatform::NSURLErrorNotConnectedToInternet)),
         std::nullopt, "Operation could not be completed. Invalid argument", "No connection to Internet."},
        {"refused", vplatform::HttpResult::failure(refused), std::nullopt, refused.localizedDescription,
         "Unable to connect to gateway."},
        {"timed out", vplatform::HttpResult::failure(vplatform::urlError(vplatform::NSURLErrorTimedOut)),
         std::nullopt, vplatform::urlError(vplatform::NSURLErrorTimedOut).localizedDescription,
         "Unable to connect to gateway."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const std::string text = S::replyTextOrThrow(c.result);
            EXPECT_EQ(text, c.text);
        } catch (const CorvantaException& e) {
            EXPECT_FALSE(c.text.has_value());
            EXPECT_EQ(e.name(), "UEFailedPost");
            EXPECT_EQ(e.reason(), c.reason);
            EXPECT_EQ(S::formErrorText(e.reason()), c.formError);
        }
    }
}

}  // namespace
}  // namespace vendamo
