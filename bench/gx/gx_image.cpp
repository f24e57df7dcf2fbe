// gx image canvases: PNG (libpng), JPEG (libjpeg) and BMP (read here).
//
// libpng and libjpeg report errors by longjmp: the functions that call them
// hold only plain values and pointers (volatile where they change after the
// jump is set), never objects with destructors.
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
// after stdio.h, which jpeglib.h needs
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "gx.h"
#include "gx_internal.h"

namespace {

// ---- PNG canvas pixels: RGB (3 bytes) or RGBA (4 bytes) by bits per pixel ----
inline uint8_t *png_px(gx_dc_t *dc, int x, int y) {
    // Coordinates are not checked here, so callers must keep them inside the canvas. The size_t
    // casts come before the products so that large offsets are not computed in int.
    return static_cast<uint8_t *>(dc->mapped) + size_t(y) * size_t(dc->bytes_per_line) + size_t(x) * size_t(dc->bits_per_pixel / 8);
}
void png_set(gx_dc_t *dc, int x, int y, gx_color_t c) {
    uint8_t *p = png_px(dc, x, y);
    p[0] = c.red, p[1] = c.green, p[2] = c.blue;
    if (dc->bits_per_pixel == 32) p[3] = c.alpha;
}
void png_get(gx_dc_t *dc, int x, int y, gx_color_t *c) {
    const uint8_t *p = png_px(dc, x, y);
    c->red = p[0], c->green = p[1], c->blue = p[2];
    c->alpha = dc->bits_per_pixel == 32 ? p[3] : 255;
}
void png_hline(gx_dc_t *dc, int x0, int x1, int y, gx_color_t c) {
    for (int x = x0; x <= x1; ++x) png_set(dc, x, y, c);
}
void png_vline(gx_dc_t *dc, int x, int y0, int y1, gx_color_t c) {
    for (int y = y0; y <= y1; ++y) png_set(dc, x, y, c);
}
void png_clear(gx_dc_t *dc, gx_color_t c) {
    for (int y = 0; y < dc->height; ++y) png_hline(dc, 0, dc->width - 1, y, c);
}
// dc must stay the first member of gx_png_t: canvases are handed out as &png->dc and cast back
// here.
void png_release(gx_dc_t *dc) { gx_png_close(reinterpret_cast<gx_png_t *>(dc)); }

void png_ops(gx_png_t *png) {
    gx_dc_t *dc = &png->dc;
    // Saved and put back around gx_dc_setup so that the caller's depth survives it. The type and
    // the operations have to be set after that call for the same reason.
    const int colors = dc->colors;
    gx_dc_setup(dc);  // default colours
    dc->colors = colors;
    dc->dc_type = GX_DC_PNG;
    dc->clear = png_clear, dc->get_pixel = png_get, dc->set_pixel = png_set, dc->hline = png_hline, dc->vline = png_vline;
    dc->release_dc = png_release;
}

// Pixel memory of `rows` rows of `bpl` bytes, or null when that does not fit an int.
void *alloc_pixels(int64_t bpl, int64_t rows) {
    // For example, 120000 bytes by 20000 rows is 2400000000, above INT32_MAX, and gives null.
    // Bounding the product here is what lets callers store it in the int field size. calloc makes
    // a fresh canvas all zero.
    if (bpl <= 0 || rows <= 0 || bpl * rows > INT32_MAX) return nullptr;
    return calloc(1, size_t(bpl * rows));
}

}  // namespace

gx_png_t *gx_png_create(int width, int height) {
    gx_png_t *png = static_cast<gx_png_t *>(calloc(1, sizeof(gx_png_t)));
    // Widening width before the multiplication keeps 4 * width from overflowing. A zero or
    // negative size also ends in the failure branch, where free accepts a null png.
    void *px = png ? alloc_pixels(4 * int64_t(width), height) : nullptr;
    if (!px) {
        free(png);
        printf("gx_png_create() : out of memory.\n");
        return nullptr;
    }
    gx_dc_t *dc = &png->dc;
    dc->width = width;
    dc->height = height;
    dc->dots = width * height;
    dc->bytes_per_line = 4 * width;
    dc->size = dc->bytes_per_line * height;
    dc->bits_per_pixel = 32;
    // For PNG canvases colors holds bits per channel, as gx_png_open stores the file's depth; BMP
    // canvases store bits per pixel in it.
    dc->colors = 8;
    dc->mapped = px;
    png->bg_alpha = 255;
    png->color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    png_ops(png);
    return png;
}

gx_dc_t *gx_png_copy_format(const gx_png_t *src) {
    gx_png_t *png = static_cast<gx_png_t *>(calloc(1, sizeof(gx_png_t)));
    void *px = png ? alloc_pixels(src->dc.bytes_per_line, src->dc.height) : nullptr;
    if (!px) {
        free(png);
        return nullptr;
    }
    *png = *src;
    // The structure copy above brought src's pixel pointer along. Replacing it gives the copy its
    // own zeroed buffer, so closing one canvas does not free the other's pixels.
    png->dc.mapped = px;
    png_ops(png);
    return &png->dc;
}

void gx_png_close(gx_png_t *png) {
    if (!png) return;
    free(png->dc.mapped);
    free(png);
}

namespace {

void png_quiet_warning(png_structp, png_const_charp) {}

// Stretches a grey sample to the full 0 to 255 range: 3 at two bits gives 3 * 85 = 255, and 15 at
// four bits gives 15 * 17 = 255.
uint8_t grey_background(unsigned depth, unsigned v) {
    switch (depth) {
    case 1: return v ? 255 : 0;
    case 2: return uint8_t(v * 85);
    case 4: return uint8_t(v * 17);
    default: return uint8_t(v);
    }
}

}  // namespace

gx_png_t *gx_png_open(const char *path) {
    gx_png_t *volatile png = static_cast<gx_png_t *>(calloc(1, sizeof(gx_png_t)));
    if (!png) {
        printf("gx_png_open() : out of memory.\n");
        return nullptr;
    }
    FILE *fp = fopen(path, "rb");
    if (!fp) {
        printf("gx_png_open() : no file->%s\n", path);
        free(png);
        return nullptr;
    }
    png_byte sig[8];
    if (fread(sig, 1, 8, fp) != 8 || png_sig_cmp(sig, 0, 8) != 0) {
        printf("gx_png_open() : signature error.\n");
        fclose(fp);
        free(png);
        return nullptr;
    }
    png_structp rd = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, png_quiet_warning);
    png_infop info = rd ? png_create_info_struct(rd) : nullptr;
    if (!info) {
        printf("gx_png_open() : out of memory.\n");
        png_destroy_read_struct(&rd, nullptr, nullptr);
        fclose(fp);
        free(png);
        return nullptr;
    }
    // Assigned after setjmp, so it must be volatile for the error branch to see the current value
    // rather than an indeterminate one.
    png_bytep *volatile rows = nullptr;
    volatile int reading_header = 1;
    // libpng errors raised from here on come back to this point with a nonzero value. rows and
    // png->dc.mapped are null until allocated, so freeing them is valid at whatever stage the
    // error struck.
    if (setjmp(png_jmpbuf(rd))) {
        printf(reading_header ? "gx_png_open() : header info error.\n" : "gx_png_open() : processing error.\n");
        png_destroy_read_struct(&rd, &info, nullptr);
        free(rows);
        free(png->dc.mapped);
        free(png);
        fclose(fp);
        return nullptr;
    }
    png_init_io(rd, fp);
    // fread has already taken the eight signature bytes, so libpng must not expect them in the
    // stream.
    png_set_sig_bytes(rd, 8);
    png_read_info(rd, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, color_type = 0;
    png_get_IHDR(rd, info, &width, &height, &depth, &color_type, nullptr, nullptr, nullptr);
    reading_header = 0;
    png->dc.colors = depth;
    png->color_type = color_type;
    png->bg_alpha = 255;
    png_color_16p bg = nullptr;
    if (png_get_bKGD(rd, info, &bg) && bg) {
        if (depth == 16) {
            png->bg_red = uint8_t(bg->red >> 8), png->bg_green = uint8_t(bg->green >> 8), png->bg_blue = uint8_t(bg->blue >> 8);
        } else if ((color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) && depth < 8) {
            png->bg_red = png->bg_green = png->bg_blue = grey_background(unsigned(depth), bg->gray);
        } else {
            png->bg_red = uint8_t(bg->red), png->bg_green = uint8_t(bg->green), png->bg_blue = uint8_t(bg->blue);
        }
    }
    // These conversions leave 8-bit RGB or RGBA whatever the file held, which the 3 and 4 byte
    // pixel functions rely on. They have to be requested before png_read_update_info.
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(rd);
    if (color_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(rd);
    if (png_get_valid(rd, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(rd);
    if (depth == 16) png_set_strip_16(rd);
    if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(rd);
    double file_gamma = 0;
    if (png_get_gAMA(rd, info, &file_gamma)) png_set_gamma(rd, 2.2, file_gamma);
    png_set_interlace_handling(rd);
    // Makes the row size and channel count below describe the converted pixels instead of those in
    // the file.
    png_read_update_info(rd, info);
    const png_size_t rowbytes = png_get_rowbytes(rd, info);
    const int channels = png_get_channels(rd, info);
    png->dc.mapped = alloc_pixels(int64_t(rowbytes), int64_t(height));
    rows = static_cast<png_bytep *>(png->dc.mapped ? calloc(height, sizeof(png_bytep)) : nullptr);
    // A failed pixel allocation also shows up as null rows, because the row table is then not
    // allocated.
    if (!rows || int64_t(width) * 4 > INT32_MAX) {
        printf("gx_png_open() : out of memory.\n");
        png_destroy_read_struct(&rd, &info, nullptr);
        free(png->dc.mapped);
        free(png);
        fclose(fp);
        return nullptr;
    }
    // Rows are stored top first and without padding, so png_px needs no flip, unlike the bottom-up
    // BMP canvases.
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = static_cast<png_bytep>(png->dc.mapped) + size_t(y) * rowbytes;
    png_read_image(rd, rows);
    png_read_end(rd, nullptr);
    png_destroy_read_struct(&rd, &info, nullptr);
    free(rows);
    fclose(fp);
    gx_dc_t *dc = &png->dc;
    dc->width = int(width);
    dc->height = int(height);
    dc->dots = dc->width * dc->height;
    dc->bytes_per_line = int(rowbytes);
    dc->size = int(rowbytes * height);
    dc->bits_per_pixel = channels == 3 ? 24 : 32;
    png_ops(png);
    return png;
}

// ---- BMP canvases ----------------------------------------------------------------
namespace {

inline gx_bmp_t *as_bmp(gx_dc_t *dc) { return reinterpret_cast<gx_bmp_t *>(dc); }

// Row y of the picture (rows are stored bottom-up).
inline uint8_t *bmp_row(gx_dc_t *dc, int y) {
    // In a canvas of height 10, y = 0 is stored row 9. bytes_per_line includes the padding to four
    // bytes.
    return static_cast<uint8_t *>(dc->mapped) + size_t(dc->height - 1 - y) * size_t(dc->bytes_per_line);
}

// A palette entry; an index beyond the palette reads black.
void palette_color(gx_bmp_t *b, unsigned i, gx_color_t *c) {
    // Entries take four bytes, stored blue, green, red and one unused. Files may use indexes their
    // palette lacks, hence the test before the read.
    if (int(i) >= b->palette_count || !b->palette) {
        c->red = c->green = c->blue = 0;
    } else {
        const uint8_t *e = b->palette + 4 * size_t(i);
        c->blue = e[0], c->green = e[1], c->red = e[2];
    }
    c->alpha = 255;
}

void bmp_message(const char *op) { printf("%s: gxbmp.c -> %s\n", gx_not_yet, op); }

// The leftmost pixel is the top bit of its byte: x = 10 reads byte 1 shifted right by 5.
void b1_get(gx_dc_t *dc, int x, int y, gx_color_t *c) {
    palette_color(as_bmp(dc), (bmp_row(dc, y)[x / 8] >> (7 - x % 8)) & 1, c);
}
void b4_get(gx_dc_t *dc, int x, int y, gx_color_t *c) {
    // Even x is the upper half of the byte, odd x the lower.
    const uint8_t v = bmp_row(dc, y)[x / 2];
    palette_color(as_bmp(dc), x % 2 == 0 ? v >> 4 : v & 15, c);
}
void b8_get(gx_dc_t *dc, int x, int y, gx_color_t *c) { palette_color(as_bmp(dc), bmp_row(dc, y)[x], c); }

uint8_t mask_channel(uint32_t pixel, const gx_bmp_t *b, int k) {
    // Narrow channels are shifted up to 8 bits without filling the low ones: with mask 0x7C00,
    // pixel 0x7FFF gives v = 31 and 31 << 3 = 248. A zero mask has 0 bits and yields 0.
    const uint32_t v = (pixel & b->mask[k]) >> b->shift[k];
    // Masks wider than 8 bits keep their top 8 bits.
    return uint8_t(b->bits[k] > 8 ? v >> (b->bits[k] - 8) : v << (8 - b->bits[k]));
}
// Leaves c->alpha as the caller had it, and so do b16_get and b24_get.
void masked_get(gx_bmp_t *b, uint32_t pixel, gx_color_t *c) {
    c->red = mask_channel(pixel, b, 0);
    c->green = mask_channel(pixel, b, 1);
    c->blue = mask_channel(pixel, b, 2);
}
void b16_get(gx_dc_t *dc, int x, int y, gx_color_t *c) {
    const uint8_t *p = bmp_row(dc, y) + 2 * size_t(x);
    masked_get(as_bmp(dc), uint32_t(p[0] | p[1] << 8), c);
}
void b16_set(gx_dc_t *dc, int x, int y, gx_color_t c) {
    // Each channel loses its low three bits: red 255, green 0, blue 8 packs to 0x7C01 and is
    // stored as bytes 01 7C.
    const uint16_t w = uint16_t((c.red >> 3) << 10 | (c.green >> 3) << 5 | c.blue >> 3);
    uint8_t *p = bmp_row(dc, y) + 2 * size_t(x);
    p[0] = uint8_t(w), p[1] = uint8_t(w >> 8);
}
void b16_hline(gx_dc_t *dc, int x0, int x1, int y, gx_color_t c) {
    for (int x = x0; x <= x1; ++x) b16_set(dc, x, y, c);
}
void b16_vline(gx_dc_t *dc, int x, int y0, int y1, gx_color_t c) {
    for (int y = y0; y <= y1; ++y) b16_set(dc, x, y, c);
}
void b16_clear(gx_dc_t *dc, gx_color_t c) {
    if (c.alpha == 0) return;
    for (int y = 0; y < dc->height; ++y) b16_hline(dc, 0, dc->width - 1, y, c);
}
void b24_get(gx_dc_t *dc, int x, int y, gx_color_t *c) {
    const uint8_t *p = bmp_row(dc, y) + 3 * size_t(x);
    c->blue = p[0], c->green = p[1], c->red = p[2];
}
void b24_set(gx_dc_t *dc, int x, int y, gx_color_t c) {
    uint8_t *p = bmp_row(dc, y) + 3 * size_t(x);
    p[0] = c.blue, p[1] = c.green, p[2] = c.red;
}
void b32_get(gx_dc_t *dc, int x, int y, gx_color_t *c) {
    gx_bmp_t *b = as_bmp(dc);
    const uint8_t *p = bmp_row(dc, y) + 4 * size_t(x);
    // Compression 3 places the channels by masks, so the four bytes are joined into one
    // little-endian value first. Otherwise the byte order is fixed and the fourth byte is the
    // alpha.
    if (b->compression == 3) {
        masked_get(b, uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24, c);
        return;
    }
    c->blue = p[0], c->green = p[1], c->red = p[2], c->alpha = p[3];
}
void b32_set(gx_dc_t *dc, int x, int y, gx_color_t c) {
    uint8_t *p = bmp_row(dc, y) + 4 * size_t(x);
    p[0] = c.blue, p[1] = c.green, p[2] = c.red, p[3] = c.alpha;
}

void msg_set1(gx_dc_t *, int, int, gx_color_t) { bmp_message("b1_set_pixel"); }
void msg_set8(gx_dc_t *, int, int, gx_color_t) { bmp_message("b8_set_pixel"); }
void nothing_set(gx_dc_t *, int, int, gx_color_t) {}
// Generates the hline, vline and clear operations of one depth, which just print their names.
// EXTRA adds a second message to the two line functions but not to clear; (void)0 makes it empty.
#define GX_BMP_LINE_MESSAGES(B, EXTRA)                                                  \
    void B##_hline(gx_dc_t *, int, int, int, gx_color_t) {                              \
        bmp_message(#B "_hline");                                                       \
        EXTRA;                                                                          \
    }                                                                                   \
    void B##_vline(gx_dc_t *, int, int, int, gx_color_t) {                              \
        bmp_message(#B "_vline");                                                       \
        EXTRA;                                                                          \
    }                                                                                   \
    void B##_clear(gx_dc_t *, gx_color_t) { bmp_message(#B "_clear"); }
GX_BMP_LINE_MESSAGES(b1, (void)0)
GX_BMP_LINE_MESSAGES(b4, bmp_message("b4_color"))
GX_BMP_LINE_MESSAGES(b8, bmp_message("b8_color"))
GX_BMP_LINE_MESSAGES(b24, (void)0)
GX_BMP_LINE_MESSAGES(b32, (void)0)
#undef GX_BMP_LINE_MESSAGES

void bmp_release(gx_dc_t *dc) { gx_bmp_close(as_bmp(dc)); }

int lowest_bit(uint32_t m) { return m ? __builtin_ctz(m) : 0; }
// Counts from the lowest to the highest set bit: 0x03E0 has 22 leading and 5 trailing zeros, so 32
// - 22 - 5 = 5. The builtins are undefined for 0, hence the guard.
int mask_width(uint32_t m) { return m ? 32 - __builtin_clz(m) - __builtin_ctz(m) : 0; }

// Bytes of a BMP row: the bits rounded up to bytes, then to 4 bytes.
int64_t bmp_line(int64_t width, int bit_count) { return ((width * bit_count + 7) / 8 + 3) / 4 * 4; }

// The operations of a canvas by its bit count; false (with its message) when
// the canvas cannot be used.
bool bmp_setup(gx_bmp_t *b) {
    // Needs bit_count, compression, palette and data in place already. On false the caller still
    // owns b and must free it.
    gx_dc_t *dc = &b->dc;
    gx_dc_setup(dc);
    dc->dc_type = GX_DC_BMP;
    dc->colors = b->bit_count;
    dc->bits_per_pixel = b->bit_count;
    // mapped and data are the same memory, so bmp_free releases it through data alone.
    dc->mapped = b->data;
    dc->release_dc = bmp_release;
    if (b->bit_count == 16 || b->bit_count == 32) {
        // With compression 3 the first three palette entries are the red, green and blue masks,
        // which gx_bmp_open picks up because it takes the bytes between the 54-byte header and the
        // pixels as palette. A 16 or 32-bit canvas with another compression value must come
        // without a palette.
        if (b->compression == 3) {
            if (b->palette_count < 3 || !b->palette) {
                printf("setup_bitmap() : palette info error.\n");
                return false;
            }
            for (int k = 0; k < 3; ++k) {
                const uint8_t *w = b->palette + 4 * k;
                b->mask[k] = uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
            }
        } else {
            if (b->palette_count > 0) {
                printf("setup_bitmap() : palette info error.\n");
                return false;
            }
            if (b->bit_count == 16)
                b->mask[0] = 0x7C00, b->mask[1] = 0x03E0, b->mask[2] = 0x001F;
            else
                b->mask[0] = 0xFF0000, b->mask[1] = 0xFF00, b->mask[2] = 0xFF;
        }
        for (int k = 0; k < 3; ++k) b->shift[k] = lowest_bit(b->mask[k]), b->bits[k] = mask_width(b->mask[k]);
    }
    // Reading works at each depth listed. Pixel writes work from 16 bits up, and at 24 and 32 bits
    // the line and clear operations still just print messages.
    switch (b->bit_count) {
    case 1: dc->get_pixel = b1_get, dc->set_pixel = msg_set1, dc->hline = b1_hline, dc->vline = b1_vline, dc->clear = b1_clear; break;
    case 4: dc->get_pixel = b4_get, dc->set_pixel = nothing_set, dc->hline = b4_hline, dc->vline = b4_vline, dc->clear = b4_clear; break;
    case 8: dc->get_pixel = b8_get, dc->set_pixel = msg_set8, dc->hline = b8_hline, dc->vline = b8_vline, dc->clear = b8_clear; break;
    case 16: dc->get_pixel = b16_get, dc->set_pixel = b16_set, dc->hline = b16_hline, dc->vline = b16_vline, dc->clear = b16_clear; break;
    case 24: dc->get_pixel = b24_get, dc->set_pixel = b24_set, dc->hline = b24_hline, dc->vline = b24_vline, dc->clear = b24_clear; break;
    case 32: dc->get_pixel = b32_get, dc->set_pixel = b32_set, dc->hline = b32_hline, dc->vline = b32_vline, dc->clear = b32_clear; break;
    default: printf("setup_bitmap() : color depth error.\n"); return false;
    }
    return true;
}

void bmp_free(gx_bmp_t *b) {
    if (!b) return;
    free(b->palette);
    free(b->data);
    free(b);
}

// Header fields and memory of a canvas of that size; false when a size does
// not fit (the record keeps what it had).
bool bmp_master(gx_bmp_t *b, int width, int height, int bit_count, int palette_count) {
    // Rows are padded to four bytes: 10 pixels of 24 bits are 30 bytes, stored as 32.
    const int64_t bpl = bmp_line(width, bit_count);
    if (width <= 0 || height <= 0 || bit_count <= 0 || palette_count < 0 || palette_count > 65536) return false;
    // Both blocks are allocated before the record is touched, so a failure leaves no half-set
    // fields.
    uint8_t *data = static_cast<uint8_t *>(alloc_pixels(bpl, height));
    uint8_t *pal = palette_count > 0 ? static_cast<uint8_t *>(calloc(size_t(palette_count), 4)) : nullptr;
    if (!data || (palette_count > 0 && !pal)) {
        free(data);
        free(pal);
        return false;
    }
    b->header_size = 40;
    b->bmp_width = width;
    b->bmp_height = height;
    b->planes = 1;
    b->bit_count = uint16_t(bit_count);
    b->compression = 0;
    b->image_size = uint32_t(bpl * height);
    // 54 bytes of headers plus the palette: with 256 entries the pixels begin at 54 + 1024 = 1078.
    b->data_offset = uint32_t(54 + 4 * palette_count);
    b->file_size = b->data_offset + b->image_size;
    b->palette = pal;
    b->palette_count = palette_count;
    b->data = data;
    gx_dc_t *dc = &b->dc;
    dc->width = width;
    dc->height = height;
    dc->dots = width * height;
    dc->bytes_per_line = int(bpl);
    dc->size = int(bpl * height);
    return true;
}

}  // namespace

// Takes over bmp: on failure it is freed and must not be used again. The record should not hold
// buffers yet, since bmp_master replaces the palette and data pointers without freeing them.
gx_bmp_t *gx_given_bmp_mastering(gx_bmp_t *bmp, int width, int height, int bit_count, int palette_count) {
    if (!bmp) return nullptr;
    if (!bmp_master(bmp, width, height, bit_count, palette_count)) {
        printf("gx_given_bmp_mastering() : out of memory.\n");
        free(bmp);
        return nullptr;
    }
    if (!bmp_setup(bmp)) {
        bmp_free(bmp);
        return nullptr;
    }
    return bmp;
}

gx_bmp_t *gx_bmp_create(int width, int height, int bit_count, int palette_count) {
    gx_bmp_t *b = static_cast<gx_bmp_t *>(calloc(1, sizeof(gx_bmp_t)));
    if (!b || !bmp_master(b, width, height, bit_count, palette_count)) {
        printf("gx_bmp_create() : out of memory.\n");
        // A failed bmp_master leaves no buffers behind, so freeing the record is enough; after a
        // failed bmp_setup the buffers need bmp_free.
        free(b);
        return nullptr;
    }
    if (!bmp_setup(b)) {
        bmp_free(b);
        return nullptr;
    }
    return b;
}

gx_dc_t *gx_bmp_copy_format(const gx_bmp_t *src) {
    gx_bmp_t *b = static_cast<gx_bmp_t *>(calloc(1, sizeof(gx_bmp_t)));
    if (!b) return nullptr;
    *b = *src;
    // Cleared because the structure copy still points at src's palette; data is replaced on the
    // next line for the same reason. Otherwise bmp_free on the failure path would release src's
    // memory.
    b->palette = nullptr;
    b->data = static_cast<uint8_t *>(alloc_pixels(src->dc.bytes_per_line, src->dc.height));
    if (src->palette_count > 0) {
        b->palette = static_cast<uint8_t *>(malloc(size_t(src->palette_count) * 4));
        if (b->palette) memcpy(b->palette, src->palette, size_t(src->palette_count) * 4);
    }
    // bmp_setup sets GX_DC_BMP, so the type is kept aside and put back, which matters when src
    // came from gx_jpg_open.
    const uint8_t type = src->dc.dc_type;
    if (!b->data || (src->palette_count > 0 && !b->palette) || !bmp_setup(b)) {
        bmp_free(b);
        return nullptr;
    }
    b->dc.dc_type = type;
    return &b->dc;
}

void gx_bmp_close(gx_bmp_t *bmp) { bmp_free(bmp); }
void gx_jpg_close(gx_bmp_t *jpg) { bmp_free(jpg); }

namespace {

// Assembled byte by byte, so the result does not depend on the machine's byte order or alignment.
// The casts keep a top byte of 0x80 or more from shifting into a sign bit.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// 8-bit run-length data into the canvas rows (bottom row first, as stored).
// Every write stays inside the canvas and every read inside the data.
void rle8_decode(gx_bmp_t *b, const uint8_t *in, size_t n) {
    const int w = b->dc.width, h = b->dc.height, bpl = b->dc.bytes_per_line;
    // row counts stored rows, so it indexes data directly rather than through bmp_row. 64-bit
    // counters hold the sum of many skips.
    int64_t x = 0, row = 0;
    auto put = [&](uint8_t v) {
        // Pixels past the right edge are dropped, but x keeps counting until an end of line resets
        // it.
        if (x < w && row < h) b->data[size_t(row) * size_t(bpl) + size_t(x)] = v;
        ++x;
    };
    size_t i = 0;
    while (i + 1 < n && row < h) {
        const uint8_t count = in[i], value = in[i + 1];
        i += 2;
        // The pair 03 05 writes index 5 three times. A count of 0 makes the second byte a command
        // or a literal length.
        if (count > 0) {
            for (int k = 0; k < count; ++k) put(value);
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            ++row;
        } else if (value == 1) {  // end of bitmap
            return;
        } else if (value == 2) {  // skip
            // The two bytes move right and up the picture; the pixels passed over keep the zero
            // from alloc_pixels.
            if (i + 1 >= n) return;
            x += in[i];
            row += in[i + 1];
            i += 2;
        } else {  // a literal run, padded to an even length
            // 00 03 AA BB CC 00 writes three pixels, and the last 00 is the padding skipped below.
            for (int k = 0; k < value && i < n; ++k) put(in[i++]);
            if (value & 1) ++i;
        }
    }
}

}  // namespace

gx_bmp_t *gx_bmp_open(const char *path) {
    gx_bmp_t *b = static_cast<gx_bmp_t *>(calloc(1, sizeof(gx_bmp_t)));
    if (!b) {
        printf("gx_bmp_open(): out of memory.\n");
        return nullptr;
    }
    FILE *fp = fopen(path, "rb");
    if (!fp) {
        printf("gx_bmp_open(): no file.\n");
        free(b);
        return nullptr;
    }
    // Failures while fp is open end here, which closes the file and frees the record with whatever
    // it holds so far.
    auto fail = [&](const char *msg) -> gx_bmp_t * {
        if (msg) printf("%s\n", msg);
        fclose(fp);
        bmp_free(b);
        return nullptr;
    };
    struct stat st;
    uint8_t h[54];
    if (fstat(fileno(fp), &st) != 0 || fread(h, 1, 54, fp) != 54 || h[0] != 'B' || h[1] != 'M')
        return fail("gx_bmp_open(): header info error.");
    b->file_size = le32(h + 2);
    b->reserved = le32(h + 6);
    b->data_offset = le32(h + 10);
    b->header_size = le32(h + 14);
    b->bmp_width = int32_t(le32(h + 18));
    b->bmp_height = int32_t(le32(h + 22));
    b->planes = le16(h + 26);
    b->bit_count = le16(h + 28);
    b->compression = le32(h + 30);
    b->image_size = le32(h + 34);
    b->x_pels_per_meter = int32_t(le32(h + 38));
    b->y_pels_per_meter = int32_t(le32(h + 42));
    b->colors_used = le32(h + 46);
    b->colors_important = le32(h + 50);
    // Sizes from the file are checked before anything is addressed by them.
    const int64_t file_size = st.st_size;
    const int64_t bpl = bmp_line(b->bmp_width, b->bit_count);
    // Height must be positive, so files with top-down rows, marked by a negative height, are
    // refused. A data_offset of at least 54 keeps the palette subtraction below from wrapping.
    if (b->bmp_width <= 0 || b->bmp_height <= 0 || b->bit_count == 0 || b->bit_count > 32 || b->data_offset < 54 ||
        int64_t(b->data_offset) > file_size || bpl * b->bmp_height > INT32_MAX || int64_t(b->bmp_width) * b->bmp_height > INT32_MAX)
        return fail("gx_bmp_open(): header info error.");
    // Taken from the gap before the pixels, not from colors_used: offset 1078 gives 256 entries,
    // and 66 gives the 3 masks of compression 3.
    b->palette_count = int((b->data_offset - 54) / 4);
    if (b->image_size == 0) b->image_size = uint32_t(bpl * b->bmp_height);
    gx_dc_t *dc = &b->dc;
    dc->width = b->bmp_width;
    dc->height = b->bmp_height;
    dc->dots = dc->width * dc->height;
    dc->bytes_per_line = int(bpl);
    dc->size = int(bpl * b->bmp_height);
    if (b->palette_count > 0) {
        b->palette = static_cast<uint8_t *>(malloc(size_t(b->palette_count) * 4));
        if (!b->palette) return fail("gx_bmp_open(): out of memory.");
        if (fread(b->palette, 4, size_t(b->palette_count), fp) != size_t(b->palette_count))
            return fail("gx_bmp_open(): palette info error.");
    }
    // The gap need not be a multiple of four, so the stream may stand up to three bytes short of
    // the pixels.
    if (fseek(fp, long(b->data_offset), SEEK_SET) != 0) return fail("gx_bmp_open(): read error.");
    // The canvas holds every row whatever the header's image size says.
    b->data = static_cast<uint8_t *>(alloc_pixels(bpl, b->bmp_height));
    if (!b->data) return fail("gx_bmp_open(): out of memory.");
    if (b->compression == 0 || b->compression == 3) {
        if (fread(b->data, 1, size_t(dc->size), fp) != size_t(dc->size)) return fail("gx_bmp_open(): read error.");
    } else if (b->compression == 1 && b->bit_count == 8) {
        // Limits the read to what the file can hold after data_offset, whatever the header claims;
        // the decoder is then given the count really read.
        const int64_t n = std::min<int64_t>(b->image_size, file_size - b->data_offset);
        uint8_t *in = static_cast<uint8_t *>(malloc(size_t(std::max<int64_t>(n, 1))));
        if (!in) return fail("gx_bmp_open(): out of memory.");
        const size_t got = fread(in, 1, size_t(n), fp);
        rle8_decode(b, in, got);
        free(in);
    } else {
        return fail("gx_bmp_open(): read error.");
    }
    fclose(fp);
    // The file is closed by now, so this path frees the record without going through fail.
    if (!bmp_setup(b)) {
        bmp_free(b);
        return nullptr;
    }
    return b;
}

// ---- JPEG -------------------------------------------------------------------------
namespace {

// mgr must stay first: libjpeg hands back a pointer to it, and jpeg_fail casts that pointer to
// reach jump.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg requires error_exit not to return; its default ends the program, while this one jumps
// back into gx_jpg_open.
void jpeg_fail(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1); }
void jpeg_silent(j_common_ptr) {}

}  // namespace

gx_bmp_t *gx_jpg_open(const char *path) {
    gx_bmp_t *volatile b = static_cast<gx_bmp_t *>(calloc(1, sizeof(gx_bmp_t)));
    if (!b) {
        printf("gx_jpg_open() : out of memory.\n");
        return nullptr;
    }
    FILE *fp = fopen(path, "rb");
    if (!fp) {
        printf("gx_jpg_open() : no file.\n");
        free(b);
        return nullptr;
    }
    jpeg_decompress_struct cinfo;
    JpegError err;
    // Set before jpeg_create_decompress, which can already report errors through it.
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.output_message = jpeg_silent;
    // Tells the error branch whether b has buffers. It changes after setjmp, hence volatile.
    volatile bool made = false;
    if (setjmp(err.jump)) {
        printf("gx_jpg_open() : processing error.\n");
        jpeg_destroy_decompress(&cinfo);
        fclose(fp);
        if (made)
            bmp_free(b);
        else
            free(b);
        return nullptr;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, fp);
    jpeg_read_header(&cinfo, TRUE);
    const bool grey = cinfo.num_components == 1;
    // Only one and three components have a row layout in the canvas.
    if (cinfo.num_components != 1 && cinfo.num_components != 3) ERREXIT(&cinfo, JERR_CONVERSION_NOTIMPL);
    if (grey) {
        cinfo.out_color_space = JCS_GRAYSCALE;
        cinfo.quantize_colors = TRUE;
        cinfo.desired_number_of_colors = 256;
    } else {
        cinfo.out_color_space = JCS_RGB;
    }
    jpeg_start_decompress(&cinfo);
    const int width = int(cinfo.output_width), height = int(cinfo.output_height);
    // At least 256 entries, because the loop below fills that many.
    const int palette = grey ? std::max(cinfo.actual_number_of_colors, 256) : 0;
    // ERREXIT goes through jpeg_fail to the setjmp branch, so the cleanup is shared with libjpeg's
    // own errors.
    if (!bmp_master(b, width, height, grey ? 8 : 24, palette)) ERREXIT(&cinfo, JERR_OUT_OF_MEMORY);
    made = true;
    if (grey)
        for (int i = 0; i < 256; ++i) {
            uint8_t *e = b->palette + 4 * i;
            e[0] = e[1] = e[2] = uint8_t(i), e[3] = 0;
        }
    if (!bmp_setup(b)) ERREXIT(&cinfo, JERR_CONVERSION_NOTIMPL);
    // Must follow bmp_setup, which writes GX_DC_BMP.
    b->dc.dc_type = GX_DC_JPEG;
    const int bpl = b->dc.bytes_per_line;
    while (cinfo.output_scanline < cinfo.output_height) {
        // The row has to be worked out before the read, which advances output_scanline. In a
        // picture 100 rows high, scanline 0 goes to stored row 99.
        uint8_t *row = b->data + size_t(height - 1 - int(cinfo.output_scanline)) * size_t(bpl);
        if (grey) {
            JSAMPROW r = row;
            jpeg_read_scanlines(&cinfo, &r, 1);
        } else {
            // Decoded as RGB into the row, then turned into blue, green, red in place.
            JSAMPROW r = row;
            jpeg_read_scanlines(&cinfo, &r, 1);
            for (int x = 0; x < width; ++x) {
                uint8_t t = row[3 * x];
                row[3 * x] = row[3 * x + 2];
                row[3 * x + 2] = t;
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    fclose(fp);
    return b;
}
