// The moving scene: a scrolling texture with a bouncing block, a little
// sensor noise and the capture time drawn in, so the encoder has real work
// (a plain picture would compress to nothing) and every picture differs.
#include "scene.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace board {

namespace {

// Must be a power of two: coordinates wrap with & (kTex - 1), which also brings negative ones back
// into range, -1 becoming 511.
constexpr int kTex = 512;

struct Tables {
    std::vector<uint8_t> tex[2];  // one texture per camera
    std::vector<uint8_t> noise;   // 64 KiB of small offsets
    Tables() {
        for (int t = 0; t < 2; ++t) {
            tex[t].resize(kTex * kTex);
            // Fixed seeds give the same textures on every run, and a different one per camera. The
            // seed must not be zero, since the xorshift steps below would then yield zeros
            // forever.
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
            // The box filter runs in two passes, sums along the lines and then down the columns,
            // so a texel costs 14 additions instead of 49. Both passes wrap at the edges, which
            // lets the texture repeat without a seam.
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
                    // Averages the 49 texels and cuts the contrast to an eighth around mid grey:
                    // an average of 200 becomes 128 + 72 / 8 = 137. The results span 112 to 143,
                    // which leaves headroom for the noise added when drawing.
                    int v = 128 + (sum / 49 - 128) / 8;
                    tex[t][y * kTex + x] = uint8_t(std::clamp(v, 16, 235));
                }
        }
        noise.resize(65536);
        uint32_t s = 12345;
        for (auto &v : noise) {
            s = s * 1103515245u + 12345u;
            // Takes the upper bits, because the low bits of such a generator repeat after a short
            // period.
            v = uint8_t((s >> 16) % 9);  // 0..8
        }
    }
};
// Built on the first call, which C++ guarantees happens once even with several threads. The tables
// are constant afterwards, so they are read without a lock.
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

// Returns the index into kFont, so the two must keep the same order. Any other character, the
// space included, becomes the blank glyph 13.
int glyph(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c == ':') return 10;
    if (c == '-') return 11;
    if (c == '.') return 12;
    return 13;
}

// Draws bright text on a dark box in the luma plane only, with its top left corner at (x0, y0). x0
// must be less than w, because the box's clipped width is w - x0.
void draw_text(uint8_t *y, int w, int h, int x0, int y0, const char *text, int scale) {
    int n = int(strlen(text));
    // Each character takes 6 columns, 5 of glyph and 1 of gap, and a margin of one dot surrounds
    // the text. Twelve characters at scale 2 need a box of 148 x 18.
    int bw = n * 6 * scale + 2 * scale, bh = 9 * scale;
    for (int r = 0; r < bh && y0 + r < h; ++r) memset(y + (y0 + r) * w + x0, 16, size_t(std::min(bw, w - x0)));
    for (int i = 0; i < n; ++i) {
        const auto &g = kFont[size_t(glyph(text[i]))];
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 5; ++c) {
                if (!(g[size_t(r)] & (0x10 >> c))) continue;
                int px = x0 + scale + (i * 6 + c) * scale, py = y0 + scale + r * scale;
                // A dot that would cross the right edge is dropped whole; at the bottom only the
                // lines outside are lost.
                for (int dy = 0; dy < scale; ++dy)
                    if (py + dy < h && px + scale <= w) memset(y + (py + dy) * w + px, 235, size_t(scale));
            }
    }
}

}  // namespace

bool scene_from_name(const std::string &name, Scene *out) {
    if (name == "moving") *out = Scene::Moving;
    else if (name == "still") *out = Scene::Still;
    else if (name == "road") *out = Scene::Road;
    else if (name == "parked") *out = Scene::Parked;
    else return false;
    return true;
}

const char *scene_names() { return "moving, still, road, parked"; }

// ---- road and parked scenes ----------------------------------------------------------
namespace {

// A value that moves linearly from `from` to `to` over `seconds` of capture
// time, starting at the first picture drawn after the change.
struct Ramp {
    double from = 0, to = 0, seconds = 0;
    double start = -1;  // capture time of the first picture since the change
    double at(double now) {
        // The clock starts with the first picture drawn, not with the command, so no part of the
        // movement is lost in between. This makes at() a modifying call.
        if (start < 0) start = now;
        // Zero seconds means a jump to the target. Otherwise the value is interpolated: from -10
        // to 10 over 4 seconds, it is -5 one second after the start.
        if (seconds <= 0 || now >= start + seconds) return to;
        return from + (to - from) * (now - start) / seconds;
    }
    void set(double now_value, double target, double secs) {
        from = now_value, to = target, seconds = secs, start = -1;
    }
};

// The order must match kLineNames: scene_ctl turns an index into that table into a Lines value,
// and scene_describe does the reverse.
enum class Lines { Both, Left, Right, None, Dashed };
const char *const kLineNames[] = {"both", "left", "right", "none", "dashed"};

// Position and size are in pixels of the 160 x 120 copy, dx and dy in those pixels per second. cam
// is 0 for front and 1 for rear; a negative start means not drawn yet.
struct ParkedObject {
    int cam, x, y, w, h;
    double dx, dy, seconds;  // seconds 0: until cleared
    double start = -1;
    int number;
};

// Settings of both the road and the parked scene, guarded by g_params_m. last_offset and
// last_light hold the values in effect, so that a new ramp continues from there without a jump.
struct Params {
    Ramp offset;  // percent of the width
    int width = 60;
    Lines lines = Lines::Both;
    double last_offset = 0;
    std::vector<ParkedObject> objects;
    int next_object = 1;
    Ramp light;
    double last_light = 0;
};

std::mutex g_params_m;
Params g_params;

bool parse_num(const std::string &s, double *v) {
    char *end = nullptr;
    *v = strtod(s.c_str(), &end);
    // The whole string must be a number: "12x" and an empty string are refused.
    return !s.empty() && end && *end == 0;
}
bool parse_whole(const std::string &s, int *v) {
    double d;
    // Judges the value, not the spelling: "60.0" passes and "60.5" does not.
    if (!parse_num(s, &d) || d != int(d)) return false;
    *v = int(d);
    return true;
}

// Small per-pixel noise in -n..n, different per picture.
inline int noise_at(int x, int y, uint32_t frame, int n) {
    // Hashes position and picture number, so the noise needs no stored state and the same picture
    // always gets the same noise. With n = 4 the remainder of 0 to 8 becomes -4 to 4.
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ frame * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return int(h % uint32_t(2 * n + 1)) - n;
}

// Draws sky, road and bonnet from top to bottom, with the markings converging at the horizon. The
// caller holds g_params_m, because evaluating the ramp changes p.
void render_road(Params &p, uint32_t frame, double now, uint8_t *y, uint8_t *cb, uint8_t *cr, int w, int h) {
    const uint8_t *tex = tables().tex[0].data();
    const double offset = p.last_offset = p.offset.at(now);
    const int horizon = int(0.40 * h), bonnet = int(0.90 * h);
    // half is the distance from the lane's centre to a marking at the bonnet: width 60 in a
    // picture 400 wide gives 120 pixels, and an offset of 10 shifts both markings by 40.
    const double cx = 0.5 * w, half = p.width / 200.0 * w, shift = offset / 100.0 * w;
    const double mark = 0.02 * w / 2;  // half the marking's width at the bonnet
    for (int r = 0; r < h; ++r) {
        uint8_t *out = y + r * w;
        if (r < horizon) {
            memset(out, 170, size_t(w));
            continue;
        }
        if (r >= bonnet) {
            memset(out, 40, size_t(w));
            continue;
        }
        const uint8_t *row = tex + (r & (kTex - 1)) * kTex;
        for (int x = 0; x < w; ++x) out[x] = uint8_t(80 + (row[x & (kTex - 1)] - 128) / 2 + noise_at(x, r, frame, 4));
        // Scales both the position and the thickness of the markings, so whatever the offset they
        // meet at the centre of the horizon.
        const double t = double(r - horizon) / (bonnet - horizon);  // 0 at the horizon, 1 at the bonnet
        const double hw = mark * t;
        for (int side = 0; side < 2; ++side) {
            if (p.lines == Lines::None || (p.lines == Lines::Left && side) || (p.lines == Lines::Right && !side))
                continue;
            // Dashes of the right marking move towards the car: equal steps
            // of depth (1 / t) per dash, moving with capture time.
            if (p.lines == Lines::Dashed && side && std::fmod(4.0 / (t + 0.05) - now * 6, 2.0) >= 1.0) continue;
            // With the numbers above, halfway down the road the right marking is at 200 + (120 +
            // 40) * 0.5 = 280.
            const double at = cx + ((side ? half : -half) + shift) * t;
            const int x0 = std::max(0, int(std::floor(at - hw))), x1 = std::min(w - 1, int(std::ceil(at + hw)));
            // Compares pixel centres and allows half a pixel extra, so that the marking does not
            // vanish near the horizon, where hw approaches 0.
            for (int x = x0; x <= x1; ++x)
                if (std::fabs(x + 0.5 - at) <= hw + 0.5) out[x] = uint8_t(220 + noise_at(x, r, frame, 4));
        }
    }
    // 128 is neutral chroma, so the picture is grey. The chroma planes are packed, with lines of w
    // / 2 bytes.
    memset(cb, 128, size_t(w / 2) * size_t(h / 2));
    memset(cr, 128, size_t(w / 2) * size_t(h / 2));
}

void render_parked(Params &p, int ch, uint32_t frame, double now, uint8_t *y, uint8_t *cb, uint8_t *cr, int w,
                   int h) {
    const uint8_t *tex = tables().tex[ch & 1].data();
    const int light = int(std::lround(p.last_light = p.light.at(now)));
    for (int r = 0; r < h; ++r) {
        const uint8_t *row = tex + (r & (kTex - 1)) * kTex;
        uint8_t *out = y + r * w;
        // the texture's 16..235 spread over 40..160
        for (int x = 0; x < w; ++x) {
            // A texel of 128 gives 40 + 112 * 120 / 219 = 101 before noise and light. The light
            // can move it by up to 100 either way, hence the clamp.
            const int v = 40 + (row[x & (kTex - 1)] - 16) * 120 / 219 + noise_at(x, r, frame, 2) + light;
            out[x] = uint8_t(std::clamp(v, 0, 255));
        }
    }
    for (ParkedObject &o : p.objects) {
        if (o.cam != (ch & 1)) continue;
        // The movement starts with the first picture drawn by the object's own camera.
        if (o.start < 0) o.start = now;
        // After its seconds an object stops and stays where it is; with 0 it keeps moving until it
        // is cleared.
        const double run = o.seconds > 0 ? std::min(now - o.start, o.seconds) : now - o.start;
        const double ox = o.x + o.dx * run, oy = o.y + o.dy * run;
        // in pixels of the 160 x 120 copy
        const int x0 = int(ox * w / 160), y0 = int(oy * h / 120);
        const int x1 = int((ox + o.w) * w / 160), y1 = int((oy + o.h) * h / 120);
        // Clipped to the picture, since its movement may carry an object partly or wholly outside.
        for (int r = std::max(0, y0); r < std::min(h, y1); ++r)
            for (int x = std::max(0, x0); x < std::min(w, x1); ++x)
                y[r * w + x] = uint8_t(std::clamp(200 + ((x ^ r) & 31) + light, 0, 255));
    }
    memset(cb, 128, size_t(w / 2) * size_t(h / 2));
    memset(cr, 128, size_t(w / 2) * size_t(h / 2));
}

// The limits named in both usage texts are enforced in scene_ctl and must be changed there as
// well.
const char *kRoadUsage =
    "camera scene road [offset P | drift P SECONDS | width P | lines both|left|right|none|dashed]\n"
    "  P: offset -40..40 (percent of the width, positive moves the markings right), width 20..100";
const char *kParkedUsage =
    "camera scene parked [object front|rear X Y W H [DX DY [SECONDS]] | clear | light DELTA SECONDS]\n"
    "  X Y W H in pixels of the 160 x 120 copy, DELTA -100..100";

}  // namespace

void scene_reset_params() {
    std::lock_guard<std::mutex> g(g_params_m);
    // Also drops all parked objects and restarts their numbering at 1.
    g_params = Params{};
}

std::string scene_describe(Scene scene) {
    std::lock_guard<std::mutex> g(g_params_m);
    const Params &p = g_params;
    char buf[160];
    switch (scene) {
    case Scene::Road:
        snprintf(buf, sizeof buf, "road offset %.1f width %d lines %s", p.last_offset, p.width,
                 kLineNames[int(p.lines)]);
        return buf;
    case Scene::Parked:
        snprintf(buf, sizeof buf, "parked objects %zu light %.0f", p.objects.size(), p.last_light);
        return buf;
    case Scene::Still: return "still";
    default: return "moving";
    }
}

// Returns false without touching *out when the first word is neither road nor parked, and false
// with the usage text there when the arguments are wrong. *selected is set only on success.
bool scene_ctl(const std::vector<std::string> &a, Scene *selected, std::string *out) {
    std::lock_guard<std::mutex> g(g_params_m);
    Params &p = g_params;
    const bool road = !a.empty() && a[0] == "road", parked = !a.empty() && a[0] == "parked";
    if (!road && !parked) return false;
    auto usage = [&] {
        *out = road ? kRoadUsage : kParkedUsage;
        return false;
    };
    double v = 0, secs = 0;
    if (road) {
        if (a.size() == 1) {
            // The bare scene name restores the defaults of both scenes, as they share one Params.
            p = Params{};
        } else if (a.size() == 3 && a[1] == "offset") {
            if (!parse_num(a[2], &v) || v < -40 || v > 40) return usage();
            p.offset.set(v, v, 0);
            // Recorded at once, so a drift given before the next picture still starts from this
            // offset.
            p.last_offset = v;
        } else if (a.size() == 4 && a[1] == "drift") {
            if (!parse_num(a[2], &v) || v < -40 || v > 40 || !parse_num(a[3], &secs) || secs < 0 || secs > 3600)
                return usage();
            // Starts from the offset in effect, so a drift that interrupts another one carries on
            // from where the markings stand.
            p.offset.set(p.last_offset, v, secs);
        } else if (a.size() == 3 && a[1] == "width") {
            int wd;
            if (!parse_whole(a[2], &wd) || wd < 20 || wd > 100) return usage();
            p.width = wd;
        } else if (a.size() == 3 && a[1] == "lines") {
            int k = 0;
            while (k < 5 && a[2] != kLineNames[k]) ++k;
            if (k == 5) return usage();
            p.lines = Lines(k);
        } else {
            return usage();
        }
        *selected = Scene::Road;
        return true;
    }
    if (a.size() == 1) {
        p = Params{};
    } else if (a[1] == "object" && (a.size() == 7 || a.size() == 9 || a.size() == 10)) {
        ParkedObject o{};
        if (a[2] != "front" && a[2] != "rear") return usage();
        o.cam = a[2] == "rear";
        // The starting box must lie wholly inside the 160 x 120 copy: x 100 with width 60 just
        // fits, 61 is refused.
        if (!parse_whole(a[3], &o.x) || !parse_whole(a[4], &o.y) || !parse_whole(a[5], &o.w) ||
            !parse_whole(a[6], &o.h) || o.x < 0 || o.y < 0 || o.w < 1 || o.h < 1 || o.x + o.w > 160 ||
            o.y + o.h > 120)
            return usage();
        // DX and DY come as a pair, which is why a command of 8 words was already turned away
        // above.
        if (a.size() >= 9 && (!parse_num(a[7], &o.dx) || !parse_num(a[8], &o.dy) || std::fabs(o.dx) > 160 ||
                              std::fabs(o.dy) > 120))
            return usage();
        if (a.size() == 10 && (!parse_num(a[9], &o.seconds) || o.seconds <= 0 || o.seconds > 3600)) return usage();
        o.start = -1;
        // Numbered only after all checks, so a refused command uses up no number. Clearing the
        // objects does not restart the count.
        o.number = p.next_object++;
        p.objects.push_back(o);
        *out = "object " + std::to_string(o.number);
    } else if (a.size() == 2 && a[1] == "clear") {
        p.objects.clear();
    } else if (a.size() == 4 && a[1] == "light") {
        if (!parse_num(a[2], &v) || v < -100 || v > 100 || !parse_num(a[3], &secs) || secs < 0 || secs > 3600)
            return usage();
        p.light.set(p.last_light, v, secs);
    } else {
        return usage();
    }
    *selected = Scene::Parked;
    return true;
}

void scene_render(Scene scene, int ch, uint32_t frame, uint32_t sec, uint32_t usec, uint8_t *y, uint8_t *cb,
                  uint8_t *cr, int w, int h) {
    if (scene == Scene::Road || scene == Scene::Parked) {
        const double now = sec + usec / 1e6;
        {
            // Held for the whole drawing, because the renderers write back ramp starts, object
            // starts and last values that scene_ctl and scene_describe use.
            std::lock_guard<std::mutex> g(g_params_m);
            if (scene == Scene::Road)
                render_road(g_params, frame, now, y, cb, cr, w, h);
            else
                render_parked(g_params, ch, frame, now, y, cb, cr, w, h);
        }
        if (scene == Scene::Parked) return;  // no capture time: its digits would be movement
        char text[48];
        time_t tt = time_t(sec);
        struct tm tm;
        gmtime_r(&tt, &tm);
        snprintf(text, sizeof text, "%02d:%02d:%02d.%03u", tm.tm_hour, tm.tm_min, tm.tm_sec, usec / 1000);
        const int scale = std::max(1, w / 400);
        // Drawn only if it fits well inside the sky: the box ends at 11 * scale, so the clock
        // never covers the markings.
        if (14 * scale < int(0.40 * h)) draw_text(y, w, h, 2 * scale, 2 * scale, text, scale);
        return;
    }
    const Tables &t = tables();
    const uint8_t *tex = t.tex[ch & 1].data();
    const bool moving = scene == Scene::Moving;
    // The texture scrolls 5 pixels per picture, in opposite directions for odd and even channels.
    // Negative shifts are fine, as the mask below wraps them.
    const int shift = moving ? int(frame * 5u) * (ch & 1 ? 1 : -1) : 0;
    const int vshift = moving ? int(frame) : 0;
    for (int r = 0; r < h; ++r) {
        const uint8_t *row = tex + ((r + vshift) & (kTex - 1)) * kTex;
        uint8_t *out = y + r * w;
        for (int x = 0; x < w; ++x) out[x] = row[(x + shift) & (kTex - 1)];
        if (moving) {
            // Each line of each picture starts elsewhere in the noise table. The modulus leaves
            // 1024 bytes behind the start, just what the index x & 0x3FF can reach.
            const uint8_t *nz = t.noise.data() + ((uint32_t(r) * 977u + frame * 7919u) % (65536u - 1024u));
            for (int x = 0; x < w; ++x) out[x] = uint8_t(out[x] + nz[x & 0x3FF]);
        }
    }
    if (moving) {
        // a block bouncing across the picture
        int bw = w / 6, bh = h / 6;
        int span_x = w - bw, span_y = h - bh;
        // The position runs through twice the free span, and the second half is mirrored to make
        // the block turn back. At w 640 the span is 534: picture 100 gives 900, which becomes 1068
        // - 900 = 168.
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
            // Diagonal bands in 8 steps of 4, from 114 to 142, each 16 samples wide. They move by
            // half the luma shift, because chroma has half the resolution.
            u[x] = uint8_t(128 + ((((x + shift / 2) >> 4) + (r >> 4)) & 7) * 4 - 14);
            // A constant tint per camera tells the two apart at a glance.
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
    // The text is left out when the picture is too small for it. Its 25 characters at scale 2 need
    // 308 pixels, so a picture 300 wide gets none.
    if (int(strlen(text)) * 6 * scale + 4 * scale < w && 12 * scale < h) draw_text(y, w, h, 2 * scale, 2 * scale, text, scale);
}

}  // namespace board
