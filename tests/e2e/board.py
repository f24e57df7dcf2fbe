"""A board folder for a scenario: laid out in a temporary folder, its daemon
up for the scenario's life, commands run on it with `vboard run`."""
import os
import shutil
import subprocess
import tempfile

BUILD = os.environ.get("DVR_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
VBOARD = os.path.join(BUILD, "bin", "vboard")


class Board:
    def __init__(self, daemon=True):
        self.tmp = tempfile.mkdtemp(prefix="vboard-test-")
        self.dir = os.path.join(self.tmp, "board")
        subprocess.run([VBOARD, "create", self.dir], check=True, stdout=subprocess.DEVNULL)
        self.daemon = False
        if daemon:
            self.up()

    def up(self):
        subprocess.run([VBOARD, "up", self.dir], check=True, stdout=subprocess.DEVNULL, timeout=30)
        self.daemon = True

    def down(self):
        if self.daemon:
            subprocess.run([VBOARD, "down", self.dir], stdout=subprocess.DEVNULL, timeout=30)
            self.daemon = False

    def close(self):
        self.down()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def install(self, src, name=None):
        """Copies a test program into the board's working directory."""
        dst = self.path("nand1", "roadlens", name or os.path.basename(src))
        shutil.copy(src, dst)
        return "./" + os.path.basename(dst)

    def run(self, *cmd, timeout=60, input=None, check=False):
        return subprocess.run([VBOARD, "run", self.dir, "--", *cmd], capture_output=True, text=True,
                              timeout=timeout, input=input, check=check)

    def sh(self, script, timeout=60, **kw):
        return self.run("sh", "-c", script, timeout=timeout, **kw)

    def ctl(self, *words, timeout=30):
        return subprocess.run([VBOARD, "ctl", self.dir, *words], capture_output=True, text=True, timeout=timeout)

    def log(self):
        return self.ctl("log").stdout.splitlines()

    def insmod_encoder(self):
        mods = ["kc_capture0_drv", "kc_capture1_drv", "vpu_manager", "encdrv"]
        return self.sh(" && ".join(f"insmod /nand1/driver_files/{m}.ko" for m in mods))
