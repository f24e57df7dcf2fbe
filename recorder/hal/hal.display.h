// Display control: what the screen shows (the live layouts, LCD or composite
// output, rotation, zoom, live or decoded pictures) through the display-mux
// device, and how the user interface is laid over the video (alpha level,
// colour key) through the board's framebuffer, overlay and composite
// devices. Called by the start-up and command threads of the recorder
// (start-up order, command loop, restarts) and by playback; none of it is
// locked, as each caller runs its steps alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/mux_records.h"

// Outputs of hal_display_set_mode.
inline constexpr int kDisplayModeLcd = 0, kDisplayModeCvbs = 1, kDisplayModeOther = 2;

// The extra devices of capture record 0: /dev/fb0, /dev/overlay,
// /dev/composite and /dev/kc_mux opened read-write, and "fb_jpeg" mapped
// once, shared (the recorder maps 8,294,400 bytes). A device that cannot be
// opened or a failed mapping ends the recorder (status 1), which the user
// interface turns into a reboot. 1 when all are open.
int hal_display_open_devices(size_t snapshot_bytes = MUX_JPEG_MAP);
void hal_display_close_devices();
// /dev/kc_mux (-1 before the open) and the "fb_jpeg" mapping (null before),
// for the lane finder and the motion detection.
int hal_display_mux_fd();
uint8_t *hal_display_snapshot_map();

// LCD size from the framebuffer's screen information; then the overlay's
// window over it. 0, or -1 when the framebuffer does not answer.
int rsc_get_lcd_resolution();
int rsc_set_lcd_vsync(int on);
// The composite output set up for the video system (1 PAL, else NTSC).
int rsc_cvbs_init(int system);
int rsc_composite_start();
int rsc_composite_end();

// 0 LCD, 1 composite (kDisplayModeCvbs), 2 the third output; a switch to
// the output already in use sends nothing. The mode is stored in every case.
int hal_display_set_mode(int mode);
// 1 decoded pictures, anything else the cameras.
int hal_display_set_source(int mode);
int hal_display_onoff(int on);
// 0 PIP front/rear, 1 front full, 2 PIP rear/front, 3 rear full; other
// values send the stored layout again.
int hal_display_set_layout(int layout);
int hal_display_set_zoom(int on);
int hal_display_set_fps(int rate);
int hal_display_set_lcd_res(int width, int height);
int hal_display_set_rotate(int rotation);
int hal_display_set_cvbs_res(int system);
// The LCD size read by rsc_get_lcd_resolution (0 x 0 before); 1.
int hal_display_get_lcd_size(int *width, int *height);

// Framebuffer requests 0x2102, 0x2101 and 0x2100; -1 while /dev/fb0 is not
// open, else 0.
int hal_display_alphablend_set_level(int level);
int hal_display_alphablend_set_onoff(int on);
int hal_display_alphablend_set_colorkey(int r, int g, int b);

// Sleeps `delay` ms when positive, then request 44 to the decoder device the
// decoder layer named with hal_display_set_decoder_fd; -1 without one.
int hal_decoder_sync(int delay);
void hal_display_set_decoder_fd(int fd);

// The display's part of the recorder's start-up, once the capture runs:
// unless the board shows on the composite output only (live display 4), the
// rotation by the LCD's shape (1 when taller than wide, else 0); the
// composite size for the video system; unless composite only, the LCD size
// lcd_w x lcd_h; then the cameras as source, the LCD, `layout`, display on.
void hal_display_live_startup(int live_display, int pal, int lcd_w, int lcd_h, int layout);

// ---- the records sent (plain functions, for the tests) --------------------------
// The layout request of `layout` (0..3), or `stored` with the PIP window for
// any other value.
mux_disp hal_display_layout_record(int layout, const mux_disp &stored);
// The composite layer request for the video system.
composite_layer hal_display_cvbs_layer(int pal);
