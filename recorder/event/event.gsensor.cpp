/*
 * Samples a three-axis acceleration sensor through sysfs attributes and reports a shock when the
 * movement on an axis exceeds the level for the current mode. One thread sets the sensor up,
 * retrying until that succeeds, then about every 50 ms reads a sample, runs it through a filter
 * that separates a jolt from steady shaking, and compares the result with the threshold. A trigger
 * fills the shared event object, sends an ON message and starts a hold in which no new trigger is
 * made. The levels are atomics that the loop reads again on each pass, so a change from another
 * thread needs no restart.
 */
#include "event/event.gsensor.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>

#include "common/debug.h"
#include "common/kca_time.h"
#include "common/sysutil.h"
#include "hal/hal.capture.h"
#include "record/record.manager.h"
#include "system/system.app.h"
#include "system/system.config.h"
#include "system/system.msgq.h"


const char *gsensor_attr_dir = "/sys/devices/virtual/input/input0";

namespace {

// Indexed by level: a smaller number needs less movement, so higher levels are more sensitive
// until the last driving entry, which is off. Entry 0 of each table is also the crash limit in
// trigger.
constexpr int kDriveTable[] = {130, 70, 55, 35, 20, kGsensorOff};
constexpr int kParkTable[] = {30, 27, 21, 15, 10};
constexpr int kSampleMs = 50;
constexpr int kSetupRetryMs = 1000;
constexpr int kExpireMs = 5000;
constexpr int kCountsPerG = 512;
// A raw reading of 1024 is no acceleration, so 1536 is (1536 - 1024) / 512 = 1 g.
constexpr int kZeroG = 1024;
constexpr int kMaxCount = 2048;

std::atomic<int> g_level{0}, g_park_level{0};
std::atomic<int> g_triggered{0};
std::atomic<unsigned> g_trigger_time{0};
std::atomic<bool> g_run{false};
std::atomic<int (*)(float, float, float)> g_sink{hal_capture_set_gsensor};
// Never destroyed: a process that exits with the thread running must not
// end in std::terminate.
std::thread *g_thread = nullptr;
event_obj_t g_object;

std::string attr(const char *name) { return std::string(gsensor_attr_dir) + "/" + name; }

void send(int command) {
    system_msg_t m;
    memset(&m, 0, sizeof m);
    m.mtype = MSGQ_EVENT_MANAGER;
    m.command = command;
    if (msgq_send(&m) < 0) printf("[%s:%d] error : %s\n", __FILE__, __LINE__, strerror(errno));
}

bool write_attr(const char *name, const char *value) { return file_write_string(attr(name).c_str(), value) == 1; }

bool sensor_setup() {
    std::string name = attr("name");
    if (!file_exists(name.c_str())) {
        printf("FAILED: Cannot open %s \n", name.c_str());
        return false;
    }
    char probing[9] = {};
    // A readable value of 0 makes the thread try again later; if eight bytes cannot be read, the
    // setup goes on regardless.
    if (gsensor_read_attr(attr("probing").c_str(), probing, 8) == 0 && atoi(probing) == 0) return false;
    // The chain ends at the first write that fails, and the next try repeats it from enable.
    return write_attr("enable", "1") && write_attr("bandwidth", "2") && write_attr("delay", "50") &&
           write_attr("range", "0");
}

bool read_sample(int sample[3]) {
    unsigned char b[8];
    if (gsensor_read_attr(attr("value").c_str(), reinterpret_cast<char *>(b), sizeof b) != 0) return false;
    // An axis is a signed 16-bit value, low byte first: bytes 0x00 0x06 give 1536. The last two of
    // the eight bytes are not used.
    for (int i = 0; i < 3; ++i) sample[i] = static_cast<int16_t>(b[2 * i] | b[2 * i + 1] << 8);
    return true;
}

// The hold after a trigger: 5 s plus the post-event time, shorter when no
// event is recorded after 5 s.
void hold_pass(unsigned hold_ms) {
    int elapsed = get_tick_diff(g_trigger_time.load(), get_tick_ms());
    // With a post-event time of 10 s the hold is 15000 ms.
    if (elapsed > static_cast<int>(hold_ms)) {
        printf("Gsensor Stop: (%d)(%d)(%d)(%d)\n", g_trigger_time.load(), get_tick_ms(), elapsed, hold_ms);
        gsensor_reset();
        send(MSG_EVENT_GSENSOR_OFF);
    }
    elapsed = get_tick_diff(g_trigger_time.load(), get_tick_ms());
    if (elapsed > kExpireMs && !(record_manager_status() & (RECORD_STATUS_EVENT | RECORD_STATUS_FLUSHING))) {
        gsensor_reset();
        printf("Gsensor Expired\n");
    }
}

void trigger(const gsensor_filter &f, const int threshold[3], bool parking) {
    printf("Gsensor Triggered\n");
    g_triggered = 1;
    g_trigger_time = get_tick_ms();
    int32_t now = static_cast<int32_t>(time(nullptr));
    // The times are filled in before the ON message goes out, so they are in place when it is
    // received.
    g_object.start_t = now;
    g_object.end_t = now + config_get_post_event_time();
    send(MSG_EVENT_GSENSOR_ON);
    // The limit is that of the least sensitive level, 130 driving or 30 parking, whatever level is
    // set. At driving level 3 a value of 50 triggers, but the crash message needs 131.
    const int crash = parking ? kParkTable[0] : kDriveTable[0];
    if (f.axis[0].value > crash || f.axis[1].value > crash || f.axis[2].value > crash)
        app_send_msg(MSGQ_UI, MSG_UI_GSENSOR_CRASH);
    printf("bCapOfX=%4d bCapOfY=%4d bCapOfZ=%4d, iTriggerX=%4d, iTriggerY=%4d, iTriggerZ=%4d \n", f.axis[0].value,
           f.axis[1].value, f.axis[2].value, threshold[0], threshold[1], threshold[2]);
}

void gsensor_thread() {
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", __FILE__, __func__,
           static_cast<long>(syscall(SYS_gettid)));
    g_triggered = 0;
    g_trigger_time = 0;
    // Read once when the thread starts; a later change of the post-event time moves end_t but not
    // this hold.
    const unsigned hold_ms = 5000 + 1000u * static_cast<unsigned>(config_get_post_event_time());
    while (g_run && !sensor_setup()) kca_msleep(kSetupRetryMs);

    gsensor_filter f;
    gsensor_filter_init(&f);
    while (g_run) {
        const bool parking = record_manager_status() & SYSTEM_MODE_PARKING;
        const int level = parking ? g_park_level.load() : g_level.load();
        const int t = gsensor_threshold(level, parking);
        const int threshold[3] = {t, t, t};
        int sample[3];
        if (!read_sample(sample)) {
            // After a gap the history would span unrelated samples, so the warm-up starts over.
            gsensor_filter_restart(&f);
            // The read itself failed: try again at once, but not in a spin.
            kca_msleep(kSampleMs);
            continue;
        }
        // Runs during a hold and a mode change too, so history and noise are current when triggers
        // are allowed again.
        const bool ready = gsensor_filter_step(&f, sample, parking);
        if (f.handed)
            g_sink.load()(static_cast<float>(sample[0] - kZeroG) / kCountsPerG,
                                    static_cast<float>(sample[1] - kZeroG) / kCountsPerG,
                                    static_cast<float>(sample[2] - kZeroG) / kCountsPerG);
        kca_msleep(kSampleMs);
        if (!ready) continue;
        if (g_triggered) {
            hold_pass(hold_ms);
            continue;
        }
        // A value equal to the threshold does not trigger: at driving level 2, 55 is quiet and 56
        // triggers.
        if (f.axis[0].value <= threshold[0] && f.axis[1].value <= threshold[1] && f.axis[2].value <= threshold[2])
            continue;
        // Driving needs a non-zero recorder status and a level not above 4; parking skips both
        // tests.
        if (!parking && (record_manager_status() == 0 || g_level.load() > 4)) continue;
        if (modeChangeBusy) continue;
        trigger(f, threshold, parking);
    }
}

}  // namespace

int gsensor_threshold(int level, bool parking) {
    // A level outside the table switches the trigger off; parking has one level fewer than
    // driving.
    if (parking) return level >= 0 && level < 5 ? kParkTable[level] : kGsensorOff;
    return level >= 0 && level < 6 ? kDriveTable[level] : kGsensorOff;
}

void gsensor_filter_init(gsensor_filter *f) {
    memset(f, 0, sizeof *f);
    // Equal to neither 0 nor 1, so the first step sees a mode change and restarts.
    f->parking = -1;
}

// Positions and count go back while old samples stay in the arrays; the warm-up overwrites them
// before a value is computed. The noise estimate carries over.
void gsensor_filter_restart(gsensor_filter *f) { f->ring_pos = f->count = f->recent_pos = 0; }

int gsensor_filter_step(gsensor_filter *f, const int sample[3], bool parking) {
    // Raw parking samples and averaged driving samples must not mix in one history.
    if (f->parking != static_cast<int>(parking)) {
        gsensor_filter_restart(f);
        f->parking = parking;
    }
    // False for the first sample after a restart, which has no predecessor to take a change from;
    // the thread does not hand that sample to the sink.
    f->handed = f->count != 0;
    for (int i = 0; i < 3; ++i) {
        gsensor_filter::axis_state &a = f->axis[i];
        int stored;
        if (parking) {
            stored = sample[i];
        } else {
            a.recent[f->recent_pos] = sample[i];
            // The mean of three readings damps a single spike: 1024, 1024 and 1174 give 1074.
            stored = (a.recent[0] + a.recent[1] + a.recent[2]) / 3;
        }
        if (f->handed) f->change[i] = static_cast<float>(stored - a.last);
        a.last = stored;
        a.history[f->ring_pos] = stored;
    }
    if (!parking) f->recent_pos = (f->recent_pos + 1) % 3;
    f->ring_pos = (f->ring_pos + 1) % 10;
    // Driving gives no result for 21 samples and parking for 11, about one second and half a
    // second. Both outlast the ten-entry history, so it is full and free of older values by then.
    if (f->count < (parking ? 11 : 21)) {
        ++f->count;
        return 0;
    }
    const double a_coef = parking ? 0.9 : 0.8;
    for (gsensor_filter::axis_state &a : f->axis) {
        int max = 0, min = kMaxCount;
        for (int v : a.history) {
            if (v > max) max = v;
            if (v < min) min = v;
        }
        const int range = max - min;
        // Driving with range 60 and noise 10: fval is 0.8 * 60 + 0.2 * 10 = 50, s is the root of
        // 980 cut to 31, the value is 60 - 10 = 50 and the new noise is 31. If the range stays at
        // 60 the next value is 29, so steady shaking fades while a sudden jolt stands out.
        const double fval = a_coef * range + (1.0 - a_coef) * a.noise;
        const int s = static_cast<int>(std::sqrt(19.6 * fval));
        // Must come before the noise update, or the jolt would be partly subtracted from itself.
        a.value = range - static_cast<int>(a.noise);
        if (a.value < 0) a.value = 0;
        a.noise = range < s ? range : s;
    }
    return 1;
}

event_obj_t *gsensor_object() { return &g_object; }

event_obj_t *gsensor_init() {
    // Null is returned when the thread already runs as well as when it cannot be created.
    if (g_run.exchange(true)) return nullptr;
    // Object and levels are set before the thread starts, since it may use them at once.
    g_object.id = kEventObjectId;
    g_object.kind = EVENT_KIND_GSENSOR;
    g_level = config_get_gsensor_level();
    g_park_level = config_get_park_gsensor_level();
    try {
        g_thread = new std::thread(gsensor_thread);
    } catch (const std::system_error &) {
        g_run = false;
        printf("Error. Create G-Sensor Check Thread~!!\n");
        return nullptr;
    }
    printf("+---------------------------------------+\n");
    printf("|     Create G-Sensor Check Thread.     |\n");
    printf("+---------------------------------------+\n");
    printf(" g_gravity= %d\n", g_level.load());
    printf(" g_park_gravity= %d\n", g_park_level.load());
    return &g_object;
}

void gsensor_stop() {
    // The thread sees the flag after its current sleep, which can be a second while it still waits
    // for the sensor.
    g_run = false;
    if (g_thread && g_thread->joinable()) g_thread->join();
}

void gsensor_set_level(int level) {
    g_level = level;
    config_set_gsensor_level(level);
}

void gsensor_set_park_level(int level) {
    g_park_level = level;
    config_set_park_gsensor_level(level);
}

void gsensor_set_mode(int mode) {
    char cmd[256];
    const char *bandwidth = nullptr, *gather = nullptr;
    if (mode == SYSTEM_MODE_NORMAL) bandwidth = "2", gather = "1";
    else if (mode == SYSTEM_MODE_PARKING) bandwidth = "1", gather = "0";
    // Other modes leave the sensor as it is.
    if (!bandwidth) return;
    snprintf(cmd, sizeof cmd, "/bin/echo %s > %s/bandwidth", bandwidth, gsensor_attr_dir);
    system_cmd(cmd);
    snprintf(cmd, sizeof cmd, "/bin/echo %s > %s/gather", gather, gsensor_attr_dir);
    system_cmd(cmd);
}

void gsensor_set_sample_sink(int (*sink)(float, float, float)) { g_sink = sink ? sink : hal_capture_set_gsensor; }

void gsensor_reset() {
    // Ends the hold without sending a message; the filter's history and noise are untouched.
    g_triggered = 0;
    g_trigger_time = 0;
    g_object.start_t = 0;
    g_object.end_t = 0;
}

void gsensor_clear_trigger_time() { g_trigger_time = 0; }

int gsensor_read_attr(const char *path, char *buf, size_t length) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Error opening %s: %s\n", path, strerror(errno));
        return -1;
    }
    ssize_t n = read(fd, buf, length);
    // Saved because close may change errno before it is printed.
    int err = errno;
    close(fd);
    if (n < 0) {
        printf("Error writing to %s: %s\n", path, strerror(err));
        return -1;
    }
    // A short read is a failure, so a caller that gets 0 can rely on the whole buffer being
    // filled.
    if (static_cast<size_t>(n) != length) {
        printf(RED "READ:%4d WANT:%4d\n" NORMAL, static_cast<int>(n), static_cast<int>(length));
        return -1;
    }
    return 0;
}
