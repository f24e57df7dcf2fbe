/*
 * Acts as a GPS receiver on the far side of a pseudo-terminal whose slave end is linked into the
 * device directory. ctl parses the `gps` verbs and changes shared state under m_; transmit_loop,
 * on its own thread, turns that state into epochs of sentences and sends them at the pace of a
 * serial line, with inserted bytes in between. A second thread records writes to the report
 * attribute. cv_ wakes the transmitter for a new mode, inserted bytes or the stop. start opens the
 * terminal before the threads run, and stop joins them before closing it.
 */
#include "gps_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "nmea_out.h"

namespace vgps {

namespace {

using clk = std::chrono::steady_clock;

// send_bytes looks at the speed and the port switch once per chunk, so this bounds how late a
// change takes hold: 32 bytes last 33 ms at 9600 baud and 267 ms at 1200.
constexpr size_t kChunk = 32;              // bytes written at once
constexpr size_t kMaxReplay = 16 << 20;    // bytes of a replayed log
constexpr long kMaxGarbage = 1000000;
constexpr size_t kMaxSend = 4096;
constexpr size_t kReportsKept = 200;

struct BaudRate {
    int rate;
    speed_t code;
};
const BaudRate kRates[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                           {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

// Gives 0 for a speed outside the table. The receiver's own speed is never 0, so garbled() treats
// such a port as mismatched.
int rate_of(speed_t code) {
    for (const auto &r : kRates)
        if (r.code == code) return r.rate;
    return 0;
}

// The whole word has to be a finite number: "12x", an empty word, "inf" and "nan" all fail. *v is
// written even on failure, so use it only after true.
bool parse_double(const std::string &s, double *v) {
    char *end = nullptr;
    *v = strtod(s.c_str(), &end);
    return !s.empty() && end && !*end && std::isfinite(*v);
}

// A number too large for long comes back as strtol's limit and still counts as parsed, so callers
// need their own range check, as ctl_garbage has.
bool parse_long(const std::string &s, long *v) {
    char *end = nullptr;
    *v = strtol(s.c_str(), &end, 10);
    return !s.empty() && end && !*end;
}

// The host's time: without --time the receiver sends the host's UTC, not
// the board clock (which the recorder sets from what the receiver sends).
time_t host_time() {
    timespec t;
    // The direct system call goes past the C library's clock_gettime, which board_time_text uses
    // for the board clock. The two are not interchangeable.
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &t);
    return t.tv_sec;
}

// A verb given the wrong words: exit status 2 and its usage.
bool usage(board::CtlResult *r, const std::string &text) {
    r->rc = 2;
    r->out = "usage: " + text + "\n";
    return true;
}

std::string board_time_text() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    struct tm tm;
    gmtime_r(&t.tv_sec, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string utc_text(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

class GpsPeer : public board::Service {
public:
    explicit GpsPeer(PeerOptions opt) : opt_(std::move(opt)) {}

    const char *name() const override { return "gps"; }

    void start() override {
        int slave = -1;
        char name[128];
        if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
            // Without a terminal the service stays idle: no thread starts, master_ remains -1, and
            // the verbs still answer.
            fprintf(stderr, "vboardd: gps: no pty: %s\n", strerror(errno));
            return;
        }
        // The slave is opened by the programs; the peer keeps only the master.
        close(slave);
        // Non-blocking, so that a program which does not read cannot hold up the transmitter, and
        // so that drain_input returns once nothing is left.
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        slave_ = name;
        link_node(true);
        tx_ = std::thread([this] { transmit_loop(); });
        watch_ = std::thread([this] { watch_report(); });
    }

    void stop() override {
        {
            // Set under the lock so that wait_until cannot test stop_ and then sleep through the
            // notification.
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        // Both threads end before master_ is closed, since the transmitter writes to it. The
        // watcher is not woken by cv_; it sees stop_ when its 200 ms poll runs out.
        if (tx_.joinable()) tx_.join();
        if (watch_.joinable()) watch_.join();
        link_node(false);
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

    bool ctl(const std::vector<std::string> &a, board::CtlResult *r) override {
        if (a.empty() || a[0] != "gps") return false;
        const std::string verb = a.size() > 1 ? a[1] : "";
        if (verb == "fix") return ctl_fix(a, r);
        if ((verb == "nofix" || verb == "silent") && a.size() == 2) {
            set_mode(verb == "nofix" ? Mode::NoFix : Mode::Silent);
            return true;
        }
        if (verb == "replay") return ctl_replay(a, r);
        if (verb == "send") return ctl_send(a, r);
        if (verb == "garbage") return ctl_garbage(a, r);
        if (verb == "baud") {
            long n = 0;
            if (a.size() != 3 || !parse_long(a[2], &n) || !code_of(int(n)))
                return usage(r, "gps baud 1200|2400|4800|9600|19200|38400|57600|115200");
            // No wake-up is needed: send_bytes reads baud_ before each chunk, so the new speed
            // applies from the next chunk, even in the middle of a sentence.
            std::lock_guard<std::mutex> g(m_);
            baud_ = int(n);
            return true;
        }
        // Removing the node only stops new opens; a program that already holds the terminal keeps
        // it. port_on_ therefore makes send_bytes withhold the bytes as well.
        if (verb == "port" && a.size() == 3 && (a[2] == "on" || a[2] == "off")) {
            {
                std::lock_guard<std::mutex> g(m_);
                port_on_ = a[2] == "on";
            }
            link_node(a[2] == "on");
            return true;
        }
        if (verb == "status" && a.size() == 2) {
            r->out = status();
            return true;
        }
        return usage(r, "gps fix|nofix|silent|replay|send|garbage|baud|port|status (vboard ctl DIR help)");
    }

    std::string help() const override {
        return "gps fix LAT LON KMH [--course DEG] [--time YYYY-MM-DDTHH:MM:SS] [--talker XX]\n"
               "                                the receiver has a fix: GGA, GSA, GSV, RMC, VTG each second\n"
               "gps nofix | gps silent          RMC \"V\" with empty fields each second | nothing\n"
               "gps replay FILE [--speed X] [--loop]\n"
               "                                a log of the caller's, epoch by epoch\n"
               "gps send TEXT                   one line (CR LF added) between epochs\n"
               "gps garbage N [SEED]            N random bytes between epochs\n"
               "gps baud N                      the receiver's speed (the port's must match)\n"
               "gps port off|on                 the port's node /dev/ttyTCC1 goes or comes back\n"
               "gps status                      mode, port and its settings, bytes sent, report writes\n";
    }

private:
    enum class Mode { NoFix, Fix, Silent, Replay };

    // Gives 0 for a rate outside the table, which ctl takes as a refusal.
    static speed_t code_of(int rate) {
        for (const auto &r : kRates)
            if (r.rate == rate) return r.code;
        return 0;
    }

    void link_node(bool on) {
        const std::string node = opt_.dev_dir + "/" + opt_.node;
        // The old link goes in both cases: for `off` that is the whole job, and for `on` symlink
        // would fail on an existing name.
        unlink(node.c_str());
        if (on && !slave_.empty() && symlink(slave_.c_str(), node.c_str()) != 0)
            fprintf(stderr, "vboardd: gps: %s: %s\n", node.c_str(), strerror(errno));
    }

    void set_mode(Mode m) {
        {
            std::lock_guard<std::mutex> g(m_);
            mode_ = m;
            // Raised even when the mode stays the same, so a second `gps fix` cuts the wait short
            // and its first epoch goes out at once.
            ++generation_;
        }
        cv_.notify_all();
    }

    bool ctl_fix(const std::vector<std::string> &a, board::CtlResult *r) {
        const char *form = "gps fix LAT LON KMH [--course DEG] [--time YYYY-MM-DDTHH:MM:SS] [--talker XX]";
        Fix f;
        if (a.size() < 5 || !parse_double(a[2], &f.lat) || !parse_double(a[3], &f.lon) ||
            !parse_double(a[4], &f.kmh) || std::fabs(f.lat) > 90 || std::fabs(f.lon) > 180 || f.kmh < 0 ||
            f.kmh > 2000)
            return usage(r, form);
        bool timed = false;
        time_t when = 0;
        for (size_t i = 5; i < a.size(); ++i) {
            const bool has_value = i + 1 < a.size();
            if (a[i] == "--course" && has_value && parse_double(a[i + 1], &f.course) && f.course >= 0 &&
                f.course < 360) {
                f.has_course = true;
            } else if (a[i] == "--time" && has_value) {
                struct tm t = {};
                const char *end = strptime(a[i + 1].c_str(), "%Y-%m-%dT%H:%M:%S", &t);
                // strptime stops after the seconds, so anything left over, such as a trailing "Z",
                // is refused.
                if (!end || *end) return usage(r, form);
                // timegm takes the fields as UTC whatever the process's time zone; mktime would
                // shift them.
                when = timegm(&t);
                timed = true;
            } else if (a[i] == "--talker" && has_value && a[i + 1].size() == 2 && isupper(a[i + 1][0]) &&
                       isupper(a[i + 1][1])) {
                f.talker = a[i + 1];
            } else {
                return usage(r, form);
            }
            // Steps over the option's value; the loop's own increment then moves to the next
            // option.
            ++i;
        }
        {
            // Shared state changes only after every word has passed, so a refused command leaves
            // the current mode running. The data is stored before set_mode, so the new mode starts
            // with it.
            std::lock_guard<std::mutex> g(m_);
            fix_ = f;
            timed_ = timed;
            utc_ = when;
            // Kept apart from fix_ for the epochs without a fix: after `--talker GN`, a later `gps
            // nofix` still sends GN.
            talker_ = f.talker;
        }
        set_mode(Mode::Fix);
        return true;
    }

    bool ctl_replay(const std::vector<std::string> &a, board::CtlResult *r) {
        const char *form = "gps replay FILE [--speed X] [--loop]";
        if (a.size() < 3 || r->fds.empty()) return usage(r, form);
        // next_epoch divides the waits by this, which is why zero is refused below; 2 halves them.
        double speed = 1;
        bool loop = false;
        for (size_t i = 3; i < a.size(); ++i) {
            if (a[i] == "--loop") {
                loop = true;
            } else if (a[i] == "--speed" && i + 1 < a.size() && parse_double(a[i + 1], &speed) && speed > 0 &&
                       speed <= 1000) {
                ++i;
            } else {
                return usage(r, form);
            }
        }
        std::string text;
        char buf[65536];
        // The log is read from the descriptor that came with the request; a[2] only names it in
        // messages. Reading and parsing happen before m_ is taken, so a long log does not hold up
        // the transmitter.
        for (ssize_t n; (n = read(r->fds[0], buf, sizeof buf)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                r->rc = 1;
                r->out = std::string("gps replay: ") + strerror(errno) + "\n";
                return true;
            }
            text.append(buf, size_t(n));
            if (text.size() > kMaxReplay) {
                r->rc = 1;
                r->out = "gps replay: the log is larger than 16 MiB\n";
                return true;
            }
        }
        auto epochs = replay_epochs(text);
        if (epochs.empty()) {
            r->rc = 1;
            r->out = "gps replay: no sentences in " + a[2] + "\n";
            return true;
        }
        r->out = "replaying " + std::to_string(epochs.size()) + " epochs\n";
        {
            std::lock_guard<std::mutex> g(m_);
            replay_ = std::move(epochs);
            replay_name_ = a[2];
            replay_at_ = 0;
            replay_speed_ = speed;
            replay_loop_ = loop;
        }
        set_mode(Mode::Replay);
        return true;
    }

    bool ctl_send(const std::vector<std::string> &a, board::CtlResult *r) {
        if (a.size() < 3) return usage(r, "gps send TEXT");
        std::string text = a[2];
        for (size_t i = 3; i < a.size(); ++i) text += " " + a[i];
        // A CR or LF inside the text would turn the one line into several. The limit applies
        // before the closing CR LF is added.
        if (text.size() > kMaxSend || text.find_first_of("\r\n") != std::string::npos)
            return usage(r, "gps send TEXT (one line of at most 4096 bytes)");
        insert(text + "\r\n");
        return true;
    }

    bool ctl_garbage(const std::vector<std::string> &a, board::CtlResult *r) {
        long n = 0, seed = 0;
        if (a.size() < 3 || a.size() > 4 || !parse_long(a[2], &n) || n < 1 || n > kMaxGarbage ||
            (a.size() == 4 && !parse_long(a[3], &seed)))
            return usage(r, "gps garbage N [SEED] (N up to 1000000)");
        // The same seed gives the same bytes again, so a run can be repeated; without one each
        // call draws a fresh seed.
        std::mt19937 rng(a.size() == 4 ? uint32_t(seed) : std::random_device{}());
        std::string bytes(size_t(n), '\0');
        for (auto &c : bytes) c = static_cast<char>(rng() & 0xFF);
        insert(bytes);
        return true;
    }

    void insert(std::string bytes) {
        {
            std::lock_guard<std::mutex> g(m_);
            inserts_.push_back(std::move(bytes));
        }
        cv_.notify_all();
    }

    // ---- the transmitter ----------------------------------------------------------------
    // Waits until `until`, or until stopped; false when stopped. With `woken`
    // also ends early when the mode changes or bytes wait to be inserted.
    bool wait_until(clk::time_point until, bool woken) {
        std::unique_lock<std::mutex> g(m_);
        // The wait compares against the generation found on entry. With `woken` false only the
        // deadline or a stop ends it, so a mode change cannot upset the pacing in send_bytes.
        const unsigned gen = generation_;
        cv_.wait_until(g, until, [&] { return stop_ || (woken && (generation_ != gen || !inserts_.empty())); });
        return !stop_;
    }

    void drain_input() {
        // Discards what programs write to the port and what the terminal echoes; left unread, it
        // would fill the terminal's buffer.
        char buf[256];
        while (read(master_, buf, sizeof buf) > 0) {
        }
    }

    // The port's speed differs from the receiver's: the UART makes other
    // bytes of what it gets.
    bool garbled(int baud) {
        struct termios t;
        // On Linux the master reports the settings the programs gave the slave. If they cannot be
        // read, the bytes go out unchanged.
        if (tcgetattr(master_, &t) != 0) return false;
        return rate_of(cfgetispeed(&t)) != baud;
    }

    // Sends bytes at the line rate: each chunk goes when its last byte would
    // have crossed the line.
    void send_bytes(const std::string &bytes) {
        for (size_t at = 0; at < bytes.size();) {
            int baud;
            bool on;
            {
                std::lock_guard<std::mutex> g(m_);
                baud = baud_;
                on = port_on_;
            }
            const size_t n = std::min(kChunk, bytes.size() - at);
            const auto now = clk::now();
            // An idle line starts from now, so silence is not saved up and spent as a burst.
            if (line_free_ < now) line_free_ = now;
            // Ten bits a byte: start, eight data, stop. At 9600 baud a 70-byte text goes as 32, 32
            // and 6 bytes, taking 33333, 33333 and 6250 microseconds.
            line_free_ += std::chrono::microseconds(int64_t(n) * 10 * 1000000 / baud);
            if (!wait_until(line_free_, false)) return;
            drain_input();
            if (on) {
                std::string chunk = bytes.substr(at, n);
                const bool bad = garbled(baud);
                if (bad)
                    for (auto &c : chunk) c = static_cast<char>(noise_() & 0xFF);
                ssize_t w = write(master_, chunk.data(), chunk.size());
                // When the terminal's buffer is full the write is short or fails. The rest counts
                // as dropped and is not sent again, since a serial line does not wait for its
                // reader. With the port off the time still passes, but neither counter moves.
                const size_t put = w > 0 ? size_t(w) : 0;
                std::lock_guard<std::mutex> g(m_);
                sent_ += put;
                dropped_ += chunk.size() - put;
                // Garbled bytes are counted in sent_ too, so garbled_ is a part of it and not a
                // further sum.
                if (bad) garbled_ += put;
            }
            at += n;
        }
    }

    void send_lines(const std::vector<std::string> &lines) {
        std::string bytes;
        for (const auto &l : lines) bytes += l + "\r\n";
        send_bytes(bytes);
    }

    // Only this thread takes inserts off the queue: the front one stays
    // there (and counts as queued) until it is sent.
    void send_inserts() {
        for (;;) {
            std::string bytes;
            {
                std::lock_guard<std::mutex> g(m_);
                if (inserts_.empty() || stop_) return;
                // Copied so that m_ is free during the slow sending; ctl can meanwhile append
                // behind the front.
                bytes = inserts_.front();
            }
            send_bytes(bytes);
            std::lock_guard<std::mutex> g(m_);
            inserts_.pop_front();
        }
    }

    // One epoch's sentences and the time to the next one.
    std::vector<std::string> next_epoch(double *period) {
        std::lock_guard<std::mutex> g(m_);
        *period = 1;
        switch (mode_) {
        case Mode::NoFix: return nofix_epoch(talker_);
        case Mode::Fix: {
            // The increment comes after the use: with `--time` at 12:00:00 the first epoch carries
            // 12:00:00 and the second 12:00:01.
            const time_t t = timed_ ? utc_++ : host_time();
            auto lines = fix_epoch(fix_, t);
            last_utc_ = t;
            // Called after the sentences are built, so the first epoch reports the position
            // exactly as it was given.
            advance(&fix_, 1);
            return lines;
        }
        case Mode::Replay: {
            if (replay_at_ >= replay_.size()) {
                // A finished replay stays in this mode and sends nothing, asking again every
                // second until another command comes.
                if (!replay_loop_) return {};
                replay_at_ = 0;
            }
            const Epoch &e = replay_[replay_at_++];
            // The wait is the delay of the epoch to come, not of the one just taken. With delays
            // 3, 2 and 5 at speed 2, the waits are 1, 2.5 and, when looping, 1.5 seconds; without
            // the loop the last is 0.5.
            const size_t next = replay_at_ < replay_.size() ? replay_at_ : 0;
            *period = (replay_at_ < replay_.size() || replay_loop_ ? replay_[next].delay : 1) / replay_speed_;
            return e.lines;
        }
        case Mode::Silent: break;
        }
        return {};
    }

    void transmit_loop() {
        auto due = clk::now();
        for (;;) {
            unsigned gen;
            {
                std::lock_guard<std::mutex> g(m_);
                gen = generation_;
            }
            // Bytes to insert go out between epochs; a new mode starts at once.
            while (clk::now() < due) {
                // An early return means inserted bytes or a new mode. The bytes are sent first;
                // then the generation tells whether to go on waiting or to start an epoch now.
                if (!wait_until(due, true)) return;
                send_inserts();
                std::lock_guard<std::mutex> g(m_);
                if (generation_ != gen) {
                    due = clk::now();
                    break;
                }
            }
            // Returns at once when the time has passed, but still notices a stop.
            if (!wait_until(due, false)) return;
            double period;
            const auto lines = next_epoch(&period);
            send_lines(lines);
            send_inserts();
            // Counted from the previous due time and not from the end of sending, so the time on
            // the line does not add up as drift.
            due += std::chrono::microseconds(int64_t(period * 1e6));
            // An epoch can outlast its period: 240 bytes at 1200 baud take 2 seconds. The schedule
            // then restarts from now and builds up no backlog.
            if (due < clk::now()) due = clk::now();
        }
    }

    // ---- the report attribute ------------------------------------------------------------
    // A write of the recorder's: kept for `gps status`. The board's report
    // driver raises its GPS report from here (0: REPORT_GPSCONN 0x020,
    // 1: REPORT_GPSDISCONN 0x040) once its input device exists.
    void report_gps_written(const std::string &value) {
        std::lock_guard<std::mutex> g(m_);
        reports_.push_back(board_time_text() + " " + value);
        // The oldest entry goes first, so `gps status` shows the latest 200 writes.
        if (reports_.size() > kReportsKept) reports_.pop_front();
    }

    void watch_report() {
        const std::string dir = opt_.report_attr.substr(0, opt_.report_attr.rfind('/'));
        const std::string file = opt_.report_attr.substr(opt_.report_attr.rfind('/') + 1);
        int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        int wd = -1;
        alignas(inotify_event) char buf[4096];
        while (true) {
            {
                std::lock_guard<std::mutex> g(m_);
                if (stop_) break;
            }
            // The directory is watched, not the file, so a file moved into place is noticed as
            // well as one written and closed. Adding the watch is retried until the directory
            // exists.
            if (wd < 0) wd = inotify_add_watch(in, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
            pollfd p{in, POLLIN, 0};
            // The timeout brings the loop back to the stop_ test when no event arrives.
            if (wd < 0 || poll(&p, 1, 200) <= 0) {
                if (wd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            ssize_t n = read(in, buf, sizeof buf);
            for (ssize_t i = 0; i < n;) {
                auto *ev = reinterpret_cast<inotify_event *>(buf + i);
                // Events vary in size, as the name follows the fixed part, and one read may return
                // several. The step is taken before the `continue`s below, which would otherwise
                // loop on the same event.
                i += ssize_t(sizeof(inotify_event) + ev->len);
                if (!ev->len || file != ev->name) continue;
                // Opening for reading raises neither of the watched events, so this does not
                // trigger itself.
                FILE *f = fopen(opt_.report_attr.c_str(), "r");
                if (!f) continue;
                char value[64] = "";
                // One byte is left for the terminator, so a value is cut at 63 bytes.
                size_t got = fread(value, 1, sizeof value - 1, f);
                fclose(f);
                value[got] = '\0';
                std::string v = value;
                while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
                report_gps_written(v);
            }
        }
        close(in);
    }

    std::string status() {
        struct termios t;
        // Without a terminal, or if its settings cannot be read, the termios line is left out and
        // the rest is still reported.
        const bool have = master_ >= 0 && tcgetattr(master_, &t) == 0;
        std::lock_guard<std::mutex> g(m_);
        char line[512];
        std::string out;
        switch (mode_) {
        case Mode::NoFix: out += "mode nofix\n"; break;
        case Mode::Silent: out += "mode silent\n"; break;
        case Mode::Fix: {
            char course[16] = "-";
            if (fix_.has_course) snprintf(course, sizeof course, "%.1f", fix_.course);
            snprintf(line, sizeof line, "mode fix %.6f %.6f %.2f course %s talker %s time %s\n", fix_.lat, fix_.lon,
                     fix_.kmh, course, fix_.talker.c_str(), last_utc_ ? utc_text(last_utc_).c_str() : "-");
            out += line;
            break;
        }
        case Mode::Replay:
            snprintf(line, sizeof line, "mode replay %s epoch %zu of %zu speed %g%s\n", replay_name_.c_str(),
                     replay_at_, replay_.size(), replay_speed_,
                     replay_loop_ ? " loop" : replay_at_ >= replay_.size() ? " done" : "");
            out += line;
            break;
        }
        snprintf(line, sizeof line, "port %s %s/%s -> %s baud %d\n", port_on_ ? "on" : "off", opt_.dev_dir.c_str(),
                 opt_.node.c_str(), slave_.c_str(), baud_);
        out += line;
        if (have) {
            snprintf(line, sizeof line,
                     "termios ispeed %d ospeed %d csize %d parenb %d crtscts %d cread %d clocal %d icanon %d echo %d "
                     "icrnl %d ignpar %d opost %d vmin %d vtime %d\n",
                     rate_of(cfgetispeed(&t)), rate_of(cfgetospeed(&t)),
                     (t.c_cflag & CSIZE) == CS8 ? 8 : (t.c_cflag & CSIZE) == CS7 ? 7 : (t.c_cflag & CSIZE) == CS6 ? 6 : 5,
                     !!(t.c_cflag & PARENB), !!(t.c_cflag & CRTSCTS), !!(t.c_cflag & CREAD), !!(t.c_cflag & CLOCAL),
                     !!(t.c_lflag & ICANON), !!(t.c_lflag & ECHO), !!(t.c_iflag & ICRNL), !!(t.c_iflag & IGNPAR),
                     !!(t.c_oflag & OPOST), t.c_cc[VMIN], t.c_cc[VTIME]);
            out += line;
        }
        size_t queued = 0;
        // Includes the entry now being sent, at its full size until send_inserts removes it.
        for (const auto &q : inserts_) queued += q.size();
        snprintf(line, sizeof line, "sent %llu dropped %llu garbled %llu queued %zu\n", (unsigned long long)sent_,
                 (unsigned long long)dropped_, (unsigned long long)garbled_, queued);
        out += line;
        for (const auto &w : reports_) out += "report " + w + "\n";
        return out;
    }

    const PeerOptions opt_;
    // Set before the threads start and closed after they are joined, so they use it without the
    // lock.
    int master_ = -1;
    std::string slave_;
    std::thread tx_, watch_;
    clk::time_point line_free_{};  // when the line is free for the next byte (transmitter only)
    std::minstd_rand noise_{12345};  // transmitter only

    // Guards the fields declared below it, which ctl and the two threads share. It is not held
    // during sends or waits on the line.
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    unsigned generation_ = 0;  // raised at each mode change
    Mode mode_ = Mode::NoFix;  // what a receiver sends from power-on
    Fix fix_;
    bool timed_ = false;
    // utc_ is the next epoch's time when timed_ is set; last_utc_ is the time last sent in a fix,
    // with 0 for none yet, shown as "-".
    time_t utc_ = 0, last_utc_ = 0;
    std::string talker_ = "GP";
    std::vector<Epoch> replay_;
    std::string replay_name_;
    // Index of the next epoch to send; equal to the size of replay_ once the log has been played
    // through.
    size_t replay_at_ = 0;
    double replay_speed_ = 1;
    bool replay_loop_ = false;
    std::deque<std::string> inserts_;
    int baud_ = 9600;
    bool port_on_ = true;
    uint64_t sent_ = 0, dropped_ = 0, garbled_ = 0;
    std::deque<std::string> reports_;
};

}  // namespace

std::unique_ptr<board::Service> make_peer(PeerOptions opt) { return std::make_unique<GpsPeer>(std::move(opt)); }

}  // namespace vgps
