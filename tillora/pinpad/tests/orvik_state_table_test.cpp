/*
 * Checks the pin pad driver's state table as data, without running a transaction. The first test
 * pins the table's size and start state and hands it to a shared walk that judges its soundness.
 * The second asks the table about single moves, some that must be possible and some that must not,
 * each with its reason. Both read the table OrvikPinPad::stateTable() returns, so neither needs a
 * pad or a driver.
 */
#include <gtest/gtest.h>

#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/pinpad/tests/state_table_walk.h"

namespace vendamo::testing {
namespace {

TEST(OrvikStateTableTest, EveryRowNamesStatesWithRowsEveryStateIsReachedAndCanComeToRest) {
    const auto& table = OrvikPinPad::stateTable();
    // A state added to or taken from the table fails here first, and the walk below does not run
    // on a table of unexpected size.
    ASSERT_EQ(table.size(), 77u);
    EXPECT_EQ(table.start(), OrvikStateIdle);
    // The two steps listed are those at which the machine may come to rest.
    expectSoundStateTable(table, {OrvikStep::Idle, OrvikStep::Settled});
}

TEST(OrvikStateTableTest, MovesTheMachineMayAndMayNotMake) {
    // The reason in why takes no part in the check; it is printed with the two state numbers when
    // a move fails.
    struct Case {
        std::int32_t from;
        std::int32_t to;
        bool allowed;
        const char* why;
    } cases[] = {
        {OrvikStateIdle, OrvikStateStart, true, "the host's sale"},
        {OrvikStateIdle, OrvikStateGetCardDetails, true, "the host's card-details read"},
        {OrvikStateIdle, OrvikStateTerminate, false, "an abort answered after its transaction ended"},
        {OrvikStateIdle, OrvikStateGetCardDetailsContactlessStart, false,
         "a key on an idle pad reads no card"},
        {OrvikStateGetCardDetailsComplete, OrvikStateGetCardDetailsContactlessStart, false,
         "a finished card-details read does not begin again"},
        {OrvikStateGetCardDetails, OrvikStateGetCardDetailsContactlessStart, true, "a tap asked for"},
        {OrvikStateStart, OrvikStateTerminate, true, "every step of a transaction may be terminated"},
        {OrvikStateSignatureVerification, OrvikStateOnlineVoidComplete, true, "the void a lost link leaves"},
        {OrvikStateConfigValidationGetFile, OrvikStateOnlineVoidComplete, false, "a start-up voids no sale"},
        {OrvikStateGetSystemClock, OrvikStateTerminate, false, "a start-up step is no transaction's"},
        {OrvikStateOnlineAuthorisation, OrvikStateOnlineAuthComplete, true, "the gateway answered"},
        {OrvikStateOnlineAuthorisation, OrvikStateOnlineConfirmation, false,
         "no confirmation before the card has the gateway's answer"},
        {OrvikStateEmvStart, OrvikStateOnlineAuthorisation, true, "the card asks to go online"},
        {OrvikStateComplete, OrvikStateGetSoftwareVersion, true, "a pad back after a lost link starts up"},
        {OrvikStateP2PECheckComplete, OrvikStateIdle, true, "the start-up is done"},
        {OrvikStateP2PEStatusCheck, OrvikStateP2PEStatusCheck, true,
         "an import answer taken during the status check reads it again"},
        {OrvikStateP2PEImport, OrvikStateP2PEStatusCheck, true, "the import answered"},
        {OrvikStateStart, 77, false, "a number without a row"},
        {77, OrvikStateIdle, false, "from a number without a row"},
    };
    // Moves are asked for by number, so 77, which has no row, can be tried as the source and as
    // the target.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + ": " + c.why);
        EXPECT_EQ(OrvikPinPad::stateTable().allows(c.from, c.to), c.allowed);
    }
}

}  // namespace
}  // namespace vendamo::testing
