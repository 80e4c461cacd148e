#pragma once

// Transmit half of the audio-jack modem. A command frame is modulated once, ahead of time, into one
// of two waveform buffers; the output callback on the audio I/O thread then copies (or hard-limits)
// the waveform, or plays silence, the power tone or test tones, buffer by buffer.
//
// Threads: rendering and the tone setters run on the caller's thread, the output callback on the I/O
// thread. A new waveform is written into the buffer that is not published and becomes current in one
// switch. Before a buffer is rewritten or freed, the writer waits until no output callback that could
// still be reading it is in progress, so the callback never blocks and never sees freed memory.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kespa/channel/audio/ch3_ae_audio_buffer.h"

namespace draviton {

class CH3_AE_CommandGenerator {
  public:
    static constexpr double kSampleRate = 44100;

    CH3_AE_CommandGenerator() = default;
    ~CH3_AE_CommandGenerator() { Clear(); }
    CH3_AE_CommandGenerator(const CH3_AE_CommandGenerator&) = delete;
    CH3_AE_CommandGenerator& operator=(const CH3_AE_CommandGenerator&) = delete;

    void Clear();
    static double getSampleRate() { return kSampleRate; }

    double cmdOutputFrequency() const { return cmdOutputFrequency_.load(); }
    void setCmdOutputFrequency(double frequency) { cmdOutputFrequency_.store(frequency); }
    std::int32_t audioCallbackCode() const { return audioCallbackCode_.load(); }
    void setAudioCallbackCode(std::int32_t code) { audioCallbackCode_.store(code); }
    bool isUseWavResult1() const { return isUseWavResult1_.load(); }
    bool isNeedToResetPacket() const { return isNeedToResetPacket_.load(); }
    void setIsNeedToResetPacket(bool value) { isNeedToResetPacket_.store(value); }
    bool isPlayZero() const { return isPlayZero_.load(); }
    void setIsPlayZero(bool value) { isPlayZero_.store(value); }
    bool isPlayFrequencyAndNonCmd() const { return isPlayFrequencyAndNonCmd_.load(); }
    bool isPlayPrefixFreq() const { return isPlayPrefixFreq_.load(); }
    bool isPlayNonStopPowerFreq() const { return isPlayNonStopPowerFreq_.load(); }
    double freqRate_Prefix() const { return freqRate_Prefix_.load(); }
    double freqPlayTimeInSecond_Prefix() const { return freqPlayTimeInSecond_Prefix_.load(); }
    double freqRate2() const { return freqRate2_.load(); }
    double freqPlayTimeInSecond2() const { return freqPlayTimeInSecond2_.load(); }
    std::int32_t totalPlayedPackage() const { return totalPlayedPackage_.load(); }
    void setTotalPlayedPackage(std::int32_t value) { totalPlayedPackage_.store(value); }
    // The lengths in samples of the two waveform buffers (0 when a buffer does not exist).
    std::int32_t wavResultLen1() const;
    std::int32_t wavResultLen2() const;
    // A copy of the waveform being played (empty when none).
    std::vector<std::int16_t> playingWaveform() const;

    // What to play; each takes effect at the next output callback.
    void GenerateTone_PlayZero();
    void GenerateTone_PlayNonStopPowerFreq();
    void GenerateTone_FrequencyPlayTimeInSecond(double frequency, double seconds);
    void GenerateTone_FrequencyPlayTimeInSecond1Frequency2PlayTimeInSecond2(double frequency1,
                                                                            double seconds1,
                                                                            double frequency2,
                                                                            double seconds2);
    void GenerateTone_FreqAndCommandFreqPlayTimeInSecondWholeCmdDataWavLengthMode(
        double frequency, double seconds, std::span<const std::uint8_t> frame, std::int32_t wavLength,
        std::int32_t mode);
    void GenerateTone_FreqAndCommandFreqPlayTimeInSecondWholeCmdDataWavLength(
        double frequency, double seconds, std::span<const std::uint8_t> frame, std::int32_t wavLength) {
        GenerateTone_FreqAndCommandFreqPlayTimeInSecondWholeCmdDataWavLengthMode(frequency, seconds, frame,
                                                                                 wavLength, 0);
    }
    void GenerateTone_CommandWavLength(std::span<const std::uint8_t> frame, std::int32_t wavLength) {
        GenerateTone_CommandWavLengthMode(frame, wavLength, 0);
    }
    // Renders the frame (absent or empty: silence). wavLength is in samples, two per output frame.
    void GenerateTone_CommandWavLengthMode(std::span<const std::uint8_t> frame, std::int32_t wavLength,
                                           std::int32_t mode);
    void resetWavResultWithNewLength(std::int32_t length);
    static std::string decimalToBinary(std::int64_t n);

    // Coders over a sample buffer; each returns the position after what it wrote and writes nothing
    // beyond the buffer. WriteBit takes and returns frame positions, the others sample positions.
    std::int32_t WriteByteCurrentDataMode(std::span<std::int16_t> buffer, std::int32_t position,
                                          std::uint8_t byte, std::int32_t mode);
    std::int32_t WriteBitCurrentBOne(std::span<std::int16_t> buffer, std::int32_t framePosition,
                                     bool one) const;
    std::int32_t WriteBit_11025CurrentBOneMode(std::span<std::int16_t> buffer, std::int32_t position,
                                               bool one, std::int32_t mode);
    static std::int32_t WriteSymbol_11025CurrentSymbolTypeMode(std::span<std::int16_t> buffer,
                                                               std::int32_t position, std::int32_t symbolType,
                                                               std::int32_t mode);
    static std::int32_t WriteBit_FSKCurrentBOneMode(std::span<std::int16_t> buffer, std::int32_t position,
                                                    bool one, std::int32_t mode);
    static std::int32_t WriteSymbol_FSKCurrentSymbolTypeMode(std::span<std::int16_t> buffer,
                                                             std::int32_t position, std::int32_t symbolType,
                                                             std::int32_t mode);

    // On the I/O thread: fills n frames of the first buffer (two big-endian channels) with the variant
    // named by audioCallbackCode; any other code leaves the output untouched.
    void playerCallbackHandlerAudioBufferList(std::uint32_t frames, CH3_AE_AudioBufferList buffers);

  private:
    enum class Variant { C01, C03, C04, C05, C06 };
    void fill(Variant variant, std::int16_t* out, std::int32_t frames);
    void waitForReaders() const;
    void clearLocked();
    void resetSpareLocked(std::int32_t length);

    std::atomic<double> cmdOutputFrequency_{3000.0};
    std::atomic<std::int32_t> audioCallbackCode_{0};
    std::atomic<bool> isUseWavResult1_{true};
    std::atomic<bool> isNeedToResetPacket_{false};
    std::atomic<bool> isPlayZero_{true};
    std::atomic<bool> isPlayFrequencyAndNonCmd_{false};
    std::atomic<bool> isPlayPrefixFreq_{false};
    std::atomic<bool> isPlayNonStopPowerFreq_{false};
    std::atomic<double> freqRate_Prefix_{0};
    std::atomic<double> freqPlayTimeInSecond_Prefix_{0};
    std::atomic<double> freqRate2_{0};
    std::atomic<double> freqPlayTimeInSecond2_{0};
    std::atomic<std::int32_t> totalPlayedPackage_{0};
    std::array<std::uint8_t, 2> prevState_{0, 0};

    // Waveforms: index 0 is wavResult1, 1 is wavResult2. `published_` names the one the callback may
    // read (-1: none); the other is touched only after waitForReaders().
    std::array<std::unique_ptr<std::int16_t[]>, 2> wav_;
    std::array<std::int32_t, 2> wavLen_{0, 0};
    std::atomic<int> published_{-1};
    mutable std::atomic<int> readers_{0};
    mutable std::mutex writeMutex_;  // one writer at a time; the output callback never takes it
    std::vector<std::int16_t> work_;
};

}  // namespace draviton
