// The recorder's queue operations against a real System V queue, in an IPC
// namespace of this test's own so that nothing on the host is touched.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstring>
#include <string>
#include <thread>

#include "common/sysutil.h"
#include "system/system.msgq.h"

namespace {

// Exercises the queue wrapper on one real queue, looking at it from both sides: through
// msgq_post_at and msgq_recv, and through raw msgsnd and msgrcv calls that show the bytes
// themselves. SetUp moves the process into its own IPC namespace before it opens the queue; the
// other order would open the host's. The tests share that queue, so each drains it before it
// starts.
class OwnIpcNamespace : public testing::Environment {
  public:
    void SetUp() override {
        // Before any thread exists; a user namespace makes it work unprivileged.
        if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0 && unshare(CLONE_NEWIPC) != 0)
            GTEST_SKIP() << "no private IPC namespace: " << strerror(errno);
        ASSERT_EQ(msgq_open(), 1);
    }
};
// Registered during static initialisation, so SetUp runs before the first test; GoogleTest owns
// the object and deletes it.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new OwnIpcNamespace);

// Looks the queue up anew on each call and never creates it, so it follows a recreated queue and
// gives -1 when there is none.
int raw_queue() { return msgget(SYSTEM_MSGQ_KEY, 0); }

// Type 0 takes messages of any type, and the last argument 1 makes an empty queue return at once,
// which ends the loop.
void drain() {
    system_msg_t m;
    while (msgq_recv(&m, 0, 1) >= 0) {
    }
}

TEST(Msgq, BodyIsSeventySixBytesOnTheWire) {
    drain();
    ASSERT_EQ(msgq_post_at("t", 1, MSGQ_UI, MSG_UI_CLOSED_TRACOR, 7, -3), 1);
    struct {
        long mtype;
        char body[200];
    } raw;
    ssize_t n = msgrcv(raw_queue(), &raw, sizeof raw.body, MSGQ_UI, IPC_NOWAIT);
    // The length leaves out mtype: 4 bytes of command, 64 of text and two parameters of 4 make 76,
    // which puts the parameters at 68 and 72.
    ASSERT_EQ(n, 76);
    int32_t command, param, param2;
    memcpy(&command, raw.body, 4);
    memcpy(&param, raw.body + 68, 4);
    memcpy(&param2, raw.body + 72, 4);
    EXPECT_EQ(command, 2012);
    EXPECT_EQ(param, 7);
    EXPECT_EQ(param2, -3);
}

TEST(Msgq, LongerMessagesAreCutAndTextIsAlwaysTerminated) {
    drain();
    struct {
        long mtype;
        char body[120];
    } raw;
    raw.mtype = MSGQ_APP;
    memset(raw.body, 'A', sizeof raw.body);
    int32_t cmd = MSG_UI_PLAYER_START;
    memcpy(raw.body, &cmd, 4);
    ASSERT_EQ(msgsnd(raw_queue(), &raw, sizeof raw.body, IPC_NOWAIT), 0);
    system_msg_t m;
    ASSERT_EQ(msgq_recv(&m, MSGQ_APP, 1), 76);
    EXPECT_EQ(m.command, MSG_UI_PLAYER_START);
    // The sender filled all 64 text bytes with 'A', so 63 means the receiver wrote the terminator
    // over the last one.
    EXPECT_EQ(strlen(m.text), 63u);
    EXPECT_EQ(msgq_recv(&m, MSGQ_APP, 1), -1);  // nothing left blocking the head
}

TEST(Msgq, ReceiveTakesOnlyItsOwnMtypeInOrder) {
    drain();
    msgq_post_at("t", 1, MSGQ_EVENT_MANAGER, MSG_EVENT_MANUAL_KEY);
    msgq_post_at("t", 1, MSGQ_RECORD_MANAGER, MSG_RECORD_READY);
    msgq_post_at("t", 1, MSGQ_RECORD_MANAGER, MSG_RECORD_CLOSE);
    system_msg_t m;
    ASSERT_GT(msgq_recv(&m, MSGQ_RECORD_MANAGER, 1), 0);
    EXPECT_EQ(m.command, MSG_RECORD_READY);
    ASSERT_GT(msgq_recv(&m, MSGQ_RECORD_MANAGER, 1), 0);
    EXPECT_EQ(m.command, MSG_RECORD_CLOSE);
    ASSERT_GT(msgq_recv(&m, MSGQ_EVENT_MANAGER, 1), 0);
    EXPECT_EQ(m.command, MSG_EVENT_MANUAL_KEY);
}

TEST(Msgq, FullQueueFailsAtOnceWithTheFailureLine) {
    drain();
    testing::internal::CaptureStderr();
    int sent = 0;
    // The bound only keeps the loop finite should the queue never fill.
    for (; sent < 100000; ++sent) {
        system_msg_t m{};
        m.mtype = MSGQ_UI;
        m.command = 1;
        if (msgq_send(&m) != 0) break;
    }
    ASSERT_LT(sent, 100000);
    // The post returns 1 although the message is lost, so the line on stderr is the only sign of
    // it. The exact match also requires the failed msgq_send above to print nothing.
    EXPECT_EQ(msgq_post_at("disk/disk.manager.cpp", 42, MSGQ_UI, MSG_UI_REC_NOR), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "disk/disk.manager.cpp:42::msgsnd error : \n");
    drain();
}

TEST(Msgq, ARemovedQueueIsReopened) {
    drain();
    ASSERT_EQ(msgctl(raw_queue(), IPC_RMID, nullptr), 0);
    system_msg_t m;
    EXPECT_EQ(msgq_recv(&m, MSGQ_APP, 1), -1);  // notices the removal
    ASSERT_GE(raw_queue(), 0) << "queue recreated";
    msgq_post_at("t", 1, MSGQ_APP, MSG_POWER_ON);
    ASSERT_GT(msgq_recv(&m, MSGQ_APP, 1), 0);
    EXPECT_EQ(m.command, MSG_POWER_ON);
}

TEST(Msgq, BlockingReceiveWaitsForTheSender) {
    drain();
    std::thread sender([] {
        // The 50 ms make it likely that the receiver is already waiting; the test passes in either
        // order, because a message sent early stays queued.
        usleep(50000);
        msgq_post_at("t", 1, MSGQ_APP, MSG_UI_CFG_COMPLETE);
    });
    system_msg_t m;
    int n;
    while ((n = msgq_recv(&m, MSGQ_APP, 0)) < 0) {
    }
    sender.join();
    EXPECT_EQ(m.command, MSG_UI_CFG_COMPLETE);
}

}  // namespace
