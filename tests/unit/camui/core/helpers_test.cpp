// camui's helper functions (one table of their edge cases) and the wait for
// the recorder with real child processes.
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "camui_test.h"
#include "core/Supervision.h"
#include "core/SysFunc.h"
#include "private_ns.h"

using namespace camtest;

namespace {

TEST(Helpers, EdgeCases) {
    ScratchDir d;
    std::vector<std::string> cmds;
    // The hook receives each command as text and returns 0, so the test can compare what a helper
    // would run. It holds a reference to `cmds`, so it has to be cleared before this test returns.
    setSysCommandHook([&](const std::string &c) {
        cmds.push_back(c);
        return 0;
    });
    setSpeakerVolume(5);
    setSpeakerVolume(-1);
    EXPECT_TRUE(cmds.empty()) << "levels outside 0..4 run nothing";
    setSpeakerVolume(0);
    setSpeakerVolume(3);
    // Each accepted level gives three commands, in the order 17, 28, 29: level 0 writes 0 to all
    // three, level 3 writes 22, 1 and 1.
    std::vector<std::string> want = {
        "/usr/bin/amixer -q cset numid=17 0", "/usr/bin/amixer -q cset numid=28 0",
        "/usr/bin/amixer -q cset numid=29 0", "/usr/bin/amixer -q cset numid=17 22",
        "/usr/bin/amixer -q cset numid=28 1", "/usr/bin/amixer -q cset numid=29 1"};
    EXPECT_EQ(want, cmds);
    setSysCommandHook(nullptr);

    // Half of -3 comes out as -2, rounded down, where plain C++ integer division would give -1.
    // The way back doubles, so -3 becomes -6.
    EXPECT_EQ(-2, screenToLdwsPosX(-3));
    EXPECT_EQ(-2, screenToLdwsPosY(-3));
    EXPECT_EQ(-6, ldwsPosToScreenX(-3));

    writeFile(d / "attr", "12345678");
    char buf[8];
    // The file holds 8 characters and the buffer 8 bytes: seven characters and the terminator fit,
    // and the cut still counts as success.
    ASSERT_EQ(0, readSysFile((d / "attr").c_str(), buf, sizeof buf));
    EXPECT_STREQ("1234567", buf);
    EXPECT_EQ(-1, readSysFile((d / "missing").c_str(), buf, sizeof buf));

    // whole base names: the order is strict, a prefix sorts first
    std::vector<std::string> names = {"/a/ac", "/b/a", "/c/ab", "/d/20140101_000000_N2.avi", "/e/a"};
    std::sort(names.begin(), names.end(), compareFileName);
    EXPECT_EQ((std::vector<std::string>{"/d/20140101_000000_N2.avi", "/b/a", "/e/a", "/c/ab", "/a/ac"}), names);
    // `std::sort` needs a strict order, so two paths with the same base name must compare false
    // both ways.
    EXPECT_FALSE(compareFileName("/x/a", "/y/a"));

    std::vector<std::string> parts;
    splitString(",,a,bb;;c,", parts, ",;");
    EXPECT_EQ((std::vector<std::string>{"a", "bb", "c"}), parts);

    int rss = 0, size = 0;
    EXPECT_EQ(1, readMemoryUsage(&rss, &size));
    EXPECT_GT(size, rss);
    EXPECT_GT(getMemTotal(), 1);
    EXPECT_TRUE(isProcessAlive(getpid()));
    EXPECT_EQ(8, getFileSize((d / "attr").c_str()));
    // A missing file reports 0, the same as an empty one, so a caller can't tell them apart by the
    // size.
    EXPECT_EQ(0, getFileSize((d / "missing").c_str()));
}

TEST(Helpers, SharedMemoryIsZeroedOnEveryAttachAndKeptToTheBoardsUser) {
    fixture::private_ipc();
    auto *p = static_cast<char *>(get_shm(1577, 36));
    ASSERT_NE(nullptr, p);
    memset(p, 0x55, 36);  // another program filled it
    auto *q = static_cast<char *>(get_shm(1577, 36));
    ASSERT_NE(nullptr, q);
    // Reading through the first mapping shows that both calls reached the same segment and that
    // the second one wiped it.
    EXPECT_EQ(std::string(36, '\0'), std::string(p, 36));
    shmid_ds ds;
    ASSERT_EQ(0, shmctl(shmget(1577, 36, 0), IPC_STAT, &ds));
    EXPECT_EQ(0600u, ds.shm_perm.mode & 0777);
}

pid_t child(int code, int sleepMs = 0) {
    pid_t p = fork();
    if (p == 0) {
        usleep(static_cast<useconds_t>(sleepMs) * 1000);
        _exit(code);
    }
    return p;
}

TEST(Supervision, TheWaitEndsOnlyWhenTheRecorderIsGone) {
    setSysCommandHook([](const std::string &) { return 0; });  // no "ps"
    // Preset to a value no child here exits with, so the 3 below must have been written by the
    // wait.
    int code = -1;
    EXPECT_EQ(RecorderEnd::Exited, monitorRecord(child(3), &code));
    EXPECT_EQ(3, code);

    pid_t k = child(0, 10000);
    kill(k, SIGKILL);
    EXPECT_EQ(RecorderEnd::Signalled, monitorRecord(k, &code));
    EXPECT_EQ(SIGKILL, code);

    // stopped: still waited for, until it goes on and ends
    pid_t s = child(7, 300);
    kill(s, SIGSTOP);
    std::atomic<bool> done{false};
    std::thread t([&] {
        monitorRecord(s, &code);
        done = true;
    });
    // The child sleeps 300 ms, so without the stop it would have ended well before these 500 ms
    // are over.
    usleep(500 * 1000);
    EXPECT_FALSE(done) << "a stopped recorder ended the wait";
    kill(s, SIGCONT);
    t.join();
    EXPECT_EQ(7, code);

    // reaped by another path (a card format): the wait ends, no spin
    pid_t g = child(0);
    int st;
    // This takes the child's exit status first, so `monitorRecord` has no child left to wait for.
    waitpid(g, &st, 0);
    EXPECT_EQ(RecorderEnd::Gone, monitorRecord(g, &code));
    setSysCommandHook(nullptr);
}

}  // namespace
