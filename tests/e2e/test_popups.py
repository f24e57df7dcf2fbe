#!/usr/bin/env python3
"""camui's sound player and popups on the board. The player (tests/tools
sound_probe) plays through the host's real aplay onto the board's sound
card: the files the card records are compared with their sources, the
mixer with the levels. The popups (tests/tools popup_gallery) are shown on
the board's screen, answered by taps of `vboard ctl tap` inside the
rectangles the gallery prints, left alone, and tapped through a stored touch
calibration; the LCD screenshots are read back by tesseract."""
import os
import re
import subprocess
import tempfile
import unittest

import camui_records
from board import BUILD, VBOARD, Board
from sound_files import mixer, wav_frames
from waits import eventually

CTEST_TIMEOUT = 180  # seconds for each ctest entry of this file
RATE = 22050
POPUP = (150, 110, 500, 260)  # the popups' base window on the screen


def tone(path, hz, seconds):
    subprocess.run(["sox", "-n", "-r", str(RATE), "-b", "16", "-c", "1", "-e", "signed", "-t", "raw", path,
                    "synth", str(seconds), "sine", str(hz), "vol", "0.25"], check=True)


def ocr(png, box, tmp):
    """The words tesseract reads in a rectangle of a screenshot."""
    crop = os.path.join(tmp, "crop.png")
    x, y, w, h = box
    subprocess.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-negate", "-resize", "200%", crop],
                   check=True)
    return subprocess.run(["tesseract", crop, "-", "--psm", "6"], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout


class SoundPlayer(unittest.TestCase):
    """One sound at a time through aplay: a click behind a waiting sound is
    dropped, queued prompts play in order, the loud prompt plays at level 4
    and the user's level comes back, nothing is taken after the mute."""
    ctest_one_entry = True

    def setUp(self):
        self.board = Board(daemon=True)
        self.addCleanup(self.board.close)

    def test_the_player_on_the_board_sound_card(self):
        b = self.board
        b.install(os.path.join(BUILD, "tests", "sound_probe"))
        work = b.path("nand1", "roadlens")
        tone(os.path.join(work, "a.raw"), 440, 0.6)
        tone(os.path.join(work, "b.raw"), 660, 0.4)
        tone(os.path.join(work, "c.raw"), 880, 0.2)
        loud = "share/themes/default/sound/011.pcm"
        script = "\n".join(["level 2", "queue a.raw", "queue b.raw", "play c.raw", "idle", "level 0",
                            "queue " + loud, "idle", "mute", "queue a.raw", "play c.raw", "idle"]) + "\n"
        r = b.run("./sound_probe", input=script, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split("\n"), ["level 2", "queue a.raw 1", "queue b.raw 1", "play c.raw 0", "idle",
                                                "level 0", "queue %s 1" % loud, "idle", "mute", "queue a.raw 0",
                                                "play c.raw 0", "idle", ""])
        # Each played file as the card recorded it: its samples, then at
        # most a period of silence; nothing after the mute.
        sources = [os.path.join(work, "a.raw"), os.path.join(work, "b.raw"), b.path("nand1", "roadlens", loud)]
        files = sorted(n for n in os.listdir(b.path("sound")) if n.endswith(".wav"))
        self.assertEqual(files, ["0001.wav", "0002.wav", "0003.wav"])
        for name, source in zip(files, sources):
            rate, channels, data = wav_frames(b.path("sound", name))
            with open(source, "rb") as f:
                src = f.read()
            self.assertEqual((rate, channels), (RATE, 1))
            self.assertEqual(data[:len(src)], src, name)
            self.assertEqual(data[len(src):].strip(b"\0"), b"", name)
            self.assertLessEqual(len(data) - len(src), RATE, name)
        # The speaker at each file's start: the user's level 2 (19), the
        # loud prompt at level 4 (25); afterwards the user's 0 again.
        listing = b.ctl("sound").stdout
        for number, volume, switches in (("0001", 19, "1,1"), ("0002", 19, "1,1"), ("0003", 25, "1,1")):
            self.assertRegex(listing, r"%s start=.* volume=%d switches=%s program=aplay" % (number, volume, switches))
        m = mixer(b)
        self.assertEqual([m[n] for n in (17, 28, 29)], [0, 0, 0])


class Gallery(unittest.TestCase):
    """Popups shown by the gallery on the board's screen and answered there."""
    ctest_one_entry = True

    @classmethod
    def setUpClass(cls):
        cls.board = Board(daemon=True)
        cls.board.install(os.path.join(BUILD, "tests", "popup_gallery"))
        cls.tmp = tempfile.mkdtemp(prefix="dvr-popups-")

    @classmethod
    def tearDownClass(cls):
        cls.board.close()
        subprocess.run(["rm", "-rf", cls.tmp])

    def gallery(self, *args, question=True):
        """Starts the gallery; its lines up to "shown" and a question's two
        button lines."""
        p = subprocess.Popen([VBOARD, "run", self.board.root, "--", "./popup_gallery", *args],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lines = []
        while True:
            line = p.stdout.readline().strip()
            lines.append(line)
            if line in ("", "failed"):
                return p, lines
            if line == "shown":
                break
        for _ in range(2 if question else 0):
            lines.append(p.stdout.readline().strip())
        return p, lines

    def rect(self, lines, word):
        for line in lines:
            if line.startswith(word + " "):
                x, y, w, h = (int(v) for v in line.split()[1:])
                return x + w // 2, y + h // 2
        self.fail("no %s button in %s" % (word, lines))

    def finish(self, p, lines):
        out, _ = p.communicate(timeout=60)
        return lines + [l for l in out.splitlines() if l]

    def shot(self, name):
        png = os.path.join(self.tmp, name + ".png")
        self.assertEqual(self.board.ctl("screenshot", png).returncode, 0)
        return png

    def refreshes(self):
        m = re.search(r"\b9x(\d+)", self.board.ctl("display", "stats").stdout)
        return int(m.group(1)) if m else 0

    def test_a_questions_answer_the_button_tapped_in_both_themes(self):
        for theme, op, button, words in ((), "show_format_Window", "yes", "format"), \
                                       (("--silver",), "popup_mmc_data", "no", "damaged"):
            with self.subTest(op=op):
                before = self.refreshes()
                p, lines = self.gallery(*theme, op, "30")
                self.assertIn("shown", lines)
                self.assertTrue(eventually(lambda: words in ocr(self.shot(op), POPUP, self.tmp).lower(), 10))
                self.assertGreater(self.refreshes(), before)
                x, y = self.rect(lines, button)
                self.assertEqual(self.board.ctl("tap", str(x), str(y)).returncode, 0)
                out = self.finish(p, lines)
                self.assertEqual(out[-2:], ["answer " + button, "closed"], out)
                self.assertEqual(p.returncode, 0)
                # The close refreshed the panel: the popup is gone from it.
                self.assertTrue(eventually(lambda: words not in ocr(self.shot(op + "_closed"), POPUP, self.tmp).lower()))

    def test_b_a_question_left_alone_closes_with_no_answer(self):
        p, lines = self.gallery("popup_keep_full", "2")
        self.assertIn("shown", lines)
        out = self.finish(p, lines)
        self.assertEqual(out[-2:], ["answer none", "closed"], out)
        self.assertTrue(eventually(lambda: "keep" not in ocr(self.shot("left_alone"), POPUP, self.tmp).lower()))

    def test_c_taps_go_through_the_stored_calibration_and_the_touch_switch(self):
        b = self.board
        # x' = x + 150, y' = y + 40: the raw point lies off the dialog, left
        # of and above the yes button; only the calibration maps it there.
        system = b.path("mnt", "SD0", "SYSTEM")
        os.makedirs(system, exist_ok=True)
        with open(os.path.join(system, "sysenv.cfg"), "wb") as f:
            f.write(camui_records.sysenv_bytes(touchCalibrated=1, touchCoef=[1.0, 0.0, 150.0, 0.0, 1.0, 40.0]))
        p, lines = self.gallery("popup_factory_reset", "30")
        self.assertIn("calibration on", lines)
        x, y = self.rect(lines, "yes")
        # While the panel's switch says "d" the tap is dropped.
        self.assertEqual(b.sh("echo d > /proc/tcc_ts").returncode, 0)
        dropped = int(re.search(r"dropped (\d+)", b.ctl("touch").stdout).group(1))
        b.ctl("tap", str(x - 150), str(y - 40))
        self.assertGreater(int(re.search(r"dropped (\d+)", b.ctl("touch").stdout).group(1)), dropped)
        self.assertEqual(b.sh("echo i > /proc/tcc_ts").returncode, 0)
        b.ctl("tap", str(x - 150), str(y - 40))
        out = self.finish(p, lines)
        self.assertEqual(out[-2:], ["answer yes", "closed"], out)
        os.unlink(os.path.join(system, "sysenv.cfg"))


if __name__ == "__main__":
    unittest.main()
