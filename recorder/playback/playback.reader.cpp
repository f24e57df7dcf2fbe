#include "playback/playback.reader.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/debug.h"
#include "common/kca_malloc.h"
#include "common/kca_time.h"
#include "playback/playback.context.h"
#include "playback/playback.playutil.h"
#include "shared/kc_stream.h"
#include "shared/system_msg.h"

#define PB_LOG(...) DEBUG_PRINTF(1, __VA_ARGS__)

namespace {

constexpr int kIdleMs = 100;        // a reader in play state 2
constexpr int kEndedMs = 10;        // a reader whose file ended re-tests the state
constexpr int kPaceSleeps = 41;     // at most this many 1 ms sleeps before a push
constexpr int kSwitchWaitMs = 3000; // a channel change shows nothing new for this long
constexpr int kPauseWaitMs = 2000;  // a pause request gives up after this
constexpr int kAudioStatusMs = 3000;

// Frame-duration classes by the integer part of a duration.
enum { HD_30 = 0, FHD_25, HD_20, HD_15, OTHER };
int frame_class(int m) {
    switch (m) {
    case 33: return HD_30;
    case 40:
    case 41: return FHD_25;
    case 50:
    case 51: return HD_20;
    case 66:
    case 67: return HD_15;
    default: return OTHER;
    }
}
const char *const kClassNames[] = {"HD_30_FRAME_MSEC", "FHD_25_FRAME_MSEC", "HD_20_FRAME_MSEC",
                                   "HD_15_FRAME_MSEC", "OTHER"};

// ---- first-frame delays --------------------------------------------------------
// A rule of one step: when the start offset meets `when`, the sleep is
// a x d + b x start x d for the classes listed (`in`), else `out`; a rule
// that matched sets the start offset to -1 unless it is a "none" rule.
enum When { kZero, kAbove3, kOneToThree, kPositive, kNegative };
struct Sleep {
    float d, start_d;  // factors of d and of start x d
};
struct DelayRule {
    When when;
    Sleep in, out;
    int classes[4];  // integer durations that take `in`; 0 ends the list
    bool reset;      // the start offset is used up
};
constexpr Sleep kNone{0, 0}, kD{1, 0}, kStartD{0, 1}, k2StartD{0, 2}, k3D{3, 0}, k5D{5, 0};
// One step: which channel's start offset and duration it reads, and its rules.
struct DelayStep {
    int ch;
    const DelayRule *rules;
    int count;
};

constexpr DelayRule kOneChannel[] = {
    {kZero, kD, kD, {0}, true},
    {kPositive, kStartD, kD, {33, 0}, true},
};
constexpr DelayRule kTwoFrontFirst[] = {
    {kZero, kD, kNone, {33, 40, 66, 67}, true},
    {kAbove3, kStartD, kD, {33, 40, 0}, true},
    {kOneToThree, k2StartD, kD, {33, 40, 0}, true},
};
constexpr DelayRule kTwoFrontSecond[] = {
    {kZero, kD, kNone, {33, 66, 67, 0}, true},
    {kPositive, k3D, k3D, {0}, true},
    {kNegative, kNone, kNone, {0}, false},
};
constexpr DelayRule kTwoRearFirst[] = {
    {kZero, kD, kNone, {33, 0}, true},
    {kAbove3, kStartD, kD, {33, 0}, true},
    {kOneToThree, k2StartD, kD, {33, 0}, true},
};
constexpr DelayRule kTwoRearSecond[] = {
    {kZero, kD, kNone, {33, 0}, true},
    {kPositive, k5D, k5D, {0}, true},
    {kNegative, kNone, kNone, {0}, false},
};
template <size_t N>
constexpr DelayStep step(int ch, const DelayRule (&r)[N]) {
    return {ch, r, int(N)};
}
// One channel: a single step on channel 0. Two channels shown on c: the
// steps of c's table.
constexpr DelayStep kOneSteps[] = {step(0, kOneChannel)};
constexpr DelayStep kFrontSteps[] = {step(0, kTwoFrontFirst), step(1, kTwoFrontSecond)};
constexpr DelayStep kRearSteps[] = {step(1, kTwoRearFirst), step(0, kTwoRearSecond)};

bool meets(When w, float s) {
    switch (w) {
    case kZero: return s == 0;
    case kAbove3: return s > 3;
    case kOneToThree: return s >= 1 && s <= 3;
    case kPositive: return s > 0;
    case kNegative: return s < 0;
    }
    return false;
}

bool listed(const int *classes, int m) {
    for (int i = 0; i < 4 && classes[i]; ++i)
        if (classes[i] == m) return true;
    return false;
}

// ---- catch-up pauses ---------------------------------------------------------------
enum ResCond { kAny, kResZero, kResNonZero, kResOne, kResNotOne };
struct CatchUpRule {
    int c;
    int cls;
    ResCond res;
    int add;        // sleep (skipped + add) x d
    bool just_d;    // sleep d
};
constexpr CatchUpRule kCatchUp[] = {
    {0, HD_30, kAny, 20, false},     {0, FHD_25, kResZero, 0, false}, {0, HD_15, kResZero, 30, false},
    {0, HD_15, kResNonZero, 25, false}, {0, HD_20, kAny, 0, true},    {1, HD_30, kAny, 20, false},
    {1, HD_15, kResOne, 20, false},  {1, HD_15, kResNotOne, 25, false}, {1, HD_20, kAny, 0, true},
};

bool res_meets(ResCond r, int flag) {
    switch (r) {
    case kAny: return true;
    case kResZero: return flag == 0;
    case kResNonZero: return flag != 0;
    case kResOne: return flag == 1;
    case kResNotOne: return flag != 1;
    }
    return false;
}

play_context *ctx() { return g_play.load(); }
int state() {
    play_context *c = ctx();
    return c ? c->state.load() : 0;
}

long thread_id() { return long(syscall(SYS_gettid)); }

// A reader's long waits end early when the playback stops, so the stop's
// join stays short whatever a file's start offsets ask for.
void reader_sleep(int ms) {
    while (ms > 0 && state() != 0) {
        int step = std::min(ms, 100);
        kca_msleep(unsigned(step));
        ms -= step;
    }
}

uint8_t *new_area() { return static_cast<uint8_t *>(kca_malloc(PB_AREA_BLOCK)); }

// The reader's side of the pause handshake: parked until woken (or the
// playback stops).
void pause_point(pause_gate &g, const char *who) {
    std::unique_lock<std::mutex> l(g.m);
    if (g.paused.load()) {
        printf(" aleady read %s thread is pause\n", who);
        return;
    }
    g.paused = 1;
    while (!g.woken && state() != 0) g.cv.wait_for(l, std::chrono::milliseconds(20));
    g.paused = 0;
    printf("%s file is WAKEUP\n", who);
}

bool request_pause(pause_gate &g, const char *who, std::atomic<FILE *> &handle) {
    {
        std::lock_guard<std::mutex> l(g.m);
        g.woken = false;
        g.request = 1;
    }
    // A reader whose file ended, or that idles, never comes to its pause point.
    for (int waited = 0; !g.paused.load() && handle.load() && state() == 1 && waited < kPauseWaitMs; waited += 10)
        kca_msleep(10);
    g.request = 0;
    bool parked = g.paused.load() != 0;
    if (parked) printf("%s file is PAUSE\n", who);
    return parked;
}

void wake(pause_gate &g, const char *who) {
    std::lock_guard<std::mutex> l(g.m);
    if (!g.paused.load()) printf(" read %s thread is not pause\n", who);
    g.woken = true;  // also lets a reader through that parks after this
    g.cv.notify_all();
}

void set_area(uint8_t *&slot, uint8_t *area) {
    if (slot) kca_free(slot);
    slot = area;
}

// The channel change, before the first frame of the channel now shown.
void change_channel(play_context *c, int shown) {
    g_pb.switching = 1;
    if (g_desc.channels > 1) {
        const bool same_size = g_desc.front_w == g_desc.rear_w || g_desc.front_h == g_desc.rear_h;
        if (!same_size) {
            PB_LOG("change Resolution 0.....\n");
            g_pb.resolution_flag = (int(g_desc.frame_msec[0]) == 40 && shown == 1) ? 1 : 0;
            if (g_pb.resolution_flag) g_pb.audio_status = 1;
        }
        pb_wait_and_request44(kSwitchWaitMs);
        // The audio reader is held while the rate changes; the play state is
        // left alone, so a pause or a stop meanwhile is kept.
        g_pb.switch_hold = 1;
        const int front = g_pb.front_fps.load(), rear = g_pb.rear_fps.load();
        if (front != rear) {
            int rate = shown == 1 ? rear : front;
            if (rate > 0) playback_hw().display_fps(rate);
        }
        g_pb.switch_hold = 0;
        if (!same_size) g_pb.audio_status = 0;
    }
    g_pb.last_channel = shown;
    playback_send_msg(MSGQ_UI, MSG_UI_PLAYER_CHANNEL, shown);
    (void)c;
}

// In play state 2 a reader acks and idles; true when it did.
bool idles_paused(play_context *c, std::atomic<int> &ack) {
    if (c->state.load() != 2) return false;
    ack = 1;
    kca_msleep(kIdleMs);
    return true;
}

void first_frame_delay(int ch) {
    pb_channel_timing t{g_desc.channels.load(), {g_desc.frame_msec[0], g_desc.frame_msec[1]},
                        {g_desc.video_start[0], g_desc.video_start[1]}};
    int ms = pb_first_frame_delay(t, ch);
    g_desc.video_start[0] = t.video_start[0];
    g_desc.video_start[1] = t.video_start[1];
    reader_sleep(ms);
}

void video_end(play_context *c) {
    PB_LOG(" try. video file close\n");
    {
        std::lock_guard<std::mutex> g(g_pb.file_m);
        FILE *f = c->files[0].fpv.exchange(nullptr);
        if (f) fclose(f);
    }
    playback_send_msg(MSGQ_UI, MSG_UI_PLAYER_STOP, 0);
    PB_LOG(" ok. video file close\n");
    std::lock_guard<std::mutex> g(g_pb.file_m);
    if (c->header_avi) avi_close(c->header_avi);
    c->header_avi = nullptr;
    if (g_pb.key_index) kca_free(g_pb.key_index);
    g_pb.key_index = nullptr;
    g_pb.key_count = 0;
}

}  // namespace

int pb_first_frame_delay(pb_channel_timing &t, int c) {
    const DelayStep *steps = kOneSteps;
    int count = 1;
    if (t.channels == 2) {
        steps = c == 1 ? kRearSteps : kFrontSteps;
        count = 2;
    } else if (t.channels != 1) {
        return 0;
    }
    int total = 0;
    for (int s = 0; s < count; ++s) {
        const DelayStep &st = steps[s];
        const float d = t.frame_msec[st.ch];
        const int m = int(d);
        float &start = t.video_start[st.ch];
        for (int r = 0; r < st.count; ++r) {
            const DelayRule &rule = st.rules[r];
            if (!meets(rule.when, start)) continue;
            const Sleep &sl = (rule.classes[0] == 0 || listed(rule.classes, m)) ? rule.in : rule.out;
            // Only a rule that uses the offset is logged: the rest match every
            // later frame of the playback.
            if (rule.reset) PB_LOG(" g_video_start[%d] : %f, g_frame_msec[%d] : %f\n", st.ch, double(start), st.ch, double(d));
            total += int(sl.d * d + sl.start_d * start * d);
            if (rule.reset) start = -1;
            break;
        }
    }
    return total;
}

int pb_catch_up_delay(int c, int skipped, const float frame_msec[2], int resolution_flag) {
    const float d = frame_msec[c == 1 ? 1 : 0];
    const int m = int(d);
    PB_LOG(" skip_count : %f, frame_msec : %d, g_frame_msec[0]:%f, g_frame_msec[1]:%f, g_resolution_flag:%d\n",
           double(skipped), m, double(frame_msec[0]), double(frame_msec[1]), resolution_flag);
    const int cls = frame_class(m);
    for (const CatchUpRule &r : kCatchUp) {
        if (r.c != c || r.cls != cls || !res_meets(r.res, resolution_flag)) continue;
        PB_LOG(" >>>>>>>>>>>>>>>>>>>>>>>>> %s <<<<<<<<<<<<<<<<<<<<<<<<<<\n", kClassNames[cls]);
        return r.just_d ? int(d) : int(float(skipped + r.add) * d);
    }
    return 0;
}

void playback_catch_up_pause(int c, int skipped) {
    reader_sleep(pb_catch_up_delay(c, skipped, g_desc.frame_msec, g_pb.resolution_flag.load()));
}

void pb_wait_and_request44(int ms) {
    reader_sleep(ms);
    playback_hw().decoder_request44();
}

bool playback_pause_video_reader() {
    play_context *c = ctx();
    return c && request_pause(g_pb.video_gate, "video", c->files[0].fpv);
}
bool playback_pause_audio_reader() {
    play_context *c = ctx();
    return c && request_pause(g_pb.audio_gate, "audio", c->files[0].fpa);
}
void playback_wake_video_reader() { wake(g_pb.video_gate, "video"); }
void playback_wake_audio_reader() { wake(g_pb.audio_gate, "audio"); }
bool playback_audio_reader_paused() { return g_pb.audio_gate.paused.load() != 0; }

void playback_audio_resync(int64_t position) {
    g_pb.audio_position = position;
    play_context *c = ctx();
    if (c) {
        FILE *v = c->files[0].fpv.load(), *a = c->files[0].fpa.load();
        if (v && a) fseeko(a, off_t(position), SEEK_SET);
    }
    playback_wake_audio_reader();
}

void t_proc_playback_read_video() {
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", __FILE__, __func__, thread_id());
    play_context *c = ctx();
    uint8_t *area = new_area();
    set_area(c->frame_area, area);
    uint8_t *frame = area + PB_AREA_OFFSET;
    while (c->state.load() != 0) {
        if (idles_paused(c, g_pb.video_ack)) continue;
        g_pb.video_ack = 0;
        if (!c->files[0].fpv.load()) {
            // A file that could not be opened ends as one read to its end.
            if (g_pb.end_pending.exchange(0)) playback_send_msg(MSGQ_UI, MSG_UI_PLAYER_STOP, 0);
            kca_msleep(kEndedMs);
            continue;
        }
        if (g_pb.video_gate.request.load()) {
            pause_point(g_pb.video_gate, "video");
            if (c->state.load() != 1) continue;
        }
        const int shown = c->channel.load();
        if (shown != g_pb.last_channel.load()) {
            change_channel(c, shown);
            if (c->state.load() != 1) continue;  // paused or stopped during the change
        }
        int ch = 0, key = 0;
        int size = pb_read_video_frame(frame, shown, &ch, &key);
        if (size < 1) {
            video_end(c);
        } else {
            if (g_pb.next_file.load() == 0) first_frame_delay(ch);
            const float due = g_desc.frame_msec[ch] - 1;
            unsigned now = get_tick_ms();
            for (int n = 0; n < kPaceSleeps && float(get_tick_diff(g_pb.last_push.load(), now)) <= due; ++n) {
                kca_msleep(1);
                now = get_tick_ms();
            }
            g_pb.last_push = get_tick_ms();
            if (size > 0 && c->key_seen[ch].load()) playback_hw().decoder_push(frame, size);
        }
        g_pb.switching = 0;
    }
}

void t_proc_playback_read_audio() {
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", __FILE__, __func__, thread_id());
    play_context *c = ctx();
    uint8_t *area = new_area();
    set_area(c->audio_area, area);
    uint8_t *block = area + PB_AREA_OFFSET;
    while (c->state.load() != 0) {
        if (idles_paused(c, g_pb.audio_ack)) continue;
        if (g_pb.switch_hold.load()) {
            kca_msleep(kIdleMs);
            continue;
        }
        g_pb.audio_ack = 0;
        if (!c->files[0].fpa.load()) {
            kca_msleep(kEndedMs);
            continue;
        }
        if (g_pb.audio_gate.request.load()) {
            for (int i = 0; i < 6; ++i) printf(" 111111111111111111111111111111111\n");
            const int m = int(g_desc.frame_msec[0]);
            reader_sleep(m == 66 || m == 67 ? 1000 : 500);
            pause_point(g_pb.audio_gate, "audio");
            if (c->state.load() != 1) continue;
        }
        int size = pb_read_audio_chunk(block);
        if (size < 1) {
            printf("try. audio file close\n");
            FILE *f = c->files[0].fpa.exchange(nullptr);
            if (f) fclose(f);
            printf("ok. audio file close\n");
            continue;
        }
        if (g_pb.audio_status.load() == 1) {
            printf(">>>>>>>>>>>>>>>>>>>>>>>> g_audio_status : %d <<<<<<<<<<<<<<<<<<<<<<\n", g_pb.audio_status.load());
            reader_sleep(kAudioStatusMs);
        }
        // What was read, at most the block's length: a short last chunk plays no stale bytes.
        const int bytes = std::min(size, pb_audio_length(block));
        playback_hw().audio_play(block + KC_FSH_SIZE, bytes);
    }
    playback_hw().audio_drain();
}
