// display_scenario: a program of the board that drives the display as the
// recorder does, with the recorder's own display control (hal.display), one
// command a line on stdin, "ok" (or "error ...") a line on stdout, so that a
// scenario can look at the LCD between the steps.
//
//   start                the recorder's capture set-up (the display's devices,
//                        LCD size, composite set-up) with the display cameras
//                        streaming, and its display start-up (rotation,
//                        sizes, live, LCD, layout 0, display on)
//   layout N | zoom 0|1 | tvout 0|1 | onoff 0|1 | fps N | source N | rotate N
//   alpha 0|1            level 250, then blending on or off (command 2025)
//   colorkey             the colour key 50, 50, 60 (command 2030)
//   ui                   draws a user interface into /dev/fb0 (the colour key
//                        everywhere, a blue bar on top with a yellow square)
//                        and asks /dev/fbrefresh for a refresh
//   autorefresh 0|1      switches the display-mux module's automatic refresh
//                        of the user interface (/dev/fbrefresh 2561, 2562)
//   copies lane|motion SECONDS DIR
//                        reads the copies for the lane finder or the motion
//                        detection by their ready flags for SECONDS; writes
//                        the last of each and their counts into DIR
//   quit
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "devio/devio.h"
#include "hal/hal.capture.h"
#include "hal/hal.display.h"
#include "shared/mux_records.h"
#include "system/system.device.h"

namespace {

constexpr int kColorKey[3] = {50, 50, 60};

bool draw_ui() {
    int fb = devio_open("/dev/fb0", O_RDWR);
    if (fb < 0) return false;
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    if (devio_ioctl(fb, FBIOGET_VSCREENINFO, &var) < 0 || devio_ioctl(fb, FBIOGET_FSCREENINFO, &fix) < 0) return false;
    void *p = devio_mmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fb, 0);
    if (p == MAP_FAILED) return false;
    auto *page = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(p) + size_t(var.yoffset) * fix.line_length);
    const uint32_t key = 0xFF000000u | uint32_t(kColorKey[0]) << 16 | uint32_t(kColorKey[1]) << 8 | uint32_t(kColorKey[2]);
    for (uint32_t y = 0; y < var.yres; ++y)
        for (uint32_t x = 0; x < var.xres; ++x) {
            uint32_t c = key;
            if (y < 48) c = 0xFF0000FFu;                                     // the status bar
            if (y >= 8 && y < 40 && x >= 700 && x < 780) c = 0xFFFFFF00u;    // a button on it
            page[y * (fix.line_length / 4) + x] = c;
        }
    devio_munmap(p, fix.smem_len);
    devio_close(fb);
    int refresh = devio_open("/dev/fbrefresh", O_WRONLY);
    if (refresh < 0) return false;
    bool ok = devio_write(refresh, "1", 1) == 1;
    devio_close(refresh);
    return ok;
}

// The reader's cycle of the lane finder and the motion detection: the flag,
// the buffer, the clear request.
bool read_copies(bool lane, int seconds, const std::string &dir) {
    int mux = hal_display_mux_fd();
    const uint8_t *map = hal_display_snapshot_map();
    if (mux < 0 || !map) return false;
    struct Copy {
        const char *name;
        unsigned get, clr;
        size_t offset, bytes;
        long count = 0;
        std::string last;
    } copies[] = {{"lane", IOCTL_GET_MUX_ALGO_IMAGE, IOCTL_CLR_MUX_ALGO_IMAGE, 0, 400 * 240 * 3 / 2, 0, {}},
                  {"motion0", IOCTL_GET_MUX_MOTION_IMAGE0, IOCTL_CLR_MUX_MOTION_IMAGE0, 0, 160 * 120 * 3 / 2, 0, {}},
                  {"motion1", IOCTL_GET_MUX_MOTION_IMAGE1, IOCTL_CLR_MUX_MOTION_IMAGE1, MUX_JPEG_BUFFER,
                   160 * 120 * 3 / 2, 0, {}}};
    // one reader at a time shares buffer 0: the lane finder outside parking,
    // the motion detection in parking
    Copy *mine[2] = {lane ? &copies[0] : &copies[1], lane ? nullptr : &copies[2]};
    for (Copy *c : mine)
        if (c) devio_ioctl(mux, c->clr, nullptr);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (Copy *c : mine) {
            if (!c) continue;
            uint32_t ready = 0;
            if (devio_ioctl(mux, c->get, &ready) < 0) return false;
            if (!ready) continue;
            c->last.assign(reinterpret_cast<const char *>(map + c->offset), c->bytes);
            c->count++;
            devio_ioctl(mux, c->clr, nullptr);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    FILE *counts = fopen((dir + "/counts.txt").c_str(), "w");
    if (!counts) return false;
    for (Copy *c : mine) {
        if (!c) continue;
        fprintf(counts, "%s %ld\n", c->name, c->count);
        FILE *f = fopen((dir + "/" + c->name + ".yuv").c_str(), "wb");
        if (!f) return false;
        fwrite(c->last.data(), 1, c->last.size(), f);
        fclose(f);
    }
    fclose(counts);
    return true;
}

// The recorder's capture set-up (which opens the display's devices and sets
// up the LCD and the composite output) and the display steps of its
// encoder set-up, for the two display cameras.
void start() {
    device_config_load();
    device_adapt_config();
    hal_display_onoff(0);
    hal_capture_init(2);
    hal_capture_start(2);
    hal_capture_start(3);
    hal_display_live_startup(device_config()->liveDisplay, 0, 800, 480, 0);
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        int v = 0;
        in >> cmd;
        bool ok = true;
        if (cmd == "start") start();
        else if (cmd == "layout" && in >> v) hal_display_set_layout(v);
        else if (cmd == "zoom" && in >> v) hal_display_set_zoom(v);
        else if (cmd == "onoff" && in >> v) hal_display_onoff(v);
        else if (cmd == "fps" && in >> v) hal_display_set_fps(v);
        else if (cmd == "source" && in >> v) hal_display_set_source(v);
        else if (cmd == "rotate" && in >> v) hal_display_set_rotate(v);
        else if (cmd == "tvout" && in >> v) {
            // as the command loop answers the user interface's TV-out switch
            hal_display_set_mode(v ? kDisplayModeCvbs : kDisplayModeLcd);
            hal_display_set_layout(0);
        } else if (cmd == "alpha" && in >> v) {
            hal_display_alphablend_set_level(250);
            hal_display_alphablend_set_onoff(v);
        } else if (cmd == "colorkey") {
            hal_display_alphablend_set_colorkey(kColorKey[0], kColorKey[1], kColorKey[2]);
        } else if (cmd == "ui") {
            ok = draw_ui();
        } else if (cmd == "autorefresh" && in >> v) {
            int refresh = devio_open("/dev/fbrefresh", O_WRONLY);
            ok = refresh >= 0 && devio_ioctl(refresh, v ? FBREFRESH_AUTO_ON : FBREFRESH_AUTO_OFF, nullptr) == 0;
            if (refresh >= 0) devio_close(refresh);
        } else if (cmd == "copies") {
            std::string what, dir;
            int seconds = 0;
            ok = in >> what >> seconds >> dir && read_copies(what == "lane", seconds, dir);
        } else if (cmd == "quit") {
            break;
        } else {
            std::cout << "error unknown command: " << line << std::endl;
            continue;
        }
        std::cout << (ok ? "ok" : "error " + cmd) << std::endl;
    }
    hal_display_close_devices();
    return 0;
}
