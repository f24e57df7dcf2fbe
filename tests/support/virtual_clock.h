// A virtual clock behind the recorder's get_tick_ms and kca_msleep, for
// logic timed in milliseconds (frame pacing, delay tables). Each thread's
// time moves only by its own sleeps, so what a thread measures between its
// own steps is exact however loaded the machine is; every sleep also waits
// ms / speedup of real time, so the threads still take turns.
#pragma once

#include <cstdint>

namespace fixture {

class VirtualClock {
public:
    // Every thread starts at tick `start_tick` (a value near 999,999 shows the
    // wrap of the tick).
    explicit VirtualClock(unsigned start_tick = 0, double speedup = 20);
    ~VirtualClock();  // the real clock again
    VirtualClock(const VirtualClock &) = delete;
    VirtualClock &operator=(const VirtualClock &) = delete;

    // Milliseconds the calling thread has slept since the clock was put in.
    static uint64_t slept_ms();
    // The calling thread's tick.
    static unsigned tick();
};

}  // namespace fixture
