// Threads and timers. Time is the test clock's: a timer can only fire once
// the clock has reached its time, so "has not fired" is checked after a
// witness timer with the same clock has fired, never by sleeping.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include "guikit/mmsclock.h"
#include "guikit/mmsthread.h"
#include "guikit/mmstimer.h"
#include "kit_test.h"

namespace {

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override { MMSClock::setCurrent(clock); }
    void TearDown() override { MMSClock::setCurrent(nullptr); }

    // Fires a fresh single-shot timer at the clock's present time and waits
    // for it: every timer due by now has then had its chance as well.
    void witness() {
        std::atomic<int> fired{0};
        MMSTimer w(true);
        w.timeOut.connect([&] { fired++; });
        w.start(0);
        ASSERT_TRUE(eventually([&] { return fired == 1; }));
    }

    std::shared_ptr<MMSTestClock> clock = std::make_shared<MMSTestClock>();
};

struct Counter {
    std::atomic<int> n{0};
    void operator()() { n++; }
};

}  // namespace

TEST_F(TimerTest, SingleShotFiresOnceWhenItsTimeHasCome) {
    std::atomic<int> fired{0};
    MMSTimer t(true);
    t.timeOut.connect([&] { fired++; });
    t.start(100);
    clock->advance(99);
    witness();
    EXPECT_EQ(0, fired);
    EXPECT_TRUE(t.isRunning());
    clock->advance(1);
    ASSERT_TRUE(eventually([&] { return fired == 1; }));
    clock->advance(1000);
    witness();
    EXPECT_EQ(1, fired);
    EXPECT_FALSE(t.isRunning());

    // A restart drops the pending expiry and counts from now.
    t.start(100);
    clock->advance(60);
    t.start(100);
    clock->advance(60);
    witness();
    EXPECT_EQ(1, fired);
    clock->advance(40);
    ASSERT_TRUE(eventually([&] { return fired == 2; }));
}

TEST_F(TimerTest, RepeatingFiresEveryPeriodUntilStopped) {
    std::atomic<int> fired{0};
    MMSTimer t;
    t.timeOut.connect([&] { fired++; });
    t.start(100);
    for (int i = 1; i <= 3; i++) {
        clock->advance(100);
        ASSERT_TRUE(eventually([&] { return fired == i; })) << i;
    }
    t.stop();
    EXPECT_FALSE(t.isRunning());
    clock->advance(500);
    witness();
    EXPECT_EQ(3, fired);
}

TEST_F(TimerTest, ABlockedCallbackDelaysNoOtherTimer) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocked{false};
    std::mutex m;
    std::set<std::thread::id> threads;
    MMSTimer slow(true), fast;
    slow.timeOut.connect([&] {
        {
            std::lock_guard<std::mutex> g(m);
            threads.insert(std::this_thread::get_id());
        }
        blocked = true;
        released.wait_for(std::chrono::seconds(10));
    });
    std::atomic<int> fastFired{0};
    fast.timeOut.connect([&] {
        std::lock_guard<std::mutex> g(m);
        threads.insert(std::this_thread::get_id());
        fastFired++;
    });
    slow.start(10);
    fast.start(50);
    clock->advance(10);
    ASSERT_TRUE(eventually([&] { return blocked.load(); }));
    EXPECT_TRUE(slow.isRunning());  // a single-shot runs while inside its callback
    clock->advance(50);
    ASSERT_TRUE(eventually([&] { return fastFired == 1; }));
    clock->advance(50);
    ASSERT_TRUE(eventually([&] { return fastFired == 2; }));
    release.set_value();
    ASSERT_TRUE(eventually([&] { return !slow.isRunning(); }));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(2u, threads.size());
    EXPECT_EQ(0u, threads.count(std::this_thread::get_id()));
}

TEST_F(TimerTest, ACallbackMayStopOrDeleteItsOwnTimer) {
    std::atomic<int> stopped{0};
    MMSTimer self;
    self.timeOut.connect([&] {
        stopped++;
        self.stop();
    });
    self.start(10);

    std::atomic<int> deleted{0};
    auto *doomed = new MMSTimer;
    doomed->timeOut.connect([&] {
        deleted++;
        delete doomed;
    });
    doomed->start(10);

    // Each timer has its own thread, so a witness says nothing about when
    // the others ran: wait for the first calls, then check that no more come.
    clock->advance(10);
    ASSERT_TRUE(eventually([&] { return stopped == 1 && deleted == 1; }));
    for (int i = 0; i < 2; i++) clock->advance(10), witness();
    EXPECT_EQ(1, stopped);
    EXPECT_EQ(1, deleted);
}

TEST_F(TimerTest, TheSlotOfADeletedObjectIsNeverCalled) {
    struct Listener : sigc::trackable {
        std::atomic<int> *calls;
        void onTime() { (*calls)++; }
    };
    std::atomic<int> calls{0};
    auto *l = new Listener;
    l->calls = &calls;
    Counter alive;
    MMSTimer t;
    t.timeOut.connect(sigc::mem_fun(*l, &Listener::onTime));
    t.timeOut.connect([&alive] { alive(); });
    t.start(10);
    clock->advance(10);
    ASSERT_TRUE(eventually([&] { return alive.n == 1; }));
    EXPECT_EQ(1, calls);
    t.stop();
    delete l;
    t.start(10);
    clock->advance(10);
    ASSERT_TRUE(eventually([&] { return alive.n == 2; }));
    EXPECT_EQ(1, calls);
}

TEST(Thread, RunsDetachedAndReportsRunningOnlyInsideThreadMain) {
    struct Worker : MMSThread {
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        std::atomic<int> runs{0};
        void threadMain() override {
            runs++;
            started.wait_for(std::chrono::seconds(10));
        }
    } w;
    EXPECT_FALSE(w.isRunning());
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(eventually([&] { return w.isRunning() && w.runs == 1; }));
    EXPECT_FALSE(w.start());  // refused while it runs
    w.go.set_value();
    ASSERT_TRUE(eventually([&] { return !w.isRunning(); }));
    EXPECT_EQ("MMSThread", w.getIdentity());
    // Started again once it has ended.
    ASSERT_TRUE(eventually([&] { return w.start(); }));
    ASSERT_TRUE(eventually([&] { return w.runs == 2 && !w.isRunning(); }));
}
