/*
 * Drives a playback from the command side through one heap-allocated context, published in g_play,
 * and the longer-lived g_pb. A start opens the file, brings up display and decoder and launches a
 * monitor thread, which in turn creates the audio and video readers. Play state steers them: 1
 * plays, 2 makes the readers idle so that files can be exchanged, 0 ends them. A file change
 * therefore waits for both readers before it closes a handle, and a stop joins every thread before
 * it frees the context. The index, the header handle and the video handle's descriptor are guarded
 * by file_m.
 */
#include "playback/playback.manager.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/debug.h"
#include "common/kca_malloc.h"
#include "common/kca_time.h"
#include "common/sysutil.h"
#include "hal/hal.audio.h"
#include "hal/hal.decoder.h"
#include "hal/hal.display.h"
#include "playback/playback.context.h"
#include "playback/playback.playutil.h"
#include "playback/playback.reader.h"
#include "system/system.msgq.h"

#define PB_LOG(...) DEBUG_PRINTF(1, __VA_ARGS__)

playback_state g_pb;
std::atomic<play_context *> g_play{nullptr};

namespace {

constexpr int kMonitorMs = 100;
constexpr int kChangeStepMs = 100;
constexpr int kChangeWaitMs = 5000;  // the readers' acks for a file change

// A negative count is turned into 0 first, since its conversion to size_t would give a huge
// length.
int board_audio_play(const void *data, int bytes) { return hal_audio_play(data, size_t(bytes > 0 ? bytes : 0)); }
void board_audio_drain() { hal_audio_output_drain(); }

// The entries are matched to the members of playback_hw_ops by position, so their order has to
// follow that struct.
const playback_hw_ops kBoard = {hal_decoder_start,       hal_decoder_stop,      hal_decoder_request44,
                                hal_decoder_set_debug,   hal_decoder_push_stream, hal_display_set_source,
                                hal_display_onoff,       hal_display_set_fps,   board_audio_play,
                                board_audio_drain,       system_cmd};
std::atomic<const playback_hw_ops *> g_hw{&kBoard};

void banner(const char *text) { PB_LOG("%s %s %s\n", std::string(44, '>').c_str(), text, std::string(29, '<').c_str()); }

long thread_id() { return long(syscall(SYS_gettid)); }

// A reader that idles in play state 2 has acked; so has one parked at its
// pause point (after a seek the audio reader waits there for the video
// reader's key frame), which touches no handle until it is woken.
bool acked(const std::atomic<int> &ack, const pause_gate &gate) { return ack.load() == 1 || gate.paused.load() == 1; }

// The pointer is swapped for null before fclose, so a second call finds nothing to close and a
// later load sees no handle. A pointer loaded earlier is not covered by this, which is why the
// callers first idle or join the readers.
void close_handle(std::atomic<FILE *> &h, int line) {
    FILE *f = h.exchange(nullptr);
    if (!f) return;
    PB_LOG("%s: %d close\n", "close_playback_files", line);
    fclose(f);
}

// A null context is accepted: the start passes one to drop an index left in g_pb while its own new
// context has no header handle yet.
void release_index_and_header(play_context *c) {
    std::lock_guard<std::mutex> g(g_pb.file_m);
    if (c && c->header_avi) avi_close(c->header_avi);
    if (c) c->header_avi = nullptr;
    if (g_pb.key_index) kca_free(g_pb.key_index);
    g_pb.key_index = nullptr;
    g_pb.key_count = 0;
}

void ThreadProcPlayback() {
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", __FILE__, __func__, thread_id());
    play_context *c = g_play.load();
    {
        // A stop that came first keeps its state 0, and then no reader is made.
        std::lock_guard<std::mutex> l(c->threads_m);
        if (c->running.load() == 1) {
            int stopped = 0;
            // Only a state of 0 is raised to 1, so a pause (2) requested before this thread got
            // going is kept.
            c->state.compare_exchange_strong(stopped, 1);
            c->audio = std::thread(t_proc_playback_read_audio);
            c->video = std::thread(t_proc_playback_read_video);
        }
    }
    while (c->running.load() == 1) {
        const int s = c->state.load();
        if (s == 0) break;
        if (s == 2) {
            // Together with the sleep at the end of the loop, a paused playback is looked at every
            // 200 ms instead of every 100.
            kca_msleep(kMonitorMs);
        } else if (!c->files[0].fpv.load() && !c->files[0].fpa.load()) {
            g_pb.video_ack = 1;
            g_pb.audio_ack = 1;
        }
        kca_msleep(kMonitorMs);
    }
}

}  // namespace

const playback_hw_ops &playback_hw() { return *g_hw.load(); }
// Null selects the board's table again, so playback_hw() has a table to return. A caller holding
// the earlier reference goes on using the earlier table.
void playback_set_hw(const playback_hw_ops *ops) { g_hw.store(ops ? ops : &kBoard); }

// The file and line handed on are those of this function, the same for each caller.
void playback_send_msg(long mtype, int command, int param) { msgq_post_at(__FILE__, __LINE__, mtype, command, param); }

// A paused flag left at 1 would make acked() take a reader for parked, so both gates are cleared
// under their own mutex.
int playback_init() {
    for (pause_gate *g : {&g_pb.audio_gate, &g_pb.video_gate}) {
        std::lock_guard<std::mutex> l(g->m);
        g->request = 0;
        g->paused = 0;
        g->woken = false;
    }
    return 1;
}

int playback_play(const char *path) {
    if (g_play.load()) playback_change_file(path);
    else playback_start(path);
    return 0;
}

int playback_start(const char *path) {
    banner("1:decoder start :: LOCK");
    std::unique_lock<std::mutex> lock(g_pb.mutex);
    playback_hw().run("echo 1 > /proc/sys/vm/drop_caches");
    // Placement new in kca_malloc storage: the stop has to pair it with an explicit destructor
    // call and kca_free, not with delete.
    auto *c = new (kca_malloc(sizeof(play_context))) play_context;
    release_index_and_header(nullptr);
    c->file_count = 1;
    // Published before the open, because pb_open_play_file and the rate selection fetch the
    // context from g_play. A failed open does not end the start: the decoder and monitor still
    // come up, and a later file change can supply another file.
    g_play = c;
    if (pb_open_play_file(path, 0) == 0) PB_LOG(" open playfile : %s \n", path);
    playback_select_display_rate(path);
    playback_send_msg(MSGQ_UI, MSG_UI_PLAYER_FPS, g_pb.front_fps.load());
    const playback_hw_ops &hw = playback_hw();
    hw.display_source(1);
    hw.decoder_start();
    hw.decoder_request44();
    hw.display_onoff(1);
    g_pb.video_ack = 0;
    g_pb.audio_ack = 0;
    c->started = 1;
    // Must be 1 before the monitor thread exists; a monitor that finds 0 creates no readers and
    // returns at once.
    c->running = 1;
    c->monitor = std::thread(ThreadProcPlayback);
    lock.unlock();
    ++g_pb.start_count;
    char text[64];
    snprintf(text, sizeof text, "1:decoder start :: UNLOCK[cnt:%d]", g_pb.start_count);
    banner(text);
    hw.decoder_set_debug(0);
    return c->started.load();
}

// Needs a running playback, which playback_play checks before it comes here.
int playback_change_file(const char *path) {
    play_context *c = g_play.load();
    // Acks left from an earlier pause must not count for this one.
    g_pb.video_ack = 0;
    g_pb.audio_ack = 0;
    playback_set_state(2);
    PB_LOG(" Try. pause to audio/video thread for goto prev file\n");
    for (int waited = 0; !(acked(g_pb.video_ack, g_pb.video_gate) && acked(g_pb.audio_ack, g_pb.audio_gate));
         waited += kChangeStepMs) {
        // With 100 ms steps the limit is reached after 50 sleeps. No handle has been touched by
        // then, so going back to state 1 is enough to resume the old file.
        if (waited >= kChangeWaitMs) {
            PB_LOG(" Fail. audio/video thread did not pause in %d ms: %s is not played\n", kChangeWaitMs, path);
            playback_set_state(1);
            return -1;
        }
        if (c->state.load() != 2) c->state = 2;
        kca_msleep(kChangeStepMs);
    }
    PB_LOG(" Ok. pause to audio/video thread for goto prev file\n");
    // Closing has to come before the open, which stores its new handles over the old ones without
    // closing them.
    close_playback_files();
    g_pb.next_file = 1;
    int rc = pb_open_play_file(path, 0);
    if (rc == 0) PB_LOG(" open playfile : %s \n", path);
    playback_select_display_rate(path);
    playback_send_msg(MSGQ_UI, MSG_UI_PLAYER_FPS, g_pb.front_fps.load());
    // The readers are released even when the open failed; the caller learns of the failure from rc
    // alone.
    playback_set_state(1);
    return rc;
}

// Runs after the open, since the channel count and the text ids used by the scan come from there.
// With front 30, rear 15 and channel 1 shown, 15 is sent, provided either rate differs from the
// previous file's.
void playback_select_display_rate(const char *path) {
    const bool one = g_desc.channels.load() < 2;
    const int front = __get_fps_of_decoderfile(path, 0);
    g_pb.front_fps = front;
    int rate = 0;
    bool changed;
    if (one) {
        printf("......... [%s:%d] avi, front fps:%d ........\n", __FILE__, __LINE__, front);
        changed = front != g_pb.last_front_fps.load();
        rate = front;
    } else {
        const int rear = __get_fps_of_decoderfile(path, 1);
        g_pb.rear_fps = rear;
        printf("......... [%s:%d] avi, front fps:%d, rear fps:%d ........\n", __FILE__, __LINE__, front, rear);
        changed = front != g_pb.last_front_fps.load() || rear != g_pb.last_rear_fps.load();
        play_context *c = g_play.load();
        rate = c && c->channel.load() == 1 ? rear : front;
    }
    // The display paces by the rate: one found in no frame header is not sent.
    if (changed && rate > 0) playback_hw().display_fps(rate);
    // Stored even when nothing was sent: after a failed scan (-1), a next file at 30 counts as a
    // change and its rate goes out.
    g_pb.last_front_fps = front;
    g_pb.last_rear_fps = g_pb.rear_fps.load();
}

void close_playback_files() {
    play_context *c = g_play.load();
    if (!c) return;
    for (play_file &pf : c->files) {
        {
            // Position and seek use this descriptor under file_m. The lock ends with the block
            // because release_index_and_header takes the same non-recursive mutex.
            std::lock_guard<std::mutex> g(g_pb.file_m);
            close_handle(pf.fpv, __LINE__);
        }
        close_handle(pf.fpa, __LINE__);
    }
    release_index_and_header(c);
}

int playback_stop() {
    if (play_context *c = g_play.load()) {
        std::lock_guard<std::mutex> lock(g_pb.mutex);
        banner("2:decoder stop :: LOCK");
        {
            // The monitor creates the readers under this mutex, so either both thread objects are
            // complete before the joins below, or it sees running at 0 and creates none.
            std::lock_guard<std::mutex> l(c->threads_m);
            c->state = 0;
            c->running = 0;
        }
        // Readers end at state 0, also one parked at its pause point.
        for (std::thread *t : {&c->video, &c->audio, &c->monitor})
            if (t->joinable()) t->join();
        // Reset once they are gone: a reader that saw the channel change
        // under it would begin a channel change.
        c->channel = 0;
        g_pb.last_channel = 0;
        g_pb.front_fps = -1;
        g_pb.rear_fps = -1;
        g_pb.last_front_fps = 0;
        g_pb.last_rear_fps = 0;
        g_pb.next_file = 0;
        const playback_hw_ops &hw = playback_hw();
        hw.display_onoff(0);
        hw.decoder_stop();
        hw.decoder_request44();
        // Has to precede the clearing of g_play, from which close_playback_files takes its
        // context; with null it would return and leave the handles open.
        close_playback_files();
        c->started = 0;
        for (uint8_t *area : {c->frame_area, c->audio_area})
            if (area) kca_free(area);
        c->frame_area = c->audio_area = nullptr;
        g_play = nullptr;
        // Legal only after the joins: destroying a std::thread that is still joinable terminates
        // the process.
        c->~play_context();
        kca_free(c);
        // The next playback's first file starts with no sizes or ids of this one.
        pb_reset_description();
        g_pb.end_pending = 0;
        g_pb.switching = 0;
        g_pb.audio_status = 0;
        g_pb.resolution_flag = 0;
        PB_LOG(" ok. end of decoding\n");
        banner("2:decoder stop :: UNLOCK");
    }
    playback_send_msg(MSGQ_UI, MSG_UI_PLAYER_QUIT, 0);
    return 1;
}

int playback_set_state(int state) {
    if (state > 2 || state < 0) {
        PB_LOG(" Invalid play state value : %d\n", state);
        return 0;
    }
    play_context *c = g_play.load();
    if (!c) {
        PB_LOG(" Not yet inited the play manager\n");
        return 0;
    }
    c->state = state;
    return 1;
}

int playback_get_state() {
    play_context *c = g_play.load();
    return c ? c->state.load() : -1;
}

int playback_switch_channel() {
    play_context *c = g_play.load();
    // A change asked for and not yet carried out counts as one under way.
    if (!c || c->state.load() != 1 || g_pb.switching.load() || c->channel.load() != g_pb.last_channel.load())
        return -1;
    const int n = g_desc.channels.load();
    if (n <= 1) return -1;
    int next = c->channel.load() + 1;
    if (next >= n) next = 0;
    // Cleared before the channel is stored. In the other order the video reader could see the new
    // channel with an old key mark and hand out a frame that needs earlier ones.
    c->key_seen[next] = 0;
    c->channel = next;
    return 0;
}

int playback_get_position() {
    // A start or stop may hold the mutex for long, so the query gives up with -1 instead of
    // waiting.
    std::unique_lock<std::mutex> lock(g_pb.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return -1;
    play_context *c = g_play.load();
    if (!c) return -1;
    std::lock_guard<std::mutex> g(g_pb.file_m);
    FILE *f = c->files[0].fpv.load();
    if (!f) return -1;
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || st.st_size <= 0) return -1;
    // Reads the descriptor's offset without moving it. As stdio reads ahead, this can lie beyond
    // the last chunk consumed. The percentage is cut, not rounded: 999 of 1000 bytes gives 99.
    off_t offset = lseek(fileno(f), 0, SEEK_CUR);
    if (offset < 0) return -1;
    return int(double(offset) / double(st.st_size) * 100.0);
}

int playback_seek(int percent) {
    if (percent < 2 || percent > 98) return -1;
    play_context *c = g_play.load();
    if (!c) return -1;
    std::atomic<FILE *> &fpv = c->files[0].fpv;
    {
        // These checks come before any reader is disturbed. The lock must be gone again by the
        // lookup, since pb_find_key_offset takes file_m itself.
        std::lock_guard<std::mutex> g(g_pb.file_m);
        FILE *f = fpv.load();
        if (!f) {
            PB_LOG("ERROR. video fd=%d\n", -1);
            return -1;
        }
        struct stat st;
        if (fstat(fileno(f), &st) != 0) {
            PB_LOG("ERROR. fstat : %s\n", strerror(errno));
            return -1;
        }
    }
    // The video reader must be parked before its handle moves; the audio
    // reader, when parked, waits for the video reader's key frame.
    if (!playback_pause_video_reader()) {
        playback_wake_video_reader();
        return -1;
    }
    // Unlike the video reader, an audio reader that fails to park does not cancel the seek.
    if (!playback_pause_audio_reader()) playback_wake_audio_reader();
    const int64_t offset = pb_find_key_offset(percent, c->channel.load());
    if (offset == -1) {
        PB_LOG("file_offset : %d\n", -1);
        playback_wake_video_reader();
        playback_wake_audio_reader();
        return -1;
    }
    PB_LOG("file_size=%d, file_offset=%d, percent=%d\n", 0, int(offset), percent);
    FILE *f = fpv.load();
    const off_t before = ftello(f);
    if (fseeko(f, off_t(offset), SEEK_SET) != 0) {
        PB_LOG("Error. old offset=%d, change file offset %d : %s\n", int(before), int(ftello(f)), strerror(errno));
        fseeko(f, before, SEEK_SET);
    }
    // With both marks cleared, pb_read_video_frame drops frames up to a key frame and then resyncs
    // a parked audio reader to that place. That is why only the video reader is woken here.
    c->key_seen[0] = 0;
    c->key_seen[1] = 0;
    playback_wake_video_reader();
    return 0;
}
