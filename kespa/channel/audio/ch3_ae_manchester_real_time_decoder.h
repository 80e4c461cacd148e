#pragma once

// Receive half of the audio-jack modem: a sample-by-sample Manchester decoder. The decoder filters,
// slices and times the recorded signal, finds the preamble and turns edge intervals into bits; its
// state object packs the bits into bytes and decides where a packet ends. Every buffer is a fixed
// ring allocated at creation, so decoding never allocates. Not locked: one thread feeds a decoder.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace draviton {

class CH3_AE_ManchesterRealTimeDecoder;

class CH3_AE_ManchesterState {
  public:
    enum State : std::int32_t { Idle = 0, Preamble = 1, Data = 2 };
    enum EndMethod : std::int32_t { EndBySilence = 0, EndByLength = 1 };
    static constexpr int kBufferSize = 2048;
    static constexpr int kMaxHeldBytes = 2047;
    static constexpr int kMaxPayload = 2000;

    CH3_AE_ManchesterState();

    void SetDataRate(std::int32_t rate);
    void Reset();
    void ReceiveBit(std::int32_t bit);
    // End by length: after each complete byte; true when the packet became ready.
    bool CheckPacketComplete();
    void ChangeState(std::int32_t state);
    // Copies up to `capacity` bytes of the finished packet and clears the ready flag.
    std::int32_t GetPacket(std::uint8_t* destination, std::int32_t capacity);
    void SetEndDetectingMethod(std::int32_t method) { endMethod_ = method; }

    std::int32_t state() const { return state_; }
    bool isPacketReady() const { return packetReady_; }
    std::int32_t endMethod() const { return endMethod_; }
    std::int32_t bitRate() const { return bitRate_; }
    std::int32_t writeLength() const { return writeLength_; }

  private:
    friend class CH3_AE_ManchesterRealTimeDecoder;
    void swapToPacket(std::int32_t length);

    std::int32_t state_ = Idle;
    bool packetReady_ = false;
    // Samples per bit and the windows the decoder compares intervals with.
    double S_ = 0, S025_ = 0, S04_ = 0, S06_ = 0, S075_ = 0, S125_ = 0, S175_ = 0, S225_ = 0, S6_ = 0;
    const std::int32_t sampleRate_ = 44100;
    std::int32_t bitRate_ = 4000;
    std::int32_t endMethod_ = EndBySilence;
    std::array<std::array<std::uint8_t, kBufferSize>, 2> buffers_{};
    int writeBuffer_ = 0;
    std::int32_t writeLength_ = 0;
    int packetBuffer_ = -1;  // none until the first packet
    std::int32_t packetLength_ = 0;
    std::uint8_t bitMask_ = 0x80;
    std::int32_t payloadLength_ = 0;
    std::int32_t typeByte_ = 0;
    std::uint8_t headerLength_ = 0;
};

class CH3_AE_ManchesterRealTimeDecoder {
  public:
    CH3_AE_ManchesterRealTimeDecoder();

    static std::string getVersion() { return "133"; }
    void Reset();
    // One recorded sample; true while a finished packet waits to be fetched.
    bool InputSample(std::int16_t sample);
    // Samples in order until one leaves a finished packet waiting or changes the state; returns how
    // many were taken (all of them when neither happened). The caller reacts as after InputSample.
    std::size_t InputSamples(const std::int16_t* samples, std::size_t count);
    std::int32_t GetPacket(std::uint8_t* destination, std::int32_t capacity) {
        return state_.GetPacket(destination, capacity);
    }
    std::int32_t GetState() const { return state_.state(); }
    void SetEndDetectingMethod(std::int32_t method);
    void SetDataRate(std::int32_t rate) { state_.SetDataRate(rate); }
    void startBatchMode(std::int32_t count);

    std::int32_t highThreshold() const { return highThreshold_; }
    std::int32_t lowThreshold() const { return lowThreshold_; }
    const CH3_AE_ManchesterState& manchesterState() const { return state_; }

  private:
    static constexpr int kRing = 64;  // a power of two: positions wrap with a mask
    static constexpr int kPeakRing = 24;
    static constexpr int kPreambleRing = 48;
    static constexpr int kQueue = 20;

    static int back(int index, int by) { return (index - by) & (kRing - 1); }
    struct Step;
    bool step(std::int16_t sample, const Step& fixed);
    void stateStep(std::int32_t cur, std::int32_t prev, std::int32_t edgeType);
    void resetThresholds() {
        highThreshold_ = 300;
        lowThreshold_ = -300;
    }
    void goIdle();
    void recordEdge(std::int32_t edgeType);
    void recomputeThresholds();
    void addPreamblePeriod(std::int32_t period);
    void decideBit();
    void emitSame();
    void emitChange();
    bool in(double value, double lo, double hi) const { return value >= lo && value <= hi; }

    CH3_AE_ManchesterState state_;
    int n_ = 0;
    int edgeIndex_ = kRing - 10;
    // The filter's histories hold each value twice, at its ring position and kRing above it, so the
    // taps behind any position lie in one run.
    std::array<double, 2 * kRing> raw_{};
    std::array<double, 2 * kRing> filtered_{};
    // The sliced level: -1 low, 0 none yet, 1 high.
    std::array<std::int8_t, kRing> sliced_{};
    std::uint64_t sampleCounter_ = 0;
    std::int32_t silenceCounter_ = 0;
    std::int32_t edgeType_ = 0;
    std::int32_t interval_ = 0;
    std::uint64_t lastEdgeTime_ = 0;
    std::int32_t prevEdgeType_ = 0;
    std::int32_t prevInterval_ = 99999;
    std::int32_t preambleEdgeCount_ = 0;
    std::int32_t curBit_ = 2;
    std::int32_t prevBit_ = 2;
    std::int32_t highThreshold_ = 300;
    std::int32_t lowThreshold_ = -300;
    int peakIndex_ = 0;
    int troughIndex_ = 0;
    std::array<double, kPeakRing> peaks_{};
    std::array<double, kPeakRing> troughs_{};
    std::array<std::int32_t, kPreambleRing> preamble_{};
    int preambleIndex_ = 0;
    std::int32_t preambleSum_ = 0;
    double preambleAverage_ = 0;
    std::int32_t filterHold_ = 0;
    std::int32_t batchCount_ = 0;
    std::int32_t batchState_ = 0;
    std::array<std::int32_t, kQueue> queue_{};
    int queueWrite_ = 0;
    int queueRead_ = 0;
};

}  // namespace draviton
