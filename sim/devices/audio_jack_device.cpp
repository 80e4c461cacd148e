/*
 * Connects an emulated jack accessory to the shared audio hardware: speak() queues samples under a
 * mutex, answer() moves them to the microphone line, and listen() passes the left channel of the
 * playback to onHeard().
 */
#include "sim/devices/audio_jack_device.h"

#include <algorithm>

namespace sim {

void AudioJackDevice::plugIn(vplatform::audio::JackPlug kind) {
    vplatform::audio::AudioHardware::shared().plug(shared_from_this(), kind);
}

void AudioJackDevice::unplug() { vplatform::audio::AudioHardware::shared().unplug(); }

void AudioJackDevice::speak(const std::vector<std::int16_t>& samples) {
    std::lock_guard lock(mutex_);
    outgoing_.insert(outgoing_.end(), samples.begin(), samples.end());
}

std::size_t AudioJackDevice::queuedSamples() const {
    std::lock_guard lock(mutex_);
    return outgoing_.size();
}

void AudioJackDevice::answer(std::int16_t* recorded, std::size_t frames) {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min(frames, outgoing_.size());
    // With 100 samples queued and 160 frames asked for, 100 are copied and the last 60 places of
    // recorded keep what the caller put there.
    std::copy_n(outgoing_.begin(), n, recorded);
    outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<std::ptrdiff_t>(n));
}

void AudioJackDevice::listen(const std::int16_t* played, std::size_t frames, unsigned channels) {
    {
        std::lock_guard lock(mutex_);
        left_.resize(frames);
    }
    for (std::size_t i = 0; i < frames; ++i) left_[i] = played[i * channels];
    // Called without the lock, because onHeard() may call speak(), which takes the same
    // non-recursive mutex.
    onHeard(left_.data(), frames);
}

}  // namespace sim
