// Playback of a recording on the LCD with its sound: the commands of the
// user interface's player (start, file change, stop, pause, position, seek,
// channel switch), the play context and the monitor thread. The readers
// and their pacing are playback.reader, the file side playback.playutil.
//
// Threads: every function here is called by the command loop only; the
// monitor (ThreadProcPlayback) and the readers exist from a start to its stop.
#pragma once

#include <cstdint>

// Once at start-up; 1.
int playback_init();
// A start, or a file change while a playback runs; 0.
int playback_play(const char *path);
// The first file of a playback: opens it, sets the display rate, switches
// the display to the decoder and starts it, starts the monitor; 1.
int playback_start(const char *path);
// Another file in the same playback (the decoder keeps running): the
// readers are held while the files change. The open's result, or -1 when the
// readers did not stop within 5 s (the old file plays on).
int playback_change_file(const char *path);
// Ends the playback (joins its threads, stops the decoder, turns the output
// off) and reports 2046, also when none ran; 1.
int playback_stop();
// 1, or 0 for a state above 2 or without playback.
int playback_set_state(int state);
// The play state, or -1 without playback.
int playback_get_state();
// Asks the video reader for the next channel of a two-camera file: 0, or -1
// (not playing, a change under way, one channel).
int playback_switch_channel();
// Per cent of the file read (0..100), or -1 (busy, no file, unknown size).
int playback_get_position();
// The next key frame of the channel shown from `percent` (2..98) of the key
// index on; 0, or -1 (nothing changes).
int playback_seek(int percent);
// Frame rates of the file's channels from its frame headers; the display
// rate follows them (a rate of 0 or less is not sent).
void playback_select_display_rate(const char *path);
// Closes both handles of every play file, the header-only handle and the
// key-frame index.
void close_playback_files();
