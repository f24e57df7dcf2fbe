#!/usr/bin/env python3
"""The board daemon: programs of one board share its IPC and PID namespaces,
exit statuses, standard streams and signals pass through `vboard run`, the
kernel stand-in loads modules (insmod, /proc/modules, "File exists"), devio
speaks to a module's device, the board's /proc files and its clock."""
import os
import re
import signal
import subprocess
import time
import unittest

from board import BUILD, VBOARD, Board
from waits import eventually

CTEST_TIMEOUT = 180  # seconds for each ctest entry of this file


def programs_on(board):
    """The names of the programs running on the board."""
    return board.sh("for p in /proc/[0-9]*; do cat $p/comm; done").stdout.split()


class BoardDaemon(unittest.TestCase):
    ctest_one_entry = True  # one ctest entry: its checks share one board

    @classmethod
    def setUpClass(cls):
        cls.board = Board(daemon=True)
        cls.client = cls.board.install(os.path.join(BUILD, "tests", "vktest_client"))
        cls.board.install(os.path.join(BUILD, "tests", "vktest.ko"))

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def test_programs_of_one_board_share_ipc_and_pids(self):
        send = ("import sys; sys.path.insert(0, '.'); import uipeer; "
                "uipeer.Queue().send(4242, param=7, mtype=2000)")
        self.assertEqual(self.board.run("python3", "-c", send).returncode, 0)
        recv = ("import sys; sys.path.insert(0, '.'); import uipeer; "
                "print(uipeer.Queue().poll(2000))")
        r = self.board.run("python3", "-c", recv)
        self.assertIn("(4242, 7, 0", r.stdout, r.stderr)
        sleeper = subprocess.Popen([VBOARD, "run", self.board.dir, "--", "sleep", "30"])
        try:
            self.assertTrue(eventually(lambda: "sleep" in programs_on(self.board)), programs_on(self.board))
        finally:
            sleeper.send_signal(signal.SIGTERM)
            self.assertEqual(sleeper.wait(timeout=10), 128 + signal.SIGTERM)

    def test_exit_status_and_standard_streams_pass(self):
        self.assertEqual(self.board.sh("exit 7").returncode, 7)
        self.assertEqual(self.board.sh("kill -KILL $$").returncode, 128 + 9)
        r = self.board.run("cat", input="through the board\n")
        self.assertEqual(r.stdout, "through the board\n")
        r = self.board.sh("echo to-stderr >&2; pwd")
        self.assertEqual(r.stderr, "to-stderr\n")
        self.assertEqual(r.stdout, "/nand1/roadlens\n")

    def test_a_command_ends_when_its_caller_goes(self):
        marker = self.board.path("mnt", "SD0", "sleeper.pid")
        p = subprocess.Popen([VBOARD, "run", self.board.dir, "--", "sh", "-c", "echo $$ > /mnt/SD0/sleeper.pid; exec sleep 60"])
        eventually(lambda: os.path.exists(marker) and open(marker).read().strip())
        pid = open(marker).read().strip()
        p.kill()
        p.wait()
        eventually(lambda: self.board.sh(f"kill -0 {pid} 2>/dev/null").returncode != 0)
        self.assertNotEqual(self.board.sh(f"kill -0 {pid} 2>/dev/null").returncode, 0, "command still runs")

    def test_insmod_lists_modules_and_refuses_a_second_load(self):
        r = self.board.sh("rmmod vktest 2>/dev/null; insmod ./vktest.ko answer=5 greeting=board && cat /proc/modules")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"(?m)^vktest \d+ 0 - Live 0x[0-9a-f]{8}$")
        r = self.board.sh("insmod ./vktest.ko")
        self.assertEqual(r.returncode, 1)
        self.assertIn("insmod: ERROR: could not insert module ./vktest.ko: File exists", r.stderr)
        self.assertIn("vktest: loaded, answer 5", self.board.log())
        # the board's own modules are simulated; loading one lists it
        r = self.board.sh("insmod /nand1/driver_files/vpu_decoder.ko && grep -c vpu_decoder /proc/modules")
        self.assertEqual(r.stdout.strip(), "1")
        r = self.board.sh("insmod /nand1/driver_files/nothing.ko")
        self.assertIn("No such file or directory", r.stderr)

    def test_devio_on_a_module_device(self):
        self.board.sh("insmod ./vktest.ko answer=5 greeting=board")
        r = self.board.run(self.client, "basic")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("FAIL", r.stdout)
        self.assertEqual(self.board.ctl("fault", "copy-fail", "1").returncode, 0)
        r = self.board.run(self.client, "copyfault")
        self.assertEqual(r.returncode, 0, r.stdout)
        r = self.board.run(self.client, "signal")
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_module_in_use_is_not_removed_and_unload_stops_it(self):
        self.board.sh("insmod ./vktest.ko answer=5 greeting=board")
        holder = subprocess.Popen([VBOARD, "run", self.board.dir, "--", self.client, "hold"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline(), "ok open /dev/vktest\n")  # the device is open
            r = self.board.sh("rmmod vktest")
            self.assertIn("is in use", r.stderr)
        finally:
            holder.stdin.close()
            holder.wait(timeout=10)
        # the board lets the file go once the holder's connection has closed
        eventually(lambda: "is in use" not in self.board.sh("rmmod vktest").stderr)
        r = self.board.sh("rmmod vktest; grep -c vktest /proc/modules; ls /dev/vktest")
        self.assertEqual(r.stdout.splitlines()[0], "0", r.stderr)
        self.assertIn("No such file", r.stderr)
        self.assertIn("vktest: worker ended with 7", self.board.log())

    def test_timers_advance_moves_the_kit_timers_alone(self):
        timer = self.board.install(os.path.join(BUILD, "tests", "kit_timer"))
        proc = subprocess.Popen([VBOARD, "run", self.board.dir, "--", timer, "21600"], stdout=subprocess.PIPE, text=True)
        self.assertEqual(proc.stdout.readline(), "armed\n")
        clock = int(self.board.sh("date +%s").stdout)
        r = self.board.ctl("timers", "advance", "21600")
        self.assertEqual(r.returncode, 0, r.stderr)
        out, _ = proc.communicate(timeout=70)
        self.assertEqual(proc.returncode, 0, out)
        self.assertLess(float(re.fullmatch(r"fired after ([\d.]+) s\n", out).group(1)), 30)
        # no other clock moved
        self.assertLess(int(self.board.sh("date +%s").stdout) - clock, 30)
        self.assertEqual(self.board.ctl("timers", "advance", "-1").returncode, 2)

    def test_proc_files_of_the_board(self):
        r = self.board.run("cat", "/proc/mounts")
        self.assertRegex(r.stdout, r"(?m)^/dev/mmcblk0p1 /mnt/SD0 vfat rw,")
        r = self.board.run("cat", "/proc/pmap")
        self.assertRegex(r.stdout, r"(?m)^0x[0-9a-f]{8} 0x02d00000 enc_stream$")
        # what tracor does at start-up; nothing serves it yet, but it exists
        r = self.board.sh("/bin/echo d > /proc/mux_message")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.board.sh("insmod ./vktest.ko answer=5 greeting=board")
        self.board.sh("echo q > /proc/vktest")
        def entry():
            return self.board.run("cat", "/proc/vktest").stdout
        eventually(lambda: "writes=1" in entry(), limit=5)
        self.assertIn("answer=5 greeting=board writes=1 last=q misc=0", entry())
        r = self.board.sh("echo x > /proc/no_such_entry")
        self.assertNotEqual(r.returncode, 0)

    def test_ctl_verbs(self):
        self.assertEqual(self.board.ctl("camera", "front", "off").returncode, 0)
        self.assertEqual(self.board.ctl("camera", "front", "on").returncode, 0)
        self.assertEqual(self.board.ctl("camera", "scene", "still").returncode, 0)
        self.assertEqual(self.board.ctl("camera", "scene", "moving").returncode, 0)
        self.assertEqual(self.board.ctl("fault", "capture-loss", "0").returncode, 0)
        self.assertEqual(self.board.ctl("fault", "encode-fail", "0").returncode, 0)
        r = self.board.ctl("camera", "scene", "nowhere")
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage: camera scene NAME", r.stderr)
        r = self.board.ctl("launch", "rockets")
        self.assertEqual(r.returncode, 2)
        self.assertIn("unknown command", r.stderr)
        self.assertIn("capture stats", self.board.ctl("help").stdout)


class BoardClock(unittest.TestCase):
    """A program's clock setting is the board's: every program of the board
    sees it, the host never does, and the sandbox refuses the raw call."""
    ctest_one_entry = True

    RAW_SETTIME = ("import ctypes, os\n"
                   "libc = ctypes.CDLL(None, use_errno=True)\n"
                   "ts = (ctypes.c_long * 2)(1, 0)\n"
                   "r = libc.syscall(227, 0, ts)\n"  # clock_settime(CLOCK_REALTIME)
                   "tv = (ctypes.c_long * 2)(1, 0)\n"
                   "r2 = libc.syscall(164, tv, None)\n"  # settimeofday
                   "print(r, r2, os.strerror(ctypes.get_errno()))\n")

    def check_board(self, board):
        host_year = time.gmtime().tm_year
        r = board.run("python3", "-c", self.RAW_SETTIME)
        self.assertEqual(r.stdout.strip(), "-1 -1 Operation not permitted", r.stderr)
        r = board.run("date", "-s", "2031-05-06 07:08:09")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = board.run("date", "+%Y-%m-%d")
        self.assertEqual(r.stdout.strip(), "2031-05-06")
        r = board.run("python3", "-c", "import time; print(time.gmtime().tm_year)")
        self.assertEqual(r.stdout.strip(), "2031")
        self.assertEqual(time.gmtime().tm_year, host_year, "the host clock moved")
        self.assertLess(abs(time.time() - float(subprocess.run(["date", "+%s"], capture_output=True, text=True).stdout)), 5)
        board.run("date", "-s", "@%d" % int(time.time()))

    def test_with_the_daemon(self):
        board = Board(daemon=True)
        try:
            self.check_board(board)
        finally:
            board.close()


class DaemonLifecycle(unittest.TestCase):
    ctest_one_entry = True

    def test_down_ends_every_program_and_up_twice_is_refused(self):
        board = Board(daemon=True)
        try:
            r = subprocess.run([VBOARD, "up", board.dir], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 1)
            self.assertIn("already up", r.stderr)
            sleeper = subprocess.Popen([VBOARD, "run", board.dir, "--", "sleep", "60"])
            eventually(lambda: "sleep" in programs_on(board))
            board.down()
            self.assertNotEqual(sleeper.wait(timeout=10), 0)
            r = board.ctl("log")
            self.assertEqual(r.returncode, 1)
            self.assertIn("no board daemon is up", r.stderr)
            # without a daemon, runs get a sandbox of their own again
            self.assertEqual(board.sh("exit 3").returncode, 3)
        finally:
            board.close()


if __name__ == "__main__":
    unittest.main()
