/*
 * Plays alarm clips on a detached thread that takes its commands from a message queue, so posting
 * and playing run on different threads. alarm_start clears the end flag and launches the loop; the
 * senders post messages, and the loop plays a clip or quits by the command. On quit the thread
 * sets g_ended under g_end_m and signals, which alarm_wait_end waits for.
 */
#include "lanefind/audio.h"

#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "hal/hal.audio.h"
#include "system/system.msgq.h"

namespace {

// The thread runs detached (an exit never waits for it); its end is told here.
std::mutex g_end_m;
std::condition_variable g_end_cv;
bool g_ended = false;

void play(const alarm_clip &clip) { hal_audio_play(clip.samples, clip.bytes); }

void t_play_audio_manager() {
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", "lanefind/audio.c", __func__,
           static_cast<long>(gettid()));
    for (bool loop = true; loop;) {
        system_msg_t msg;
        // A failed receive is tried again (the queue pauses after errors).
        if (msgq_recv(&msg, MSGQ_ALARM_SOUND, 0) < 0) continue;
        switch (msg.command) {
        case MSG_ALARM_SOUND_PLAY:
            // Param 0 plays A, 2 plays B, and 1 passes both tests and plays A, then B; other
            // values play nothing.
            if (msg.param == 0 || msg.param == 1) play(alarm_clip_a);
            if (msg.param == 1 || msg.param == 2) play(alarm_clip_b);
            break;
        case MSG_ALARM_SOUND_PLAY_C:
            play(alarm_clip_c);
            break;
        case MSG_ALARM_SOUND_QUIT:
            loop = false;
            break;
        default:
            break;
        }
    }
    std::lock_guard<std::mutex> g(g_end_m);
    g_ended = true;
    g_end_cv.notify_all();
}

}  // namespace

int alarm_start() {
    try {
        {
            // Cleared before the thread exists, so that a quick quit cannot have its end mark
            // overwritten.
            std::lock_guard<std::mutex> g(g_end_m);
            g_ended = false;
        }
        std::thread(t_play_audio_manager).detach();
    } catch (const std::system_error &e) {
        printf("%s:%d:: ERROR. t_play_audio_manager Loop : TH_CREATE\n", "lanefind/audio.c", 119);
        return e.code().value();
    }
    return 1;
}

int alarm_send_msg(long mtype, int command, int param) {
    return msgq_post_at("lanefind/lanefind.c", __LINE__, mtype, command, param);
}

int alarm_sound_quit() {
    return msgq_post_at("lanefind/audio.c", 51, MSGQ_ALARM_SOUND, MSG_ALARM_SOUND_QUIT);
}

bool alarm_wait_end(int timeout_ms) {
    std::unique_lock<std::mutex> g(g_end_m);
    // The predicate also covers an end told before this wait began.
    return g_end_cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [] { return g_ended; });
}
