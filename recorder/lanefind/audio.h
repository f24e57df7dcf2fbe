// Alarm sounds of the lane warning: a thread waits on mtype 1900 and plays
// one of three clips built into the program through the audio layer, so the
// sender never waits for the sound.
#pragma once

#include <cstddef>
#include <cstdint>

// Raw signed 16-bit mono samples at 22050 Hz, no header.
struct alarm_clip {
    const short *samples;
    size_t bytes;
};
extern const alarm_clip alarm_clip_a;  // the lane-departure alarm (1000 Hz beeps)
extern const alarm_clip alarm_clip_b;  // 1500 Hz
extern const alarm_clip alarm_clip_c;  // 2000 Hz

// Starts t_play_audio_manager; 1, or the creation's error (then no alarms).
int alarm_start();
// Sends {mtype, command, param} without waiting; 1.
int alarm_send_msg(long mtype, int command, int param);
// Sends the quit message {1900, 1904}; 1.
int alarm_sound_quit();
// Waits up to `timeout_ms` for the alarm thread's end (tests: the recorder
// never waits for it); true when it ended.
bool alarm_wait_end(int timeout_ms);
