#!/usr/bin/env python3
"""The memory card and information pages on a board started with `vboard
boot`, reached by taps from the live view: a new area ratio saved and
confirmed reformats the card with its row, keeps the SYSTEM folder with the
new ratio and resets the board through the micom; the board boots again and
records. Then the factory reset: the defaults on the card and in NAND, the
default row, and the board boots again."""
import re
import subprocess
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
HOME = (65, 30)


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


if __name__ == "__main__":
    unittest.main()
