// The lane departure warning: a thread takes the display-mux driver's
// 400 x 240 copies of the front picture, finds the lane lines in them
// (lanefind.analysis.h), locks onto the lane, decides frame by frame whether
// a wheel crossed a line, then sounds the alarm and tells the camera UI
// (7013, then 7012). Its whole state, the record ldws_shm_t, is copied into
// shared memory 1588 for the UI. Every step is a plain function on one
// state record so the tests drive it frame by frame in virtual time.
#pragma once

#include <cstdint>

#include "lanefind/lanefind.analysis.h"
#include "shared/ldws_shm.h"
#include "system/system.config.h"

// What the lane finder asks of the rest of the recorder; the defaults (the
// display-mux device, the message queue, the millisecond tick) come from
// lanefind_default_io.
struct lanefind_io {
    // 1 when a lane frame waits, 0 when none (negative: the request failed).
    int (*ready)(void *ctx);
    void (*clear)(void *ctx);
    const uint8_t *(*frame)(void *ctx);
    // A message {mtype, command, param}; the alarm goes as {1900, 1901, 0}.
    void (*send)(void *ctx, long mtype, int command, int param);
    unsigned (*tick_ms)(void *ctx);
    void (*sleep_ms)(void *ctx, unsigned ms);
    void *ctx;
};
lanefind_io lanefind_default_io();

struct ldws_state {
    ldws_shm_t rec{};
    int departing = 1;
    int frame_counter = 0;
    int recheck_countdown = 90;
    int warning_side = 3;
    int speed_ok = 0;
    unsigned warning_start_ms = 0;  // 0: no warning pending
    int calib_stage_private = 0;
    int calib_running = 0;
    int calib_count = 0;
    int calib_left_tire_x = 160, calib_right_tire_x = 320;
    int bad_enable_logged = -1;
    bool fresh = true;  // the next copy is handed back unread
    void *shm = nullptr;  // the attached segment, or null
    lanefind_work *work = nullptr;
    lanefind_io io{};
};

// Zeroes the record and the working data, builds the tables and runs the
// per-frame clean-up once (the thread's start).
void ldws_init(ldws_state &st, lanefind_work *work, const lanefind_io &io);
// Copies the record into the segment when one is attached.
void ldws_publish(ldws_state &st);
// Applies the settings (keep 0) or only refreshes the geometry (keep 1).
void VEXA_ResetAxis(ldws_state &st, config_t &cfg, int keep);
void lanefind_lock(ldws_state &st, int reset);
// 0 none, 1 left, 2 right, 3 no lane while departing.
int lanefind_departure_test(ldws_state &st);
void lanefind_decide(ldws_state &st, config_t &cfg);
// Calibration start and end, analysis, calibration step or decision,
// clean-up, for the frame now in `frame`.
void lanefind_process_frame(ldws_state &st, config_t &cfg, const uint8_t *frame);
// The minimum speed of an enable level; 65535 (never) outside 1..3.
int lanefind_min_speed(int level);

// One pass of the thread's loop: a reset request, the pauses, one frame
// when the driver has one. `paused` is set when the pass slept for a pause.
void lanefind_step(ldws_state &st, config_t &cfg, bool &paused);

// Creates the lane-finder thread; 0, or -1 when it cannot be created.
int lanefind_start();
// Tests: stops the thread (it never ends otherwise) and waits for it.
void lanefind_stop_for_tests();
