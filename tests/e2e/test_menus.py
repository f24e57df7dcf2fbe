#!/usr/bin/env python3
"""The settings main menu on the board, before the live view exists:
tests/tools/menu_check opens it through the screen framework with the
board's framebuffer and touch panel, and prints what the screens send to
the recorder. Taps come from `vboard ctl tap`; the LCD is taken after each
step."""
import os
import subprocess
import threading
import unittest

from board import BUILD, VBOARD, Board
from waits import eventually

CTEST_TIMEOUT = 120  # seconds for each ctest entry of this file

MANUAL = "/mnt/SD0/MANUAL/20240101_100000_A2.avi"


class MenuOnTheBoard(unittest.TestCase):
    ctest_one_entry = True  # one scenario on one board

    @classmethod
    def setUpClass(cls):
        cls.board = Board(daemon=True)
        cls.board.install(os.path.join(BUILD, "tests", "menu_check"))
        for folder in ("NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"):
            os.makedirs(cls.board.path("mnt/SD0", folder), exist_ok=True)
        for rel in (MANUAL, "/mnt/SD0/NORMAL/20240101_095900_N2.avi"):
            with open(cls.board.path(rel.lstrip("/")), "wb") as f:
                f.write(b"RIFF")
        cls.proc = subprocess.Popen([VBOARD, "run", cls.board.root, "--", "./menu_check", "60"],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        cls.lines = []
        threading.Thread(target=lambda: [cls.lines.append(l.rstrip("\n")) for l in cls.proc.stdout],
                         daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait(timeout=30)
        cls.board.close()

    def seen(self, text):
        return eventually(lambda: any(text in l for l in self.lines), limit=20)

    def tap(self, x, y):
        r = self.board.ctl("tap", str(x), str(y))
        self.assertEqual(r.returncode, 0, r.stderr)

    def tap_until(self, x, y, text, count=1):
        """Taps until `text` has been printed `count` times: the panel is
        off while a screen changes, and a page ignores taps while it
        handles one (as on the unit)."""
        def done():
            if sum(text in l for l in self.lines) >= count:
                return True
            self.tap(x, y)
            return False
        self.assertTrue(eventually(done, limit=20, step=0.5), self.lines)

    def shot(self, name):
        path = self.board.path("mnt/SD0", name)
        r = self.board.ctl("screenshot", "lcd", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        return path

    def test_the_menu_opens_its_pages_and_the_browser_plays_a_tap(self):
        self.assertTrue(self.seen("ready"), self.lines)
        menu = self.shot("menu.png")
        # Playback: the browser tells the recorder, lists the card.
        self.tap_until(660, 135, "sent 2023 2")
        for sent in ("sent 2041 0", "sent 2022 0"):
            self.assertTrue(self.seen(sent), self.lines)
        browser = self.shot("browser.png")
        with open(menu, "rb") as a, open(browser, "rb") as b:
            self.assertNotEqual(a.read(), b.read())
        # Its save goes back to the menu and stops the playback.
        self.tap_until(80, 435, "sent 2023 0")
        self.assertTrue(eventually(lambda: sum("sent 2046 0" in l for l in self.lines) == 2), self.lines)
        # Again, the MANUAL tab, its entry: the recorder is asked to play it.
        self.tap_until(660, 135, "sent 2023 2", count=2)
        self.tap_until(599, 45, "TopDir = /mnt/SD0/MANUAL")
        self.tap_until(300, 127, "sent 2042 ")
        self.assertTrue(self.seen("sent 2042 0 " + MANUAL), self.lines)
        self.shot("player.png")


if __name__ == "__main__":
    unittest.main()
