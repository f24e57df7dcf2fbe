// gx: a small framebuffer graphics library for the bench programs.
//
// Device contexts (DCs) describe a drawing surface (a framebuffer, a block
// of memory, an image canvas) and carry the pixel operations of its colour
// depth. Operations return 0 (or a count or handle) for success and a
// negative value or NULL for failure, with a line on standard output.
#pragma once

#include <stdint.h>
#include <stdio.h>

struct gx_font_t;

// Memory order red, green, blue, alpha: as a little-endian word
// r | g << 8 | b << 16 | a << 24. Pen and brush with alpha 0 draw nothing.
struct gx_color_t {
    uint8_t red, green, blue, alpha;
};

enum {
    GX_DC_SCREEN = 1,  // screen, frame or memory buffer
    GX_DC_BMP = 2,
    GX_DC_PNG = 3,
    GX_DC_JPEG = 4,
};

struct gx_dc_t;
typedef void (*gx_release_fn)(gx_dc_t *dc);
typedef void (*gx_clear_fn)(gx_dc_t *dc, gx_color_t color);
typedef void (*gx_get_pixel_fn)(gx_dc_t *dc, int x, int y, gx_color_t *color);
typedef void (*gx_set_pixel_fn)(gx_dc_t *dc, int x, int y, gx_color_t color);
typedef void (*gx_hline_fn)(gx_dc_t *dc, int x0, int x1, int y, gx_color_t color);
typedef void (*gx_vline_fn)(gx_dc_t *dc, int x, int y0, int y1, gx_color_t color);

struct gx_dc_t {
    uint8_t dc_type;
    int width, height;
    int dots;            // width x height
    int size;            // bytes of the pixel memory
    int colors;          // depth code: 1, 4, 8, 15, 16, 24, 32
    int bytes_per_line;
    int bits_per_pixel;
    int coor_x, coor_y;  // pen position of gx_line_to
    gx_color_t pen_color, brush_color, font_color;
    gx_font_t *font;
    void *mapped;        // pixel memory
    gx_release_fn release_dc;
    gx_clear_fn clear;
    gx_get_pixel_fn get_pixel;
    gx_set_pixel_fn set_pixel;
    gx_hline_fn hline;
    gx_vline_fn vline;
};

// A framebuffer as opened by gx_open (the global gx_fb) or gx_open_frame.
struct gx_fb_t {
    int fd;
    int width, height;
    int dots;
    int size;            // mapped length: height x bytes_per_line
    int colors;          // depth code
    int bytes_per_line;
    int bits_per_pixel;
    void *mapped;        // MAP_FAILED while closed
};

extern gx_fb_t gx_fb;
extern int gx_error_code;

// Error codes (negative) index the error table.
enum {
    GXERR_NONE = 0,
    GXERR_NO_DEVICE = 1,
    GXERR_ACCESS_DEVICE = 2,
    GXERR_VSCREEN_INFO = 3,
    GXERR_FSCREEN_INFO = 4,
    GXERR_MEMORY_MAPPING = 5,
    GXERR_NO_FILE = 6,
    GXERR_HEADER_INFO = 7,
    GXERR_READ_DATA = 8,
    GXERR_PALETTE_INFO = 9,
    GXERR_COLOR_DEPTH = 10,
    GXERR_NO_FONT = 11,
    GXERR_SIGNATURE = 12,
    GXERR_OUT_OF_MEMORY = 13,
    GXERR_PROCESSING = 14,
    GXERR_NO_CANVAS = 15,
    GXERR_FILENAME = 16,
};

// ---- framebuffers and DCs ----------------------------------------------------------
int gx_open(const char *dev_name);
void gx_close(void);
gx_fb_t *gx_open_frame(const char *dev_name);
void gx_close_frame(gx_fb_t *frame);

gx_dc_t *gx_get_screen_dc(void);
gx_dc_t *gx_get_frame_dc(gx_fb_t *frame);
gx_dc_t *gx_get_buffer_dc(int width, int height);
gx_dc_t *gx_get_compatible_dc(gx_dc_t *dc);
void gx_release_dc(gx_dc_t *dc);
gx_dc_t *gx_to_fast_dc(gx_dc_t *dc);
void gx_to_screen_dc(gx_dc_t *dst, gx_dc_t *src);
// Fills the DC defaults (colours, no font, pen at 0, 0) and the pixel
// operations of its depth code.
void gx_dc_setup(gx_dc_t *dc);

// ---- colours and drawing -------------------------------------------------------------
gx_color_t gx_color(int red, int green, int blue, int alpha);
gx_color_t gx_set_alpha(gx_color_t color, int alpha);
void gx_pen_color(gx_dc_t *dc, gx_color_t color);
void gx_brush_color(gx_dc_t *dc, gx_color_t color);
void gx_move_to(gx_dc_t *dc, int x, int y);
void gx_clear(gx_dc_t *dc, gx_color_t color);
void gx_get_pixel(gx_dc_t *dc, int x, int y, gx_color_t *color);
void gx_set_pixel(gx_dc_t *dc, int x, int y, gx_color_t color);
void gx_hline(gx_dc_t *dc, int x0, int x1, int y, gx_color_t color);
void gx_vline(gx_dc_t *dc, int x, int y0, int y1, gx_color_t color);
void gx_line(gx_dc_t *dc, int x0, int y0, int x1, int y1);
void gx_line_to(gx_dc_t *dc, int x, int y);
void gx_rectangle(gx_dc_t *dc, int x0, int y0, int x1, int y1);
void gx_clear_area(gx_dc_t *dc, int x0, int y0, int x1, int y1, gx_color_t color);
void gx_invrectangle(gx_dc_t *dc, int x0, int y0, int x1, int y1);
void gx_circle(gx_dc_t *dc, int cx, int cy, int r);
void gx_ellipse(gx_dc_t *dc, int cx, int cy, int rx, int ry);
void gx_bitblt(gx_dc_t *dst, int dx, int dy, gx_dc_t *src, int sx, int sy, int w, int h);
void gx_bitblt90(gx_dc_t *dst, gx_dc_t *src);
void gx_bitblt270(gx_dc_t *dst, gx_dc_t *src);
void gx_bitblt_mask(gx_dc_t *dst, gx_dc_t *src, gx_dc_t *mask, gx_color_t key, int x, int y, int w, int h);

const char *gx_error_string(int index);
void gx_print_error(int index, const char *text);
void gx_printf_error(int index, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- image canvases --------------------------------------------------------------
struct gx_png_t {
    gx_dc_t dc;
    uint8_t bg_red, bg_green, bg_blue, bg_alpha;  // background colour (bKGD), alpha 255
    int color_type;
};

struct gx_bmp_t {
    gx_dc_t dc;
    // file header from its third byte on
    uint32_t file_size;
    uint32_t reserved;
    uint32_t data_offset;
    // the 40-byte information header
    uint32_t header_size;
    int32_t bmp_width, bmp_height;
    uint16_t planes, bit_count;
    uint32_t compression, image_size;
    int32_t x_pels_per_meter, y_pels_per_meter;
    uint32_t colors_used, colors_important;
    uint8_t *palette;  // 4-byte entries blue, green, red, reserved
    int palette_count;
    uint8_t *data;     // pixel data (also dc.mapped), rows bottom-up
    uint32_t mask[3];
    int shift[3];
    int bits[3];
};

gx_png_t *gx_png_create(int width, int height);
gx_png_t *gx_png_open(const char *path);
void gx_png_close(gx_png_t *png);
gx_bmp_t *gx_jpg_open(const char *path);
void gx_jpg_close(gx_bmp_t *jpg);
gx_bmp_t *gx_bmp_open(const char *path);
gx_bmp_t *gx_bmp_create(int width, int height, int bit_count, int palette_count);
gx_bmp_t *gx_given_bmp_mastering(gx_bmp_t *bmp, int width, int height, int bit_count, int palette_count);
void gx_bmp_close(gx_bmp_t *bmp);

// ---- BDF fonts and Korean text ----------------------------------------------------------
enum { GX_FONT_CACHE = 1000, GX_FONT_INDEX = 256, GX_GLYPH_BITMAP = 1024, GX_TEXT_MAX = 1024 };

struct gx_glyph_t {
    uint8_t bitmap[GX_GLYPH_BITMAP];  // rows top to bottom, (width + 7) / 8 bytes each, MSB leftmost
    int bitmap_size;                  // height x row bytes
    int advance;                      // DWIDTH
    int code;                         // ENCODING
    int width, height;                // BBX
    int x_offset, y_offset;
    int vvector_x, vvector_y;
    int use_count;
};

struct gx_font_index_t {
    int code;
    long offset;  // of the glyph's STARTCHAR line
};

struct gx_font_t {
    gx_glyph_t *cache[GX_FONT_CACHE];  // most used first
    int cached;
    int reserved[GX_FONT_CACHE];
    FILE *file;
    gx_font_index_t index[GX_FONT_INDEX];
};

gx_font_t *gx_open_font(const char *path);
// Frees the cached glyphs and the handle and closes the file (NULL: nothing).
void gx_close_font(gx_font_t *font);
void gx_set_font(gx_dc_t *dc, gx_font_t *font);
int gx_text_out(gx_dc_t *dc, int x, int y, const char *text);

void FontCacheInit(gx_font_t *font);
void FontCacheDeInit(gx_font_t *font);
void FontChanged(FILE *file, gx_font_t *font, gx_font_index_t *index);
int ReadFontOfCode(gx_font_t *font, FILE *file, gx_font_index_t *index, int code, gx_glyph_t *out);
int ReadFont(gx_font_t *font, FILE *file, long offset, long *next_offset, gx_glyph_t *out);
int TellMeNextNearestFont(gx_font_t *font, FILE *file, long *offset);
int ReadFileLine(FILE *file, char *buffer, int max_length);
int convertMultibyteToUnicodeString(const char *text, int length, uint16_t *out, int max_chars);
uint16_t convert_char_ksc5601_to_ucs2(uint8_t first, uint8_t second);

// KS X 1001 to Unicode: index (first - 0xA1) x 94 + (second - 0xA1); -1 unassigned.
enum { ksc5601max = 8742 };
extern const int32_t tabksc5601[ksc5601max + 1];

// ---- image lists, mosaics, layers ------------------------------------------------------
struct gx_imagelist_t {
    int count;
    gx_png_t **images;
};
gx_imagelist_t *gx_imagelist_create(const char *path, int cell_width, int cell_height);
gx_png_t *gx_imagelist_get(gx_imagelist_t *list, int index);
void gx_imagelist_close(gx_imagelist_t *list);

struct gx_mosaic_item_t {
    int x, y, width, height;
    gx_color_t key;
};
struct gx_mosaic_t {
    gx_png_t *normal, *highlight, *map;
    gx_dc_t *buffer;
    int x, y;
    int count, capacity, current;
    gx_mosaic_item_t *items;
};
gx_mosaic_t *gx_mosaic_create(gx_png_t *normal, gx_png_t *highlight, gx_png_t *map, int x, int y);
int gx_mosaic_add(gx_mosaic_t *mosaic, int x, int y, int width, int height, int key_x, int key_y);
int gx_mosaic_draw(gx_dc_t *target, gx_mosaic_t *mosaic, int index);
void gx_mosaic_close(gx_mosaic_t *mosaic);

struct gx_layer_item_t {
    gx_dc_t *dc;
    int x, y;
    int visible;
    int dirty;
};
struct gx_layer_t {
    gx_layer_item_t *items;
    int count, capacity;
};
gx_layer_t *gx_layer_create(void);
int gx_layer_add(gx_layer_t *set, gx_dc_t *dc, int x, int y, int visible);
gx_dc_t *gx_layer_get_dc(gx_layer_t *set, int index);
void gx_layer_move_to(gx_layer_t *set, int index, int x, int y);
void gx_layer_move(gx_layer_t *set, int index, int dx, int dy);
void gx_layer_visible(gx_layer_t *set, int index, int visible);
void gx_layer_invalid(gx_layer_t *set, int index);
void gx_layer_draw(gx_dc_t *screen, gx_dc_t *buffer, gx_layer_t *set);
void gx_layer_redraw(gx_dc_t *screen, gx_dc_t *buffer, gx_layer_t *set);
void gx_layer_one_redraw(gx_dc_t *screen, gx_dc_t *buffer, gx_layer_t *set, int index);
void gx_layer_close(gx_layer_t *set);
