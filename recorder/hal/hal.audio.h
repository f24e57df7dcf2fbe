// Audio devices: one playback stream (alarm clips, the sound of played-back
// recordings) and one capture stream (the microphone) on the board's ALSA
// device "plug:tcc", 16-bit mono at 22050 Hz in blocks of 1024 frames, and
// the microphone's gain ("ADC PCM" on the card "default").
//
// A stream that could not be opened, or that answers ENODEV/EBADFD for a
// second, is absent: calls on it are refused quietly, and the next call that
// needs it opens it again, at most every 5 s (one log line per failure and
// one when it is back).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kAudioBlockFrames = 1024;
inline constexpr int kAudioBlockBytes = 2048;
inline constexpr unsigned kAudioRate = 22050;

// Opens and configures the playback stream; 1, or 0 (start-up, by speaker_apply).
int hal_audio_output_open();
// Writes up to `frames` frames under the playback mutex; 0.
int hal_audio_output_write(const int16_t *samples, int frames);
// Plays whole blocks of `bytes` (the remainder is not played); 0 once the
// last block was handed to the device.
int hal_audio_play(const void *data, size_t bytes);
void hal_audio_output_drain();

// Opens and configures the capture stream; 1, or 0 after the failed step's line.
int hal_audio_input_open();
int hal_audio_input_start();
// One block of 1024 frames into `buffer`; 0 when it was read whole, else -1.
int hal_audio_input_read(void *buffer);

void hal_audio_set_adc_volume(long value);
void hal_audio_mic_on();
void hal_audio_mic_off();

// Closes both streams (tests; the recorder keeps them for its life).
void hal_audio_close_all();
