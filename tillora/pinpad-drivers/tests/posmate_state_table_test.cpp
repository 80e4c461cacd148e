/*
 * Checks the table of process states that PosMate21x moves through. One test looks at the table as
 * a whole, its size, its start state and what the shared walk demands of it; the other asks
 * allows() about single moves, both permitted and refused. Neither runs a driver, since the table
 * is reached through a static method.
 */
#include <gtest/gtest.h>

#include <string>

#include "tillora/pinpad-drivers/posmate21x.h"
#include "tillora/pinpad/tests/state_table_walk.h"

namespace vendamo::testing {
namespace {

TEST(PosMateStateTableTest, EveryRowNamesStatesWithRowsEveryStateIsReachedAndCanComeToRest) {
    const auto& table = PosMate21x::stateTable();
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table.start(), PosMate21x::kProcessNone);
    expectSoundStateTable(table, {PosMate21x::ProcessStep::Rest});
}

TEST(PosMateStateTableTest, MovesTheProcessMayAndMayNotMake) {
    // Refused moves are listed beside permitted ones, because an over-generous table would pass
    // the permitted ones alone. Finished may still turn into failed, but failed may not turn into
    // finished, so of the two endings only failure sticks.
    struct Case {
        std::int32_t from;
        std::int32_t to;
        bool allowed;
        const char* why;
    } cases[] = {
        {PosMate21x::kProcessNone, PosMate21x::kProcessRunning, true, "the first process starts"},
        {PosMate21x::kProcessFinished, PosMate21x::kProcessRunning, true, "the next process starts"},
        {PosMate21x::kProcessFailed, PosMate21x::kProcessRunning, true, "a process after a failed one"},
        {PosMate21x::kProcessRunning, PosMate21x::kProcessFinished, true, "a handler completes it"},
        {PosMate21x::kProcessRunning, PosMate21x::kProcessFailed, true,
         "a failed send, a terminate, a lost link"},
        {PosMate21x::kProcessFinished, PosMate21x::kProcessFailed, true,
         "the final answer of a card transaction goes unacknowledged"},
        {PosMate21x::kProcessFailed, PosMate21x::kProcessFinished, false,
         "a handler does not undo the failure a lost link left"},
        {PosMate21x::kProcessNone, PosMate21x::kProcessFinished, false, "nothing ends before it ran"},
        {PosMate21x::kProcessNone, PosMate21x::kProcessFailed, false, "nothing fails before it ran"},
        {PosMate21x::kProcessRunning, PosMate21x::kProcessNone, false, "a process never becomes none again"},
        {PosMate21x::kProcessRunning, 4, false, "a number without a row"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + ": " + c.why);
        EXPECT_EQ(PosMate21x::stateTable().allows(c.from, c.to), c.allowed);
    }
}

}  // namespace
}  // namespace vendamo::testing
