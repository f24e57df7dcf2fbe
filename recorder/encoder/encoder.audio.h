// Audio capture from the microphone into the stream ring.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

void audio_input_setup();

// The captured stream's format, read by the data queue and the file writers
// for their audio headers: bits per sample, samples per second, bytes per
// audio record. Each is 0 while the audio capture is not set up.
int audio_get_bits();
int audio_get_rate();
int audio_get_record_size();
// Set by the audio capture once its device runs (0, 0, 0: not set up).
void audio_set_format(int bits, int rate, int record_size);
