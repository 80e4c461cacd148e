#include "draviton/reader/dvt_reader_state_manager.h"

#include <mutex>

#include "draviton/common/dvt_enum_to_string.h"
#include "draviton/common/dvt_logger.h"

namespace draviton {

namespace {

constexpr std::uint64_t kStateCount = 9;

// The ways into each candidate state, the same wherever the machine comes from. The first event of
// every list is the report event of a state from which the candidate can be reached.
const std::vector<std::vector<std::uint64_t>>& listsForState(std::uint64_t state) {
    static const std::vector<std::vector<std::uint64_t>> kLists[kStateCount] = {
        /* Unknown */ {},
        /* Idle */ {{11, 5}, {15, 1}},
        /* IdleUtilities */ {{10, 4}, {12, 6}, {12, 9}, {13, 6}, {13, 9}, {14, 6}, {14, 9}},
        /* ConnectingUtilities */ {{11, 8}},
        /* ConnectedUtilities */ {{12, 7}, {14, 7}},
        /* LockedUtilities */ {{11, 2}, {13, 3}},
        /* IdleTransaction */ {{10, 0}, {11, 0}, {16, 6}, {16, 9}, {17, 6}, {17, 9}},
        /* ConnectingTransaction */ {{12, 0}, {15, 8}},
        /* ConnectedTransaction */ {{13, 0}, {16, 7}},
    };
    static const std::vector<std::vector<std::uint64_t>> kNone;
    return state < kStateCount ? kLists[state] : kNone;
}

struct StateEntry {
    std::vector<std::uint64_t> candidates;  // in evaluation order
    std::uint64_t reportEvent;              // reported on entry
};

const StateEntry& entryFor(std::uint64_t state) {
    static const StateEntry kEntries[kStateCount] = {
        /* Unknown */ {{}, 0},
        /* Idle */ {{2, 6}, 10},
        /* IdleUtilities */ {{1, 3, 5, 6}, 11},
        /* ConnectingUtilities */ {{2, 4, 7}, 12},
        /* ConnectedUtilities */ {{2, 5, 8}, 13},
        /* LockedUtilities */ {{2, 4}, 14},
        /* IdleTransaction */ {{1, 7}, 15},
        /* ConnectingTransaction */ {{6, 8}, 16},
        /* ConnectedTransaction */ {{6}, 17},
    };
    return kEntries[state];
}

std::string eventName(std::uint64_t event) {
    return std::string(
        textOrNull(DVTEnumToString::stringForReaderStateManagerEvent(static_cast<std::int64_t>(event))));
}

std::string stateName(std::uint64_t state) {
    return std::string(
        textOrNull(DVTEnumToString::stringForReaderCommunicatorState(static_cast<std::int64_t>(state))));
}

bool isToldToDelegate(std::uint64_t event) {
    return event <= DVTReaderStateManagerEventReaderReportConnectionErrored ||
           event == DVTReaderStateManagerEventManagerReportLockedUtilities;
}

struct Shared {
    std::mutex mutex;
    std::shared_ptr<DVTReaderStateManager> instance;
};

Shared& sharedSlot() {
    static Shared slot;
    return slot;
}

}  // namespace

std::string DVTReaderStateRequirement::description() const {
    return "DVTReaderStateRequirement: " + eventName(event_) + " (" +
           (fulfilled_ ? "Fullfilled" : "Unfulfilled") + ")";
}

DVTReaderStateRequirementList::DVTReaderStateRequirementList(const std::vector<std::uint64_t>& events) {
    requirements_.reserve(events.size());
    for (const std::uint64_t e : events) requirements_.emplace_back(e);
}

DVTEventResult DVTReaderStateRequirementList::reportEvent(std::uint64_t event) {
    bool matched = false;
    for (auto& requirement : requirements_) {
        if (requirement.event() == event) {
            requirement.setIsFullfilled(true);
            matched = true;
        }
    }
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

DVTReaderStateRequirementManager::DVTReaderStateRequirementManager(std::uint64_t state) : state_(state) {
    for (const auto& events : listsForState(state)) lists_.emplace_back(events);
}

DVTEventResult DVTReaderStateRequirementManager::reportEvent(std::uint64_t event) {
    DVTEventResult best = DVTEventResultInvalid;
    for (auto& list : lists_) {
        const DVTEventResult r = list.reportEvent(event);
        if (r > best) best = r;
    }
    return best;
}

std::string DVTReaderStateRequirementManager::description() const {
    return "DVTReaderStateRequirementManager: " + stateName(state_);
}

std::shared_ptr<DVTReaderStateManager> DVTReaderStateManager::shared() {
    auto& slot = sharedSlot();
    std::lock_guard lock(slot.mutex);
    if (!slot.instance) slot.instance = std::make_shared<DVTReaderStateManager>();
    return slot.instance;
}

void DVTReaderStateManager::resetForTesting() {
    auto& slot = sharedSlot();
    std::lock_guard lock(slot.mutex);
    slot.instance.reset();
}

DVTReaderStateManager::DVTReaderStateManager(std::weak_ptr<DVTReaderStateManagerDelegate> delegate) {
    transitionToState(DVTReaderCommunicatorStateIdle);
    delegate_ = std::move(delegate);
}

DVTReaderEventUpdate DVTReaderStateManager::generateUpdateWithEvent(std::uint64_t event) {
    DVTReaderEventUpdate update{event, DVTEventResultUnknown, state_};
    for (auto& watcher : possibleNextStates_) {
        const DVTEventResult result = watcher.reportEvent(event);
        if (result <= update.result) continue;
        update.result = result;
        if (result == DVTEventResultStateChange) {
            update.state = watcher.state();
            break;
        }
    }
    return update;
}

void DVTReaderStateManager::transitionToState(std::uint64_t state) {
    state_ = state;
    possibleNextStates_.clear();
    if (state == DVTReaderCommunicatorStateUnknown || state >= kStateCount) return;
    const StateEntry& entry = entryFor(state);
    for (const std::uint64_t candidate : entry.candidates) possibleNextStates_.emplace_back(candidate);
    reportEvent(entry.reportEvent);
}

void DVTReaderStateManager::reportEvent(std::uint64_t event) {
    auto& logger = DVTLogger::sharedLogger();
    if (logger.isLogging())
        logger.printLog({"-[DVTReaderStateManager reportEvent:]", " - Event: ", eventName(event)});

    const DVTReaderEventUpdate update = generateUpdateWithEvent(event);
    if (update.result == DVTEventResultStateChange) transitionToState(update.state);
    if (!isToldToDelegate(event)) return;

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
