"""The LDWS calibration wizard on the board beside the real lane finder:
tracor started by the scripted user interface (uipeer.py drive) on the
road scene, and tests/tools/calib_check, in the same sandbox, opening the
wizard on the board's screen and touch panel as the LDWS page does. The
automatic calibration's tyre points against the lane finder's segment, and
the manual moves on LCD screenshots (kept in build/tests/calibration/).
FromTheLdwsPage boots the board (camui starts tracor) and reaches the
wizard as a user does: live view, settings, system page, LDWS page, "auto"."""
import os
import re
import shutil
import subprocess
import threading
import unittest

import camui_records
from board import BUILD, VBOARD, Board
from camui_records import sysenv
from test_boot import BootedBoard
from waits import eventually

CTEST_TIMEOUT = 240  # seconds for each ctest entry of this file

LANE_SETTINGS = "7002=1,7003=96,7004=216,7005=105,7006=305,7010=5,7011=5,7007=1"


def fields(line):
    return {k: int(v) for k, v in (kv.split("=") for kv in line.split())}


class Calibration(unittest.TestCase):
    ctest_processors = 2

    def setUp(self):
        self.board = Board(daemon=True)
        self.addCleanup(self.board.close)
        self.board.install(os.path.join(BUILD, "tests", "calib_check"))
        self.assertEqual(self.board.ctl("camera", "scene", "road").returncode, 0)
        self.lines = []

    def start(self, mode, *extra):
        """The recorder through the peer, the wizard beside it; the peer
        reads the segment once the wizard's program has ended."""
        script = ("python3 uipeer.py drive --settings %s 'sh:touch /tmp/calib.go' file:/tmp/calib.done=done:150 ldws end:201 & "
                  "./calib_check %s 140 %s; wait" % (LANE_SETTINGS, mode, " ".join(extra)))
        self.proc = subprocess.Popen([VBOARD, "run", self.board.root, "--", "sh", "-c", script],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(self.proc.wait, 30)
        self.addCleanup(self.proc.kill)
        threading.Thread(target=lambda: [self.lines.append(l.rstrip("\n")) for l in self.proc.stdout],
                         daemon=True).start()

    def seen(self, pattern, limit=60):
        found = eventually(lambda: [l for l in self.lines if re.search(pattern, l)], limit=limit)
        self.assertTrue(found, "no %r in\n%s" % (pattern, "\n".join(self.lines[-80:])))
        return found[-1]

    def finish(self):
        self.proc.wait(timeout=120)
        self.assertEqual(self.proc.returncode, 0, "\n".join(self.lines[-80:]))
        self.seen(r"uipeer: .* exit 0", limit=5)
        stored = [int(v) for v in self.seen(r"calib: stored ", limit=5).split()[2:]]
        segment = fields(self.seen(r"uipeer: \S+ wall=\S+ ldws \w+=", limit=5).split(" ldws ", 1)[1])
        with open(self.board.path("mnt/SD0/SYSTEM/sysenv.cfg"), "rb") as f:
            card = sysenv(f.read())
        self.assertIsNotNone(card)
        self.assertEqual([card[k] for k in ("TopHLineYPoint", "BottomHLineYPoint", "lTireXPoint", "rTireXPoint",
                                             "ldwsOffsetX", "ldwsOffsetY")], stored)
        self.assertEqual((card["ldwsCalibrated"], card["ldwsOnOff"]), (1, 1))
        # After 7007 the lane finder works with the stored values: the rows
        # as they are, the tyres moved in by 15 and by the offset steps.
        top, bottom, left, right, ol, orr = stored
        self.assertEqual((segment["top_y"], segment["bottom_y"]), (top, bottom))
        self.assertEqual(segment["left_tire_x"], left + 15 + 5 * ol - 25)
        self.assertEqual(segment["right_tire_x"], right - 15 + 5 * orr - 25)
        self.assertEqual(segment["calib_stage"], 0)
        return card, segment

    def test_the_automatic_run_stores_the_lane_finders_points(self):
        self.start("auto")
        self.seen(r"state title=top_auto\.png .*left=")
        self.seen(r"calib: closed", limit=90)
        self.seen(r"calib: state closed title=top_sens_complete\.png", limit=5)
        card, segment = self.finish()
        self.assertIn("Calibration Complete:", "\n".join(self.lines))
        self.assertEqual((card["lTireXPoint"], card["rTireXPoint"]), (segment["lpoint"], segment["rpoint"]))
        # The road scene's lanes meet the bottom row at 80 and 320.
        self.assertLessEqual(abs(segment["lpoint"] - 80), 6, segment)
        self.assertLessEqual(abs(segment["rpoint"] - 320), 6, segment)

    def shot(self, name):
        path = self.board.path("mnt/SD0", name)
        r = self.board.ctl("screenshot", "lcd", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Kept for a look: build/tests/calibration/.
        keep = os.path.join(BUILD, "tests", "calibration")
        os.makedirs(keep, exist_ok=True)
        shutil.copy(path, keep)
        return path

    def pixel(self, png, x, y):
        out = subprocess.run(["convert", png, "-crop", "1x1+%d+%d" % (x, y), "+repage", "rgb:-"],
                             capture_output=True, check=True, timeout=60).stdout
        return tuple(out[:3])

    def words(self, png, box):
        crop = png + ".title.png"
        subprocess.run(["convert", png, "-crop", box, "+repage", "-resize", "200%", crop], check=True, timeout=60)
        return subprocess.run(["tesseract", crop, "-", "--psm", "7"], capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout.upper()

    def tap_until(self, x, y, pattern):
        """Taps until the wizard shows `pattern`: the panel is off while it
        handles a touch, as on the unit. Only lines printed from now on count."""
        start = len(self.lines)

        def done():
            if any(re.search(pattern, l) for l in self.lines[start:]):
                return True
            self.assertEqual(self.board.ctl("tap", str(x), str(y)).returncode, 0)
            return False
        self.assertTrue(eventually(done, limit=30, step=0.7), "\n".join(self.lines[-40:]))

    def test_manual_moves_show_on_the_lcd_and_are_stored(self):
        self.start("manual")
        self.seen(r"state title=top_man\.png")
        self.tap_until(400, 435, r"state title=top_tire_pos\.png .*left=200,409 right=540,409")
        before = self.shot("tyres.png")
        self.assertIn("TYRE", self.words(before, "540x60+130+0"))
        orange = lambda p: p[0] > 200 and 120 < p[1] < 220 and p[2] < 90  # noqa: E731
        self.assertTrue(orange(self.pixel(before, 204, 440)), self.pixel(before, 204, 440))
        self.tap_until(725, 225, r"left=210,409 right=550,409")
        after = self.shot("tyres_moved.png")
        # The left marker's face moved 10 pixels right.
        self.assertFalse(orange(self.pixel(after, 204, 440)), self.pixel(after, 204, 440))
        self.assertTrue(orange(self.pixel(after, 214, 440)), self.pixel(after, 214, 440))
        self.tap_until(735, 30, r"state title=top_man\.png .*left=-")
        self.tap_until(735, 30, r"calib: closed")
        card, _ = self.finish()
        self.assertEqual((card["lTireXPoint"], card["rTireXPoint"]), (105, 305))

    def test_the_rear_camera_unplugged_mid_run_closes_the_wizard(self):
        # A still scene has no lanes: the calibration runs until stopped.
        self.assertEqual(self.board.ctl("camera", "scene", "still").returncode, 0)
        self.start("auto", "reports")
        self.seen(r"state title=top_auto\.png")
        self.assertEqual(self.board.ctl("camera", "rear", "off").returncode, 0)
        self.seen(r"calib: mode event")
        self.seen(r"calib: timed out")
        self.seen(r"calib: state closed title=top_auto\.png")
        self.assertTrue(self.seen(r"calib: segment stage ").endswith("calib: segment stage 0"))
        self.proc.wait(timeout=120)
        self.assertFalse([l for l in self.lines if "calib: closed" in l])
        segment = fields(self.seen(r"uipeer: \S+ wall=\S+ ldws \w+=", limit=5).split(" ldws ", 1)[1])
        self.assertEqual(segment["calib_stage"], 0)
        # Nothing was stored.
        self.assertFalse(os.path.exists(self.board.path("mnt/SD0/SYSTEM/sysenv.cfg")))


def title_words(png):
    """What tesseract reads in the wizard's title bar of an LCD screenshot."""
    crop = png + ".title.png"
    subprocess.run(["convert", png, "-crop", "540x60+130+0", "+repage", "-resize", "200%", crop], check=True,
                   timeout=60)
    return subprocess.run(["tesseract", crop, "-", "--psm", "7"], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout.upper()


class FromTheLdwsPage(unittest.TestCase):
    """camui on a booted board, the warning on and a calibration stored
    before the boot (so "auto" opens the calibrated automatic run)."""
    ctest_processors = 2
    # Points that do nothing on the screen they open, so a repeated tap is harmless.
    LIVE_SYSTEM, MENU_SYSTEM, SYSTEM_LDWS, LDWS_AUTO = (700, 435), (660, 265), (595, 355), (140, 325)

    def boot(self, scene):
        def prepare(board):
            os.makedirs(board.path("mnt/SD0/SYSTEM"), exist_ok=True)
            with open(board.path("mnt/SD0/SYSTEM/sysenv.cfg"), "wb") as f:
                f.write(camui_records.sysenv_bytes(ldwsOnOff=1, ldwsCalibrated=1, ldwsOnSwitch=2))
            self.assertEqual(board.ctl("camera", "scene", scene).returncode, 0)
        self.b = BootedBoard(prepare)
        self.addCleanup(self.b.board.close)
        self.assertTrue(self.b.wait_console("LiveCtrl", 60), self.b.console()[-3000:])

    def shot(self, name):
        path = self.b.board.path("mnt/SD0", name)
        self.assertEqual(self.b.board.ctl("screenshot", "lcd", path).returncode, 0)
        keep = os.path.join(BUILD, "tests", "calibration")
        os.makedirs(keep, exist_ok=True)
        shutil.copy(path, keep)
        return path

    def settings(self):
        try:
            return sysenv(self.b.board.read("mnt/SD0/SYSTEM/sysenv.cfg")) or {}
        except OSError:
            return {}

    def tap_until(self, p, done, limit=60):
        """Taps until done() holds: the panel is off while a screen changes
        and during the boot's popup."""
        def step():
            if done():
                return True
            self.assertEqual(self.b.board.ctl("tap", str(p[0]), str(p[1])).returncode, 0)
            return False
        self.assertTrue(eventually(step, limit=limit, step=1.0), self.b.console()[-3000:])

    def on_page(self, title):
        """The LCD shows the page whose title picture is `title` (its middle,
        between the home and save buttons, within 25 dB PSNR: the user
        interface is blended over the video)."""
        shot = self.shot("page.png")
        ref = os.path.join(BUILD, "share", "images", title)
        out = subprocess.run(["compare", "-metric", "PSNR", "(", shot, "-crop", "540x60+130+0", "+repage", ")",
                              "(", ref, "-crop", "540x60+130+0", "+repage", ")", "null:"],
                             capture_output=True, text=True, timeout=60)
        value = out.stderr.split()[0] if out.stderr.split() else "0"
        return value == "inf" or float(value) >= 25

    def open_auto(self):
        self.tap_until(self.LIVE_SYSTEM, lambda: self.on_page("menu_main/img_setting_title_main.png"))
        self.tap_until(self.MENU_SYSTEM, lambda: self.on_page("menu_system/img_setting_title_system.png"), limit=30)
        self.tap_until(self.SYSTEM_LDWS, lambda: self.on_page("menu_ldws/img_setting_title_ldws.png"), limit=30)
        self.tap_until(self.LDWS_AUTO, lambda: "CalibLdwsCtrl:getSysInfo" in self.b.console(), limit=30)
        self.assertTrue(self.b.wait_console("Calibration Start", 30), self.b.console()[-3000:])

    def test_auto_on_the_road_ends_with_the_complete_title_and_stores_the_points(self):
        self.boot("road")
        self.open_auto()
        # The file is written under the complete title, just before the
        # saved popup's 2 s.
        self.assertTrue(eventually(lambda: self.settings().get("lTireXPoint", 100) != 100, limit=60),
                        self.b.console()[-3000:])
        self.assertIn("COMPLETE", title_words(self.shot("complete.png")))
        m = re.search(r"Calibration Complete: lpoint = +(\d+) rPoint = +(\d+)", self.b.console())
        self.assertIsNotNone(m)
        lpoint, rpoint = int(m.group(1)), int(m.group(2))
        card = self.settings()
        self.assertEqual((card["lTireXPoint"], card["rTireXPoint"]), (lpoint, rpoint))
        # 7007 last: the lane finder takes the stored rows and tyres.
        axis = "VEXA_ResetAxis: (T:%3d/B:%3d/LT:%3d/RT:%3d)" % (card["TopHLineYPoint"], card["BottomHLineYPoint"],
                                                              lpoint + 15, rpoint - 15)
        self.assertTrue(self.b.wait_console(axis, 10), (axis, self.b.console()[-3000:]))

    def test_the_rear_camera_unplugged_mid_run_closes_the_wizard(self):
        self.boot("still")  # no lanes: the run goes on until stopped
        self.open_auto()
        self.assertEqual(self.b.board.ctl("camera", "rear", "off").returncode, 0)
        self.assertTrue(self.b.wait_console("MODE_RCAMOUT", 30), self.b.console()[-3000:])
        # The wizard switches the calibration off: the finder's stage
        # falls back from 176.
        self.assertTrue(self.b.wait_console("Calibration End...Mode(176)", 30), self.b.console()[-3000:])
        self.assertEqual(self.settings()["lTireXPoint"], 100)


if __name__ == "__main__":
    unittest.main()
