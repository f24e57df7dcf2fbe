// Draws a known picture on a framebuffer through the gx library and writes
// the framebuffer's memory, as mapped, to a file (board side):
//   gxdraw DEVICE OUT.raw
// Blue ground, a red rectangle over x 10..49 and y 20..39, a white pixel in
// the bottom-right corner. Prints "screen W H LINE DEPTH".
#include <cstdio>

#include "gx.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: gxdraw DEVICE OUT.raw\n");
        return 2;
    }
    if (gx_open(argv[1]) != 0) return 1;
    gx_dc_t *dc = gx_get_screen_dc();
    if (!dc) return 1;
    gx_clear(dc, gx_color(0, 0, 255, 255));
    gx_brush_color(dc, gx_color(255, 0, 0, 255));
    gx_pen_color(dc, gx_color(255, 0, 0, 255));
    gx_rectangle(dc, 10, 20, 49, 39);
    gx_set_pixel(dc, dc->width - 1, dc->height - 1, gx_color(255, 255, 255, 255));
    printf("screen %d %d %d %d\n", gx_fb.width, gx_fb.height, gx_fb.bytes_per_line, gx_fb.colors);
    FILE *f = fopen(argv[2], "wb");
    if (!f || fwrite(gx_fb.mapped, 1, size_t(gx_fb.size), f) != size_t(gx_fb.size) || fclose(f) != 0) return 1;
    gx_release_dc(dc);
    gx_close();
    return 0;
}
