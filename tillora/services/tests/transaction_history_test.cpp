/*
 * Drives transaction history queries from the shared client through the SOAP exchange to a
 * delegate, against an emulator that records the calls it receives. The client logs on when
 * needed, keeps its session in the shared cookie store and hands exactly one answer per query to
 * the delegate, which tests must wait for. Client, cookies and settings are process-wide, so the
 * fixture clears them around each test. The last tests check messages, text conversion and reply
 * parsing without any service.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <condition_variable>
#include <cstdlib>

#include "platform/core/base64.h"
#include "platform/net/http_cookie_store.h"
#include "platform/runtime/clock.h"
#include "sim/tms/transaction_history_emulator.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/services/soap/soap_messages.h"
#include "tillora/services/soap/soap_parser.h"
#include "tillora/services/soap/soap_service.h"
#include "tillora/services/soap/soap_utils.h"
#include "tillora/services/tests/tms_test_support.h"

namespace vendamo {
namespace {

using testing::TmsServiceTest;
using Error = std::optional<vplatform::Error>;
using Methods = std::vector<std::string>;
using namespace std::chrono_literals;

// Holds characters that XML must escape, so a logon succeeds only if they are escaped on the way
// out and restored at the service.
constexpr const char* kWebmisPassword = "Pw<&'\"x9!Z";

// Collects answers; every query must end with exactly one.
class RecordingDelegate : public TransactionHistoryDelegate {
  public:
    // Operation tells which callback was called, so a test can see that an error came back through
    // the query's own one. For statistics only the presence of a result is kept.
    struct Answer {
        std::string operation;
        bool hasResult = false;
        Error error;
        std::optional<std::vector<SOAPTransaction>> transactions;
        std::optional<SOAPExtendedTransaction> transaction;
    };
    void retrievedTransactionsError(std::optional<std::vector<SOAPTransaction>> t, Error e) override {
        add({"transactions", t.has_value(), e, t, std::nullopt});
    }
    void retrievedTransactionStatisticsError(std::optional<std::vector<SOAPTransactionStatistics>> s,
                                             Error e) override {
        add({"statistics", s.has_value(), e, std::nullopt, std::nullopt});
    }
    void retrievedTransactionError(std::optional<SOAPExtendedTransaction> t, Error e) override {
        add({"transaction", t.has_value(), e, std::nullopt, t});
    }
    // Waits (bounded) for the next answer.
    std::optional<Answer> next() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 15s, [&] { return taken_ < answers_.size(); })) return std::nullopt;
        return answers_[taken_++];
    }
    // Counts all answers that have arrived, taken or not, which is how a test notices a query
    // answered twice.
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }

  private:
    // Guards the list because an answer may arrive on another thread than the one waiting in
    // next().
    void add(Answer a) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(a));
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Answer> answers_;
    std::size_t taken_ = 0;
};

class TransactionHistoryTest : public TmsServiceTest {
  protected:
    // The base fixture comes first: its settings are extended here and its open store is needed to
    // save the credentials. Those saved must match the ones given to the emulator's constructor,
    // or no logon succeeds.
    void SetUp() override {
        TmsServiceTest::SetUp();
        ASSERT_TRUE(history.start());
        auto settings = TerminalManagementSettings::current();
        settings.testHistoryUrl = history.url();
        settings.liveHistoryUrl = "https://127.0.0.1:1/SOAP.asmx";
        // Appended, not assigned, so the certificate of the first emulator stays accepted along
        // with this one.
        settings.caPem += history.server().caPem();
        TerminalManagementSettings::set(settings);
        configure([](TilloraPropertiesImpl& p, Error* e) {
            ASSERT_TRUE(p.setSOAPUsernameConfigurationError(std::string("soap-user"), e));
            ASSERT_TRUE(p.setSOAPPasswordConfigurationError(std::string("Soap:Pass1!"), e));
            ASSERT_TRUE(p.setTestWebMISUsernameConfigurationError(std::string("shop@example.com"), e));
            ASSERT_TRUE(p.setTestWebMISPasswordConfigurationError(std::string(kWebmisPassword), e));
        });
        vplatform::HttpCookieStore::shared()->clear();
        // Two records divided by a bar. The second has x where the amount belongs, which must cost
        // only that amount and not the record.
        history.setResult("GetTransactions",
                          "g-1,2024-03-05-14-07-09,GBP,826,12.50,0005,2024-03-05-14-07-09|"
                          "g-2,2024-03-06-03-00-00,GBP,826,x,1234,2024-03-06-04-00-00");
    }
    void TearDown() override {
        // Drops the client while the emulator and the settings still exist.
        SOAPTransactionHistory::dispose();
        vplatform::HttpCookieStore::shared()->clear();
        TmsServiceTest::TearDown();
    }

    // One transactions query through the front; the methods the service saw for it.
    Methods query(const std::shared_ptr<RecordingDelegate>& delegate) {
        // Forgets earlier calls, so the returned methods belong to this query alone. They are read
        // only after the answer has come, when the query's calls are done. The range of 30 days
        // stays below the limit of 31.
        history.clearCalls();
        SOAPTransactionHistory::sharedInstance()->getTransactionsFromDateToDateDelegate(
            std::string("01/03/2024 00:00:00"), std::string("31/03/2024 00:00:00"), delegate);
        last = delegate->next();
        EXPECT_TRUE(last);
        return history.methods();
    }

    sim::TransactionHistoryEmulator history{"soap-user", "Soap:Pass1!", "shop@example.com", kWebmisPassword};
    std::optional<RecordingDelegate::Answer> last;
};

// The gap since the last exchange decides what goes before a query. At 13:30 minutes the session
// is used as it is, at 14:30 and 15:30 the service is asked whether it still holds, and at 16:30
// the client logs on without asking.
TEST_F(TransactionHistoryTest, SessionRulesFollowTheClock) {
    auto clock = std::make_shared<vplatform::VirtualClock>();
    const vplatform::ClockScope scope(clock);
    auto delegate = std::make_shared<RecordingDelegate>();
    const auto at = clock->systemNow();
    struct Step {
        std::chrono::minutes after;  // since the previous successful exchange
        Methods methods;
    };
    const Step steps[] = {
        {0min, {"LogOn", "GetTransactions"}},       {13min, {"GetTransactions"}},
        {14min, {"IsLoggedOn", "GetTransactions"}}, {15min, {"IsLoggedOn", "GetTransactions"}},
        {16min, {"LogOn", "GetTransactions"}},
    };
    auto now = at;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.after.count());
        // The extra 30 seconds place each step between whole minutes. The clock moves nowhere
        // else, so the gap to the previous exchange is exactly this sum.
        now += step.after + 30s;
        clock->setSystemNow(now);
        EXPECT_EQ(query(delegate), step.methods);
        ASSERT_TRUE(last && last->hasResult) << (last && last->error ? last->error->code : 0);
        EXPECT_FALSE(last->error);
    }
    // query() clears the record each time, so these are the calls of the last step: a logon and
    // the query itself.
    for (const auto& call : history.calls()) {
        EXPECT_TRUE(call.authorised);
        EXPECT_TRUE(call.sessionCookie.has_value()) << call.method << " carries the session";
    }
    const auto& list = *last->transactions;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].guid, "g-1");
    EXPECT_EQ(list[0].dateAndTimeUtc, "05/03/2024 14:07:09");
    EXPECT_EQ(list[0].amount->toString(), "12.5");
    EXPECT_EQ(list[0].cardDigits, "0005");
    // The amount was sent as x; it reads as absent, not as zero.
    EXPECT_FALSE(list[1].amount);
    EXPECT_EQ(list[1].dateAndTimeLocal, "06/03/2024 04:00:00");
    EXPECT_EQ(delegate->count(), std::size(steps));
}

// A session the service has forgotten is logged on again at once: the query still gets its answer.
TEST_F(TransactionHistoryTest, ForgottenSessionLogsOnAgainAndTheQueryAnswersOnce) {
    auto clock = std::make_shared<vplatform::VirtualClock>();
    const vplatform::ClockScope scope(clock);
    auto delegate = std::make_shared<RecordingDelegate>();
    EXPECT_EQ(query(delegate), (Methods{"LogOn", "GetTransactions"}));
    // Ends the session at the service only; the client still holds its cookie. The 14 minutes
    // below make it ask, and the negative answer leads to a logon inside the same query.
    history.expireSessions();
    clock->setSystemNow(clock->systemNow() + 14min);
    EXPECT_EQ(query(delegate), (Methods{"IsLoggedOn", "LogOn", "GetTransactions"}));
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->hasResult);
    EXPECT_FALSE(last->error);
    // The new logon counts as a fresh session, so the next query goes out without a check.
    EXPECT_EQ(query(delegate), (Methods{"GetTransactions"}));
    EXPECT_EQ(delegate->count(), 3u);
}

// Logon failures have no callback of their own; they must end the query that needed the logon. A
// code the library does not know falls back to 170000, and an emulator with no result set for the
// method leads to 170007.
TEST_F(TransactionHistoryTest, FailuresReachTheQueryOwnOperationWithTheirCodes) {
    struct Case {
        std::string what;
        std::function<void(sim::TransactionHistoryEmulator&)> script;
        long code;
    };
    const std::vector<Case> cases = {
        {"locked", [](auto& e) { e.setErrorCode("LogOn", "LogOnLocked"); }, 170005},
        {"unknown code", [](auto& e) { e.setErrorCode("LogOn", "Mystery"); }, 170000},
        {"reply without result", [](auto&) {}, 170007},
        {"http 500",
         [](auto& e) { e.server().setReply("POST", "/SOAP.asmx", sim::Reply::text(500, "down")); }, 3005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A client reads the settings when it is created, so the old one has to go before it can
        // reach this round's emulator.
        SOAPTransactionHistory::dispose();
        sim::TransactionHistoryEmulator fresh{"soap-user", "Soap:Pass1!", "shop@example.com",
                                              kWebmisPassword};
        ASSERT_TRUE(fresh.start());
        c.script(fresh);
        auto settings = TerminalManagementSettings::current();
        settings.testHistoryUrl = fresh.url();
        settings.caPem += fresh.server().caPem();
        TerminalManagementSettings::set(settings);
        auto delegate = std::make_shared<RecordingDelegate>();
        SOAPTransactionHistory::sharedInstance()->getTransactionTransactionDateWithGuidDelegate(
            std::string("05/03/2024 14:07:09"), std::string("g-1"), delegate);
        const auto answer = delegate->next();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->operation, "transaction");
        EXPECT_FALSE(answer->hasResult);
        ASSERT_TRUE(answer->error);
        EXPECT_EQ(answer->error->code, c.code);
    }
}

// A reply is read only when it comes with status 200 and is text throughout: one with another status,
// or cut by a byte that is not text, gives its query's error and no result, whatever it holds.
TEST_F(TransactionHistoryTest, RepliesWithAnotherStatusOrBytesThatAreNotTextGiveNoResult) {
    auto clock = std::make_shared<vplatform::VirtualClock>();
    const vplatform::ClockScope scope(clock);  // the session stays fresh: each query is one call
    auto delegate = std::make_shared<RecordingDelegate>();
    // Logs on beforehand. Each later query is then a single POST, which is the one that takes the
    // pushed reply; a logon in between would use it up.
    EXPECT_EQ(query(delegate), (Methods{"LogOn", "GetTransactions"}));
    const std::string good =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
        "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><CallNameValueResponse>"
        "<CallNameValueResult>g-7,2024-03-05-14-07-09,GBP,826,7.00,0007,2024-03-05-14-07-09"
        "</CallNameValueResult></CallNameValueResponse></soap:Body></soap:Envelope>";
    // The body is the same good one for each status, so only the status can cause the refusals.
    // The last case adds the byte 0xFF, which cannot occur in UTF-8; although it follows the
    // closing tag, the whole reply is given up.
    const struct {
        const char* what;
        int status;
        std::string body;
        long code;  // 0: a result
    } cases[] = {
        {"the reply as sent", 200, good, 0},
        {"created", 201, good, 3005},
        {"no authority", 203, good, 3005},
        {"a redirect", 302, good, 3005},
        {"not found", 404, good, 3005},
        {"a byte that is not text after the document", 200, good + "\xFF", 170007},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        history.server().pushReply("POST", "/SOAP.asmx",
                                   sim::Reply{c.status, {{"Content-Type", "text/xml"}}, c.body, {}});
        query(delegate);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->hasResult, c.code == 0);
        if (c.code == 0) {
            ASSERT_TRUE(last->transactions);
            ASSERT_EQ(last->transactions->size(), 1u);
            EXPECT_FALSE(last->error);
            continue;
        }
        ASSERT_TRUE(last->error);
        EXPECT_EQ(last->error->code, c.code);
    }
}

TEST_F(TransactionHistoryTest, SingleTransactionArrivesWhole) {
    // One record of eighteen fields. The comma inside the quotes must not split the tenth, or all
    // later fields would shift by one: the type 6 is the thirteenth and the refund 2.5 the
    // fourteenth. The two flags are sent in different letter case on purpose of reading both.
    history.setResult(
        "GetTransaction",
        "g-9,2024-03-05-14-07-09,GBP,826,10.00,1234,1,2,3,\"Ref, with comma\",4,5,6,2.5,12/26,TRUE,"
        "false,2024-03-05-15-07-09");
    auto delegate = std::make_shared<RecordingDelegate>();
    SOAPTransactionHistory::sharedInstance()->getTransactionTransactionDateWithGuidDelegate(
        std::string("05/03/2024 14:07:09"), std::string("g-9<&>"), delegate);
    const auto answer = delegate->next();
    ASSERT_TRUE(answer && answer->transaction);
    const auto& t = *answer->transaction;
    EXPECT_EQ(t.userReference, "Ref, with comma");
    EXPECT_EQ(t.settlementStateID, 3);
    EXPECT_EQ(t.transactionTypeID, 6);
    EXPECT_EQ(t.amountRefunded->toString(), "2.5");
    EXPECT_TRUE(t.refundable);
    EXPECT_FALSE(t.voidable);
    EXPECT_EQ(t.dateAndTimeLocal, "05/03/2024 15:07:09");
    // Arguments are recorded as names and values in turn. The first call is the logon, whose list
    // runs e-mail name, e-mail, password name, password, so index 3 is the password.
    const auto calls = history.calls();
    ASSERT_EQ(calls.back().method, "GetTransaction");
    EXPECT_EQ(calls.back().arguments,
              (std::vector<std::string>{"DateTimeUtc", "2024-03-05-14-07-09", "Guid", "g-9<&>"}))
        << "the GUID reaches the service as given";
    EXPECT_EQ(calls.front().arguments[3], kWebmisPassword) << "the password reaches the service as given";
}

// Bad arguments raise an exception from the call itself instead of reaching the delegate, so
// callers need to handle both ways.
TEST_F(TransactionHistoryTest, ArgumentsAreCheckedOnTheCallersThread) {
    auto delegate = std::make_shared<RecordingDelegate>();
    const auto front = SOAPTransactionHistory::sharedInstance();
    struct Case {
        std::optional<std::string> from, to;
        std::string reason;
    };
    // The limit is inclusive: 1 March plus 31 days is 1 April at midnight, which passes, and one
    // second more is refused. An empty reason stands for a call that must not throw.
    const std::vector<Case> cases = {
        {std::nullopt, "01/03/2024 00:00:00", "fromDate should not be null"},
        {"01/03/2024 00:00:00", std::nullopt, "toDate should not be null"},
        {"02/03/2024 00:00:00", "01/03/2024 00:00:00", "fromDate should be before toDate"},
        {"01/03/2024 00:00:00", "01/03/2024 00:00:00", "fromDate and toDate should be different"},
        {"01/03/2024 00:00:00", "01/04/2024 00:00:01",
         "The range between fromDate and toDate cannot be longer than 31 days"},
        {"2024-03-05 14:07:09", "01/04/2024 00:00:00",
         "Date string must be in \"dd/MM/yyyy HH:mm:ss\" format, could not parse: 2024-03-05 14:07:09"},
        {"01/03/2024 00:00:00", "01/04/2024 00:00:00", ""},  // exactly 31 days
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::string reason;
        try {
            front->getTransactionsStatisticsFromDateToDateDelegate(c.from, c.to, delegate);
        } catch (const TilloraException& e) {
            reason = e.reason();
            EXPECT_EQ(e.name(), "NSInvalidArgumentException");
        }
        EXPECT_EQ(reason, c.reason);
    }
    // Belongs to the one accepted range. Only the arrival of an answer is asked for, not that it
    // holds a result.
    ASSERT_TRUE(delegate->next());
    // Gives the exception's reason, or an empty string when nothing was thrown. The checks below
    // also fix the order: a missing or unreadable date is reported before a missing GUID.
    auto raised = [&](const std::optional<std::string>& date, const std::optional<std::string>& guid) {
        try {
            front->getTransactionTransactionDateWithGuidDelegate(date, guid, delegate);
        } catch (const TilloraException& e) {
            return e.reason();
        }
        return std::string();
    };
    EXPECT_EQ(raised(std::nullopt, std::nullopt), "transactionDate should not be null");
    EXPECT_EQ(raised(std::string("05/03/2024"), std::nullopt),
              "Date string must be in \"dd/MM/yyyy HH:mm:ss\" format, could not parse: 05/03/2024");
    EXPECT_EQ(raised(std::string("05/03/2024 14:07:09"), std::nullopt), "guid should not be null");
}

TEST_F(TransactionHistoryTest, DisposeDropsTheSessionAndTheNextClientReadsTheConfiguration) {
    auto delegate = std::make_shared<RecordingDelegate>();
    query(delegate);
    auto names = [] {
        std::vector<std::string> out;
        for (const auto& c : vplatform::HttpCookieStore::shared()->cookies()) out.push_back(c.name);
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"SoapSessionId"}));
    SOAPTransactionHistory::dispose();
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(query(delegate), (Methods{"LogOn", "GetTransactions"}));

    // The configuration is read again: the live mode has no WebMIS credentials, so there is no client.
    SOAPTransactionHistory::dispose();
    // Saved while no client exists, so sharedInstance() has to build one, finds no live
    // credentials and throws instead of returning a client.
    configure([](TilloraPropertiesImpl& p, Error*) { p.setLiveMode(true); });
    try {
        SOAPTransactionHistory::sharedInstance();
        FAIL() << "no client without credentials";
    } catch (const TilloraException& e) {
        EXPECT_EQ(e.reason(), "WebMIS Username or/and Password not set");
    }
}

// Saving changed history credentials drops the client through the store's hook.
TEST_F(TransactionHistoryTest, SavingHistoryCredentialsDropsTheClientAndItsSession) {
    auto delegate = std::make_shared<RecordingDelegate>();
    EXPECT_EQ(query(delegate), (Methods{"LogOn", "GetTransactions"}));
    const auto before = SOAPTransactionHistory::sharedInstance();
    EXPECT_EQ(query(delegate), (Methods{"GetTransactions"}));
    configure([](TilloraPropertiesImpl& p, Error* e) {
        // The same name that SetUp saved. Setting it again is enough to drop the client, and the
        // next logon still succeeds because the value has not changed.
        ASSERT_TRUE(p.setSOAPUsernameConfigurationError(std::string("soap-user"), e));
    });
    // Checked before a new client is asked for, so the session must have been dropped during the
    // save itself.
    EXPECT_TRUE(vplatform::HttpCookieStore::shared()->cookies().empty());
    EXPECT_NE(SOAPTransactionHistory::sharedInstance(), before);
    EXPECT_EQ(query(delegate), (Methods{"LogOn", "GetTransactions"}));
}

// --- messages and records, on their own ---

TEST(SOAPMessagesTest, MessagesAreOneLineWithTheirArgumentsEscaped) {
    // The password holds all five characters that XML predefines an entity for. Two arguments make
    // an outer array of two, each item being a pair of name and value.
    const auto logon = SOAPMessages::getLogonMessageWithWebmisUsernameAndWebmisPassword("a@b", "p<&>\"'");
    EXPECT_EQ(logon.find('\n'), std::string::npos);
    EXPECT_NE(
        logon.find("<methodName>LogOn</methodName><args soapenc:arrayType=\"soap1:ArrayOfString[2]\">"
                   "<item xsi:type=\"soapenc:Array\" soapenc:arrayType=\"xsd:string[2]\"><item>EmailAddress"
                   "</item><item>a@b</item></item>"),
        std::string::npos);
    EXPECT_NE(logon.find("<item>p&lt;&amp;&gt;&quot;&apos;</item>"), std::string::npos) << logon;
    EXPECT_EQ(SOAPMessages::getIsLoggedOnMessage(), SOAPMessages::getIsLoggedOnMessage());
    EXPECT_NE(SOAPMessages::getIsLoggedOnMessage().find("<args xsi:nil=\"true\"/>"), std::string::npos);
    // Two dates are passed but the array has three entries, so the message carries one more
    // argument than the caller gives.
    EXPECT_NE(SOAPMessages::getGetTransactionStatisticsMessageWithFromDateToDate("f", "t").find(
                  "soap1:ArrayOfString[3]\"><item"),
              std::string::npos);
}

TEST(SOAPUtilsTest, DatesAndNumbersIgnoreTheDeviceTimeZoneAndLocale) {
    const char* const zone = std::getenv("TZ");
    // Copied before setenv(), which may overwrite or release the text that getenv() points to.
    // Afterwards the pointer serves only to tell whether the variable was set.
    const std::string savedZone = zone ? zone : "";
    // Kathmandu is 5 hours 45 minutes ahead of UTC, so a conversion through local time would turn
    // 14:07:09 into 19:52:09 or 08:22:09. The offset also exposes errors that whole-hour zones
    // would hide in the minutes.
    setenv("TZ", "Asia/Kathmandu", 1);
    tzset();
    // Where this locale is not installed the call changes nothing, and the checks then run with
    // the decimal point as usual.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // a comma locale where installed
    EXPECT_EQ(SOAPUtils::soapStringFromSdkString("05/03/2024 14:07:09"), "2024-03-05-14-07-09");
    EXPECT_EQ(SOAPUtils::sdkStringFromSoapString("2024-03-05-14-07-09"), "05/03/2024 14:07:09");
    EXPECT_EQ(SOAPUtils::numberFromString("12.50")->toString(), "12.5");
    EXPECT_FALSE(SOAPUtils::numberFromString("12,50"));
    // The fraction is cut off, not rounded. Unreadable text gives 0, so a caller cannot tell it
    // from a real zero.
    EXPECT_EQ(SOAPUtils::integerFromString("7.9"), 7);
    EXPECT_EQ(SOAPUtils::integerFromString("x"), 0);
    std::setlocale(LC_NUMERIC, "C");
    if (zone) {
        setenv("TZ", savedZone.c_str(), 1);
    } else {
        // A variable set to an empty text is not the same as one that is absent, so the earlier
        // state is restored exactly. The tzset() after it makes the C library read it again.
        unsetenv("TZ");
    }
    tzset();
}

TEST(SOAPParserTest, ResultTextsBecomeRecordsOrNothing) {
    // Two records of seven fields. In the second, x as an integer becomes 0 and the empty volume
    // stays absent, yet the record is kept.
    const auto stats =
        SOAPParser::transactionStatisticsFromSoapResponse(std::string("1,2,3,GBP,826,10,12345|x,0,0,USD,,,"));
    ASSERT_TRUE(stats);
    ASSERT_EQ(stats->size(), 2u);
    EXPECT_EQ((*stats)[0].resultID, 1);
    EXPECT_EQ((*stats)[0].transactionTypeID, 3);
    EXPECT_EQ((*stats)[0].amountForGroup->toString(), "12345");
    EXPECT_EQ((*stats)[1].resultID, 0);
    EXPECT_FALSE((*stats)[1].volumeForGroup);

    // No text, too few fields, and a date in the caller's form instead of the service's. Each
    // gives no list at all, not an empty one.
    const char* const unreadable[] = {"", "g,2024-03-05-14-07-09,GBP",
                                      "g,05/03/2024 14:07:09,GBP,826,1,0005,x"};
    for (const char* text : unreadable) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(SOAPParser::transactionsFromSoapResponse(std::string(text)));
    }
    EXPECT_FALSE(SOAPParser::transactionsFromSoapResponse(std::nullopt));
    // A lone quote between commas is kept as a character, a quoted field keeps its comma and loses
    // its quotes, and an empty pair of quotes gives an empty field.
    const auto row = SOAPParser::parseOutTransaction("a,\",\"x,y\",\"\",z");
    EXPECT_EQ(row, (std::vector<std::string>{"a", "\"", "x,y", "", "z"}));
}

}  // namespace
}  // namespace vendamo
