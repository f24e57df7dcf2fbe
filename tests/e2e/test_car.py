"""The car plays camui through the micom: camui polls it once a second,
writes the status text the recorder burns into the video, parks when the
ignition goes off and drives when it comes back, switches the display off
for heat, and every way the run ends finishes in the micom's power-off
(with each recording settled and its card-log line written), or in its
reset for the debug reboot cycle."""
import os
import re
import subprocess
import tempfile
import time
import unittest

import camui_records
import recording
from test_boot import BootedBoard, wait_for
from test_popups import POPUP, ocr

CTEST_TIMEOUT = 240

POLL = "32 01 00 33"
POWER_OFF = "32 03 00 35"
RESET = "32 02 00 34"

# The status text of segment 1577, read on the board (its IPC namespace).
READ_STATUS = r"""
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
sid = libc.shmget(1577, 36, 0)
p = libc.shmat(sid, None, 0o10000)
print(ctypes.string_at(p + 4, 32).split(b"\0")[0].decode())
"""


def debug_xml(**keys):
    funcs = "".join('<func name="%s" enable="%s"/>' % kv for kv in keys.items())
    return '<debug><function name="active">%s</function></debug>' % funcs


class Car:
    """A booted board and what its micom log, card log and files say."""

    def __init__(self, sysenv=None, debug=None, before_boot=None):
        def prepare(board):
            if sysenv is not None or debug is not None:
                os.makedirs(board.path("mnt", "SD0", "SYSTEM"), exist_ok=True)
            if sysenv is not None:
                with open(board.path("mnt", "SD0", "SYSTEM", "sysenv.cfg"), "wb") as f:
                    f.write(camui_records.sysenv_bytes(**sysenv))
            if debug is not None:
                with open(board.path("mnt", "SD0", "SYSTEM", "debug.xml"), "w") as f:
                    f.write(debug)
            if before_boot:
                before_boot(board)
        self.b = BootedBoard(prepare)
        self.board = self.b.board

    def close(self):
        self.b.close()

    def micom(self, *words):
        r = self.board.ctl("micom", *words)
        assert r.returncode == 0, (words, r.stdout, r.stderr)
        return r.stdout

    def micom_log(self):
        try:
            with open(self.board.path("run", "micom.log")) as f:
                return f.read()
        except OSError:
            return ""

    def received(self, hexbytes):
        """Times of the commands the micom got, by their bytes."""
        return [float(l.split()[0]) for l in self.micom_log().splitlines() if " ttyTCC2 rx %s " % hexbytes in l]

    def syslog(self):
        out = ""
        for name in self.b.syslogs():
            with open(self.board.path("mnt", "SD0", "SYSLOG", name), "rb") as f:
                out += f.read().decode(errors="replace")
        return out

    def power(self):
        try:
            with open(self.board.path("run", "power")) as f:
                return f.read().strip()
        except OSError:
            return ""

    def driving(self):
        return self.b.wait_console("Driving : MSG_UI_SWITCH_NOR_CFM...", 60)

    def attribute(self, rel):
        return self.board.read("sys/devices/platform/" + rel).strip().decode()


class Run(unittest.TestCase):
    """Checks shared by the scenarios that end the run."""

    def assertPoweredOff(self, car, log_line):
        self.assertTrue(wait_for(lambda: car.power() == "off", 90), car.b.console()[-3000:])
        self.assertTrue(car.received(POWER_OFF), car.micom_log()[-2000:])
        self.assertEqual([], car.received(RESET))
        self.assertTrue(wait_for(lambda: "event power-off" in car.micom_log(), 10), car.micom_log()[-2000:])
        self.assertRegex(car.syslog(), r"\d\d:\d\d:\d\d \[POWER\] " + re.escape(log_line))
        self.assertIn("[LOG-QUIT]", car.syslog())
        card = car.board.path("mnt", "SD0")
        for folder in ("NORMAL", "PARK", "EVENT"):
            self.assertEqual([], recording.recordings(card, folder, settled=False), folder + ": a file left open")
        files = [f for folder in ("NORMAL", "PARK", "EVENT") for f in recording.recordings(card, folder)]
        self.assertTrue(files, recording.listing(card))
        for f in files:
            duration, streams = recording.probe(f)
            self.assertGreater(duration, 0, f)
            self.assertTrue(any(kind == "video" and n > 0 for kind, n in streams), (f, streams))


class Drive(Run):
    """One car: the link, the status text, heat, parking and back, then the
    power key."""
    ctest_one_entry = True
    ctest_processors = 2

    @classmethod
    def setUpClass(cls):
        cls.car = Car()

    @classmethod
    def tearDownClass(cls):
        cls.car.close()

    def test_a_the_link_arms_the_watchdog_then_polls_once_a_second(self):
        car = self.car
        self.assertTrue(car.driving(), car.b.console()[-3000:])
        self.assertTrue(wait_for(lambda: len(car.received(POLL)) >= 4, 30), car.micom_log())
        rx = [l for l in car.micom_log().splitlines() if " ttyTCC2 rx " in l]
        self.assertIn(" ttyTCC2 rx 32 04 1E 54 ", rx[0])
        polls = car.received(POLL)
        gaps = [b - a for a, b in zip(polls, polls[1:])]
        self.assertTrue(all(0.95 < g < 1.5 for g in gaps), gaps)
        # the poll's bytes go out 30 ms apart (the micom stamps a byte when
        # it reads it: a late first read shortens a span)
        spans = [int(m) for m in re.findall(r"rx 32 01 00 33 poll (\d+)ms", car.micom_log())]
        self.assertTrue(spans and all(s >= 60 for s in spans) and max(spans) >= 88, spans)
        stty = car.board.sh("stty -a -F /dev/ttyTCC2").stdout
        words = set(w.rstrip(";") for w in stty.split())
        for w in ("19200", "cs8", "-parenb", "-cstopb", "cread", "clocal", "-icanon", "-echo"):
            self.assertIn(w, words, stty)
        self.assertIn("min = 1;", stty)
        self.assertIn("time = 0;", stty)
        self.assertEqual("1", car.attribute("vexa-gpio/m3watchdog"))

    def test_b_the_status_text_follows_the_voltage(self):
        car = self.car
        car.micom("voltage", "12000")
        read = lambda: car.board.run("python3", "-c", READ_STATUS).stdout.strip()
        self.assertTrue(wait_for(lambda: read() == "V1.144   12.1V MIC ON", 10), read())

    def test_c_heat_switches_the_display_off_and_cooling_on(self):
        car = self.car
        car.micom("temp", "82")
        self.assertTrue(wait_for(lambda: "[TEMP] HTLOF" in car.syslog(), 15), car.syslog())
        # The live view's notice for 3 s, then the backlight off.
        self.assertTrue(wait_for(lambda: car.attribute("vexa-gpio/backlight") == "0", 10))
        car.micom("temp", "76")
        self.assertIsNone(wait_for(lambda: car.attribute("vexa-gpio/backlight") != "0", 3))
        # Cooler: the live view is drawn again (its layout resent) and keeps
        # the display time-out's setting (lcdOffTime 1: dark) until a tap.
        layouts = car.b.console().count("LAYOUT ")
        car.micom("temp", "70")
        self.assertTrue(wait_for(lambda: car.b.console().count("LAYOUT ") > layouts, 15), car.b.console()[-3000:])
        self.assertEqual(0, car.board.ctl("tap", "400", "220").returncode)
        self.assertTrue(wait_for(lambda: car.attribute("vexa-gpio/backlight") == "200", 10))

    def test_d_ignition_off_parks_and_on_drives_again(self):
        car = self.car
        car.micom("acc", "off")
        t0 = time.monotonic()
        self.assertTrue(wait_for(lambda: "[MODE] ENTER-PARK" in car.syslog(), 15), car.syslog())
        self.assertLess(time.monotonic() - t0, 10)
        with tempfile.TemporaryDirectory() as tmp:
            png = os.path.join(tmp, "lcd.png")

            def parking_popup_shown():
                if car.b.board.ctl("screenshot", "lcd", png).returncode != 0:
                    return False
                # inside the popup's border (tesseract reads nothing in the
                # whole box over the parked screen's plain picture)
                x, y, w, h = POPUP
                return "parking" in ocr(png, (x + 10, y + 10, w - 20, h - 20), tmp).lower()

            self.assertTrue(wait_for(parking_popup_shown, 15), "the parking popup on the LCD")
        self.assertIn("MODE_ACCLO: ", car.b.console())
        self.assertIn("PARKING TIMER RUN: 43200000", car.b.console())
        drives = car.syslog().count("[MODE] ENTER-DRIVE")
        car.micom("acc", "on")
        self.assertTrue(wait_for(lambda: car.syslog().count("[MODE] ENTER-DRIVE") > drives, 15), car.syslog())

    def test_e_the_power_key_switches_the_unit_off(self):
        car = self.car
        car.micom("key", "power")
        self.assertPoweredOff(car, "KSOF")
        # the last command repeats once a second until the power goes: here
        # the first one cut it
        self.assertEqual(1, len(car.received(POWER_OFF)))


class PowerOff(Run):
    """Each way the car ends the run, on a board of its own."""

    def run_car(self, **kw):
        car = Car(**kw)
        self.addCleanup(car.close)
        self.assertTrue(car.driving(), car.b.console()[-3000:])
        return car

    def test_dc_loss(self):
        car = self.run_car()
        car.micom("dc", "off")
        self.assertPoweredOff(car, "DCUP")
        self.assertIn("jackTimeOut: Run Power Down Sequence Start", car.b.console())

    def test_ignition_off_without_parking(self):
        car = self.run_car(sysenv={"noParking": 1})
        car.micom("acc", "off")
        self.assertPoweredOff(car, "NPSOF")
        self.assertNotIn("[MODE] ENTER-PARK", car.syslog())

    def test_low_voltage_while_parked(self):
        car = self.run_car(debug=debug_xml(temperature="true", tempCheckTimeSet="5000"))
        car.micom("acc", "off")
        self.assertTrue(wait_for(lambda: "[MODE] ENTER-PARK" in car.syslog(), 15), car.syslog())
        car.micom("voltage", "11500")
        self.assertPoweredOff(car, "LPSOF")

    def test_parking_time_runs_out(self):
        car = self.run_car(sysenv={"parkingTime": 0})
        if car.board.ctl("timers", "advance", "0").returncode != 0:
            self.skipTest("this board cannot move its timers on")
        car.micom("acc", "off")
        self.assertTrue(wait_for(lambda: "PARKING TIMER RUN: 21600000" in car.b.console(), 15), car.b.console()[-2000:])
        self.assertTrue(wait_for(lambda: "[MODE] ENTER-PARK" in car.syslog(), 15), car.syslog())
        self.assertEqual(0, car.board.ctl("timers", "advance", "21600").returncode)
        self.assertPoweredOff(car, "TSOF")
        self.assertIn("Parking TimeOut", car.b.console())

    def test_heat(self):
        car = self.run_car()
        car.micom("temp", "100")
        self.assertPoweredOff(car, "TEMP-POWEROFF")
        heat = car.received("32 05 00 37")
        self.assertEqual(1, len(heat), car.micom_log()[-2000:])
        self.assertLess(heat[0], car.received(POWER_OFF)[0])


class SensorTuning(unittest.TestCase):
    """The sensors' registers at the start: the front presets of the
    settings, or the card's tuning files (as a Windows editor saves them)."""

    def sensor(self, car, which):
        r = car.board.ctl("sensor", which)
        if r.returncode != 0:
            self.skipTest("this board has no sensor register devices")
        return r.stdout.split("\n")

    def test_presets_without_tuning_files(self):
        car = Car(sysenv={"fSharp": 1, "fShade": 1, "fBright": 1, "rBright": 2, "rShade": 1, "rSharp": 0})
        self.addCleanup(car.close)
        self.assertTrue(car.driving(), car.b.console()[-3000:])
        self.assertEqual(["0374 5B", "05B0 05", "04B0 53", "04B6 22", "04BD 00", "04C0 00", ""],
                         self.sensor(car, "front"))
        chip = "i2c-gpio.2/i2c-2/2-0060/"
        self.assertEqual(["2", "1", "0"], [car.attribute(chip + a) for a in ("brightness", "contrast", "sharpness")])

    def test_the_cards_tuning_files(self):
        def files(board):
            with open(board.path("mnt", "SD0", "HM1375.cfg"), "wb") as f:
                f.write(b"W 48 0374 28 1 1\r\n# a comment\r\nW 48 04B0 1A5 1 1\r\nW 48 04B6 22 1\r\n")
            with open(board.path("mnt", "SD0", "NT142.cfg"), "wb") as f:
                f.write(b"W,60,0010,FF,1,1\r\nW,60,0011,01,1,1")
        car = Car(before_boot=files)
        self.addCleanup(car.close)
        self.assertTrue(car.driving(), car.b.console()[-3000:])
        self.assertEqual(["0374 28", "04B0 A5", ""], self.sensor(car, "front"), "no presets over the file's values")
        self.assertEqual(["0010 FF", ""], self.sensor(car, "rear"), "the unterminated last line is left out")


class ResetCycle(unittest.TestCase):
    """debug.xml's reboot cycle ends in the micom's reset and the board boots
    again; a board clock before 1 July 2013 is set to that day."""
    ctest_one_entry = True

    def test_the_cycle_resets_the_board_and_the_clock_floor_holds(self):
        def clock(board):
            r = board.sh("date -s '2013-06-30 12:00:00' >/dev/null && date +%F")
            assert r.stdout.strip() == "2013-06-30", (r.stdout, r.stderr)
        car = Car(debug=debug_xml(debugChangeRec="true", debugChangeRecTime="20"), before_boot=clock)
        self.addCleanup(car.close)
        self.assertTrue(car.driving(), car.b.console()[-3000:])
        self.assertTrue(car.b.wait_console("Date & Time Reset to July 1, 2013, 00:00:00AM \n", 5))
        self.assertEqual("2013-07-01", car.board.sh("date +%F").stdout.strip())
        self.assertTrue(wait_for(lambda: len(car.b.boots()) >= 2, 90), car.b.console()[-3000:])
        self.assertEqual("micom-reset", car.b.boots()[1][2])
        self.assertTrue(car.received(RESET))
        self.assertEqual([], car.received(POWER_OFF))
        self.assertIn("[LOG-QUIT]", car.syslog())
        boot2 = car.b.console().find("--- boot 2 (micom-reset) ---")
        self.assertGreaterEqual(boot2, 0, car.b.console()[-2000:])
        self.assertTrue(car.b.wait_console("Driving : MSG_UI_SWITCH_NOR_CFM...", 60, after=boot2))


if __name__ == "__main__":
    unittest.main()
