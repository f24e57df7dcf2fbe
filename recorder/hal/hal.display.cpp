/*
 * Controls the board's screen outputs from one process-wide record of descriptors, the snapshot
 * mapping, the LCD size, the video system and the last mode and layout. The devices must be opened
 * first, because the requests take their descriptors from that record, and the LCD size must be
 * read before the start-up sequence picks a rotation from it. LCD and composite output are
 * switched through the framebuffer, overlay and composite devices, while source, layout, zoom and
 * sizes go to the mux as small records or single values. hal_display_live_startup puts these steps
 * in the order that brings up the live picture.
 */
#include "hal/hal.display.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/kca_time.h"
#include "common/unique_fd.h"
#include "devio/devio.h"

namespace {

constexpr const char *kMuxPath = "/dev/kc_mux";
constexpr unsigned long kDecoderSync = 44;

// The handles close their device when reset, which is all that hal_display_close_devices needs.
// The plain values (sizes, system, mode, layout) outlive a close and are still there after a new
// open.
struct Display {
    unique_fd fb, overlay, composite, mux;
    int decoder = -1;            // the decoder layer's, not closed here
    unique_mapping snapshot;     // "fb_jpeg" through /dev/kc_mux
    int lcd_w = 0, lcd_h = 0;
    int pal = 0;
    int mode = -1;  // no output chosen yet: the first choice is always sent
    // The same record that layout 0 builds, so an out-of-range layout sent before any other still
    // shows camera 2 full with camera 3 inset.
    mux_disp layout{MUX_DISP_PIP, 2, 3, 0, 480, 240, 320, 240};
};
// Lives as long as the process (see unique_fd.h).
Display &g = *new Display;

int request(int fd, unsigned long cmd, void *arg) { return devio_ioctl(fd, cmd, arg); }
// The driver gets the address of the parameter's own copy, which lives until the request returns.
int request_u32(int fd, unsigned long cmd, uint32_t v) { return devio_ioctl(fd, cmd, &v); }

// Returns only an open descriptor, so callers store the result without a test. `what` just selects
// the message; a name that is none of the first three gets the mux text.
int open_or_exit(const char *path, const char *what) {
    int fd = devio_open(path, O_RDWR);
    if (fd >= 0) return fd;
    // Saved at once, since the prints below may change errno before strerror uses it.
    int e = errno;
    if (!strcmp(what, "LCD"))
        printf("[%s:%d] ERROR ::  LCD Driver Open : fd[%d]\n", __FILE__, __LINE__, fd);
    else if (!strcmp(what, "Overlay"))
        printf("[%s:%d] ERROR ::  Overlay Driver Open : fd[%d]\n", __FILE__, __LINE__, fd);
    else if (!strcmp(what, "COMPOSITE"))
        printf("ERROR ::  COMPOSITE Driver Open : fd[%d]\n", fd);
    else
        printf("ERROR ::  KC_MUX Driver Open : device path=%s, fd[%d]\n", path, fd);
    if (!strcmp(what, "COMPOSITE") || !strcmp(what, "KC_MUX")) printf("ERROR : %s\n", strerror(e));
    fflush(stdout);
    exit(1);
}

}  // namespace

// Starts from a copy of the stored record, so a value outside 0..3 keeps its mode and channels.
// Layout 2, for example, gives PIP with camera 3 full and camera 2 inset; the full-screen layouts
// still name the other camera as the inset one.
mux_disp hal_display_layout_record(int layout, const mux_disp &stored) {
    mux_disp d = stored;
    switch (layout) {
    case 0: d.mode = MUX_DISP_PIP, d.full_ch = 2, d.pip_ch = 3; break;
    case 1: d.mode = MUX_DISP_FULL, d.full_ch = 2, d.pip_ch = 3; break;
    case 2: d.mode = MUX_DISP_PIP, d.full_ch = 3, d.pip_ch = 2; break;
    case 3: d.mode = MUX_DISP_FULL, d.full_ch = 3, d.pip_ch = 2; break;
    default: break;
    }
    d.spare = 0;
    // Written for every layout. The inset ends at 480 + 320 = 800 and 240 + 240 = 480, the lower
    // right corner of an 800 x 480 area.
    d.pip_x = 480;
    d.pip_y = 240;
    d.pip_w = 320;
    d.pip_h = 240;
    return d;
}

// Any non-zero value counts as PAL here, unlike the video system number, where only 1 does;
// rsc_cvbs_init reduces that number to 0 or 1 before the call.
composite_layer hal_display_cvbs_layer(int pal) {
    const uint32_t h = pal ? 576 : 480;
    return composite_layer{{2, 1, 720, h, 720, h, 0, 0, 0, 0, 0, 24, 0, 0, h, 0, 720}};
}

// Opens only what is not open yet, so a repeated call is harmless to devices in use. The mux has
// to come before the snapshot, which is mapped through its descriptor, and the size matters only
// to the call that makes the mapping.
int hal_display_open_devices(size_t snapshot_bytes) {
    if (!g.fb) g.fb.reset(open_or_exit("/dev/fb0", "LCD"));
    if (!g.overlay) g.overlay.reset(open_or_exit("/dev/overlay", "Overlay"));
    if (!g.composite) g.composite.reset(open_or_exit("/dev/composite", "COMPOSITE"));
    if (!g.mux) g.mux.reset(open_or_exit(kMuxPath, "KC_MUX"));
    if (!g.snapshot) {
        g.snapshot = unique_mapping::map(g.mux.get(), snapshot_bytes);
        if (!g.snapshot) {
            printf("[%s:%d] snapshot mmap failed\n", __FILE__, __LINE__);
            fflush(stdout);
            exit(1);
        }
        printf("[%s:%d] snapshot mmap ok, size:%d\n", __FILE__, __LINE__, int(snapshot_bytes));
    }
    return 1;
}

void hal_display_close_devices() {
    g.snapshot.reset();
    for (unique_fd *fd : {&g.fb, &g.overlay, &g.composite, &g.mux}) fd->reset();
}

int hal_display_mux_fd() { return g.mux.get(); }
uint8_t *hal_display_snapshot_map() { return g.snapshot.as<uint8_t>(); }

// A failed query returns before the stored size is touched, so an earlier size stays valid for
// hal_display_get_lcd_size.
int rsc_get_lcd_resolution() {
    fb_fix_screeninfo fix;
    fb_var_screeninfo var;
    memset(&fix, 0, sizeof fix);
    memset(&var, 0, sizeof var);
    if (request(g.fb.get(), FBIOGET_FSCREENINFO, &fix) < 0 || request(g.fb.get(), FBIOGET_VSCREENINFO, &var) < 0) {
        printf("[%s:%d] can't read the LCD's screen information: %s\n", __FILE__, __LINE__, strerror(errno));
        return -1;
    }
    g.lcd_w = int(var.xres);
    g.lcd_h = int(var.yres);
    printf("[%s:%d] LCD resolution[w:%d, h:%d]\n", __FILE__, __LINE__, g.lcd_w, g.lcd_h);
    // The overlay covers the whole LCD: a panel of 800 x 480 gives the window 0, 0, 800, 480. The
    // answer to this request does not affect the result.
    overlay_window win{0, 0, uint32_t(g.lcd_w), uint32_t(g.lcd_h)};
    request(g.overlay.get(), OVERLAY_REQ_WINDOW, &win);
    return 0;
}

// The overlay takes part only in switching on; switching off concerns the framebuffer alone.
int rsc_set_lcd_vsync(int on) {
    if (on) {
        request(g.overlay.get(), OVERLAY_REQ_VSYNC, nullptr);
        request_u32(g.fb.get(), FB_REQ_VSYNC_ON, 0);
        request_u32(g.fb.get(), FB_REQ_OUTPUT_ON, 0);
        printf("[%s:%d] LCD vsync on\n", __FILE__, __LINE__);
    } else {
        request_u32(g.fb.get(), FB_REQ_VSYNC_OFF, 0);
        request_u32(g.fb.get(), FB_REQ_OUTPUT_OFF, 0);
        printf("[%s:%d] LCD vsync off\n", __FILE__, __LINE__);
    }
    return 0;
}

// Stores the system for the later rsc_composite_start and rsc_composite_end. The requests are
// chained through rc: after the first refusal the remaining ones are not sent.
int rsc_cvbs_init(int system) {
    g.pal = system == 1 ? 1 : 0;
    printf("[%s:%d] CVBS init mode : %d\n", __FILE__, __LINE__, system);
    composite_layer layer = hal_display_cvbs_layer(g.pal);
    int rc = request(g.composite.get(), COMPOSITE_REQ_LAYER, &layer);
    printf(">>>>>>>>>>>>>>>>>>>>>>>>> composite value : 0x%x\n", g.pal);
    composite_start start{1, uint32_t(g.pal)};
    if (rc >= 0) rc = request(g.composite.get(), COMPOSITE_REQ_START, &start);
    if (rc >= 0) rc = request_u32(g.fb.get(), FB_REQ_OUTPUT, 2);
    return rc < 0 ? -1 : 0;
}

// Starts the output again with the stored system but sends no layer record; that is done by
// rsc_cvbs_init alone. The condition stops at the first refused request.
int rsc_composite_start() {
    printf("[%s:%d] mode : %d\n", __FILE__, __LINE__, g.pal);
    composite_start start{1, uint32_t(g.pal)};
    if (request(g.composite.get(), COMPOSITE_REQ_START, &start) < 0 || request_u32(g.fb.get(), FB_REQ_OUTPUT, 2) < 0 ||
        request_u32(g.fb.get(), FB_REQ_OUTPUT_ON, 0) < 0) {
        printf("can't start composite mode\n");
        return -1;
    }
    return 0;
}

// The composite device is ended before the framebuffer output goes back to 0 and off. If it
// refuses, the framebuffer is left as it was.
int rsc_composite_end() {
    if (request_u32(g.composite.get(), COMPOSITE_REQ_END, uint32_t(g.pal)) < 0) {
        printf("can't end composite mode\n");
        return -1;
    }
    if (request_u32(g.fb.get(), FB_REQ_OUTPUT, 0) < 0 || request_u32(g.fb.get(), FB_REQ_OUTPUT_OFF, 0) < 0) {
        printf("can't start composite mode\n");
        return -1;
    }
    return 0;
}

// The output being left is shut down before the new one is started, and the mux is told last. At
// start-up the mode is -1, so choosing the LCD runs the full sequence, including the composite
// end. The result is that of the mux request alone.
int hal_display_set_mode(int mode) {
    int rc = 0;
    if (mode == kDisplayModeCvbs) {
        if (g.mode == kDisplayModeCvbs) {
            printf(">>>>>>>>>>>> alreday set : DISPLAY_MODE_CVBS_ON <<<<<<<<<\n");
        } else {
            rsc_set_lcd_vsync(0);
            rsc_composite_start();
            rc = request_u32(g.mux.get(), IOCTL_SET_MUX_CVBS_ONOFF, 1);
        }
    } else if (mode == kDisplayModeLcd) {
        if (g.mode == kDisplayModeLcd) {
            printf(">>>>>>>>>>>> alreday set : DISPLAY_MODE_LCD_ON <<<<<<<<<\n");
        } else {
            rsc_composite_end();
            rsc_set_lcd_vsync(1);
            rc = request_u32(g.mux.get(), IOCTL_SET_MUX_LCD_ONOFF, 1);
        }
    } else if (mode == kDisplayModeOther) {
        // This output has no test for being set already, so the request goes out on each call, and
        // the LCD and composite devices are not touched.
        rc = request_u32(g.mux.get(), IOCTL_SET_MUX_HDMI_ONOFF, 1);
    }
    g.mode = mode;
    return rc;
}

int hal_display_set_source(int mode) {
    return request(g.mux.get(), mode == 1 ? IOCTL_SET_MUX_DEC : IOCTL_SET_MUX_LIVE, nullptr);
}

int hal_display_onoff(int on) { return request_u32(g.mux.get(), IOCTL_SET_MUX_DISP_ONOFF, uint32_t(on)); }

int hal_display_set_layout(int layout) {
    // Stored before sending, so a later out-of-range value repeats this choice: 3 and then 9 sends
    // rear full twice.
    g.layout = hal_display_layout_record(layout, g.layout);
    return request(g.mux.get(), IOCTL_SET_MUX_DISP, &g.layout);
}

// Switching off sends two all-zero rectangles with the same request. When on, the first rectangle
// is centred in the second: 34 + 412 + 34 = 480 and 19 + 234 + 19 = 272.
int hal_display_set_zoom(int on) {
    mux_rect r[2] = {};
    if (on) {
        r[0] = {34, 19, 412, 234};
        r[1] = {0, 0, 480, 272};
    }
    return request(g.mux.get(), IOCTL_SET_MUX_ZOOM, r);
}

int hal_display_set_fps(int rate) { return request_u32(g.mux.get(), IOCTL_SET_MUX_FPS, uint32_t(rate)); }

int hal_display_set_lcd_res(int width, int height) {
    // The fields are 16 bits wide, so a size above 65535 would lose its upper bits.
    mux_rect r = {0, 0, uint16_t(width), uint16_t(height)};
    return request(g.mux.get(), IOCTL_SET_MUX_LCD_RES, &r);
}

int hal_display_set_rotate(int rotation) { return request_u32(g.mux.get(), IOCTL_SET_MUX_ROTATE, uint32_t(rotation)); }

int hal_display_set_cvbs_res(int system) {
    const bool pal = system == 1;
    mux_rect r = {0, 0, 720, uint16_t(pal ? 576 : 480)};
    printf(">>>>>[%s:%d] CVBS :%s\n", __FILE__, __LINE__, pal ? "PAL" : "NTSC");
    return request(g.mux.get(), IOCTL_SET_MUX_CVBS_RES, &r);
}

// Either pointer may be null when the caller wants only the other value.
int hal_display_get_lcd_size(int *width, int *height) {
    if (width) *width = g.lcd_w;
    if (height) *height = g.lcd_h;
    printf(">>>>> LCDC : width(%d) x height(%d) <<<<<\n", g.lcd_w, g.lcd_h);
    return 1;
}

namespace {
// A value request on /dev/fb0; -1 (with its line) while it is not open.
int fb_value(const char *func, unsigned long cmd, int v) {
    // `func` is the public caller's name, for the log line. A return of 0 says that the device was
    // open, not that the driver accepted the value.
    if (!g.fb) {
        printf("[%s:%s] not opened fb_fd0 fd\n", __FILE__, func);
        return -1;
    }
    request_u32(g.fb.get(), cmd, uint32_t(v));
    return 0;
}
}  // namespace

int hal_display_alphablend_set_level(int level) { return fb_value(__func__, FB_REQ_ALPHA_LEVEL, level); }

int hal_display_alphablend_set_onoff(int on) { return fb_value(__func__, FB_REQ_ALPHA_ONOFF, on); }

// The green value is called g_ because g is this file's state record, which the body needs.
int hal_display_alphablend_set_colorkey(int r, int g_, int b) {
    if (!g.fb) {
        printf("[%s:%s] not opened mux fd\n", __FILE__, __func__);
        return -1;
    }
    uint32_t rgb[3] = {uint32_t(r), uint32_t(g_), uint32_t(b)};
    request(g.fb.get(), FB_REQ_CHROMA_KEY, rgb);
    return 0;
}

void hal_display_live_startup(int live_display, int pal, int lcd_w, int lcd_h, int layout) {
    constexpr int kCompositeOnly = 4;
    if (live_display != kCompositeOnly) {
        int w = 0, h = 0;
        hal_display_get_lcd_size(&w, &h);
        // A 480 x 800 panel is rotated; 800 x 480, a square one, or the 0 x 0 of a size not yet
        // read is not.
        if (h > w) {
            printf(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : \t\t\t\t\trotation : %dx%d, "
                   "rotation=90\n",
                   w, h);
            hal_display_set_rotate(1);
        } else {
            printf(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : rotate 0\n");
            hal_display_set_rotate(0);
        }
    }
    hal_display_set_cvbs_res(pal);
    if (live_display != kCompositeOnly) {
        hal_display_set_lcd_res(lcd_w, lcd_h);
        printf(" >>>>> app:lcd : %dx%d\n", lcd_w, lcd_h);
    }
    // From here the steps also run for composite-only boards. Switching the display on comes last,
    // once source, output and layout are settled.
    hal_display_set_source(0);
    hal_display_set_mode(kDisplayModeLcd);
    hal_display_set_layout(layout);
    hal_display_onoff(1);
}

// The sleep comes before the descriptor test, so a call without a decoder still takes the full
// delay.
int hal_decoder_sync(int delay) {
    if (delay > 0) kca_msleep(unsigned(delay));
    if (g.decoder < 0) return -1;
    return request(g.decoder, kDecoderSync, nullptr);
}

void hal_display_set_decoder_fd(int fd) { g.decoder = fd; }
