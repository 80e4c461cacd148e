#pragma once

// Requirement lists of the transaction state machine: for every candidate next state, the sets of
// events that must all be reported while the machine stays in its current state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>

#include "draviton/core/dvt_transaction_state.h"
#include "libinfo/draviton_export.h"

namespace draviton {

// One set of events that must all be reported. Events are held as bits, so a list never allocates;
// only event numbers 0 to 63 fit (the machine uses 0 to 40).
class DRAVITON_EXPORT DVTTransactionStateRequirementList {
  public:
    static constexpr std::int64_t kMaxEvent = 63;

    DVTTransactionStateRequirementList() = default;
    // Every event enters unfulfilled; an event given twice is one entry. Throws
    // vplatform::ProgrammingError for an event outside 0 to kMaxEvent.
    explicit DVTTransactionStateRequirementList(std::span<const std::int64_t> events);
    explicit DVTTransactionStateRequirementList(std::span<const DVTTransactionEvent> events);
    DVTTransactionStateRequirementList(std::initializer_list<std::int64_t> events)
        : DVTTransactionStateRequirementList(std::span<const std::int64_t>(events.begin(), events.size())) {}
    static DVTTransactionStateRequirementList requirementsWithEvents(std::span<const std::int64_t> events) {
        return DVTTransactionStateRequirementList(events);
    }

    // Invalid for an event the list does not hold or already holds as fulfilled; otherwise records it
    // and answers State Change once every event is fulfilled, Valid No Change before.
    DVTEventResult reportEvent(std::int64_t event) {
        if (event < 0 || event > kMaxEvent) return DVTEventResultInvalid;
        const std::uint64_t bit = std::uint64_t{1} << event;
        if (!(required_ & bit) || (fulfilled_ & bit)) return DVTEventResultInvalid;
        fulfilled_ |= bit;
        return listFullfilled() ? DVTEventResultStateChange : DVTEventResultValidNoChange;
    }

    bool listFullfilled() const { return fulfilled_ == required_; }

    // Event number to fulfilled flag (0 awaited, 1 reported).
    std::map<std::int64_t, int> eventRequirements() const;
    void setEventRequirements(const std::map<std::int64_t, int>& requirements);

    std::string description() const;

  private:
    std::uint64_t required_ = 0;
    std::uint64_t fulfilled_ = 0;
};

// The watcher of one candidate next state: all the ways into it.
class DRAVITON_EXPORT DVTTransactionStateRequirementManager {
  public:
    // The most lists any state has is 9; the capacity leaves room for hand-built managers.
    static constexpr std::size_t kMaxLists = 12;

    DVTTransactionStateRequirementManager() = default;
    // A manager for `state` with that state's lists; a number outside 0 to 43 gets none.
    explicit DVTTransactionStateRequirementManager(std::int64_t state);
    static DVTTransactionStateRequirementManager managerWithState(std::int64_t state) {
        return DVTTransactionStateRequirementManager(state);
    }

    // Every list records the event; the answer is the largest of Invalid and the lists' answers.
    DVTEventResult reportEvent(std::int64_t event) {
        DVTEventResult best = DVTEventResultInvalid;
        for (std::size_t i = 0; i < count_; ++i) {
            const DVTEventResult r = lists_[i].reportEvent(event);
            if (r > best) best = r;
        }
        return best;
    }

    std::int64_t internalState() const { return internalState_; }
    void setInternalState(std::int64_t state) { internalState_ = state; }

    std::span<const DVTTransactionStateRequirementList> requirementsArray() const {
        return {lists_.data(), count_};
    }
    // Throws vplatform::ProgrammingError when more than kMaxLists lists are given.
    void setRequirementsArray(std::span<const DVTTransactionStateRequirementList> lists);

    std::string description() const;

  private:
    std::int64_t internalState_ = 0;
    std::size_t count_ = 0;
    std::array<DVTTransactionStateRequirementList, kMaxLists> lists_{};
};

}  // namespace draviton
