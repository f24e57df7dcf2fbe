// The reading side of playback: opening a recording for the two readers,
// what the open learns of it (the play-file description), the key-frame
// lookup for seeking, the frame-rate scan, and the two readers' next chunk.
//
// Threads: the opens, the lookup and the scan run in the command loop while
// the readers idle or before they start; pb_read_video_frame runs in the
// video reader, pb_read_audio_chunk in the audio reader, each on its own
// handle.
#pragma once

#include <atomic>
#include <cstdint>

// Written by the open (while the readers idle), read by the readers.
struct play_description {
    bool valid = false;  // the ids below belong to the file now open
    char front_id[5] = {}, rear_id[5] = {}, audio_id[5] = {}, front_text_id[5] = {}, rear_text_id[5] = {};
    uint16_t front_w = 0, front_h = 0, rear_w = 0, rear_h = 0;
    std::atomic<int> channels{0};  // video channels: 0, 1 or 2
    float frame_msec[2] = {0, 0};
    float video_start[2] = {0, 0};  // used once by the first-frame delay, then -1
    float scale[2] = {0, 0}, rate[2] = {0, 0};
    int64_t movi_first = 0, movi_end = 0;  // first chunk inside movi, end of movi
};
extern play_description g_desc;

// 0, or -2 when the file cannot be opened, is empty, is not an AVI file or
// has no stream header; -1 for a null path or without playback.
int pb_open_play_file(const char *path, int index);
int pb_open_video_file(const char *path, int index);
int pb_open_audio_file(const char *path, int index);
// Clears what the open found (the stop; the next open starts afresh).
void pb_reset_description();

// The file offset of a key frame of the channel at or after `percent` per
// cent of the key-frame index, or -1 (also when the entry does not name a
// chunk of that channel inside movi).
int64_t pb_find_key_offset(int percent, int channel);
// The frame rate in the frame headers of the channel, or -1.
int __get_fps_of_decoderfile(const char *path, int channel);

// The next frame of channel `channel` into `area` (at most PB_FRAME_ROOM):
// its size with the pad byte, its channel and key flag; -1 at the end of the
// file or without a video handle.
int pb_read_video_frame(uint8_t *area, int channel, int *out_channel, int *out_key);
// The next audio chunk behind a 72-byte frame header built at `area`; the
// size read, or -1 at the end of the file or without an audio handle.
int pb_read_audio_chunk(uint8_t *area);
// 1 when the frame starts with 00 00 00 01 67 (a start code and a sequence
// parameter set), 0 otherwise, -1 for null.
int pb_is_key_frame(const uint8_t *data);

// The audio chunk's bytes to play (a_length of the header built, 4096).
int pb_audio_length(const uint8_t *area);
