/*
 * Exercises StateMachineTable on a small table of three states and on damaged copies of its rows.
 * kEntries lists each state with its candidates and optional report event, kWays lists the events
 * that lead into a state, and kTable joins both at compile time. The lookup tests read kTable,
 * while the refusal test builds tables at run time and asks wellFormed about them. The last test
 * covers the capacity limit of InlineList.
 */
#include "draviton/common/state_machine_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace draviton {
namespace {

enum Light : std::int64_t { Off = 0, Red = 1, Green = 2 };
enum Press : std::int64_t { Nothing = 0, Go = 1, Stop = 2, Report = 3 };

using Table = StateMachineTable<Light, Press, 2, 2>;

// A row's index has to equal its state's number: Off at 0, Red at 1, Green at 2. The swapped and
// missing row cases below break exactly this.
constexpr Table::Entry kEntries[] = {
    {Off, {Red}, Report},
    {Red, {Green, Off}, Report},
    {Green, {Red}, std::nullopt},
};
// Rows ascend by target state, and the two rows into Green are neighbours, so one contiguous span
// can return both.
constexpr Table::Way kWays[] = {
    {Off, {Report, Nothing}},
    {Red, {Report, Stop}},
    {Green, {Report, Go}},
    {Green, {Go}},
};
constexpr Table kTable{kEntries, kWays};
// Evaluated while compiling, so a misplaced row above stops the build before a test runs.
static_assert(kTable.wellFormed());

TEST(StateMachineTable, LooksUpRowsAndWaysByNumberOrEnumerator) {
    ASSERT_NE(kTable.entry(Red), nullptr);
    EXPECT_EQ(kTable.entry(Red)->state, Red);
    EXPECT_EQ(kTable.entry(std::uint64_t{2}), &kEntries[2]);
    EXPECT_FALSE(kTable.entry(Green)->reportEvent);

    const auto intoGreen = kTable.waysInto(Green);
    ASSERT_EQ(intoGreen.size(), 2u);
    // Comparing addresses shows that the span points into kWays itself and starts at the first
    // Green row.
    EXPECT_EQ(&intoGreen[0], &kWays[2]);
    EXPECT_EQ(&intoGreen[1], &kWays[3]);
    EXPECT_EQ(kTable.waysInto(std::int64_t{0}).size(), 1u);
    EXPECT_EQ(kTable.maxWaysIntoOneState(), 2u);
}

TEST(StateMachineTable, NumbersWithoutARowFindNothing) {
    struct Case {
        const char* name;
        const Table::Entry* entry;
        std::size_t ways;
    };
    // These are the edges of index conversion: 3 equals the row count, and the largest unsigned
    // value has the same bits as -1, so a careless cast would turn one into the other.
    const Case cases[] = {
        {"-1", kTable.entry(std::int64_t{-1}), kTable.waysInto(std::int64_t{-1}).size()},
        {"one past the last", kTable.entry(3), kTable.waysInto(3).size()},
        {"largest signed", kTable.entry(std::numeric_limits<std::int64_t>::max()),
         kTable.waysInto(std::numeric_limits<std::int64_t>::max()).size()},
        {"largest unsigned", kTable.entry(std::numeric_limits<std::uint64_t>::max()),
         kTable.waysInto(std::numeric_limits<std::uint64_t>::max()).size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.entry, nullptr);
        EXPECT_EQ(c.ways, 0u);
    }
}

TEST(StateMachineTable, RowsOutOfPlaceAreRefused) {
    struct Case {
        const char* name;
        std::vector<Table::Entry> entries;
        std::vector<Table::Way> ways;
        bool wellFormed;
    };
    const std::vector<Table::Entry> entries(std::begin(kEntries), std::end(kEntries));
    const std::vector<Table::Way> ways(std::begin(kWays), std::end(kWays));
    // Light has a fixed underlying type, so 7 is a valid value of it even though no enumerator has
    // that number.
    const auto unknown = static_cast<Light>(7);
    const std::vector<Case> cases = {
        {"as written", entries, ways, true},
        {"no ways at all", entries, {}, true},
        {"rows swapped", {kEntries[1], kEntries[0], kEntries[2]}, ways, false},
        {"a row missing in the middle", {kEntries[0], kEntries[2]}, ways, false},
        {"candidate without a row", {kEntries[0], {Red, {unknown}, Report}, kEntries[2]}, ways, false},
        {"candidate twice", {kEntries[0], {Red, {Off, Off}, Report}, kEntries[2]}, ways, false},
        {"way into a state without a row", entries, {kWays[0], {unknown, {Go}}}, false},
        {"way without events", entries, {kWays[0], {Red, {}}}, false},
        {"ways out of state order", entries, {kWays[2], kWays[1]}, false},
        {"ways of one target split", entries, {kWays[2], kWays[1], kWays[3]}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Table table(c.entries, c.ways);
        EXPECT_EQ(table.wellFormed(), c.wellFormed);
    }
}

TEST(StateMachineTable, ARowWithMorePlacesThanTheListHoldsThrows) {
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_THROW((InlineList<Press, 2>{Go, Stop, Report}), std::length_error);
    const InlineList<Press, 2> full{Go, Stop};
    EXPECT_EQ(full.size(), 2u);
    EXPECT_EQ(full.span()[1], Stop);
}

}  // namespace
}  // namespace draviton
