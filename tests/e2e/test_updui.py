"""The updater on the virtual board: a card with an update set made by
mkfwimage boots into updui, which flashes the set with the real flashing
tool into the NAND's files (compared with copies of the images kept off the
card), shows its popups on the LCD (screenshots compared with the pictures
the build drew), removes or keeps the set and has the micom reset the board,
which comes up in camui. Runs by hand cover the roads without a card,
without a marker and without the micom. Each class is one board."""
import os
import re
import select
import shutil
import struct
import subprocess
import tempfile
import unittest

from board import BUILD, VBOARD, Board
from waits import eventually

CTEST_TIMEOUT = 300

MKFWIMAGE = os.path.join(BUILD, "bin", "mkfwimage")
PICTURES = os.path.join(BUILD, "share", "images")
TINY = 93323264
POLL = "rx 32 01 00 33"
RESET = "rx 32 02 00 34"
POPUP = (100, 90, 600, 300)  # where the popups' pictures sit on the LCD
BAR_ROW = 344                # a row through the progress bar


def tiny_record(language):
    """A TinyStorage record with the magic and this language."""
    head = b"VEXA" + struct.pack("<iiii", language, 83, 0, 0)
    return head + bytes(1024 - len(head))


def ffmpeg_rgb(png, crop):
    """The RGB bytes of a crop (w, h, x, y) of a PNG, through ffmpeg."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", png, "-vf", "crop=%d:%d:%d:%d" % crop, "-f", "rawvideo",
                        "-pix_fmt", "rgb24", "-"], capture_output=True, check=True)
    return r.stdout


def psnr(shot, picture, shot_crop, picture_crop):
    """ffmpeg's PSNR (dB) of a crop of the screenshot against a crop of a picture."""
    graph = ("[0:v]crop=%d:%d:%d:%d,format=rgb24[a];[1:v]crop=%d:%d:%d:%d,format=rgb24[b];[a][b]psnr"
             % (shot_crop + picture_crop))
    r = subprocess.run(["ffmpeg", "-v", "info", "-i", shot, "-i", picture, "-filter_complex", graph, "-f", "null",
                        "-"], capture_output=True, text=True)
    m = re.search(r"average:(inf|[0-9.]+)", r.stderr)
    assert m, r.stderr[-2000:]
    return float("inf") if m.group(1) == "inf" else float(m.group(1))


def popup_like(shot, picture):
    """The popup's picture (above the bar's track) is what the LCD shows."""
    w, h = POPUP[2], 230
    return psnr(shot, os.path.join(PICTURES, picture), (w, h, POPUP[0], POPUP[1]), (w, h, 0, 0)) > 25


def bar_width(shot):
    """Pixels of the bar's green on the bar's row."""
    row = ffmpeg_rgb(shot, (POPUP[2], 1, POPUP[0], BAR_ROW))
    px = [row[i:i + 3] for i in range(0, len(row), 3)]
    return sum(1 for r, g, b in px if g > 150 and r < 120)


class UpdaterBoard(unittest.TestCase):
    """A board with its daemon, an update set on its card made from images
    kept in self.tmp, booted with `vboard boot`."""

    ctest_one_entry = True
    ctest_processors = 2

    @classmethod
    def setUpClass(cls):
        cls.board = Board(daemon=True)
        cls.tmp = tempfile.mkdtemp(prefix="dvr-updui-")
        cls.shots = os.path.join(BUILD, "tests", "updui", cls.__name__)
        os.makedirs(cls.shots, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.board.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # ---- the set ------------------------------------------------------------------
    def host(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def make_set(self, broken_fs=False, loader=True):
        """mkfwimage's images kept in tmp, the set on the card."""
        parts = [self.host("p%d" % i, os.urandom(n)) for i, n in enumerate((300000, 5000, 70000), 1)]
        fs = os.path.join(self.tmp, "fs.fai")
        subprocess.run([MKFWIMAGE, "fai", fs] + parts, check=True, stdout=subprocess.DEVNULL)
        if broken_fs:
            with open(fs, "r+b") as f:
                f.seek(200000)
                b = f.read(1)
                f.seek(200000)
                f.write(bytes([b[0] ^ 0x01]))
        lrom = os.path.join(self.tmp, "l.rom")
        osmtd = os.path.join(self.tmp, "os.mtd")
        subprocess.run([MKFWIMAGE, "rom", self.host("loader", os.urandom(100000)), lrom], check=True)
        subprocess.run([MKFWIMAGE, "mtd", self.host("os", os.urandom(200000)), osmtd], check=True)
        args = ["--fs", fs, "--os", osmtd] + (["--loader", lrom] if loader else [])
        subprocess.run([MKFWIMAGE, "set", self.board.path("mnt", "SD0")] + args, check=True)

    def set_language(self, language):
        with open(self.board.path("dev", "ndda1"), "r+b") as f:
            f.seek(TINY)
            f.write(tiny_record(language))

    def debug_xml(self, nodelete):
        d = self.board.path("mnt", "SD0", "SYSTEM")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "debug.xml"), "w") as f:
            f.write('<?xml version="1.0"?>\n<debug><function name="active">'
                    '<func name="nodelete" enable="%s"/></function></debug>\n' % nodelete)

    def dev_file(self, name):
        """A NAND file of the board folder (None before anything wrote it)."""
        try:
            with open(self.board.path("dev", name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def card_entries(self):
        return sorted(os.listdir(self.board.path("mnt", "SD0")))

    # ---- what the board shows -----------------------------------------------------
    def boot(self):
        r = subprocess.run([VBOARD, "boot", self.board.root], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def console(self):
        return self.board.console()

    def boot_console(self, n):
        """What boot n printed."""
        text = self.console()
        start = text.find("--- boot %d (" % n)
        if start < 0:
            return ""
        end = text.find("--- boot %d (" % (n + 1), start)
        return text[start:end if end >= 0 else len(text)]

    def wait_boot(self, n, text, limit):
        return eventually(lambda: text in self.boot_console(n), limit, 0.2)

    def boots(self):
        return self.board.boots()

    def micom_log(self):
        try:
            with open(self.board.path("run", "micom.log")) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def screenshot(self, name):
        path = os.path.join(self.shots, name + ".png")
        r = self.board.ctl("screenshot", "lcd", path)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return path

    def ticks(self):
        """The bar's last count in the console (-1 before the first tick)."""
        counts = re.findall(r"WIDTH = +\d+ \(TIMES: +(\d+)\)", self.console())
        return int(counts[-1]) if counts else -1

    def poll_gaps(self, first, last):
        """Largest gap between polls (seconds) from the first poll after
        `first` to the line `last`, and the number of polls."""
        times = []
        for line in self.micom_log()[first:last]:
            if POLL in line:
                times.append(float(line.split()[0]))
        gaps = [b - a for a, b in zip(times, times[1:])]
        return (max(gaps) if gaps else 0), len(times)

    def first_reset(self, since):
        log = self.micom_log()
        for i in range(since, len(log)):
            if RESET in log[i]:
                return i
        return None

    def assertSame(self, a, b, n=None, skip_b=0):
        cmd = ["cmp"] + (["-n", str(n)] if n is not None else []) + ["-i", "0:%d" % skip_b, a, b]
        self.assertEqual(subprocess.run(cmd, capture_output=True).returncode, 0, " ".join(cmd))


class UpdateGoesThrough(UpdaterBoard):
    """The set flashed in order under the English popup, removed, the micom's
    reset, and camui at the next boot."""

    def test_update(self):
        self.make_set()
        self.set_language(1)
        micom_start = len(self.micom_log())
        self.boot()
        self.assertTrue(self.wait_boot(1, "WIDTH =", 60), self.console()[-3000:])
        first = self.screenshot("upgrade_1")
        count = self.ticks()
        self.assertTrue(popup_like(first, "popup/upgrade/English/sysup.png"))
        # The bar grows by time alone: about 48 px in 10 s (100 ticks).
        self.assertTrue(eventually(lambda: self.ticks() >= count + 100, 20, 0.2))
        second = self.screenshot("upgrade_2")
        self.assertGreater(bar_width(second), bar_width(first) + 30)

        # The sys-off picture comes once the bar is full (about 121 s after
        # the popup), for a second.
        self.assertTrue(self.wait_boot(1, "WIDTH = 583px 583", 150))
        self.assertTrue(eventually(
            lambda: popup_like(self.screenshot("sysoff"), "popup/upgrade/English/sysdown.png"), 10, 0.05))

        self.assertTrue(self.wait_boot(2, "SystemMsgQ", 90), self.console()[-3000:])
        out = self.boot_console(1)
        # FS, LOADER, OS, each once, with its type; the NAND requests in
        # that order.
        types = re.findall(r" rom type : (\w+)", out)
        self.assertEqual(types, ["nand1", "bootloader", "mtd"])
        nand = [l.split()[2] for l in self.board.ctl("nand", "log").stdout.splitlines()]
        self.assertEqual(nand[0], "NAND_WRITE_BOOTLOADER")
        self.assertEqual(set(nand[1:]), {"NAND_INIT_MTD_AREA", "NAND_WRITE_MTD_BLOCK"})
        self.assertIn("[sys_ctrl:", out)
        self.assertIn("/bin/rm -rf /mnt/SD0/RLX700_*", out)
        self.assertNotIn("upgrade fail", out)

        # The images, against the copies kept off the card.
        t = self.tmp
        self.assertSame(self.board.path("dev", "ndda1"), os.path.join(t, "p1"), 300000)
        self.assertSame(self.board.path("dev", "ndda3"), os.path.join(t, "p3"), 70000)
        self.assertSame(self.board.path("dev", "ndda-boot.bin"), os.path.join(t, "l.rom"))
        self.assertSame(self.board.path("dev", "ndda-mtd.bin"), os.path.join(t, "os.mtd"), None, 64)
        self.assertEqual([e for e in self.card_entries() if e.startswith("RLX700_")], [])

        # The heartbeat from updui's start to its reset, then the reset:
        # the micom answers at once, so polls come at least once a second.
        reset = self.first_reset(micom_start)
        self.assertIsNotNone(reset)
        gap, polls = self.poll_gaps(micom_start, reset)
        self.assertGreater(polls, 120)
        self.assertLess(gap, 1.3)
        self.assertEqual([b[2] for b in self.boots()], ["boot", "micom-reset"])
        self.assertNotIn("mount success.", self.boot_console(2))


class SilentMicomKeepsTheSet(UpdaterBoard):
    """With the micom silent and debug.xml's nodelete "true": the update goes
    through under the Korean popup, NODELETE.cfg keeps the set, and the next
    boot runs camui."""

    def test_update_kept(self):
        self.make_set()
        self.set_language(0)
        self.debug_xml("true")
        self.assertEqual(self.board.ctl("micom", "silent", "on").returncode, 0)
        micom_start = len(self.micom_log())
        self.boot()
        self.assertTrue(self.wait_boot(1, "WIDTH =", 60), self.console()[-3000:])
        self.assertTrue(popup_like(self.screenshot("upgrade_korean"), "popup/upgrade/Korea/sysup.png"))
        # The images are written by now: the kit's timers jump past the
        # popup's 240 s, so it closes as after a flashing that long.
        self.assertTrue(self.wait_boot(1, "rom type : mtd", 60))
        self.assertEqual(self.board.ctl("timers", "advance", "240").returncode, 0)
        self.assertTrue(self.wait_boot(2, "SystemMsgQ", 90), self.console()[-3000:])
        out = self.boot_console(1)
        self.assertIn("SysStat.nodelete: [1]", out)
        self.assertIn("/bin/touch /mnt/SD0/NODELETE.cfg", out)
        entries = self.card_entries()
        for name in ("NODELETE.cfg", "RLX700_UPDATE.bin", "RLX700_FS.bin", "RLX700_LOADER.bin", "RLX700_OS.bin"):
            self.assertIn(name, entries)
        self.assertSame(self.board.path("dev", "ndda-boot.bin"), os.path.join(self.tmp, "l.rom"))
        # Silent: one poll a second, never answered.
        reset = self.first_reset(micom_start)
        self.assertIsNotNone(reset)
        gap, polls = self.poll_gaps(micom_start, reset)
        self.assertGreater(gap, 0.9)
        self.assertLess(gap, 1.3)
        self.assertGreaterEqual(polls, 4)
        self.assertEqual([b[2] for b in self.boots()], ["boot", "micom-reset"])


class ABrokenImageIsTriedThreeTimes(UpdaterBoard):
    """An FS image with one changed byte: nothing written, the set kept,
    three boots into updui, then the marker retired and camui."""

    def test_retries(self):
        self.make_set(broken_fs=True)
        before = {n: self.dev_file(n) for n in ("ndda1", "ndda3", "ndda-boot.bin")}
        self.boot()
        self.assertTrue(self.wait_boot(4, "SystemMsgQ", 150), self.console()[-3000:])
        for n in (1, 2, 3):
            out = self.boot_console(n)
            self.assertIn("[nand1] /mnt/SD0/RLX700_FS.bin file CRC error", out)
            self.assertIn("===================upgrade fail:/bin/qmr7720_fwup -f /mnt/SD0/RLX700_FS.bin -t nand1", out)
            self.assertNotIn("rom type : bootloader", out)
            self.assertNotIn("/bin/rm -rf", out)
        self.assertNotIn("mount success.", self.boot_console(4))
        self.assertEqual([b[2] for b in self.boots()], ["boot", "micom-reset", "micom-reset", "micom-reset"])
        # (ndda1's settings records behind the file system's area are the
        # programs' own: the updater's and camui's starts write them.)
        for n, data in before.items():
            after = self.dev_file(n)
            if n == "ndda1":
                data, after = data[:TINY], after[:TINY]
            self.assertTrue(after == data, n)
        entries = self.card_entries()
        self.assertIn("RLX700_UPDATE.failed", entries)
        self.assertNotIn("RLX700_UPDATE.bin", entries)
        self.assertNotIn("RLX700_UPDATE.tries", entries)
        for name in ("RLX700_FS.bin", "RLX700_LOADER.bin", "RLX700_OS.bin"):
            self.assertIn(name, entries)


class ByHand(UpdaterBoard):
    """updui started with `vboard run` on roads that end without an update
    (a board for each test)."""

    ctest_one_entry = False

    def run_updui(self):
        return subprocess.Popen([VBOARD, "run", self.board.root, "--cwd", "/nand1/roadlens", "--", "./bin/updui"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def run_until_reset(self, micom_start):
        """Runs updui until the micom reset the board; what it printed."""
        p = self.run_updui()
        try:
            self.assertTrue(eventually(lambda: any(RESET in l for l in self.micom_log()[micom_start:]), 30, 0.1))
            self.assertTrue(eventually(lambda: len(self.boots()) == 1, 30, 0.2))
            return p.communicate(timeout=30)[0]
        finally:
            p.kill()
            p.wait()

    def test_no_marker_without_micom_then_with(self):
        self.set_language(1)
        # Without the micom: the port is retried every 500 ms, nothing goes
        # out and nothing reboots the board.
        self.assertEqual(self.board.ctl("micom", "unplug").returncode, 0)
        micom_start = len(self.micom_log())
        p = self.run_updui()
        lines = []
        try:
            self.assertTrue(eventually(lambda: "File Not Exist" in self.collect(p, lines), 30, 0.1),
                            "".join(lines)[-3000:])
            self.assertTrue(eventually(lambda: self.collect(p, lines).count(
                "Open Serial (/dev/ttyTCC2) Port = -1") >= 12, 15, 0.2))
            shot = self.screenshot("language_english")
            self.assertGreater(psnr(shot, os.path.join(PICTURES, "eng.png"), (800, 480, 0, 0), (800, 480, 0, 0)), 30)
            out = "".join(lines)
            self.assertIn("File Error (/mnt/SD0/RLX700_UPDATE.bin)", out)
            self.assertNotIn("WIDTH", out)
            self.assertEqual([l for l in self.micom_log()[micom_start:] if " rx " in l], [])
            self.assertEqual(len(self.boots()), 0)
            self.assertIsNone(p.poll())
            # The board's devices as the updater set them: touch on through
            # its switch, backlight 2900, the LED modes 0, speaker level 3.
            touch = self.board.ctl("touch").stdout
            self.assertIn("state on", touch)
            self.assertIn("switched-by ak4184", touch)
            for attr, value in (("vexa-gpio/backlight", "2900\n"), ("vexa-gpio/mode", "0\n"),
                                ("i2c-gpio.2/i2c-2/2-0060/mode", "0\n")):
                with open(self.board.path("sys", "devices", "platform", attr)) as f:
                    self.assertEqual(f.read(), value, attr)
            self.assertRegex(self.board.ctl("mixer").stdout, r"numid=17 .* 21\n")
            self.assertIn("ffat: updater notice", "\n".join(self.board.log()))
        finally:
            p.kill()
            p.wait()

        # With the micom: one reset, and the board reboots.
        self.assertEqual(self.board.ctl("micom", "plug").returncode, 0)
        micom_start = len(self.micom_log())
        out = self.run_until_reset(micom_start)
        self.assertIn("File Not Exist", out)
        self.assertEqual(sum(RESET in l for l in self.micom_log()[micom_start:]), 1)
        self.assertEqual(self.boots()[0][2], "micom-reset")

    def test_no_card(self):
        self.make_set()
        self.assertEqual(self.board.ctl("card", "remove").returncode, 0)
        out = self.run_until_reset(len(self.micom_log()))
        self.assertIn("/mnd/SD0:::::::::::::::::::::::::::::::::mount fail.", out)
        self.assertNotIn("WIDTH", out)
        self.assertNotIn("qmr7720_fwup", out.replace("/bin/rm -rf", ""))
        self.assertEqual(self.boots()[0][2], "micom-reset")
        # The set was out of reach, so it is all there once the card is back.
        self.assertEqual(self.board.ctl("card", "insert").returncode, 0)
        for name in ("RLX700_UPDATE.bin", "RLX700_FS.bin", "RLX700_LOADER.bin", "RLX700_OS.bin"):
            self.assertIn(name, self.card_entries())

    def test_a_kit_that_cannot_start_counts_the_attempt(self):
        """Each start without a screen counts: the run by hand, then the
        boots it leads to, until the third retires the marker."""
        self.make_set()
        os.remove(self.board.path("nand1", "roadlens", "etc", "diskorc_arm.xml"))
        p = self.run_updui()
        try:
            self.assertTrue(eventually(lambda: len(self.boots()) >= 1, 30, 0.2))
            out = p.communicate(timeout=30)[0]
        finally:
            p.kill()
            p.wait()
        self.assertIn("the GUI kit did not start", out)
        failed = self.board.path("mnt", "SD0", "RLX700_UPDATE.failed")
        self.assertTrue(eventually(lambda: os.path.exists(failed), 40, 0.2), self.console()[-2000:])
        causes = [b[2] for b in self.boots()]
        self.assertEqual(causes[:2], ["reboot", "reboot"])
        self.assertEqual(self.console().count("the GUI kit did not start"), 2)
        self.assertNotIn("RLX700_UPDATE.bin", self.card_entries())

    def collect(self, p, lines):
        """What the program printed so far (read without blocking)."""
        while select.select([p.stdout], [], [], 0)[0]:
            line = p.stdout.readline()
            if not line:
                break
            lines.append(line)
        return "".join(lines)


if __name__ == "__main__":
    unittest.main()
