/*
 * Moves a transaction from state to state as events are reported. Entering a known state replaces
 * the candidates with new watchers, so progress made in the previous state is dropped. An event is
 * offered to the watchers in order, and the first to answer State Change names the next state.
 * reportEvent runs the full cycle of evaluating, moving and telling the delegate.
 */
#include "draviton/core/dvt_transaction_state_manager.h"

#include "draviton/common/dvt_logger.h"
#include "draviton/core/transaction_state_table.h"

namespace draviton {

DVTTransactionStateManager::DVTTransactionStateManager(
    std::weak_ptr<DVTTransactionStateManagerDelegate> delegate)
    : DVTTransactionStateManager(std::move(delegate), DVTInternalTransactionStateUnknown) {}

DVTTransactionStateManager::DVTTransactionStateManager(
    std::weak_ptr<DVTTransactionStateManagerDelegate> delegate, std::int64_t currentState)
    : delegate_(std::move(delegate)) {
    // Reserved once, so that entering a state never allocates.
    possibleStates_.reserve(TransactionStateTable::kMaxCandidates);
    transitionToState(currentState);
}

DVTTransactionEventUpdate DVTTransactionStateManager::eventUpdate(std::int64_t event) {
    std::int64_t best = DVTEventResultUnknown;
    for (auto& candidate : possibleStates_) {
        const std::int64_t result = candidate.reportEvent(event);
        if (result <= best) continue;
        // Returning here leaves the later candidates without a record of the event; entering a
        // known state rebuilds them all anyway.
        if (result == DVTEventResultStateChange) {
            return {event, DVTEventResultStateChange, candidate.internalState()};
        }
        best = result;
    }
    return {event, best, state_};
}

void DVTTransactionStateManager::transitionToState(std::int64_t state) {
    state_ = state;
    const TransactionStateTable::Entry* entry = transactionStateTable().entry(state);
    if (!entry) {
        // Unknown numbers keep the old candidates; event 0 is in no list, so this records nothing.
        eventUpdate(DVTTransactionEventUnknown);
        return;
    }
    possibleStates_.clear();
    for (const DVTInternalTransactionState candidate : entry->candidates)
        possibleStates_.emplace_back(candidate);
    // The answer is dropped: this event can fulfil requirements of the new candidates but does not
    // move the machine again.
    if (entry->reportEvent) eventUpdate(*entry->reportEvent);
}

void DVTTransactionStateManager::reportEvent(std::int64_t event) {
    const DVTTransactionEventUpdate update = eventUpdate(event);
    // The move comes before the callback, so a delegate that reports another event inside it meets
    // the new candidates. update is a local copy, which nested reports leave unchanged.
    if (update.result == DVTEventResultStateChange) transitionToState(update.state);

    const auto delegate = delegate_.lock();
    if (delegate && delegate->respondsTo(kDidFinishReportingSelector)) {
        delegate->transactionStateManagerDidFinishReportingEventEventResultState(*this, event, update.result,
                                                                                 update.state);
        return;
    }
    auto& logger = DVTLogger::sharedLogger();
    if (logger.isLogging()) {
        logger.printLog({"-[DVTTransactionStateManager reportEvent:]", " - ",
                         std::string(kDidFinishReportingSelector), " NOT Implemented"});
    }
}

}  // namespace draviton
