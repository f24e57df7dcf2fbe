#include "mmsclock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {
std::mutex g_clockMutex;
std::shared_ptr<MMSClock> g_clock;

// On the virtual board the kit's timers can be moved on (`vboard ctl DIR
// timers advance SECONDS`): a count of milliseconds shared by the board's
// processes, added to the monotonic clock. Where the file is not, nothing is
// added and nothing else changes.
constexpr const char *kBoardAdvance = "/run/vboard/timers";
// How soon a waiting timer sees an advance.
constexpr int64_t kAdvanceStepMs = 100;

const int64_t *boardAdvance() {
    static const int64_t *word = []() -> const int64_t * {
        int fd = open(kBoardAdvance, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        void *p = mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        return p == MAP_FAILED ? nullptr : static_cast<const int64_t *>(p);
    }();
    return word;
}

int64_t advancedMs() {
    const int64_t *w = boardAdvance();
    return w ? __atomic_load_n(w, __ATOMIC_ACQUIRE) : 0;
}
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
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + advancedMs();
}

void MMSSystemClock::waitUntil(std::unique_lock<std::mutex> &lk, std::condition_variable &cv, int64_t deadlineMs,
                               const std::function<bool()> &wake) {
    using namespace std::chrono;
    if (!boardAdvance()) {
        cv.wait_until(lk, steady_clock::time_point(milliseconds(deadlineMs)), wake);
        return;
    }
    // the board may move the clock on meanwhile: looked at in steps
    while (!wake()) {
        const int64_t left = deadlineMs - nowMs();
        if (left <= 0) return;
        cv.wait_for(lk, milliseconds(std::min(left, kAdvanceStepMs)));
    }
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
