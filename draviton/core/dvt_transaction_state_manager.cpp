#include "draviton/core/dvt_transaction_state_manager.h"

#include <array>

#include "draviton/common/dvt_logger.h"

namespace draviton {

namespace {

constexpr std::int64_t kStateCount = 44;

// The most candidates any state has; reserved once so that state entries never allocate.
constexpr std::size_t kMaxCandidates = 7;

struct StateEntry {
    std::int8_t candidates[kMaxCandidates];  // in tie-break order; 0 (never a candidate) ends the list
    std::int64_t reportEvent;                // fed on entry
};

const StateEntry& entryFor(std::int64_t state) {
    static constexpr std::array<StateEntry, kStateCount> kEntries = {{
        /* 0 */ {{1}, 25},
        /* 1 */ {{2}, 26},
        /* 2 */ {{5, 3, 4, 6, 7, 8, 43}, 27},
        /* 3 */ {{9, 24, 23, 41}, 28},
        /* 4 */ {{9, 24, 23}, 29},
        /* 5 */ {{10, 28, 27, 42}, 30},
        /* 6 */ {{11, 32, 31}, 31},
        /* 7 */ {{12, 36, 35}, 32},
        /* 8 */ {{13, 40, 39}, 33},
        /* 9 */ {{16, 22, 23}, 34},
        /* 10 */ {{17, 26, 27}, 34},
        /* 11 */ {{14, 30, 31}, 34},
        /* 12 */ {{15, 34, 35}, 34},
        /* 13 */ {{20, 38, 39}, 34},
        /* 14 */ {{18, 31}, 35},
        /* 15 */ {{19, 35}, 35},
        /* 16 */ {{21}, 36},
        /* 17 */ {{25}, 36},
        /* 18 */ {{29}, 36},
        /* 19 */ {{33}, 36},
        /* 20 */ {{37}, 36},
        /* 21 */ {{}, 37},
        /* 22 */ {{}, 37},
        /* 23 */ {{}, 37},
        /* 24 */ {{}, 37},
        /* 25 */ {{}, 37},
        /* 26 */ {{}, 37},
        /* 27 */ {{}, 37},
        /* 28 */ {{}, 37},
        /* 29 */ {{}, 37},
        /* 30 */ {{}, 37},
        /* 31 */ {{}, 37},
        /* 32 */ {{}, 37},
        /* 33 */ {{}, 37},
        /* 34 */ {{}, 37},
        /* 35 */ {{}, 37},
        /* 36 */ {{}, 37},
        /* 37 */ {{}, 37},
        /* 38 */ {{}, 37},
        /* 39 */ {{}, 37},
        /* 40 */ {{}, 37},
        /* 41 */ {{3}, 38},
        /* 42 */ {{5}, 39},
        /* 43 */ {{}, 37},
    }};
    return kEntries[state];
}

}  // namespace

DVTTransactionStateManager::DVTTransactionStateManager(
    std::weak_ptr<DVTTransactionStateManagerDelegate> delegate)
    : DVTTransactionStateManager(std::move(delegate), DVTInternalTransactionStateUnknown) {}

DVTTransactionStateManager::DVTTransactionStateManager(
    std::weak_ptr<DVTTransactionStateManagerDelegate> delegate, std::int64_t currentState)
    : delegate_(std::move(delegate)) {
    possibleStates_.reserve(kMaxCandidates);
    transitionToState(currentState);
}

DVTTransactionEventUpdate DVTTransactionStateManager::eventUpdate(std::int64_t event) {
    std::int64_t best = DVTEventResultUnknown;
    for (auto& candidate : possibleStates_) {
        const std::int64_t result = candidate.reportEvent(event);
        if (result <= best) continue;
        if (result == DVTEventResultStateChange) {
            return {event, DVTEventResultStateChange, candidate.internalState()};
        }
        best = result;
    }
    return {event, best, state_};
}

void DVTTransactionStateManager::transitionToState(std::int64_t state) {
    state_ = state;
    if (state < 0 || state >= kStateCount) {
        // Unknown numbers keep the old candidates; event 0 is in no list, so this records nothing.
        eventUpdate(DVTTransactionEventUnknown);
        return;
    }
    const StateEntry& entry = entryFor(state);
    possibleStates_.clear();
    for (const std::int8_t candidate : entry.candidates) {
        if (candidate == 0) break;
        possibleStates_.emplace_back(candidate);
    }
    eventUpdate(entry.reportEvent);
}

void DVTTransactionStateManager::reportEvent(std::int64_t event) {
    const DVTTransactionEventUpdate update = eventUpdate(event);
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
