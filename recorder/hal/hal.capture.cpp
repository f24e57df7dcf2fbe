/*
 * Runs the recorder's capture devices and passes position, acceleration and overlay settings to
 * their driver. hal_capture_init opens devices 0 and 1 at the encoder sizes and 2 and 3 at the
 * display sizes; start, stop and close then move each record between idle, streaming and stopped.
 * The driver's own requests go through private_request, which also works while a device is closed.
 * GPS and g-sensor values share one memory page and one mutex, and a caller that finds it taken
 * gives up at once. A failed buffer request or stream off ends the process.
 */
#include "hal/hal.capture.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/unique_fd.h"
#include "devio/devio.h"
#include "event/event.gps.h"
#include "hal/hal.display.h"
#include "system/system.config.h"
#include "system/system.device.h"

namespace {

// Lives as long as the process (see unique_fd.h).
camif_device *const g_dev = new camif_device[kCaptureDevices];
bool g_set_up = false;
int g_count = 0;
int g_sensor_type[2] = {};

// G-sensor and GPS hand-overs: one at a time, a busy one drops the value.
std::mutex g_value_mutex;
// Their data: the hand-over names it by a 32-bit address, so it lives in
// memory the drivers can be told about in 32 bits (on a 64-bit host,
// below 4 GiB).
uint8_t *g_value_page = nullptr;
// The three g-sensor floats fill bytes 0 to 11, so the GPS block at 64 does not touch them.
constexpr size_t kGsensorSlot = 0, kGpsSlot = 64;

void exit_recorder() {
    // The user interface sees the recorder end and restarts the board.
    fflush(stdout);
    exit(1);
}

bool valid_device(int device) { return device >= 0 && device < kCaptureDevices; }

// A driver's own request on the open device, else on the device opened for
// the request alone; the request's result (-1 on failure).
int private_request(int device, unsigned long request, void *arg) {
    // fd is atomic, so a caller on another thread needs no lock to read it. The descriptor opened
    // for one request is released when once goes out of scope.
    int fd = g_dev[device].fd.load();
    if (fd >= 0) return devio_ioctl(fd, request, arg);
    char path[32];
    snprintf(path, sizeof path, "/dev/video%d", device);
    unique_fd once(devio_open(path, O_RDWR));
    if (!once) return -1;
    return devio_ioctl(once.get(), request, arg);
}

// Maps the page once and keeps it for the life of the process; a failure is not remembered, so the
// next value tries again. Callers hold g_value_mutex, which guards the pointer.
uint8_t *value_page() {
    if (g_value_page) return g_value_page;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#endif
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, flags, -1, 0);
    // The limit keeps the whole page, not only its first byte, within 32-bit addresses; where
    // MAP_32BIT does not exist, this test alone decides.
    if (p == MAP_FAILED || reinterpret_cast<uintptr_t>(p) > UINT32_MAX - 4096) {
        printf("[%s:%d] no memory below 4 GiB for the capture values\n", __func__, __LINE__);
        if (p != MAP_FAILED) munmap(p, 4096);
        return nullptr;
    }
    g_value_page = static_cast<uint8_t *>(p);
    return g_value_page;
}

// Hands `length` bytes at the page's `slot` to both encoding devices.
int hand_over(unsigned long request, size_t slot, uint32_t length) {
    capture_value_t v{1, length, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_value_page + slot))};
    int result = 0;
    for (int device = 0; device < 2; ++device) {
        // Each device gets its own copy, as a request may write into its argument. The second is
        // asked even when the first refused, and one refusal makes the result -1.
        capture_value_t copy = v;
        if (private_request(device, request, &copy) != 0) result = -1;
    }
    return result;
}

void set_up_device(camif_device &d, int number, int width, int height) {
    camif_init_device(&d, width, height, number);
    char path[32];
    snprintf(path, sizeof path, "/dev/video%d", number);
    open_device(&d, path);
    printf(">>>>> app(capture init) : idx:%d, width:%d, height:%d\n", number, width, height);
}

}  // namespace

int hal_capture_init(int count) {
    g_count = count;
    if (g_set_up) return 1;
    for (int c = 0; c < 2; ++c) {
        device_capture_size_t enc = device_capture_size(c), disp = device_capture_size(c + 2);
        set_up_device(g_dev[c], c, enc.width, enc.height);
        set_up_device(g_dev[c + 2], c + 2, disp.width, disp.height);
    }
    rsc_get_lcd_resolution();
    rsc_cvbs_init(config_get()->System.bPAL);
    rsc_set_lcd_vsync(0);
    g_set_up = true;
    return 1;
}

void hal_capture_set_sensor_types(int front, int rear) {
    g_sensor_type[0] = front;
    g_sensor_type[1] = rear;
}

int hal_capture_sensor_type(int camera) { return camera == 0 || camera == 1 ? g_sensor_type[camera] : 0; }

int hal_capture_start(int device) {
    if (!valid_device(device) || g_dev[device].fd.load() < 0) return -1;
    camif_device &d = g_dev[device];
    if (camif_check_started(&d)) return 0;
    int r = camif_start_capture(&d, d.width, d.height);
    // exit_recorder does not return, so only the other failures reach the -1 below.
    if (r == CAMIF_NO_BUFFERS) exit_recorder();
    if (r != CAMIF_OK) return -1;
    printf("[ %s:%d][capture start:%d, %dx%d]\n", __func__, __LINE__, device, d.fmt.fmt.pix.width,
           d.fmt.fmt.pix.height);
    return 0;
}

int hal_capture_stop(int device) {
    if (!valid_device(device)) return -1;
    camif_device &d = g_dev[device];
    // A device that is not streaming needs no request, so hal_capture_stop_all can run over all of
    // them, opened or not.
    if (d.state != CAPTURE_STREAMING) return 0;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (devio_ioctl(d.fd.load(), VIDIOC_STREAMOFF, &type) != 0) {
        printf(">>>>> [%s:%d] ERROR :: Can't VIDIOC_STREAMOFF\n", __func__, __LINE__);
        exit_recorder();
    }
    d.state = CAPTURE_STOPPED;
    return 0;
}

void hal_capture_stop_all() {
    for (int device = 0; device < kCaptureDevices; ++device) hal_capture_stop(device);
}

void hal_capture_close() {
    // Stream off needs the open descriptor, so stopping comes before closing.
    hal_capture_stop_all();
    for (int device = 0; device < kCaptureDevices; ++device) {
        camif_device &d = g_dev[device];
        d.fd = -1;
        d.owner.reset();
        d.state = CAPTURE_IDLE;
    }
    hal_display_close_devices();
    // Nothing is set up any more: a later start-up opens the devices again.
    g_set_up = false;
}

int hal_capture_get_state(int device) { return valid_device(device) ? g_dev[device].state.load() : CAPTURE_IDLE; }

bool hal_capture_crop_window(int source_w, int source_h, int width, int height, capture_crop_t *out) {
    if (width <= 0 || height <= 0 || width > source_w || height > source_h || source_w > UINT16_MAX ||
        source_h > UINT16_MAX)
        return false;
    // Centres the window: 1280 x 720 out of 1920 x 1080 starts at 320, 180, and an odd rest rounds
    // down. The checks above keep the differences from going negative and each value within 16
    // bits.
    out->x = static_cast<uint16_t>((source_w - width) / 2);
    out->y = static_cast<uint16_t>((source_h - height) / 2);
    out->width = static_cast<uint16_t>(width);
    out->height = static_cast<uint16_t>(height);
    return true;
}

int hal_capture_set_camera_frame(int device, int source_w, int source_h, int width, int height) {
    capture_crop_t crop;
    if (!valid_device(device) || !hal_capture_crop_window(source_w, source_h, width, height, &crop)) {
        printf("[%s:%d] crop %dx%d of %dx%d refused\n", __func__, __LINE__, width, height, source_w, source_h);
        return -1;
    }
    return private_request(device, VIDIOC_USER_SET_CROP, &crop) == 0 ? 0 : -1;
}

void hal_capture_gps_data(const gps_block_t &fix, uint8_t out[CAPTURE_GPS_BYTES]) {
    // Two bits of north, two of east, then reserved0: the values 1, 1 and 2 give 1 + 4 + 32 = 37.
    uint32_t flags = (static_cast<uint32_t>(fix.north) & 3u) | (static_cast<uint32_t>(fix.east) & 3u) << 2 |
                     static_cast<uint32_t>(fix.reserved0) << 4;
    // A fix without a date has no time: a time made from its zeros would be
    // a day before the year 2000.
    uint32_t when = 0;
    if (fix.day != 0) {
        struct tm t;
        memset(&t, 0, sizeof t);
        t.tm_mday = fix.day;
        t.tm_mon = fix.month - 1;
        // tm_year counts from 1900, so a year of 24 becomes 124, which is 2024.
        t.tm_year = fix.year + 100;
        t.tm_hour = fix.hour;
        t.tm_min = fix.minute;
        t.tm_sec = fix.second;
        t.tm_isdst = 0;
        // mktime takes the fields as local time of the process, here without summer time.
        when = static_cast<uint32_t>(mktime(&t));
    }
    // Five 4-byte fields fill bytes 0 to 19 in the order flags, speed, latitude, longitude, time;
    // memcpy asks no alignment of out.
    memcpy(out, &flags, 4);
    memcpy(out + 4, &fix.speed, 4);
    memcpy(out + 8, &fix.latitude, 4);
    memcpy(out + 12, &fix.longitude, 4);
    memcpy(out + 16, &when, 4);
}

int hal_capture_set_gps(const gps_block_t *fix) {
    std::unique_lock<std::mutex> l(g_value_mutex, std::try_to_lock);
    // The lock is tested first, because value_page reads and sets the shared pointer under it. A
    // null fix is refused.
    if (!l.owns_lock() || !fix || !value_page()) return -1;
    hal_capture_gps_data(*fix, g_value_page + kGpsSlot);
    return hand_over(VIDIOC_USER_SET_GPS, kGpsSlot, CAPTURE_GPS_BYTES);
}

int hal_capture_set_gsensor(float x, float y, float z) {
    std::unique_lock<std::mutex> l(g_value_mutex, std::try_to_lock);
    if (!l.owns_lock() || !value_page()) return -1;
    const float g[3] = {x, y, z};
    memcpy(g_value_page + kGsensorSlot, g, sizeof g);
    return hand_over(VIDIOC_USER_SET_GSENSOR, kGsensorSlot, CAPTURE_GSENSOR_BYTES);
}

int hal_capture_set_osd(int enable, int slot, int x, int y, int width, int height, uint32_t address) {
    static const unsigned long kSlots[4] = {VIDIOC_USER_SET_OSD0, VIDIOC_USER_SET_OSD1, VIDIOC_USER_SET_OSD2,
                                            VIDIOC_USER_SET_OSD3};
    if (slot < 0 || slot > 3) {
        printf("[%s:%d] out of range(%d)\n", __func__, __LINE__, slot);
        return -1;
    }
    capture_osd_t o{static_cast<uint32_t>(enable), static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                    static_cast<uint32_t>(width), static_cast<uint32_t>(height), address};
    // Overlay requests go to device 0 alone.
    return private_request(0, kSlots[slot], &o) == 0 ? 0 : -1;
}

int hal_capture_osd_memory(size_t size, uint8_t **ptr, uint32_t *phys) {
    unsigned long long base = 0;
    unsigned region = 0;
    FILE *f = fopen("/proc/pmap", "r");
    if (f) {
        char line[160], name[64];
        unsigned long long b;
        unsigned s;
        // Each line holds base and size in hexadecimal, then the name: "a0000000 800000 fb_osd"
        // gives 8 MiB at 0xa0000000. The loop does not stop at a match, so the last fb_osd line
        // counts.
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "%llx %x %63s", &b, &s, name) == 3 && strcmp(name, "fb_osd") == 0) base = b, region = s;
        fclose(f);
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: 5000 bytes become 8192 with pages of 4096, and the region must
    // hold the rounded length.
    const size_t length = (size + page - 1) / page * page;
    // A base of 0 means no such line was found; one above 32 bits would not fit into *phys.
    if (!base || base > UINT32_MAX || length > region) {
        printf("[%s:%d] no reserved region fb_osd of %zu bytes\n", __func__, __LINE__, size);
        return -1;
    }
    int fd = devio_open("/dev/mem", O_RDWR | O_SYNC);
    if (fd < 0) {
        printf("[%s:%d] /dev/mem: %s\n", __func__, __LINE__, strerror(errno));
        return -1;
    }
    void *p = devio_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(base));
    devio_close(fd);  // the mapping stays
    if (p == MAP_FAILED) {
        printf("[%s:%d] fb_osd mmap failed\n", __func__, __LINE__);
        return -1;
    }
    *ptr = static_cast<uint8_t *>(p);
    *phys = static_cast<uint32_t>(base);
    return 0;
}

int hal_capture_set_debug(int on) {
    int result = 0;
    for (int device = 0; device < kCaptureDevices; ++device) {
        // Set anew for each device, as the request may overwrite it.
        uint32_t v = on ? 1 : 0;
        if (private_request(device, VIDIOC_USER_SET_DEBUG, &v) != 0) result = -1;
        printf("[%s:%d][..... capture debug message[%d] : %s .....\n", __func__, __LINE__, device, on ? "ON" : "OFF");
    }
    return result;
}

int hal_capture_restart_request() {
    uint32_t v = 1;
    return private_request(0, VIDIOC_USER_RESTART, &v) == 0 ? 0 : -1;
}

// The factor is 1/512: raw 1024 gives 0, 1536 gives 1.0 and 512 gives -1.0.
float hal_capture_gsensor_g(int raw) { return static_cast<float>(raw - 1024) * 0.001953125f; }
