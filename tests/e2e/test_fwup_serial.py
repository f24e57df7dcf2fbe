"""The flashing tool's serial library and micom packet link on a pty of the
host, with a python3-serial peer on the pty's master: the port's settings
as stty reads them, the 0x5A packets byte by byte 10 ms apart, time-outs,
the CRC. No board: the driver (build/tests/kca_probe) touches only the pty.
"""
import fcntl
import os
import struct
import subprocess
import termios
import time
import unittest

import serial

from board import BUILD

CTEST_TIMEOUT = 60

PROBE = os.path.join(BUILD, "tests", "kca_probe")
# <asm-generic/ioctls.h>: unlock a pty's slave, the slave's number
TIOCSPTLCK = getattr(termios, "TIOCSPTLCK", 0x40045431)
TIOCGPTN = getattr(termios, "TIOCGPTN", 0x80045430)


def pty_peer():
    """A python3-serial port on a new pty master and the slave's path."""
    peer = serial.Serial("/dev/ptmx", baudrate=9600, timeout=1.0)
    fcntl.ioctl(peer.fd, TIOCSPTLCK, struct.pack("i", 0))
    n = struct.unpack("I", fcntl.ioctl(peer.fd, TIOCGPTN, b"\0" * 4))[0]
    return peer, "/dev/pts/%d" % n


def waiting_becomes(path, n, within=5.0):
    """Whether the input of the pty's slave holds n bytes within the time."""
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        end = time.monotonic() + within
        while True:
            waiting = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
            if waiting >= n or time.monotonic() > end:
                return waiting >= n
            time.sleep(0.005)
    finally:
        os.close(fd)


def stty(path):
    return subprocess.run(["stty", "-a", "-F", path], capture_output=True, text=True, check=True).stdout


class Probe:
    """The library driven line by line; each answer is its "= ..." line,
    the library's own lines before it are kept in .lines."""

    def __init__(self):
        self.p = subprocess.Popen([PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = []

    def send(self, cmd):
        self.p.stdin.write(cmd + "\n")
        self.p.stdin.flush()

    def answer(self):
        self.lines = []
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise AssertionError("the probe ended; its lines: %r" % self.lines)
            if line.startswith("= "):
                return line[2:].strip()
            self.lines.append(line.rstrip("\n"))

    def ask(self, cmd):
        self.send(cmd)
        return self.answer()

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)
        self.p.stdout.close()


class SerialLibrary(unittest.TestCase):
    ctest_one_entry = True

    def setUp(self):
        self.peer, self.slave = pty_peer()
        self.addCleanup(self.peer.close)
        self.probe = Probe()
        self.addCleanup(self.probe.close)

    def test_open_and_ctrl_set_the_line_and_reads_end_at_their_time_out(self):
        before = stty(self.slave)
        self.assertEqual(self.probe.ask("open " + self.slave), "0")
        self.assertIn("[KCA_RS232] OPEN : device: %s, baud: 38400, data bits: 8, parity: none, stop bits: 1, "
                      "flow control: off" % self.slave, self.probe.lines)
        words = stty(self.slave).replace(";", " ").split()
        self.assertIn("38400", words)
        for flag in ["ignpar", "-icanon", "-echo", "-isig", "clocal", "cread", "cs8", "-parenb", "-cstopb", "-opost"]:
            self.assertIn(flag, words)
        text = stty(self.slave)
        for cc in ["intr = <undef>", "eof = <undef>", "start = <undef>"]:
            self.assertIn(cc, text)

        self.assertEqual(self.probe.ask("ctrl 1 3 2 300 3 300"), "0")
        self.assertIn("[kca_library_rs232] CTRL_MICOM_BAUD : device: %s, baud: 9600, data bits: 8, parity: none, "
                      "stop bits: 1, flow control: off" % self.slave, self.probe.lines)
        self.assertIn("9600", stty(self.slave).replace(";", " ").split())
        start = time.monotonic()
        self.assertEqual(self.probe.ask("read 8"), "-1")
        took = time.monotonic() - start
        self.assertIn("timeout error ()", self.probe.lines)
        self.assertGreater(took, 0.25)
        self.assertLess(took, 1.5)

        # a first code outside 1..4 refuses the call; a later one is skipped
        self.assertEqual(self.probe.ask("ctrl 7 1"), "1")
        self.assertEqual(self.probe.ask("ctrl 2 50 9 0 1 4"), "0")
        self.assertIn("19200", stty(self.slave).replace(";", " ").split())

        self.peer.write(bytes([0x0F, 0x04, 0x05]))
        self.assertEqual(self.probe.ask("read 8"), "3 0F 04 05")
        self.peer.write(bytes(range(200)))
        self.assertTrue(waiting_becomes(self.slave, 200), "the bytes reach the port's input")
        self.assertEqual(self.probe.ask("flush"), "0")
        self.assertEqual(self.probe.ask("read 8"), "-1")

        self.assertEqual(self.probe.ask("close"), "0")
        self.assertEqual(stty(self.slave), before)

    def test_a_port_that_did_not_open_fails_every_operation(self):
        self.assertEqual(self.probe.ask("open /dev/no-such-port"), "2")
        self.assertIn("open error (No such file or directory)", self.probe.lines)
        self.assertEqual(self.probe.ask("read 4"), "-1")
        self.assertIn("port closed error ()", self.probe.lines)
        self.assertEqual(self.probe.ask("write 5A"), "-1")
        self.assertIn("port closed error ()", self.probe.lines)

    def test_crc16_is_crc16_umts(self):
        for text, crc in [("abc", "CADB"), ("123456789", "FEE8")]:
            self.assertEqual(self.probe.ask("crc16 " + text), crc)

    def test_packets_go_out_a_byte_every_10_ms_and_replies_are_checked(self):
        self.assertEqual(self.probe.ask("link " + self.slave), "0")
        self.assertIn("9600", stty(self.slave).replace(";", " ").split())
        golden = {"5A00 00 00": "5A 00 00 00 A5", "5A11 00 00": "5A 11 00 00 94",
                  "5A21 00 00": "5A 21 00 00 84", "5A14 00 00": "5A 14 00 00 91"}
        for cmd, wire in golden.items():
            # A byte, then 10 ms, five times. Gaps seen by this reader shrink
            # when it is scheduled late, so the bounds are taken from the
            # request: the last byte cannot come before 4 pauses, the answer
            # not before 5.
            start = time.monotonic()
            self.probe.send("packet " + cmd)
            got = []
            while len(got) < 5:
                b = self.peer.read(1)
                self.assertTrue(b, "only %r arrived" % got)
                got.append(b[0])
            last = time.monotonic()
            self.assertEqual(self.probe.answer(), "0")
            answered = time.monotonic()
            self.assertEqual(" ".join("%02X" % b for b in got), wire)
            self.assertGreaterEqual(last - start, 0.040)
            self.assertGreaterEqual(answered - start, 0.050)

        for reply, result, line in [
                (bytes([0x5A, 0x00, 0x5A, 0x00, 0x4B]), "90", None),
                (bytes([0x5A, 0xE0, 0x00, 0x00, 0xC5]), "255", "recv CRC error information"),
                (bytes([0x5A, 0x00, 0x5A, 0x00, 0x4C]), "0", "crc verify fail! crc:0x4b, packet.crc:0x4c")]:
            self.probe.send("id")
            self.assertEqual(self.peer.read(5), bytes([0x5A, 0x00, 0x00, 0x00, 0xA5]))
            self.peer.write(reply)
            self.assertEqual(self.probe.answer(), result)
            if line:
                self.assertTrue(any(line in l for l in self.probe.lines), self.probe.lines)

        # nothing answers: five reads of 300 ms and a zeroed packet
        start = time.monotonic()
        self.assertEqual(self.probe.ask("recv"), "-1 0000 00 00")
        self.assertGreater(time.monotonic() - start, 3.0)
        self.assertEqual(sum("timeout error" in l for l in self.probe.lines), 11)


if __name__ == "__main__":
    unittest.main()
