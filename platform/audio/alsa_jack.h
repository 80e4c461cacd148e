#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/jack_backend.h"
#include "platform/core/vplatform_export.h"

typedef struct _snd_pcm snd_pcm_t;

namespace vplatform::audio {

// The jack backend of a sound card through ALSA: the headphone output is played on the device's
// playback side (16-bit stereo at the hardware's rate) and the microphone line recorded from its
// capture side (16-bit mono at the same rate), as a headset plugged into the card. Neither side
// blocks a cycle: what the device cannot take yet is dropped, what it has not captured yet is
// silence. An underrun or overrun is logged, counted and recovered from; a device that goes away
// (or fails past recovery) unplugs the headset, which the hardware announces as a route change.
class VPLATFORM_EXPORT AlsaJack final : public JackBackend {
  public:
    // `device` is an ALSA PCM name ("default", "hw:1,0", a name the configuration defines);
    // `configFile`, when not empty, is the ALSA configuration the name is looked up in instead of the
    // system's. Null with `error` set when either side cannot be opened or set up at `sampleRate`.
    static std::shared_ptr<AlsaJack> open(const std::string& device, const std::string& configFile,
                                          double sampleRate, std::optional<Error>* error = nullptr);
    ~AlsaJack() override;

    std::uint64_t underruns() const { return underruns_; }
    std::uint64_t overruns() const { return overruns_; }
    bool vanished() const { return vanished_; }

    std::optional<JackPlug> plugged() const override;
    void capture(std::int16_t* recorded, std::size_t frames) override;
    void play(const std::int16_t* played, std::size_t frames, unsigned channels) override;
    void detach() override;

  private:
    AlsaJack() = default;
    // A failed transfer: recovered when it was an xrun, else the device is taken as gone.
    void failed(snd_pcm_t* pcm, long code, const char* side);
    void closeAll();

    std::string device_;
    mutable std::mutex mutex_;  // the handles; cycles never run two at once, detach may come between
    snd_pcm_t* playback_ = nullptr;
    snd_pcm_t* capture_ = nullptr;
    std::atomic<bool> vanished_{false};
    std::atomic<std::uint64_t> underruns_{0};
    std::atomic<std::uint64_t> overruns_{0};
};

}  // namespace vplatform::audio
