// The board's services: set-up, the control verbs, the board clock.
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <cstdlib>
#include <mutex>

#include "board_services.h"
#include "internal.h"

namespace board {

// Keeps the list of services that make up the board and passes each life-cycle step, control verb
// and state save to them in the order they were added. init() runs the modules' set-up functions,
// which may add services, and starts the list once they are all done. The later calls walk that
// same list, so they expect init() to have finished. Two locks are used: one for the list and the
// started flag, one for the run directory.
const std::vector<std::string> kBoardModules = {
    "kc_sensor_front_HM1375_drv", "kc_sensor_rear_NT142_drv", "kc_sensor_front_PO2210N_drv",
    "kc_sensor_rear_TP2825_drv",  "kc_capture0_drv",          "kc_capture1_drv",
    "kc_capture2_drv",            "kc_capture3_drv",          "vpu_manager",
    "vpu_decoder",
};

void vpu_init();
void capture_init();
void display_init();
void gsensor_init();
void decoder_init();
void physmem_init();
void fb2_init();
void isp_init();
void input_init();
void sensor_regs_init();
void sysfs_log_init();

namespace {

std::mutex g_m;
// Separate from g_m because power_off() holds g_m while a service's own power_off may ask for
// run_dir(), as the sensor registers do; with one lock that call would wait on itself.
std::mutex g_run_m;
std::string g_run_dir;
std::vector<std::unique_ptr<Service>> &services() {
    // Made on first use and not freed, so the services' destructors do not run at program exit.
    static auto *v = new std::vector<std::unique_ptr<Service>>;
    return *v;
}
bool g_started = false;

class VpuService : public Service {
public:
    const char *name() const override { return "vpu"; }
    bool ctl(const std::vector<std::string> &a, CtlResult *r) override {
        if (a.size() < 2 || a[0] != "fault") return false;
        std::atomic<int> *knob = a[1] == "encode-fail" ? &g_encode_faults : a[1] == "fat-pictures" ? &g_fat_pictures : nullptr;
        if (!knob) return false;
        char *end = nullptr;
        // `end` stays null unless there are exactly three words, so the size test below has to
        // come before `*end`. "fault encode-fail 3" stores 3; "3x" leaves `end` at the x and gives
        // the usage.
        long n = a.size() == 3 ? strtol(a[2].c_str(), &end, 10) : -1;
        if (a.size() != 3 || *end || n < 0) return ctl_usage(r, "fault " + a[1] + " N");
        *knob = int(n);
        return true;
    }
    std::string help() const override {
        return "fault encode-fail N             the next N encodes fail\n"
               "fault fat-pictures N            the next N pictures are padded to 256 KiB (readers fall behind)\n";
    }
};

}  // namespace

void set_run_dir(const std::string &dir) {
    std::lock_guard<std::mutex> g(g_run_m);
    g_run_dir = dir;
}

std::string run_dir() {
    std::lock_guard<std::mutex> g(g_run_m);
    return g_run_dir;
}

void add_service(std::unique_ptr<Service> s) {
    std::lock_guard<std::mutex> g(g_m);
    services().push_back(std::move(s));
}

void init() {
    {
        // Held only for the flag: add_service takes the same lock, so keeping it during the set-up
        // below would deadlock. A second call returns here.
        std::lock_guard<std::mutex> g(g_m);
        if (g_started) return;
        g_started = true;
    }
    // Must come before vpu_init, which looks its buffers up by region name and uses the result at
    // once.
    regions_init();
    vpu_init();
    add_service(std::make_unique<VpuService>());
    decoder_init();
    capture_init();
    display_init();
    gsensor_init();
    physmem_init();
    fb2_init();
    isp_init();
    input_init();
    sensor_regs_init();
    sysfs_log_init();
    for (auto &s : services()) s->start();
}

void shutdown() {
    std::lock_guard<std::mutex> g(g_m);
    for (auto &s : services()) s->stop();
}

void power_off() {
    std::lock_guard<std::mutex> g(g_m);
    for (auto &s : services()) s->power_off();
}

bool ctl(const std::vector<std::string> &args, CtlResult *r) {
    // The first service that returns true ends the search, so a verb known to two services goes to
    // the one added earlier.
    for (auto &s : services())
        if (s->ctl(args, r)) return true;
    return false;
}

void save_state(const std::string &dir) {
    mkdir(dir.c_str(), 0755);
    for (auto &s : services()) {
        std::string text = s->state();
        std::string path = dir + "/" + s->name();
        if (text.empty()) continue;
        // Written beside the target and then renamed over it, so the name load_state reads does
        // not stand for a half-written file.
        std::string tmp = path + ".new";
        std::ofstream(tmp, std::ios::trunc) << text;
        rename(tmp.c_str(), path.c_str());
    }
}

void load_state(const std::string &dir) {
    for (auto &s : services()) {
        std::ifstream f(dir + "/" + s->name());
        if (!f) continue;
        std::stringstream ss;
        ss << f.rdbuf();
        s->restore(ss.str());
    }
}

std::string ctl_help() {
    std::string out;
    for (auto &s : services()) out += s->help();
    return out;
}

void board_time(uint32_t *sec, uint32_t *usec) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = uint32_t(tv.tv_sec);
    *usec = uint32_t(tv.tv_usec);
}

void board_time_at(int64_t mono_ns, uint32_t *sec, uint32_t *usec) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // Measures how long ago the monotonic moment was and takes that from the wall clock. With the
    // monotonic clock at 50 s, mono_ns at 48.5 s and the wall clock at 1000.2 s, `ago` is 1.5 s
    // and the result is 998 s and 700000 us.
    int64_t ago = int64_t(mono.tv_sec) * 1000000000 + mono.tv_nsec - mono_ns;
    int64_t t_us = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec - ago / 1000;
    *sec = uint32_t(t_us / 1000000);
    *usec = uint32_t(t_us % 1000000);
}

}  // namespace board
