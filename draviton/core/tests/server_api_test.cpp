/*
 * Runs credentials, the network manager, the network tools and completed transaction records
 * against two emulated servers, one for production and one for staging, and checks both what the
 * caller is told and what the servers recorded. The fixture points the process-wide settings at
 * the servers and puts them back afterwards. Answers arrive through the main queue, so a test
 * starts a call, runs the queue until the completion has set a flag, and only then reads the
 * result. Loading credentials is itself a recorded request, which is why many tests count requests
 * from a number taken after it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/common/dvt_error.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/core/dvt_card_info.h"
#include "draviton/core/dvt_historical_transaction.h"
#include "draviton/core/dvt_network_manager.h"
#include "draviton/core/dvt_network_tools.h"
#include "draviton/core/tests/merchant_key.h"
#include "draviton/core/tests/server_transaction_fixture.h"
#include "platform/core/log.h"
#include "platform/core/tests/held_port.h"
#include "platform/net/http_client.h"
#include "platform/net/http_error.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/gateway_steps.h"
#include "sim/draviton/draviton_server.h"

namespace draviton {
namespace {

using namespace std::chrono_literals;
using vplatform::Value;

// The tests on logs and errors search for these texts as they stand, so they must be long or
// unusual enough not to turn up in a line by chance.
constexpr const char* kApiKeyText = "sk_live_5Rz8Qw2Lm9Tx4Vb7";
constexpr const char* kAccountToken = "acct_9Hn3Kd6Pq1Wy8Zc2";
constexpr const char* kCardNumber = "4111111111111111";
constexpr const char* kCvv = "7319";

// The month is deliberately left as "5": the tokenisation test expects it back unpadded. The same
// test expects neither the CVV nor the ZIP code in the token's card.
const Value kKeyedCard{{kKeyedEntryCardNumber, kCardNumber},
                       {kKeyedEntryCardExpMonth, "5"},
                       {kKeyedEntryCardExpYear, "2031"},
                       {kKeyedEntryCardCvv, kCvv},
                       {kKeyedEntryCardZip, "94107"}};

// Collects log lines. The mutex covers both the writer and the reader, so a line may be added on
// another thread while the test reads.
class Lines : public DVTLoggerDelegate {
  public:
    void loggerOutput(const std::string& line) override {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    bool respondsTo(std::string_view selector) const override { return selector == "loggerOutput:"; }
    // Returns a copy, so the caller can walk the lines without holding the lock.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Gives each test its own pair of servers and resets the state that belongs to the whole process:
// the main queue, the server settings, the version 1 base and the logger.
class ServerApi : public ::testing::Test {
  protected:
    void SetUp() override {
        vplatform::MainQueue::resetForTesting();
        server.addMerchant(kApiKeyText, kAccountToken, "Corner Shop");
        staging.addMerchant(kApiKeyText, kAccountToken, "Corner Shop (staging)");
        // A fatal failure here makes the test framework skip the test body, so no test runs
        // against a server that did not start.
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(staging.start());
        DVTServerSettings settings;
        settings.baseUrlV2Production = server.v2Base();
        settings.baseUrlV2Staging = staging.v2Base();
        settings.v1StagingEndpoint = staging.https().baseUrl();
        // One settings object covers requests to both servers, so it carries the certificates of
        // both.
        settings.caPem = server.https().caPem() + staging.https().caPem();
        settings.requestTimeout = 10s;
        DVTServerSettings::set(settings);
        setBaseUrlV1Production(server.v1Base());
    }
    // Runs after a failed test too, so settings that a test changed half way do not reach the next
    // one.
    void TearDown() override {
        DVTServerSettings::resetForTesting();
        setBaseUrlV1Production("");
        DVTLogger::sharedLogger().resetForTesting();
        vplatform::MainQueue::resetForTesting();
    }

    bool waitFor(const std::function<bool()>& done) {
        // The limit lies above the 10 s request timeout, so a request that times out still answers
        // within the wait and shows its own error instead of a bare failed wait.
        return vplatform::MainQueue::shared()->runUntil(done, 15s);
    }

    // Credentials set up against the emulator through the default network interface.
    std::shared_ptr<DVTCredentials> loadedCredentials(const std::string& baseUrl = {}) {
        auto credentials = DVTCredentials::create();
        // Without a base URL the credentials use the production version 1 base from SetUp; the
        // staging test passes the other server's base here.
        if (!baseUrl.empty()) credentials->setBaseUrl(baseUrl);
        bool done = false;
        credentials->setupWithApiKeyAccountTokenCompletion(
            kApiKeyText, kAccountToken, [&](const auto&, bool, const auto&) { done = true; });
        EXPECT_TRUE(waitFor([&] { return done; }));
        EXPECT_FALSE(credentials->checkForValidationError());
        return credentials;
    }

    // Builds a sale with a keyed card. The card is generated from the credentials as they are at
    // this moment, so their public key has to be in place first; with the key cleared beforehand,
    // processing the sale ends in kErrorCodeCardDataNotSealed. The amount is decimal text: "10.50"
    // reaches the server as 1050.
    std::shared_ptr<testing::ServerTransaction> keyedSale(const std::shared_ptr<DVTCredentials>& credentials,
                                                          const char* amount = "10.50") {
        auto t = std::make_shared<testing::ServerTransaction>();
        t->parameters = DVTTransactionParameters::parametersWithAmountCredentials(
            DVTAmount(vplatform::Decimal::parse(amount)), credentials);
        t->card = DVTCardInfoGenerator::generateKeyCardInfoWithCredentialsDataDict(credentials, kKeyedCard);
        // A new id for each sale; tests compare it with the request body and with the journal's
        // note.
        t->uuid = newUuidString();
        return t;
    }

    // Runs a sale or authorisation and answers its charge id.
    std::string charge(const std::shared_ptr<testing::ServerTransaction>& t) {
        Value reply;
        bool done = false;
        DVTNetworkManager::processTransactionWithCompletion(t, [&](Value r, auto) {
            reply = std::move(r);
            done = true;
        });
        EXPECT_TRUE(waitFor([&] { return done; }));
        // A reply object without a charge id gives an empty string, which callers check for before
        // they use the id.
        return reply.value(kApiChargeToken, std::string());
    }

    // Fetches the completed record for a charge. The pointer is null when the completion brought
    // no record, so callers assert it before they read from it.
    std::shared_ptr<DVTHistoricalTransaction> retrieve(const std::string& chargeId,
                                                       const std::shared_ptr<DVTCredentials>& credentials) {
        std::shared_ptr<DVTHistoricalTransaction> record;
        bool done = false;
        DVTHistoricalTransaction::retrieveFromChargeIdCredentialsCompletion(chargeId, credentials,
                                                                            [&](auto r, auto) {
                                                                                record = std::move(r);
                                                                                done = true;
                                                                            });
        EXPECT_TRUE(waitFor([&] { return done; }));
        return record;
    }

    // Both servers hold the same key pair and know the same API key and account token. What tells
    // production from staging is therefore which server recorded a request.
    sim::DravitonServer server{testing::merchantKey()};
    sim::DravitonServer staging{testing::merchantKey()};
};

// Checks the headers shared by the JSON requests of version 1. The pattern must match the whole
// agent text, for example "iOS/1 (Apple/x) Draviton/2-0"; anything after the final "-0" fails. A
// missing agent leaves this helper only, and the calling test goes on.
void expectJsonHeaders(const sim::RecordedRequest& r) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "application/json");
    const auto agent = r.header("User-Agent");
    ASSERT_TRUE(agent);
    EXPECT_TRUE(std::regex_match(*agent, std::regex(R"(iOS/\S* \(Apple/\S*\) Draviton/\S*-0)"))) << *agent;
}

TEST_F(ServerApi, CredentialsLoadMerchantDataThroughTheDefaultInterface) {
    const auto credentials = loadedCredentials();
    EXPECT_EQ(credentials->publicKey(), testing::merchantPublicPem());
    EXPECT_EQ(credentials->merchantAccountName(), "Corner Shop");
    // Loading the credentials takes exactly one request, a figure that the tokenisation test
    // relies on when it counts to five.
    ASSERT_EQ(server.requests().size(), 1u);
    const auto r = server.requests()[0];
    EXPECT_EQ(r.method, "GET");
    // The whole target is compared, so an additional query parameter or another order would show.
    EXPECT_EQ(r.target, std::string("/v1/merchant_account/") + kAccountToken + "/info?key=" + kApiKeyText);
    expectJsonHeaders(r);

    auto wrong = DVTCredentials::create();
    std::optional<vplatform::Error> error;
    bool done = false;
    // The account token is right and only the key is wrong, so the refusal comes from the key.
    wrong->setupWithApiKeyAccountTokenCompletion("not-a-key", kAccountToken,
                                                 [&](const auto&, bool ok, const auto& e) {
                                                     EXPECT_FALSE(ok);
                                                     error = e;
                                                     done = true;
                                                 });
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1220);
}

// Every failed load is 1220 "Credentials Invalid"; one whose request never reached the server also
// carries the transport's error beneath it, so that a caller can tell a server it could not reach
// from credentials the server refused.
TEST_F(ServerApi, AFailedLoadCarriesTheErrorOfARequestThatFailed) {
    // Declared for the whole test so that the port stays held, and goes on refusing, while the
    // first case uses it.
    const vplatform::testing::HeldPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::string info = std::string("/v1/merchant_account/") + kAccountToken + "/info";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string base;
        std::string apiKey;
        // Empty for the two cases in which the server did answer: there is no transport error to
        // carry then.
        std::optional<long> cause;  // the transport's code beneath the 1220
    };
    const Case cases[] = {
        {"a refused connection", [] {}, "https://127.0.0.1:" + std::to_string(refusing.port()) + "/v1",
         kApiKeyText, vplatform::NSURLErrorCannotConnectToHost},
        {"no answer within the request's time",
         [&] {
             // The reply is held back for 60 s while the request may take 1 s, so the timeout
             // comes first by a wide margin and well within the 15 s of waitFor.
             auto settings = DVTServerSettings::current();
             settings.requestTimeout = 1s;
             DVTServerSettings::set(settings);
             server.https().pushReply("GET", info, sim::Reply{200, {}, "{}", 60s});
         },
         server.v1Base(), kApiKeyText, vplatform::NSURLErrorTimedOut},
        {"a refused key", [] {}, server.v1Base(), "not-a-key", std::nullopt},
        {"a server that is briefly unavailable", [&] { server.setMerchantInfoDown(true); }, server.v1Base(),
         kApiKeyText, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Run just before its own case rather than when the table is built, because it changes
        // settings and server state that the other cases share.
        c.arrange();
        auto credentials = DVTCredentials::create();
        credentials->setBaseUrl(c.base);
        // The outer optional says whether the completion ran, the inner one whether it brought an
        // error. With a single optional, an answer without an error would look like no answer, and
        // the wait would run to its limit.
        std::optional<std::optional<vplatform::Error>> answer;
        credentials->setupWithApiKeyAccountTokenCompletion(c.apiKey, kAccountToken,
                                                           [&](const auto&, bool ok, const auto& error) {
                                                               EXPECT_FALSE(ok);
                                                               answer = error;
                                                           });
        ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
        // Undoes whatever the case arranged before the next one starts. The cases ask for the same
        // merchant path, so a leftover outage, scripted reply or 1 s timeout would change their
        // outcome.
        server.setMerchantInfoDown(false);
        server.https().clearPushedReplies();
        DVTServerSettings::set([] {
            auto settings = DVTServerSettings::current();
            settings.requestTimeout = 10s;
            return settings;
        }());
        ASSERT_TRUE(*answer);
        const vplatform::Error& error = **answer;
        EXPECT_EQ(error.domain, kErrorDomain);
        EXPECT_EQ(error.code, kErrorCodeCredentialsInvalid);
        EXPECT_EQ(error.localizedDescription, "Credentials Invalid");
        EXPECT_EQ(credentials->checkForValidationError(), error) << "the credentials keep it";
        // Read from the error that the credentials kept, not from the one handed to the
        // completion, so the cause must survive in the stored copy.
        const auto cause = underlyingErrorOf(*credentials->checkForValidationError());
        if (!c.cause) {
            EXPECT_FALSE(cause) << error.description();
            continue;
        }
        ASSERT_TRUE(cause) << error.description();
        EXPECT_EQ(cause->domain, vplatform::kNSURLErrorDomain);
        EXPECT_EQ(cause->code, *c.cause);
        EXPECT_FALSE(cause->localizedDescription.empty());
        // The account token is part of the path that was asked for, so an error text quoting the
        // address would reveal it.
        EXPECT_EQ(error.description().find(kAccountToken), std::string::npos) << error.description();
    }
}

TEST_F(ServerApi, IdsAndKeysArePercentEncodedIntoTheirUrlPart) {
    // The id holds slashes, dots and a question mark, the key an ampersand and an equals sign:
    // characters that would change the structure of the URL if they went in as they are.
    server.addMerchant("key&x=1", "acct/../x?y", "Odd Names");
    auto credentials = DVTCredentials::create();
    bool ok = false;
    bool done = false;
    credentials->setupWithApiKeyAccountTokenCompletion("key&x=1", "acct/../x?y",
                                                       [&](const auto&, bool success, const auto&) {
                                                           ok = success;
                                                           done = true;
                                                       });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(ok) << "the emulator decodes each part back";
    // In the path "/" becomes %2F and "?" becomes %3F, while the dots stay. In the query "&"
    // becomes %26 and "=" becomes %3D; left alone, the key would end after "key" and "x=1" would
    // be a parameter of its own.
    EXPECT_EQ(server.requests().back().target, "/v1/merchant_account/acct%2F..%2Fx%3Fy/info?key=key%26x%3D1");

    auto t = std::make_shared<testing::ServerTransaction>();
    t->parameters =
        DVTTransactionParameters::parametersWithAmountCredentials(DVTAmount::initWithInteger(1), credentials);
    // Put in unencoded, this id would climb out of /v1/charges towards another endpoint. Encoded,
    // it stays a single path segment.
    t->charge = "ch_1/../../authorize";
    // Starts as true, so the false expected below can only have come from the completion.
    bool voided = true;
    done = false;
    DVTNetworkManager::voidTransactionWithCompletion(t, [&](bool success, auto) {
        voided = success;
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_FALSE(voided);
    EXPECT_EQ(server.requests().back().target, "/v1/charges/ch_1%2F..%2F..%2Fauthorize/void");
}

TEST_F(ServerApi, SaleAndAuthorizationPostTheSealedCard) {
    const auto credentials = loadedCredentials();
    auto sale = keyedSale(credentials);
    bool onMain = false;
    Value reply;
    bool done = false;
    DVTNetworkManager::processTransactionWithCompletion(sale, [&](Value r, auto error) {
        // Noted inside the completion, since the test's own thread says nothing about where the
        // answer was delivered.
        onMain = vplatform::MainQueue::shared()->isMainThread();
        EXPECT_FALSE(error);
        reply = std::move(r);
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(reply["status"], "success");
    const auto r = server.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/charges");
    expectJsonHeaders(r);
    const Value body = Value::parse(r.body);
    EXPECT_EQ(body["key"], kApiKeyText);
    EXPECT_EQ(body["account_token"], kAccountToken);
    // 10.50 is sent as the whole number 1050, in hundredths.
    EXPECT_EQ(body["amount"], 1050);
    EXPECT_EQ(body["client_uuid"], *sale->uuid);
    EXPECT_EQ(body["card"].size(), 3u);
    // The raw body is searched, so the number would be found in whatever field it stood. The
    // envelope opened by the server then shows that the real number was inside the sealed card.
    EXPECT_EQ(r.body.find(kCardNumber), std::string::npos);
    ASSERT_EQ(server.openedEnvelopes().size(), 1u);
    EXPECT_EQ(Value::parse(server.openedEnvelopes()[0])["number"], kCardNumber);
    EXPECT_EQ(server.charges().at(0).amount, 1050);

    auto authorization = keyedSale(credentials);
    authorization->type = DVTTransactionTypeAuthorization;
    EXPECT_FALSE(charge(authorization).empty());
    EXPECT_EQ(server.requests().back().path, "/v1/authorize");

    // Neither a refund nor an unknown type is sent, and neither completes.
    const std::size_t before = server.requests().size();
    int calls = 0;
    for (const std::int64_t type : {DVTTransactionTypeRefund, DVTTransactionTypeUnknown}) {
        auto other = keyedSale(credentials);
        other->type = type;
        DVTNetworkManager::processTransactionWithCompletion(other, [&](Value, auto) { ++calls; });
    }
    // Besides being the one request allowed, this sale keeps the queue running for a full round
    // trip, which gives a stray request or completion of the two calls above time to show up.
    EXPECT_FALSE(charge(keyedSale(credentials)).empty());
    EXPECT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(calls, 0);
}

TEST_F(ServerApi, WithoutAMerchantKeyNothingIsSent) {
    auto credentials = loadedCredentials();
    // Cleared before the card is generated below; a card made earlier would already have been
    // sealed with the key.
    credentials->setPublicKey(std::nullopt);
    const std::size_t before = server.requests().size();
    auto sale = keyedSale(credentials);
    std::optional<vplatform::Error> saleError;
    bool saleDone = false;
    DVTNetworkManager::processTransactionWithCompletion(sale, [&](Value, auto error) {
        saleError = error;
        saleDone = true;
    });
    auto token = std::make_shared<testing::ServerTransaction>();
    token->type = DVTTransactionTypeTokenize;
    token->tokenization = DVTTokenizationParameters::parametersWithCustomerIdCredentials("c1", credentials);
    // Reuses the sale's card, so both kinds of transaction are tried with the same unsealed data.
    token->card = sale->card;
    std::optional<vplatform::Error> tokenError;
    bool tokenDone = false;
    DVTNetworkManager::processTransactionWithCompletion(token, [&](Value, auto error) {
        tokenError = error;
        tokenDone = true;
    });
    // Both completions must run although nothing goes to the server: a caller waiting for an
    // answer still gets one.
    ASSERT_TRUE(waitFor([&] { return saleDone && tokenDone; }));
    ASSERT_TRUE(saleError && tokenError);
    EXPECT_EQ(saleError->code, kErrorCodeCardDataNotSealed);
    EXPECT_EQ(tokenError->code, kErrorCodeCardDataNotSealed);
    EXPECT_EQ(server.requests().size(), before);
}

// The type of "code" in the body decides, not the HTTP status. A numeric 401 is an error, the text
// "401" under status 401 is not, and a status of 500 without any code still counts as success.
TEST_F(ServerApi, V2RepliesWithANumericCodeAreErrors) {
    const struct {
        const char* body;
        int status;
        bool success;
        std::optional<long> code;
        const char* message;
    } cases[] = {
        {R"({"code":401,"message":"m"})", 401, false, 401, "m"},
        {R"({"code":409})", 409, false, 409, ""},
        {R"({"code":"401","message":"m"})", 401, true, std::nullopt, ""},
        {R"({"id":"x"})", 500, true, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        server.https().pushReply("GET", "/v2/scripted", sim::Reply::json(c.status, c.body));
        bool done = false;
        // Starts as the opposite of what is expected, so a completion that left it untouched would
        // fail the check.
        bool success = !c.success;
        Value reply;
        std::optional<vplatform::Error> error;
        DVTNetworkTools::processV2RequestWithActionPayloadImageToUrlWithApiKeyAccountTokenCompletion(
            "GET", Value(), std::nullopt, server.v2Base() + "/scripted", std::string(kApiKeyText),
            std::nullopt, [&](bool s, Value r, auto e) {
                success = s;
                reply = std::move(r);
                error = e;
                done = true;
            });
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_EQ(success, c.success);
        EXPECT_EQ(reply, Value::parse(c.body)) << "the dictionary is still delivered";
        EXPECT_EQ(error.has_value(), c.code.has_value());
        if (error) {
            EXPECT_EQ(error->domain, kErrorDomain);
            EXPECT_EQ(error->code, *c.code);
            // The second row has a code and no message; its error carries an empty description.
            EXPECT_EQ(error->localizedDescription, c.message);
        }
        const auto r = server.requests().back();
        EXPECT_EQ(r.header("X-Api-Key"), kApiKeyText);
        EXPECT_EQ(r.header("X-Merchant-Account-Id").value_or(""), "");  // sent empty
        EXPECT_EQ(r.header("Accept"), "application/json");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
}

// The account token is the merchant's passkey: a request that fails shows it nowhere, neither in the
// merchant-account path of the version 1 interface nor wherever a version 2 request would carry it.
TEST_F(ServerApi, AFailedRequestShowsNeitherTheAccountTokenNorTheKey) {
    // Every connection is refused.
    const vplatform::testing::HeldPort refusing;
    const std::string nowhere = refusing.url();

    // Set up before the first request, so that the log lines of both failures are captured.
    vplatform::LogCapture log;
    auto credentials = DVTCredentials::create();
    credentials->setBaseUrl(nowhere + "/v1");
    bool done = false;
    credentials->setupWithApiKeyAccountTokenCompletion(kApiKeyText, kAccountToken,
                                                       [&](const auto&, bool, const auto&) { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    std::optional<vplatform::Error> error;
    done = false;
    // The token travels in two places here: in the URL that the caller built and in the account
    // token argument.
    DVTNetworkTools::processV2RequestWithActionPayloadImageToUrlWithApiKeyAccountTokenCompletion(
        "GET", Value(), std::nullopt, nowhere + "/v2/accounts/" + kAccountToken, std::string(kApiKeyText),
        std::string(kAccountToken), [&](bool, Value, auto e) {
            error = e;
            done = true;
        });
    ASSERT_TRUE(waitFor([&] { return done; }));

    ASSERT_TRUE(error);
    // The token's path segment is replaced by "****". "failed" follows directly after "/info", so
    // the query, which holds the API key, is left out altogether.
    EXPECT_TRUE(log.contains("GET " + nowhere + "/v1/merchant_account/****/info failed")) << log.joined();
    EXPECT_TRUE(log.contains("GET " + nowhere + "/v2/accounts/**** failed")) << log.joined();
    // The error's text is searched along with the log, because it goes on to the caller and may be
    // shown there.
    const std::string shown = log.joined() + error->description();
    for (const char* secret : {kAccountToken, kApiKeyText})
        EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
}

TEST_F(ServerApi, V1RepliesOfAnyStatusAreParsedWithNullsRemovedOutsideArrays) {
    // Two replies are queued for the same path and served in this order: valid JSON under status
    // 500, then HTML under status 200.
    server.https().pushReply(
        "POST", "/v1/scripted",
        sim::Reply::json(500, R"({"a":null,"b":{"c":null,"d":[null,1]},"message":"boom"})"));
    server.https().pushReply("POST", "/v1/scripted", sim::Reply::text(200, "<html>oops</html>"));
    std::vector<std::tuple<bool, Value, std::optional<vplatform::Error>>> answers;
    // One request at a time: the next leaves only after the answer to the last, so answers[0]
    // belongs to the JSON and answers[1] to the HTML.
    for (int i = 0; i < 2; ++i) {
        DVTNetworkTools::processRequestWithActionPayloadToUrlCompletion(
            "POST", Value{{"key", "k"}}, server.v1Base() + "/scripted",
            [&](bool s, Value r, auto e) { answers.emplace_back(s, std::move(r), e); });
        ASSERT_TRUE(waitFor([&] { return answers.size() == std::size_t(i + 1); }));
    }
    // Success here means that the body could be parsed; neither status 500 nor the "message" field
    // turns it into an error.
    EXPECT_TRUE(std::get<0>(answers[0]));
    // "a" and "b.c" are gone, while the null inside the array "d" stays, as removing it would
    // shift the elements after it.
    EXPECT_EQ(std::get<1>(answers[0]), Value::parse(R"({"b":{"d":[null,1]},"message":"boom"})"));
    EXPECT_FALSE(std::get<2>(answers[0]));
    EXPECT_FALSE(std::get<0>(answers[1]));
    // A body that is not JSON gives a failure with a null reply, even under status 200.
    EXPECT_TRUE(std::get<1>(answers[1]).is_null());
    ASSERT_TRUE(std::get<2>(answers[1]));
    EXPECT_EQ(std::get<2>(answers[1])->code, 3840);
}

TEST_F(ServerApi, TokenisationPollsEveryQuarterSecondUntilCreated) {
    const auto credentials = loadedCredentials();
    // The first two status queries find the token still pending and the third finds it created,
    // which makes three queries in all.
    server.setTokenPendingPolls(2);
    auto t = std::make_shared<testing::ServerTransaction>();
    t->type = DVTTransactionTypeTokenize;
    t->tokenization = DVTTokenizationParameters::parametersWithCustomerIdCredentials("cust-42", credentials);
    t->card = DVTCardInfoGenerator::generateKeyCardInfoWithCredentialsDataDict(credentials, kKeyedCard);
    Value reply;
    bool done = false;
    DVTNetworkManager::processTransactionWithCompletion(t, [&](Value r, auto error) {
        EXPECT_FALSE(error);
        reply = std::move(r);
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(reply["state"], "CREATED");
    ASSERT_EQ(server.tokens().size(), 1u);
    const auto token = server.tokens()[0];
    EXPECT_EQ(reply["value"], token.value);
    EXPECT_EQ(token.request["customerId"], "cust-42");
    // The whole card is compared: the number and the expiry date are there, and the CVV and ZIP
    // code entered with them are not.
    EXPECT_EQ(token.card,
              (Value{{"number", kCardNumber}, {"expirationMonth", "5"}, {"expirationYear", "2031"}}));

    const auto requests = server.requests();
    const auto arrivals = server.arrivals();
    ASSERT_EQ(requests.size(), 5u);  // merchant data, the token, three status queries
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/v2/externalTokens");
    for (std::size_t i = 2; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].path, "/v2/externalTokens/" + token.id);
        EXPECT_EQ(requests[i].header("X-Merchant-Account-Id"), kAccountToken);
        // Starts at the second query, so the time between creating the token and the first query
        // is not checked. Only a lower bound is set for the gaps, so a slow machine cannot fail
        // the test.
        if (i > 2) {
            EXPECT_GE(arrivals[i] - arrivals[i - 1], 250ms);
        }
    }
}

TEST_F(ServerApi, StagingCredentialsUseTheStagingV2BaseForEveryV2Call) {
    // Only the version 1 base is given. The version 2 calls below must find the staging base from
    // it by themselves.
    const auto credentials = loadedCredentials(staging.v1Base());
    EXPECT_EQ(staging.requests().size(), 1u) << "merchant data from the staging V1 base";
    const std::string id = charge(keyedSale(credentials));
    ASSERT_FALSE(id.empty());
    const auto record = retrieve(id, credentials);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->chargeId(), id);
    DVTNetworkManager::uploadSignatureImageForTransaction(vplatform::Bytes{0x89, 'P', 'N', 'G'}, record);
    // The upload takes no completion, so the test watches the server's list of signatures instead.
    ASSERT_TRUE(waitFor([&] { return staging.signatures().size() == 1; }));
    EXPECT_EQ(staging.requests().back().path, "/v2/transactions/" + id + "/signature");
    EXPECT_EQ(staging.requests().back().header("Content-Type"), "image/png");
    // The four bytes must arrive unchanged. The hex escape in the literal ends before "P", which
    // is not a hex digit, so this is the byte 0x89 followed by "PNG".
    EXPECT_EQ(staging.requests().back().body, std::string("\x89PNG"));
    EXPECT_TRUE(server.requests().empty()) << "nothing reached production";
}

TEST_F(ServerApi, CompletedRecordsRefreshVoidCaptureAndRefund) {
    const auto credentials = loadedCredentials();
    const std::string saleId = charge(keyedSale(credentials));
    auto sale = retrieve(saleId, credentials);
    ASSERT_TRUE(sale);
    EXPECT_EQ(server.requests().back().target, "/v2/transactions/" + saleId + "?expand=card");
    EXPECT_EQ(sale->result(), DVTTransactionResultApproved);
    EXPECT_EQ(sale->transactionType(), DVTTransactionTypeSale);
    EXPECT_EQ(sale->apiTransactionState(), DVTApiTransactionStateApproved);
    EXPECT_EQ(sale->transactionParameters()->amount()->decimalValue()->toFixed(2), "10.50");
    EXPECT_EQ(sale->cardInfo()->lastFour(), "1111");
    EXPECT_EQ(sale->cardInfo()->cardBrand(), DVTCardBrandVisa);

    // The outcome of one operation. "done" is separate from "success" so that a refusal can be
    // told from no answer yet.
    struct Flag {
        bool done = false;
        bool success = false;
        std::optional<vplatform::Error> error;
    };
    auto flag = [](Flag& f) {
        // The returned function keeps a reference to the flag, so the flag has to outlive the
        // operation. The whole struct is replaced, which also clears an error from before.
        return [&f](bool s, std::optional<vplatform::Error> e) { f = {true, s, std::move(e)}; };
    };
    std::size_t before = server.requests().size();
    Flag captured;
    // A completed sale has nothing left to capture. It is refused on the spot with 1217: the
    // completion runs before the call returns, so there is no wait, and no request leaves.
    sale->captureTransactionWithAmountCompletion(DVTAmount::initWithInteger(100), flag(captured));
    ASSERT_TRUE(captured.done) << "answered at once";
    EXPECT_FALSE(captured.success);
    EXPECT_EQ(captured.error->code, 1217);
    EXPECT_EQ(server.requests().size(), before);

    std::shared_ptr<DVTHistoricalTransaction> refund;
    bool refunded = false;
    // A refund answers with a record of its own. 250 hundredths of the 10.50 sale read back as
    // "2.50", and the sale keeps its type.
    sale->refundTransactionWithAmountCompletion(DVTAmount::initWithInteger(250), [&](auto r, auto error) {
        EXPECT_FALSE(error);
        refund = std::move(r);
        refunded = true;
    });
    ASSERT_TRUE(waitFor([&] { return refunded; }));
    ASSERT_TRUE(refund);
    EXPECT_EQ(refund->transactionType(), DVTTransactionTypeRefund);
    EXPECT_EQ(refund->transactionParameters()->amount()->decimalValue()->toFixed(2), "2.50");
    const Value refundBody = Value::parse(server.requests().back().body);
    EXPECT_EQ(server.requests().back().path, "/v1/charges/" + saleId + "/refund");
    EXPECT_EQ(refundBody["amount"], 250);
    // The new record takes the id that was sent with the request, which ties it to the refund on
    // the server.
    EXPECT_EQ(refund->uuid(), refundBody["client_uuid"].get<std::string>());
    EXPECT_EQ(sale->transactionType(), DVTTransactionTypeSale) << "the refunded record is unchanged";

    Flag voided;
    // The partial refund before it does not stand in the way of voiding the sale.
    sale->voidTransactionWithCompletion(flag(voided));
    ASSERT_TRUE(waitFor([&] { return voided.done; }));
    EXPECT_TRUE(voided.success);
    EXPECT_EQ(sale->result(), DVTTransactionResultVoided);
    // The record now knows that it is voided, so the second attempt is refused from its own state,
    // at once and without a request.
    before = server.requests().size();
    Flag again;
    sale->voidTransactionWithCompletion(flag(again));
    ASSERT_TRUE(again.done);
    EXPECT_FALSE(again.success);
    EXPECT_EQ(again.error->code, 1216);
    EXPECT_EQ(again.error->localizedDescription, "Transaction is already voided");
    EXPECT_EQ(server.requests().size(), before);

    // An authorization captures, then answers once the record has been refreshed.
    auto authorizationTxn = keyedSale(credentials);
    authorizationTxn->type = DVTTransactionTypeAuthorization;
    auto authorization = retrieve(charge(authorizationTxn), credentials);
    ASSERT_TRUE(authorization);
    EXPECT_EQ(authorization->transactionType(), DVTTransactionTypeAuthorization);
    Flag refundRefused;
    // An authorization that has not been captured cannot be refunded; it is refused at once with
    // 1219 and brings no record.
    authorization->refundTransactionWithAmountCompletion(DVTAmount::initWithInteger(1), [&](auto r, auto e) {
        EXPECT_FALSE(r);
        refundRefused = {true, false, e};
    });
    ASSERT_TRUE(refundRefused.done);
    EXPECT_EQ(refundRefused.error->code, 1219);
    before = server.requests().size();
    Flag capture;
    authorization->captureTransactionWithAmountCompletion(DVTAmount::initWithInteger(700), flag(capture));
    ASSERT_TRUE(waitFor([&] { return capture.done; }));
    EXPECT_TRUE(capture.success);
    // Exactly two requests: the capture itself and the query that refreshes the record. Both are
    // already recorded when the completion runs, so the caller sees the new state straight away.
    ASSERT_EQ(server.requests().size(), before + 2);
    EXPECT_EQ(server.requests()[before].path,
              "/v1/charges/" + authorization->chargeId().value() + "/capture");
    EXPECT_EQ(server.requests()[before + 1].method, "GET") << "the refresh came before the answer";
    // After the refresh the record has turned into a sale over the captured 7.00, no longer the
    // 10.50 that was authorised.
    EXPECT_EQ(authorization->transactionType(), DVTTransactionTypeSale);
    EXPECT_EQ(authorization->transactionParameters()->amount()->decimalValue()->toFixed(2), "7.00");

    // A restored record keeps no credentials of its own and works with those of its parameters.
    const auto restored = DVTHistoricalTransaction::decode(authorization->encode());
    ASSERT_TRUE(restored);
    Flag refreshed;
    restored->refreshWithCompletion(flag(refreshed));
    ASSERT_TRUE(waitFor([&] { return refreshed.done; }));
    EXPECT_TRUE(refreshed.success);
    EXPECT_EQ(server.requests().back().header("X-Api-Key"), kApiKeyText);
}

TEST_F(ServerApi, FollowUpsWithoutAChargeIdAreNotSent) {
    const auto credentials = loadedCredentials();
    const std::size_t before = server.requests().size();
    auto t = keyedSale(credentials);
    // An absent id and an empty one must be treated alike: an empty one would otherwise yield a
    // path with nothing between its slashes.
    for (const std::optional<std::string>& id :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        t->charge = id;
        // This call and the signature upload take no completion. What they must not do shows only
        // in the request count after the loop.
        DVTNetworkManager::reverseTransactionReversalTLV(t, "8A023035");
        std::vector<long> codes;
        DVTNetworkManager::voidTransactionWithCompletion(
            t, [&](bool, auto e) { codes.push_back(e ? e->code : 0); });
        DVTNetworkManager::captureAmountForTransactionWithCompletion(
            DVTAmount::initWithInteger(1), t, [&](auto, auto e) { codes.push_back(e ? e->code : 0); });
        DVTNetworkManager::refundAmountForTransactionWithCompletion(
            DVTAmount::initWithInteger(1), t, [&](auto, auto e) { codes.push_back(e ? e->code : 0); });
        DVTNetworkManager::confirmTransactionConfirmationTLVWithCompletion(
            t, "9F2701", [&](auto, auto e) { codes.push_back(e ? e->code : 0); });
        DVTNetworkManager::transactionForChargeIdCredentialsWithCompletion(
            id, credentials, [&](auto, auto e) { codes.push_back(e ? e->code : 0); });
        DVTNetworkManager::uploadSignatureImageForTransaction(vplatform::Bytes{1}, t);
        // Five answers for the five calls with a completion: void, capture, refund, confirmation
        // and retrieval.
        ASSERT_TRUE(waitFor([&] { return codes.size() == 5; }));
        EXPECT_EQ(codes, std::vector<long>(5, kErrorCodeMissingChargeId));
    }
    EXPECT_EQ(server.requests().size(), before);

    // With a charge id, confirmation and reversal reach their paths.
    t->charge = charge(t);
    bool confirmed = false;
    DVTNetworkManager::confirmTransactionConfirmationTLVWithCompletion(t, "9F2701",
                                                                       [&](auto, auto) { confirmed = true; });
    ASSERT_TRUE(waitFor([&] { return confirmed; }));
    DVTNetworkManager::reverseTransactionReversalTLV(t, "8A023035");
    // The reversal reports nothing back, so the test waits until the server itself shows the
    // charge as voided.
    ASSERT_TRUE(waitFor([&] { return server.charge(*t->charge)->voided; }));
    const auto kept = server.charge(*t->charge);
    EXPECT_EQ(kept->confirmations, std::vector<std::string>{"9F2701"});
    // A reversal takes the same path as an ordinary void.
    EXPECT_EQ(server.requests().back().path, "/v1/charges/" + *t->charge + "/void");
}

TEST_F(ServerApi, VerboseLogsCarryNoSecretOrCardData) {
    auto lines = std::make_shared<Lines>();
    // Switched on before the credentials are loaded, so the lines about that request, with the key
    // in its query, are examined as well.
    DVTLogger::sharedLogger().setLogging(true);
    DVTLogger::sharedLogger().setDelegate(lines);

    const auto credentials = loadedCredentials();
    ASSERT_FALSE(charge(keyedSale(credentials)).empty());
    auto t = std::make_shared<testing::ServerTransaction>();
    t->type = DVTTransactionTypeTokenize;
    t->tokenization = DVTTokenizationParameters::parametersWithCustomerIdCredentials("cust-1", credentials);
    t->card = DVTCardInfoGenerator::generateKeyCardInfoWithCredentialsDataDict(credentials, kKeyedCard);
    bool done = false;
    DVTNetworkManager::processTransactionWithCompletion(t, [&](Value, auto) { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    // A card number inside an outside text, written in groups, is masked as well.
    DVTLogger::sharedLogger().printLog({"typed: ", "4111 1111 1111 1111", " / ", "4111-1111-1111-1111"});

    const auto all = lines->all();
    // Guards the searches below, which an empty or nearly empty log would pass without proving
    // anything.
    ASSERT_GT(all.size(), 8u);
    // This value was made by the server and came back in a reply, so replies are covered as well
    // as requests.
    const std::string cardToken = server.tokens().at(0).value;
    for (const auto& line : all) {
        SCOPED_TRACE(line);
        for (const std::string& secret :
             {std::string(kApiKeyText), std::string(kAccountToken), std::string(kCardNumber),
              std::string(kCvv), std::string("4111 1111 1111 1111"), std::string("4111-1111-1111-1111"),
              cardToken}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << secret;
        }
    }
    // Nor does anything the requests carried in their bodies: sealed cards, wrapped keys, tokens.
    std::vector<std::string> sent;
    const std::function<void(const Value&)> collect = [&](const Value& v) {
        // Strings under 16 characters, such as the customer id "cust-1", are passed over, since
        // short texts may well appear in a harmless line.
        if (v.is_string() && v.get_ref<const std::string&>().size() >= 16)
            sent.push_back(v.get<std::string>());
        if (v.is_structured())
            for (const auto& item : v) collect(item);
    };
    // Parsed without exceptions: the empty body of a GET gives a discarded value, which is neither
    // a string nor a structure and so adds nothing.
    for (const auto& r : server.requests()) collect(Value::parse(r.body, nullptr, false));
    // Makes sure that there is something to search for, for the same reason as the check on the
    // number of lines.
    ASSERT_GE(sent.size(), 6u);
    for (const auto& line : all) {
        for (const auto& value : sent)
            EXPECT_EQ(line.find(value), std::string::npos) << value << " in " << line;
    }
}

}  // namespace
}  // namespace draviton

namespace draviton {
namespace {

// A charge is told to the host's journal before it leaves (by the client id it carries) and again with
// the charge id the server gave; a charge the journal could not keep never leaves.
TEST_F(ServerApi, AChargeIsNotedBeforeItLeavesAndOnlyThen) {
    // Loaded before the observer is set, so the steps recorded below belong to the charge alone.
    const auto credentials = loadedCredentials();
    std::vector<vplatform::GatewayStep> steps;
    std::vector<std::size_t> sentAtStep;
    bool accept = true;
    // Notes for each step how many requests the server had received by then, which is how the
    // order of note and request is proved. "accept" is captured by reference, so the test can
    // later make the same observer refuse.
    vplatform::setGatewayStepObserver([&](const vplatform::GatewayStep& step) {
        steps.push_back(step);
        sentAtStep.push_back(server.requests().size());
        return accept;
    });
    const std::size_t before = server.requests().size();
    auto sale = keyedSale(credentials);
    const std::string chargeId = charge(sale);
    ASSERT_FALSE(chargeId.empty());
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].kind, vplatform::GatewayStep::Kind::Leaving);
    EXPECT_EQ(steps[0].gateway, "draviton");
    // The client id is the only fact before the request leaves, as the charge id does not exist
    // until the server has answered.
    EXPECT_EQ(steps[0].facts, (Value{{"clientUuid", *sale->uuid}}));
    EXPECT_EQ(sentAtStep[0], before) << "noted before the request left";
    EXPECT_EQ(steps[1].kind, vplatform::GatewayStep::Kind::Answered);
    EXPECT_EQ(steps[1].facts, (Value{{"chargeId", chargeId}, {"approved", true}}));

    accept = false;
    std::optional<vplatform::Error> refused;
    bool done = false;
    DVTNetworkManager::processTransactionWithCompletion(keyedSale(credentials), [&](Value, auto error) {
        refused = error;
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done; }));
    // The observer is set for the whole process and refers to locals of this test, so it has to go
    // before they do.
    vplatform::setGatewayStepObserver(nullptr);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->localizedDescription, "The charge could not be noted before it left");
    // A charge sent all the same would have reached the server once nothing is on the wire.
    ASSERT_TRUE(waitFor([] { return vplatform::httpRequestsInFlight() == 0; }));
    // The one new request is the accepted sale from the first half; the refused one added neither
    // a request nor a charge.
    EXPECT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(server.charges().size(), 1u);
}

// A void, capture or refund of a charge is told to the host's journal as such (its operation, and the
// charge it acts on) before it leaves, a refund with the client UUID it carries, and again once the
// server answered; one the journal could not keep never leaves.
TEST_F(ServerApi, AFollowUpIsNotedBeforeItLeavesAsWhatItIsAndOnlyThen) {
    // Both charges are made and fetched before the observer is set, so the first step it sees is
    // that of the refund.
    const auto credentials = loadedCredentials();
    const std::string saleId = charge(keyedSale(credentials));
    auto authorizationTxn = keyedSale(credentials);
    authorizationTxn->type = DVTTransactionTypeAuthorization;
    const std::string authorizationId = charge(authorizationTxn);
    auto sale = retrieve(saleId, credentials);
    auto authorization = retrieve(authorizationId, credentials);
    ASSERT_TRUE(sale && authorization);
    std::vector<vplatform::GatewayStep> steps;
    std::vector<std::size_t> sentAtStep;
    bool accept = true;
    vplatform::setGatewayStepObserver([&](const vplatform::GatewayStep& step) {
        steps.push_back(step);
        sentAtStep.push_back(server.requests().size());
        return accept;
    });
    const auto before = server.requests().size();
    bool refunded = false;
    sale->refundTransactionWithAmountCompletion(DVTAmount::initWithInteger(250),
                                                [&](auto, auto) { refunded = true; });
    ASSERT_TRUE(waitFor([&] { return refunded; }));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].kind, vplatform::GatewayStep::Kind::Leaving);
    EXPECT_EQ(steps[0].operation, "refund");
    EXPECT_EQ(steps[0].of, saleId);
    const Value refundBody = Value::parse(server.requests().back().body);
    // The id in the note must equal the one in the body; without that, the note could not be
    // matched to the refund later.
    EXPECT_EQ(steps[0].facts, (Value{{"clientUuid", refundBody["client_uuid"]}}));
    EXPECT_EQ(sentAtStep[0], before) << "noted before the request left";
    EXPECT_EQ(steps[1].kind, vplatform::GatewayStep::Kind::Answered);
    // The id that the server gave the refund is added to the answer; here it is built from the
    // sale's id and the number 1.
    EXPECT_EQ(steps[1].facts, (Value{{"approved", true}, {"refundId", "re_" + saleId + "_1"}}));

    bool captured = false;
    authorization->captureTransactionWithAmountCompletion(DVTAmount::initWithInteger(700),
                                                          [&](bool, auto) { captured = true; });
    ASSERT_TRUE(waitFor([&] { return captured; }));
    // Steps 0 and 1 belong to the refund, 2 and 3 to the capture.
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(steps[2].operation, "capture");
    EXPECT_EQ(steps[2].of, authorizationId);
    // A capture creates nothing with an id of its own, so its answer says only that it was
    // approved.
    EXPECT_EQ(steps[3].facts, (Value{{"approved", true}}));

    // Not kept: nothing leaves, and the operation fails.
    accept = false;
    const auto sent = server.requests().size();
    std::optional<vplatform::Error> refused;
    // Starts as true, so the false below has to come from the completion.
    bool voided = true;
    bool done = false;
    sale->voidTransactionWithCompletion([&](bool success, auto error) {
        voided = success;
        refused = error;
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done; }));
    vplatform::setGatewayStepObserver(nullptr);
    // The refused step was still shown to the observer with its operation and charge; it is the
    // false it returned that stopped the request.
    EXPECT_EQ(steps.back().operation, "void");
    EXPECT_EQ(steps.back().of, saleId);
    EXPECT_FALSE(voided);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->localizedDescription, "The request could not be noted before it left");
    EXPECT_EQ(server.requests().size(), sent);
    // Checked on the server's own charge, so the sale is known to be untouched there and not
    // merely reported as failed.
    EXPECT_FALSE(server.charge(saleId)->voided);
}

}  // namespace
}  // namespace draviton
