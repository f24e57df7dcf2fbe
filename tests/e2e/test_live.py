"""The live view on the board, driven through the board's inputs only: taps
during the start-up, the record key pressed twice, the display's time-out,
heat, the GPS receiver and the navigation unit, and the offer of the event
recordings made while parked (the board's clock stepped with `date -s` while
no event is open, so the 120 s guards pass without waiting for them)."""
import os
import re
import subprocess
import unittest

import tempfile

from recording import recordings
from sound_files import wav_frames
from test_car import Car
from waits import eventually

CTEST_TIMEOUT = 420

REC, MIC, SYSTEM = (100, 435), (300, 435), (700, 435)
LIVE = (400, 420)  # the main menu's "live"
BODY = (400, 220)  # on no button
YES, NO = (290, 322), (510, 322)  # the event-count question's buttons
BACKLIGHT = "vexa-gpio/backlight"
# The text of the browser's first two entries (x, y, w, h).
FIRST_ENTRY, SECOND_ENTRY = (150, 110, 500, 40), (150, 185, 500, 40)


class LiveBoard(Car):
    """A booted car (test_car's) and what the live view's checks read."""

    def __init__(self, sysenv=None, tap_while_booting=None):
        super().__init__(sysenv=sysenv)
        self.boot_taps = 0
        if tap_while_booting:
            # Taps until the recorder confirms the drive: the start-up's.
            def tapped():
                if "Driving : MSG_UI_SWITCH_NOR_CFM" in self.console():
                    return True
                self.ctl("tap", *tap_while_booting)
                self.boot_taps += 1
                return False
            eventually(tapped, limit=90, step=0.3)
        assert self.driving(), self.console()[-3000:]

    def console(self):
        return self.b.console()

    def count(self, text):
        return self.console().count(text)

    def ctl(self, *words):
        r = self.board.ctl(*map(str, words))
        assert r.returncode == 0, (words, r.stdout, r.stderr)
        return r.stdout

    def taps_until(self, xy, done, limit=30):
        """Taps once a second until done(): a tap made while a notice is up
        or the screen works is dropped, as on the unit."""
        def tapped():
            if done():
                return True
            self.ctl("tap", *xy)
            return eventually(done, limit=1.0)
        return eventually(tapped, limit=limit, step=0)

    def sounds(self):
        d = self.board.path("sound")
        return sorted(n for n in os.listdir(d) if n.endswith(".wav")) if os.path.isdir(d) else []

    def played(self, voice):
        """True when one of the board's sound files holds the voice's samples."""
        with open(self.board.path("nand1", "roadlens", "share", "themes", "default", "sound", voice), "rb") as f:
            want = f.read()
        for name in self.sounds():
            try:
                data = wav_frames(self.board.path("sound", name))[2]
                if data[:len(want)] == want and data[len(want):].strip(b"\0") == b"":
                    return True
            except (OSError, EOFError):
                pass
        return False

    def step_clock(self, seconds):
        r = self.board.sh("date -s @$(( $(date +%%s) + %d )) >/dev/null" % seconds, timeout=30)
        assert r.returncode == 0, r.stderr


class LiveView(unittest.TestCase):
    """One board whose display goes off at the first stage of its time-out
    (lcdOffTime 0)."""
    ctest_one_entry = True

    @classmethod
    def setUpClass(cls):
        cls.car = LiveBoard(sysenv=dict(lcdOffTime=0), tap_while_booting=MIC)

    @classmethod
    def tearDownClass(cls):
        cls.car.close()

    def test_a_taps_during_the_start_up_do_nothing(self):
        car = self.car
        self.assertGreater(car.boot_taps, 0)
        self.assertEqual(0, car.count("MIC MUTE"), car.console()[-3000:])

    def test_b_a_second_record_key_before_the_manual_file_closes_is_not_sent(self):
        car = self.car
        self.assertTrue(car.taps_until(REC, lambda: car.count("REC KEY") > 0), car.console()[-3000:])
        self.assertTrue(eventually(lambda: "[EVT FILE  OPEN] /mnt/SD0/MANUAL/" in car.console(), 20))
        for _ in range(3):
            car.ctl("tap", *REC)
        self.assertTrue(eventually(lambda: "[FILE  CLOSE] /mnt/SD0/MANUAL/" in car.console(), 90),
                        car.console()[-3000:])
        self.assertEqual(1, car.count("Short KEY"))
        self.assertEqual(1, car.count("REC KEY"))

    def test_c_the_display_goes_off_after_its_time_out_and_a_tap_wakes_it(self):
        car = self.car
        # A tap off the buttons (the next layout) restarts the time-out.
        layouts = car.count("LAYOUT ")
        self.assertTrue(car.taps_until(BODY, lambda: car.count("LAYOUT ") > layouts))
        self.assertEqual("200", car.attribute(BACKLIGHT))
        car.ctl("timers", "advance", 60)
        self.assertTrue(eventually(lambda: car.attribute(BACKLIGHT) == "0", 20), car.console()[-2000:])
        layouts = car.count("LAYOUT ")
        car.ctl("tap", *BODY)
        self.assertTrue(eventually(lambda: car.attribute(BACKLIGHT) == "200", 10))
        # That tap only woke the display.
        self.assertEqual(layouts, car.count("LAYOUT "))

    def test_d_heat_switches_the_display_off_and_cooling_brings_the_live_view_back(self):
        car = self.car
        car.ctl("micom", "temp", 82)
        self.assertTrue(eventually(lambda: "HTLOF" in car.syslog() or "HTLOF" in car.console(), 30))
        self.assertTrue(eventually(lambda: car.attribute(BACKLIGHT) == "0", 20))
        self.assertTrue(car.played("014.pcm"))
        # Cooling redraws the live view (its layout sent again); with
        # lcdOffTime 0 the display stays dark until a touch.
        layouts = car.count("LAYOUT ")
        car.ctl("micom", "temp", 70)
        self.assertTrue(eventually(lambda: car.count("LAYOUT ") > layouts, 30), car.console()[-2000:])
        self.assertTrue(car.taps_until(BODY, lambda: car.attribute(BACKLIGHT) == "200"))

    def test_e_the_gps_is_announced_and_the_navigation_unit_brings_the_clock_view(self):
        car = self.car
        car.ctl("report", "gps", "conn")
        self.assertTrue(eventually(lambda: re.search(r"\[GPS\] GPS ON", car.syslog()), 20), car.syslog()[-1500:])
        self.assertTrue(eventually(lambda: car.played("006.pcm"), 20), car.sounds())
        car.ctl("report", "navi", "in")
        self.assertTrue(eventually(lambda: "------------- tv ---------------" in car.console(), 20))
        self.assertTrue(eventually(lambda: re.search(r"LAYOUT \d+ MODE 3\b", car.console()[-4000:]), 20))


    def test_f_settings_opens_the_menu_and_live_brings_the_live_view_back(self):
        car = self.car
        self.assertTrue(car.taps_until(SYSTEM, lambda: car.count("OPEN SETTINGS") > 0), car.console()[-3000:])
        # "live" once the recorder has stopped: it starts again with a new
        # normal recording, and the live view sends its layout.
        files, layouts = car.count("[NOR FILE  OPEN]"), car.count("LAYOUT ")
        self.assertTrue(car.taps_until(LIVE, lambda: car.count("[NOR FILE  OPEN]") > files, limit=60),
                        car.console()[-3000:])
        self.assertTrue(eventually(lambda: car.count("LAYOUT ") > layouts, 30), car.console()[-3000:])
        self.assertRegex(car.console().split("OPEN SETTINGS")[-1], r"\[NOR FILE  OPEN\] /mnt/SD0/NORMAL/\d{8}-\d{6}_N2")


class ParkingOffer(unittest.TestCase):
    """An impact more than 120 s into parking, and driving again more than
    120 s after it: the unit offers that period's event recording."""
    ctest_one_entry = True

    @classmethod
    def setUpClass(cls):
        cls.car = LiveBoard()

    @classmethod
    def tearDownClass(cls):
        cls.car.close()

    def park_with_an_event(self):
        car = self.car
        parks = car.count("Parking : MSG_UI_SWITCH_PARK_CFM")
        car.ctl("micom", "acc", "off")
        self.assertTrue(eventually(lambda: car.count("Parking : MSG_UI_SWITCH_PARK_CFM") > parks, 60))
        car.step_clock(130)
        opened, closed = car.count("[EVT FILE  OPEN] /mnt/SD0/EVENT/"), car.count("[FILE  CLOSE] /mnt/SD0/EVENT/")
        car.ctl("impact", 1.5)
        self.assertTrue(eventually(lambda: car.count("[EVT FILE  OPEN] /mnt/SD0/EVENT/") > opened, 30))
        self.assertTrue(eventually(lambda: car.count("[FILE  CLOSE] /mnt/SD0/EVENT/") > closed, 90))
        car.step_clock(130)
        offers = car.count("EVT FILES = 1")
        drives = car.count("Driving : MSG_UI_SWITCH_NOR_CFM")
        car.ctl("micom", "acc", "on")
        self.assertTrue(eventually(lambda: car.count("Driving : MSG_UI_SWITCH_NOR_CFM") > drives, 60))
        self.assertTrue(eventually(lambda: car.count("EVT FILES = 1") > offers, 20), car.console()[-3000:])

    def test_a_no_keeps_the_live_view(self):
        car = self.car
        self.park_with_an_event()
        self.assertTrue(eventually(lambda: car.played("013.pcm"), 20), car.sounds())
        answers = car.count("release yes:0, no:1")
        self.assertTrue(car.taps_until(NO, lambda: car.count("release yes:0, no:1") > answers))
        self.assertEqual(0, car.count("TopDir = /mnt/SD0/EVENT"))

    def test_b_yes_opens_the_period_s_event_list(self):
        car = self.car
        self.park_with_an_event()
        self.assertTrue(car.taps_until(YES, lambda: car.count("TopDir = /mnt/SD0/EVENT") > 0, limit=40),
                        car.console()[-3000:])
        # Of the folder's two events only this period's is listed: text in
        # the first entry, the second one empty.
        self.assertEqual(2, len(recordings(car.board.path("mnt", "SD0"), "EVENT")))

        def brightest(png, box):
            x, y, w, h = box
            out = subprocess.run(["convert", png, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-colorspace",
                                  "Gray", "-format", "%[fx:maxima]", "info:"], capture_output=True, text=True)
            return float(out.stdout or 0)

        def one_entry():
            with tempfile.TemporaryDirectory() as tmp:
                png = os.path.join(tmp, "lcd.png")
                car.ctl("screenshot", "lcd", png)
                return brightest(png, FIRST_ENTRY) > 0.8 and brightest(png, SECOND_ENTRY) < 0.5
        self.assertTrue(eventually(one_entry, 20))

if __name__ == "__main__":
    unittest.main()
