// Playback of recordings on the display.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

int playback_init();
int playback_play(const char *path);
void playback_switch_channel();
void playback_stop();
int playback_get_state();
void playback_set_state(int state);
int playback_get_position();
void playback_seek(int percent);
