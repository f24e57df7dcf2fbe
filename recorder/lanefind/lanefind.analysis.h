// The lane finder's image analysis: from the 400 x 240 YUV 4:2:0 copy of the
// front picture, an edge map inside a triangle in front of the car, straight
// segments from a probabilistic Hough transform over two angle fans, and
// one left and one right lane line smoothed over the last five frames.
// Plain functions on one working record; nothing is allocated per frame.
#pragma once

#include <cstdint>

#include "shared/ldws_shm.h"

inline constexpr int kLaneW = 400, kLaneH = 240;
inline constexpr int kLaneFrameBytes = kLaneW * kLaneH * 3 / 2;  // 144,000
// Zero rows around every working image: the 3 x 3 operators read two rows
// below the row before the bottom line (240 at most) and one above the top
// line, and a window at the right border wraps into the next row.
inline constexpr int kLanePadTop = 2, kLanePadBottom = 4;
inline constexpr int kLaneRows = kLanePadTop + kLaneH + kLanePadBottom;
inline constexpr int kLaneAngles = 180, kLaneBins = 641, kLaneBinZero = 320;
inline constexpr int kLaneFanAngles = 18;
inline constexpr int kLaneMaxSegments = 50, kLanePassSegments = 25;
inline constexpr int kLaneMaxPoints = 96000, kLaneHoughPoints = 1000;
inline constexpr int kLaneThreshold = 10, kLaneMinLength = 5, kLaneGap = 1;

struct lane_segment_t {
    int32_t type;  // 1 left, 2 right
    int32_t x_top, y_top, x_bottom, y_bottom;
};
static_assert(sizeof(lane_segment_t) == 20);

// What the lane-finder thread tells the analysis besides the record.
struct lanefind_flags {
    int departing;    // a departure is in progress
    int calibrating;  // a calibration is running
};

struct lane_point_i {
    int32_t x, y;
};

struct lanefind_work {
    uint8_t picture[kLaneFrameBytes];
    // Padded images, kLaneRows x 400; row y of the picture is row
    // y + kLanePadTop of the array.
    uint8_t luma[kLaneRows * kLaneW];  // the Y plane after the emphasis, padded
    uint8_t smooth[kLaneRows * kLaneW];
    uint8_t edge[kLaneRows * kLaneW];
    uint8_t mask[kLaneRows * kLaneW];
    int32_t grad_x[kLaneRows * kLaneW];
    int32_t grad_y[kLaneRows * kLaneW];
    int32_t grad_m[kLaneRows * kLaneW];
    lane_point_i points[kLaneMaxPoints];
    int32_t votes[kLaneFanAngles][kLaneBins];
    int32_t walk[2 * (kLaneW + 1)];  // linear mask indexes
    int walk_len;
    lane_segment_t segments[kLaneMaxSegments];
    int segment_count;
    int32_t x_start[kLaneH + 1], x_end[kLaneH + 1];
    double cos_d[kLaneAngles], sin_d[kLaneAngles];
    int32_t cos_q[kLaneAngles], sin_q[kLaneAngles];
    int angles, bins;
};

// Pixel (x, y) of a padded image (y may be -kLanePadTop .. kLaneH + 3).
inline int lane_at(int x, int y) { return (y + kLanePadTop) * kLaneW + x; }

// Intersection of the line through p1, p2 with the line through p3, p4,
// truncated; 1, or 0 when they are (nearly) parallel.
int line_intersect(const int p1[2], const int p2[2], const int p3[2], const int p4[2], int out[2]);

// center_x and the row ranges from top_y, bottom_y and the tyres (which the
// caller keeps in 0..240 and 0..399).
void lanefind_row_ranges(lanefind_work &w, ldws_shm_t &s);
void lanefind_build_tables(lanefind_work &w, double rho, double theta);

// The steps of one frame, each callable alone for the tests.
void lanefind_emphasis(lanefind_work &w, const ldws_shm_t &s);
void lanefind_blur(lanefind_work &w, const ldws_shm_t &s);
void lanefind_edges(lanefind_work &w, const ldws_shm_t &s);
int lanefind_find_segments(lanefind_work &w, ldws_shm_t &s, const lanefind_flags &f);
// 1 when the segment from p0 (forward end) to p1 was accepted (and stored).
int lanefind_validate(lanefind_work &w, ldws_shm_t &s, const lanefind_flags &f, int x0, int y0,
                      int x1, int y1);
// Calls lock(reset 0) after a frame with both lanes, before the history.
void lanefind_select_lanes(lanefind_work &w, ldws_shm_t &s, const lanefind_flags &f, int n,
                           void (*lock)(void *ctx), void *ctx);
void lanefind_history_push(lane_history_t &h, const lane_line_t &line);
// The filtered x of one end (top when `top`), 0 when nothing is left.
int lanefind_history_filter(lane_history_t &h, bool top);

// Copy (the 144,000 bytes of `frame`) and steps 2 to 6; the number of
// segments found (0..50).
int lanefind_analyse_frame(lanefind_work &w, ldws_shm_t &s, const lanefind_flags &f,
                           const uint8_t *frame, void (*lock)(void *ctx), void *ctx);
void lanefind_clear_frame(lanefind_work &w, const ldws_shm_t &s);
