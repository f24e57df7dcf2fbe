/*
 * Scales, mirrors, rotates and colour-converts pictures in memory that the caller owns. Scaling
 * takes a libswscale context from a per-thread cache, lets the library write into per-thread
 * scratch lines and then copies just the window's pixels to the target. A 4:2:0 scale whose window
 * corners are all even is one library call on three planes; otherwise each plane goes through
 * scale_plane. Mirroring and rotation are plain loops over tightly packed planes, where the stride
 * equals the width. Scaling does not test its windows against the pictures, so they must already
 * lie inside, which window_inside can tell.
 */
#include "picture.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <memory>
#include <vector>

namespace board::pic {

namespace {

// Scaling contexts by sizes and pixel format: the same few come back with
// every picture (the full screen, the PIP window, the copies).
class Scalers {
public:
    // The cache keeps ownership of the returned context. It stays valid until later misses push it
    // out of the list, so use it at once and do not store it.
    SwsContext *get(int sw, int sh, int dw, int dh, AVPixelFormat fmt) {
        for (auto &e : list_)
            if (e.sw == sw && e.sh == sh && e.dw == dw && e.dh == dh && e.fmt == fmt) return e.ctx.get();
        SwsContext *c = sws_getContext(sw, sh, fmt, dw, dh, fmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
        // A failure is not cached, so the same sizes are tried again on the next call.
        if (!c) return nullptr;
        // Evicts the context created first, not the one used least recently: a hit does not move
        // its entry.
        if (list_.size() >= 16) list_.erase(list_.begin());
        list_.push_back({sw, sh, dw, dh, fmt, Ctx(c)});
        return c;
    }

private:
    struct Free {
        void operator()(SwsContext *c) const { sws_freeContext(c); }
    };
    using Ctx = std::unique_ptr<SwsContext, Free>;
    struct Entry {
        int sw, sh, dw, dh;
        AVPixelFormat fmt;
        Ctx ctx;
    };
    std::vector<Entry> list_;
};

SwsContext *scaler_for(int sw, int sh, int dw, int dh, AVPixelFormat fmt) {
    // A context holds working state that two threads must not use at once. One cache per thread
    // avoids a lock, and its contexts are freed when the thread ends.
    thread_local Scalers scalers;
    return scalers.get(sw, sh, dw, dh, fmt);
}

inline uint8_t clip8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Rounds outwards, so that each chroma sample touched by the luma window is covered. Luma x 3, w 4
// spans columns 3 to 6, which gives chroma x 1 and w (3 + 4 + 1) / 2 - 1 = 3, columns 1 to 3.
Window chroma_window(const Window &w) {
    Window c;
    c.x = w.x / 2;
    c.y = w.y / 2;
    c.w = (w.x + w.w + 1) / 2 - c.x;
    c.h = (w.y + w.h + 1) / 2 - c.y;
    return c;
}

// Clockwise rotation of one plane (w x h into h x w for odd turns), in tiles.
void rotate_plane(const uint8_t *src, int w, int h, uint8_t *dst, int turns) {
    // Odd turns read along lines but write down columns. Small tiles limit how many target lines
    // are in use at a time, which keeps them in the cache.
    constexpr int kTile = 32;
    if (turns == 2) {
        for (int y = 0; y < h; ++y) {
            const uint8_t *s = src + size_t(y) * size_t(w);
            uint8_t *d = dst + size_t(h - 1 - y) * size_t(w);
            for (int x = 0; x < w; ++x) d[w - 1 - x] = s[x];
        }
        return;
    }
    const int dw = h;  // target line length
    for (int ty = 0; ty < h; ty += kTile)
        for (int tx = 0; tx < w; tx += kTile) {
            int ey = std::min(h, ty + kTile), ex = std::min(w, tx + kTile);
            for (int y = ty; y < ey; ++y) {
                const uint8_t *s = src + size_t(y) * size_t(w);
                // For one turn, source line y becomes target column h - 1 - y: in a 3 x 2 picture
                // the top left pixel lands at index 1, the top right of the 2 x 3 result. Any
                // value other than 1 or 2 takes the three-turn branch.
                if (turns == 1)
                    for (int x = tx; x < ex; ++x) dst[size_t(x) * size_t(dw) + size_t(h - 1 - y)] = s[x];
                else
                    for (int x = tx; x < ex; ++x) dst[size_t(w - 1 - x) * size_t(dw) + size_t(y)] = s[x];
            }
        }
}

}  // namespace

Planar planar_at(uint8_t *base, int w, int h) {
    Planar p;
    p.w = w;
    p.h = h;
    p.y = base;
    // A 5 x 3 picture has 15 bytes of Y, so Cb starts at 15 and, with 3 x 2 chroma samples, Cr at
    // 21.
    p.cb = base + size_t(w) * size_t(h);
    p.cr = p.cb + size_t(chroma_w(w)) * size_t(chroma_h(h));
    return p;
}

bool window_inside(const Window &win, int w, int h) {
    // Comparing x with w - win.w, instead of adding x and win.w, keeps a huge x from overflowing.
    return win.w > 0 && win.h > 0 && win.x >= 0 && win.y >= 0 && win.x <= w - win.w && win.y <= h - win.h;
}

namespace {

// libswscale writes its lines in whole groups of pixels, up to a vector's
// width past the window: it writes into lines of its own here, and the
// window's pixels are copied over.
struct Lines {
    uint8_t *at = nullptr;
    int stride = 0;
};
Lines scratch_lines(std::vector<uint8_t> &mem, int w, int h) {
    Lines l;
    // Rounds up to a multiple of 64: a width of 100 gives a stride of 128.
    l.stride = (w + 63) & ~63;
    // The spare line takes what is written past the end of the last one. The pointer handed out
    // holds until the next resize of the same vector.
    mem.resize(size_t(l.stride) * size_t(h + 1));
    l.at = mem.data();
    return l;
}
void copy_lines(const Lines &from, int w, int h, uint8_t *to, int to_stride) {
    for (int j = 0; j < h; ++j)
        memcpy(to + size_t(j) * size_t(to_stride), from.at + size_t(j) * size_t(from.stride), size_t(w));
}

}  // namespace

bool scale_plane(const uint8_t *src, int src_stride, const Window &sw, uint8_t *dst, int dst_stride,
                 const Window &dw) {
    if (sw.w <= 0 || sw.h <= 0 || dw.w <= 0 || dw.h <= 0) return true;
    SwsContext *c = scaler_for(sw.w, sw.h, dw.w, dw.h, AV_PIX_FMT_GRAY8);
    if (!c) return false;
    thread_local std::vector<uint8_t> mem;
    const Lines l = scratch_lines(mem, dw.w, dw.h);
    const uint8_t *in[1] = {src + size_t(sw.y) * size_t(src_stride) + size_t(sw.x)};
    uint8_t *out[1] = {l.at};
    const int in_stride[1] = {src_stride}, out_stride[1] = {l.stride};
    // sws_scale returns the number of lines it produced. On a short count the target has not been
    // touched yet.
    if (sws_scale(c, in, in_stride, 0, sw.h, out, out_stride) != dw.h) return false;
    copy_lines(l, dw.w, dw.h, dst + size_t(dw.y) * size_t(dst_stride) + size_t(dw.x), dst_stride);
    return true;
}

bool scale420(const Planar &src, const Window &sw, const Planar &dst, const Window &dw) {
    if (sw.w <= 0 || sw.h <= 0 || dw.w <= 0 || dw.h <= 0) return true;
    const int scw = chroma_w(src.w), dcw = chroma_w(dst.w);
    if ((sw.x | sw.y | dw.x | dw.y) & 1) {
        // A window at an odd position covers chroma samples that libswscale's
        // 4:2:0 (which halves the window's own size) would not: plane by plane.
        const Window sc = chroma_window(sw), dc = chroma_window(dw);
        // Stops at the first plane that fails; planes before it have already been written.
        return scale_plane(src.y, src.w, sw, dst.y, dst.w, dw) && scale_plane(src.cb, scw, sc, dst.cb, dcw, dc) &&
               scale_plane(src.cr, scw, sc, dst.cr, dcw, dc);
    }
    SwsContext *c = scaler_for(sw.w, sw.h, dw.w, dw.h, AV_PIX_FMT_YUV420P);
    if (!c) return false;
    const int cw = chroma_w(dw.w), ch = chroma_h(dw.h);
    thread_local std::vector<uint8_t> mem[3];
    const Lines ly = scratch_lines(mem[0], dw.w, dw.h), lb = scratch_lines(mem[1], cw, ch),
                lr = scratch_lines(mem[2], cw, ch);
    const size_t sy = size_t(sw.y), sx = size_t(sw.x), dy = size_t(dw.y), dx = size_t(dw.x);
    // The corners are even here, so halving them is exact and luma and chroma start at the same
    // spot.
    const uint8_t *in[3] = {src.y + sy * size_t(src.w) + sx, src.cb + sy / 2 * size_t(scw) + sx / 2,
                            src.cr + sy / 2 * size_t(scw) + sx / 2};
    uint8_t *out[3] = {ly.at, lb.at, lr.at};
    const int in_stride[3] = {src.w, scw, scw}, out_stride[3] = {ly.stride, lb.stride, lr.stride};
    if (sws_scale(c, in, in_stride, 0, sw.h, out, out_stride) != dw.h) return false;
    copy_lines(ly, dw.w, dw.h, dst.y + dy * size_t(dst.w) + dx, dst.w);
    copy_lines(lb, cw, ch, dst.cb + dy / 2 * size_t(dcw) + dx / 2, dcw);
    copy_lines(lr, cw, ch, dst.cr + dy / 2 * size_t(dcw) + dx / 2, dcw);
    return true;
}

void flip420(const Planar &src, const Planar &dst) {
    // Source and target must be separate memory: in place, the right half would be overwritten
    // before it is read.
    auto flip = [](const uint8_t *s, uint8_t *d, int w, int h) {
        for (int y = 0; y < h; ++y) {
            const uint8_t *a = s + size_t(y) * size_t(w);
            uint8_t *b = d + size_t(y) * size_t(w);
            for (int x = 0; x < w; ++x) b[w - 1 - x] = a[x];
        }
    };
    flip(src.y, dst.y, src.w, src.h);
    flip(src.cb, dst.cb, chroma_w(src.w), chroma_h(src.h));
    flip(src.cr, dst.cr, chroma_w(src.w), chroma_h(src.h));
}

void rotate420(const Planar &src, const Planar &dst, int quarter_turns) {
    rotate_plane(src.y, src.w, src.h, dst.y, quarter_turns);
    rotate_plane(src.cb, chroma_w(src.w), chroma_h(src.h), dst.cb, quarter_turns);
    rotate_plane(src.cr, chroma_w(src.w), chroma_h(src.h), dst.cr, quarter_turns);
}

void rotate32(const uint32_t *src, int sw, int sh, const Window &win, uint32_t *dst, int dw, int dh, int dx, int dy,
              int quarter_turns) {
    (void)sh;
    for (int j = 0; j < win.h; ++j) {
        const uint32_t *s = src + size_t(win.y + j) * size_t(sw) + win.x;
        for (int i = 0; i < win.w; ++i) {
            int x, y;
            // The mask brings any turn count into 0 to 3, so 5 acts as 1 and -1 as 3.
            switch (quarter_turns & 3) {
            case 1: x = dx + (win.h - 1 - j), y = dy + i; break;
            case 2: x = dx + (win.w - 1 - i), y = dy + (win.h - 1 - j); break;
            case 3: x = dx + j, y = dy + (win.w - 1 - i); break;
            default: x = dx + i, y = dy + j; break;
            }
            if (x >= 0 && y >= 0 && x < dw && y < dh) dst[size_t(y) * size_t(dw) + size_t(x)] = s[i];
        }
    }
}

void yuv_to_rgb(int y, int cb, int cr, uint8_t *r, uint8_t *g, uint8_t *b) {
    // Fixed point with 8 fraction bits; the 128 rounds to nearest. White, Y 235 with neutral
    // chroma, gives (298 * 219 + 128) >> 8 = 255, and Y 255 would give 278, hence the clipping.
    const int c = 298 * (y - 16) + 128, d = cb - 128, e = cr - 128;
    *r = clip8((c + 409 * e) >> 8);
    *g = clip8((c - 100 * d - 208 * e) >> 8);
    *b = clip8((c + 516 * d) >> 8);
}

}  // namespace board::pic
