#pragma once

#include <atomic>
#include <cstdint>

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

// The library-wide state that every start of PIN-pad or terminal-management work sets and the entry
// points that must not overlap test. Readers and writers may be on any thread.
class TilloraStatus {
  public:
    static std::int32_t getState() { return state().load(); }
    static void setState(std::int32_t value) { state().store(value); }
    static void resetForTesting() { setState(TilloraStateIdle); }

  private:
    static std::atomic<std::int32_t>& state() {
        static std::atomic<std::int32_t> value{TilloraStateIdle};
        return value;
    }
};

// A job's claim on the library-wide state. The state is shared by every job, so a job gives back only
// what it still holds: a late step of a finished job, or a step that runs with no job behind it,
// leaves the state of the job that started meanwhile alone.
class TilloraStatusClaim {
  public:
    void occupy(std::int32_t value) {
        held_.store(true);
        TilloraStatus::setState(value);
    }
    void release() {
        if (held_.exchange(false)) TilloraStatus::setState(TilloraStateIdle);
    }

  private:
    std::atomic<bool> held_{false};
};

}  // namespace vendamo
