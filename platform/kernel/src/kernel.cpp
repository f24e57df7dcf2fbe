// The kernel stand-in: log, memory, tasks, wait queues, timers, user copies.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "internal.h"

// ---- log ----------------------------------------------------------------------
namespace {

// Gives driver code the kernel services it calls, built on host threads, mutexes and the monotonic
// clock. Time is counted in ticks from program start, and sleeps, wait queues and timers turn
// ticks into absolute deadlines. Per-thread pointers say which task is running and how its user
// memory is reached, so a copy or signal check depends on the calling thread. Wait queues link the
// rest: a wake-up bumps a counter, releases sleepers and calls the poll waiters. Timer handlers
// run one at a time on a single thread.
struct Log {
    std::mutex m;
    std::deque<vk::LogLine> lines;
    uint64_t seq = 0;
    std::string partial;
    int partial_level = 4;
    std::function<void(const vk::LogLine &)> sink;
};
Log &klog() {
    static Log *l = new Log;  // lives as long as the process: threads may log at exit
    return *l;
}
constexpr size_t kLogKeep = 4000;

}  // namespace

// Text is collected in partial until a newline, so one line may be built by several calls.
// "<3>a\nb" stores "a" at level 3 and keeps "b" waiting at level 4. A message is cut at 1023
// bytes, yet the return value is the full formatted length.
extern "C" int printk(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return n;
    Log &l = klog();
    std::function<void(const vk::LogLine &)> sink;
    std::vector<vk::LogLine> done;
    {
        std::lock_guard<std::mutex> g(l.m);
        const char *p = buf;
        // "<3>" names the level; it may come at the start of any new line.
        while (*p) {
            // The level is looked for only while no text is pending, so "<3>" in the middle of a
            // line stays as text.
            if (l.partial.empty() && p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>') {
                l.partial_level = p[1] - '0';
                p += 3;
                continue;
            }
            const char *nl = strchr(p, '\n');
            if (!nl) {
                l.partial += p;
                break;
            }
            l.partial.append(p, static_cast<size_t>(nl - p));
            vk::LogLine line{++l.seq, l.partial_level, l.partial};
            l.lines.push_back(line);
            if (l.lines.size() > kLogKeep) l.lines.pop_front();
            done.push_back(std::move(line));
            l.partial.clear();
            l.partial_level = 4;
            p = nl + 1;
        }
        sink = l.sink;
    }
    // Called after the lock is released, on a copy, so the sink may itself log or read the log
    // without deadlock.
    if (sink)
        for (auto &line : done) sink(line);
    return n;
}

namespace vk {

// Passing the last seq seen returns just the newer lines. Lines beyond the newest 4000 have been
// dropped, which shows as a gap in the numbers.
std::vector<LogLine> log_since(uint64_t after_seq) {
    Log &l = klog();
    std::lock_guard<std::mutex> g(l.m);
    std::vector<LogLine> out;
    for (auto &line : l.lines)
        if (line.seq > after_seq) out.push_back(line);
    return out;
}

void set_log_sink(std::function<void(const LogLine &)> sink) {
    Log &l = klog();
    std::lock_guard<std::mutex> g(l.m);
    l.sink = std::move(sink);
}

}  // namespace vk

// ---- memory ----------------------------------------------------------------------
extern "C" {
// A size of 0 is raised to 1 so that null can mean failure alone. The flags are ignored.
void *kmalloc(size_t size, int) { return malloc(size ? size : 1); }
void *kzalloc(size_t size, int) { return calloc(1, size ? size : 1); }
void kfree(const void *p) { free(const_cast<void *>(p)); }
void *vmalloc(unsigned long size) { return malloc(size ? size : 1); }
void vfree(const void *p) { free(const_cast<void *>(p)); }

// The whole range must fit in one registered region. The result points into that region's existing
// mapping, so iounmap has nothing to undo.
void __iomem *ioremap_nocache(unsigned long phys, size_t size) {
    vk::PhysRange r;
    if (!vk::phys_lookup(phys, &r) || r.avail < size) {
        printk(KERN_ERR "ioremap: no memory at 0x%08lx (+%zu)\n", phys, size);
        return nullptr;
    }
    return r.ptr;
}
void iounmap(volatile void __iomem *) {}
}

namespace {

struct PhysEntry {
    uint64_t size;
    int memfd;
    void *ptr;
};
std::mutex g_phys_m;
std::map<uint64_t, PhysEntry> &phys_map() {
    static auto *m = new std::map<uint64_t, PhysEntry>;
    return *m;
}

}  // namespace

namespace vk {

// The descriptor and pointer are only recorded; unregistering neither closes nor unmaps them.
// Regions must not overlap, because the lookup examines just the nearest base at or below the
// address.
void phys_register(uint64_t phys, uint64_t size, int memfd, void *ptr) {
    std::lock_guard<std::mutex> g(g_phys_m);
    phys_map()[phys] = PhysEntry{size, memfd, ptr};
}

void phys_unregister(uint64_t phys) {
    std::lock_guard<std::mutex> g(g_phys_m);
    phys_map().erase(phys);
}

bool phys_lookup(uint64_t phys, PhysRange *out) {
    std::lock_guard<std::mutex> g(g_phys_m);
    auto &m = phys_map();
    // upper_bound finds the first base above the address, so the entry before it is the candidate.
    // With a region at 0x1000 of size 0x200, address 0x1180 gives offset 0x180 and 0x80 bytes
    // available, while 0x1200 is already outside.
    auto it = m.upper_bound(phys);
    if (it == m.begin()) return false;
    --it;
    uint64_t off = phys - it->first;
    if (off >= it->second.size) return false;
    out->memfd = it->second.memfd;
    out->offset = off;
    out->ptr = static_cast<char *>(it->second.ptr) + off;
    out->avail = it->second.size - off;
    return true;
}

}  // namespace vk

// ---- user copies --------------------------------------------------------------------
namespace {

// Null means this thread has no user memory, and then each non-empty copy fails whole.
thread_local vk::UserAccess *t_user = nullptr;
std::atomic<int> g_copy_faults{0};

// Uses up one planned failure. The exchange reloads n when another thread got there first, so the
// count never drops below 0 and exactly the requested number of copies fail.
bool copy_fault() {
    int n = g_copy_faults.load();
    while (n > 0)
        if (g_copy_faults.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

}  // namespace

namespace vk {

unsigned long LocalUserAccess::copy_in(void *to, unsigned long from_user, unsigned long n) {
    memcpy(to, reinterpret_cast<const void *>(from_user), n);
    return 0;
}
unsigned long LocalUserAccess::copy_out(unsigned long to_user, const void *from, unsigned long n) {
    memcpy(reinterpret_cast<void *>(to_user), from, n);
    return 0;
}

// Returns the previous access so that a nested user can put it back.
UserAccess *set_user_access(UserAccess *ua) {
    UserAccess *old = t_user;
    t_user = ua;
    return old;
}

void fault_copy_fail(int n) { g_copy_faults.store(n < 0 ? 0 : n); }

}  // namespace vk

extern "C" {
// Returns the number of bytes not copied, so 0 is success. Empty copies, and copies without a
// UserAccess, do not use up a planned failure.
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n) {
    if (n == 0) return 0;
    if (!t_user || copy_fault()) return n;
    return t_user->copy_out(reinterpret_cast<unsigned long>(to), from, n);
}
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n) {
    if (n == 0) return 0;
    if (!t_user || copy_fault()) {
        memset(to, 0, n);  // as Linux: the uncopied tail is zeroed
        return n;
    }
    return t_user->copy_in(to, reinterpret_cast<unsigned long>(from), n);
}
}

// ---- time ------------------------------------------------------------------------------
namespace {

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
// The zero point of jiffies. With HZ at 100, for instance, a tick is 10,000,000 ns and jiffy 250
// begins 2.5 s after it.
const int64_t g_boot_ns = mono_ns();
constexpr int64_t kTickNs = 1000000000 / HZ;

}  // namespace

namespace vkint {

int64_t jiffies_deadline_ns(unsigned long j) { return g_boot_ns + int64_t(j) * kTickNs; }
timespec to_timespec(int64_t ns) {
    timespec ts;
    ts.tv_sec = ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    return ts;
}
int64_t now_ns() { return mono_ns(); }

}  // namespace vkint

extern "C" {
unsigned long vk_jiffies(void) { return static_cast<unsigned long>((mono_ns() - g_boot_ns) / kTickNs); }

void msleep(unsigned int msecs) {
    timespec ts = vkint::to_timespec(mono_ns() + int64_t(msecs) * 1000000);
    // The deadline is absolute, so a sleep restarted after a signal does not grow longer.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}
unsigned long msleep_interruptible(unsigned int msecs) {
    msleep(msecs);
    return 0;
}
void udelay(unsigned long usecs) {
    timespec ts = vkint::to_timespec(mono_ns() + int64_t(usecs) * 1000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}
void do_gettimeofday(struct timeval *tv) { gettimeofday(tv, nullptr); }
}

// ---- tasks ---------------------------------------------------------------------------------
struct task_struct {
    std::string name;
    std::thread thread;
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    bool ran = false;
    std::atomic<bool> should_stop{false};
    bool stop_woken = false;  // the stop's one wake-up was handed to a sleep (own thread only)
    // Lets kthread_stop find the queue to wake. It is set before the sleeper tests should_stop,
    // and kthread_stop sets should_stop before reading it, so at least one side sees the other.
    std::atomic<wait_queue_head_t *> sleeping_on{nullptr};
    int ret = 0;
    int (*fn)(void *) = nullptr;
    void *data = nullptr;
    bool kthread = false;
};

namespace {

thread_local task_struct *t_task = nullptr;
thread_local std::unique_ptr<task_struct> t_foreign;

}  // namespace

extern "C" {
// A thread not made by kthread_create gets a task on first use, owned by t_foreign and freed when
// that thread ends. Its pointer must not be kept beyond that.
struct task_struct *vk_current(void) {
    if (!t_task) {
        t_foreign = std::make_unique<task_struct>();
        t_task = t_foreign.get();
    }
    return t_task;
}

int signal_pending(struct task_struct *task) {
    // Only the caller's own task can be asked about, because t_user belongs to the calling thread.
    // Kernel threads have no signals.
    if (task != t_task || task->kthread) return 0;
    return t_user && t_user->signal_pending();
}

// The new thread waits at a gate until wake_up_process opens it, so the creator can finish its
// setup first. A stop before that ends the thread without calling threadfn.
struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char *namefmt, ...) {
    auto *t = new task_struct;
    char name[64];
    va_list ap;
    va_start(ap, namefmt);
    vsnprintf(name, sizeof name, namefmt, ap);
    va_end(ap);
    t->name = name;
    t->fn = threadfn;
    t->data = data;
    t->kthread = true;
    t->thread = std::thread([t] {
        t_task = t;
        // Thread names hold at most 15 characters plus the terminator; a longer one would be
        // rejected, not shortened.
        pthread_setname_np(pthread_self(), t->name.substr(0, 15).c_str());
        {
            std::unique_lock<std::mutex> g(t->m);
            t->cv.wait(g, [t] { return t->woken || t->should_stop.load(); });
            if (!t->woken) return;  // stopped before it ever ran
            t->ran = true;
        }
        t->ret = t->fn(t->data);
    });
    // named before it runs, as a kernel thread is from its creation
    pthread_setname_np(t->thread.native_handle(), t->name.substr(0, 15).c_str());
    return t;
}

// Only opens the start gate: woken is never cleared, so the first call returns 1 and later ones 0.
// Sleepers on a wait queue are woken by __wake_up.
int wake_up_process(struct task_struct *task) {
    std::lock_guard<std::mutex> g(task->m);
    if (task->woken) return 0;
    task->woken = true;
    task->cv.notify_all();
    return 1;
}

int kthread_should_stop(void) { return t_task && t_task->should_stop.load(); }

// Blocks until the thread function returns, so that function has to check kthread_should_stop, and
// a thread cannot stop itself. The task is deleted here and the pointer is dead afterwards. A
// thread that never ran gives -EINTR.
int kthread_stop(struct task_struct *task) {
    {
        std::lock_guard<std::mutex> g(task->m);
        task->should_stop = true;
        task->cv.notify_all();
    }
    if (wait_queue_head_t *q = task->sleeping_on.load()) __wake_up(q);
    if (task->thread.joinable()) task->thread.join();
    int ret = task->ran ? task->ret : -EINTR;
    delete task;
    return ret;
}

void schedule(void) { std::this_thread::yield(); }
long schedule_timeout(long timeout) {
    msleep(jiffies_to_msecs(static_cast<unsigned long>(timeout)));
    return 0;
}
}

// ---- wait queues ------------------------------------------------------------------------------
struct vk_waiter {
    void (*fn)(void *);
    void *ctx;
    std::vector<wait_queue_head_t *> queues;  // queues it was put on (poll_wait)
    vk_waiter *next = nullptr;                // within one queue's list
};

namespace {

// A waiter may be on several queues; each queue keeps its own chain of
// nodes pointing at the waiter.
struct PollNode {
    vk_waiter *w;
    PollNode *next;
};

}  // namespace

extern "C" {
void init_waitqueue_head(wait_queue_head_t *q) {
    pthread_mutex_init(&q->lock, nullptr);
    pthread_cond_init(&q->cond, nullptr);
    q->seq = 0;
    q->pollers = nullptr;
}

// Callbacks run with the queue's lock held, so they must not use the same queue. In return, once
// poll_done has had the lock, no callback for that waiter is running or can start from this queue.
void __wake_up(wait_queue_head_t *q) {
    pthread_mutex_lock(&q->lock);
    q->seq++;
    pthread_cond_broadcast(&q->cond);
    for (auto *n = reinterpret_cast<PollNode *>(q->pollers); n; n = n->next) n->w->fn(n->w->ctx);
    pthread_mutex_unlock(&q->lock);
}

unsigned long vk_wq_seq(wait_queue_head_t *q) {
    pthread_mutex_lock(&q->lock);
    unsigned long s = q->seq;
    pthread_mutex_unlock(&q->lock);
    return s;
}

// The caller reads vk_wq_seq, tests its condition, then sleeps with that number. A wake-up in
// between changes seq and the sleep returns at once. The result is 0 on time-out, -ERESTARTSYS on
// a signal, otherwise the ticks left.
long vk_wq_sleep(wait_queue_head_t *q, unsigned long seq, long timeout, int interruptible) {
    task_struct *self = vk_current();
    const bool forever = timeout >= MAX_SCHEDULE_TIMEOUT;
    const int64_t start = mono_ns();
    const int64_t deadline = forever ? INT64_MAX : start + int64_t(timeout) * kTickNs;
    // A program's request may be ended by the program (a signal or its exit);
    // that is looked at between slices of the sleep.
    const bool sliced = interruptible && !self->kthread && t_user;
    self->sleeping_on = q;
    long result = 0;
    pthread_mutex_lock(&q->lock);
    for (;;) {
        // A stop wakes the thread once, as on Linux: the caller looks at its
        // condition again, and a later sleep runs to its wake-up or time-out
        // (ending every sleep at once would spin a wait whose condition does
        // not look at the stop).
        const bool stop_wake = self->kthread && !self->stop_woken && self->should_stop.load();
        if (q->seq != seq || stop_wake) {
            if (stop_wake) self->stop_woken = true;
            // Rounded up, so 2.3 ticks left count as 3. The floor of 1 keeps a wake-up at the very
            // deadline distinct from a time-out.
            int64_t left = forever ? MAX_SCHEDULE_TIMEOUT : (deadline - mono_ns() + kTickNs - 1) / kTickNs;
            result = left < 1 ? 1 : static_cast<long>(left);
            break;
        }
        int64_t now = mono_ns();
        if (now >= deadline) {
            result = 0;
            break;
        }
        if (sliced) {
            // The lock is dropped because signal_pending calls out to the UserAccess. A wake-up
            // may arrive meanwhile, so seq is compared again before waiting.
            pthread_mutex_unlock(&q->lock);
            bool sig = signal_pending(self);
            pthread_mutex_lock(&q->lock);
            if (sig) {
                result = -ERESTARTSYS;
                break;
            }
            if (q->seq != seq) continue;
        }
        int64_t until = deadline;
        // A signal does not touch the condition variable, so the wait is cut into slices of at
        // most 100 ms to notice one.
        if (sliced) until = std::min<int64_t>(until, now + 100 * 1000000LL);
        timespec ts = vkint::to_timespec(until);
        pthread_cond_clockwait(&q->cond, &q->lock, CLOCK_MONOTONIC, &ts);
    }
    pthread_mutex_unlock(&q->lock);
    self->sleeping_on = nullptr;
    return result;
}

void poll_wait(struct file *, wait_queue_head_t *q, poll_table *p) {
    auto *w = reinterpret_cast<vk_waiter *>(p);
    if (!w || !q) return;
    pthread_mutex_lock(&q->lock);
    auto *n = new PollNode{w, reinterpret_cast<PollNode *>(q->pollers)};
    // The field is declared as a waiter pointer but holds the head of the PollNode chain;
    // __wake_up and poll_done cast it back the same way.
    q->pollers = reinterpret_cast<vk_waiter *>(n);
    pthread_mutex_unlock(&q->lock);
    w->queues.push_back(q);
}
}

// ---- read-copy update ---------------------------------------------------------------------------
// Readers count themselves in one of two epochs; a grace period moves new
// readers to the other epoch and waits for the old one to empty, twice, so
// a reader that looked at the epoch just before a move is waited for too.
namespace {

struct Rcu {
    std::atomic<unsigned> epoch{0};
    std::atomic<long> readers[2] = {0, 0};
    std::mutex grace;  // one grace period at a time
    std::mutex m;
    std::condition_variable emptied;
};
Rcu &rcu() {
    static Rcu *r = new Rcu;  // readers may run while the process ends
    return *r;
}
// Only the outermost lock and unlock count the reader. The slot is remembered because the epoch
// may move before the unlock, which must decrement the slot it entered.
thread_local int t_rcu_nest = 0;
thread_local unsigned t_rcu_epoch = 0;

}  // namespace

extern "C" {
void rcu_read_lock(void) {
    if (t_rcu_nest++ > 0) return;
    Rcu &r = rcu();
    t_rcu_epoch = r.epoch.load() & 1;
    r.readers[t_rcu_epoch].fetch_add(1);
    // Either the writer sees this reader or the reader sees the new pointer.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void rcu_read_unlock(void) {
    if (--t_rcu_nest > 0) return;
    Rcu &r = rcu();
    if (r.readers[t_rcu_epoch].fetch_sub(1) == 1) {
        // Taking the mutex keeps this notice from falling between the writer's check of the count
        // and its wait, where it would be lost.
        std::lock_guard<std::mutex> g(r.m);
        r.emptied.notify_all();
    }
}

// From epoch 4, the first pass moves to 5 and waits for slot 0, the second moves to 6 and waits
// for slot 1. Calling it inside a read section would wait for the caller itself.
void synchronize_rcu(void) {
    Rcu &r = rcu();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::lock_guard<std::mutex> one(r.grace);
    for (int pass = 0; pass < 2; ++pass) {
        const unsigned old = r.epoch.fetch_add(1) & 1;
        std::unique_lock<std::mutex> g(r.m);
        r.emptied.wait(g, [&] { return r.readers[old].load() == 0; });
    }
}
}

namespace vk {

vk_waiter *waiter_new(void (*fn)(void *), void *ctx) {
    auto *w = new vk_waiter;
    w->fn = fn;
    w->ctx = ctx;
    return w;
}

// Takes the waiter off its queues but leaves it usable for another poll. If it was queued twice on
// one queue, the first visit removes both nodes and the second finds none.
void OpenFile::poll_done(vk_waiter *w) {
    for (wait_queue_head_t *q : w->queues) {
        pthread_mutex_lock(&q->lock);
        auto **pp = reinterpret_cast<PollNode **>(&q->pollers);
        while (*pp) {
            if ((*pp)->w == w) {
                PollNode *dead = *pp;
                *pp = dead->next;
                delete dead;
            } else {
                pp = &(*pp)->next;
            }
        }
        pthread_mutex_unlock(&q->lock);
    }
    w->queues.clear();
}

void waiter_free(vk_waiter *w) {
    if (!w) return;
    // Must come before the delete, as the queues hold bare pointers to the waiter.
    OpenFile::poll_done(w);
    delete w;
}

}  // namespace vk

// ---- timers ----------------------------------------------------------------------------------------
namespace {

// The set is ordered by address, not by time, so changing expires cannot disturb it, and the loop
// scans for the earliest timer on each round. Everything here is guarded by m, and running names
// the timer whose handler is being called.
struct TimerWheel {
    std::mutex m;
    std::condition_variable cv;
    std::set<timer_list *> active;
    timer_list *running = nullptr;
    std::thread::id runner;
    std::condition_variable done;
    std::thread thread;
    bool started = false;

    // Must be called with m held, so that only one thread is ever started.
    void start() {
        if (started) return;
        started = true;
        thread = std::thread([this] { loop(); });
        thread.detach();  // runs for the life of the board
    }

    void loop() {
        pthread_setname_np(pthread_self(), "ktimer");
        std::unique_lock<std::mutex> g(m);
        runner = std::this_thread::get_id();  // read by del_timer_sync under the lock
        for (;;) {
            timer_list *next = nullptr;
            for (timer_list *t : active)
                if (!next || time_before(t->expires, next->expires)) next = t;
            if (!next) {
                cv.wait(g);
                continue;
            }
            if (time_before(vk_jiffies(), next->expires)) {
                auto tp = std::chrono::steady_clock::time_point(
                    std::chrono::nanoseconds(vkint::jiffies_deadline_ns(next->expires)));
                cv.wait_until(g, tp);
                // The timer may have been moved, deleted or overtaken during the wait, so the
                // choice is made afresh.
                continue;
            }
            active.erase(next);
            next->vk_pending = 0;
            running = next;
            // Copied while the lock is held: once it is released the handler may re-arm or free
            // the timer, and the loop no longer reads it.
            void (*fn)(unsigned long) = next->function;
            unsigned long data = next->data;
            g.unlock();
            if (fn) fn(data);
            g.lock();
            running = nullptr;
            done.notify_all();
        }
    }
};
TimerWheel &wheel() {
    static auto *w = new TimerWheel;
    return *w;
}

// Takes the timer off the wheel (the wheel's lock held); 1 when it was pending.
int unlink_timer(TimerWheel &w, timer_list *timer) {
    int was = timer->vk_pending;
    w.active.erase(timer);
    timer->vk_pending = 0;
    return was;
}

}  // namespace

extern "C" {
// Does not set function or data; the caller fills those in before arming.
void init_timer(struct timer_list *timer) {
    timer->vk_pending = 0;
    timer->expires = 0;
}

// Re-arming a pending timer moves it, since the set holds it once. The loop is woken because the
// new time may be earlier than the one it waits for; a time already past runs at once. Returns 1
// if the timer was pending.
int mod_timer(struct timer_list *timer, unsigned long expires) {
    TimerWheel &w = wheel();
    std::lock_guard<std::mutex> g(w.m);
    w.start();
    int was = timer->vk_pending;
    timer->expires = expires;
    timer->vk_pending = 1;
    w.active.insert(timer);
    w.cv.notify_all();
    return was;
}

void add_timer(struct timer_list *timer) { mod_timer(timer, timer->expires); }

// Does not wait for a handler that is already running, so the timer must not be freed on the
// strength of this call; del_timer_sync waits.
int del_timer(struct timer_list *timer) {
    TimerWheel &w = wheel();
    std::lock_guard<std::mutex> g(w.m);
    return unlink_timer(w, timer);
}

// The wait is skipped on the timer thread itself, where a handler deleting its own timer would
// otherwise wait forever. Callers must not hold a lock the handler needs. The result tells only
// whether the timer was pending at entry.
int del_timer_sync(struct timer_list *timer) {
    TimerWheel &w = wheel();
    std::unique_lock<std::mutex> g(w.m);
    int was = unlink_timer(w, timer);
    // A handler that re-arms itself is caught on the next round.
    while (w.running == timer && std::this_thread::get_id() != w.runner) {
        w.done.wait(g);
        unlink_timer(w, timer);
    }
    return was;
}

int timer_pending(const struct timer_list *timer) {
    TimerWheel &w = wheel();
    std::lock_guard<std::mutex> g(w.m);
    return timer->vk_pending;
}
}
