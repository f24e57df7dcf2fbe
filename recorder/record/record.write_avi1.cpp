#include "record/record.write_avi1.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "common/debug.h"
#include "common/kca_malloc.h"
#include "common/kca_time.h"
#include "disk/disk.filename.h"
#include "event/event.manager.h"
#include "record/record.manager.h"
#include "record/record.write_common.h"
#include "system/system.config.h"
#include "system/system.device.h"


namespace {

constexpr int kSnapshots = 512;
constexpr int64_t kSplitMs = 60000;
constexpr int64_t kRemoveEventSpanMs = 3000;
constexpr int kCutTimeWaitMs = 1000;
// A minute holds the span from the first to the last picture plus that
// last picture's own time: about 1/15 s at the usual rates.
constexpr int64_t kLastPictureMs = 65;

struct split_mark {
    int set;
    uint32_t sec, usec;
};

struct snapshot {
    avi_t handle;  // plain fields; the index pointer is never used
    int64_t t_ms;  // 0: empty slot
};

struct write_avi {
    std::mutex mutex;
    int open;
    uint32_t kinds_seen;
    writer_file file;
    split_mark split[kWriterCameras];
    int split_armed;
};

write_avi *g_w = nullptr;
std::atomic<int> g_front_started{0};
std::atomic<int64_t> g_cut_ms{0};
snapshot *g_snap = nullptr;  // kSnapshots slots
int g_snap_next = 0;

void snapshots_clear() {
    memset(g_snap, 0, sizeof(snapshot) * kSnapshots);
    g_snap_next = 0;
}

// After every front picture: the handle as it is now, with the rates of the
// spans so far, so that a cut can put the file back to this point.
void write_avi_snapshot(const writer_file &f, int64_t t) {
    snapshot &s = g_snap[g_snap_next];
    s.handle = *f.avi;
    s.t_ms = t;
    s.handle.front.fps = writer_rate(f.avi->front.frames, f.cam[0].last_ms - f.cam[0].first_ms, f.cam[0].fps);
    if (f.avi->rear.present)
        s.handle.rear.fps = writer_rate(f.avi->rear.frames, f.cam[1].last_ms - f.cam[1].first_ms, f.cam[1].fps);
    g_snap_next = (g_snap_next + 1) % kSnapshots;
}

void write_avi_open_set(write_avi *w) {
    snapshots_clear();
    g_cut_ms = 0;
    writer_file &f = w->file;
    f.avi = nullptr;
    int cameras = MAX_CAMERA_CHANNEL;
    int resol[kWriterCameras], fps[kWriterCameras];
    for (int c = 0; c < kWriterCameras; ++c) {
        resol[c] = config_get_record_resol(c);
        fps[c] = config_get_record_fps(c);
    }
    writer_setup_cameras(&f, cameras, resol, fps);
    memset(w->split, 0, sizeof w->split);
    w->split_armed = 0;
    if (!disk_make_normal_name(f.path)) {
        printf("[%s:%d] no folder for a normal file\n", __FILE__, __LINE__);
    } else {
        printf("[AVI OPEN] %s\n", f.path);
        if (writer_create(&f, 0)) printf(GREEN "[NOR FILE  OPEN] %s\n" NORMAL, f.path);
    }
    g_front_started = 0;
}

// Puts the handle back to a snapshot of the same file: its fields, but the
// current index (the snapshot's count cuts it back); the close then writes
// the file as it was right after that front picture.
void restore_snapshot(avi_t *avi, const avi_t &snap) {
    avi_index_entry **idx = avi->idx;
    long max_idx = avi->max_idx, clusters = avi->idx_clusters_alloc;
    char *iobuf = avi->iobuf;
    *avi = snap;
    avi->idx = idx;
    avi->max_idx = max_idx;
    avi->idx_clusters_alloc = clusters;
    avi->iobuf = iobuf;
    if (avi->flushed_pos > avi->pos) avi->flushed_pos = avi->pos;
}

// While an event is recording the file must end where the event file
// begins: the newest snapshot older than the event's first front picture.
// Gives 1 when the whole file lies inside the pre-event part.
int cut_back(writer_file &f) {
    for (int waited = 0; g_cut_ms.load() == 0 && waited < kCutTimeWaitMs; ++waited) kca_msleep(1);
    int64_t cut = g_cut_ms.exchange(0);
    if (cut == 0) {
        printf("[%s:%d] no event picture to cut %s back to\n", __FILE__, __LINE__, f.path);
        return 0;
    }
    int newest = (g_snap_next + kSnapshots - 1) % kSnapshots;
    printf("[%3d][%3d](%lld)(%lld)\n", newest, g_snap_next, static_cast<long long>(g_snap[newest].t_ms),
           static_cast<long long>(cut));
    for (int n = 0; n < kSnapshots; ++n) {
        int i = (newest + kSnapshots - n) % kSnapshots;
        const snapshot &s = g_snap[i];
        if (s.t_ms >= cut) continue;
        printf("\033[1;32m[%3d][%3d](%lld)(%lld)(%d)\n\033[0m", i, g_snap_next, static_cast<long long>(s.t_ms),
               static_cast<long long>(cut), n);
        printf("Resize File : %s(%ld)(%ld)\n", f.path, static_cast<long>(f.avi->pos / 1024),
               static_cast<long>(s.handle.pos / 1024));
        if (s.t_ms != 0 && s.handle.fdes == f.avi->fdes) {
            restore_snapshot(f.avi, s.handle);
            return 0;
        }
        return 1;
    }
    return 0;
}

void write_avi_close_file(write_avi *w) {
    writer_file &f = w->file;
    if (!f.avi) return;
    const bool event = record_manager_status() & RECORD_STATUS_EVENT;
    // Less than a second of front pictures, by the rate measured so far.
    int remove = f.avi->front.frames < f.avi->front.fps ? 1 : 0;
    int64_t span = writer_final_rates(&f, ">>>>>>>>>>>>>>A1>> ", "");
    if (span < kRemoveEventSpanMs && event) remove = 1;
    if (event && cut_back(f)) remove = 1;
    writer_close_handle(&f);
    rl_file_created_normal(f.path, remove);
}

}  // namespace

void write_avi_init() {
    if (g_w) return;
    g_snap = static_cast<snapshot *>(kca_malloc(sizeof(snapshot) * kSnapshots));
    g_w = new (kca_malloc(sizeof(write_avi))) write_avi();
}

int write_avi_open() {
    write_avi *w = g_w;
    if (!w) return 0;
    std::lock_guard<std::mutex> l(w->mutex);
    printf("%s::%d >>MSG_OPEN_AVI1\n", __FILE__, __LINE__);
    if (w->open) return 0;
    write_avi_open_set(w);
    w->open = 1;
    return 1;
}

int write_avi_close() {
    write_avi *w = g_w;
    if (!w) return 0;
    std::lock_guard<std::mutex> l(w->mutex);
    printf("%s::%d >>MSG_CLOSE_AVI\n", __FILE__, __LINE__);
    if (!w->open) return 0;
    w->open = 0;
    write_avi_close_file(w);
    g_front_started = 0;
    return 1;
}

int write_avi_is_open() {
    write_avi *w = g_w;
    if (!w) return 0;
    std::lock_guard<std::mutex> l(w->mutex);
    return w->open;
}

void write_avi_mark_event_start(int64_t t_ms) { g_cut_ms = t_ms; }

int write_avi_write(const kc_fsh_t *h, const kc_fsh_t *record) {
    write_avi *w = g_w;
    if (!w || !h || !record) return 0;
    std::lock_guard<std::mutex> l(w->mutex);
    writer_file &f = w->file;
    if (!w->open || !f.avi) return 0;
    const uint8_t *payload = reinterpret_cast<const uint8_t *>(record) + KC_FSH_SIZE;

    if (h->a_length != 0) {
        if (f.cam[0].started || f.cam[1].started) avi_write_audio(f.avi, payload, h->a_length);
        return 0;
    }
    const int ch = h->v_ch_id_l;
    // The streams were declared for the cameras of the open: a camera that
    // came later has no stream of its own in this file.
    if (ch >= f.cameras) return 0;
    writer_camera &cam = f.cam[ch];
    const bool key = h->vop_type == 1;
    if (!cam.started && !key) return 0;
    if (ch == 1 && !g_front_started) return 0;
    g_front_started = 1;
    cam.started = 1;

    if (h->codec_type == 1 && h->v_length > 0) {
        const int64_t t = writer_picture_ms(*h);
        if (writer_time_jump(cam.last_ms, t)) {
            printf("%s:%d:: System time has been changed! timediff:%lld, old:%lld, new:%lld\n", __FILE__, __LINE__,
                   static_cast<long long>(t - cam.last_ms), static_cast<long long>(cam.last_ms),
                   static_cast<long long>(t));
            write_avi_close_file(w);
            write_avi_open_set(w);
            return 1;
        }
        cam.last_ms = t;
        if (cam.first_ms == 0) cam.first_ms = t;
        if (ch == 0) {
            if (avi_write_front_frame(f.avi, payload, h->v_length, key) != 0)
                printf("%s:%d:: AVI WRITE FRAME FAIL!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n", __FILE__, __LINE__);
            else
                write_avi_snapshot(f, t);
            avi_write_front_text(f.avi, h, KC_FSH_SIZE);
        } else {
            avi_write_rear_frame(f.avi, payload, h->v_length, key);
            avi_write_rear_text(f.avi, h, KC_FSH_SIZE);
        }
    }

    if (ch == 0 && f.avi->front.frames > 0) {
        int64_t span = f.cam[0].last_ms + kLastPictureMs - f.cam[0].first_ms;
        f.avi->front.fps = writer_rate(f.avi->front.frames, span, f.cam[0].fps);
        if (span > kSplitMs) {
            if (!w->split[0].set) w->split[0] = {1, h->time, h->msec * 1000u};
            else w->split_armed = 1;
        }
    }
    writer_log_kinds(&w->kinds_seen, event_current_kinds(), __FILE__);

    if (w->split_armed && ch == 0 && h->fld_cnt + 1 == h->fps) {
        write_avi_close_file(w);
        write_avi_open_set(w);
        return 1;
    }
    if (ch == 0 && key) avi_header_update(f.avi);
    return 1;
}
