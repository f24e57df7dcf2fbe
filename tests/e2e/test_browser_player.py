"""The recording browser, the player and keep on a board started with
`vboard boot`, reached by taps from the live view only. Recordings made by
the recorders' writers (and names the browser must leave out) are put on
the card beside the board's own; the checks read the LCD (tesseract, and
the picture against ffmpeg's decode of the file played), the console and
the card."""
import filecmp
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import recording
from board import BUILD
from test_live import LiveBoard, SYSTEM
from test_playback import frame_md5s
from test_popups import ocr
from waits import eventually

CTEST_TIMEOUT = 240

PLAYBACK = (660, 135)  # on the main menu
TABS = {f: (66 + 133 * i, 45) for i, f in enumerate(("", "NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"))}
ITEMS = [(300, 127 + 75 * i) for i in range(4)]
FRONT_PAGE, NEXT_PAGE = (400, 435), (560, 435)
BACK, PLAY, KEEP = (75, 435), (335, 435), (595, 435)  # the player's buttons
W, H = 1280, 720

# What goes on the card: (folder, name, seconds of recording)
PLAYED = ("MANUAL", "20240101_100000_A2.avi", 7)
NEXT = ("MANUAL", "20240101_100100_A2.AVI", 3)
PLACED = [PLAYED, NEXT, ("PARK", "20240102_090000_P2.avi", 3), ("EVENT", "20240103_090000_E2.avi", 3),
          ("NORMAL", "20240104_090000_N2.avi", 3)]
LEFT_OUT = [("MANUAL", "20240101-100200_A2.avi"), ("MANUAL", "holiday.avi")]  # being written; foreign


def digits(text):
    return re.sub(r"\D", "", text)


class BrowserAndPlayer(unittest.TestCase):
    ctest_one_entry = True  # the steps share one board, in order

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dvr-browser-")
        made = {}
        jobs = []
        for seconds in sorted({s for _, _, s in PLACED}):
            made[seconds] = os.path.join(cls.tmp, "rec%d.avi" % seconds)
            jobs.append(subprocess.Popen([os.path.join(BUILD, "tests", "make_recording"), made[seconds],
                                          str(seconds)]))
        cls.car = LiveBoard()
        assert all(j.wait(timeout=120) == 0 for j in jobs)
        card = cls.car.board.path("mnt", "SD0")
        for folder, name, seconds in PLACED:
            os.makedirs(os.path.join(card, folder), exist_ok=True)
            shutil.copy(made[seconds], os.path.join(card, folder, name))
        for folder, name in LEFT_OUT:
            shutil.copy(made[3], os.path.join(card, folder, name))
        cls.card = card

    @classmethod
    def tearDownClass(cls):
        cls.car.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # ---- the LCD -----------------------------------------------------------------------
    def shot(self, name="lcd"):
        png = os.path.join(self.tmp, name + ".png")
        self.car.ctl("screenshot", "lcd", png)
        return png

    def words(self, box, png=None):
        return ocr(png or self.shot(), box, self.tmp)

    def page(self):
        """The entries shown (date and time digits, top to bottom) and the
        page count, as tesseract reads them."""
        png = self.shot()
        # A name that is no recording's would show as its own text.
        rows = [digits(line) or line.strip() for line in self.words((150, 90, 510, 300), png).splitlines()]
        return [r for r in rows if r], digits(self.words((670, 200, 130, 80), png))

    def expected(self, folder):
        """The date and time digits of a folder's recordings ("" for all of
        them) in name order: the ones put on the card and the board's own."""
        names = [n for f, n, _ in PLACED if folder in ("", f)]
        for f in ("NORMAL", "PARK", "EVENT", "MANUAL") if folder == "" else (folder,):
            names += [os.path.basename(p) for p in recording.recordings(self.card, f)
                      if os.path.basename(p) not in names]
        names.sort()
        return ["".join(re.match(r"(\d{8})_(\d{6})", n).groups()) for n in names]

    def shows(self, entries, count):
        """Waits for the page to show these entries and page count."""
        seen = []

        def read():
            seen[:] = [self.page()]
            return seen[0] == (entries, count)
        self.assertTrue(eventually(read, limit=12, step=0.3), (seen, entries, count))

    def last_page(self, folder):
        """The entries and page count a folder's list opens with, its
        entries and its number of pages."""
        rows = self.expected(folder)
        pages = max(1, (len(rows) + 3) // 4)
        start = len(rows) - (len(rows) % 4 or 4) if rows else 0
        return rows[start:], ("%d%d" % (pages, pages) if rows else "00"), rows, pages

    def tap(self, xy):
        self.car.ctl("tap", *xy)

    def tap_until(self, xy, done, limit=20, wait=1.5):
        """Taps until done(), waiting `wait` s after each tap: a tap made
        while a screen changes or a popup is up is dropped."""
        def tapped():
            if done():
                return True
            self.tap(xy)
            return eventually(done, limit=wait)
        self.assertTrue(eventually(tapped, limit=limit, step=0), self.car.console()[-2500:])

    def blue(self, png):
        """Width of the progress bar: its colour's pixels on its middle row."""
        row = subprocess.run(["convert", png, "-crop", "700x1+60+374", "+repage", "rgb:-"], capture_output=True,
                             check=True).stdout
        return sum(1 for i in range(0, len(row), 3) if abs(row[i] - 0x28) < 24 and abs(row[i + 1] - 0x90) < 24
                   and abs(row[i + 2] - 0xf0) < 24)

    def decoder(self):
        out = self.car.ctl("decoder", "stats")
        return dict((k, int(v)) for k, v in re.findall(r"(\w+) (\d+)", out))

    def held(self):
        """No picture pushed to the decoder over 0.4 s."""
        a = self.decoder().get("pushed", 0)
        time.sleep(0.4)
        return self.decoder().get("pushed", 0) == a

    # ---- the steps -----------------------------------------------------------------------
    def test_a_the_browser_lists_by_folder_and_pages_wrap(self):
        car = self.car
        self.assertTrue(car.taps_until(SYSTEM, lambda: car.count("OPEN SETTINGS") > 0), car.console()[-3000:])
        self.tap_until(PLAYBACK, lambda: re.search(r"\d\s*/\s*\d", self.words((670, 200, 130, 80))), wait=3)
        # All: the newest entries, their date and time legible.
        entries, count, rows, pages = self.last_page("")
        self.assertGreaterEqual(pages, 2, rows)
        self.shows(entries, count)
        # Paging wraps both ways.
        self.tap(NEXT_PAGE)
        self.shows(rows[:4], "1%d" % pages)
        self.tap(FRONT_PAGE)
        self.shows(entries, count)
        for folder in ("NORMAL", "PARK", "EVENT", "MYFOLDER", "MANUAL"):
            with self.subTest(folder):
                topdirs = car.count("TopDir = /mnt/SD0/" + folder)
                self.tap_until(TABS[folder], lambda: car.count("TopDir = /mnt/SD0/" + folder) > topdirs)
                entries, count, _, _ = self.last_page(folder)
                self.shows(entries, count)
        # MANUAL was shown last: its two recordings, the upper-case one
        # too, and neither the file being written nor the foreign name.
        self.assertEqual(["20240101100000", "20240101100100"], entries)

    def test_b_a_tapped_manual_recording_plays_under_the_controls(self):
        car = self.car
        host = os.path.join(self.card, *PLAYED[:2])
        self.tap_until(ITEMS[0], lambda: self.blue(self.shot()) > 0, wait=3)
        # The total time is ffprobe's duration.
        duration = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                         "csv=p=0", host], capture_output=True, text=True, check=True).stdout)
        seen = []

        def total():
            seen[:] = [digits(self.words((730, 352, 70, 40)))]
            return len(seen[0]) == 4
        self.assertTrue(eventually(total, limit=10, step=0.3), seen)
        shown = int(seen[0][:2]) * 60 + int(seen[0][2:])
        self.assertLessEqual(abs(shown - duration), 1, (seen, duration))
        # The bar grows; past its first second the pause is taken.
        widths = []

        def grows():
            widths.append(self.blue(self.shot()))
            return len(widths) > 1 and widths[-1] > widths[0] and widths[-1] > 140
        self.assertTrue(eventually(grows, limit=10, step=0.2), widths)
        self.tap_until(PLAY, self.held)
        pushed = self.decoder()["pushed"]
        a = self.shot("paused-a")
        self.assertTrue(self.held())
        b = self.shot("paused-b")
        with open(a, "rb") as fa, open(b, "rb") as fb:
            self.assertEqual(fa.read(), fb.read())
        self.assertEqual(pushed, self.decoder()["pushed"])
        # The picture between the title bar and the controls is ffmpeg's.
        raw = os.path.join(self.tmp, "last.yuv")
        car.ctl("decoder", "last", raw)
        with open(raw, "rb") as f:
            self.assertIn(hashlib.md5(f.read()).hexdigest(), frame_md5s(host, "v:0"))
        p = subprocess.run(["ffmpeg", "-hide_banner", "-i", a, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                            "%dx%d" % (W, H), "-i", raw, "-filter_complex",
                            "[1]scale=800:480:flags=bilinear,crop=800:280:0:58,format=rgb24[ref];"
                            "[0]crop=800:280:0:58,format=rgb24[shot];[shot][ref]psnr", "-f", "null", "-"],
                           capture_output=True, text=True, timeout=60)
        value = float(re.search(r"average:([0-9.]+|inf)", p.stderr).group(1))
        print("LCD between the controls against the decoded picture: %.1f dB" % value)
        self.assertGreater(value, 28)

    def test_c_keep_copies_once(self):
        car = self.car
        kept = os.path.join(self.card, "MYFOLDER", "20240101_100000_M2.avi")
        self.tap_until(KEEP, lambda: car.count("Complete MYFOLDER") > 0, wait=5)
        self.assertTrue(os.path.isfile(kept))
        self.assertTrue(filecmp.cmp(os.path.join(self.card, *PLAYED[:2]), kept, shallow=False))
        # Again, also once the "kept" popup is gone: no second copy.
        def kept_again():
            self.tap(KEEP)
            return car.count("Complete MYFOLDER") > 1
        self.assertFalse(eventually(kept_again, limit=4, step=0.5))
        self.assertEqual(["20240101_100000_M2.avi"], [n for n in os.listdir(os.path.dirname(kept))])

    def test_d_the_end_plays_the_next_entry_then_the_list_comes_back(self):
        car = self.car
        self.tap_until(PLAY, lambda: not self.held(), wait=2)  # on again
        self.assertTrue(eventually(lambda: "/mnt/SD0/%s/%s" % NEXT[:2] in car.console(), 20),
                        car.console()[-2500:])
        self.assertTrue(eventually(lambda: car.count("Next End") > 0, 20), car.console()[-2500:])
        self.shows(["20240101100000", "20240101100100"], "11")

    def test_e_the_kept_copy_is_listed_plays_and_is_not_kept_again(self):
        car = self.car
        topdirs = car.count("TopDir = /mnt/SD0/MYFOLDER")
        self.tap_until(TABS["MYFOLDER"], lambda: car.count("TopDir = /mnt/SD0/MYFOLDER") > topdirs)
        self.shows(["20240101100000"], "11")
        self.tap_until(ITEMS[0], lambda: self.blue(self.shot()) > 140, wait=3)
        # Paused, so no guard of the playing player drops the taps.
        self.tap_until(PLAY, self.held)
        self.tap(KEEP)
        self.assertFalse(eventually(lambda: car.count("Complete MYFOLDER") > 1, 2))
        self.assertEqual(1, len(os.listdir(os.path.join(self.card, "MYFOLDER"))))
        # Back: the list, and not by the end of the file.
        self.tap_until(BACK, lambda: self.page() == (["20240101100000"], "11"), wait=3)
        self.assertEqual(1, car.count("Next End"))


if __name__ == "__main__":
    unittest.main()
