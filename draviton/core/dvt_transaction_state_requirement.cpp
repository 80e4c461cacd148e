/*
 * Keeps the requirement lists as pairs of 64-bit masks, one bit per event number: one mask for the
 * events required, one for those already reported. Constructors and setters turn event numbers
 * into bits after a range check, and the map form is rebuilt from the bits on request. A manager
 * gathers the lists that lead into one state, taken from the state table or set by hand.
 */
#include "draviton/core/dvt_transaction_state_requirement.h"

#include "draviton/common/dvt_enum_to_string.h"
#include "draviton/core/transaction_state_table.h"
#include "platform/core/error.h"
#include "platform/core/value.h"

namespace draviton {

namespace {

template <typename Event>
std::uint64_t eventBits(std::span<const Event> events) {
    std::uint64_t bits = 0;
    for (const Event e : events) {
        // The check must precede the shift, since shifting a 64-bit value by a negative count or
        // by 64 and more is undefined. Events 1 and 3 give binary 1010, and a repeated event sets
        // the same bit again.
        if (e < 0 || e > DVTTransactionStateRequirementList::kMaxEvent) {
            throw vplatform::ProgrammingError("requirement list event out of range: " + std::to_string(e));
        }
        bits |= std::uint64_t{1} << e;
    }
    return bits;
}

}  // namespace

DVTTransactionStateRequirementList::DVTTransactionStateRequirementList(std::span<const std::int64_t> events)
    : required_(eventBits(events)) {}

DVTTransactionStateRequirementList::DVTTransactionStateRequirementList(
    std::span<const DVTTransactionEvent> events)
    : required_(eventBits(events)) {}

// With events 1 and 3 required and 1 reported, the result is {1: 1, 3: 0}.
std::map<std::int64_t, int> DVTTransactionStateRequirementList::eventRequirements() const {
    std::map<std::int64_t, int> out;
    for (std::int64_t e = 0; e <= kMaxEvent; ++e) {
        const std::uint64_t bit = std::uint64_t{1} << e;
        if (required_ & bit) out[e] = (fulfilled_ & bit) ? 1 : 0;
    }
    return out;
}

void DVTTransactionStateRequirementList::setEventRequirements(
    const std::map<std::int64_t, int>& requirements) {
    // Both masks are built in locals, so an event out of range throws with the list unchanged. Any
    // nonzero flag counts as fulfilled and reads back as 1.
    std::uint64_t required = 0;
    std::uint64_t fulfilled = 0;
    for (const auto& [e, flag] : requirements) {
        if (e < 0 || e > kMaxEvent) {
            throw vplatform::ProgrammingError("requirement list event out of range: " + std::to_string(e));
        }
        required |= std::uint64_t{1} << e;
        if (flag != 0) fulfilled |= std::uint64_t{1} << e;
    }
    required_ = required;
    fulfilled_ = fulfilled;
}

std::string DVTTransactionStateRequirementList::description() const {
    vplatform::Value map = vplatform::Value::object();
    for (const auto& [e, flag] : eventRequirements()) map[std::to_string(e)] = flag;
    return "DVTTransactionStateRequirementList - Requiring:\n" + vplatform::describe(map);
}

DVTTransactionStateRequirementManager::DVTTransactionStateRequirementManager(std::int64_t state)
    : internalState_(state) {
    for (const TransactionStateTable::Way& way : transactionStateTable().waysInto(state)) {
        lists_[count_++] = DVTTransactionStateRequirementList(way.events.span());
    }
}

void DVTTransactionStateRequirementManager::setRequirementsArray(
    std::span<const DVTTransactionStateRequirementList> lists) {
    // Checked before anything is written, so a throw keeps the previous lists.
    if (lists.size() > kMaxLists) {
        throw vplatform::ProgrammingError("too many requirement lists: " + std::to_string(lists.size()));
    }
    // Slots beyond the new count may still hold old lists; readers stop at count_.
    count_ = 0;
    for (const auto& list : lists) lists_[count_++] = list;
}

std::string DVTTransactionStateRequirementManager::description() const {
    const auto name = DVTEnumToString::stringForInternalState(internalState_);
    return "DVTTransactionStateRequirementManager: " + (name ? std::string(*name) : std::string("(null)"));
}

}  // namespace draviton
