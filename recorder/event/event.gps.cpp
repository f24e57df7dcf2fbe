/*
 * Turns the sentences of a serial receiver into speed, fix flag, position block and system time
 * for the rest of the program. One thread loops over passes: a pass waits for input or a timeout,
 * feeds complete lines through the parser into a shared record, and then updates the counts that
 * gain or lose the fix. Without a port the pass sleeps instead and tries to open it from time to
 * time. Stopping signals an event descriptor that sits in the same wait, joins the thread and then
 * closes the port, so the port is not closed under a running read.
 */
#include "event/event.gps.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/debug.h"
#include "common/kca_time.h"
#include "common/sysutil.h"
#include "hal/hal.capture.h"
#include "system/system.app.h"
#include "system/system.config.h"

const char *gps_port_path = "/dev/ttyTCC1";
const char *gps_report_attr = "/sys/devices/platform/report/gps";

namespace {

constexpr int kFixPasses = 5;     // the fix comes on the pass after the fifth
constexpr int kLossPasses = 11;   // passes without a fix that lose it
constexpr int kSimSteps = 12;     // timeouts per simulated speed step
constexpr int kSimFirstSpeed = 56, kSimLastSpeed = 87;
constexpr int kRetryPasses = 10;  // without a port: an open every 10 s
constexpr size_t kLineBuffer = 256;

// Offsets from UTC of the time zones the user interface offers.
constexpr int kZoneOffset[97] = {
    -39600, -36000, -32400, -28800, -28800, -25200, -25200, -25200, -21600, -21600, -21600, -21600,
    -18000, -18000, -18000, -16200, -14400, -14400, -14400, -14400, -14400, -12600, -10800, -10800,
    -10800, -10800, -10800, -10800, -7200,  -3600,  -3600,  0,      0,      0,      0,      3600,
    3600,   3600,   3600,   3600,   3600,   7200,   7200,   7200,   7200,   7200,   7200,   7200,
    7200,   7200,   7200,   10800,  10800,  10800,  10800,  10800,  12600,  14400,  14400,  14400,
    14400,  14400,  14400,  16200,  18000,  18000,  19800,  19800,  20700,  21600,  21600,  21600,
    23400,  25200,  25200,  28800,  28800,  28800,  28800,  28800,  28800,  32400,  32400,  32400,
    34200,  34200,  36000,  36000,  36000,  36000,  36000,  39600,  39600,  43200,  43200,  43200,
    43200,
};
// Entry 83 is 32400, nine hours ahead of UTC.
constexpr int kDefaultZone = 83;

int set_clock(time_t local) {
    struct timeval tv = {local, 0};
    if (settimeofday(&tv, nullptr) != 0) {
        printf("[%s:%d] settimeofday: %s\n", __FILE__, __LINE__, strerror(errno));
        return -1;
    }
    // The system clock now holds local time as if it were UTC; -w copies it to the hardware clock
    // and -u keeps that copy free of a further zone shift.
    system_cmd("hwclock -wu\n");
    return 0;
}

std::atomic<int (*)(time_t)> g_set_clock{set_clock};
std::atomic<int> g_wait_ms{1000};
std::atomic<bool> g_run{false};
int g_stop_fd = -1;  // wakes the wait when the thread is stopped
std::atomic<bool> g_reopen{false};
std::atomic<unsigned> g_passes{0};
// Never destroyed: a process that exits with the thread running must not
// end in std::terminate.
std::thread *g_thread = nullptr;

// The thread's own state.
int g_fd = -1;
bool g_is_tty = false;
struct termios g_saved_tio;
gps_state_t g_state;
gps_block_t g_block;
std::mutex g_block_m;  // the block is also read by gps_last_block
gps_block_t g_handed;
int g_fix_count = 0, g_nofix_count = 0;
bool g_clock_set = false;
int g_sim_steps = 0, g_sim_speed = kSimFirstSpeed;
char g_line[kLineBuffer];
size_t g_fill = 0;

void clear_record() {
    memset(&g_state, 0, sizeof g_state);
    memset(&g_block, 0, sizeof g_block);
}

void raise_nofix() {
    // Stops at eleven, because fix_check tests for that exact value.
    if (g_nofix_count < kLossPasses) ++g_nofix_count;
}

// Once per fix: the record's UTC plus the zone's offset becomes the clock.
void set_clock_if_due() {
    if (g_clock_set || config_get_gps_valid() != 1) return;
    // A copy, because timegm normalises the fields of the tm it is given.
    struct tm t = g_state.utc;
    time_t utc = timegm(&t);
    if (utc < 0) return;  // no valid date yet
    // With zone 83, 12:00 UTC becomes 21:00.
    time_t local = utc + gps_zone_offset(config_get()->nTimeZone);
    // A failed set leaves the flag down, so the next sentence tries again.
    if (g_set_clock.load()(local) != 0) return;
    g_clock_set = true;
    printf(GREEN "Time Changing" NORMAL "\n");
}

void handle_line() {
    // Drops noise and also the empty line between the CR and the LF that end a sentence.
    if (g_line[0] != '$') return;
    gps_parse_sentence(g_line, &g_state);
    config_set_gps_speed(g_state.speed);
    set_clock_if_due();
    gps_fill_block(g_state, &g_block);
    {
        // Copied under the lock so that gps_last_block cannot return a half-written block.
        std::lock_guard<std::mutex> g(g_block_m);
        g_handed = g_block;
    }
    if (!modeChangeBusy) hal_capture_set_gps(&g_block);
}

// Reads what has arrived, one byte a call; false when the port is gone
// (end of file or an error other than "nothing more now").
bool read_input() {
    for (;;) {
        char c;
        // The port is non-blocking, so the loop drains it and ends with EAGAIN; several sentences
        // can be handled in one pass.
        ssize_t n = read(g_fd, &c, 1);
        if (n == 1) {
            if (c == '\r' || c == '\n') {
                g_line[g_fill] = '\0';
                handle_line();
                g_fill = 0;
                g_line[0] = '\0';
                continue;
            }
            // A line that does not end in time is overwritten from the start.
            if (g_fill >= kLineBuffer - 1) g_fill = 0;
            // The check above leaves index 254 for the last character and 255 for the terminator.
            g_line[g_fill++] = c;
            g_line[g_fill] = '\0';
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void simulation_step() {
    // With the default one-second wait a step comes every 12 seconds. Speeds run 58, 60 and so on
    // to 86 with status 2; the sixteenth step reaches 88, drops the status and starts over from
    // 56.
    if (++g_sim_steps < kSimSteps) return;
    g_sim_steps = 0;
    g_sim_speed += 2;
    printf("speed: %d\n", g_sim_speed);
    if (g_sim_speed < kSimLastSpeed) {
        g_state.status = 2;
    } else {
        g_state.status = 0;
        g_sim_speed = kSimFirstSpeed;
        // Jumps to the limit, so fix_check declares the loss in this same pass instead of waiting
        // for the count to build up.
        g_nofix_count = kLossPasses;
    }
    config_set_gps_speed(g_sim_speed);
}

void timed_out() {
    // Outside the simulation a silent port counts towards the loss even if the last status was a
    // fix, so a receiver that stops talking loses its fix after eleven timeouts.
    if (config_get()->bDebugGps == 0)
        raise_nofix();
    else
        simulation_step();
}

// The fix count rises only while there is no fix; a pass without one resets
// it. The loss needs the eleventh pass in a row without a fix.
void fix_check() {
    if (g_state.status > 0 && config_get_gps_valid() == 0) {
        if (++g_fix_count > kFixPasses) {
            file_write_string(gps_report_attr, "0");
            config_set_gps_valid(1);
            printf(GREEN "GPS : FIXED" NORMAL "\n");
        }
        g_nofix_count = 0;
        return;
    }
    // The count stays at eleven after a loss; the cleared fix flag keeps this branch from running
    // again until a new fix is gained.
    if (g_nofix_count == kLossPasses && config_get_gps_valid() == 1) {
        file_write_string(gps_report_attr, "1");
        config_set_gps_valid(0);
        g_clock_set = false;
        printf(GREEN "GPS : NO-FIXED" NORMAL "\n");
        // Without this the old status could earn a new fix from timeouts alone, with no fresh
        // sentence.
        clear_record();
        config_set_gps_speed(0);
    }
    g_fix_count = 0;
}

// One pass: a wait for input (or the pause without a port), then the counts.
void pass(int *retry) {
    const int wait_ms = g_wait_ms.load();
    if (g_fd < 0) {
        kca_msleep(static_cast<unsigned>(wait_ms));
        if (++*retry >= kRetryPasses) {
            *retry = 0;
            gps_open(gps_port_path);
        }
        timed_out();
        fix_check();
        return;
    }
    fd_set in;
    FD_ZERO(&in);
    FD_SET(g_fd, &in);
    // Lets gps_stop wake the wait at once instead of after the timeout.
    if (g_stop_fd >= 0) FD_SET(g_stop_fd, &in);
    // A wait of 1500 ms splits into 1 s and 500000 microseconds.
    struct timeval tv = {wait_ms / 1000, (wait_ms % 1000) * 1000};
    int r = select(std::max(g_fd, g_stop_fd) + 1, &in, nullptr, nullptr, &tv);
    if (!g_run) return;
    if (r < 0) {
        printf("select: %s\n", strerror(errno));
        if (errno == EINTR) return;
    } else if (r == 0) {
        timed_out();
    } else if (!FD_ISSET(g_fd, &in)) {
        printf("%s:%d\n", "gps_thread", __LINE__);
    } else {
        g_sim_steps = 0;
        if (!read_input()) {
            // A port that hangs up would wake every wait at once: it is
            // opened again like a missing one.
            printf("[%s:%d] GPS port lost\n", __FILE__, __LINE__);
            gps_close();
            *retry = 0;
        }
        // Judged once per wake-up from the record after the last line read, so several sentences
        // in one batch count as one pass.
        if (g_state.status > 0)
            g_nofix_count = 0;
        else
            raise_nofix();
    }
    fix_check();
}

void gps_thread() {
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", __FILE__, __func__,
           static_cast<long>(syscall(SYS_gettid)));
    // A failure here does not end the thread: g_fd stays -1 and pass retries the open.
    gps_open(gps_port_path);
    clear_record();
    config_set_gps_valid(0);
    g_fix_count = g_nofix_count = 0;
    g_clock_set = false;
    g_sim_steps = 0;
    g_sim_speed = kSimFirstSpeed;
    int retry = 0;
    while (g_run) {
        // The exchange takes and clears the request together, so one made during the reopening is
        // kept for the next pass.
        if (g_reopen.exchange(false)) {
            gps_close();
            gps_open(gps_port_path);
            // The zero status makes the following passes count towards the loss until a sentence
            // restores it.
            clear_record();
            retry = 0;
        }
        pass(&retry);
        g_passes.fetch_add(1);
    }
    printf("[%s:%d] gps_thread() close\n", __FILE__, __LINE__);
}

}  // namespace

int gps_open(const char *path) {
    printf("%s: opening GPS data source at %s\n", "gps_open", path);
    int fd = open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        printf("[%s:%d] %s: %s\n", __FILE__, __LINE__, path, strerror(errno));
        return -1;
    }
    // A plain file or pipe has no line settings, so those steps are skipped and it is read as it
    // is.
    g_is_tty = isatty(fd) == 1;
    if (g_is_tty) {
        printf("setting speed B9600, 8 bits, no parity\n");
        struct termios t;
        if (tcgetattr(fd, &g_saved_tio) != 0) {
            close(fd);
            return -1;
        }
        t = g_saved_tio;
        nmea_port_settings(&t);
        // Discards bytes received under the old settings, which could be garbled.
        tcflush(fd, TCIFLUSH);
        if (tcsetattr(fd, TCSANOW, &t) != 0) {
            close(fd);
            return -1;
        }
    }
    // Set after the last step that can fail. A port that is already open is not closed here, so
    // the caller must do that first or its descriptor is lost.
    g_fd = fd;
    // A half line from an earlier port must not run into the first sentence of this one.
    g_fill = 0;
    g_line[0] = '\0';
    return fd;
}

void gps_close() {
    if (g_fd < 0) return;
    if (g_is_tty) {
        struct termios t = g_saved_tio;
        t.c_cflag |= HUPCL;
        tcsetattr(g_fd, TCSANOW, &t);
    }
    close(g_fd);
    g_fd = -1;
}

int gps_start() {
    // A second start finds the flag up and returns 0 without another thread.
    if (g_run.exchange(true)) return 0;
    g_passes = 0;
    g_reopen = false;
    if (g_stop_fd < 0) g_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
        g_thread = new std::thread(gps_thread);
    } catch (const std::system_error &) {
        g_run = false;
        printf("Error. Create GPS Check Thread~!!\n");
        return -1;
    }
    printf("+---------------------------------------+\n");
    printf("|        Create GPS Check Thread.       |\n");
    printf("+---------------------------------------+\n");
    return 0;
}

void gps_stop() {
    // The flag goes down before the wake-up, so the woken thread sees it and leaves.
    g_run = false;
    if (g_stop_fd >= 0) {
        uint64_t one = 1;
        ssize_t w = write(g_stop_fd, &one, sizeof one);
        (void)w;
    }
    if (g_thread && g_thread->joinable()) g_thread->join();
    // Empties the event, which would otherwise wake the first wait of a later start.
    if (g_stop_fd >= 0) {
        uint64_t n;
        ssize_t r = read(g_stop_fd, &n, sizeof n);
        (void)r;
    }
    delete g_thread;
    g_thread = nullptr;
    gps_close();
}

void gps_request_reopen() { g_reopen = true; }

const gps_state_t *gps_get_data() { return &g_state; }

int gps_zone_offset(int index) {
    if (index < 0 || index >= static_cast<int>(sizeof kZoneOffset / sizeof kZoneOffset[0])) index = kDefaultZone;
    return kZoneOffset[index];
}

void gps_fill_block(const gps_state_t &st, gps_block_t *b) {
    memset(b, 0, sizeof *b);
    b->hour = static_cast<uint8_t>(st.utc.tm_hour);
    b->minute = static_cast<uint8_t>(st.utc.tm_min);
    b->second = static_cast<uint8_t>(st.utc.tm_sec);
    b->latitude = static_cast<float>(st.latitude);
    // Zero counts as north, so an empty record gives 1 here; longitude does the same for east.
    b->north = st.latitude >= 0 ? 1 : 0;
    b->longitude = static_cast<float>(st.longitude);
    b->east = st.longitude >= 0 ? 1 : 0;
    b->speed = static_cast<float>(st.speed);
    if (st.utc.tm_mday > 0) {
        b->day = static_cast<uint8_t>(st.utc.tm_mday);
        b->month = static_cast<uint8_t>(st.utc.tm_mon + 1);
        // tm_year counts from 1900, so 2024 is held as 124 and gives 24.
        b->year = static_cast<uint8_t>(st.utc.tm_year - 100);
    }
}

void gps_set_clock_setter(int (*set)(time_t)) { g_set_clock = set ? set : set_clock; }
void gps_set_wait_ms(int ms) { g_wait_ms = ms > 0 ? ms : 1000; }
unsigned gps_pass_count() { return g_passes.load(); }

gps_block_t gps_last_block() {
    std::lock_guard<std::mutex> g(g_block_m);
    return g_handed;
}
