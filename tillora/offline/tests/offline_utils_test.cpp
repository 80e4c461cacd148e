/*
 * Checks the rules for payments kept while offline: the codes and references made for them, their
 * date forms, how long they are stored, when they are retried, and how many may be held. The tests
 * for pure string and number rules are plain tables of input and expected result. The rules that
 * depend on time or on stored rows use a fixture that opens a store and then freezes a virtual
 * clock. Ages are given as spans before that frozen instant, so a case can sit exactly on a limit
 * or one second past it. Volume limits are saved in the properties before each query, because the
 * query receives only the amount.
 */
#include "tillora/offline/offline_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "platform/runtime/clock.h"
#include "tillora/settings/tests/store_test_support.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/stored_date.h"
#include "tillora/vureduduxml/request_response.h"

using namespace vendamo;
using namespace vendamo::testing;
using namespace std::chrono_literals;

namespace {

using Err = std::optional<vplatform::Error>;

// The defaults give a record of the general kind with an amount of 1000. Passing 3 as authType
// selects the shorter deferred periods in the period test.
OfflineTransactionRecord stored(std::string date, std::int64_t authType = 1, std::string amount = "1000") {
    return OfflineTransactionRecord("<r/>", std::move(date), "https://127.0.0.1:1/", 45, std::move(amount),
                                    "0", "ref", 0, "sale", authType,
                                    std::string(TLROfflineTransactionScopePublic), std::nullopt);
}

// A virtual clock whose wall time is a fixed instant, so that periods are counted exactly.
class OfflineRulesTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        openStore();
        // The instant is set once and nothing in these tests advances it, so two calls of ago()
        // with the same span give the same text.
        clock_->setSystemNow(*StoredDate::fromStoredForm("2026-06-30-12-00-00"));
    }
    std::string ago(std::chrono::seconds span) { return StoredDate::storedForm(clock_->systemNow() - span); }
    // The text is "count,total", with -1 for no limit. The asserts return from this helper alone,
    // so a failed save marks the test as failed but the caller's loop still runs on.
    void limits(const std::string& text) {
        const auto p = TilloraPropertiesImpl::init();
        Err error;
        ASSERT_TRUE(p->setOfflineTransactionVolumeLimitsConfigurationError(text, &error));
        ASSERT_TRUE(p->saveInternalPropertiesSavePublic(&error, false));
    }

    // Must stay declared before scope_, which is built from it: members are constructed in
    // declaration order and destroyed in reverse.
    std::shared_ptr<vplatform::VirtualClock> clock_ = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope scope_{clock_};
};

}  // namespace

// The first row adds minutes and seconds 0742 to 1250, giving 1992, and appends its Luhn digit 7.
// Only the last four digits of a sum are kept: 5959 + 9999 = 15958 becomes 5958, then 4. A short
// sum is padded, so 5 becomes 0005, then 9. For a card starting 34 or 37 the code shrinks to two
// digits, while 35 keeps all five.
TEST(OfflineAuthCode, MinutesSecondsPlusAmountWithItsCheckDigit) {
    const struct {
        std::string time;
        std::string amount;
        std::string pan;
        std::string code;
    } cases[] = {
        {"2024-03-05-10-07-42", "1250", "476173******0119", "19927"},
        {"2024-03-05-10-00-00", "12345", "476173******0119", "23457"},
        {"2024-03-05-10-59-59", "9999", "476173******0119", "59584"},
        {"2024-03-05-10-00-00", "5", "", "00059"},
        // Cards of 34 and 37: the last of the four digits and the check digit of all four.
        {"2024-03-05-10-00-00", "1234", "341111*****1111", "44"},
        {"2024-03-05-10-00-00", "1234", "3712345678", "44"},
        {"2024-03-05-10-00-00", "1234", "3511111111111111", "12344"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time + " " + c.amount + " " + c.pan);
        EXPECT_EQ(OfflineUtils::generateAuthCodeWithDateTimeAmountPan(c.time, c.amount, c.pan), c.code);
    }
    EXPECT_EQ(OfflineUtils::calculateLuhn("1234"), "4");
    EXPECT_EQ(OfflineUtils::calculateLuhn(""), "0");
    EXPECT_EQ(OfflineUtils::calculateLuhn("7992739871"), "3");
    // A character that is not a digit becomes 0 and keeps its place, so the positions of the
    // others do not shift.
    EXPECT_EQ(OfflineUtils::toNumberArray("4a9"), (std::vector<int>{4, 0, 9}));
    EXPECT_EQ(OfflineUtils::authCodeDateStringFromSdkString("2024-03-05-10-07-42"), "0742");
}

TEST(OfflineDateForms, ConvertBothWaysAndRefuseOtherLayouts) {
    EXPECT_EQ(OfflineUtils::publicDateStringFromSdkString("2026-03-02-04-05-06"), "02/03/2026 04:05:06");
    EXPECT_EQ(OfflineUtils::sdkDateStringFromPublicDateString("02/03/2026 04:05:06"), "2026-03-02-04-05-06");
    const auto date = OfflineUtils::dateFromSDKDateString("2026-03-02-04-05-06");
    ASSERT_TRUE(date);
    EXPECT_EQ(OfflineUtils::sdkStringFromDate(*date), "2026-03-02-04-05-06");
    // The bad rows cover a one-digit month, a day and a month that do not exist, wrong separators,
    // trailing text and an empty string. Both functions must refuse each of them with an empty
    // result.
    for (const char* bad : {"2026-3-02-04-05-06", "2026-02-30-00-00-00", "2026-13-01-00-00-00",
                            "2026/03/02-04-05-06", "2026-03-02-04-05-06Z", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(OfflineUtils::dateFromSDKDateString(bad));
        EXPECT_FALSE(OfflineUtils::publicDateStringFromSdkString(bad));
    }
    EXPECT_FALSE(OfflineUtils::dateFromPublicDateString("2026-03-02-04-05-06"));
}

// The name of a stored transaction carries its guid and stored date; only that form gives a guid back.
TEST(OfflineStoredReference, NamesTheGuidAndDateAndReadsBackOnlyItsOwnForm) {
    // The date loses its dashes, so the dash after the guid is the last one in the name.
    EXPECT_EQ(OfflineUtils::storedTransactionReference(12, "2026-03-05-10-07-42"),
              "OFFLINE-12-20260305100742");
    const struct {
        const char* text;
        std::optional<std::int64_t> guid;
    } rows[] = {
        {"OFFLINE-12-20260305100742", 12},
        {"OFFLINE-7-20260305100742", 7},
        {"OFFLINE-123456789012345678-2", 123456789012345678},
        {"OFFLINE-1234567890123456789-2", std::nullopt},  // more digits than a guid holds
        {"OFFLINE-12", std::nullopt},
        {"OFFLINE--20260305100742", std::nullopt},
        {"OFFLINE-1x-20260305100742", std::nullopt},
        {"offline-12-20260305100742", std::nullopt},
        {"VDREF-12-20260305100742", std::nullopt},
        {"", std::nullopt},
    };
    // Eighteen digits are read and nineteen refused. The prefix is case-sensitive, and the guid
    // must be followed by a dash and a further part.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(OfflineUtils::guidInStoredTransactionReference(row.text), row.guid);
    }
}

TEST(OfflineFloorLimit, StrictlyBelow) {
    EXPECT_TRUE(OfflineUtils::isAmountLessThanFloorLimit("999", 1000));
    EXPECT_FALSE(OfflineUtils::isAmountLessThanFloorLimit("1000", 1000));
    // An empty amount counts as below a limit of 1.
    EXPECT_TRUE(OfflineUtils::isAmountLessThanFloorLimit("", 1));
}

TEST_F(OfflineRulesTest, StorageAndRetryPeriodsCountStrictly) {
    // Defaults: stored for 2,592,000 s, retried after 86,400 s; deferred authorisations 86,400 and 28,800.
    const struct {
        const char* name;
        std::chrono::seconds age;
        // No value means the record was never tried, which makes it due at once whatever its age.
        std::optional<std::chrono::seconds> lastRetry;
        std::int64_t authType;
        bool overStorage;
        bool due;
    } cases[] = {
        {"new, never tried", 0s, std::nullopt, 1, false, true},
        {"stored exactly the period", 2592000s, std::nullopt, 1, false, true},
        {"stored a second longer", 2592001s, std::nullopt, 1, true, true},
        {"tried exactly a day ago", 100s, 86400s, 1, false, false},
        {"tried a day and a second ago", 100s, 86401s, 1, false, true},
        {"deferred, a day and a second old", 86401s, 86401s, 3, true, true},
        {"deferred, tried eight hours ago", 100s, 28800s, 3, false, false},
        {"deferred, tried eight hours and a second ago", 100s, 28801s, 3, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = stored(ago(c.age), c.authType);
        if (c.lastRetry) record.setLastRetryDateAndTime(ago(*c.lastRetry));
        EXPECT_EQ(OfflineUtils::isDateOverStoragePeriodLimit(record), c.overStorage);
        EXPECT_EQ(OfflineUtils::isDateOverRetryLimit(record), c.due);
    }
    // A device event has no auth type: the general periods.
    OfflineRecord event("<e/>", ago(86401s), "u", 30000, 0);
    // At 86,401 s the event would be past the deferred storage period, but it is well inside the
    // general 2,592,000 s.
    EXPECT_FALSE(OfflineUtils::isDateOverStoragePeriodLimit(event));
    // Times that do not read are kept and tried, never dropped.
    auto unreadable = stored("yesterday");
    unreadable.setLastRetryDateAndTime(std::string("a while ago"));
    EXPECT_FALSE(OfflineUtils::isDateOverStoragePeriodLimit(unreadable));
    EXPECT_TRUE(OfflineUtils::isDateOverRetryLimit(unreadable));
}

TEST_F(OfflineRulesTest, StorageAvailabilityFollowsBothLimits) {
    Err error;
    // Four rows of 1000 each leave a count of 4 and a total of 4000, which the cases below build
    // on.
    for (int i = 0; i < 4; ++i) SQLiteHelper::init().insertTransactionRecordError(stored(ago(1s)), &error);
    ASSERT_FALSE(error);
    const struct {
        std::string limits;
        std::string amount;
        bool available;
    } cases[] = {
        {"-1,-1", "99999999", true}, {"4,-1", "1", false},  // four stored already
        {"5,5000", "1000", true},    {"5,5000", "1001", false}, {"5,-1", "1001", true},
    };
    // The new payment is counted in. Under "5,5000" an amount of 1000 makes five rows and exactly
    // 5000, which still fits, while 1001 makes 5001 and does not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limits + " " + c.amount);
        limits(c.limits);
        Err failure;
        EXPECT_EQ(OfflineUtils::isStorageAvailableForAmountError(c.amount, &failure), c.available);
        // A refusal because of a limit is an ordinary answer and leaves the error empty. The
        // dropped table below shows the other kind of false, which comes with an error.
        EXPECT_FALSE(failure);
    }
    {
        RawDatabase db(encryptedPath(), "correct horse");
        ASSERT_TRUE(db.exec("DROP TABLE offline_records;"));
    }
    Err failure;
    EXPECT_FALSE(OfflineUtils::isStorageAvailableForAmountError("1", &failure));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, 9003);
}

TEST(OfflineAnswers, AlreadyVoidedOrConfirmed) {
    RequestResponse answer;
    EXPECT_FALSE(OfflineUtils::transactionAlreadyVoided(answer));
    answer.addErrorCode(5002);
    answer.addErrorCode(5046);
    EXPECT_TRUE(OfflineUtils::transactionAlreadyVoided(answer));
    EXPECT_FALSE(OfflineUtils::transactionAlreadyConfirmed(answer));
    // The confirmed code is added last, behind two others, so the check has to look past the first
    // code in the answer.
    answer.addErrorCode(5029);
    EXPECT_TRUE(OfflineUtils::transactionAlreadyConfirmed(answer));
}
