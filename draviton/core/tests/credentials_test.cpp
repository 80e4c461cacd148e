/*
 * Runs a credentials object against an in-process server stub and a virtual clock, so loading,
 * expiry, refresh, logging, comparison and archiving are checked without a network or real
 * waiting. The fixture builds clock, stub and credentials afresh for each test. Setup or a forced
 * refresh goes to the stub, which runs the completion before it returns, so assertions can follow
 * directly on the call. Tests change the stub's reply or advance the clock between calls to reach
 * the failure and expiry paths. A last test, outside the fixture, covers how one error carries
 * another as its cause.
 */
#include <gtest/gtest.h>

#include <memory>

#include "draviton/common/dvt_archive.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/common/dvt_error.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/common/dvt_reader_enums.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"

namespace draviton {
namespace {

using vplatform::Value;
using Models = std::vector<std::int64_t>;

// Answers every request at once with the configured reply and remembers what was asked.
class FakeServer : public DVTCredentialsNetworkInterface {
  public:
    // The completion runs inside the call, so a request is finished by the time setup or refresh
    // returns. A failure passes an empty object together with an error, while a success passes the
    // merchant data and no error.
    void refreshCredentialsWithCompletion(const DVTCredentials& credentials, Completion completion) override {
        ++requests;
        // Read from the credentials handed in, which shows that setup had stored the key before it
        // asked the server.
        lastApiKey = credentials.apiKey();
        if (fail) {
            completion(false, Value::object(), dvtError(kErrorCodeCredentialsInvalid, "Credentials Invalid"));
        } else {
            completion(true, merchantData, std::nullopt);
        }
    }

    int requests = 0;
    bool fail = false;
    std::optional<std::string> lastApiKey;
    // Reader 5 is on both lists on purpose: it lets the tests see that quick chip readers are
    // taken out of the dip list while 4 and 9 stay.
    Value merchantData = Value{{"emv_approved_readers", {4, 5, 9}},
                               {"quickchip_approved_readers", {5}},
                               {"public_key", "-----BEGIN PUBLIC KEY-----"},
                               {"name", "Corner Shop"}};
};

// The call count tells a completion that never ran, or ran twice, from one that ran once; the
// success flag alone could not.
struct Answer {
    int calls = 0;
    bool success = false;
    std::optional<vplatform::Error> error;
};

// The returned completion holds a reference, so the answer must outlive it. A local variable is
// enough here because the replies arrive before the call returns.
DVTCredentials::Completion recordInto(Answer& answer) {
    return [&answer](const std::shared_ptr<DVTCredentials>&, bool success,
                     const std::optional<vplatform::Error>& error) {
        ++answer.calls;
        answer.success = success;
        answer.error = error;
    };
}

class Credentials : public ::testing::Test {
  protected:
    // The logger is shared by the whole process, and one test switches logging on; without the
    // reset that setting would carry over into later tests.
    void TearDown() override { DVTLogger::sharedLogger().resetForTesting(); }

    // Declaration order matters: members are built from top to bottom, so the clock exists before
    // the scope that uses it, and the scope is in place before the credentials are created.
    // Destruction runs the other way round.
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope scope{clock};
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    std::shared_ptr<DVTCredentials> credentials = DVTCredentials::initWithNetworkInterface(server);
};

TEST_F(Credentials, FreshCredentialsAreNotSetAndEnableNothing) {
    const auto error = credentials->checkForValidationError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "Draviton");
    EXPECT_EQ(error->code, 99);
    EXPECT_EQ(error->localizedDescription, "No credentials set");
    EXPECT_FALSE(credentials->isSetup());
    // The range goes past the known methods on purpose. Before setup even 7 gives an empty list,
    // whereas after setup it gives no list at all.
    for (std::int64_t method = 0; method <= 8; ++method) {
        EXPECT_EQ(credentials->enabledCardReaderModelsForCardInputMethod(method), Models{}) << method;
    }
    EXPECT_EQ(credentials->baseUrl(), kBaseUrlV1Production());
}

TEST_F(Credentials, SetupLoadsMerchantDataIntoPerMethodLists) {
    Answer answer;
    credentials->setupWithApiKeyAccountTokenCompletion("key_123", "token_456", recordInto(answer));
    EXPECT_EQ(answer.calls, 1);
    EXPECT_TRUE(answer.success);
    EXPECT_FALSE(answer.error);
    EXPECT_EQ(server->lastApiKey, "key_123");
    EXPECT_FALSE(credentials->checkForValidationError());
    EXPECT_EQ(credentials->merchantAccountName(), "Corner Shop");

    struct Case {
        std::int64_t method;
        // An empty list means a known method with no enabled readers; no value means the method
        // itself is unknown.
        std::optional<Models> models;
    };
    // With EMV readers 4, 5, 9 and quick chip reader 5, dip and swipe fallback get 4, 5, 9 less 5,
    // which is 4 and 9. Tap gets 5 and 9 without 4. Swipe also lists 1, 3, 6 and 8, which the
    // merchant data does not name, so its list is not limited to the approved readers.
    const Case cases[] = {
        {DVTCardInputMethodUnknown, Models{}},
        {DVTCardInputMethodKey, Models{}},
        {DVTCardInputMethodSwipe, Models{1, 3, 4, 5, 6, 8, 9}},
        {DVTCardInputMethodDip, Models{4, 9}},
        {DVTCardInputMethodSwipeFallback, Models{4, 9}},
        {DVTCardInputMethodTap, Models{5, 9}},
        {DVTCardInputMethodQuickChip, Models{5}},
        {7, std::nullopt},
        {-1, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(credentials->enabledCardReaderModelsForCardInputMethod(c.method), c.models) << c.method;
    }
}

TEST_F(Credentials, WithoutQuickChipReadersDipGetsTheWholeEmvList) {
    // The quick chip key is absent, which counts as an empty list and not as a failed load.
    // Nothing is then removed from the dip list, and it keeps the server's order, 9 before 4.
    server->merchantData = Value{{"emv_approved_readers", {9, 4}}};
    credentials->setupWithApiKeyAccountTokenCompletion("k", "t");
    EXPECT_EQ(credentials->enabledCardReaderModelsForCardInputMethod(DVTCardInputMethodDip), (Models{9, 4}));
    EXPECT_EQ(credentials->enabledCardReaderModelsForCardInputMethod(DVTCardInputMethodQuickChip), Models{});
    EXPECT_EQ(credentials->enabledCardReaderModelsForCardInputMethod(DVTCardInputMethodTap), Models{9});
}

TEST_F(Credentials, MerchantDataExpiresAfterSixHoursUntilARefresh) {
    credentials->setupWithApiKeyAccountTokenCompletion("k", "t");
    // 21600 seconds is exactly six hours, and data of exactly that age is still valid; the next
    // second tips it over.
    clock->advance(std::chrono::seconds(21600));
    EXPECT_FALSE(credentials->checkForValidationError());

    clock->advance(std::chrono::seconds(1));
    const auto error = credentials->checkForValidationError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 101);
    EXPECT_EQ(error->localizedDescription, "Credentials expired");
    // Expiry empties even the swipe list, which does not depend on the approved readers, so the
    // validity check comes before any per-method choice.
    EXPECT_EQ(credentials->enabledCardReaderModelsForCardInputMethod(DVTCardInputMethodSwipe), Models{});

    Answer answer;
    // The virtual clock stays where it is, so the data becomes valid again through the new load
    // alone.
    credentials->forceRefreshWithCompletion(recordInto(answer));
    EXPECT_TRUE(answer.success);
    EXPECT_FALSE(credentials->checkForValidationError());
}

TEST_F(Credentials, FailedLoadKeepsTheOldListsButInvalidates) {
    credentials->setupWithApiKeyAccountTokenCompletion("k", "t");
    // Switched only after a good setup, so there are older lists to keep when the refresh fails.
    server->fail = true;
    Answer answer;
    credentials->forceRefreshWithCompletion(recordInto(answer));
    EXPECT_FALSE(answer.success);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code, 1220);

    const auto error = credentials->checkForValidationError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1220);
    EXPECT_EQ(error->localizedDescription, "Credentials Invalid");
    // The plain getters still return the last good data after a failed load. Code that needs
    // usable credentials has to ask for the validation error and not judge by filled lists or a
    // present refresh time.
    EXPECT_EQ(credentials->emvReaders(), (Models{4, 5, 9}));
    EXPECT_EQ(credentials->publicKey(), "-----BEGIN PUBLIC KEY-----");
    EXPECT_TRUE(credentials->lastRefresh());
}

TEST_F(Credentials, EmptyMerchantDataIsInvalidEvenWhenCalledSuccess) {
    // The stub still reports success here, with an empty object. The credentials turn that into a
    // failure, both for the completion and for later validation.
    server->merchantData = Value::object();
    Answer answer;
    credentials->setupWithApiKeyAccountTokenCompletion("k", "t", recordInto(answer));
    EXPECT_FALSE(answer.success);
    ASSERT_TRUE(credentials->checkForValidationError());
    EXPECT_EQ(credentials->checkForValidationError()->code, 1220);
}

TEST_F(Credentials, NoNetworkInterfaceFailsTheLoad) {
    // The server client installs itself as the default; take it away for this case.
    struct NoDefault {
        // The member initialiser runs before the constructor body, so the old default is saved
        // before it is replaced by null. The destructor puts it back even when an ASSERT leaves
        // the test early.
        std::shared_ptr<DVTCredentialsNetworkInterface> saved = DVTCredentials::defaultNetworkInterface();
        NoDefault() { DVTCredentials::setDefaultNetworkInterface(nullptr); }
        ~NoDefault() { DVTCredentials::setDefaultNetworkInterface(saved); }
    } noDefault;
    // Must come after the default is removed, because new credentials take their interface from
    // it.
    const auto orphan = DVTCredentials::create();
    ASSERT_FALSE(orphan->networkInterface());
    Answer answer;
    orphan->setupWithApiKeyAccountTokenCompletion("k", "t", recordInto(answer));
    // The completion is still called once when there is nobody to ask, so a caller waiting for it
    // is not left hanging.
    EXPECT_EQ(answer.calls, 1);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code, 1220);
}

TEST_F(Credentials, SecondSetupAnswersAlreadySetWithoutARequest) {
    credentials->setupWithApiKeyAccountTokenCompletion("k", "t");
    Answer answer;
    // The second key and token are dropped: the request count stays at 1, the first key remains,
    // and the completion hears of the refusal through code 1214.
    credentials->setupWithApiKeyAccountTokenCompletion("other", "other", recordInto(answer));
    EXPECT_EQ(server->requests, 1);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.success);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code, 1214);
    EXPECT_EQ(answer.error->localizedDescription, "Credentials already set");
    EXPECT_EQ(credentials->apiKey(), "k");
}

TEST_F(Credentials, LogsNeverCarryTheApiKeyOrAccountToken) {
    DVTLogger::sharedLogger().setLogging(true);
    // Capturing has to start before setup, since setup is what writes the log lines under test.
    vplatform::LogCapture capture;
    const std::string key = "sk_live_abcdefghijklmnop1234";
    const std::string token = "acct_tok_zyxwvutsrqponm9876";
    credentials->setupWithApiKeyAccountTokenCompletion(key, token);
    const std::string all = capture.joined() + credentials->description();
    EXPECT_EQ(all.find(key), std::string::npos);
    EXPECT_EQ(all.find(token), std::string::npos);
    // The log shows only length and last four characters: 8 + 16 + 4 makes 28 for the key, and 9 +
    // 14 + 4 makes 27 for the token. Changing either sample text means changing these numbers too.
    EXPECT_NE(capture.joined().find("API Key: <28 characters, ending 1234>"), std::string::npos);
    EXPECT_NE(credentials->description().find("Account Token: <27 characters, ending 9876>"),
              std::string::npos);
}

TEST_F(Credentials, BaseUrlSettingTakesTextsAndResetsOnAnythingElse) {
    credentials->privateFunctionOne(Value("https://127.0.0.1:9443/staging"));
    EXPECT_EQ(credentials->baseUrl(), "https://127.0.0.1:9443/staging");
    credentials->privateFunctionOne(Value(""));
    EXPECT_EQ(credentials->baseUrl(), "https://127.0.0.1:9443/staging");
    credentials->privateFunctionOne(Value(42));
    EXPECT_EQ(credentials->baseUrl(), kBaseUrlV1Production());
    // Moves the URL away from production first; otherwise the null value that follows would have
    // nothing to reset and the check would pass without proving it.
    credentials->privateFunctionOne(Value("x"));
    credentials->privateFunctionOne(Value());
    EXPECT_EQ(credentials->baseUrl(), kBaseUrlV1Production());
}

TEST_F(Credentials, EqualityCoversBaseUrlKeyAndTokenOnly) {
    credentials->setupWithApiKeyAccountTokenCompletion("k", "t");
    // This object never loaded merchant data, yet it compares equal, so reader lists and refresh
    // time play no part. Equal objects must also give equal hashes.
    const auto other = DVTCredentials::create();
    other->setApiKey("k");
    other->setAccountToken("t");
    EXPECT_TRUE(credentials->isEqualToCredentials(other.get()));
    EXPECT_EQ(credentials->hash(), other->hash());
    other->setAccountToken(std::nullopt);
    EXPECT_FALSE(credentials->isEqualToCredentials(other.get()));
    EXPECT_FALSE(credentials->isEqualToCredentials(nullptr));

    const auto copy = credentials->copy();
    EXPECT_TRUE(copy->isEqualToCredentials(credentials.get()));
    EXPECT_EQ(copy->emvReaders(), credentials->emvReaders());
    // Changing the copy must leave the original alone, so the two may not share their key.
    copy->setApiKey("changed");
    EXPECT_EQ(credentials->apiKey(), "k");
}

TEST_F(Credentials, ArchiveKeepsEveryFieldButTheInterface) {
    credentials->setupWithApiKeyAccountTokenCompletion("k", "t");
    // Seven hours is past the six-hour limit, so the archive is made from expired credentials and
    // the restored error can be compared as well.
    clock->advance(std::chrono::hours(7));
    ASSERT_TRUE(credentials->checkForValidationError());

    std::optional<vplatform::Error> error;
    const auto object = archive::unarchivedObject(
        archive::archivedData("DVTCredentials", credentials->encode()), "DVTCredentials", &error);
    // The error is read only when the assertion fails, so it may be empty on success.
    ASSERT_TRUE(object) << error->localizedDescription;
    const auto restored = DVTCredentials::decode(*object);
    EXPECT_TRUE(restored->isEqualToCredentials(credentials.get()));
    EXPECT_EQ(restored->emvReaders(), credentials->emvReaders());
    EXPECT_EQ(restored->quickChipReaders(), credentials->quickChipReaders());
    EXPECT_EQ(restored->publicKey(), credentials->publicKey());
    EXPECT_EQ(restored->merchantAccountName(), "Corner Shop");
    ASSERT_TRUE(restored->credError());
    EXPECT_EQ(restored->credError()->code, 101);
    EXPECT_EQ(restored->credError()->localizedDescription, "Credentials expired");
    // The cast to milliseconds drops any smaller remainder, so a difference of 0.9 ms still counts
    // as 0 and the archive need not keep finer precision.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*restored->lastRefresh() -
                                                                    *credentials->lastRefresh())
                  .count(),
              0);
    // The interface is not archived, so the restored object gets the default one and not this
    // fixture's stub.
    EXPECT_EQ(restored->networkInterface(), DVTCredentials::defaultNetworkInterface());
}

// An error's cause rides in its userInfo as its domain, code and text alone; a userInfo that holds
// something else under the key names no cause.
TEST(UnderlyingError, CarriesTheCausesDomainCodeAndTextAndNothingElse) {
    // The cause's own userInfo holds a URL with a private path. Only domain, code and text may be
    // carried over, so that path must not appear in the outer error's description.
    vplatform::Error cause("NSURLErrorDomain", -1004, "Could not connect to the server.",
                           Value{{"NSErrorFailingURLStringKey", "https://host/v1/merchant_account/secret"}});
    const auto error =
        withUnderlyingError(dvtError(kErrorCodeCredentialsInvalid, "Credentials Invalid"), cause);
    EXPECT_EQ(error.code, kErrorCodeCredentialsInvalid);
    const auto found = underlyingErrorOf(error);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->domain, "NSURLErrorDomain");
    EXPECT_EQ(found->code, -1004);
    EXPECT_EQ(found->localizedDescription, "Could not connect to the server.");
    EXPECT_EQ(error.description().find("secret"), std::string::npos) << error.description();
    // Domain and code have the right types, so the cause is recognised; the text is a number and
    // is read as empty.
    const auto untold = underlyingErrorOf(vplatform::Error(
        kErrorDomain, 1220, "",
        Value{{kUnderlyingErrorKey, {{"domain", "D"}, {"code", 7}, {"localizedDescription", 8}}}}));
    ASSERT_TRUE(untold) << "a text of another type is no text";
    EXPECT_EQ(untold->code, 7);
    EXPECT_EQ(untold->localizedDescription, "");

    // Each entry breaks one requirement: a dictionary under the key, a text domain and a numeric
    // code. Failing one of them is enough for no cause to be reported.
    const struct {
        const char* what;
        Value userInfo;
    } none[] = {
        {"no userInfo", Value::object()},
        {"a userInfo that is not a dictionary", Value::array()},
        {"the cause as text", Value{{kUnderlyingErrorKey, "NSURLErrorDomain -1004"}}},
        {"no domain", Value{{kUnderlyingErrorKey, {{"code", -1004}}}}},
        {"the domain as a number", Value{{kUnderlyingErrorKey, {{"domain", 7}, {"code", -1004}}}}},
        {"no code", Value{{kUnderlyingErrorKey, {{"domain", "NSURLErrorDomain"}}}}},
        {"the code as text",
         Value{{kUnderlyingErrorKey, {{"domain", "NSURLErrorDomain"}, {"code", "-1004"}}}}},
    };
    for (const auto& c : none) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(
            underlyingErrorOf(vplatform::Error(kErrorDomain, 1220, "Credentials Invalid", c.userInfo)));
    }
}

}  // namespace
}  // namespace draviton
