#pragma once

// A PIN-pad driver's state machine as one constant table written with the states' names: for every
// state the name it is logged under, the kind of step it is (what a lost link or a terminate means
// there), the work done on entering it and the states it may go to from there (by its own work, or by
// the answers and events the pad sends while the machine is in it). Beside the rows: the moves open to
// every state of one kind of step (a terminate in any step of a transaction), the states any state
// may go to (the start-up a link that comes back begins), the state the machine starts in and the
// states where it comes to rest until the host, a timer or the link moves it on.
//
// Row i describes state i, so a state's number (what logs and events show) finds its row at once.
// `wellFormed` checks the rows, so a table defined with `static_assert(table.wellFormed())` does not
// build with a row out of place, with no work or two kinds of it, or naming a state that has no row.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vendamo {

// Up to N states held in place, so that a row is a constant; joining two lists keeps each state once.
template <typename State, std::size_t N>
class PinPadStateList {
  public:
    constexpr PinPadStateList() = default;
    // More than N states throw, which in a constant table is a build error.
    constexpr PinPadStateList(std::initializer_list<State> states) {
        for (const State s : states) add(s);
    }

    constexpr PinPadStateList operator+(const PinPadStateList& other) const {
        PinPadStateList joined = *this;
        for (const State s : other) joined.add(s);
        return joined;
    }

    constexpr const State* begin() const { return items_.data(); }
    constexpr const State* end() const { return items_.data() + size_; }
    constexpr std::size_t size() const { return size_; }
    constexpr bool empty() const { return size_ == 0; }
    constexpr bool contains(State s) const {
        for (const State held : *this)
            if (held == s) return true;
        return false;
    }

  private:
    constexpr void add(State s) {
        if (contains(s)) return;
        if (size_ == N) throw std::length_error("PinPadStateList: more states than places");
        items_[size_++] = s;
    }

    std::array<State, N> items_{};
    std::size_t size_ = 0;
};

// The `Enter` type of a machine whose states do no work of their own on entry: whatever moves it on
// (the driver's threads, the host) acts on the state it finds there. Its rows name neither work nor an
// action.
struct PinPadNoEntryWork {
    constexpr bool operator==(std::nullptr_t) const { return true; }
};

// `Enter` is the work a row names: by default a member function of the driver; a driver whose steps
// live in more than one object gives a type that holds either and compares with null.
template <typename State, typename Step, typename Driver, std::size_t MaxTargets = 32,
          typename EnterType = void (Driver::*)(State previous)>
class PinPadStateTable {
  public:
    using Enter = EnterType;
    using Targets = PinPadStateList<State, MaxTargets>;

    struct Row {
        State state;
        std::string_view name;  // empty: entering the state logs nothing of its own
        Step step;
        Enter enter;   // the work done on entering the state, or null when it is only `action`
        Targets next;  // where its work, and the answers and events taken in it, may lead
        // For a state whose whole work is one action of the write thread (a gateway step, an operator
        // question): that action, queued on entering it.
        std::optional<std::int32_t> action = std::nullopt;
    };

    // Moves open to every state of one kind of step.
    struct StepExits {
        Step step;
        Targets next;
    };

    struct Shape {
        Targets fromAnyState;  // states every state may go to
        State start;           // the state of a new driver
        Targets rests;         // states where the machine waits for the host, a timer or the link
    };

    constexpr PinPadStateTable(std::span<const Row> rows, std::span<const StepExits> exits, Shape shape)
        : rows_(rows), exits_(exits), shape_(shape) {}

    // Each row does one thing on entry: its work, or its action; in a machine without entry work, neither.
    static constexpr bool entryWellFormed(const Row& r) {
        if constexpr (std::is_same_v<Enter, PinPadNoEntryWork>) {
            return !r.action.has_value();
        } else {
            return (r.enter == nullptr) == r.action.has_value();
        }
    }

    constexpr std::size_t size() const { return rows_.size(); }
    constexpr std::span<const Row> rows() const { return rows_; }
    constexpr State start() const { return shape_.start; }
    constexpr const Targets& rests() const { return shape_.rests; }
    constexpr const Targets& fromAnyState() const { return shape_.fromAnyState; }

    // The row of a state number, or null for a number without one.
    constexpr const Row* row(std::int64_t state) const {
        if (state < 0 || static_cast<std::size_t>(state) >= rows_.size()) return nullptr;
        return &rows_[static_cast<std::size_t>(state)];
    }

    // The moves open to every state of a kind; none when the table names none.
    constexpr const Targets* exitsOf(Step step) const {
        for (const StepExits& e : exits_)
            if (e.step == step) return &e.next;
        return nullptr;
    }

    // Whether the machine may go from one state to another: both have rows, and the target is among
    // the source's own, those of its kind of step, or those open to every state.
    constexpr bool allows(std::int64_t from, std::int64_t to) const {
        const Row* source = row(from);
        if (!source || !row(to)) return false;
        const State target = static_cast<State>(to);
        return ownTargetsOf(source->state).contains(target) || shape_.fromAnyState.contains(target);
    }

    // The states `from` may go to by its own work and the pad's answers and events: its row's and those
    // of its kind of step, each once.
    constexpr Targets ownTargetsOf(State from) const {
        const Row* source = row(number(from));
        if (!source) return {};
        const Targets* kind = exitsOf(source->step);
        return kind ? source->next + *kind : source->next;
    }

    // Every state the machine may go to from `from`, each once.
    constexpr Targets targetsOf(State from) const {
        return row(number(from)) ? ownTargetsOf(from) + shape_.fromAnyState : Targets{};
    }

    // Every row in its place with its work; every state named (targets, exits, start, rests) has a
    // row; no kind of step has two sets of exits.
    constexpr bool wellFormed() const {
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (!std::cmp_equal(number(rows_[i].state), i)) return false;
            if (!entryWellFormed(rows_[i])) return false;
            if (!allNamed(rows_[i].next)) return false;
        }
        for (std::size_t i = 0; i < exits_.size(); ++i) {
            if (!allNamed(exits_[i].next)) return false;
            for (std::size_t j = 0; j < i; ++j)
                if (exits_[j].step == exits_[i].step) return false;
        }
        return allNamed(shape_.fromAnyState) && allNamed(shape_.rests) && row(number(shape_.start));
    }

  private:
    static constexpr std::int64_t number(State s) {
        return static_cast<std::int64_t>(static_cast<std::underlying_type_t<State>>(s));
    }
    constexpr bool allNamed(const Targets& targets) const {
        for (const State s : targets)
            if (!row(number(s))) return false;
        return true;
    }

    std::span<const Row> rows_;
    std::span<const StepExits> exits_;
    Shape shape_;
};

}  // namespace vendamo
