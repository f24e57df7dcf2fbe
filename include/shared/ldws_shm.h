/*
 * The lane finder's state record, published by the recorder in System V
 * shared memory (key LDWS_SHM_KEY) for the camera user interface, which
 * creates the segment and draws the lines and calibration points from it.
 * Every field is a little-endian int32; coordinates are pixels of the
 * 400 x 240 analysis picture. The user interface reads the fields at the
 * offsets asserted below.
 */
#ifndef SHARED_LDWS_SHM_H
#define SHARED_LDWS_SHM_H

#include <stddef.h>
#include <stdint.h>

#include "shm_records.h" /* LDWS_SHM_KEY, LDWS_SHM_SIZE */

#ifdef __cplusplus
extern "C" {
#endif

/* A lane line, stored as the points where it crosses the top and bottom row. */
typedef struct lane_line {
    int32_t x_top;
    int32_t y_top;
    int32_t x_bottom;
    int32_t y_bottom;
} lane_line_t;

/* The last five lines of one side; a slot whose x is 0 is empty. */
typedef struct lane_point {
    int32_t x;
    int32_t y;
} lane_point_t;

typedef struct lane_history {
    int32_t next; /* slot written next, 0..4 */
    lane_point_t top[5];
    lane_point_t bottom[5];
} lane_history_t;

typedef struct ldws_shm {
    int32_t line_count;
    int32_t ldws_mode; /* 0 none, 1 left only, 2 right only, 4 both */
    int32_t calib_stage; /* 0, 176 running, 240 complete */
    lane_line_t calib_left_line;
    lane_line_t calib_right_line;
    lane_line_t left_line;
    lane_line_t right_line;
    int32_t prev_left_bottom_x;
    int32_t prev_right_bottom_x;
    int32_t top_y;
    int32_t bottom_y;
    int32_t reserved92; /* never written */
    int32_t locked;
    int32_t lock_countdown;
    int32_t reserved104; /* written 0 by a relock, never read */
    int32_t left_tire_x;
    int32_t right_tire_x;
    int32_t left_offset_px;
    int32_t right_offset_px;
    int32_t set_left_tire_x;
    int32_t set_right_tire_x;
    int32_t lock_left_bottom_x;
    int32_t lock_right_bottom_x;
    int32_t lock_left_top_x;
    int32_t lock_right_top_x;
    int32_t lpoint;
    int32_t rpoint;
    int32_t gap_sum;
    int32_t gap_left;
    int32_t gap_right;
    int32_t left_candidates;
    int32_t right_candidates;
    int32_t left_points;
    int32_t right_points;
    int32_t center_x;
    int32_t left_accepted;
    int32_t left_outside;
    int32_t right_accepted;
    int32_t right_outside;
    lane_history_t left_history;
    lane_history_t right_history;
} ldws_shm_t;

#ifdef __cplusplus
}
#define LDWS_STATIC_ASSERT static_assert
#else
#define LDWS_STATIC_ASSERT _Static_assert
#endif

LDWS_STATIC_ASSERT(sizeof(lane_line_t) == 16, "lane_line_t is 16 bytes");
LDWS_STATIC_ASSERT(sizeof(lane_history_t) == 84, "lane_history_t is 84 bytes");
LDWS_STATIC_ASSERT(sizeof(ldws_shm_t) == 372 && LDWS_SHM_SIZE == 372, "ldws_shm_t is 372 bytes");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, ldws_mode) == 4, "ldws_mode");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, calib_stage) == 8, "calib_stage");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, calib_left_line) + offsetof(lane_line_t, x_bottom) == 20,
                   "calibration left x_bottom");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, calib_right_line) + offsetof(lane_line_t, x_bottom) == 36,
                   "calibration right x_bottom");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, left_line) == 44, "left_line");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, right_line) == 60, "right_line");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, top_y) == 84, "top_y");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, bottom_y) == 88, "bottom_y");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, reserved92) == 92, "reserved 92");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, locked) == 96, "locked");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, reserved104) == 104, "reserved 104");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, left_tire_x) == 108, "left_tire_x");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, right_tire_x) == 112, "right_tire_x");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, lpoint) == 148, "lpoint");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, rpoint) == 152, "rpoint");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, center_x) == 184, "center_x");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, right_outside) == 200, "right_outside");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, left_history) == 204, "left_history");
LDWS_STATIC_ASSERT(offsetof(ldws_shm_t, right_history) == 288, "right_history");

#undef LDWS_STATIC_ASSERT

#endif
