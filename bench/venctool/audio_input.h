// The bench program's microphone: the 22050 Hz mono configuration, the
// codec's mixer through amixer, the ALSA capture device "plug:tcc" and the
// thread t_audio_rec_loop, which hands every two blocks of 1024 frames to
// the encoder as one audio record.
#pragma once

#include <cstddef>

// The audio format words (before the configuration: 1 channel, 2 bytes).
struct audio_format {
    int rate, channels, format, bytes;
};
extern audio_format g_audio_format;

// Configuration 4: 22050 Hz, one channel, signed 16-bit; installs the
// board's configuration file and runs its control program. 0.
int hal_audio_set_configuration(int index);
// Opens and configures the capture device; 1, or 0 after printing why.
int audio_input_open();
// The ADC PCM level of a capture volume (90 for a volume not in the table).
int audio_adc_level(int volume);
void SetAlsaCaptureVolume(int volume);
void __SetAlsaMicBoostControl(int boost_db);
void audio_set_adc_level(int volume);
void audio_set_volume(int volume);
void audio_mute();
// The whole set-up and the thread; 0 when the read buffer cannot be had,
// else 1.
int audio_input_start();

// One block (1024 frames) appended to the packet; every second block the
// packet goes to the encoder, tried up to 100 times 2 ms apart. 1 after the
// first block or a write taken, -1 when every try failed (packet dropped).
int audio_push(const void *block, size_t length);
// The encoder's write (hal_encoder_audio_write unless a test sets another).
void audio_set_writer(int (*write)(const void *record));
