// gx core: framebuffers, device contexts, pixel operations per depth,
// lines, rectangles, circles, ellipses and block copies.
#include <fcntl.h>
#include <linux/fb.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>

#include "devio.h"
#include "gx.h"
#include "gx_internal.h"

// Draws on pixel memory through device contexts whose function pointers do the work of one colour
// depth. open_fb maps a framebuffer, a DC is made over that mapping or over memory of its own, and
// gx_dc_setup picks the operations from the depth code. The public drawing calls clip their
// coordinates and then use the raw operations, which check no bounds themselves. Block copies move
// whole rows between equal formats and otherwise convert pixel by pixel. The global gx_fb is
// shared state: it sets the depth of new memory buffers, so gx_open normally comes first.
gx_fb_t gx_fb = {-1, 0, 0, 0, 0, 0, 0, 0, MAP_FAILED};
// gx_open_frame returns a pointer, so its result code goes here: 0 after success, a negative code
// after failure.
int gx_error_code = 0;

// "Yet to be implemented", as the library prints it (EUC-KR).
const char gx_not_yet[] = "\xB1\xB8\xC7\xF6 \xC7\xD8\xBE\xDF \xC7\xD4";

namespace {

// Indexed by the positive GXERR_ values, so the order must match that enum: entry 10 is the text
// for GXERR_COLOR_DEPTH.
const char *const kErrors[17] = {
    "no error",         "no device",          "no privilege to access device", "no FBIOGET_VSCREENINFO",
    "no FBIOGET_FSCREENINFO", "memory mapping failure", "no file",        "header info error",
    "read error",       "palette info error", "color depth error",             "no font",
    "signature error",  "out of memory",      "processing error",              "no canvas handle",
    "filename error",
};

// Steps by the line length, not the width, because a framebuffer row may be padded. The factors
// are widened before multiplying so a large offset does not overflow int. y must already lie
// inside the DC.
inline uint8_t *row_at(gx_dc_t *dc, int y) { return static_cast<uint8_t *>(dc->mapped) + size_t(y) * size_t(dc->bytes_per_line); }

// The low bits of each channel are dropped, not rounded. Red 255, green 128, blue 8 become 31, 32
// and 1, packed as 0xFC01.
inline uint16_t rgb565(gx_color_t c) { return uint16_t((c.red >> 3) << 11 | (c.green >> 2) << 5 | c.blue >> 3); }

// ---- 16 bits (depth codes 15 and 16 both store RGB565) ----
void b16_set(gx_dc_t *dc, int x, int y, gx_color_t c) { reinterpret_cast<uint16_t *>(row_at(dc, y))[x] = rgb565(c); }
// The bits lost in storage come back as 0, so white reads as 248, 252, 248. Alpha is left as the
// caller set it, which is why callers preset it to 255.
void b16_get(gx_dc_t *dc, int x, int y, gx_color_t *c) {
    uint16_t w = reinterpret_cast<uint16_t *>(row_at(dc, y))[x];
    c->red = uint8_t(w >> 11 << 3);
    c->green = uint8_t((w >> 5 & 63) << 2);
    c->blue = uint8_t((w & 31) << 3);
}
void b16_hline(gx_dc_t *dc, int x0, int x1, int y, gx_color_t c) {
    // Both ends belong to the span, hence the + 1. x0 must not exceed x1; gx_hline orders them
    // before calling.
    std::fill_n(reinterpret_cast<uint16_t *>(row_at(dc, y)) + x0, x1 - x0 + 1, rgb565(c));
}
void b16_vline(gx_dc_t *dc, int x, int y0, int y1, gx_color_t c) {
    for (int y = y0; y <= y1; ++y) b16_set(dc, x, y, c);
}
void b16_clear(gx_dc_t *dc, gx_color_t c) {
    // Going row by row leaves padding bytes past the width untouched.
    for (int y = 0; y < dc->height; ++y) b16_hline(dc, 0, dc->width - 1, y, c);
}

// ---- 24 bits: 4 bytes blue, green, red and a fourth byte that keeps its value ----
void b24_set(gx_dc_t *dc, int x, int y, gx_color_t c) {
    // A pixel takes 4 bytes here although the depth code says 24, so x = 10 starts at byte 40.
    uint8_t *p = row_at(dc, y) + 4 * size_t(x);
    p[0] = c.blue, p[1] = c.green, p[2] = c.red;
}
void b24_get(gx_dc_t *dc, int x, int y, gx_color_t *c) {
    const uint8_t *p = row_at(dc, y) + 4 * size_t(x);
    c->blue = p[0], c->green = p[1], c->red = p[2];
}
void b24_hline(gx_dc_t *dc, int x0, int x1, int y, gx_color_t c) {
    // A word fill would be shorter but would overwrite the fourth byte, so each pixel is set on
    // its own.
    for (int x = x0; x <= x1; ++x) b24_set(dc, x, y, c);
}
void b24_vline(gx_dc_t *dc, int x, int y0, int y1, gx_color_t c) {
    for (int y = y0; y <= y1; ++y) b24_set(dc, x, y, c);
}
void b24_clear(gx_dc_t *dc, gx_color_t c) {
    for (int y = 0; y < dc->height; ++y) b24_hline(dc, 0, dc->width - 1, y, c);
}

// ---- 32 bits: the word red << 16 | green << 8 | blue ----
inline uint32_t word32(gx_color_t c) { return uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue; }
// Unlike the 24-bit operation, this writes the top byte too, as 0; the alpha of the colour is not
// stored.
void b32_set(gx_dc_t *dc, int x, int y, gx_color_t c) { reinterpret_cast<uint32_t *>(row_at(dc, y))[x] = word32(c); }
void b32_get(gx_dc_t *dc, int x, int y, gx_color_t *c) {
    uint32_t w = reinterpret_cast<uint32_t *>(row_at(dc, y))[x];
    c->red = uint8_t(w >> 16), c->green = uint8_t(w >> 8), c->blue = uint8_t(w);
}
void b32_hline(gx_dc_t *dc, int x0, int x1, int y, gx_color_t c) {
    std::fill_n(reinterpret_cast<uint32_t *>(row_at(dc, y)) + x0, x1 - x0 + 1, word32(c));
}
void b32_vline(gx_dc_t *dc, int x, int y0, int y1, gx_color_t c) {
    for (int y = y0; y <= y1; ++y) b32_set(dc, x, y, c);
}
void b32_clear(gx_dc_t *dc, gx_color_t c) {
    for (int y = 0; y < dc->height; ++y) b32_hline(dc, 0, dc->width - 1, y, c);
}

// ---- 1, 4 and 8 bits: not implemented, as the library says ----
void stub_line() { printf("%s\n", gx_not_yet); }
void stub_clear(gx_dc_t *, gx_color_t) { stub_line(); }
// The colour is not written, so the caller keeps whatever it put there before the call.
void stub_get(gx_dc_t *, int, int, gx_color_t *) { stub_line(); }
void stub_set(gx_dc_t *, int, int, gx_color_t) { stub_line(); }
void stub_named(gx_dc_t *dc, const char *op) {
    printf("%s: gx.c -> b%d_%s\n", gx_not_yet, dc->colors, op);
    stub_line();
}
void stub_hline(gx_dc_t *dc, int, int, int, gx_color_t) { stub_named(dc, "hline"); }
void stub_vline(gx_dc_t *dc, int, int, int, gx_color_t) { stub_named(dc, "vline"); }

// The pixels belong to the framebuffer mapping, so just the descriptor is freed; close_fb unmaps
// the memory.
void release_frame_dc(gx_dc_t *dc) { free(dc); }
// A buffer DC owns its pixels. They are freed first, while the pointer to them can still be read.
void release_buffer_dc(gx_dc_t *dc) {
    if (!dc) return;
    free(dc->mapped);
    free(dc);
}

// A DC of the format of `shape` (type, sizes, depth, line length) over
// `mapped`, with the default colours and the operations of its depth.
gx_dc_t *make_dc(const gx_dc_t &shape, void *mapped, gx_release_fn release) {
    gx_dc_t *dc = static_cast<gx_dc_t *>(calloc(1, sizeof(gx_dc_t)));
    if (!dc) return nullptr;
    dc->dc_type = shape.dc_type;
    dc->width = shape.width;
    dc->height = shape.height;
    dc->dots = shape.dots;
    dc->size = shape.size;
    dc->colors = shape.colors;
    dc->bytes_per_line = shape.bytes_per_line;
    dc->bits_per_pixel = shape.bits_per_pixel;
    dc->mapped = mapped;
    // Must follow the copy of colors, which decides the operations that are installed.
    gx_dc_setup(dc);
    dc->release_dc = release;
    return dc;
}

// A DC with pixel memory of its own, or null.
gx_dc_t *make_memory_dc(const gx_dc_t &shape) {
    // Zeroed memory makes a new buffer start black. At least one byte is asked for because calloc
    // may return null for a size of 0, which would look like a failure.
    void *mem = calloc(1, size_t(std::max(shape.size, 1)));
    gx_dc_t *dc = mem ? make_dc(shape, mem, release_buffer_dc) : nullptr;
    // make_dc does not free the pixels when it fails, so they are given back here; free accepts
    // null when the first allocation failed.
    if (!dc) free(mem);
    return dc;
}

// Bytes a pixel of a framebuffer takes in memory, by depth code.
int frame_pixel_bytes(int colors) {
    switch (colors) {
    case 15:
    case 16: return 2;
    case 24:
    case 32: return 4;
    default: return 0;  // the stub depths never touch memory
    }
}

// Opens and maps a framebuffer into `fb`; 0 or the negative error code.
// `who` names the caller in its messages ("gx_open()" or "gx_open_frame( path )").
int open_fb(gx_fb_t *fb, const char *dev_name, const char *who) {
    // The closed state is set before anything can fail, so close_fb does nothing after a failed
    // open. It also overwrites an earlier handle, so an open framebuffer has to be closed before
    // it is opened again.
    fb->fd = -1;
    fb->mapped = MAP_FAILED;
    struct stat st;
    // The separate stat tells a missing path from a device that exists but cannot be opened, which
    // get different codes.
    if (!dev_name || stat(dev_name, &st) != 0) {
        printf("%s : no device.\n", who);
        return -GXERR_NO_DEVICE;
    }
    int fd = devio_open(dev_name, O_RDWR);
    if (fd < 0) {
        printf("%s : access device.\n", who);
        return -GXERR_ACCESS_DEVICE;
    }
    fb_var_screeninfo v;
    fb_fix_screeninfo f;
    memset(&v, 0, sizeof v);
    memset(&f, 0, sizeof f);
    if (devio_ioctl(fd, FBIOGET_VSCREENINFO, &v) < 0) {
        devio_close(fd);
        printf("%s : vscreen info.\n", who);
        return -GXERR_VSCREEN_INFO;
    }
    if (devio_ioctl(fd, FBIOGET_FSCREENINFO, &f) < 0) {
        devio_close(fd);
        printf("%s : fscreen info.\n", who);
        return -GXERR_FSCREEN_INFO;
    }
    fb->width = int(v.xres);
    fb->height = int(v.yres);
    fb->dots = fb->width * fb->height;
    fb->bits_per_pixel = int(v.bits_per_pixel);
    fb->bytes_per_line = int(f.line_length);
    // A 16-bit pixel can hold 15 or 16 colour bits, so the channel lengths are added: 5 + 5 + 5
    // gives code 15 and 5 + 6 + 5 gives 16. Other depths use the pixel size as their code.
    fb->colors = v.bits_per_pixel == 16 ? int(v.red.length + v.green.length + v.blue.length) : int(v.bits_per_pixel);
    // Rows are addressed by the line length; one shorter than the pixels of a
    // row would put the last row's end past the mapping (a 24-bit screen
    // holds 4 bytes a pixel).
    const int64_t row = int64_t(frame_pixel_bytes(fb->colors)) * fb->width;
    // Computed in 64 bits because the size field is an int and the product must be checked before
    // it is narrowed. A 1920 x 1080 screen with 7680 bytes a line gives 8294400.
    const int64_t length = int64_t(fb->height) * fb->bytes_per_line;
    if (fb->width <= 0 || fb->height <= 0 || fb->bytes_per_line < row || length > INT32_MAX) {
        devio_close(fd);
        printf("%s : %s.\n", who, kErrors[GXERR_COLOR_DEPTH]);
        return -GXERR_COLOR_DEPTH;
    }
    fb->size = int(length);
    void *p = devio_mmap(nullptr, size_t(fb->size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        devio_close(fd);
        printf("%s : %s.\n", who, kErrors[GXERR_MEMORY_MAPPING]);
        return -GXERR_MEMORY_MAPPING;
    }
    // The handle and mapping are stored once everything has succeeded; each failure after the open
    // has closed fd itself.
    fb->fd = fd;
    fb->mapped = p;
    return 0;
}

// Can be called twice, since both fields go back to their closed values. DCs made over this
// mapping must not be drawn on or read afterwards.
void close_fb(gx_fb_t *fb) {
    if (fb->mapped != MAP_FAILED) devio_munmap(fb->mapped, size_t(fb->size));
    if (fb->fd >= 0) devio_close(fb->fd);
    fb->mapped = MAP_FAILED;
    fb->fd = -1;
}

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Rounded division by 255 without a divide. With d = 100, s = 200 and a = 64 the sum is 31900 +
// 128 = 32028, adding 32028 >> 8 = 125 gives 32153, and the last shift yields 125. An alpha of 0
// returns d and 255 returns s.
inline uint8_t blend_channel(uint8_t d, uint8_t s, unsigned a) {
    unsigned v = d * (255 - a) + s * a + 128;
    return uint8_t((v + (v >> 8)) >> 8);
}

// One pixel of a copy: a PNG canvas source is blended by its alpha.
inline void copy_pixel(gx_dc_t *dst, int x, int y, gx_dc_t *src, int sx, int sy, bool blend) {
    // The 16, 24 and 32-bit readers leave alpha alone, so this preset makes their pixels opaque.
    gx_color_t c = {0, 0, 0, 255};
    src->get_pixel(src, sx, sy, &c);
    if (!blend || c.alpha == 255) {
        dst->set_pixel(dst, x, y, c);
        return;
    }
    // A fully transparent pixel leaves the destination as it is, so there is no need to read it.
    if (c.alpha == 0) return;
    gx_color_t d = {0, 0, 0, 255};
    dst->get_pixel(dst, x, y, &d);
    d.red = blend_channel(d.red, c.red, c.alpha);
    d.green = blend_channel(d.green, c.green, c.alpha);
    d.blue = blend_channel(d.blue, c.blue, c.alpha);
    dst->set_pixel(dst, x, y, d);
}

// Through the clipping set and get, for the turned copies.
void copy_pixel_clipped(gx_dc_t *dst, int x, int y, gx_dc_t *src, int sx, int sy) {
    // The operations behind copy_pixel would address memory outside the surface, so both positions
    // are tested first.
    if (x < 0 || y < 0 || x >= dst->width || y >= dst->height) return;
    if (sx < 0 || sy < 0 || sx >= src->width || sy >= src->height) return;
    copy_pixel(dst, x, y, src, sx, sy, src->dc_type == GX_DC_PNG);
}

}  // namespace

// Reads just the depth code and leaves sizes, memory and release function alone. The default pen
// is opaque white and the default brush opaque black, so a shape is filled until the brush is
// given alpha 0.
void gx_dc_setup(gx_dc_t *dc) {
    dc->pen_color = {255, 255, 255, 255};
    dc->brush_color = {0, 0, 0, 255};
    dc->font_color = {255, 255, 255, 255};
    dc->font = nullptr;
    dc->coor_x = dc->coor_y = 0;
    switch (dc->colors) {
    case 15:
    case 16:
        dc->clear = b16_clear, dc->get_pixel = b16_get, dc->set_pixel = b16_set, dc->hline = b16_hline, dc->vline = b16_vline;
        break;
    case 24:
        dc->clear = b24_clear, dc->get_pixel = b24_get, dc->set_pixel = b24_set, dc->hline = b24_hline, dc->vline = b24_vline;
        break;
    case 1:
    case 4:
    case 8:
        dc->clear = stub_clear, dc->get_pixel = stub_get, dc->set_pixel = stub_set, dc->hline = stub_hline,
        dc->vline = stub_vline;
        break;
    // Takes depth 32 and also depth 0, the value gx_fb.colors has before a screen is opened.
    default:
        dc->clear = b32_clear, dc->get_pixel = b32_get, dc->set_pixel = b32_set, dc->hline = b32_hline, dc->vline = b32_vline;
        break;
    }
}

int gx_open(const char *dev_name) {
    int rc = open_fb(&gx_fb, dev_name, "gx_open()");
    if (rc != 0) return rc;
    // The address is cut to 32 bits to fit the format, so on a 64-bit platform the printed value
    // is not the full pointer.
    printf("[%s:%d:%s] gx_fb.mapped = %#x ,gx_fb.width = %#x, gx_fb.height = %#x, gx_fb.bytes_per_line = %d ----->>>\n",
           "../gxlib/gx.c", __LINE__, "gx_open", unsigned(uintptr_t(gx_fb.mapped)), unsigned(gx_fb.width),
           unsigned(gx_fb.height), gx_fb.bytes_per_line);
    // gx_bitblt derives its bytes per pixel from this field, and the 24-bit depth stores 4. The
    // depth code stays 24 so that the b24 operations are still chosen.
    if (gx_fb.colors == 24) gx_fb.bits_per_pixel = 32;
    return 0;
}

// The sizes and depth stay in gx_fb, so gx_get_buffer_dc keeps making buffers of the last screen's
// format.
void gx_close(void) { close_fb(&gx_fb); }

gx_fb_t *gx_open_frame(const char *dev_name) {
    gx_fb_t *fb = static_cast<gx_fb_t *>(calloc(1, sizeof(gx_fb_t)));
    if (!fb) {
        gx_error_code = -GXERR_OUT_OF_MEMORY;
        return nullptr;
    }
    // A long path is cut to fit. This affects the messages alone, as open_fb gets the full name
    // separately.
    char who[300];
    snprintf(who, sizeof who, "gx_open_frame( %s )", dev_name ? dev_name : "");
    int rc = open_fb(fb, dev_name, who);
    gx_error_code = rc;
    if (rc != 0) {
        free(fb);
        return nullptr;
    }
    // The same adjustment as in gx_open, needed for row copies.
    if (fb->colors == 24) fb->bits_per_pixel = 32;
    return fb;
}

void gx_close_frame(gx_fb_t *frame) {
    if (!frame) return;
    close_fb(frame);
    free(frame);
}

// The DC borrows the frame's pixels, so several may share one frame, and each must be out of use
// before the frame is closed. A closed frame yields null, which also covers a screen DC requested
// before gx_open.
gx_dc_t *gx_get_frame_dc(gx_fb_t *frame) {
    if (!frame || frame->mapped == MAP_FAILED) return nullptr;
    gx_dc_t shape{};
    shape.dc_type = GX_DC_SCREEN;
    shape.width = frame->width, shape.height = frame->height, shape.dots = frame->dots, shape.size = frame->size;
    shape.colors = frame->colors, shape.bytes_per_line = frame->bytes_per_line, shape.bits_per_pixel = frame->bits_per_pixel;
    gx_dc_t *dc = make_dc(shape, frame->mapped, release_frame_dc);
    if (!dc) printf("gx_get_screen_dc() : out of memory.\n");
    return dc;
}

gx_dc_t *gx_get_screen_dc(void) { return gx_get_frame_dc(&gx_fb); }

// A negative width or height stands for that of the screen, while 0 is refused. Before a screen is
// open the screen size is 0, so the negative form fails then too.
gx_dc_t *gx_get_buffer_dc(int width, int height) {
    if (width < 0) width = gx_fb.width;
    if (height < 0) height = gx_fb.height;
    const int colors = gx_fb.colors;
    int bpp = gx_fb.bits_per_pixel;
    int64_t bpl;
    switch (colors) {
    // Rounded up to whole bytes: 10 pixels need (10 + 7) / 8 = 2.
    case 1: bpl = (int64_t(width) + 7) / 8; break;
    case 4: bpl = (int64_t(width) + 3) / 4; break;
    case 8: bpl = width; break;
    case 15:
    case 16: bpl = 2 * int64_t(width); break;
    default:
        // Every other depth draws with the 32-bit operations (also before a
        // screen is open): 4 bytes a pixel.
        bpl = 4 * int64_t(width);
        bpp = 32;
        break;
    }
    const int64_t size = bpl * height;
    // The 64-bit size is tested before the casts to int below, so an oversized request returns
    // null rather than a short buffer.
    if (width <= 0 || height <= 0 || size > INT32_MAX) return nullptr;
    gx_dc_t shape{};
    shape.dc_type = GX_DC_SCREEN;
    shape.width = width, shape.height = height, shape.dots = width * height, shape.size = int(size);
    shape.colors = colors, shape.bytes_per_line = int(bpl), shape.bits_per_pixel = bpp;
    return make_memory_dc(shape);
}

// The result has the same format but not the same picture; a memory DC from here starts zeroed.
// The casts below work because dc is the first member of both canvas structs.
gx_dc_t *gx_get_compatible_dc(gx_dc_t *dc) {
    if (!dc) return nullptr;
    // A canvas gets a canvas of its own kind, so its pixel operations find
    // the fields they read.
    if (dc->dc_type == GX_DC_PNG) return gx_png_copy_format(reinterpret_cast<gx_png_t *>(dc));
    if (dc->dc_type == GX_DC_BMP || dc->dc_type == GX_DC_JPEG)
        return gx_bmp_copy_format(reinterpret_cast<gx_bmp_t *>(dc));
    // The line length and size are copied, not worked out again, so padding matches and
    // gx_to_screen_dc can copy between the two.
    return make_memory_dc(*dc);
}

// Each DC carries its own way of being freed, so callers need not know who owns the pixels. Null
// is ignored.
void gx_release_dc(gx_dc_t *dc) {
    if (dc && dc->release_dc) dc->release_dc(dc);
}

// On success the source is released and the caller owns just the returned DC. On failure the
// source is untouched and still the caller's.
gx_dc_t *gx_to_fast_dc(gx_dc_t *dc) {
    if (!dc) {
        printf("gx_to_fast_dc() : NULL cannot convert to fast dc.\n");
        return nullptr;
    }
    gx_dc_t *fast = gx_get_buffer_dc(dc->width, dc->height);
    if (!fast) {
        printf("gx_to_fast_dc() : out of memory.\n");
        return nullptr;
    }
    // The buffer starts black, so partly transparent pixels of a PNG canvas are mixed with black
    // here.
    gx_bitblt(fast, 0, 0, dc, 0, 0, dc->width, dc->height);
    gx_release_dc(dc);
    return fast;
}

// Copies raw bytes with no conversion or clipping, so the picture comes out right just when both
// DCs have the same depth and line length.
void gx_to_screen_dc(gx_dc_t *dst, gx_dc_t *src) {
    if (!dst || !src || !dst->mapped || !src->mapped) return;
    // A smaller source is copied whole, never read past its end.
    memcpy(dst->mapped, src->mapped, size_t(std::max(0, std::min(dst->size, src->size))));
}

// Each value keeps its low 8 bits: 256 becomes 0 and -1 becomes 255. gx_set_alpha clamps instead,
// so 300 gives 255 there.
gx_color_t gx_color(int red, int green, int blue, int alpha) {
    return {uint8_t(red), uint8_t(green), uint8_t(blue), uint8_t(alpha)};
}

gx_color_t gx_set_alpha(gx_color_t color, int alpha) {
    color.alpha = uint8_t(clampi(alpha, 0, 255));
    return color;
}

void gx_pen_color(gx_dc_t *dc, gx_color_t color) { dc->pen_color = color; }
void gx_brush_color(gx_dc_t *dc, gx_color_t color) { dc->brush_color = color; }
void gx_move_to(gx_dc_t *dc, int x, int y) {
    dc->coor_x = x;
    dc->coor_y = y;
}

void gx_clear(gx_dc_t *dc, gx_color_t color) { dc->clear(dc, color); }

// Outside the DC the colour is left unchanged, so a caller that may miss should set it first.
void gx_get_pixel(gx_dc_t *dc, int x, int y, gx_color_t *color) {
    if (x < 0 || y < 0 || x >= dc->width || y >= dc->height) return;
    dc->get_pixel(dc, x, y, color);
}

void gx_set_pixel(gx_dc_t *dc, int x, int y, gx_color_t color) {
    if (x < 0 || y < 0 || x >= dc->width || y >= dc->height) return;
    dc->set_pixel(dc, x, y, color);
}

void gx_hline(gx_dc_t *dc, int x0, int x1, int y, gx_color_t color) {
    // The width test matters because width - 1 is the upper clamp limit below and must not be
    // negative.
    if (y < 0 || y >= dc->height || dc->width <= 0) return;
    if (x0 > x1) std::swap(x0, x1);
    dc->hline(dc, clampi(x0, 0, dc->width - 1), clampi(x1, 0, dc->width - 1), y, color);
}

void gx_vline(gx_dc_t *dc, int x, int y0, int y1, gx_color_t color) {
    if (x < 0 || x >= dc->width || dc->height <= 0) return;
    if (y0 > y1) std::swap(y0, y1);
    dc->vline(dc, x, clampi(y0, 0, dc->height - 1), clampi(y1, 0, dc->height - 1), color);
}

void gx_line(gx_dc_t *dc, int x0, int y0, int x1, int y1) {
    gx_move_to(dc, x0, y0);
    gx_line_to(dc, x1, y1);
}

void gx_line_to(gx_dc_t *dc, int x1, int y1) {
    int x = dc->coor_x, y = dc->coor_y;
    const gx_color_t c = dc->pen_color;
    // The pen position moves before the alpha test, so an invisible pen still advances and the
    // next segment starts in the right place.
    dc->coor_x = x1;
    dc->coor_y = y1;
    if (c.alpha == 0) return;
    // Straight lines take the span operations. A line whose two ends are the same point also lands
    // here and draws one pixel.
    if (x == x1) {
        gx_vline(dc, x, y, y1, c);
        return;
    }
    if (y == y1) {
        gx_hline(dc, x, x1, y, c);
        return;
    }
    // The loops below step before they draw, so the first pixel is set here.
    gx_set_pixel(dc, x, y, c);
    const int dx = std::abs(x1 - x), dy = std::abs(y1 - y);
    const int sx = x1 > x ? 1 : -1, sy = y1 > y ? 1 : -1;
    // The longer axis advances on each pass and the shorter one when the error fills up, which
    // leaves no gaps in steep lines.
    if (dx < dy) {
        int err = dy / 2;
        while (y != y1) {
            y += sy;
            err += dx;
            if (err >= dy) {
                x += sx;
                err -= dy;
            }
            gx_set_pixel(dc, x, y, c);
        }
    } else {
        // Starting at half centres the steps. From 0, 0 to 4, 2 the error starts at 2 and the
        // pixels after the first are 1, 1 then 2, 1 then 3, 2 then 4, 2. Clipping happens per
        // pixel, so a line may begin or end outside the DC.
        int err = dx / 2;
        while (x != x1) {
            x += sx;
            err += dy;
            if (err >= dx) {
                y += sy;
                err -= dx;
            }
            gx_set_pixel(dc, x, y, c);
        }
    }
}

void gx_rectangle(gx_dc_t *dc, int x0, int y0, int x1, int y1) {
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    // The fill comes first so the outline stays visible on top. Its rows are limited to the DC
    // beforehand, so a huge rectangle does not loop over rows that cannot show.
    if (dc->brush_color.alpha != 0)
        for (int y = std::max(y0, 0); y <= std::min(y1, dc->height - 1); ++y) gx_hline(dc, x0, x1, y, dc->brush_color);
    if (dc->pen_color.alpha != 0) {
        gx_hline(dc, x0, x1, y0, dc->pen_color);
        gx_hline(dc, x0, x1, y1, dc->pen_color);
        gx_vline(dc, x0, y0, y1, dc->pen_color);
        gx_vline(dc, x1, y0, y1, dc->pen_color);
    }
}

// Paints with the given colour whatever its alpha, and ignores the DC's pen and brush.
void gx_clear_area(gx_dc_t *dc, int x0, int y0, int x1, int y1, gx_color_t color) {
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    for (int y = std::max(y0, 0); y <= std::min(y1, dc->height - 1); ++y) gx_hline(dc, x0, x1, y, color);
}

void gx_invrectangle(gx_dc_t *dc, int x0, int y0, int x1, int y1) {
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    for (int y = std::max(y0, 0); y <= std::min(y1, dc->height - 1); ++y)
        for (int x = std::max(x0, 0); x <= std::min(x1, dc->width - 1); ++x) {
            gx_color_t c = {0, 0, 0, 255};
            dc->get_pixel(dc, x, y, &c);
            // Doing this twice restores the picture, also at 16 bits: a stored red of 10 reads as
            // 80, inverts to 175 and is stored as 21, which is 31 - 10.
            c.red = uint8_t(~c.red), c.green = uint8_t(~c.green), c.blue = uint8_t(~c.blue);
            dc->set_pixel(dc, x, y, c);
        }
}

namespace {

// A span of a round shape: filled with the brush, or its two ends in the pen.
void span(gx_dc_t *dc, int xa, int xb, int y, bool fill) {
    if (fill) {
        gx_hline(dc, xa, xb, y, dc->brush_color);
    } else {
        gx_set_pixel(dc, xa, y, dc->pen_color);
        gx_set_pixel(dc, xb, y, dc->pen_color);
    }
}

void circle_pass(gx_dc_t *dc, int cx, int cy, int r, bool fill) {
    // Walks one eighth of the circle from the top, and emit mirrors each point into the other
    // seven. d tells whether y must drop at the next step. For r = 5 the points are 0, 5 then 1, 5
    // then 2, 5 then 3, 4.
    int x = 0, y = r, d = 3 - 2 * r;
    auto emit = [&] {
        span(dc, cx - x, cx + x, cy + y, fill);
        span(dc, cx - x, cx + x, cy - y, fill);
        span(dc, cx - y, cx + y, cy + x, fill);
        span(dc, cx - y, cx + y, cy - x, fill);
    };
    while (x < y) {
        emit();
        if (d < 0) {
            d += 4 * x + 6;
        } else {
            d += 4 * (x - y) + 10;
            y -= 1;
        }
        x += 1;
    }
    // The loop stops before the diagonal, so a point exactly on it is drawn here. Radius 3 ends at
    // 2, 2 and needs this; radius 5 passes from 3, 4 to 4, 3 and does not.
    if (x == y) emit();
}

void ellipse_pass(gx_dc_t *dc, int cx, int cy, int rx, int ry, bool fill) {
    // The products of squared radii soon exceed 32 bits, so the arithmetic is done in 64.
    const int64_t rx2 = int64_t(rx) * rx, ry2 = int64_t(ry) * ry;
    int64_t x = 0, y = ry, px = 0, py = 2 * rx2 * y;
    auto emit = [&] {
        span(dc, int(cx - x), int(cx + x), int(cy + y), fill);
        span(dc, int(cx - x), int(cx + x), int(cy - y), fill);
    };
    int64_t d = ry2 + rx2 / 4 - rx2 * ry;
    // While the edge is flat, x advances on each pass; px and py hold 2 * ry2 * x and 2 * rx2 * y,
    // and their crossing marks where it turns steep. For radii 4 and 2 this part draws 0, 2 then
    // 1, 2 then 2, 2 then 3, 1.
    while (px < py) {
        emit();
        x += 1;
        px += 2 * ry2;
        if (d < 0) {
            d += px + ry2;
        } else {
            y -= 1;
            py -= 2 * rx2;
            d += px - py + ry2;
        }
    }
    d = d + 3 * (rx2 - ry2) / 2 - (px + py) / 2;
    // Here y drops on each pass, so each remaining row gets a span. Row 0 is included, which draws
    // the widest line through the centre.
    while (y >= 0) {
        emit();
        y -= 1;
        py -= 2 * rx2;
        if (d > 0) {
            d += rx2 - py;
        } else {
            x += 1;
            px += 2 * ry2;
            d += px - py + rx2;
        }
    }
}

}  // namespace

// A radius of 0 draws nothing and a negative one counts as its absolute value. Fill and outline
// trace the same points, so the pen covers the rim of the fill.
void gx_circle(gx_dc_t *dc, int cx, int cy, int r) {
    if (r == 0) return;
    r = std::abs(r);
    if (dc->brush_color.alpha != 0) circle_pass(dc, cx, cy, r, true);
    if (dc->pen_color.alpha != 0) circle_pass(dc, cx, cy, r, false);
}

void gx_ellipse(gx_dc_t *dc, int cx, int cy, int rx, int ry) {
    if (rx == 0 || ry == 0) return;
    rx = std::abs(rx), ry = std::abs(ry);
    if (dc->brush_color.alpha != 0) ellipse_pass(dc, cx, cy, rx, ry, true);
    if (dc->pen_color.alpha != 0) ellipse_pass(dc, cx, cy, rx, ry, false);
}

void gx_bitblt(gx_dc_t *dst, int dx, int dy, gx_dc_t *src, int sx, int sy, int w, int h) {
    if (!dst || !src) return;
    // Cutting the part left of the destination moves the source start by the same amount. With dx
    // = -3, w = 10 and sx = 0, the copy becomes 7 pixels from source column 3 to column 0. The top
    // edge is handled alike.
    if (dx < 0) {
        w += dx;
        sx -= dx;
        dx = 0;
    }
    if (w <= 0 || dx >= dst->width) return;
    if (dy < 0) {
        h += dy;
        sy -= dy;
        dy = 0;
    }
    if (h <= 0 || dy >= dst->height) return;
    if (sx < 0) sx = 0;
    if (sy < 0) sy = 0;
    if (sx >= src->width || sy >= src->height) return;
    // Both starts are inside their DCs by now, so these remainders are positive and neither
    // surface is passed.
    w = std::min({w, dst->width - dx, src->width - sx});
    const int rows = std::min({h, dst->height - dy, src->height - sy});
    if (w <= 0 || rows <= 0) return;
    // Equal formats are copied as bytes, so no blending takes place here, even between two PNG
    // canvases.
    if (dst->dc_type == src->dc_type && dst->bits_per_pixel == src->bits_per_pixel) {
        switch (dst->colors) {
        case 8:
        case 15:
        case 16:
        case 24:
        case 32: {
            // Relies on bits_per_pixel being 32 for the 24-bit depth, as the open functions set
            // it.
            const int bpp = dst->bits_per_pixel / 8;
            const size_t n = size_t(w) * size_t(bpp);
            for (int j = 0; j < rows; ++j)
                memmove(static_cast<uint8_t *>(dst->mapped) + size_t(dy + j) * size_t(dst->bytes_per_line) + size_t(dx) * bpp,
                        static_cast<const uint8_t *>(src->mapped) + size_t(sy + j) * size_t(src->bytes_per_line) +
                            size_t(sx) * bpp,
                        n);
            return;
        }
        default:
            printf("8 bit \xC0\xCC\xC7\xCF\xC0\xC7 \xB9\xD9\xC0\xCC\xC6\xAE \xB4\xDC\xC0\xA7 \xBA\xED\xB7\xCF "
                   "\xBA\xB9\xBB\xE7\xB4\xC2 \xB1\xB8\xC7\xF6 \xC7\xD8\xBE\xDF \xC7\xD4\n");
            return;
        }
    }
    // Differing formats go through get_pixel and set_pixel, which convert the depth on the way.
    const bool blend = src->dc_type == GX_DC_PNG;
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < w; ++i) copy_pixel(dst, dx + i, dy + j, src, sx + i, sy + j, blend);
}

// A quarter turn counterclockwise. With a 3 x 2 source and a 2 x 3 destination, the source pixel
// 0, 0 lands at 0, 2 and 2, 0 lands at 0, 0. The destination should have the source's sides
// swapped; what does not fit is left out.
void gx_bitblt90(gx_dc_t *dst, gx_dc_t *src) {
    if (!dst || !src) return;
    for (int i = 0; i < std::min(src->height, dst->width); ++i)
        for (int j = 0; j < std::min(src->width, dst->height); ++j) copy_pixel_clipped(dst, i, dst->height - 1 - j, src, j, i);
}

// A quarter turn clockwise: in the same 3 x 2 case, 0, 0 lands at 1, 0 and 2, 0 lands at 1, 2. The
// loops cover the whole source and leave the clipping to copy_pixel_clipped.
void gx_bitblt270(gx_dc_t *dst, gx_dc_t *src) {
    if (!dst || !src) return;
    for (int i = 0; i < src->height; ++i)
        for (int j = 0; j < src->width; ++j) copy_pixel_clipped(dst, dst->width - 1 - i, j, src, j, i);
}

// Copies the source pixels at the places where the mask holds the key colour. The mask and source
// are read at the same coordinates as the destination, hence the equal sizes required below.
void gx_bitblt_mask(gx_dc_t *dst, gx_dc_t *src, gx_dc_t *mask, gx_color_t key, int x, int y, int w, int h) {
    if (!dst || !src || !mask) return;
    for (gx_dc_t *d : {src, mask})
        if (d->width != dst->width || d->height != dst->height) return;
    // The loop below reads raw 16-bit words, so another depth in one of the three DCs ends the
    // call with nothing drawn.
    for (gx_dc_t *d : {dst, src, mask})
        if (d->bits_per_pixel != 16 || (d->colors != 15 && d->colors != 16)) return;
    // Clipped to the DCs, which are all the same size.
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    // The sums are made in 64 bits so that a very large w or h clips to the DC edge instead of
    // overflowing.
    const int x1 = std::min(int64_t(x) + w, int64_t(dst->width)), y1 = std::min(int64_t(y) + h, int64_t(dst->height));
    // The key is compared in its stored form, so colours that differ just in the dropped low bits
    // count as equal.
    const uint16_t k = rgb565(key);
    for (int j = y0; j < y1; ++j) {
        const uint16_t *m = reinterpret_cast<const uint16_t *>(row_at(mask, j));
        const uint16_t *s = reinterpret_cast<const uint16_t *>(row_at(src, j));
        uint16_t *d = reinterpret_cast<uint16_t *>(row_at(dst, j));
        for (int i = x0; i < x1; ++i)
            if (m[i] == k) d[i] = s[i];
    }
}

// Takes the positive index. The open functions return negative codes, so the sign has to be turned
// first or the text is "unknown error".
const char *gx_error_string(int index) { return index >= 0 && index <= 16 ? kErrors[index] : "unknown error"; }

void gx_print_error(int index, const char *text) { printf("[gx error:%d]%s (%s)\n", index, gx_error_string(index), text ? text : ""); }

// The line break is added after the formatted text, so fmt needs none of its own.
void gx_printf_error(int index, const char *fmt, ...) {
    printf("[gx error:%d]%s - ", index, gx_error_string(index));
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
}
