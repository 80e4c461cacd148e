/*
 * Turns a settings struct into the backend that goes behind the headset jack. The kind string
 * picks the branch: the caller's emulated jack is handed back as it is, while WAV files and ALSA
 * devices are opened at the given sample rate. The ALSA opener is looked up by name at run time,
 * so a failed lookup ends as an ordinary error and a null result.
 */
#include "platform/audio/jack_backend.h"

#include <string>

#include "platform/audio/audio_hardware.h"
#include "platform/audio/emulated_jack.h"
#include "platform/audio/wav_file_jack.h"
#include "platform/core/backend_module.h"

namespace vplatform::audio {
namespace {

// The ALSA jack and libasound under it, loaded when a host first picks it.
std::shared_ptr<JackBackend> openAlsaJack(const JackBackendSettings& settings, double sampleRate,
                                          std::optional<Error>* error) {
    using Entry =
        void (*)(const JackBackendSettings&, double, std::optional<Error>*, std::shared_ptr<JackBackend>*);
    std::string why;
    // The cast carries no type information from the module, so the function found there must have
    // exactly the signature of Entry.
    const auto entry = reinterpret_cast<Entry>(
        detail::backendModuleEntry(VPLATFORM_ALSA_MODULE, "vplatformOpenAlsaJack", &why));
    if (!entry) {
        setError(error,
                 Error(kOSStatusErrorDomain, AudioStatusParam, "the ALSA audio jack is unavailable: " + why));
        return nullptr;
    }
    std::shared_ptr<JackBackend> opened;
    entry(settings, sampleRate, error, &opened);
    return opened;
}

}  // namespace

std::shared_ptr<JackBackend> makeJackBackend(const JackBackendSettings& settings,
                                             const std::shared_ptr<EmulatedJack>& emulated, double sampleRate,
                                             std::optional<Error>* error) {
    if (settings.kind == kJackBackendEmulated) return emulated;
    if (settings.kind == kJackBackendWav)
        return WavFileJack::open(settings.wavInputPath, settings.wavOutputPath, sampleRate, error);
    if (settings.kind == kJackBackendAlsa) return openAlsaJack(settings, sampleRate, error);
    setError(error,
             Error(kOSStatusErrorDomain, AudioStatusParam, "no audio jack backend named " + settings.kind));
    return nullptr;
}

}  // namespace vplatform::audio
