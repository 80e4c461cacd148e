#pragma once

// The tables behind a requirement-list state machine, written with enumerator names. For every state:
// its candidate next states in evaluation order and the event fed on entering it. For every candidate:
// the ways into it, each a set of events that must all be reported while the machine stays put.
// A table is a constant; `wellFormed` checks its rows, so a table that defines it with
// `static_assert(table.wellFormed())` does not build with a row out of place.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace draviton {

// Up to N values held in place, so that a table of them is a constant and a lookup never allocates.
template <typename T, std::size_t N>
class InlineList {
  public:
    constexpr InlineList() = default;
    // More than N values throw, which in a constant table is a build error.
    constexpr InlineList(std::initializer_list<T> values) {
        if (values.size() > N) throw std::length_error("InlineList: more values than places");
        for (const T& value : values) items_[size_++] = value;
    }

    constexpr const T* begin() const { return items_.data(); }
    constexpr const T* end() const { return items_.data() + size_; }
    constexpr std::size_t size() const { return size_; }
    constexpr bool empty() const { return size_ == 0; }
    constexpr std::span<const T> span() const { return {items_.data(), size_}; }

  private:
    std::array<T, N> items_{};
    std::size_t size_ = 0;
};

template <typename State, typename Event, std::size_t MaxCandidates, std::size_t MaxEvents>
class StateMachineTable {
  public:
    static constexpr std::size_t kMaxCandidates = MaxCandidates;
    static constexpr std::size_t kMaxEvents = MaxEvents;

    // What entering `state` does.
    struct Entry {
        State state;
        InlineList<State, MaxCandidates> candidates;  // in evaluation order: the earliest wins a tie
        std::optional<Event> reportEvent;             // fed to the new candidates on entry
    };

    // One way into `target`.
    struct Way {
        State target;
        InlineList<Event, MaxEvents> events;
    };

    // Row i of `entries` describes state i; `ways` are grouped by target in state order.
    constexpr StateMachineTable(std::span<const Entry> entries, std::span<const Way> ways)
        : entries_(entries), ways_(ways) {}

    constexpr std::size_t stateCount() const { return entries_.size(); }

    // The row of a state (a number or an enumerator), or null for one without a row.
    template <typename N>
    constexpr const Entry* entry(N state) const {
        const auto number = asInteger(state);
        if (!std::in_range<std::size_t>(number)) return nullptr;
        const auto index = static_cast<std::size_t>(number);
        return index < entries_.size() ? &entries_[index] : nullptr;
    }

    // The ways into a state, in table order; none for one without a row.
    template <typename N>
    constexpr std::span<const Way> waysInto(N target) const {
        if (!entry(target)) return {};
        // Iterator algorithms with comparators, not ranges with a projection: clang 14 with this
        // standard library cannot compile the latter, and the fuzz build uses clang.
        const auto wanted = static_cast<State>(target);
        const auto first = std::lower_bound(ways_.begin(), ways_.end(), wanted,
                                            [](const Way& way, State s) { return way.target < s; });
        const auto last = std::upper_bound(first, ways_.end(), wanted,
                                           [](State s, const Way& way) { return s < way.target; });
        return {first, last};
    }

    // Every row in its place, every candidate and target a state of the table, no candidate twice in
    // a row, ways grouped by target in state order, and no way without an event.
    constexpr bool wellFormed() const {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Entry& row = entries_[i];
            if (!std::cmp_equal(asInteger(row.state), i)) return false;
            for (std::size_t c = 0; c < row.candidates.size(); ++c) {
                const State candidate = row.candidates.span()[c];
                if (!entry(candidate)) return false;
                for (std::size_t d = 0; d < c; ++d) {
                    if (row.candidates.span()[d] == candidate) return false;
                }
            }
        }
        for (std::size_t i = 0; i < ways_.size(); ++i) {
            if (!entry(ways_[i].target) || ways_[i].events.empty()) return false;
            if (i > 0 && ways_[i].target < ways_[i - 1].target) return false;
        }
        return true;
    }

    // The most ways any state has.
    constexpr std::size_t maxWaysIntoOneState() const {
        std::size_t most = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) most = std::max(most, waysInto(i).size());
        return most;
    }

  private:
    template <typename N>
    requires std::integral<N> || std::is_enum_v<N>
    static constexpr auto asInteger(N value) {
        if constexpr (std::is_enum_v<N>) {
            return static_cast<std::underlying_type_t<N>>(value);
        } else {
            return value;
        }
    }

    std::span<const Entry> entries_;
    std::span<const Way> ways_;
};

}  // namespace draviton
