// The time source of the kit's timers. Programs use the monotonic clock;
// tests install an MMSTestClock and move time by hand, so nothing in a test
// sleeps to let a timer expire.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class MMSClock {
public:
    virtual ~MMSClock() = default;
    // Milliseconds of a monotonic clock.
    virtual int64_t nowMs() const = 0;
    // With lk held: waits on cv until wake() is true or the clock reaches
    // deadlineMs, whichever comes first. Whoever changes what wake() reads
    // notifies cv.
    virtual void waitUntil(std::unique_lock<std::mutex> &lk, std::condition_variable &cv, int64_t deadlineMs,
                           const std::function<bool()> &wake) = 0;

    // The clock that timers created from now on use.
    static std::shared_ptr<MMSClock> current();
    static void setCurrent(std::shared_ptr<MMSClock> clock);  // null: back to the monotonic clock
};

// The monotonic clock; on the virtual board plus the time its timers were
// moved on (`vboard ctl DIR timers advance SECONDS`).
class MMSSystemClock : public MMSClock {
public:
    int64_t nowMs() const override;
    void waitUntil(std::unique_lock<std::mutex> &lk, std::condition_variable &cv, int64_t deadlineMs,
                   const std::function<bool()> &wake) override;
};

// Time stands still until advance(). Waiters are woken by every advance; a
// wake-up that races with the waiter going to sleep is caught by a short
// real-time re-check, so no waiter misses its deadline for long.
class MMSTestClock : public MMSClock {
public:
    explicit MMSTestClock(int64_t startMs = 1000000) : now_(startMs) {}
    int64_t nowMs() const override;
    void waitUntil(std::unique_lock<std::mutex> &lk, std::condition_variable &cv, int64_t deadlineMs,
                   const std::function<bool()> &wake) override;
    void advance(int64_t ms);

private:
    mutable std::mutex m_;
    int64_t now_;
    std::vector<std::condition_variable *> waiters_;
};
