#include <memory>
#include <optional>

#include "platform/audio/alsa_jack.h"
#include "platform/core/vplatform_export.h"

// The module's entry, which libvplatform looks up by name when a host picks the ALSA jack.
extern "C" VPLATFORM_EXPORT void vplatformOpenAlsaJack(const vplatform::audio::JackBackendSettings& settings,
                                                       double sampleRate,
                                                       std::optional<vplatform::Error>* error,
                                                       std::shared_ptr<vplatform::audio::JackBackend>* out) {
    *out = vplatform::audio::AlsaJack::open(settings, sampleRate, error);
}
