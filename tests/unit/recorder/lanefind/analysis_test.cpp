// The lane finder's image analysis on small synthetic pictures and drawn
// roads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "lanefind/lanefind.analysis.h"
#include "road_fixture.h"

namespace {

struct analysis : ::testing::Test {
    std::unique_ptr<lanefind_work> w = std::make_unique<lanefind_work>();
    ldws_shm_t s{};
    lanefind_flags f{};
    int locks = 0;

    void SetUp() override {
        std::memset(w.get(), 0, sizeof *w);
        lanefind_build_tables(*w, 2.0, 3.14159 / 180);
        geometry(96, 216, 120, 290);
    }
    void geometry(int top, int bottom, int lt, int rt) {
        s.top_y = top, s.bottom_y = bottom, s.left_tire_x = lt, s.right_tire_x = rt;
        lanefind_row_ranges(*w, s);
        lanefind_clear_frame(*w, s);
    }
    static void count_lock(void *ctx) { ++*static_cast<int *>(ctx); }
    int frame(const std::vector<uint8_t> &pic) {
        const int n = lanefind_analyse_frame(*w, s, f, pic.data(), count_lock, &locks);
        return n;
    }
};

TEST(line_intersect, crossing_and_parallel_lines) {
    int out[2] = {-1, -1};
    const int a[2] = {0, 0}, b[2] = {10, 10}, c[2] = {0, 10}, d[2] = {10, 0};
    ASSERT_EQ(line_intersect(a, b, c, d, out), 1);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 5);
    const int e[2] = {0, 1}, g[2] = {10, 11};
    EXPECT_EQ(line_intersect(a, b, e, g, out), 0);
    // Truncated toward zero: x = 10/3.
    const int h[2] = {0, 0}, i[2] = {3, 0}, j[2] = {10, 0}, k[2] = {0, 3};
    const int p[2] = {0, 1}, q[2] = {30, 1};
    (void)h, (void)i;
    ASSERT_EQ(line_intersect(j, k, p, q, out), 1);
    EXPECT_EQ(out[0], 6);  // 10 - 10/3 = 6.67
    EXPECT_EQ(out[1], 1);
}

TEST_F(analysis, direction_tables_and_region) {
    EXPECT_EQ(w->angles, 180);
    EXPECT_EQ(w->bins, 641);
    EXPECT_EQ(w->cos_q[0], 32768);
    EXPECT_EQ(w->sin_q[0], 0);
    EXPECT_EQ(w->cos_q[45], 23170);
    EXPECT_EQ(w->sin_q[45], 23170);
    EXPECT_EQ(w->cos_q[90], 0);
    EXPECT_EQ(w->sin_q[90], 32767);
    EXPECT_EQ(s.center_x, 205);
    EXPECT_EQ(w->x_start[216], 0);
    EXPECT_EQ(w->x_end[216], 400);
    EXPECT_EQ(w->x_start[96], 205);
    EXPECT_EQ(w->x_start[156], 102);  // half way down: half the apex x
    EXPECT_EQ(w->x_end[156], 302);
}

TEST_F(analysis, emphasis_wraps_and_blur_divides_by_24_across_the_row_end) {
    geometry(0, 240, 0, 399);
    std::vector<uint8_t> pic(kLaneFrameBytes, 0);
    uint8_t *Y = pic.data(), *U = Y + kLaneW * kLaneH, *V = U + kLaneW * kLaneH / 4;
    std::memset(U, 128, kLaneW * kLaneH / 2);
    const int y = 200, x = 100;
    Y[y * kLaneW + x] = 200;
    U[(y / 2) * 200 + x / 2] = 168;  // u 40: 200 + 80 wraps to 24
    Y[(y + 2) * kLaneW + 100] = 90;
    V[((y + 2) / 2) * 200 + 50] = 138;  // u 0, v 10: 90 + 20
    std::memcpy(w->picture, pic.data(), kLaneFrameBytes);
    lanefind_emphasis(*w, s);
    EXPECT_EQ(w->picture[y * kLaneW + x], 24);
    EXPECT_EQ(w->picture[(y + 2) * kLaneW + 100], 110);

    // One pixel of 240 at the start of row 239: the window whose left
    // column is 398 on row 236 reaches it through the row end (its bottom
    // right corner is column 400 of row 238, that is column 0 of row 239).
    std::memset(w->picture, 0, kLaneW * kLaneH);
    w->picture[239 * kLaneW + 0] = 240;
    lanefind_blur(*w, s);
    EXPECT_EQ(w->smooth[lane_at(399, 237)], 240 * 1 / 24);
    EXPECT_EQ(w->smooth[lane_at(1, 239)], 240 * 2 / 24);  // window (0, 238): middle left
    EXPECT_EQ(w->smooth[lane_at(1, 238)], 240 * 1 / 24);
}

TEST_F(analysis, thinning_keeps_rising_edges_left_and_falling_edges_right) {
    // Diagonal steps: "/" rises to the right, "\" falls to the right.
    struct tc {
        bool left_half, rising, kept;
    } cases[] = {{true, true, true}, {true, false, false}, {false, false, true}, {false, true, false}};
    for (const tc &c : cases) {
        geometry(40, 230, 0, 399);
        std::vector<uint8_t> pic(kLaneFrameBytes, 128);
        uint8_t *Y = pic.data();
        const int cx = c.left_half ? 120 : 290;
        for (int y = 0; y < kLaneH; y++)
            for (int x = 0; x < kLaneW; x++) {
                const int d = c.rising ? (x - cx) + (y - 180) : (x - cx) - (y - 180);
                Y[y * kLaneW + x] = d > 0 ? 200 : 40;
            }
        frame(pic);
        int edges = 0;
        for (int y = 150; y < 210; y++)
            for (int x = cx - 40; x < cx + 40; x++) edges += w->edge[lane_at(x, y)] == 250;
        EXPECT_EQ(edges > 20, c.kept) << "left " << c.left_half << " rising " << c.rising << " " << edges;
    }
}

TEST_F(analysis, no_rows_when_the_top_line_is_not_above_the_bottom) {
    const auto pic = draw_road(road{});
    for (auto [top, bottom] : {std::pair{216, 216}, {220, 96}}) {
        s.top_y = top, s.bottom_y = bottom;
        s.left_points = s.right_points = 77;
        EXPECT_EQ(frame(pic), 0);
        EXPECT_EQ(s.left_points, 0);
        EXPECT_EQ(s.right_points, 0);
        EXPECT_EQ(s.ldws_mode, 0);
        lanefind_clear_frame(*w, s);
    }
}

TEST_F(analysis, validation_rejects_vertical_and_counts_outside) {
    geometry(96, 216, 120, 290);
    // A vertical segment is never accepted.
    EXPECT_EQ(lanefind_validate(*w, s, f, 150, 200, 150, 120), 0);
    // A left line (x falls as y grows) from (180, 120) to (150, 150): top at
    // 204, bottom at 84, leaves the picture at 60.
    EXPECT_EQ(lanefind_validate(*w, s, f, 180, 120, 150, 150), 1);
    EXPECT_EQ(w->segments[0].type, 1);
    EXPECT_EQ(w->segments[0].x_top, 204);
    EXPECT_EQ(w->segments[0].x_bottom, 84);
    EXPECT_EQ(s.left_accepted, 1);
    // Nearly flat: leaves the bottom row far left of the picture.
    EXPECT_EQ(lanefind_validate(*w, s, f, 200, 100, 100, 110), 0);
    EXPECT_EQ(s.left_outside, 1);
    // While departing the limit is the picture's edge itself.
    f.departing = 1;
    EXPECT_EQ(lanefind_validate(*w, s, f, 200, 100, 120, 130), 0);  // xE -42
    EXPECT_EQ(s.left_outside, 2);
    // A right line (x grows with y) mirrored.
    f.departing = 0;
    EXPECT_EQ(lanefind_validate(*w, s, f, 250, 150, 220, 120), 1);
    EXPECT_EQ(w->segments[1].type, 2);
    EXPECT_EQ(w->segments[1].x_top, 196);
    EXPECT_EQ(w->segments[1].x_bottom, 316);
    EXPECT_EQ(s.right_accepted, 1);
}

TEST_F(analysis, hough_visits_only_the_last_1000_points) {
    geometry(0, 240, 0, 399);
    // Isolated points 4 apart: no walk grows a segment, every visit votes 18
    // times.
    int n = 0;
    for (int y = 236; y > 0 && n < 1500; y -= 4)
        for (int x = 4; x < 396 && n < 1500; x += 4) w->edge[lane_at(x, y)] = 250, n++;
    ASSERT_EQ(n, 1500);
    EXPECT_EQ(lanefind_find_segments(*w, s, f), 0);
    EXPECT_GT(s.left_points, 1000);
    EXPECT_GT(s.right_points, 1000);
    long votes = 0;
    for (auto &row : w->votes)
        for (int v : row) votes += v;
    EXPECT_EQ(votes, 18L * (1000 + 1000));
}

TEST_F(analysis, left_pass_stops_at_25_and_the_right_fills_to_50) {
    geometry(0, 240, 0, 399);
    // Thirty-six short "/" pieces apart from each other in the left half
    // and their mirror images in the right half, all on lines that reach the
    // bottom row inside the limits.
    for (int k = 0; k < 36; k++) {
        const int x0 = 40 + (k / 6) * 25, y0 = 100 + (k % 6) * 22;
        for (int t = 0; t < 14; t++) {
            w->edge[lane_at(x0 + t, y0 - t)] = 250;
            w->edge[lane_at(399 - x0 - t, y0 - t)] = 250;
        }
    }
    const int n = lanefind_find_segments(*w, s, f);
    EXPECT_EQ(n, 50);
    EXPECT_EQ(s.left_accepted, 25);
    EXPECT_EQ(s.right_accepted, 25);
    for (int k = 0; k < 50; k++) EXPECT_EQ(w->segments[k].type, k < 25 ? 1 : 2) << k;
}

TEST(history, filter_cases) {
    struct tc {
        int x[5];
        int result;
        int emptied;  // slot set to 0, or -1
    } cases[] = {
        {{0, 0, 0, 0, 0}, 0, -1},
        {{100, 0, 0, 0, 0}, 0, -1},             // the only value is the minimum
        {{100, 110, 0, 0, 0}, 0, -1},           // a minimum and a maximum, nothing between
        {{100, 110, 105, 0, 0}, 105, -1},
        {{100, 104, 102, 120, 90}, 102, -1},    // three left: their mean
        {{200, 150, 140, 130, 90}, 155, 4},     // strictly falling: no maximum slot
        {{200, 190, 180, 170, 160}, 185, -1},   // the lowest is 25 below: kept
        {{160, 170, 180, 190, 200}, 180, -1},   // rising: slot 0 the minimum, each a maximum in turn
    };
    for (const tc &c : cases) {
        lane_history_t h{};
        for (int k = 0; k < 5; k++) h.bottom[k].x = c.x[k], h.top[k].x = c.x[k] ? 7 : 0;
        EXPECT_EQ(lanefind_history_filter(h, false), c.result) << c.x[0] << " " << c.x[4];
        for (int k = 0; k < 5; k++) {
            const bool gone = k == c.emptied;
            EXPECT_EQ(h.bottom[k].x, gone ? 0 : c.x[k]);
            EXPECT_EQ(h.top[k].x, gone || !c.x[k] ? 0 : 7);
        }
    }
    lane_history_t h{};
    for (int k = 0; k < 7; k++) lanefind_history_push(h, {k, 1, 100 + k, 2});
    EXPECT_EQ(h.next, 2);
    EXPECT_EQ(h.bottom[0].x, 105);
    EXPECT_EQ(h.bottom[1].x, 106);
    EXPECT_EQ(h.top[2].x, 2);
}

TEST_F(analysis, lane_choice_needs_two_candidates_and_keeps_order_of_equals) {
    auto seg = [&](int type, int xt, int xb) {
        w->segments[w->segment_count++] = {type, xt, s.top_y, xb, s.bottom_y};
    };
    // One candidate per side: no side is used.
    seg(1, 200, 80);
    seg(2, 210, 320);
    lanefind_select_lanes(*w, s, f, w->segment_count, count_lock, &locks);
    EXPECT_EQ(s.ldws_mode, 0);
    EXPECT_EQ(s.left_candidates, 1);
    // Two equal left bottoms: the sort keeps segment order, so the weighted
    // pick (candidate 0 here) is the first of them.
    seg(1, 190, 80);
    seg(2, 212, 318);
    lanefind_select_lanes(*w, s, f, w->segment_count, count_lock, &locks);
    EXPECT_EQ(s.ldws_mode, 4);
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(s.left_line.x_top, 200);
    EXPECT_EQ(s.left_line.x_bottom, 80);
    EXPECT_EQ(s.right_line.x_bottom, 318);
    EXPECT_EQ(s.left_history.next, 1);
    // A negative reference makes j negative (-70 / 10): no left choice.
    s.locked = 1;
    s.left_line.x_bottom = -150;
    s.ldws_mode = 0;
    f.departing = 1;
    lanefind_select_lanes(*w, s, f, w->segment_count, count_lock, &locks);
    EXPECT_EQ(s.ldws_mode, 2);
}

TEST_F(analysis, drawn_roads_give_their_lines) {
    struct tc {
        const char *name;
        road r;
        int mode;
    } cases[] = {
        {"white", road{}, 4},
        {"yellow left", [] { road r; r.yellow_left = true; return r; }(), 4},
        {"no right", [] { road r; r.right = false; return r; }(), 1},
        {"no left", [] { road r; r.left = false; return r; }(), 2},
        {"noisy", [] { road r; r.noise = 10; return r; }(), 4},
        {"narrow", [] { road r; r.left_bottom = 100; r.right_bottom = 300; return r; }(), 4},
    };
    for (const tc &c : cases) {
        SetUp();
        s = ldws_shm_t{};
        geometry(96, 216, 120, 290);
        int n = 0;
        for (int k = 0; k < 6; k++) {
            road r = c.r;
            r.seed = k + 1;
            n = frame(draw_road(r));
            lanefind_clear_frame(*w, s);
        }
        EXPECT_GT(n, 0) << c.name;
        EXPECT_EQ(s.ldws_mode, c.mode) << c.name;
        if (c.mode & 5) {
            EXPECT_NEAR(s.left_line.x_bottom, c.r.left_bottom, 6) << c.name;
            EXPECT_NEAR(s.left_line.x_top, c.r.vanish_x, 6) << c.name;
        }
        if (c.mode & 6) {
            EXPECT_NEAR(s.right_line.x_bottom, c.r.right_bottom, 6) << c.name;
            EXPECT_NEAR(s.right_line.x_top, c.r.vanish_x, 6) << c.name;
        }
    }
}

// OpenCV's probabilistic Hough transform with the same parameters, on our
// edge map, has a segment lying on each chosen line.
TEST_F(analysis, opencv_finds_segments_on_the_chosen_lines) {
    for (int shift : {0, 30, -30}) {
        SetUp();
        s = ldws_shm_t{};
        geometry(96, 216, 120, 290);
        road r;
        r.left_bottom += shift, r.right_bottom += shift;
        const auto pic = draw_road(r);
        for (int k = 0; k < 3; k++) {
            frame(pic);
            if (k < 2) lanefind_clear_frame(*w, s);
        }
        ASSERT_EQ(s.ldws_mode, 4) << shift;
        cv::Mat edges(kLaneH, kLaneW, CV_8U, w->edge + lane_at(0, 0));
        std::vector<cv::Vec4i> found;
        cv::HoughLinesP(edges, found, 2, 3.14159 / 180, 10, 5, 1);
        for (const lane_line_t *l : {&s.left_line, &s.right_line}) {
            // Distance of a point from the chosen line through its two ends.
            const double dx = l->x_bottom - l->x_top, dy = l->y_bottom - l->y_top;
            const double len = std::hypot(dx, dy);
            auto dist = [&](int x, int y) {
                return std::fabs(dy * (x - l->x_top) - dx * (y - l->y_top)) / len;
            };
            int on_line = 0;
            for (const cv::Vec4i &g : found)
                if (std::hypot(g[2] - g[0], g[3] - g[1]) >= 10 && dist(g[0], g[1]) <= 3 &&
                    dist(g[2], g[3]) <= 3)
                    on_line++;
            EXPECT_GT(on_line, 0) << "shift " << shift << " line " << l->x_top << "-" << l->x_bottom;
        }
        lanefind_clear_frame(*w, s);
    }
}

TEST_F(analysis, extreme_geometry_stays_inside_the_buffers) {
    // Bottom 240 and top 0 read the zero rows; tyres at the picture's ends
    // and crossed. The sanitizer build checks every access.
    road r;
    r.horizon = 0, r.bonnet = 240, r.noise = 30;
    const auto pic = draw_road(r);
    for (auto [lt, rt] : {std::pair{0, 399}, {399, 0}, {200, 200}}) {
        geometry(0, 240, lt, rt);
        for (int k = 0; k < 2; k++) {
            const int n = frame(pic);
            EXPECT_GE(n, 0);
            EXPECT_LE(n, 50);
            lanefind_clear_frame(*w, s);
        }
    }
}

}  // namespace
