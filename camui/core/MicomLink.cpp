/*
 * Polls the power micro-controller over a serial port and converts what it answers into
 * temperature, voltage and status values. threadMain opens the port, publishes the descriptor in
 * fd_ and then loops: select, read, M3Receiver to cut the bytes into 7-byte frames, the parser
 * callback, a pause, the next command. The command senders share sendMutex_ so that the bytes of
 * two commands do not mix; only the signal path goes around it. Until fd_ is set they send
 * nothing. The conversion functions keep no state between calls and work without a link.
 */
#include "MicomLink.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "CamLog.h"
#include "SysFunc.h"

namespace {

// The micom's conversion factors are single-precision constants.
constexpr double kTempStep = static_cast<double>(0.03125f);
constexpr double kTempStepNegative = static_cast<double>(0.03124f);
constexpr double kVoltStep = static_cast<double>(0.02944f);
constexpr double kVoltOffset = static_cast<double>(0.94f);

// The shown value's offset over the reading, in tenths of a volt, by the
// shown value in tenths.
constexpr int offsetTenths(int shown) {
    // The limits are exclusive: 139 gives 1 and 140 gives 2, so both rows get the reading 13.8.
    // Each change of offset repeats one reading this way, which keeps the table ascending, though
    // not strictly.
    return shown < 140 ? 1 : shown < 195 ? 2 : shown < 230 ? 3 : shown < 260 ? 4 : shown < 290 ? 5 : 6;
}

constexpr std::array<VoltageRow, kVoltageRows> makeTable() {
    std::array<VoltageRow, kVoltageRows> t{};
    for (int i = 0; i < kVoltageRows; ++i) {
        int shown = 101 + std::min(i, kVoltageRows - 2);  // 10.1 V .. 30.0 V, the last row repeated
        t[static_cast<size_t>(i)] = {(shown - offsetTenths(shown)) / 10.0, shown / 10.0};
    }
    return t;
}

// Built at compile time, so it is ready before any thread starts and needs no lock.
constexpr std::array<VoltageRow, kVoltageRows> kTable = makeTable();

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

}  // namespace

double m3Temperature(uint8_t hi, uint8_t lo) {
    uint16_t t = static_cast<uint16_t>(hi << 8 | lo);
    if (t & 0x8000) {
        uint16_t inv = static_cast<uint16_t>(~t);
        return -(static_cast<double>((inv >> 3) + 1) * kTempStepNegative);
    }
    return static_cast<double>(t >> 3) * kTempStep;
}

// The bytes 01 7C make 380, and 380 * 0.02944 + 0.94 is about 12.127 V.
double m3RawVoltage(uint8_t hi, uint8_t lo) { return static_cast<double>(hi * 256 + lo) * kVoltStep + kVoltOffset; }

const VoltageRow *voltageTable() { return kTable.data(); }

double m3ShownVoltage(double raw, int *outOfRange) {
    if (raw < 10.1 || raw > 30.0) {
        *outOfRange = 1;
        return raw;
    }
    *outOfRange = 0;
    for (int i = 0; i < kVoltageRows; ++i)
        if (kTable[static_cast<size_t>(i)].reading >= raw) return kTable[static_cast<size_t>(i > 0 ? i - 1 : 0)].shown;
    // Reached for raw values above the highest reading, 29.4, up to 30.0: they show 30.0.
    return kTable[kVoltageRows - 1].shown;
}

// Only the first failing check is logged by name, followed by one dump of all seven bytes. The sum
// covers the first six bytes, so a damaged head normally shows up as a checksum error, not as an
// ID error.
bool m3FrameValid(const uint8_t f[7], const char *who) {
    uint8_t sum = m3_sum(f, 6);
    bool ok = true;
    if (f[6] != sum) {
        camLog(who, __func__, __LINE__, "MICOM : CHECKSUM ERROR (%02X:%02X)", sum, f[6]);
        ok = false;
    } else if (f[0] != M3_STATUS_HEAD) {
        camLog(who, __func__, __LINE__, "MICOM : ID ERROR (%02X:%02X)", M3_STATUS_HEAD, f[0]);
        ok = false;
    } else if (f[1] == M3_STATUS_ERROR) {
        camLog(who, __func__, __LINE__, "MICOM : STATUS_FF ERROR");
        ok = false;
    }
    if (!ok)
        camLog(who, __func__, __LINE__, "[0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X]", f[0], f[1],
               f[2], f[3], f[4], f[5], f[6]);
    return ok;
}

void m3StatusText(char out[32], double shownVoltage, int micMute) {
    char text[32] = {};
    snprintf(text, sizeof text, "V%d.%03d   %2.1fV MIC %s", 1, 144, shownVoltage, micMute ? "OFF" : "ON");
    memcpy(out, text, sizeof text);
}

// ---- M3Receiver -----------------------------------------------------------------------------

bool M3Receiver::append(const uint8_t *b, size_t n) {
    // All or nothing: a partial copy would cut a frame in the middle and shift the search for the
    // next one.
    if (buf_.size() + n > kCapacity) return false;
    buf_.insert(buf_.end(), b, b + n);
    return true;
}

bool M3Receiver::nextFrame(uint8_t frame[7]) {
    while (buf_.size() >= 7) {
        // The head is found by value alone, so a 0x43 among the data bytes can also start a
        // "frame" when the buffer is out of step. m3FrameValid's checksum is the test that can
        // tell the two apart.
        auto head = std::find(buf_.begin(), buf_.end(), M3_STATUS_HEAD);
        if (head == buf_.end()) {
            ++failures_;
            buf_.clear();
            return false;
        }
        if (head == buf_.begin()) {
            failures_ = 0;
        } else {
            buf_.erase(buf_.begin(), head);
            // With 3 stray bytes before the head and 8 held, 5 remain: they stay in the buffer
            // until append brings the rest of the frame. failures_ is kept here, since only a head
            // at the very front clears it.
            if (buf_.size() < 7) return false;
        }
        std::copy(buf_.begin(), buf_.begin() + 7, frame);
        buf_.erase(buf_.begin(), buf_.begin() + 7);
        return true;
    }
    return false;
}

// ---- the port ---------------------------------------------------------------------------------

int openMicomPort(const char *path, struct termios *saved, speed_t speed, int vmin) {
    // O_NOCTTY keeps the port from becoming the process's controlling terminal. O_NONBLOCK leaves
    // the waiting to select, so a read cannot hang the thread.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    tcgetattr(fd, saved);
    tcflush(fd, TCIFLUSH);
    tcflush(fd, TCIOFLUSH);
    struct termios t;
    // All flags zero means raw mode: no line editing, echo, character translation or software flow
    // control, any of which could alter or hold back binary frames.
    memset(&t, 0, sizeof t);
    t.c_cflag = speed | CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cc[VMIN] = static_cast<cc_t>(vmin);
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

MicomLink::MicomLink(Parser parser, std::string path, bool detach, MicomTiming timing, MicomCommands commands)
    : MMSThread("MicomLink", 0, detach),
      parser_(std::move(parser)),
      path_(std::move(path)),
      timing_(timing),
      commands_(std::move(commands)) {}

MicomLink::~MicomLink() {
    // The thread uses this object to its end: it must be over before the
    // members go (the board's link is never destroyed; tests end theirs).
    stop_ = true;
    while (isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // fd_ becomes -1 before the close, so a send that checks it from here on finds no port instead
    // of a closed descriptor number.
    int fd = fd_.exchange(-1);
    if (fd >= 0) close(fd);
}

// A command holds the lock for about 120 ms (4 bytes, 30 ms after each). A second sendM3 in that
// time returns false at once instead of delaying its caller.
bool MicomLink::sendM3(uint8_t cmd, uint8_t arg) {
    if (fd_ < 0) return false;
    std::unique_lock<std::mutex> lk(sendMutex_, std::try_to_lock);
    if (!lk.owns_lock()) return false;
    return writeSpaced(cmd, arg);
}

bool MicomLink::sendM3Wait(uint8_t cmd, uint8_t arg) {
    if (fd_ < 0) return false;
    std::lock_guard<std::mutex> g(sendMutex_);
    return writeSpaced(cmd, arg);
}

// Call with sendMutex_ held. A byte that fails does not stop the ones after it; the result is
// false if any of them failed.
bool MicomLink::writeSpaced(uint8_t cmd, uint8_t arg) {
    int fd = fd_;
    M3TxPacket p = m3_tx_packet(cmd, arg);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&p);
    bool ok = true;
    for (size_t i = 0; i < sizeof p; ++i) {
        if (write(fd, b + i, 1) != 1) ok = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return ok;
}

void MicomLink::blockingSend(uint8_t cmd, const char *what) {
    M3TxPacket p = m3_tx_packet(cmd, 0);
    const char *log = commands_.logName.c_str();
    CAMLOG(log, "%s TX :: [%02X] [%02X] [%02X] %02X]", what, p.head, p.cmd, p.arg, p.sum);
    std::lock_guard<std::mutex> g(sendMutex_);
    if (commands_.muteBeforeLast) {
        setSpeakerVolume(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Read after the lock and the mute: with a closed port the speaker is still muted, but nothing
    // is sent.
    int fd = fd_;
    if (fd < 0) return;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&p);
    for (size_t i = 0; i < sizeof p; ++i) {
        if (write(fd, b + i, 1) != 1) CAMLOG(log, "%s TX failed", what);
        usleep(1);
    }
}

void MicomLink::serial_m3poweroff() { blockingSend(M3_CMD_POWEROFF, "POWEROFF"); }

void MicomLink::serial_m3reset() { blockingSend(M3_CMD_RESET, "RESET"); }

void MicomLink::resetFromSignal() const {
    int fd = fd_;
    if (fd < 0) return;
    // The sum is a compile-time constant (0x32 + 0x02 = 0x34), so the handler only reads a ready
    // array. Unlike the other senders it gives up at the first byte that fails.
    static const uint8_t reset[4] = {M3_TX_HEAD, M3_CMD_RESET, 0, M3_TX_HEAD + M3_CMD_RESET};
    for (uint8_t b : reset) {
        if (write(fd, &b, 1) != 1) return;
        usleep(1);
    }
}

void MicomLink::threadMain() {
    for (;;) {
        int fd = openMicomPort(path_.c_str(), &saved_, B19200);
        if (fd >= 0) {
            fd_ = fd;
            break;
        }
        // A stop is looked at only after a failed open; once the port opens, the main loop's
        // condition takes over.
        if (stop_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(timing_.openRetryMs));
    }
    const int fd = fd_;
    const char *log = commands_.logName.c_str();
    M3Receiver rx;
    if (commands_.command)
        sendM3(cycleCommand(), 0);
    else
        sendM3(M3_CMD_WATCHDOG, 30);
    auto lastPoll = now();
    // By default one budget for every wait: select takes off what it waited,
    // so once it is spent a wait only looks for input that is already there.
    const struct timeval limit = {timing_.budgetMs / 1000, (timing_.budgetMs % 1000) * 1000};
    // 5000 ms becomes 5 s and 0 us; 1500 ms would become 1 s and 500000 us. select on Linux writes
    // the remaining time back into budget, so limit keeps the full value.
    struct timeval budget = limit;
    int timeouts = 0;

    while (!stop_) {
        // True from the 4th failed search or the 11th timeout in a row. The counters are not
        // cleared here, so the extra byte and command repeat each cycle until a head starts the
        // buffer or the port becomes readable.
        if (rx.searchFailures() > 3 || timeouts > 10) {
            CAMLOG(log, "SEND DUMMY DATA F:%d T:%d FD:%d", rx.searchFailures(), timeouts, fd);
            uint8_t dummy = 0xFF;
            if (write(fd, &dummy, 1) != 1) CAMLOG(log, "M3 W-ERR");
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            sendM3(cycleCommand(), 0);
        }
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        if (commands_.waitLimitPerRead) budget = limit;
        int r = select(fd + 1, &rd, nullptr, nullptr, &budget);
        bool pace = true;
        if (r < 0) {
            CAMLOG(log, "SERIAL SELECT ERROR");
        } else if (r == 0) {
            ++timeouts;
            CAMLOG(log, "SERIAL TIMEOUT");
        } else {
            uint8_t in[64];
            ssize_t n = read(fd, in, sizeof in);
            if (n < 0) {
                CAMLOG(log, "M3 R-ERR");
            } else if (n == 0) {
                CAMLOG(log, "M3 READ 0");
            } else if (!rx.append(in, static_cast<size_t>(n))) {
                CAMLOG(log, "RX BUFFER IS FULL");
            } else {
                uint8_t frame[7];
                // -1 means no whole frame came in, which paces and polls as usual. With several
                // frames in one read only the parser's answer to the last one counts; its 0 goes
                // straight back to select without a pause or a poll.
                int last = -1;
                while (rx.nextFrame(frame)) last = parser_(frame);
                if (last == 0) pace = false;
            }
            timeouts = 0;
        }
        // Copies for timeoutCount and searchFailures, which other threads may call while the loop
        // works on its own values.
        timeouts_ = timeouts;
        failures_ = rx.searchFailures();
        if (!pace) continue;
        auto since = now() - lastPoll;
        const auto period = std::chrono::milliseconds(timing_.pollPeriodMs);
        // If the answer came 200 ms after the last poll, this sleeps 800 ms. lastPoll is taken
        // after the send, so the command's own 120 ms come on top of the period. The pause also
        // keeps select errors and a spent budget from spinning the loop.
        if (since < period) std::this_thread::sleep_for(period - since);
        sendM3(cycleCommand(), 0);
        lastPoll = now();
    }
}
