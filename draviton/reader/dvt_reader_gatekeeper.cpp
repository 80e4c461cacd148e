/*
 * Answers permission questions from one stored state number, and turns session outcomes into
 * results and errors. The session checks compare that number with ranges of the state enum, so
 * they depend on the order in which the states are numbered. Each answer holds only for the moment
 * at which the state was read.
 */
#include "draviton/reader/dvt_reader_gatekeeper.h"

#include <mutex>

#include "draviton/common/dvt_error.h"
#include "draviton/common/dvt_event_result.h"

namespace draviton {

namespace {

struct Shared {
    std::mutex mutex;
    std::shared_ptr<DVTReaderGatekeeper> instance;
};

// Allocated once and never deleted, so the slot and its mutex stay usable while other statics are
// destroyed at exit.
Shared& sharedSlot() {
    static auto* slot = new Shared;
    return *slot;
}

bool inRange(std::uint64_t state, std::uint64_t low, std::uint64_t high) {
    return state >= low && state <= high;
}

}  // namespace

// A new instance starts in Unknown, where eventIsAllowedInCurrentContext refuses every request
// until a state is passed in.
std::shared_ptr<DVTReaderGatekeeper> DVTReaderGatekeeper::shared() {
    auto& slot = sharedSlot();
    std::lock_guard lock(slot.mutex);
    if (!slot.instance) slot.instance = std::make_shared<DVTReaderGatekeeper>();
    return slot.instance;
}

// Holders of the old instance keep it, with its last state; only later calls to shared() see the
// new one.
void DVTReaderGatekeeper::resetForTesting() {
    auto& slot = sharedSlot();
    std::lock_guard lock(slot.mutex);
    slot.instance.reset();
}

bool DVTReaderGatekeeper::stateManagerTransactionSessionIsOpen() const {
    return inRange(state(), DVTReaderCommunicatorStateIdleTransaction,
                   DVTReaderCommunicatorStateConnectedTransaction);
}

bool DVTReaderGatekeeper::stateManagerUtilitiesSessionIsOpen() const {
    return inRange(state(), DVTReaderCommunicatorStateIdleUtilities,
                   DVTReaderCommunicatorStateConnectedUtilities);
}

// The state machine's table has no way out of LockedUtilities that lists a transaction setup
// request. Unknown answers true here as well.
bool DVTReaderGatekeeper::canOpenTransactionSession() const {
    return state() != DVTReaderCommunicatorStateLockedUtilities;
}

bool DVTReaderGatekeeper::stateManagerIsConnected() const {
    // Read once, so both comparisons see the same value even if another thread stores a new state
    // between them.
    const std::uint64_t s = state();
    return s == DVTReaderCommunicatorStateConnectedUtilities ||
           s == DVTReaderCommunicatorStateConnectedTransaction;
}

// In ConnectingTransaction, for example, request 0 is allowed and request 3 is refused. Numbers
// without a case are refused in every state.
bool DVTReaderGatekeeper::eventIsAllowedInCurrentContext(std::uint64_t request) const {
    switch (request) {
        case 0:
        case 1:
        case 2:
        case 8:
            return stateManagerTransactionSessionIsOpen();
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
            return state() == DVTReaderCommunicatorStateConnectedTransaction;
        case DVTReaderRequestUtilitiesSelectReader:
        case DVTReaderRequestUtilitiesScan:
            return stateManagerUtilitiesSessionIsOpen();
        case 11:
            return stateManagerIsConnected();
        default:
            return false;
    }
}

DVTSessionRequestResult sessionRequestResult(bool openBefore, bool openAfter) {
    if (openBefore) return openAfter ? DVTSessionRequestResultStillOpen : DVTSessionRequestResultClosed;
    return openAfter ? DVTSessionRequestResultOpened : DVTSessionRequestResultStillClosed;
}

std::optional<vplatform::Error> errorForSessionRequestWithResultState(std::int64_t result,
                                                                      std::uint64_t state) {
    // For example, a utilities open request in IdleTransaction matches no watched list, so the
    // machine answers Invalid and the transaction message below applies.
    if (result != DVTEventResultInvalid) return std::nullopt;
    if (inRange(state, DVTReaderCommunicatorStateIdleUtilities,
                DVTReaderCommunicatorStateConnectedUtilities)) {
        return dvtError(kErrorCodeReaderSessionRefused, "Utilities session is open");
    }
    if (state == DVTReaderCommunicatorStateLockedUtilities) {
        return dvtError(kErrorCodeReaderSessionRefused, "Locked by utilities");
    }
    if (inRange(state, DVTReaderCommunicatorStateIdleTransaction,
                DVTReaderCommunicatorStateConnectedTransaction)) {
        return dvtError(kErrorCodeReaderSessionRefused, "Transaction is in progress");
    }
    return std::nullopt;
}

}  // namespace draviton
