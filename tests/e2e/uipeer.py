#!/usr/bin/env python3
"""A scripted stand-in for the camera user interface on the system message
queue, written from the queue's documented layout alone (key 4753; a long
mtype followed by a 76-byte body: int32 command, char text[64], int32 param,
int32 param2; mtype 200 to the recorder, 2000 from it). It shares no code
with the programs it talks to, so it also checks that layout.

Runs inside the board's sandbox. Used as a library by the scenarios and as a
program:
  uipeer.py handshake [--settings ID=PARAM,...] [--during SHELLCMD]
                      [--then CMD] [--wait-gone NAME] [...]
  uipeer.py drive [--settings ID=PARAM,...] STEP...
A drive starts the recorder with the settings the user interface sends at
its start, completes the handshake and carries out the steps in order,
printing every report and step as "uipeer: <seconds> ..." lines:
  wait:S       let S seconds pass (reports are taken meanwhile)
  key          the record key (2026)
  impact:G     a jolt of G g on the board's G-sensor (vboard ctl impact G)
  park         the switch to parking (2033 0), acknowledged with 2039 once
               the recorder reports it
  drive        back to driving (2033 1), acknowledged with 2040
  cmd:ID[=P]   any command
  msg:MTYPE:ID[=P]
               a message to any of the recorder's modules (1900 alarm sound,
               500 audio capture, ...)
  report:ID:S  wait up to S seconds for report ID (fails without it)
  kill         SIGKILL the recorder (a power cut)
  start        start it again, with the handshake
  end:201      command 201, then wait for 2012 and the recorder's exit
  end:202      command 202, then wait for the exit
  play:PATH    the player's start (2042) with the recording's path
  ctl:WORDS    a verb of the board (vboard ctl), words split at blanks
  copies:COPY:N[:SECS]  until the recorder handed the display-mux's copy
               COPY (lane, motion0, motion1) back N more times
  ldws         the lane finder's segment 1588, field by field, once two
               reads agree
  gps:WORDS    a verb of the board's GPS receiver (vboard ctl gps WORDS; the
               file of "replay FILE" is handed over as vboard ctl does)
  speed:N[:S]  wait up to S seconds (30) until shared memory 1577 holds
               speed N (fails without it)
  file:PATH=TEXT[:S]  wait up to S seconds (30) until the file reads TEXT
  gpsstatus:TEXT[:S]  wait up to S seconds (30) until the GPS receiver's
               status (vboard ctl gps status) holds TEXT
  sh:CMD       run a shell command of the board, its output printed
  uipeer.py serve [--settings ID=PARAM,...]
A served drive starts the recorder the same way, then carries out the steps
read from standard input one line at a time, printing "uipeer: <seconds>
done STEP" after each, so that a scenario can look at the board between
steps.
Like the camera UI, a drive creates segment 1588 (372 bytes, 0600) before it
starts the recorder: --ldws-shm-size N makes it N bytes, --no-ldws-shm
leaves it out. `uipeer.py ldws` prints the segment alone.
Like the user interface, the peer creates shared memory 1577 (36 bytes,
mode 0600) before it starts the recorder and writes its status text there.
"""
import ctypes
import os
import queue
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

KEY = 4753
MSGQ_APP = 200
MSGQ_UI = 2000
IPC_CREAT = 0o1000
IPC_NOWAIT = 0o4000
ENOMSG = 42
EINTR = 4
BODY = struct.Struct("<i64sii")  # 76 bytes
assert BODY.size == 76

_libc = ctypes.CDLL(None, use_errno=True)
_libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
_libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
_libc.msgrcv.restype = ctypes.c_ssize_t
_libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmat.restype = ctypes.c_void_p

OVERLAY_KEY = 1577
OVERLAY_SIZE = 36  # int32 speed_kmh, char info_text[32]
INFO_TEXT = b"V1.144   12.6V MIC ON"


class Overlay:
    """Shared memory 1577 as the user interface makes it before it starts
    the recorder: the recorder writes the GPS speed, the user interface
    the status text burned into the video."""

    def __init__(self, info=INFO_TEXT):
        sid = _libc.shmget(OVERLAY_KEY, OVERLAY_SIZE, IPC_CREAT | 0o600)
        if sid < 0:
            raise OSError(ctypes.get_errno(), "shmget")
        addr = _libc.shmat(sid, None, 0)
        if addr in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "shmat")
        self.mem = (ctypes.c_char * OVERLAY_SIZE).from_address(addr)
        text = info[:31]
        ctypes.memmove(addr + 4, text + b"\0" * (32 - len(text)), 32)

    def speed(self):
        return struct.unpack("<i", bytes(self.mem[0:4]))[0]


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

    def receive(self, mtype=MSGQ_UI):
        """One message of mtype, waiting in the kernel until one comes."""
        buf = ctypes.create_string_buffer(8 + BODY.size)
        while _libc.msgrcv(self.id, buf, BODY.size, mtype, 0) < 0:
            err = ctypes.get_errno()
            if err != EINTR:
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


# ---- the lane finder's segment (read from its documented layout) ----------
LDWS_KEY = 1588
LDWS_SIZE = 372
_LINE = ["x_top", "y_top", "x_bottom", "y_bottom"]
LDWS_FIELDS = (["line_count", "ldws_mode", "calib_stage"]
               + ["calib_left_" + n for n in _LINE] + ["calib_right_" + n for n in _LINE]
               + ["left_" + n for n in _LINE] + ["right_" + n for n in _LINE]
               + ["prev_left_bottom_x", "prev_right_bottom_x", "top_y", "bottom_y", "reserved92",
                  "locked", "lock_countdown", "reserved104", "left_tire_x", "right_tire_x",
                  "left_offset_px", "right_offset_px", "set_left_tire_x", "set_right_tire_x",
                  "lock_left_bottom_x", "lock_right_bottom_x", "lock_left_top_x", "lock_right_top_x",
                  "lpoint", "rpoint", "gap_sum", "gap_left", "gap_right", "left_candidates",
                  "right_candidates", "left_points", "right_points", "center_x", "left_accepted",
                  "left_outside", "right_accepted", "right_outside"])
assert len(LDWS_FIELDS) * 4 == 204
_libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmat.restype = ctypes.c_void_p


def ldws_create(size):
    if _libc.shmget(LDWS_KEY, size, IPC_CREAT | 0o600) < 0:
        raise OSError(ctypes.get_errno(), "shmget 1588")


def ldws_read():
    """The segment's fields as a dict once two reads agree (the recorder
    copies it without a lock), or None without a segment."""
    sid = _libc.shmget(LDWS_KEY, 0, 0)
    if sid < 0:
        return None
    addr = _libc.shmat(sid, None, 0o10000)  # SHM_RDONLY
    if addr in (None, ctypes.c_void_p(-1).value):
        return None
    try:
        last = None
        for _ in range(100):
            raw = ctypes.string_at(addr, 204)
            if raw == last:
                break
            last = raw
            time.sleep(0.01)
    finally:
        _libc.shmdt.argtypes = [ctypes.c_void_p]
        _libc.shmdt(addr)
    return dict(zip(LDWS_FIELDS, struct.unpack("<51i", last)))


def start_recorder(args=(), **kw):
    return subprocess.Popen(["./bin/tracor", *args], **kw)


CTL_SOCKET = "/run/vboard/ctl.sock"


def board_ctl(*words, fds=()):
    """One request to the board daemon's control socket: each field a
    32-bit length and its bytes, descriptors alongside; the answer is
    [status, text]."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        s.settimeout(30)
        s.connect(CTL_SOCKET)
        fields = [b"ctl"] + [w.encode() for w in words]
        data = b"".join(struct.pack("<I", len(f)) + f for f in fields)
        if fds:
            socket.send_fds(s, [data], list(fds))
        else:
            s.send(data)
        msg = s.recv(65536)
    finally:
        s.close()
    out, i = [], 0
    while i + 4 <= len(msg):
        (n,) = struct.unpack_from("<I", msg, i)
        out.append(msg[i + 4:i + 4 + n].decode(errors="replace"))
        i += 4 + n
    return out


# The settings the user interface sends before 2000 (ACC on, G-sensor levels,
# both cameras at 30 pictures a second).
DEFAULT_SETTINGS = [(2002, 1), (2003, 83), (2013, 3), (2014, 2), (2015, 2), (2016, 0),
                    (2017, 30), (2018, 30), (2021, 0), (2023, 0), (2028, 2)]


class Inbox:
    """The reports, taken by a thread that waits for them in the kernel and
    stamps each with its arrival (a poll would stamp it up to a poll period
    late, which scenarios timing one report against another would read)."""

    def __init__(self, q):
        self.q = q
        self.items = queue.Queue()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            m = self.q.receive(MSGQ_UI)
            self.items.put((time.monotonic(), time.time(), m))

    def get(self, timeout):
        """(monotonic, wall, message) of the next report, or None."""
        try:
            return self.items.get(timeout=max(0.0, timeout))
        except queue.Empty:
            return None

    def clear(self):
        while self.get(0) is not None:
            pass


class Drive:
    """The user interface's side of a drive: every report is printed with
    its time of arrival."""

    def __init__(self, settings, ldws_size=LDWS_SIZE):
        self.q = Queue()
        self.settings = settings
        self.ldws_size = ldws_size
        self.rec = None
        self.t0 = time.monotonic()
        self.reports = []
        self.inbox = None

    def say(self, what, at=None):
        """Prints a line stamped now, or with `at` (monotonic, wall)."""
        mono, wall = at or (time.monotonic(), time.time())
        # One write for the whole line, so that the recorder's output (the
        # same pipe) never lands between a line and its end.
        sys.stdout.write("uipeer: %.3f wall=%.3f %s\n" % (mono - self.t0, wall, what))
        sys.stdout.flush()

    def take(self, seconds, until=None):
        """Takes reports for up to `seconds`; True once `until` came."""
        end = time.monotonic() + seconds
        while True:
            got = self.inbox.get(end - time.monotonic())
            if got is None:
                return False
            mono, wall, m = got
            self.reports.append(m[0])
            self.say("report %d %d" % (m[0], m[1]), at=(mono, wall))
            if until is not None and m[0] == until:
                return True

    def start(self):
        self.overlay = Overlay()
        self.q.drain()
        if self.inbox is None:
            self.inbox = Inbox(self.q)
        else:
            self.inbox.clear()
        for cmd, param in self.settings:
            self.q.send(cmd, param)
        if self.ldws_size:
            ldws_create(self.ldws_size)
        self.rec = start_recorder()
        self.say("step start pid=%d" % self.rec.pid)
        if not self.take(20, 2000):
            fail("no 2000 when the settings wait began")
        self.q.send(2000)
        if not self.take(20, 2001):
            fail("no 2001 after the handshake")

    def switch(self, param, ack):
        self.q.send(2033, param)
        if not self.take(30, ack):
            fail("no %d after 2033 %d" % (ack, param))
        self.q.send(ack)

    def step(self, s):
        name, _, arg = s.partition(":")
        self.say("step " + s)
        if name == "wait":
            self.take(float(arg))
        elif name == "key":
            self.q.send(2026)
        elif name == "impact":
            out = board_ctl("impact", arg)
            if not out or out[0] != "0":
                fail("vboard ctl impact %s: %s" % (arg, out))
        elif name == "park":
            self.switch(0, 2039)
        elif name == "drive":
            self.switch(1, 2040)
        elif name == "cmd":
            cmd, _, param = arg.partition("=")
            self.q.send(int(cmd), int(param or 0))
        elif name == "msg":
            send_module_msg(self.q, arg)
        elif name == "report":
            rid, _, secs = arg.partition(":")
            if not self.take(float(secs or 60), int(rid)):
                fail("no report %s" % rid)
        elif name == "play":
            self.q.send(2042, text=arg.encode())  # the player screen's start
        elif name == "ctl":
            out = board_ctl(*arg.split())
            self.say("ctl %s: %s" % (arg, " ".join(o.strip() for o in out)))
            if not out or out[0] != "0":
                fail("vboard ctl %s: %s" % (arg, out))
        elif name == "copies":
            # copies:COPY:N[:SECS]: until the recorder handed COPY (lane,
            # motion0, motion1) back N more times
            copy, _, rest = arg.partition(":")
            n, _, secs = rest.partition(":")
            start = copies_cleared(copy)
            self.wait_until(lambda: copies_cleared(copy) >= start + int(n), float(secs or 60), "%s copies" % copy)
            self.say("copies %s %d" % (copy, copies_cleared(copy) - start))
        elif name == "ldws":
            f = ldws_read()
            self.say("ldws " + ("none" if f is None else " ".join("%s=%d" % kv for kv in f.items())))
        elif name == "kill":
            self.rec.kill()
            self.rec.wait()
        elif name == "start":
            self.start()
        elif name == "end":
            self.q.send(int(arg))
            if arg == "201" and not self.take(15, 2012):
                fail("no 2012 after 201")
            try:
                code = self.rec.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.rec.kill()
                fail("recorder did not end")
            self.take(0.2)
            self.say("exit %d" % code)
        elif name == "gps":
            self.gps(arg.split())
        elif name == "speed":
            want, _, secs = arg.partition(":")
            self.wait_until(lambda: self.overlay.speed() == int(want), float(secs or 30), "speed %s" % want)
            self.say("speed %d" % self.overlay.speed())
        elif name == "file":
            path, _, rest = arg.partition("=")
            text, _, secs = rest.rpartition(":") if rest.count(":") else (rest, "", "")
            self.wait_until(lambda: read_text(path) == text, float(secs or 30), "%s reading %s" % (path, text))
            self.say("file %s %s" % (path, text))
        elif name == "gpsstatus":
            text, _, secs = arg.rpartition(":") if arg.count(":") else (arg, "", "")
            self.wait_until(lambda: text in "".join(board_ctl("gps", "status")[1:]), float(secs or 30),
                            "GPS status with " + text)
            self.say("gpsstatus " + text)
        elif name == "sh":
            out = subprocess.run(arg, shell=True, capture_output=True, text=True, timeout=60)
            self.say("sh %s -> %s" % (arg, out.stdout.strip()))
        else:
            fail("unknown step " + s)

    def gps(self, words):
        fds = []
        if len(words) >= 2 and words[0] == "replay":
            fds = [os.open(words[1], os.O_RDONLY)]
        try:
            out = board_ctl("gps", *words, fds=fds)
        finally:
            for fd in fds:
                os.close(fd)
        if not out or out[0] != "0":
            fail("vboard ctl gps %s: %s" % (" ".join(words), out))

    def wait_until(self, done, seconds, what):
        """Takes reports until done() holds, for at most `seconds`."""
        end = time.monotonic() + seconds
        while not done():
            if time.monotonic() >= end:
                fail("no %s in %g s" % (what, seconds))
            self.take(0.1)


def copies_cleared(copy):
    """How often the recorder handed a copy of the display-mux back."""
    out = board_ctl("display", "copies")
    m = re.search(r"\b%s ready \d+ cleared (\d+)" % re.escape(copy), out[1] if len(out) > 1 else "")
    if not m:
        fail("display copies: %s" % out)
    return int(m.group(1))


def send_module_msg(q, arg):
    """msg:MTYPE:ID[=P]: one message to a module's mtype."""
    mtype, _, rest = arg.partition(":")
    cmd, _, param = rest.partition("=")
    q.send(int(cmd), int(param or 0), mtype=int(mtype))


def drive(argv):
    settings = list(DEFAULT_SETTINGS)
    steps = []
    ldws_size = LDWS_SIZE
    it = iter(argv)
    for a in it:
        if a == "--ldws-shm-size":
            ldws_size = int(next(it))
        elif a == "--no-ldws-shm":
            ldws_size = 0
        elif a == "--settings":
            extra = [tuple(int(x) for x in kv.split("=")) for kv in next(it).split(",")]
            keep = {cmd for cmd, _ in extra}
            settings = [s for s in settings if s[0] not in keep] + extra
        else:
            steps.append(a)
    d = Drive(settings, ldws_size)
    d.start()
    if steps == ["-"]:
        return serve(d)
    for s in steps:
        d.step(s)
    d.say("done")
    return 0


def read_text(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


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
    Overlay()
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


def serve(d):
    """A served drive: its steps come one line at a time on standard input."""
    d.say("started")
    for line in sys.stdin:
        s = line.strip()
        if s:
            d.step(s)
            d.say("done " + s)
    d.say("done")
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "handshake":
        sys.exit(main(sys.argv[2:]))
    if len(sys.argv) >= 2 and sys.argv[1] == "drive":
        sys.exit(drive(sys.argv[2:]))
    if len(sys.argv) >= 2 and sys.argv[1] == "serve":
        sys.exit(drive(sys.argv[2:] + ["-"]))
    if len(sys.argv) == 2 and sys.argv[1] == "ldws":
        f = ldws_read()
        print("none" if f is None else " ".join("%s=%d" % kv for kv in f.items()))
        sys.exit(0 if f is not None else 1)
    print(__doc__)
    sys.exit(2)
