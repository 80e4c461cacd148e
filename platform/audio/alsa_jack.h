#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/jack_backend.h"
#include "platform/core/vplatform_export.h"

typedef struct _snd_pcm snd_pcm_t;
typedef struct _snd_ctl snd_ctl_t;

namespace vplatform::audio {

// The jack backend of a sound card through ALSA: the headphone output is played on the device's
// playback side (16-bit stereo at the hardware's rate) and the microphone line recorded from its
// capture side (16-bit mono at the same rate), as a headset plugged into the card. Neither side
// blocks a cycle: what the device cannot take yet is dropped, what it has not captured yet is
// silence. An underrun or overrun is logged, counted and recovered from; a device that goes away
// (or fails past recovery) unplugs the headset. Where the card's control device has jack-sense
// controls (boolean card controls named "... Jack"), they say what is plugged in: a headphone jack
// and a microphone jack in make a headset, the headphone jack alone headphones, and they are looked
// at ten times a second. The hardware announces every change as a route change.
class VPLATFORM_EXPORT AlsaJack final : public JackBackend {
  public:
    // `settings.alsaDevice` is an ALSA PCM name ("default", "hw:1,0", a name the configuration
    // defines); `settings.alsaConfigFile`, when not empty, is the ALSA configuration names are looked up
    // in instead of the system's; `settings.alsaControlDevice` names the control device of the jack
    // sensing (empty: the PCM's card). Null with `error` set when either side cannot be opened or set
    // up at `sampleRate`; a control device that cannot be used only leaves the sensing out.
    static std::shared_ptr<AlsaJack> open(const JackBackendSettings& settings, double sampleRate,
                                          std::optional<Error>* error = nullptr);
    ~AlsaJack() override;

    std::uint64_t underruns() const { return underruns_; }
    std::uint64_t overruns() const { return overruns_; }
    bool vanished() const { return vanished_; }
    bool sensesJacks() const { return sensing_.joinable(); }

    std::optional<JackPlug> plugged() const override;
    void capture(std::int16_t* recorded, std::size_t frames) override;
    void play(const std::int16_t* played, std::size_t frames, unsigned channels) override;
    void detach() override;
    bool reportsPlugChanges() const override { return true; }
    void setPlugListener(PlugListener listener) override;

    struct Sense;  // a control device's jack-sense controls

  private:
    AlsaJack() = default;
    // A failed transfer: recovered when it was an xrun, else the device is taken as gone (true).
    bool failed(snd_pcm_t* pcm, long code, const char* side);
    void closeAll();
    void startSensing(std::unique_ptr<Sense> sense);
    void stopSensing();
    std::optional<JackPlug> sensed(Sense& sense) const;
    void tell(std::optional<JackPlug> before, std::optional<JackPlug> after);

    std::string device_;
    mutable std::mutex mutex_;  // the handles; cycles never run two at once, detach may come between
    snd_pcm_t* playback_ = nullptr;
    snd_pcm_t* capture_ = nullptr;
    std::atomic<bool> vanished_{false};
    std::atomic<std::uint64_t> underruns_{0};
    std::atomic<std::uint64_t> overruns_{0};
    // What the jack sensing last saw: 0 nothing, 1 headphones, 2 a headset.
    std::atomic<int> sensedPlug_{2};
    std::mutex listenerMutex_;  // never held while calling the listener
    PlugListener listener_;
    std::mutex senseMutex_;
    std::condition_variable senseWake_;
    bool senseStop_ = false;
    std::thread sensing_;
};

}  // namespace vplatform::audio
