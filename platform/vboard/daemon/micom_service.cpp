/*
 * Plays the board's micom on two ptys. One thread waits on both masters and an eventfd, hands
 * incoming bytes to sim_, and step() then carries out the result: log lines, bytes to send, saved
 * state and actions. A power-off or reset that falls due is done by carry_out() once the lock is
 * released, through the callbacks in opt_. ctl() and powered_on() work on the same state under m_,
 * and a verb that changes it saves it and wakes the thread. start() has to come first, since it
 * loads the state, opens the ptys and starts the thread.
 */
#include "micom_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "micom_sim.h"

namespace micom {

namespace {

constexpr double kHeatCut = 30;  // s after the heat command at the latest
// Indexed by port like kPortNames: port 0 runs at 19200 baud, port 1 at 9600. open_port() sets
// these speeds and port_settings() compares with them.
const speed_t kSpeeds[2] = {B19200, B9600};
const char *const kWatchdogAttr = "devices/platform/vexa-gpio/m3watchdog";

// Monotonic, so setting the wall clock moves neither a deadline nor the watchdog or the heat cut.
double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A file that can't be opened reads as an empty string, so a missing watchdog attribute counts as
// not running.
std::string read_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A file replaced whole (a reader never sees half of it).
void write_file(const std::string &path, const std::string &text) {
    std::string tmp = path + ".new";
    {
        // The inner block closes the stream, and so flushes it, before the rename; renaming first
        // could show readers a file still being filled.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
    }
    rename(tmp.c_str(), path.c_str());
}

// On Linux a speed_t is a code, not the baud rate, so its text has to come from a table.
const char *speed_name(speed_t s) {
    switch (s) {
    case B300: return "300";
    case B2400: return "2400";
    case B4800: return "4800";
    case B9600: return "9600";
    case B19200: return "19200";
    case B38400: return "38400";
    case B57600: return "57600";
    case B115200: return "115200";
    case B460800: return "460800";
    default: return "other";
    }
}

class Service;
// The running service, for power_on() to find. start() claims the slot only when it is empty and
// stop() clears it only when it is its own, so a second service neither starts nor disturbs the
// first.
std::atomic<Service *> g_service{nullptr};

class Service : public board::Service {
public:
    explicit Service(Options opt) : opt_(std::move(opt)), sim_(&state_, &flash_) {}

    const char *name() const override { return "micom"; }

    void start() override {
        Service *none = nullptr;
        if (!g_service.compare_exchange_strong(none, this)) return;
        // The state is loaded before the ports are linked, because plugged decides whether the
        // nodes appear, and before the thread starts, because m_ isn't held here.
        state_.load(read_text(path("micom.state")));
        std::string flash = read_text(path("micom-flash.bin"));
        // Bytes that set_bytes() refuses are replaced by the factory flash. Assigning keeps flash_
        // at the address sim_ was given.
        if (!flash_.set_bytes(std::vector<uint8_t>(flash.begin(), flash.end()))) flash_ = Flash::factory();
        for (int p = 0; p < 2; ++p) open_port(p);
        if (state_.plugged) link_ports(true);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { loop(); });
    }

    void stop() override {
        Service *self = this;
        if (!g_service.compare_exchange_strong(self, nullptr)) return;
        // The flag is set before the wake, so the thread finds it at the top of its next pass. The
        // descriptors are closed after the join because the thread polls and reads them until
        // then.
        stopping_ = true;
        wake();
        if (thread_.joinable()) thread_.join();
        link_ports(false);
        for (int p = 0; p < 2; ++p) {
            if (master_[p] >= 0) close(master_[p]);
            if (slave_[p] >= 0) close(slave_[p]);
        }
        if (wake_ >= 0) close(wake_);
    }

    void powered_on() {
        std::lock_guard<std::mutex> g(m_);
        state_.power = true;
        // A power-up starts with the watchdog disarmed and no heat cut pending, so a timer from
        // before can't cut off the board while it boots.
        state_.watchdog_s = 0;
        heat_at_ = 0;
        write_file(opt_.sys_dir + "/" + kWatchdogAttr, "0\n");
        write_file(path("power"), "on\n");
        log("event power-on");
        save_state();
    }

    bool ctl(const std::vector<std::string> &a, board::CtlResult *r) override;
    std::string help() const override;

private:
    std::string path(const char *name) const { return opt_.run_dir + "/" + name; }

    // Adds one to the eventfd's counter; several wakes before the thread looks merge into one
    // pass.
    void wake() {
        uint64_t one = 1;
        ssize_t w = write(wake_, &one, sizeof one);
        (void)w;
    }

    void open_port(int p) {
        // Non-blocking, so loop() can read until the pty is empty and send() drops what doesn't
        // fit instead of waiting.
        master_[p] = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_[p] < 0 || grantpt(master_[p]) != 0 || unlockpt(master_[p]) != 0) {
            fprintf(stderr, "micom: no pty for %s: %s\n", kPortNames[p], strerror(errno));
            return;
        }
        // Copied because ptsname() returns a static buffer. After a failure above the name stays
        // empty, and link_ports() then makes no node. The slave opened next also keeps the master
        // from reporting a hangup when the last program closes the port.
        slave_name_[p] = ptsname(master_[p]);
        // held open, so a program's settings stay on the line after it closes
        slave_[p] = open(slave_name_[p].c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The line starts raw at the micom's own settings, as the board's
        // UART is set up: a program that restores what it found (linkprobe)
        // leaves it there. A pty cannot hold back a program's bytes until
        // they are read, so settings are looked at when the bytes are.
        termios t;
        if (slave_[p] >= 0 && tcgetattr(slave_[p], &t) == 0) {
            cfmakeraw(&t);
            // CLOCAL ignores the modem lines, which a pty doesn't have, and CREAD lets bytes in.
            t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | CSTOPB | CRTSCTS)) | CS8 | CLOCAL | CREAD;
            cfsetispeed(&t, kSpeeds[p]);
            cfsetospeed(&t, kSpeeds[p]);
            tcsetattr(slave_[p], TCSANOW, &t);
        }
    }

    void link_ports(bool on) {
        for (int p = 0; p < 2; ++p) {
            std::string node = opt_.dev_dir + "/" + kPortNames[p];
            // symlink() fails on a name that exists, so an old link goes first. Removing the link
            // stops new opens only; a program that has the port open keeps its descriptor.
            unlink(node.c_str());
            if (on && !slave_name_[p].empty() && symlink(slave_name_[p].c_str(), node.c_str()) != 0)
                fprintf(stderr, "micom: cannot make %s: %s\n", node.c_str(), strerror(errno));
        }
    }

    // The line's settings as the program left them: ok when they are the
    // micom's (19200 or 9600, 8N1).
    bool port_settings(int p, std::string *text) const {
        termios t;
        if (slave_[p] < 0 || tcgetattr(slave_[p], &t) != 0) {
            *text = "unknown";
            return false;
        }
        // Only the output speed is compared. The text reads like "9600 8N1", with "other" for a
        // rate speed_name() doesn't list.
        speed_t s = cfgetospeed(&t);
        int bits = (t.c_cflag & CSIZE) == CS8 ? 8 : (t.c_cflag & CSIZE) == CS7 ? 7 : (t.c_cflag & CSIZE) == CS6 ? 6 : 5;
        char parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 'O' : 'E') : 'N';
        int stop = (t.c_cflag & CSTOPB) ? 2 : 1;
        char buf[48];
        snprintf(buf, sizeof buf, "%s %d%c%d", speed_name(s), bits, parity, stop);
        *text = buf;
        return s == kSpeeds[p] && bits == 8 && parity == 'N' && stop == 1;
    }

    void log(const std::string &line) {
        char t[32];
        snprintf(t, sizeof t, "%.3f ", now_s());
        std::string text = t + line + "\n";
        // Opened anew for each line and written in one append; if the open fails, the line is
        // dropped.
        int fd = open(path("micom.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        ssize_t w = write(fd, text.data(), text.size());
        (void)w;
        close(fd);
    }

    void save_state() { write_file(path("micom.state"), state_.save()); }
    void save_flash() {
        std::vector<uint8_t> b = flash_.bytes();
        write_file(path("micom-flash.bin"), std::string(b.begin(), b.end()));
    }

    void send(int p, const std::vector<uint8_t> &b) {
        if (master_[p] < 0) return;
        ssize_t w = write(master_[p], b.data(), b.size());
        (void)w;  // a line nobody reads fills up; the micom does not wait
    }

    // Under m_: hands what came in to the micom and carries out its output.
    // The power-off and reset run after the lock is given up (they stop the
    // board's programs); true when one is due, with its cause.
    bool step(double now, std::string *cause) {
        bool ok[2];
        std::string settings[2];
        for (int p = 0; p < 2; ++p) ok[p] = port_settings(p, &settings[p]);
        Output out;
        sim_.process(now, ok, settings, &out);
        for (const auto &l : out.log) log(l);
        for (const auto &t : out.tx) send(t.first, t.second);
        bool due = false;
        // Power-off wins over a reset in either order: after a reset it overwrites the cause,
        // before one it sets due and the reset is skipped. A repeated heat command doesn't move a
        // cut already set: commands at 100 s and 110 s still cut at 130 s.
        for (Action a : out.actions) {
            if (a == Action::power_off) due = true, *cause = "power-off";
            if (a == Action::reset && !due) due = true, *cause = "micom-reset";
            if (a == Action::heat && heat_at_ == 0) heat_at_ = now + kHeatCut;
            if (a == Action::watchdog) watchdog_from_ = now;
        }
        // The heat cut is checked before the watchdog, and each only when nothing else is due, so
        // one step reports at most one cause.
        if (!due && heat_at_ && now >= heat_at_) due = true, *cause = "power-off";
        if (!due && watchdog_fires(now)) due = true, *cause = "watchdog-reset";
        if (out.state_changed) save_state();
        if (out.flash_changed) save_flash();
        return due;
    }

    // The watchdog runs while it is armed and its attribute reads 1, and
    // fires after its seconds without a valid packet.
    bool watchdog_fires(double now) {
        if (state_.watchdog_s <= 0 || !state_.power) return false;
        bool running = read_text(opt_.sys_dir + "/" + kWatchdogAttr).substr(0, 1) == "1";
        if (!running) {
            // While the attribute isn't 1 the start of the count moves along, so the full time is
            // available once it turns to 1.
            watchdog_from_ = now;
            return false;
        }
        // The later of the two counts: with 10 s armed, a valid packet at 100 and a start at 104,
        // the watchdog fires from 114 on.
        double since = std::max(sim_.last_valid(), watchdog_from_);
        return now - since >= state_.watchdog_s;
    }

    // Power-off and resets: logged, counted, then the board's side.
    void carry_out(const std::string &cause) {
        {
            std::lock_guard<std::mutex> g(m_);
            // Both timers are cleared here; a heat time left in the past would fall due again at
            // the next step.
            heat_at_ = 0;
            state_.watchdog_s = 0;
            if (cause == "power-off") {
                ++state_.power_offs;
                state_.power = false;
                write_file(path("power"), "off\n");
            } else {
                ++state_.resets;
            }
            log("event " + std::string(cause == "micom-reset" ? "reset" : cause));
            save_state();
        }
        // The callbacks run without m_, which isn't recursive: if one led to power_on() or ctl()
        // on this thread, holding it would deadlock.
        if (cause == "power-off") {
            if (opt_.power_off) opt_.power_off();
        } else if (opt_.reset) {
            opt_.reset(cause);
        }
    }

    void loop() {
        uint8_t buf[512];
        while (!stopping_) {
            double deadline;
            {
                // m_ is held just to read the deadline and not across poll(), so ctl() needn't
                // wait for the timeout.
                std::lock_guard<std::mutex> g(m_);
                deadline = sim_.deadline();
            }
            // the watchdog and the heat cut are looked at every second
            int timeout = 1000;
            // Rounded up plus 1 ms, so poll() doesn't return just short of the deadline: 12.3 ms
            // to go gives 14. A deadline already past gives 1, and a value of 0 or less leaves the
            // full second.
            if (deadline > 0) timeout = std::max(1, std::min(1000, int(std::ceil((deadline - now_s()) * 1000)) + 1));
            // poll() ignores a negative descriptor, so a port without a pty simply never becomes
            // ready.
            pollfd p[3] = {{master_[0], POLLIN, 0}, {master_[1], POLLIN, 0}, {wake_, POLLIN, 0}};
            poll(p, 3, timeout);
            if (p[2].revents) {
                uint64_t v;
                // Reading sets the counter back to 0; otherwise the next poll() would return at
                // once.
                ssize_t r = read(wake_, &v, sizeof v);
                (void)r;
            }
            std::string cause;
            bool due;
            {
                std::lock_guard<std::mutex> g(m_);
                double now = now_s();
                for (int i = 0; i < 2; ++i)
                    if (p[i].revents & POLLIN)
                        for (ssize_t n; (n = read(master_[i], buf, sizeof buf)) > 0;)
                            sim_.received(static_cast<Port>(i), buf, static_cast<size_t>(n), now);
                // Runs on every pass, with or without bytes, since the heat cut and the watchdog
                // fall due on a silent line too.
                due = step(now, &cause);
            }
            if (due) carry_out(cause);
        }
    }

    std::string status();

    Options opt_;
    State state_;
    Flash flash_;
    // Holds the addresses of state_ and flash_, so ctl() changes what the simulation sees by
    // changing those in place.
    Micom sim_;
    // Guards state_, flash_, sim_ and the two timers below between the thread and the callers of
    // ctl() and powered_on().
    std::mutex m_;
    int master_[2] = {-1, -1}, slave_[2] = {-1, -1};
    std::string slave_name_[2];
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    double heat_at_ = 0;        // the heat cut's time, 0: none
    double watchdog_from_ = 0;  // the watchdog counts from here at the earliest
};

// The whole word must be a finite number: "12x", an empty word and "inf" are refused. *v is
// written even then, so it counts only when the result is true.
bool number(const std::string &s, double *v) {
    char *end = nullptr;
    *v = strtod(s.c_str(), &end);
    return !s.empty() && !*end && std::isfinite(*v);
}

bool on_off(const std::string &s, bool *v) {
    if (s != "on" && s != "off") return false;
    *v = s == "on";
    return true;
}

// Returns true because the command was this service's, though wrongly put; the refusal is in rc
// and the text.
bool usage(board::CtlResult *r, const std::string &u) {
    r->rc = 2;
    r->out = "usage: micom " + u + "\n";
    return true;
}

// Takes no lock: ctl() calls it with m_ held, and locking the same mutex again would hang.
std::string Service::status() {
    std::ostringstream o;
    auto yes = [](bool b) { return b ? "on" : "off"; };
    o << "power " << yes(state_.power) << "\nacc " << yes(state_.acc) << "\ndc " << yes(state_.dc) << "\nvoltage "
      << state_.voltage_mv << "\ntemp " << state_.temp_c << "\nsilent " << yes(state_.silent) << "\nwatchdog ";
    if (state_.watchdog_s > 0) o << state_.watchdog_s << "\n";
    else o << "off\n";
    for (int p = 0; p < 2; ++p) {
        std::string text;
        port_settings(p, &text);
        o << kPortNames[p] << " " << text << "\n";
    }
    o << "polls " << state_.polls << "\nresets " << state_.resets << "\npower-offs " << state_.power_offs << "\nmode "
      << (state_.bootloader ? "bootloader" : "application") << "\nversion " << state_.major << "." << state_.minor
      << "\nplugged " << (state_.plugged ? "yes" : "no") << "\n";
    return o.str();
}

bool Service::ctl(const std::vector<std::string> &a, board::CtlResult *r) {
    if (a.empty() || a[0] != "micom") return false;
    std::lock_guard<std::mutex> g(m_);
    const std::string verb = a.size() > 1 ? a[1] : "";
    double v = 0;
    bool b = false;
    if ((verb == "acc" || verb == "dc" || verb == "silent") && a.size() == 3) {
        if (!on_off(a[2], &b)) return usage(r, verb + " on|off");
        (verb == "acc" ? state_.acc : verb == "dc" ? state_.dc : state_.silent) = b;
    } else if (verb == "voltage") {
        // Checked before it is stored, then rounded: 12345.6 becomes 12346 mV.
        if (a.size() != 3 || !number(a[2], &v) || v < 0 || v > 65000) return usage(r, "voltage MV");
        state_.voltage_mv = int(std::lround(v));
    } else if (verb == "temp") {
        if (a.size() != 3 || !number(a[2], &v) || v < -200 || v > 127) return usage(r, "temp C");
        state_.temp_c = v;
    } else if (verb == "key") {
        if (a.size() != 3 || a[2] != "power") return usage(r, "key power");
        state_.key = true;
    } else if (verb == "send") {
        std::vector<uint8_t> bytes;
        // All words are parsed before a byte goes out, so one bad word, such as "1G" or "100"
        // (256), sends nothing.
        for (size_t i = 2; i < a.size(); ++i) {
            char *end = nullptr;
            long x = strtol(a[i].c_str(), &end, 16);
            if (a[i].empty() || *end || x < 0 || x > 255) return usage(r, "send HEX...");
            bytes.push_back(static_cast<uint8_t>(x));
        }
        if (bytes.empty()) return usage(r, "send HEX...");
        send(kStatusPort, bytes);
        log(std::string(kPortNames[kStatusPort]) + " tx " + hex_bytes(bytes.data(), bytes.size()) + " send");
    } else if (verb == "version") {
        int major = 0, minor = 0;
        // rest catches trailing characters: "3.12" fills three fields and passes, "3.12x" fills
        // four and is refused.
        char dot = 0, rest = 0;
        if (a.size() == 3 && a[2] == "none") {
            // version_after is -1 for "none", 0 for a plain M.N and S for "after S".
            state_.version_after = -1;
        } else if ((a.size() == 3 || (a.size() == 5 && a[3] == "after" && number(a[4], &v) && v >= 0)) &&
                   sscanf(a[2].c_str(), "%d%c%d%c", &major, &dot, &minor, &rest) == 3 && dot == '.' && major >= 0 &&
                   major < 256 && minor >= 0 && minor < 256) {
            state_.major = major;
            state_.minor = minor;
            state_.version_after = a.size() == 5 ? v : 0;
        } else {
            return usage(r, "version M.N [after S] | version none");
        }
    } else if (verb == "status" && a.size() == 2) {
        // Returns early, as flash-dump does: nothing changed, so there is nothing to save and no
        // reason to wake the thread.
        r->out = status();
        return true;
    } else if ((verb == "unplug" || verb == "plug") && a.size() == 2) {
        state_.plugged = verb == "plug";
        link_ports(state_.plugged);
        log("event " + verb);
    } else if (verb == "flash-dump" && a.size() == 3) {
        if (r->fds.empty()) return usage(r, "flash-dump FILE (the file is the caller's)");
        std::string hex = flash_.intel_hex();
        if (write(r->fds[0], hex.data(), hex.size()) != static_cast<ssize_t>(hex.size())) {
            r->rc = 1;
            r->out = "vboard ctl: micom flash-dump: " + std::string(strerror(errno)) + "\n";
        }
        return true;
    } else if (verb == "flash-erase" && a.size() == 2) {
        // The flash is saved here because save_state() below doesn't cover it. The event is logged
        // only if the micom wasn't in the bootloader already.
        flash_.erase_application();
        save_flash();
        if (!state_.bootloader) log("event bootloader");
        state_.bootloader = true;
    } else if (verb == "fault" && a.size() == 4 && number(a[3], &v) && v >= 0 &&
               (a[2] == "boot-silent" || a[2] == "boot-bad-answer" || a[2] == "crc-reply")) {
        (a[2] == "boot-silent" ? state_.boot_silent : a[2] == "boot-bad-answer" ? state_.boot_bad_answer
                                                                                : state_.crc_reply) = int(v);
    } else {
        r->rc = 2;
        r->out = help();
        return true;
    }
    // Saved so the change outlives a restart; the wake makes the thread act on it now and not up
    // to a second later. The thread still waits for m_ until this call returns.
    save_state();
    wake();
    return true;
}

std::string Service::help() const {
    return "micom acc|dc on|off             the ignition line, the DC supply\n"
           "micom voltage MV | temp C       the supply voltage and temperature the micom reports\n"
           "micom key power                 the power key in the next status frame\n"
           "micom silent on|off             commands acted on, never answered\n"
           "micom send HEX...               raw bytes to the program on ttyTCC2\n"
           "micom version M.N [after S] | version none\n"
           "                                the firmware version (answered S s after the first request)\n"
           "micom status                    the micom's state, its ports and counts\n"
           "micom unplug|plug               ttyTCC2 and ttyTCC3 leave the board's /dev, or come back\n"
           "micom flash-dump FILE           the program flash as Intel HEX\n"
           "micom flash-erase               the application erased: the bootloader stays\n"
           "micom fault boot-silent N | boot-bad-answer N | crc-reply N\n"
           "                                the bootloader's next N probes or frames unanswered, its answers\n"
           "                                with a wrong CRC, identifications answered with a CRC error\n";
}

}  // namespace

std::unique_ptr<board::Service> make_service(Options opt) { return std::make_unique<Service>(std::move(opt)); }

void power_on() {
    // Does nothing when no service is running.
    if (Service *s = g_service.load()) s->powered_on();
}

}  // namespace micom
