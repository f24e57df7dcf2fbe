// Custom input events: posted from any thread, delivered in order on the
// kit's event thread to the signups whose prefix matches.
#include <atomic>
#include <mutex>
#include <vector>

#include "kit_test.h"

namespace {

// Filled on the kit's event thread and read by the test thread, hence the mutex. Both vectors grow
// together, one entry per event.
struct Received {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> events;  // poster, seq
    std::vector<std::thread::id> threads;
    void onEvent(MMSEvent *ev) {
        std::lock_guard<std::mutex> g(m);
        events.push_back({ev->getData("poster"), ev->getData("seq")});
        threads.push_back(std::this_thread::get_id());
    }
};

}  // namespace

TEST_F(KitTest, PostedEventsReachTheSubscriberInOrderOnTheKitThread) {
    // Declared before the signup, so it is destroyed after it and the connected slot never
    // outlives its target.
    Received got;
    MMSEventSignup signup("VEXAINPUTEVENT");
    signup.onEvent.connect(sigc::mem_fun(got, &Received::onEvent));
    ASSERT_TRUE(signup.executeSignup());

    auto poster = [](const std::string &name) {
        for (int i = 0; i < 100; i++) {
            MMSEvent ev(i % 2 ? "VEXAINPUTEVENT.RECORDER" : "VEXAINPUTEVENT.PLAYER");
            ev.setData("poster", name);
            ev.setData("seq", std::to_string(i));
            // An ASSERT in a lambda leaves only the lambda. A poster that fails stops early, and
            // the count of 200 below would then be missed too.
            ASSERT_TRUE(ev.send());
            MMSEvent other("OTHERKIT.EVENT");  // another prefix: not for this signup
            other.setData("poster", name);
            ASSERT_TRUE(other.send());
        }
    };
    std::thread a(poster, "a"), b(poster, "b");
    a.join();
    b.join();
    // Both posters are joined first, so nothing more can be queued and an idle dispatcher means
    // that everything was delivered.
    ASSERT_TRUE(mmsEventDispatcher->waitIdle(5000));

    std::lock_guard<std::mutex> g(got.m);
    ASSERT_EQ(200u, got.events.size());
    int next[2] = {0, 0};
    // Events of the two posters may interleave freely, but each poster's own must arrive as 0 to
    // 99. The comparison picks the counter: 0 for "a", 1 for "b".
    for (auto &[who, seq] : got.events) {
        ASSERT_TRUE(who == "a" || who == "b");
        EXPECT_EQ(std::to_string(next[who == "b"]++), seq) << who;
    }
    for (auto id : got.threads) EXPECT_EQ(mmsEventDispatcher->getThreadId(), id);
    EXPECT_NE(std::this_thread::get_id(), mmsEventDispatcher->getThreadId());
}

TEST_F(KitTest, NoEventReachesADeletedSubscriberOrSignup) {
    // Being trackable, the object has its mem_fun slots disconnected when it is destroyed. The
    // counter lives outside it so that it can still be read after the delete.
    struct Screen : sigc::trackable {
        std::atomic<int> *calls;
        void onEvent(MMSEvent *) { (*calls)++; }
    };
    std::atomic<int> screenCalls{0}, signupCalls{0}, witnessCalls{0};
    auto *screen = new Screen;
    screen->calls = &screenCalls;
    MMSEventSignup kept("VEXAINPUTEVENT.");
    kept.onEvent.connect(sigc::mem_fun(*screen, &Screen::onEvent));
    // The witness shows that the second event really was delivered. Without it, unchanged counts
    // elsewhere could just mean that nothing arrived.
    kept.onEvent.connect([&](MMSEvent *) { witnessCalls++; });
    kept.executeSignup();
    auto *dropped = new MMSEventSignup("VEXAINPUTEVENT.");
    dropped->onEvent.connect([&](MMSEvent *) { signupCalls++; });
    dropped->executeSignup();

    MMSEvent ev("VEXAINPUTEVENT.TIMEOUT");
    ev.setData("TIMEOUT", "DISPLAY");
    ASSERT_TRUE(ev.send());
    ASSERT_TRUE(mmsEventDispatcher->waitIdle(5000));
    EXPECT_EQ(1, screenCalls);
    EXPECT_EQ(1, signupCalls);

    // The dispatcher is idle here, so neither object is deleted in the middle of a delivery.
    delete screen;
    delete dropped;
    ASSERT_TRUE(ev.send());
    ASSERT_TRUE(mmsEventDispatcher->waitIdle(5000));
    EXPECT_EQ(2, witnessCalls);
    EXPECT_EQ(1, screenCalls);
    EXPECT_EQ(1, signupCalls);
}

TEST_F(KitTest, ASlotMaySignOffDuringItsOwnDelivery) {
    std::atomic<int> first{0}, second{0};
    auto *once = new MMSEventSignup("VEXAINPUTEVENT.MODE");
    once->onEvent.connect([&](MMSEvent *) {
        first++;
        // This destroys the signal and the slot that is running, so the delete comes last and no
        // capture is touched after it.
        delete once;  // on the event thread: no wait for itself
    });
    once->executeSignup();
    MMSEventSignup after("VEXAINPUTEVENT.MODE");
    after.onEvent.connect([&](MMSEvent *ev) {
        EXPECT_EQ("CHANGE", ev->getData("MODE"));
        second++;
    });
    after.executeSignup();
    MMSEvent ev("VEXAINPUTEVENT.MODE");
    ev.setData("MODE", "CHANGE");
    // Both events may be queued before the first is delivered. The deleted signup must still miss
    // the second, so it counts 1 and the other 2.
    ev.send();
    ev.send();
    ASSERT_TRUE(mmsEventDispatcher->waitIdle(5000));
    EXPECT_EQ(1, first);
    EXPECT_EQ(2, second);  // the signup after it was not skipped
}
