#pragma once

// The input side of a swipe job: the microphone is recorded in 20 ms buffers; each buffer runs
// through a narrow band-pass around 2 kHz (the reader's bit rate) and is reduced to one mean energy
// for the energy gate, and its raw samples are appended to the sample store for the decode job.
//
// The recording is an input-only play-and-record unit. Its cycles (on the audio hardware's thread)
// are cut into 20 ms buffers here, so the gate sees the same buffers whatever the cycle length.
// StartRecord and StopRecord run on the main thread; stopping waits for a cycle in progress, so once
// it returns the sample store is no longer written.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "magreader/reader_decode_mag_controller.h"
#include "platform/audio/play_and_record_unit.h"

namespace draviton {

class Reader_WavBuffer;
class ReaderPowerGenerator;

// Second-order Butterworth band-pass for 1950 to 2050 Hz at 44100 samples/s, unity gain at 2000 Hz;
// its history (four inputs, four outputs) carries over from one call to the next.
class Reader_BandPassFilter {
  public:
    void Reset();
    void Process(const double* in, double* out, int count);

  private:
    std::array<double, 4> x_{};  // newest first
    std::array<double, 4> y_{};
};

class ReaderSignalReceiver {
  public:
    static constexpr double kBufferSeconds = 0.02;
    static constexpr int kMaxBufferFrames = 3528;

    ReaderSignalReceiver();
    ~ReaderSignalReceiver();
    ReaderSignalReceiver(const ReaderSignalReceiver&) = delete;
    ReaderSignalReceiver& operator=(const ReaderSignalReceiver&) = delete;

    // Resets the filter and the gate (to waiting) and starts the input. On failure the text goes to
    // the log and nothing records, so the gate never moves.
    bool StartRecord();
    void StopRecord();
    bool isRunning() const { return running_.load(); }

    void SetWavBuffer(Reader_WavBuffer* buffer) { wavBuffer_ = buffer; }
    void SetPowerGenerator(ReaderPowerGenerator* generator) { powerGenerator_ = generator; }
    ReaderPowerGenerator* powerGenerator() const { return powerGenerator_; }
    // The gate's time-out in seconds of 20 ms buffers (truncated).
    void SetDecodeMagControllerTimeout(double seconds);

    // Bytes of one buffer of `seconds` in 16-bit mono at `sampleRate`: the frame count rounded up.
    static int ComputeRecordBufferSize(double sampleRate, double seconds);

    // One recorded buffer of `count` samples.
    void MyInputBufferHandler(const std::int16_t* samples, int count);

    Reader_DecodeMagController& gate() { return gate_; }
    const Reader_DecodeMagController& gate() const { return gate_; }
    int lastGateState() const { return lastGateState_.load(); }
    int bufferFrames() const { return bufferFrames_; }

  private:
    int render(std::uint32_t frames, const std::int16_t* recorded);

    Reader_DecodeMagController gate_;
    Reader_BandPassFilter filter_;
    std::array<double, kMaxBufferFrames> input_{};
    std::array<double, kMaxBufferFrames> output_{};
    std::array<std::int16_t, kMaxBufferFrames> pending_{};
    int pendingFrames_ = 0;
    int bufferFrames_ = 882;
    Reader_WavBuffer* wavBuffer_ = nullptr;
    ReaderPowerGenerator* powerGenerator_ = nullptr;
    std::unique_ptr<vplatform::audio::PlayAndRecordUnit> unit_;
    std::atomic<bool> running_{false};
    std::atomic<int> lastGateState_{Reader_GateIdle};
};

// "Error: <text> (<status>)": the status as four characters when they are printable, else as a
// number. Audio failures of the reader library are logged this way.
void Reader_logAudioFailure(const char* text, long status);

}  // namespace draviton
