// G-sensor events: the thread samples the board's three-axis sensor every
// 50 ms through its sysfs attributes, hands each sample to the capture layer
// for the frame headers, and raises a G-sensor event when the swing of an
// axis over the last ten samples, less a running estimate of ordinary
// vibration, passes the threshold of the user's sensitivity level (one
// table for driving, one for parking). A strong impact is also reported to
// the user interface as a crash.
//
// Threads: gsensor_thread writes its state and the G-sensor event object;
// the event manager's thread and the command loop's thread reset them and
// set the levels; every field is one word, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "event/event.manager.h"

// Folder of the sensor's attributes ("/sys/devices/virtual/input/input0");
// tests point it at a folder of their own.
extern const char *gsensor_attr_dir;

// Starts the thread; the G-sensor's event object, or null when the thread
// already runs or cannot be started.
event_obj_t *gsensor_init();
// Ends the thread (tests).
void gsensor_stop();
// The G-sensor's event object (it always exists).
event_obj_t *gsensor_object();

// Levels from the next sample on, also stored in the configuration.
void gsensor_set_level(int level);
void gsensor_set_park_level(int level);
// The sensor's set-up for driving (SYSTEM_MODE_NORMAL) or parking.
void gsensor_set_mode(int mode);
// Back to not triggered; the event object's times cleared.
void gsensor_reset();
// The trigger time to 0: the hold ends at the next sample.
void gsensor_clear_trigger_time();
// Where each sample goes (in g) for the frame headers: the capture layer's
// hal_capture_set_gsensor; tests put their own here (null restores it).
void gsensor_set_sample_sink(int (*sink)(float x, float y, float z));
// Reads exactly `length` bytes of an attribute; 0, or -1.
int gsensor_read_attr(const char *path, char *buf, size_t length);

// Thresholds in counts (512 counts a g) for a level; a level outside the
// mode's table reads as detection off (65535).
int gsensor_threshold(int level, bool parking);
inline constexpr int kGsensorOff = 65535;

// The detection on one sample, without the thread's clock and messages (the
// tests drive it sample by sample).
struct gsensor_filter {
    struct axis_state {
        int last;         // last stored value
        int history[10];
        int recent[3];    // the last three samples (driving)
        double noise;
        int value;        // swing less noise of the last pass
    } axis[3];
    int ring_pos, count, recent_pos;
    int parking;  // processing of the last pass (-1 before the first)
    float change[3];
    int handed;  // this pass's sample goes to the capture layer
};
void gsensor_filter_init(gsensor_filter *f);
// Feeds one sample (counts, 1024 = 0 g); gives 1 once the warm-up is over
// and the values of this pass are in axis[].value.
int gsensor_filter_step(gsensor_filter *f, const int sample[3], bool parking);
// Back to the warm-up (a failed read).
void gsensor_filter_restart(gsensor_filter *f);
