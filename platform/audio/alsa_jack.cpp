#include "platform/audio/alsa_jack.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/audio/audio_hardware.h"
#include "platform/core/log.h"

namespace vplatform::audio {
namespace {

constexpr const char* kAlsaTag = "audio.alsa";
// A period of one hardware cycle and a buffer of four: room for a late cycle without an xrun.
constexpr snd_pcm_uframes_t kPeriodFrames = 1024;
constexpr snd_pcm_uframes_t kBufferFrames = 4 * kPeriodFrames;

// The library prints its own diagnostics to the standard error; they go to our log instead.
void alsaDiagnostic(const char* file, int line, const char* function, int err, const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    (void)file;
    (void)line;
    log(LogLevel::Debug, kAlsaTag,
        std::string(function ? function : "?") + ": " + text +
            (err ? std::string(" (") + snd_strerror(err) + ")" : ""));
}

void routeDiagnostics() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&alsaDiagnostic); });
}

struct ConfigFree {
    void operator()(snd_config_t* c) const { snd_config_delete(c); }
};

std::unique_ptr<snd_config_t, ConfigFree> loadConfig(const std::string& path, std::string* why) {
    snd_config_t* top = nullptr;
    if (snd_config_top(&top) < 0) {
        *why = "no configuration tree";
        return nullptr;
    }
    std::unique_ptr<snd_config_t, ConfigFree> config(top);
    snd_input_t* in = nullptr;
    int err = snd_input_stdio_open(&in, path.c_str(), "r");
    if (err < 0) {
        *why = "the ALSA configuration " + path + " cannot be read: " + snd_strerror(err);
        return nullptr;
    }
    err = snd_config_load(config.get(), in);
    snd_input_close(in);
    if (err < 0) {
        *why = "the ALSA configuration " + path + " is not valid: " + snd_strerror(err);
        return nullptr;
    }
    return config;
}

// Interleaved signed 16-bit samples in the machine's order, at exactly `rate` (no resampling: the
// modem's timing is in samples), one hardware cycle a period.
int setUp(snd_pcm_t* pcm, unsigned channels, unsigned rate, std::string* why) {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(pcm, hw);
    if (err >= 0) err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 0);
    if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16);
    if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw, channels);
    if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0);
    if (err < 0) {
        *why = std::to_string(channels) + " channel(s) of 16-bit samples at " + std::to_string(rate) +
               " Hz are not supported: " + snd_strerror(err);
        return err;
    }
    snd_pcm_uframes_t period = kPeriodFrames;
    snd_pcm_uframes_t buffer = kBufferFrames;
    snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    err = snd_pcm_hw_params(pcm, hw);
    if (err >= 0) err = snd_pcm_prepare(pcm);
    if (err < 0) *why = std::string("the device cannot be set up: ") + snd_strerror(err);
    return err;
}

}  // namespace

std::shared_ptr<AlsaJack> AlsaJack::open(const std::string& device, const std::string& configFile,
                                         double sampleRate, std::optional<Error>* error) {
    routeDiagnostics();
    std::shared_ptr<AlsaJack> jack(new AlsaJack());
    jack->device_ = device;
    std::string why;
    std::unique_ptr<snd_config_t, ConfigFree> config;
    if (!configFile.empty()) {
        config = loadConfig(configFile, &why);
        if (!config) {
            setError(error, Error(kOSStatusErrorDomain, AudioStatusParam, why));
            return nullptr;
        }
    }
    const auto openSide = [&](snd_pcm_t** pcm, snd_pcm_stream_t stream) {
        return config ? snd_pcm_open_lconf(pcm, device.c_str(), stream, SND_PCM_NONBLOCK, config.get())
                      : snd_pcm_open(pcm, device.c_str(), stream, SND_PCM_NONBLOCK);
    };
    const auto rate = static_cast<unsigned>(std::lround(sampleRate));
    int err = openSide(&jack->capture_, SND_PCM_STREAM_CAPTURE);
    if (err < 0) {
        setError(error,
                 Error(kOSStatusErrorDomain, AudioStatusCannotStartRecording,
                       "the capture device \"" + device + "\" cannot be opened: " + snd_strerror(err)));
        return nullptr;
    }
    if (setUp(jack->capture_, 1, rate, &why) < 0) {
        setError(error, Error(kOSStatusErrorDomain, AudioStatusFormatNotSupported, "capture: " + why));
        return nullptr;
    }
    err = openSide(&jack->playback_, SND_PCM_STREAM_PLAYBACK);
    if (err < 0) {
        setError(error,
                 Error(kOSStatusErrorDomain, AudioStatusCannotStartPlaying,
                       "the playback device \"" + device + "\" cannot be opened: " + snd_strerror(err)));
        return nullptr;
    }
    if (setUp(jack->playback_, 2, rate, &why) < 0) {
        setError(error, Error(kOSStatusErrorDomain, AudioStatusFormatNotSupported, "playback: " + why));
        return nullptr;
    }
    snd_pcm_start(jack->capture_);
    log(LogLevel::Info, kAlsaTag, "the headset jack is the ALSA device \"" + device + "\"");
    return jack;
}

AlsaJack::~AlsaJack() { closeAll(); }

void AlsaJack::closeAll() {
    std::lock_guard lock(mutex_);
    // Closing hands what the device still holds on (a file device writes it out).
    if (playback_) snd_pcm_close(playback_);
    if (capture_) snd_pcm_close(capture_);
    playback_ = nullptr;
    capture_ = nullptr;
}

std::optional<JackPlug> AlsaJack::plugged() const {
    if (vanished_) return std::nullopt;
    return JackPlug::Headset;
}

void AlsaJack::failed(snd_pcm_t* pcm, long code, const char* side) {
    const int err = static_cast<int>(code);
    if (err == -EPIPE) {
        const bool playing = side[0] == 'p';
        ++(playing ? underruns_ : overruns_);
        log(LogLevel::Warning, kAlsaTag,
            std::string(playing ? "playback underrun" : "capture overrun") + " on \"" + device_ +
                "\": recovered");
    }
    if (err != -ENODEV && err != -EBADFD && snd_pcm_recover(pcm, err, 1) >= 0) {
        if (side[0] == 'c') snd_pcm_start(pcm);
        return;
    }
    if (!vanished_.exchange(true))
        log(LogLevel::Error, kAlsaTag,
            "the " + std::string(side) + " device \"" + device_ + "\" went away: " + snd_strerror(err));
}

void AlsaJack::capture(std::int16_t* recorded, std::size_t frames) {
    std::lock_guard lock(mutex_);
    if (vanished_ || !capture_) return;
    const snd_pcm_sframes_t got = snd_pcm_readi(capture_, recorded, frames);
    if (got >= 0 || got == -EAGAIN) return;  // what was not captured yet stays silence
    std::fill(recorded, recorded + frames, 0);
    failed(capture_, got, "capture");
}

void AlsaJack::play(const std::int16_t* played, std::size_t frames, unsigned channels) {
    std::lock_guard lock(mutex_);
    if (vanished_ || !playback_ || channels != 2) return;
    snd_pcm_sframes_t sent = snd_pcm_writei(playback_, played, frames);
    if (sent == -EPIPE) {
        failed(playback_, sent, "playback");
        sent = snd_pcm_writei(playback_, played, frames);  // once more, into the recovered device
    }
    if (sent >= 0 || sent == -EAGAIN) return;  // what the device cannot take yet is dropped
    failed(playback_, sent, "playback");
}

void AlsaJack::detach() { closeAll(); }

}  // namespace vplatform::audio
