// Picture work of the board's video units, on plain memory: the scaler's
// window-to-window scaling of planar 4:2:0 pictures (libswscale, as the
// board's scaler is measured against it), the 2D engine's mirror and
// rotations (planar and 32-bit, small loops: libswscale has none) and the
// mixer's colour conversion. No board state: the benchmark and the tests
// call these directly.
#pragma once

#include <cstdint>

namespace board::pic {

struct Window {
    int x = 0, y = 0, w = 0, h = 0;
};

// A planar 4:2:0 picture: Y lines of `w` bytes, Cb and Cr lines of (w + 1) / 2.
struct Planar {
    uint8_t *y = nullptr, *cb = nullptr, *cr = nullptr;
    int w = 0, h = 0;
};
inline int chroma_w(int w) { return (w + 1) / 2; }
inline int chroma_h(int h) { return (h + 1) / 2; }
// Bytes of a w x h picture with its planes one behind the other.
inline uint32_t planar_size(uint32_t w, uint32_t h) { return w * h + 2u * uint32_t(chroma_w(int(w)) * chroma_h(int(h))); }
// Planes of a picture laid out Y, Cb, Cr from `base`.
Planar planar_at(uint8_t *base, int w, int h);

// True when the window lies inside a w x h picture and is not empty.
bool window_inside(const Window &win, int w, int h);

// Scales window `sw` of one plane into window `dw` of another with
// libswscale's bilinear filter, which widens with the step (a picture shrunk
// by 8 averages its 8 x 8 neighbours instead of sampling them). false when
// libswscale cannot scale between the two sizes.
bool scale_plane(const uint8_t *src, int src_stride, const Window &sw, uint8_t *dst, int dst_stride,
                 const Window &dw);
// The same on all three planes: libswscale's 4:2:0 scaling for windows at
// even positions, plane by plane (chroma windows at half the luma ones)
// for the others.
bool scale420(const Planar &src, const Window &sw, const Planar &dst, const Window &dw);

// Mirror left to right; `dst` has the size of `src`.
void flip420(const Planar &src, const Planar &dst);
// Clockwise by quarter_turns (1, 2, 3); for 1 and 3 `dst` is h x w.
void rotate420(const Planar &src, const Planar &dst, int quarter_turns);

// Window `win` of a 32-bit picture (sw x sh) rotated clockwise by
// quarter_turns (0 copies) to (dx, dy) of a 32-bit picture dw x dh; pixels
// that would land outside are dropped.
void rotate32(const uint32_t *src, int sw, int sh, const Window &win, uint32_t *dst, int dw, int dh, int dx, int dy,
              int quarter_turns);

// BT.601 (studio range) to 8-bit R, G, B.
void yuv_to_rgb(int y, int cb, int cr, uint8_t *r, uint8_t *g, uint8_t *b);

}  // namespace board::pic
