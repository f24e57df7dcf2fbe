// Capture drivers 0 to 3 (modules kc_capture0_drv ... kc_capture3_drv) with
// their cameras: 0 and 2 see the front camera, 1 and 3 the rear one. A
// driver delivers pictures while a program has its device streaming
// (/dev/videoN, capture_v4l2.cpp). It paces them by due time (start + n x
// period, so an hour of pictures does not drift), stamps them with the board
// clock, lays the program's OSD pictures over them and hands each, with the
// G-sensor and GPS values the program handed over, to the encoder hook and
// the display hook of its number.
#include <time.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "board/capture.h"
#include "capture_driver.h"
#include "linux/vkernel.h"
#include "scene.h"
#include "vkernel_host.h"

extern "C" {
tcc_enc_push_fn fcn_tcc_enc_push0, fcn_tcc_enc_push1, fcn_tcc_enc_push2, fcn_tcc_enc_push3;
tcc_live_push_fn fcn_tcc_live_push0, fcn_tcc_live_push1, fcn_tcc_live_push2, fcn_tcc_live_push3;
tcc_live_push_fn fcn_tcc_dec_push;
tcc_live_push_fn fcn_tcc_jpeg_push0, fcn_tcc_jpeg_push1, fcn_tcc_jpeg_push2, fcn_tcc_jpeg_push3;
volatile int sensor_motion_flag = 0;
}

namespace board {

Camera g_cam[2];
Channel g_ch[4];
std::atomic<bool> g_capture_running{false};

namespace {

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

tcc_enc_push_fn *const kEncHooks[4] = {&fcn_tcc_enc_push0, &fcn_tcc_enc_push1, &fcn_tcc_enc_push2,
                                       &fcn_tcc_enc_push3};
tcc_live_push_fn *const kLiveHooks[4] = {&fcn_tcc_live_push0, &fcn_tcc_live_push1, &fcn_tcc_live_push2,
                                         &fcn_tcc_live_push3};

// A descriptor the encoder keeps longer than this is taken back: its stop
// drops queued descriptors without handing them back.
constexpr int64_t kReclaimNs = 2000000000;

std::atomic<int> g_rate{30};
std::atomic<Scene> g_scene{Scene::Moving};
std::atomic<int> g_loss{0};
// Notices of the display side, kept for the hardware reports of the board:
// whether the display has nothing to show, and how often the rear camera was
// reported gone.
std::atomic<int> g_nocapture{0}, g_rcam_removed{0};
// Where the board's sysfs attributes are (the daemon's /sys); empty: none
// are written (the board's tests in a host process).
std::string g_sysfs_root;

// Lays an OSD picture (planar YUV 4:2:0 in the board's physical memory)
// over the captured picture, clipped to it.
void blend_osd(const capture_osd_t &o, uint8_t *y, int w, int h) {
    if (!o.enable || o.width < 2 || o.height < 2 || o.x >= uint32_t(w) || o.y >= uint32_t(h)) return;
    const uint32_t ow = o.width & ~1u, oh = o.height & ~1u;
    const uint8_t *src = phys_ptr(o.address, uint64_t(ow) * oh * 3 / 2);
    if (!src) return;
    const int x0 = int(o.x & ~1u), y0 = int(o.y & ~1u);
    const int cw = std::min(int(ow), w - x0), chh = std::min(int(oh), h - y0);
    for (int r = 0; r < chh; ++r) memcpy(y + size_t(y0 + r) * w + x0, src + size_t(r) * ow, size_t(cw));
    const uint8_t *su = src + size_t(ow) * oh, *sv = su + size_t(ow / 2) * (oh / 2);
    uint8_t *u = y + size_t(w) * h, *v = u + size_t(w / 2) * (h / 2);
    for (int r = 0; r < chh / 2; ++r) {
        memcpy(u + size_t(y0 / 2 + r) * (w / 2) + x0 / 2, su + size_t(r) * (ow / 2), size_t(cw / 2));
        memcpy(v + size_t(y0 / 2 + r) * (w / 2) + x0 / 2, sv + size_t(r) * (ow / 2), size_t(cw / 2));
    }
}

}  // namespace

int Channel::take_buffer(bool keep) {
    std::lock_guard<std::mutex> g(m);
    int64_t now = mono_ns();
    for (int i = 0; i < int(kCaptureBuffers); ++i) {
        int b = (next_buf + i) % int(kCaptureBuffers);
        if (busy_since[b] && now - busy_since[b] > kReclaimNs) busy_since[b] = 0;
        if (!busy_since[b]) {
            if (keep) busy_since[b] = now;
            next_buf = (b + 1) % int(kCaptureBuffers);
            return b;
        }
    }
    return -1;
}

void Channel::free_buffer(uint32_t idx) {
    std::lock_guard<std::mutex> g(m);
    if (idx < kCaptureBuffers) busy_since[idx] = 0;
}

void Channel::run() {
    pthread_setname_np(pthread_self(), ("capture" + std::to_string(ch)).c_str());
    const Region *reg = region("capture" + std::to_string(ch));
    int64_t start = 0, n = 0;
    int rate = 0;
    while (g_capture_running) {
        if (!streaming()) {
            std::unique_lock<std::mutex> g(m);
            cv.wait_for(g, std::chrono::milliseconds(100));
            start = 0;
            continue;
        }
        if (start == 0 || rate != g_rate.load() || resync.exchange(false)) {
            rate = g_rate.load();
            start = mono_ns();
            n = 0;
        }
        const int64_t period = 1000000000 / rate;
        int64_t due = start + n * period;
        int64_t now = mono_ns();
        if (now < due) {
            timespec ts{time_t(due / 1000000000), long(due % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
            continue;
        }
        ++n;
        if (now - due > 2 * period) {  // far behind (stalled): pictures were missed
            int64_t missed = (now - due) / period;
            lost += uint64_t(missed);
            n += missed;
        }
        capture_one(reg, due);
    }
}

// `due` is the picture's moment on the monotonic clock: a picture is stamped
// with the board time of that moment, as a sensor's frame clock does, so a
// thread that woke late does not shift its picture's time.
void Channel::capture_one(const Region *reg, int64_t due) {
    uint32_t this_frame = frame++;
    if (!camera().on) {
        lost++;
        return;
    }
    if (take_fault(g_loss)) {
        lost++;
        return;
    }
    // From loading a module's hook to its return: an unload clears the hook
    // and waits for this picture before the module's code goes.
    struct ReadSection {
        ReadSection() { rcu_read_lock(); }
        ~ReadSection() { rcu_read_unlock(); }
    } hooks_held;
    tcc_enc_push_fn enc = rcu_dereference(*kEncHooks[ch]);
    tcc_live_push_fn live = rcu_dereference(*kLiveHooks[ch]);
    if (!enc && !live) return;  // nobody takes pictures: nothing to draw
    CaptureSetup s;
    {
        std::lock_guard<std::mutex> g(m);
        s = setup;
    }
    const int w = s.width, h = s.height;
    int b = take_buffer(enc != nullptr);
    if (b < 0) {
        lost++;  // every buffer is still with the encoder
        return;
    }
    const uint32_t y_phys = reg->phys + uint32_t(b) * kCaptureSlot;
    uint8_t *y = reg->ptr + size_t(b) * kCaptureSlot;
    uint32_t sec, usec;
    board_time_at(due, &sec, &usec);
    scene_render(g_scene.load(), ch, this_frame, sec, usec, y, y + w * h, y + w * h + w * h / 4, w, h);
    for (const auto &o : s.osd) blend_osd(o, y, w, h);
    if (enc) {
        queue_unit d;
        memset(&d, 0, sizeof d);
        d.ch = ch;
        d.used = 1;
        d.idx = uint32_t(b);
        d.buf[0] = y_phys;
        d.buf[1] = y_phys + uint32_t(w * h);
        d.buf[2] = d.buf[1] + uint32_t(w * h / 4);
        d.width = uint32_t(w);
        d.height = uint32_t(h);
        d.ts_sec = sec;
        d.ts_usec = usec;
        d.gsensor_length = s.gsensor_length;
        memcpy(d.gsensor_data, s.gsensor, sizeof d.gsensor_data);
        d.gps_length = s.gps_length;
        memcpy(d.gps_data, s.gps, sizeof d.gps_data);
        enc(&d);
    }
    if (live) {
        mux_queue_unit d;
        memset(&d, 0, sizeof d);
        d.ch = ch;
        d.idx = uint32_t(b);
        d.y = y_phys;
        d.cb = y_phys + uint32_t(w * h);
        d.cr = d.cb + uint32_t(w * h / 4);
        d.width = uint32_t(w);
        d.height = uint32_t(h);
        d.ts_sec = sec;
        d.ts_usec = usec;
        live(&d);
    }
    delivered++;
    if (s.debug && delivered % 300 == 0)
        printk("capture%d: %llu pictures, %llu lost\n", ch, (unsigned long long)delivered.load(),
               (unsigned long long)lost.load());
}

namespace {

void free_of(int ch, queue_unit *desc) {
    if (desc && desc->ch == ch) g_ch[ch].free_buffer(desc->idx);
}

int parse_int(const std::string &s, int *out) {
    char *end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    if (s.empty() || *end) return -1;
    *out = int(v);
    return 0;
}

// The rear camera's serializer answers on its bus while the camera is
// plugged in: its "check" attribute follows the plug.
// Where the daemon serves the attribute (a socket), it answers from the
// camera itself.
// The chip's picture attributes (mirror, brightness, contrast, sharpness)
// exist only while the camera is there: they go when it is unplugged and
// come back with the chip's reset value "0" when it is plugged in again.
void write_rear_presence(bool on) {
    if (g_sysfs_root.empty()) return;
    const std::string chip = g_sysfs_root + "/devices/platform/i2c-gpio.2/i2c-2/2-0060/";
    for (const char *attr : {"mirror", "brightness", "contrast", "sharpness"}) {
        const std::string file = chip + attr;
        if (!on)
            unlink(file.c_str());
        else if (access(file.c_str(), F_OK) != 0)
            std::ofstream(file) << "0\n";
    }
    const std::string path = chip + "check";
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
    std::ofstream f(path, std::ios::trunc);
    f << (on ? "1\n" : "0\n");
}

// The front sensor's black-level flag as its driver shows it: "1" while
// the camera delivers, "0" once it is unplugged; `camera front trigger HEX`
// writes any value.
void write_front_trigger(const std::string &value) {
    if (g_sysfs_root.empty()) return;
    std::ofstream f(g_sysfs_root + "/devices/platform/i2c-gpio.2/i2c-2/2-0024/trigger", std::ios::trunc);
    f << value << "\n";
}

class CaptureService : public Service {
public:
    const char *name() const override { return "capture"; }

    void start() override {
        g_capture_running = true;
        for (int i = 0; i < 4; ++i) {
            g_ch[i].ch = i;
            g_ch[i].thread = std::thread([i] { g_ch[i].run(); });
        }
    }

    void stop() override {
        g_capture_running = false;
        for (auto &c : g_ch) {
            c.cv.notify_all();
            if (c.thread.joinable()) c.thread.join();
        }
    }

    bool ctl(const std::vector<std::string> &a, CtlResult *r) override {
        if (a.size() >= 1 && a[0] == "capture" && a.size() == 2 && a[1] == "stats") {
            for (int i = 0; i < 4; ++i) {
                CaptureSetup s;
                {
                    std::lock_guard<std::mutex> g(g_ch[i].m);
                    s = g_ch[i].setup;
                }
                char line[192];
                snprintf(line, sizeof line,
                         "capture%d %s delivered %llu lost %llu %s %dx%d buffers %u crop %ux%u+%u+%u values %lu "
                         "restarts %u\n",
                         i, g_ch[i].loaded ? "loaded" : "absent", (unsigned long long)g_ch[i].delivered.load(),
                         (unsigned long long)g_ch[i].lost.load(), s.streaming ? "streaming" : "idle", s.width,
                         s.height, s.granted, s.crop.width, s.crop.height, s.crop.x, s.crop.y, s.value_updates,
                         s.restarts);
                r->out += line;
                for (int slot = 0; slot < 4; ++slot) {
                    const capture_osd_t &o = s.osd[slot];
                    if (!o.enable) continue;
                    snprintf(line, sizeof line, "capture%d osd %d %ux%u+%u+%u at 0x%08x\n", i, slot, o.width, o.height,
                             o.x, o.y, o.address);
                    r->out += line;
                }
            }
            r->out += "nocapture " + std::to_string(g_nocapture.load()) + " rear-camera-removed " +
                      std::to_string(g_rcam_removed.load()) + "\n";
            return true;
        }
        if (a.size() >= 2 && a[0] == "fault" && a[1] == "capture-loss") {
            int n;
            if (a.size() != 3 || parse_int(a[2], &n) != 0 || n < 0) return ctl_usage(r, "fault capture-loss N");
            g_loss = n;
            return true;
        }
        if (a.empty() || a[0] != "camera") return false;
        if (a.size() >= 2 && a[1] == "scene") {
            if (a.size() == 2) {
                r->out += scene_describe(g_scene.load()) + "\n";
                return true;
            }
            Scene s = g_scene.load();
            std::string said;
            if (scene_ctl(std::vector<std::string>(a.begin() + 2, a.end()), &s, &said)) {
                g_scene = s;
                if (!said.empty()) r->out += said + "\n";
                return true;
            }
            if (!said.empty()) return ctl_usage(r, said);
            if (a.size() != 3 || !scene_from_name(a[2], &s))
                return ctl_usage(r, std::string("camera scene NAME (") + scene_names() + ")");
            g_scene = s;
            return true;
        }
        if (a.size() == 3 && a[1] == "rate") {
            int v;
            if (parse_int(a[2], &v) != 0 || (v != 30 && v != 25)) return ctl_usage(r, "camera rate 30|25");
            g_rate = v;
            return true;
        }
        int cam = a.size() >= 2 ? (a[1] == "front" ? 0 : a[1] == "rear" ? 1 : -1) : -1;
        if (cam < 0) return ctl_usage(r, "camera front|rear on|off|size WxH");
        if (cam == 0 && a.size() == 4 && a[2] == "trigger") {
            if (a[3].empty() || a[3].size() > 8 || a[3].find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return ctl_usage(r, "camera front trigger HEX (up to 8 hex digits)");
            write_front_trigger(a[3]);
            return true;
        }
        if (a.size() == 3 && (a[2] == "on" || a[2] == "off")) {
            const bool was = g_cam[cam].on.exchange(a[2] == "on");
            if (cam == 0 && was != (a[2] == "on")) write_front_trigger(a[2] == "on" ? "1" : "0");
            if (cam == 1) {
                write_rear_presence(a[2] == "on");
                if (!was && a[2] == "on") rear_camera_plugged();
            }
            return true;
        }
        if (a.size() == 4 && a[2] == "size") {
            int w = 0, h = 0;
            if (sscanf(a[3].c_str(), "%dx%d", &w, &h) != 2 || w < 16 || h < 16 || w > 1920 || h > 1088 || (w & 15) ||
                (h & 7))
                return ctl_usage(r, "camera front|rear size WxH (up to 1920x1088, width a multiple of 16)");
            g_cam[cam].width = w;
            g_cam[cam].height = h;
            return true;
        }
        return ctl_usage(r, "camera front|rear on|off|size WxH");
    }

    // The cameras as the verbs that set them, replayed by restore.
    std::string state() const override {
        std::string out;
        for (int cam = 0; cam < 2; ++cam) {
            const char *n = cam ? "rear" : "front";
            out += std::string("camera ") + n + (g_cam[cam].on ? " on\n" : " off\n");
            out += std::string("camera ") + n + " size " + std::to_string(g_cam[cam].width.load()) + "x" +
                   std::to_string(g_cam[cam].height.load()) + "\n";
        }
        out += std::string("camera scene ") + (g_scene.load() == Scene::Still ? "still" : "moving") + "\n";
        out += "camera rate " + std::to_string(g_rate.load()) + "\n";
        return out;
    }

    void restore(const std::string &text) override {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            std::istringstream ls(line);
            std::vector<std::string> words;
            for (std::string w; ls >> w;) words.push_back(w);
            CtlResult r;
            if (!words.empty()) ctl(words, &r);
        }
    }

    std::string help() const override {
        return "camera front|rear on|off        plug or unplug a camera (rear: also its presence attribute)\n"
               "camera front trigger HEX        the front sensor's black-level flag (1 while on, 0 when off)\n"
               "camera front|rear size WxH      the camera's sensor size, the largest picture format\n"
               "camera scene [NAME]             moving, still, road, parked (alone: the scene now)\n"
               "camera scene road offset P | drift P S | width P | lines both|left|right|none|dashed\n"
               "camera scene parked object front|rear X Y W H [DX DY [S]] | clear | light DELTA S\n"
               "camera rate 30|25               pictures per second\n"
               "capture stats                   pictures delivered and lost, the set-up and OSD slots, per driver\n"
               "fault capture-loss N            the next N pictures are lost\n";
    }
};

}  // namespace

void set_sysfs_root(const std::string &root) { g_sysfs_root = root; }
std::string sysfs_root() { return g_sysfs_root; }
bool rear_camera_on() { return g_cam[1].on; }
bool rear_camera_present() { return rear_camera_on(); }

void capture_init() {
    static const char *const kSensors[] = {"kc_sensor_front_HM1375_drv", "kc_sensor_rear_NT142_drv",
                                           "kc_sensor_rear_TP2825_drv"};
    for (const char *s : kSensors) vk::register_builtin_module({s, 12288, nullptr, nullptr});
    // The bench unit's front sensor gives full HD pictures.
    vk::register_builtin_module({"kc_sensor_front_PO2210N_drv", 12288,
                                 [](const std::vector<std::string> &) {
                                     g_cam[0].width = 1920;
                                     g_cam[0].height = 1080;
                                     return 0;
                                 },
                                 nullptr});
    for (int i = 0; i < 4; ++i)
        vk::register_builtin_module({"kc_capture" + std::to_string(i) + "_drv", 36864,
                                     [i](const std::vector<std::string> &) {
                                         g_ch[i].loaded = true;
                                         capture_node_create(i);
                                         return 0;
                                     },
                                     [i] {
                                         capture_node_remove(i);
                                         std::lock_guard<std::mutex> g(g_ch[i].m);
                                         g_ch[i].loaded = false;
                                         g_ch[i].setup = CaptureSetup{};
                                     }});
    add_service(std::make_unique<CaptureService>());
}

}  // namespace board

extern "C" {
void tcc_free_queue0(queue_unit *desc) { board::free_of(0, desc); }
void tcc_free_queue1(queue_unit *desc) { board::free_of(1, desc); }
void tcc_free_queue2(queue_unit *desc) { board::free_of(2, desc); }
void tcc_free_queue3(queue_unit *desc) { board::free_of(3, desc); }
void set_nocapture(int on) { board::g_nocapture = on != 0; }
void set_rcam_remove(int on) {
    if (!on) return;
    int n = ++board::g_rcam_removed;
    printk(KERN_NOTICE "capture: rear camera removed (notice %d)\n", n);
    board::rear_camera_missed();
}
}
