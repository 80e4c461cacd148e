#pragma once

// The swipe reader answers with a Manchester-coded bit stream on the microphone line. The decoder
// takes the recorded samples one at a time: it low-passes and slices them into high and low levels,
// removes one- and two-sample glitches, times the intervals between level changes, recognises a
// preamble of half-bit intervals and the start transition after it, and then turns intervals into
// bits. Its state object packs the bits into bytes, most significant bit first, and hands over the
// bytes received so far as one packet when the signal is lost.
//
// Storage is fixed at construction (rings of 64 samples, 24 peaks and 48 preamble intervals, two
// packet buffers), so decoding never allocates. Not locked: one thread feeds a decoder.

#include <array>
#include <cstdint>

namespace draviton {

enum Reader_ManchesterStateEnum : int {
    Reader_ManchesterStateSearching = 0,
    Reader_ManchesterStatePreamble = 1,
    Reader_ManchesterStateData = 2,
};

enum Reader_ManchesterStateEndDetectingMethod : int {
    Reader_ManchesterStateEndOnSignalLoss = 0,  // a packet ends when the decoder loses the signal
};

enum Reader_ManchesterRealTimeDecoderEdgeType : int {
    Reader_ManchesterEdgeNone = 0,
    Reader_ManchesterEdgeRising = 1,
    Reader_ManchesterEdgeFalling = 2,
};

enum Reader_ManchesterRealTimeDecoderBit : int {
    Reader_ManchesterBitZero = 0,
    Reader_ManchesterBitOne = 1,
    Reader_ManchesterBitUndetermined = 2,
};

// 0 to 9: 1000 to 10000 bit/s in steps of 1000; any other value selects 4000 bit/s.
enum Reader_ManchesterRealTimeDecoderDataRate : int {
    Reader_ManchesterDataRate1000 = 0,
    Reader_ManchesterDataRate2000 = 1,
    Reader_ManchesterDataRate4000 = 3,
    Reader_ManchesterDataRate10000 = 9,
};

class Reader_ManchesterState {
  public:
    static constexpr int kBufferSize = 2048;
    static constexpr int kMaxPacketBytes = 2047;

    explicit Reader_ManchesterState(unsigned samplingRate = 44100);

    void Reset();
    // 1 sets and 0 clears the bit under the mask; 2 leaves it. Full bytes are counted up to 2047.
    void ReciveBit(int bit);
    void ChangeState(Reader_ManchesterStateEnum state);
    // Copies up to `capacity` bytes of the finished packet and clears the ready flag.
    int GetPacket(std::uint8_t* destination, int capacity);
    void SetDataRate(int bitsPerSecond);
    void SetEndDetectingMethod(Reader_ManchesterStateEndDetectingMethod method) { endMethod_ = method; }

    Reader_ManchesterStateEnum state() const { return state_; }
    bool isPacketReady() const { return packetReady_; }
    double samplesPerBit() const { return samplesPerBit_; }
    unsigned samplingRate() const { return samplingRate_; }
    unsigned dataRate() const { return dataRate_; }
    int byteCount() const { return byteCount_; }

  private:
    std::array<std::array<std::uint8_t, kBufferSize>, 2> buffers_{};
    int writeBuffer_ = 0;
    int packetBuffer_ = 1;
    int byteCount_ = 0;
    int packetLength_ = 0;
    std::uint8_t bitMask_ = 0x80;
    bool packetReady_ = false;
    Reader_ManchesterStateEnum state_ = Reader_ManchesterStateSearching;
    unsigned samplingRate_;
    unsigned dataRate_ = 4000;
    double samplesPerBit_;
    Reader_ManchesterStateEndDetectingMethod endMethod_ = Reader_ManchesterStateEndOnSignalLoss;
};

class Reader_ManchesterRealTimeDecoder {
  public:
    static constexpr int kRing = 64;
    static constexpr int kAnalysisLag = 10;
    static constexpr int kPeaks = 24;
    static constexpr int kPreambleRing = 48;

    // The low-pass filter is designed for 44100 samples/s; at any other rate samples are sliced
    // as they come.
    explicit Reader_ManchesterRealTimeDecoder(unsigned samplingRate = 44100);

    static const char* getVersion() { return "1.0.4"; }

    void Reset();
    // One recorded sample; answers whether a finished packet waits to be fetched.
    bool InputSample(std::int16_t sample);
    int GetPacket(std::uint8_t* destination, int capacity) { return state_.GetPacket(destination, capacity); }
    Reader_ManchesterStateEnum GetState() const { return state_.state(); }
    void SetDataRate(int rate);
    void SetEndDetectingMethod(Reader_ManchesterStateEndDetectingMethod method) {
        state_.SetEndDetectingMethod(method);
    }

    int positiveThreshold() const { return positiveThreshold_; }
    int negativeThreshold() const { return negativeThreshold_; }

  private:
    static constexpr int ring(int i) { return i & (kRing - 1); }
    // Glitch removal over the newest `width` levels: a run of width - 2 levels between two opposite
    // ones takes their value.
    void sparkFiler(int width);
    void addFallingOrRaisingBuffer(Reader_ManchesterRealTimeDecoderEdgeType edge);
    void reCalculateTh();
    void resetTh();
    void addPreamblePeriod(std::uint64_t interval);
    void resetPreamblePeriod();
    void loseSignal();
    void acceptEdge(Reader_ManchesterRealTimeDecoderEdgeType edge, std::uint64_t interval);
    bool WithInPeriod(double value, double low, double high) const { return value >= low && value <= high; }
    static Reader_ManchesterRealTimeDecoderBit ToggleBit(Reader_ManchesterRealTimeDecoderBit bit);
    static int StepForward(int index, int steps = 1) { return ring(index + steps); }
    static int StepBackward(int index, int steps = 1) { return ring(index - steps); }

    Reader_ManchesterState state_;
    int w_ = 0;
    int a_ = kRing - kAnalysisLag;
    std::array<std::int16_t, kRing> raw_{};
    std::array<double, kRing> filtered_{};
    std::array<double, kRing> level_{};
    std::uint64_t sampleCount_ = 0;
    int samplesSinceEdge_ = 0;
    Reader_ManchesterRealTimeDecoderEdgeType edgeType_ = Reader_ManchesterEdgeNone;
    std::uint64_t interval_ = 0;
    std::uint64_t lastEdgePosition_ = 0;
    Reader_ManchesterRealTimeDecoderEdgeType previousEdgeType_ = Reader_ManchesterEdgeNone;
    std::uint64_t previousInterval_ = 99999;
    unsigned preambleEdges_ = 0;
    std::uint64_t halfInterval_ = 0;
    Reader_ManchesterRealTimeDecoderBit lastBit_ = Reader_ManchesterBitUndetermined;
    Reader_ManchesterRealTimeDecoderBit currentBit_ = Reader_ManchesterBitUndetermined;
    bool halfPending_ = false;
    int positiveThreshold_ = 300;
    int negativeThreshold_ = -300;
    std::array<double, kPeaks> maxima_{};
    std::array<double, kPeaks> minima_{};
    int maximaIndex_ = 0;
    int minimaIndex_ = 0;
    std::array<int, kPreambleRing> preamble_{};
    int preambleIndex_ = 0;
    long preambleSum_ = 0;
    double preambleMean_ = 0;
};

}  // namespace draviton
