/*
 * Answers opens of two sysfs attributes over sockets. Each service registers a path with a read
 * and a write handler in its own AttributeServer; start() then creates the sockets and one thread,
 * which accepts a connection, answers the open request and calls the handler that fits the open
 * flags. The front sensor's state is shared between that thread and ctl(), so a mutex guards it.
 * stop() ends the thread before the sockets are closed.
 */
#include "served_attrs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "devio_proto.h"

namespace vboard {

namespace {

constexpr int kIdleMs = 2000;  // a writer that holds the attribute open longer is cut off

// Both handlers run on the server's thread, and a slow one holds up the server's other
// connections.
struct Attribute {
    std::string path;
    std::function<std::string()> read;
    std::function<void(const std::string &)> write;
    int fd = -1;
};

// One thread for the attributes of a service, connections one at a time.
class AttributeServer {
public:
    // Call this before start(): the thread walks attrs_ without a lock.
    void add(Attribute a) { attrs_.push_back(std::move(a)); }

    bool start(std::string *why) {
        for (auto &a : attrs_) {
            mkdir(a.path.substr(0, a.path.rfind('/')).c_str(), 0755);
            // Binding a Unix socket fails while its path exists.
            unlink(a.path.c_str());  // a plain file, or the socket of an earlier run
            a.fd = devproto::listen_seqpacket(a.path.c_str());
            if (a.fd < 0) {
                *why = a.path + ": " + strerror(errno);
                return false;
            }
            // Connecting to a Unix socket needs write permission on it, even for a program that
            // only reads the attribute.
            chmod(a.path.c_str(), 0666);
        }
        // This must exist before the thread starts, because run() polls it from its first turn.
        stop_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
        return true;
    }

    // Works after a failed start() and when called twice, since the thread is then not joinable
    // and closed descriptors are -1. The join comes first so that run() never polls a descriptor
    // already closed; it also waits for a connection being served.
    void stop() {
        if (thread_.joinable()) {
            uint64_t one = 1;
            ssize_t w = write(stop_, &one, sizeof one);
            (void)w;
            thread_.join();
        }
        for (auto &a : attrs_)
            if (a.fd >= 0) close(a.fd), a.fd = -1;
        if (stop_ >= 0) close(stop_), stop_ = -1;
    }

private:
    void run() {
        for (;;) {
            // Slot 0 is the stop event, so the attribute for slot i is attrs_[i - 1].
            std::vector<pollfd> p = {{stop_, POLLIN, 0}};
            for (auto &a : attrs_) p.push_back({a.fd, POLLIN, 0});
            if (poll(p.data(), p.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[0].revents) return;
            for (size_t i = 1; i < p.size(); ++i)
                if (p[i].revents & POLLIN) {
                    int c = accept4(attrs_[i - 1].fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) serve(c, attrs_[i - 1]);
                }
        }
    }

    // The limit starts anew for each message, so a slow writer that keeps sending is not cut off.
    static bool wait_in(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, kIdleMs) > 0;
    }

    // The request must arrive as one whole header whose field a holds the open flags; anything
    // else is closed without a reply. O_RDWR counts as writing, so such an open is not sent a
    // value.
    static void serve(int c, Attribute &a) {
        devproto::Header h{};
        if (wait_in(c) && recv(c, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
            h.op == devproto::kOpenStream) {
            devproto::Header r{devproto::kReply, 0, 0, 0, 0};
            bool reading = (h.a & O_ACCMODE) == O_RDONLY;
            // The reply goes out before any data because the opener's open() waits for it; the
            // zero in field a means success.
            if (send(c, &r, sizeof r, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof r)) {
                if (reading) {
                    std::string v = a.read();
                    send(c, v.data(), v.size(), MSG_NOSIGNAL);
                } else {
                    // Messages are joined until the writer closes, fails or stays idle too long,
                    // and the handler then runs once with what arrived. An open closed without a
                    // write hands over an empty string, which atoi turns into 0.
                    std::string bytes;
                    char buf[4096];
                    ssize_t n;
                    while (wait_in(c) && (n = recv(c, buf, sizeof buf, 0)) > 0) bytes.append(buf, static_cast<size_t>(n));
                    a.write(bytes);
                }
            }
        }
        close(c);
    }

    std::vector<Attribute> attrs_;
    int stop_ = -1;
    std::thread thread_;
};

// These names are reported to the board and do not include sys_root, while the sockets are made
// under it; change the paths in both places.
constexpr const char *kFrontWrite = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/write";
constexpr const char *kRearCheck = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/check";

class FrontSensor : public board::Service {
public:
    explicit FrontSensor(const std::string &sys_root) {
        const std::string dir = sys_root + "/devices/platform/i2c-gpio.2/i2c-2/2-0024";
        server_.add({dir + "/write",
                     [this] {
                         std::lock_guard<std::mutex> g(m_);
                         // A pending fault hides started_ without clearing it: after "2" and a
                         // count of 2, reads give 0, 0, then 1.
                         if (faults_ > 0) {
                             --faults_;
                             return std::string("0\n");
                         }
                         return std::string(started_ ? "1\n" : "0\n");
                     },
                     [this](const std::string &bytes) {
                         // Called before the lock is taken, so the mutex is not held during the
                         // board's own work.
                         board::sysfs_written(kFrontWrite, bytes);
                         std::lock_guard<std::mutex> g(m_);
                         // "2" starts the sensor; what is written is never read back
                         started_ = atoi(bytes.c_str()) == 2;
                     }});
    }
    const char *name() const override { return "front-sensor"; }
    void start() override {
        std::string why;
        if (!server_.start(&why)) fprintf(stderr, "vboardd: front sensor attribute: %s\n", why.c_str());
    }
    void stop() override { server_.stop(); }
    // False means the command is not this service's; a malformed count is still claimed, with rc 2
    // and the usage text.
    bool ctl(const std::vector<std::string> &a, board::CtlResult *r) override {
        if (a.size() < 2 || a[0] != "fault" || a[1] != "front-sensor") return false;
        char *end = nullptr;
        long n = a.size() == 3 ? strtol(a[2].c_str(), &end, 10) : -1;
        // The size test has to come first, because end stays null unless strtol ran.
        if (a.size() != 3 || *end || n < 0) {
            r->rc = 2;
            r->out = "usage: vboard ctl DIR fault front-sensor N\n";
            return true;
        }
        std::lock_guard<std::mutex> g(m_);
        // The new count replaces what was left of the old one, so 0 ends the faults early.
        faults_ = static_cast<int>(n);
        return true;
    }
    std::string help() const override {
        return "fault front-sensor N            the next N reads of 2-0024/write give 0 (the sensor does not answer)\n";
    }

private:
    std::mutex m_;
    bool started_ = false;
    int faults_ = 0;
    AttributeServer server_;
};

// The rear camera's serializer: a read of "check" gives whether the
// camera answers on the bus ("1" or "0"), whatever was written; a write
// arms (non-zero) or disarms the chip's plug-in check.
class RearChip : public board::Service {
public:
    explicit RearChip(const std::string &sys_root) {
        server_.add({sys_root + "/devices/platform/i2c-gpio.2/i2c-2/2-0060/check",
                     [] { return std::string(board::rear_camera_present() ? "1\n" : "0\n"); },
                     [](const std::string &bytes) {
                         board::sysfs_written(kRearCheck, bytes);
                         // Text that does not begin with a number reads as 0 and disarms, as an
                         // empty write does.
                         board::rear_plug_check(atoi(bytes.c_str()) != 0);
                     }});
    }
    const char *name() const override { return "rear-chip"; }
    void start() override {
        std::string why;
        if (!server_.start(&why)) fprintf(stderr, "vboardd: rear chip attribute: %s\n", why.c_str());
    }
    void stop() override { server_.stop(); }
    bool ctl(const std::vector<std::string> &, board::CtlResult *) override { return false; }
    std::string help() const override { return {}; }

private:
    AttributeServer server_;
};

}  // namespace

std::unique_ptr<board::Service> make_front_sensor(const std::string &sys_root) {
    return std::make_unique<FrontSensor>(sys_root);
}

std::unique_ptr<board::Service> make_rear_chip(const std::string &sys_root) {
    return std::make_unique<RearChip>(sys_root);
}

}  // namespace vboard
