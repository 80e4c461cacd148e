/*
 * Checks how sends from an outbox are paced: when an entry may go, how long it pauses after
 * failures, and which of two schedules sends from a file. An entry is put on its way by startIfDue
 * or sending; failed ends that with a pause, answered without one. Time points are passed in, so
 * pauses are tested without waiting.
 */
#include "platform/store/outbox_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/store/scoped_test_paths.h"

using namespace vplatform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const TimePoint t0 = TimePoint{} + 1h;

TEST(OutboxScheduleTest, EachFailureDoublesThePauseUpToTheLongest) {
    struct Case {
        const char* what;
        std::chrono::seconds first;
        std::chrono::seconds longest;
        std::vector<std::chrono::seconds> pauses;  // after the first, second, ... failure in a row
    };
    // Pauses double until the longest cuts them off: from 30 s the sixth would be 960 s and
    // becomes 600 s; from 7 s the third would be 28 s and becomes 20 s.
    const Case cases[] = {
        {"30 s to 10 min", 30s, 600s, {30s, 60s, 120s, 240s, 480s, 600s, 600s}},
        {"a longest that is no doubling of the first", 7s, 20s, {7s, 14s, 20s, 20s}},
        {"the first is the longest", 5s, 5s, {5s, 5s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OutboxSchedule schedule(c.first, c.longest);
        TimePoint now = t0;
        for (std::size_t i = 0; i < c.pauses.size(); ++i) {
            SCOPED_TRACE("failure " + std::to_string(i + 1));
            // An entry is started before it fails. From the second round on this also checks that
            // a pause is over exactly at its end, as `now` was moved on by just that pause.
            ASSERT_TRUE(schedule.startIfDue("a", now));
            const auto pause = schedule.failed("a", now);
            EXPECT_EQ(pause, c.pauses[i]);
            EXPECT_FALSE(schedule.startIfDue("a", now + pause - 1s)) << "still pausing";
            now += pause;
        }
        // An answer forgets the failures: the next one pauses as the first did.
        ASSERT_TRUE(schedule.startIfDue("a", now));
        schedule.answered("a");
        ASSERT_TRUE(schedule.startIfDue("a", now));
        EXPECT_EQ(schedule.failed("a", now), c.first);
    }
}

TEST(OutboxScheduleTest, AnEntryGoesWhenNeitherOnItsWayNorPausing) {
    OutboxSchedule schedule(30s, 600s);
    struct Step {
        const char* what;
        void (*act)(OutboxSchedule&);
        std::chrono::seconds at;  // after t0
        bool due;
    };
    // The steps share one schedule, so their order counts: a step that is due leaves the entry on
    // its way for the next failure. The second failure, at 30 s, pauses 60 s, so 89 s is too early
    // and 90 s is due.
    const Step steps[] = {
        {"a new entry goes", [](OutboxSchedule&) {}, 0s, true},
        {"one on its way does not go again", [](OutboxSchedule&) {}, 0s, false},
        {"after a failure it pauses", [](OutboxSchedule& s) { s.failed("a", t0); }, 29s, false},
        {"until the pause is over", [](OutboxSchedule&) {}, 30s, true},
        {"a second failure pauses twice as long", [](OutboxSchedule& s) { s.failed("a", t0 + 30s); }, 89s,
         false},
        {"and ends then", [](OutboxSchedule&) {}, 90s, true},
        {"a start forgets the pause",
         [](OutboxSchedule& s) {
             // The third failure pauses 120 s, until 210 s; with the pause forgotten the entry is
             // due at 90 s already.
             s.failed("a", t0 + 90s);
             s.forgetPauses();
         },
         90s, true},
        {"but not the failures: the fourth pauses 240 s", [](OutboxSchedule& s) { s.failed("a", t0 + 90s); },
         90s + 239s, false},
        {"reset forgets the failures and what is on its way",
         [](OutboxSchedule& s) {
             // The entry is pausing until 330 s and now on its way too, so being due at 90 s shows
             // that reset cleared both.
             s.sending("a");
             s.reset();
         },
         90s, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act(schedule);
        EXPECT_EQ(schedule.startIfDue("a", t0 + step.at), step.due);
    }
    // Without the reset this would be the fifth failure in a row and pause 480 s.
    EXPECT_EQ(schedule.failed("a", t0), 30s) << "counted from the first again after the reset";

    schedule.sending("b");  // kept and sent at once
    EXPECT_FALSE(schedule.startIfDue("b", t0));
    EXPECT_TRUE(schedule.startIfDue("c", t0)) << "entries are apart";
    schedule.answered("b");
    EXPECT_TRUE(schedule.startIfDue("b", t0));
}

class OutboxScheduleClaimTest : public ::testing::Test {
  protected:
    ScopedTestPaths paths;
    DurableList list{paths.root() / "outbox.json"};
    DurableList other{paths.root() / "other-outbox.json"};
    OutboxSchedule mine{30s, 600s};
    OutboxSchedule theirs{30s, 600s};  // as in another process
};

TEST_F(OutboxScheduleClaimTest, OneScheduleSendsFromAFileAtATime) {
    using Turn = OutboxSchedule::Turn;
    EXPECT_EQ(mine.claim(list, 0), Turn::Idle) << "nothing to send";
    // The idle answer took no claim, so the other schedule gets the file.
    EXPECT_EQ(theirs.claim(list, 1), Turn::Ours);
    EXPECT_EQ(mine.claim(list, 1), Turn::OthersSend);
    EXPECT_EQ(theirs.claim(list, 1), Turn::Ours) << "the claim is kept between passes";
    EXPECT_EQ(theirs.claim(list, 0), Turn::Idle) << "nothing left: let go";
    EXPECT_EQ(mine.claim(list, 1), Turn::Ours);

    // Something on its way keeps the claim when the file holds nothing (yet).
    ASSERT_TRUE(mine.startIfDue("a", t0));
    EXPECT_EQ(mine.claim(list, 0), Turn::Ours);
    EXPECT_EQ(theirs.claim(list, 1), Turn::OthersSend);

    // Another file is claimed anew, and the first one let go.
    EXPECT_EQ(mine.claim(other, 1), Turn::Ours);
    EXPECT_EQ(theirs.claim(other, 1), Turn::OthersSend);
    EXPECT_EQ(theirs.claim(list, 1), Turn::Ours);

    // "a" is still on its way in this schedule, which alone would keep the claim.
    mine.reset();
    EXPECT_EQ(theirs.claim(other, 1), Turn::Ours) << "a reset lets go";
}

}  // namespace
