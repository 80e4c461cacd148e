#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/audio_hardware.h"

namespace sim {

// An emulated device on the headset jack: it hears the phone's output one cycle at a time and
// answers with samples on the microphone line. Subclasses override onHeard() and queue their answer
// with speak(); both run on the hardware's pumping thread, so onHeard() must not block.
class AudioJackDevice : public vplatform::audio::JackDevice,
                        public std::enable_shared_from_this<AudioJackDevice> {
  public:
    void plugIn(vplatform::audio::JackPlug kind = vplatform::audio::JackPlug::Headset);
    void unplug();

    // Queues samples for the microphone line; they go out in order, silence when none are queued.
    void speak(const std::vector<std::int16_t>& samples);
    std::size_t queuedSamples() const;

    void answer(std::int16_t* recorded, std::size_t frames) final;
    void listen(const std::int16_t* played, std::size_t frames, unsigned channels) final;

  protected:
    // The left channel of what was played this cycle (the reader listens on one channel).
    virtual void onHeard(const std::int16_t* left, std::size_t frames) {}

  private:
    mutable std::mutex mutex_;
    std::deque<std::int16_t> outgoing_;
    std::vector<std::int16_t> left_;  // reused every cycle
};

// Sends back, one cycle later, what it heard: the simplest jack peer.
class EchoJackDevice final : public AudioJackDevice {
  protected:
    void onHeard(const std::int16_t* left, std::size_t frames) override {
        speak(std::vector<std::int16_t>(left, left + frames));
    }
};

}  // namespace sim
