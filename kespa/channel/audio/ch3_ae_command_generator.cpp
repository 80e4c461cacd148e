/*
 * Turns command bytes into 16-bit two-channel waveforms and plays them, or computed tones or
 * silence, into an output buffer. Rendering goes from frame to byte to bit to symbol, each step
 * handing on the position it reached, and the result is copied from a scratch vector into the
 * spare buffer and published. On the output side fill() tests the flags in a fixed order: silence
 * first, then tones, then the command with its optional prefix tone. Both sides meet in the
 * atomics and the running frame count, which isNeedToResetPacket_ sends back to zero.
 */
#include "kespa/channel/audio/ch3_ae_command_generator.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace draviton {
namespace {

// Symbol waveforms, one value per frame (both channels carry it).
constexpr std::array<std::array<std::int16_t, 4>, 4> kSine11025 = {{
    {0, -32768, 0, 32767},        // type 0
    {0, 32767, 0, -32768},        // type 1
    {0, -23170, -32768, -23170},  // type 2
    {0, 23170, 32767, 23170},     // type 3
}};
// Each type begins and ends with the same polarity as its sine counterpart, so the choice made in
// WriteBit_11025CurrentBOneMode suits either table.
constexpr std::array<std::array<std::int16_t, 4>, 4> kSquare11025 = {{
    {-32768, -32768, 32767, 32767},
    {32767, 32767, -32768, -32768},
    {-32768, -32768, -32768, -32768},
    {32767, 32767, 32767, 32767},
}};
// A table holds one full cycle, so its length sets the frequency: 44100 / 4 = 11025, 44100 / 6 =
// 7350 and 44100 / 8 = 5512.5 Hz. Symbols therefore differ in duration, and a frame's length
// depends on its bits.
constexpr std::array<std::int16_t, 4> kFsk11025 = {0, -32768, 0, 32767};
constexpr std::array<std::int16_t, 6> kFsk7350 = {0, -28416, -28416, 0, 28160, 28160};
constexpr std::array<std::int16_t, 8> kFsk5512 = {0, -23296, -32768, -23296, 0, 23040, 32767, 23048};

// 24 frames make 44100 / 24 = 1837.5 Hz. Entries 0 and 12 keep the zero of the initialiser.
constexpr std::array<std::int16_t, 24> makeFsk1837() {
    std::array<std::int16_t, 24> t{};
    for (int i = 1; i < 12; ++i) t[i] = -32768;
    for (int i = 13; i < 24; ++i) t[i] = 32767;
    return t;
}
// 36 frames make 1225 Hz. Only entry 0 stays zero here; the high half starts directly at 18.
constexpr std::array<std::int16_t, 36> makeFsk1225() {
    std::array<std::int16_t, 36> t{};
    for (int i = 1; i < 18; ++i) t[i] = -32768;
    for (int i = 18; i < 36; ++i) t[i] = 32767;
    return t;
}
constexpr auto kFsk1837 = makeFsk1837();
constexpr auto kFsk1225 = makeFsk1225();

// Writes a table of frames at a sample position, both channels, within the buffer.
std::int32_t writeFrames(std::span<std::int16_t> buffer, std::int32_t position,
                         std::span<const std::int16_t> frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::size_t at = static_cast<std::size_t>(position) + 2 * i;
        // A table that does not fit is cut at the last whole frame, but the returned position
        // still advances by its full length, so later symbols fall outside too instead of filling
        // the gap.
        if (position < 0 || at + 1 >= buffer.size()) break;
        buffer[at] = frames[i];
        buffer[at + 1] = frames[i];
    }
    return position + static_cast<std::int32_t>(2 * frames.size());
}

std::int16_t toBigEndian(std::int16_t v) {
    // Swapping the unsigned value keeps the right shift from dragging in the sign bit: 0x8008
    // becomes 0x0880.
    const auto u = static_cast<std::uint16_t>(v);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 8) | (u << 8)));
}

// Zero counts as negative, so a zero sample inside a hard-limited waveform comes out as -32760 and
// not as silence.
std::int16_t hardLimit(double s) { return s <= 0 ? -32760 : 32760; }

// The phase is computed from the frame number rather than accumulated, so a tone continues
// smoothly across callbacks as long as the count does.
double toneValue(double frequency, std::int64_t frame) {
    return std::trunc(std::sin(frequency * 2 * M_PI * static_cast<double>(frame) / 44100.0) * 32760);
}

// Counted in samples, two per frame: the frame count restarts once it passes 499999999, a little
// over 3 hours of output, and so stays within the 32 bits of totalPlayedPackage_.
constexpr std::int64_t kCountLimit = 999999998;

}  // namespace

// Call this only after published_ has stopped naming the buffer to be touched; otherwise a
// callback starting after the wait could still pick that buffer up.
void CH3_AE_CommandGenerator::waitForReaders() const {
    // An output callback takes microseconds; the writer yields until the one in progress is done.
    while (readers_.load() != 0) std::this_thread::yield();
}

void CH3_AE_CommandGenerator::Clear() {
    std::lock_guard lock(writeMutex_);
    clearLocked();
}

// The caller holds writeMutex_.
void CH3_AE_CommandGenerator::clearLocked() {
    // Withdrawing the waveform must come before the wait, and the wait before the reset, or a
    // callback could read freed memory.
    published_.store(-1);
    waitForReaders();
    for (auto& w : wav_) w.reset();
    wavLen_ = {0, 0};
    isUseWavResult1_.store(true);
    isNeedToResetPacket_.store(false);
}

std::int32_t CH3_AE_CommandGenerator::wavResultLen1() const {
    std::lock_guard lock(writeMutex_);
    return wav_[0] ? wavLen_[0] : 0;
}

std::int32_t CH3_AE_CommandGenerator::wavResultLen2() const {
    std::lock_guard lock(writeMutex_);
    return wav_[1] ? wavLen_[1] : 0;
}

std::vector<std::int16_t> CH3_AE_CommandGenerator::playingWaveform() const {
    std::lock_guard lock(writeMutex_);
    // Holding the lock keeps a writer from replacing or freeing the buffer while it is copied.
    const int p = published_.load();
    if (p < 0 || !wav_[p]) return {};
    return std::vector<std::int16_t>(wav_[p].get(), wav_[p].get() + wavLen_[p]);
}

void CH3_AE_CommandGenerator::GenerateTone_PlayZero() {
    // Raised first, so a command callback in progress sees it at its next frame in the variants
    // that recheck it, and Clear() can then free the waveforms.
    isPlayZero_.store(true);
    isPlayFrequencyAndNonCmd_.store(false);
    isPlayPrefixFreq_.store(false);
    isPlayNonStopPowerFreq_.store(false);
    freqRate_Prefix_.store(0);
    freqPlayTimeInSecond_Prefix_.store(0);
    freqRate2_.store(0);
    freqPlayTimeInSecond2_.store(0);
    Clear();
}

void CH3_AE_CommandGenerator::GenerateTone_PlayNonStopPowerFreq() {
    isPlayZero_.store(false);
    isPlayFrequencyAndNonCmd_.store(false);
    // Only variant C01 acts on this flag. The other setters leave it alone, so the power tone
    // accompanies later commands until GenerateTone_PlayZero() ends it.
    isPlayNonStopPowerFreq_.store(true);
}

void CH3_AE_CommandGenerator::GenerateTone_FrequencyPlayTimeInSecond(double frequency, double seconds) {
    isPlayZero_.store(false);
    isPlayPrefixFreq_.store(false);
    freqRate_Prefix_.store(0);
    freqPlayTimeInSecond_Prefix_.store(0);
    freqRate2_.store(frequency);
    freqPlayTimeInSecond2_.store(seconds);
    // The restart is requested before the tone flag goes up, so a callback that sees the new flag
    // also finds the request and times the tone from frame 0.
    isNeedToResetPacket_.store(true);
    isPlayFrequencyAndNonCmd_.store(true);
}

void CH3_AE_CommandGenerator::GenerateTone_FrequencyPlayTimeInSecond1Frequency2PlayTimeInSecond2(
    double frequency1, double seconds1, double frequency2, double seconds2) {
    isPlayZero_.store(false);
    freqRate_Prefix_.store(frequency1);
    freqPlayTimeInSecond_Prefix_.store(seconds1);
    freqRate2_.store(frequency2);
    freqPlayTimeInSecond2_.store(seconds2);
    isPlayPrefixFreq_.store(true);
    isNeedToResetPacket_.store(true);
    isPlayFrequencyAndNonCmd_.store(true);
}

void CH3_AE_CommandGenerator::GenerateTone_FreqAndCommandFreqPlayTimeInSecondWholeCmdDataWavLengthMode(
    double frequency, double seconds, std::span<const std::uint8_t> frame, std::int32_t wavLength,
    std::int32_t mode) {
    isPlayZero_.store(false);
    isPlayFrequencyAndNonCmd_.store(false);
    freqRate_Prefix_.store(frequency);
    freqPlayTimeInSecond_Prefix_.store(seconds);
    freqRate2_.store(0);
    freqPlayTimeInSecond2_.store(0);
    isPlayPrefixFreq_.store(true);
    isNeedToResetPacket_.store(true);
    // If this call finds nothing to render it turns isPlayZero_ back on, which fill() tests first,
    // so the prefix tone is not heard either.
    GenerateTone_CommandWavLengthMode(frame, wavLength, mode);
}

void CH3_AE_CommandGenerator::resetWavResultWithNewLength(std::int32_t length) {
    std::lock_guard lock(writeMutex_);
    resetSpareLocked(length);
}

void CH3_AE_CommandGenerator::resetSpareLocked(std::int32_t length) {
    // isUseWavResult1_ tells which buffer is current and the spare is the other one. After a clear
    // the first command goes to index 1, the next to index 0, and so on in turn.
    const int spare = isUseWavResult1_.load() ? 1 : 0;
    if (published_.load() == spare) published_.store(-1);
    // Even when the spare is not published, a callback that began before the last switch may still
    // be reading it.
    waitForReaders();
    const std::int32_t n = std::max(length, 0);
    // make_unique zeroes the array, so a buffer that is never filled plays as zeros. A length of 0
    // still gives a non-null pointer.
    wav_[spare] = std::make_unique<std::int16_t[]>(static_cast<std::size_t>(n));
    wavLen_[spare] = n;
}

void CH3_AE_CommandGenerator::GenerateTone_CommandWavLengthMode(std::span<const std::uint8_t> frame,
                                                                std::int32_t wavLength, std::int32_t mode) {
    isPlayFrequencyAndNonCmd_.store(false);
    if (frame.empty() || wavLength == 0) {
        isPlayZero_.store(true);
        return;
    }
    isPlayZero_.store(false);
    const auto bytes = static_cast<std::int32_t>(frame.size());
    std::int32_t length = wavLength;
    // These modes ignore wavLength unless it is 0 and reserve room for all bits being ones, the
    // longer symbol: 8 bits x 36 frames x 2 channels = 576 samples a byte in mode 4, 8 x 8 x 2 =
    // 128 in mode 3 and 8 x 6 x 2 = 96 in mode 2. In mode 2 the byte 0x0F fills 4 x 12 + 4 x 8 =
    // 80 samples, and the unused 16 remain as zeros at the end.
    if (mode == 4) length = 576 * bytes;
    if (mode == 3) length = 128 * bytes;
    if (mode == 2) length = 96 * bytes;
    length = std::max(length, 0);

    std::lock_guard lock(writeMutex_);
    work_.assign(static_cast<std::size_t>(length) + 10, 0);
    resetSpareLocked(length);
    // Every frame starts from the same coder state, so equal bytes give equal waveforms whatever
    // was sent before.
    prevState_ = {0, 0};
    std::int32_t position = 0;
    for (const std::uint8_t byte : frame) position = WriteByteCurrentDataMode(work_, position, byte, mode);

    const int spare = isUseWavResult1_.load() ? 1 : 0;
    // The spare is filled completely before it is published. A rendering shorter than length ends
    // in zeros, a longer one is cut.
    std::copy_n(work_.begin(), length, wav_[spare].get());
    isUseWavResult1_.store(spare == 0);
    published_.store(spare);
    // Raised after the switch; the other way round, a whole callback could use up the restart on
    // the old waveform.
    isNeedToResetPacket_.store(true);
}

// Gives no leading zeros: 6 becomes "110", while 0 and negative numbers give an empty string.
std::string CH3_AE_CommandGenerator::decimalToBinary(std::int64_t n) {
    std::string digits;
    for (; n > 0; n /= 2) digits.insert(digits.begin(), static_cast<char>('0' + n % 2));
    return digits;
}

std::int32_t CH3_AE_CommandGenerator::WriteByteCurrentDataMode(std::span<std::int16_t> buffer,
                                                               std::int32_t position, std::uint8_t byte,
                                                               std::int32_t mode) {
    const double f = cmdOutputFrequency_.load();
    // Bits go out most significant first. In the WriteBitCurrentBOne branch position counts
    // frames, in the other two it counts samples; a frame starts at 0, which is the same in both
    // units.
    for (int bit = 7; bit >= 0; --bit) {
        const bool one = (byte >> bit) & 1;
        if (mode < 2 && f > 11024 && f < 11026) {
            position = WriteBit_11025CurrentBOneMode(buffer, position, one, mode);
        } else if (mode < 2) {
            position = WriteBitCurrentBOne(buffer, position, one);
        } else {
            position = WriteBit_FSKCurrentBOneMode(buffer, position, one, mode);
        }
    }
    return position;
}

std::int32_t CH3_AE_CommandGenerator::WriteBitCurrentBOne(std::span<std::int16_t> buffer,
                                                          std::int32_t framePosition, bool one) const {
    const double f = cmdOutputFrequency_.load();
    if (!(f > 0)) return framePosition;
    const std::int32_t p = framePosition;
    // The end of each bit is taken from the whole number of cycles since the start, so rounding
    // does not add up. At 3000 Hz a cycle is 14.7 frames: from p = 0, k = 1 and end = 14; from p =
    // 14, k = 2 and end = 29; from p = 29, k = 3 and end = 44.
    const auto k = static_cast<std::int64_t>(std::ceil(p * f / 44100.0)) + 1;
    const auto end = static_cast<std::int32_t>(static_cast<float>(k * 44100) / f);
    const std::int32_t mid = p + (end - p) / 2;
    const std::size_t frames = buffer.size() / 2;
    for (std::int32_t i = std::max(p, 0); i < end && static_cast<std::size_t>(i) < frames; ++i) {
        const bool first = i < mid;
        buffer[2 * i] = first ? 32767 : -32768;
        // The first channel is high then low for every bit. The second equals it for a zero and is
        // its inverse for a one, so the data is in the second channel.
        buffer[2 * i + 1] = (first != one) ? 32767 : -32768;
    }
    return end;
}

std::int32_t CH3_AE_CommandGenerator::WriteBit_11025CurrentBOneMode(std::span<std::int16_t> buffer,
                                                                    std::int32_t position, bool one,
                                                                    std::int32_t mode) {
    const int pb = prevState_[0];
    const int ps = prevState_[1];
    const bool psOneOrTwo = ps == 1 || ps == 2;
    int type = 0;
    // Types 1 and 2 end low, types 0 and 3 end high, and the new symbol starts with the opposite
    // polarity, so the signal swings at every bit boundary. From the state {0, 0} the bits 1, 0, 0
    // give types 2, 3, 0.
    if ((one ? 1 : 0) == pb) {
        type = psOneOrTwo ? 1 : 0;  // a full cycle
    } else {
        type = psOneOrTwo ? 3 : 2;  // a half cycle
    }
    prevState_ = {static_cast<std::uint8_t>(one ? 1 : 0), static_cast<std::uint8_t>(type)};
    return WriteSymbol_11025CurrentSymbolTypeMode(buffer, position, type, mode);
}

std::int32_t CH3_AE_CommandGenerator::WriteSymbol_11025CurrentSymbolTypeMode(std::span<std::int16_t> buffer,
                                                                             std::int32_t position,
                                                                             std::int32_t symbolType,
                                                                             std::int32_t mode) {
    const auto& tables = mode == 0 ? kSine11025 : kSquare11025;
    writeFrames(buffer, position, tables[static_cast<std::size_t>(symbolType & 3)]);
    return position + 8;
}

std::int32_t CH3_AE_CommandGenerator::WriteBit_FSKCurrentBOneMode(std::span<std::int16_t> buffer,
                                                                  std::int32_t position, bool one,
                                                                  std::int32_t mode) {
    return WriteSymbol_FSKCurrentSymbolTypeMode(buffer, position, one ? 1 : 0, mode);
}

std::int32_t CH3_AE_CommandGenerator::WriteSymbol_FSKCurrentSymbolTypeMode(std::span<std::int16_t> buffer,
                                                                           std::int32_t position,
                                                                           std::int32_t symbolType,
                                                                           std::int32_t mode) {
    const bool one = symbolType != 0;
    if (mode == 2)
        return writeFrames(buffer, position, one ? std::span<const std::int16_t>(kFsk7350) : kFsk11025);
    if (mode == 3)
        return writeFrames(buffer, position, one ? std::span<const std::int16_t>(kFsk5512) : kFsk11025);
    return writeFrames(buffer, position, one ? std::span<const std::int16_t>(kFsk1225) : kFsk1837);
}

void CH3_AE_CommandGenerator::playerCallbackHandlerAudioBufferList(std::uint32_t frames,
                                                                   CH3_AE_AudioBufferList buffers) {
    Variant variant;
    switch (audioCallbackCode_.load()) {
        case 1:
            variant = Variant::C01;
            break;
        case 3:
            variant = Variant::C03;
            break;
        case 4:
            variant = Variant::C04;
            break;
        case 5:
            variant = Variant::C05;
            break;
        case 6:
            variant = Variant::C06;
            break;
        default:
            return;
    }
    if (buffers.empty() || !buffers[0].mData) return;
    // Limits the frame count to what the buffer can hold at two 16-bit samples per frame.
    const std::uint32_t room = buffers[0].mDataByteSize / (2 * sizeof(std::int16_t));
    fill(variant, buffers[0].mData, static_cast<std::int32_t>(std::min(frames, room)));
}

void CH3_AE_CommandGenerator::fill(Variant variant, std::int16_t* out, std::int32_t n) {
    if (n <= 0) return;
    std::int64_t total = totalPlayedPackage_.load(std::memory_order_relaxed);
    auto put = [out](std::int32_t j, std::int16_t first, std::int16_t second) {
        out[2 * j] = toBigEndian(first);
        out[2 * j + 1] = toBigEndian(second);
    };
    auto finish = [&] {
        totalPlayedPackage_.store(static_cast<std::int32_t>(total + n), std::memory_order_relaxed);
    };

    if (isPlayZero_.load()) {
        std::fill_n(out, 2 * n, 0);
        if (variant == Variant::C04 && total > 10000) total = 0;
        finish();
        return;
    }

    // A tone frame: both channels hard-limited, except C06 which plays the raw tone on the second
    // channel only.
    auto putTone = [&](std::int32_t j, double frequency) {
        const double v = toneValue(frequency, total + j);
        if (variant == Variant::C06) {
            put(j, 0, static_cast<std::int16_t>(v));
        } else {
            put(j, hardLimit(v), hardLimit(v));
        }
    };
    // While the prefix tone plays: true when frame j was handled by it. When the prefix ends, frame j
    // stays unwritten and the count restarts so that the next frame is the first of what follows.
    auto prefix = [&](std::int32_t j, std::int64_t k) {
        if (!isPlayPrefixFreq_.load()) return false;
        if (k < 2 * freqPlayTimeInSecond_Prefix_.load() * 44100) {
            putTone(j, freqRate_Prefix_.load());
        } else {
            isPlayPrefixFreq_.store(false);
            // With n = 512 and the prefix ending at j = 99, total becomes -100, frame 100 counts
            // as 0 and finish() stores 412.
            total = -(static_cast<std::int64_t>(j) + 1);
        }
        return true;
    };
    auto wrap = [&](std::int32_t j) {
        if (2 * (total + j) > kCountLimit) total = 0;
    };

    const bool tones = isPlayFrequencyAndNonCmd_.load();
    if (tones && (variant == Variant::C04 || variant == Variant::C05 || variant == Variant::C06)) {
        if (isNeedToResetPacket_.exchange(false)) total = 0;
        const double f2 = freqRate2_.load();
        const double t2 = freqPlayTimeInSecond2_.load();
        for (std::int32_t j = 0; j < n; ++j) {
            wrap(j);
            // Index of the frame's second sample, hence always odd. One second of tone is exactly
            // 44100 frames: frame 44099 gives 88199, below the limit of 88200, and frame 44100
            // gives 88201.
            const std::int64_t k = 2 * (total + j) + 1;
            if (variant != Variant::C05 && prefix(j, k)) continue;
            if (k < 2 * t2 * 44100) {
                putTone(j, f2);
            } else {
                put(j, 0, 0);
            }
        }
        finish();
        return;
    }

    // Command. The published waveform stays valid while readers_ counts this callback.
    readers_.fetch_add(1);
    // Loaded after readers_ was raised: either the writer sees this reader and waits, or this load
    // sees the index the writer has already changed. Every way out below must lower readers_
    // again, or the next writer waits forever.
    const int p = published_.load();
    const std::int16_t* wave = p >= 0 ? wav_[p].get() : nullptr;
    // Without a waveform L is 0, so the comparisons with k keep wave from being dereferenced.
    const std::int64_t L = wave ? wavLen_[p] : 0;
    if (isNeedToResetPacket_.exchange(false)) total = 0;

    if (variant == Variant::C01) {
        const bool power = isPlayNonStopPowerFreq_.load();
        for (std::int32_t j = 0; j < n; ++j) {
            wrap(j);
            const std::int64_t k = 2 * (total + j) + 1;
            // The step is 2 * pi * 5000 / 44100, a 5000 Hz tone whose phase starts anew with each
            // callback because it depends on j alone.
            const std::int16_t second =
                power ? hardLimit(std::trunc(std::sin(j * 31415.926535897932 / 44100) * 32760)) : 0;
            // The odd index reads the second channel, where WriteBitCurrentBOne puts the data; the
            // other coders write both channels alike.
            const std::int16_t first = k < L ? hardLimit(wave[k]) : 0;
            put(j, first, second);
        }
        readers_.fetch_sub(1);
        finish();
        return;
    }

    for (std::int32_t j = 0; j < n; ++j) {
        if (isPlayZero_.load(std::memory_order_relaxed)) {
            if (variant != Variant::C06) {
                readers_.fetch_sub(1);
                return;  // silenced mid-buffer: the count is not advanced
            }
            put(j, 0, 0);
            continue;
        }
        wrap(j);
        const std::int64_t k = 2 * (total + j) + 1;
        // C03 plays the command without its prefix tone.
        if (variant != Variant::C03 && prefix(j, k)) continue;
        if (k >= L) {
            put(j, 0, 0);
            continue;
        }
        const std::int16_t s = wave[k];
        switch (variant) {
            case Variant::C03:
            case Variant::C04:
                put(j, s, s);
                break;
            case Variant::C05:
                put(j, hardLimit(s), hardLimit(s));
                break;
            default:  // C06
                put(j, hardLimit(s), 0);
                break;
        }
    }
    readers_.fetch_sub(1);
    finish();
}

}  // namespace draviton
