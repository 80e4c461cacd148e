/*
 * Plays the tones by running a sine generator inside the render callback of an audio unit. Callers
 * set a frequency, then play, wait and stop on their own thread, while render() fills buffers from
 * the callback. The two sides share the atomic frequency and phase; the unit and the saved volume
 * are guarded by the core's mutex, which render() does not take.
 */
#include "tillora/pinpad/audio_utils.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

namespace vendamo {

using vplatform::audio::AudioSession;

AudioUtils::AudioUtils(Pause pause) : pause_(std::move(pause)) { setUpAudioSession(); }

AudioUtils::~AudioUtils() {
    // The observer goes first, so that no new interruption is handed over while the core stops;
    // stop() then puts the volume back.
    interruptionObserver_ = {};
    core_->stop();
}

void AudioUtils::setUpAudioSession() {
    AudioSession::sharedInstance().setCategoryError(vplatform::audio::AVAudioSessionCategoryPlayback);
    // The observer may still be delivering while this object goes away: it holds the core weakly.
    const std::weak_ptr<Core> weak = core_;
    interruptionObserver_ =
        vplatform::ScopedObserver(vplatform::audio::AVAudioSessionInterruptionNotification,
                                  &AudioSession::sharedInstance(), [weak](const vplatform::Notification&) {
                                      if (const auto core = weak.lock()) core->stop();
                                  });
}

void AudioUtils::handleInterruption(const vplatform::Notification&) { stop(); }

void AudioUtils::playSuccessTone() {
    setFrequency(kSuccessFrequency);
    playForDuration(0.5);
}

void AudioUtils::playErrorTone() {
    setFrequency(kErrorFrequency);
    playForDuration(0.2);
    pauseForDuration(0.2);
    playForDuration(0.2);
}

void AudioUtils::playForDuration(double seconds) {
    play();
    pauseForDuration(seconds);
    stop();
}

void AudioUtils::pauseForDuration(double seconds) {
    if (pause_) {
        pause_(seconds);
        return;
    }
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds));
}

void AudioUtils::play() { core_->play(); }
void AudioUtils::stop() { core_->stop(); }

bool AudioUtils::isPlaying() const {
    std::lock_guard lock(core_->mutex);
    return core_->toneUnit != nullptr;
}

double AudioUtils::frequency() const { return core_->frequency.load(); }
void AudioUtils::setFrequency(double hertz) { core_->frequency.store(hertz); }
double AudioUtils::theta() const { return core_->theta.load(); }

double AudioUtils::previousVolume() const {
    std::lock_guard lock(core_->mutex);
    return core_->previousVolume;
}

std::int16_t AudioUtils::sampleFromFloat(double value) {
    // With the amplitude of 1.5 the peak is 49151 after rounding, which a plain cast would wrap to
    // -16385; clamping first turns it into 32767.
    const long scaled = std::lround(value * 32767.0);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768L, 32767L));
}

void AudioUtils::Core::play() {
    std::lock_guard lock(mutex);
    // A second play() must not get past here: it would save the already raised volume as the one
    // to restore.
    if (toneUnit) return;
    toneUnit = std::make_unique<vplatform::audio::PlayAndRecordUnit>();
    toneUnit->setEnableIO(false, true);
    toneUnit->setOutputFormat({kSampleRate, 1, false});
    toneUnit->setInputFormat({kSampleRate, 1, false});
    // The core outlives its unit: the unit is stopped and dropped before the core goes.
    toneUnit->setRenderCallback([this](std::uint32_t frames, const std::int16_t*, std::int16_t* output) {
        return render(frames, output);
    });

    // Saved before it is raised: from 0.3 the tone plays at 0.75 and stop() returns to 0.3; from
    // 0.6 nothing changes.
    previousVolume = volumeView.value();
    if (previousVolume < 0.5f) volumeView.setValue(0.75f);

    // Starting output brings the session up, as the system does for an output unit; a unit that
    // cannot start simply stays silent.
    AudioSession::sharedInstance().setActiveError(true);
    toneUnit->start();
}

void AudioUtils::Core::stop() {
    std::unique_ptr<vplatform::audio::PlayAndRecordUnit> unit;
    {
        std::lock_guard lock(mutex);
        if (!toneUnit) return;
        volumeView.setValue(previousVolume);
        // Moved to a local declared outside the lock, so the unit is destroyed after the mutex is
        // released.
        unit = std::move(toneUnit);
        // Stopping waits for a cycle in progress, so the callback is done with this core after it.
        unit->stop();
    }
}

int AudioUtils::Core::render(std::uint32_t frames, std::int16_t* output) {
    if (!output) return 0;
    constexpr double kTwoPi = 2 * std::numbers::pi;
    // At 1500 Hz a sample advances the phase by about 0.214 radians, so a cycle takes 29.4
    // samples.
    const double step = frequency.load() * kTwoPi / kSampleRate;
    double phase = theta.load();
    for (std::uint32_t i = 0; i < frames; ++i) {
        output[i] = sampleFromFloat(std::sin(phase) * kAmplitude);
        phase += step;
        if (phase > kTwoPi) phase -= kTwoPi;
    }
    // Kept for the next buffer, which then continues the wave without a jump.
    theta.store(phase);
    return 0;
}

}  // namespace vendamo
