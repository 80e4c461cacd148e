// An ALSA control device of a sound card's jack sensing, for tests: two boolean card-interface
// controls, "Headphone Jack" and "Headset Mic Jack", whose values are read from a file at every read
// (two characters, '1' for in and '0' for out: headphones, then microphone). Configured as
//   ctl_type.<type> { lib "<path of this module>" }
//   ctl.<name> { type <type> state "<file>" }
// ALSA loads it by the entry point it names after the type, _snd_ctl_vendamo_jack_sense_open.

#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "sim/devices/alsa_plugin/plugin_setting.h"

namespace {

const char* const kNames[] = {"Headphone Jack", "Headset Mic Jack"};
constexpr unsigned kCount = 2;

struct JackSense {
    snd_ctl_ext_t ext{};
    std::string state;
};

JackSense* self(snd_ctl_ext_t* ext) { return static_cast<JackSense*>(ext->private_data); }

void closeSense(snd_ctl_ext_t* ext) { delete self(ext); }
int elemCount(snd_ctl_ext_t*) { return kCount; }
int elemList(snd_ctl_ext_t*, unsigned offset, snd_ctl_elem_id_t* id) {
    if (offset >= kCount) return -EINVAL;
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_CARD);
    snd_ctl_elem_id_set_name(id, kNames[offset]);
    return 0;
}
snd_ctl_ext_key_t findElem(snd_ctl_ext_t*, const snd_ctl_elem_id_t* id) {
    const char* name = snd_ctl_elem_id_get_name(id);
    for (unsigned i = 0; i < kCount; ++i)
        if (name && std::strcmp(name, kNames[i]) == 0) return i;
    return SND_CTL_EXT_KEY_NOT_FOUND;
}
int getAttribute(snd_ctl_ext_t*, snd_ctl_ext_key_t, int* type, unsigned* access, unsigned* count) {
    *type = SND_CTL_ELEM_TYPE_BOOLEAN;
    *access = SND_CTL_EXT_ACCESS_READ | SND_CTL_EXT_ACCESS_VOLATILE;
    *count = 1;
    return 0;
}
int getIntegerInfo(snd_ctl_ext_t*, snd_ctl_ext_key_t, long* low, long* high, long* step) {
    *low = 0;
    *high = 1;
    *step = 1;
    return 0;
}
int readInteger(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
    char text[3] = {'0', '0', '\0'};
    if (FILE* f = std::fopen(self(ext)->state.c_str(), "r")) {
        const std::size_t got = std::fread(text, 1, 2, f);
        std::fclose(f);
        if (got < 2) text[1] = '0';
    }
    *value = key < kCount && text[key] == '1' ? 1 : 0;
    return 0;
}
int readEvent(snd_ctl_ext_t*, snd_ctl_elem_id_t*, unsigned*) { return -EAGAIN; }

const snd_ctl_ext_callback_t kCallbacks = [] {
    snd_ctl_ext_callback_t c{};
    c.close = closeSense;
    c.elem_count = elemCount;
    c.elem_list = elemList;
    c.find_elem = findElem;
    c.get_attribute = getAttribute;
    c.get_integer_info = getIntegerInfo;
    c.read_integer = readInteger;
    c.read_event = readEvent;
    return c;
}();

}  // namespace

extern "C" {

SND_CTL_PLUGIN_DEFINE_FUNC(vendamo_jack_sense) {
    (void)root;
    std::string state;
    if (const int err = vsim_alsa::readOneSetting(conf, "state", state); err < 0) return err;
    if (state.empty()) return -EINVAL;
    auto* sense = new (std::nothrow) JackSense();
    if (!sense) return -ENOMEM;
    sense->state = state;
    sense->ext.version = SND_CTL_EXT_VERSION;
    sense->ext.card_idx = 0;
    std::strcpy(sense->ext.id, "VendamoJack");
    std::strcpy(sense->ext.driver, "vendamo");
    std::strcpy(sense->ext.name, "Vendamo jack sense");
    std::strcpy(sense->ext.longname, "Vendamo jack sense for tests");
    std::strcpy(sense->ext.mixername, "Vendamo");
    sense->ext.poll_fd = -1;
    sense->ext.callback = &kCallbacks;
    sense->ext.private_data = sense;
    const int err = snd_ctl_ext_create(&sense->ext, name, mode);
    if (err < 0) {
        delete sense;
        return err;
    }
    *handlep = sense->ext.handle;
    return 0;
}
SND_CTL_PLUGIN_SYMBOL(vendamo_jack_sense)

}  // extern "C"
