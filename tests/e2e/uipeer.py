#!/usr/bin/env python3
"""A scripted stand-in for the camera user interface on the system message
queue, written from the queue's documented layout alone (key 4753; a long
mtype followed by a 76-byte body: int32 command, char text[64], int32 param,
int32 param2; mtype 200 to the recorder, 2000 from it). It shares no code
with the programs it talks to, so it also checks that layout.

Runs inside the board's sandbox. Used as a library by the scenarios and as a
program:  uipeer.py handshake [--settings ID=PARAM,...] [--during SHELLCMD]
                              [--then CMD] [--wait-gone NAME] [...]
"""
import ctypes
import os
import signal
import struct
import subprocess
import sys
import time

KEY = 4753
MSGQ_APP = 200
MSGQ_UI = 2000
IPC_CREAT = 0o1000
IPC_NOWAIT = 0o4000
ENOMSG = 42
BODY = struct.Struct("<i64sii")  # 76 bytes
assert BODY.size == 76

_libc = ctypes.CDLL(None, use_errno=True)
_libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
_libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
_libc.msgrcv.restype = ctypes.c_ssize_t


class Queue:
    def __init__(self):
        self.id = _libc.msgget(KEY, IPC_CREAT | 0o600)
        if self.id < 0:
            raise OSError(ctypes.get_errno(), "msgget")

    def send(self, command, param=0, text=b"", param2=0, mtype=MSGQ_APP):
        buf = struct.pack("<q", mtype) + BODY.pack(command, text, param, param2)
        if _libc.msgsnd(self.id, buf, BODY.size, IPC_NOWAIT) != 0:
            raise OSError(ctypes.get_errno(), "msgsnd")

    def poll(self, mtype=MSGQ_UI):
        """One message of mtype, or None when none is waiting."""
        buf = ctypes.create_string_buffer(8 + BODY.size)
        n = _libc.msgrcv(self.id, buf, BODY.size, mtype, IPC_NOWAIT)
        if n < 0:
            err = ctypes.get_errno()
            if err == ENOMSG:
                return None
            raise OSError(err, "msgrcv")
        command, text, param, param2 = BODY.unpack(buf.raw[8:8 + BODY.size])
        return command, param, param2, text.split(b"\0", 1)[0]

    def wait_for(self, command, timeout, mtype=MSGQ_UI, seen=None):
        """Receives until `command` arrives; every message is appended to seen."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = self.poll(mtype)
            if m is None:
                time.sleep(0.02)
                continue
            if seen is not None:
                seen.append(m[0])
            if m[0] == command:
                return m
        return None

    def drain(self, mtype=MSGQ_UI):
        out = []
        while (m := self.poll(mtype)) is not None:
            out.append(m[0])
        return out


def start_recorder(args=(), **kw):
    return subprocess.Popen(["./bin/tracor", *args], **kw)


def fail(msg):
    print("uipeer: FAIL: " + msg, flush=True)
    sys.exit(1)


def processes_named(name):
    """Process ids of the board whose command name is `name`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() == name[:15]:
                    found.append(int(pid))
        except OSError:
            pass
    return found


def main(argv):
    """handshake [--settings ID=P,...] [--args A,B] [--during SHELLCMD
       [--during-timeout S]] then one of:
       --then 201|202|SIGTERM|none  (what ends the run)
       [--wait-gone NAME]  (after the end: wait up to 20 s for NAME to end)"""
    settings, then, args, during, during_timeout, wait_gone = [], "201", [], None, 120, None
    it = iter(argv)
    for a in it:
        if a == "--settings":
            settings = [tuple(int(x) for x in kv.split("=")) for kv in next(it).split(",")]
        elif a == "--then":
            then = next(it)
        elif a == "--args":
            args = next(it).split(",")
        elif a == "--during":
            during = next(it)
        elif a == "--during-timeout":
            during_timeout = int(next(it))
        elif a == "--wait-gone":
            wait_gone = next(it)
    q = Queue()
    q.drain()
    # Settings sent before the recorder starts wait in the queue for it.
    for cmd, param in settings:
        q.send(cmd, param)
    rec = start_recorder(args)
    if q.wait_for(2000, 20) is None:
        fail("no 2000 when the settings wait began")
    print("uipeer: got 2000", flush=True)
    q.send(2000)
    print("uipeer: sent 2000", flush=True)
    if q.wait_for(2001, 20) is None:
        fail("no 2001 after the handshake")
    print("uipeer: got 2001", flush=True)
    if during:
        # A program of the scenario while the recorder runs.
        try:
            r = subprocess.run(during, shell=True, timeout=during_timeout)
            print("uipeer: during exit code %d" % r.returncode, flush=True)
        except subprocess.TimeoutExpired:
            print("uipeer: during timed out", flush=True)
    time.sleep(2)
    seen = []
    if then == "201":
        q.send(201)
        if q.wait_for(2012, 15, seen=seen) is None:
            fail("no 2012 after 201")
        print("uipeer: got 2012", flush=True)
    elif then == "202":
        q.send(202)
    elif then == "SIGTERM":
        rec.send_signal(signal.SIGTERM)
    try:
        code = rec.wait(timeout=20)
    except subprocess.TimeoutExpired:
        rec.kill()
        fail("recorder did not end")
    seen += q.drain()
    print("uipeer: recorder exit code %d" % code, flush=True)
    if wait_gone:
        deadline = time.monotonic() + 20
        while processes_named(wait_gone) and time.monotonic() < deadline:
            time.sleep(0.1)
        print("uipeer: %s %s" % (wait_gone, "still runs" if processes_named(wait_gone) else "ended"), flush=True)
    print("uipeer: reports after the end: %s" % seen, flush=True)
    if then in ("202", "SIGTERM") and 2012 in seen:
        fail("2012 reported on a silent exit")
    return 0 if code == 0 else 1


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] != "handshake":
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[2:]))
