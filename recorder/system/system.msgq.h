// The recorder's side of the system message queue (key 4753). Every thread
// sends through the one queue identifier; each mtype has one receiving
// thread. Sends never block and are never retried.
#pragma once

#include "shared/system_msg.h"

// Gets (or creates) the queue; 1, or 0 when msgget keeps failing.
int msgq_open();
// Sends the 76-byte body with IPC_NOWAIT; the system call's result.
int msgq_send(system_msg_t *msg);
// Receives the oldest message of `mtype` (76 bytes at most; longer ones are
// cut). With `nowait` set returns -1 at once when none waits. Returns the
// bytes received or -1; the text is always NUL-terminated.
int msgq_recv(system_msg_t *msg, long mtype, int nowait);

// Sends {mtype, command, param, param2}; a failure prints
// "<file>:<line>::msgsnd error : " on stderr. Always returns 1. Every
// module's send function is this one with its own file and line.
int msgq_post_at(const char *file, int line, long mtype, int command, int param = 0, int param2 = 0);

int app_send_msg(long mtype, int command);
