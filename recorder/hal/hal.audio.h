// Audio devices: the playback and capture streams on the board's ALSA device.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

int hal_audio_output_open();
// Plays 16-bit mono samples in whole blocks of 2048 bytes; 0.
int hal_audio_play(const void *data, int bytes);
void hal_audio_output_drain();
