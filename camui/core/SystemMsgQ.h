// camui's end of the System V message queue it shares with the recorder
// (key 4753): commands to the recorder (mtype 200), and a receive thread
// that turns every report (mtype 2000) into a kit input event
// ("VEXAINPUTEVENT.RECORDER", ".PLAYER", ".LDWS" with the arguments
// "status" and "value"), delivered on the kit's event thread.
//
// Threads: sendQ and sendQOnChange from any thread (one send mutex); the
// receive thread (threadMain) only receives and posts, never calls a screen
// and never takes the send mutex.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "guikit/mmsthread.h"
#include "shared/system_msg.h"

class SystemMsgQ : public MMSThread {
public:
    explicit SystemMsgQ(bool detach = true);

    // Gets or creates the queue (mode 0600: only the board's programs
    // command the recorder). 1; a failure shows in the receive loop.
    int openQueues();
    // {mtype, command, param} (text and param2 zero), never blocking:
    // true when it was queued, else logged "msgsnd error".
    bool sendQ(long mtype, int command, int param);
    // The text form: at most 63 characters and a terminating zero.
    bool sendQ(long mtype, int command, const char *text);
    // MSG_UI_SET_ALPHABLEND to the recorder when `value` differs from `last`.
    void sendQOnChange(int value, unsigned char &last);
    // One message of `mtype` into buf: the body's bytes, or -1.
    ssize_t recvQ(system_msg_t *buf, long mtype, bool noWait);

    // The receive loop: ends after the recorder's MSG_UI_CLOSED_TRACOR, then
    // posts one "VEXAINPUTEVENT.SHUTDOWN".
    void threadMain() override;

    // One report as the kit event it becomes; false for ids not in the table
    // (they are dropped without a log).
    static bool reportEvent(const system_msg_t &m, std::string *heading, std::string *status, std::string *value,
                            const char **logName);

private:
    bool send(system_msg_t *m);

    std::string name_ = "SystemMsgQ";
    std::atomic<bool> quit_{false};
    std::mutex sendMutex_;
    std::atomic<int> id_{-1};
};
