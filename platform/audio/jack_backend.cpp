#include "platform/audio/jack_backend.h"

#include "platform/audio/alsa_jack.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/emulated_jack.h"
#include "platform/audio/wav_file_jack.h"

namespace vplatform::audio {

std::shared_ptr<JackBackend> makeJackBackend(const JackBackendSettings& settings,
                                             const std::shared_ptr<EmulatedJack>& emulated, double sampleRate,
                                             std::optional<Error>* error) {
    if (settings.kind == kJackBackendEmulated) return emulated;
    if (settings.kind == kJackBackendWav)
        return WavFileJack::open(settings.wavInputPath, settings.wavOutputPath, sampleRate, error);
    if (settings.kind == kJackBackendAlsa) return AlsaJack::open(settings, sampleRate, error);
    setError(error,
             Error(kOSStatusErrorDomain, AudioStatusParam, "no audio jack backend named " + settings.kind));
    return nullptr;
}

}  // namespace vplatform::audio
