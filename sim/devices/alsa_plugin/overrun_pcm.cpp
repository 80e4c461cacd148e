// An ALSA capture device that overruns when a test says so, for tests: it always has a period of
// silence ready (a file plugin in front of it puts a file's samples in its place), and when the
// trigger file it was configured with exists, it takes the file away and reports an overrun on the
// next look at its position, as a card reports a buffer the application did not read in time. Only
// after a prepare and a start does it capture again. Configured as
//   pcm_type.<type> { lib "<path of this module>" }
//   pcm.<name> { type <type> trigger "<file>" }
// ALSA loads it by the entry point it names after the type, _snd_pcm_vendamo_overrun_open.

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "sim/devices/alsa_plugin/plugin_setting.h"

namespace {

struct Overrun {
    snd_pcm_ioplug_t io{};
    std::string trigger;
    snd_pcm_uframes_t captured = 0;  // frames handed over since the last prepare
    bool running = false;
};

Overrun* self(snd_pcm_ioplug_t* io) { return static_cast<Overrun*>(io->private_data); }

int start(snd_pcm_ioplug_t* io) {
    self(io)->running = true;
    return 0;
}
int stop(snd_pcm_ioplug_t* io) {
    self(io)->running = false;
    return 0;
}
int prepare(snd_pcm_ioplug_t* io) {
    self(io)->captured = 0;
    self(io)->running = false;
    return 0;
}

// A period ahead of what was handed over: a read of up to a period always finds its frames.
snd_pcm_sframes_t pointer(snd_pcm_ioplug_t* io) {
    Overrun* o = self(io);
    if (o->running && ::unlink(o->trigger.c_str()) == 0) return -EPIPE;
    if (io->buffer_size == 0) return 0;
    return static_cast<snd_pcm_sframes_t>((o->captured + io->period_size) % io->buffer_size);
}

snd_pcm_sframes_t transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                           snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    snd_pcm_areas_silence(areas, offset, io->channels, size, io->format);
    self(io)->captured += size;
    return static_cast<snd_pcm_sframes_t>(size);
}

int closeOverrun(snd_pcm_ioplug_t* io) {
    delete self(io);
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = start;
    c.stop = stop;
    c.pointer = pointer;
    c.transfer = transfer;
    c.prepare = prepare;
    c.close = closeOverrun;
    return c;
}();

int constrain(snd_pcm_ioplug_t* io) {
    static const unsigned kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned kFormats[] = {SND_PCM_FORMAT_S16_LE};
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, kAccess);
    if (err >= 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, kFormats);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 64 * 1024);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
    return err;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(vendamo_overrun) {
    (void)root;
    std::string trigger;
    if (const int err = vsim_alsa::readOneSetting(conf, "trigger", trigger); err < 0) return err;
    if (trigger.empty() || stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;
    auto* overrun = new (std::nothrow) Overrun();
    if (!overrun) return -ENOMEM;
    overrun->trigger = trigger;
    overrun->io.version = SND_PCM_IOPLUG_VERSION;
    overrun->io.name = "Vendamo overrunning capture";
    overrun->io.poll_fd = -1;
    overrun->io.callback = &kCallbacks;
    overrun->io.private_data = overrun;
    int err = snd_pcm_ioplug_create(&overrun->io, name, stream, mode);
    if (err < 0) {
        delete overrun;
        return err;
    }
    err = constrain(&overrun->io);
    if (err < 0) {
        snd_pcm_ioplug_delete(&overrun->io);  // closes, which frees it
        return err;
    }
    *pcmp = overrun->io.pcm;
    return 0;
}
SND_PCM_PLUGIN_SYMBOL(vendamo_overrun)

}  // extern "C"
