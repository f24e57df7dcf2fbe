#include "picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace board::pic {

namespace {

constexpr int kShift = 8;  // filter weights sum to 1 << kShift: 16-bit sums hold 255 x 256

// Per output pixel: the first input pixel it reads and its weights (all of
// them 0 or more, so sums of weight x pixel stay below 1 << 16).
struct Filter {
    int src = 0, dst = 0, taps = 0;
    std::vector<int> first;      // dst entries
    std::vector<uint16_t> coef;  // dst x taps
};

void make_filter(Filter &f, int src, int dst) {
    f.src = src;
    f.dst = dst;
    const double step = double(src) / dst;
    const double radius = std::max(1.0, step);
    f.taps = std::min(src, int(std::ceil(2 * radius)) + 1);
    f.first.assign(size_t(dst), 0);
    f.coef.assign(size_t(dst) * size_t(f.taps), 0);
    std::vector<double> w(size_t(f.taps)), folded(size_t(f.taps));
    for (int i = 0; i < dst; ++i) {
        const double centre = (i + 0.5) * step - 0.5;
        int lo = int(std::floor(centre - radius)) + 1;
        double sum = 0;
        for (int t = 0; t < f.taps; ++t) {
            double d = std::fabs(lo + t - centre) / radius;
            w[size_t(t)] = d < 1 ? 1 - d : 0;
            sum += w[size_t(t)];
        }
        // Taps beyond the picture's edges count as its edge pixel: fold them in.
        int first = std::clamp(lo, 0, std::max(0, src - f.taps));
        std::fill(folded.begin(), folded.end(), 0.0);
        for (int t = 0; t < f.taps; ++t) {
            int k = std::clamp(std::clamp(lo + t, 0, src - 1) - first, 0, f.taps - 1);
            folded[size_t(k)] += w[size_t(t)];
        }
        f.first[size_t(i)] = first;
        uint16_t *c = f.coef.data() + size_t(i) * size_t(f.taps);
        int total = 0, biggest = 0;
        for (int t = 0; t < f.taps; ++t) {
            c[t] = uint16_t(std::lround(folded[size_t(t)] / sum * (1 << kShift)));
            total += c[t];
            if (c[t] > c[biggest]) biggest = t;
        }
        c[biggest] = uint16_t(c[biggest] + (1 << kShift) - total);
    }
}

// Filters are reused: the same few sizes come back with every picture.
std::shared_ptr<const Filter> filter_for(int src, int dst) {
    thread_local std::vector<std::shared_ptr<const Filter>> cache;
    for (const auto &f : cache)
        if (f->src == src && f->dst == dst) return f;
    if (cache.size() >= 16) cache.erase(cache.begin());
    auto f = std::make_shared<Filter>();
    make_filter(*f, src, dst);
    cache.push_back(f);
    return f;
}

// One line across: `taps` known at compile time for the usual steps.
template <int T>
void filter_line(const uint8_t *s, const Filter &f, uint8_t *d) {
    const int taps = T ? T : f.taps;
    const uint16_t *c = f.coef.data();
    for (int i = 0; i < f.dst; ++i, c += taps) {
        const uint8_t *p = s + f.first[size_t(i)];
        unsigned acc = 1u << (kShift - 1);
        for (int t = 0; t < taps; ++t) acc += unsigned(c[t]) * p[t];
        d[i] = uint8_t(acc >> kShift);
    }
}

void filter_across(const uint8_t *s, const Filter &f, uint8_t *d) {
    switch (f.taps) {
    case 2: filter_line<2>(s, f, d); break;
    case 3: filter_line<3>(s, f, d); break;
    case 4: filter_line<4>(s, f, d); break;
    case 5: filter_line<5>(s, f, d); break;
    case 6: filter_line<6>(s, f, d); break;
    case 7: filter_line<7>(s, f, d); break;
    case 8: filter_line<8>(s, f, d); break;
    case 9: filter_line<9>(s, f, d); break;
    default: filter_line<0>(s, f, d); break;
    }
}

inline uint8_t clip8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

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
    p.cb = base + size_t(w) * size_t(h);
    p.cr = p.cb + size_t(chroma_w(w)) * size_t(chroma_h(h));
    return p;
}

bool window_inside(const Window &win, int w, int h) {
    return win.w > 0 && win.h > 0 && win.x >= 0 && win.y >= 0 && win.x <= w - win.w && win.y <= h - win.h;
}

void scale_plane(const uint8_t *src, int src_stride, const Window &sw, uint8_t *dst, int dst_stride,
                 const Window &dw) {
    if (sw.w <= 0 || sw.h <= 0 || dw.w <= 0 || dw.h <= 0) return;
    const auto hfp = filter_for(sw.w, dw.w), vfp = filter_for(sw.h, dw.h);
    const Filter &hf = *hfp, &vf = *vfp;
    // Down the columns first (whole lines at a time, which the compiler turns
    // into vector code), then across each of the fewer lines left.
    thread_local std::vector<uint16_t> acc;
    thread_local std::vector<uint8_t> line;
    acc.resize(size_t(sw.w));
    line.resize(size_t(sw.w));
    for (int j = 0; j < dw.h; ++j) {
        const uint8_t *col = src + size_t(sw.y) * size_t(src_stride) + sw.x;
        uint8_t *d = dst + size_t(dw.y + j) * size_t(dst_stride) + dw.x;
        const uint8_t *down;
        if (sw.h == dw.h) {
            down = col + size_t(j) * size_t(src_stride);
        } else {
            const int first = vf.first[size_t(j)];
            const uint16_t *c = vf.coef.data() + size_t(j) * size_t(vf.taps);
            uint16_t *a = acc.data();
            const int n = sw.w;
            for (int i = 0; i < n; ++i) a[i] = 1u << (kShift - 1);
            for (int t = 0; t < vf.taps; ++t) {
                const uint16_t k = c[t];
                if (!k) continue;
                const uint8_t *m = col + size_t(first + t) * size_t(src_stride);
                for (int i = 0; i < n; ++i) a[i] = uint16_t(a[i] + k * m[i]);
            }
            uint8_t *l = line.data();
            for (int i = 0; i < n; ++i) l[i] = uint8_t(a[i] >> kShift);
            down = l;
        }
        if (sw.w == dw.w)
            memcpy(d, down, size_t(dw.w));
        else
            filter_across(down, hf, d);
    }
}

void scale420(const Planar &src, const Window &sw, const Planar &dst, const Window &dw) {
    scale_plane(src.y, src.w, sw, dst.y, dst.w, dw);
    Window sc = chroma_window(sw), dc = chroma_window(dw);
    scale_plane(src.cb, chroma_w(src.w), sc, dst.cb, chroma_w(dst.w), dc);
    scale_plane(src.cr, chroma_w(src.w), sc, dst.cr, chroma_w(dst.w), dc);
}

void flip420(const Planar &src, const Planar &dst) {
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
    const int c = 298 * (y - 16) + 128, d = cb - 128, e = cr - 128;
    *r = clip8((c + 409 * e) >> 8);
    *g = clip8((c - 100 * d - 208 * e) >> 8);
    *b = clip8((c + 516 * d) >> 8);
}

}  // namespace board::pic
