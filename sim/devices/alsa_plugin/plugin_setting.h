#pragma once

// What the test plugins share in reading their configuration.

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vsim_alsa {

// Reads a plugin's one text setting `key` into `value`, passing over the fields ALSA lets every
// definition carry: -EINVAL for any other field or a `key` that is no text, 0 otherwise (`value` is
// left as it was when the setting is absent).
inline int readOneSetting(snd_config_t* conf, const char* key, std::string& value) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 || std::strcmp(id, "hint") == 0)
            continue;
        if (std::strcmp(id, key) != 0) return -EINVAL;
        const char* text = nullptr;
        if (snd_config_get_string(n, &text) < 0) return -EINVAL;
        value = text;
    }
    return 0;
}

}  // namespace vsim_alsa
