"""The sandbox keeps the board's programs away from the host. Every check is
harmless even if the sandbox were broken: the clock is set to the time it
already has and sysctls are written with the values they already have."""
import signal
import socket
import subprocess
import time
import unittest

# clock_settime(CLOCK_REALTIME) and settimeofday as raw system calls, past
# the C library (and so past the board clock), to the time it already is
RAW_SETTIME = """
import ctypes, os, time
libc = ctypes.CDLL(None, use_errno=True)
now = int(time.time())
ts = (ctypes.c_long * 2)(now, 0)
r1 = libc.syscall(227, 0, ts)
e1 = ctypes.get_errno()
tv = (ctypes.c_long * 2)(now, 0)
r2 = libc.syscall(164, tv, None)
e2 = ctypes.get_errno()
print(r1, os.strerror(e1), r2, os.strerror(e2))
"""

from board import VBOARD, Board, BoardTest

CTEST_TIMEOUT = 60  # seconds for each ctest entry of this file

HOST_SYSCTLS = {"vm": "/proc/sys/vm/dirty_ratio", "kernel": "/proc/sys/kernel/hung_task_timeout_secs"}


def read(path):
    with open(path) as f:
        return f.read().strip()


class Sandbox(BoardTest):
    def test_setting_the_clock_sets_the_board_clock_only(self):
        before = time.time() - time.monotonic()
        r = self.board.run("python3", "-c", RAW_SETTIME)
        self.assertEqual(r.stdout.split(), ["-1", "Operation", "not", "permitted"] * 2, r.stderr)
        # date -s sets the board's clock, which every later program of the
        # board reads; the host's clock does not move
        self.assertRan(self.board.run("date", "-s", "2031-05-06 07:08:09"))
        r = self.board.run("date", "+%Y-%m-%d %H")
        self.assertEqual(r.stdout.strip(), "2031-05-06 07")
        self.assertAlmostEqual(time.time() - time.monotonic(), before, delta=2)

    def test_sysctl_writes_land_in_the_board_folder(self):
        host = {k: read(p) for k, p in HOST_SYSCTLS.items()}
        board = {"vm": "proc/sys/vm/dirty_ratio", "kernel": "proc/sys/kernel/hung_task_timeout_secs"}
        # Mark the board's copies so that a write shows up.
        for rel in board.values():
            with open(self.board.path(rel), "w") as f:
                f.write("77\n")
        script = "; ".join("echo %s > %s" % (host[k], HOST_SYSCTLS[k]) for k in HOST_SYSCTLS)
        self.assertRan(self.board.run("sh", "-c", script))
        for k, rel in board.items():
            self.assertEqual(self.board.read(rel).decode().strip(), host[k])
            self.assertEqual(read(HOST_SYSCTLS[k]), host[k])

    def test_boards_do_not_share_message_queues(self):
        # A message left on one board's queue is not seen on another board.
        other = Board()
        self.addCleanup(other.close)
        put = "import uipeer; uipeer.Queue().send(2000, mtype=2000)"
        get = "import uipeer,sys; sys.exit(0 if uipeer.Queue().poll() is None else 1)"
        self.assertRan(self.board.run("python3", "-c", put))
        self.assertRan(other.run("python3", "-c", get))


class BenchSandbox(Sandbox):
    """A bench board keeps CAP_NET_ADMIN and CAP_NET_RAW of its own user
    namespace: they reach only its network namespace. The clock, sysctl and
    queue checks above hold for it as well."""

    def setUp(self):
        self.board = Board(daemon=True, create=("--bench",))
        self.addCleanup(self.board.close)

    def test_only_the_boards_own_interfaces_are_seen(self):
        r = self.board.run("python3", "-c", "import socket; print(sorted(n for _, n in socket.if_nameindex()))")
        self.assertEqual(r.stdout.strip(), "['eth0', 'lo', 'wire0']", r.stderr)
        # a host interface cannot be reached by name (the request would set
        # the MTU it already has)
        host = [n for _, n in socket.if_nameindex() if n not in ("lo", "eth0", "wire0")]
        for name in host[:2]:
            with open("/sys/class/net/%s/mtu" % name) as f:
                mtu = f.read().strip()
            r = self.board.run("ip", "link", "set", "dev", name, "mtu", mtu)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("Cannot find device", r.stderr)
        # while the board's own interface does take the requests
        self.assertRan(self.board.run("ip", "link", "set", "dev", "eth0", "mtu", "1500"))

    def test_tcpdump_in_the_board_captures_wire0(self):
        # the real tcpdump, with the board's own CAP_NET_RAW; one frame sent
        # on eth0 arrives in its file
        dump = subprocess.Popen([VBOARD, "run", self.board.root, "--", "tcpdump", "-i", "wire0", "-U", "-w",
                                 "/mnt/SD0/F.pcap"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("listening on wire0", dump.stderr.readline() + dump.stderr.readline())
            send = ("import socket; s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW); s.bind(('eth0', 0)); "
                    "s.send(bytes.fromhex('0024e8c8dea4000a35102031') + b'\\x22\\xf0' + bytes(1032))")
            self.assertRan(self.board.sh("ip link set eth0 up && python3 -c \"%s\"" % send))
            frames = lambda: subprocess.run(["tshark", "-r", self.board.path("mnt/SD0/F.pcap"), "-T", "fields",
                                             "-e", "frame.len", "-e", "eth.type"], capture_output=True,
                                            text=True).stdout.split()
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not frames():
                time.sleep(0.1)
            self.assertEqual(frames(), ["1046", "0x22f0"])
        finally:
            dump.send_signal(signal.SIGINT)
            dump.communicate(timeout=20)


if __name__ == "__main__":
    unittest.main()
