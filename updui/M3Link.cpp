#include "M3Link.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/CamLog.h"

namespace updui {

int serial_open(const char *path, speed_t speed, termios *saved) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fd;
    tcgetattr(fd, saved);
    termios t;
    memset(&t, 0, sizeof t);
    t.c_cflag = CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cc[VMIN] = 7;
    t.c_cc[VTIME] = 0;
    tcflush(fd, TCIFLUSH);
    tcflush(fd, TCIOFLUSH);
    tcsetattr(fd, TCSANOW, &t);
    CAMLOG("SysCtrl", "Handle = %d", fd);
    return fd;
}

M3Link::M3Link(std::string port, std::function<void()> mute, std::string logName)
    : port_(std::move(port)), mute_(std::move(mute)), name_(std::move(logName)) {}

bool M3Link::openOnce() {
    int fd = serial_open(port_.c_str(), B19200, &saved_);
    CAMLOG(name_.c_str(), "Open Serial (%s) Port = %d", port_.c_str(), fd);
    if (fd < 0) return false;
    fd_ = fd;
    return true;
}

void M3Link::heartbeat() {
    while (!openOnce()) usleep(500 * 1000);
    send(M3_CMD_POLL, 0);
    for (;;) pollOnce(1000);
}

void M3Link::pollOnce(int timeoutMs) {
    pollfd p = {fd_.load(), POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    bool failed = false;
    if (r < 0 && errno != EINTR) {
        CAMLOG(name_.c_str(), "SERIAL SELECT ERROR =========================>>>>>");
        linkError_ = true;
        failed = true;
    } else if (r > 0) {
        failed = !readPort();
    }
    // Keep the pace: a wait or read that fails at once (a line that hung
    // up stays "ready") would otherwise turn the loop into a spin.
    if (failed) usleep(static_cast<useconds_t>(timeoutMs) * 1000);
    send(M3_CMD_POLL, 0);
}

// The port is non-blocking, so a read may bring part of a frame (the rest
// is still on the line); the parts are put together. false on a failed
// read, or none at all from a port that said it was ready (hung up).
bool M3Link::readPort() {
    uint8_t buf[7] = {};
    ssize_t n;
    {
        std::lock_guard<std::mutex> g(linkMutex_);
        n = read(fd_.load(), buf, sizeof buf - have_);
        if (n > 0) take(buf, static_cast<size_t>(n));
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        CAMLOG(name_.c_str(), "%s:%d : read error\n", __func__, __LINE__);
        linkError_ = true;
        return false;
    }
    return true;
}

// With the link mutex held. A frame starts with 0x43 and ends in the sum of
// the six bytes before; bytes before a start and frames whose sum is wrong
// are dropped up to the next 0x43.
void M3Link::take(const uint8_t *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (have_ == 0 && bytes[i] != M3_STATUS_HEAD) continue;
        partial_[have_++] = bytes[i];
        if (have_ < partial_.size()) continue;
        if (m3_sum(partial_.data(), 6) == partial_[6]) {
            rx_ = partial_;
            frames_++;
            have_ = 0;
            continue;
        }
        size_t next = 1;
        while (next < have_ && partial_[next] != M3_STATUS_HEAD) ++next;
        memmove(partial_.data(), partial_.data() + next, have_ - next);
        have_ -= next;
    }
}

std::array<uint8_t, 7> M3Link::lastFrame() {
    std::lock_guard<std::mutex> g(linkMutex_);
    return rx_;
}

void M3Link::send(uint8_t cmd, uint8_t arg) {
    int fd = fd_.load();
    if (fd < 0) return;
    // After a link error the reset is still tried: the update's roads end
    // with it, and a write to a broken port does no harm.
    if (linkError_ && cmd != M3_CMD_RESET) return;
    M3TxPacket p = m3_tx_packet(cmd, arg);
    if (cmd == M3_CMD_RESET || cmd == M3_CMD_POWEROFF) {
        if (mute_) mute_();
        usleep(250 * 1000);
    }
    std::lock_guard<std::mutex> g(linkMutex_);
    tx_ = p;
    const auto *b = reinterpret_cast<const uint8_t *>(&tx_);
    for (int i = 0; i < 4; ++i) {
        ssize_t w = write(fd, b + i, 1);
        (void)w;
        usleep(1);
    }
}

}  // namespace updui
