"""Host-side helpers of the end-to-end scenarios: a fresh board per test in a
temporary folder, commands run on it through `vboard run`."""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("DVR_BUILD") or os.path.join(HERE, "..", "..", "build")
VBOARD = os.path.join(BUILD, "bin", "vboard")


class Board:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="dvr-board-")
        self.root = os.path.join(self.tmp, "board")
        subprocess.run([VBOARD, "create", self.root], check=True, stdout=subprocess.DEVNULL)
        shutil.copy(os.path.join(HERE, "uipeer.py"), self.path("nand1/roadlens"))

    def path(self, rel):
        return os.path.join(self.root, rel)

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def run(self, *cmd, timeout=120, env=()):
        args = [VBOARD, "run", self.root]
        for kv in env:
            args += ["--env", kv]
        return subprocess.run(args + ["--", *cmd], capture_output=True, text=True, timeout=timeout)

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


class BoardTest(unittest.TestCase):
    """A test case with a fresh board in self.board."""

    def setUp(self):
        self.board = Board()
        self.addCleanup(self.board.close)

    def assertRan(self, result, code=0):
        if result.returncode != code:
            self.fail("exit status %d, expected %d\n--- stdout\n%s\n--- stderr\n%s"
                      % (result.returncode, code, result.stdout[-6000:], result.stderr[-3000:]))
