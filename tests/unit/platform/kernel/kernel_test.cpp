// The kernel stand-in on its own: log, timers on jiffies, wait queues,
// kernel threads, user copies, module loading with parameters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "linux/vkernel.h"
#include "kernel_checks.h"
#include "vkernel_host.h"

namespace {

using Clock = std::chrono::steady_clock;

// A message without a level is expected at 4, one with KERN_ERR at 3. Text without a newline stays
// open, so the next call continues the same line.
TEST(KernelLog, LevelsAndLinesMadeOfSeveralCalls) {
    const vktest::LogSince log;
    printk(KERN_ERR "unit: broken %d\n", 3);
    printk("unit: part one ");
    printk("and two\n");
    EXPECT_TRUE(log.logged_at("unit: broken 3", 3));
    EXPECT_TRUE(log.logged_at("unit: part one and two", 4));
}

std::atomic<int> g_fired{0};
// Adds its argument instead of counting calls, so a total of 5 proves both that the argument
// arrived and that the timer fired once; a second firing would give 10.
void on_timer(unsigned long data) { g_fired += static_cast<int>(data); }

TEST(KernelTimers, FireOnJiffiesAndStopForGood) {
    EXPECT_EQ(HZ, 100);
    unsigned long j0 = vk_jiffies();
    // At 100 jiffies a second, 100 ms are 10 jiffies. The lower bound allows for starting in the
    // middle of a jiffy, the upper one for a late wake-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    unsigned long dj = vk_jiffies() - j0;
    EXPECT_GE(dj, 9u);
    EXPECT_LE(dj, 20u);

    g_fired = 0;
    timer_list t;
    setup_timer(&t, on_timer, 5);
    auto start = Clock::now();
    // Ten jiffies are about 100 ms, but the current jiffy is already partly used, so the check
    // below accepts anything from 80 ms.
    mod_timer(&t, vk_jiffies() + 10);
    EXPECT_TRUE(timer_pending(&t));
    while (g_fired == 0 && Clock::now() - start < std::chrono::seconds(2))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(g_fired, 5);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(80));
    EXPECT_FALSE(timer_pending(&t));

    mod_timer(&t, vk_jiffies() + 5);
    // A result of 1 means the timer was still pending when it was removed. The sleep then outlasts
    // its 50 ms, so a timer that survived would raise the total to 10.
    EXPECT_EQ(del_timer_sync(&t), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(g_fired, 5);
}

TEST(KernelWaits, TimeoutAndWakeUp) {
    DECLARE_WAIT_QUEUE_HEAD(wq);
    volatile int flag = 0;
    auto start = Clock::now();
    // The flag stays 0, so the full 20 jiffies (200 ms) pass and the result is 0, which is how a
    // time-out is told from a condition that came true.
    long r = wait_event_timeout(wq, flag != 0, 20);
    EXPECT_EQ(r, 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The flag must be set before the wake-up: a woken waiter tests the condition again and
        // would go back to sleep if it were still false.
        flag = 1;
        wake_up(&wq);
    });
    start = Clock::now();
    // The limit is 500 jiffies, or 5 s, so returning within 2 s shows that the wake-up ended the
    // wait.
    r = wait_event_interruptible_timeout(wq, flag != 0, 500);
    waker.join();
    EXPECT_GT(r, 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    // a condition already true does not sleep and reports time left
    EXPECT_GT(wait_event_timeout(wq, flag != 0, 100), 0);
}

int thread_body(void *data) {
    auto *n = static_cast<std::atomic<int> *>(data);
    while (!kthread_should_stop()) {
        (*n)++;
        msleep(5);
    }
    return 42;
}

TEST(KernelThreads, RunUntilStoppedAndHandBackTheirResult) {
    std::atomic<int> n{0};
    task_struct *t = kthread_run(thread_body, &n, "unit_%d", 1);
    ASSERT_FALSE(IS_ERR(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Stopping waits for the body to return and passes on its 42, so the count read next is final.
    // About 12 rounds of 5 ms fit into the 60 ms; more than 3 are required.
    EXPECT_EQ(kthread_stop(t), 42);
    int after = n;
    EXPECT_GT(after, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(n, after);
    // one that never ran does not run
    task_struct *idle = kthread_create(thread_body, &n, "unit_idle");
    // A created thread sleeps until it is woken. Stopped before that, it never enters the body, so
    // the result is -EINTR instead of 42.
    EXPECT_EQ(kthread_stop(idle), -EINTR);
    EXPECT_EQ(n, after);
}

wait_queue_head_t g_stop_wq = __WAIT_QUEUE_HEAD_INITIALIZER(g_stop_wq);
std::atomic<int> g_stop_flag{0};
// Returns 1 when its 30 jiffies (300 ms) ran out and 2 when the flag ended the wait, so the caller
// can tell which happened.
int timed_waiter(void *) {
    // as the encoder thread waits for the VPU: a bound of its own, no stop in the condition
    long r = wait_event_interruptible_timeout(g_stop_wq, g_stop_flag.load() != 0, 30);
    return r == 0 ? 1 : 2;
}
int stop_waiter(void *) {
    // Stopping wakes the sleeper, which tests the condition again; because the stop is part of it,
    // the wait ends there.
    wait_event_interruptible(g_stop_wq, g_stop_flag.load() != 0 || kthread_should_stop());
    return 3;
}

TEST(KernelThreads, StopWakesASleeperOnceAndItsTimeoutStillEndsTheWait) {
    for (int delay_ms : {0, 50}) {  // stopped before and while it sleeps
        // Cleared before the rescue thread starts, which would otherwise leave its loop at once
        // and end the wait under test.
        g_stop_flag = 0;
        // should the wait not end by itself, the flag ends it after two seconds
        std::thread rescue([] {
            for (int i = 0; i < 200 && !g_stop_flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            g_stop_flag = 1;
            wake_up(&g_stop_wq);
        });
        task_struct *t = kthread_run(timed_waiter, nullptr, "unit_timed");
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        auto start = Clock::now();
        // The stop wakes the waiter, but its condition is still false, so it sleeps on for the
        // rest of its 300 ms and returns 1.
        EXPECT_EQ(kthread_stop(t), 1) << delay_ms;  // its own time-out, not the rescue
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000)) << delay_ms;
        // Lets the rescue thread leave its loop early. It must be joined before the next round
        // clears the flag, or it could set it again in the middle of that round.
        g_stop_flag = 1;
        rescue.join();
    }
    // a wait that looks at the stop ends at once
    g_stop_flag = 0;
    task_struct *t = kthread_run(stop_waiter, nullptr, "unit_stop");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto start = Clock::now();
    EXPECT_EQ(kthread_stop(t), 3);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
}

TEST(KernelCopies, FaultInjectionFailsTheNextCopies) {
    vk::LocalUserAccess local;
    vk::ScopedUser su(&local);
    int from = 5, to = 0;
    EXPECT_EQ(copy_from_user(&to, &from, sizeof to), 0u);
    EXPECT_EQ(to, 5);
    // The two failures are shared by both directions: the next copy_from_user and the copy_to_user
    // after it fail, and the third copy works. The result is the number of bytes not copied, so 0
    // means success.
    vk::fault_copy_fail(2);
    EXPECT_EQ(copy_from_user(&to, &from, sizeof to), sizeof to);
    EXPECT_EQ(to, 0);  // zeroed, never stale
    EXPECT_EQ(copy_to_user(&to, &from, sizeof to), sizeof to);
    EXPECT_EQ(copy_to_user(&to, &from, sizeof to), 0u);
    vk::ScopedUser none(nullptr);
    EXPECT_EQ(copy_to_user(&to, &from, sizeof to), sizeof to);  // no program: nothing copied
}

TEST(KernelModules, ParametersTwiceLoadedAndUnload) {
    const vktest::LogSince log;
    std::string why;
    // Neither refused load may leave the module registered, or the valid load further down would
    // end in -EEXIST.
    EXPECT_EQ(vk::module_load(VKTEST_KO, {"answer=x"}, &why), -EINVAL);
    EXPECT_EQ(why, "Invalid parameters");
    EXPECT_EQ(vk::module_load(VKTEST_KO, {"colour=red"}, &why), -EINVAL);
    EXPECT_TRUE(log.logged("vktest: Unknown parameter `colour'"));
    ASSERT_EQ(vk::module_load(VKTEST_KO, {"answer=9", "greeting=hi"}, &why), 0) << why;
    EXPECT_TRUE(log.logged("vktest: loaded, answer 9"));
    EXPECT_EQ(vk::module_load(VKTEST_KO, {}, &why), -EEXIST);
    EXPECT_EQ(why, "File exists");
    EXPECT_NE(vk::proc_modules_text().find("vktest "), std::string::npos);
    EXPECT_EQ(vk::module_info("vktest"),
              "parm:           answer:value that request 2 hands out (int)\n"
              "parm:           greeting:text of the /proc entry (charp)\n");
    std::string text;
    ASSERT_TRUE(vk::proc_read("vktest", &text));
    EXPECT_EQ(text, "answer=9 greeting=hi writes=0 last=- misc=0\n");
    // Both bytes are accepted, but the text read later shows last=e on one line, without the
    // written newline.
    EXPECT_EQ(vk::proc_write("vktest", "e\n"), 2);
    {
        std::unique_ptr<vk::OpenFile> misc;
        ASSERT_EQ(vk::OpenFile::open("vktest_misc", 1, &misc), 0);
        vk::LocalUserAccess local;
        vk::ScopedUser su(&local);
        char byte = 'x';
        EXPECT_EQ(misc->write(reinterpret_cast<unsigned long>(&byte), 1), 1);
        EXPECT_EQ(misc->ioctl(1, 0), -ENOTTY);  // no ioctl handler
        // Closed by hand while the user access is still in place; at the end of the block su and
        // local would be destroyed before misc.
        misc.reset();
    }
    ASSERT_TRUE(vk::proc_read("vktest", &text));
    EXPECT_EQ(text, "answer=9 greeting=hi writes=1 last=e misc=1\n");
    EXPECT_EQ(vk::nodes_of_module("vktest"), (std::vector<std::string>{"vktest", "vktest_misc"}));
    EXPECT_EQ(vk::module_unload("vktest", &why), 0);
    // The worker's result appears in the log once unloading has returned, and the module's device
    // nodes are gone by then too.
    EXPECT_TRUE(log.logged("vktest: worker ended with 7"));
    EXPECT_TRUE(vk::device_nodes().empty());
    EXPECT_EQ(vk::module_load("/nonexistent/x.ko", {}, &why), -ENOENT);
}

}  // namespace
