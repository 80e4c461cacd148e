#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace vendamo {

enum TilloraState : std::int32_t {
    TilloraStateIdle = 0,
    TilloraStateTmsUpdate = 1,
    TilloraStateOpeningPinPad = 2,
    TilloraStateInitialisingPinPad = 3,
    TilloraStateTransaction = 4,
    TilloraStateCardDetails = 5,
    TilloraStatePinPadCheck = 6,
};

class TilloraStatusClaim;

// The library-wide state that every start of PIN-pad or terminal-management work sets and the entry
// points that must not overlap test. Readers and writers may be on any thread. Beside the state it
// keeps which claim, if any, set it, so that a claim gives back only what it still holds.
class TilloraStatus {
  public:
    static std::int32_t getState() { return stateOf(word().load()); }
    // Sets the state for no claim: whatever claim held the library no longer does.
    static void setState(std::int32_t value) { word().store(pack(value, 0)); }
    static void resetForTesting() { setState(TilloraStateIdle); }

  private:
    friend class TilloraStatusClaim;
    using Word = std::uint64_t;  // the claim's number in the high half, the state in the low half

    static constexpr Word pack(std::int32_t state, std::uint32_t owner) {
        return (static_cast<Word>(owner) << 32) | static_cast<std::uint32_t>(state);
    }
    static constexpr std::int32_t stateOf(Word w) { return static_cast<std::int32_t>(w & 0xFFFFFFFFu); }
    static constexpr std::uint32_t ownerOf(Word w) { return static_cast<std::uint32_t>(w >> 32); }
    static std::atomic<Word>& word() {
        static std::atomic<Word> value{pack(TilloraStateIdle, 0)};
        return value;
    }
    static std::uint32_t nextOwner() {
        static std::atomic<std::uint32_t> last{0};
        std::uint32_t owner = ++last;
        while (owner == 0) owner = ++last;  // 0 stands for no claim
        return owner;
    }
};

// One job's hold on the library-wide state. It is taken only while the library is idle, moves the
// state along while it holds it (opening, then initialising, then a transaction), and gives the
// library back exactly once: a late step of a finished job, a pad that comes back on its own while
// another job runs, or a job whose state someone else has set meanwhile leaves the state alone.
// A claim is one job's: it is not shared between threads without a lock of the owner's.
class TilloraStatusClaim {
  public:
    TilloraStatusClaim() = default;  // holds nothing
    ~TilloraStatusClaim() { release(); }
    TilloraStatusClaim(TilloraStatusClaim&& other) noexcept : owner_(std::exchange(other.owner_, 0)) {}
    TilloraStatusClaim& operator=(TilloraStatusClaim&& other) noexcept {
        if (this != &other) {
            release();
            owner_ = std::exchange(other.owner_, 0);
        }
        return *this;
    }
    TilloraStatusClaim(const TilloraStatusClaim&) = delete;
    TilloraStatusClaim& operator=(const TilloraStatusClaim&) = delete;

    // Takes the idle library for `state`; an empty claim when another job holds it.
    static TilloraStatusClaim take(std::int32_t state) {
        const std::uint32_t owner = TilloraStatus::nextOwner();
        auto expected = TilloraStatus::pack(TilloraStateIdle, 0);
        if (!TilloraStatus::word().compare_exchange_strong(expected, TilloraStatus::pack(state, owner)))
            return {};
        TilloraStatusClaim claim;
        claim.owner_ = owner;
        return claim;
    }

    // Whether the library's state is still this claim's.
    bool held() const {
        return owner_ != 0 && TilloraStatus::ownerOf(TilloraStatus::word().load()) == owner_;
    }

    // Moves the state while the claim holds it; NO (and the claim is empty) once it does not.
    bool moveTo(std::int32_t state) {
        auto current = TilloraStatus::word().load();
        while (owner_ != 0 && TilloraStatus::ownerOf(current) == owner_) {
            if (TilloraStatus::word().compare_exchange_weak(current, TilloraStatus::pack(state, owner_)))
                return true;
        }
        owner_ = 0;
        return false;
    }

    // Gives the library back when the claim still holds it; later calls do nothing.
    void release() {
        const std::uint32_t owner = std::exchange(owner_, 0);
        if (owner == 0) return;
        auto current = TilloraStatus::word().load();
        while (TilloraStatus::ownerOf(current) == owner) {
            if (TilloraStatus::word().compare_exchange_weak(current,
                                                            TilloraStatus::pack(TilloraStateIdle, 0)))
                return;
        }
    }

  private:
    std::uint32_t owner_ = 0;
};

}  // namespace vendamo
