#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/audio/jack_backend.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::audio {

// Something plugged into the emulated headset jack. Each cycle the hardware first asks for what the
// device sends into the microphone line, then lets it hear what the phone played in that cycle.
// Both run on the pumping thread and must not block.
class JackDevice {
  public:
    virtual ~JackDevice() = default;
    // Mono samples towards the phone; `recorded` arrives zeroed.
    virtual void answer(std::int16_t* recorded, std::size_t frames) = 0;
    // What left the headphone output, at the system volume: `channels` interleaved samples a frame.
    virtual void listen(const std::int16_t* played, std::size_t frames, unsigned channels) = 0;
};

// The jack backend of emulated devices: one device at a time, plugged in and pulled out by the host
// (see AudioHardware::plug).
class VPLATFORM_EXPORT EmulatedJack final : public JackBackend {
  public:
    void insert(std::shared_ptr<JackDevice> device, JackPlug kind);
    // Whether a device was plugged in.
    bool remove();

    std::optional<JackPlug> plugged() const override;
    void capture(std::int16_t* recorded, std::size_t frames) override;
    void play(const std::int16_t* played, std::size_t frames, unsigned channels) override;

  private:
    std::shared_ptr<JackDevice> device() const;

    mutable std::mutex mutex_;  // never held while calling the device
    std::shared_ptr<JackDevice> device_;
    JackPlug kind_ = JackPlug::Headset;
};

}  // namespace vplatform::audio
