"""The sandbox keeps the board's programs away from the host. Every check is
harmless even if the sandbox were broken: the clock is set to the time it
already has and sysctls are written with the values they already have."""
import time
import unittest

from board import Board, BoardTest

HOST_SYSCTLS = {"vm": "/proc/sys/vm/dirty_ratio", "kernel": "/proc/sys/kernel/hung_task_timeout_secs"}


def read(path):
    with open(path) as f:
        return f.read().strip()


class Sandbox(BoardTest):
    def test_setting_the_clock_is_refused(self):
        before = time.time() - time.monotonic()
        r = self.board.run("sh", "-c", 'date -s "@$(date +%s)"')
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Operation not permitted", r.stderr)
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


if __name__ == "__main__":
    unittest.main()
