"""Host-side helpers of the end-to-end scenarios: a fresh board per test in a
temporary folder, commands run on it through `vboard run`; with daemon=True
the board's daemon is up for the board's life (`vboard up` / `down`)."""
import os
import shutil
import subprocess
import tempfile
import unittest

from waits import eventually

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("DVR_BUILD") or os.path.join(HERE, "..", "..", "build")
VBOARD = os.path.join(BUILD, "bin", "vboard")


def summary_of(path):
    """A test program's summary file: "key value" lines and "error text" lines."""
    values, errors = {}, []
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            if key == "error":
                errors.append(value)
            else:
                values[key] = float(value)
    return values, errors


class Board:
    def __init__(self, daemon=False, create=()):
        """create: further words of `vboard create` (--card-size 4G, --card-ro)."""
        self.tmp = tempfile.mkdtemp(prefix="dvr-board-")
        self.root = os.path.join(self.tmp, "board")
        self.dir = self.root
        subprocess.run([VBOARD, "create", self.root, *create], check=True, stdout=subprocess.DEVNULL)
        shutil.copy(os.path.join(HERE, "uipeer.py"), self.path("nand1/roadlens"))
        self.daemon = False
        if daemon:
            self.up()

    def path(self, *rel):
        return os.path.join(self.root, *rel)

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def up(self):
        subprocess.run([VBOARD, "up", self.root], check=True, stdout=subprocess.DEVNULL, timeout=30)
        self.daemon = True

    def down(self):
        if self.daemon:
            subprocess.run([VBOARD, "down", self.root], stdout=subprocess.DEVNULL, timeout=30)
            self.daemon = False

    def install(self, src, name=None):
        """Copies a test program into the board's working directory."""
        dst = self.path("nand1", "roadlens", name or os.path.basename(src))
        shutil.copy(src, dst)
        return "./" + os.path.basename(dst)

    def run(self, *cmd, timeout=120, env=(), input=None):
        args = [VBOARD, "run", self.root]
        for kv in env:
            args += ["--env", kv]
        return subprocess.run(args + ["--", *cmd], capture_output=True, text=True, timeout=timeout, input=input)

    def sh(self, script, timeout=120, **kw):
        return self.run("sh", "-c", script, timeout=timeout, **kw)

    def ctl(self, *words, timeout=30):
        return subprocess.run([VBOARD, "ctl", self.root, *words], capture_output=True, text=True, timeout=timeout)

    def console(self):
        """What the board's start-ups printed (run/console.log), as text."""
        return console_text(self.root)

    def boots(self):
        """run/boot.log, a line each: [N, BOARD-TIME, CAUSE]."""
        try:
            with open(self.path("run", "boot.log")) as f:
                return [line.split() for line in f if line.strip()]
        except OSError:
            return []

    def log(self):
        """The kernel log of the board's daemon, one line per entry."""
        return self.ctl("log").stdout.splitlines()

    def insmod_encoder(self):
        mods = ["kc_capture0_drv", "kc_capture1_drv", "vpu_manager", "encdrv"]
        return self.sh(" && ".join(f"insmod /nand1/driver_files/{m}.ko" for m in mods))

    def set_board_value(self, section, key, value):
        """Changes one value of the board description on the board."""
        path = self.path("nand1", "roadlens", "etc", "DEV_QMR7720_HD1HD1.cfg")
        with open(path) as f:
            lines = f.read().split("\n")
        current = None
        for i, line in enumerate(lines):
            if line.startswith("["):
                current = line.strip("[] ")
            elif current == section and line.split("=")[0].strip() == key:
                lines[i] = "%s = %s" % (key, value)
        with open(path, "w") as f:
            f.write("\n".join(lines))

    def close(self):
        self.down()
        shutil.rmtree(self.tmp, ignore_errors=True)


class BoardTest(unittest.TestCase):
    """A test case with a fresh board in self.board (its daemon up when the
    class sets daemon: the recorder's start needs the board's devices)."""
    daemon = False

    def setUp(self):
        self.board = Board(daemon=self.daemon)
        self.addCleanup(self.board.close)

    def assertRan(self, result, code=0):
        if result.returncode != code:
            self.fail("exit status %d, expected %d\n--- stdout\n%s\n--- stderr\n%s"
                      % (result.returncode, code, result.stdout[-6000:], result.stderr[-3000:]))


def console_text(board_dir):
    """What a board's start-ups printed (DIR/run/console.log), as text; ""
    before the first."""
    try:
        with open(os.path.join(board_dir, "run", "console.log"), "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def hold(test, board, script):
    """Runs `script` on `board` in the background until `test` ends; its
    redirections are done once this returns."""
    marker = board.path("nand1", "held")
    p = subprocess.Popen([VBOARD, "run", board.dir, "--", "sh", "-c",
                          script + "; echo > /nand1/held; exec sleep 60"])
    test.addCleanup(p.wait)
    test.addCleanup(p.kill)
    test.assertTrue(eventually(lambda: os.path.exists(marker), 10), "the holder did not start")
    os.unlink(marker)
    return p
