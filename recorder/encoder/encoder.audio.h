// Audio capture from the microphone into the stream ring: a thread reads
// blocks of 1024 frames and hands each to the data queue, which pairs them
// into the encoder's audio records; the record manager's voice messages
// (mtype 500) switch the microphone's gain.
#pragma once

#include <cstdint>

// Opens the capture stream, sets the gain from the settings as they are at
// that moment (before the user interface sent any: gain 0) and starts the
// capture thread. Called once at start-up.
void audio_input_setup();
// The capture record and its thread; 0, or the thread creation's error.
int audio_capture_init();
// Ends the capture thread (tests: the recorder keeps it for its life).
void audio_capture_stop();
// 1 while the microphone's gain is up by a voice message.
int audio_voice_on();

// The captured stream's format, read by the data queue and the file writers
// for their audio headers: bits per sample, samples per second, bytes per
// audio record. Each is 0 while the audio capture is not set up.
int audio_get_bits();
int audio_get_rate();
int audio_get_record_size();
// Set by the audio capture once its device runs (0, 0, 0: not set up).
void audio_set_format(int bits, int rate, int record_size);

// Whether captured blocks go to the encoder (the front camera's capture
// runs); replaceable by tests.
void audio_set_capture_running_check(int (*check)());
