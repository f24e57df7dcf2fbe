// Pixel formats, clipping and the drawing rules of the gx core.
#include <cstring>
#include <vector>

#include "gx_test.h"

namespace {

// Checks pixel storage at each depth, the clipping of lines and copies, pen and brush rules, alpha
// blending, rotation, masking and error texts. Most tests walk a table of cases: they make a fresh
// DC, paint a known background, draw once and read pixels back through the helpers of gx_test.h.
// Expected values are what a read returns, which at 16 bits is less than what was written. Buffer
// DCs take their format from the shared gx_fb, so a test that mixes depths must name the depth at
// every buffer_of_depth call.
const gx_color_t kRed = {255, 0, 0, 255}, kBlack = {0, 0, 0, 255}, kWhite = {255, 255, 255, 255};

TEST(GxPixels, EachDepthStoresItsLayout) {
    const gx_color_t c = {0x12, 0x34, 0x56, 0x78};
    // In RGB565 the colour keeps 5, 6 and 5 bits: 0x12 >> 3 = 2, 0x34 >> 2 = 13, 0x56 >> 3 = 10,
    // packed as 0x11AA. Reading shifts back without filling the low bits, so 0x56 returns as 0x50.
    struct Case {
        int colors;
        std::vector<uint8_t> stored;  // the first pixel's bytes in memory
        gx_color_t read;
    } cases[] = {
        {16, {0xAA, 0x11}, {0x10, 0x34, 0x50, 0}},  // RGB565 little-endian
        {15, {0xAA, 0x11}, {0x10, 0x34, 0x50, 0}},  // also RGB565
        {32, {0x56, 0x34, 0x12, 0x00}, {0x12, 0x34, 0x56, 0}},
        {24, {0x56, 0x34, 0x12, 0xEE}, {0x12, 0x34, 0x56, 0}},  // the fourth byte keeps its value
    };
    for (const Case &k : cases) {
        gx_dc_t *dc = buffer_of_depth(k.colors, 4, 2);
        ASSERT_NE(dc, nullptr);
        auto *mem = static_cast<uint8_t *>(dc->mapped);
        // The 0xEE filling shows which bytes a write touches: at 32 colours the fourth byte
        // becomes 0, at 24 it stays 0xEE.
        memset(mem, 0xEE, size_t(dc->size));
        gx_set_pixel(dc, 0, 0, c);
        EXPECT_EQ(std::vector<uint8_t>(mem, mem + k.stored.size()), k.stored) << k.colors;
        gx_color_t got = {0, 0, 0, 0x99};
        gx_get_pixel(dc, 0, 0, &got);
        EXPECT_TRUE(same_rgb(got, k.read)) << k.colors;
        EXPECT_EQ(got.alpha, 0x99) << "get pixel leaves the alpha alone";
        gx_release_dc(dc);
    }
}

// Reversed ends are swapped and both ends are then clamped to 0..9, so a line wholly to the left,
// -9..-3, still sets column 0. Rows are not clamped: y = -1 and y = 3 draw nothing.
TEST(GxPixels, HorizontalLinesAreClampedIntoTheDc) {
    struct Case {
        int x0, x1, y;
        int from, to;  // pixels set, -1 for none
    } cases[] = {
        {2, 5, 1, 2, 5}, {5, 2, 1, 2, 5}, {-9, -3, 1, 0, 0}, {6, 40, 1, 6, 9}, {-4, 40, 1, 0, 9}, {2, 5, -1, -1, -1}, {2, 5, 3, -1, -1},
    };
    for (const Case &k : cases) {
        gx_dc_t *dc = buffer_of_depth(32, 10, 3);
        gx_clear(dc, kBlack);
        gx_hline(dc, k.x0, k.x1, k.y, kRed);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 10; ++x) {
                const bool want = y == k.y && k.from >= 0 && x >= k.from && x <= k.to;
                EXPECT_EQ(same_rgb(pixel(dc, x, y), kRed), want) << k.x0 << ".." << k.x1 << " at " << x << "," << y;
            }
        gx_release_dc(dc);
    }
}

TEST(GxPixels, RectangleFillsWithTheBrushAndOutlinesWithThePen) {
    struct Case {
        uint8_t pen_alpha, brush_alpha;
        bool border_pen, inside_brush;
    } cases[] = {{255, 255, true, true}, {255, 0, true, false}, {0, 255, false, true}, {0, 0, false, false}};
    const gx_color_t pen = {0, 255, 0, 255}, brush = {0, 0, 255, 255};
    for (const Case &k : cases) {
        gx_dc_t *dc = buffer_of_depth(32, 8, 8);
        gx_clear(dc, kBlack);
        gx_pen_color(dc, gx_set_alpha(pen, k.pen_alpha));
        gx_brush_color(dc, gx_set_alpha(brush, k.brush_alpha));
        // The corners come in reversed order and both are part of the shape, which covers 1..5;
        // (6, 6) is the first pixel outside.
        gx_rectangle(dc, 5, 5, 1, 1);
        // With a transparent pen the fill reaches the border too, so the brush colour is expected
        // there before black.
        EXPECT_TRUE(same_rgb(pixel(dc, 1, 3), k.border_pen ? pen : k.inside_brush ? brush : kBlack));
        EXPECT_TRUE(same_rgb(pixel(dc, 3, 3), k.inside_brush ? brush : kBlack));
        EXPECT_TRUE(same_rgb(pixel(dc, 6, 6), kBlack));
        gx_release_dc(dc);
    }
}

TEST(GxPixels, PngCanvasesBlendByTheirAlpha) {
    gx_dc_t *dst = buffer_of_depth(32, 3, 1);
    gx_clear(dst, gx_color(255, 255, 255, 255));
    gx_png_t *src = gx_png_create(3, 1);
    // A PNG canvas keeps the alpha of each pixel, whereas a 32-bit buffer DC stores 0 in its
    // fourth byte.
    gx_set_pixel(&src->dc, 0, 0, gx_color(0, 0, 0, 128));
    gx_set_pixel(&src->dc, 1, 0, gx_color(0, 0, 0, 0));
    gx_set_pixel(&src->dc, 2, 0, gx_color(10, 20, 30, 255));
    // At alpha 128 the white destination weighs 255 - 128 = 127 and the black source adds nothing;
    // alpha 0 keeps the destination and 255 replaces it.
    gx_bitblt(dst, 0, 0, &src->dc, 0, 0, 3, 1);
    EXPECT_EQ(pixel(dst, 0, 0).red, 127);  // v = 255 x 127 + 128 = 32513
    EXPECT_TRUE(same_rgb(pixel(dst, 1, 0), kWhite));
    EXPECT_TRUE(same_rgb(pixel(dst, 2, 0), gx_color(10, 20, 30, 255)));
    gx_png_close(src);
    gx_release_dc(dst);
}

// A source whose pixel (x, y) has red x and green y: where each copied pixel came from.
gx_dc_t *coordinate_source(int w, int h) {
    gx_dc_t *s = buffer_of_depth(32, w, h);
    // The constant blue of 200 marks a pixel as copied, since the destinations are cleared to
    // black; red and green hold coordinates, so both sides must stay within 256.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) gx_set_pixel(s, x, y, gx_color(x, y, 200, 255));
    return s;
}

// For dx = -2 and w = 5, two columns are lost on the left, so source columns 2..4 land on 0..2.
// For sx = -2 the start becomes 0 but the width stays 3. At the right edges, 8 - 6 and 10 - 8 each
// leave 2 columns.
TEST(GxPixels, BitbltClipsBothSides) {
    struct Case {
        int dx, dy, sx, sy, w, h;
        int first_dx, first_sx;  // first destination column written and its source column
        int columns;
    } cases[] = {
        {2, 0, 0, 0, 3, 2, 2, 0, 3},
        {-2, 0, 0, 0, 5, 2, 0, 2, 3},   // a negative destination moves the source start right
        {0, 0, -2, 0, 3, 2, 0, 0, 3},   // a negative source start is only clamped
        {6, 0, 0, 0, 9, 2, 6, 0, 2},    // cut at the destination's right edge
        {0, 0, 8, 0, 9, 2, 0, 8, 2},    // cut at the source's right edge
        {9, 0, 0, 0, 3, 2, -1, 0, 0},   // nothing: starts past the destination
        {-5, 0, 0, 0, 5, 2, -1, 0, 0},  // nothing: all of it left of the destination
    };
    for (const Case &k : cases) {
        gx_dc_t *src = coordinate_source(10, 4), *dst = buffer_of_depth(32, 8, 4);
        gx_clear(dst, kBlack);
        gx_bitblt(dst, k.dx, k.dy, src, k.sx, k.sy, k.w, k.h);
        int written = 0;
        for (int x = 0; x < 8; ++x)
            if (pixel(dst, x, 0).blue == 200) {
                // Only the first copied column is compared with its source; the count below covers
                // the width. In the cases that copy nothing this is not reached, so their -1 is
                // just a filler.
                if (written == 0) {
                    EXPECT_EQ(x, k.first_dx);
                    EXPECT_EQ(pixel(dst, x, 0).red, k.first_sx);
                }
                ++written;
            }
        EXPECT_EQ(written, k.columns) << k.dx << " " << k.sx << " " << k.w;
        gx_release_dc(src);
        gx_release_dc(dst);
    }
}

TEST(GxPixels, RowsFollowTheLineLengthOfAPaddedScreen) {
    // A frame DC over memory with 8 spare bytes at the end of each row.
    std::vector<uint8_t> mem(3 * (4 * 4 + 8), 0xAA);
    gx_fb_t fb = {-1, 4, 3, 12, int(mem.size()), 32, 4 * 4 + 8, 32, mem.data()};
    gx_dc_t *dc = gx_get_frame_dc(&fb);
    gx_clear(dc, kBlack);
    gx_set_pixel(dc, 0, 2, kRed);
    // A row takes 16 pixel bytes plus 8 spare ones, so row 2 starts at 48, and red is the third
    // byte of a pixel. Stepping by width alone would start the row at 32.
    EXPECT_EQ(mem[2 * 24 + 2], 255);
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(mem[size_t(row) * 24 + 16], 0xAA) << "the padding is not drawn on";
    gx_release_dc(dc);
}

TEST(GxPixels, TurnedCopiesAndTheMaskedCopy) {
    gx_dc_t *src = coordinate_source(3, 2);
    // A quarter turn swaps the sides, so the 3 x 2 source needs 2 x 3 destinations.
    gx_dc_t *d90 = buffer_of_depth(32, 2, 3), *d270 = buffer_of_depth(32, 2, 3);
    gx_bitblt90(d90, src);
    gx_bitblt270(d270, src);
    EXPECT_EQ(pixel(d90, 0, 2).red, 0);  // D(i, Dh-1-j) = S(j, i)
    // Here i = 1 and Dh-1-j = 0 give j = 2, so the pixel comes from S(2, 1): red 2, green 1.
    EXPECT_EQ(pixel(d90, 1, 0).green, 1);
    EXPECT_EQ(pixel(d90, 1, 0).red, 2);
    EXPECT_EQ(pixel(d270, 1, 0).red, 0);  // D(Dw-1-i, j) = S(j, i)
    // Here Dw-1-i = 0 gives i = 1, and j = 2, so this is S(2, 1) again, in the opposite corner
    // from the 90 degree copy.
    EXPECT_EQ(pixel(d270, 0, 2).red, 2);
    EXPECT_EQ(pixel(d270, 0, 2).green, 1);

    gx_dc_t *dst = buffer_of_depth(16, 4, 4), *s16 = buffer_of_depth(16, 4, 4), *mask = buffer_of_depth(16, 4, 4);
    gx_clear(dst, kBlack);
    gx_clear(s16, kRed);
    gx_clear(mask, kBlack);
    gx_set_pixel(mask, 3, 3, kWhite);
    // This pixel matches the key as well but lies before the start at (2, 2), so it must not be
    // copied.
    gx_set_pixel(mask, 0, 0, kWhite);
    gx_bitblt_mask(dst, s16, mask, kWhite, 2, 2, 100, 100);  // clipped to the DCs
    // Compared with the source as read back, not with kRed: at 16 bits a red of 255 returns as
    // 248.
    EXPECT_TRUE(same_rgb(pixel(dst, 3, 3), pixel(s16, 3, 3)));
    EXPECT_TRUE(same_rgb(pixel(dst, 0, 0), kBlack));
    gx_dc_t *small = buffer_of_depth(16, 2, 2);
    gx_bitblt_mask(small, s16, mask, kWhite, 0, 0, 4, 4);  // sizes differ: nothing
    // The small DC is never cleared here, so the check also relies on a new buffer reading as
    // black.
    EXPECT_TRUE(same_rgb(pixel(small, 0, 0), kBlack));
    for (gx_dc_t *d : {src, d90, d270, dst, s16, mask, small}) gx_release_dc(d);
}

TEST(GxPixels, ScreenCopyTakesTheSmallerSize) {
    gx_dc_t *big = buffer_of_depth(32, 8, 8), *small = buffer_of_depth(32, 2, 2);
    gx_clear(big, kBlack);
    gx_clear(small, kRed);
    // The smaller size is counted in bytes, not per row: 2 x 2 pixels of 4 bytes are 16 bytes,
    // which fill the first four pixels of the big DC's top row. That is why column 3 is red and
    // column 4 is not.
    gx_to_screen_dc(big, small);
    EXPECT_TRUE(same_rgb(pixel(big, 3, 0), kRed));
    EXPECT_TRUE(same_rgb(pixel(big, 4, 0), kBlack));
    gx_release_dc(big);
    gx_release_dc(small);
}

TEST(GxPixels, RoundShapesStayInsideTheirRadius) {
    gx_dc_t *dc = buffer_of_depth(32, 41, 41);
    for (int shape = 0; shape < 2; ++shape) {
        gx_clear(dc, kBlack);
        gx_brush_color(dc, kRed);
        gx_pen_color(dc, kWhite);
        if (shape == 0)
            gx_circle(dc, 20, 20, 10);
        else
            gx_ellipse(dc, 20, 20, 15, 6);
        const int rx = shape == 0 ? 10 : 15, ry = shape == 0 ? 10 : 6;
        // The start values are reversed, so a shape that draws nothing fails the four bounds
        // checks below.
        int minx = 99, maxx = -1, miny = 99, maxy = -1;
        for (int y = 0; y < 41; ++y)
            for (int x = 0; x < 41; ++x)
                if (!same_rgb(pixel(dc, x, y), kBlack)) {
                    minx = std::min(minx, x), maxx = std::max(maxx, x), miny = std::min(miny, y), maxy = std::max(maxy, y);
                    // The DC is 41 wide with the centre at 20, so column x mirrors to 40 - x.
                    EXPECT_FALSE(same_rgb(pixel(dc, 40 - x, y), kBlack)) << "symmetric";
                }
        EXPECT_EQ(minx, 20 - rx);
        EXPECT_EQ(maxx, 20 + rx);
        EXPECT_EQ(miny, 20 - ry);
        EXPECT_EQ(maxy, 20 + ry);
        EXPECT_TRUE(same_rgb(pixel(dc, 20, 20), kRed)) << "filled with the brush";
        EXPECT_TRUE(same_rgb(pixel(dc, 20 + rx, 20), kWhite)) << "outlined with the pen";
    }
    gx_release_dc(dc);
}

TEST(GxPixels, ErrorTexts) {
    EXPECT_STREQ(gx_error_string(13), "out of memory");
    EXPECT_STREQ(gx_error_string(0), "no error");
    EXPECT_STREQ(gx_error_string(16), "filename error");
    // 16 is the last code with a text of its own; codes past it and negative ones share the
    // fallback.
    EXPECT_STREQ(gx_error_string(17), "unknown error");
    EXPECT_STREQ(gx_error_string(-1), "unknown error");
}

}  // namespace
