#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"

namespace vplatform::audio {

enum class JackPlug {
    Headset,     // headphones and a microphone line: a reader or PIN pad on the jack
    Headphones,  // output only; the built-in microphone stays the input
};

// What sits behind the headset jack: an emulated device, a pair of WAV files, or a real sound card.
// The audio hardware asks it for the microphone line and hands it the headphone output once per
// cycle; the cycles are the hardware's (real time or pumped by hand).
class JackBackend {
  public:
    virtual ~JackBackend() = default;

    // What is plugged in now; nothing means the built-in speaker and microphone. May be called under
    // the hardware's lock, so it never calls into the hardware.
    virtual std::optional<JackPlug> plugged() const = 0;

    // One cycle, on the pumping thread, never two at once; neither may block. First the microphone
    // line (`recorded` arrives zeroed; asked only while a headset is plugged), then what left the
    // headphone output at the system volume, `channels` interleaved samples a frame.
    virtual void capture(std::int16_t* recorded, std::size_t frames) = 0;
    virtual void play(const std::int16_t* played, std::size_t frames, unsigned channels) = 0;

    // The backend has left the jack and sees no further cycle (files are completed here).
    virtual void detach() {}

    // A backend that learns of plug changes itself (a sound card's jack sensing) tells the hardware
    // through this, with the plug before and after, on any thread but never under a lock of its own;
    // the hardware announces the route change. Such a backend answers true below, and the hardware
    // then leaves the plug between cycles to it; for the others it compares the plug before and
    // after each cycle. The listener is set when the backend goes behind the jack and cleared (null)
    // before it leaves.
    using PlugListener = std::function<void(std::optional<JackPlug> before, std::optional<JackPlug> after)>;
    virtual bool reportsPlugChanges() const { return false; }
    virtual void setPlugListener(PlugListener listener) {}
};

// ---- choosing a backend ----

inline constexpr const char* kJackBackendEmulated = "emulated";  // devices plugged in from sim/
inline constexpr const char* kJackBackendWav = "wav";            // a file in, a file out
inline constexpr const char* kJackBackendAlsa = "alsa";          // a sound card (alsa_jack.h)

// What the jack holds: the emulated jack (empty until a device is plugged in); WAV files: the input
// file is played into the microphone line (silence after its end; none when the path is empty) and
// the headphone output is written to the output file (dropped when the path is empty); or an ALSA
// device, named as ALSA names PCMs, looked up in the system's ALSA configuration or in the given file.
struct JackBackendSettings {
    std::string kind = kJackBackendEmulated;
    std::string wavInputPath;
    std::string wavOutputPath;
    std::string alsaDevice = "default";
    std::string alsaConfigFile;
    // The control device whose jack-sense controls ("... Jack") tell what is plugged in; empty: the
    // card of `alsaDevice`, when it has one. Without such controls the device counts as a headset.
    std::string alsaControlDevice;
};

class EmulatedJack;

// The backend the settings name: `emulated` itself, or WAV files or an ALSA device opened at
// `sampleRate`. Null with `error` set when the kind is unknown or a file or device cannot be used.
std::shared_ptr<JackBackend> makeJackBackend(const JackBackendSettings& settings,
                                             const std::shared_ptr<EmulatedJack>& emulated, double sampleRate,
                                             std::optional<Error>* error = nullptr);

}  // namespace vplatform::audio
