#!/usr/bin/env python3
"""The board's input devices through the daemon: a program on the board reads
/dev/input/event1 through devio with an exclusive grab and gets the report of
`vboard ctl DIR report bits`; the touch panel's taps reach a reader of
/dev/input/event0 and are dropped while its switch (/proc/tcc_ts or
/proc/ak4184, written by a shell) says "d". Also the attributes' write log
and the rear chip's served "check", and register records refused by the
sensors' devices without harm to a program that writes them plainly."""
import os
import re
import subprocess
import unittest

from board import BUILD, VBOARD, Board
from waits import eventually

CTEST_TIMEOUT = 120  # seconds for each ctest entry of this file


class Reader:
    """evreader on the board, started and waited for until it reads."""

    def __init__(self, board, *args):
        self.proc = subprocess.Popen([VBOARD, "run", board.root, "--", "./evreader", *args],
                                     stdout=subprocess.PIPE, text=True)
        self.head = []
        for line in self.proc.stdout:
            self.head.append(line.strip())
            if line.strip() == "ready" or "failed" in line:
                break

    def records(self, timeout=30):
        """(type, code, value) of each record, once the reader ended."""
        out, _ = self.proc.communicate(timeout=timeout)
        lines = out.splitlines()
        self.end = lines[-1] if lines else ""
        return [tuple(int(v) for v in l.split()[:3]) for l in lines if re.fullmatch(r"\d+ \d+ -?\d+ \d+\.\d{6}", l)]


class InputDevices(unittest.TestCase):
    ctest_one_entry = True  # one ctest entry: its checks share one board

    @classmethod
    def setUpClass(cls):
        cls.board = Board(daemon=True)
        cls.board.install(os.path.join(BUILD, "tests", "evreader"))

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def test_a_grabbing_reader_gets_the_report_and_keeps_others_out(self):
        first = Reader(self.board, "/dev/input/event1", "--grab", "--count", "2")
        self.assertEqual(first.head, ["grab ok", "ready"])
        second = Reader(self.board, "/dev/input/event1", "--grab", "--seconds", "1")
        self.assertEqual(second.head, ["grab failed: Device or resource busy"])
        self.assertEqual(second.proc.wait(timeout=10), 1)
        r = self.board.ctl("report", "bits", "0x22")
        self.assertEqual((r.returncode, r.stdout), (0, "readers 1\n"), r.stderr)
        self.assertEqual(first.records(), [(4, 3, 0x22), (0, 0, 0)])
        self.assertEqual(first.end, "end 2")
        log = self.board.read("run/report.log").decode()
        self.assertRegex(log, r"\d+\.\d{6} 4 3 0x022 REPORT_RCAMINSERT REPORT_GPSCONN readers 1\n")
        # the grab ended with its reader's close
        third = Reader(self.board, "/dev/input/event1", "--grab", "--seconds", "0")
        self.assertEqual(third.head, ["grab ok", "ready"])
        third.records()

    def test_taps_are_dropped_while_the_switch_says_d(self):
        def touch():
            return dict(l.split(" ", 1) for l in self.board.ctl("touch").stdout.splitlines())

        dropped = int(touch()["dropped"])
        for switch in ("tcc_ts", "ak4184"):
            self.assertEqual(self.board.sh("/bin/echo d > /proc/%s" % switch).returncode, 0)
            self.assertTrue(eventually(lambda: touch()["state"] == "off"), touch())
            self.assertEqual(touch()["switched-by"], switch)
            reader = Reader(self.board, "/dev/input/event0", "--seconds", "0.5")
            self.assertEqual(self.board.ctl("tap", "100", "200", "10").returncode, 0)
            self.assertEqual(reader.records(), [])
            dropped += 2  # the press and the release
            self.assertEqual(int(touch()["dropped"]), dropped)
            self.assertEqual(self.board.sh("/bin/echo i > /proc/%s" % switch).returncode, 0)
            self.assertTrue(eventually(lambda: touch()["state"] == "on"), touch())
        reader = Reader(self.board, "/dev/input/event0", "--count", "6")
        self.assertEqual(self.board.ctl("tap", "100", "200", "10").returncode, 0)
        self.assertEqual(reader.records(), [(3, 0, 100), (3, 1, 200), (1, 330, 1), (0, 0, 0), (1, 330, 0), (0, 0, 0)])


    def test_attribute_writes_are_listed_and_the_rear_chip_answers_its_check(self):
        chip = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060"
        r = self.board.sh("/bin/echo 200 > /sys/devices/platform/vexa-gpio/backlight && "
                          "/bin/echo 0 > %s/check && cat %s/check" % (chip, chip))
        self.assertEqual((r.returncode, r.stdout), (0, "1\n"), r.stderr)  # the camera answers, whatever was written
        self.assertEqual(self.board.ctl("camera", "rear", "off").returncode, 0)
        try:
            self.assertEqual(self.board.sh("cat %s/check" % chip).stdout, "0\n")
        finally:
            self.board.ctl("camera", "rear", "on")
        want = ["/sys/devices/platform/vexa-gpio/backlight 200", chip + "/check 0"]
        # camui writes the rear chip's attributes too when the camera comes
        # back: ours are the last two writes of these two files.
        seen = lambda: [w for w in (l.split(" ", 1)[1] for l in self.board.ctl("sysfs").stdout.splitlines())
                        if w.rsplit(" ", 1)[0] in (want[0].rsplit(" ", 1)[0], want[1].rsplit(" ", 1)[0])]
        self.assertTrue(eventually(lambda: seen()[-2:] == want), seen())
        self.assertRegex(self.board.ctl("sysfs").stdout, r"^\d+\.\d{3} /sys/")


    def test_plain_writes_of_refused_register_records_do_not_end_the_program(self):
        write = ("import os, sys\n"
                 "fd = os.open(sys.argv[1], os.O_WRONLY)\n"
                 "for rec in sys.argv[2:]:\n"
                 "    os.write(fd, bytes.fromhex(rec))\n"
                 "print('written')\n")
        self.assertEqual(self.board.ctl("camera", "rear", "off").returncode, 0)
        try:
            r = self.board.run("python3", "-c", write, "/dev/rio", "1000000001000000", "1100000002000000")
        finally:
            self.board.ctl("camera", "rear", "on")
        self.assertEqual((r.returncode, r.stdout), (0, "written\n"), r.stderr)
        # a record of 16 bytes is refused, the next one lands
        r = self.board.run("python3", "-c", write, "/dev/rio", "12000000030000001300000004000000", "14000000FF000000")
        self.assertEqual((r.returncode, r.stdout), (0, "written\n"), r.stderr)
        self.assertTrue(eventually(lambda: self.board.ctl("sensor", "rear").stdout == "0014 FF\n"),
                        self.board.ctl("sensor", "rear").stdout)


if __name__ == "__main__":
    unittest.main()
