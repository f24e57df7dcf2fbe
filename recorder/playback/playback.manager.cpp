#include "playback/playback.manager.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

namespace {
int g_playback_state;
}

int playback_init() {
    MODULE_NOT_BUILT("playback manager");
    return 1;
}

int playback_play(const char *path) {
    (void)path;
    MODULE_NOT_BUILT("playback");
    return 0;
}

void playback_switch_channel() {
    MODULE_NOT_BUILT("playback");
}

void playback_stop() {
    MODULE_NOT_BUILT("playback");
}

int playback_get_state() {
    return g_playback_state;
}

void playback_set_state(int state) {
    g_playback_state = state;
    MODULE_NOT_BUILT("playback");
}

int playback_get_position() {
    return -1;
}

void playback_seek(int percent) {
    (void)percent;
    MODULE_NOT_BUILT("playback");
}
