/*
 * Turns one camera picture into a left and a right lane line, with the working images in
 * lanefind_work and the results in ldws_shm_t. lanefind_row_ranges and lanefind_build_tables must
 * have run first, as the frame steps read their row limits and angle tables.
 * lanefind_analyse_frame then copies the picture, emphasises colour, blurs, marks edges, collects
 * straight segments and picks one per side. Lines and ldws_mode of earlier frames steer which
 * segments are accepted next. lanefind_clear_frame has to run between frames, because votes add up
 * and the mask keeps leftover marks.
 */
#include "lanefind/lanefind.analysis.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

int round_half(double v) { return static_cast<int>(v < 0 ? v - 0.5 : v + 0.5); }

int iabs(int v) { return v < 0 ? -v : v; }

}  // namespace

int line_intersect(const int p1[2], const int p2[2], const int p3[2], const int p4[2], int out[2]) {
    const double x1 = p1[0], y1 = p1[1], x2 = p2[0], y2 = p2[1];
    const double x3 = p3[0], y3 = p3[1], x4 = p4[0], y4 = p4[1];
    const double d = (x1 - x2) * (y3 - y4) - (y1 - y2) * (x3 - x4);
    // With integer points d is a whole number, so this rejects just the parallel case and keeps
    // the divisions below from dividing by zero.
    if (d == 0 || std::fabs(d) < static_cast<double>(0.01f)) return 0;
    // The cross products in integers first, as 64-bit so no setting overflows.
    const double a = static_cast<double>(int64_t(p1[0]) * p2[1] - int64_t(p2[0]) * p1[1]);
    const double b = static_cast<double>(int64_t(p3[0]) * p4[1] - int64_t(p3[1]) * p4[0]);
    out[0] = static_cast<int>((a * (x3 - x4) - b * (x1 - x2)) / d);
    out[1] = static_cast<int>((a * (y3 - y4) - b * (y1 - y2)) / d);
    return 1;
}

// A row's range lies between two lines from the bottom corners to an apex midway between the tyres
// at top_y. With tyres at 100 and 300, top_y 100 and bottom_y 200, row 150 gets 100 to 300. If
// top_y equals bottom_y there is no intersection and the old range stays.
void lanefind_row_ranges(lanefind_work &w, ldws_shm_t &s) {
    s.center_x = s.left_tire_x + ((s.right_tire_x - s.left_tire_x) >> 1);
    const int apex[2] = {s.center_x, s.top_y};
    const int bl[2] = {0, s.bottom_y}, br[2] = {kLaneW, s.bottom_y};
    for (int y = s.top_y; y <= s.bottom_y && y <= kLaneH; y++) {
        if (y < 0) continue;
        const int r0[2] = {0, y}, r1[2] = {kLaneW, y};
        int p[2];
        if (line_intersect(r0, r1, bl, apex, p)) w.x_start[y] = p[0];
        if (line_intersect(r0, r1, br, apex, p)) w.x_end[y] = p[0];
    }
}

// The tables are divided by rho, so x * cos + y * sin comes out directly in bins. With rho 2, 1281
// / 2 rounds to 641, the width of a votes row; a finer rho can push the index in hough_pass past
// it. hough_pass reads entries up to 175, so theta has to be about one degree.
void lanefind_build_tables(lanefind_work &w, double rho, double theta) {
    const double irho = 1.0 / rho;
    w.angles = round_half(3.14159 / theta);
    if (w.angles > kLaneAngles) w.angles = kLaneAngles;
    w.bins = round_half(1281.0 / rho);
    double a = 0;
    for (int i = 0; i < w.angles; i++, a += theta) {
        w.cos_d[i] = std::cos(a) * irho;
        w.sin_d[i] = std::sin(a) * irho;
        w.cos_q[i] = static_cast<int32_t>(w.cos_d[i] * 65536);
        w.sin_q[i] = static_cast<int32_t>(w.sin_d[i] * 65536);
    }
}

void lanefind_emphasis(lanefind_work &w, const ldws_shm_t &s) {
    uint8_t *yp = w.picture;
    const uint8_t *up = w.picture + kLaneW * kLaneH;
    const uint8_t *vp = up + (kLaneW / 2) * (kLaneH / 2);
    for (int y = s.top_y; y < s.bottom_y; y++) {
        for (int x = w.x_start[y]; x < w.x_end[y]; x++) {
            const int c = 200 * (y / 2) + x / 2;
            const int u = up[c] - 128, v = vp[c] - 128;
            uint8_t &px = yp[y * kLaneW + x];
            // 128 is neutral chroma. V counts only when U is not above neutral: Y 100, U 138, V
            // 150 gives 120.
            if (u > 0)
                px = static_cast<uint8_t>(px + 2 * u);
            else if (v > 0)
                px = static_cast<uint8_t>(px + 2 * v);
        }
    }
}

void lanefind_blur(lanefind_work &w, const ldws_shm_t &s) {
    // The picture has no padding of its own: a window reaching past row 239
    // reads the zero rows of a padded copy.
    uint8_t *src = w.luma;
    std::memcpy(src + lane_at(0, 0), w.picture, kLaneW * kLaneH);
    for (int y = s.top_y; y < s.bottom_y; y++) {
        const int x0 = w.x_start[y] - 4 > 0 ? w.x_start[y] - 4 : 0;
        const int x1 = w.x_end[y] + 4 < kLaneW ? w.x_end[y] + 4 : kLaneW;
        for (int x = x0; x < x1; x++) {
            const uint8_t *t = src + lane_at(x, y), *m = t + kLaneW, *b = m + kLaneW;
            // The weights add up to 16 but the divisor is 24, so a flat 240 becomes 160 and no
            // result exceeds 170; the thresholds in lanefind_edges apply to this darker scale.
            const int sum = t[0] + 2 * t[1] + t[2] + 2 * m[0] + 4 * m[1] + 2 * m[2] + b[0] +
                            2 * b[1] + b[2];
            w.smooth[lane_at(x + 1, y + 1)] = static_cast<uint8_t>(sum / 24);
        }
    }
}

void lanefind_edges(lanefind_work &w, const ldws_shm_t &s) {
    const int T = s.top_y, B = s.bottom_y, C = s.center_x;
    if (B > T) std::memset(w.edge + lane_at(0, T), 0, size_t(B - T) * kLaneW);
    for (int y = T; y < B; y++) {
        for (int x = w.x_start[y]; x < w.x_end[y]; x++) {
            const uint8_t *t = w.smooth + lane_at(x, y), *m = t + kLaneW, *b = m + kLaneW;
            // The weights of each sum cancel, the added m term included, so a flat area of 100
            // gives 400 - 500 + 100 = 0.
            const int gx = (t[2] + 2 * m[2] + b[2]) - (2 * t[0] + 2 * m[0] + b[0]) + m[1];
            const int gy = (b[0] + 2 * b[1] + b[2]) - (t[0] + 3 * t[1] + t[2]) + m[0];
            const int at = lane_at(x + 1, y + 1);
            w.grad_x[at] = gx;
            w.grad_y[at] = gy;
            w.grad_m[at] = iabs(gx) + iabs(gy);
        }
    }
    // Thinning compares a pixel with neighbours on both sides, so the gradients of the whole area
    // must be finished before it starts.
    for (int y = T; y < B; y++) {
        for (int x = w.x_start[y] + 4; x < w.x_end[y] - 4; x++) {
            const int at = lane_at(x, y);
            const int32_t *mg = w.grad_m + at;
            const int m = *mg;
            if (m <= 30) continue;
            const int gx = w.grad_x[at], gy = w.grad_y[at];
            enum { kH, kV, kD1, kD2 } cls = kV;
            if (gx != 0) {
                // The slope of the gradient in 1/1024: 424 is about tan 22.5 degrees and 2472
                // about tan 67.5. gx 100, gy 50 gives 512, so kD1; steeper slopes and gx 0 stay
                // kV.
                const int t = (gy * 1024) / gx;
                if (t >= -423 && t <= 423)
                    cls = kH;
                else if (t >= 424 && t <= 2472)
                    cls = kD1;
                else if (t >= -2472 && t <= -424)
                    cls = kD2;
            }
            bool keep = false;
            switch (cls) {
            case kH: keep = m > mg[-1] && m > mg[1]; break;
            case kV: keep = m > mg[-kLaneW] && m > mg[kLaneW]; break;
            // A diagonal counts only in the half where a lane line leans that way: kD1 edges rise
            // to the right, as the left line does, kD2 edges to the left. Unlike in the strict
            // tests above, equal neighbours are accepted.
            case kD1: keep = x <= C && m >= mg[kLaneW + 1] && m >= mg[-kLaneW - 1]; break;
            case kD2: keep = x >= C && m >= mg[kLaneW - 1] && m >= mg[-kLaneW + 1]; break;
            }
            if (keep && m > 50) w.edge[at] = 250;
        }
    }
    for (int y = T; y < B; y++) {
        for (int x = w.x_start[y]; x < w.x_end[y]; x++) {
            uint8_t *e = w.edge + lane_at(x + 1, y + 1);
            if (!*e) continue;
            // Erasing in place is independent of the order: a pixel goes only if it has no marked
            // neighbour, so its removal cannot leave another one alone.
            if (!e[-kLaneW - 1] && !e[-kLaneW] && !e[-kLaneW + 1] && !e[-1] && !e[1] &&
                !e[kLaneW - 1] && !e[kLaneW] && !e[kLaneW + 1])
                *e = 0;
        }
    }
}

// Extends the segment to top_y and bottom_y and stores those ends, not the found ones. y grows
// downwards, so a negative slope is a left line. (100, 200) to (140, 160) with top_y 100 and
// bottom_y 220 gives i = -1, xT = 200 and xB = 80. y0 and y1 must differ, or i is infinite;
// hough_pass ensures this with its minimum length in rows.
int lanefind_validate(lanefind_work &w, ldws_shm_t &s, const lanefind_flags &f, int x0, int y0,
                      int x1, int y1) {
    if (x1 == x0) return 0;
    const int T = s.top_y, B = s.bottom_y, LT = s.left_tire_x, RT = s.right_tire_x;
    const double m = double(y1 - y0) / double(x1 - x0);
    const double i = 1.0 / m;
    lane_segment_t seg{};
    if (m < 0) {
        const int xT = x0 - static_cast<int>(i * (y0 - T));
        if (xT < LT || xT > RT) return 0;
        const int xB = x1 - static_cast<int>(i * (y1 - B));
        if (xT < xB) return 0;
        const int xE = x1 - static_cast<int>(i * (y1 - kLaneH));
        // xE is the line's column at row 240. Up to 100 columns beyond the border pass, but none
        // during a departure; lines rejected for this are counted in left_outside.
        if (f.departing) {
            if (x1 > s.center_x) return 0;
            if (xE < 0) return s.left_outside++, 0;
        } else if (xE < -100) {
            return s.left_outside++, 0;
        }
        if (s.locked == 1) {
            const lane_line_t &L = s.left_line;
            // ldws_mode is still the last frame's result here: 4 both lines found, 1 left, 2
            // right, 0 none.
            switch (s.ldws_mode) {
            case 4:
                if (iabs(xT - L.x_top) > 15 || iabs(xB - L.x_bottom) > 30) return 0;
                break;
            case 1:
                if (iabs(xT - L.x_top) > 15) return 0;
                break;
            case 2:
                // No left line last time, so the right one stands in: both must be about equally
                // far from their locked places. Right from 300 to 320 and left from 100 to 75
                // differ by 5 and pass.
                if (iabs(iabs(s.right_line.x_bottom - s.lock_right_bottom_x) -
                         iabs(xB - s.lock_left_bottom_x)) > 30)
                    return 0;
                break;
            case 0:
                // Being near either the locked place or the tyre is enough.
                if (iabs(xB - s.lock_left_bottom_x) > 30 && iabs(xB - LT) > 30) return 0;
                break;
            }
        }
        if (f.calibrating && xE < 0) return 0;
        seg = {1, xT, T, xB, B};
        s.left_accepted++;
    } else {
        const int xT = x1 - static_cast<int>(i * (y1 - T));
        if (xT > RT || xT < LT) return 0;
        const int xB = x0 - static_cast<int>(i * (y0 - B));
        if (xB < xT) return 0;
        const int xE = x1 - static_cast<int>(i * (y1 - kLaneH));
        if (f.departing) {
            if (x1 < s.center_x) return 0;
            if (xE > kLaneW) return s.right_outside++, 0;
        } else if (xE > 500) {
            return s.right_outside++, 0;
        }
        if (s.locked == 1) {
            const lane_line_t &R = s.right_line;
            switch (s.ldws_mode) {
            case 4:
                if (iabs(xT - R.x_top) > 30 || iabs(R.x_bottom - xB) > 30) return 0;
                break;
            case 2:
                if (iabs(xT - R.x_top) > 15) return 0;
                break;
            case 1:
                if (iabs(iabs(s.left_line.x_bottom - s.lock_left_bottom_x) -
                         iabs(xB - s.lock_right_bottom_x)) > 30)
                    return 0;
                break;
            case 0:
                if (iabs(xB - s.lock_right_bottom_x) > 30 && iabs(xB - RT) > 30) return 0;
                break;
            }
        }
        if (f.calibrating && xE > kLaneW) return 0;
        seg = {2, xT, T, xB, B};
        s.right_accepted++;
    }
    if (w.segment_count >= kLaneMaxSegments) return 0;
    w.segments[w.segment_count++] = seg;
    return 1;
}

namespace {

// One Hough pass over the first n collected points with the angles
// first_angle, first_angle + 5, ...; segments are appended until the list
// holds `limit`.
void hough_pass(lanefind_work &w, ldws_shm_t &s, const lanefind_flags &f, int n, int first_angle,
                int limit) {
    // Points were collected from the bottom up and are visited from the end, so rows near top_y
    // come first. Of 5000 points the first 4000 cast no votes, though a walk can still run over
    // them.
    const int visit = n < kLaneHoughPoints ? n : kLaneHoughPoints;
    for (int k = 0; k < visit; k++) {
        if (w.segment_count >= limit) return;
        const lane_point_i p = w.points[n - 1 - k];
        if (!w.mask[lane_at(p.x, p.y)]) continue;
        // Starting at 9 makes 10 votes the least that wins; on a tie the earlier angle stays.
        int best = kLaneThreshold - 1, best_angle = -1;
        for (int a = 0; a < kLaneFanAngles; a++) {
            const int ang = first_angle + 5 * a;
            // The line's distance from the origin, shifted by 320 because it can be negative. For
            // rho 2, point (100, 200) at 45 degrees gives 106 + 320 = bin 426.
            const int r = ((p.x * w.cos_q[ang] + p.y * w.sin_q[ang]) >> 16) + kLaneBinZero;
            const int votes = ++w.votes[a][r];
            if (votes > best) best = votes, best_angle = ang;
        }
        if (best_angle < 0) continue;

        // The normal is (cos, sin), so the line runs along (-sin, cos). The longer axis moves one
        // pixel a step, the other a 16.16 fraction: at 30 degrees dy is 1 and dx about -37837.
        const double da = -w.sin_d[best_angle], db = w.cos_d[best_angle];
        bool step_x = std::fabs(da) > std::fabs(db);
        int dx, dy;
        if (step_x) {
            dx = da > 0 ? 1 : -1;
            dy = round_half(db * 65536 / std::fabs(da));
        } else {
            dy = db > 0 ? 1 : -1;
            dx = round_half(da * 65536 / std::fabs(db));
        }
        int ends[2][2];
        w.walk_len = 0;
        for (int dir = 0; dir < 2; dir++) {
            const int sx = dir ? -dx : dx, sy = dir ? -dy : dy;
            // One coordinate in 16.16 fixed point, the other whole.
            int64_t fx = step_x ? p.x : int64_t(p.x) * 65536 + 32768;
            int64_t fy = step_x ? int64_t(p.y) * 65536 + 32768 : p.y;
            int gap = 0;
            ends[dir][0] = p.x, ends[dir][1] = p.y;
            for (;;) {
                const int px = static_cast<int>(step_x ? fx : fx >> 16);
                const int py = static_cast<int>(step_x ? fy >> 16 : fy);
                if (px < 0 || px >= kLaneW || py < 0 || py >= kLaneH) break;
                const int at = lane_at(px, py);
                if (w.walk_len < int(sizeof w.walk / sizeof w.walk[0])) w.walk[w.walk_len++] = at;
                if (w.mask[at]) {
                    ends[dir][0] = px, ends[dir][1] = py;
                    gap = 0;
                } else if (++gap > kLaneGap) {
                    // One empty pixel is bridged; the second in a row ends the walk.
                    break;
                }
                fx += sx, fy += sy;
            }
        }
        // Length is measured in rows, so flat runs fail however wide they are. Their pixels stay
        // in the mask for later points.
        if (iabs(ends[1][1] - ends[0][1]) < kLaneMinLength) continue;
        if (lanefind_validate(w, s, f, ends[0][0], ends[0][1], ends[1][0], ends[1][1]) &&
            w.segment_count >= limit)
            return;
        // Done for rejected segments too, so that later points do not trace the same pixels again.
        for (int i = 0; i < w.walk_len; i++) w.mask[w.walk[i]] = 0;
        w.walk_len = 0;
    }
}

}  // namespace

// The first pass, with angles 0 to 85, looks for lines rising to the right (the left lane), the
// second, with 90 to 175, for the right lane. The second scan sets mask marks that the first pass
// cleared, so a pixel may serve both. Stopping the first pass at 25 segments leaves room in the
// list for the right side.
int lanefind_find_segments(lanefind_work &w, ldws_shm_t &s, const lanefind_flags &f) {
    s.left_accepted = s.left_outside = s.right_accepted = s.right_outside = 0;
    w.segment_count = 0;
    if (s.top_y >= s.bottom_y) {
        s.left_points = s.right_points = 0;
        return 0;
    }
    int n = 0;
    for (int y = s.bottom_y; y >= s.top_y + 1; y--)
        for (int x = w.x_start[y]; x < s.right_tire_x; x++) {
            const int at = lane_at(x, y);
            if (w.edge[at] && n < kLaneMaxPoints) {
                w.points[n++] = {x, y};
                w.mask[at] = 1;
            }
        }
    s.left_points = n;
    hough_pass(w, s, f, n, 0, kLanePassSegments);
    n = 0;
    for (int y = s.bottom_y; y >= s.top_y + 1; y--)
        for (int x = w.x_end[y]; x > s.left_tire_x; x--) {
            const int at = lane_at(x, y);
            if (w.edge[at] && n < kLaneMaxPoints) {
                w.points[n++] = {x, y};
                w.mask[at] = 1;
            }
        }
    s.right_points = n;
    hough_pass(w, s, f, n, 90, kLaneMaxSegments);
    return w.segment_count;
}

void lanefind_history_push(lane_history_t &h, const lane_line_t &line) {
    const int k = h.next >= 0 && h.next < 5 ? h.next : 0;
    h.top[k] = {line.x_top, line.y_top};
    h.bottom[k] = {line.x_bottom, line.y_bottom};
    h.next = (k + 1) % 5;
}

// A mean of the stored x without the extremes: 100, 110, 120, 130, 140 gives (110 + 120 + 130) / 3
// = 120. x 0 marks an empty slot and is skipped.
int lanefind_history_filter(lane_history_t &h, bool top) {
    lane_point_t *pts = top ? h.top : h.bottom;
    int lo = 400, hi = 0, lo_slot = -1, hi_slot = -1;
    for (int k = 0; k < 5; k++) {
        const int x = pts[k].x;
        if (x == 0) continue;
        if (x < lo)
            lo = x, lo_slot = k;
        else if (x > hi)
            hi = x, hi_slot = k;
    }
    int sum = 0, count = 0;
    for (int k = 0; k < 5; k++)
        if (pts[k].x != 0 && k != lo_slot && k != hi_slot) sum += pts[k].x, count++;
    // A lone value is itself the minimum and left out; the 0 makes filter_side keep the unsmoothed
    // end.
    if (count == 0) return 0;
    const int mean = sum / count;
    if (count <= 3) return mean;
    int drop = -1;
    if (lo_slot >= 0 && hi_slot >= 0) {
        const int dl = iabs(pts[lo_slot].x - mean), dh = iabs(pts[hi_slot].x - mean);
        if (dl > dh)
            drop = lo_slot;
        else if (dh > dl)
            drop = hi_slot;
    } else {
        drop = lo_slot >= 0 ? lo_slot : hi_slot;
    }
    if (drop >= 0 && iabs(pts[drop].x - mean) >= 30) h.top[drop].x = h.bottom[drop].x = 0;
    return mean;
}

namespace {

struct candidate {
    int index, x_top, x_bottom;
};

// The weighted pick of one side; the segment index, or -1. `count` gets the
// number of candidates.
int pick_side(const lanefind_work &w, const ldws_shm_t &s, const lanefind_flags &f, int n,
              bool left, int32_t &count) {
    candidate c[kLaneMaxSegments];
    int nc = 0;
    const int lim = n < kLaneMaxSegments ? n : kLaneMaxSegments;
    const lane_line_t &line = left ? s.left_line : s.right_line;
    const bool mode_covers = left ? (s.ldws_mode == 1 || s.ldws_mode == 4)
                                  : (s.ldws_mode == 2 || s.ldws_mode == 4);
    for (int k = 0; k < lim; k++) {
        const lane_segment_t &g = w.segments[k];
        const int xb = g.x_bottom;
        const int dl = iabs(xb - s.left_tire_x), dr = iabs(xb - s.right_tire_x);
        if (left ? !(g.type == 1 && xb >= 1 && xb < s.center_x && dl <= dr)
                 : !(g.type == 2 && xb > s.center_x && xb <= 399 && dl >= dr))
            continue;
        // If the last frame had a line on this side, a candidate must be within 30 columns of it;
        // a departure in progress lifts this.
        if (!f.departing && mode_covers && iabs(xb - line.x_bottom) > 30) continue;
        // Insertion by x_bottom; equal values keep the segments' order.
        int at = nc++;
        while (at > 0 && c[at - 1].x_bottom > xb) c[at] = c[at - 1], at--;
        c[at] = {k, g.x_top, xb};
    }
    count = nc;
    if (nc == 0) return -1;
    const int ref = s.locked == 1 ? line.x_bottom : (left ? s.left_tire_x : s.right_tire_x);
    // The pick is the mean position in the sorted list, weighted by x_bottom, with ref added to
    // both sums. ref 100 and candidates 90, 100, 110 give 420 / 400 = 1, the middle one. The j of
    // the last round counts.
    int64_t num = ref, den = ref;
    int64_t j = 0;
    for (int i = 0; i < nc; i++) {
        num += int64_t(i) * c[i].x_bottom;
        den += c[i].x_bottom;
        if (den != 0) j = num / den;
    }
    if (j < 0 || j >= nc) return -1;
    return c[j].index;
}

lane_line_t line_of(const lane_segment_t &g) { return {g.x_top, g.y_top, g.x_bottom, g.y_bottom}; }

void filter_side(lane_history_t &h, lane_line_t &line) {
    if (int v = lanefind_history_filter(h, true)) line.x_top = v;
    if (int v = lanefind_history_filter(h, false)) line.x_bottom = v;
}

}  // namespace

// A side needs at least two candidates to count as found; one that fails keeps its old line. Both
// picks come before ldws_mode changes, since pick_side reads the last frame's mode.
void lanefind_select_lanes(lanefind_work &w, ldws_shm_t &s, const lanefind_flags &f, int n,
                           void (*lock)(void *ctx), void *ctx) {
    s.left_candidates = s.right_candidates = 0;
    const int li = pick_side(w, s, f, n, true, s.left_candidates);
    const int ri = pick_side(w, s, f, n, false, s.right_candidates);
    const bool use_l = li >= 0 && li < n && s.left_candidates >= 2;
    const bool use_r = ri >= 0 && ri < n && s.right_candidates >= 2;
    if (use_l && use_r) {
        s.ldws_mode = 4;
        s.left_line = line_of(w.segments[li]);
        s.right_line = line_of(w.segments[ri]);
        // The callback runs while the record holds this frame's raw lines, not yet smoothed.
        if (lock) lock(ctx);
        lanefind_history_push(s.left_history, s.left_line);
        lanefind_history_push(s.right_history, s.right_line);
        filter_side(s.left_history, s.left_line);
        filter_side(s.right_history, s.right_line);
    } else if (use_l) {
        s.ldws_mode = 1;
        s.left_line = line_of(w.segments[li]);
        lanefind_history_push(s.left_history, s.left_line);
        filter_side(s.left_history, s.left_line);
    } else if (use_r) {
        s.ldws_mode = 2;
        s.right_line = line_of(w.segments[ri]);
        lanefind_history_push(s.right_history, s.right_line);
        filter_side(s.right_history, s.right_line);
    } else {
        s.ldws_mode = 0;
    }
}

// Works on a copy, because the emphasis changes pixels in place. With no segment, ldws_mode drops
// to 0 while the lines and their history stay.
int lanefind_analyse_frame(lanefind_work &w, ldws_shm_t &s, const lanefind_flags &f,
                           const uint8_t *frame, void (*lock)(void *ctx), void *ctx) {
    std::memcpy(w.picture, frame, kLaneFrameBytes);
    lanefind_emphasis(w, s);
    lanefind_blur(w, s);
    lanefind_edges(w, s);
    const int n = lanefind_find_segments(w, s, f);
    if (n > 0)
        lanefind_select_lanes(w, s, f, n, lock, ctx);
    else
        s.ldws_mode = 0;
    return n;
}

// The images are zeroed only from the current top_y to bottom_y, so call this before those change.
// Row ranges and angle tables stay for the next frame.
void lanefind_clear_frame(lanefind_work &w, const ldws_shm_t &s) {
    if (s.bottom_y > s.top_y) {
        const size_t at = lane_at(0, s.top_y), rows = size_t(s.bottom_y - s.top_y) * kLaneW;
        std::memset(w.grad_x + at, 0, rows * sizeof(int32_t));
        std::memset(w.grad_y + at, 0, rows * sizeof(int32_t));
        std::memset(w.grad_m + at, 0, rows * sizeof(int32_t));
        std::memset(w.mask + at, 0, rows);
    }
    std::memset(w.votes, 0, sizeof w.votes);
    std::memset(w.points, 0, sizeof w.points);
    std::memset(w.segments, 0, sizeof w.segments);
    w.segment_count = 0;
    w.walk_len = 0;
}
