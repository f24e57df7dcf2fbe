#include "record/record.manager.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/debug.h"
#include "common/kca_malloc.h"
#include "common/kca_time.h"
#include "disk/disk.manager.h"
#include "encoder/encoder.data_queue.h"
#include "encoder/encoder.video.h"
#include "event/event.manager.h"
#include "record/record.avilib.h"
#include "record/record.write_avi1.h"
#include "record/record.write_avi1_event.h"
#include "system/system.app.h"
#include "system/system.config.h"
#include "system/system.device.h"
#include "system/system.exit.h"
#include "system/system.msgq.h"


namespace {

constexpr int kPumpIdleMs = 500;
constexpr int kFlushPollMs = 10;
// With stop-now, or while the process exits, a flush that sees no record
// for this long ends at once: the encoder has stopped.
constexpr int64_t kFlushQuietMs = 1000;
// Beyond the post-event time, how long the manager waits for a flush
// before it closes the event file itself.
constexpr int64_t kFlushSlackMs = 10000;
constexpr int kPumpIdleWaitMs = 2000;
// Wakes t_record_manager for its stop (no command has this id).
constexpr int kWakeUp = 0;

struct record_manager_t {
    std::thread manager, normal, event, net;
    std::atomic<int> normal_reader{-1}, event_reader{-1}, net_reader{-1};
    bool net_reader_made = false;
    std::atomic<int64_t> event_end{0};  // seconds; records later than this end the flush
    int rec_mode = 0;
    int voice = 0;
    int substream = 0;
    int avi = 0;
    int network = 0;
    record_writer_ops normal_ops{};
    record_writer_ops event_ops{};
    std::atomic<bool> stop{false};
    // One number per event start: a record the event pump took for an
    // earlier event is not written into a later one.
    std::atomic<unsigned> event_session{0};
    std::atomic<int64_t> event_last_record_ms{0};  // monotonic, by the event pump
    std::atomic<bool> event_pump_in_pop{false};
    // The event pump's own: the session it last saw and that session's
    // first capture second.
    unsigned pump_session = 0;
    uint32_t pump_first_sec = 0;
};

std::atomic<record_manager_t *> g_rm{nullptr};
std::atomic<uint32_t> g_status{0};

int64_t mono_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void set_bits(uint32_t b) { g_status.fetch_or(b, std::memory_order_relaxed); }
void clear_bits(uint32_t b) { g_status.fetch_and(~b, std::memory_order_relaxed); }

void print_thread(const char *func) {
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", __FILE__, func, static_cast<long>(syscall(SYS_gettid)));
}

int call(int (*op)()) { return op ? op() : 0; }
int call_write(const record_writer_ops &ops, const kc_fsh_t *h, const kc_fsh_t *rec) {
    return ops.write ? ops.write(h, rec) : 0;
}

int post_event_ms() {
    int s = config_get_post_event_time(), m = config_get_motion_post_time(0);
    return (s > m ? s : m) * 1000;
}

// The largest record: a header and a 19-bit payload padded to 8 bytes.
constexpr uint32_t kRecordRoom = KC_FSH_SIZE + (1u << 19) + 8;

// The next record of a reader, copied out of the ring (the encoder goes on
// writing it: a writer that stalls must not find a later picture in the
// middle of its own), with its header; false when the reader gave none, the
// encoder reached the record before it was copied, or the header does not
// start as a frame header. *rec stays valid until this thread's next take.
bool take(int id, kc_fsh_t **rec, kc_fsh_t *h) {
    if (id < 0) return false;
    thread_local std::vector<uint8_t> copy(kRecordRoom);
    uint32_t size = data_queue_pop(id, rec);
    if (!size || !*rec) {
        printf("%s:%d >>pdata is NULL!\n", __FILE__, __LINE__);
        return false;
    }
    if (data_queue_copy_taken(id, copy.data(), kRecordRoom) != size) return false;
    *rec = reinterpret_cast<kc_fsh_t *>(copy.data());
    memcpy(h, *rec, sizeof *h);
    if (h->startcode != KC_FSH_STARTCODE) {
        printf("[%s:%d] error:start code = 0x%08lX\n", __FILE__, __LINE__, static_cast<unsigned long>(h->startcode));
        return false;
    }
    return true;
}

// Writes a record; a rear key picture goes in twice in a row.
void write_record(const record_writer_ops &ops, const kc_fsh_t &h, const kc_fsh_t *rec) {
    call_write(ops, &h, rec);
    if (h.a_length == 0 && h.v_ch_id_l == 1 && h.vop_type == 1) call_write(ops, &h, rec);
}

// The normal pump's channel choice; false for a record to skip. With the
// sub-stream switch the sub-streams are renumbered as channels 0 and 1.
bool normal_channel(const record_manager_t *rm, kc_fsh_t *h) {
    if (h->a_length != 0) return true;
    const uint32_t ch = h->v_ch_id_l;
    if (rm->substream == 1) {
        if (ch != 2 && ch != 3) return false;
        h->v_ch_id_l = ch - 2;
        return true;
    }
    return ch < MAX_CAMERA_CHANNEL;
}

int resolution_code(int ch) {
    if (ch >= 0 && ch < kEncoderChannels) return encoder_channel_table()[ch].resolution;
    return config_get_record_resol(ch);
}

// ---- pumps -----------------------------------------------------------------------------

// Network value 1: the driving stream goes into the network copy.
int forward_to_copy(record_manager_t *rm) {
    kc_fsh_t *rec = nullptr;
    kc_fsh_t h;
    if (!take(rm->normal_reader, &rec, &h)) return 0;
    const uint8_t *payload = reinterpret_cast<const uint8_t *>(rec) + KC_FSH_SIZE;
    if (h.a_length != 0)
        return data_queue_rtsp_push(payload, 0, 0, 1, 0, resolution_code(0), h.fps, h.time, h.msec);
    const int ch = h.v_ch_id_l;
    return data_queue_rtsp_push(payload, h.v_length, ch, 1, h.vop_type, resolution_code(ch), h.fps, h.time, h.msec);
}

int normal_step(record_manager_t *rm) {
    uint32_t st = g_status.load();
    if (st & (RECORD_STATUS_EVENT | SYSTEM_MODE_PARKING)) return 0;
    if (rm->network != 0 && rm->network != 2 && rm->network != 3) return forward_to_copy(rm);
    if (!(st & RECORD_STATUS_NORMAL)) return 0;
    kc_fsh_t *rec = nullptr;
    kc_fsh_t h;
    if (!take(rm->normal_reader, &rec, &h)) return 0;
    if (!normal_channel(rm, &h)) return 1;
    write_record(rm->normal_ops, h, rec);
    return 1;
}

int event_step(record_manager_t *rm) {
    uint32_t st = g_status.load();
    if (!(st & (RECORD_STATUS_EVENT | RECORD_STATUS_FLUSHING))) return 0;
    const unsigned session = rm->event_session.load();
    kc_fsh_t *rec = nullptr;
    kc_fsh_t h;
    rm->event_pump_in_pop = true;
    bool got = take(rm->event_reader, &rec, &h);
    rm->event_pump_in_pop = false;
    if (!got) return 0;
    rm->event_last_record_ms = mono_ms();
    st = g_status.load();
    // The event this record was taken for has ended meanwhile.
    if (session != rm->event_session.load() || !(st & (RECORD_STATUS_EVENT | RECORD_STATUS_FLUSHING))) return 1;
    if (session != rm->pump_session) {
        rm->pump_session = session;
        rm->pump_first_sec = h.time;
    }
    const uint32_t first_sec = rm->pump_first_sec;
    if (st & RECORD_STATUS_FLUSHING) {
        const int64_t end = rm->event_end.load();
        if (static_cast<int64_t>(h.time) > end || h.time < first_sec) {
            if (h.time < first_sec)
                printf("[%s:%d] the clock went back during the event (%u < %u): flush ended\n", __FILE__, __LINE__,
                       h.time, first_sec);
            else
                printf("%s::%d >>Done for flushing event data!! 0x%08X\n", __FILE__, __LINE__, st);
            call(rm->event_ops.close);
            clear_bits(RECORD_STATUS_FLUSHING);
            return 1;
        }
    }
    if (h.a_length == 0 && rm->substream != 2 && h.v_ch_id_l >= MAX_CAMERA_CHANNEL) return 1;
    write_record(rm->event_ops, h, rec);
    return 1;
}

int net_step(record_manager_t *rm) {
    uint32_t st = g_status.load();
    if ((st & RECORD_STATUS_EVENT) && !(st & RECORD_STATUS_NORMAL)) return 0;
    // Without a network reader of its own (value 3) the pump reads nothing:
    // the normal writer's records are not its to take.
    if (rm->net_reader < 0) return 0;
    kc_fsh_t *rec = nullptr;
    kc_fsh_t h;
    if (!take(rm->net_reader, &rec, &h)) return 0;
    // The HLS copy is never created: the record is dropped.
    normal_channel(rm, &h);
    return 1;
}

void pump(record_manager_t *rm, const char *func, int (*step)(record_manager_t *)) {
    print_thread(func);
    while (!rm->stop) {
        if (step(rm) == 0) kca_msleep(kPumpIdleMs);
    }
}

// ---- the manager's commands -----------------------------------------------------------------

void send_ui(int id) { app_send_msg(MSGQ_UI, id); }

// Waits for the event pump to write the post-event part. Bounded: stop-now
// (or an exit) with no record for a second, or the post-event time plus
// 10 s in all, closes the event file here.
void flush_wait(record_manager_t *rm, bool stop_now) {
    const int64_t start = mono_ms();
    const int64_t limit = start + post_event_ms() + kFlushSlackMs;
    while (g_status.load() & RECORD_STATUS_FLUSHING) {
        if (!system_running && rm->event_end.load() != 0) {
            printf("[%s:%d] exiting: the event ends now\n", __FILE__, __LINE__);
            rm->event_end = 0;
        }
        const int64_t now = mono_ms();
        int64_t last = rm->event_last_record_ms.load();
        if (last < start) last = start;
        const bool quiet = (stop_now || !system_running) && now - last > kFlushQuietMs;
        if (quiet || now > limit) {
            printf("[%s:%d] event flush ended by the record manager (%s)\n", __FILE__, __LINE__,
                   quiet ? "no record" : "time limit");
            call(rm->event_ops.close);
            clear_bits(RECORD_STATUS_FLUSHING);
            break;
        }
        kca_msleep(kFlushPollMs);
    }
}

// Ends the running event: the end time by the event, or at once.
void end_event(record_manager_t *rm, bool stop_now) {
    rm->event_end = stop_now ? 0 : static_cast<int64_t>(event_current_end());
    clear_bits(RECORD_STATUS_EVENT);
    set_bits(RECORD_STATUS_FLUSHING);
}

void close_readers(record_manager_t *rm) {
    int n = rm->normal_reader.exchange(-1), e = rm->event_reader.exchange(-1);
    if (n >= 0) data_queue_close_pop(n);
    if (e >= 0) data_queue_close_pop(e);
}

// A reader of the event pump is used by the record manager's thread only
// while the pump is not inside a read of it.
void wait_event_pump_idle(const record_manager_t *rm) {
    for (int i = 0; rm->event_pump_in_pop && i < kPumpIdleWaitMs / kFlushPollMs; ++i) kca_msleep(kFlushPollMs);
}

void on_ready(record_manager_t *rm) {
    if (g_status.load() == 0) g_status = SYSTEM_MODE_NORMAL | (rm->rec_mode & 1);
    printf("%s::%d >>MSG_RECORD_READY : %#x\n", __FILE__, __LINE__, g_status.load());
    // A start without a close before it (a restart): what is open ends
    // first, and the readers are put back in place under their ids.
    if (write_avi_event_kind() != 0) {
        printf("[%s:%d] restart: closing the open event file\n", __FILE__, __LINE__);
        call(rm->event_ops.close);
        clear_bits(RECORD_STATUS_EVENT | RECORD_STATUS_FLUSHING);
    }
    if (write_avi_is_open()) call(rm->normal_ops.close);
    const uint32_t st = g_status.load();
    const config_t *cfg = config_get();
    if ((st & RECORD_STATUS_NORMAL) && cfg->nAcc == 1) call(rm->normal_ops.open);

    const uint32_t normal_mask = rm->substream == 1 ? 0xC : 0x3;
    if (rm->normal_reader < 0) rm->normal_reader = data_queue_create_pop(normal_mask);
    else data_queue_pop_reset(rm->normal_reader);
    if (rm->event_reader < 0) rm->event_reader = data_queue_create_pop(0x3);
    else data_queue_pop_reset(rm->event_reader);
    if (rm->network == 2 && !rm->net_reader_made) {
        rm->net_reader = data_queue_create_pop(0x3);
        rm->net_reader_made = true;
    }

    send_ui(MSG_UI_REC_READY);
    const bool driving = record_manager_mode() & SYSTEM_MODE_NORMAL;
    int report;
    if (driving) report = cfg->nAcc == 0 ? static_cast<int>(MSG_UI_ACC_NOTEQUAL) : MSG_UI_SWITCH_NOR_CFM;
    else report = cfg->nAcc == 1 ? static_cast<int>(MSG_UI_ACC_NOTEQUAL) : MSG_UI_SWITCH_PARK_CFM;
    send_ui(report);
    printf("[%s:%d] >>MSG_RECORD_READY\n", __FILE__, __LINE__);
}

void on_event_start(record_manager_t *rm) {
    const uint32_t st = g_status.load();
    if (st == 0 || (st & (RECORD_STATUS_EVENT | RECORD_STATUS_FLUSHING))) {
        printf("[%s:%d] >>MSG_RECORD_EVENT_START : START FAIL: status:%#x\n", __FILE__, __LINE__, st);
        return;
    }
    const uint32_t kinds = event_current_kinds();
    printf("[%s:%d] >>MSG_RECORD_EVENT_START : %#x, session_id = %d\n", __FILE__, __LINE__, kinds,
           rm->event_reader.load());
    if (!system_running) {
        printf(">>>>>>>>>>>>>>>>>>>>[%s:%d] skip MSG_RECORD_EVENT_START message <<<<<<<<<<<<\n", __FILE__, __LINE__);
        return;
    }
    wait_event_pump_idle(rm);
    data_queue_pop_reset(rm->event_reader);
    if (rm->event_ops.start) rm->event_ops.start(kinds);
    ++rm->event_session;
    call(rm->event_ops.open);
    set_bits(RECORD_STATUS_EVENT);
    if (record_manager_mode() & SYSTEM_MODE_NORMAL) {
        kca_msleep(100);
        call(rm->normal_ops.close);
    }
}

void on_event_stop(record_manager_t *rm, int p2) {
    const uint32_t st = g_status.load();
    if (!(st & RECORD_STATUS_EVENT)) return;
    if ((st & SYSTEM_MODE_NORMAL) && (st & RECORD_STATUS_NORMAL)) {
        // An event file already ended at its length limit holds nothing
        // after its last picture: the new normal file takes up from there,
        // so no picture of the drive is left out of every file.
        const int64_t ended = rm->event_ops.ended_ms ? rm->event_ops.ended_ms() : 0;
        data_queue_pop_reset_after(rm->normal_reader, ended);
        if (!modeChangeBusy) call(rm->normal_ops.open);
    }
    end_event(rm, p2 != 0);
    printf("[%s:%d] >>MSG_RECORD_EVENT_STOP: end time: %ld\n", __FILE__, __LINE__,
           static_cast<long>(rm->event_end.load()));
    flush_wait(rm, p2 != 0);
}

void on_change_mode(record_manager_t *rm, int p2, bool encoder) {
    if (!(p2 & SYSTEM_MODE_PARKING)) {
        if (encoder) encoder_set_mode_param(1);
        set_bits(rm->rec_mode & 1);
        clear_bits(SYSTEM_MODE_PARKING);
        set_bits(SYSTEM_MODE_NORMAL);
        if (g_status.load() & RECORD_STATUS_NORMAL) {
            data_queue_pop_reset(rm->normal_reader);
            call(rm->normal_ops.open);
        }
        send_ui(MSG_UI_SWITCH_NOR_CFM);
    } else {
        call(rm->normal_ops.close);
        clear_bits(RECORD_STATUS_NORMAL | SYSTEM_MODE_NORMAL);
        set_bits(SYSTEM_MODE_PARKING);
        if (encoder) encoder_set_mode_param(0);
        send_ui(MSG_UI_SWITCH_PARK_CFM);
    }
    if (encoder)
        printf("[%s:%d] >>MSG_RECORD_CHANGE_MODE : %s\n", __FILE__, __LINE__,
               p2 == SYSTEM_MODE_PARKING ? "START_PARKING" : "NORMAL_RECORD");
}

void on_close(record_manager_t *rm) {
    printf("%s::%d >>MSG_RECORD_CLOSE\n", __FILE__, __LINE__);
    const uint32_t st = g_status.load();
    if (st == 0) return;
    if (st & RECORD_STATUS_NORMAL) {
        printf("[%s:%d] record_manager->close()\n", __FILE__, __LINE__);
        call(rm->normal_ops.close);
        clear_bits(RECORD_STATUS_NORMAL);
    }
    if (st & RECORD_STATUS_EVENT) {
        // While the process exits the event ends now, within the exit's wait.
        const bool now = !system_running;
        end_event(rm, now);
        printf("[%s:%d] >> Waiting Event Flushing\n", "t_record_manager", __LINE__);
        flush_wait(rm, now);
    }
    if (write_avi_event_kind() != 0) call(rm->event_ops.close);
    if (system_running) kca_msleep(1000);
    else disk_ffat_close();
    close_readers(rm);
    g_status = 0;
    printf("[%s:%d] >>MSG_RECORD_CLOSE\n", __FILE__, __LINE__);
}

void t_record_manager(record_manager_t *rm) {
    print_thread(__func__);
    system_msg_t m;
    while (!rm->stop) {
        if (msgq_recv(&m, MSGQ_RECORD_MANAGER, 0) < 0) continue;
        switch (m.command) {
        case MSG_RECORD_READY: on_ready(rm); break;
        case MSG_RECORD_EVENT_START: on_event_start(rm); break;
        case MSG_RECORD_EVENT_STOP: on_event_stop(rm, m.param2); break;
        case MSG_RECORD_CHANGE_MODE: on_change_mode(rm, m.param2, true); break;
        case MSG_RECORD_SET_MODE: on_change_mode(rm, m.param2, false); break;
        case MSG_RECORD_CLOSE: on_close(rm); break;
        default: break;
        }
    }
}

bool start_thread(std::thread *t, void (*body)(record_manager_t *, const char *, int (*)(record_manager_t *)),
                  record_manager_t *rm, const char *name, int (*step)(record_manager_t *)) {
    try {
        *t = std::thread(body, rm, name, step);
        return true;
    } catch (const std::system_error &) {
        printf("%s:%d:: ERROR. %s : TH_CREATE\n", __FILE__, __LINE__, name);
        return false;
    }
}

}  // namespace

int init_recoding() {
    if (g_rm.load()) return 1;
    auto *rm = new (kca_malloc(sizeof(record_manager_t))) record_manager_t();
    rm->substream = config_get_substream();
    rm->avi = config_get_avi();
    (void)config_get_record_mode(0);  // the stored record mode is replaced
    rm->rec_mode = 3;
    rm->network = device_config()->network.enable;
    printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> record_manager->rec_mode:0x%08X <<<<<<<<<<<<<<<<<<<<<<<<<<\n",
           rm->rec_mode);
    g_rm = rm;
    record_manager_voice(config_get_record_audio(0));
    if (rm->avi) {
        write_avi_init();
        rm->normal_ops = {write_avi_open, write_avi_close, write_avi_write, nullptr, nullptr};
        write_avi_event_init();
        rm->event_ops = {write_avi_event_open, write_avi_event_close, write_avi_event_write, write_avi_event_start,
                         write_avi_event_ended_ms};
    }
    avi_set_fill_source(data_queue_fill_percent);

    try {
        rm->manager = std::thread(t_record_manager, rm);
    } catch (const std::system_error &) {
        printf("%s:%d:: ERROR. t_recording Loop : TH_CREATE\n", __FILE__, __LINE__);
        g_rm = nullptr;
        rm->~record_manager_t();
        kca_free(rm);
        return 0;
    }
    // A pump that cannot start leaves recording dead: that is a failed start.
    bool ok = start_thread(&rm->normal, pump, rm, "t_recording_normal", normal_step);
    ok = start_thread(&rm->event, pump, rm, "t_recording_event", event_step) && ok;
    if (rm->network == 2 || rm->network == 3) ok = start_thread(&rm->net, pump, rm, "t_recording_net", net_step) && ok;
    return ok ? 1 : 0;
}

void record_manager_stop() {
    record_manager_t *rm = g_rm.load();
    if (!rm) return;
    rm->stop = true;
    close_readers(rm);
    if (rm->net_reader >= 0) data_queue_close_pop(rm->net_reader.exchange(-1));
    msgq_post_at(__FILE__, __LINE__, MSGQ_RECORD_MANAGER, kWakeUp);
    for (std::thread *t : {&rm->manager, &rm->normal, &rm->event, &rm->net})
        if (t->joinable()) t->join();
    g_rm = nullptr;
    g_status = 0;
    rm->~record_manager_t();
    kca_free(rm);
}

int record_manager_exists() { return g_rm.load() ? 1 : 0; }
uint32_t record_manager_status() { return g_status.load(std::memory_order_relaxed); }
uint32_t record_manager_activity() { return record_manager_status() & 0x0FFFFFFF; }
int record_manager_recording() { return static_cast<int32_t>(record_manager_status()) > 0; }
uint32_t record_manager_mode() { return record_manager_status() & RECORD_STATUS_MODES; }
int record_manager_event_recording() { return (record_manager_status() & RECORD_STATUS_EVENT) ? 1 : 0; }
int record_manager_event_flushing() { return (record_manager_status() & RECORD_STATUS_FLUSHING) ? 1 : 0; }
void record_manager_set_status(uint32_t status) { g_status.store(status, std::memory_order_relaxed); }

int record_manager_normal_reader() {
    record_manager_t *rm = g_rm.load();
    return rm ? rm->normal_reader.load() : -1;
}
int record_manager_event_reader() {
    record_manager_t *rm = g_rm.load();
    return rm ? rm->event_reader.load() : -1;
}
int record_manager_network() {
    record_manager_t *rm = g_rm.load();
    return rm ? rm->network : 0;
}

void reset_system_mode() {
    record_manager_t *rm = g_rm.load();
    const int rec_mode = rm ? rm->rec_mode : 3;
    if (config_get()->nAcc == 1) {
        g_status = SYSTEM_MODE_NORMAL | static_cast<uint32_t>(rec_mode & 1);
        printf(RED "%s(%d) SYSTEM_MODE_NORMAL\n" NORMAL, __func__, __LINE__);
    } else {
        g_status = SYSTEM_MODE_PARKING;
        printf(RED "%s(%d) SYSTEM_MODE_PARKING\n" NORMAL, __func__, __LINE__);
    }
}

int record_manager_ready() {
    return msgq_post_at(__FILE__, __LINE__, MSGQ_RECORD_MANAGER, MSG_RECORD_READY);
}

int record_manager_event_start() {
    return msgq_post_at(__FILE__, __LINE__, MSGQ_RECORD_MANAGER, MSG_RECORD_EVENT_START);
}

int record_manager_event_stop(int stop_now) {
    return msgq_post_at(__FILE__, __LINE__, MSGQ_RECORD_MANAGER, MSG_RECORD_EVENT_STOP, 0, stop_now);
}

int record_manager_change_mode(int mode) {
    return msgq_post_at(__FILE__, __LINE__, MSGQ_RECORD_MANAGER, MSG_RECORD_CHANGE_MODE, 0, mode);
}

int record_manager_close() {
    return msgq_post_at(__FILE__, __LINE__, MSGQ_RECORD_MANAGER, MSG_RECORD_CLOSE);
}

int record_manager_voice(int flag) {
    msgq_post_at(__FILE__, __LINE__, MSGQ_AUDIO_REC, flag ? MSG_AUDIO_REC_START : MSG_AUDIO_REC_STOP);
    if (record_manager_t *rm = g_rm.load()) rm->voice = flag;
    config_set_record_audio(0, flag);
    return flag;
}
