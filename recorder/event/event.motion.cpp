/*
 * Detects movement in small camera pictures while the recorder is parked and raises the motion
 * event. A detached thread calls motion_round over and over; each round either times a trigger
 * already raised or fetches a picture per camera through the motion_io functions.
 * motion_detect_image compares the picture with a learned background and uses motion_seed_fill to
 * measure connected changed areas. An area above the sensitivity's limit fills in g_object and
 * sends the on message to the event manager, whose current kinds then decide how the trigger ends.
 */
#include "event/event.motion.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "common/kca_time.h"
#include "devio/devio.h"
#include "hal/hal.display.h"
#include "record/record.manager.h"
#include "shared/mux_records.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.msgq.h"

#define RED "\033[1;31m"
#define NORMAL "\033[0m"

namespace {

constexpr const char *kSource = "event/event.motion.vexa.c";
// Counted in rounds that reach detection; with the thread's 10 ms pause, 255 rounds take at least
// 2.5 seconds.
constexpr int kSkipAfterReset = 255;
// The adapt threshold works out at 3 grey levels: smaller differences count as drift of the light,
// those above 30 as change, and those between are blended into the background.
constexpr int kChangeThreshold = 30, kAdaptThreshold = 30 * 10 / 100;
constexpr int kStatusEventRecording = 2, kStatusEventFlushing = 16;
constexpr unsigned kCopyWaitMs = 1000;

event_obj_t g_object;
std::atomic<int> g_exists{0};
std::atomic<int> g_triggered{0}, g_start_tick{0}, g_skip_count{0}, g_duration_ms{0};
std::atomic<int> g_sensitivity{0};
std::atomic<int> g_run{0};
std::atomic<int> g_front_flag{0}, g_rear_flag{0};
std::unique_ptr<motion_channel> g_channels[2];
motion_io g_io{};
bool g_io_set = false;

// The default functions are installed at first use unless motion_set_io came earlier. The flag is
// not atomic, so a replacement has to be set before the thread runs.
const motion_io &io() {
    if (!g_io_set) g_io = motion_default_io(), g_io_set = true;
    return g_io;
}

int iabs(int v) { return v < 0 ? -v : v; }

// ---- the default seams ---------------------------------------------------------
int mux_ready(void *, int ch) {
    uint32_t v = 0;
    const unsigned long rq = ch ? IOCTL_GET_MUX_MOTION_IMAGE1 : IOCTL_GET_MUX_MOTION_IMAGE0;
    // A failed request reads as no picture yet, so the caller goes on waiting.
    if (devio_ioctl(hal_display_mux_fd(), rq, &v) < 0) return 0;
    return v ? 1 : 0;
}
void mux_clear(void *, int ch) {
    devio_ioctl(hal_display_mux_fd(), ch ? IOCTL_CLR_MUX_MOTION_IMAGE1 : IOCTL_CLR_MUX_MOTION_IMAGE0,
                nullptr);
}
const uint8_t *mux_image(void *, int ch) {
    uint8_t *map = hal_display_snapshot_map();
    return map ? map + (ch ? MUX_JPEG_BUFFER : 0) : nullptr;
}
void queue_send(void *, int command) {
    // The system's error text after the line, as the event manager's queue
    // is the one the recorder shares.
    system_msg_t m{};
    m.mtype = MSGQ_EVENT_MANAGER;
    m.command = command;
    if (msgq_send(&m) < 0)
        printf("[%s:%d] msgsnd error : %s\n", kSource, __LINE__, strerror(errno));
}
unsigned tick(void *) { return get_tick_ms(); }
long seconds(void *) { return get_current_sec(); }
void sleep_for(void *, unsigned ms) { kca_msleep(ms); }
uint32_t status(void *) { return record_manager_status(); }
uint32_t kinds(void *) { return event_current_kinds(); }
int cameras(void *) { return MAX_CAMERA_CHANNEL; }

motion_channel &channel(int c) {
    if (!g_channels[c]) g_channels[c] = std::make_unique<motion_channel>();
    return *g_channels[c];
}

// Waits up to a second for the channel's copy (then only asks once a round
// until it comes), reads it and hands it back; 2 without a copy.
int detect_channel(int c, int limit) {
    const motion_io &o = io();
    motion_channel &ch = channel(c);
    unsigned waited = 0;
    while (!o.ready(o.ctx, c)) {
        // 500 sleeps of 2 ms make up the second. A channel that has timed out once is asked a
        // single time per round, so a camera without pictures does not hold up the other one.
        if (ch.waiting || waited >= kCopyWaitMs) {
            ch.waiting = 1;
            return 2;
        }
        o.sleep_ms(o.ctx, 2);
        waited += 2;
    }
    ch.waiting = 0;
    const uint8_t *img = o.image(o.ctx, c);
    if (!img) {
        o.clear(o.ctx, c);
        return 2;
    }
    // Works on a copy in the channel, which also stays readable after the buffer is handed back.
    // The result 2 for a missing picture equals that for a picture without a large area, as labels
    // start at 2.
    std::memcpy(ch.image, img, kMotionPixels);
    const int r = motion_detect_image(ch, limit);
    o.clear(o.ctx, c);
    return r;
}

// The first match wins: kinds 5 (G-sensor and manual) gives GSENSOR, and 0, when nothing is
// recorded, gives UNKNOWN.
const char *expired_from(uint32_t k) {
    if (k & EVENT_KIND_GSENSOR) return "GSENSOR";
    if (k & EVENT_KIND_MANUAL) return "MANUAL";
    if (k & EVENT_KIND_MOTION) return "MOTION";
    return "UNKNOWN";
}

void thread_proc_detect_motion() {
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSource, "thread_proc_detect_motion",
           static_cast<long>(syscall(SYS_gettid)));
    fflush(stdout);
    while (g_run) {
        motion_round();
        kca_msleep(10);
    }
}

}  // namespace

int motion_blob_limit(int level) {
    // An area must have more pixels than the limit: 26 or more at level 1, 6 or more at level 5.
    // The 0 for level 0 would let single pixels count, so motion_round has to stop before
    // detection at that level.
    static const int kLimits[6] = {0, 25, 20, 15, 10, 5};
    return level >= 0 && level <= 5 ? kLimits[level] : 0;
}

void motion_set_sensitivity(int level) {
    if (level < 0 || level > 5) {
        printf("[%s:%d] motion sensitivity %d is outside 0..5: detection off\n", kSource, __LINE__, level);
        level = 0;
    }
    g_sensitivity = level;
    for (int ch = 0; ch < MAX_CAMERA_CHANNEL; ++ch) config_set_motion_sensitivity(ch, level);
}

int motion_get_sensitivity() { return g_sensitivity; }

event_obj_t *motion_create() {
    // The exchange lets one caller through; later ones get null until motion_destroy.
    if (g_exists.exchange(1)) return nullptr;
    g_triggered = 0;
    g_start_tick = 0;
    g_skip_count = 0;
    // A post time of 10 gives 15000 ms. It is read here alone, so a changed setting takes effect
    // at the next creation.
    g_duration_ms = config_get_motion_post_time(0) * 1000 + 5000;
    g_object.id = kEventObjectId;
    g_object.kind = EVENT_KIND_MOTION;
    g_object.start_t = 0;
    g_object.end_t = 0;
    return &g_object;
}

int motion_destroy() { return g_exists.exchange(0) ? 1 : 0; }

event_obj_t *motion_object() { return &g_object; }

int motion_exists() { return g_exists.load(); }

void motion_reset() {
    // The period is over (ended, expired or reset by the event manager):
    // its channels must not be named by the next trigger's line.
    g_front_flag = 0;
    g_rear_flag = 0;
    g_triggered = 0;
    g_start_tick = 0;
    g_object.start_t = 0;
    g_object.end_t = 0;
}

void motion_skip_after_reset() {
    if (g_exists) g_skip_count = kSkipAfterReset;
}

// The next round then measures from tick 0, which ends a raised trigger once the tick count itself
// exceeds the duration.
void motion_clear_start(long) { g_start_tick = 0; }

// Span-wise seed fill over pixels joined by their sides; gives the number of pixels labelled, 0
// for a seed that is outside, unchanged or already labelled. The label must not be 0, since 0
// marks pixels not yet visited.
int motion_seed_fill(motion_channel &ch, int x, int y, int label) {
    struct segment {
        // A span xl to xr filled on line y, whose neighbour line y + dy is still to be searched.
        int16_t y, xl, xr, dy;
    };
    // Kept out of the thread's own stack because of its size; thread_local allows fills in several
    // threads.
    static thread_local segment stack[kMotionStackSegments];
    segment *sp = stack;
    int filled = 0;
    auto inside = [&](int px, int py) {
        const int at = py * kMotionW + px;
        return ch.mask[at] != 0 && ch.labels[at] == 0;
    };
    auto fill = [&](int px, int py) {
        ch.labels[py * kMotionW + px] = label;
        filled++;
    };
    // A segment that does not fit the stack is not followed.
    auto push = [&](int py, int xl, int xr, int dy) {
        if (sp < stack + kMotionStackSegments && py + dy >= 0 && py + dy < kMotionH)
            *sp++ = {int16_t(py), int16_t(xl), int16_t(xr), int16_t(dy)};
    };
    if (x < 0 || x >= kMotionW || y < 0 || y >= kMotionH || !inside(x, y)) return 0;
    push(y, x, x, 1);
    // Popped first, this leads back to the seed's own line; the entry above then covers the line
    // below it.
    push(y + 1, x, x, -1);
    while (sp > stack) {
        --sp;
        const int dy = sp->dy;
        const int py = sp->y + dy, x1 = sp->xl, x2 = sp->xr;
        int px = x1, l;
        for (; px >= 0 && inside(px, py); px--) fill(px, py);
        if (px >= x1) goto skip;
        l = px + 1;
        // A run that reaches beyond its parent span may connect back around it. With a parent of 5
        // to 8 and a run of 3 to 10, the pieces 3 to 4 and, further down, 9 to 10 are searched in
        // the opposite direction.
        if (l < x1) push(py, l, x1 - 1, -dy);
        px = x1 + 1;
        do {
            for (; px < kMotionW && inside(px, py); px++) fill(px, py);
            push(py, l, px - 1, dy);
            if (px > x2 + 1) push(py, x2 + 1, px - 1, -dy);
        skip:
            // Passes the gap to the next changed pixel under the parent span, as one span can
            // touch several separate runs.
            for (px++; px <= x2 && !inside(px, py); px++) {
            }
            l = px;
        } while (px <= x2);
    }
    return filled;
}

int motion_detect_image(motion_channel &ch, int limit) {
    for (int p = 0; p < kMotionPixels; p++) {
        uint8_t &B = ch.background[p], &N = ch.counter[p];
        const int I = ch.image[p];
        const int d = iabs(B - I);
        // A pixel within the threshold pulls the background along and forgets earlier changes.
        if (d <= kAdaptThreshold) {
            N = 0, B = uint8_t(I);
        } else if (N == 0) {
            // The first deviating picture is only noted; the background stays.
            N = 1;
        } else if (N <= 3) {
            // The mask still holds the previous picture's result here, so this loop must run
            // before the mask is rewritten. A steady step from 100 to 110 is blended to 105 at the
            // second picture. A step from 100 to 200 counts as change for four pictures and
            // becomes background at the fifth.
            if (ch.mask[p] == 0)
                N = 0, B = uint8_t((B + I) / 2);
            else
                N++;
        } else {
            N = 0, B = uint8_t(I);
        }
    }
    for (int p = 0; p < kMotionPixels; p++)
        ch.mask[p] = iabs(ch.background[p] - ch.image[p]) > kChangeThreshold ? ch.image[p] : 0;
    std::memset(ch.labels, 0, sizeof ch.labels);
    int next = 2;
    for (int y = 0; y < kMotionH - 5; y++)
        for (int x = 0; x < kMotionW - 1; x++) {
            // Label 1 marks unchanged pixels. The last five lines and the last column are not used
            // as starting points, though a fill can run into them.
            const int at = y * kMotionW + x;
            if (ch.mask[at] == 0)
                ch.labels[at] = 1;
            else if (ch.labels[at] == 0 && motion_seed_fill(ch, x, y, next) > limit)
                next++;
        }
    // Two plus the number of areas above the limit, because a smaller area leaves its label to be
    // used again: with limit 15, areas of 4, 40 and 16 pixels give 4.
    return next;
}

motion_io motion_default_io() {
    return {mux_ready, mux_clear, mux_image, queue_send, tick, seconds, sleep_for, status, kinds, cameras,
            nullptr};
}

void motion_set_io(const motion_io &o) { g_io = o, g_io_set = true; }

// The mask keeps the index within the two channels.
motion_channel &motion_channel_of(int c) { return channel(c & 1); }

void motion_round() {
    const motion_io &o = io();
    const uint32_t st = o.status(o.ctx);
    const int level = g_sensitivity;
    if (!(st & SYSTEM_MODE_PARKING) || !g_exists || level == 0) return;
    // While a trigger is raised no pictures are examined; the round just measures its age.
    if (g_triggered == 1) {
        const uint32_t k = o.kinds(o.ctx);
        const unsigned now = o.tick_ms(o.ctx);
        const int e = get_tick_diff(unsigned(g_start_tick.load()), now);
        if (e > g_duration_ms) {
            printf(RED "Motion End: (F:%d) (R:%d)(%d)(%d)(%d)\n" NORMAL, g_front_flag.load(), g_rear_flag.load(),
                   g_start_tick.load(), int(now), e);
            g_front_flag = g_rear_flag = 0;
            motion_reset();
            // The off message is sent if motion is the sole kind recorded; otherwise the recording
            // belongs to another source and must not be ended from here.
            if (k == EVENT_KIND_MOTION) {
                o.send(o.ctx, MSG_EVENT_MOTION_OFF);
                fflush(stdout);
                return;
            }
        }
        // A trigger that is not recorded as pure motion, because it was refused, replaced or
        // already ended, is given up after 5 seconds instead of the full duration, so that
        // detection can resume.
        if (k != EVENT_KIND_MOTION && e > 5000) {
            motion_reset();
            printf(RED "Motion Expired From %s\n" NORMAL, expired_from(k));
        }
        fflush(stdout);
        return;
    }
    const int limit = motion_blob_limit(level);
    const int cams = o.cameras(o.ctx);
    // Detection runs before the skip and recording checks below, so the background keeps learning
    // while triggers are held back; returning earlier would leave it outdated.
    const int f = detect_channel(0, limit);
    const int r = cams == 2 ? detect_channel(1, limit) : 2;
    if (g_skip_count > 0) {
        g_skip_count--;
        return;
    }
    if (st & (kStatusEventRecording | kStatusEventFlushing)) return;
    if (f > 2) g_front_flag = 1;
    if (cams == 2 && r > 2) g_rear_flag = 1;
    if (!(f > 2) && !(cams == 2 && r > 2)) return;
    const long secs = o.seconds(o.ctx);
    printf(RED "Motion Triggered: Detect Channel (F:%d) (R:%d) (mode=%d)\n" NORMAL, g_front_flag.load(),
           g_rear_flag.load(), int(st & (kStatusEventRecording | kStatusEventFlushing)));
    fflush(stdout);
    g_triggered = 1;
    g_start_tick = int(o.tick_ms(o.ctx));
    // The times must be in place before the message goes out, since the event manager copies them
    // on its own thread.
    g_object.start_t = int32_t(secs);
    g_object.end_t = int32_t(secs + config_get_post_event_time());
    o.send(o.ctx, MSG_EVENT_MOTION_ON);
}

void motion_thread_start() {
    // One thread at most; when it cannot be started the flag goes back to 0, so a later call can
    // try again.
    if (g_run.exchange(1)) return;
    try {
        std::thread(thread_proc_detect_motion).detach();
    } catch (const std::system_error &e) {
        g_run = 0;
        printf("[%s:%d] motion detection thread not started: %s\n", kSource, __LINE__, e.what());
    }
}
