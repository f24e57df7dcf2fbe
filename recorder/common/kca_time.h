// Sleeping and the recorder's clocks.
#pragma once

#include <cstdint>

// Sleeps `ms` milliseconds (select on no descriptors); returns 0.
int kca_msleep(unsigned int ms);

// Wall-clock seconds (the board clock, set from the GPS and by the user).
long get_current_sec();

// Millisecond tick: (seconds mod 1000) * 1000 + milliseconds, so it wraps
// from 999,999 to 0 every 1000 s. Taken from the monotonic clock: the wall
// clock is stepped by the GPS and the user, and a step would turn the next
// difference into nonsense for every interval the recorder measures.
unsigned int get_tick_ms();
// Tick formula for a given time, shared with the tests.
unsigned int tick_ms_from(long sec, long usec);
// later - earlier across at most one wrap.
int get_tick_diff(unsigned int earlier, unsigned int later);

// The clock behind get_tick_ms and kca_msleep. Logic that is timed in
// milliseconds (frame pacing, delay tables) is tested on a virtual clock put
// here; null puts the real one back. Set it while no other thread sleeps.
struct kca_clock_ops {
    unsigned int (*tick_ms)();
    void (*sleep_ms)(unsigned int ms);
};
void kca_set_clock(const kca_clock_ops *ops);
