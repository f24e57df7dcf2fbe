// Every write of the board's sysfs attributes since the daemon came up:
// the plain attribute files are watched (inotify, close after writing), the
// served ones tell it themselves (sysfs_written). `vboard ctl DIR sysfs`
// lists them, one line each: "SECONDS PATH VALUE" (monotonic seconds, as in
// the micom's log; the value as written, without its line end). The G-sensor's
// folder (devices/virtual), which the board itself rewrites all the time, is
// not watched.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_services.h"
#include "internal.h"

namespace board {

namespace {

namespace fs = std::filesystem;

// Collects attribute writes from two sources into one bounded list. A thread waits on inotify for
// files closed after writing, reads their contents and calls sysfs_written; other code calls
// sysfs_written directly. That function stamps and stores the entry under g_m, and the ctl verb
// prints the list under the same lock. start() fills the directory map before it creates the
// thread, and stop() ends the thread before it closes the descriptors.
constexpr size_t kMaxWrites = 100000;  // the oldest go first
constexpr const char *kClear = "/sys/devices/platform/report/clear";

struct Write {
    double at;
    std::string path, value;
};

std::mutex g_m;
std::vector<Write> g_writes;

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// What was written, on one line.
std::string one_line(std::string v) {
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    std::string out;
    // A line end inside the value becomes the two characters \n, so each entry stays on one line
    // of the listing.
    for (char c : v) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

class SysfsLog : public Service {
public:
    const char *name() const override { return "sysfs-log"; }

    void start() override {
        root_ = sysfs_root();
        if (root_.empty()) return;
        in_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (in_ < 0 || stop_ < 0) return;
        std::error_code ec;
        // The iterator below yields only what is inside the root, so the root needs its own watch.
        watch(root_);
        for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            // is_directory follows links, hence the second test. A linked directory is the same
            // inode, for which inotify returns the same watch number, and its entry in dirs_ would
            // be overwritten with the link's path.
            if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
            if (it->path() == fs::path(root_) / "devices/virtual") {
                // `continue` alone would skip only this directory; this keeps the iterator out of
                // everything below it.
                it.disable_recursion_pending();
                continue;
            }
            watch(it->path().string());
        }
        // Started last: from here on the thread reads dirs_ without a lock, which works because
        // nothing adds to it any more.
        thread_ = std::thread([this] { run(); });
    }

    void stop() override {
        if (thread_.joinable()) {
            uint64_t one = 1;
            // Makes the eventfd readable, which wakes the poll in run(), where there is no
            // timeout. The join must come before the closes because the thread still uses both
            // descriptors.
            ssize_t w = write(stop_, &one, sizeof one);
            (void)w;
            thread_.join();
        }
        if (in_ >= 0) close(in_), in_ = -1;
        if (stop_ >= 0) close(stop_), stop_ = -1;
    }

    bool ctl(const std::vector<std::string> &a, CtlResult *r) override {
        if (a.empty() || a[0] != "sysfs") return false;
        if (a.size() != 1) return ctl_usage(r, "sysfs");
        std::lock_guard<std::mutex> g(g_m);
        for (const auto &w : g_writes) {
            char t[32];
            snprintf(t, sizeof t, "%.3f ", w.at);
            r->out += t + w.path + " " + w.value + "\n";
        }
        return true;
    }

    std::string help() const override {
        return "sysfs                           every write of a sysfs attribute since the board came up: SECONDS PATH VALUE\n";
    }

private:
    void watch(const std::string &dir) {
        int wd = inotify_add_watch(in_, dir.c_str(), IN_CLOSE_WRITE);
        // Stored as the board sees it: with root_ "/tmp/b/sys", the directory "/tmp/b/sys/class/x"
        // is kept as "/sys/class/x".
        if (wd >= 0) dirs_[wd] = "/sys" + dir.substr(root_.size());
    }

    void run() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            pollfd p[2] = {{in_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            ssize_t n = read(in_, buf, sizeof buf);
            // A failed read gives -1 and skips the loop. The records vary in length, so `i` moves
            // on before the tests below, each of which may `continue`.
            for (ssize_t i = 0; i < n;) {
                auto *ev = reinterpret_cast<inotify_event *>(buf + i);
                i += ssize_t(sizeof(inotify_event) + ev->len);
                if (!ev->len || ev->name[0] == '.') continue;
                const std::string name = ev->name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".new") == 0) continue;  // a file replaced whole
                auto d = dirs_.find(ev->wd);
                if (d == dirs_.end()) continue;
                const std::string board_path = d->second + "/" + name;
                // The event carries only a name, so the value is read back from the file.
                // substr(4) takes the "/sys" off again before the real root is put in front.
                std::ifstream f(root_ + board_path.substr(4), std::ios::binary);
                std::stringstream ss;
                ss << f.rdbuf();
                sysfs_written(board_path, ss.str());
            }
        }
    }

    std::string root_;
    int in_ = -1, stop_ = -1;
    std::map<int, std::string> dirs_;
    std::thread thread_;
};

}  // namespace

void sysfs_written(const std::string &path, const std::string &value) {
    {
        std::lock_guard<std::mutex> g(g_m);
        // Drops a tenth at once, 10000 entries of 100000, so the costly move of the remaining
        // entries happens once in many writes and not on every one.
        if (g_writes.size() >= kMaxWrites) g_writes.erase(g_writes.begin(), g_writes.begin() + kMaxWrites / 10);
        // The time is taken under the lock, so the entries stand in time order whichever thread
        // adds them.
        g_writes.push_back({now_s(), path, one_line(value)});
    }
    // Called after the lock is released, so report_cleared is free to log a write of its own
    // through this function.
    if (path == kClear) report_cleared();
}

void sysfs_log_init() { add_service(std::make_unique<SysfsLog>()); }

}  // namespace board
