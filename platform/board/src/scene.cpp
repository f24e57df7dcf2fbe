// The moving scene: a scrolling texture with a bouncing block, a little
// sensor noise and the capture time drawn in, so the encoder has real work
// (a plain picture would compress to nothing) and every picture differs.
#include "scene.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace board {

namespace {

constexpr int kTex = 512;

struct Tables {
    std::vector<uint8_t> tex[2];  // one texture per camera
    std::vector<uint8_t> noise;   // 64 KiB of small offsets
    Tables() {
        for (int t = 0; t < 2; ++t) {
            tex[t].resize(kTex * kTex);
            uint32_t s = 0x9E3779B9u * uint32_t(t + 1);
            std::vector<uint8_t> raw(kTex * kTex);
            for (auto &v : raw) {
                s ^= s << 13;
                s ^= s >> 17;
                s ^= s << 5;
                v = uint8_t(s >> 24);
            }
            // soften to blobs of several pixels (7 x 7 box): texture the
            // encoder can predict, not noise
            std::vector<int> tmp(kTex * kTex);
            for (int y = 0; y < kTex; ++y)
                for (int x = 0; x < kTex; ++x) {
                    int sum = 0;
                    for (int d = -3; d <= 3; ++d) sum += raw[y * kTex + ((x + d) & (kTex - 1))];
                    tmp[y * kTex + x] = sum;
                }
            for (int y = 0; y < kTex; ++y)
                for (int x = 0; x < kTex; ++x) {
                    int sum = 0;
                    for (int d = -3; d <= 3; ++d) sum += tmp[((y + d) & (kTex - 1)) * kTex + x];
                    int v = 128 + (sum / 49 - 128) / 8;
                    tex[t][y * kTex + x] = uint8_t(std::clamp(v, 16, 235));
                }
        }
        noise.resize(65536);
        uint32_t s = 12345;
        for (auto &v : noise) {
            s = s * 1103515245u + 12345u;
            v = uint8_t((s >> 16) % 9);  // 0..8
        }
    }
};
const Tables &tables() {
    static Tables t;
    return t;
}

// 5 x 7 digits and a few signs, one row per byte (bit 4 = left column).
const std::array<std::array<uint8_t, 7>, 14> kFont = {{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}, {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
}};

int glyph(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c == ':') return 10;
    if (c == '-') return 11;
    if (c == '.') return 12;
    return 13;
}

void draw_text(uint8_t *y, int w, int h, int x0, int y0, const char *text, int scale) {
    int n = int(strlen(text));
    int bw = n * 6 * scale + 2 * scale, bh = 9 * scale;
    for (int r = 0; r < bh && y0 + r < h; ++r) memset(y + (y0 + r) * w + x0, 16, size_t(std::min(bw, w - x0)));
    for (int i = 0; i < n; ++i) {
        const auto &g = kFont[size_t(glyph(text[i]))];
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 5; ++c) {
                if (!(g[size_t(r)] & (0x10 >> c))) continue;
                int px = x0 + scale + (i * 6 + c) * scale, py = y0 + scale + r * scale;
                for (int dy = 0; dy < scale; ++dy)
                    if (py + dy < h && px + scale <= w) memset(y + (py + dy) * w + px, 235, size_t(scale));
            }
    }
}

}  // namespace

bool scene_from_name(const std::string &name, Scene *out) {
    if (name == "moving") *out = Scene::Moving;
    else if (name == "still") *out = Scene::Still;
    else return false;
    return true;
}

const char *scene_names() { return "moving, still"; }

void scene_render(Scene scene, int ch, uint32_t frame, uint32_t sec, uint32_t usec, uint8_t *y, uint8_t *cb,
                  uint8_t *cr, int w, int h) {
    const Tables &t = tables();
    const uint8_t *tex = t.tex[ch & 1].data();
    const bool moving = scene == Scene::Moving;
    const int shift = moving ? int(frame * 5u) * (ch & 1 ? 1 : -1) : 0;
    const int vshift = moving ? int(frame) : 0;
    for (int r = 0; r < h; ++r) {
        const uint8_t *row = tex + ((r + vshift) & (kTex - 1)) * kTex;
        uint8_t *out = y + r * w;
        for (int x = 0; x < w; ++x) out[x] = row[(x + shift) & (kTex - 1)];
        if (moving) {
            const uint8_t *nz = t.noise.data() + ((uint32_t(r) * 977u + frame * 7919u) % (65536u - 1024u));
            for (int x = 0; x < w; ++x) out[x] = uint8_t(out[x] + nz[x & 0x3FF]);
        }
    }
    if (moving) {
        // a block bouncing across the picture
        int bw = w / 6, bh = h / 6;
        int span_x = w - bw, span_y = h - bh;
        int px = int((frame * 9u) % uint32_t(2 * span_x)), py = int((frame * 5u) % uint32_t(2 * span_y));
        if (px > span_x) px = 2 * span_x - px;
        if (py > span_y) py = 2 * span_y - py;
        for (int r = 0; r < bh; ++r) {
            uint8_t *out = y + (py + r) * w + px;
            for (int x = 0; x < bw; ++x) out[x] = uint8_t(200 + ((x ^ r) & 31));
        }
    }
    const int cw = w / 2, chh = h / 2;
    for (int r = 0; r < chh; ++r) {
        uint8_t *u = cb + r * cw, *v = cr + r * cw;
        for (int x = 0; x < cw; ++x) {
            u[x] = uint8_t(128 + ((((x + shift / 2) >> 4) + (r >> 4)) & 7) * 4 - 14);
            v[x] = uint8_t(ch & 1 ? 150 : 110);
        }
    }
    time_t tt = time_t(sec);
    struct tm tm;
    gmtime_r(&tt, &tm);
    char text[48];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03u %d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, usec / 1000, ch);
    int scale = std::max(2, w / 320);
    if (int(strlen(text)) * 6 * scale + 4 * scale < w && 12 * scale < h) draw_text(y, w, h, 2 * scale, 2 * scale, text, scale);
}

}  // namespace board
