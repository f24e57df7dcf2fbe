#!/usr/bin/env python3
"""The settings pages' saves reaching their peers on a board started with
`vboard boot`, reached by taps from the live view, one board through them
all: the speaker step in the mixer view; the front picture's six register
records in run/fio.log and the rear chip's attribute; the driving
sensitivity at the recorder; the date page's zone step moving the board
clock and its RTC and kept in NAND; the LDWS save at the recorder; and a
reboot taking the clock from the RTC."""
import time
import unittest

import camui_records
from test_card_pages import HOME, READY, SAVE, SETTINGS, PageOnTheBoard
from waits import eventually

CTEST_TIMEOUT = 240

TITLE = (130, 0, 540, 60)
CAMERA, SOUND, SYSTEM = (140, 135), (140, 285), (660, 285)  # main menu
SPEAKER = (140, 215)                                        # sound page
FRONT, REAR = (600, 160), (600, 300)                        # camera page
BRIGHT = (660, 185)                                         # front and rear picture pages
DISPLAY, SENSITIVITY, LDWS = (595, 175), (205, 355), (595, 355)  # system page
DRIVE = (660, 215)                                          # sensitivity page
TIME = (660, 155)                                           # display page
ZONE, DOWN = (400, 255), (510, 395)                         # date page
ON_OFF, SPEED = (140, 155), (400, 155)                      # LDWS page
FRONT_REGISTERS = ["0374", "05B0", "04B0", "04B6", "04BD", "04C0"]


class SettingsOnTheBoard(PageOnTheBoard):
    ctest_one_entry = True  # one board through every page

    def board_seconds(self):
        return int(self.b.board.sh("date +%s").stdout)

    def fio(self):
        try:
            with open(self.b.board.path("run", "fio.log")) as f:
                return f.read().split()
        except OSError:
            return []

    def saved(self, title):
        """"save", then the page below (one tap: a second would go on)."""
        self.tap(SAVE)
        self.assertTrue(eventually(lambda: title in self.words(TITLE), 20), self.words())

    def test_each_page_reaches_its_peer(self):
        b = self.b
        self.assertTrue(b.wait_console(READY, 60), b.console()[-3000:])
        self.tap_until(SETTINGS, "playback")

        # Sound: the level is on the card at the step.
        self.tap_until(SOUND, "sound", box=TITLE)
        self.tap_until(SPEAKER, "level 3", box=(20, 150, 240, 130))
        self.assertTrue(eventually(lambda: "numid=17 " in b.board.ctl("mixer").stdout and
                                   any(l.startswith("numid=17 ") and l.endswith(" 22")
                                       for l in b.board.ctl("mixer").stdout.splitlines()), 10),
                        b.board.ctl("mixer").stdout)
        self.saved("settings")

        # Front picture: six records in the preset order; rear: the attribute.
        self.tap_until(CAMERA, "camera", box=TITLE)
        self.tap_until(FRONT, "front picture", box=TITLE)
        self.tap_until(BRIGHT, "high", box=(540, 120, 240, 130))
        before = self.fio()
        self.saved("camera")
        self.assertTrue(eventually(lambda: len(self.fio()) == len(before) + 12, 10), self.fio()[len(before):])
        records = self.fio()[len(before):]
        self.assertEqual(FRONT_REGISTERS, records[0::2])
        self.assertNotEqual(before[-12:], self.fio()[-12:], "the brightness register changed")
        self.tap_until(REAR, "rear picture", box=TITLE)
        self.tap_until(BRIGHT, "high", box=(540, 120, 240, 130))
        self.saved("camera")
        chip = b.board.path("sys", "devices", "platform", "i2c-gpio.2", "i2c-2", "2-0060")
        with open(chip + "/brightness") as f:
            self.assertEqual("2", f.read().strip())
        self.tap(HOME)
        self.assertTrue(eventually(lambda: "settings" in self.words(TITLE), 20), self.words())

        # Driving sensitivity 5 at the recorder.
        self.tap_until(SYSTEM, "system", box=TITLE)
        self.tap_until(SENSITIVITY, "sensitivity", box=TITLE)
        self.tap_until(DRIVE, "level 5", box=(540, 150, 240, 130))
        since = len(b.console())
        self.saved("system")
        self.assertTrue(b.wait_console(">>>>>>>>>>>> 5  received!", 20, after=since), b.console()[since:])

        # The date page: zone 83 -> 84 moves the clock 1800 s, the RTC with it.
        self.tap_until(DISPLAY, "display", box=TITLE)
        self.tap_until(TIME, "date", box=TITLE)
        self.assertTrue(eventually(lambda: (self.pixel(50, 220) or (0,))[0] > 200 or self.tap(ZONE), 20, step=1))
        host0, board0 = time.time(), self.board_seconds()
        self.tap_until(DOWN, "adelaide", box=(40, 210, 730, 90))
        moved = self.board_seconds() - board0 - (time.time() - host0)
        self.assertAlmostEqual(1800, moved, delta=20)
        rtc = b.board.sh("hwclock -r").stdout.strip()
        rtc_s = int(b.board.sh("date -d '%s' +%%s" % rtc).stdout)
        self.assertAlmostEqual(self.board_seconds(), rtc_s, delta=5)
        self.assertEqual(84, camui_records.tiny(b.nand())["utcOffset"])
        self.back_to("display")
        self.back_to("system")

        # LDWS on at speed level 3, saved: the recorder hears 7002.
        self.tap_until(LDWS, "lane", box=TITLE)
        self.tap_until(ON_OFF, "on", box=(20, 90, 240, 130), unless="off")
        self.tap_until(SPEED, "level 3", box=(280, 90, 240, 130))
        since = len(b.console())
        self.tap(SAVE)
        self.assertTrue(b.wait_console("MSG_LDWS_SET_ENABLE", 20, after=since), b.console()[since:])

        def stored():
            with open(b.board.path("mnt", "SD0", "SYSTEM", "sysenv.cfg"), "rb") as f:
                s = camui_records.sysenv(f.read())
            return s and (s["speakerVolume"], s["fBright"], s["rBright"], s["driveSensitive"], s["ldwsOnOff"],
                          s["ldwsSpeed"], s["ldwsOnSwitch"])
        self.assertTrue(eventually(lambda: stored() == (3, 2, 2, 5, 1, 2, 3), 10), stored())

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
