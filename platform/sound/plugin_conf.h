// The card's paths as the plugins' configuration may move them (the board's
// /etc/asound.conf names none; tests on the host name their own).
#pragma once

#include <alsa/asoundlib.h>

#include <cstring>

#include "card.h"

namespace sound {

// False (with ALSA's error line) for a field the plugins do not know.
inline bool read_plugin_conf(snd_config_t *conf, Paths *paths) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id, *v = nullptr;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
        std::string *field = !strcmp(id, "state")    ? &paths->state
                             : !strcmp(id, "mic")    ? &paths->mic
                             : !strcmp(id, "sounds") ? &paths->sounds
                                                     : nullptr;
        if (!field || snd_config_get_string(n, &v) < 0) {
            SNDERR("Unknown field %s", id);
            return false;
        }
        *field = v;
    }
    return true;
}

}  // namespace sound
