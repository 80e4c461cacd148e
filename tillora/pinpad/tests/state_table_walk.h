#pragma once

// Walks a PIN-pad driver's state table as a graph, the way a reader checks it by hand: every row in
// its place with its work, every state a row names has a row of its own, every state can be reached
// from the start, and from every state the machine can come to rest by its own moves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

namespace vendamo::testing {

struct StateTableWalk {
    std::vector<std::string> misplacedRows;   // row i that does not describe state i, or has no work
    std::vector<std::string> unnamed;         // "from -> to" where `to` has no row
    std::vector<std::int64_t> unreachable;    // not reached from the start
    std::vector<std::int64_t> neverRests;     // no rest state reachable from here
    std::vector<std::int64_t> stopsUnmarked;  // nowhere of its own to go, yet not a rest state
};

template <typename Table>
StateTableWalk walkStateTable(const Table& table) {
    StateTableWalk walk;
    const auto rows = table.rows();
    const auto number = [](auto state) { return static_cast<std::int64_t>(state); };
    const auto hasRow = [&](std::int64_t n) { return table.row(n) != nullptr; };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (number(rows[i].state) != static_cast<std::int64_t>(i) || !Table::entryWellFormed(rows[i]))
            walk.misplacedRows.push_back(std::to_string(i));
        for (const auto to : table.targetsOf(rows[i].state))
            if (!hasRow(number(to)))
                walk.unnamed.push_back(std::to_string(i) + " -> " + std::to_string(number(to)));
        if (rows[i].next.empty() && !table.rests().contains(rows[i].state))
            walk.stopsUnmarked.push_back(static_cast<std::int64_t>(i));
    }
    for (const auto rest : table.rests())
        if (!hasRow(number(rest))) walk.unnamed.push_back("rest -> " + std::to_string(number(rest)));

    std::vector<bool> reached(rows.size(), false);
    std::deque<std::int64_t> open{number(table.start())};
    reached[static_cast<std::size_t>(number(table.start()))] = true;
    while (!open.empty()) {
        const auto from = open.front();
        open.pop_front();
        for (const auto to : table.targetsOf(rows[static_cast<std::size_t>(from)].state)) {
            const auto n = number(to);
            if (!hasRow(n) || reached[static_cast<std::size_t>(n)]) continue;
            reached[static_cast<std::size_t>(n)] = true;
            open.push_back(n);
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!reached[i]) walk.unreachable.push_back(static_cast<std::int64_t>(i));

    // Backwards from the rest states along the machine's own moves (a link coming back, which starts
    // the start-up from anywhere, does not count): whatever leads to one can come to rest.
    std::vector<bool> rests(rows.size(), false);
    bool grew = true;
    for (const auto rest : table.rests())
        if (hasRow(number(rest))) rests[static_cast<std::size_t>(number(rest))] = true;
    while (grew) {
        grew = false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rests[i]) continue;
            for (const auto to : table.ownTargetsOf(rows[i].state)) {
                if (hasRow(number(to)) && rests[static_cast<std::size_t>(number(to))]) {
                    rests[i] = grew = true;
                    break;
                }
            }
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!rests[i]) walk.neverRests.push_back(static_cast<std::int64_t>(i));
    return walk;
}

// The walk finds nothing wrong, and where the machine rests it is in a kind of step whose end has
// nothing left to report (a lost link there fails no start-up and no transaction).
template <typename Table, typename Step>
void expectSoundStateTable(const Table& table, std::initializer_list<Step> restfulSteps) {
    const auto walk = walkStateTable(table);
    EXPECT_TRUE(walk.misplacedRows.empty()) << ::testing::PrintToString(walk.misplacedRows);
    EXPECT_TRUE(walk.unnamed.empty()) << ::testing::PrintToString(walk.unnamed);
    EXPECT_TRUE(walk.unreachable.empty()) << ::testing::PrintToString(walk.unreachable);
    EXPECT_TRUE(walk.neverRests.empty()) << ::testing::PrintToString(walk.neverRests);
    EXPECT_TRUE(walk.stopsUnmarked.empty()) << ::testing::PrintToString(walk.stopsUnmarked);
    for (const auto rest : table.rests()) {
        SCOPED_TRACE(static_cast<int>(rest));
        const auto step = table.row(static_cast<std::int64_t>(rest))->step;
        EXPECT_NE(std::find(restfulSteps.begin(), restfulSteps.end(), step), restfulSteps.end());
    }
}

}  // namespace vendamo::testing
