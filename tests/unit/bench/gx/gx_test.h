// Helpers of the gx tests: memory DCs of a chosen depth.
#pragma once

#include <gtest/gtest.h>

#include "gx.h"

// Buffer DCs take the screen's format: tests set it as a framebuffer would.
inline gx_dc_t *buffer_of_depth(int colors, int w, int h) {
    gx_fb.colors = colors;
    gx_fb.bits_per_pixel = colors == 15 ? 16 : colors == 24 ? 32 : colors;
    return gx_get_buffer_dc(w, h);
}

inline bool same_rgb(gx_color_t a, gx_color_t b) { return a.red == b.red && a.green == b.green && a.blue == b.blue; }

inline gx_color_t pixel(gx_dc_t *dc, int x, int y) {
    gx_color_t c = {0, 0, 0, 255};
    gx_get_pixel(dc, x, y, &c);
    return c;
}
