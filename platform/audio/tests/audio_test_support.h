#pragma once

#include <mutex>
#include <vector>

#include "platform/audio/audio_hardware.h"
#include "platform/audio/audio_session.h"
#include "platform/audio/play_and_record_unit.h"
#include "platform/runtime/main_queue.h"

namespace vplatform::audio::testing {

// A device on the jack that sends back, one cycle later, the left channel of what it heard.
class LoopbackDevice : public JackDevice {
  public:
    void answer(std::int16_t* recorded, std::size_t frames) override {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < frames && i < echo_.size(); ++i) recorded[i] = echo_[i];
    }
    void listen(const std::int16_t* played, std::size_t frames, unsigned channels) override {
        std::lock_guard lock(mutex_);
        echo_.assign(frames, 0);
        heardRight_.assign(frames, 0);
        for (std::size_t i = 0; i < frames; ++i) {
            echo_[i] = played[i * channels];
            heardRight_[i] = played[i * channels + channels - 1];
        }
    }
    std::vector<std::int16_t> heardLeft() const {
        std::lock_guard lock(mutex_);
        return echo_;
    }
    std::vector<std::int16_t> heardRight() const {
        std::lock_guard lock(mutex_);
        return heardRight_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::int16_t> echo_;
    std::vector<std::int16_t> heardRight_;
};

// Resets the audio system to manual pumping with notifications on the calling thread.
inline void resetAudio() {
    MainQueue::resetForTesting();
    AudioHardware::shared().resetForTesting();
    AudioHardware::shared().setPumpMode(PumpMode::Manual);
    AudioHardware::shared().setNotificationQueue(nullptr);
}

}  // namespace vplatform::audio::testing
