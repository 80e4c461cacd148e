/*
 * Each buffer's mean energy moves a one-way state machine from waiting through signal to ended,
 * while a count of buffers since Reset can time it out from any state, so Reset has to come before
 * every recording.
 */
#include "magreader/reader_decode_mag_controller.h"

namespace draviton {

void Reader_DecodeMagController::Reset(bool idle) {
    count_ = 0;
    buffersSinceReset_ = 0;
    timeoutLimit_.store(kDefaultTimeoutLimit, std::memory_order_relaxed);
    signalBuffers_.store(0, std::memory_order_release);
    state_.store(idle ? Reader_GateIdle : Reader_GateWaiting, std::memory_order_release);
}

int Reader_DecodeMagController::InputDbLevel(double energy) {
    int state = state_.load(std::memory_order_relaxed);
    // Tested before the state is looked at, so a signal in progress is cut off too: with the
    // default of 1600, the 1600th call after Reset times out.
    if (++buffersSinceReset_ >= timeoutLimit_.load(std::memory_order_relaxed)) {
        state_.store(Reader_GateTimedOut, std::memory_order_release);
        return Reader_GateTimedOut;
    }
    switch (state) {
        case Reader_GateWaiting:
            if (energy >= kOpenEnergy) {
                state = Reader_GateSignal;
                count_ = 0;
                signalBuffers_.store(0, std::memory_order_relaxed);
            }
            break;
        case Reader_GateSignal: {
            if (energy < kCloseEnergy) state = Reader_GateEnded;
            const int before = count_++;
            signalBuffers_.fetch_add(1, std::memory_order_relaxed);
            // However loud it stays, the signal cannot last longer than the reader's longest answer.
            if (before > kMaxSignalCount) state = Reader_GateEnded;
            break;
        }
        case Reader_GateEnded:
            // count_ still runs on from the signal: after 92 signal buffers, the 75th further one
            // sees 166 and gives too long.
            if (count_++ > kMaxEndedCount) state = Reader_GateTooLong;
            break;
        default:
            break;
    }
    state_.store(state, std::memory_order_release);
    return state;
}

}  // namespace draviton
