// The two reader threads of a playback: the video reader paces the frames
// of the channel shown into the decoder, the audio reader writes the audio
// chunks to the speaker; the pause handshake the seek uses on them; the
// first-frame delays and the catch-up pauses.
//
// Threads: the readers are created by the monitor (playback.manager); the
// pause and wake calls come from the command loop; the re-sync and the
// catch-up pause are called by pb_read_video_frame in the video reader.
#pragma once

#include <cstdint>

void t_proc_playback_read_video();
void t_proc_playback_read_audio();

// Asks the reader to stop at its pause point and waits (10 ms steps) until
// it does; gives up when the reader's handle is closed, the play state is not
// 1, or after 2 s. True when the reader is parked.
bool playback_pause_video_reader();
bool playback_pause_audio_reader();
// Wakes the reader from its pause point (also one that parks later).
void playback_wake_video_reader();
void playback_wake_audio_reader();
bool playback_audio_reader_paused();

// Moves the audio handle to `position` (the chunk behind the key frame the
// video reader found) and wakes the audio reader.
void playback_audio_resync(int64_t position);
// The sleep after skipping `skipped` frames of channel c of a two-channel
// file while waiting for a key frame.
void playback_catch_up_pause(int c, int skipped);
// Sleeps ms when above 0, then request 44 to the decoder.
void pb_wait_and_request44(int ms);

// ---- the delay tables, as plain functions for the tests ----------------------
struct pb_channel_timing {
    int channels;             // video channels of the file
    float frame_msec[2];      // g_frame_msec
    float video_start[2];     // g_video_start: the rules set a used one to -1
};
// Milliseconds the first frame of channel c waits (both steps), updating the
// start offsets as the rules say.
int pb_first_frame_delay(pb_channel_timing &t, int c);
// Milliseconds of the catch-up pause for channel c after `skipped` frames.
int pb_catch_up_delay(int c, int skipped, const float frame_msec[2], int resolution_flag);
