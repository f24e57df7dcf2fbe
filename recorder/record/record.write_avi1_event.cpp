/*
 * Turns the records of the event reader into one AVI file per event. Opening picks the file's kind
 * from the running event kinds and names it by the first waiting key picture. Each write then
 * stores audio, front or rear data, and closing registers the file under its kind and notifies the
 * UI. The file can end before the event does, at the length limit or on a clock jump. The writer
 * then stays open without a file, so the end notice still goes out once. All state sits in one
 * object under its mutex, apart from two atomics.
 */
#include "record/record.write_avi1_event.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "common/debug.h"
#include "common/kca_malloc.h"
#include "disk/disk.filename.h"
#include "encoder/encoder.data_queue.h"
#include "event/event.gsensor.h"
#include "event/event.manager.h"
#include "event/event.motion.h"
#include "record/record.manager.h"
#include "record/record.write_avi1.h"
#include "record/record.write_common.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.msgq.h"


namespace {

// Compared with the span between the first and last front picture, so rear pictures and audio
// don't count towards the length.
constexpr int64_t kEventFileMs = 35500;

// `open` and `file.avi` are separate states: `open` lasts from open to close, while `file.avi` is
// null whenever no file can take data.
struct write_avi_event {
    std::mutex mutex;
    int open;
    uint32_t kinds_seen;
    int kind;
    writer_file file;
};

write_avi_event *g_w = nullptr;
// 1 once the open file's first front picture gave the normal writer its
// cut time.
std::atomic<int> g_cut_marked{0};
// Capture time (ms) of the last front picture of a file ended at the length
// limit while its event goes on; 0 otherwise.
std::atomic<int64_t> g_ended_ms{0};

// The order of the tests is the priority: an impact during a manual recording gives
// EVENT_FILE_EVENT, and motion wins over the record key. No known bit at all counts as parking, so
// the result is never 0.
int kind_of(uint32_t kinds) {
    if (kinds & EVENT_KIND_GSENSOR) return EVENT_FILE_EVENT;
    if (kinds & EVENT_KIND_MOTION) {
        printf(RED "%s:%d : 1. Known Event Type\n" NORMAL, __FILE__, __LINE__);
        return EVENT_FILE_PARKING;
    }
    if (kinds & EVENT_KIND_MANUAL) return EVENT_FILE_MANUAL;
    printf("%s:%d : 2. Known Event Type\n", __FILE__, __LINE__);
    return EVENT_FILE_PARKING;
}

// The name carries the capture second of the first key picture waiting for
// the event reader: the start of the pre-event part.
int make_name(int kind, char *path) {
    // Only looks at the reader's next key picture, so this has to run before the pump consumes the
    // pre-event part.
    time_t key_time = data_queue_next_key_time(record_manager_event_reader());
    switch (kind) {
    case EVENT_FILE_EVENT: return disk_make_event_name(path, key_time);
    case EVENT_FILE_MANUAL: return disk_make_manual_name(path, key_time);
    default: return disk_make_park_name(path, key_time);
    }
}

void write_avi_event_open_set(write_avi_event *w) {
    writer_file &f = w->file;
    // Cleared first, so that the early return below leaves the writer without a file.
    f.avi = nullptr;
    const bool parking = record_manager_mode() == SYSTEM_MODE_PARKING;
    int resol[kWriterCameras], fps[kWriterCameras];
    for (int c = 0; c < kWriterCameras; ++c) {
        resol[c] = config_get_record_resol(c);
        fps[c] = parking ? config_get_park_fps(c) : config_get_record_fps(c);
        if (c < MAX_CAMERA_CHANNEL) {
            if (parking) printf("[%s:%d] Parking mode: FPS:%d\n", __FILE__, __LINE__, fps[c]);
            else printf("[%s:%d] Normal  mode: FPS:%d\n", __FILE__, __LINE__, fps[c]);
        }
    }
    writer_setup_cameras(&f, MAX_CAMERA_CHANNEL, resol, fps);
    w->kind = kind_of(event_current_kinds());
    if (!make_name(w->kind, f.path)) {
        printf("[%s:%d] no folder for an event file\n", __FILE__, __LINE__);
        return;
    }
    if (writer_create(&f, 1)) printf(GREEN "[EVT FILE  OPEN] %s\n" NORMAL, f.path);
}

// Does nothing without a file, so close may call it again after the length limit or a jump has
// ended the file. The file is registered only after its handle is closed, when it has its final
// rates and size.
void write_avi_event_close_file(write_avi_event *w) {
    writer_file &f = w->file;
    if (!f.avi) return;
    writer_final_rates(&f, ">>>>>>>>>>>>>>>>>> ", RED);
    writer_close_handle(&f);
    switch (w->kind) {
    case EVENT_FILE_EVENT: rl_file_created_event(f.path); break;
    case EVENT_FILE_MANUAL: rl_file_created_manual(f.path); break;
    default: rl_file_created_motion(f.path); break;
    }
}

}  // namespace

void write_avi_event_init() {
    // Placement new is needed because the memory is raw and the mutex must be constructed before
    // its first lock.
    if (!g_w) g_w = new (kca_malloc(sizeof(write_avi_event))) write_avi_event();
}

int write_avi_event_start(uint32_t) { return 1; }

int write_avi_event_open() {
    write_avi_event *w = g_w;
    if (!w) return 0;
    std::lock_guard<std::mutex> l(w->mutex);
    if (w->open) return 0;
    g_ended_ms = 0;
    write_avi_event_open_set(w);
    // Set even when no file could be created: writes are then dropped, and the close still sends
    // the end notice.
    w->open = 1;
    return 1;
}

int write_avi_event_close() {
    write_avi_event *w = g_w;
    if (!w) return 0;
    std::lock_guard<std::mutex> l(w->mutex);
    printf("%s::%d %X>>MSG_CLOSE_AVI_EV\n", __FILE__, __LINE__, w->open);
    if (!w->open) return 0;
    w->open = 0;
    write_avi_event_close_file(w);
    g_cut_marked = 0;
    g_ended_ms = 0;
    // The kind selects the notice, so it is cleared only afterwards.
    disk_send_msg(MSGQ_UI, w->kind == EVENT_FILE_PARKING ? MSG_UI_REC_MOT_END : MSG_UI_REC_EVT_END, 0);
    w->kind = 0;
    return 1;
}

int64_t write_avi_event_ended_ms() { return g_ended_ms.load(); }

int write_avi_event_kind() {
    write_avi_event *w = g_w;
    if (!w) return 0;
    std::lock_guard<std::mutex> l(w->mutex);
    // Still gives the kind after the length limit has ended the file, because `open` stays 1 until
    // the close.
    return w->open ? w->kind : 0;
}

int write_avi_event_write(const kc_fsh_t *h, const kc_fsh_t *record) {
    write_avi_event *w = g_w;
    if (!w || !h || !record) return 0;
    std::lock_guard<std::mutex> l(w->mutex);
    writer_file &f = w->file;
    // A null handle covers a failed create, the length limit and a clock jump alike.
    if (!w->open || !f.avi || w->kind == 0) return 0;
    const uint8_t *payload = reinterpret_cast<const uint8_t *>(record) + KC_FSH_SIZE;

    const bool audio = h->a_length != 0;
    const bool key = !audio && h->vop_type == 1;
    const int ch = audio ? 0 : h->v_ch_id_l;
    if (ch >= f.cameras) return 0;  // no stream of its own in this file
    writer_camera &cam = f.cam[ch];
    // A camera's stream must begin with a key picture, as later pictures can't be decoded without
    // it. Audio uses camera 0 here, so sound before the first front key picture is dropped too.
    if (!cam.started && !key) return 0;
    if (audio) {
        avi_write_audio(f.avi, payload, h->a_length);
        return 0;
    }
    cam.started = 1;

    if (h->codec_type == 1 && h->v_length > 0) {
        const int64_t t = writer_picture_ms(*h);
        if (writer_time_jump(cam.last_ms, t)) {
            // The file ends here; the writer stays open so that the close at
            // the end of the event still sends the end notice.
            printf("GPS Or TimeOver Create New File\n");
            write_avi_event_close_file(w);
            g_cut_marked = 0;
            // Called with the mutex held. The mutex is not recursive, so nothing below this call
            // may lock the writer again on this thread.
            record_manager_event_stop(0);
            uint32_t kinds = event_current_kinds();
            if (kinds & EVENT_KIND_GSENSOR) gsensor_clear_trigger_time();
            else if (kinds & EVENT_KIND_MOTION) motion_clear_start(0);
            return 1;
        }
        cam.last_ms = t;
        if (cam.first_ms == 0) cam.first_ms = t;
        if (ch == 0) {
            avi_write_front_frame(f.avi, payload, h->v_length, key);
            // The exchange returns the old value, so only the first front picture passes its time
            // on.
            if (!g_cut_marked.exchange(1)) write_avi_mark_event_start(t);
            avi_write_front_text(f.avi, h, KC_FSH_SIZE);
        } else {
            avi_write_rear_frame(f.avi, payload, h->v_length, key);
            avi_write_rear_text(f.avi, h, KC_FSH_SIZE);
        }
    }
    writer_log_kinds(&w->kinds_seen, event_current_kinds(), __FILE__);
    if (ch == 0 && key) avi_header_update(f.avi);

    if (f.avi->front.frames > 0) {
        int64_t span = f.cam[0].last_ms - f.cam[0].first_ms;
        // Kept current during recording, so the header update at the next front key picture writes
        // a measured rate.
        f.avi->front.fps = writer_rate(f.avi->front.frames, span, f.cam[0].fps);
        // The rest of the event is dropped until the record manager closes.
        if (span > kEventFileMs && h->fld_cnt + 1 == h->fps) {
            // Reached only with the last picture of a second: at 30 fps that is fld_cnt 29. The
            // time must be taken here, as later front records are dropped.
            g_ended_ms = f.cam[0].last_ms;
            write_avi_event_close_file(w);
        }
    }
    return 1;
}
