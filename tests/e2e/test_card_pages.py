#!/usr/bin/env python3
"""The memory card and information pages on a board started with `vboard
boot`, reached by taps from the live view: a new area ratio saved and
confirmed reformats the card with its row, keeps the SYSTEM folder with the
new ratio and resets the board through the micom; the board boots again and
records. Then the factory reset: the defaults on the card and in NAND, the
default row, and the board boots again. On another board the date page's
zone step moves the board clock and its RTC and is kept in NAND, the LDWS
page's save reaches the recorder, and a reboot takes the clock from the RTC."""
import re
import subprocess
import time
import unittest

import camui_records
from test_boot import BootedBoard
from test_card_checks import YES, micom_lines
from test_popups import ocr
from waits import eventually

CTEST_TIMEOUT = 300

SETTINGS = (700, 435)                # the live view's "system" button
MEMORY, INFO = (400, 135), (400, 285)  # on the main menu
RATIO, SAVE = (260, 235), (735, 30)  # on the memory page
FACTORY = (660, 365)                 # on the information page
READY = "Driving : MSG_UI_SWITCH_NOR_CFM..."
SYSTEM, DISPLAY, TIME, LDWS = (660, 285), (595, 175), (660, 155), (595, 355)
ZONE, DOWN, HOME = (400, 255), (510, 395), (65, 30)  # on the date page
ON_OFF, SPEED = (140, 155), (400, 155)  # on the LDWS page


class PageOnTheBoard(unittest.TestCase):
    def setUp(self):
        self.b = BootedBoard()
        self.addCleanup(self.b.close)

    def words(self, box=(0, 0, 800, 480)):
        png = self.b.board.path("run", "lcd.png")
        if self.b.board.ctl("screenshot", "lcd", png).returncode != 0:
            return ""
        return ocr(png, box, self.b.board.tmp).lower()

    def tap(self, p):
        self.assertEqual(0, self.b.board.ctl("tap", *map(str, p)).returncode)

    def tap_until(self, p, words, box=(0, 0, 800, 480), limit=30, unless=None):
        """Taps until the screen reads `words` (and not `unless`; a screen
        change switches the panel off for a moment; a page ignores taps
        while it handles one)."""
        def shown():
            seen = self.words(box)
            if words in seen and not (unless and unless in seen):
                return True
            self.tap(p)
            return False
        self.assertTrue(eventually(shown, limit, step=1), self.words(box))

    def back_to(self, title):
        """One "home" (a second one would go on past the page below)."""
        self.tap(HOME)
        self.assertTrue(eventually(lambda: title in self.words((130, 0, 540, 60)), 20), self.words())

    def open_page(self, item, title):
        self.tap_until(SETTINGS, "playback")  # the main menu
        self.tap_until(item, title, box=(130, 0, 540, 60))

    def mark(self):
        return len(self.b.console()), self.resets()

    def pixel(self, x, y):
        png = self.b.board.path("run", "lcd.png")
        self.b.board.ctl("screenshot", "lcd", png)
        out = subprocess.run(["convert", png, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                             capture_output=True, text=True).stdout
        m = re.search(r"\((\d+),(\d+),(\d+)", out.split("\n", 1)[-1])
        return tuple(int(v) for v in m.groups()) if m else None

    def resets(self):
        return sum(" rx 32 02 00 34 " in line for line in micom_lines(self.b))

    def rebooted(self, mark, row):
        b = self.b
        since, resets = mark
        self.assertTrue(eventually(lambda: self.resets() > resets, 60), b.console()[since:][-4000:])
        self.assertIn("-P " + row, b.console()[since:])
        self.assertTrue(eventually(lambda: len(re.findall("--- boot", b.console()[since:])) >= 1, 60),
                        b.console()[-3000:])
        again = b.console().rfind("--- boot")
        self.assertTrue(b.wait_console(READY, 90, after=again), b.console()[-3000:])

class CardPagesOnTheBoard(PageOnTheBoard):
    ctest_one_entry = True  # one board through both resets

    def test_a_new_ratio_then_the_factory_reset(self):
        b = self.b
        self.assertTrue(b.wait_console(READY, 60), b.console()[-3000:])
        card = b.board.path("mnt", "SD0", "SYSTEM")

        # Ratio 3: three steps, "save", "yes".
        self.open_page(MEMORY, "memory card")
        for shares in ("normal 40", "normal 50", "normal 20"):
            self.tap_until(RATIO, shares, box=(140, 170, 240, 130))
        since = self.mark()
        self.tap_until(SAVE, "areas have changed", box=(150, 110, 500, 260))
        self.tap(YES)
        self.rebooted(since, "20/60/10/5/4/1")
        status = b.board.ctl("card", "status").stdout
        areas = {m.group(1): int(m.group(3)) - int(m.group(2)) + 1
                 for m in re.finditer(r"^(NOR|PRK|EVT) (\d+) (\d+)$", status, re.M)}
        self.assertAlmostEqual(areas["NOR"] / areas["EVT"], 20 / 10, delta=0.02)
        self.assertAlmostEqual(areas["PRK"] / areas["EVT"], 60 / 10, delta=0.05)
        with open(card + "/sysenv.cfg", "rb") as f:
            self.assertEqual(3, camui_records.sysenv(f.read())["mmc_ratio"])
        self.assertEqual(3, camui_records.tiny(b.nand())["mmc_ratio"])

        # The factory reset: the defaults, the default row, TinyStorage's own.
        self.open_page(INFO, "information")
        since = self.mark()
        self.tap_until(FACTORY, "restore the factory", box=(150, 110, 500, 260))
        self.tap(YES)
        self.rebooted(since, "50/30/10/5/4/1")
        with open(card + "/sysenv.cfg", "rb") as f:
            stored = camui_records.sysenv(f.read())
        # the built-in defaults, with the version the start-up puts in
        want = dict(camui_records.SYSINFO_DEFAULTS, versionMajor=1, versionMinor=144)
        self.maxDiff = None
        self.assertEqual(want, {k: v for k, v in stored.items() if k in want})
        tiny = camui_records.tiny(b.nand())
        self.assertEqual((4, 83), (tiny["mmc_ratio"], tiny["utcOffset"]))


class ClockAndLdwsOnTheBoard(PageOnTheBoard):
    ctest_one_entry = True

    def board_seconds(self):
        return int(self.b.board.sh("date +%s").stdout)

    def test_a_zone_step_moves_the_clock_and_the_ldws_save_reaches_the_recorder(self):
        b = self.b
        self.assertTrue(b.wait_console(READY, 60), b.console()[-3000:])
        self.tap_until(SETTINGS, "playback")
        self.tap_until(SYSTEM, "system", box=(130, 0, 540, 60))
        self.tap_until(DISPLAY, "display", box=(130, 0, 540, 60))
        self.tap_until(TIME, "date", box=(130, 0, 540, 60))
        # The zone field picked: it shows its selected (orange) picture.
        self.assertTrue(eventually(lambda: (self.pixel(50, 220) or (0,))[0] > 200 or self.tap(ZONE), 20, step=1))
        host0, board0 = time.time(), self.board_seconds()
        self.tap_until(DOWN, "adelaide", box=(40, 210, 730, 90))  # 83 -> 84: +1800 s
        moved = self.board_seconds() - board0 - (time.time() - host0)
        self.assertAlmostEqual(1800, moved, delta=20)
        rtc = b.board.sh("hwclock -r").stdout.strip()
        rtc_s = int(b.board.sh("date -d '%s' +%%s" % rtc).stdout)
        self.assertAlmostEqual(self.board_seconds(), rtc_s, delta=5)
        self.assertEqual(84, camui_records.tiny(b.nand())["utcOffset"])
        self.back_to("display")

        # LDWS on at speed level 3, saved: the recorder hears 7002.
        self.back_to("system")
        self.tap_until(LDWS, "lane", box=(130, 0, 540, 60))
        self.tap_until(ON_OFF, "on", box=(20, 90, 240, 130), unless="off")
        self.tap_until(SPEED, "level 3", box=(280, 90, 240, 130))
        since = len(b.console())
        self.tap(SAVE)
        self.assertTrue(b.wait_console("MSG_LDWS_SET_ENABLE", 20, after=since), b.console()[since:])

        def stored():
            with open(b.board.path("mnt", "SD0", "SYSTEM", "sysenv.cfg"), "rb") as f:
                s = camui_records.sysenv(f.read())
            return (s["ldwsOnOff"], s["ldwsSpeed"], s["ldwsOnSwitch"]) if s else None
        self.assertTrue(eventually(lambda: stored() == (1, 2, 3), 10), stored())

        # The board clock moved without the RTC: the next boot takes the RTC's.
        rtc_year = b.board.sh("hwclock -r").stdout[:4]
        self.assertEqual(0, b.board.sh("date -s '2035-01-01 00:00:00' >/dev/null").returncode)
        since = len(b.console())
        b.board.sh("/sbin/reboot")
        self.assertTrue(eventually(lambda: "--- boot" in b.console()[since:], 60), b.console()[since:][-2000:])
        year = lambda: b.board.sh("date +%Y").stdout.strip()
        self.assertTrue(eventually(lambda: year() == rtc_year, 30), (year(), rtc_year))


if __name__ == "__main__":
    unittest.main()
