// Frames a second of the lane finder (analysis and clean-up) over 300
// road-scene copies of a drift, against OpenCV's blur, Canny, triangle mask
// and probabilistic Hough transform with the same parameters; and one
// motion round over a front and a rear 160 x 120 copy against absdiff,
// threshold and connectedComponentsWithStats. Compare items_per_second of
// each pair; the copies arrive at about 15 a second (30 the cameras').
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <cstring>
#include <memory>
#include <vector>

#include "event/event.motion.h"
#include "lanefind/lanefind.analysis.h"
#include "scene.h"

namespace {

constexpr int kFrames = 300;

// Rendered on the first call and kept for the whole run, so both lane benchmarks read the same
// pictures and neither times the rendering.
const std::vector<std::vector<uint8_t>> &road_frames() {
    static std::vector<std::vector<uint8_t>> frames = [] {
        std::vector<std::vector<uint8_t>> f(kFrames, std::vector<uint8_t>(kLaneFrameBytes));
        board::Scene s = board::Scene::Road;
        std::string said;
        board::scene_ctl({"road"}, &s, &said);
        board::scene_ctl({"road", "drift", "12", "20"}, &s, &said);
        for (int k = 0; k < kFrames; k++) {
            // Scene time advances 1/15 s a frame and is passed on as whole seconds and
            // microseconds: k = 20 gives 1001.333, so 1001 and 333333.
            const double t = 1000 + k / 15.0;
            uint8_t *y = f[k].data();
            // The planes lie back to back: the second starts after W * H luma bytes, the third a
            // quarter of that further on. For 400 x 240 the offsets are 96,000 and 120,000.
            board::scene_render(s, 0, uint32_t(k), uint32_t(t), uint32_t((t - int(t)) * 1e6), y,
                                y + kLaneW * kLaneH, y + kLaneW * kLaneH * 5 / 4, kLaneW, kLaneH);
        }
        return f;
    }();
    return frames;
}

void BM_LaneFinder(benchmark::State &state) {
    const auto &frames = road_frames();
    auto w = std::make_unique<lanefind_work>();
    std::memset(w.get(), 0, sizeof *w);
    // The same distance and angle steps as BM_OpenCvLanes passes to HoughLinesP; change both
    // together or the pair no longer compares.
    lanefind_build_tables(*w, 2.0, 3.14159 / 180);
    ldws_shm_t s{};
    s.top_y = 96, s.bottom_y = 216, s.left_tire_x = 120, s.right_tire_x = 290;
    lanefind_row_ranges(*w, s);
    lanefind_clear_frame(*w, s);
    const lanefind_flags f{};
    int k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lanefind_analyse_frame(*w, s, f, frames[k].data(), nullptr, nullptr));
        // Cleared inside the timed loop, so its cost counts for each frame; the call before the
        // loop gives the first frame the same cleared start.
        lanefind_clear_frame(*w, s);
        k = (k + 1) % kFrames;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenCvLanes(benchmark::State &state) {
    const auto &frames = road_frames();
    cv::Mat mask(kLaneH, kLaneW, CV_8U, cv::Scalar(0));
    // Covers the rows from top_y to bottom_y in BM_LaneFinder; the apex is midway between its tire
    // positions, (120 + 290) / 2 = 205.
    const std::vector<cv::Point> tri = {{205, 96}, {0, 216}, {400, 216}};
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{tri}, cv::Scalar(255));
    cv::Mat blurred, edges, roi;
    std::vector<cv::Vec4i> lines;
    int k = 0;
    for (auto _ : state) {
        // Wraps the luma plane without copying; the const_cast holds only while the steps below
        // just read y.
        cv::Mat y(kLaneH, kLaneW, CV_8U, const_cast<uint8_t *>(frames[k].data()));
        cv::GaussianBlur(y, blurred, cv::Size(3, 3), 0);
        cv::Canny(blurred, edges, 50, 150);
        // The mask goes on after Canny, because masking the picture first would make the
        // triangle's own sides show up as edges.
        cv::bitwise_and(edges, mask, roi);
        cv::HoughLinesP(roi, lines, 2, 3.14159 / 180, 10, 5, 1);
        benchmark::DoNotOptimize(lines.data());
        k = (k + 1) % kFrames;
    }
    state.SetItemsProcessed(state.iterations());
}

// Two 160 x 120 luma planes a round: a still view with a moving object.
std::vector<uint8_t> motion_copy(int round, int ch) {
    std::vector<uint8_t> p(kMotionPixels);
    // Background values stay within 60 to 149, so the object's 220 differs by at least 71, well
    // over the threshold of 30 in BM_OpenCvMotion.
    for (int i = 0; i < kMotionPixels; i++) p[i] = uint8_t(60 + ((i * 37 + ch * 11) % 90));
    // The object moves 3 pixels a round and wraps: round 46 puts it at 138, round 47 at 1. Its
    // right edge never passes column 150.
    const int x0 = (round * 3) % 140, y0 = 40;
    for (int y = y0; y < y0 + 12; y++)
        for (int x = x0; x < x0 + 12; x++) p[y * kMotionW + x] = 220;
    return p;
}

void BM_MotionRound(benchmark::State &state) {
    std::vector<std::vector<uint8_t>> copies[2];
    for (int r = 0; r < 50; r++)
        for (int c = 0; c < 2; c++) copies[c].push_back(motion_copy(r, c));
    auto ch = std::make_unique<motion_channel[]>(2);
    std::memset(ch.get(), 0, 2 * sizeof(motion_channel));
    int r = 0;
    for (auto _ : state) {
        for (int c = 0; c < 2; c++) {
            // The copy into the channel is timed as part of the round.
            std::memcpy(ch[c].image, copies[c][r].data(), kMotionPixels);
            benchmark::DoNotOptimize(motion_detect_image(ch[c], 5));
        }
        r = (r + 1) % 50;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenCvMotion(benchmark::State &state) {
    std::vector<cv::Mat> copies[2];
    std::vector<std::vector<uint8_t>> keep;
    for (int r = 0; r < 50; r++)
        for (int c = 0; c < 2; c++) {
            keep.push_back(motion_copy(r, c));
            // A Mat over outside memory does not own it; clone gives each picture its own pixels.
            copies[c].push_back(cv::Mat(kMotionH, kMotionW, CV_8U, keep.back().data()).clone());
        }
    // Round 0 stays the background throughout, so in round 10 the difference shows two squares, at
    // columns 0 to 11 and 30 to 41.
    cv::Mat background[2] = {copies[0][0].clone(), copies[1][0].clone()};
    cv::Mat diff, bin, labels, stats, centroids;
    int r = 0;
    for (auto _ : state) {
        for (int c = 0; c < 2; c++) {
            cv::absdiff(background[c], copies[c][r], diff);
            cv::threshold(diff, bin, 30, 255, cv::THRESH_BINARY);
            benchmark::DoNotOptimize(cv::connectedComponentsWithStats(bin, labels, stats, centroids, 4, CV_32S));
        }
        r = (r + 1) % 50;
    }
    // One item is a front and rear pair, as in BM_MotionRound.
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LaneFinder);
BENCHMARK(BM_OpenCvLanes);
BENCHMARK(BM_MotionRound);
BENCHMARK(BM_OpenCvMotion);
BENCHMARK_MAIN();
