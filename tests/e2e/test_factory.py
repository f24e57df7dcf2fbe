#!/usr/bin/env python3
"""The factory test screen on a booted board ("PRODUCT.cfg" on the card):
camui tests the board's peers by itself (the micom simulator, the GPS
receiver replaying an NMEA log, the front sensor's flag, the G-sensor's
driver, the sound card's microphone) and marks each item on the LCD; the
screenshots are read by their pixels and by tesseract. Each peer's failure
knob, set before the boot, leaves its line unmarked. "exit" switches the
board off through the micom."""
import array
import calendar
import math
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import wave

from board import HERE, VBOARD, Board
import test_popups
from waits import eventually

CTEST_TIMEOUT = 240  # seconds for each ctest entry of this file
W, H = 800, 480
MARKED = (0x1F, 0x9D, 0x3A)  # the dialog's colour of a marked item
ITEMS = {"cam": (30, 70), "version": (30, 122), "gsensor": (30, 226), "volt": (30, 278), "temp": (30, 330),
         "time": (30, 382)}
LABELS = {"version": (205, 116, 340, 44), "volt": (205, 272, 200, 44), "temp": (205, 324, 200, 44),
          "time": (205, 376, 340, 44), "cam": (205, 64, 340, 44)}
AUDIO, EXIT = (670, 112), (670, 424)
NMEA = os.path.join(HERE, "..", "data", "nmea", "drive_gn.nmea")
RATE = 22050


def pixels(png):
    return subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", png, "-f", "rawvideo", "-pix_fmt",
                           "rgb24", "-"], capture_output=True, timeout=60, check=True).stdout


def rgb(px, x, y):
    i = (y * W + x) * 3
    return tuple(px[i:i + 3])


def ocr(png, box, tmp):
    return " ".join(test_popups.ocr(png, box, tmp).split())


def probe(path):
    """codec, sample rate and channels of a WAV as ffprobe reads it."""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of",
                        "csv=p=0", path], capture_output=True, text=True, timeout=60, check=True)
    return r.stdout.strip()


def samples(path):
    with wave.open(path) as w:
        fmt = (w.getframerate(), w.getnchannels(), w.getsampwidth())
        data = array.array("h", w.readframes(w.getnframes()))
    return fmt, data


def tone_share(data, hz):
    """The share of the signal's power at `hz` (Goertzel over the samples)."""
    k = 2 * math.cos(2 * math.pi * hz / RATE)
    s1 = s2 = 0.0
    power = 0.0
    for v in data:
        s1, s2 = v + k * s1 - s2, s1
        power += v * v
    at = s1 * s1 + s2 * s2 - k * s1 * s2
    return at / (power * len(data) / 2) if power else 0.0


class FactoryBoard:
    """A board booted into the factory screen, with what was set before."""

    def __init__(self, test, *knobs):
        self.board = Board(daemon=True)
        test.addCleanup(self.board.close)
        self.tmp = tempfile.mkdtemp(prefix="dvr-factory-")
        test.addCleanup(shutil.rmtree, self.tmp, True)
        open(self.board.path("mnt", "SD0", "PRODUCT.cfg"), "w").close()
        for words in knobs:
            r = self.board.ctl(*words)
            assert r.returncode == 0, (words, r.stdout, r.stderr)
        r = subprocess.run([VBOARD, "boot", self.board.root], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, (r.stdout, r.stderr)
        self.shots = 0

    def ctl(self, *words):
        r = self.board.ctl(*words)
        assert r.returncode == 0, (words, r.stdout, r.stderr)

    def console(self):
        return self.board.console()

    def shot(self):
        self.shots += 1
        png = os.path.join(self.tmp, "lcd%d.png" % self.shots)
        r = self.board.ctl("screenshot", png)
        assert r.returncode == 0, r.stderr
        return png

    def marked(self, png):
        px = pixels(png)
        return {name for name, (x, y) in ITEMS.items() if rgb(px, x, y) == MARKED}

    def wavs(self):
        return sorted(n for n in os.listdir(self.board.path("sound")) if n.endswith(".wav"))

    def audio_loop(self, test):
        """Taps "audio" and waits for the loop's two played files: the prompt
        (known by its samples: a click before it may be there or dropped)
        and the recording played after it, closed."""
        before = self.wavs()
        played = self.console().count("Playing raw data '/tmp/test.pcm'")
        with open(self.board.path("nand1", "roadlens", "share", "sound", "002.pcm"), "rb") as f:
            start = array.array("h", f.read(4000))
        test.assertEqual(0, self.board.ctl("tap", *map(str, AUDIO)).returncode)

        def is_prompt(wav):
            try:
                _, data = samples(self.board.path("sound", wav))
            except (OSError, EOFError, wave.Error):
                return False
            return data[:len(start)] == start

        def done():
            if self.console().count("Playing raw data '/tmp/test.pcm'") <= played:
                return None
            new = [n for n in self.wavs() if n not in before]
            for i, wav in enumerate(new[:-1]):
                if self.closed(wav) and is_prompt(wav) and self.closed(new[i + 1]):
                    return wav, new[i + 1]
            return None
        pair = eventually(done, 30)
        test.assertTrue(pair, self.console()[-2000:])
        return pair

    def closed(self, wav):
        """The sound card's listing says the stream of `wav` has closed."""
        number = str(int(wav.split(".")[0]))
        with open(self.board.path("sound", "index")) as f:
            return any(line.split("\t")[:2] == ["close", number] for line in f)

    def exit_powers_off(self, test):
        # A tap while the screen still ends the input before it is dropped
        # (as it must be): the operator taps again.
        def off():
            if self.board.read("run/power").strip() == b"off":
                return True
            self.board.ctl("tap", *map(str, EXIT))
            return eventually(lambda: self.board.read("run/power").strip() == b"off", 2)
        test.assertTrue(eventually(off, 20, step=0))
        with open(self.board.path("run", "micom.log")) as f:
            test.assertIn("ttyTCC2 rx 32 03 00 35 power-off", f.read())


class FactoryScreen(unittest.TestCase):
    """Every peer answers: every item is marked, the versions, the ACC line,
    the temperature and the GPS time (nine hours ahead of the log's UTC)
    show; no recorder runs and nothing goes onto the message queue; the
    audio loop plays the prompt and then what the microphone heard; "exit"
    switches the board off."""
    ctest_one_entry = True

    def test_every_item_is_marked_and_exit_powers_off(self):
        fb = FactoryBoard(self, ("micom", "version", "1.44"), ("gps", "replay", NMEA, "--loop"))
        b = fb.board
        want = set(ITEMS)
        self.assertTrue(eventually(lambda: fb.marked(fb.shot()) == want, 40), fb.console()[-3000:])
        png = fb.shot()
        self.assertEqual(want, fb.marked(png))
        self.assertEqual("V1.144 V1.44", ocr(png, LABELS["version"], fb.tmp))
        self.assertEqual("HI", ocr(png, LABELS["volt"], fb.tmp))
        self.assertEqual("T:35.0", ocr(png, LABELS["temp"], fb.tmp))
        # The log starts at 2014-01-02 01:30:00 UTC; the clock keeps local
        # time nine hours ahead, set once (the looped log goes back in time).
        shown = ocr(png, LABELS["time"], fb.tmp)
        self.assertRegex(shown, r"^20140102-1030\d\d$")
        board_now = int(b.run("date", "+%s").stdout)
        start = calendar.timegm((2014, 1, 2, 1, 30, 0)) + 9 * 3600
        self.assertTrue(start <= board_now < start + 120, board_now - start)
        self.assertTrue(os.path.exists(b.path("run", "rtc")), "hwclock -w")

        self.assertNotIn("START Application", fb.console())
        ps = b.run("ps", "-e", "-o", "comm=").stdout.split()
        self.assertIn("camui", ps)
        self.assertNotIn("tracor", ps)
        queues = [l for l in b.run("ipcs", "-q").stdout.splitlines() if l.startswith("0x")]
        self.assertEqual([], queues)

        fb.ctl("mic", "tone", "1000")  # the board's boot leaves the microphone's source off
        prompt, playback = fb.audio_loop(self)
        for wav in (prompt, playback):
            self.assertEqual("pcm_s16le,22050,1", probe(b.path("sound", wav)), wav)
        fmt, data = samples(b.path("sound", prompt))
        self.assertEqual((RATE, 1, 2), fmt)
        with open(b.path("nand1", "roadlens", "share", "sound", "002.pcm"), "rb") as f:
            src = array.array("h", f.read())
        self.assertEqual(src, data[:len(src)], "the prompt as the card played it")
        fmt, heard = samples(b.path("sound", playback))
        self.assertEqual((RATE, 1, 2), fmt)
        self.assertGreaterEqual(len(heard), 2 * RATE - RATE // 10, "two seconds recorded")
        self.assertGreater(max(abs(v) for v in heard), 1000)
        self.assertGreater(tone_share(heard[:2 * RATE], 1000), 0.9, "the microphone's tone played back")

        fb.exit_powers_off(self)


class FactoryFailures(unittest.TestCase):
    """Each peer's failure knob before the boot: the front camera off (its
    line in red), no micom version (the label as the dialog has it, after
    the whole wait), no G-sensor chip, a silent micom and a silent GPS
    receiver (their lines unmarked), a silent microphone (silence played
    back). "exit" still switches the board off."""
    ctest_one_entry = True

    def test_each_knob_leaves_its_line_unmarked(self):
        fb = FactoryBoard(self, ("camera", "front", "off"), ("micom", "version", "none"),
                          ("gsensor", "probing", "0"), ("micom", "silent", "on"), ("gps", "silent"))
        b = fb.board
        self.assertTrue(eventually(lambda: "factory test screen shown" in fb.console(), 30), fb.console()[-3000:])
        # The sequence waits 100 s on the kit's clock for the micom version.
        def advanced():
            b.ctl("timers", "advance", "10")
            return "test sequence done" in fb.console()
        self.assertTrue(eventually(advanced, 60, step=0.5), fb.console()[-3000:])
        self.assertIn("test sequence done: gsensor failed", fb.console())
        png = fb.shot()
        self.assertEqual({"cam", "version"}, fb.marked(png))
        self.assertEqual("V1.144 M-.--", ocr(png, LABELS["version"], fb.tmp))
        px = pixels(png)
        x, y, w, h = LABELS["cam"]
        red = sum(1 for yy in range(y, y + h) for xx in range(x, x + w) if rgb(px, xx, yy) == (255, 0, 0))
        self.assertGreater(red, 50, "the black-level line in red")
        for name in ("volt", "temp", "time"):
            self.assertNotRegex(ocr(png, LABELS[name], fb.tmp), r"HI|LOW|T:|\d", name)

        fb.ctl("mic", "off")
        _, playback = fb.audio_loop(self)
        _, heard = samples(b.path("sound", playback))
        self.assertGreaterEqual(len(heard), 2 * RATE - RATE // 10)
        self.assertEqual(0, max(abs(v) for v in heard), "silence played back")

        fb.exit_powers_off(self)


if __name__ == "__main__":
    unittest.main()
