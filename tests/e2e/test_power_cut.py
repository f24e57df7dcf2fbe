#!/usr/bin/env python3
"""The board's power cut by the micom (32 03 00 35 on /dev/ttyTCC2): every
program of the board ends at once, the modules are unloaded and what the
board's memory held (System V queues, /tmp, the sensors' registers) is gone,
while the daemon stays and answers; run/power reads "off" until `vboard boot`
powers it on again."""
import subprocess
import unittest

from board import VBOARD, Board
from waits import eventually

CTEST_TIMEOUT = 120  # seconds for each ctest entry of this file

POWER_OFF = """
import os, termios, tty
fd = os.open("/dev/ttyTCC2", os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
a = termios.tcgetattr(fd)
a[4] = a[5] = termios.B19200
termios.tcsetattr(fd, termios.TCSANOW, a)
os.write(fd, bytes([0x32, 0x03, 0x00, 0x35]))
import time
time.sleep(30)
"""


class PowerCut(unittest.TestCase):
    ctest_one_entry = True

    def test_a_power_cut_ends_the_programs_and_the_daemon_stays(self):
        b = Board(daemon=True)
        self.addCleanup(b.close)
        r = b.sh("insmod /nand1/driver_files/kc_capture0_drv.ko && ipcmk -Q >/dev/null && touch /tmp/mark")
        self.assertEqual(r.returncode, 0, r.stderr)
        # a sensor register written through the plain device path (one 8-byte write)
        r = b.run("python3", "-c", "import os; fd = os.open('/dev/fio', os.O_WRONLY); "
                  "os.write(fd, bytes([0x74, 3, 0, 0, 0x5B, 0, 0, 0])); os.close(fd)")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(eventually(lambda: b.read("run/fio.log") == b"0374 5B\n"), b.read("run/fio.log"))
        self.assertEqual(b.ctl("sensor", "front").stdout, "0374 5B\n")
        self.assertIn("kc_capture0_drv", b.ctl("modules").stdout)
        sleeper = subprocess.Popen([VBOARD, "run", b.root, "--", "sleep", "60"])
        self.assertTrue(eventually(lambda: "sleep" in b.sh("cat /proc/[0-9]*/comm").stdout), "sleep runs")
        cutter = b.run("python3", "-c", POWER_OFF, timeout=30)
        self.assertEqual(cutter.returncode, 128 + 9, "the program that asked is killed too")
        self.assertEqual(sleeper.wait(timeout=10), 128 + 9)
        self.assertTrue(eventually(lambda: b.read("run/power") == b"off\n"), b.read("run/power"))
        self.assertTrue(b.read("run/console.log").endswith(b"--- power off ---\n"))
        # the daemon answers, the board's memory and modules are gone
        self.assertEqual(b.ctl("modules").stdout, "")
        self.assertEqual(b.read("run/fio.log"), b"", "the sensors forgot their registers")
        self.assertIn("power off\n", b.ctl("micom", "status").stdout)
        r = b.sh("ipcs -q | grep -c '^0x'; ls -A /tmp | wc -l")
        self.assertEqual(r.stdout.split(), ["0", "0"], r.stderr)
        # the next boot powers the board on: a fresh daemon boots the start-up
        r = subprocess.run([VBOARD, "boot", b.root], capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, "boot 1\n"), r.stderr)
        self.assertEqual(b.read("run/power"), b"on\n")
        events = [l.split()[2] for l in b.read("run/micom.log").decode().splitlines() if " event " in l]
        self.assertEqual(events, ["power-on", "power-off", "power-on"])


if __name__ == "__main__":
    unittest.main()
