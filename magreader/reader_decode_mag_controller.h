#pragma once

// The energy gate of a recording. Every 20 ms input buffer gives one mean energy in the 2 kHz band;
// the gate turns that stream into a small state the recorder's poll reads: waiting for the reader's
// signal, signal present, signal ended, timed out, too long.
//
// InputDbLevel runs on the audio input thread while the poll reads the state and the signal buffers
// on the main thread, so those are atomics; everything else belongs to the input thread (or to the
// main thread while no recording runs).

#include <atomic>

namespace draviton {

enum Reader_GateState : int {
    Reader_GateIdle = 0,
    Reader_GateWaiting = 1,
    Reader_GateSignal = 2,
    Reader_GateEnded = 3,
    Reader_GateTimedOut = 4,
    Reader_GateTooLong = 5,
};

class Reader_DecodeMagController {
  public:
    // Mean energies: a buffer at or above kOpenEnergy opens the signal (RMS 2500), one below
    // kCloseEnergy ends it (RMS 250).
    static constexpr double kOpenEnergy = 6250000;
    static constexpr double kCloseEnergy = 62500;
    static constexpr int kDefaultTimeoutLimit = 1600;  // 32 s of 20 ms buffers
    static constexpr int kMaxSignalCount = 90;         // a count above this ends the signal
    static constexpr int kMaxEndedCount = 165;         // a count above this in state 3 is too long

    // YES: idle; NO: waiting for the signal. Counters are zeroed and the limit restored.
    void Reset(bool idle);
    // One buffer's energy; returns the new state.
    int InputDbLevel(double energy);
    void SetTimeoutLimit(int buffers) { timeoutLimit_.store(buffers, std::memory_order_relaxed); }

    int state() const { return state_.load(std::memory_order_acquire); }
    int signalBuffers() const { return signalBuffers_.load(std::memory_order_acquire); }
    int count() const { return count_; }
    int timeoutLimit() const { return timeoutLimit_.load(std::memory_order_relaxed); }

  private:
    std::atomic<int> state_{Reader_GateIdle};
    std::atomic<int> signalBuffers_{0};
    int count_ = 0;
    int buffersSinceReset_ = 0;
    std::atomic<int> timeoutLimit_{kDefaultTimeoutLimit};  // also set by the main thread mid-recording
};

}  // namespace draviton
