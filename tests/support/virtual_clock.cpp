/*
 * Answers the recorder's tick and sleep calls from a thread-local count of slept milliseconds.
 * Start tick, speedup and epoch are shared by the process, so one clock is in force at a time. A
 * new clock raises the epoch, and each thread drops its old count at its next call.
 */
#include "virtual_clock.h"

#include <sys/prctl.h>
#include <time.h>

#include <atomic>

#include "common/kca_time.h"

namespace fixture {

namespace {

std::atomic<unsigned> g_start{0};
std::atomic<double> g_speedup{20};
std::atomic<uint64_t> g_epoch{0};  // a new clock restarts every thread's time

struct ThreadTime {
    uint64_t epoch = ~uint64_t{0};
    uint64_t slept = 0;
};
thread_local ThreadTime t_time;

ThreadTime &mine() {
    uint64_t e = g_epoch.load();
    if (t_time.epoch != e) t_time = {e, 0};
    return t_time;
}

// From start tick 999,990, a 20 ms sleep gives tick 10.
unsigned virtual_tick() { return unsigned((g_start.load() + mine().slept) % 1000000); }

void virtual_sleep(unsigned ms) {
    mine().slept += ms;
    // At speedup 20, a 10 ms sleep really waits 0.5 ms.
    double real_ns = ms * 1e6 / g_speedup.load();
    timespec ts{time_t(real_ns / 1e9), long(real_ns) % 1000000000};
    nanosleep(&ts, nullptr);
}

const kca_clock_ops kOps = {virtual_tick, virtual_sleep};

}  // namespace

VirtualClock::VirtualClock(unsigned start_tick, double speedup) {
    g_start = start_tick % 1000000;
    g_speedup = speedup > 0 ? speedup : 1;
    g_epoch.fetch_add(1);
    // Sleeps of a few microseconds stay that short (threads made later
    // inherit the slack).
    prctl(PR_SET_TIMERSLACK, 1000UL);
    kca_set_clock(&kOps);
}

VirtualClock::~VirtualClock() { kca_set_clock(nullptr); }

uint64_t VirtualClock::slept_ms() { return mine().slept; }
unsigned VirtualClock::tick() { return virtual_tick(); }

}  // namespace fixture
