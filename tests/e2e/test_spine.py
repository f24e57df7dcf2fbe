"""The recorder's start handshake and its three exits, with a scripted user
interface on the message queue."""
import struct
import unittest

from board import BoardTest

CTEST_TIMEOUT = 120  # seconds for each ctest entry of this file


class Handshake(BoardTest):
    daemon = True

    def peer(self, *args):
        return self.board.run("python3", "uipeer.py", "handshake", *args)

    def test_settings_sent_before_the_wait_are_read_and_201_reports_2012(self):
        import os
        os.makedirs(self.board.path("mnt/SD0/Configs"))
        # Left tyre 100 is stored as 115, right tyre 300 as 285, ACC off, and
        # ratio index 3 saves the record with those values.
        r = self.peer("--settings", "7005=100,7006=300,2002=0,2020=3", "--then", "201")
        self.assertRan(r)
        out = r.stdout
        self.assertIn("uipeer: got 2000", out)
        self.assertIn("uipeer: got 2012", out)
        self.assertIn("uipeer: recorder exit code 0", out)
        # The order of the start-up around the wait.
        self.assertLess(out.index("START Application"), out.index("Running SystemWaitingCfgComplete"))
        self.assertLess(out.index("uipeer: got 2000"), out.index("uipeer: got 2001"))

        cfg = self.board.read("mnt/SD0/Configs/config.dat")
        self.assertEqual(len(cfg), 3290)
        self.assertEqual(struct.unpack_from("<5i", cfg, 71), (38, 10, 47, 1, 4))
        self.assertEqual(struct.unpack_from("<i", cfg, 131)[0], 0)          # nAcc
        self.assertEqual(struct.unpack_from("<2i", cfg, 3258), (115, 285))  # tyres
        self.assertEqual(struct.unpack_from("<i", cfg, 3254)[0], 240)       # start value

        # The kernel tuning of the start-up landed on the board, in order.
        vm = lambda name: self.board.read("proc/sys/vm/" + name).split()[0]
        self.assertEqual(vm("dirty_ratio"), b"1")
        self.assertEqual(vm("vfs_cache_pressure"), b"1")
        self.assertEqual(vm("dirty_expire_centisecs"), b"500")
        self.assertEqual(vm("min_free_kbytes"), b"4096")
        self.assertEqual(self.board.read("proc/sys/kernel/hung_task_timeout_secs").split()[0], b"0")
        self.assertEqual(self.board.read("sys/block/mmcblk0/queue/scheduler").split()[0], b"noop")
        # 201 powers the rear camera off.
        self.assertEqual(self.board.read("sys/devices/platform/vexa-gpio/rcamenable").split()[0], b"0")

    def test_202_exits_without_2012(self):
        r = self.peer("--then", "202")
        self.assertRan(r)
        self.assertIn("uipeer: recorder exit code 0", r.stdout)
        self.assertIn("Waiting for recording module closing : record:0", r.stdout)
        self.assertNotIn("Recorder  closing", r.stdout)
        # 202 leaves the rear camera's power alone.
        self.assertEqual(self.board.read("sys/devices/platform/vexa-gpio/rcamenable").split()[0], b"1")

    def test_sigterm_runs_the_signal_sequence(self):
        r = self.peer("--then", "SIGTERM")
        self.assertRan(r)
        out = r.stdout
        for line in ("START : sig_handler", "sig_handler : SIGTERM", "[SYSTEM] Recorder  SIGNAL",
                     "close capture/encoder, and power off rear camera", "[SYSTEM] Recorder  closing"):
            self.assertIn(line, out)
        self.assertLess(out.index("Recorder  SIGNAL"), out.index("Recorder  closing"))
        self.assertIn("uipeer: recorder exit code 0", out)

    def test_command_line_arguments_change_nothing(self):
        r = self.peer("--args", "default,pal,d1", "--then", "201")
        self.assertRan(r)
        self.assertIn("uipeer: got 2012", r.stdout)


if __name__ == "__main__":
    unittest.main()
