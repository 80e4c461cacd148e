/*
 * Checks the Bluepad50 state table as data, without a pin pad or a running machine. One test hands
 * the table to the shared walk in state_table_walk.h, and the other asks it about single moves.
 * Together they guard against a state that cannot be reached or left, and against a move that
 * skips a needed step.
 */
#include <gtest/gtest.h>

#include "tillora/pinpad-drivers/bluepad50.h"
#include "tillora/pinpad/tests/state_table_walk.h"

namespace vendamo::testing {
namespace {

TEST(Bluepad50StateTableTest, EveryRowNamesStatesWithRowsEveryStateIsReachedAndCanComeToRest) {
    const auto& table = Bluepad50::stateTable();
    // A state added to or taken from the table has to change this count too.
    ASSERT_EQ(table.size(), 49u);
    EXPECT_EQ(table.start(), Bluepad50StateIdle);
    // The two steps passed here are those in which the machine may rest.
    expectSoundStateTable(table, {Bluepad50Step::Idle, Bluepad50Step::Settled});
}

// The refused moves matter as much as the allowed ones. Start may go to Terminate but Idle may
// not, and GetFileVersions ends in CloseConnection, never in Terminate. Number 49 has no row and
// must be refused, not looked up.
TEST(Bluepad50StateTableTest, MovesTheMachineMayAndMayNotMake) {
    struct Case {
        std::int32_t from;
        std::int32_t to;
        bool allowed;
        const char* why;
    } cases[] = {
        {Bluepad50StateIdle, Bluepad50StateStart, true, "the host's sale"},
        {Bluepad50StateIdle, Bluepad50StateTransactionConfiguration, true, "a sale of another type first"},
        {Bluepad50StateIdle, Bluepad50StateTerminate, false, "nothing to terminate"},
        {Bluepad50StateStart, Bluepad50StateTerminate, true, "every step of a transaction may end so"},
        {Bluepad50StateStartEMV, Bluepad50StateOnlineAuthorisation, true, "the card asks to go online"},
        {Bluepad50StateStartEMV, Bluepad50StateEMVFallback, true, "the chip failed: swipe instead"},
        {Bluepad50StateSignatureVerification, Bluepad50StateOnlineVoidComplete, true,
         "the void a lost link leaves"},
        {Bluepad50StateGetFileVersions, Bluepad50StateCloseConnection, true, "a start-up step may fail"},
        {Bluepad50StateGetFileVersions, Bluepad50StateTerminate, false,
         "a start-up step is no transaction's"},
        {Bluepad50StateKeyStatusCheckComplete, Bluepad50StateIdle, true, "the start-up is done"},
        {Bluepad50StateOnlineConfirmation, Bluepad50StateComplete, false, "only once the gateway answered"},
        {Bluepad50StateComplete, Bluepad50StateSystemClockCheck, true, "a pad back starts up again"},
        {Bluepad50StateIdle, 49, false, "a number without a row"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + ": " + c.why);
        EXPECT_EQ(Bluepad50::stateTable().allows(c.from, c.to), c.allowed);
    }
}

}  // namespace
}  // namespace vendamo::testing
