// The bench program's capture and display set-up over the recorder's
// capture records (camif_*), display requests (rsc_*, hal_display_*) and
// the mux descriptor that capture record 0 opens.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devio/devio.h"
#include "hal/hal.camif.h"
#include "hal/hal.display.h"
#include "shared/capture_records.h"
#include "shared/mux_records.h"
#include "venctool.h"

namespace {

constexpr const char *kSrc = "pearl/hal_capture.c";
// The part of the display mux's memory the bench maps with capture record 0.
constexpr size_t kMuxMap = 0xFD2000;
// Lines at the bottom of the LCD left out of the camera picture.
constexpr int kBand = 50;

// Lives as long as the process (see unique_fd.h).
camif_device *const g_dev = new camif_device[4];
stream_config_t g_table[kStreamRecords];
int g_channels = 0;
// Set at the end of the first hal_capture_init, so the devices are opened only once.
bool g_initialised = false;

void x_line() {
    char line[64];
    memset(line, 'X', 62);
    line[62] = 0;
    printf("%s\n", line);
}

}  // namespace

int hal_capture_set_camera_frame(int id, int src_w, int src_h, int out_w, int out_h) {
    char path[32];
    snprintf(path, sizeof path, "/dev/video%d", id);
    int fd = devio_open(path, O_RDWR);
    if (fd < 0) {
        printf("[%s:%d] ERROR ::  CAMERA Driver Open : ID:%d, fd[%d]\n", "hal_capture_set_camera_frame", __LINE__, id, fd);
        fflush(stdout);
        exit(1);
    }
    // Half of the surplus is cut on each side: 1920x1080 to 1280x720 starts at 320,180, and equal
    // sizes start at 0,0. The output must not be larger than the source, because a negative offset
    // would wrap in the 16-bit fields.
    capture_crop_t crop = {uint16_t((src_w - out_w) / 2), uint16_t((src_h - out_h) / 2), uint16_t(out_w),
                           uint16_t(out_h)};
    x_line();
    devio_ioctl(fd, VIDIOC_USER_SET_CROP, &crop);
    x_line();
    devio_close(fd);
    return 0;
}

int hal_capture_init(int channels, const stream_config_t table[kStreamRecords]) {
    g_channels = channels;
    memcpy(g_table, table, sizeof g_table);
    // A later call still replaces the table and the count, which hal_capture_start reads, but
    // leaves the devices as they were opened.
    if (g_initialised) return 0;
    // All four devices, whatever the channel count: 0, 2, 1, 3.
    for (int i = 0; i < 2; ++i) {
        for (int k : {i, i + 2}) {
            // With one channel and the default table, device 0 gets 1920x1080 from record 0,
            // devices 1 and 2 get 800x480 from record 1, and device 3 gets the zeroed record 2.
            // The program then starts devices 0 and 2 only.
            const stream_config_t &r = g_table[capture_config_record(k, channels)];
            camif_init_device(&g_dev[k], r.src.w, r.src.h, k);
            char path[32];
            snprintf(path, sizeof path, "/dev/video%d", k);
            open_device(&g_dev[k], path, kMuxMap);
            camif_check_started(&g_dev[k]);
            printf(">>>>> app(capture init) : idx:%d, width:%d, height:%d\n", k, r.src.w, r.src.h);
        }
    }
    rsc_get_lcd_resolution();
    rsc_cvbs_init(g_table[0].isPal);
    rsc_set_lcd_vsync(0);
    g_initialised = true;
    return 0;
}

// Needs hal_capture_init first, which fills g_table and g_channels and opens the devices. A number
// outside 0..3 is ignored and also gives 0.
int hal_capture_start(int k) {
    if (k < 0 || k > 3) return 0;
    const stream_config_t &r = g_table[capture_config_record(k, g_channels)];
    camif_start_capture(&g_dev[k], r.src.w, r.src.h);
    printf("[ %s:%d][capture start:%d, %dx%d]\n", kSrc, __LINE__, k, r.src.w, r.src.h);
    return 0;
}

void hal_capture_get_lcd_size(int *width, int *height) { hal_display_get_lcd_size(width, height); }

int hal_capture_set_debug(int value) {
    for (int k = 0; k < 4; ++k) {
        // Set anew for each device, since the request is handed the variable's address.
        uint32_t v = uint32_t(value);
        devio_ioctl(g_dev[k].fd.load(), VIDIOC_USER_SET_DEBUG, &v);
        printf("[%s:%d][..... capture debug message[%d] : %s .....\n", kSrc, __LINE__, k, v == 1 ? "ON" : "OFF");
    }
    return 0;
}

int hal_display_set_cvbs_size(int isPal) {
    printf(">>>>>[%s:%d] CVBS :%s\n", kSrc, __LINE__, isPal == 1 ? "PAL" : "NTSC");
    mux_rect r = {0, 0, 720, uint16_t(isPal ? 576 : 480)};
    // The mux descriptor comes with the capture set-up, so this has to follow hal_capture_init.
    return devio_ioctl(hal_display_mux_fd(), IOCTL_SET_MUX_CVBS_RES, &r);
}

int hal_display_set_lcd_size(int width, int height) { return hal_display_set_lcd_res(width, height); }

// For an 800x480 LCD the camera window is 800x430 and the inset is 400x215 at 400,215, the bottom
// right quarter of that window. The height must be at least kBand, or the 16-bit window height
// wraps. Only the result of the second request is returned.
int hal_display_set_layout(int lcd_w, int lcd_h) {
    mux_disp d{};
    d.mode = MUX_DISP_FULL;
    d.full_ch = 2;  // the front camera
    d.pip_ch = 3;   // the rear camera
    d.pip_x = d.pip_w = lcd_w / 2;
    d.pip_y = d.pip_h = (lcd_h - kBand) / 2;
    printf("############################### PIP=> x:%d, y:%d, w:%d, h:%d\n", d.pip_x, d.pip_y, d.pip_w, d.pip_h);
    devio_ioctl(hal_display_mux_fd(), IOCTL_SET_MUX_DISP, &d);
    mux_rect full = {0, 0, uint16_t(lcd_w), uint16_t(lcd_h - kBand)};
    return devio_ioctl(hal_display_mux_fd(), IOCTL_SET_MUX_DISP_FULL, &full);
}
