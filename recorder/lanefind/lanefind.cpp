/*
 * Watches the front picture for the car leaving its lane and raises a warning. The thread repeats
 * lanefind_step, which serves reset requests, sleeps while switched off, and passes a waiting
 * frame to lanefind_process_frame for analysis and then calibration or lanefind_decide. Everything
 * meets in one ldws_state: the analysis fills the record's lines, lanefind_lock fixes a reference
 * lane and the tyre positions, lanefind_departure_test judges against them, and lanefind_decide
 * turns repeated verdicts into messages. ldws_init must come first, and the row ranges are rebuilt
 * after each change of the tyres.
 */
#include "lanefind/lanefind.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/kca_time.h"
#include "common/sysutil.h"
#include "devio/devio.h"
#include "hal/hal.display.h"
#include "lanefind/audio.h"
#include "record/record.manager.h"
#include "shared/mux_records.h"
#include "system/system.app.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

#define RED "\033[1;31m"
#define NORMAL "\033[0m"

namespace {

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
int clamp_x(int v) { return clamp(v, 0, kLaneW - 1); }
// Takes 64 bits so that a setting near the int limit plus its offset cannot overflow.
int clamp_x64(int64_t v) { return int(v < 0 ? 0 : v > kLaneW - 1 ? kLaneW - 1 : v); }
int iabs(int v) { return v < 0 ? -v : v; }

void lock_cb(void *ctx) { lanefind_lock(*static_cast<ldws_state *>(ctx), 0); }

lanefind_flags flags_of(const ldws_state &st) { return {st.departing, st.calib_running}; }

// ---- the default seams ---------------------------------------------------------
int mux_ready(void *) {
    uint32_t v = 0;
    if (devio_ioctl(hal_display_mux_fd(), IOCTL_GET_MUX_ALGO_IMAGE, &v) < 0) return -1;
    return v ? 1 : 0;
}
void mux_clear(void *) { devio_ioctl(hal_display_mux_fd(), IOCTL_CLR_MUX_ALGO_IMAGE, nullptr); }
const uint8_t *mux_frame(void *) { return hal_display_snapshot_map(); }
void queue_send(void *, long mtype, int command, int param) {
    if (mtype == MSGQ_ALARM_SOUND) alarm_send_msg(mtype, command, param);
    else msgq_post_at("lanefind/lanefind.c", __LINE__, mtype, command, param);
}
unsigned tick(void *) { return get_tick_ms(); }
void sleep_for(void *, unsigned ms) { kca_msleep(ms); }

}  // namespace

lanefind_io lanefind_default_io() {
    return {mux_ready, mux_clear, mux_frame, queue_send, tick, sleep_for, nullptr};
}

int lanefind_min_speed(int level) {
    static const int kTable[4] = {65535, 60, 70, 80};
    return level >= 0 && level <= 3 ? kTable[level] : 65535;
}

void ldws_init(ldws_state &st, lanefind_work *work, const lanefind_io &io) {
    // The assignment below would drop the attached segment, so its pointer is carried over.
    void *shm = st.shm;
    // The defaults start with departing at 1: no warning can be raised until several frames have
    // first shown a clear lane.
    st = ldws_state{};
    st.shm = shm;
    st.work = work;
    st.io = io;
    // Must precede the tables, which live in the same memory.
    std::memset(work, 0, sizeof *work);
    lanefind_build_tables(*work, 2.0, 3.14159 / 180);
    lanefind_clear_frame(*work, st.rec);
}

void ldws_publish(ldws_state &st) {
    if (st.shm) std::memcpy(st.shm, &st.rec, sizeof st.rec);
}

void VEXA_ResetAxis(ldws_state &st, config_t &cfg, int keep) {
    ldws_shm_t &s = st.rec;
    if (keep == 0) {
        // Settings arrive as any 32-bit value: rows and tyres are held inside
        // the picture, offset steps to 0..10.
        s.top_y = clamp(cfg.nLdwsTopLine, 0, kLaneH);
        s.bottom_y = clamp(cfg.nLdwsBottomLine, 0, kLaneH);
        // Step 5 is neutral: 0 gives -25 pixels, 5 gives 0, 10 gives +25.
        s.left_offset_px = clamp(cfg.nLdwsLeftOffset, 0, 10) * 5 - 25;
        s.right_offset_px = clamp(cfg.nLdwsRightOffset, 0, 10) * 5 - 25;
        s.left_tire_x = clamp_x64(int64_t(cfg.nLdwsLeftTire) + s.left_offset_px);
        s.right_tire_x = clamp_x64(int64_t(cfg.nLdwsRightTire) + s.right_offset_px);
        // Kept apart because locking moves the working tyre positions; lanefind_decide goes back
        // to these.
        s.set_left_tire_x = s.left_tire_x;
        s.set_right_tire_x = s.right_tire_x;
    }
    printf("%s: (T:%3d/B:%3d/LT:%3d/RT:%3d)\n", "VEXA_ResetAxis", s.top_y, s.bottom_y,
           s.left_tire_x, s.right_tire_x);
    fflush(stdout);
    lanefind_row_ranges(*st.work, s);
    cfg.bLdwsResetAxis = 0;
    ldws_publish(st);
}

// Waits for the gaps between tyres and lines to hold steady, then takes the lines as the reference
// lane. From a countdown of 3, three steady calls bring it to 0 and the fourth locks; an unsteady
// one starts over at 3. A line inside its tyre changes nothing.
void lanefind_lock(ldws_state &st, int reset) {
    ldws_shm_t &s = st.rec;
    // Holds for a reset too: while calibration runs, the lock stays as it is.
    if (st.calib_running) return;
    if (reset == 1) {
        s.lock_countdown = 3;
        s.locked = 0;
        return;
    }
    if (st.departing == 1 || s.locked == 1) return;
    const int gL = s.left_tire_x - s.left_line.x_bottom;
    const int gR = s.right_line.x_bottom - s.right_tire_x;
    if (gL < 0 || gR < 0) return;
    int dL, dR;
    // Gaps of 30 and 30, as lanefind_decide sets them, stand for no earlier measurement: the gaps
    // themselves must then be under 10, not their change.
    if (s.gap_left == 30 && s.gap_right == 30) {
        dL = gL, dR = gR;
    } else {
        dL = iabs(s.gap_left - gL), dR = iabs(s.gap_right - gR);
    }
    if (dL < 10 && dR < 10) {
        if (s.lock_countdown == 0) {
            const lane_line_t &L = s.left_line, &R = s.right_line;
            const int sym = (L.x_bottom - L.x_top) + ((R.x_bottom - L.x_bottom) >> 1) -
                            ((R.x_top - L.x_top) >> 1);
            if (iabs(sym) < 15) {
                // 15 % of the bottom row: at row 200, 30 pixels. With no offset, lines at 100 and
                // 400 put the tyres at 130 and 370.
                const int margin = s.bottom_y * 30 / 200;
                s.lock_left_bottom_x = L.x_bottom;
                s.lock_right_bottom_x = R.x_bottom;
                s.lock_left_top_x = L.x_top;
                s.lock_right_top_x = R.x_top;
                s.left_tire_x = clamp_x(s.left_offset_px + L.x_bottom + margin);
                s.right_tire_x = clamp_x(s.right_offset_px + R.x_bottom - margin);
                lanefind_row_ranges(*st.work, s);
                s.locked = 1;
            } else {
                s.lock_countdown = 3;
            }
        } else if (s.lock_countdown > 0) {
            s.lock_countdown--;
        }
    } else {
        s.lock_countdown = 3;
    }
    s.gap_sum = gL + gR;
    s.gap_left = gL;
    s.gap_right = gR;
}

// Compares the lines with the tyres, but first, when locked and not departing, sorts out
// implausible lanes by width and movement. Those early returns skip the update of the prev values,
// so later movement is measured from the last frame that got past them.
int lanefind_departure_test(ldws_state &st) {
    ldws_shm_t &s = st.rec;
    const lane_line_t &L = s.left_line, &R = s.right_line;
    if (st.departing == 0 && s.locked == 1) {
        const int W0 = s.lock_right_bottom_x - s.lock_left_bottom_x;
        const int W = R.x_bottom - L.x_bottom;
        // More than one and a half times the locked width, such as over 450 for 300: the line that
        // strayed further names the side, the right one on a tie. A counter of 3 makes
        // lanefind_decide act in this same frame.
        if (s.ldws_mode == 4 && W0 + (W0 >> 1) < W) {
            st.frame_counter = 3;
            return iabs(s.lock_right_bottom_x - R.x_bottom) < iabs(s.lock_left_bottom_x - L.x_bottom)
                       ? 1
                       : 2;
        }
        if (W < W0 - s.bottom_y * 30 / 200) return 0;
        if (s.ldws_mode == 4) {
            // Positive when the line moved left. Steps of 10 and 8 add up to 18 and are dropped;
            // so is a left line moving 20 beside a still right one.
            const int dl = s.prev_left_bottom_x - L.x_bottom;
            const int dr = s.prev_right_bottom_x - R.x_bottom;
            if (dl + dr > 15 || iabs(dl) - iabs(dr) > 15) return 0;
        }
    }
    s.prev_left_bottom_x = L.x_bottom;
    s.prev_right_bottom_x = R.x_bottom;
    switch (s.ldws_mode) {
    // 3 is not 0, so a lost lane does not count towards the clear frames that end a departure.
    case 0: return st.departing == 1 ? 3 : 0;
    case 1: return L.x_bottom >= s.left_tire_x ? 1 : 0;
    case 2: return R.x_bottom <= s.right_tire_x ? 2 : 0;
    case 4:
        if (L.x_bottom >= s.left_tire_x) return 1;
        if (R.x_bottom <= s.right_tire_x) return 2;
        return 0;
    }
    return 0;
}

// Debounces the verdict both ways: normally four crossing frames in a row start a departure, and
// four clear ones in mode 4 end it. frame_counter serves both directions, so it is zeroed at each
// change.
void lanefind_decide(ldws_state &st, config_t &cfg) {
    ldws_shm_t &s = st.rec;
    const int level = cfg.nLdwsEnable;
    if ((level < 0 || level > 3) && st.bad_enable_logged != level) {
        printf("LDWS: enable level %d is not 0..3, warnings stay off\n", level);
        st.bad_enable_logged = level;
    }
    // Speed and fix as the GPS thread left them in the configuration.
    const double speed = config_get_gps_speed();
    st.speed_ok = speed > lanefind_min_speed(level) ? 1 : 0;
    const int r = lanefind_departure_test(st);
    bool warned_now = false;

    if (st.departing == 1) {
        // Falls below 0 on the 91st frame of a departure. The recheck may then drop the lock and
        // restore the configured tyres, but departing stays 1.
        if (--st.recheck_countdown < 0) {
            st.recheck_countdown = 90;
            if (s.left_outside < s.left_accepted || s.right_outside < s.right_accepted) {
                std::memset(&s.left_history, 0, sizeof s.left_history);
                std::memset(&s.right_history, 0, sizeof s.right_history);
                s.left_tire_x = clamp_x(s.set_left_tire_x);
                s.right_tire_x = clamp_x(s.set_right_tire_x);
                s.gap_left = s.gap_right = 30;
                s.locked = 0;
                s.lock_countdown = 3;
                s.reserved104 = 0;
                st.warning_side = 3;
                lanefind_row_ranges(*st.work, s);
            }
        }
    } else {
        st.recheck_countdown = 90;
    }

    if (st.departing == 1) {
        bool clear = true;
        // The five stored positions on both sides must lie outside the tyres. Right entries zeroed
        // by the recheck read as x 0, which counts as crossed for a right tyre beyond 0, so they
        // hold the departure open until replaced.
        for (int k = 0; k < 5; k++)
            if (s.left_history.bottom[k].x > s.left_tire_x ||
                s.right_history.bottom[k].x < s.right_tire_x)
                clear = false;
        if (!clear) st.frame_counter = 0;
        if (s.left_accepted < s.left_outside || s.right_accepted < s.right_outside)
            st.frame_counter = 0;
        if (r == 0) {
            if (st.frame_counter <= 2) {
                st.frame_counter = s.ldws_mode == 4 ? st.frame_counter + 1 : 0;
            } else {
                st.frame_counter = 0;
                st.departing = 0;
                lanefind_lock(st, 1);
            }
        }
    } else if (r == 0) {
        st.frame_counter = 0;
    } else if (st.frame_counter <= 2) {
        st.frame_counter++;
    } else {
        st.frame_counter = 0;
        st.departing = 1;
        st.warning_side = r;
        // Without a fix or enough speed the departure is still entered, silently; speeding up
        // later within it raises nothing.
        if (config_get_gps_valid() == 1 && st.speed_ok == 1) {
            st.io.send(st.io.ctx, MSGQ_ALARM_SOUND, MSG_ALARM_SOUND_PLAY, 0);
            cfg.nLdwsWarning = st.warning_side;
            const unsigned now = st.io.tick_ms(st.io.ctx);
            // 0 means no warning pending: a warning at tick 0 is stored as 1.
            st.warning_start_ms = now ? now : 1;
            st.io.send(st.io.ctx, MSGQ_UI, MSG_UI_LDWS_WARNING, st.warning_side);
            warned_now = true;
        }
    }

    // Not in the frame that sent it: a warning at tick 0, stored as 1, would
    // read as a whole clock turn old.
    if (st.warning_start_ms != 0 && !warned_now &&
        get_tick_diff(st.warning_start_ms, st.io.tick_ms(st.io.ctx)) > 3000) {
        st.warning_start_ms = 0;
        cfg.nLdwsWarning = 0;
        st.io.send(st.io.ctx, MSGQ_UI, MSG_UI_LDWS_ENABLE, st.speed_ok);
    }
}

void lanefind_process_frame(ldws_state &st, config_t &cfg, const uint8_t *frame) {
    ldws_shm_t &s = st.rec;
    const int calib = cfg.nLdwsCalibMode;
    // The private stage makes the start happen once per calibration. This frame is spent on
    // setting up and is not analysed.
    if (calib == 1 && st.calib_stage_private == 0) {
        st.calib_stage_private = s.calib_stage = 176;
        st.calib_running = 1;
        st.calib_count = 0;
        s.left_tire_x = s.set_left_tire_x = st.calib_left_tire_x;
        s.right_tire_x = s.set_right_tire_x = st.calib_right_tire_x;
        s.calib_left_line = s.left_line;
        s.calib_right_line = s.right_line;
        printf(RED "Calibration Start...Mode(%d) count = %d\n" NORMAL, s.calib_stage, st.calib_count);
        fflush(stdout);
        VEXA_ResetAxis(st, cfg, 1);
        return;
    }
    if (calib != 1 && st.calib_running == 1) {
        printf(RED "Calibration End...Mode(%d) count = %d\n" NORMAL, s.calib_stage, st.calib_count);
        fflush(stdout);
        st.calib_stage_private = s.calib_stage = 0;
        st.calib_running = 0;
        st.calib_count = 0;
        ldws_publish(st);
    }
    const int n = lanefind_analyse_frame(*st.work, s, flags_of(st), frame, lock_cb, &st);
    if (n == 0) {
        // Mode 0 tells the departure test there is no lane; line_count keeps its old value and
        // nothing is published here.
        s.ldws_mode = 0;
    } else {
        s.line_count = n;
        ldws_publish(st);
    }
    if (calib == 1) {
        if (st.calib_stage_private == 176) {
            // Six mode 4 frames in a row fill the count, and the frame after them completes
            // whatever its mode. Another mode before that starts the count over.
            if (st.calib_count == 6) {
                st.calib_stage_private = s.calib_stage = 240;
                s.calib_left_line = s.left_line;
                s.calib_right_line = s.right_line;
                // The points the UI stores are those of the lines just found.
                s.lpoint = s.calib_left_line.x_bottom;
                s.rpoint = s.calib_right_line.x_bottom;
                printf(RED "Calibration Complete: lpoint = %3d rPoint = %3d\n" NORMAL, s.lpoint,
                       s.rpoint);
                fflush(stdout);
                ldws_publish(st);
            } else if (s.ldws_mode != 4) {
                st.calib_count = 0;
            } else {
                s.lpoint = s.calib_left_line.x_bottom;
                s.rpoint = s.calib_right_line.x_bottom;
                st.calib_count++;
            }
        } else if (st.calib_stage_private == 240) {
            lanefind_decide(st, cfg);
        }
    } else {
        lanefind_decide(st, cfg);
    }
    lanefind_clear_frame(*st.work, s);
}

void lanefind_step(ldws_state &st, config_t &cfg, bool &paused) {
    paused = false;
    // Ahead of the pause test, so a request is served even while switched off.
    if (cfg.bLdwsResetAxis) VEXA_ResetAxis(st, cfg, 0);
    const bool off = cfg.nLdwsEnable == 0 && cfg.nLdwsCalibMode == 0;
    if (off || modeChangeBusy.load() == 1 || (record_manager_status() & SYSTEM_MODE_PARKING)) {
        paused = true;
        st.fresh = true;
        st.io.sleep_ms(st.io.ctx, 1000);
        return;
    }
    if (st.io.ready(st.io.ctx) <= 0) {
        st.io.sleep_ms(st.io.ctx, 2);
        return;
    }
    // The first copy after the start or a pause may be older than the pause
    // (buffer 0 also held the motion copy meanwhile): hand it back unread.
    if (!st.fresh) lanefind_process_frame(st, cfg, st.io.frame(st.io.ctx));
    st.fresh = false;
    st.io.clear(st.io.ctx);
}

namespace {

lanefind_work g_work;
ldws_state g_state;
std::atomic<bool> g_run{false};
std::thread g_thread;

void lanefind_thread() {
    config_t &cfg = *config_get();
    g_state.shm = get_shm(LDWS_SHM_KEY, sizeof(ldws_shm_t));
    // Waits, looking once a second, for the display and a first reset request. That request is
    // left set, so after ldws_init has zeroed the geometry, the first lanefind_step fills it from
    // the settings.
    while (g_run && (hal_display_mux_fd() < 0 || !hal_display_snapshot_map() || !cfg.bLdwsResetAxis))
        kca_msleep(1000);
    ldws_init(g_state, &g_work, lanefind_default_io());
    bool paused;
    while (g_run) lanefind_step(g_state, cfg, paused);
}

}  // namespace

int lanefind_start() {
    if (g_thread.joinable()) return 0;
    // Set before the thread exists, since its loops end as soon as they read false.
    g_run = true;
    try {
        g_thread = std::thread(lanefind_thread);
    } catch (const std::system_error &) {
        g_run = false;
        printf("Error. Create Lanefind Check Thread~!!\n");
        return -1;
    }
    printf("=========================================\n");
    printf("|   Create LaneFind Check Thread.       |\n");
    printf("=========================================\n");
    fflush(stdout);
    return 0;
}

void lanefind_stop_for_tests() {
    g_run = false;
    if (g_thread.joinable()) g_thread.join();
}
