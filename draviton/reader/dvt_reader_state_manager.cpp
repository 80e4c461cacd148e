/*
 * Runs the reader session as a table-driven machine in which each move needs two events: the
 * report the machine makes to itself on entering a state, and one further event. Entering a state
 * discards the old watchers, builds one for each candidate next state and feeds them the entry
 * report, which leaves the lists that start from this state one event short. reportEvent evaluates
 * an event, makes the move and then calls the delegate, in that order. The machine's own members
 * have no lock, since the mutex guards only the shared pointer, so calls on one machine must not
 * overlap.
 */
#include "draviton/reader/dvt_reader_state_manager.h"

#include <mutex>

#include "draviton/common/dvt_enum_to_string.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/common/state_machine_table.h"

namespace draviton {

namespace {

// At most 4 candidates (IdleUtilities); every requirement list has 2 events.
using ReaderStateTable = StateMachineTable<DVTReaderCommunicatorState, DVTReaderStateManagerEvent, 4, 2>;

// Unknown has no way out and reports nothing; every other state reports its Manager Report event.
constexpr ReaderStateTable::Entry kEntries[] = {
    {DVTReaderCommunicatorStateUnknown, {}, std::nullopt},
    {DVTReaderCommunicatorStateIdle,
     {DVTReaderCommunicatorStateIdleUtilities, DVTReaderCommunicatorStateIdleTransaction},
     DVTReaderStateManagerEventManagerReportIdle},
    {DVTReaderCommunicatorStateIdleUtilities,
     {DVTReaderCommunicatorStateIdle, DVTReaderCommunicatorStateConnectingUtilities,
      DVTReaderCommunicatorStateLockedUtilities, DVTReaderCommunicatorStateIdleTransaction},
     DVTReaderStateManagerEventManagerReportIdleUtilities},
    {DVTReaderCommunicatorStateConnectingUtilities,
     {DVTReaderCommunicatorStateIdleUtilities, DVTReaderCommunicatorStateConnectedUtilities,
      DVTReaderCommunicatorStateConnectingTransaction},
     DVTReaderStateManagerEventManagerReportConnectingUtilities},
    {DVTReaderCommunicatorStateConnectedUtilities,
     {DVTReaderCommunicatorStateIdleUtilities, DVTReaderCommunicatorStateLockedUtilities,
      DVTReaderCommunicatorStateConnectedTransaction},
     DVTReaderStateManagerEventManagerReportConnectedUtilities},
    {DVTReaderCommunicatorStateLockedUtilities,
     {DVTReaderCommunicatorStateIdleUtilities, DVTReaderCommunicatorStateConnectedUtilities},
     DVTReaderStateManagerEventManagerReportLockedUtilities},
    {DVTReaderCommunicatorStateIdleTransaction,
     {DVTReaderCommunicatorStateIdle, DVTReaderCommunicatorStateConnectingTransaction},
     DVTReaderStateManagerEventManagerReportIdleTransaction},
    {DVTReaderCommunicatorStateConnectingTransaction,
     {DVTReaderCommunicatorStateIdleTransaction, DVTReaderCommunicatorStateConnectedTransaction},
     DVTReaderStateManagerEventManagerReportConnectingTransaction},
    {DVTReaderCommunicatorStateConnectedTransaction,
     {DVTReaderCommunicatorStateIdleTransaction},
     DVTReaderStateManagerEventManagerReportConnectedTransaction},
};

// The ways into each state, the same wherever the machine comes from. The first event of every list is
// the Manager Report event of a state from which the target can be reached.
constexpr ReaderStateTable::Way kWays[] = {
    {DVTReaderCommunicatorStateIdle,
     {DVTReaderStateManagerEventManagerReportIdleUtilities,
      DVTReaderStateManagerEventUtilitiesRequestCloseSession}},
    {DVTReaderCommunicatorStateIdle,
     {DVTReaderStateManagerEventManagerReportIdleTransaction,
      DVTReaderStateManagerEventTransactionRequestCleanup}},
    {DVTReaderCommunicatorStateIdleUtilities,
     {DVTReaderStateManagerEventManagerReportIdle, DVTReaderStateManagerEventUtilitiesRequestOpenSession}},
    {DVTReaderCommunicatorStateIdleUtilities,
     {DVTReaderStateManagerEventManagerReportConnectingUtilities,
      DVTReaderStateManagerEventReaderReportDisconnected}},
    {DVTReaderCommunicatorStateIdleUtilities,
     {DVTReaderStateManagerEventManagerReportConnectingUtilities,
      DVTReaderStateManagerEventReaderReportConnectionErrored}},
    {DVTReaderCommunicatorStateIdleUtilities,
     {DVTReaderStateManagerEventManagerReportConnectedUtilities,
      DVTReaderStateManagerEventReaderReportDisconnected}},
    {DVTReaderCommunicatorStateIdleUtilities,
     {DVTReaderStateManagerEventManagerReportConnectedUtilities,
      DVTReaderStateManagerEventReaderReportConnectionErrored}},
    {DVTReaderCommunicatorStateIdleUtilities,
     {DVTReaderStateManagerEventManagerReportLockedUtilities,
      DVTReaderStateManagerEventReaderReportDisconnected}},
    {DVTReaderCommunicatorStateIdleUtilities,
     {DVTReaderStateManagerEventManagerReportLockedUtilities,
      DVTReaderStateManagerEventReaderReportConnectionErrored}},
    {DVTReaderCommunicatorStateConnectingUtilities,
     {DVTReaderStateManagerEventManagerReportIdleUtilities,
      DVTReaderStateManagerEventReaderReportConnecting}},
    {DVTReaderCommunicatorStateConnectedUtilities,
     {DVTReaderStateManagerEventManagerReportConnectingUtilities,
      DVTReaderStateManagerEventReaderReportConnected}},
    {DVTReaderCommunicatorStateConnectedUtilities,
     {DVTReaderStateManagerEventManagerReportLockedUtilities,
      DVTReaderStateManagerEventReaderReportConnected}},
    {DVTReaderCommunicatorStateLockedUtilities,
     {DVTReaderStateManagerEventManagerReportIdleUtilities,
      DVTReaderStateManagerEventUtilitiesRequestAutoConfig}},
    {DVTReaderCommunicatorStateLockedUtilities,
     {DVTReaderStateManagerEventManagerReportConnectedUtilities,
      DVTReaderStateManagerEventUtilitiesRequestReaderUpdate}},
    {DVTReaderCommunicatorStateIdleTransaction,
     {DVTReaderStateManagerEventManagerReportIdle, DVTReaderStateManagerEventTransactionRequestSetup}},
    {DVTReaderCommunicatorStateIdleTransaction,
     {DVTReaderStateManagerEventManagerReportIdleUtilities,
      DVTReaderStateManagerEventTransactionRequestSetup}},
    {DVTReaderCommunicatorStateIdleTransaction,
     {DVTReaderStateManagerEventManagerReportConnectingTransaction,
      DVTReaderStateManagerEventReaderReportDisconnected}},
    {DVTReaderCommunicatorStateIdleTransaction,
     {DVTReaderStateManagerEventManagerReportConnectingTransaction,
      DVTReaderStateManagerEventReaderReportConnectionErrored}},
    {DVTReaderCommunicatorStateIdleTransaction,
     {DVTReaderStateManagerEventManagerReportConnectedTransaction,
      DVTReaderStateManagerEventReaderReportDisconnected}},
    {DVTReaderCommunicatorStateIdleTransaction,
     {DVTReaderStateManagerEventManagerReportConnectedTransaction,
      DVTReaderStateManagerEventReaderReportConnectionErrored}},
    {DVTReaderCommunicatorStateConnectingTransaction,
     {DVTReaderStateManagerEventManagerReportConnectingUtilities,
      DVTReaderStateManagerEventTransactionRequestSetup}},
    {DVTReaderCommunicatorStateConnectingTransaction,
     {DVTReaderStateManagerEventManagerReportIdleTransaction,
      DVTReaderStateManagerEventReaderReportConnecting}},
    {DVTReaderCommunicatorStateConnectedTransaction,
     {DVTReaderStateManagerEventManagerReportConnectedUtilities,
      DVTReaderStateManagerEventTransactionRequestSetup}},
    {DVTReaderCommunicatorStateConnectedTransaction,
     {DVTReaderStateManagerEventManagerReportConnectingTransaction,
      DVTReaderStateManagerEventReaderReportConnected}},
};

// Being constexpr, the table is checked by the assertions below during the build, so a change to
// the rows that breaks them does not compile.
constexpr ReaderStateTable kTable{kEntries, kWays};

static_assert(kTable.wellFormed());
// Ties the table's state count to the number of ConnectedTransaction, so a state added to only one
// of the enum and the table is caught here.
static_assert(kTable.stateCount() == DVTReaderCommunicatorStateConnectedTransaction + 1);

std::string eventName(std::uint64_t event) {
    return std::string(
        textOrNull(DVTEnumToString::stringForReaderStateManagerEvent(static_cast<std::int64_t>(event))));
}

std::string stateName(std::uint64_t state) {
    return std::string(
        textOrNull(DVTEnumToString::stringForReaderCommunicatorState(static_cast<std::int64_t>(state))));
}

// The range test relies on the enum order: events numbered up to ReaderReportConnectionErrored are
// passed on, and the locked report is the one exception above them. A new event numbered higher
// stays unreported to the delegate unless it is added here.
bool isToldToDelegate(std::uint64_t event) {
    return event <= DVTReaderStateManagerEventReaderReportConnectionErrored ||
           event == DVTReaderStateManagerEventManagerReportLockedUtilities;
}

struct SharedStateManager {
    std::mutex mutex;
    std::shared_ptr<DVTReaderStateManager> instance;
};

// The slot is never deleted, so it outlives the other statics at exit.
SharedStateManager& sharedStateManagerSlot() {
    static auto* slot = new SharedStateManager;
    return *slot;
}

}  // namespace

std::string DVTReaderStateRequirement::description() const {
    return "DVTReaderStateRequirement: " + eventName(event_) + " (" +
           (fulfilled_ ? "Fullfilled" : "Unfulfilled") + ")";
}

// A repeated event becomes a separate requirement each time; reportEvent fulfils all the copies
// together.
DVTReaderStateRequirementList::DVTReaderStateRequirementList(const std::vector<std::uint64_t>& events) {
    requirements_.reserve(events.size());
    for (const std::uint64_t e : events) requirements_.emplace_back(e);
}

// The event numbers are copied into requirements, so the list does not refer to the span after
// construction.
DVTReaderStateRequirementList::DVTReaderStateRequirementList(
    std::span<const DVTReaderStateManagerEvent> events) {
    requirements_.reserve(events.size());
    for (const DVTReaderStateManagerEvent e : events) requirements_.emplace_back(e);
}

// Fulfilment is kept between calls and never undone here, so the events of a list may arrive in
// any order and with others in between. Progress is lost only when the machine discards the whole
// list on a transition.
DVTEventResult DVTReaderStateRequirementList::reportEvent(std::uint64_t event) {
    bool matched = false;
    // The loop does not stop at the first match, because a second requirement for the same event
    // would otherwise stay unfulfilled and block the list.
    for (auto& requirement : requirements_) {
        if (requirement.event() == event) {
            requirement.setIsFullfilled(true);
            matched = true;
        }
    }
    // This test must come before the fulfilment check. An empty list counts as fulfilled, and a
    // completed list stays so, yet neither may ask for a move on an event it does not contain.
    if (!matched) return DVTEventResultInvalid;
    return requirementsFulfilled() ? DVTEventResultStateChange : DVTEventResultValidNoChange;
}

bool DVTReaderStateRequirementList::requirementsFulfilled() const {
    for (const auto& requirement : requirements_) {
        if (!requirement.isFullfilled()) return false;
    }
    return true;
}

std::string DVTReaderStateRequirementList::description() const {
    std::string items = "(";
    for (std::size_t i = 0; i < requirements_.size(); ++i) {
        if (i) items += ", ";
        items += requirements_[i].description();
    }
    return "DVTReaderStateRequirementList - Requiring:\n" + items + ")";
}

// Takes all the ways into the state, including those that start from states other than the current
// one. Such a list can still match an event: in IdleUtilities, TransactionRequestCleanup matches
// the way from IdleTransaction to Idle and gives Valid No Change instead of Invalid.
DVTReaderStateRequirementManager::DVTReaderStateRequirementManager(std::uint64_t state) : state_(state) {
    for (const ReaderStateTable::Way& way : kTable.waysInto(state)) lists_.emplace_back(way.events.span());
}

// Relies on the result numbers rising from Invalid through Valid No Change to State Change. For
// example, in ConnectingUtilities the watcher of IdleUtilities has seven lists.
// ReaderReportDisconnected completes the one that starts from ConnectingUtilities, half fulfils
// the two that start from the connected and locked states, and misses the other four, so the
// answer is State Change.
DVTEventResult DVTReaderStateRequirementManager::reportEvent(std::uint64_t event) {
    DVTEventResult best = DVTEventResultInvalid;
    for (auto& list : lists_) {
        // Called for each list even after a State Change, since each list has to record the event
        // for itself.
        const DVTEventResult r = list.reportEvent(event);
        if (r > best) best = r;
    }
    return best;
}

std::string DVTReaderStateRequirementManager::description() const {
    return "DVTReaderStateRequirementManager: " + stateName(state_);
}

// The machine is built while the lock is held, so two first callers cannot make two machines.
// Nothing its constructor runs, logging included, may call shared(), because the mutex is not
// recursive.
std::shared_ptr<DVTReaderStateManager> DVTReaderStateManager::shared() {
    auto& slot = sharedStateManagerSlot();
    std::lock_guard lock(slot.mutex);
    if (!slot.instance) slot.instance = std::make_shared<DVTReaderStateManager>();
    return slot.instance;
}

// Holders of the old machine keep it alive with its state and delegate.
void DVTReaderStateManager::resetForTesting() {
    auto& slot = sharedStateManagerSlot();
    std::lock_guard lock(slot.mutex);
    slot.instance.reset();
}

DVTReaderStateManager::DVTReaderStateManager(std::weak_ptr<DVTReaderStateManagerDelegate> delegate) {
    // Idle is entered through a transition and not just set, because the entry report arms the
    // first moves. Without it, UtilitiesRequestOpenSession would only half fulfil the list that
    // leads to IdleUtilities.
    transitionToState(DVTReaderCommunicatorStateIdle);
    delegate_ = std::move(delegate);
}

// The update starts with the current state, which stays in it unless a watcher completes. With no
// watchers, as in Unknown, the result remains Unknown, whereas an event that existing watchers do
// not list gives Invalid.
DVTReaderEventUpdate DVTReaderStateManager::generateUpdateWithEvent(std::uint64_t event) {
    DVTReaderEventUpdate update{event, DVTEventResultUnknown, state_};
    for (auto& watcher : possibleNextStates_) {
        const DVTEventResult result = watcher.reportEvent(event);
        // A tie keeps the earlier answer, so only a better result changes the update.
        if (result <= update.result) continue;
        update.result = result;
        if (result == DVTEventResultStateChange) {
            update.state = watcher.state();
            // The first candidate to complete wins, which makes the candidate order in the table a
            // priority. Later watchers do not record the event; when reportEvent is the caller
            // this has no effect, as the transition that follows discards them.
            break;
        }
    }
    return update;
}

// Moves without checking that the target is a candidate of the current state; that rule is kept by
// reportEvent, which passes on only states found by a watcher.
void DVTReaderStateManager::transitionToState(std::uint64_t state) {
    state_ = state;
    // The old watchers have to go before the entry report below, or their half-fulfilled lists
    // would carry over into the new state.
    possibleNextStates_.clear();
    const ReaderStateTable::Entry* entry = kTable.entry(state);
    // A number outside the table is still stored as the state, but it has no watchers, so no event
    // can leave it; only another direct transition can.
    if (!entry) return;
    for (const DVTReaderCommunicatorState candidate : entry->candidates) {
        possibleNextStates_.emplace_back(candidate);
    }
    // This goes back through reportEvent but cannot cause a further move: the watchers are new,
    // each list needs two different events, and this is only the first. On entering
    // LockedUtilities it also calls the delegate, before any callback for the event that caused
    // the move.
    if (entry->reportEvent) reportEvent(*entry->reportEvent);
}

void DVTReaderStateManager::reportEvent(std::uint64_t event) {
    auto& logger = DVTLogger::sharedLogger();
    if (logger.isLogging())
        logger.printLog({"-[DVTReaderStateManager reportEvent:]", " - Event: ", eventName(event)});

    // The update is a copy, so it stays valid after the transition destroys the watchers that
    // produced it.
    const DVTReaderEventUpdate update = generateUpdateWithEvent(event);
    // Moving before the callback means the delegate already finds the new state in the manager.
    // For example, UtilitiesRequestOpenSession in Idle gives State Change with IdleUtilities, and
    // state() returns the same.
    if (update.result == DVTEventResultStateChange) transitionToState(update.state);
    if (!isToldToDelegate(event)) return;

    // The lock keeps the delegate alive during the call. A delegate that reports another event
    // from inside the callback has it evaluated completely, with its own callback, before this
    // call continues.
    const auto delegate = delegate_.lock();
    if (delegate && delegate->respondsTo(kDidFinishEvaluatingSelector)) {
        delegate->readerStateManagerDidFinishEvaluatingEventWithResultState(*this, update.event,
                                                                            update.result, update.state);
    } else if (logger.isLogging()) {
        logger.printLog({"-[DVTReaderStateManager reportEvent:]", " - ", kDidFinishEvaluatingSelector,
                         " Delegate method not implemented"});
    }
}

}  // namespace draviton
