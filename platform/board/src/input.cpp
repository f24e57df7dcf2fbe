// The board's input devices: the touch panel (/dev/input/event0) and the
// report driver's device (/dev/input/event1). Both hand out the host's own
// `struct input_event` records stamped with the board time; every open file
// has its own queue and gets the records posted after its open. EVIOCGRAB
// makes one open file the only receiver until it lets go or closes.
//
// The touch panel reports in screen pixels (BTN_TOUCH, ABS_X, ABS_Y,
// SYN_REPORT), or skewed as a real panel needing calibration (`touch skew`,
// kept across reboots). Its switch is /proc/tcc_ts (also reachable as /proc/ak4184):
// "d" stops reporting, "i" resumes it; what the panel is touched meanwhile is
// dropped and counted.
//
// The report driver sends one EV_MSC/MSC_RAW record with its bits and a
// SYN_REPORT per report, each record also a line of run/report.log. It raises
// the rear camera's reports itself: 0x002 when the camera is plugged in while
// report/r_in_enable is "1" and the rear chip's plug-in check is armed (as it
// is until "0" is written to 2-0060/check); 0x004 when the display module's
// watchdog finds it gone while report/r_out_enable is "1" (once, until the
// camera is back or report/clear is written).
#include <fcntl.h>
#include <linux/input.h>
#include <linux/vkernel.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_services.h"
#include "internal.h"
#include "vkernel_host.h"

namespace board {

namespace {

// Records an open file may hold unread; older ones go first.
constexpr size_t kQueueLimit = 4096;

struct Client {
    std::deque<input_event> q;
};

struct InputDevice {
    InputDevice(const char *n) : node(n) {}
    const char *node;
    std::mutex m;
    std::set<Client *> clients;
    Client *grab = nullptr;
    wait_queue_head_t wq;
    file_operations fops{};
    miscdevice misc{};

    bool readable(Client *c) {
        std::lock_guard<std::mutex> g(m);
        return !c->q.empty();
    }

    // Hands the records to the grabbing file, else to every open file; the
    // number of files that got them.
    size_t post(const std::vector<input_event> &recs) {
        size_t n = 0;
        {
            std::lock_guard<std::mutex> g(m);
            for (Client *c : clients) {
                if (grab && c != grab) continue;
                for (const auto &r : recs) {
                    if (c->q.size() >= kQueueLimit) c->q.pop_front();
                    c->q.push_back(r);
                }
                ++n;
            }
        }
        wake_up_interruptible(&wq);
        return n;
    }
};

InputDevice g_dev[2] = {{"input/event0"}, {"input/event1"}};

input_event record(uint16_t type, uint16_t code, int32_t value) {
    input_event e{};
    timeval tv;
    gettimeofday(&tv, nullptr);  // the board clock
    e.time = tv;
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}

template <int N>
int ev_open(struct inode *, struct file *f) {
    auto *c = new Client;
    f->private_data = c;
    std::lock_guard<std::mutex> g(g_dev[N].m);
    g_dev[N].clients.insert(c);
    return 0;
}

template <int N>
int ev_release(struct inode *, struct file *f) {
    auto *c = static_cast<Client *>(f->private_data);
    {
        std::lock_guard<std::mutex> g(g_dev[N].m);
        g_dev[N].clients.erase(c);
        if (g_dev[N].grab == c) g_dev[N].grab = nullptr;
    }
    delete c;
    return 0;
}

template <int N>
ssize_t ev_read(struct file *f, char __user *buf, size_t n, long long *) {
    InputDevice &d = g_dev[N];
    auto *c = static_cast<Client *>(f->private_data);
    if (n < sizeof(input_event)) return -EINVAL;
    std::vector<input_event> out;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(d.m);
            while (!c->q.empty() && (out.size() + 1) * sizeof(input_event) <= n) {
                out.push_back(c->q.front());
                c->q.pop_front();
            }
        }
        if (!out.empty()) break;
        if (f->f_flags & O_NONBLOCK) return -EAGAIN;
        int r = wait_event_interruptible(d.wq, d.readable(c));
        if (r) return r;
    }
    const size_t bytes = out.size() * sizeof(input_event);
    if (copy_to_user(buf, out.data(), bytes)) return -EFAULT;
    return static_cast<ssize_t>(bytes);
}

template <int N>
unsigned int ev_poll(struct file *f, poll_table *p) {
    InputDevice &d = g_dev[N];
    poll_wait(f, &d.wq, p);
    return d.readable(static_cast<Client *>(f->private_data)) ? (POLLIN | POLLRDNORM) : 0;
}

template <int N>
long ev_ioctl(struct file *f, unsigned int cmd, unsigned long arg) {
    InputDevice &d = g_dev[N];
    auto *c = static_cast<Client *>(f->private_data);
    if (cmd != EVIOCGRAB) return -EINVAL;
    std::lock_guard<std::mutex> g(d.m);
    if (arg) {
        if (d.grab) return -EBUSY;  // also a second grab of the same file, as evdev answers
        d.grab = c;
        return 0;
    }
    if (d.grab != c) return -EINVAL;
    d.grab = nullptr;
    return 0;
}

template <int N>
void set_up(InputDevice &d) {
    init_waitqueue_head(&d.wq);
    d.fops.read = ev_read<N>;
    d.fops.poll = ev_poll<N>;
    d.fops.unlocked_ioctl = ev_ioctl<N>;
    d.fops.open = ev_open<N>;
    d.fops.release = ev_release<N>;
    d.misc = {MISC_DYNAMIC_MINOR, d.node, &d.fops};
}

// ---- the touch panel's switch ----------------------------------------------------------
std::atomic<bool> g_touch_on{true};
std::mutex g_touch_m;  // one touch report at a time; the switch's last writer
std::string g_switched_by = "boot";
std::atomic<uint64_t> g_delivered{0}, g_dropped{0};

template <int Which>
int switch_write(struct file *, const char __user *buffer, unsigned long count, void *) {
    char c;
    if (count < 1 || copy_from_user(&c, buffer, 1)) return -EFAULT;
    if (c != 'd' && c != 'i') return -EINVAL;
    std::lock_guard<std::mutex> g(g_touch_m);
    g_touch_on = c == 'i';
    g_switched_by = Which ? "ak4184" : "tcc_ts";
    return static_cast<int>(count);
}

const char *const kSwitches[2] = {"tcc_ts", "ak4184"};

// One report of the panel: the records and the closing SYN_REPORT.
void touch_report(std::vector<input_event> recs) {
    recs.push_back(record(EV_SYN, SYN_REPORT, 0));
    std::lock_guard<std::mutex> g(g_touch_m);
    if (!g_touch_on) {
        ++g_dropped;
        return;
    }
    g_dev[0].post(recs);
    ++g_delivered;
}

// The panel's skew (`touch skew A B C D E F`): a screen point (x, y) is
// reported as the raw point (A x + B y + C, D x + E y + F), rounded and
// clamped to the panel's 0..4095. Off (the identity) reports it as given.
std::mutex g_skew_m;
bool g_skew_on = false;
double g_skew[6] = {1, 0, 0, 0, 1, 0};

void raw_point(int x, int y, int *rx, int *ry) {
    std::lock_guard<std::mutex> g(g_skew_m);
    if (!g_skew_on) {
        *rx = x, *ry = y;
        return;
    }
    auto axis = [&](const double *c) {
        const double v = std::round(c[0] * x + c[1] * y + c[2]);
        return int(std::clamp(v, 0.0, 4095.0));
    };
    *rx = axis(g_skew), *ry = axis(g_skew + 3);
}

std::string skew_text() {
    std::lock_guard<std::mutex> g(g_skew_m);
    std::string out;
    for (int i = 0; i < 6; ++i) {
        char n[32];
        snprintf(n, sizeof n, "%s%.10g", i ? " " : "", g_skew_on ? g_skew[i] : (i == 0 || i == 4 ? 1.0 : 0.0));
        out += n;
    }
    return out;
}

void touch_press(int x, int y) {
    raw_point(x, y, &x, &y);
    touch_report({record(EV_ABS, ABS_X, x), record(EV_ABS, ABS_Y, y), record(EV_KEY, BTN_TOUCH, 1)});
}
void touch_move(int x, int y) {
    raw_point(x, y, &x, &y);
    touch_report({record(EV_ABS, ABS_X, x), record(EV_ABS, ABS_Y, y)});
}
void touch_release() { touch_report({record(EV_KEY, BTN_TOUCH, 0)}); }

// ---- reports --------------------------------------------------------------------------
std::mutex g_report_m;  // one report at a time, in the log's order
bool g_removal_reported = false;  // the 0x004 of this removal went out
bool g_plug_check = true;         // the rear chip's plug-in check is armed

struct ReportName {
    uint32_t bit;
    const char *name;
};
const ReportName kReportNames[] = {
    {kReportNoCapture, "REPORT_NOCAPTURE"}, {kReportRcamInsert, "REPORT_RCAMINSERT"},
    {kReportRcamRemove, "REPORT_RCAMREMOVE"}, {kReportCard, "REPORT_CARD"},
    {kReportGpsConn, "REPORT_GPSCONN"},     {kReportGpsDisconn, "REPORT_GPSDISCONN"},
    {kReportUartOverrun, "REPORT_UARTOE"},  {kReportNaviIn, "REPORT_NAVIINDET"},
    {kReportNaviOut, "REPORT_NAVIOUTDET"},  {kReportGpsPowerOn, "REPORT_GPSPOWERON"},
    {kReportGpsPowerOff, "REPORT_GPSPOWEROFF"},
};

void log_records(const std::vector<input_event> &recs, size_t readers) {
    const std::string dir = run_dir();
    if (dir.empty()) return;
    std::ofstream f(dir + "/report.log", std::ios::app);
    for (const auto &r : recs) {
        char line[96];
        snprintf(line, sizeof line, "%" PRId64 ".%06" PRId64 " %u %u 0x%03x", int64_t(r.time.tv_sec),
                 int64_t(r.time.tv_usec), unsigned(r.type), unsigned(r.code), uint32_t(r.value));
        f << line;
        if (r.type == EV_MSC && r.code == MSC_RAW)
            for (const auto &n : kReportNames)
                if (uint32_t(r.value) & n.bit) f << " " << n.name;
        f << " readers " << readers << "\n";
    }
}

size_t post_report(const std::vector<input_event> &recs) {
    std::lock_guard<std::mutex> g(g_report_m);
    size_t n = g_dev[1].post(recs);
    log_records(recs, n);
    return n;
}

std::string attribute(const std::string &rel) {
    const std::string root = sysfs_root();
    if (root.empty()) return {};
    std::ifstream f(root + "/devices/platform/" + rel);
    std::string s;
    std::getline(f, s);
    return s;
}

void write_attribute(const std::string &rel, const char *value) {
    const std::string root = sysfs_root();
    if (root.empty()) return;
    std::ofstream(root + "/devices/platform/" + rel, std::ios::trunc) << value << "\n";
}

bool parse_number(const std::string &s, long long lo, long long hi, long long *out) {
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 0);
    if (s.empty() || *end || errno || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parse_point(const std::vector<std::string> &a, size_t at, int *x, int *y) {
    long long vx, vy;
    if (!parse_number(a[at], 0, 32767, &vx) || !parse_number(a[at + 1], 0, 32767, &vy)) return false;
    *x = int(vx), *y = int(vy);
    return true;
}

class InputService : public Service {
public:
    const char *name() const override { return "input"; }

    void start() override {
        set_up<0>(g_dev[0]);
        set_up<1>(g_dev[1]);
        for (auto &d : g_dev)
            if (misc_register(&d.misc) != 0) printk(KERN_ERR "input: cannot register %s\n", d.node);
        for (int i = 0; i < 2; ++i) {
            proc_dir_entry *e = create_proc_entry(kSwitches[i], 0644, nullptr);
            if (e) e->write_proc = i ? switch_write<1> : switch_write<0>;
        }
    }

    void stop() override {
        for (const char *s : kSwitches) remove_proc_entry(s, nullptr);
        for (auto &d : g_dev) misc_deregister(&d.misc);
    }

    // The skew outlives a reboot ("off" is kept too: an older file goes).
    std::string state() const override {
        std::lock_guard<std::mutex> g(g_skew_m);
        if (!g_skew_on) return "touch skew off\n";
        std::string out = "touch skew";
        for (double c : g_skew) {
            char n[32];
            snprintf(n, sizeof n, " %.17g", c);
            out += n;
        }
        return out + "\n";
    }

    void restore(const std::string &text) override {
        std::istringstream in(text);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        CtlResult r;
        if (words.size() >= 2 && words[0] == "touch" && words[1] == "skew") skew_verb(words, &r);
    }

    bool ctl(const std::vector<std::string> &a, CtlResult *r) override {
        if (a.empty()) return false;
        const std::string &v = a[0];
        if (v == "tap" || v == "press" || v == "move" || v == "release" || v == "drag" || v == "touch")
            return touch_verb(a, r);
        if (v == "report") return report_verb(a, r);
        return false;
    }

    std::string help() const override {
        return "tap X Y [MS]                    touch the panel at a screen pixel for MS ms (100)\n"
               "press X Y | move X Y | release  the panel touched, the finger moved, lifted\n"
               "drag X1 Y1 X2 Y2 [MS]           press, move over MS ms (300), release\n"
               "touch                           the panel's switch (/proc/tcc_ts, /proc/ak4184), reports delivered and dropped\n"
               "touch skew [A B C D E F | off]  the panel reports (A x + B y + C, D x + E y + F) for a screen point, rounded,\n"
               "                                0..4095, until off (kept across reboots); alone: the six numbers\n"
               "report rcam in|out | gps conn|lost | navi in|out | uart-overrun | nocapture | card | gps-power on|off\n"
               "report bits VALUE               a report of those bits on /dev/input/event1 (run/report.log)\n"
               "report raw TYPE CODE VALUE      one record of any kind on /dev/input/event1\n";
    }

private:
    static bool touch_verb(const std::vector<std::string> &a, CtlResult *r) {
        const std::string &v = a[0];
        int x = 0, y = 0, x2 = 0, y2 = 0;
        long long ms = 0;
        if (v == "touch" && a.size() == 1) {
            std::lock_guard<std::mutex> g(g_touch_m);
            r->out = std::string("state ") + (g_touch_on ? "on" : "off") + "\nswitched-by " + g_switched_by +
                     "\ndelivered " + std::to_string(g_delivered.load()) + "\ndropped " +
                     std::to_string(g_dropped.load()) + "\n";
            return true;
        }
        if (v == "touch" && a.size() >= 2 && a[1] == "skew") return skew_verb(a, r);
        if (v == "tap" && (a.size() == 3 || a.size() == 4) && parse_point(a, 1, &x, &y) &&
            (a.size() == 3 || parse_number(a[3], 0, 60000, &ms))) {
            touch_press(x, y);
            std::this_thread::sleep_for(std::chrono::milliseconds(a.size() == 4 ? ms : 100));
            touch_release();
            return true;
        }
        if (v == "press" && a.size() == 3 && parse_point(a, 1, &x, &y)) {
            touch_press(x, y);
            return true;
        }
        if (v == "move" && a.size() == 3 && parse_point(a, 1, &x, &y)) {
            touch_move(x, y);
            return true;
        }
        if (v == "release" && a.size() == 1) {
            touch_release();
            return true;
        }
        if (v == "drag" && (a.size() == 5 || a.size() == 6) && parse_point(a, 1, &x, &y) &&
            parse_point(a, 3, &x2, &y2) && (a.size() == 5 || parse_number(a[5], 0, 60000, &ms))) {
            drag(x, y, x2, y2, a.size() == 6 ? int(ms) : 300);
            return true;
        }
        return ctl_usage(r, "tap X Y [MS] | press X Y | move X Y | release | drag X1 Y1 X2 Y2 [MS] | touch");
    }

    static bool skew_verb(const std::vector<std::string> &a, CtlResult *r) {
        if (a.size() == 2) {
            r->out = skew_text() + "\n";
            return true;
        }
        if (a.size() == 3 && a[2] == "off") {
            std::lock_guard<std::mutex> g(g_skew_m);
            g_skew_on = false;
            return true;
        }
        double c[6];
        bool ok = a.size() == 8;
        for (size_t i = 0; ok && i < 6; ++i) {
            char *end = nullptr;
            c[i] = strtod(a[i + 2].c_str(), &end);
            ok = end != a[i + 2].c_str() && !*end && std::isfinite(c[i]);
        }
        if (!ok) return ctl_usage(r, "touch skew [A B C D E F | off]");
        std::lock_guard<std::mutex> g(g_skew_m);
        std::copy(c, c + 6, g_skew);
        g_skew_on = true;
        return true;
    }

    // Moves every 20 ms along the line, the last move at the end point.
    static void drag(int x1, int y1, int x2, int y2, int ms) {
        using clock = std::chrono::steady_clock;
        touch_press(x1, y1);
        const int steps = std::max(1, ms / 20);
        const auto start = clock::now();
        for (int i = 1; i <= steps; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(int64_t(ms) * i / steps));
            touch_move(x1 + (x2 - x1) * i / steps, y1 + (y2 - y1) * i / steps);
        }
        touch_release();
    }

    static bool report_verb(const std::vector<std::string> &a, CtlResult *r) {
        static const std::string usage =
            "report rcam in|out | gps conn|lost | navi in|out | uart-overrun | nocapture | card | "
            "gps-power on|off | bits VALUE | raw TYPE CODE VALUE";
        struct Pair {
            const char *what, *yes, *no;
            uint32_t on, off;
            const char *attr;  // the report driver's detection attribute, when it has one
        };
        static const Pair kPairs[] = {
            {"rcam", "in", "out", kReportRcamInsert, kReportRcamRemove, nullptr},
            {"gps", "conn", "lost", kReportGpsConn, kReportGpsDisconn, "report/gpsdec"},
            {"navi", "in", "out", kReportNaviIn, kReportNaviOut, "report/navidec"},
            {"gps-power", "on", "off", kReportGpsPowerOn, kReportGpsPowerOff, nullptr},
        };
        if (a.size() == 3)
            for (const auto &p : kPairs)
                if (a[1] == p.what && (a[2] == p.yes || a[2] == p.no)) {
                    const bool yes = a[2] == p.yes;
                    if (p.attr) write_attribute(p.attr, yes ? "1" : "0");
                    r->out = readers_text(raise_report(yes ? p.on : p.off));
                    return true;
                }
        if (a.size() == 2) {
            const uint32_t bits = a[1] == "uart-overrun" ? kReportUartOverrun
                                  : a[1] == "nocapture"  ? kReportNoCapture
                                  : a[1] == "card"       ? kReportCard
                                                         : 0;
            if (bits) {
                r->out = readers_text(raise_report(bits));
                return true;
            }
        }
        long long v = 0, type = 0, code = 0;
        if (a.size() == 3 && a[1] == "bits" && parse_number(a[2], INT32_MIN, UINT32_MAX, &v)) {
            r->out = readers_text(raise_report(uint32_t(v)));
            return true;
        }
        if (a.size() == 5 && a[1] == "raw" && parse_number(a[2], 0, 0xFFFF, &type) &&
            parse_number(a[3], 0, 0xFFFF, &code) && parse_number(a[4], INT32_MIN, UINT32_MAX, &v)) {
            r->out = readers_text(post_report({record(uint16_t(type), uint16_t(code), int32_t(uint32_t(v)))}));
            return true;
        }
        return ctl_usage(r, usage);
    }

    static std::string readers_text(size_t n) { return "readers " + std::to_string(n) + "\n"; }
};

}  // namespace

size_t raise_report(uint32_t bits) {
    return post_report({record(EV_MSC, MSC_RAW, int32_t(bits)), record(EV_SYN, SYN_REPORT, 0)});
}

void rear_camera_plugged() {
    bool armed;
    {
        std::lock_guard<std::mutex> g(g_report_m);
        g_removal_reported = false;
        armed = g_plug_check;
    }
    if (armed && attribute("report/r_in_enable") == "1") raise_report(kReportRcamInsert);
}

void rear_plug_check(bool armed) {
    std::lock_guard<std::mutex> g(g_report_m);
    g_plug_check = armed;
}

void rear_camera_missed() {
    if (attribute("report/r_out_enable") != "1") return;
    {
        std::lock_guard<std::mutex> g(g_report_m);
        if (g_removal_reported) return;
        g_removal_reported = true;
    }
    raise_report(kReportRcamRemove);
}

void report_cleared() {
    std::lock_guard<std::mutex> g(g_report_m);
    g_removal_reported = false;
}

void input_init() { add_service(std::make_unique<InputService>()); }

}  // namespace board
