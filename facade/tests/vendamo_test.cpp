/*
 * Drives a Vendamo facade from both ends: a recording delegate acts as the app, recording drivers
 * come out of the factory, and an emulated maker server supplies the gateway configuration. A
 * start-up sends the token, checks the reply and lets the gateway name choose the driver class;
 * the driver made becomes the process-wide one that any facade forwards to. Driver, current
 * facade, settings and factory are shared by the process, so the fixture resets them around each
 * test. Replies are handled on the main queue, which a test must pump before it looks at the
 * outcome. The last tests follow a refusal back to the app, through the out-parameter if one is
 * given and otherwise as the matching completion or a log line.
 */
#include "facade/vendamo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "facade/driver_factory.h"
#include "facade/global.h"
#include "facade/record_outbox.h"
#include "facade/tests/test_support.h"
#include "facade/transaction_comm.h"
#include "facade/vendamo_errors.h"
#include "platform/core/bounded_json.h"
#include "platform/core/log.h"
#include "platform/core/tests/held_port.h"
#include "platform/net/http_error.h"

namespace vendamo {
namespace {

using testing::MakerFixture;
using testing::pumpUntil;
using vplatform::Error;
using vplatform::Value;

// The app's side: every delegate call in order.
struct RecordingAppDelegate : VendamoDelegate {
    // Kept apart from `results` and outside the mutex: the tests wait for start-up reports by
    // pumping the main queue on their own thread and read them there.
    void initialisCompletedWithError(bool success, const std::optional<Error>& error) override {
        initCalls.push_back({success, error});
    }
    // Stores the error's domain and code as an object, or null when the connection came without an
    // error, so that a connection can be compared like the other results.
    void deviceconnectionComplete(const std::optional<Error>& error) override {
        add("connection", error ? Value{{"error", error->domain}, {"code", error->code}} : Value());
    }
    // The short names given here and below are the ones the `completion` column of facadeCalls()
    // is compared with, so the two must be changed together.
    void transactionSaleCompleted(const Value& r) override { add("sale", r); }
    void transAuthorizationCompleted(const Value& r) override { add("auth", r); }
    void transactionReturnCompleted(const Value& r) override { add("return", r); }
    void transactionCaptureCompleted(const Value& r) override { add("capture", r); }
    void transactionVoidCompleted(const Value& r) override { add("void", r); }
    void voiceReferralWithphone(bool, const std::string&) override {}
    void transactionMessageUpdate(const std::string&) override {}

    // The thread is noted under the same lock as the result, so `lastThread` belongs to the newest
    // entry.
    void add(std::string name, Value value) {
        std::lock_guard lock(mutex);
        results.emplace_back(std::move(name), std::move(value));
        lastThread = std::this_thread::get_id();
    }
    // Returns the results and leaves the list empty in one step under the lock. Tests call it once
    // to throw away what is left over and again after a call, so the second answer holds only what
    // that call caused.
    std::vector<std::pair<std::string, Value>> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(results, {});
    }

    std::vector<std::pair<bool, std::optional<Error>>> initCalls;
    std::mutex mutex;  // refusals may come on the calling thread
    std::vector<std::pair<std::string, Value>> results;
    std::thread::id lastThread;
};

// A driver that records what reaches it; it sets the out-parameter so that forwarding shows.
struct RecordingDriver : CallOneProtocol {
    // The class name is the key the driver was registered under. It shows which gateway was chosen
    // and appears in the errors the driver makes.
    explicit RecordingDriver(std::string cls) : className(std::move(cls)) {}
    // Stores what it was given and reports nothing to the delegate. A successful start-up
    // therefore leaves the app's `initCalls` empty, and the tests read an empty list as the
    // absence of a failure.
    void initwithWithTokenToServerAndDelegate(const Value& c, const std::string& t,
                                              const std::optional<std::string>& s,
                                              std::weak_ptr<VendamoDelegate> d) override {
        calls.push_back("init");
        configuration = c;
        token = t;
        server = s;
        delegate = std::move(d);
    }
    std::vector<std::string> getPinPads() override {
        calls.push_back("getPinPads");
        return {"pad-1"};
    }
    void selectPinPadConfigurationError(const std::string& n, std::optional<Error>* e) override {
        note("select:" + n, e);
    }
    void connectPinPad(std::optional<Error>* e) override { note("connect", e); }
    void processSaleWithError(const Value& r, std::optional<Error>* e) override {
        note("sale:" + r.dump(), e);
    }
    void processReturnWithError(const Value& r, std::optional<Error>* e) override {
        note("return:" + r.dump(), e);
    }
    void processVoidWithError(const Value& r, std::optional<Error>* e) override {
        note("void:" + r.dump(), e);
    }
    // There is no out-parameter here, so only the call is recorded. The boolean is written as a
    // digit: true with "AB12" becomes "referral:1AB12".
    void phoneReferralWithAuthcode(bool a, const std::string& c) override {
        calls.push_back("referral:" + std::to_string(a) + c);
    }
    void processAuthorizationWithError(const Value& r, std::optional<Error>* e) override {
        note("auth:" + r.dump(), e);
    }
    void processCaptureWithError(const Value& r, std::optional<Error>* e) override {
        note("capture:" + r.dump(), e);
    }
    void terminateTransaction() override { calls.push_back("terminate"); }
    void applicationSelected(long i) override { calls.push_back("app:" + std::to_string(i)); }
    // Records the size of the image, not its bytes: false with three bytes becomes
    // "signature:0:3".
    void signatureCapturedWithImag(bool a, const vplatform::Bytes& image) override {
        calls.push_back("signature:" + std::to_string(a) + ":" + std::to_string(image.size()));
    }

    // The call is added first, so the error's code is its place in `calls`, counted from 1. After
    // "init" a sale is number 2 and gives code 2. A null pointer is allowed and leaves only the
    // record.
    void note(std::string call, std::optional<Error>* e) {
        calls.push_back(std::move(call));
        if (e) *e = Error("seen by " + className, static_cast<long>(calls.size()));
    }

    std::string className;
    std::vector<std::string> calls;
    Value configuration;
    std::string token;
    std::optional<std::string> server;
    std::weak_ptr<VendamoDelegate> delegate;
};

// Sets up the emulated server, the recording app and a factory entry for each of the three driver
// classes. Each driver the factory makes is also kept in `made`, so a test can see how many were
// created and what reached them.
class VendamoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(maker.started);
        Vendamo::resetForTesting();
        Global::resetForTesting();
        for (const char* cls : {"VureDuduDriver", "Dravitonv4", "PavoraDriver"}) {
            // `cls` is captured by value because the loop variable is gone by the time the factory
            // calls this. A new driver is made on each call, which is how a replaced driver can be
            // told from the old one.
            DriverFactory::registerDriver(cls, [this, cls] {
                made.push_back(std::make_shared<RecordingDriver>(cls));
                return made.back();
            });
        }
    }
    void TearDown() override {
        // The registered functions point to this fixture, so they must not outlive it.
        DriverFactory::resetForTesting();
        Vendamo::resetForTesting();
        Global::resetForTesting();
    }

    // Starts a facade for the token and waits until the start-up reply has been handled.
    std::shared_ptr<Vendamo> startUp(const std::string& token) {
        auto facade = Vendamo::initwithDelegate(token, app);
        // Either sign ends the wait. A start-up that succeeds makes no report with these drivers,
        // and one that fails in transport does not set inited(). A report left over from an
        // earlier start-up would end the wait at once, so callers clear `initCalls` before
        // starting again.
        EXPECT_TRUE(pumpUntil([&] { return facade->inited() || !app->initCalls.empty(); }));
        return facade;
    }

    MakerFixture maker;
    std::shared_ptr<RecordingAppDelegate> app = std::make_shared<RecordingAppDelegate>();
    std::vector<std::shared_ptr<RecordingDriver>> made;
};

TEST_F(VendamoTest, StartUpChecksTheConfiguration) {
    struct Case {
        const char* what;
        Value data;
        std::optional<long> code;  // the Dictionary Check Error code, none for success
        const char* driverClass;   // made when the check passes
    };
    // A key that is absent passes, while one that is present with null fails. The codes depend on
    // the gateway: a null passkey gives -3 for vuredudu, -6 for draviton and -4 for pavora, and -4
    // also stands for vuredudu's passkey2. The name must be text in exactly these lower-case
    // letters, otherwise the code is -1.
    const Case cases[] = {
        {"pavora with keys",
         {{"name", "pavora"}, {"login", "L"}, {"passkey", "P"}},
         std::nullopt,
         "PavoraDriver"},
        {"pavora, keys absent", {{"name", "pavora"}}, std::nullopt, "PavoraDriver"},
        {"vuredudu",
         {{"name", "vuredudu"}, {"passkey", "P"}, {"passkey2", "Q"}},
         std::nullopt,
         "VureDuduDriver"},
        {"draviton", {{"name", "draviton"}, {"login", "L"}, {"passkey", "P"}}, std::nullopt, "Dravitonv4"},
        {"vuredudu passkey2 null",
         {{"name", "vuredudu"}, {"passkey", "P"}, {"passkey2", nullptr}},
         -4,
         nullptr},
        {"vuredudu passkey null",
         {{"name", "vuredudu"}, {"passkey", nullptr}, {"passkey2", "Q"}},
         -3,
         nullptr},
        {"draviton login null", {{"name", "draviton"}, {"login", nullptr}, {"passkey", "P"}}, -5, nullptr},
        {"draviton passkey null", {{"name", "draviton"}, {"login", "L"}, {"passkey", nullptr}}, -6, nullptr},
        {"pavora passkey null", {{"name", "pavora"}, {"login", "L"}, {"passkey", nullptr}}, -4, nullptr},
        {"name in other case", {{"name", "VureDudu"}, {"passkey", "P"}, {"passkey2", "Q"}}, -1, nullptr},
        {"name not text", {{"name", 3}}, -1, nullptr},
        {"no name", {{"login", "L"}}, -1, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string token = "merchant-" + std::to_string(++n);
        maker.server.setGatewayConfiguration(token, c.data);
        maker.server.https().clearRequests();
        app->initCalls.clear();
        made.clear();
        // Removes the driver and facade of the case before, so that a null callone() below means
        // this case made no driver.
        Vendamo::resetForTesting();

        auto facade = startUp(token);
        // True for the failing cases too: it tells that a reply was handled, not that the
        // configuration was accepted.
        EXPECT_TRUE(facade->inited());
        const auto seen = maker.server.https().requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].target, "/v2/gateways");
        EXPECT_EQ(seen[0].header("X-Authorization"), token);
        // The facade becomes the shared one once its reply is handled, even if the check then
        // refuses the configuration.
        EXPECT_EQ(Vendamo::shared(), facade);
        if (c.code) {
            ASSERT_EQ(app->initCalls.size(), 1u);
            EXPECT_FALSE(app->initCalls[0].first);
            EXPECT_EQ(app->initCalls[0].second, Error("Dictionary Check Error", *c.code));
            EXPECT_TRUE(made.empty());
            EXPECT_EQ(Vendamo::callone(), nullptr);
        } else {
            // No report means no failure here, because the recording driver does not announce its
            // own success.
            EXPECT_TRUE(app->initCalls.empty());
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(made[0]->className, c.driverClass);
            EXPECT_EQ(Vendamo::callone(), made[0]);
            EXPECT_EQ(made[0]->calls, std::vector<std::string>{"init"});
            EXPECT_EQ(made[0]->token, token);
            EXPECT_FALSE(made[0]->server);
            // The driver is handed the app's own delegate object and not something wrapped around
            // it.
            EXPECT_EQ(made[0]->delegate.lock(), app);
            // None of these configurations holds a boolean, so the driver must receive the data
            // exactly as the server sent it.
            EXPECT_EQ(made[0]->configuration, c.data);
        }
    }
}

TEST_F(VendamoTest, SandboxChoosesTestModeAndBooleansReachTheDriverAsTexts) {
    struct Case {
        Value sandbox;
        bool production;
    };
    // Only the boolean true and the text "true" choose test mode. A missing key, "yes" and the
    // number 1 all leave the facade in production. Value() stands for the missing key, since a
    // null is not put into the data below.
    const Case cases[] = {{true, false},   {"true", false}, {false, true},
                          {Value(), true}, {"yes", true},   {1, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sandbox.dump());
        const std::string token = "sandbox-" + std::to_string(++n);
        // Keys and values holding the letters of true and false are left alone.
        Value data = {{"name", "pavora"}, {"login", "abctruexyz"}, {"passkey", "falsehood"}, {"tip", true}};
        if (!c.sandbox.is_null()) data["sandbox"] = c.sandbox;
        maker.server.setGatewayConfiguration(token, data);
        made.clear();
        // Starts from the opposite of the expected mode, so a start-up that leaves the setting
        // alone fails. For {true, false} it is set to production first and has to be switched to
        // test mode.
        Global::sharedGlobal().setInProduction(!c.production);

        startUp(token);
        EXPECT_EQ(Global::sharedGlobal().inProduction(), c.production);
        EXPECT_TRUE(app->initCalls.empty());
        ASSERT_EQ(made.size(), 1u);
        const Value& seen = made[0]->configuration;
        EXPECT_EQ(seen["login"], "abctruexyz");
        EXPECT_EQ(seen["passkey"], "falsehood");
        // The boolean true was sent and the text "true" arrives, while "abctruexyz" and
        // "falsehood" stay whole. Conversion must therefore work on values and not replace letters
        // in the reply's text.
        EXPECT_EQ(seen["tip"], "true");
        if (c.sandbox.is_boolean()) {
            EXPECT_EQ(seen["sandbox"], c.sandbox.get<bool>() ? "true" : "false");
        }
    }
}

TEST_F(VendamoTest, RepliesThatAreNotAConfigurationFailTheCheck) {
    // An error status with valid JSON, a good status with no JSON and an empty refusal all count
    // as a reply without a usable name. They end in the same -1, not in a transport error.
    const std::pair<int, std::string> replies[] = {
        {500, R"({"status":"error","message":"server trouble"})"},
        {200, "not json"},
        {401, ""},
    };
    int n = 0;
    for (const auto& [status, body] : replies) {
        const std::string token = "odd-" + std::to_string(++n);
        maker.server.setGatewayReply(token, body, status);
        app->initCalls.clear();
        startUp(token);
        ASSERT_EQ(app->initCalls.size(), 1u) << body;
        EXPECT_EQ(app->initCalls[0].second, Error("Dictionary Check Error", -1));
        // A reply that cannot be read must not put the facade into test mode.
        EXPECT_TRUE(Global::sharedGlobal().inProduction());
        // `made` is not cleared between the cases, so this covers the earlier replies as well.
        EXPECT_TRUE(made.empty());
    }
}

TEST_F(VendamoTest, ServerDownReportsTheTransportErrorAndMakesNoDriver) {
    const auto refusing = vplatform::testing::HeldPort::beside(maker.server.https().port());
    maker.server.stop();
    auto facade = Vendamo::initwithDelegate("merchant", app);
    ASSERT_TRUE(pumpUntil([&] { return !app->initCalls.empty(); }));
    ASSERT_EQ(app->initCalls.size(), 1u);
    EXPECT_FALSE(app->initCalls[0].first);
    ASSERT_TRUE(app->initCalls[0].second);
    EXPECT_EQ(app->initCalls[0].second->domain, vplatform::kNSURLErrorDomain);
    EXPECT_EQ(app->initCalls[0].second->code, kMakerServerTransportError);
    // No reply was handled, so the facade is neither started nor made the shared one. This differs
    // from a refused configuration, after which both are the case.
    EXPECT_FALSE(facade->inited());
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(Vendamo::shared(), nullptr);

    // Offline reaches the app unchanged through the same path.
    app->initCalls.clear();
    // Hands the completion to the facade directly, with no data and an offline error, since being
    // offline cannot be brought about through the emulator. Its code must stay different from that
    // of a server which does not answer.
    facade->HttpOpteraionCompleteWithError(
        std::nullopt,
        HTTPSControl::completionError(vplatform::urlError(vplatform::NSURLErrorNotConnectedToInternet)));
    ASSERT_EQ(app->initCalls.size(), 1u);
    EXPECT_EQ(app->initCalls[0].second->code, kMakerServerOffline);
}

// Nothing can be asked without a token; the app hears so on the main queue instead of waiting for
// ever.
TEST_F(VendamoTest, EmptyTokenSendsNothingAndReportsTheMissingToken) {
    auto facade = Vendamo::initwithDelegate("", app);
    // The caller still gets a facade, not null, so the failure is known only from the report.
    ASSERT_TRUE(facade);
    EXPECT_EQ(facade->httpscontroller(), nullptr);
    EXPECT_TRUE(app->initCalls.empty()) << "the report comes from the main queue, after the call";
    // One run of the queue is enough because no network reply is involved.
    vplatform::MainQueue::shared()->runPending();
    EXPECT_EQ(maker.server.https().requestCount(), 0u);
    ASSERT_EQ(app->initCalls.size(), 1u);
    EXPECT_FALSE(app->initCalls[0].first);
    EXPECT_EQ(app->initCalls[0].second, Error("No merchant token", kErrorNoToken));
    EXPECT_FALSE(facade->inited());
}

// A token pasted with blanks or a line end around it is the merchant's token: the blanks are dropped,
// and a warning says so, so that the maker's server, the driver and the journal of sales all know the
// one token. A token of blanks alone is no token.
TEST_F(VendamoTest, BlanksAroundTheTokenAreDropped) {
    maker.server.setGatewayConfiguration("merchant", {{"name", "pavora"}, {"login", "L"}, {"passkey", "P"}});
    // Covers a blank in front, a line end behind, a mixture on both sides and a token that needs
    // no change. All four must lead to the same header, driver token and ktsToken().
    for (const char* token : {" merchant", "merchant\n", "\tmerchant \r\n", "merchant"}) {
        // dump() writes tabs and line ends as escapes, which keeps the trace on one line.
        SCOPED_TRACE(Value(token).dump());
        // A capture for each case keeps one case's warning from satisfying the next.
        vplatform::LogCapture log;
        app->initCalls.clear();
        made.clear();
        maker.server.https().clearRequests();
        const auto facade = startUp(token);
        EXPECT_TRUE(app->initCalls.empty());
        EXPECT_EQ(facade->ktsToken(), "merchant");
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0]->token, "merchant");
        ASSERT_EQ(maker.server.https().requests().size(), 1u);
        EXPECT_EQ(maker.server.https().requests()[0].header("X-Authorization"), "merchant");
        // Comparing two booleans checks both directions: the warning must appear for the three
        // altered tokens and must be absent for the plain "merchant".
        EXPECT_EQ(log.contains("blanks around it"), std::string_view(token) != "merchant") << log.joined();
    }
    app->initCalls.clear();
    maker.server.https().clearRequests();
    // Nothing is left once the blanks are dropped, so this takes the way of the empty token: no
    // controller, no request, and the same error from the main queue.
    const auto blank = Vendamo::initwithDelegate(" \r\n\t", app);
    EXPECT_EQ(blank->httpscontroller(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !app->initCalls.empty(); }));
    EXPECT_EQ(app->initCalls[0].second, Error("No merchant token", kErrorNoToken));
    EXPECT_EQ(maker.server.https().requestCount(), 0u);
}

TEST_F(VendamoTest, SecretsStayOutOfTheLog) {
    // Log mode is on so that the reply is written to the log. The two positive checks below prove
    // that it was; without them the absence of the secrets would show nothing.
    Global::sharedGlobal().setLogMode(true);
    vplatform::LogCapture log;
    maker.server.setGatewayConfiguration("TOKEN-SECRET-1", {{"name", "vuredudu"},
                                                            {"login", "LOGIN-SECRET"},
                                                            {"passkey", "PASSKEY-SECRET"},
                                                            {"passkey2", "PASSKEY2-SECRET"}});
    startUp("TOKEN-SECRET-1");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(log.contains("received "));
    EXPECT_TRUE(log.contains("vuredudu"));
    for (const char* secret : {"TOKEN-SECRET-1", "LOGIN-SECRET", "PASSKEY-SECRET", "PASSKEY2-SECRET"}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
}

TEST_F(VendamoTest, ForwardingReachesTheDriverOnlyOnceOneExists) {
    // Built without a start-up, so no driver exists yet. The same facade is used again further
    // down, after another facade has made one.
    auto facade = std::make_shared<Vendamo>();
    // Filled in beforehand, so the test can see that a refusal overwrites what the caller left
    // there.
    std::optional<Error> error = Error("caller's", 1);
    facade->processSaleWithError({{"amount", "1.00"}}, &error);
    EXPECT_EQ(error, Error("No gateway driver", kErrorNoDriver));
    error = Error("caller's", 1);
    facade->connectDeviceConfigerror("pad-1", &error);
    EXPECT_EQ(error, Error("No gateway driver", kErrorNoDriver));
    facade->terminateTransaction();
    EXPECT_TRUE(facade->getDevice().empty());
    // The pad's name is kept although the connection was refused.
    EXPECT_EQ(facade->currentModule(), "pad-1");

    // Login and passkey are absent rather than null, so this short configuration passes the check.
    maker.server.setGatewayConfiguration("merchant", {{"name", "draviton"}});
    auto started = startUp("merchant");
    ASSERT_EQ(made.size(), 1u);
    auto& driver = *made[0];

    // Any facade forwards to the one process-wide driver.
    const Value request = {{"amount", "2.50"}};
    facade->processSaleWithError(request, &error);
    // Code 2 because "init" was the driver's first call and this sale the second. The request went
    // through `facade`, which never started up itself.
    EXPECT_EQ(error, Error("seen by Dravitonv4", 2));
    // Passing null for the out-parameter must be possible on a forwarded call as well; the driver
    // then records the call and writes no error.
    facade->processReturnWithError(request, nullptr);
    facade->processVoidWithError(request, nullptr);
    facade->processAuthorizationWithError(request, nullptr);
    facade->processCaptureWithError(request, nullptr);
    facade->phoneReferralWithAuthcode(true, "AB12");
    facade->signatureCapturedWithImag(false, {1, 2, 3});
    facade->applicationSelected(2);
    facade->terminateTransaction();
    EXPECT_EQ(facade->getDevice(), std::vector<std::string>{"pad-1"});
    started->selectPinPadConfigurationError("pad-9", &error);
    // One call of the facade becomes two of the driver, select and then connect, as the end of the
    // expected list shows. Counting from "init" as 1, the select is call 13 and the connect call
    // 14, and that is the code the caller ends up with.
    started->connectDeviceConfigerror("pad-2", &error);
    EXPECT_EQ(started->currentModule(), "pad-2");
    EXPECT_EQ(error, Error("seen by Dravitonv4", 14));  // connect, the last call, set it

    const std::vector<std::string> expected = {"init",
                                               "sale:" + request.dump(),
                                               "return:" + request.dump(),
                                               "void:" + request.dump(),
                                               "auth:" + request.dump(),
                                               "capture:" + request.dump(),
                                               "referral:1AB12",
                                               "signature:0:3",
                                               "app:2",
                                               "terminate",
                                               "getPinPads",
                                               "select:pad-9",
                                               "select:pad-2",
                                               "connect"};
    EXPECT_EQ(driver.calls, expected);
}

// One driver for the whole process: a failed start-up keeps the one there is, a successful one
// replaces it for every facade.
TEST_F(VendamoTest, LaterStartUpsReplaceTheProcessWideDriverOnlyWhenTheyMakeOne) {
    maker.server.setGatewayConfiguration("first", {{"name", "draviton"}});
    // A null login fails the check for draviton with -5, so this start-up makes no driver.
    maker.server.setGatewayConfiguration("refused", {{"name", "draviton"}, {"login", nullptr}});
    maker.server.setGatewayConfiguration("second", {{"name", "pavora"}});

    auto first = startUp("first");
    ASSERT_EQ(made.size(), 1u);
    auto refused = startUp("refused");
    ASSERT_EQ(app->initCalls.size(), 1u);
    EXPECT_EQ(app->initCalls[0].second, Error("Dictionary Check Error", -5));
    // The refused facade is now the shared one, yet the driver is still the first start-up's. The
    // two process-wide values change independently, and code that uses shared() must not take it
    // as proof of a new driver.
    EXPECT_EQ(Vendamo::shared(), refused);
    EXPECT_EQ(Vendamo::callone(), made[0]);
    first->terminateTransaction();
    refused->terminateTransaction();
    // Both facades' calls arrive at the first driver, including the one from the facade whose own
    // start-up failed.
    EXPECT_EQ(made[0]->calls, (std::vector<std::string>{"init", "terminate", "terminate"}));

    app->initCalls.clear();
    auto second = startUp("second");
    EXPECT_TRUE(app->initCalls.empty());
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1]->className, "PavoraDriver");
    EXPECT_EQ(Vendamo::shared(), second);
    EXPECT_EQ(Vendamo::callone(), made[1]);
    // `first` was started with the old driver but reaches the new one, so a facade has to look the
    // driver up at each call and not keep its own.
    first->applicationSelected(1);
    EXPECT_EQ(made[1]->calls, (std::vector<std::string>{"init", "app:1"}));
    // Still "init" and the two terminates: the replaced driver receives nothing more.
    EXPECT_EQ(made[0]->calls.size(), 3u);
}

// Nesting, not size, is what a hostile reply spends: 100,000 levels fit in 200 KB. Such a reply is
// refused as one the transport cannot parse, before anything walks it, and none of it is logged.
TEST_F(VendamoTest, ReplyNestedTooDeeplyIsRefusedUnlogged) {
    constexpr std::size_t kLevels = 100'000;
    auto arrays = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // A configuration that passes the check, with a value nested so that the whole reply is `depth`
    // levels deep.
    auto configurationOfDepth = [&](std::size_t depth) {
        // The outer object and "data" already make two levels, so the arrays under "x" supply
        // depth - 2 of them. The rest of the reply is a valid configuration, which leaves the
        // depth as the only possible reason for a refusal.
        return R"({"status":"success","data":{"name":"pavora","login":"L","passkey":"P","x":)" +
               arrays(depth - 2) + "}}";
    };
    struct Case {
        const char* what;
        std::string body;
        bool refused;
    };
    // The unclosed case has as many bytes as the closed one but twice the nesting. The last two
    // cases pin the limit from both sides: kMaxJsonDepth levels start up normally, and one more is
    // refused.
    const Case cases[] = {
        {"arrays", arrays(kLevels), true},
        {"unclosed arrays", std::string(2 * kLevels, '['), true},
        {"deep value under a secret's key", R"({"data":{"name":"pavora","passkey":)" + arrays(kLevels) + "}}",
         true},
        {"one level past the bound", configurationOfDepth(vplatform::kMaxJsonDepth + 1), true},
        {"at the bound", configurationOfDepth(vplatform::kMaxJsonDepth), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string token = "deep-" + std::to_string(++n);
        maker.server.setGatewayReply(token, c.body);
        app->initCalls.clear();
        made.clear();
        // Opened for each case, so that the "refused" line has to come from this reply.
        vplatform::LogCapture log;
        startUp(token);
        if (!c.refused) {
            EXPECT_TRUE(app->initCalls.empty());
            EXPECT_EQ(made.size(), 1u);
            continue;
        }
        ASSERT_EQ(app->initCalls.size(), 1u);
        EXPECT_FALSE(app->initCalls[0].first);
        ASSERT_TRUE(app->initCalls[0].second);
        EXPECT_EQ(app->initCalls[0].second->domain, vplatform::kNSURLErrorDomain);
        // The same code as for a server that cannot be reached, not the -1 of a reply that was
        // read and found wanting.
        EXPECT_EQ(app->initCalls[0].second->code, kMakerServerTransportError);
        EXPECT_TRUE(made.empty());
        EXPECT_TRUE(log.contains("refused"));
        // Four brackets in a row occur in each refused body, so finding them would mean that a
        // piece of the reply had been logged.
        EXPECT_FALSE(log.contains("[[[[")) << "the reply stays out of the log";
    }
}

TEST_F(VendamoTest, GatewayWithoutADriverYetMakesNothing) {
    // The configuration is still accepted and the mode is set; only the factory has nothing to
    // make. The start-up ends without an error, and callone() stays null.
    DriverFactory::unregisterDriver("PavoraDriver");
    maker.server.setGatewayConfiguration("merchant", {{"name", "pavora"}});
    auto facade = startUp("merchant");
    EXPECT_TRUE(facade->inited());
    EXPECT_EQ(facade->mode(), VendamoModePavora);
    EXPECT_TRUE(app->initCalls.empty());
    EXPECT_EQ(Vendamo::callone(), nullptr);
}

class VendamoWithoutPublicKeyTest : public VendamoTest {
  protected:
    void SetUp() override {
        // The base set-up has to run first; the key file is taken away afterwards and before any
        // test starts a facade.
        VendamoTest::SetUp();
        std::filesystem::remove(*vplatform::Paths::pathForResourceOfType("public", "pem"));
    }
};

TEST_F(VendamoWithoutPublicKeyTest, MissingKeyIsReportedFirstAndStartUpCarriesOn) {
    maker.server.setGatewayConfiguration("merchant", {{"name", "pavora"}, {"login", "L"}, {"passkey", "P"}});
    auto facade = startUp("merchant");
    // The only report is the one about the key. It does not stop the start-up: the driver is still
    // made and set up.
    ASSERT_EQ(app->initCalls.size(), 1u);
    EXPECT_EQ(app->initCalls[0].second, Error("NO PUB KEY", -8001));
    EXPECT_FALSE(facade->checkpem());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->calls, std::vector<std::string>{"init"});
    EXPECT_TRUE(facade->inited());

    // With a failing check too, the key error still comes first.
    maker.server.setGatewayConfiguration("merchant-2", {{"name", "pavora"}, {"login", nullptr}});
    app->initCalls.clear();
    startUp("merchant-2");
    // Two separate reports, so an app that takes the first one as final would miss that the
    // configuration was refused as well. A null login gives -3 for pavora.
    ASSERT_EQ(app->initCalls.size(), 2u);
    EXPECT_EQ(app->initCalls[0].second, Error("NO PUB KEY", -8001));
    EXPECT_EQ(app->initCalls[1].second, Error("Dictionary Check Error", -3));
}

// A "public.pem" that holds no key reaches the app at start-up, and the records it could not sign are
// kept until a readable key signs them.
TEST_F(VendamoTest, AnUnreadablePublicKeyIsReportedAndItsRecordsWaitForAReadableOne) {
    const auto pem = *vplatform::Paths::pathForResourceOfType("public", "pem");
    // Fetched from the server so that the file can be put right later in each round with the key
    // the server itself gives out.
    const std::string goodKey = maker.server.publicKeyPem();
    // One is plain text, the other has the PEM lines around a body that is no key, so a look at
    // the first line alone would not be enough to find the fault.
    const std::string unreadable[] = {"not a key",
                                      "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"};
    int n = 0;
    for (const auto& text : unreadable) {
        SCOPED_TRACE(text);
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the start-up reads it.
        std::ofstream(pem, std::ios::trunc) << text;
        const std::string token = "merchant-" + std::to_string(++n);
        maker.server.setGatewayConfiguration(token, {{"name", "pavora"}, {"login", "L"}, {"passkey", "P"}});
        app->initCalls.clear();
        made.clear();
        auto facade = startUp(token);
        ASSERT_EQ(app->initCalls.size(), 1u);
        EXPECT_FALSE(app->initCalls[0].first);
        EXPECT_EQ(app->initCalls[0].second, Error("PUB KEY UNREADABLE", kErrorUnreadablePublicKey));
        EXPECT_TRUE(facade->checkpem()) << "the file is there; it is what it holds";
        ASSERT_EQ(made.size(), 1u) << "start-up carries on, as without a key";

        // The record cannot be signed with this file, so it has to stay in the outbox, which the
        // count of 1 shows.
        TransactionComm::initwith(token)->uploadTransGateWay(Value{{"Reference", "R-" + token}}, "pavora");
        EXPECT_EQ(RecordOutbox::shared().pendingCount(), 1u);
        std::ofstream(pem, std::ios::trunc) << goodKey;
        // The key is put right while the process runs, so resuming has to read the file anew and
        // must not hold on to the earlier failure.
        RecordOutbox::shared().resume(token);
        ASSERT_TRUE(pumpUntil([&] { return RecordOutbox::shared().pendingCount() == 0; }));
        ASSERT_FALSE(maker.server.records().empty());
        // back() because the second round finds the first round's record still on the server. The
        // content must be what was queued, unchanged by the wait.
        EXPECT_EQ(maker.server.records().back().data, (Value{{"Reference", "R-" + token}}));
    }
}

// Every call the app can make, with the completion a refusal comes as when the app gives no
// out-parameter ("" where the call has none and a warning line says it instead).
struct FacadeCall {
    // One row of the table that the refusal tests run through: a label for the trace, the call
    // itself with the out-parameter to hand on, which may be null, and the recorded name of the
    // completion to expect.
    const char* name;
    std::function<void(Vendamo&, std::optional<Error>*)> call;
    const char* completion;
};

std::vector<FacadeCall> facadeCalls() {
    // The functions copy this request, since they are used after this function has returned.
    const Value request{{"Amount", "1250"}, {"Reference", "ref-1"}};
    return {
        {"processSale", [=](Vendamo& f, auto* e) { f.processSaleWithError(request, e); }, "sale"},
        {"processReturn", [=](Vendamo& f, auto* e) { f.processReturnWithError(request, e); }, "return"},
        {"processVoid", [=](Vendamo& f, auto* e) { f.processVoidWithError(request, e); }, "void"},
        {"processAuthorization", [=](Vendamo& f, auto* e) { f.processAuthorizationWithError(request, e); },
         "auth"},
        {"processCapture", [=](Vendamo& f, auto* e) { f.processCaptureWithError(request, e); }, "capture"},
        {"connectDevice", [](Vendamo& f, auto* e) { f.connectDeviceConfigerror("pad-1", e); }, "connection"},
        {"selectPinPad", [](Vendamo& f, auto* e) { f.selectPinPadConfigurationError("pad-1", e); }, ""},
        {"phoneReferral", [](Vendamo& f, auto*) { f.phoneReferralWithAuthcode(true, "AB12"); }, ""},
        {"signatureCaptured", [](Vendamo& f, auto*) { f.signatureCapturedWithImag(true, {1}); }, ""},
        {"applicationSelected", [](Vendamo& f, auto*) { f.applicationSelected(0); }, ""},
        {"terminateTransaction", [](Vendamo& f, auto*) { f.terminateTransaction(); }, ""},
    };
}

// Each call that has a completion also has an out-parameter. selectPinPad is the exception, taking
// one without having a completion, so it must be named here. The string views compare the texts
// and not the addresses of the literals.
bool takesOutParameter(const FacadeCall& c) {
    return std::string_view(c.completion) != "" || std::string_view(c.name) == "selectPinPad";
}

// Before a start-up has made a driver nothing can be carried out: the out-parameter says so, and an
// app that gave none gets the completion it waits for, before the call returns.
TEST_F(VendamoTest, EveryCallWithoutADriverIsRefused) {
    // A start-up for an unknown merchant fails, which leaves a facade that has its delegate but no
    // driver, the state in which completions can be observed.
    auto facade = Vendamo::initwithDelegate("no-such-merchant", app);
    ASSERT_TRUE(pumpUntil([&] { return !app->initCalls.empty(); }));
    ASSERT_EQ(Vendamo::callone(), nullptr);
    const Error noDriver("No gateway driver", kErrorNoDriver);
    for (const auto& c : facadeCalls()) {
        SCOPED_TRACE(c.name);
        // Empties the record, so that what is counted below comes from this row alone.
        app->taken();
        vplatform::LogCapture log;
        // The first of two passes: with an out-parameter the refusal goes there and nowhere else.
        // The second pass, with null, must bring the same refusal as a completion, so an app hears
        // of it exactly once either way.
        if (takesOutParameter(c)) {
            std::optional<Error> error = Error("caller's", 1);
            c.call(*facade, &error);
            EXPECT_EQ(error, noDriver);
            ASSERT_TRUE(error);
            EXPECT_NE(error->localizedDescription.find("start-up"), std::string::npos);
            EXPECT_TRUE(app->taken().empty()) << "no delegate call follows a refusal in the out-parameter";
        }
        c.call(*facade, nullptr);
        // Read straight after the call with no pumping between, which proves that the completion
        // came before the call returned.
        const auto calls = app->taken();
        if (std::string_view(c.completion).empty()) {
            EXPECT_TRUE(calls.empty());
            EXPECT_TRUE(log.contains("[warning]") ||
                        log.contains("start-up has not created a gateway driver"))
                << log.joined();
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].first, c.completion);
        // A connection completes with an Error, so its code can be compared. The others complete
        // with a result object that holds just two texts, "error" and "description", and no code.
        if (std::string_view(c.completion) == "connection") {
            EXPECT_EQ(calls[0].second, (Value{{"error", "No gateway driver"}, {"code", kErrorNoDriver}}));
        } else {
            // The completion carries the out-parameter's message and description.
            EXPECT_EQ(calls[0].second.size(), 2u) << calls[0].second.dump();
            EXPECT_EQ(calls[0].second.value("error", ""), "No gateway driver");
            EXPECT_NE(calls[0].second.value("description", "").find("start-up"), std::string::npos)
                << calls[0].second.dump();
        }
    }
}

// A driver's own refusal takes the same way when the app gives no out-parameter.
TEST_F(VendamoTest, ADriversRefusalWithoutAnOutParameterComesAsTheCompletion) {
    maker.server.setGatewayConfiguration("merchant", {{"name", "draviton"}});
    auto facade = startUp("merchant");
    ASSERT_EQ(made.size(), 1u);
    for (const auto& c : facadeCalls()) {
        // Rows without a completion have no way to bring a driver's error back when the
        // out-parameter is null, so there is nothing to compare.
        if (std::string_view(c.completion).empty()) continue;
        SCOPED_TRACE(c.name);
        app->taken();
        c.call(*facade, nullptr);
        const auto calls = app->taken();
        // One completion also for connectDevice, although it makes two calls on the driver and
        // either could set an error.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].first, c.completion);
        // The recording driver writes an error only through a pointer that is not null. Its
        // message can arrive here only if the facade passes a place of its own when the app gave
        // none, and then turns what it finds there into the completion.
        EXPECT_EQ(calls[0].second.value("error", ""), "seen by Dravitonv4");
    }
}

// A refusal made while the app's call runs on a thread of its own comes on that thread, before the
// call returns, without the main queue being pumped.
TEST_F(VendamoTest, ARefusalComesOnTheCallersThreadBeforeTheCallReturns) {
    auto facade = std::make_shared<Vendamo>();
    // There is no start-up in this test, so the delegate is set by hand and no driver exists to
    // take the sale.
    facade->setCalldelegates(app);
    struct Seen {
        std::thread::id caller;
        std::size_t calls = 0;
    } seen;
    // `seen` is written on the new thread and read only after the join, so it needs no lock. The
    // results are counted inside the thread, right after the call, since a count after the join
    // would not show that the completion came before the call returned.
    std::thread([&] {
        seen.caller = std::this_thread::get_id();
        facade->processSaleWithError(Value{{"Amount", "1"}}, nullptr);
        seen.calls = app->taken().size();
    }).join();
    EXPECT_EQ(seen.calls, 1u);
    // `lastThread` is guarded by the delegate's mutex, so it is read under the lock like any other
    // use of it.
    std::lock_guard lock(app->mutex);
    EXPECT_EQ(app->lastThread, seen.caller);
}

}  // namespace
}  // namespace vendamo
