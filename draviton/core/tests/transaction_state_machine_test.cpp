/*
 * Drives the transaction state machine through its public calls and compares the number of each
 * reported event, its result and the resulting state with hand-written tables. A recording
 * delegate gathers one verdict per reported event, and the table tests either walk from state 0 or
 * start a manager directly in the state under test. Results read 0 for not evaluated, 1 for
 * refused, 2 for accepted without a move and 3 for a move. The last two tests leave the manager
 * out and exercise the requirement lists beneath it, where an event is recorded and a completed
 * list allows the move.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "draviton/common/dvt_enum_to_string.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/core/dvt_transaction_state_manager.h"
#include "platform/core/error.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

// Compared as a whole, so a wrong state fails a check even when event and result are right.
struct Verdict {
    std::int64_t event;
    std::int64_t result;
    std::int64_t state;
    bool operator==(const Verdict&) const = default;
};

// Records every verdict; optionally reacts to one state by reporting an event, as the transaction does
// on entering a signature step.
class RecordingDelegate : public DVTTransactionStateManagerDelegate {
  public:
    void transactionStateManagerDidFinishReportingEventEventResultState(DVTTransactionStateManager& manager,
                                                                        std::int64_t event,
                                                                        std::int64_t result,
                                                                        std::int64_t state) override {
        // The verdict is stored before any reaction. The nested reportEvent below comes back into
        // this callback, and storing afterwards would put the inner verdict ahead of the outer
        // one.
        verdicts.push_back({event, result, state});
        stateSeen.push_back(manager.state());
        // Recursion ends because the nested event moves the manager to a state other than
        // reactToState; a reaction that led back to the same state would repeat without end.
        if (result == DVTEventResultStateChange && state == reactToState) manager.reportEvent(reactWithEvent);
    }
    // The manager asks this before it calls back. A delegate that does not claim the selector gets
    // a log line instead, which the Silent class below relies on.
    bool respondsTo(std::string_view selector) const override {
        return selector == DVTTransactionStateManager::kDidFinishReportingSelector;
    }

    std::vector<Verdict> verdicts;
    // Holds what the manager itself answers during the callback, as opposed to the state passed as
    // argument, so a test can tell whether the move was made before the delegate was told.
    std::vector<std::int64_t> stateSeen;
    // With -1 the delegate only records, since the tables here never lead to a negative state.
    std::int64_t reactToState = -1;
    std::int64_t reactWithEvent = 0;
};

class TransactionStateMachine : public ::testing::Test {
  protected:
    // The logger is shared by the whole process and one test switches logging on, so it is put
    // back after each test to keep that from reaching the next.
    void TearDown() override { DVTLogger::sharedLogger().resetForTesting(); }
    // Each test gets its own delegate, but the loops inside a test reuse it for many managers and
    // therefore clear the verdicts on each pass.
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

// Whole flows from a fresh manager: the state it ends in and the verdict on the last event.
struct Flow {
    // Events are fed in order to one manager. The swipe sale {1, 2, 5, 10, 14, 21} passes through
    // states 1, 2, 5, 10, 17 and ends in 25.
    std::vector<std::int64_t> events;
    std::int64_t finalState;
    std::int64_t lastResult;
};

// In the chip sale the approval 14 arrives in state 11 and only waits; confirmation 17 then
// completes the move to 14, 18 leads to 18 and 22 to 29. The next row swaps 14 and 17 and must end
// in the same state.
TEST_F(TransactionStateMachine, FlowsFromCreationEndInTheirState) {
    const std::vector<Flow> flows = {
        {{1}, 1, 3},
        {{1, 1}, 1, 1},                          // a repeat is refused
        {{1, 2, 5, 10, 14, 21}, 25, 3},          // swipe sale, no signature
        {{1, 2, 6, 10, 14, 17, 18, 22}, 29, 3},  // chip sale with confirmation and signature
        {{1, 2, 6, 10, 17, 14, 18, 21}, 29, 3},  // confirmation before the approval
        {{1, 2, 3, 12}, 41, 3},                  // keyed encrypted can be deferred
        {{1, 2, 4, 12}, 23, 3},                  // keyed unencrypted cannot: errored
        {{1, 2, 3, 10, 15}, 22, 3},
        {{1, 2, 8, 10, 14, 22}, 37, 3},          // quick chip
        {{1, 2, 7, 10, 14, 17, 19, 20}, 35, 3},  // tap confirmation failed
        {{1, 2, 6, 13}, 6, 2},                   // dip abort waits for the reader
        {{1, 2, 6, 13, 20}, 32, 3},
        {{1, 2, 14}, 2, 1},                 // an approval before any card
        {{1, 2, 20}, 43, 3},                // reader finished without a card
        {{1, 2, 5, 10, 14, 21, 1}, 25, 0},  // completed: nothing is evaluated
    };
    for (const auto& flow : flows) {
        DVTTransactionStateManager manager(delegate);
        delegate->verdicts.clear();
        for (const auto e : flow.events) manager.reportEvent(e);
        SCOPED_TRACE(::testing::PrintToString(flow.events));
        EXPECT_EQ(manager.state(), flow.finalState);
        // Refused events are reported too, so the counts must match exactly. The assertion also
        // ends the test before back() could be called on an empty vector.
        ASSERT_EQ(delegate->verdicts.size(), flow.events.size());
        // The reported state is the one the manager is in after the event, so a refused event
        // carries the unchanged state.
        EXPECT_EQ(delegate->verdicts.back(), (Verdict{flow.events.back(), flow.lastResult, flow.finalState}));
    }
}

// Every transition the machine makes, written as (from, events, to) rows of the behaviour it must
// show; the rows are checked against the candidate and requirement tables behind the machine.
struct Transition {
    // The manager is created directly in this state, which makes each row independent of the path
    // there. Creation already counts the state's entry event, so rows list only what comes from
    // outside.
    std::int64_t from;
    std::vector<std::int64_t> events;
    std::int64_t to;
};

TEST_F(TransactionStateMachine, EveryTransitionFromEveryState) {
    // In the tie row, 15 with 20 leads from 11 to 30 and 16 with 20 leads to 31. Once 15 and 16
    // are recorded, 20 completes both lists at once, and 30 wins by its place among the
    // candidates.
    const std::vector<Transition> rows = {
        {0, {1}, 1},
        {1, {2}, 2},
        {2, {5}, 5},
        {2, {3}, 3},
        {2, {4}, 4},
        {2, {6}, 6},
        {2, {7}, 7},
        {2, {8}, 8},
        {2, {20}, 43},
        {3, {10}, 9},
        {3, {13}, 24},
        {3, {11}, 23},
        {3, {12}, 41},
        {4, {10}, 9},
        {4, {13}, 24},
        {4, {11}, 23},
        {4, {12}, 23},
        {5, {10}, 10},
        {5, {13}, 28},
        {5, {11}, 27},
        {5, {12}, 42},
        {6, {10}, 11},
        {6, {13, 20}, 32},
        {6, {11, 20}, 31},
        {6, {24}, 31},
        {6, {23}, 31},
        {6, {40}, 31},
        {7, {10}, 12},
        {7, {13, 20}, 36},
        {7, {11, 20}, 35},
        {7, {23}, 35},
        {8, {10}, 13},
        {8, {13}, 40},
        {8, {11}, 39},
        {9, {14}, 16},
        {9, {15}, 22},
        {9, {16}, 23},
        {10, {14}, 17},
        {10, {15}, 26},
        {10, {16}, 27},
        {11, {14, 17}, 14},
        {11, {17, 14}, 14},
        {11, {15, 20}, 30},
        {11, {15, 23}, 30},
        {11, {24}, 31},
        {11, {23}, 31},
        {11, {16, 20}, 31},
        {11, {40}, 31},
        {12, {14, 17}, 15},
        {12, {15, 20}, 34},
        {12, {15, 23}, 34},
        {12, {23}, 35},
        {12, {16, 20}, 35},
        {13, {14}, 20},
        {13, {15}, 38},
        {13, {16}, 39},
        {14, {18}, 18},
        {14, {19, 20}, 31},
        {15, {18}, 19},
        {15, {19, 20}, 35},
        {16, {21}, 21},
        {16, {22}, 21},
        {17, {21}, 25},
        {17, {22}, 25},
        {18, {21}, 29},
        {18, {22}, 29},
        {19, {21}, 33},
        {19, {22}, 33},
        {20, {21}, 37},
        {20, {22}, 37},
        {41, {9}, 3},
        {42, {9}, 5},
        // Ties go to the earlier candidate.
        {11, {15, 16, 20}, 30},
    };
    for (const auto& row : rows) {
        DVTTransactionStateManager manager(delegate, row.from);
        delegate->verdicts.clear();
        for (const auto e : row.events) manager.reportEvent(e);
        SCOPED_TRACE("from " + std::to_string(row.from) + " events " + ::testing::PrintToString(row.events));
        EXPECT_EQ(manager.state(), row.to);
        // Every event but the last must be accepted without leaving the source state. Writing i +
        // 1 < size() avoids the wrap that size() - 1 would give for an empty list.
        for (std::size_t i = 0; i + 1 < row.events.size(); ++i) {
            EXPECT_EQ(delegate->verdicts[i], (Verdict{row.events[i], DVTEventResultValidNoChange, row.from}));
        }
        EXPECT_EQ(delegate->verdicts.back(), (Verdict{row.events.back(), DVTEventResultStateChange, row.to}));
    }
}

// The first event of a two-event row, or an event some list of another source state waits for, is
// accepted without effect; events no list waits for are refused and recorded nowhere.
TEST_F(TransactionStateMachine, AcceptedAndRefusedEventsLeaveTheState) {
    // Results run parallel to events. In {15, 15, 16} from state 11 the second 15 finds no list
    // still waiting for it and gives 1, while 16 is still awaited by the list leading to 31 and
    // gives 2.
    struct Case {
        std::int64_t state;
        std::vector<std::int64_t> events;
        std::vector<std::int64_t> results;
    };
    const std::vector<Case> cases = {
        {2, {14}, {1}},
        {9, {11}, {2}},          // state 23 waits for 28 and 11, which cannot complete from 9
        {11, {14, 14}, {2, 1}},  // each list takes an event once
        {6, {13}, {2}},
        {41, {10, 12}, {1, 1}},  // deferred: only a resumption leaves
        {11, {15, 15, 16}, {2, 1, 2}},
    };
    for (const auto& c : cases) {
        DVTTransactionStateManager manager(delegate, c.state);
        delegate->verdicts.clear();
        for (const auto e : c.events) manager.reportEvent(e);
        SCOPED_TRACE("state " + std::to_string(c.state) + " events " + ::testing::PrintToString(c.events));
        EXPECT_EQ(manager.state(), c.state);
        ASSERT_EQ(delegate->verdicts.size(), c.results.size());
        for (std::size_t i = 0; i < c.results.size(); ++i) {
            // Checking the state in each verdict also rules out a move away and back between the
            // events.
            EXPECT_EQ(delegate->verdicts[i], (Verdict{c.events[i], c.results[i], c.state}));
        }
    }
}

// States 41 and 42 are left out because they are deferred, not final: event 9 still leads out of
// them. One manager per state can serve all the event numbers because none of them changes it.
TEST_F(TransactionStateMachine, FinalStatesAnswerUnknownToEveryEvent) {
    std::vector<std::int64_t> finals;
    for (std::int64_t s = 21; s <= 40; ++s) finals.push_back(s);
    finals.push_back(43);
    for (const auto state : finals) {
        DVTTransactionStateManager manager(delegate, state);
        EXPECT_TRUE(manager.possibleStates().empty());
        for (std::int64_t e = 0; e <= 40; ++e) {
            // The update is asked for directly, so the returned value is checked without going
            // through the delegate.
            EXPECT_EQ(manager.eventUpdate(e), (DVTTransactionEventUpdate{e, DVTEventResultUnknown, state}));
        }
    }
}

// Abort 13 is accepted in state 6, then 10 moves to 11 with a fresh set of lists. Reader event 20
// needs 15 or 16 beside it there, so alone it must leave the state as it is.
TEST_F(TransactionStateMachine, StateEntryCountsOnlyEventsOfThatVisit) {
    // In PendingProcessOptionDip an abort waits for the reader; once processing starts the pending
    // abort must not count any more.
    DVTTransactionStateManager manager(delegate, DVTInternalTransactionStatePendingProcessOptionDip);
    manager.reportEvent(DVTTransactionEventUserRequestAbort);
    manager.reportEvent(DVTTransactionEventUserRequestProcessWithValidCredentials);
    ASSERT_EQ(manager.state(), DVTInternalTransactionStateProcessingDip);
    manager.reportEvent(DVTTransactionEventReaderComplete);
    EXPECT_EQ(manager.state(), DVTInternalTransactionStateProcessingDip);
    EXPECT_EQ(delegate->verdicts.back().result, DVTEventResultValidNoChange);
}

// Leaving the deferred state must feed the entry event of the new state exactly as creation does;
// otherwise the Process event below would only be accepted and the manager would stay where it is.
TEST_F(TransactionStateMachine, ResumedManagerHasItsReportEventRecorded) {
    DVTTransactionStateManager manager(delegate, DVTInternalTransactionStateDeferredKeyed);
    // A deferred state has a single way out, back to the pending state it came from. The assertion
    // also guards the index used next.
    ASSERT_EQ(manager.possibleStates().size(), 1u);
    EXPECT_EQ(manager.possibleStates()[0].internalState(),
              DVTInternalTransactionStatePendingProcessOptionKeyedEncrypted);
    EXPECT_TRUE(delegate->verdicts.empty());  // creation is not reported

    manager.reportEvent(DVTTransactionEventUserRequestResumeDeferred);
    ASSERT_EQ(manager.state(), DVTInternalTransactionStatePendingProcessOptionKeyedEncrypted);
    // Report event 28 is already in the new candidates, so a single Process completes {28, 10}.
    manager.reportEvent(DVTTransactionEventUserRequestProcessWithValidCredentials);
    EXPECT_EQ(manager.state(), DVTInternalTransactionStateProcessingKeyed);
}

TEST_F(TransactionStateMachine, DelegateSeesTheNewStateAndMayReportFromItsCallback) {
    delegate->reactToState = DVTInternalTransactionStatePendingCvmKeyed;
    delegate->reactWithEvent = DVTTransactionEventApiRequestNoCvm;
    DVTTransactionStateManager manager(delegate, DVTInternalTransactionStateProcessingKeyed);
    // Event 14 moves 9 to 16, and the callback reports 21 before this call returns, moving on to
    // 21. If the outer call wrote its state after the callback, the manager would end in 16 again.
    manager.reportEvent(DVTTransactionEventApiApproval);

    EXPECT_EQ(manager.state(), DVTInternalTransactionStateCompletedKeyedApproved);
    // The outer verdict comes first because the delegate records before it reacts.
    const std::vector<Verdict> expected = {{14, 3, 16}, {21, 3, 21}};
    EXPECT_EQ(delegate->verdicts, expected);
    // When told of the move to 16 the manager already stood in 16.
    EXPECT_EQ(delegate->stateSeen.front(), DVTInternalTransactionStatePendingCvmKeyed);
}

TEST_F(TransactionStateMachine, WithoutTheCallbackItStillMovesAndLogsOncePerEvent) {
    class Silent : public DVTTransactionStateManagerDelegate {};
    // Held here for the whole test, so that the missing callback is what gets exercised and not an
    // expired delegate.
    const auto silent = std::make_shared<Silent>();
    DVTLogger::sharedLogger().setLogging(true);
    vplatform::LogCapture capture;

    DVTTransactionStateManager manager(silent);
    manager.reportEvent(DVTTransactionEventCreateTransaction);
    // Refused in this state, yet it must produce its own log line: the message depends on the
    // event being reported, not on its result.
    manager.reportEvent(DVTTransactionEventApiApproval);

    EXPECT_EQ(manager.state(), DVTInternalTransactionStatePendingTransactionParameters);
    const std::string line =
        "Draviton -[DVTTransactionStateManager reportEvent:] - "
        "transactionStateManager:didFinishReportingEvent:eventResult:state: NOT Implemented";
    std::size_t count = 0;
    // Adds one for each captured line that contains the message; searching within the line
    // tolerates text around it.
    for (const auto& l : capture.lines()) count += l.find(line) != std::string::npos;
    EXPECT_EQ(count, 2u);
}

// The manager must not keep its delegate alive, and losing it must stop only the notification, not
// the move.
TEST_F(TransactionStateMachine, GoneDelegateIsSkipped) {
    auto temporary = std::make_shared<RecordingDelegate>();
    DVTTransactionStateManager manager(temporary);
    temporary.reset();
    manager.reportEvent(DVTTransactionEventCreateTransaction);
    EXPECT_EQ(manager.state(), DVTInternalTransactionStatePendingTransactionParameters);
}

// An unknown state number has no candidates to load, so the seven of state 2 stay in force and
// event 5 still completes its list. Only a real transition swaps the candidates.
TEST_F(TransactionStateMachine, OutOfRangeStateKeepsCandidatesAndSetStateOnlyOverwrites) {
    DVTTransactionStateManager manager(delegate, DVTInternalTransactionStatePendingCardInput);
    manager.transitionToState(99);
    EXPECT_EQ(manager.state(), 99);
    EXPECT_EQ(manager.possibleStates().size(), 7u);
    EXPECT_FALSE(DVTEnumToString::stringForInternalState(99));
    // The old candidates (with their recorded report event 27) still decide.
    manager.reportEvent(DVTTransactionEventUserRequestAttachSwipeCardInfo);
    EXPECT_EQ(manager.state(), DVTInternalTransactionStatePendingProcessOptionSwipe);

    // Writing the number back to 2 leaves the candidates of state 5 in place, which is why the
    // first one is still the swipe processing state.
    manager.setState(DVTInternalTransactionStatePendingCardInput);
    EXPECT_EQ(manager.possibleStates()[0].internalState(), DVTInternalTransactionStateProcessingSwipe);
}

// A list is complete when each distinct event has been seen, in whatever order. Here 34 and 17 are
// recorded first, 14 completes the list, and a second 14 is refused without undoing that.
TEST(TransactionRequirementList, RecordsEachEventOnce) {
    DVTTransactionStateRequirementList list{34, 14, 17};
    EXPECT_EQ(list.reportEvent(34), DVTEventResultValidNoChange);
    EXPECT_EQ(list.reportEvent(17), DVTEventResultValidNoChange);
    EXPECT_FALSE(list.listFullfilled());
    EXPECT_EQ(list.reportEvent(14), DVTEventResultStateChange);
    EXPECT_EQ(list.reportEvent(14), DVTEventResultInvalid);
    EXPECT_TRUE(list.listFullfilled());

    // The doubled 3 collapses into one requirement, leaving two entries.
    DVTTransactionStateRequirementList other{27, 3, 3};
    // A copy, not a reference, so the later comparison can show that refused events, negative ones
    // included, added no entry.
    const auto before = other.eventRequirements();
    EXPECT_EQ(before.size(), 2u);
    EXPECT_EQ(other.reportEvent(4), DVTEventResultInvalid);
    EXPECT_EQ(other.reportEvent(-1), DVTEventResultInvalid);
    EXPECT_EQ(other.eventRequirements(), before);

    // With nothing to wait for, a list counts as complete from the start.
    EXPECT_TRUE(DVTTransactionStateRequirementList({}).listFullfilled());
    EXPECT_THROW(DVTTransactionStateRequirementList({64}), vplatform::ProgrammingError);
}

// A requirement manager holds all the lists leading into one state and passes an event to each of
// them, reporting a state change once one is complete.
TEST(TransactionRequirementManager, EveryListSeesTheEvent) {
    auto dipErrored = DVTTransactionStateRequirementManager::managerWithState(
        DVTInternalTransactionStateCompletedDipErrored);
    ASSERT_EQ(dipErrored.requirementsArray().size(), 9u);
    EXPECT_EQ(dipErrored.reportEvent(31), DVTEventResultValidNoChange);
    EXPECT_EQ(dipErrored.reportEvent(23), DVTEventResultStateChange);
    // {34, 23} recorded 23 in the same step.
    const auto& lists = dipErrored.requirementsArray();
    // In the map 1 marks a recorded event and 0 one still awaited. Finding 23 recorded beside an
    // open 34 proves that the completed list did not keep the event from the others.
    const auto waitsFor34And23 = std::find_if(lists.begin(), lists.end(), [](const auto& l) {
        return l.eventRequirements() == std::map<std::int64_t, int>{{23, 1}, {34, 0}};
    });
    EXPECT_NE(waitsFor34And23, lists.end());

    // No transition leads into 0, and 44 and -3 lie outside the states. Each still yields a usable
    // manager, one that refuses every event tried.
    for (const std::int64_t state : {0, 44, -3}) {
        auto none = DVTTransactionStateRequirementManager::managerWithState(state);
        for (std::int64_t e = 0; e <= 40; ++e) EXPECT_EQ(none.reportEvent(e), DVTEventResultInvalid);
    }
    EXPECT_EQ(dipErrored.description(),
              "DVTTransactionStateRequirementManager: DVTInternalTransactionStateCompletedDipErrored");
}

}  // namespace
}  // namespace draviton
