#include "M3Link.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/CamLog.h"
#include "core/MicomLink.h"

namespace updui {

int serial_open(const char *path, speed_t speed, termios *saved) {
    int fd = openMicomPort(path, saved, speed, 7);
    if (fd >= 0) CAMLOG("SysCtrl", "Handle = %d", fd);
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
// is still on the line); the receiver puts the parts together and finds
// frames by their head, and a frame counts when its sum is right. false on a
// failed read, or none at all from a port that said it was ready (hung up).
bool M3Link::readPort() {
    uint8_t buf[7] = {};
    ssize_t n;
    {
        std::lock_guard<std::mutex> g(linkMutex_);
        // What completes the frame under way (the receiver holds less than
        // one frame between reads), so reads stay on the frames' bounds.
        n = read(fd_.load(), buf, sizeof buf - receiver_.held());
        if (n > 0) {
            receiver_.append(buf, static_cast<size_t>(n));
            uint8_t frame[7];
            while (receiver_.nextFrame(frame)) {
                if (m3_sum(frame, 6) != frame[6]) continue;
                std::copy(frame, frame + 7, rx_.begin());
                frames_++;
            }
        }
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        CAMLOG(name_.c_str(), "%s:%d : read error\n", __func__, __LINE__);
        linkError_ = true;
        return false;
    }
    return true;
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
