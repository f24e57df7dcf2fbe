/*
 * Turns queued trigger messages into start and stop commands for the record manager.
 * init_event_manager sets up the sources, publishes the state through e_manager and starts the
 * loop; a message that passes the loop's filter goes to handle, which picks the reaction. The
 * reactions ask event_start and event_stop, which update the state of the recorded event and whose
 * result 1 normally leads to a posted command. While the queue is empty, check_ends compares the
 * sources' end seconds with the clock. checkSystemMode and event_reset change the same state from
 * outside the loop, so its fields are atomics.
 */
#include "event/event.manager.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>
#include <thread>

#include "common/debug.h"
#include "common/kca_malloc.h"
#include "common/kca_time.h"
#include "event/event.gps.h"
#include "event/event.gsensor.h"
#include "event/event.motion.h"
#include "record/record.manager.h"
#include "system/system.app.h"
#include "system/system.config.h"
#include "system/system.msgq.h"


namespace {

constexpr int kPollMs = 25;
constexpr int kDropMs = 50;
// 100 waits of 50 ms: checkSystemMode gives a running event file about 5 seconds to finish.
constexpr int kModeWaits = 100;
constexpr int kModeWaitMs = 50;

struct event_manager_t {
    std::thread thread;
    std::atomic<bool> stop{false};
    // Kinds and times of the recorded event are copies, so clearing a source's object does not
    // move the end of the recording.
    std::atomic<uint32_t> kinds{0};
    std::atomic<int32_t> start_t{0};
    std::atomic<int32_t> end_t{0};
    event_obj_t manual;
    event_obj_t *gsensor = nullptr;
    event_obj_t *motion = nullptr;
};

std::atomic<event_manager_t *> e_manager{nullptr};

int32_t now_sec() { return static_cast<int32_t>(time(nullptr)); }

// With a stop command, param2 is 1 where a new recording follows at once and 0 where the event has
// run out.
void to_record_manager(int command, int param2 = 0) {
    msgq_post_at(__FILE__, __LINE__, MSGQ_RECORD_MANAGER, command, 0, param2);
}

bool is_manual(const event_manager_t *e, const event_obj_t *obj) { return obj == &e->manual; }

void clear_times(event_obj_t *obj) {
    obj->start_t = 0;
    obj->end_t = 0;
}

// Replaces the kinds instead of adding to them: a manual take-over of a motion event (2) leaves 4,
// not 6, and check_ends then stops watching the motion.
void take_over(event_manager_t *e, const event_obj_t *obj) {
    e->kinds = static_cast<uint32_t>(obj->kind.load());
    e->start_t = obj->start_t.load();
    e->end_t = obj->end_t.load();
}

// Not the same as kinds being nonzero: event_stop clears the kinds before the record manager has
// even received the stop, and the flush comes later still.
bool event_busy() { return record_manager_status() & (RECORD_STATUS_EVENT | RECORD_STATUS_FLUSHING); }

void on_gsensor(event_manager_t *e) {
    const uint32_t mode = record_manager_mode();
    event_obj_t *g = e->gsensor;
    if (mode && !(e->kinds & EVENT_KIND_MOTION)) {
        printf("%s::%d >>MSG_EVENT_GSENSOR_ON\n", __FILE__, __LINE__);
        // The order matters: while a file is being written or flushed, event_start is not called,
        // so the new impact neither joins the event nor extends its end.
        if (!event_busy() && event_start(g)) to_record_manager(MSG_RECORD_EVENT_START);
        else clear_times(g);
    } else if (mode == SYSTEM_MODE_PARKING && (e->kinds & EVENT_KIND_MOTION)) {
        // An impact while a motion recording runs: that recording ends now
        // and the impact gets a recording of its own.
        event_stop(e->motion);
        printf("%s::%d >>MSG_EVENT_MOTION_OFF >> OK\n", __FILE__, __LINE__);
        to_record_manager(MSG_RECORD_EVENT_STOP, 1);
        // The stop had to come first: with the motion bit still set, event_start would merge the
        // impact into the old event. The result of event_stop is not used, because it is 0 while
        // the motion's end lies ahead, although the bit is gone by then.
        event_start(g);
        to_record_manager(MSG_RECORD_EVENT_START);
    } else {
        clear_times(g);
        printf(">>>>>>>>>>>> g-sensor occur, normal mode : start_t:0, end_t:0\n");
    }
}

void on_motion(event_manager_t *e) {
    event_obj_t *m = e->motion;
    if (record_manager_mode() == SYSTEM_MODE_PARKING && !(e->kinds & (EVENT_KIND_GSENSOR | EVENT_KIND_MANUAL))) {
        if (!event_busy() && event_start(m)) {
            printf("%s::%d >>MSG_EVENT_MOTION_ON >> OK\n", __FILE__, __LINE__);
            to_record_manager(MSG_RECORD_EVENT_START);
        } else {
            clear_times(m);
        }
    } else {
        printf("2.%s::%d >>MSG_EVENT_MOTION_ON >> FAIL :: start_t = 1\n", __FILE__, __LINE__);
        // A refused motion is left with start 1 and end 0, which tells it apart from the cleared 0
        // and 0 above.
        m->start_t = 1;
        m->end_t = 0;
    }
}

void on_manual_key(event_manager_t *e, int param) {
    printf("%s::%d >>Event Key(Manual record ) :%lx\n", __FILE__, __LINE__, static_cast<long>(param));
    // A second press during a manual recording changes nothing, so it does not prolong the
    // recording.
    if (e->kinds & EVENT_KIND_MANUAL) return;
    const int32_t now = now_sec();
    e->manual.kind = EVENT_KIND_MANUAL;
    e->manual.id = kEventObjectId;
    e->manual.start_t = now;
    // With a post time of 10, a key pressed at second 1000 ends at 1010.
    e->manual.end_t = now + config_get_motion_post_time(0);
    // An event still running is cut before the manual one starts. The half second lets the record
    // manager act on the stop before the start is posted; the loop handles no other message
    // meanwhile.
    if (static_cast<int32_t>(e->kinds.load()) > 0 && e->end_t > 0) {
        to_record_manager(MSG_RECORD_EVENT_STOP, 1);
        kca_msleep(500);
    }
    printf("%s::%d >>RECORD_MODE_MANUAL ON\n", __FILE__, __LINE__);
    clear_times(e->gsensor);
    // A manual object takes over whatever the kinds are, so this gives 1 as long as the manager is
    // published.
    if (event_start(&e->manual)) to_record_manager(MSG_RECORD_EVENT_START);
}

void handle(event_manager_t *e, const system_msg_t &m) {
    switch (m.command) {
    case MSG_EVENT_GSENSOR_ON: on_gsensor(e); break;
    case MSG_EVENT_GSENSOR_OFF:
        if (record_manager_mode()) {
            printf("%s::%d >>MSG_EVENT_GSENSOR_OFF\n", __FILE__, __LINE__);
            if (event_stop(e->gsensor)) to_record_manager(MSG_RECORD_EVENT_STOP, 0);
        }
        break;
    case MSG_EVENT_MOTION_ON: on_motion(e); break;
    case MSG_EVENT_MOTION_OFF:
        if (record_manager_mode() == SYSTEM_MODE_PARKING && event_stop(e->motion)) {
            printf("%s::%d >>MSG_EVENT_MOTION_OFF >> OK\n", __FILE__, __LINE__);
            to_record_manager(MSG_RECORD_EVENT_STOP, 0);
        } else {
            printf("%s::%d >>MSG_EVENT_MOTION_OFF >> FAIL\n", __FILE__, __LINE__);
        }
        printf("%s::%d >>MSG_EVENT_MOTION_OFF >> system_mode:%#x\n", __FILE__, __LINE__, record_manager_mode());
        break;
    case MSG_EVENT_OVERSPEED_ON: printf("%s::%d >>MSG_EVENT_OVERSPEED_ON\n", __FILE__, __LINE__); break;
    case MSG_EVENT_MANUAL_KEY: on_manual_key(e, m.param); break;
    default: break;
    }
}

// The ends of the running event's kinds, checked while nothing arrives.
void check_ends(event_manager_t *e) {
    const int32_t now = now_sec();
    const uint32_t kinds = e->kinds;
    // The object's times can be cleared before event_stop, since that compares the manager's own
    // copy of the end.
    if ((kinds & EVENT_KIND_MANUAL) && e->manual.end_t <= now) {
        printf(RED "%s::%d >>RECORD_MODE_MANUAL OFF\n" NORMAL, __FILE__, __LINE__);
        clear_times(&e->manual);
        if (event_stop(&e->manual)) to_record_manager(MSG_RECORD_EVENT_STOP, 0);
    }
    // The kinds are read afresh: a manual stop sets them all to 0, and the older copy could lead
    // to a second stop for the same recording.
    if ((e->kinds & EVENT_KIND_GSENSOR) && e->gsensor->end_t <= now) {
        e->gsensor->start_t = 0;
        e->gsensor->end_t = 1;
        printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> gsensor->ent_t = 1 <<<<<<<<<<<<<<<<<<<<<<<<<\n");
        printf("%s::%d >>RECORD_MODE_GSENSOR OFF\n", __FILE__, __LINE__);
        if (event_stop(e->gsensor)) to_record_manager(MSG_RECORD_EVENT_STOP, 0);
    }
    if ((e->kinds & EVENT_KIND_MOTION) && e->motion->end_t <= now) {
        e->motion->start_t = 0;
        e->motion->end_t = 1;
        printf("%s::%d >>RECORD_MODE_MOTION OFF\n", __FILE__, __LINE__);
        if (event_stop(e->motion)) to_record_manager(MSG_RECORD_EVENT_STOP, 0);
    }
}

void t_event_manager(event_manager_t *e) {
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", __FILE__, __func__,
           static_cast<long>(syscall(SYS_gettid)));
    system_msg_t m;
    // Discards what was queued before the loop began, so that an old trigger does not start a
    // recording; it ends at the first failed receive.
    while (msgq_recv(&m, MSGQ_EVENT_MANAGER, 1) >= 0) {
    }
    while (!e->stop) {
        if (msgq_recv(&m, MSGQ_EVENT_MANAGER, 1) < 0) {
            // Ends are looked at when no message is waiting, so a run of messages delays them.
            if (record_manager_activity() != 0) check_ends(e);
            kca_msleep(kPollMs);
            continue;
        }
        const bool source = m.command == MSG_EVENT_GSENSOR_ON || m.command == MSG_EVENT_MOTION_ON;
        // Triggers and the key are dropped, not kept for later, while the record manager's status
        // is 0. A mode change drops the two sensor triggers but lets the key through; off messages
        // pass in both cases.
        if ((record_manager_status() == 0 && (source || m.command == MSG_EVENT_MANUAL_KEY)) ||
            (modeChangeBusy && source)) {
            kca_msleep(kDropMs);
            continue;
        }
        handle(e, m);
    }
}

}  // namespace

int init_event_manager() {
    if (e_manager.load()) return 1;
    // The memory comes raw from kca_malloc, so the object is constructed in place; it must be
    // destroyed by hand before kca_free.
    auto *e = new (kca_malloc(sizeof(event_manager_t))) event_manager_t();
    e->manual.kind = EVENT_KIND_MANUAL;
    e->gsensor = gsensor_init();
    // Null also means that the sensor's thread already runs, so the existing object is used and
    // e->gsensor is not null in the handlers.
    if (!e->gsensor) e->gsensor = gsensor_object();
    e->motion = motion_create();
    if (!e->motion) e->motion = motion_object();
    gps_start();
    // Published before the thread starts, because event_start and event_stop find the state
    // through this pointer and do nothing while it is null.
    e_manager = e;
    try {
        e->thread = std::thread(t_event_manager, e);
    } catch (const std::system_error &) {
        printf("%s:%d:: ERROR. t_event_manager Loop : TH_CREATE\n", __FILE__, __LINE__);
        e_manager = nullptr;
        e->~event_manager_t();
        kca_free(e);
        return 0;
    }
    return 1;
}

void event_manager_stop() {
    event_manager_t *e = e_manager.load();
    if (!e) return;
    e->stop = true;
    // The loop must have ended before the pointer is cleared and the memory freed, as its handlers
    // use both. Called from the loop itself, this would wait for its own end.
    if (e->thread.joinable()) e->thread.join();
    e_manager = nullptr;
    e->~event_manager_t();
    kca_free(e);
}

int event_manual_key() {
    event_manager_t *e = e_manager.load();
    const uint32_t kinds = e ? e->kinds.load() : 0;
    // A motion recording may be cut short by the key; on_manual_key does that. Without a manager
    // the kinds count as 0, so a busy recorder drops the key.
    if (event_busy() && !(kinds & EVENT_KIND_MOTION)) return 0;
    system_msg_t m;
    memset(&m, 0, sizeof m);
    m.mtype = MSGQ_EVENT_MANAGER;
    m.command = MSG_EVENT_MANUAL_KEY;
    if (msgq_send(&m) < 0) printf("[%s:%d] error : %s\n", __FILE__, __LINE__, strerror(errno));
    return 1;
}

// Gives 1 when the object has become the recorded event and a start command is due, 0 when it was
// refused or absorbed.
int event_start(event_obj_t *obj) {
    event_manager_t *e = e_manager.load();
    if (!e || !obj) return 0;
    const uint32_t kinds = e->kinds;
    const bool manual = is_manual(e, obj);
    // A manual recording gives way only to a manual object; other sources have their times wiped.
    if (kinds & EVENT_KIND_MANUAL) {
        if (manual) {
            take_over(e, obj);
            return 1;
        }
        clear_times(obj);
        return 0;
    }
    if (kinds == 0 || manual) {
        take_over(e, obj);
        return 1;
    }
    // Another event runs: it absorbs this one and lasts to the later end.
    e->kinds = kinds | static_cast<uint32_t>(obj->kind.load());
    // A running end of 100 moves to 110 for a new end of 110 and stays at 100 for a new end of 90.
    if (obj->end_t > e->end_t) e->end_t = obj->end_t.load();
    return 0;
}

// Gives 1 when a stop command is due. The decision rests on the manager's end, not on the end in
// the object, which callers may already have overwritten.
int event_stop(event_obj_t *obj) {
    event_manager_t *e = e_manager.load();
    if (!e || !obj) return 0;
    const int32_t now = now_sec();
    const uint32_t kinds = e->kinds;
    if (!(kinds & EVENT_KIND_MANUAL)) {
        if (kinds == 0) {
            printf("%s::%d >> ERROR Nothing to stop event!\n", __FILE__, __LINE__);
            return 0;
        }
        // The kind is removed even if the end lies ahead and the result is 0.
        e->kinds = kinds & ~static_cast<uint32_t>(obj->kind.load());
        if (e->end_t <= now) return 1;
        printf("___________[%s:%d] e_manager->end_t:%ld, curr_time.tv_sec:%ld\n", __FILE__, __LINE__,
               static_cast<long>(e->end_t.load()), static_cast<long>(now));
        return 0;
    }
    // During a manual recording, another source just loses its bit and the recording goes on.
    if (!is_manual(e, obj)) {
        e->kinds = kinds & ~static_cast<uint32_t>(obj->kind.load());
        return 0;
    }
    if (e->end_t > now) return 0;
    e->kinds = 0;
    e->start_t = 0;
    return 1;
}

void event_reset() {
    event_manager_t *e = e_manager.load();
    if (e) {
        e->kinds = 0;
        e->start_t = 0;
        e->end_t = 0;
        clear_times(&e->manual);
    }
    motion_reset();
    motion_skip_after_reset();
    gsensor_reset();
}

// Blocks the caller until the recorder is idle or the waits are used up; after that the mode
// changes in either case. Any other from_mode changes no mode but still ends the event and resets
// the state.
void checkSystemMode(int from_mode, int stop_now) {
    if (record_manager_activity() != 0) to_record_manager(MSG_RECORD_EVENT_STOP, stop_now);
    int waits = 0;
    while (waits < kModeWaits && event_busy()) {
        kca_msleep(kModeWaitMs);
        ++waits;
    }
    printf(GREEN "%s: Waiting Complete ...(%d)\n" NORMAL, "checkSystemMode", waits);
    if (from_mode == SYSTEM_MODE_PARKING) {
        to_record_manager(MSG_RECORD_CHANGE_MODE, SYSTEM_MODE_NORMAL);
        gsensor_set_mode(SYSTEM_MODE_NORMAL);
    } else if (from_mode == SYSTEM_MODE_NORMAL) {
        to_record_manager(MSG_RECORD_CHANGE_MODE, SYSTEM_MODE_PARKING);
        gsensor_set_mode(SYSTEM_MODE_PARKING);
    }
    // Comes last so that triggers raised during the wait are wiped too and do not carry over into
    // the new mode.
    event_reset();
}

uint32_t event_current_kinds() {
    event_manager_t *e = e_manager.load();
    return e ? e->kinds.load() : 0;
}

int32_t event_current_end() {
    event_manager_t *e = e_manager.load();
    return e ? e->end_t.load() : 0;
}

event_obj_t *event_manual_object() {
    event_manager_t *e = e_manager.load();
    return e ? &e->manual : nullptr;
}
