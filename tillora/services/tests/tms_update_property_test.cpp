/*
 * Checks the schedule that decides when status checks and configuration updates fall due, how it
 * is saved and reloaded, and which service texts its setters accept. Tests take working copies
 * with init(), change them and call save(), which first hands the values to the class-wide
 * instance and then writes the rows. Time comes from a virtual clock that moves only when a test
 * advances it, so due times are checked to the millisecond. Some tests close the store and edit
 * its file directly to set up missing or failing rows.
 */
#include "tillora/services/tms_update_property.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "../../settings/tests/store_test_support.h"
#include "platform/runtime/clock.h"
#include "tillora/config/initialisation_exception.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {
namespace {

using namespace std::chrono_literals;
using testing::RawDatabase;
using testing::Row;

// Both constants are in milliseconds, the unit that advanceMs takes: 24 × 60 × 60 × 1,000 makes a
// day.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kMinute = 60'000;

class TmsUpdatePropertyTest : public testing::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        openStore();
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(TmsUpdateProperty::initialise(&error));
    }
    void TearDown() override {
        TmsUpdateProperty::dispose();
        StoreTest::TearDown();
    }
    void advanceMs(std::int64_t ms) { clock_->advance(std::chrono::milliseconds(ms)); }

    // Reads the table from the file itself, not through the class, by closing the store and
    // opening it again afterwards. The class-wide instance is not reloaded by this. A failed query
    // gives an empty map, so callers that look for rows notice it.
    std::map<std::string, std::optional<std::string>> storedRows() {
        closeStore();
        RawDatabase db(encryptedPath(), "correct horse");
        const auto rows = db.query("SELECT name, value FROM tms_properties;");
        std::map<std::string, std::optional<std::string>> out;
        if (rows) {
            for (const Row& r : *rows) out[*r[0]] = r[1];
        }
        openStore();
        return out;
    }

    // Must be declared before scope_, which is initialised from it: members are built in order of
    // declaration. Both exist before SetUp runs, so the store is opened and the schedule loaded
    // under the virtual clock.
    std::shared_ptr<vplatform::VirtualClock> clock_ = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope scope_{clock_};
};

// With no update ever recorded, both kinds of check are not only due but critical, while the
// terminal starts disabled and nothing asks for an application update.
TEST_F(TmsUpdatePropertyTest, FreshStoreIsDueEverywhereAndSavesElevenRowsOfDefaults) {
    const auto p = TmsUpdateProperty::init();
    EXPECT_TRUE(p.isStatusUpdateRequired());
    EXPECT_TRUE(p.isStatusUpdateCritical());
    EXPECT_TRUE(p.isConfigUpdateRequired());
    EXPECT_TRUE(p.isConfigUpdateCritical());
    EXPECT_FALSE(p.isTerminalEnabled());
    EXPECT_FALSE(p.isApplicationUpdateRequired());
    EXPECT_FALSE(p.isFullConfigUpdateRequired());
    EXPECT_EQ(p.minimumMinutesBetweenStatusChecks(), 60);
    EXPECT_EQ(p.maximumDaysBetweenConfigUpdates(), 0);

    auto copy = TmsUpdateProperty::init();
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(copy.save(&error));
    const auto rows = storedRows();
    const std::map<std::string, std::optional<std::string>> expected = {
        {"configUpdateRequired", "0"},
        {"requireFullConfigUpdate", "0"},
        {"terminalState", "0"},
        {"lastConfigUpdateUtc", "null"},
        {"applicationUpdateRequired", "null"},
        {"lastAttemptedStatusUpdateTime", "0"},
        {"lastSuccessfulConfigUpdateTime", "0"},
        {"lastSuccessfulStatusUpdateTime", "0"},
        {"lastVersionConfigUpdatePerformed", "null"},
        {"maximumDaysBetweenConfigUpdates", "0"},
        {"minimumMinutesBetweenStatusChecks", "60"},
    };
    // Equal sizes together with the name check in the loop rule out any extra row.
    ASSERT_EQ(rows.size(), expected.size());
    for (const auto& [name, value] : expected) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(rows.count(name));
        // An absent text may be stored as SQL NULL or as the store's "null" marker; both read back absent.
        if (value == "null") {
            EXPECT_TRUE(!rows.at(name) || *rows.at(name) == "null");
        } else {
            EXPECT_EQ(rows.at(name), value);
        }
    }
}

// Covers the way through the file: save, remove one row behind the store's back, load again. The
// removed minutes must come back as the default 60, not as the 15 that was saved.
TEST_F(TmsUpdatePropertyTest, SavedCopyReloadsFromTheFileAndMissingRowsReadAsDefaults) {
    auto p = TmsUpdateProperty::init();
    p.setTerminalState(true);
    p.setLastConfigUpdateUtc("2026-12-14T03:00:00Z");
    p.setMaximumDaysBetweenConfigUpdates(10);
    p.setMinimumMinutesBetweenStatusChecks(15);
    p.setConfigUpdateComplete();
    p.setStatusUpdateComplete();
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(p.save(&error));
    {
        closeStore();
        RawDatabase db(encryptedPath(), "correct horse");
        ASSERT_TRUE(db.exec("DELETE FROM tms_properties WHERE name='minimumMinutesBetweenStatusChecks';"));
        openStore();
    }
    // Loads the class-wide instance from the file again. Without it init() would copy the instance
    // that save() filled, which still holds 15, and the deleted row would go unnoticed.
    ASSERT_TRUE(TmsUpdateProperty::initialise(&error));
    const auto q = TmsUpdateProperty::init();
    EXPECT_TRUE(q.isTerminalEnabled());
    EXPECT_EQ(q.lastConfigUpdateUtc(), "2026-12-14T03:00:00Z");
    EXPECT_EQ(q.maximumDaysBetweenConfigUpdates(), 10);
    EXPECT_EQ(q.minimumMinutesBetweenStatusChecks(), 60);  // the deleted row
    EXPECT_EQ(q.lastSuccessfulStatusUpdateTime(), p.lastSuccessfulStatusUpdateTime());
    // setConfigUpdateComplete() records the running version along with the time; a different
    // version there would make the configuration due.
    EXPECT_EQ(q.lastVersionConfigUpdatePerformed(), TilloraPropertiesImpl::softwareVersion());
    // The clock has not moved since the update was marked complete, so none of the ten days has
    // passed.
    EXPECT_FALSE(q.isConfigUpdateRequired());
}

// A save is not undone as a whole. Rows written before the failing one stay in the file, later
// ones are never tried, and the class-wide instance already holds the new values, so memory and
// file differ after an error.
TEST_F(TmsUpdatePropertyTest, StorageFailureStopsAtTheFailingRowWithTheStoreCode) {
    auto p = TmsUpdateProperty::init();
    p.setTerminalState(true);
    p.setMaximumDaysBetweenConfigUpdates(7);
    {
        closeStore();
        RawDatabase db(encryptedPath(), "correct horse");
        // The trigger aborts the insert of one named row and lets the others pass. The table is
        // still empty here, as nothing has been saved in this test, so the row has to be inserted.
        ASSERT_TRUE(
            db.exec("CREATE TRIGGER no_apps BEFORE INSERT ON tms_properties "
                    "WHEN NEW.name='applicationUpdateRequired' BEGIN SELECT RAISE(ABORT,'no'); END;"));
        openStore();
    }
    std::optional<vplatform::Error> error;
    EXPECT_FALSE(p.save(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 9004);
    // The class-wide instance took every value before the rows were written.
    EXPECT_TRUE(TmsUpdateProperty::init().isTerminalEnabled());
    const auto rows = storedRows();
    // These two checks depend on the order in which save() writes its rows; a change of that order
    // changes which rows survive.
    EXPECT_EQ(rows.count("maximumDaysBetweenConfigUpdates"), 1u);  // written before the failure
    EXPECT_EQ(rows.count("terminalState"), 0u);                    // after it
}

TEST_F(TmsUpdatePropertyTest, WorkingCopyWithoutClassInstanceRaises) {
    // TearDown disposes a second time, so dispose() has to accept that there is no instance.
    TmsUpdateProperty::dispose();
    EXPECT_THROW(TmsUpdateProperty::init(), InitialisationException);
}

TEST_F(TmsUpdatePropertyTest, ConfigurationUpdateFallsDueAtItsEdgesOnTheVirtualClock) {
    auto p = TmsUpdateProperty::init();
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(p.setMaximumDaysBetweenConfigUpdatesConfigurationError(std::string("10"), &error));
    p.setConfigUpdateComplete();
    // This is 95% of ten days: 0.95 × 864,000,000 ms. At exactly this age the update is not yet
    // required, one millisecond later it is. The 0.66 mark, 570,240,000 ms, is long past, so the
    // update is already recommended at that fraction.
    advanceMs(820'800'000);
    EXPECT_FALSE(p.isConfigUpdateRequired());
    EXPECT_FALSE(p.isConfigUpdateRecommended(0.95));
    EXPECT_TRUE(p.isConfigUpdateRecommended(0.66));
    advanceMs(1);
    EXPECT_TRUE(p.isConfigUpdateRequired());
    EXPECT_FALSE(p.isConfigUpdateCritical());
    // Brings the total to exactly 864,000,000 ms, the full ten days. Critical, too, begins only
    // one millisecond after its limit.
    advanceMs(10 * kDay - 820'800'001);
    EXPECT_FALSE(p.isConfigUpdateCritical());
    advanceMs(1);
    EXPECT_TRUE(p.isConfigUpdateCritical());

    // The flags and a version mismatch make it due at once, but not "recommended".
    auto q = TmsUpdateProperty::init();
    q.setMaximumDaysBetweenConfigUpdates(10);
    q.setConfigUpdateComplete();
    q.setConfigRequiredUtc(std::string("x"));
    EXPECT_TRUE(q.isConfigUpdateRequired());
    EXPECT_TRUE(q.isConfigUpdateCritical());
    // The recommendation goes by the time passed, which is zero here, and takes no notice of the
    // flag that makes the update required.
    EXPECT_FALSE(q.isConfigUpdateRecommended(0.66));
    q.setConfigRequiredUtc(std::string(""));
    q.setLastVersionConfigUpdatePerformed("1.18.0");
    EXPECT_TRUE(q.isConfigUpdateRequired());
    EXPECT_TRUE(q.isConfigUpdateCritical());

    // A maximum of zero days is due at every check after the first millisecond.
    auto z = TmsUpdateProperty::init();
    ASSERT_TRUE(z.setMaximumDaysBetweenConfigUpdatesConfigurationError(std::string("0"), &error));
    z.setConfigUpdateComplete();
    // The comparison is strict: zero milliseconds passed is not more than a limit of zero.
    EXPECT_FALSE(z.isConfigUpdateRequired());
    advanceMs(1);
    EXPECT_TRUE(z.isConfigUpdateRequired());
}

// Two times are at work: a check falls due by the last success and becomes critical by the last
// attempt. With a minimum of 60 minutes it is due after 3,600,000 ms and overdue 90 minutes after
// the attempt, both from one millisecond past the limit.
TEST_F(TmsUpdatePropertyTest, StatusCheckFallsDueAfterSuccessAndOverdueAfterAttempt) {
    auto p = TmsUpdateProperty::init();
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(p.setMinimumMinutesBetweenStatusChecksConfigurationError(std::string("60"), &error));
    p.setStatusUpdateComplete();
    // Completing a check sets both times to the same moment, so a success counts as an attempt as
    // well.
    EXPECT_EQ(p.lastAttemptedStatusUpdateTime(), p.lastSuccessfulStatusUpdateTime());
    advanceMs(60 * kMinute);
    EXPECT_FALSE(p.isStatusUpdateRequired());
    advanceMs(1);
    EXPECT_TRUE(p.isStatusUpdateRequired());
    EXPECT_FALSE(p.isStatusUpdateCritical());
    // A failed exchange moves only the attempt time, which postpones the overdue point.
    p.setStatusUpdateAttempted();
    // The last success is now 150 minutes and 1 ms old, but the attempt exactly 90 minutes, so the
    // check is required without being critical.
    advanceMs(90 * kMinute);
    EXPECT_FALSE(p.isStatusUpdateCritical());
    EXPECT_TRUE(p.isStatusUpdateRequired());
    advanceMs(1);
    EXPECT_TRUE(p.isStatusUpdateCritical());
}

TEST_F(TmsUpdatePropertyTest, ServiceValueTextsAndTheirCodes) {
    struct Case {
        const char* what;
        std::optional<std::string> text;
        long code;              // 0: accepted
        std::int64_t expected;  // the field afterwards
    };
    // Runs each text on a new working copy that is never saved, so no case sees the value of
    // another. A refused text must leave the field at the initial value given for it. The list of
    // cases has a written type because a braced list cannot be deduced for an auto parameter.
    const auto run = [](const char* setter, const std::vector<Case>& cases, auto set, auto get,
                        std::int64_t initial) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(setter) + ": " + c.what);
            auto p = TmsUpdateProperty::init();
            std::optional<vplatform::Error> error;
            const bool ok = set(p, c.text, &error);
            EXPECT_EQ(ok, c.code == 0);
            if (c.code) {
                // Leaves only this run() on failure; the calls for the other setters still follow.
                ASSERT_TRUE(error);
                EXPECT_EQ(error->code, c.code);
                EXPECT_EQ(get(p), initial);
            } else {
                EXPECT_FALSE(error);
                EXPECT_EQ(get(p), c.expected);
            }
        }
    };
    // An accepted text has three parts of one character each, divided by bars. The terminal is
    // enabled unless a part begins with 0, which is why letters enable it as well. 11|1| has five
    // characters and two bars but is refused for its empty last part.
    run(
        "terminal state",
        {{"all enabled", "1|1|1", 0, 1},
         {"one zero", "1|0|1", 0, 0},
         {"zero leads a part", "1|1|0", 0, 0},
         {"letters", "a|b|c", 0, 1},
         {"three characters", "1|1", kTmsErrorTerminalState, 0},
         {"seven characters", "1|1|1|1", kTmsErrorTerminalState, 0},
         {"five without two bars", "11|11", kTmsErrorTerminalState, 0},
         {"five with four parts", "1|||1", kTmsErrorTerminalState, 0},
         {"an empty part", "11|1|", kTmsErrorTerminalState, 0},
         {"absent", std::nullopt, kTmsErrorTerminalState, 0}},
        [](TmsUpdateProperty& p, const auto& t, auto* e) {
            return p.setTerminalStateConfigurationError(t, e);
        },
        [](const TmsUpdateProperty& p) { return std::int64_t(p.isTerminalEnabled()); }, 0);
    // Only whole numbers written in digits pass. Zero is allowed here, unlike in the minutes
    // below, and an absent text is an error instead of a request for the default.
    run(
        "maximum days",
        {{"ten", "10", 0, 10},
         {"zero", "0", 0, 0},
         {"minus", "-1", kTmsErrorMaximumDays, 0},
         {"decimal point", "1.5", kTmsErrorMaximumDays, 0},
         {"empty", "", kTmsErrorMaximumDays, 0},
         {"absent", std::nullopt, kTmsErrorMaximumDays, 0}},
        [](TmsUpdateProperty& p, const auto& t, auto* e) {
            return p.setMaximumDaysBetweenConfigUpdatesConfigurationError(t, e);
        },
        [](const TmsUpdateProperty& p) { return p.maximumDaysBetweenConfigUpdates(); }, 0);
    // Zero is judged by value, not by spelling, so 000 is refused like 0. A leading space is
    // refused instead of skipped, and after each refusal the default of 60 stays.
    run(
        "minimum minutes",
        {{"fifteen", "15", 0, 15},
         {"zero", "0", kTmsErrorMinimumMinutes, 60},
         {"zeros", "000", kTmsErrorMinimumMinutes, 60},
         {"empty", "", kTmsErrorMinimumMinutes, 60},
         {"spaced", " 5", kTmsErrorMinimumMinutes, 60}},
        [](TmsUpdateProperty& p, const auto& t, auto* e) {
            return p.setMinimumMinutesBetweenStatusChecksConfigurationError(t, e);
        },
        [](const TmsUpdateProperty& p) { return p.minimumMinutesBetweenStatusChecks(); }, 60);
}

// The text 0 stores the running version as the one to be replaced. The mark counts only while it
// equals the running version, so it lapses by itself once another version runs.
TEST_F(TmsUpdatePropertyTest, ApplicationStateMarksTheRunningVersionOnly) {
    auto p = TmsUpdateProperty::init();
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(p.setApplicationStateConfigurationError(std::string("0"), &error));
    EXPECT_EQ(p.applicationUpdateRequired(), TilloraPropertiesImpl::softwareVersion());
    EXPECT_TRUE(p.isApplicationUpdateRequired());
    EXPECT_FALSE(p.setApplicationStateConfigurationError(std::string("00"), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kTmsErrorApplicationState);
    EXPECT_TRUE(p.isApplicationUpdateRequired());  // unchanged by the refused text
    // A mark for another version no longer matters.
    p.setApplicationUpdateRequired("1.18.0");
    EXPECT_FALSE(p.isApplicationUpdateRequired());
    for (const OptionalText& clearing : {OptionalText("1"), OptionalText(""), OptionalText()}) {
        SCOPED_TRACE(textOrNull(clearing));
        // Sets the mark again before each round, so every clearing text has something to remove.
        ASSERT_TRUE(p.setApplicationStateConfigurationError(std::string("0"), &error));
        ASSERT_TRUE(p.setApplicationStateConfigurationError(clearing, &error));
        EXPECT_FALSE(p.applicationUpdateRequired());
        EXPECT_FALSE(p.isApplicationUpdateRequired());
    }
}

// One thread saves copies holding either of two consistent states while another takes copies: every
// copy must be wholly one state (run under ThreadSanitizer as well).
TEST_F(TmsUpdatePropertyTest, CopiesTakenWhileAnotherThreadSavesAreNeverTorn) {
    // The two states differ in all three fields that the reader compares, so a copy with values
    // from both matches neither. The long text of the second does not fit in a string's inner
    // buffer, which puts heap memory at stake as well.
    auto a = TmsUpdateProperty::init();
    a.setLastConfigUpdateUtc("state-a");
    a.setMaximumDaysBetweenConfigUpdates(1);
    a.setLastSuccessfulStatusUpdateTime(111);
    auto b = TmsUpdateProperty::init();
    b.setLastConfigUpdateUtc("state-b-with-a-longer-text-than-the-small-string-buffer");
    b.setMaximumDaysBetweenConfigUpdates(2);
    b.setLastSuccessfulStatusUpdateTime(222);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const auto c = TmsUpdateProperty::init();
            const bool isA = c.lastConfigUpdateUtc() == a.lastConfigUpdateUtc() &&
                             c.maximumDaysBetweenConfigUpdates() == 1 &&
                             c.lastSuccessfulStatusUpdateTime() == 111;
            const bool isB = c.lastConfigUpdateUtc() == b.lastConfigUpdateUtc() &&
                             c.maximumDaysBetweenConfigUpdates() == 2 &&
                             c.lastSuccessfulStatusUpdateTime() == 222;
            // Until the first save, copies carry the defaults of the fresh store, where this text
            // is absent; these are whole copies too.
            const bool initial = !c.lastConfigUpdateUtc();
            if (!isA && !isB && !initial) ++torn;
        }
    });
    std::optional<vplatform::Error> error;
    for (int i = 0; i < 10; ++i) {
        // Even rounds save the first state and odd ones the second. The last round is number 9, so
        // the second state must be the one left at the end.
        auto& copy = (i % 2) ? b : a;
        ASSERT_TRUE(copy.save(&error));
    }
    done = true;
    // Joined before the count is read, so every copy the reader took is included.
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(TmsUpdateProperty::init().lastConfigUpdateUtc(), b.lastConfigUpdateUtc());
}

}  // namespace
}  // namespace vendamo
