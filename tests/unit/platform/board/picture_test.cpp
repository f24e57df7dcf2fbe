// The picture work of the board's scaler, 2D engine and mixer: scaling
// checked against libswscale, rotations and the mirror against their
// definitions, the colour conversion against its fixed points.
#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <vector>

#include "picture.h"

namespace {

using board::pic::Planar;
using board::pic::Window;

struct Owned {
    std::vector<uint8_t> mem;
    Planar p;
    Owned(int w, int h, uint8_t fill = 0) : mem(board::pic::planar_size(w, h), fill) {
        p = board::pic::planar_at(mem.data(), w, h);
    }
};

// Smooth shapes and texture, like a camera picture.
Owned scene(int w, int h) {
    Owned o(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            o.p.y[y * w + x] = uint8_t(128 + 60 * std::sin(x / 23.0) * std::cos(y / 17.0) + ((x * 7 + y * 13) % 23));
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            o.p.cb[y * (w / 2) + x] = uint8_t(128 + 40 * std::sin((x + y) / 31.0));
            o.p.cr[y * (w / 2) + x] = uint8_t(128 + 40 * std::cos((x - y) / 19.0));
        }
    return o;
}

// The largest difference between two planes, and how many samples differ.
struct Difference {
    int most = 0;
    size_t samples = 0;
};
Difference difference(const uint8_t *a, const uint8_t *b, size_t n) {
    Difference d;
    for (size_t i = 0; i < n; ++i) {
        const int e = std::abs(int(a[i]) - int(b[i]));
        d.most = std::max(d.most, e);
        d.samples += e != 0;
    }
    return d;
}

Owned swscale(const Owned &src, const Window &sw, int dw, int dh) {
    Owned out(dw, dh);
    SwsContext *c = sws_getContext(sw.w, sw.h, AV_PIX_FMT_YUV420P, dw, dh, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
    const uint8_t *planes[3] = {src.p.y + sw.y * src.p.w + sw.x, src.p.cb + sw.y / 2 * (src.p.w / 2) + sw.x / 2,
                                src.p.cr + sw.y / 2 * (src.p.w / 2) + sw.x / 2};
    int strides[3] = {src.p.w, src.p.w / 2, src.p.w / 2};
    uint8_t *dst[3] = {out.p.y, out.p.cb, out.p.cr};
    int dstrides[3] = {dw, dw / 2, dw / 2};
    sws_scale(c, planes, strides, 0, sw.h, dst, dstrides);
    sws_freeContext(c);
    return out;
}

// The scaler is libswscale: at even window positions its pictures are
// libswscale's to the byte; at odd ones the planes are scaled one by one
// (a chroma window cannot start half a sample in), so the chroma may differ
// by a step where libswscale rounds the window's corner the other way.
TEST(PictureScale, IsLibswscaleAtTheRatiosTheModuleUses) {
    Owned cam = scene(1280, 720);
    struct Case {
        Window src;
        int w, h;
        int most_chroma;  // the largest chroma difference allowed
    } cases[] = {{{0, 0, 1280, 720}, 800, 480, 0}, {{0, 0, 1280, 720}, 320, 240, 0}, {{0, 0, 1280, 720}, 400, 240, 0},
                 {{0, 0, 1280, 720}, 160, 120, 0}, {{34, 20, 412, 234}, 480, 272, 0}, {{0, 0, 1280, 720}, 720, 576, 0},
                 {{34, 19, 412, 234}, 480, 272, 3}};
    for (const auto &c : cases) {
        Owned ours(c.w, c.h);
        ASSERT_TRUE(board::pic::scale420(cam.p, c.src, ours.p, {0, 0, c.w, c.h}));
        Owned ref = swscale(cam, c.src, c.w, c.h);
        const Difference y = difference(ours.p.y, ref.p.y, size_t(c.w) * c.h);
        const Difference cb = difference(ours.p.cb, ref.p.cb, size_t(c.w / 2) * (c.h / 2));
        const Difference cr = difference(ours.p.cr, ref.p.cr, size_t(c.w / 2) * (c.h / 2));
        EXPECT_EQ(y.most, 0) << c.w << "x" << c.h << " from " << c.src.x << "," << c.src.y << ": " << y.samples;
        EXPECT_LE(cb.most, c.most_chroma) << c.w << "x" << c.h << " from " << c.src.x << "," << c.src.y;
        EXPECT_LE(cr.most, c.most_chroma) << c.w << "x" << c.h << " from " << c.src.x << "," << c.src.y;
    }
}

TEST(PictureScale, WritesOnlyItsWindowAndKeepsFlatColoursFlat) {
    Owned src(640, 360, 200), dst(800, 480, 7);
    board::pic::scale420(src.p, {0, 0, 640, 360}, dst.p, {480, 240, 319, 239});
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 800; ++x) {
            bool inside = x >= 480 && x < 799 && y >= 240 && y < 479;
            ASSERT_EQ(dst.p.y[y * 800 + x], inside ? 200 : 7) << x << "," << y;
        }
    EXPECT_EQ(dst.p.cb[120 * 400 + 239], 7);  // left of the window's chroma
    EXPECT_EQ(dst.p.cb[120 * 400 + 240], 200);
    EXPECT_EQ(dst.p.cb[239 * 400 + 399], 200);  // the last chroma column covers the odd edge
}

TEST(PictureRotate, QuarterTurnsAreClockwiseAndFourMakeTheOriginal) {
    Owned a(6, 4);
    for (int i = 0; i < 24; ++i) a.p.y[i] = uint8_t(i);
    for (int i = 0; i < 6; ++i) a.p.cb[i] = uint8_t(100 + i), a.p.cr[i] = uint8_t(200 + i);
    Owned r1(4, 6);
    board::pic::rotate420(a.p, r1.p, 1);
    // clockwise: the left column, bottom first, becomes the top line
    const uint8_t top[4] = {18, 12, 6, 0};
    for (int x = 0; x < 4; ++x) EXPECT_EQ(r1.p.y[x], top[x]);
    EXPECT_EQ(r1.p.y[5 * 4 + 3], 5);  // the top right corner goes to the bottom right
    EXPECT_EQ(r1.p.cb[0], 103);        // chroma 3 x 2: (0, 1) lands top left
    Owned r2(6, 4), r3(4, 6), r4(6, 4);
    board::pic::rotate420(a.p, r2.p, 2);
    EXPECT_EQ(r2.p.y[0], 23);
    board::pic::rotate420(r1.p, r2.p, 1);
    board::pic::rotate420(r2.p, r3.p, 1);
    board::pic::rotate420(r3.p, r4.p, 1);
    EXPECT_EQ(r4.mem, a.mem);
    Owned r270(4, 6);
    board::pic::rotate420(a.p, r270.p, 3);
    EXPECT_EQ(r270.p.y[0], 5);
    Owned f(6, 4);
    board::pic::flip420(a.p, f.p);
    EXPECT_EQ(f.p.y[0], 5);
    EXPECT_EQ(f.p.y[6], 11);
    EXPECT_EQ(f.p.cb[0], 102);
}

TEST(PictureRotate, A32BitWindowLandsWhereTheFullTurnWouldPutIt) {
    const int w = 8, h = 5;
    std::vector<uint32_t> src(w * h), full(w * h), part(w * h, 0xDEAD);
    for (int i = 0; i < w * h; ++i) src[size_t(i)] = uint32_t(i);
    for (int turns = 1; turns <= 3; ++turns) {
        const int tw = turns == 2 ? w : h, th = turns == 2 ? h : w;
        board::pic::rotate32(src.data(), w, h, {0, 0, w, h}, full.data(), tw, th, 0, 0, turns);
        std::fill(part.begin(), part.end(), 0xDEAD);
        Window win{2, 1, 3, 2};
        int x, y;
        if (turns == 1) x = h - win.h - win.y, y = win.x;
        else if (turns == 2) x = w - win.w - win.x, y = h - win.h - win.y;
        else x = win.y, y = w - win.w - win.x;
        board::pic::rotate32(src.data(), w, h, win, part.data(), tw, th, x, y, turns);
        int same = 0;
        for (int i = 0; i < w * h; ++i)
            if (part[size_t(i)] != 0xDEAD) {
                EXPECT_EQ(part[size_t(i)], full[size_t(i)]) << turns << " at " << i;
                ++same;
            }
        EXPECT_EQ(same, win.w * win.h) << turns;
    }
}

TEST(PictureColour, StudioRangeEndsAreBlackAndWhite) {
    uint8_t r, g, b;
    board::pic::yuv_to_rgb(16, 128, 128, &r, &g, &b);
    EXPECT_EQ(r + g + b, 0);
    board::pic::yuv_to_rgb(235, 128, 128, &r, &g, &b);
    EXPECT_EQ(r, 255);
    EXPECT_EQ(g, 255);
    EXPECT_EQ(b, 255);
    board::pic::yuv_to_rgb(81, 90, 240, &r, &g, &b);  // red of BT.601
    EXPECT_GT(r, 240);
    EXPECT_LT(g, 15);
    EXPECT_LT(b, 15);
}

}  // namespace
