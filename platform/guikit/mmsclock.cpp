#include "mmsclock.h"

#include <algorithm>
#include <chrono>

namespace {
std::mutex g_clockMutex;
std::shared_ptr<MMSClock> g_clock;
}  // namespace

std::shared_ptr<MMSClock> MMSClock::current() {
    std::lock_guard<std::mutex> g(g_clockMutex);
    if (!g_clock) g_clock = std::make_shared<MMSSystemClock>();
    return g_clock;
}

void MMSClock::setCurrent(std::shared_ptr<MMSClock> clock) {
    std::lock_guard<std::mutex> g(g_clockMutex);
    g_clock = std::move(clock);
}

int64_t MMSSystemClock::nowMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void MMSSystemClock::waitUntil(std::unique_lock<std::mutex> &lk, std::condition_variable &cv, int64_t deadlineMs,
                               const std::function<bool()> &wake) {
    using namespace std::chrono;
    cv.wait_until(lk, steady_clock::time_point(milliseconds(deadlineMs)), wake);
}

int64_t MMSTestClock::nowMs() const {
    std::lock_guard<std::mutex> g(m_);
    return now_;
}

void MMSTestClock::waitUntil(std::unique_lock<std::mutex> &lk, std::condition_variable &cv, int64_t deadlineMs,
                             const std::function<bool()> &wake) {
    {
        std::lock_guard<std::mutex> g(m_);
        waiters_.push_back(&cv);
    }
    while (!wake() && nowMs() < deadlineMs) cv.wait_for(lk, std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> g(m_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &cv));
}

void MMSTestClock::advance(int64_t ms) {
    std::lock_guard<std::mutex> g(m_);
    now_ += ms;
    // The waiters' own mutexes are not taken here (that would invert the lock
    // order); a notify that lands just before a waiter sleeps is made up for
    // by the waiter's 20 ms re-check.
    for (auto *cv : waiters_) cv->notify_all();
}
