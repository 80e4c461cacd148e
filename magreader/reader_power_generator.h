#pragma once

// The reader takes its power and its wake-up signal from a square-wave tone on the headphone output:
// 0.2 s of tone (5000 Hz for a swipe job, 500 Hz for a KSN job), then silence while the job runs. To
// end a job the generator plays one 40 ms burst at 1000 Hz and stops by itself.
//
// It behaves as an output queue of three buffers of 1764 frames (16-bit, two channels, big-endian):
// every buffer that has been played is handed to AQBufferCallback, which fills it with the next
// frames and queues it again. The queue is played by an output-only play-and-record unit whose
// cycles (on the audio hardware's thread) drain the queued buffers in order.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/audio/play_and_record_unit.h"

namespace draviton {

class ReaderPowerGenerator {
  public:
    static constexpr double kSampleRate = 44100;
    static constexpr int kChannels = 2;
    static constexpr int kBufferCount = 3;
    static constexpr int kFramesPerBuffer = 1764;  // 40 ms
    static constexpr int kToneFrames = 8820;       // 0.2 s
    static constexpr float kDefaultFrequency = 5000;
    static constexpr float kStopBurstFrequency = 1000;

    enum ToneMode : int { PowerTone = 0, StopBurst = 1 };

    ReaderPowerGenerator();
    ~ReaderPowerGenerator();
    ReaderPowerGenerator(const ReaderPowerGenerator&) = delete;
    ReaderPowerGenerator& operator=(const ReaderPowerGenerator&) = delete;

    void setFrequency(float hz) { frequency_ = hz; }
    float frequency() const { return frequency_; }

    // Makes the output unit (volume 0.35 on the one device model that needs it, else 1.0).
    bool SetupNewQueue();
    // Fills and queues the three buffers from the start of the tone and starts playing. Failures
    // are logged; the generator then does not run.
    void StartQueue(bool resume);
    // Stops at once.
    void StopQueue();
    // StopBurst: the next buffer filled is the burst, after which the queue ends by itself.
    void SetWavMode(int mode) { mode_.store(mode); }
    int wavMode() const { return mode_.load(); }

    bool isRunning() const;
    bool isSetUp() const { return unit_ != nullptr; }
    float volume() const { return volume_; }

  private:
    // Fills buffer `index` with the next frames and queues it, unless the queue is stopping.
    void AQBufferCallback(int index);
    int render(std::uint32_t frames, std::int16_t* output);
    void isRunningProc(bool running) { running_.store(running); }

    std::unique_ptr<vplatform::audio::PlayAndRecordUnit> unit_;
    std::array<std::array<std::int16_t, kFramesPerBuffer * kChannels>, kBufferCount> buffers_{};
    // The queue, oldest first, and how far the oldest buffer has been played.
    std::array<int, kBufferCount> queue_{};
    int queued_ = 0;
    int queueHead_ = 0;
    int playedFrames_ = 0;
    std::atomic<int> mode_{PowerTone};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> running_{false};
    float frequency_ = kDefaultFrequency;
    float volume_ = 1.0f;
    int frameCounter_ = 0;
    std::uint64_t totalFrames_ = 0;
};

}  // namespace draviton
