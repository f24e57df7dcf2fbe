// Road pictures for the lane finder's tests: 400 x 240 YUV 4:2:0 with a
// horizon, textured asphalt and two markings, filled triangles drawn by
// OpenCV that meet at the vanishing point.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "lanefind/lanefind.analysis.h"

struct road {
    int horizon = 96, bonnet = 216;
    int vanish_x = 200;
    int left_bottom = 80, right_bottom = 320;  // marking centres at the bonnet
    int half_width = 4;                        // of a marking at the bonnet
    bool left = true, right = true;
    bool yellow_left = false;  // luma ~150 with the first chroma plane high
    int marking_luma = 220, asphalt = 80, noise = 4;
    unsigned seed = 1;
};

inline std::vector<uint8_t> draw_road(const road &r) {
    std::vector<uint8_t> f(kLaneFrameBytes, 128);
    uint8_t *Y = f.data(), *U = Y + kLaneW * kLaneH, *V = U + kLaneW * kLaneH / 4;
    std::mt19937 rng(r.seed);
    std::uniform_int_distribution<int> n(-r.noise, r.noise);
    auto put = [&](int x, int y, int luma, int u, int v) {
        Y[y * kLaneW + x] = uint8_t(luma < 0 ? 0 : luma > 255 ? 255 : luma);
        U[(y / 2) * 200 + x / 2] = uint8_t(u);
        V[(y / 2) * 200 + x / 2] = uint8_t(v);
    };
    for (int y = 0; y < kLaneH; y++) {
        for (int x = 0; x < kLaneW; x++) {
            int luma = y < r.horizon ? 170 : y >= r.bonnet ? 30 : r.asphalt + n(rng) + ((x * 7 + y * 13) % 5) - 2;
            put(x, y, luma, 128, 128);
        }
    }
    // The markings are OpenCV's filled triangles (apex at the vanishing
    // point, the marking's width at the bonnet), not our own rasteriser:
    // the analysis is checked against pictures it had no hand in.
    auto marking = [&](int bottom, bool yellow) {
        constexpr int kShift = 4, kOne = 1 << kShift;
        cv::Mat mask(kLaneH, kLaneW, CV_8U, cv::Scalar(0));
        const std::vector<cv::Point> tri = {
            {r.vanish_x * kOne, r.horizon * kOne},
            {(bottom + r.half_width) * kOne, r.bonnet * kOne},
            {(bottom - r.half_width) * kOne, r.bonnet * kOne}};
        cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{tri}, cv::Scalar(255), cv::LINE_8, kShift);
        for (int y = r.horizon; y < r.bonnet; y++)
            for (int x = 0; x < kLaneW; x++) {
                if (!mask.at<uint8_t>(y, x)) continue;
                if (yellow)
                    put(x, y, 150 + n(rng), 60, 170);
                else
                    put(x, y, r.marking_luma + n(rng), 128, 128);
            }
    };
    if (r.left) marking(r.left_bottom, r.yellow_left);
    if (r.right) marking(r.right_bottom, false);
    return f;
}
