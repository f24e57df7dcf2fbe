/*
 * Wraps one System V message queue whose identifier lives in an atomic that senders and receivers
 * share. msgq_open has to succeed before the first send, because the identifier starts at -1.
 * Posting fills a zeroed message and passes it to msgq_send, while a receiver that finds the queue
 * gone stores a new identifier, which later sends then use too.
 */
#include "system/system.msgq.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/kca_time.h"
#include "common/sysutil.h"

namespace {

std::atomic<int> g_msgq_id{-1};

int queue_get() { return msgget(SYSTEM_MSGQ_KEY, IPC_CREAT | kSharedIpcMode); }

}  // namespace

int msgq_open() {
    // A queue that cannot be had leaves the recorder deaf: try a few times,
    // then report it so start-up can end the process.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int id = queue_get();
        if (id >= 0) {
            g_msgq_id = id;
            return 1;
        }
        printf("%s:%d:: msgget error : %s\n", __FILE__, __LINE__, strerror(errno));
        kca_msleep(200);
    }
    return 0;
}

// The size given to msgsnd leaves out mtype, which the system call reads from the front of the
// structure.
int msgq_send(system_msg_t *msg) { return msgsnd(g_msgq_id, msg, SYSTEM_MSG_BODY_SIZE, IPC_NOWAIT); }

int msgq_recv(system_msg_t *msg, long mtype, int nowait) {
    int flags = MSG_NOERROR | (nowait ? IPC_NOWAIT : 0);
    ssize_t n = msgrcv(g_msgq_id, msg, SYSTEM_MSG_BODY_SIZE, mtype, flags);
    if (n >= 0) {
        msg->text[sizeof msg->text - 1] = 0;
        return static_cast<int>(n);
    }
    // An empty queue or an interrupting signal is ordinary, so both return -1 without a pause.
    switch (errno) {
    case ENOMSG:
    case EINTR:
        break;
    case EIDRM:
    case EINVAL: {
        // Someone removed the queue: take the new one instead of spinning.
        int id = queue_get();
        if (id >= 0) g_msgq_id = id;
        else kca_msleep(100);
        break;
    }
    // The pause keeps a receive loop from spinning on an error that persists.
    default:
        kca_msleep(100);
        break;
    }
    return -1;
}

int msgq_post_at(const char *file, int line, long mtype, int command, int param, int param2) {
    system_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.mtype = mtype;
    msg.command = command;
    msg.param = param;
    msg.param2 = param2;
    if (msgq_send(&msg) < 0) fprintf(stderr, "%s:%d::msgsnd error : \n", file, line);
    return 1;
}

int app_send_msg(long mtype, int command) { return msgq_post_at(__FILE__, __LINE__, mtype, command); }
