// The display side of the board: the display mixer (eight read channels, two
// mixers, the LCD and composite controllers), their vertical syncs, the
// scaler and the 2D engine, and the board's own display drivers /dev/fb0,
// /dev/overlay and /dev/composite. The panel's image is composed from what
// the mixer shows when somebody looks (a screenshot), as the panel scans it.
#include <fcntl.h>
#include <linux/fb.h>
#include <png.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/display.h"
#include "board_services.h"
#include "display_internal.h"
#include "internal.h"
#include "picture.h"
#include "shared/mux_records.h"
#include "vkernel_host.h"

namespace board {

namespace {

// One read channel's registers as the setters leave them. They are a pending state: draw_layer is
// given the copy that VIOC_WMIX_SetUpdate makes in Mixer::shown.
struct Rdma {
    uint32_t base[3] = {};
    uint32_t fmt = VIOC_IMG_FMT_YUV420SEP;
    uint32_t w = 0, h = 0;
    uint32_t line = 0;  // bytes of a line of the first plane; 0: from the width
    bool on = false;
    bool y2r = false;
    uint32_t y2r_mode = 0;
    bool interlaced = false;
    uint32_t xscale = 0, yscale = 0;
};

struct Layer {
    uint32_t x = 0, y = 0;
    bool key = false;
    uint8_t key_rgb[3] = {}, mask[3] = {};
    bool alpha = false;  // blending with the level and each pixel's alpha
    uint32_t level = 255;
};

// Two sets of values: layer is what programs are setting up, shown and shown_layer what the screen
// carries. VIOC_WMIX_SetUpdate copies one to the other, so a half-made change does not reach a
// picture.
struct Mixer {
    Layer layer[VIOC_WMIX_LAYERS];
    // what the mixer shows: its channels and layers as of its last update
    Rdma shown[VIOC_WMIX_LAYERS];
    Layer shown_layer[VIOC_WMIX_LAYERS];
    uint64_t updates = 0;
    uint64_t pictures = 0;  // updates that showed a new picture on the video layer
};

struct Controller {
    bool on = false;
    uint32_t w = 0, h = 0;
    int hz = 60;
    // Sync k falls at epoch + k periods on the monotonic clock; it is set when the service starts,
    // and vsync_wait reads it without the mutex.
    int64_t epoch = 0;  // the first sync
    std::atomic<uint64_t> syncs{0};
};

struct State {
    // Not recursive: the VIOC_ functions, count_request and request_counts lock it themselves and
    // must be called with it free.
    std::mutex m;
    // Channel n feeds layer n % VIOC_WMIX_LAYERS of mixer n / VIOC_WMIX_LAYERS: with four layers
    // channel 5 is layer 1 of mixer 1.
    Rdma rdma[VIOC_RDMA_CHANNELS];
    Mixer mix[2];
    Controller disp[2];
    // requests of the board's drivers, by number, and the values they left
    std::map<std::string, std::map<unsigned, uint64_t>> requests;
    uint32_t fb_output = 0;
    overlay_window overlay{};
    composite_layer layer_record{};
};
// Shared with the C functions at the end, and not deleted, so it outlives threads still waiting
// for a sync at exit.
State &st() {
    static auto *s = new State;
    return *s;
}

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Per copy (lane, motion 0, motion 1): ready answers of 1, clears.
std::atomic<uint64_t> g_copies[3][2];

std::string copy_counts() {
    static const char *const kNames[3] = {"lane", "motion0", "motion1"};
    std::string out;
    for (int c = 0; c < 3; ++c)
        out += std::string(c ? " " : "") + kNames[c] + " ready " + std::to_string(g_copies[c][0].load()) +
               " cleared " + std::to_string(g_copies[c][1].load());
    return out + "\n";
}

// Called before a request is looked at, so refused and unknown ones are counted too. The map entry
// starts at 0 on first use.
void count_request(const char *dev, unsigned cmd) {
    std::lock_guard<std::mutex> g(st().m);
    st().requests[dev][cmd]++;
}

// ---- composition -------------------------------------------------------------
using Rgb = RgbImage;

// Host pointer of `len` bytes at `phys`, else null (a channel pointing
// nowhere shows nothing instead of reading outside memory).
const uint8_t *mem_at(uint32_t phys, uint64_t len) { return phys ? phys_ptr(phys, len) : nullptr; }

void blend(uint8_t *out, uint8_t r, uint8_t g, uint8_t b, unsigned weight) {
    if (weight >= 255) {
        out[0] = r, out[1] = g, out[2] = b;
        return;
    }
    // Weighted mean rounded to nearest by the 127: 200 over 100 at weight 128 gives (25600 + 12700
    // + 127) / 255 = 150.
    out[0] = uint8_t((r * weight + out[0] * (255 - weight) + 127) / 255);
    out[1] = uint8_t((g * weight + out[1] * (255 - weight) + 127) / 255);
    out[2] = uint8_t((b * weight + out[2] * (255 - weight) + 127) / 255);
}

// With the key 255, 0, 255 and the masks 248, 252, 248, red 250 matches because 250 & 248 and 255
// & 248 are both 248, while red 247 gives 240 and does not. Green matches from 0 to 3.
bool keyed(const Layer &l, uint8_t r, uint8_t g, uint8_t b) {
    return l.key && (r & l.mask[0]) == (l.key_rgb[0] & l.mask[0]) && (g & l.mask[1]) == (l.key_rgb[1] & l.mask[1]) &&
           (b & l.mask[2]) == (l.key_rgb[2] & l.mask[2]);
}

// Draws one channel over what img already holds. Anything it cannot draw, such as an unset size,
// an unknown format or an address mem_at does not find, leaves the image as it is.
void draw_layer(Rgb &img, const Rdma &r, const Layer &l) {
    if (!r.on || !r.w || !r.h) return;
    // Clipped at the right and bottom edges: a 200 wide channel at x = 700 of an 800 wide image
    // draws 100 columns. A layer that starts past the edge gets a negative width and is skipped.
    const int w = std::min<int>(int(r.w), img.w - int(l.x)), h = std::min<int>(int(r.h), img.h - int(l.y));
    if (w <= 0 || h <= 0) return;
    if (r.fmt == VIOC_IMG_FMT_ARGB8888) {
        const uint32_t line = r.line ? r.line : r.w * 4;
        // The last line counts with its visible pixels alone, so a picture ending at the end of
        // memory is still found: 480 lines of 3200 bytes, 700 pixels shown, need 3200 * 479 + 2800
        // = 1535600 bytes.
        const uint8_t *p = mem_at(r.base[0], uint64_t(line) * (h - 1) + uint64_t(w) * 4);
        if (!p) return;
        for (int y = 0; y < h; ++y) {
            const uint8_t *s = p + size_t(y) * line;
            uint8_t *o = img.px.data() + (size_t(l.y + y) * size_t(img.w) + l.x) * 3;
            for (int x = 0; x < w; ++x, s += 4, o += 3) {
                uint8_t b = s[0], g = s[1], rr = s[2], a = s[3];
                // A keyed pixel is left out before blending, so what lies below shows unchanged
                // whatever its alpha.
                if (keyed(l, rr, g, b)) continue;
                // Pixel alpha 128 at level 128 gives 16384 / 255 = 64; with blending off the alpha
                // byte is ignored and the pixel covers fully.
                blend(o, rr, g, b, l.alpha ? unsigned(a) * l.level / 255 : 255);
            }
        }
        return;
    }
    if (r.fmt != VIOC_IMG_FMT_YUV420SEP) return;
    const uint32_t line = r.line ? r.line : r.w;
    const uint32_t cline = uint32_t(pic::chroma_w(int(line)));
    const uint8_t *py = mem_at(r.base[0], uint64_t(line) * (h - 1) + w);
    const uint8_t *pu = mem_at(r.base[1], uint64_t(cline) * ((h - 1) / 2) + (w + 1) / 2);
    const uint8_t *pv = mem_at(r.base[2], uint64_t(cline) * ((h - 1) / 2) + (w + 1) / 2);
    if (!py || !pu || !pv) return;
    for (int y = 0; y < h; ++y) {
        const uint8_t *sy = py + size_t(y) * line, *su = pu + size_t(y / 2) * cline, *sv = pv + size_t(y / 2) * cline;
        uint8_t *o = img.px.data() + (size_t(l.y + y) * size_t(img.w) + l.x) * 3;
        for (int x = 0; x < w; ++x, o += 3) {
            uint8_t rr, g, b;
            if (r.y2r)
                pic::yuv_to_rgb(sy[x], su[x / 2], sv[x / 2], &rr, &g, &b);
            else
                rr = g = b = sy[x];  // no colour conversion: the luma bytes as they are
            if (keyed(l, rr, g, b)) continue;
            // Planar pixels have no alpha of their own, so the layer's level is the whole weight.
            blend(o, rr, g, b, l.alpha ? l.level : 255);
        }
    }
}

// The picture of a display controller as it scans it; false when it is off.
bool compose(int path, Rgb *img) {
    // Copied under the mutex and drawn after it, so a screenshot does not hold up the setters. The
    // pixels are read from the board's memory as they are at that moment.
    Mixer m;
    Controller &c = st().disp[path];
    {
        std::lock_guard<std::mutex> g(st().m);
        if (!c.on) return false;
        img->w = int(c.w);
        img->h = int(c.h);
        m = st().mix[path];
    }
    img->px.assign(size_t(img->w) * size_t(img->h) * 3, 0);
    // From the highest number down, so layer 0 is drawn last and lies on top.
    for (int l = VIOC_WMIX_LAYERS - 1; l >= 0; --l) draw_layer(*img, m.shown[l], m.shown_layer[l]);
    return true;
}

// The panel is mounted turned: what the driver sees is its scan turned back
// by a quarter (counter-clockwise).
Rgb as_seen(const Rgb &scan) {
    Rgb out;
    out.w = scan.h;
    out.h = scan.w;
    out.px.resize(scan.px.size());
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x) {
            const uint8_t *s = scan.px.data() + (size_t(x) * size_t(scan.w) + size_t(scan.w - 1 - y)) * 3;
            memcpy(out.px.data() + (size_t(y) * size_t(out.w) + size_t(x)) * 3, s, 3);
        }
    return out;
}

}  // namespace

// The caller must have checked that r->fds holds the open file. It returns true on failure as
// well, since the command was recognised; rc and out carry the error.
bool ctl_screenshot(CtlResult *r, const RgbImage &img, const std::string &done) {
    std::string err;
    if (!write_png(r->fds[0], img, &err)) {
        r->rc = 1;
        r->out = "screenshot: " + err + "\n";
        return true;
    }
    r->out = done + " " + std::to_string(img.w) + "x" + std::to_string(img.h) + "\n";
    return true;
}

bool write_png(int fd, const RgbImage &img, std::string *err) {
    png_image p;
    memset(&p, 0, sizeof p);
    p.version = PNG_IMAGE_VERSION;
    p.width = png_uint_32(img.w);
    p.height = png_uint_32(img.h);
    p.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // With no buffer libpng just works out the size the PNG needs; the second call encodes into a
    // buffer of that size.
    if (!png_image_write_to_memory(&p, nullptr, &size, 0, img.px.data(), img.w * 3, nullptr)) {
        *err = p.message;
        return false;
    }
    std::vector<uint8_t> buf(size);
    if (!png_image_write_to_memory(&p, buf.data(), &size, 0, img.px.data(), img.w * 3, nullptr)) {
        *err = p.message;
        return false;
    }
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, buf.data() + done, size - done);
        // A signal is no failure, and a pipe may take part of the data, so the loop goes on from
        // done.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *err = strerror(errno);
            return false;
        }
        done += size_t(n);
    }
    return true;
}

namespace {

// ---- the 2D engine's and scaler's handles ------------------------------------------
int g_scaler_token, g_grp_token;
std::atomic<uint64_t> g_scales{0}, g_g2d_ops{0};

// Resolves three physical addresses to host pointers, taking the planes as packed with w bytes a
// line. out is written on success alone.
bool planar_in_memory(uint32_t y, uint32_t cb, uint32_t cr, uint32_t w, uint32_t h, pic::Planar *out) {
    // Chroma rounds up, so a 5 x 5 picture has planes of 3 x 3 bytes; 64 bits keep the products
    // from wrapping.
    const uint64_t cw = (uint64_t(w) + 1) / 2, ch = (uint64_t(h) + 1) / 2;
    uint8_t *py = phys_ptr(y, uint64_t(w) * h), *pu = phys_ptr(cb, cw * ch), *pv = phys_ptr(cr, cw * ch);
    if (!py || !pu || !pv || !w || !h) return false;
    out->y = py, out->cb = pu, out->cr = pv, out->w = int(w), out->h = int(h);
    return true;
}

bool overlaps(const uint8_t *a, size_t an, const uint8_t *b, size_t bn) { return a < b + bn && b < a + an; }

// ---- /dev/fb0, /dev/overlay, /dev/composite ---------------------------------------------
constexpr unsigned kFbMajor = 29;
struct VK_CLASS *g_fb_class = nullptr;
bool g_fb_chrdev = false;

int read_u32(unsigned long arg, uint32_t *v) { return copy_from_user(v, reinterpret_cast<void *>(arg), sizeof *v) ? -EFAULT : 0; }

// The user interface's page (800 x 480 at offset 800 x 480 x 4 of "fb_video")
// turned onto the panel's layer at offset 0.
void fb_refresh() {
    const Region *r = region("fb_video");
    auto *base = reinterpret_cast<uint32_t *>(r->ptr);
    // The source starts 384000 pixels in and the turned page fills the 384000 before it, so the
    // two do not overlap. This needs a region of at least two pages, 3072000 bytes. For a
    // screenshot as_seen turns the picture back.
    pic::rotate32(base + kUiW * kUiH, kUiW, kUiH, {0, 0, kUiW, kUiH}, base, kUiH, kUiW, 0, 0, 1);
}

long fb_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
    const Region *video = region("fb_video");
    count_request("fb0", cmd);
    switch (cmd) {
    case FBIOGET_VSCREENINFO: {
        fb_var_screeninfo v{};
        v.xres = kUiW;
        v.yres = kUiH;
        v.xres_virtual = kUiW;
        v.yres_virtual = video->size / (kUiW * 4);
        v.yoffset = kUiH;  // the page the panel refresh takes the picture from
        v.bits_per_pixel = 32;
        // Bit positions in the 32-bit word, matching the byte order draw_layer reads: blue lowest,
        // alpha highest.
        v.red = {16, 8, 0};
        v.green = {8, 8, 0};
        v.blue = {0, 8, 0};
        v.transp = {24, 8, 0};
        v.width = 154;  // mm
        v.height = 86;
        return copy_to_user(reinterpret_cast<void *>(arg), &v, sizeof v) ? -EFAULT : 0;
    }
    case FBIOGET_FSCREENINFO: {
        fb_fix_screeninfo f{};
        snprintf(f.id, sizeof f.id, "fb_video");
        f.smem_start = video->phys;
        f.smem_len = video->size;
        f.type = FB_TYPE_PACKED_PIXELS;
        f.visual = FB_VISUAL_TRUECOLOR;
        f.line_length = kUiW * 4;
        return copy_to_user(reinterpret_cast<void *>(arg), &f, sizeof f) ? -EFAULT : 0;
    }
    case FB_REQ_REFRESH:
        fb_refresh();
        return 0;
    case FB_REQ_OUTPUT: {
        uint32_t v;
        if (read_u32(arg, &v)) return -EFAULT;
        std::lock_guard<std::mutex> g(st().m);
        st().fb_output = v;
        return 0;
    }
    case FB_REQ_VSYNC_ON:
    case FB_REQ_VSYNC_OFF:
    case FB_REQ_OUTPUT_ON:
    case FB_REQ_OUTPUT_OFF:
        return 0;
    case FB_REQ_CHROMA_KEY: {
        uint32_t rgb[3];
        if (copy_from_user(rgb, reinterpret_cast<void *>(arg), sizeof rgb)) return -EFAULT;
        // Masks of 255 ask for an exact match, in place of the coarser key set in start.
        // Components over 255 are cut to their low byte.
        VIOC_WMIX_SetChromaKey(0, kUiLayer, 1, rgb[0] & 255, rgb[1] & 255, rgb[2] & 255, 255, 255, 255);
        VIOC_WMIX_SetUpdate(0);
        return 0;
    }
    case FB_REQ_ALPHA_ONOFF:
    case FB_REQ_ALPHA_LEVEL: {
        uint32_t v;
        if (read_u32(arg, &v)) return -EFAULT;
        {
            // Released before VIOC_WMIX_SetUpdate, which locks the same mutex; calling it in this
            // block would deadlock.
            std::lock_guard<std::mutex> g(st().m);
            Layer &l = st().mix[0].layer[kUiLayer];
            if (cmd == FB_REQ_ALPHA_ONOFF)
                l.alpha = v != 0;
            else
                l.level = std::min<uint32_t>(v, 255);
        }
        VIOC_WMIX_SetUpdate(0);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

// A write (a shell's "cat picture > /dev/fb0") lands in the framebuffer
// memory from its start, where the panel's layer reads.
ssize_t fb_write(struct file *, const char __user *buf, size_t count, long long *pos) {
    const Region *video = region("fb_video");
    if (*pos < 0) return -EINVAL;
    if (static_cast<uint64_t>(*pos) >= video->size) return -ENOSPC;
    // Cut at the end of the region: 200 bytes at 900 of 1000 write 100, and the next write, at
    // 1000, gets -ENOSPC, which ends a copy that is too long.
    size_t n = std::min<uint64_t>(count, video->size - static_cast<uint64_t>(*pos));
    if (copy_from_user(video->ptr + *pos, buf, n)) return -EFAULT;
    *pos += static_cast<long long>(n);
    return static_cast<ssize_t>(n);
}

int fb_mmap(struct file *, struct vm_area_struct *vma) {
    const Region *video = region("fb_video");
    uint64_t off = uint64_t(vma->vm_pgoff) << PAGE_SHIFT, size = vma->vm_end - vma->vm_start;
    // off is tested first, so the subtraction cannot wrap, and off + size is never formed.
    if (off >= video->size || size > video->size - off) return -EINVAL;
    return remap_pfn_range(vma, vma->vm_start, (video->phys + off) >> PAGE_SHIFT, size, vma->vm_page_prot);
}

long overlay_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
    count_request("overlay", cmd);
    if (cmd == OVERLAY_REQ_VSYNC) return 0;
    if (cmd != OVERLAY_REQ_WINDOW) return -EINVAL;
    overlay_window w;
    if (copy_from_user(&w, reinterpret_cast<void *>(arg), sizeof w)) return -EFAULT;
    std::lock_guard<std::mutex> g(st().m);
    st().overlay = w;
    return 0;
}

long composite_ioctl(struct file *, unsigned int cmd, unsigned long arg) {
    count_request("composite", cmd);
    Controller &c = st().disp[1];
    switch (cmd) {
    case COMPOSITE_REQ_START: {
        composite_start s;
        if (copy_from_user(&s, reinterpret_cast<void *>(arg), sizeof s)) return -EFAULT;
        std::lock_guard<std::mutex> g(st().m);
        c.w = 720;
        // PAL is 576 lines at 50 Hz, a sync period of 20 ms; otherwise 480 lines at 60 Hz. The
        // mode is stored even when the request switches the output off.
        c.h = s.pal ? 576 : 480;
        c.hz = s.pal ? 50 : 60;
        c.on = s.on != 0;
        return 0;
    }
    case COMPOSITE_REQ_LAYER: {
        composite_layer l;
        if (copy_from_user(&l, reinterpret_cast<void *>(arg), sizeof l)) return -EFAULT;
        std::lock_guard<std::mutex> g(st().m);
        st().layer_record = l;
        return 0;
    }
    case COMPOSITE_REQ_END: {
        uint32_t pal;
        if (read_u32(arg, &pal)) return -EFAULT;
        std::lock_guard<std::mutex> g(st().m);
        c.on = false;
        return 0;
    }
    default:
        return -EINVAL;
    }
}

const file_operations g_fb_fops = {nullptr, nullptr, fb_write, nullptr, fb_ioctl, fb_mmap, nullptr, nullptr};
const file_operations g_overlay_fops = {nullptr, nullptr, nullptr, nullptr, overlay_ioctl, nullptr, nullptr, nullptr};
const file_operations g_composite_fops = {nullptr, nullptr, nullptr, nullptr, composite_ioctl, nullptr, nullptr, nullptr};
miscdevice g_overlay_dev{MISC_DYNAMIC_MINOR, "overlay", &g_overlay_fops};
miscdevice g_composite_dev{MISC_DYNAMIC_MINOR, "composite", &g_composite_fops};

std::string request_counts(const char *dev) {
    std::string out = std::string(dev) + " requests:";
    std::lock_guard<std::mutex> g(st().m);
    // Reads as number x count: request 3 made 12 times prints as 3x12. A device without requests
    // gets an empty list, as the lookup creates its entry.
    for (const auto &kv : st().requests[dev]) out += " " + std::to_string(kv.first) + "x" + std::to_string(kv.second);
    return out + "\n";
}

// The user interface framebuffer's first page as a program draws it (800 x
// 480, 32-bit, the fourth byte not a colour).
bool screenshot_fb0(CtlResult *r) {
    if (r->fds.empty()) return ctl_usage(r, "screenshot fb0 FILE.png");
    const Region *video = region("fb_video");
    Rgb img;
    img.w = int(kUiW), img.h = int(kUiH);
    img.px.resize(size_t(kUiW) * kUiH * 3);
    for (size_t i = 0; i < size_t(kUiW) * kUiH; ++i) {
        const uint8_t *p = video->ptr + 4 * i;
        img.px[3 * i] = p[2], img.px[3 * i + 1] = p[1], img.px[3 * i + 2] = p[0];
    }
    return ctl_screenshot(r, img, "fb0");
}

class DisplayService : public Service {
public:
    const char *name() const override { return "display"; }

    // The LCD is on from the start and the composite output waits for COMPOSITE_REQ_START. The
    // first block ends, and with it the lock, before the VIOC_ calls, which lock for themselves;
    // the layer is set up piece by piece and appears with the one VIOC_WMIX_SetUpdate.
    void start() override {
        for (auto &c : g_copies) c[0] = c[1] = 0;  // counted from the board's start
        const Region *video = region("fb_video");
        {
            std::lock_guard<std::mutex> g(st().m);
            const int64_t now = mono_ns();
            for (auto &c : st().disp) c.epoch = now;
            st().disp[0].on = true;
            st().disp[0].w = kPanelW;
            st().disp[0].h = kPanelH;
            st().disp[1].w = 720;
            st().disp[1].h = 480;
        }
        // The framebuffer driver's layer: the user interface over the video.
        VIOC_RDMA_SetImageFormat(kUiLayer, VIOC_IMG_FMT_ARGB8888);
        VIOC_RDMA_SetImageOffset(kUiLayer, VIOC_IMG_FMT_ARGB8888, kPanelW);
        VIOC_RDMA_SetImageSize(kUiLayer, kPanelW, kPanelH);
        VIOC_RDMA_SetImageBase(kUiLayer, video->phys, 0, 0);
        VIOC_RDMA_SetImageEnable(kUiLayer);
        // The board's transparent colour: magenta (to RGB565 precision, the
        // key the composite path's user interface uses too) shows the video
        // through the layer until a program sets a key of its own.
        VIOC_WMIX_SetChromaKey(0, kUiLayer, 1, 255, 0, 255, 248, 252, 248);
        VIOC_WMIX_SetUpdate(0);
        if (register_chrdev(kFbMajor, "fb", &g_fb_fops) == 0) g_fb_chrdev = true;
        g_fb_class = class_create(THIS_MODULE, "graphics");
        device_create(g_fb_class, nullptr, MKDEV(kFbMajor, 0), nullptr, "fb0");
        misc_register(&g_overlay_dev);
        misc_register(&g_composite_dev);
    }

    // Undoes start in reverse order. The class and the major number are tested because start may
    // not have obtained them. Mixer and controller state is left as it is.
    void stop() override {
        misc_deregister(&g_composite_dev);
        misc_deregister(&g_overlay_dev);
        if (g_fb_class) {
            device_destroy(g_fb_class, MKDEV(kFbMajor, 0));
            class_destroy(g_fb_class);
            g_fb_class = nullptr;
        }
        if (g_fb_chrdev) unregister_chrdev(kFbMajor, "fb");
        g_fb_chrdev = false;
    }

    bool ctl(const std::vector<std::string> &a, CtlResult *r) override {
        if (a.empty()) return false;
        // Declined here, or the general screenshot branch below would answer it with its usage
        // text.
        if (a[0] == "screenshot" && a.size() == 3 && a[1] == "fb2") return false;
        if (a[0] == "screenshot" && a.size() == 3 && a[1] == "fb0") return screenshot_fb0(r);
        if (a[0] == "screenshot") {
            bool tv = a.size() == 3 && a[1] == "tv";
            // The file has been opened by the caller and comes in fds; with two words the LCD is
            // meant.
            if (!(a.size() == 2 || (a.size() == 3 && (tv || a[1] == "lcd"))) || r->fds.empty())
                return ctl_usage(r, "screenshot [lcd|tv] FILE.png");
            Rgb img;
            if (!display_image(tv, &img)) {
                r->rc = 1;
                r->out = tv ? "the composite output is off\n" : "the LCD is off\n";
                return true;
            }
            return ctl_screenshot(r, img, tv ? "composite" : "lcd");
        }
        if (a.size() == 2 && a[0] == "display" && a[1] == "stats") {
            r->out = display_stats();
            return true;
        }
        if (a.size() == 2 && a[0] == "display" && a[1] == "copies") {
            r->out = copy_counts();
            return true;
        }
        return false;
    }

    std::string help() const override {
        return "screenshot [lcd|tv] FILE.png    the LCD as the driver sees it, or the composite output\n"
               "display stats                   syncs, mixer updates and driver requests\n"
               "display copies                  the recorder's copies: ready answers and clears\n";
    }
};

}  // namespace

namespace {
std::atomic<uint64_t> g_fbrefresh_writes{0};
std::atomic<bool> g_auto_refresh{false};  // as the module starts
}  // namespace

void fbrefresh_written() { ++g_fbrefresh_writes; }
void fbrefresh_auto(bool on) { g_auto_refresh = on; }

// Takes the mutex for each part in turn, so the lines are not one common snapshot; request_counts
// locks it itself and has to be called with it free.
std::string display_stats() {
    std::string out;
    for (int p = 0; p < 2; ++p) {
        char line[160];
        std::lock_guard<std::mutex> g(st().m);
        const Controller &c = st().disp[p];
        const Mixer &m = st().mix[p];
        snprintf(line, sizeof line, "%s %s %ux%u syncs %llu updates %llu pictures %llu\n", p ? "composite" : "lcd",
                 c.on ? "on" : "off", c.w, c.h, (unsigned long long)c.syncs.load(), (unsigned long long)m.updates,
                 (unsigned long long)m.pictures);
        out += line;
    }
    out += "scaler " + std::to_string(g_scales.load()) + " g2d " + std::to_string(g_g2d_ops.load()) + "\n";
    for (const char *d : {"fb0", "overlay", "composite"}) out += request_counts(d);
    uint64_t turned;
    {
        std::lock_guard<std::mutex> g(st().m);
        turned = st().requests["fb0"][FB_REQ_REFRESH];
    }
    out += "ui refreshes: fbrefresh writes " + std::to_string(g_fbrefresh_writes.load()) + ", request 9 " +
           std::to_string(turned) + ", automatic refresh " + (g_auto_refresh ? "on" : "off") + "\n";
    return out;
}

void display_init() { add_service(std::make_unique<DisplayService>()); }

// False when the controller is off, with out untouched. The composite picture is returned as
// scanned, as that output is not turned.
bool display_image(bool composite, RgbImage *out) {
    if (!compose(composite ? 1 : 0, out)) return false;
    if (!composite) *out = as_seen(*out);
    return true;
}

}  // namespace board

using board::st;

extern "C" {

void board_copy_counted(unsigned int copy, int cleared) {
    if (copy < 3) board::g_copies[copy][cleared ? 1 : 0]++;
}

// Like the other channel setters it changes the pending state, shown after the next
// VIOC_WMIX_SetUpdate. The three addresses change under one lock, so an update cannot pair a new
// luma plane with old chroma.
void VIOC_RDMA_SetImageBase(unsigned int rdma, unsigned int base0, unsigned int base1, unsigned int base2) {
    if (rdma >= VIOC_RDMA_CHANNELS) return;
    std::lock_guard<std::mutex> g(st().m);
    st().rdma[rdma].base[0] = base0, st().rdma[rdma].base[1] = base1, st().rdma[rdma].base[2] = base2;
}
void VIOC_RDMA_SetImageEnable(unsigned int rdma) {
    if (rdma >= VIOC_RDMA_CHANNELS) return;
    std::lock_guard<std::mutex> g(st().m);
    st().rdma[rdma].on = true;
}
void VIOC_RDMA_SetImageDisable(unsigned int rdma) {
    if (rdma >= VIOC_RDMA_CHANNELS) return;
    std::lock_guard<std::mutex> g(st().m);
    st().rdma[rdma].on = false;
    // a disabled channel goes dark at once, without a mixer update
    st().mix[rdma / VIOC_WMIX_LAYERS].shown[rdma % VIOC_WMIX_LAYERS].on = false;
}
void VIOC_RDMA_SetImageFormat(unsigned int rdma, unsigned int fmt) {
    if (rdma >= VIOC_RDMA_CHANNELS) return;
    std::lock_guard<std::mutex> g(st().m);
    st().rdma[rdma].fmt = fmt;
}
void VIOC_RDMA_SetImageOffset(unsigned int rdma, unsigned int fmt, unsigned int width) {
    if (rdma >= VIOC_RDMA_CHANNELS) return;
    std::lock_guard<std::mutex> g(st().m);
    // Width 480 becomes 1920 bytes for ARGB and 480 for other formats. fmt just picks the factor
    // here; the channel's own format is set by VIOC_RDMA_SetImageFormat.
    st().rdma[rdma].line = fmt == VIOC_IMG_FMT_ARGB8888 ? width * 4 : width;
}
void VIOC_RDMA_SetImageSize(unsigned int rdma, unsigned int width, unsigned int height) {
    if (rdma >= VIOC_RDMA_CHANNELS) return;
    std::lock_guard<std::mutex> g(st().m);
    st().rdma[rdma].w = width, st().rdma[rdma].h = height;
}
void VIOC_RDMA_SetImageScale(unsigned int rdma, unsigned int xscale, unsigned int yscale) {
    if (rdma >= VIOC_RDMA_CHANNELS) return;
    std::lock_guard<std::mutex> g(st().m);
    st().rdma[rdma].xscale = xscale, st().rdma[rdma].yscale = yscale;
}
void VIOC_RDMA_SetImageIntl(unsigned int rdma, unsigned int interlaced) {
    if (rdma >= VIOC_RDMA_CHANNELS) return;
    std::lock_guard<std::mutex> g(st().m);
    st().rdma[rdma].interlaced = interlaced != 0;
}
void VIOC_RDMA_SetImageY2REnable(unsigned int rdma, unsigned int on) {
    if (rdma >= VIOC_RDMA_CHANNELS) return;
    std::lock_guard<std::mutex> g(st().m);
    st().rdma[rdma].y2r = on != 0;
}
void VIOC_RDMA_SetImageY2RMode(unsigned int rdma, unsigned int mode) {
    if (rdma >= VIOC_RDMA_CHANNELS) return;
    std::lock_guard<std::mutex> g(st().m);
    st().rdma[rdma].y2r_mode = mode;
}

void VIOC_WMIX_SetPosition(unsigned int wmix, unsigned int layer, unsigned int x, unsigned int y) {
    if (wmix > 1 || layer >= VIOC_WMIX_LAYERS) return;
    std::lock_guard<std::mutex> g(st().m);
    st().mix[wmix].layer[layer].x = x, st().mix[wmix].layer[layer].y = y;
}
void VIOC_WMIX_SetChromaKey(unsigned int wmix, unsigned int layer, unsigned int on, unsigned int r, unsigned int g,
                            unsigned int b, unsigned int mask_r, unsigned int mask_g, unsigned int mask_b) {
    if (wmix > 1 || layer >= VIOC_WMIX_LAYERS) return;
    std::lock_guard<std::mutex> lk(st().m);
    board::Layer &l = st().mix[wmix].layer[layer];
    l.key = on != 0;
    l.key_rgb[0] = uint8_t(r), l.key_rgb[1] = uint8_t(g), l.key_rgb[2] = uint8_t(b);
    l.mask[0] = uint8_t(mask_r), l.mask[1] = uint8_t(mask_g), l.mask[2] = uint8_t(mask_b);
}
void VIOC_WMIX_SetUpdate(unsigned int wmix) {
    if (wmix > 1) return;
    std::lock_guard<std::mutex> g(st().m);
    board::Mixer &m = st().mix[wmix];
    const board::Rdma &video = st().rdma[wmix * VIOC_WMIX_LAYERS + board::kVideoLayer];
    // Compared before the loop overwrites shown. Starting dark, updates with the luma addresses A,
    // A and B count two pictures: the first appearance and the change to B.
    if (video.on && (!m.shown[board::kVideoLayer].on || video.base[0] != m.shown[board::kVideoLayer].base[0]))
        m.pictures++;
    for (int l = 0; l < VIOC_WMIX_LAYERS; ++l) {
        // Copies channel and layer settings together under one lock, so compose sees either the
        // old picture's settings or the new ones.
        m.shown[l] = st().rdma[wmix * VIOC_WMIX_LAYERS + unsigned(l)];
        m.shown_layer[l] = m.layer[l];
    }
    m.updates++;
}

void VIOC_DISP_GetSize(unsigned int disp, unsigned int *width, unsigned int *height) {
    if (disp > 1) return;
    std::lock_guard<std::mutex> g(st().m);
    // Either pointer may be null. A number above 1 leaves both values unwritten, and the size is
    // given even while the controller is off.
    if (width) *width = st().disp[disp].w;
    if (height) *height = st().disp[disp].h;
}
void VIOC_DISP_TurnOff(unsigned int disp) {
    if (disp > 1) return;
    std::lock_guard<std::mutex> g(st().m);
    // The size stays, and vsync_wait does not look at on, so waits still come back at the usual
    // rate.
    st().disp[disp].on = false;
}

// Blocks until the next sync of the controller's fixed grid. The mutex is held just to read hz,
// since sleeping with it would stop the setters.
static int vsync_wait(board::Controller &c) {
    int hz;
    {
        std::lock_guard<std::mutex> g(st().m);
        hz = c.hz;
    }
    const int64_t period = 1000000000 / hz, now = board::mono_ns();
    // The next grid point strictly after now: at 60 Hz the period is 16666666 ns, and 40000000 ns
    // after epoch gives 2 + 1 = 3 periods, 49999998 ns. Right on a sync it waits a whole period.
    // Working from epoch keeps late callers from shifting the grid.
    const int64_t next = c.epoch + ((now - c.epoch) / period + 1) * period;
    timespec ts{time_t(next / 1000000000), long(next % 1000000000)};
    // The deadline is absolute, so going back to sleep after a signal does not lengthen the wait.
    // clock_nanosleep returns the error itself and not through errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    // Counts returned waits, so two threads waiting for the same sync add two.
    c.syncs++;
    return 0;
}
int tca_vsync0_wait(void) { return vsync_wait(st().disp[0]); }
int tca_vsync1_wait(void) { return vsync_wait(st().disp[1]); }

// A handle of the scaler or the 2D engine is open while it names the unit.
static int handle_open(struct file *filp, int *token) {
    if (!filp) return -EINVAL;
    // The address is the mark; the value of the token is not used. The ioctls compare it, so a
    // scaler handle is refused by the 2D engine and a released one by both.
    filp->private_data = token;
    return 0;
}
static int handle_release(struct file *filp) {
    if (filp) filp->private_data = nullptr;
    return 0;
}

int tccxxx_scaler_open(struct inode *, struct file *filp) { return handle_open(filp, &board::g_scaler_token); }
int tccxxx_scaler_release(struct inode *, struct file *filp) { return handle_release(filp); }
long tccxxx_scaler_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) {
    using namespace board;
    if (!filp || filp->private_data != &g_scaler_token) return -EBADF;
    if (cmd != TCC_SCALER_IOCTRL_KERENL || !arg) return -EINVAL;
    // arg is a direct pointer to the record, not copied from a program, so the caller keeps it
    // valid and unchanged until the call returns.
    const SCALER_TYPE &s = *reinterpret_cast<const SCALER_TYPE *>(arg);
    if (s.src_fmt != VIOC_IMG_FMT_YUV420SEP || s.dest_fmt != VIOC_IMG_FMT_YUV420SEP) return -EINVAL;
    // Right and bottom are edges just past the window: left 100 and right 740 make a width of 640.
    pic::Window sw{int(s.src_winLeft), int(s.src_winTop), int(s.src_winRight) - int(s.src_winLeft),
                   int(s.src_winBottom) - int(s.src_winTop)};
    pic::Window dw{int(s.dest_winLeft), int(s.dest_winTop), int(s.dest_winRight) - int(s.dest_winLeft),
                   int(s.dest_winBottom) - int(s.dest_winTop)};
    if (!pic::window_inside(sw, int(s.src_ImgWidth), int(s.src_ImgHeight)) ||
        !pic::window_inside(dw, int(s.dest_ImgWidth), int(s.dest_ImgHeight)))
        return -EINVAL;
    pic::Planar src, dst;
    if (!planar_in_memory(s.src_Yaddr, s.src_Uaddr, s.src_Vaddr, s.src_ImgWidth, s.src_ImgHeight, &src) ||
        !planar_in_memory(s.dest_Yaddr, s.dest_Uaddr, s.dest_Vaddr, s.dest_ImgWidth, s.dest_ImgHeight, &dst))
        return -EFAULT;
    if (!pic::scale420(src, sw, dst, dw)) return -EINVAL;  // sizes libswscale cannot scale between
    g_scales++;
    return 0;
}

int tccxxx_grp_open(struct inode *, struct file *filp) { return handle_open(filp, &board::g_grp_token); }
int tccxxx_grp_release(struct inode *, struct file *filp) { return handle_release(filp); }
long tccxxx_grp_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) {
    using namespace board;
    if (!filp || filp->private_data != &g_grp_token) return -EBADF;
    if (!arg) return -EINVAL;
    const G2D_COMMON_TYPE &g = *reinterpret_cast<const G2D_COMMON_TYPE *>(arg);
    // 0 turns stands for the flip as well as for an unknown mode; the test that follows refuses
    // the latter.
    int turns = g.ch_mode == G2D_ROTATE_90 ? 1 : g.ch_mode == G2D_ROTATE_180 ? 2 : g.ch_mode == G2D_ROTATE_270 ? 3 : 0;
    if (g.ch_mode != G2D_FLIP_HOR && turns == 0) return -EINVAL;
    if (cmd == TCC_GRP_ROTATE_IOCTRL_KERNEL) {
        if (g.srcfm != VIOC_IMG_FMT_YUV420SEP || g.tgtfm != VIOC_IMG_FMT_YUV420SEP) return -EINVAL;
        // An odd number of quarter turns swaps the sides: 800 x 480 needs a target of exactly 480
        // x 800.
        const uint32_t tw = turns & 1 ? g.src_imgy : g.src_imgx, th = turns & 1 ? g.src_imgx : g.src_imgy;
        if (g.dst_imgx != tw || g.dst_imgy != th) return -EINVAL;
        pic::Planar src, dst;
        if (!planar_in_memory(g.src0, g.src1, g.src2, g.src_imgx, g.src_imgy, &src) ||
            !planar_in_memory(g.tgt0, g.tgt1, g.tgt2, g.dst_imgx, g.dst_imgy, &dst))
            return -EFAULT;
        if (overlaps(src.y, pic::planar_size(g.src_imgx, g.src_imgy), dst.y, pic::planar_size(tw, th)))
            return -EINVAL;  // the engine reads and writes at once: no picture onto itself
        if (turns)
            pic::rotate420(src, dst, turns);
        else
            pic::flip420(src, dst);
        g_g2d_ops++;
        return 0;
    }
    if (cmd == TCC_GRP_ROTATE_IOCTRL_ARGB_KERNEL) {
        if (g.srcfm != VIOC_IMG_FMT_ARGB8888 || g.tgtfm != VIOC_IMG_FMT_ARGB8888 || turns == 0) return -EINVAL;
        // Here a window can be cut from the source and placed at an offset in the target, unlike
        // the planar request, which takes whole pictures.
        pic::Window win{int(g.src_off_x), int(g.src_off_y), int(g.crop_imgx), int(g.crop_imgy)};
        if (!pic::window_inside(win, int(g.src_imgx), int(g.src_imgy))) return -EINVAL;
        const size_t sn = size_t(g.src_imgx) * g.src_imgy * 4, dn = size_t(g.dst_imgx) * g.dst_imgy * 4;
        uint8_t *s = phys_ptr(g.src0, sn), *d = phys_ptr(g.tgt0, dn);
        if (!s || !d || !dn) return -EFAULT;
        if (overlaps(s, sn, d, dn)) return -EINVAL;
        pic::rotate32(reinterpret_cast<const uint32_t *>(s), int(g.src_imgx), int(g.src_imgy), win,
                      reinterpret_cast<uint32_t *>(d), int(g.dst_imgx), int(g.dst_imgy), int(g.dst_off_x),
                      int(g.dst_off_y), turns);
        g_g2d_ops++;
        return 0;
    }
    return -EINVAL;
}
}
