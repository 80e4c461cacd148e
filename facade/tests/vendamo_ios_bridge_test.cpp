// The JavaScript bridge driven by page scripts on the platform's engine: start-up against the
// maker-server emulator with a recording driver behind the facade, and a sale from the page through
// the Draviton driver on the real library, the emulated R620 and the Draviton-server emulator.

#include "facade/vendamo_ios_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/core/tests/server_transaction_fixture.h"
#include "draviton/reader/dvt_card_reader_driver_factory.h"
#include "draviton/reader/dvt_reader_gatekeeper.h"
#include "draviton/reader/dvt_reader_state_manager.h"
#include "draviton/reader/tests/kespa_test_support.h"
#include "draviton/transaction/tests/transaction_support.h"
#include "facade/draviton_v4_driver.h"
#include "facade/driver_factory.h"
#include "facade/global.h"
#include "facade/main_queue_delegate.h"
#include "facade/tests/draviton_gateway_support.h"
#include "facade/tests/test_support.h"
#include "platform/core/log.h"

namespace vendamo {
namespace {

using vplatform::Error;
using vplatform::Value;

// Every On function the bridge may call, each recording its name and arguments in `heard`.
constexpr const char* kRecordingPage = R"JS(
var heard = [];
function record(name) {
    return function() { heard.push([name].concat(Array.prototype.slice.call(arguments))); };
}
var OninitCompleted = record("OninitCompleted");
var OnpinPadConnectionCompleted = record("OnpinPadConnectionCompleted");
var OntransactionSaleCompleted = record("OntransactionSaleCompleted");
var OntransAuthorizationCompleted = record("OntransAuthorizationCompleted");
var OntransactionReturnCompleted = record("OntransactionReturnCompleted");
var OntransactionCaptureCompleted = record("OntransactionCaptureCompleted");
var OnvoiceRefferal = record("OnvoiceRefferal");
var OntransactionMessageUpdate = record("OntransactionMessageUpdate");
var OngetPinpadCompleted = record("OngetPinpadCompleted");
)JS";

// The page's record of calls, each a list of texts: its name, then its arguments.
Value pageCalls(std::initializer_list<std::vector<std::string>> calls) {
    // Each expected call turns into an array of texts, so it compares equal to an entry of `heard`
    // only if the page was given texts. The phone referral below therefore expects "false" as a
    // text, and a JavaScript boolean in its place would fail the comparison.
    Value list = Value::array();
    for (const auto& call : calls) list.push_back(Value(call));
    return list;
}

// A driver that records what the facade forwards and refuses a request without an amount, as the
// gateway drivers do.
struct RecordingDriver : CallOneProtocol {
    // Reports success from inside the call, so a start-up ends without any further step by the
    // driver. The delegate is kept weakly, which lets a test tell whether this method ran at all
    // by looking at whether the pointer has expired.
    void initwithWithTokenToServerAndDelegate(const Value&, const std::string&,
                                              const std::optional<std::string>&,
                                              std::weak_ptr<VendamoDelegate> d) override {
        delegate = d;
        if (auto app = d.lock()) app->initialisCompletedWithError(true, std::nullopt);
    }
    std::vector<std::string> getPinPads() override { return pinPads; }
    // Only the name is kept and no error is set, so connectPinPad is the step of a connection that
    // refuses.
    void selectPinPadConfigurationError(const std::string& name, std::optional<Error>*) override {
        selected = name;
    }
    // Refuses in every case, which gives the tests a known code to look for: 4006 here must come
    // out in the page as {"ERROR":"4006"}.
    void connectPinPad(std::optional<Error>* error) override {
        vplatform::setError(error, Error("PinPad not Connected", 4006));
    }
    void processSaleWithError(const Value& request, std::optional<Error>* error) override {
        take("sale", request, error);
    }
    void processReturnWithError(const Value& request, std::optional<Error>* error) override {
        take("return", request, error);
    }
    void processVoidWithError(const Value& request, std::optional<Error>* error) override {
        take("void", request, error);
    }
    void processAuthorizationWithError(const Value& request, std::optional<Error>* error) override {
        take("authorize", request, error);
    }
    void processCaptureWithError(const Value& request, std::optional<Error>* error) override {
        take("capture", request, error);
    }
    void phoneReferralWithAuthcode(bool accepted, const std::string& code) override {
        referrals.emplace_back(accepted, code);
    }
    void terminateTransaction() override {}
    void applicationSelected(long) override {}
    void signatureCapturedWithImag(bool, const vplatform::Bytes&) override {}

    // The request is stored before it is checked, so a refused one still counts in `requests`.
    // Both a null request and an object without "Amount" end in 5007: {"Reference":"ch_1"} is
    // recorded and then refused, while {"Amount":"1250"} leaves the error untouched.
    void take(const char* kind, const Value& request, std::optional<Error>* error) {
        requests.emplace_back(kind, request);
        if (!request.is_object() || !request.contains("Amount"))
            vplatform::setError(error, Error("NO Amount", 5007));
    }

    // It stays empty until a start-up has set the driver up, and it does not keep the delegate
    // alive afterwards.
    std::weak_ptr<VendamoDelegate> delegate;
    std::vector<std::string> pinPads{"R620", "MP200"};
    std::string selected;
    std::vector<std::pair<std::string, Value>> requests;
    std::vector<std::pair<bool, std::string>> referrals;
};

// Gives each test its own script engine, page and bridge, with one recording driver that the test
// can read and alter while the facade uses it.
class BridgePageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, since no start-up could get an
        // answer without the server.
        ASSERT_TRUE(maker.started);
        // The settings and the current facade belong to the process, so what an earlier test left
        // behind is cleared before anything is registered or started.
        Global::resetForTesting();
        Vendamo::resetForTesting();
        // The factory hands out the same driver object each time, so the tests can reach it
        // through `driver`. The function captures `this`, which is why TearDown has to take it out
        // again before the fixture goes.
        DriverFactory::registerDriver("Dravitonv4", [this] { return driver; });
        maker.server.setGatewayConfiguration(
            "tok", {{"name", "draviton"}, {"sandbox", true}, {"login", "L1"}, {"passkey", "P1"}});
        // The page's functions exist before the bridge object is exposed, so even the first report
        // has somewhere to land. exposeAs gives back something that tests false when it succeeded.
        ASSERT_TRUE(engine->evaluate(kRecordingPage).ok());
        ASSERT_FALSE(bridge->exposeAs("vendamo"));
    }
    void TearDown() override {
        DriverFactory::unregisterDriver("Dravitonv4");
        Vendamo::resetForTesting();
        Global::resetForTesting();
    }

    // The page's own record of its On calls, read back from the engine.
    Value heard() { return engine->evaluate("heard").value; }
    // Filters on the first element of each entry, which is the function's name, and keeps the
    // order of the calls. It returns an empty array if the function was not called.
    Value heardOf(const std::string& name) {
        Value calls = Value::array();
        for (const auto& call : heard()) {
            if (call[0] == name) calls.push_back(call);
        }
        return calls;
    }
    // The assertion leaves only this helper, not the test that called it, so a broken script is
    // reported and the test carries on with its next line.
    void run(const std::string& script) {
        const auto outcome = engine->evaluate(script);
        ASSERT_TRUE(outcome.ok()) << script << ": " << outcome.error->description();
    }
    // The start-up reply arrives later over HTTP, so the main queue is pumped until the page hears
    // of it. Afterwards `heard` already holds one OninitCompleted entry, which a test must count
    // or clear.
    void startFromPage() {
        run(R"(vendamo.initframework("tok"))");
        ASSERT_TRUE(testing::pumpUntil([&] { return !heardOf("OninitCompleted").empty(); }));
    }

    // Declared first, so capturing begins before the server, the engine and the bridge are built
    // and their lines are caught as well.
    vplatform::LogCapture log;
    testing::MakerFixture maker;
    std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
    std::shared_ptr<vplatform::JsEngine> engine = std::make_shared<vplatform::JsEngine>();
    std::shared_ptr<VendamoiOSBridge> bridge = VendamoiOSBridge::initwith(engine);
};

TEST_F(BridgePageTest, StartUpFromThePageReportsReadyAndNeverLogsTheToken) {
    // Turned on before the start-up, so that the check for the token is made against the fuller
    // log.
    Global::sharedGlobal().setLogMode(true);
    startFromPage();
    EXPECT_EQ(heardOf("OninitCompleted"),
              pageCalls({{"OninitCompleted", R"({"ready":"true","error":"0"})"}}));
    ASSERT_TRUE(bridge->ktsTrans());
    EXPECT_EQ(bridge->ktsTrans()->ktsToken(), "tok");
    EXPECT_EQ(maker.server.https().requests().at(0).header("X-Authorization"), "tok");
    EXPECT_TRUE(log.contains("EMVIOSBridge init"));
    // This looks for the bare letters, so even a line with the word "token" in it would fail. That
    // makes it stricter than a search for the token as a whole word.
    EXPECT_FALSE(log.contains("tok")) << log.joined();
}

TEST_F(BridgePageTest, AnUnknownMerchantReportsNotReadyWithTheCheckCode) {
    // The server was given a configuration only for "tok", so this start-up cannot pass the check.
    run(R"(vendamo.initframework("someone else"))");
    ASSERT_TRUE(testing::pumpUntil([&] { return !heardOf("OninitCompleted").empty(); }));
    const auto text = heardOf("OninitCompleted")[0][1].get<std::string>();
    // The page receives one JSON text rather than an object, so it has to be parsed before its
    // fields can be compared. Both fields are texts, "false" and a code other than "0".
    const auto parsed = Value::parse(text);
    EXPECT_EQ(parsed["ready"], "false");
    EXPECT_NE(parsed["error"], "0");
    EXPECT_TRUE(driver->delegate.expired()) << "no driver was set up";
}

TEST_F(BridgePageTest, PinPadListsAndDeviceResultsReachThePageAsTheirTexts) {
    startFromPage();
    run("vendamo.getpinpads()");
    // The list is changed between the calls to show that the driver is asked anew each time. An
    // empty list must still give "list":[] and a quote inside a name must arrive escaped.
    driver->pinPads = {};
    run("vendamo.getpinpads()");
    driver->pinPads = {"Pad \"7\""};
    run("vendamo.getpinpads()");
    EXPECT_EQ(heardOf("OngetPinpadCompleted"),
              pageCalls({{"OngetPinpadCompleted", R"({"list":["R620","MP200"]})"},
                         {"OngetPinpadCompleted", R"({"list":[]})"},
                         {"OngetPinpadCompleted", R"({"list":["Pad \"7\""]})"}}));

    // The device error of a connection, and the empty text without one.
    bridge->deviceconnectionComplete(Error("PinPad not Connected", 4006));
    // An error with code 0 counts as no error: the page gets the same empty text as for nullopt.
    bridge->deviceconnectionComplete(Error("fine", 0));
    bridge->deviceconnectionComplete(std::nullopt);
    EXPECT_EQ(heardOf("OnpinPadConnectionCompleted"),
              pageCalls({{"OnpinPadConnectionCompleted", R"({"ERROR":"4006"})"},
                         {"OnpinPadConnectionCompleted", ""},
                         {"OnpinPadConnectionCompleted", ""}}));

    // connectpinpad names the R620, logs the refusal's description and hands the refusal to the page,
    // which waits for the connection's report.
    run("vendamo.connectpinpad()");
    EXPECT_EQ(driver->selected, "R620");
    EXPECT_TRUE(log.contains("PinPad not Connected"));
    // Three entries come from the direct calls above and the fourth from the refused
    // connectpinpad.
    EXPECT_EQ(heardOf("OnpinPadConnectionCompleted").size(), 4u);
    EXPECT_EQ(heardOf("OnpinPadConnectionCompleted").back(),
              pageCalls({{"OnpinPadConnectionCompleted", R"({"ERROR":"4006"})"}}).front());
}

// A driver reports from its library's thread through MainQueueDelegate: the page's function runs when
// the main queue does, never on that thread.
TEST_F(BridgePageTest, PageCallsOfADriversReportRunOnTheMainQueue) {
    startFromPage();
    // Drops the start-up entry. The recording functions look up the global `heard` at each call,
    // so they go on writing to the new array.
    run("heard = []");
    // Joining before the first check means both reports have been handed over by then, so an empty
    // `heard` shows that they are waiting in the queue and not that the thread was slow.
    std::thread([&] {
        MainQueueDelegate(driver->delegate).transactionSaleCompleted(Value{{"status", "APPROVED"}});
        MainQueueDelegate(driver->delegate).transactionMessageUpdate("Insert card");
    }).join();
    EXPECT_EQ(heard(), Value::array());
    vplatform::MainQueue::shared()->runPending();
    EXPECT_EQ(heard(), (pageCalls({{"OntransactionSaleCompleted", R"({"status":"APPROVED"})"},
                                   {"OntransactionMessageUpdate", "Insert card"}})));
}

TEST_F(BridgePageTest, PhoneReferralAcceptsOnlyTheTextTrue) {
    startFromPage();
    // The argument is script source placed between the parentheses as it stands, quotes included,
    // so the last case calls phonereferral with no argument. Only the text "true" in exactly these
    // letters accepts: a boolean true does not. An authcode that is not text becomes "", so 1234
    // is accepted with an empty code, and input that is no JSON object gives false and "".
    const struct {
        const char* argument;
        bool accepted;
        const char* code;
    } cases[] = {
        {R"('{"result":"true","authcode":"AB12"}')", true, "AB12"},
        {R"('{"result":"TRUE","authcode":"AB12"}')", false, "AB12"},
        {R"('{"result":"false","authcode":"X"}')", false, "X"},
        {R"('{"result":true,"authcode":"AB12"}')", false, "AB12"},
        {R"('{"result":"true","authcode":1234}')", true, ""},
        {R"('{"result":"true"')", false, ""},
        {R"('[1,2]')", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        driver->referrals.clear();
        run(std::string("vendamo.phonereferral(") + c.argument + ")");
        // Even unreadable input leads to exactly one answer to the driver, so a referral is
        // declined and not left open.
        ASSERT_EQ(driver->referrals.size(), 1u);
        EXPECT_EQ(driver->referrals[0], std::make_pair(c.accepted, std::string(c.code)));
    }
}

TEST_F(BridgePageTest, RequestsReachTheFacadeAndEveryRefusalReachesThePage) {
    startFromPage();
    run(R"(vendamo.processsale('{"Amount":"1250"}'))");
    run(R"(vendamo.processauthorize('{"Amount":"300"}'))");
    run(R"(vendamo.processcapture('{"Reference":"ch_1"}'))");
    run(R"(vendamo.processreturn('{"Amount":"1"}'))");
    // All four are counted although the capture was refused, because the driver records a request
    // before it checks the amount.
    ASSERT_EQ(driver->requests.size(), 4u);
    EXPECT_EQ(driver->requests[0], std::make_pair(std::string("sale"), Value{{"Amount", "1250"}}));
    EXPECT_EQ(driver->requests[1], std::make_pair(std::string("authorize"), Value{{"Amount", "300"}}));
    EXPECT_EQ(driver->requests[2].first, "capture");
    EXPECT_EQ(driver->requests[3].first, "return");
    // A well-formed request's refusal reaches the page too: it waits for that function.
    EXPECT_EQ(heardOf("OntransactionCaptureCompleted"),
              pageCalls({{"OntransactionCaptureCompleted", R"({"ERROR":"5007"})"}}));
    // The sale had an amount and was not refused, so the page hears nothing until the driver
    // reports a result.
    EXPECT_TRUE(heardOf("OntransactionSaleCompleted").empty());

    // The texts are cut off, no JSON at all, missing, and followed by a stray brace. Each call
    // still has to reach the driver once, as null, so that its refusal of 5007 comes back through
    // the function belonging to that operation.
    const struct {
        const char* call;
        const char* resultFunction;
    } broken[] = {
        {"vendamo.processsale('{\"Amount\":')", "OntransactionSaleCompleted"},
        {"vendamo.processauthorize('not json')", "OntransAuthorizationCompleted"},
        {"vendamo.processcapture()", "OntransactionCaptureCompleted"},
        {"vendamo.processreturn('{\"Amount\":\"1\"}}')", "OntransactionReturnCompleted"},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.call);
        driver->requests.clear();
        run("heard = []");
        run(b.call);
        ASSERT_EQ(driver->requests.size(), 1u);
        EXPECT_TRUE(driver->requests[0].second.is_null()) << "the facade is handed no request";
        EXPECT_EQ(heardOf(b.resultFunction), pageCalls({{b.resultFunction, R"({"ERROR":"5007"})"}}));
    }

    // The operations the page may call that change nothing.
    driver->requests.clear();
    // Taken after the loop, so it holds the last refusal; the comparison below shows that nothing
    // was added to it.
    const auto before = heard();
    run(R"(vendamo.processvoid('{"Amount":"1"}'); vendamo.selectpinpad("MP200");
           vendamo.tmsupdate(); vendamo.confirmcardinforesult('{"result":"true"}'))");
    EXPECT_TRUE(driver->requests.empty());
    // Still empty because no connectpinpad ran in this test and selectpinpad("MP200") does not
    // reach the driver.
    EXPECT_EQ(driver->selected, "");
    EXPECT_EQ(heard(), before);
}

TEST_F(BridgePageTest, DelegateCallsBecomePageCallsAndMissingOrFailingOnesAreSkipped) {
    startFromPage();
    // The lock gives a strong pointer, so the delegate stays in place while the test calls it
    // directly as a driver would.
    auto delegate = driver->delegate.lock();
    ASSERT_TRUE(delegate);
    delegate->transactionSaleCompleted(Value{{"status", "APPROVED"}, {"Reference", "ch_1"}});
    delegate->transAuthorizationCompleted(Value{{"error", "Declined"}});
    delegate->transactionReturnCompleted(Value{{"Refunded", "Refunded"}});
    delegate->transactionCaptureCompleted(Value{{"Transtype", "Capture"}});
    delegate->voiceReferralWithphone(false, "+1 555 0100");
    delegate->transactionMessageUpdate("Insert card ");
    // Neither this call nor the next has an entry in the list expected below, so both must pass
    // without a page call or a failure.
    delegate->transactionVoidCompleted(Value{{"Voided", "Voided"}});
    delegate->EMVApplicationList(Value{"VISA"});
    EXPECT_FALSE(delegate->respondsTo("captureSignature"));
    EXPECT_EQ(heard(),
              (pageCalls({{"OninitCompleted", R"({"ready":"true","error":"0"})"},
                          {"OntransactionSaleCompleted", R"({"status":"APPROVED","Reference":"ch_1"})"},
                          {"OntransAuthorizationCompleted", R"({"error":"Declined"})"},
                          {"OntransactionReturnCompleted", R"({"Refunded":"Refunded"})"},
                          {"OntransactionCaptureCompleted", R"({"Transtype":"Capture"})"},
                          {"OnvoiceRefferal", "false", "+1 555 0100"},
                          {"OntransactionMessageUpdate", "Insert card "}})));

    // A page without the function is skipped; one that throws is logged by name, without what it
    // was given, and the next call still arrives.
    run(R"(delete OntransactionSaleCompleted; var OntransactionSaleCompleted = undefined;
           OntransAuthorizationCompleted = function(t) { throw new Error("bad page " + t); };)");
    // The page's variable is now undefined, so this call adds nothing to `heard`.
    delegate->transactionSaleCompleted(Value{{"status", "APPROVED"}});
    delegate->transAuthorizationCompleted(Value{{"Cardinfo", "secret-411111"}});
    delegate->transactionMessageUpdate("after");
    // The log line names the function only. The thrown message repeats the argument, so logging
    // the exception's text would bring the card data into the log.
    EXPECT_TRUE(log.contains("OntransAuthorizationCompleted failed in the page"));
    EXPECT_FALSE(log.contains("secret-411111"));
    EXPECT_EQ(heard().back(), Value(std::vector<std::string>{"OntransactionMessageUpdate", "after"}));
    // Seven entries were there before the page was altered, and only "after" was added to them.
    EXPECT_EQ(heard().size(), 8u);
}

TEST_F(BridgePageTest, TheBridgeAndItsFacadeDoNotKeepEachOtherAlive) {
    startFromPage();
    std::weak_ptr<VendamoiOSBridge> weakBridge = bridge;
    // This strong pointer is held while the bridge is dropped, so the bridge can expire below only
    // if the delegate does not own it.
    auto delegate = driver->delegate.lock();
    ASSERT_TRUE(delegate);
    bridge.reset();
    EXPECT_TRUE(weakBridge.expired());
    // The facade's later reports find no bridge and are dropped.
    delegate->transactionSaleCompleted(Value{{"status", "APPROVED"}});
    EXPECT_TRUE(heardOf("OntransactionSaleCompleted").empty());
    // The page still has its `vendamo` object after the bridge is gone. The call must run without
    // a script error, which `run` checks, and give no result.
    run(R"(vendamo.getpinpads())");
    EXPECT_TRUE(heardOf("OngetPinpadCompleted").empty());
}

// ---- A sale from the page through the Draviton driver ---------------------------------------------

class BridgeDravitonSaleTest : public testing::DravitonGatewayFixture {
  protected:
    void SetUp() override {
        DravitonGatewayFixture::SetUp();
        // A failed assertion in the base SetUp returns only from that function, so it has to be
        // checked here before the page is set up on a half-built fixture.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(engine->evaluate(kRecordingPage).ok());
        ASSERT_FALSE(bridge->exposeAs("vendamo"));
    }
    // The test holds the bridge as the app would, so letting go of the app means dropping this
    // pointer.
    void releaseApp() override { bridge.reset(); }
    // Compares with the boolean true itself, so a condition that yields some other truthy value,
    // such as a text, does not hold.
    bool pageHolds(const char* condition) { return engine->evaluate(condition).value == Value(true); }

    std::shared_ptr<vplatform::JsEngine> engine = std::make_shared<vplatform::JsEngine>();
    std::shared_ptr<VendamoiOSBridge> bridge = VendamoiOSBridge::initwith(engine);
};

TEST_F(BridgeDravitonSaleTest, APageRunsASaleThroughTheR620AndReadsItsResult) {
    powerR620();
    sim::KespaCard card;
    // Without a PIN the sale needs no entry at the reader, so presenting the chip is the only step
    // the test has to play.
    card.pinRequired = false;
    emulator->insertCard(card);
    cardFollowsTheHost();

    // The page starts the kit, and once ready connects the R620 and asks for the sale.
    ASSERT_TRUE(engine
                    ->evaluate(R"JS(
        var sale;
        OninitCompleted = function(t) {
            heard.push(["OninitCompleted", t]);
            if (JSON.parse(t).ready === "true") ready = true;
        };
        OntransactionSaleCompleted = function(t) { sale = JSON.parse(t); };
        var ready = false;
        vendamo.initframework("merchant");
    )JS")
                    .ok());
    // The page sets `ready` only after reading "true" from the report, so a refused start-up runs
    // into the time limit here.
    ASSERT_TRUE(pumpUntil([&] { return pageHolds("ready"); }));
    // The driver loads the merchant's account as it is created.
    ASSERT_TRUE(pumpUntil([&] { return !server.requests().empty(); }));
    // The account must have been taken in, not merely asked for, before the sale is requested.
    ASSERT_TRUE(pumpUntil([&] { return accountLoaded(); }));
    // Both calls go out in one script, without waiting for the connection's report, so the sale is
    // requested before the reader has been found.
    ASSERT_TRUE(
        engine->evaluate(R"(vendamo.connectpinpad(); vendamo.processsale('{"Amount":"1250"}'))").ok());

    // The reader advertises on each turn of the wait, so it does not matter at which moment the
    // driver starts to look for it.
    ASSERT_TRUE(pumpUntil([&] {
        reader->advertiseNow();
        return readerWaitsForChip();
    })) << "the driver found the R620, selected it and began";
    readerCardResult(0x01);
    // `sale` was declared without a value and stays undefined until the completion has been
    // parsed, so this waits for the result itself.
    ASSERT_TRUE(pumpUntil([&] { return pageHolds("sale !== undefined"); }, 30));

    const auto charges = server.charges();
    ASSERT_EQ(charges.size(), 1u);
    // The page sent the amount as the text "1250", the service receives the number 1250, and the
    // page reads it back as text again, which the strict comparison below relies on.
    EXPECT_EQ(charges[0].amount, 1250);
    // What the page read back is the driver's result: approved, for the charge the service made.
    EXPECT_TRUE(pageHolds(R"(sale.status === "APPROVED" && sale.AuthorizedAmount === "1250")"));
    EXPECT_EQ(engine->evaluate("sale.Reference").value, charges[0].id);
    EXPECT_EQ(engine->evaluate("sale.Module").value, "R620");
    // The page cannot capture a signature: it was not asked, and the sale did not wait for one.
    EXPECT_TRUE(server.signatures().empty());
    EXPECT_TRUE(pageHolds(R"(heard.some(function(c) { return c[0] === "OnpinPadConnectionCompleted"; }))"));
    // The maker's server is told of the sale separately from the page, so its record may come
    // later and has to be waited for.
    ASSERT_TRUE(pumpUntil([&] { return maker.server.records().size() == 1; }));
    EXPECT_EQ(maker.server.records()[0].data["result"], "APPROVED");
}

}  // namespace
}  // namespace vendamo
