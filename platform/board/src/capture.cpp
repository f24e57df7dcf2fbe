// Capture drivers 0 to 3 (modules kc_capture0_drv ... kc_capture3_drv) with
// their cameras: 0 and 2 see the front camera, 1 and 3 the rear one. Each
// driver paces its pictures by due time (start + n x period, so an hour of
// pictures does not drift), stamps them with the board clock and hands each
// to the encoder hook and the display hook of its number.
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "board/capture.h"
#include "linux/vkernel.h"
#include "board_services.h"
#include "internal.h"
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

struct Camera {
    std::atomic<bool> on{true};
    std::atomic<int> width{1280}, height{720};
};
Camera g_cam[2];  // front, rear
std::atomic<int> g_rate{30};
std::atomic<Scene> g_scene{Scene::Moving};
std::atomic<int> g_loss{0};
std::atomic<bool> g_running{false};
// Notices of the display side, kept for the hardware reports of the board:
// whether the display has nothing to show, and how often the rear camera was
// reported gone.
std::atomic<int> g_nocapture{0}, g_rcam_removed{0};

struct Channel {
    int ch = 0;
    std::atomic<bool> loaded{false};
    std::mutex m;
    std::condition_variable cv;
    int64_t busy_since[kCaptureBuffers] = {};  // 0: free
    int next_buf = 0;
    std::atomic<uint64_t> delivered{0}, lost{0};
    uint32_t frame = 0;
    std::thread thread;

    Camera &camera() { return g_cam[ch & 1]; }

    int take_buffer(bool keep) {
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

    void free_buffer(uint32_t idx) {
        std::lock_guard<std::mutex> g(m);
        if (idx < kCaptureBuffers) busy_since[idx] = 0;
    }

    void run() {
        pthread_setname_np(pthread_self(), ("capture" + std::to_string(ch)).c_str());
        const Region *reg = region("capture" + std::to_string(ch));
        int64_t start = 0, n = 0;
        int rate = 0;
        while (g_running) {
            if (!loaded) {
                std::unique_lock<std::mutex> g(m);
                cv.wait_for(g, std::chrono::milliseconds(100));
                start = 0;
                continue;
            }
            if (start == 0 || rate != g_rate.load()) {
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

    // `due` is the picture's moment on the monotonic clock: a picture is
    // stamped with the board time of that moment, as a sensor's frame clock
    // does, so a thread that woke late does not shift its picture's time.
    void capture_one(const Region *reg, int64_t due) {
        uint32_t this_frame = frame++;
        if (!camera().on) {
            lost++;
            return;
        }
        int loss = g_loss.load();
        while (loss > 0 && !g_loss.compare_exchange_weak(loss, loss - 1)) {
        }
        if (loss > 0) {
            lost++;
            return;
        }
        tcc_enc_push_fn enc = __atomic_load_n(kEncHooks[ch], __ATOMIC_ACQUIRE);
        tcc_live_push_fn live = __atomic_load_n(kLiveHooks[ch], __ATOMIC_ACQUIRE);
        if (!enc && !live) return;  // nobody takes pictures: nothing to draw
        const int w = camera().width, h = camera().height;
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
    }
};

Channel g_ch[4];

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

class CaptureService : public Service {
public:
    const char *name() const override { return "capture"; }

    void start() override {
        g_running = true;
        for (int i = 0; i < 4; ++i) {
            g_ch[i].ch = i;
            g_ch[i].thread = std::thread([i] { g_ch[i].run(); });
        }
    }

    void stop() override {
        g_running = false;
        for (auto &c : g_ch) {
            c.cv.notify_all();
            if (c.thread.joinable()) c.thread.join();
        }
    }

    bool ctl(const std::vector<std::string> &a, CtlResult *r) override {
        if (a.size() >= 1 && a[0] == "capture" && a.size() == 2 && a[1] == "stats") {
            for (int i = 0; i < 4; ++i) {
                char line[96];
                snprintf(line, sizeof line, "capture%d %s delivered %llu lost %llu\n", i,
                         g_ch[i].loaded ? "loaded" : "absent", (unsigned long long)g_ch[i].delivered.load(),
                         (unsigned long long)g_ch[i].lost.load());
                r->out += line;
            }
            r->out += "nocapture " + std::to_string(g_nocapture.load()) + " rear-camera-removed " +
                      std::to_string(g_rcam_removed.load()) + "\n";
            return true;
        }
        if (a.size() >= 2 && a[0] == "fault" && a[1] == "capture-loss") {
            int n;
            if (a.size() != 3 || parse_int(a[2], &n) != 0 || n < 0) return bad(r, "fault capture-loss N");
            g_loss = n;
            return true;
        }
        if (a.empty() || a[0] != "camera") return false;
        if (a.size() == 3 && a[1] == "scene") {
            Scene s;
            if (!scene_from_name(a[2], &s)) return bad(r, std::string("camera scene NAME (") + scene_names() + ")");
            g_scene = s;
            return true;
        }
        if (a.size() == 3 && a[1] == "rate") {
            int v;
            if (parse_int(a[2], &v) != 0 || (v != 30 && v != 25)) return bad(r, "camera rate 30|25");
            g_rate = v;
            return true;
        }
        int cam = a.size() >= 2 ? (a[1] == "front" ? 0 : a[1] == "rear" ? 1 : -1) : -1;
        if (cam < 0) return bad(r, "camera front|rear on|off|size WxH");
        if (a.size() == 3 && (a[2] == "on" || a[2] == "off")) {
            g_cam[cam].on = a[2] == "on";
            return true;
        }
        if (a.size() == 4 && a[2] == "size") {
            int w = 0, h = 0;
            if (sscanf(a[3].c_str(), "%dx%d", &w, &h) != 2 || w < 16 || h < 16 || w > 1920 || h > 1088 || (w & 15) ||
                (h & 7))
                return bad(r, "camera front|rear size WxH (up to 1920x1088, width a multiple of 16)");
            g_cam[cam].width = w;
            g_cam[cam].height = h;
            return true;
        }
        return bad(r, "camera front|rear on|off|size WxH");
    }

    std::string help() const override {
        return "camera front|rear on|off        plug or unplug a camera\n"
               "camera front|rear size WxH      the camera's picture size\n"
               "camera scene NAME               moving, still\n"
               "camera rate 30|25               pictures per second\n"
               "capture stats                   pictures delivered and lost per driver\n"
               "fault capture-loss N            the next N pictures are lost\n";
    }

private:
    static bool bad(CtlResult *r, const std::string &usage) {
        r->rc = 2;
        r->out = "usage: " + usage + "\n";
        return true;
    }
};

}  // namespace

void capture_init() {
    static const char *const kSensors[] = {"kc_sensor_front_HM1375_drv", "kc_sensor_rear_NT142_drv"};
    for (const char *s : kSensors) vk::register_builtin_module({s, 12288, nullptr, nullptr});
    for (int i = 0; i < 4; ++i)
        vk::register_builtin_module({"kc_capture" + std::to_string(i) + "_drv", 36864,
                                     [i](const std::vector<std::string> &) {
                                         g_ch[i].loaded = true;
                                         g_ch[i].cv.notify_all();
                                         return 0;
                                     },
                                     [i] { g_ch[i].loaded = false; }});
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
}
}
