#!/usr/bin/env python3
"""The touch calibration page on a board whose panel is skewed (`vboard ctl
touch skew`). With tests/tools/menu_check (the settings menu alone): a tap
meant for the display page's "r_led" lands, raw, on "touch" and opens the
calibration page; taps at its marks calibrate the panel; after that the same
tap works "r_led", also after the board was switched off and on again. On a
board booted with camui: a tap on the live view's record button works the
microphone button beside it until the panel is calibrated from the settings
(reached by taps where the skew lands them on the buttons), then it records a
MANUAL file, again after the next boot. The stored coefficients are checked
with numpy against each mark's raw point."""
import glob
import os
import subprocess
import threading
import unittest

import numpy as np

import camui_records
from board import BUILD, VBOARD, Board
from waits import eventually

CTEST_TIMEOUT = 180  # seconds for each ctest entry of this file

SKEW = [0.98, 0.02, 100, 0.03, 0.95, 10]
# The calibration page's marks on the 800 x 480 LCD, in the order it asks
# for them: three to calibrate, three to check.
MARKS = [(100, 240), (700, 60), (700, 420), (100, 60), (700, 240), (100, 420)]
SYSTEM, DISPLAY = (660, 285), (595, 175)  # main menu -> system page -> display page
R_LED, PAGE_SAVE, CAL_SAVE = (510, 325), (735, 30), (400, 440)
CAL_BACKGROUND = (400, 300)  # on the calibration page, beside its bottom bar


def raw_point(p):
    """Where the skewed panel reports a screen point (rounded, 0..4095)."""
    a = np.array(SKEW, dtype=float).reshape(2, 3)
    return np.clip(np.rint(a @ np.array([p[0], p[1], 1.0])), 0, 4095)


def aimed(p):
    """The screen point the skewed panel reports as about p (within 1 px)."""
    a = np.array(SKEW, dtype=float).reshape(2, 3)
    x, y = np.rint(np.linalg.solve(a[:, :2], np.array(p, dtype=float) - a[:, 2])).astype(int)
    return int(x), int(y)


def stored_map_hits_the_marks(test, settings):
    """numpy: the stored map takes each mark's raw point to the mark."""
    c = np.array(settings["touchCoef"]).reshape(2, 3)
    for mark in MARKS:
        mapped = np.trunc(c @ np.append(raw_point(mark), 1.0))
        test.assertTrue(np.all(np.abs(mapped - mark) <= 1), (mark, mapped, c))


class OnTheLcd:
    """Taps and screenshots of the board in self.board, its stored settings."""

    def tap(self, p):
        r = self.board.ctl("tap", str(p[0]), str(p[1]))
        self.assertEqual(r.returncode, 0, r.stderr)

    def shot(self):
        path = self.board.path("mnt/SD0/shot.png")
        r = self.board.ctl("screenshot", "lcd", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(path, "rb") as f:
            return f.read()

    def tap_until_changed(self, p):
        """Taps the screen point until the LCD changes, from a settled
        screen (a page still coming up would look like an answer): the
        panel is off while a screen changes, and a tap then is dropped."""
        shots = [self.shot()]
        settled = eventually(lambda: shots.append(self.shot()) or shots[-1] == shots[-2], limit=10, step=0.2)
        self.assertTrue(settled, "the LCD does not settle")
        for _ in range(5):
            self.tap(p)
            if eventually(lambda: self.shot() != shots[-1], limit=2, step=0.1):
                return
        self.fail("no change on the LCD after taps at %s" % (p,))

    def settings(self):
        try:
            return camui_records.sysenv(self.board.read("mnt/SD0/SYSTEM/sysenv.cfg"))
        except OSError:
            return None

    def stored(self, field, value):
        return eventually(lambda: (self.settings() or {}).get(field) == value, limit=20)


class TouchCalibrationOnTheBoard(OnTheLcd, unittest.TestCase):
    ctest_one_entry = True  # one scenario on one board

    @classmethod
    def setUpClass(cls):
        cls.board = Board(daemon=True)
        cls.board.install(os.path.join(BUILD, "tests", "menu_check"))
        os.makedirs(cls.board.path("mnt/SD0/SYSTEM"), exist_ok=True)
        cls.proc = None

    @classmethod
    def tearDownClass(cls):
        cls.stop()
        cls.board.close()

    @classmethod
    def start(cls):
        cls.proc = subprocess.Popen([VBOARD, "run", cls.board.root, "--", "./menu_check", "120"],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        cls.lines = []
        threading.Thread(target=lambda: [cls.lines.append(l.rstrip("\n")) for l in cls.proc.stdout],
                         daemon=True).start()

    @classmethod
    def stop(cls):
        if cls.proc:
            cls.proc.kill()
            cls.proc.wait(timeout=30)
            cls.proc = None

    def seen(self, text):
        return eventually(lambda: any(text in l for l in self.lines), limit=20)

    def set_r_led(self, want):
        """From the display page: "r_led" once, then the page's save."""
        self.tap_until_changed(R_LED)
        self.tap_until_changed(PAGE_SAVE)
        self.assertTrue(self.stored("rLed", want), self.settings())

    def test_a_calibration_by_taps_at_the_marks_corrects_the_skewed_panel(self):
        b = self.board
        self.start()
        self.assertTrue(self.seen("ready"), self.lines)
        self.assertNotIn("calibration on", self.lines)
        self.tap_until_changed(SYSTEM)
        self.tap_until_changed(DISPLAY)

        self.assertEqual(b.ctl("touch", "skew", *map(str, SKEW)).returncode, 0)
        self.assertEqual(b.ctl("touch", "skew").stdout.split(), [str(v) for v in SKEW])
        # The tap on "r_led" lands a button to the right, on "touch": the
        # calibration page opens (r_led would only change its picture).
        self.assertGreater(raw_point(R_LED)[0], 540)
        self.tap_until_changed(R_LED)
        self.tap_until_changed(CAL_BACKGROUND)  # hides the bottom bar
        self.tap_until_changed(CAL_BACKGROUND)  # shows the first mark
        for mark in MARKS:
            self.tap_until_changed(mark)
        self.assertTrue(self.stored("touchCalibrated", 1), self.settings())
        stored_map_hits_the_marks(self, self.settings())

        # Corrected now: the bar's save closes the page, r_led is r_led.
        self.tap_until_changed(CAL_SAVE)
        self.set_r_led(2)

    def test_b_the_correction_holds_after_the_board_is_switched_off_and_on(self):
        b = self.board
        self.stop()
        b.down()
        b.up()
        self.assertEqual(b.ctl("touch", "skew").stdout.split(), [str(v) for v in SKEW])
        self.start()
        self.assertTrue(self.seen("calibration on"), self.lines)
        self.assertTrue(self.seen("ready"), self.lines)
        self.tap_until_changed(SYSTEM)
        self.tap_until_changed(DISPLAY)
        self.set_r_led(0)
        self.assertEqual(self.settings()["touchCalibrated"], 1)
        b.ctl("touch", "skew", "off")
        self.assertEqual(b.ctl("touch", "skew").stdout.split(), ["1", "0", "0", "0", "1", "0"])


# The live view's buttons (centres), the main menu's "live".
REC, MIC, SETUP, MENU_LIVE = (100, 435), (300, 435), (700, 435), (400, 420)
HOME = (65, 30)


class TouchCalibrationOfTheLiveView(OnTheLcd, unittest.TestCase):
    ctest_one_entry = True  # one board, booted twice
    ctest_processors = 2    # the recorder runs

    @classmethod
    def setUpClass(cls):
        cls.board = Board(daemon=True)
        os.makedirs(cls.board.path("mnt/SD0/SYSTEM"), exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def console(self):
        return self.board.console()

    def boot(self):
        r = subprocess.run([VBOARD, "boot", self.board.root], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(eventually(lambda: "READY" in self.console(), limit=60), self.console()[-3000:])

    def tap_until_logged(self, p, text):
        """Taps until camui logs `text` once more: the live view drops taps
        while its popups or a recording key are under way."""
        seen = self.console().count(text)
        done = eventually(lambda: self.console().count(text) > seen or self.tap(p), limit=30, step=1.0)
        self.assertTrue(done, (p, text, self.console()[-2000:]))

    def manual_files(self):
        return glob.glob(self.board.path("mnt/SD0/MANUAL/*.avi"))

    def record_by_tap(self):
        before = len(self.manual_files())
        self.tap_until_logged(REC, "REC KEY")
        self.assertTrue(eventually(lambda: len(self.manual_files()) > before, limit=30), self.console()[-2000:])

    def test_a_calibrated_from_the_settings_the_record_button_records(self):
        b = self.board
        self.assertEqual(b.ctl("touch", "skew", *map(str, SKEW)).returncode, 0)
        self.boot()
        # The record button's raw point lies on the microphone button.
        self.assertTrue(200 <= raw_point(REC)[0] < 400)
        self.tap_until_logged(REC, "MIC MUTE 1")
        self.assertTrue(eventually(lambda: self.settings()["micMute"] == 1, limit=10), self.settings())
        self.assertEqual(self.manual_files(), [])

        # To the calibration page: settings (the menu comes once the
        # recorder has stopped), system, display, touch.
        stops = self.console().count("MSG_UI_REC_STOP_CFM")
        self.tap_until_logged(aimed(SETUP), "OPEN SETTINGS")
        self.assertTrue(eventually(lambda: self.console().count("MSG_UI_REC_STOP_CFM") > stops, limit=20))
        for p in (SYSTEM, DISPLAY, (660, 325)):
            self.tap_until_changed(aimed(p))
        self.tap_until_changed(CAL_BACKGROUND)  # hides the bottom bar
        self.tap_until_changed(CAL_BACKGROUND)  # shows the first mark
        for mark in MARKS:
            self.tap_until_changed(mark)
        self.assertTrue(eventually(lambda: self.settings()["touchCalibrated"] == 1, limit=10), self.settings())
        stored_map_hits_the_marks(self, self.settings())

        # Back to the live view by plain taps: save, home, home, live.
        for p in (CAL_SAVE, HOME, HOME):
            self.tap_until_changed(p)
        layouts = self.console().count("LAYOUT")
        self.tap(MENU_LIVE)
        self.assertTrue(eventually(lambda: self.console().count("LAYOUT") > layouts, limit=10))
        self.record_by_tap()
        self.assertEqual(self.settings()["micMute"], 1)

    def test_b_after_the_next_boot_likewise(self):
        b = self.board
        b.down()
        b.up()
        self.assertEqual(b.ctl("touch", "skew").stdout.split(), [str(v) for v in SKEW])
        with open(b.path("run", "console.log"), "wb"):
            pass  # this boot's lines only
        self.boot()
        self.record_by_tap()
        settings = self.settings()
        self.assertEqual((settings["touchCalibrated"], settings["micMute"]), (1, 1))
        stored_map_hits_the_marks(self, settings)


if __name__ == "__main__":
    unittest.main()
