/*
 * Drives a serial port through one set of functions published in the descriptor at the end.
 * Opening builds a context on the heap that holds the descriptor, the terminal settings found at
 * open and an index into the name tables for each setting. Reads and writes share one path: check
 * that the port is open, wait with select(), then make a single system call. The setters change
 * the terminal first and the context's index after it. Failures come back as status codes, or as
 * -1 from reads and writes, and the error line takes its reason from errno.
 */
#include "kca_rs232.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Each name table shares its index with the table of termios values beside it, so entries must be
// added or moved in both. Index 5 is "38400" here and B38400 below, matching RS232_BAUD_38400.
const char *const kBaudNames[RS232_BAUDS] = {"300", "2400", "4800", "9600", "19200", "38400", "57600", "115200", "460800"};
const speed_t kBauds[RS232_BAUDS] = {B300, B2400, B4800, B9600, B19200, B38400, B57600, B115200, B460800};
const char *const kDataBitNames[RS232_DATABITS] = {"5", "6", "7", "8"};
const tcflag_t kDataBits[RS232_DATABITS] = {CS5, CS6, CS7, CS8};
const char *const kParityNames[RS232_PARITIES] = {"none", "odd", "even"};
const char *const kStopBitNames[RS232_STOPBITS] = {"1", "2"};
const char *const kFlowNames[RS232_FLOWS] = {"off", "hardware", "xon/xoff"};
const char *const kStatusNames[RS232_ERR_COUNT] = {
    "no error",    "unknown error", "open error",   "close error",   "flush error",   "get/set settings error",
    "read error",  "write error",   "select error", "timeout error", "ioctl error",   "port closed error"};

constexpr size_t kNameMax = 30;

}  // namespace

// State of one open port. The starting indexes stand for 115200, 8 data bits, 1 stop bit, no flow
// control and no parity. They must stay in range, because settings_text uses them unchecked.
struct kca_rs232_context {
    char device[kNameMax + 1] = "/dev/ttyS0";
    struct Saved {
        // -1 means nothing was opened yet, so free_context has no descriptor to close.
        int fd = -1;
        termios at_open{};
    } *saved = nullptr;
    int baud = 7, databits = 3, stopbits = 0, flow = 0, parity = 0;
    int open = 0;
    int dtr = 0, rts = 0;
};

namespace {

char g_settings[512];

// Returns the shared buffer, so the text lasts only until the next call.
const char *settings_text(const kca_rs232_context *c) {
    snprintf(g_settings, sizeof g_settings, "device: %s, baud: %s, data bits: %s, parity: %s, stop bits: %s, flow control: %s",
             c->device, kBaudNames[c->baud], kDataBitNames[c->databits], kParityNames[c->parity],
             kStopBitNames[c->stopbits], kFlowNames[c->flow]);
    return g_settings;
}

int error_line(int status) {
    // Taken before printf, which may change errno. Callers with no system error to report set
    // errno to 0 first, which leaves the brackets empty.
    int e = errno;
    printf("%s (%s)\n", kStatusNames[status], e > 0 ? strerror(e) : "");
    return status;
}

bool is_open(const kca_rs232_port *p) { return p && p->ctx && p->ctx->open; }

// Each setter: get the settings, change one, apply at once; the context's
// index changes only once the new setting is in force.
template <typename Change>
int apply(kca_rs232_context *c, Change change) {
    termios t;
    if (tcgetattr(c->saved->fd, &t) != 0) return RS232_ERR_CONFIG;
    change(&t);
    if (tcsetattr(c->saved->fd, TCSANOW, &t) != 0) return RS232_ERR_CONFIG;
    return RS232_ERR_NONE;
}

int set_baud(kca_rs232_context *c, int i) {
    if (i < 0 || i >= RS232_BAUDS) return RS232_ERR_UNKNOWN;
    int s = apply(c, [i](termios *t) {
        cfsetispeed(t, kBauds[i]);
        cfsetospeed(t, kBauds[i]);
    });
    if (s == 0) c->baud = i;
    return s;
}

int set_databits(kca_rs232_context *c, int i) {
    if (i < 0 || i >= RS232_DATABITS) return RS232_ERR_UNKNOWN;
    // The size is a field of several bits, so the old value must be cleared before the new one is
    // merged in.
    int s = apply(c, [i](termios *t) { t->c_cflag = (t->c_cflag & ~CSIZE) | kDataBits[i]; });
    if (s == 0) c->databits = i;
    return s;
}

int set_parity(kca_rs232_context *c, int i) {
    if (i < 0 || i >= RS232_PARITIES) return RS232_ERR_UNKNOWN;
    int s = apply(c, [i](termios *t) {
        // Both bits are cleared first: going from odd to even would otherwise leave PARODD set and
        // the parity odd.
        t->c_cflag &= ~(PARENB | PARODD);
        if (i == 1) t->c_cflag |= PARENB | PARODD;
        if (i == 2) t->c_cflag |= PARENB;
    });
    if (s == 0) c->parity = i;
    return s;
}

int set_stopbits(kca_rs232_context *c, int i) {
    if (i < 0 || i >= RS232_STOPBITS) return RS232_ERR_UNKNOWN;
    int s = apply(c, [i](termios *t) {
        if (i == 1) t->c_cflag |= CSTOPB;
        else t->c_cflag &= ~CSTOPB;
    });
    if (s == 0) c->stopbits = i;
    return s;
}

int set_flow(kca_rs232_context *c, int i) {
    if (i < 0 || i >= RS232_FLOWS) return RS232_ERR_UNKNOWN;
    int s = apply(c, [i](termios *t) {
        t->c_cflag &= ~CRTSCTS;
        t->c_iflag &= ~(IXON | IXOFF | IXANY);
        if (i == 1) t->c_cflag |= CRTSCTS;
        if (i == 2) t->c_iflag |= IXON | IXOFF | IXANY;
    });
    if (s == 0) c->flow = i;
    return s;
}

// Opens the device into the context; a status.
int open_device(kca_rs232_context *c) {
    // O_NONBLOCK keeps open() from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming the controlling terminal. The non-blocking flag is removed again below, so later
    // reads and writes block.
    int fd = open(c->device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return RS232_ERR_OPEN;
    // Stored before the first check that can fail, so that free_context closes it on every later
    // error return.
    c->saved->fd = fd;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return RS232_ERR_OPEN;
    termios t;
    // The settings are read twice: t is edited below, while at_open stays untouched for rs_close
    // to restore.
    if (tcflush(fd, TCIOFLUSH) != 0 || tcgetattr(fd, &t) != 0 || tcgetattr(fd, &c->saved->at_open) != 0)
        return RS232_ERR_CONFIG;
    // IGNPAR drops bytes with framing or parity errors. With the other input, output and local
    // flags at zero, bytes pass without translation, echo, line editing or signal characters.
    t.c_iflag = IGNPAR;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VINTR] = 0;
    t.c_cc[VEOF] = 0;
    t.c_cc[VSTART] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) return RS232_ERR_CONFIG;
    // The setters' statuses are not looked at here: a setting that cannot
    // be applied stays as it was.
    set_baud(c, c->baud);
    set_databits(c, c->databits);
    set_parity(c, c->parity);
    set_stopbits(c, c->stopbits);
    set_flow(c, c->flow);
    c->open = 1;
    return RS232_ERR_NONE;
}

void free_context(kca_rs232_port *p) {
    if (p->ctx->saved && p->ctx->saved->fd >= 0) close(p->ctx->saved->fd);
    delete p->ctx->saved;
    delete p->ctx;
    p->ctx = nullptr;
}

// The port's ctx must be null before the first open, since any other value is taken for an earlier
// context and freed.
int rs_open(kca_rs232_port *p, const char *device) {
    if (!p || !device) return RS232_ERR_UNKNOWN;
    if (p->ctx) free_context(p);
    p->ctx = new kca_rs232_context;
    p->ctx->saved = new kca_rs232_context::Saved;
    snprintf(p->ctx->device, sizeof p->ctx->device, "%s", device);
    int s = open_device(p->ctx);
    if (s != RS232_ERR_NONE) {
        // Printed before free_context, whose close() could replace the errno being reported.
        error_line(s);
        free_context(p);
        return s;
    }
    // Replaces the 115200 that open_device applied from the context's starting index.
    set_baud(p->ctx, RS232_BAUD_38400);
    printf("[KCA_RS232] OPEN : %s\n", settings_text(p->ctx));
    tcflush(p->ctx->saved->fd, TCIOFLUSH);
    p->read_timeout_ms = 1000;
    p->write_timeout_ms = 1000;
    return RS232_ERR_NONE;
}

int rs_close(kca_rs232_port *p) {
    if (!p) return -1;
    if (!p->ctx) return 0;
    if (p->ctx->open) {
        int fd = p->ctx->saved->fd;
        // Output still queued is discarded here, not sent.
        tcflush(fd, TCIOFLUSH);
        if (tcsetattr(fd, TCSANOW, &p->ctx->saved->at_open) != 0) error_line(RS232_ERR_CONFIG);
    }
    // The port always closes: a restore that failed leaves nothing to retry.
    free_context(p);
    return 0;
}

// Waits until the port is readable (or writable) within ms; a status.
int wait_ready(int fd, bool for_write, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    int r = select(fd + 1, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &tv);
    if (r < 0) return RS232_ERR_SELECT;
    if (r == 0) {
        // select() does not set errno on a time-out, so an older error would be printed as the
        // reason.
        errno = 0;
        return RS232_ERR_TIMEOUT;
    }
    return RS232_ERR_NONE;
}

// One read() or write() once the port is ready within its time-out.
int transfer(kca_rs232_port *p, void *buf, int count, bool for_write) {
    if (!is_open(p)) {
        errno = 0;
        error_line(RS232_ERR_PORT_CLOSED);
        return -1;
    }
    int fd = p->ctx->saved->fd;
    int s = wait_ready(fd, for_write, for_write ? p->write_timeout_ms : p->read_timeout_ms);
    if (s != RS232_ERR_NONE) {
        error_line(s);
        return -1;
    }
    size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    // May move fewer bytes than asked, so a caller that needs all of them must loop. The time-out
    // covers only the wait above.
    ssize_t r = for_write ? write(fd, buf, n) : read(fd, buf, n);
    if (r < 0) {
        error_line(for_write ? RS232_ERR_WRITE : RS232_ERR_READ);
        return -1;
    }
    return static_cast<int>(r);
}

int rs_read(kca_rs232_port *p, void *buf, int count) { return transfer(p, buf, count, false); }
int rs_write(kca_rs232_port *p, const void *buf, int count) { return transfer(p, const_cast<void *>(buf), count, true); }

// Works through the list in order. A time-out entry leaves the status alone and needs no open
// port, but rs_open sets both time-outs back to 1000.
int rs_ctrl(kca_rs232_port *p, const kca_rs232_ctrl *list, size_t count) {
    if (!p || !list || count == 0 || list[0].code < 0 || list[0].code > CTRL_SEND_BREAK) return RS232_ERR_UNKNOWN;
    int status = RS232_ERR_NONE;
    for (size_t i = 0; i < count; ++i) {
        const kca_rs232_ctrl &c = list[i];
        if (c.code == 0) break;
        switch (c.code) {
        case CTRL_MICOM_BAUD:
            if (!is_open(p)) {
                status = RS232_ERR_PORT_CLOSED;
                break;
            }
            status = set_baud(p->ctx, c.value);
            // Printed on failure too, and then shows the rate still held in the context.
            printf("[kca_library_rs232] CTRL_MICOM_BAUD : %s\n", settings_text(p->ctx));
            break;
        case CTRL_READ_TIMEOUT: p->read_timeout_ms = c.value; break;
        case CTRL_WRITE_TIMEOUT: p->write_timeout_ms = c.value; break;
        case CTRL_SEND_BREAK:
            if (!is_open(p)) {
                status = RS232_ERR_PORT_CLOSED;
                break;
            }
            if (ioctl(p->ctx->saved->fd, TCSBRKP, c.value) != 0) {
                printf("TCSBRKP RS232_ERR_IOCTL\n");
                status = RS232_ERR_IOCTL;
            }
            break;
        default: break;  // a later unknown code is skipped
        }
    }
    return status;
}

// Drops only the bytes counted at the time of the call; later arrivals stay. Returns 0 on every
// path.
int rs_flush(kca_rs232_port *p) {
    if (!is_open(p)) return 0;
    int fd = p->ctx->saved->fd;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 1};
    if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) return 0;
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0) return 0;
    // Read in bounded pieces: the waiting count may exceed any buffer.
    char drop[256];
    // With 600 bytes waiting and full reads, the pieces are 256, 256 and 88. Never asking for more
    // than the count keeps read() from blocking on an empty input.
    while (waiting > 0) {
        ssize_t n = read(fd, drop, static_cast<size_t>(waiting) < sizeof drop ? static_cast<size_t>(waiting) : sizeof drop);
        if (n <= 0) break;
        waiting -= static_cast<int>(n);
    }
    return 0;
}

// CRC-16/UMTS, table-driven.
struct Crc16Table {
    uint16_t v[256];
    // Entry i is the remainder of byte i after eight shifts. For i = 1, 0x0100 reaches 0x8000
    // after seven shifts, and the eighth pushes the top bit out and leaves 0x8005.
    constexpr Crc16Table() : v() {
        for (int i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i << 8);
            for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
            v[i] = c;
        }
    }
};
constexpr Crc16Table kCrc16;

uint16_t rs_crc16(const void *data, size_t count) {
    const uint8_t *b = static_cast<const uint8_t *>(data);
    uint16_t crc = 0;
    // The high byte of the CRC, combined with the next byte, picks the entry. The single byte 0x01
    // gives 0x8005; empty data gives 0, and leading zero bytes do not change the result.
    for (size_t i = 0; i < count; ++i) crc = static_cast<uint16_t>((crc << 8) ^ kCrc16.v[((crc >> 8) ^ b[i]) & 0xFF]);
    return crc;
}

}  // namespace

// Filled by position, so the order must follow the struct. The name tables share one type, and
// swapping two would still compile.
const kca_rs232_descriptor kca_rs232 = {
    "kca_rs232",
    sizeof(kca_rs232_port),
    {rs_open, rs_close, rs_read, rs_write, rs_ctrl, rs_flush, rs_crc16},
    kBaudNames,
    kDataBitNames,
    kParityNames,
    kStopBitNames,
    kFlowNames,
    kStatusNames,
};
