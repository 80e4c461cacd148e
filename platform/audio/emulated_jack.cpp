/*
 * Keeps at most one emulated device behind the jack and forwards each cycle's audio to it. Calls
 * go through a shared_ptr copied under the lock, so a device removed mid-call lives until that
 * call returns.
 */
#include "platform/audio/emulated_jack.h"

namespace vplatform::audio {

void EmulatedJack::insert(std::shared_ptr<JackDevice> device, JackPlug kind) {
    std::lock_guard lock(mutex_);
    device_ = std::move(device);
    kind_ = kind;
}

bool EmulatedJack::remove() {
    // Declared before the guard, hence destroyed after it unlocks.
    std::shared_ptr<JackDevice> gone;  // released outside the lock
    std::lock_guard lock(mutex_);
    gone = std::move(device_);
    return gone != nullptr;
}

std::optional<JackPlug> EmulatedJack::plugged() const {
    std::lock_guard lock(mutex_);
    if (!device_) return std::nullopt;
    return kind_;
}

std::shared_ptr<JackDevice> EmulatedJack::device() const {
    std::lock_guard lock(mutex_);
    return device_;
}

// With nothing plugged in, the buffer is left as it came.
void EmulatedJack::capture(std::int16_t* recorded, std::size_t frames) {
    if (auto device = this->device()) device->answer(recorded, frames);
}

void EmulatedJack::play(const std::int16_t* played, std::size_t frames, unsigned channels) {
    if (auto device = this->device()) device->listen(played, frames, channels);
}

}  // namespace vplatform::audio
