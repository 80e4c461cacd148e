/*
 * Turns 16-bit samples taken at 44100 per second into packet bytes. Each sample is filtered when a
 * signal is expected, sliced to a high or low level and searched for edges; the time between edges
 * drives an Idle, Preamble, Data machine, and in Data the queued intervals become bits. The bits
 * go to the state object, which packs them into bytes, ends a packet by its stated length or by
 * loss of signal, and swaps its two buffers. The sample half reads the state object's timing
 * windows directly, so both halves follow one bit rate. A finished packet has to be fetched before
 * the next preamble, which clears the ready flag.
 */
#include "kespa/channel/audio/ch3_ae_manchester_real_time_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "kespa/channel/ch3_channel_types.h"

namespace draviton {
namespace {

// 8th-order Butterworth low pass at 44100 samples/s (bilinear transform with pre-warping):
// b = b0 x (1, 8, 28, 56, 70, 56, 28, 8, 1); a[0] is unused.
struct FilterCoefficients {
    std::array<double, 9> b;
    std::array<double, 9> a;
};
constexpr FilterCoefficients makeFilter(double b0, std::array<double, 9> a) {
    constexpr std::array<double, 9> binomial = {1, 8, 28, 56, 70, 56, 28, 8, 1};
    FilterCoefficients c{{}, a};
    for (int i = 0; i < 9; ++i) c.b[i] = b0 * binomial[i];
    return c;
}
constexpr FilterCoefficients kLowPass8000 = makeFilter(
    0.00122130219055, {1, -2.18280371723522, 2.990304913083172, -2.530910169286827, 1.500195796490402,
                       -0.60090342497911, 0.160374894400523, -0.02545031672786, 0.001845385035817});
constexpr FilterCoefficients kLowPass12000 = makeFilter(
    0.015790482894183, {1, 0.703089537654633, 1.260523059873258, 0.553059169732008, 0.392799319753115,
                        0.09882634346948, 0.030423827492119, 0.003366207326548, 0.000276155609659});

// The packets an old reader sends by audio, known by their first byte when frames end by length: how
// long their header is and where their payload length sits (two bytes low first, or one byte).
struct AudioPacketType {
    std::int32_t headerLength;
    std::size_t lengthAt;
    bool twoLengthBytes;
};
constexpr std::uint8_t kFirstDataPacket = 0x15;  // 0x15 to 0x19, and 0x20
constexpr std::uint8_t kLastDataPacket = 0x19;
constexpr std::uint8_t kLongDataPacket = 0x20;

std::optional<AudioPacketType> audioPacketTypeOf(std::uint8_t type) {
    if ((type >= kFirstDataPacket && type <= kLastDataPacket) || type == kLongDataPacket)
        return AudioPacketType{4, 1, true};
    switch (type) {
        // The length sits in bytes 2 and 3 here, so it is complete only once four bytes are held;
        // CheckPacketComplete waits for that count for every type.
        case CH3_CommandID_OroPadStartUp:
            return AudioPacketType{6, 2, true};
        case CH3_CommandID_Acknowledgement:
            return AudioPacketType{3, 1, false};
        case CH3_CommandID_SwiperData:
            return AudioPacketType{4, 1, false};
        default:
            return std::nullopt;
    }
}

// recordEdge starts its minimum search at the top of the 16-bit range and its maximum search at
// the bottom, so the first value inside the range replaces the start value.
constexpr double kHigh = 32767;
constexpr double kLow = -32768;

}  // namespace

// ---- bytes and packets ----

CH3_AE_ManchesterState::CH3_AE_ManchesterState() {
    SetDataRate(4000);
    Reset();
}

// Derives each window from the samples per bit. At 4000 bits/s S_ is 11.025, so half a bit is
// about 5.5 samples, a full-bit interval passes from 9 to 13 samples (0.75 to 1.25 S_), and
// silence is judged against 66.15.
void CH3_AE_ManchesterState::SetDataRate(std::int32_t rate) {
    if (rate <= 0) return;  // a disabled decoder keeps its windows
    bitRate_ = rate;
    S_ = static_cast<double>(sampleRate_) / rate;
    S025_ = 0.25 * S_;
    S04_ = 0.4 * S_;
    S06_ = 0.6 * S_;
    S075_ = 0.75 * S_;
    S125_ = 1.25 * S_;
    S175_ = 1.75 * S_;
    S225_ = 2.25 * S_;
    S6_ = 6 * S_;
}

// Keeps the bit rate, its windows and the end method; only the packet progress and the buffers are
// cleared.
void CH3_AE_ManchesterState::Reset() {
    state_ = Idle;
    packetReady_ = false;
    for (auto& b : buffers_) b.fill(0);
    writeBuffer_ = 0;
    packetBuffer_ = -1;
    writeLength_ = 0;
    packetLength_ = 0;
    bitMask_ = 0x80;
    payloadLength_ = 0;
    typeByte_ = 0;
    headerLength_ = 0;
}

// Fills bytes from the high bit down. A 0 is cleared explicitly as well as a 1 being set, because
// the buffers are reused between packets without being zeroed and still hold old bits.
void CH3_AE_ManchesterState::ReceiveBit(std::int32_t bit) {
    auto& byte = buffers_[writeBuffer_][writeLength_];
    if (bit == 0) byte &= static_cast<std::uint8_t>(~bitMask_);
    if (bit == 1) byte |= bitMask_;
    bitMask_ >>= 1;
    if (bitMask_ != 0) return;
    bitMask_ = 0x80;
    // Later bytes overwrite the last one rather than run past the buffer.
    if (writeLength_ <= kMaxHeldBytes - 1) ++writeLength_;
    if (endMethod_ == EndByLength) CheckPacketComplete();
}

// Hands over the packet without copying: the buffer just written becomes the packet and later bits
// go to the other one, so the packet's bytes stay intact while the next signal arrives, until the
// next swap.
void CH3_AE_ManchesterState::swapToPacket(std::int32_t length) {
    packetBuffer_ = writeBuffer_;
    packetLength_ = length;
    writeBuffer_ = 1 - writeBuffer_;
    packetReady_ = true;
}

bool CH3_AE_ManchesterState::CheckPacketComplete() {
    const auto& bytes = buffers_[writeBuffer_];
    if (writeLength_ == 1) {
        typeByte_ = bytes[0];
        const auto type = audioPacketTypeOf(bytes[0]);
        if (!type) {
            ChangeState(Idle);  // not a frame this reader sends: drop the bytes
            return false;
        }
        headerLength_ = type->headerLength;
        return false;
    }
    // Runs once per packet, when the length bytes of each known type are in. A two-byte length is
    // capped at kMaxPayload, so even with the longest header of 6 the total is 2006 and fits the
    // buffer. For type 0x15 followed by 0x10, 0x00 the payload is 16 and the packet ends at 4 + 16
    // = 20 bytes.
    if (writeLength_ == 4) {
        const auto type = audioPacketTypeOf(static_cast<std::uint8_t>(typeByte_));
        const std::size_t at = type ? type->lengthAt : 1;
        payloadLength_ =
            type && type->twoLengthBytes ? std::min(bytes[at] + 256 * bytes[at + 1], kMaxPayload) : bytes[at];
    }
    // At least five bytes must arrive even if the packet is shorter: a 3-byte header with payload
    // length 0 finishes on the fifth byte, and the packet handed over is 3 bytes long.
    if (writeLength_ < 5 || writeLength_ < headerLength_ + payloadLength_) return false;
    const std::int32_t length = headerLength_ + payloadLength_;
    ChangeState(Idle);
    if (packetReady_) return false;  // the previous packet was not fetched: this one is dropped
    swapToPacket(length);
    writeLength_ = 0;
    bitMask_ = 0x80;
    return true;
}

void CH3_AE_ManchesterState::ChangeState(std::int32_t state) {
    if (state == state_) return;
    const std::int32_t previous = state_;
    state_ = state;
    // A full rewind is needed here although Idle already did one: decideBit can emit two bits at
    // once, and when the first completes the packet the second still lands in the write buffer and
    // moves bitMask_.
    if (state == Preamble) {
        packetReady_ = false;
        writeLength_ = 0;
        headerLength_ = 0;
        payloadLength_ = 0;
        typeByte_ = 0;
        bitMask_ = 0x80;
    } else if (state == Idle) {
        // When ending by silence, leaving Data is itself the end of the packet. Only whole bytes
        // count, so leftover bits are dropped, and the length can be 0. The swap must precede the
        // reset of writeLength_ below.
        if (previous == Data && endMethod_ == EndBySilence && !packetReady_) swapToPacket(writeLength_);
        writeLength_ = 0;
        bitMask_ = 0x80;
    }
}

// Bytes beyond the capacity are cut off. The ready flag is cleared even when nothing is copied, as
// with a null destination or before the first packet, where the result is 0.
std::int32_t CH3_AE_ManchesterState::GetPacket(std::uint8_t* destination, std::int32_t capacity) {
    std::int32_t count = 0;
    if (packetBuffer_ >= 0 && destination && capacity > 0) {
        count = std::min(packetLength_, capacity);
        std::memcpy(destination, buffers_[packetBuffer_].data(), static_cast<std::size_t>(count));
    }
    packetReady_ = false;
    return count;
}

// ---- samples ----

CH3_AE_ManchesterRealTimeDecoder::CH3_AE_ManchesterRealTimeDecoder() { Reset(); }

void CH3_AE_ManchesterRealTimeDecoder::Reset() {
    state_.Reset();
    n_ = 0;
    // Edges are looked for 10 samples behind the newest one. Both positions advance together in
    // step, so this distance holds until the next Reset.
    edgeIndex_ = kRing - 10;
    raw_.fill(0);
    filtered_.fill(0);
    sliced_.fill(0);
    sampleCounter_ = 0;
    silenceCounter_ = 0;
    edgeType_ = 0;
    interval_ = 0;
    lastEdgeTime_ = 0;
    prevEdgeType_ = 0;
    // Too long for any half-bit window at the usual rates, so a preamble cannot be recognised
    // until two real intervals have been measured.
    prevInterval_ = 99999;
    preambleEdgeCount_ = 0;
    curBit_ = 2;
    prevBit_ = 2;
    resetThresholds();
    peakIndex_ = troughIndex_ = 0;
    peaks_.fill(0);
    troughs_.fill(0);
    preamble_.fill(0);
    preambleIndex_ = 0;
    preambleSum_ = 0;
    preambleAverage_ = 0;
    filterHold_ = 0;
    batchCount_ = batchState_ = 0;
    queue_.fill(0);
    queueWrite_ = queueRead_ = 0;
}

void CH3_AE_ManchesterRealTimeDecoder::SetEndDetectingMethod(std::int32_t method) {
    if (method == CH3_AE_ManchesterState::EndBySilence || method == CH3_AE_ManchesterState::EndByLength)
        state_.SetEndDetectingMethod(method);
}

// State 1 waits for a first packet with a full preamble; state 2 lets the following ones start
// after a short one. With a count of 3, the first packet moves to state 2 and leaves 2, and the
// next two bring it to 0. The fourth needs a full preamble again, and its start ends batch mode.
void CH3_AE_ManchesterRealTimeDecoder::startBatchMode(std::int32_t count) {
    batchState_ = count > 0 ? 1 : 0;
    batchCount_ = std::max(count, 0);
}

// What stays fixed while one buffer is decoded: the filter for the bit rate and the silence limit.
struct CH3_AE_ManchesterRealTimeDecoder::Step {
    explicit Step(const CH3_AE_ManchesterState& s)
        : filter(s.bitRate_ <= 5999 ? kLowPass8000 : kLowPass12000),
          rate(s.bitRate_),
          // A whole count exceeds the window exactly when it exceeds the window's whole part.
          silenceLimit(static_cast<std::int64_t>(std::floor(s.S6_))) {}
    const FilterCoefficients& filter;
    std::int32_t rate;
    std::int64_t silenceLimit;
};

// Inlined into the buffer loop, which keeps the decoder's state at hand between samples.
[[gnu::always_inline]] inline bool CH3_AE_ManchesterRealTimeDecoder::step(std::int16_t sample,
                                                                          const Step& fixed) {
    const int n = n_;
    const int m = n + kRing;  // the mirror: the eight taps behind it are m - 1 .. m - 8
    raw_[n] = raw_[m] = sample;

    // While idle, outside batch mode and with no hold running, the sample passes through
    // unfiltered, so the filter's output history then holds raw samples.
    double y = sample;
    if (state_.state_ != CH3_AE_ManchesterState::Idle || filterHold_ > 0 || batchState_ != 0) {
        // Direct form, summed in tap order as it always was, so each output is the same to the bit.
        const auto& c = fixed.filter;
        y = c.b[0] * raw_[m];
        for (int i = 1; i <= 8; ++i) y += c.b[i] * raw_[m - i] - c.a[i] * filtered_[m - i];
        if (filterHold_ > 0) --filterHold_;
    }
    filtered_[n] = filtered_[m] = y;

    // Slicing has hysteresis: a value strictly between the two thresholds keeps the previous
    // level. With thresholds of 300 and -300, a sample of 100 after a high one is still high.
    const int n1 = back(n, 1);
    std::int8_t s0 = sliced_[n1];
    if (y >= highThreshold_) {
        s0 = 1;
    } else if (y <= lowThreshold_) {
        s0 = -1;
    }
    sliced_[n] = s0;

    // Lone one- and two-sample spikes of the sliced level are flattened at the lower rates.
    if (fixed.rate < 6000) {
        auto& m1 = sliced_[n1];
        const std::int8_t m2 = sliced_[back(n, 2)];
        if (m2 == -1 && m1 == 1 && s0 == -1) {
            m1 = -1;
        } else if (m2 == 1 && m1 == -1 && s0 == 1) {
            m1 = 1;
        }
    }
    // At 4000 bits/s the shortest nominal level lasts about 5.5 samples, so a run of two is not
    // data: -1, 1, 1, -1 becomes four lows. At higher rates a half bit is too close to two samples
    // for this test.
    if (fixed.rate <= 4999) {
        auto& m1 = sliced_[n1];
        auto& m2 = sliced_[back(n, 2)];
        const std::int8_t m3 = sliced_[back(n, 3)];
        if (m3 == -1 && m2 == 1 && m1 == 1 && s0 == -1) {
            m2 = m1 = -1;
        } else if (m3 == 1 && m2 == -1 && m1 == -1 && s0 == 1) {
            m2 = m1 = 1;
        }
    }

    // The flattening above rewrites at most the two samples before the newest, so the level 10
    // samples back is final. The constant delay cancels out of the intervals.
    const std::int8_t now = sliced_[edgeIndex_];
    const std::int8_t before = sliced_[back(edgeIndex_, 1)];
    edgeType_ = now > before ? 1 : (now < before ? 2 : 0);
    if (edgeType_ != 0) {
        // The first edge after Reset has no predecessor to measure from, so it only starts the
        // clock.
        if (prevEdgeType_ == 0) {
            lastEdgeTime_ = sampleCounter_;
            prevEdgeType_ = edgeType_;
            prevInterval_ = 99999;
            state_.ChangeState(CH3_AE_ManchesterState::Idle);
            resetThresholds();
        } else if (edgeType_ != prevEdgeType_) {
            interval_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(sampleCounter_) -
                                                  static_cast<std::uint32_t>(lastEdgeTime_));
            silenceCounter_ = 0;
            stateStep(interval_, prevInterval_, edgeType_);
            lastEdgeTime_ = sampleCounter_;
            prevEdgeType_ = edgeType_;
            prevInterval_ = interval_;
        }
    }

    // At 4000 bits/s the limit is 66, so the count of 67 without an edge goes idle. This comes
    // before the return so that a packet ended by silence is reported for this very sample.
    if (++silenceCounter_ > fixed.silenceLimit) {
        silenceCounter_ = 0;
        goIdle();
    }

    n_ = (n + 1) & (kRing - 1);
    edgeIndex_ = (edgeIndex_ + 1) & (kRing - 1);
    ++sampleCounter_;
    return state_.packetReady_;
}

bool CH3_AE_ManchesterRealTimeDecoder::InputSample(std::int16_t sample) { return step(sample, Step(state_)); }

// The fixed values are taken once per call, so a new bit rate must be set between calls. While a
// packet waits unfetched, each call takes a single sample, since step keeps reporting it.
std::size_t CH3_AE_ManchesterRealTimeDecoder::InputSamples(const std::int16_t* samples, std::size_t count) {
    const Step fixed(state_);
    const std::int32_t state = state_.state_;
    for (std::size_t i = 0; i < count; ++i)
        if (step(samples[i], fixed) || state_.state_ != state) return i + 1;
    return count;
}

void CH3_AE_ManchesterRealTimeDecoder::goIdle() {
    state_.ChangeState(CH3_AE_ManchesterState::Idle);
    resetThresholds();
}

void CH3_AE_ManchesterRealTimeDecoder::stateStep(std::int32_t cur, std::int32_t prev, std::int32_t edgeType) {
    const auto& s = state_;
    const double c = cur;
    const double p = prev;
    switch (s.state_) {
        case CH3_AE_ManchesterState::Idle:
            // Two half-bit intervals in a row that add up to one bit open a preamble. At 4000
            // bits/s, 5 and 6 samples pass: each lies within 3 to 8 and the sum 11 within 9 to 13.
            if (in(p + c, s.S075_, s.S125_) && in(c, s.S025_, s.S075_) && in(p, s.S025_, s.S075_)) {
                state_.ChangeState(CH3_AE_ManchesterState::Preamble);
                preambleEdgeCount_ = 0;
                resetThresholds();
                peaks_.fill(0);
                troughs_.fill(0);
                peakIndex_ = troughIndex_ = 0;
                preamble_.fill(0);
                preambleIndex_ = 0;
                preambleSum_ = 0;
                preambleAverage_ = 0;
                // Keeps the low pass running for the next 150 samples even if the state falls back
                // to Idle meanwhile.
                filterHold_ = 150;
            } else {
                goIdle();
            }
            return;
        case CH3_AE_ManchesterState::Preamble: {
            // The preamble is a run of half-bit intervals; a half followed by a full one, such as
            // 5 and 11 samples at 4000 bits/s, marks its end. Heard before 48 edges outside a
            // batch, that pair also fails the test below, as 16 is over 13, and the decoder goes
            // idle.
            const bool syncInterval =
                in(p + c, s.S125_, s.S175_) && in(c, s.S075_, s.S125_) && in(p, s.S025_, s.S075_);
            const bool preambleHeard = preambleEdgeCount_ >= 48 && in(preambleAverage_, s.S04_, s.S06_);
            const bool batchStart = batchState_ == 2 && batchCount_ > 0;
            if (syncInterval && (preambleHeard || batchStart)) {
                // decideBit only finds whether a bit equals the one before, so it needs a known
                // start: the bit at the sync interval counts as 1. That interval itself is not
                // queued.
                prevBit_ = 1;
                state_.ChangeState(CH3_AE_ManchesterState::Data);
                recomputeThresholds();
                queue_.fill(0);
                queueWrite_ = queueRead_ = 0;
                if (batchState_ == 1) batchState_ = 2;
                if (batchCount_ > 0) {
                    --batchCount_;
                } else {
                    batchState_ = 0;
                }
            } else if (in(p + c, s.S075_, s.S125_)) {
                ++preambleEdgeCount_;
                recordEdge(edgeType);
                if (peakIndex_ == 21) recomputeThresholds();
                addPreamblePeriod(cur);
            } else {
                goIdle();
            }
            return;
        }
        case CH3_AE_ManchesterState::Data: {
            queue_[queueWrite_] = cur;
            const int avail = (queueWrite_ - queueRead_ + kQueue) % kQueue;
            // A decision waits until six intervals are queued, counting the one just stored,
            // though it looks at four at most. Each successful decision consumes at least one, so
            // the backlog stays far below the ring's 20 places.
            if (avail >= 5) decideBit();
            queueWrite_ = (queueWrite_ + 1) % kQueue;
            recordEdge(edgeType);
            if (peakIndex_ == 21) recomputeThresholds();
            return;
        }
        default:
            return;
    }
}

// A falling edge closes a high stretch, so its peak is sought over the last bit's worth of
// samples, and a rising edge yields a trough likewise. The span has to fit the ring behind the
// 10-sample delay: at 4000 bits/s that is 11 + 10 of 64. With fixed thresholds, when ending by
// length, nothing is recorded.
void CH3_AE_ManchesterRealTimeDecoder::recordEdge(std::int32_t edgeType) {
    if (state_.endMethod_ == CH3_AE_ManchesterState::EndByLength) return;
    const int span = static_cast<int>(std::floor(state_.S_));
    if (edgeType == 2) {
        double peak = kLow;
        for (int i = 0; i < span; ++i) peak = std::max(peak, filtered_[back(edgeIndex_, i)]);
        peaks_[peakIndex_] = peak;
        peakIndex_ = (peakIndex_ + 1) % kPeakRing;
    } else if (edgeType == 1) {
        double trough = kHigh;
        for (int i = 0; i < span; ++i) trough = std::min(trough, filtered_[back(edgeIndex_, i)]);
        troughs_[troughIndex_] = trough;
        troughIndex_ = (troughIndex_ + 1) % kPeakRing;
    }
}

// Dividing the sum of 24 entries by 48 gives half the mean, so peaks of 8000 set the high
// threshold to 4000. Entries not yet recorded count as 0: at the first refresh with 21 peaks of
// 8000 it is 3500.
void CH3_AE_ManchesterRealTimeDecoder::recomputeThresholds() {
    if (state_.endMethod_ == CH3_AE_ManchesterState::EndByLength) {
        resetThresholds();
        return;
    }
    std::int64_t peakSum = 0;
    std::int64_t troughSum = 0;
    for (int i = 0; i < kPeakRing; ++i) {
        peakSum += static_cast<std::int64_t>(peaks_[i]);
        troughSum += static_cast<std::int64_t>(troughs_[i]);
    }
    highThreshold_ = static_cast<std::int32_t>(peakSum / 48);
    lowThreshold_ = static_cast<std::int32_t>(troughSum / 48);
}

// Keeps a running sum over the last 48 intervals by subtracting the entry it replaces. An interval
// out of range is stored as 9999, which alone adds about 208 to the average and so blocks the sync
// test at the usual rates until it leaves the ring. At 4000 bits/s, 3 to 13 samples are in range.
void CH3_AE_ManchesterRealTimeDecoder::addPreamblePeriod(std::int32_t period) {
    const int whole = static_cast<int>(std::floor(state_.S_));
    const int lo = std::min(static_cast<int>(std::floor(0.35 * state_.S_)), whole - 2);
    const int hi = std::max(static_cast<int>(std::floor(0.65 * state_.S_)), whole + 2);
    const std::int32_t value = (period < lo || period > hi) ? 9999 : period;
    preambleSum_ += value - preamble_[preambleIndex_];
    preamble_[preambleIndex_] = value;
    preambleAverage_ = preambleSum_ / 48.0;
    preambleIndex_ = (preambleIndex_ + 1) % kPreambleRing;
}

void CH3_AE_ManchesterRealTimeDecoder::emitSame() {
    curBit_ = prevBit_;
    state_.ReceiveBit(curBit_);
}

void CH3_AE_ManchesterRealTimeDecoder::emitChange() {
    curBit_ = prevBit_ == 1 ? 0 : 1;
    prevBit_ = curBit_;
    state_.ReceiveBit(curBit_);
}

// Reads from the middle of a bit: two half intervals mean the same bit again, one full interval
// means the other bit. From a previous 1, intervals of 11, 5 and 6 samples at 4000 bits/s give 0
// and 0. Groups spanning two bits are tried first, as their total tolerates a shifted edge inside;
// the order of the branches therefore matters.
void CH3_AE_ManchesterRealTimeDecoder::decideBit() {
    const auto& s = state_;
    const double A = queue_[queueRead_];
    const double B = queue_[(queueRead_ + 1) % kQueue];
    const double C = queue_[(queueRead_ + 2) % kQueue];
    const double D = queue_[(queueRead_ + 3) % kQueue];
    const double S = s.S_;
    int consumed = 0;
    if (in(A + B + C + D, s.S175_, s.S225_)) {
        emitSame();
        emitSame();
        consumed = 4;
    } else if (in(A + B + C, s.S175_, s.S225_) && in(A, 0.2 * S, 0.8 * S) && in(B, 0.2 * S, 0.8 * S) &&
               in(C, 0.7 * S, 1.3 * S)) {
        emitSame();
        emitChange();
        consumed = 3;
    } else if (in(A + B + C, s.S175_, s.S225_) && in(A, 0.7 * S, 1.3 * S) && in(B, 0.2 * S, 0.8 * S) &&
               in(C, 0.2 * S, 0.8 * S)) {
        emitChange();
        emitSame();
        consumed = 3;
    } else if (in(A + B, s.S175_, s.S225_) && in(A, 0.7 * S, 1.3 * S) && in(B, 0.7 * S, 1.3 * S)) {
        emitChange();
        emitChange();
        consumed = 2;
    } else if (in(A + B, s.S075_, s.S125_)) {
        emitSame();
        consumed = 2;
    } else if (in(A, s.S075_, 2 * S)) {
        // From here on the intervals fit no clean pattern. This branch accepts a stretched A as a
        // full interval; the next two give up on A, count it as a change and realign on the
        // intervals after it.
        emitChange();
        consumed = 1;
    } else if (in(B + C, s.S075_, s.S125_)) {
        emitChange();
        emitSame();
        consumed = 3;
    } else if (in(B, s.S075_, 2 * S)) {
        emitChange();
        emitChange();
        consumed = 2;
    } else {
        goIdle();  // ends a packet by silence
        return;
    }
    queueRead_ = (queueRead_ + consumed) % kQueue;
}

}  // namespace draviton
