#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/audio/audio_session.h"
#include "platform/audio/play_and_record_unit.h"
#include "platform/core/notification_center.h"

namespace vendamo {

// The success and error tones of a contactless read, played on the device itself: a sine wave
// through an output-only unit of the audio layer, with the device volume raised to 0.75 while a tone
// plays when it was below 0.5, and put back afterwards. A tone blocks its caller for its whole
// pattern. play(), stop() and the session's interruption handler are serialised, so at most one
// unit exists at a time.
class AudioUtils {
  public:
    // Waits out a part of a pattern; by default the calling thread sleeps. Tests pump the audio
    // hardware here instead.
    using Pause = std::function<void(double seconds)>;

    static constexpr double kSampleRate = 44100;
    static constexpr double kSuccessFrequency = 1500;
    static constexpr double kErrorFrequency = 750;
    // The wave's amplitude goes past full scale on purpose; samples saturate.
    static constexpr double kAmplitude = 1.5;

    explicit AudioUtils(Pause pause = {});
    ~AudioUtils();
    AudioUtils(const AudioUtils&) = delete;
    AudioUtils& operator=(const AudioUtils&) = delete;

    // The playback category (its error ignored) and the interruption observer.
    void setUpAudioSession();
    void handleInterruption(const vplatform::Notification& notification);

    void playSuccessTone();  // 0.5 s of 1500 Hz
    void playErrorTone();    // 0.2 s of 750 Hz, 0.2 s silence, 0.2 s of 750 Hz
    void playForDuration(double seconds);
    void pauseForDuration(double seconds);
    // Builds and starts a unit unless one exists.
    void play();
    // Restores the volume and disposes of the unit, if there is one.
    void stop();

    bool isPlaying() const;
    double frequency() const;
    void setFrequency(double hertz);
    double theta() const;
    double previousVolume() const;

    // A sample of the wave, nominally -1 to 1, as signed 16-bit PCM: beyond full scale it saturates.
    static std::int16_t sampleFromFloat(double value);

  private:
    // Shared with the render callback and the interruption observer, which may outlive a call.
    struct Core {
        std::mutex mutex;
        std::unique_ptr<vplatform::audio::PlayAndRecordUnit> toneUnit;
        std::atomic<double> frequency{0};
        std::atomic<double> theta{0};
        float previousVolume = 0;
        vplatform::audio::VolumeView volumeView;

        ~Core() {
            // The unit's callback reads the fields above: it stops before they go.
            if (toneUnit) toneUnit->stop();
        }
        void play();
        void stop();
        int render(std::uint32_t frames, std::int16_t* output);
    };

    Pause pause_;
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
    vplatform::ScopedObserver interruptionObserver_;
};

}  // namespace vendamo
