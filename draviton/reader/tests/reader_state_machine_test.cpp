/*
 * Checks the reader state machine, its requirement lists, the gatekeeper and the session result
 * helpers against tables of expected outcomes. Most machine tests start a new machine in Idle,
 * feed it numeric events through reportEvent, and compare the state it ends in with the last
 * update its delegate received. The gatekeeper is tested by handing it state numbers directly,
 * without a machine. The last test joins both: a delegate passes each reported state to a
 * gatekeeper and turns the change into an answer and an error.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "draviton/reader/dvt_reader_gatekeeper.h"
#include "draviton/reader/dvt_reader_state_manager.h"

namespace draviton {
namespace {

// Stores the updates in the order the callbacks arrive, so a test can look at the latest one or
// compare the whole sequence. It changes nothing in the machine.
class RecordingDelegate : public DVTReaderStateManagerDelegate {
  public:
    void readerStateManagerDidFinishEvaluatingEventWithResultState(DVTReaderStateManager&,
                                                                   std::uint64_t event, std::int64_t result,
                                                                   std::uint64_t state) override {
        updates.push_back({event, result, state});
    }
    bool respondsTo(std::string_view selector) const override {
        return selector == DVTReaderStateManager::kDidFinishEvaluatingSelector;
    }
    // Empty until the first callback. Tests assert that it isn't empty before they call back(),
    // which is undefined on an empty vector.
    std::vector<DVTReaderEventUpdate> updates;
};

// The values double as column indexes into Row::next in EveryEventFromEveryState, so they must run
// from 0 to 9 without gaps.
enum : std::uint64_t {
    OpenTransaction = 0,
    CloseTransaction = 1,
    AutoConfig = 2,
    ReaderUpdate = 3,
    OpenUtilities = 4,
    CloseUtilities = 5,
    Disconnected = 6,
    Connected = 7,
    Connecting = 8,
    Errored = 9,
};
// States and events are both plain integers with overlapping ranges: 7 is Connected as an event
// and ConnectingTransaction as a state. The compiler won't notice if one is used in place of the
// other. State 0 has no name here, though the gatekeeper and session tables also try it.
enum : std::uint64_t {
    Idle = 1,
    IdleUtilities = 2,
    ConnectingUtilities = 3,
    ConnectedUtilities = 4,
    Locked = 5,
    IdleTransaction = 6,
    ConnectingTransaction = 7,
    ConnectedTransaction = 8,
};

struct Flow {
    const char* name;
    // Must hold at least one event, because the test reads events.back() to check the last update.
    std::vector<std::uint64_t> events;
    std::uint64_t finalState;
    // Result of the last event only; earlier results in the flow aren't compared. In this table 3
    // goes with a change of state, 2 with an event that is accepted but leaves the state alone,
    // and 1 with a refusal.
    std::int64_t lastResult;
};

TEST(ReaderStateMachine, FlowsFromIdle) {
    // Taking over a reader keeps its connection: open utilities, connecting, connected, open
    // transaction runs through states 2, 3, 4 and 8, and ends connected rather than in
    // IdleTransaction. The last two rows both stay in Idle and differ only in the result, 2
    // against 1, so the state alone can't tell them apart.
    const std::vector<Flow> flows = {
        {"open transaction", {OpenTransaction}, IdleTransaction, 3},
        {"second open is accepted without change", {OpenTransaction, OpenTransaction}, IdleTransaction, 2},
        {"connect a reader", {OpenTransaction, Connecting, Connected}, ConnectedTransaction, 3},
        {"close while connected is refused",
         {OpenTransaction, Connecting, Connected, CloseTransaction},
         ConnectedTransaction,
         1},
        {"close while connecting is refused",
         {OpenTransaction, Connecting, CloseTransaction},
         ConnectingTransaction,
         1},
        {"close after disconnect",
         {OpenTransaction, Connecting, Connected, Disconnected, CloseTransaction},
         Idle,
         3},
        {"errored like disconnected",
         {OpenTransaction, Connecting, Connected, Errored, CloseTransaction},
         Idle,
         3},
        {"connecting fails", {OpenTransaction, Connecting, Errored}, IdleTransaction, 3},
        {"connected without connecting", {OpenTransaction, Connected}, IdleTransaction, 1},
        {"utilities connected without connecting", {OpenUtilities, Connected}, IdleUtilities, 1},
        {"utilities reader", {OpenUtilities, Connecting, Connected}, ConnectedUtilities, 3},
        {"transaction takes a connected reader",
         {OpenUtilities, Connecting, Connected, OpenTransaction},
         ConnectedTransaction,
         3},
        {"transaction takes a connecting reader",
         {OpenUtilities, Connecting, OpenTransaction},
         ConnectingTransaction,
         3},
        {"utilities close while connected",
         {OpenUtilities, Connecting, Connected, CloseUtilities},
         ConnectedUtilities,
         1},
        {"utilities close while connecting",
         {OpenUtilities, Connecting, CloseUtilities},
         ConnectingUtilities,
         1},
        {"utilities close when idle", {OpenUtilities, CloseUtilities}, Idle, 3},
        {"utilities disconnect", {OpenUtilities, Connecting, Connected, Errored}, IdleUtilities, 3},
        {"lock for configuration", {OpenUtilities, AutoConfig}, Locked, 3},
        {"lock for an update", {OpenUtilities, Connecting, Connected, ReaderUpdate}, Locked, 3},
        {"locked reader reconnects", {OpenUtilities, AutoConfig, Connected}, ConnectedUtilities, 3},
        {"locked reader drops", {OpenUtilities, AutoConfig, Disconnected}, IdleUtilities, 3},
        {"no transaction while locked", {OpenUtilities, AutoConfig, OpenTransaction}, Locked, 1},
        {"utilities while a transaction runs", {OpenTransaction, OpenUtilities}, IdleTransaction, 1},
        {"a list of a candidate holds it", {Disconnected}, Idle, 2},
        {"in no list of a candidate", {CloseTransaction}, Idle, 1},
    };
    for (const auto& flow : flows) {
        SCOPED_TRACE(flow.name);
        // A new delegate and machine for each flow, so nothing carries over from the previous one.
        // The delegate the machine hands back can expire, so this local pointer keeps the recorder
        // alive while the events run.
        const auto delegate = std::make_shared<RecordingDelegate>();
        const auto machine = DVTReaderStateManager::stateManagerWithDelegate(delegate);
        EXPECT_TRUE(delegate->updates.empty());  // the start is not told
        for (const auto e : flow.events) machine->reportEvent(e);
        EXPECT_EQ(machine->state(), flow.finalState);
        // A fatal assertion, since back() below needs an element. A failure here ends the whole
        // test, including the flows still to come.
        ASSERT_FALSE(delegate->updates.empty());
        const auto& last = delegate->updates.back();
        // Holds even when entering a state makes the machine report an event of its own: that
        // nested update is recorded first, so the last one still belongs to the event the flow
        // sent.
        EXPECT_EQ(last.event, flow.events.back());
        EXPECT_EQ(last.result, flow.lastResult);
        EXPECT_EQ(last.state, flow.finalState);
    }
}

// Every request and reader report in every state: where it leads, or that it leaves the state.
TEST(ReaderStateMachine, EveryEventFromEveryState) {
    struct Row {
        const char* name;
        std::vector<std::uint64_t> path;  // from Idle
        // The state that path must lead to. It is asserted before the event under test is sent.
        std::uint64_t state;
        // Next state for events 0 (open transaction) to 9 (errored), in event order.
        std::array<std::uint64_t, 10> next;
    };
    // To read a row, take the event number as the index. In IdleUtilities, index 0 leads to
    // IdleTransaction, 2 to Locked, 5 to Idle and 8 to ConnectingUtilities, and the other six
    // stay. The two lock requests depend on the connection: AutoConfig locks only from
    // IdleUtilities, ReaderUpdate only from ConnectedUtilities. Locked itself is left only through
    // reader reports 6, 7 and 9.
    const Row rows[] = {
        {"Idle", {}, Idle, {IdleTransaction, Idle, Idle, Idle, IdleUtilities, Idle, Idle, Idle, Idle, Idle}},
        {"IdleUtilities",
         {OpenUtilities},
         IdleUtilities,
         {IdleTransaction, IdleUtilities, Locked, IdleUtilities, IdleUtilities, Idle, IdleUtilities,
          IdleUtilities, ConnectingUtilities, IdleUtilities}},
        {"ConnectingUtilities",
         {OpenUtilities, Connecting},
         ConnectingUtilities,
         {ConnectingTransaction, ConnectingUtilities, ConnectingUtilities, ConnectingUtilities,
          ConnectingUtilities, ConnectingUtilities, IdleUtilities, ConnectedUtilities, ConnectingUtilities,
          IdleUtilities}},
        {"ConnectedUtilities",
         {OpenUtilities, Connecting, Connected},
         ConnectedUtilities,
         {ConnectedTransaction, ConnectedUtilities, ConnectedUtilities, Locked, ConnectedUtilities,
          ConnectedUtilities, IdleUtilities, ConnectedUtilities, ConnectedUtilities, IdleUtilities}},
        {"LockedUtilities",
         {OpenUtilities, AutoConfig},
         Locked,
         {Locked, Locked, Locked, Locked, Locked, Locked, IdleUtilities, ConnectedUtilities, Locked,
          IdleUtilities}},
        {"IdleTransaction",
         {OpenTransaction},
         IdleTransaction,
         {IdleTransaction, Idle, IdleTransaction, IdleTransaction, IdleTransaction, IdleTransaction,
          IdleTransaction, IdleTransaction, ConnectingTransaction, IdleTransaction}},
        {"ConnectingTransaction",
         {OpenTransaction, Connecting},
         ConnectingTransaction,
         {ConnectingTransaction, ConnectingTransaction, ConnectingTransaction, ConnectingTransaction,
          ConnectingTransaction, ConnectingTransaction, IdleTransaction, ConnectedTransaction,
          ConnectingTransaction, IdleTransaction}},
        {"ConnectedTransaction",
         {OpenTransaction, Connecting, Connected},
         ConnectedTransaction,
         {ConnectedTransaction, ConnectedTransaction, ConnectedTransaction, ConnectedTransaction,
          ConnectedTransaction, ConnectedTransaction, IdleTransaction, ConnectedTransaction,
          ConnectedTransaction, IdleTransaction}},
    };
    for (const auto& row : rows) {
        // The bound is inclusive so that Errored, index 9, is covered as well. Eight rows with ten
        // events give 80 cases, each on its own machine, because an event may move the state or
        // fulfil a requirement that would affect the next case.
        for (std::uint64_t event = OpenTransaction; event <= Errored; ++event) {
            SCOPED_TRACE(std::string(row.name) + ", event " + std::to_string(event));
            const auto delegate = std::make_shared<RecordingDelegate>();
            const auto machine = DVTReaderStateManager::stateManagerWithDelegate(delegate);
            for (const auto e : row.path) machine->reportEvent(e);
            // Stops if the path didn't reach the row's state; the event would otherwise be judged
            // from the wrong starting point.
            ASSERT_EQ(machine->state(), row.state);
            machine->reportEvent(event);
            const std::uint64_t expected = row.next[event];
            EXPECT_EQ(machine->state(), expected);
            ASSERT_FALSE(delegate->updates.empty());
            const auto& last = delegate->updates.back();
            EXPECT_EQ(last.event, event);
            EXPECT_EQ(last.state, expected);
            // A move must be reported as a state change, and staying must not be. Whether staying
            // counts as accepted or refused isn't checked here; FlowsFromIdle pins that down for
            // chosen cases.
            if (expected != row.state) {
                EXPECT_EQ(last.result, DVTEventResultStateChange);
            } else {
                EXPECT_NE(last.result, DVTEventResultStateChange);
            }
        }
    }
}

// Compares the complete sequence, so an extra, missing or reordered update fails. Opening
// utilities gives a single update, while locking gives two. The nested one already carries Locked,
// which shows that the machine has changed state before the AutoConfig request reports its own
// result.
TEST(ReaderStateMachine, DelegateHearsRequestsReportsAndTheLockOnly) {
    const auto delegate = std::make_shared<RecordingDelegate>();
    const auto machine = DVTReaderStateManager::stateManagerWithDelegate(delegate);
    machine->reportEvent(OpenUtilities);
    machine->reportEvent(AutoConfig);
    // Entering Locked reports 14 from inside the request; the delegate hears it first.
    const std::vector<DVTReaderEventUpdate> expected = {
        {OpenUtilities, 3, IdleUtilities},
        {DVTReaderStateManagerEventManagerReportLockedUtilities, 2, Locked},
        {AutoConfig, 3, Locked},
    };
    EXPECT_EQ(delegate->updates, expected);
}

TEST(ReaderStateMachine, WatchersAreNewOnEveryEntry) {
    const auto machine = DVTReaderStateManager::stateManagerWithDelegate({});
    // Fatal, because the next lines index the list. Idle has two ways out, to IdleUtilities and to
    // IdleTransaction, and the order matters here since element 0 must be IdleUtilities.
    ASSERT_EQ(machine->possibleNextStates().size(), 2u);
    EXPECT_EQ(machine->possibleNextStates()[0].state(), IdleUtilities);
    EXPECT_EQ(machine->possibleNextStates()[0].description(),
              "DVTReaderStateRequirementManager: DVTReaderCommunicatorStateIdleUtilities");
    // The states run 2, 3 and back to 2. A fulfilled requirement stays fulfilled within its list,
    // so if the lists survived the return to IdleUtilities, the old connecting report plus the new
    // connected one could complete a move. Rebuilding them on entry makes the final Connected
    // leave the state alone.
    machine->reportEvent(OpenUtilities);
    machine->reportEvent(Connecting);
    machine->reportEvent(Disconnected);  // back in IdleUtilities: the earlier connecting no longer counts
    machine->reportEvent(Connected);
    EXPECT_EQ(machine->state(), IdleUtilities);
}

TEST(ReaderStateMachine, SharedMachineStartsIdleWithoutDelegate) {
    // The shared machine outlives a single test, so it is reset first in case earlier code in the
    // same process has moved it.
    DVTReaderStateManager::resetForTesting();
    const auto shared = DVTReaderStateManager::shared();
    EXPECT_EQ(shared, DVTReaderStateManager::shared());
    EXPECT_EQ(shared->state(), Idle);
    EXPECT_TRUE(shared->delegate().expired());
    shared->reportEvent(OpenTransaction);
    // The machine is in IdleTransaction at this point. Finding Idle after the reset proves that
    // the state was discarded and not just read again.
    DVTReaderStateManager::resetForTesting();
    EXPECT_EQ(DVTReaderStateManager::shared()->state(), Idle);
    // Leaves a clean shared machine for tests that run later in the process.
    DVTReaderStateManager::resetForTesting();
}

TEST(ReaderRequirementList, FulfilsEveryMatchingRequirement) {
    // Both events must arrive before the list reports a change. Event 7 is in neither requirement
    // and is invalid; 12 matches but leaves 6 outstanding, so it is valid without a change; 6 then
    // completes the list.
    auto list = DVTReaderStateRequirementList::requirementsWithEvents({12, 6});
    EXPECT_EQ(list.reportEvent(7), DVTEventResultInvalid);
    EXPECT_EQ(list.reportEvent(12), DVTEventResultValidNoChange);
    EXPECT_EQ(list.reportEvent(12), DVTEventResultValidNoChange);  // stays fulfilled, still matches
    EXPECT_EQ(list.reportEvent(6), DVTEventResultStateChange);
    EXPECT_TRUE(list.requirementsFulfilled());
    // Requirements keep the order in which the events were passed, so element 0 is event 12. Its
    // description is compared exactly and includes the fulfilled mark.
    EXPECT_EQ(list.eventRequirements()[0].description(),
              "DVTReaderStateRequirement: Manager Report Connecting Utilities (Fullfilled)");
    // State 0 has no requirement that event 0 could match, so the report is invalid instead of
    // counting as trivially fulfilled.
    auto none = DVTReaderStateRequirementManager::managerWithState(0);
    EXPECT_EQ(none.reportEvent(0), DVTEventResultInvalid);
}

TEST(ReaderGatekeeper, AnswersByState) {
    // Columns: transaction open, utilities open, can open a transaction, connected.
    struct Row {
        std::uint64_t state;
        bool transaction, utilities, canOpen, connected;
    };
    // Locked is the one state that stops a transaction from being opened, and it counts as neither
    // session being open. An open transaction doesn't clear canOpen. Only states 4 and 8 count as
    // connected.
    const Row rows[] = {
        {0, false, false, true, false},
        {Idle, false, false, true, false},
        {IdleUtilities, false, true, true, false},
        {ConnectingUtilities, false, true, true, false},
        {ConnectedUtilities, false, true, true, true},
        {Locked, false, false, false, false},
        {IdleTransaction, true, false, true, false},
        {ConnectingTransaction, true, false, true, false},
        {ConnectedTransaction, true, false, true, true},
    };
    // One gatekeeper serves all the rows, so each update must replace every answer left by the row
    // before.
    DVTReaderGatekeeper gatekeeper;
    for (const auto& row : rows) {
        gatekeeper.stateManagerDidUpdateStateTo(row.state);
        SCOPED_TRACE(row.state);
        EXPECT_EQ(gatekeeper.stateManagerTransactionSessionIsOpen(), row.transaction);
        EXPECT_EQ(gatekeeper.stateManagerUtilitiesSessionIsOpen(), row.utilities);
        EXPECT_EQ(gatekeeper.canOpenTransactionSession(), row.canOpen);
        EXPECT_EQ(gatekeeper.stateManagerIsConnected(), row.connected);
        // The kinds fall into groups by what they need. These four need an open transaction,
        // connected or not: in ConnectingTransaction kind 0 is allowed while kind 3 is refused.
        for (const std::uint64_t kind : {0, 1, 2, 8})
            EXPECT_EQ(gatekeeper.eventIsAllowedInCurrentContext(kind), row.transaction);
        // These need a reader connected within a transaction. ConnectedUtilities isn't enough,
        // although stateManagerIsConnected is true there.
        for (const std::uint64_t kind : {3, 4, 5, 6, 7}) {
            EXPECT_EQ(gatekeeper.eventIsAllowedInCurrentContext(kind), row.state == ConnectedTransaction);
        }
        for (const std::uint64_t kind : {9, 10})
            EXPECT_EQ(gatekeeper.eventIsAllowedInCurrentContext(kind), row.utilities);
        // Kind 11 asks only for a connection, so both connected states allow it. Kind 12 lies past
        // the known kinds and is refused in every state.
        EXPECT_EQ(gatekeeper.eventIsAllowedInCurrentContext(11), row.connected);
        EXPECT_FALSE(gatekeeper.eventIsAllowedInCurrentContext(12));
    }
    EXPECT_EQ(DVTReaderGatekeeper::shared(), DVTReaderGatekeeper::shared());
}

TEST(ReaderSession, RefusedRequestsNameWhoHoldsTheReader) {
    struct Case {
        std::int64_t result;
        std::uint64_t state;
        const char* text;  // nullptr: no error
    };
    // The result decides whether there is an error and the state decides its text. Result 1 in
    // state 8 gives the transaction message, while result 2 in the same state gives none. States 0
    // and Idle have no holder to name, so even a refusal gives no error.
    const Case cases[] = {
        {1, 0, nullptr},
        {1, Idle, nullptr},
        {1, IdleUtilities, "Utilities session is open"},
        {1, ConnectingUtilities, "Utilities session is open"},
        {1, ConnectedUtilities, "Utilities session is open"},
        {1, Locked, "Locked by utilities"},
        {1, IdleTransaction, "Transaction is in progress"},
        {1, ConnectingTransaction, "Transaction is in progress"},
        {1, ConnectedTransaction, "Transaction is in progress"},
        {2, ConnectedTransaction, nullptr},
        {3, IdleTransaction, nullptr},
        {0, Locked, nullptr},
    };
    for (const auto& c : cases) {
        const auto error = errorForSessionRequestWithResultState(c.result, c.state);
        SCOPED_TRACE(std::to_string(c.result) + " in " + std::to_string(c.state));
        if (!c.text) {
            EXPECT_FALSE(error);
            // Skips the checks below, which dereference the error.
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "Draviton");
        EXPECT_EQ(error->code, 0);
        EXPECT_EQ(error->localizedDescription, c.text);
    }
    // The arguments are whether the session was open before and after the request, in that order.
    // Equal values mean that the request changed nothing.
    EXPECT_EQ(sessionRequestResult(false, true), DVTSessionRequestResultOpened);
    EXPECT_EQ(sessionRequestResult(true, false), DVTSessionRequestResultClosed);
    EXPECT_EQ(sessionRequestResult(true, true), DVTSessionRequestResultStillOpen);
    EXPECT_EQ(sessionRequestResult(false, false), DVTSessionRequestResultStillClosed);
}

// The machine and the gatekeeper together, as the communicator uses them: a close request while the
// reader is connected is refused with the transaction's error and leaves the session open.
TEST(ReaderSession, RefusedCloseWhileConnected) {
    class Communicator : public DVTReaderStateManagerDelegate {
      public:
        void readerStateManagerDidFinishEvaluatingEventWithResultState(DVTReaderStateManager&,
                                                                       std::uint64_t event,
                                                                       std::int64_t result,
                                                                       std::uint64_t state) override {
            // Must be read before the gatekeeper takes the new state. Read afterwards, before and
            // after would be equal, and a successful open would be answered as still open.
            const bool before = gatekeeper.stateManagerTransactionSessionIsOpen();
            gatekeeper.stateManagerDidUpdateStateTo(state);
            // Reader reports update the gatekeeper but leave answer and error as the last open or
            // close request set them.
            if (event != OpenTransaction && event != CloseTransaction) return;
            answer = sessionRequestResult(before, gatekeeper.stateManagerTransactionSessionIsOpen());
            error = errorForSessionRequestWithResultState(result, state);
        }
        bool respondsTo(std::string_view) const override { return true; }

        DVTReaderGatekeeper gatekeeper;
        DVTSessionRequestResult answer = DVTSessionRequestResultStillClosed;
        std::optional<vplatform::Error> error;
    };
    const auto communicator = std::make_shared<Communicator>();
    const auto machine = DVTReaderStateManager::stateManagerWithDelegate(communicator);
    // Traced through: the open goes from closed to open, so it is answered as opened in state 6.
    // The two reader reports lead to state 8, where the close is refused with result 1 and the
    // session stays open.
    machine->reportEvent(OpenTransaction);
    EXPECT_EQ(communicator->answer, DVTSessionRequestResultOpened);
    machine->reportEvent(Connecting);
    machine->reportEvent(Connected);
    machine->reportEvent(CloseTransaction);
    EXPECT_EQ(communicator->answer, DVTSessionRequestResultStillOpen);
    ASSERT_TRUE(communicator->error);
    EXPECT_EQ(communicator->error->localizedDescription, "Transaction is in progress");
    // Disconnecting returns to IdleTransaction with the session still open, which is the state
    // that accepts a close. The second close then reaches Idle, and its result 3 replaces the
    // earlier error with none.
    machine->reportEvent(Disconnected);
    machine->reportEvent(CloseTransaction);
    EXPECT_EQ(communicator->answer, DVTSessionRequestResultClosed);
    EXPECT_FALSE(communicator->error);
}

}  // namespace
}  // namespace draviton
