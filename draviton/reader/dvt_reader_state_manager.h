#pragma once

// The reader-session state machine: decides whether a transaction or a utilities session holds the
// card reader and whether the reader is idle, connecting or connected within it. Every candidate next
// state is watched by lists of events; the first list completed since the current state was entered
// moves the machine.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "draviton/common/dvt_event_result.h"
#include "draviton/common/dvt_reader_enums.h"
#include "libinfo/draviton_export.h"

namespace draviton {

class DRAVITON_EXPORT DVTReaderStateRequirement {
  public:
    explicit DVTReaderStateRequirement(std::uint64_t event) : event_(event) {}
    std::uint64_t event() const { return event_; }
    bool isFullfilled() const { return fulfilled_; }
    void setIsFullfilled(bool fulfilled) { fulfilled_ = fulfilled; }
    std::string description() const;

  private:
    std::uint64_t event_;
    bool fulfilled_ = false;
};

class DRAVITON_EXPORT DVTReaderStateRequirementList {
  public:
    explicit DVTReaderStateRequirementList(const std::vector<std::uint64_t>& events);
    explicit DVTReaderStateRequirementList(std::span<const DVTReaderStateManagerEvent> events);
    static DVTReaderStateRequirementList requirementsWithEvents(const std::vector<std::uint64_t>& events) {
        return DVTReaderStateRequirementList(events);
    }

    // Fulfils every requirement for the event: Invalid when none matched, else State Change once all
    // are fulfilled and Valid No Change before.
    DVTEventResult reportEvent(std::uint64_t event);
    bool requirementsFulfilled() const;

    const std::vector<DVTReaderStateRequirement>& eventRequirements() const { return requirements_; }
    std::string description() const;

  private:
    std::vector<DVTReaderStateRequirement> requirements_;
};

class DRAVITON_EXPORT DVTReaderStateRequirementManager {
  public:
    // The watcher of a candidate state with that state's lists; other numbers get none.
    explicit DVTReaderStateRequirementManager(std::uint64_t state);
    static DVTReaderStateRequirementManager managerWithState(std::uint64_t state) {
        return DVTReaderStateRequirementManager(state);
    }

    // Every list sees the event; the best answer, at least Invalid.
    DVTEventResult reportEvent(std::uint64_t event);

    std::uint64_t state() const { return state_; }
    const std::vector<DVTReaderStateRequirementList>& requirementsArray() const { return lists_; }
    std::string description() const;

  private:
    std::uint64_t state_;
    std::vector<DVTReaderStateRequirementList> lists_;
};

struct DVTReaderEventUpdate {
    std::uint64_t event = 0;
    std::int64_t result = DVTEventResultUnknown;
    std::uint64_t state = DVTReaderCommunicatorStateUnknown;

    bool operator==(const DVTReaderEventUpdate&) const = default;
};

class DVTReaderStateManager;

class DRAVITON_EXPORT DVTReaderStateManagerDelegate {
  public:
    virtual ~DVTReaderStateManagerDelegate() = default;
    // Told for events 0 to 9 and 14, when respondsTo says it is implemented.
    virtual void readerStateManagerDidFinishEvaluatingEventWithResultState(DVTReaderStateManager& manager,
                                                                           std::uint64_t event,
                                                                           std::int64_t result,
                                                                           std::uint64_t state) {}
    virtual bool respondsTo(std::string_view selector) const { return false; }
};

class DRAVITON_EXPORT DVTReaderStateManager {
  public:
    static constexpr std::string_view kDidFinishEvaluatingSelector =
        "readerStateManager:didFinishEvaluatingEvent:withResult:state:";

    // The process-wide machine, made on first use without a delegate.
    static std::shared_ptr<DVTReaderStateManager> shared();
    // Drops the shared machine; the next shared() makes a fresh one in Idle.
    static void resetForTesting();

    // Enters Idle with its entry report first, then stores the delegate, which so misses the start.
    explicit DVTReaderStateManager(std::weak_ptr<DVTReaderStateManagerDelegate> delegate = {});
    static std::shared_ptr<DVTReaderStateManager> stateManagerWithDelegate(
        std::weak_ptr<DVTReaderStateManagerDelegate> delegate) {
        return std::make_shared<DVTReaderStateManager>(std::move(delegate));
    }

    DVTReaderStateManager(const DVTReaderStateManager&) = delete;
    DVTReaderStateManager& operator=(const DVTReaderStateManager&) = delete;

    // Evaluates the event, moves when a list completes, then tells the delegate (events 0 to 9 and
    // 14 only). Runs to completion, callback included, before it returns.
    void reportEvent(std::uint64_t event);
    // Evaluates the event in the current watchers, which record it; moves nothing.
    DVTReaderEventUpdate generateUpdateWithEvent(std::uint64_t event);
    void transitionToState(std::uint64_t state);

    std::uint64_t state() const { return state_; }
    std::weak_ptr<DVTReaderStateManagerDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<DVTReaderStateManagerDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    const std::vector<DVTReaderStateRequirementManager>& possibleNextStates() const {
        return possibleNextStates_;
    }

  private:
    std::uint64_t state_ = DVTReaderCommunicatorStateUnknown;
    std::weak_ptr<DVTReaderStateManagerDelegate> delegate_;
    std::vector<DVTReaderStateRequirementManager> possibleNextStates_;
};

}  // namespace draviton
