#pragma once

// A PIN-pad driver's state machine as one constant table written with the states' names: for every
// state the name it is logged under, the kind of step it is (what a lost link or a terminate means
// there) and the work done on entering it, which names the states it moves on to. Row i describes
// state i, so a state's number (what logs and events show) finds its row at once; `wellFormed` checks
// that, and a table that defines it with `static_assert(table.wellFormed())` does not build with a row
// out of place or without its work.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vendamo {

template <typename State, typename Step, typename Driver>
class PinPadStateTable {
  public:
    using Enter = void (Driver::*)(State previous);

    struct Row {
        State state;
        std::string_view name;  // empty: entering the state logs nothing of its own
        Step step;
        Enter enter;
    };

    constexpr explicit PinPadStateTable(std::span<const Row> rows) : rows_(rows) {}

    constexpr std::size_t size() const { return rows_.size(); }

    // The row of a state number, or null for a number without one.
    constexpr const Row* row(std::int64_t state) const {
        if (state < 0 || static_cast<std::size_t>(state) >= rows_.size()) return nullptr;
        return &rows_[static_cast<std::size_t>(state)];
    }

    constexpr bool wellFormed() const {
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (!std::cmp_equal(static_cast<std::underlying_type_t<State>>(rows_[i].state), i)) return false;
            if (rows_[i].enter == nullptr) return false;
        }
        return true;
    }

  private:
    std::span<const Row> rows_;
};

}  // namespace vendamo
