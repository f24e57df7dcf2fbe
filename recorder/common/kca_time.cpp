/*
 * Sleeps and reads clocks through the system, or through a replacement table held in one atomic
 * pointer. Each sleep or tick call loads that pointer afresh; the wall-clock seconds bypass it.
 */
#include "kca_time.h"

#include <sys/select.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace {
std::atomic<const kca_clock_ops *> g_clock{nullptr};
}

void kca_set_clock(const kca_clock_ops *ops) { g_clock.store(ops, std::memory_order_release); }

int kca_msleep(unsigned int ms) {
    if (const kca_clock_ops *c = g_clock.load(std::memory_order_acquire)) {
        c->sleep_ms(ms);
        return 0;
    }
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    // 2500 ms gives 2 s above and 2,500,000 % 1,000,000 = 500,000 us here.
    tv.tv_usec = (ms * 1000L) % 1000000;
    select(0, nullptr, nullptr, nullptr, &tv);
    return 0;
}

long get_current_sec() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

unsigned int tick_ms_from(long sec, long usec) {
    return static_cast<unsigned int>((sec % 1000) * 1000 + usec / 1000);
}

unsigned int get_tick_ms() {
    if (const kca_clock_ops *c = g_clock.load(std::memory_order_acquire)) return c->tick_ms();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return tick_ms_from(ts.tv_sec, ts.tv_nsec / 1000);
}

int get_tick_diff(unsigned int earlier, unsigned int later) {
    int d = static_cast<int>(later) - static_cast<int>(earlier);
    // From 999,990 to 5 the plain difference is -999,985, and the added period makes it 15.
    if (earlier > later) d += 1000000;
    return d;
}
