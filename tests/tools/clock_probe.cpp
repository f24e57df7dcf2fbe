// Timers on the board clock, run on a board: the overlay's tick (an
// absolute wall-clock timerfd, cancelled when the clock is set) and an
// absolute clock_nanosleep, while the board clock is set.
//
//   clock_probe timer       the tick, a clock set 0.3 s into a wait, the tick again
//   clock_probe cancelled   waits on the tick until a read is cancelled (another
//                           program sets the clock); prints how long that took
//   clock_probe sleep       absolute sleeps, one with a clock set meanwhile
//
// Prints "key value" lines; exit status 0 when every step ran.
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "encoder/encoder.overlay.h"

namespace {

double mono() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double board() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return double(t.tv_sec) + t.tv_nsec / 1e9;
}

void shift_clock(double seconds) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += static_cast<time_t>(seconds);
    if (clock_settime(CLOCK_REALTIME, &t) != 0) printf("error clock_settime %s\n", strerror(errno));
}

// One read of the tick: 1 for an expiry, 0 for a cancel, -1 otherwise.
int tick(int fd) {
    uint64_t n;
    ssize_t r = read(fd, &n, sizeof n);
    if (r == sizeof n) return 1;
    if (r < 0 && errno == ECANCELED) return 0;
    printf("error read %s\n", strerror(errno));
    return -1;
}

int timer() {
    int fd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
    if (fd < 0 || overlay_timer_arm(fd) != 0) return 1;
    double armed = board(), t0 = mono();
    printf("first %d\n", tick(fd));
    printf("first_after %.3f\n", mono() - t0);
    printf("first_board_delay %.3f\n", board() - armed);
    // The clock moves an hour ahead while the next read waits.
    std::thread set([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        shift_clock(3600);
    });
    t0 = mono();
    printf("during_set %d\n", tick(fd));
    printf("during_set_after %.3f\n", mono() - t0);
    set.join();
    if (overlay_timer_arm(fd) != 0) return 1;
    armed = board();
    t0 = mono();
    printf("rearmed %d\n", tick(fd));
    printf("rearmed_after %.3f\n", mono() - t0);
    printf("rearmed_board_delay %.3f\n", board() - armed);
    shift_clock(-3600);
    close(fd);
    return 0;
}

int cancelled() {
    int fd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
    if (fd < 0 || overlay_timer_arm(fd) != 0) return 1;
    printf("armed 1\n");
    fflush(stdout);
    const double t0 = mono();
    int ticks = 0, r;
    while ((r = tick(fd)) == 1 && mono() - t0 < 30) ++ticks;
    printf("cancel %d\n", r == 0 ? 1 : 0);
    printf("ticks_before %d\n", ticks);
    close(fd);
    return r == 0 ? 0 : 1;
}

int sleeps() {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 1;
    double t0 = mono();
    int r = clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr);
    printf("plain %d\n", r);
    printf("plain_after %.3f\n", mono() - t0);
    // A sleep until 30 s from now ends once the clock is set 29.5 s ahead.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 30;
    std::thread set([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        struct timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        t.tv_sec += 29;
        t.tv_nsec += 500000000;
        if (t.tv_nsec >= 1000000000) t.tv_sec++, t.tv_nsec -= 1000000000;
        clock_settime(CLOCK_REALTIME, &t);
    });
    t0 = mono();
    r = clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr);
    printf("set %d\n", r);
    printf("set_after %.3f\n", mono() - t0);
    set.join();
    shift_clock(-29.5);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "timer") return timer();
    if (what == "cancelled") return cancelled();
    if (what == "sleep") return sleeps();
    fprintf(stderr, "usage: clock_probe timer|cancelled|sleep\n");
    return 2;
}
