#pragma once

// The transaction state machine. On entering a state it lists the candidate next states, each with
// its requirement lists, and feeds itself the state's "Manager Report" event; a reported event moves
// the machine when it completes a list, the earliest candidate winning ties.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "draviton/core/dvt_transaction_state.h"
#include "draviton/core/dvt_transaction_state_requirement.h"
#include "libinfo/draviton_export.h"

namespace draviton {

class DVTTransactionStateManager;

class DRAVITON_EXPORT DVTTransactionStateManagerDelegate {
  public:
    virtual ~DVTTransactionStateManagerDelegate() = default;

    // Optional; the manager writes a log line instead when respondsTo says it is not implemented.
    virtual void transactionStateManagerDidFinishReportingEventEventResultState(
        DVTTransactionStateManager& manager, std::int64_t event, std::int64_t eventResult,
        std::int64_t state) {}
    virtual bool respondsTo(std::string_view selector) const { return false; }
};

class DRAVITON_EXPORT DVTTransactionStateManager {
  public:
    static constexpr std::string_view kDidFinishReportingSelector =
        "transactionStateManager:didFinishReportingEvent:eventResult:state:";

    // Enters state 0 (or `currentState`) without telling the delegate.
    explicit DVTTransactionStateManager(std::weak_ptr<DVTTransactionStateManagerDelegate> delegate = {});
    DVTTransactionStateManager(std::weak_ptr<DVTTransactionStateManagerDelegate> delegate,
                               std::int64_t currentState);
    static std::unique_ptr<DVTTransactionStateManager> stateManagerWithDelegate(
        std::weak_ptr<DVTTransactionStateManagerDelegate> delegate) {
        return std::make_unique<DVTTransactionStateManager>(std::move(delegate));
    }
    static std::unique_ptr<DVTTransactionStateManager> stateManagerWithDelegateCurrentState(
        std::weak_ptr<DVTTransactionStateManagerDelegate> delegate, std::int64_t currentState) {
        return std::make_unique<DVTTransactionStateManager>(std::move(delegate), currentState);
    }

    DVTTransactionStateManager(const DVTTransactionStateManager&) = delete;
    DVTTransactionStateManager& operator=(const DVTTransactionStateManager&) = delete;

    // Evaluates the event, moves on a State Change, then tells the delegate (which may report further
    // events from inside its callback).
    void reportEvent(std::int64_t event);

    // Evaluates and records the event in the current candidates without moving or telling anyone.
    DVTTransactionEventUpdate eventUpdate(std::int64_t event);

    // Enters a state unconditionally. A number outside 0 to 43 is stored but keeps the old candidates.
    void transitionToState(std::int64_t state);

    std::int64_t state() const { return state_; }
    // Only overwrites the number: candidates stay and no report event is fed.
    void setState(std::int64_t state) { state_ = state; }

    std::weak_ptr<DVTTransactionStateManagerDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<DVTTransactionStateManagerDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

    const std::vector<DVTTransactionStateRequirementManager>& possibleStates() const {
        return possibleStates_;
    }
    void setPossibleStates(std::vector<DVTTransactionStateRequirementManager> states) {
        possibleStates_ = std::move(states);
    }

  private:
    std::int64_t state_ = DVTInternalTransactionStateUnknown;
    std::weak_ptr<DVTTransactionStateManagerDelegate> delegate_;
    std::vector<DVTTransactionStateRequirementManager> possibleStates_;
};

}  // namespace draviton
