// gxshow [framebuffer]: clears the screen to magenta and draws three menu
// labels (EUC-KR) in white with the 21-point font, through an off-screen
// buffer of which the top-left 320 x 240 pixels are copied to the screen.
// The fonts are read from the working directory.
#include <stdio.h>

#include "gx.h"

int main(int argc, char **argv) {
    const char *dev = argc > 1 ? argv[1] : "/dev/fb2";
    if (gx_open(dev) != 0) return 1;
    gx_dc_t *screen = gx_get_screen_dc();
    gx_dc_t *buffer = screen ? gx_get_compatible_dc(screen) : nullptr;
    if (!screen || !buffer) return 1;
    const gx_color_t magenta = gx_color(255, 0, 255, 255);
    gx_clear(screen, magenta);
    gx_clear(buffer, magenta);
    printf("font loading\n");
    gx_font_t *small = gx_open_font("gulim12.bdf");
    gx_font_t *large = gx_open_font("new_gulim_21.bdf");
    if (!small || !large) return 1;
    printf("running....\n");
    printf("screen %d x %d\n", gx_fb.width, gx_fb.height);
    printf("screen color depth= %d\n", gx_fb.colors);
    gx_set_font(buffer, large);
    buffer->font_color = gx_color(255, 255, 255, 255);
    gx_text_out(buffer, 100, 60, "\xC0\xE7\xBB\xFD \xB8\xF0\xB5\xE5");           // playback mode
    gx_text_out(buffer, 100, 130, "\xBC\xB3\xC1\xA4 \xB8\xDE\xB4\xBA");          // settings menu
    gx_text_out(buffer, 100, 200, "\xBD\xC3\xBD\xBA\xC5\xDB \xC1\xA4\xBA\xB8");  // system information
    gx_bitblt(screen, 0, 0, buffer, 0, 0, 320, 240);
    gx_release_dc(screen);
    gx_close();
    return 0;
}
