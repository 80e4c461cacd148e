#include "draviton/core/dvt_transaction_state_requirement.h"

#include <vector>

#include "draviton/common/dvt_enum_to_string.h"
#include "platform/core/error.h"
#include "platform/core/value.h"

namespace draviton {

namespace {

// One way into a target state: all of its events must be reported. The first event is the report
// event of the state the list leads away from; 0 marks an unused place.
struct Way {
    std::int8_t target;
    std::int8_t events[3];
};

constexpr Way kWays[] = {
    {1, {25, 1}},       {2, {26, 2}},       {3, {27, 3}},       {3, {38, 9}},       {4, {27, 4}},
    {5, {27, 5}},       {5, {39, 9}},       {6, {27, 6}},       {7, {27, 7}},       {8, {27, 8}},
    {9, {28, 10}},      {9, {29, 10}},      {10, {30, 10}},     {11, {31, 10}},     {12, {32, 10}},
    {13, {33, 10}},     {14, {34, 14, 17}}, {15, {34, 14, 17}}, {16, {34, 14}},     {17, {34, 14}},
    {18, {35, 18}},     {19, {35, 18}},     {20, {34, 14}},     {21, {36, 21}},     {21, {36, 22}},
    {22, {34, 15}},     {23, {28, 11}},     {23, {29, 11}},     {23, {34, 16}},     {23, {29, 12}},
    {24, {28, 13}},     {24, {29, 13}},     {25, {36, 21}},     {25, {36, 22}},     {26, {34, 15}},
    {27, {30, 11}},     {27, {34, 16}},     {28, {30, 13}},     {29, {36, 21}},     {29, {36, 22}},
    {30, {34, 15, 20}}, {30, {34, 15, 23}}, {31, {31, 11, 20}}, {31, {31, 24}},     {31, {34, 24}},
    {31, {31, 23}},     {31, {34, 23}},     {31, {34, 16, 20}}, {31, {35, 19, 20}}, {31, {31, 40}},
    {31, {34, 40}},     {32, {31, 13, 20}}, {33, {36, 21}},     {33, {36, 22}},     {34, {34, 15, 20}},
    {34, {34, 15, 23}}, {35, {32, 11, 20}}, {35, {32, 23}},     {35, {34, 23}},     {35, {34, 16, 20}},
    {35, {35, 19, 20}}, {36, {32, 13, 20}}, {37, {36, 21}},     {37, {36, 22}},     {38, {34, 15}},
    {39, {33, 11}},     {39, {34, 16}},     {40, {33, 13}},     {41, {28, 12}},     {42, {30, 12}},
    {43, {27, 20}},
};

constexpr std::int64_t kStateCount = 44;

// The lists of every state, built once; a new watcher copies its state's lists from here.
const std::array<std::vector<DVTTransactionStateRequirementList>, kStateCount>& listsByState() {
    static const auto table = [] {
        std::array<std::vector<DVTTransactionStateRequirementList>, kStateCount> out;
        for (const Way& way : kWays) {
            std::vector<std::int64_t> events;
            for (const std::int8_t e : way.events) {
                if (e != 0) events.push_back(e);
            }
            out[way.target].emplace_back(events);
        }
        return out;
    }();
    return table;
}

}  // namespace

DVTTransactionStateRequirementList::DVTTransactionStateRequirementList(std::span<const std::int64_t> events) {
    for (const std::int64_t e : events) {
        if (e < 0 || e > kMaxEvent) {
            throw vplatform::ProgrammingError("requirement list event out of range: " + std::to_string(e));
        }
        required_ |= std::uint64_t{1} << e;
    }
}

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
    if (state < 0 || state >= kStateCount) return;
    setRequirementsArray(listsByState()[state]);
}

void DVTTransactionStateRequirementManager::setRequirementsArray(
    std::span<const DVTTransactionStateRequirementList> lists) {
    if (lists.size() > kMaxLists) {
        throw vplatform::ProgrammingError("too many requirement lists: " + std::to_string(lists.size()));
    }
    count_ = 0;
    for (const auto& list : lists) lists_[count_++] = list;
}

std::string DVTTransactionStateRequirementManager::description() const {
    const auto name = DVTEnumToString::stringForInternalState(internalState_);
    return "DVTTransactionStateRequirementManager: " + (name ? std::string(*name) : std::string("(null)"));
}

}  // namespace draviton
