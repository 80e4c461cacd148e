/*
 * Drives the service's SOAP and REST calls against an emulated gateway and checks both sides: what
 * the gateway received and what the caller got back. Asynchronous calls report to a fresh
 * RecordingDelegate, and the test pumps the main queue through waitFor before it reads the result;
 * the synchronous variants return their value directly. Replies scripted with pushReply stand in
 * for the emulator's own answers where a test needs a broken or odd one. The emulator and the
 * settings are shared within a test, so the latest request is read straight after the call that
 * sent it, and changes such as a wrong PIN come late in a test.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvanta/uesoap/tests/pavora_test_support.h"
#include "platform/core/base64.h"

namespace vendamo {
namespace {

using testing::PavoraFixture;
using testing::RecordingDelegate;

class GatewaySoapRestTest : public PavoraFixture {
  protected:
    // Makes a new object on each call, so a test can swap the token or add a customer without
    // touching another call's input. The key and PIN are the pair the fixture puts in the
    // middleware settings. Without an argument the values are an empty object, not null.
    std::shared_ptr<CorvantaServiceParams> params(vplatform::Value values = vplatform::Value::object()) {
        auto p = std::make_shared<CorvantaServiceParams>();
        p->token = CorvantaSecurityToken::initWithSourceKeyPin("src-key", "1234");
        p->values = std::move(values);
        return p;
    }
};

// Supplies a bare XML fragment with no wrapper and no leading blank. The service puts it directly
// inside CustomerData, which AddCustomerAndVoidByReference checks in the raw body.
struct Customer : CorvantaXmlWriting {
    std::string getXML() const override { return "<FirstName xsi:type=\"xsd:string\">Ann</FirstName>"; }
};

TEST_F(GatewaySoapRestTest, ReceiptRendering) {
    // The receipt has to be registered before the call. The next test asks for number 999 without
    // registering it and gets a fault.
    gateway.setReceipt("3100001", "Thank you");
    auto d = std::make_shared<RecordingDelegate>();
    const auto input = params({{"refnum", "3100001"}});
    service()->getReceiptsAsyncDelegate(input, d);
    ASSERT_TRUE(waitFor(d));
    EXPECT_EQ(d->calls, std::vector<std::string>{"receipts"});
    // The delegate gets the very object that was passed in, which lets a caller match a completion
    // to its call.
    EXPECT_EQ(d->result.params, input);
    ASSERT_TRUE(d->result.receipts.has_value());
    EXPECT_FALSE(d->result.exception.has_value());
    const auto request = gateway.soapRequests().back();
    EXPECT_TRUE(request.authentic);
    EXPECT_EQ(request.command, "renderReceiptByName");
    EXPECT_EQ(request.texts.at("RefNum"), "3100001");
    // The input held only refnum, so the receipt name and content type are values the service adds
    // itself.
    EXPECT_EQ(request.texts.at("ReceiptName"), "PointOfSale");
    EXPECT_EQ(request.texts.at("ContentType"), "HTML");
    const auto http = gateway.requests().back();
    EXPECT_EQ(http.path, CorvantaUesoapService::kSoapPath);
    EXPECT_EQ(http.header("SoapAction"), "urn:ueSoapServerAction");
    EXPECT_EQ(http.header("Content-Type"), "text/xml; charset=utf-8");

    // The receipts field holds the reply XML, not the finished text. The element's content is
    // still Base64: "VGhhbmsgeW91" decodes to "Thank you".
    const std::string encoded =
        CorvantaTransactionResponse().parseTagXmlData("renderReceiptByNameReturn", *d->result.receipts);
    EXPECT_EQ(vplatform::stringOf(*vplatform::base64Decode(encoded)), "Thank you");
}

TEST_F(GatewaySoapRestTest, BadSoapRepliesBecomeExceptions) {
    // The script runs just before the call, so a pushed reply is used by its own case. Despite its
    // name, reasonPrefix is compared with the whole reason.
    struct Case {
        const char* name;
        std::function<void()> script;
        const char* exception;
        std::string reasonPrefix;
    };
    // The first case pushes nothing: the emulator itself answers the unknown receipt 999 with a
    // fault. The page case expects the reply body appended to the message, and the blank body has
    // its own exception name, so the three failures can be told apart.
    const Case cases[] = {
        {"fault", [] {}, "UESoapFault", "Error parsing xml response"},
        {"html page",
         [this] {
             gateway.https().pushReply("POST", std::string(CorvantaUesoapService::kSoapPath),
                                       sim::Reply::text(500, "<html>Server down</html>"));
         },
         "UECorruptResponse", "Unabled to parse server response: <html>Server down</html>"},
        {"empty body",
         [this] {
             gateway.https().pushReply("POST", std::string(CorvantaUesoapService::kSoapPath),
                                       sim::Reply::text(200, ""));
         },
         "UEFailedPost", "Blank Response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.script();
        auto d = std::make_shared<RecordingDelegate>();
        service()->getReceiptsAsyncDelegate(params({{"refnum", "999"}}), d);
        ASSERT_TRUE(waitFor(d));
        ASSERT_TRUE(d->result.exception.has_value());
        // A failed call fills exception and leaves receipts empty; the successful call in
        // ReceiptRendering does the reverse.
        EXPECT_FALSE(d->result.receipts.has_value());
        EXPECT_EQ(d->result.exception->name(), c.exception);
        EXPECT_EQ(d->result.exception->reason(), c.reasonPrefix);
        // The error code and type are checked for the fault alone, since the page and the blank
        // body contain no such details to read.
        if (std::string(c.exception) == "UESoapFault") {
            EXPECT_EQ(d->result.exception->userInfo()["errorcode"], "91919");
            EXPECT_EQ(d->result.exception->userInfo()["errortype"], "Unknown");
        }
    }

    struct CheckCase {
        const char* reply;
        const char* name;
    };
    // Calls the check directly, without HTTP. An empty string counts as corrupt here, while an
    // empty HTTP body above ended as UEFailedPost. The last reply is cut off after the opening
    // fault tag, so a fault is recognised without a complete document.
    for (const auto& c : {CheckCase{"", "UECorruptResponse"}, CheckCase{"plain", "UECorruptResponse"},
                          CheckCase{"<?xml version=\"1.0\"?><SOAP-ENV:Fault>", "UESoapFault"}}) {
        SCOPED_TRACE(c.reply);
        try {
            CorvantaUesoapService::parseForException(c.reply);
            // Reached only if nothing was thrown; without it a reply that passes the check would
            // go unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const CorvantaException& e) {
            EXPECT_EQ(e.name(), c.name);
        }
    }
    EXPECT_NO_THROW(CorvantaUesoapService::parseForException("<?xml version=\"1.0\"?><a/>"));

    // Null params still complete, so a caller waiting on the delegate does not hang. All three
    // result fields stay empty, and the unchanged request count shows that nothing was sent.
    auto none = std::make_shared<RecordingDelegate>();
    const auto before = gateway.https().requestCount();
    service()->getReceiptsAsyncDelegate(nullptr, none);
    ASSERT_TRUE(waitFor(none));
    EXPECT_FALSE(none->result.params || none->result.receipts || none->result.exception);
    EXPECT_EQ(gateway.https().requestCount(), before);
}

TEST_F(GatewaySoapRestTest, AddCustomerAndVoidByReference) {
    auto d = std::make_shared<RecordingDelegate>();
    auto input = params();
    input->customer = std::make_shared<Customer>();
    service()->addCustomerAsyncDelegate(input, d);
    ASSERT_TRUE(waitFor(d));
    ASSERT_TRUE(d->result.custnum.has_value());
    // The customer number is also handed over as reply XML, so the test searches for the element
    // instead of comparing with "4711".
    EXPECT_NE(d->result.custnum->find("<addCustomerReturn xsi:type=\"xsd:integer\">4711</addCustomerReturn>"),
              std::string::npos);
    auto request = gateway.soapRequests().back();
    EXPECT_EQ(request.command, "addCustomer");
    EXPECT_TRUE(request.authentic);
    EXPECT_EQ(request.texts.at("FirstName"), "Ann");
    // Looks at the raw body because the parsed texts would not show the wrapper's type or that the
    // fragment follows it directly.
    EXPECT_NE(request.body.find("<CustomerData xsi:type=\"ns1:CustomerObject\"><FirstName"),
              std::string::npos);

    // The void by reference goes to the SOAP endpoint and reads a SOAP reply.
    auto v = std::make_shared<RecordingDelegate>();
    service()->voidTransactionAsyncDelegate(dict({{"refNum", "3100001"}}), v);
    ASSERT_TRUE(waitFor(v));
    ASSERT_TRUE(v->response);
    EXPECT_EQ(v->response->Status, "Approved");
    EXPECT_EQ(v->response->Result, "A");
    // The emulator builds the code from the reference, "V" plus "3100001", so a match shows that
    // the reply belongs to this void.
    EXPECT_EQ(v->response->AuthCode, "V3100001");
    request = gateway.soapRequests().back();
    EXPECT_EQ(request.command, "voidTransaction");
    EXPECT_EQ(request.texts.at("RefNum"), "3100001");
    EXPECT_EQ(gateway.requests().back().path, CorvantaUesoapService::kSoapPath);

    // The "<" would break the envelope if it were written as it is. Reading "x<y" back from the
    // parsed request shows that it was escaped on the way out. A refused reference still gives a
    // response object, with Status "Error".
    const auto notFound = service()->voidTransaction(dict({{"refNum", "x<y"}}));
    ASSERT_TRUE(notFound);
    EXPECT_EQ(notFound->Status, "Error");
    EXPECT_EQ(gateway.soapRequests().back().texts.at("RefNum"), "x<y");

    // The void takes no token from its caller, so changing the PIN in the settings is enough to
    // make it fail. The result is then null, unlike the "Error" response above, and callers have
    // to handle both.
    CorvantaMiddlewareSettings::getInstance()->setPinNum("wrong");
    EXPECT_EQ(service()->voidTransaction(dict({{"refNum", "1"}})), nullptr) << "a fault reply is no response";

    // These params have neither token nor customer. The failure arrives through the delegate as an
    // exception, together with the same params object.
    auto noToken = std::make_shared<CorvantaServiceParams>();
    auto failed = std::make_shared<RecordingDelegate>();
    service()->addCustomerAsyncDelegate(noToken, failed);
    ASSERT_TRUE(waitFor(failed));
    EXPECT_TRUE(failed->result.exception.has_value());
    EXPECT_EQ(failed->result.params, noToken);
}

TEST_F(GatewaySoapRestTest, RestCalls) {
    gateway.setMerchantCapabilities({{"emv", true}, {"quickchip", true}});
    auto caps = std::make_shared<RecordingDelegate>();
    auto s = CorvantaUesoapService::init();  // REST calls follow the mode, not a set host
    // The key "paramterinfo" has to keep this spelling, as the service looks it up by that name.
    // The library version "2.3.6" comes out in the query as "middleware=ios-2.3.6".
    s->getMerchantCapAsyncDelegate(
        params({{"paramterinfo", {{"terminalinfo", "mp200"}, {"libraryversion", "2.3.6"}}}}), caps);
    ASSERT_TRUE(waitFor(caps));
    ASSERT_TRUE(caps->value.has_value());
    EXPECT_EQ((*caps->value)["quickchip"], true);
    auto http = gateway.requests().back();
    EXPECT_EQ(http.path, "/api/v2/merchant_capabilities");
    EXPECT_EQ(http.query, "terminal=mp200&middleware=ios-2.3.6");
    EXPECT_EQ(http.header("Accept"), "application/json");

    // An empty terminal name drops the whole query, even though a library version is given. The
    // temporary params live until the end of the full expression, so the raw pointer stays valid
    // during the call.
    EXPECT_TRUE(
        s->getMerchantCap(params({{"paramterinfo", {{"terminalinfo", ""}, {"libraryversion", "2"}}}}).get()));
    EXPECT_EQ(gateway.requests().back().query, "");

    gateway.https().pushReply("GET", "/api/v2/merchant_capabilities", sim::Reply::json(200, "[1,2]"));
    EXPECT_FALSE(s->getMerchantCap(params().get()).has_value()) << "a JSON array is no capabilities object";

    const auto list = s->getCert(params().get());
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE((*list)["certifications"].is_array());

    // The emulator echoes what it was sent under "received", so the serial "S1" there shows that
    // certinfo travelled in the request.
    const auto key = s->createCertKey(params({{"certinfo", {{"device", "mp200"}, {"serial", "S1"}}}}).get());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ((*key)["received"]["serial"], "S1");
    EXPECT_EQ(gateway.requests().back().method, "POST");

    struct LogCase {
        vplatform::Value loginfo;
        const char* path;
    };
    // With a certkey the path names that certification and ends in "transactions"; without one it
    // stops after "certifications/". In both cases the body is the complete loginfo, certkey
    // included.
    const LogCase logs[] = {
        {{{"certkey", "CK 1"}, {"tx", 1}}, "/api/Q7VX2ZRN/certifications/CK 1/transactions"},
        {{{"tx", 2}}, "/api/Q7VX2ZRN/certifications/"},
    };
    for (const auto& c : logs) {
        SCOPED_TRACE(c.path);
        auto d = std::make_shared<RecordingDelegate>();
        s->sendLogAsyncDelegate(params({{"loginfo", c.loginfo}}), d);
        ASSERT_TRUE(waitFor(d));
        ASSERT_TRUE(d->value.has_value());
        http = gateway.requests().back();
        EXPECT_EQ(http.path, c.path);
        // Compares parsed values, so the layout of the JSON text does not matter.
        EXPECT_EQ(vplatform::Value::parse(http.body), c.loginfo);
    }

    CorvantaMiddlewareSettings::getInstance()->setPinNum("wrong");
    auto unsigned_ = std::make_shared<RecordingDelegate>();
    s->getCertAsyncDelegate(std::make_shared<CorvantaServiceParams>(), unsigned_);
    ASSERT_TRUE(waitFor(unsigned_));
    EXPECT_FALSE(unsigned_->value.has_value()) << "no token, no request";
    auto wrongPin = params();
    wrongPin->token = CorvantaSecurityToken::initWithSourceKeyPin("src-key", "0000");
    // The gateway refuses the signature; its refusal is a JSON object, handed on like any reply.
    const auto refused = s->getCert(wrongPin.get());
    ASSERT_TRUE(refused.has_value());
    // A present value therefore does not mean success: a refusal shows only in its "error" key,
    // while a call without a token gives no value at all.
    EXPECT_EQ((*refused)["error"], "Invalid authorization");
}

TEST_F(GatewaySoapRestTest, TerminalFileDownload) {
    // The zero byte, the bytes above 0x7F and the newline would be cut short or altered if the
    // content were handled as a C string or as text.
    vplatform::Bytes file{'C', 'F', 'G', 0x00, 0xFF, 0x80, '\n', 0x7F};
    gateway.setTerminalFile("emv.cfg", file);
    const std::string md5 = sim::PavoraGateway::md5Upper(vplatform::stringOf(file));

    auto d = std::make_shared<RecordingDelegate>();
    service()->downloadTerminalFileAsyncDelegate(params({{"filename", "emv.cfg"}, {"hash", md5}}), d);
    ASSERT_TRUE(waitFor(d));
    ASSERT_TRUE(d->value.has_value());
    EXPECT_EQ(vplatform::dataOf((*d->value)["hashdata"]), file);
    EXPECT_EQ((*d->value)["filename"], "emv.cfg");
    // The download path is made of the hash and then the name, so both have to match what the
    // gateway holds.
    EXPECT_EQ(gateway.requests().back().path, "/api/v2/downloads/" + md5 + "/emv.cfg");

    struct Case {
        const char* name;
        std::string filename;
        std::string hash;
        bool sent;
    };
    // The first two cases reach the gateway and fail there; the other four are stopped before a
    // request goes out. "emv..cfg" contains no slash, so two dots in a row are enough to reject a
    // name.
    const Case cases[] = {
        {"not found", "other.cfg", md5, true},
        {"hash differs", "emv.cfg", sim::PavoraGateway::md5Upper("something else"), true},
        {"parent folder", "../emv.cfg", md5, false},
        {"dots in the name", "emv..cfg", md5, false},
        {"slash", "dir/emv.cfg", md5, false},
        {"no hash", "emv.cfg", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count grows over the whole test, so it is taken anew for each case: a sent case adds
        // exactly one, the others none.
        const auto before = gateway.https().requestCount();
        auto r = std::make_shared<RecordingDelegate>();
        service()->downloadTerminalFileAsyncDelegate(params({{"filename", c.filename}, {"hash", c.hash}}), r);
        ASSERT_TRUE(waitFor(r));
        EXPECT_FALSE(r->value.has_value());
        EXPECT_EQ(gateway.https().requestCount(), before + (c.sent ? 1u : 0u));
    }
    // Path, hash and bytes are all correct here, which leaves the status 500 as the only reason to
    // reject the reply.
    gateway.https().pushReply("GET", "/api/v2/downloads/" + md5 + "/emv.cfg",
                              sim::Reply{500, {}, vplatform::stringOf(file), {}});
    EXPECT_FALSE(service()->downloadTerminalFile(params({{"filename", "emv.cfg"}, {"hash", md5}}).get()))
        << "only an HTTP 200 carries the file";
}

}  // namespace
}  // namespace vendamo
