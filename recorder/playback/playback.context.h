// What the playback modules share: the play context of the running
// playback, the module state beside it, and the devices playback drives
// (decoder, display, speaker, shell), which a test replaces with fakes.
//
// Threads: the command loop (start, file change, stop, pause, seek, switch,
// position), the monitor and the two readers. Words the threads hand to
// each other are atomics; the playback mutex serialises start, stop and the
// position; the file mutex guards the key-frame index, the header-only
// handle and the close of the video handle against the command loop's
// readers of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "playback/playback.avidec.h"
#include "record/record.avilib.h"

// ---- the devices ------------------------------------------------------------------
struct playback_hw_ops {
    int (*decoder_start)();
    int (*decoder_stop)();
    int (*decoder_request44)();
    int (*decoder_set_debug)(int value);
    int (*decoder_push)(const uint8_t *data, int size);
    int (*display_source)(int source);  // 1 decoded pictures
    int (*display_onoff)(int on);
    int (*display_fps)(int rate);
    int (*audio_play)(const void *data, int bytes);  // whole 2048-byte blocks
    void (*audio_drain)();
    int (*run)(const char *cmd);  // system_cmd
};
const playback_hw_ops &playback_hw();
// Null puts the board's devices back.
void playback_set_hw(const playback_hw_ops *ops);

// ---- the play context ----------------------------------------------------------------
inline constexpr int PB_AREA_BLOCK = 524296;  // each reader's block; data from its 8th byte
inline constexpr int PB_AREA_OFFSET = 8;
inline constexpr int PB_FRAME_ROOM = 524288;             // a video frame (with its pad byte)
inline constexpr int PB_AUDIO_ROOM = 524288 - 72;        // an audio chunk behind its built header

struct play_context {
    std::atomic<int> started{0};
    std::atomic<int> state{0};  // 0 stopped, 1 playing, 2 paused
    std::atomic<int> running{0};
    std::atomic<int> channel{0};  // shown: 0 front, 1 rear
    int file_count = 1;
    std::atomic<int> key_seen[2] = {0, 0};
    uint8_t *frame_area = nullptr;  // allocated by the readers, freed by the stop
    uint8_t *audio_area = nullptr;
    avi_t *header_avi = nullptr;  // the header-only handle (file mutex)
    play_file files[1] = {};
    std::mutex threads_m;  // creating the readers against the stop
    std::thread monitor, video, audio;
};

// The pause handshake of one reader.
struct pause_gate {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> request{0};
    std::atomic<int> paused{0};
    bool woken = false;  // under m: a wake-up that came, also before the reader parked
};

struct playback_state {
    std::mutex mutex;  // the playback mutex: start, stop, position (try-lock)
    std::mutex file_m;
    avi_index_entry *key_index = nullptr;  // file mutex
    long key_count = 0;
    std::atomic<int> front_fps{-1}, rear_fps{-1};
    std::atomic<int> last_front_fps{0}, last_rear_fps{0};
    std::atomic<int> video_ack{0}, audio_ack{0};
    pause_gate video_gate, audio_gate;
    std::atomic<int> switching{0};
    std::atomic<int> last_channel{0};
    std::atomic<int> next_file{0};
    std::atomic<unsigned> last_push{0};
    std::atomic<int> audio_status{0}, resolution_flag{0};
    std::atomic<int64_t> audio_position{0};
    std::atomic<int> switch_hold{0};   // the channel change holds the audio reader
    std::atomic<int> end_pending{0};   // an open left no video handle: its end is still to be reported
    int start_count = 0;
};

extern playback_state g_pb;
extern std::atomic<play_context *> g_play;

// {mtype, command, param} to the queue; a failed send is printed.
void playback_send_msg(long mtype, int command, int param);
