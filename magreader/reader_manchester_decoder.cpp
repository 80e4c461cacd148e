/*
 * Recovers bytes from recorded samples of a Manchester signal. InputSample filters a sample,
 * slices it into a high or low level and looks for a level change ten samples behind the newest,
 * where the glitch filter has finished. acceptEdge judges the interval between two such changes by
 * the current state: searching, preamble or data. Bits go to the state object, which fills one of
 * two buffers and publishes it when loseSignal returns the state to searching. Samples must arrive
 * in order without gaps, because all timing is counted in samples.
 */
#include "magreader/reader_manchester_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace draviton {
namespace {

// The two slicer levels; each also seeds the search for the opposite peak, so that the first
// filtered sample normally replaces it.
constexpr double kHigh = 32767;
constexpr double kLow = -32768;
constexpr unsigned kFilteredRate = 44100;
// Stands in for the interval before the first edge. It is so long that its sum with the next
// interval fails the one-bit test in the searching state.
constexpr std::uint64_t kNoInterval = 99999;
constexpr int kPreambleOutlier = 9999;
// Accepted edges alternate, so 48 of them supply 24 maxima and 24 minima and fill both peak rings
// as well as the 48 preamble intervals. The start transition is then judged on measured values
// only.
constexpr unsigned kPreambleEdgesNeeded = 48;
// The thresholds are recomputed when the maxima ring's write index reaches this slot.
constexpr int kRecalculateAt = 21;

// 8th-order Butterworth low-pass, corner 8000 Hz at 44100 samples/s.
constexpr double b0 = 0.00122130219055;
constexpr double b1 = 0.009770417524403;
constexpr double b2 = 0.034196461335411;
constexpr double b3 = 0.068392922670821;
constexpr double b4 = 0.085491153338527;
// The feedback terms are stored with the sign they are added with. The feed-forward weights sum to
// about 0.31265, which is also 1 minus the feedback sum, so a steady level passes unchanged and
// the thresholds can be read in sample units.
constexpr double a1 = 2.18280371723522;
constexpr double a2 = -2.990304913083172;
constexpr double a3 = 2.530910169286827;
constexpr double a4 = -1.500195796490402;
constexpr double a5 = 0.60090342497911;
constexpr double a6 = -0.160374894400523;
constexpr double a7 = 0.02545031672786;
constexpr double a8 = -0.001845385035817;

}  // namespace

// ---- bit packing ----

Reader_ManchesterState::Reader_ManchesterState(unsigned samplingRate)
    : samplingRate_(samplingRate ? samplingRate : kFilteredRate),
      samplesPerBit_(static_cast<double>(samplingRate_) / dataRate_) {}

// Drops a packet nobody has fetched. The data rate, end method and buffer contents stay; old bytes
// do no harm because byteCount_ restarts at 0 and each 0 or 1 overwrites its bit.
void Reader_ManchesterState::Reset() {
    state_ = Reader_ManchesterStateSearching;
    byteCount_ = 0;
    packetLength_ = 0;
    bitMask_ = 0x80;
    packetReady_ = false;
}

// A rate of zero or less is ignored, which keeps the division valid. At 44100 samples/s, 4000
// bit/s gives 11.025 samples per bit.
void Reader_ManchesterState::SetDataRate(int bitsPerSecond) {
    if (bitsPerSecond <= 0) return;
    dataRate_ = static_cast<unsigned>(bitsPerSecond);
    samplesPerBit_ = static_cast<double>(samplingRate_) / dataRate_;
}

// Zeros must be cleared explicitly because the buffers are reused without wiping. The bits
// 1,0,1,0,0,0,0,1 give 0xA1, and only the eighth one advances byteCount_.
void Reader_ManchesterState::ReciveBit(int bit) {
    // byteCount_ stops at 2047, so the spare byte behind the counted ones absorbs any overflow.
    std::uint8_t& byte =
        buffers_[static_cast<std::size_t>(writeBuffer_)][static_cast<std::size_t>(byteCount_)];
    if (bit == Reader_ManchesterBitOne) {
        byte = static_cast<std::uint8_t>(byte | bitMask_);
    } else if (bit == Reader_ManchesterBitZero) {
        byte = static_cast<std::uint8_t>(byte & ~bitMask_);
    }
    bitMask_ = static_cast<std::uint8_t>(bitMask_ >> 1);
    if (bitMask_ == 0) {
        bitMask_ = 0x80;
        if (byteCount_ < kMaxPacketBytes) ++byteCount_;
    }
}

// Leaving data for searching is what finishes a packet. Repeating the current state does nothing,
// so loseSignal may be called again and again during silence without publishing twice.
void Reader_ManchesterState::ChangeState(Reader_ManchesterStateEnum next) {
    if (next == state_) return;
    if (next == Reader_ManchesterStatePreamble) {
        packetReady_ = false;
        byteCount_ = 0;
    }
    // The buffers swap roles here, so the finished packet stays readable while the next one is
    // written. Bits of an incomplete last byte are not counted. A packet still unfetched when the
    // next preamble begins loses its ready flag.
    if (next == Reader_ManchesterStateSearching) {
        if (state_ == Reader_ManchesterStateData && !packetReady_ &&
            endMethod_ == Reader_ManchesterStateEndOnSignalLoss) {
            packetBuffer_ = writeBuffer_;
            packetLength_ = byteCount_;
            writeBuffer_ = 1 - writeBuffer_;
            packetReady_ = true;
        }
        byteCount_ = 0;
    }
    if (next != Reader_ManchesterStateData) bitMask_ = 0x80;
    state_ = next;
}

// Fetching is one-shot: the flag is cleared even when the destination is null or too small, and
// bytes beyond the capacity cannot be asked for again.
int Reader_ManchesterState::GetPacket(std::uint8_t* destination, int capacity) {
    const int n = std::max(0, std::min(packetLength_, capacity));
    if (destination && n > 0) {
        std::memcpy(destination, buffers_[static_cast<std::size_t>(packetBuffer_)].data(),
                    static_cast<std::size_t>(n));
    }
    packetReady_ = false;
    return destination ? n : 0;
}

// ---- decoder ----

Reader_ManchesterRealTimeDecoder::Reader_ManchesterRealTimeDecoder(unsigned samplingRate)
    : state_(samplingRate) {
    Reset();
}

// Both indexes restart with the analysis index ten slots behind the write index: -10 wraps to slot
// 54. They advance together in InputSample, so this distance holds until the next reset.
void Reader_ManchesterRealTimeDecoder::Reset() {
    state_.Reset();
    w_ = 0;
    a_ = ring(-kAnalysisLag);
    raw_.fill(0);
    filtered_.fill(0);
    level_.fill(0);
    sampleCount_ = 0;
    samplesSinceEdge_ = 0;
    edgeType_ = Reader_ManchesterEdgeNone;
    interval_ = 0;
    lastEdgePosition_ = 0;
    previousEdgeType_ = Reader_ManchesterEdgeNone;
    previousInterval_ = kNoInterval;
    preambleEdges_ = 0;
    halfInterval_ = 0;
    lastBit_ = Reader_ManchesterBitUndetermined;
    currentBit_ = Reader_ManchesterBitUndetermined;
    halfPending_ = false;
    resetTh();
    maxima_.fill(0);
    minima_.fill(0);
    maximaIndex_ = 0;
    minimaIndex_ = 0;
    resetPreamblePeriod();
}

void Reader_ManchesterRealTimeDecoder::SetDataRate(int rate) {
    state_.SetDataRate(rate >= 0 && rate <= 9 ? (rate + 1) * 1000 : 4000);
}

Reader_ManchesterRealTimeDecoderBit Reader_ManchesterRealTimeDecoder::ToggleBit(
    Reader_ManchesterRealTimeDecoderBit bit) {
    if (bit == Reader_ManchesterBitZero) return Reader_ManchesterBitOne;
    if (bit == Reader_ManchesterBitOne) return Reader_ManchesterBitZero;
    return bit;
}

void Reader_ManchesterRealTimeDecoder::resetTh() {
    positiveThreshold_ = 300;
    negativeThreshold_ = -300;
}

// Sets each threshold to half the mean peak, hence the division by 48 for 24 slots. With 24 maxima
// of 12000 the positive threshold is 6000; with only 21 slots filled and three still zero it is
// 5250.
void Reader_ManchesterRealTimeDecoder::reCalculateTh() {
    int maxSum = 0;
    int minSum = 0;
    for (int i = 0; i < kPeaks; ++i) {
        maxSum += static_cast<int>(maxima_[static_cast<std::size_t>(i)]);
        minSum += static_cast<int>(minima_[static_cast<std::size_t>(i)]);
    }
    positiveThreshold_ = maxSum / (2 * kPeaks);
    negativeThreshold_ = minSum / (2 * kPeaks);
}

void Reader_ManchesterRealTimeDecoder::resetPreamblePeriod() {
    preamble_.fill(0);
    preambleIndex_ = 0;
    preambleSum_ = 0;
    preambleMean_ = 0;
}

void Reader_ManchesterRealTimeDecoder::addPreamblePeriod(std::uint64_t interval) {
    const double k = state_.samplesPerBit();
    const auto whole = static_cast<long>(std::floor(k));
    const long low = std::min(whole - 2, static_cast<long>(std::floor(0.35 * k)));
    const long high = std::max(whole + 2, static_cast<long>(std::floor(0.65 * k)));
    const auto d = static_cast<long long>(std::min<std::uint64_t>(interval, kPreambleOutlier));
    const int value = (d >= low && d <= high) ? static_cast<int>(d) : kPreambleOutlier;
    int& slot = preamble_[static_cast<std::size_t>(preambleIndex_)];
    preambleSum_ += value - slot;
    slot = value;
    preambleMean_ = static_cast<double>(preambleSum_) / kPreambleRing;
    preambleIndex_ = (preambleIndex_ + 1) % kPreambleRing;
}

void Reader_ManchesterRealTimeDecoder::addFallingOrRaisingBuffer(
    Reader_ManchesterRealTimeDecoderEdgeType edge) {
    // The window ends at the analysis index and may not reach past the newest sample.
    const int span =
        std::clamp(static_cast<int>(std::floor(state_.samplesPerBit())), 1, kRing - kAnalysisLag);
    // A falling edge ends a high stretch, so the bit-long window behind it holds that stretch's
    // crest; a rising edge likewise yields a trough.
    if (edge == Reader_ManchesterEdgeFalling) {
        double peak = kLow;
        for (int i = 0; i < span; ++i)
            peak = std::max(peak, filtered_[static_cast<std::size_t>(StepBackward(a_, i))]);
        maxima_[static_cast<std::size_t>(maximaIndex_)] = peak;
        maximaIndex_ = (maximaIndex_ + 1) % kPeaks;
    } else if (edge == Reader_ManchesterEdgeRising) {
        double peak = kHigh;
        for (int i = 0; i < span; ++i)
            peak = std::min(peak, filtered_[static_cast<std::size_t>(StepBackward(a_, i))]);
        minima_[static_cast<std::size_t>(minimaIndex_)] = peak;
        minimaIndex_ = (minimaIndex_ + 1) % kPeaks;
    }
}

// Going back to the fixed thresholds lets a weaker signal be found next. The state change comes
// first and publishes the bytes of a data phase.
void Reader_ManchesterRealTimeDecoder::loseSignal() {
    state_.ChangeState(Reader_ManchesterStateSearching);
    resetTh();
    maximaIndex_ = 0;
    minimaIndex_ = 0;
}

// Width 3 turns high, low, high into three highs; width 4 does the same for two inner samples.
// Comparing doubles for equality works because levels are assigned constants, and the zeros from
// before the first threshold crossing are left alone.
void Reader_ManchesterRealTimeDecoder::sparkFiler(int width) {
    const double first = level_[static_cast<std::size_t>(StepBackward(w_, width - 1))];
    const double last = level_[static_cast<std::size_t>(w_)];
    if (first != last || (first != kHigh && first != kLow)) return;
    const double inner = first == kHigh ? kLow : kHigh;
    for (int i = 1; i < width - 1; ++i) {
        if (level_[static_cast<std::size_t>(StepBackward(w_, i))] != inner) return;
    }
    for (int i = 1; i < width - 1; ++i) level_[static_cast<std::size_t>(StepBackward(w_, i))] = first;
}

// At 11.025 samples per bit a half bit is about 5.5 samples and a full bit 11. The caller updates
// previousInterval_ only afterwards, so p is still the interval before d.
void Reader_ManchesterRealTimeDecoder::acceptEdge(Reader_ManchesterRealTimeDecoderEdgeType edge,
                                                  std::uint64_t d) {
    const double k = state_.samplesPerBit();
    const double p = static_cast<double>(previousInterval_);
    const double dd = static_cast<double>(d);
    switch (state_.state()) {
        case Reader_ManchesterStateSearching:
            // Two neighbouring intervals that add up to one bit, such as 5 and 6, look like a
            // preamble. The peak rings are emptied so that no earlier signal affects the new
            // thresholds.
            if (WithInPeriod(p + dd, 0.75 * k, 1.25 * k)) {
                state_.ChangeState(Reader_ManchesterStatePreamble);
                preambleEdges_ = 0;
                resetTh();
                maximaIndex_ = 0;
                minimaIndex_ = 0;
                maxima_.fill(0);
                minima_.fill(0);
                resetPreamblePeriod();
            } else {
                loseSignal();
            }
            break;
        case Reader_ManchesterStatePreamble: {
            const double m = p + dd;
            // The preamble ends with a half-bit interval followed by a full one, such as 6 and 11.
            // The preamble mean must also lie within 0.45 to 0.55 of a bit, here about 4.96 to
            // 6.06 samples.
            if (WithInPeriod(m, 1.25 * k, 1.75 * k) && WithInPeriod(dd, 0.75 * k, 1.25 * k) &&
                WithInPeriod(p, 0.25 * k, 0.75 * k) && preambleEdges_ >= kPreambleEdgesNeeded &&
                WithInPeriod(preambleMean_, 0.45 * k, 0.55 * k)) {
                // The start transition: the first data cell follows, no bit is stored for it.
                currentBit_ = Reader_ManchesterBitOne;
                halfInterval_ = 0;
                halfPending_ = false;
                state_.ChangeState(Reader_ManchesterStateData);
                reCalculateTh();
            } else if (m > 1.25 * k || m < 0.75 * k) {
                loseSignal();
            } else {
                ++preambleEdges_;
                addFallingOrRaisingBuffer(edge);
                if (maximaIndex_ == kRecalculateAt) reCalculateTh();
                addPreamblePeriod(d);
            }
            break;
        }
        case Reader_ManchesterStateData: {
            // The bit was already stored at the first half, so the second half only completes the
            // pair and its length is not tested.
            if (halfPending_) {
                halfPending_ = false;  // closes a pair of half bits
            } else {
                // Adding the first half of a finished pair makes p a whole bit again, so l is
                // about 1.5 bits for a half interval and 2 for a full one. Either test suffices:
                // after 8, an interval of 14 is too long by itself, but the sum of 22 still passes
                // as full.
                const double l = p + dd + static_cast<double>(halfInterval_);
                if (WithInPeriod(l, 1.25 * k, 1.75 * k) || WithInPeriod(dd, 0.25 * k, 0.75 * k)) {
                    state_.ReciveBit(currentBit_);
                    lastBit_ = currentBit_;
                    halfPending_ = true;
                    halfInterval_ = d;
                } else if (WithInPeriod(l, 1.75 * k, 2.5 * k) || WithInPeriod(dd, 0.75 * k, 1.25 * k)) {
                    // A full interval means the bit differs from the one before, a half interval
                    // that it repeats. After the start transition, intervals 11, 5, 6, 11 give the
                    // bits 0, 0, 1.
                    currentBit_ = ToggleBit(currentBit_);
                    state_.ReciveBit(currentBit_);
                    lastBit_ = currentBit_;
                    halfPending_ = false;
                    halfInterval_ = 0;
                } else {
                    loseSignal();
                }
            }
            addFallingOrRaisingBuffer(edge);
            if (maximaIndex_ == kRecalculateAt) reCalculateTh();
            break;
        }
    }
}

bool Reader_ManchesterRealTimeDecoder::InputSample(std::int16_t sample) {
    const auto at = [](int i) { return static_cast<std::size_t>(i); };
    raw_[at(w_)] = sample;
    double y = sample;
    if (state_.samplingRate() == kFilteredRate) {
        const auto x = [&](int back) { return static_cast<double>(raw_[at(StepBackward(w_, back))]); };
        const auto f = [&](int back) { return filtered_[at(StepBackward(w_, back))]; };
        y = b0 * (x(0) + x(8)) + b1 * (x(1) + x(7)) + b2 * (x(2) + x(6)) + b3 * (x(3) + x(5)) + b4 * x(4) +
            a1 * f(1) + a2 * f(2) + a3 * f(3) + a4 * f(4) + a5 * f(5) + a6 * f(6) + a7 * f(7) + a8 * f(8);
    }
    filtered_[at(w_)] = y;

    // Between the thresholds the previous level is held, so noise around zero creates no edges.
    if (y >= positiveThreshold_) {
        level_[at(w_)] = kHigh;
    } else if (y <= negativeThreshold_) {
        level_[at(w_)] = kLow;
    } else {
        level_[at(w_)] = level_[at(StepBackward(w_))];
    }
    // The filters rewrite only the one or two slots just behind the write index, well before the
    // analysis index reaches them.
    sparkFiler(3);
    sparkFiler(4);

    if (sampleCount_ != 0) {
        const double now = level_[at(a_)];
        const double before = level_[at(StepBackward(a_))];
        edgeType_ = now > before   ? Reader_ManchesterEdgeRising
                    : now < before ? Reader_ManchesterEdgeFalling
                                   : Reader_ManchesterEdgeNone;
        if (edgeType_ != Reader_ManchesterEdgeNone) {
            const bool opposite = (previousEdgeType_ == Reader_ManchesterEdgeRising &&
                                   edgeType_ == Reader_ManchesterEdgeFalling) ||
                                  (previousEdgeType_ == Reader_ManchesterEdgeFalling &&
                                   edgeType_ == Reader_ManchesterEdgeRising);
            if (opposite) {
                interval_ = sampleCount_ - lastEdgePosition_;
                samplesSinceEdge_ = 0;
                acceptEdge(edgeType_, interval_);
                lastEdgePosition_ = sampleCount_;
                previousEdgeType_ = edgeType_;
                previousInterval_ = interval_;
            } else if (previousEdgeType_ == Reader_ManchesterEdgeNone) {
                // The first edge has nothing to be measured against, so it only sets the reference
                // for the next one.
                lastEdgePosition_ = sampleCount_;
                previousEdgeType_ = edgeType_;
                previousInterval_ = kNoInterval;
                loseSignal();
            }
        }
        // More than four bit times without an accepted edge count as signal loss, which also ends
        // a packet in progress. At 4000 bit/s the limit is 44.1, so the count of 45 triggers it.
        if (++samplesSinceEdge_ > 4.0 * state_.samplesPerBit()) {
            samplesSinceEdge_ = 0;
            loseSignal();
        }
    }

    w_ = StepForward(w_);
    a_ = StepForward(a_);
    ++sampleCount_;
    return state_.isPacketReady();
}

}  // namespace draviton
