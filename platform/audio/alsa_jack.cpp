/*
 * Plays and records 16-bit audio through one ALSA PCM device and polls the card's jack controls
 * for what is plugged in. Opening loads an optional configuration, sets up the capture side and
 * then the playback side, and starts a sensing thread if the control device has a headphone jack
 * control. From then on transfers run one cycle at a time under mutex_, while the thread reports
 * plug changes to the listener. Once vanished_ is set it stays set, and transfers do nothing.
 * Shutting down stops the thread first and then closes the handles.
 */
#include "platform/audio/alsa_jack.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/audio/audio_hardware.h"
#include "platform/core/log.h"

namespace vplatform::audio {
namespace {

constexpr const char* kAlsaTag = "audio.alsa";
// A period of one hardware cycle and a buffer of four: room for a late cycle without an xrun.
constexpr snd_pcm_uframes_t kPeriodFrames = 1024;
// That is 4096 frames, about 93 ms at 44100 Hz, against about 23 ms for one period.
constexpr snd_pcm_uframes_t kBufferFrames = 4 * kPeriodFrames;
constexpr auto kSenseInterval = std::chrono::milliseconds(100);

// The ranks grow with what is plugged in (0 nothing, 1 headphones, 2 a headset), so a plug state
// fits in the atomic sensedPlug_ and can be swapped in one step.
int rankOf(std::optional<JackPlug> plug) { return !plug ? 0 : *plug == JackPlug::Headphones ? 1 : 2; }
// The inverse of rankOf. Any rank other than 0 and 1 reads as a headset.
std::optional<JackPlug> plugOf(int rank) {
    if (rank == 0) return std::nullopt;
    return rank == 1 ? JackPlug::Headphones : JackPlug::Headset;
}

// The library prints its own diagnostics to the standard error; they go to our log instead.
void alsaDiagnostic(const char* file, int line, const char* function, int err, const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    // Longer messages are cut to 511 characters and still end in a null.
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    (void)file;
    (void)line;
    // A non-zero err adds its text in brackets, so the entry reads "function: message (reason)".
    log(LogLevel::Debug, kAlsaTag,
        std::string(function ? function : "?") + ": " + text +
            (err ? std::string(" (") + snd_strerror(err) + ")" : ""));
}

// The handler is global to the library, so it is installed once per process, even when several
// jacks are opened at the same time.
void routeDiagnostics() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&alsaDiagnostic); });
}

struct ConfigFree {
    void operator()(snd_config_t* c) const { snd_config_delete(c); }
};

// Returns a tree the caller owns, or null with the reason in `why`.
std::unique_ptr<snd_config_t, ConfigFree> loadConfig(const std::string& path, std::string* why) {
    snd_config_t* top = nullptr;
    if (snd_config_top(&top) < 0) {
        *why = "no configuration tree";
        return nullptr;
    }
    // Owned from here on, so the early returns below free the tree.
    std::unique_ptr<snd_config_t, ConfigFree> config(top);
    snd_input_t* in = nullptr;
    int err = snd_input_stdio_open(&in, path.c_str(), "r");
    if (err < 0) {
        *why = "the ALSA configuration " + path + " cannot be read: " + snd_strerror(err);
        return nullptr;
    }
    err = snd_config_load(config.get(), in);
    // Closed before the result is looked at, so the input is released whether or not the text
    // parsed.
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
    // The parameter block lives on this function's stack and needs no free.
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(pcm, hw);
    // Each step runs only if the ones before it succeeded, so the first error is the one reported
    // below.
    if (err >= 0) err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 0);
    if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16);
    if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw, channels);
    // The final 0 asks for the rate itself, neither just above nor just below; a device that
    // cannot run at it fails here.
    if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0);
    if (err < 0) {
        *why = std::to_string(channels) + " channel(s) of 16-bit samples at " + std::to_string(rate) +
               " Hz are not supported: " + snd_strerror(err);
        return err;
    }
    // The two sizes are wishes: the device may settle on a nearby value, which is written back
    // into these locals and not used further.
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

// The jack-sense controls of one control device: boolean card controls whose names end in " Jack",
// those of a microphone ("Mic" in the name) apart from the others (headphones, line out).
struct AlsaJack::Sense {
    snd_ctl_t* control = nullptr;
    std::vector<unsigned> outputs;  // element numbers
    std::vector<unsigned> inputs;
    // Does nothing when the control was never opened, which is why openSense puts the pointer back
    // to null after a failed open.
    ~Sense() {
        if (control) snd_ctl_close(control);
    }
};

namespace {

// Returns null whenever sensing is not possible. AlsaJack::open then carries on without it, and
// sensedPlug_ keeps its initial value, a headset.
std::unique_ptr<AlsaJack::Sense> openSense(const std::string& name, snd_config_t* config) {
    auto sense = std::make_unique<AlsaJack::Sense>();
    int err = config ? snd_ctl_open_lconf(&sense->control, name.c_str(), SND_CTL_NONBLOCK, config)
                     : snd_ctl_open(&sense->control, name.c_str(), SND_CTL_NONBLOCK);
    if (err < 0) {
        sense->control = nullptr;
        log(LogLevel::Warning, kAlsaTag,
            "no jack sensing: the control device \"" + name + "\" cannot be opened: " + snd_strerror(err));
        return nullptr;
    }
    snd_ctl_elem_list_t* list = nullptr;
    snd_ctl_elem_list_alloca(&list);
    // The first call has no space for entries and only yields the count; the second one, after the
    // space is allocated, fills the list.
    if (snd_ctl_elem_list(sense->control, list) < 0) return nullptr;
    const unsigned count = snd_ctl_elem_list_get_count(list);
    if (count == 0 || snd_ctl_elem_list_alloc_space(list, count) < 0) return nullptr;
    if (snd_ctl_elem_list(sense->control, list) >= 0) {
        // Goes by the number of entries really filled in, which can differ from the count asked
        // for earlier if controls came or went in between.
        for (unsigned i = 0; i < snd_ctl_elem_list_get_used(list); ++i) {
            if (snd_ctl_elem_list_get_interface(list, i) != SND_CTL_ELEM_IFACE_CARD) continue;
            const std::string elem = snd_ctl_elem_list_get_name(list, i);
            // The length test keeps the subtraction from wrapping around. "Headphone Jack" has 14
            // characters, so the comparison starts at 9 and matches; "Jack" alone is too short and
            // is skipped.
            if (elem.size() < 5 || elem.compare(elem.size() - 5, 5, " Jack") != 0) continue;
            const unsigned numid = snd_ctl_elem_list_get_numid(list, i);
            (elem.find("Mic") != std::string::npos ? sense->inputs : sense->outputs).push_back(numid);
        }
    }
    snd_ctl_elem_list_free_space(list);
    // Without an output control the microphone controls are of no use, because sensed() reports
    // nothing plugged in unless an output is in.
    if (sense->outputs.empty()) {
        log(LogLevel::Info, kAlsaTag, "no jack sensing: \"" + name + "\" has no headphone jack control");
        return nullptr;
    }
    return sense;
}

// True as soon as one control reads as on. A control that cannot be read counts as off, and an
// empty list gives false.
bool anyIn(snd_ctl_t* control, const std::vector<unsigned>& elements) {
    snd_ctl_elem_value_t* value = nullptr;
    snd_ctl_elem_value_alloca(&value);
    for (const unsigned numid : elements) {
        snd_ctl_elem_value_set_numid(value, numid);
        if (snd_ctl_elem_read(control, value) >= 0 && snd_ctl_elem_value_get_boolean(value, 0)) return true;
    }
    return false;
}

}  // namespace

// The outputs decide first: a microphone jack on its own still counts as nothing plugged in.
std::optional<JackPlug> AlsaJack::sensed(Sense& sense) const {
    if (!anyIn(sense.control, sense.outputs)) return std::nullopt;
    return anyIn(sense.control, sense.inputs) ? JackPlug::Headset : JackPlug::Headphones;
}

void AlsaJack::startSensing(std::unique_ptr<Sense> sense) {
    // Read once before the thread starts, so the state at opening is the baseline and is not
    // reported as a change.
    sensedPlug_ = rankOf(sensed(*sense));
    sensing_ = std::thread([this, sense = std::shared_ptr<Sense>(std::move(sense))] {
        std::unique_lock lock(senseMutex_);
        // wait_for returns false on a timeout, which runs another look, and true once senseStop_
        // is set, which ends the loop.
        while (!senseWake_.wait_for(lock, kSenseInterval, [&] { return senseStop_; })) {
            // Released while the controls are read and the listener runs, so stopSensing can set
            // its flag meanwhile.
            lock.unlock();
            const int now = rankOf(sensed(*sense));
            const int before = sensedPlug_.exchange(now);
            // After the device has vanished the headset is already reported as gone, so later jack
            // changes stay quiet.
            if (now != before && !vanished_) {
                log(LogLevel::Info, kAlsaTag,
                    std::string("jack sensing on \"") + device_ + "\": " +
                        (now == 0   ? "nothing"
                         : now == 1 ? "headphones"
                                    : "a headset") +
                        " plugged in");
                tell(plugOf(before), plugOf(now));
            }
            lock.lock();
        }
    });
}

// Can be called more than once: detach and the destructor both do, and the second call finds no
// thread to join. It must not run on the sensing thread, which cannot join itself.
void AlsaJack::stopSensing() {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the thread's
        // check of the flag and its wait.
        std::lock_guard lock(senseMutex_);
        senseStop_ = true;
    }
    senseWake_.notify_all();
    if (sensing_.joinable()) sensing_.join();
}

void AlsaJack::setPlugListener(PlugListener listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

void AlsaJack::tell(std::optional<JackPlug> before, std::optional<JackPlug> after) {
    PlugListener listener;
    {
        std::lock_guard lock(listenerMutex_);
        // The call goes to a copy made under the lock, so the listener may itself call
        // setPlugListener. A listener replaced at this moment can still get one last call.
        listener = listener_;
    }
    if (listener) listener(before, after);
}

std::shared_ptr<AlsaJack> AlsaJack::open(const JackBackendSettings& settings, double sampleRate,
                                         std::optional<Error>* error) {
    const std::string& device = settings.alsaDevice;
    const std::string& configFile = settings.alsaConfigFile;
    routeDiagnostics();
    // From here the object owns whatever gets opened; on an early return its destructor closes the
    // side that is already open.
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
    // ALSA takes whole rates, so the sample rate is rounded to the nearest integer.
    const auto rate = static_cast<unsigned>(std::lround(sampleRate));
    int err = openSide(&jack->capture_, SND_PCM_STREAM_CAPTURE);
    if (err < 0) {
        setError(error,
                 Error(kOSStatusErrorDomain, AudioStatusCannotStartRecording,
                       "the capture device \"" + device + "\" cannot be opened: " + snd_strerror(err)));
        return nullptr;
    }
    // The microphone line is mono, while playback below is stereo; both use the same rate.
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
    // Recording starts now, so samples can already be waiting when the first cycle reads.
    snd_pcm_start(jack->capture_);
    std::string control = settings.alsaControlDevice;
    if (control.empty()) {
        snd_pcm_info_t* info = nullptr;
        snd_pcm_info_alloca(&info);
        // A PCM that belongs to no card gives a negative number; control then stays empty and
        // sensing is left out. Card 1 gives "hw:1".
        if (snd_pcm_info(jack->capture_, info) >= 0 && snd_pcm_info_get_card(info) >= 0)
            control = "hw:" + std::to_string(snd_pcm_info_get_card(info));
    }
    if (!control.empty()) {
        if (auto sense = openSense(control, config.get())) jack->startSensing(std::move(sense));
    }
    log(LogLevel::Info, kAlsaTag, "the headset jack is the ALSA device \"" + device + "\"");
    return jack;
}

AlsaJack::~AlsaJack() {
    // The thread uses this object, so it has to be joined before anything is torn down.
    stopSensing();
    closeAll();
}

void AlsaJack::closeAll() {
    // Waits for a transfer in progress; later ones find null handles and return.
    std::lock_guard lock(mutex_);
    // Closing hands what the device still holds on (a file device writes it out).
    if (playback_) snd_pcm_close(playback_);
    if (capture_) snd_pcm_close(capture_);
    playback_ = nullptr;
    capture_ = nullptr;
}

std::optional<JackPlug> AlsaJack::plugged() const {
    // A vanished device counts as unplugged, whatever the jack controls last said.
    if (vanished_) return std::nullopt;
    return plugOf(sensedPlug_);
}

// Called with mutex_ held. Callers report the loss only on a true result and after releasing the
// mutex, because the listener may call back into this object.
bool AlsaJack::failed(snd_pcm_t* pcm, long code, const char* side) {
    const int err = static_cast<int>(code);
    if (err == -EPIPE) {
        // The side is told apart by its first letter, "playback" or "capture", so callers must
        // pass one of these names.
        const bool playing = side[0] == 'p';
        ++(playing ? underruns_ : overruns_);
        log(LogLevel::Warning, kAlsaTag,
            std::string(playing ? "playback underrun" : "capture overrun") + " on \"" + device_ +
                "\": recovered");
    }
    // ENODEV and EBADFD mean the device or its handle is no longer usable, so no recovery is tried
    // for them.
    if (err != -ENODEV && err != -EBADFD && snd_pcm_recover(pcm, err, 1) >= 0) {
        // Recovery leaves the stream prepared but not running; capture is started again so that
        // samples build up for the next cycle.
        if (side[0] == 'c') snd_pcm_start(pcm);
        return false;
    }
    // exchange lets just one caller see the change, so the loss is logged and reported once.
    if (vanished_.exchange(true)) return false;
    log(LogLevel::Error, kAlsaTag,
        "the " + std::string(side) + " device \"" + device_ + "\" went away: " + snd_strerror(err));
    return true;
}

// Relies on the caller passing a buffer of zeros: after a short read, or none, the rest is left
// untouched and so sounds as silence.
void AlsaJack::capture(std::int16_t* recorded, std::size_t frames) {
    bool gone = false;
    {
        std::lock_guard lock(mutex_);
        if (vanished_ || !capture_) return;
        const snd_pcm_sframes_t got = snd_pcm_readi(capture_, recorded, frames);
        if (got >= 0 || got == -EAGAIN) return;  // what was not captured yet stays silence
        // After an error the whole cycle becomes silence, including anything the failed read may
        // have written.
        std::fill(recorded, recorded + frames, 0);
        gone = failed(capture_, got, "capture");
    }
    // Done after the lock is released. The state before the loss comes from sensedPlug_, because
    // plugged() already answers nothing.
    if (gone) tell(plugOf(sensedPlug_), std::nullopt);
}

void AlsaJack::play(const std::int16_t* played, std::size_t frames, unsigned channels) {
    bool gone = false;
    {
        std::lock_guard lock(mutex_);
        // Playback was set up for two channels, so a buffer with any other count is not written.
        if (vanished_ || !playback_ || channels != 2) return;
        snd_pcm_sframes_t sent = snd_pcm_writei(playback_, played, frames);
        if (sent == -EPIPE) {
            gone = failed(playback_, sent, "playback");
            if (!gone)
                sent = snd_pcm_writei(playback_, played, frames);  // once more, into the recovered device
        }
        // EAGAIN only means the buffer is full. Other errors, including one from the second write,
        // go through recovery.
        if (!gone && sent < 0 && sent != -EAGAIN) gone = failed(playback_, sent, "playback");
        // What the device cannot take yet is dropped.
    }
    if (gone) tell(plugOf(sensedPlug_), std::nullopt);
}

void AlsaJack::detach() {
    stopSensing();
    closeAll();
}

}  // namespace vplatform::audio
