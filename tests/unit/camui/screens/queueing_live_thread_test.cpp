// The live screen's worker: which codes survive a busy worker, the order,
// code 2 during a mode change, and pushes from the worker and from several
// threads at once.
#include "screens/QueueingLiveThread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Globals.h"
#include "eventually.h"

using namespace std::chrono_literals;
using testwait::eventually;

namespace {

// A worker whose emitted codes are recorded; a handler may run first.
struct Worker {
    std::mutex m;
    std::vector<int> seen;
    std::function<void(int)> handler;
    std::atomic<bool> modeChanging{false};
    QueueingLiveThread q{60, false};  // last: ends before the rest goes

    Worker() {
        q.signal.connect([this](int code) {
            if (handler) handler(code);
            std::lock_guard<std::mutex> g(m);
            seen.push_back(code);
        });
        q.setModeChangeCheck([this] { return modeChanging.load(); });
        q.start();
        EXPECT_TRUE(testwait::eventually([&] { return q.isRunning(); })) << "the worker did not start";
    }
    std::vector<int> codes() {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }
    size_t count() { return codes().size(); }
    bool idleAfter(size_t n) { return count() >= n && !q.isBusy(); }
};

// A gate the handler waits at until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
    void wait() {
        std::unique_lock<std::mutex> lk(m);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [this] { return open; });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, 5s, [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

}  // namespace

TEST(QueueingLiveThread, WhileBusyOnlyTheUsersCodesAndTheTickAreDropped) {
    Worker w;
    // Idle, a tap's code is taken.
    w.q.push(1);
    ASSERT_TRUE(eventually([&] { return w.idleAfter(1); }));

    Gate gate;
    w.handler = [&](int code) {
        if (code == 9) gate.wait();
    };
    w.q.push(9);
    ASSERT_TRUE(gate.waitEntered());
    ASSERT_TRUE(w.q.isBusy());
    // code: kept (true) or dropped while code 9 runs
    const std::vector<std::pair<int, bool>> table = {
        {1, false},  {2, false},  {3, false},  {4, false},  {5, false},  {6, true},   {7, true},
        {8, false},  {9, true},   {10, true},  {11, true},  {12, false}, {13, true},  {15, true},
        {16, true},  {17, true},  {18, true},  {20, true},  {12, false}, {18, true},  {1, false},
    };
    std::vector<int> expected = {1, 9};
    for (auto [code, kept] : table) {
        w.q.push(code);
        if (kept) expected.push_back(code);
    }
    EXPECT_TRUE(w.q.contains(20));
    EXPECT_FALSE(w.q.contains(12));
    gate.release();
    ASSERT_TRUE(eventually([&] { return w.idleAfter(expected.size()); }));
    EXPECT_EQ(w.codes(), expected);
    EXPECT_FALSE(w.q.contains(20));
}

TEST(QueueingLiveThread, CodeTwoIsDiscardedDuringAModeChangeAndHoldsMenuOpening) {
    Worker w;
    int openingDuringTwo = -1;
    w.handler = [&](int code) {
        if (code == 2) openingDuringTwo = menuOpening.load();
    };
    menuOpening = 0;
    w.modeChanging = true;
    w.q.push(2);
    w.q.push(10);
    ASSERT_TRUE(eventually([&] { return w.idleAfter(1); }));
    EXPECT_EQ(w.codes(), std::vector<int>{10});
    EXPECT_EQ(openingDuringTwo, -1);

    w.modeChanging = false;
    w.q.push(2);
    ASSERT_TRUE(eventually([&] { return w.idleAfter(2); }));
    EXPECT_EQ(w.codes(), (std::vector<int>{10, 2}));
    EXPECT_EQ(openingDuringTwo, 1);
    EXPECT_EQ(menuOpening.load(), 0);
}

TEST(QueueingLiveThread, PushesFromTheWorkerAndFromFourThreadsAreAllTakenInOrder) {
    Worker w;
    // A handler that pushes: its follow-up is queued (the worker holds no
    // lock), its tick is dropped (the worker is busy).
    bool queuedSeen = false;
    w.handler = [&](int code) {
        if (code == 9) {
            w.q.push(10);
            w.q.push(8);
            queuedSeen = w.q.contains(10);
        }
    };
    w.q.push(9);
    ASSERT_TRUE(eventually([&] { return w.idleAfter(2); }));
    EXPECT_EQ(w.codes(), (std::vector<int>{9, 10}));
    EXPECT_TRUE(queuedSeen);

    // One push at a time, each awaited: a lost wake-up would leave a code
    // waiting for the 60 s time-out.
    for (int i = 0; i < 200; i++) {
        w.q.push(100 + i);
        ASSERT_TRUE(eventually([&] { return w.count() == 3 + static_cast<size_t>(i); }, 2s)) << "push " << i;
    }

    // Four producers at once; codes 100000 + 1000 t + i.
    w.handler = nullptr;
    const size_t before = w.count();
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; t++)
        producers.emplace_back([&w, t] {
            for (int i = 0; i < 500; i++) w.q.push(100000 + 1000 * t + i);
        });
    for (auto &p : producers) p.join();
    ASSERT_TRUE(eventually([&] { return w.idleAfter(before + 2000); }));
    auto all = w.codes();
    ASSERT_EQ(all.size(), before + 2000);
    int next[4] = {0, 0, 0, 0};
    for (size_t k = before; k < all.size(); k++) {
        int t = (all[k] - 100000) / 1000, i = (all[k] - 100000) % 1000;
        ASSERT_TRUE(t >= 0 && t < 4) << all[k];
        EXPECT_EQ(i, next[t]) << "producer " << t;
        next[t] = i + 1;
    }
}
