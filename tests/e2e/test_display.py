"""Camera pictures on the LCD: the display-mux module on the virtual board,
driven by the recorder's own display control (tests/tools/display_scenario
links it) the way the recorder's start-up and command loop do. Each layout,
the user interface's layer with its colour key, the TV output and the zoom
are looked at in `vboard ctl DIR screenshot` pictures, compared by ffmpeg
with references it scales from the cameras' still scene itself. Also: the
copies for the lane finder and the motion detection, and the rear-camera
watchdog."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from board import BUILD, Board
from waits import eventually

CTEST_TIMEOUT = 180  # seconds for each ctest entry of this file

W, H = 1280, 720  # the cameras' pictures
BAR = 48          # the user interface's bar on top; the video below it is compared


def rgb(path):
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True).stdout
    return out


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    return tuple(int(v) for v in out.strip().split(","))


class Display(unittest.TestCase):
    ctest_one_entry = True  # one ctest entry: its checks share one board

    @classmethod
    def setUpClass(cls):
        cls.board = Board(daemon=True)
        cls.tmp = tempfile.mkdtemp(prefix="dvr-display-")
        cls.keep = os.environ.get("DVR_DISPLAY_SHOTS")
        for ch, name in ((2, "front"), (3, "rear")):
            subprocess.run([os.path.join(BUILD, "tests", "scene_dump"), str(ch), str(W), str(H),
                            os.path.join(cls.tmp, name + ".yuv")], check=True)
        prog = cls.board.install(os.path.join(BUILD, "tests", "display_scenario"))
        cls.board.install(os.path.join(BUILD, "tests", "evreader"))
        r = cls.board.sh(" && ".join(f"insmod /nand1/driver_files/{m}.ko"
                                     for m in ("kc_capture0_drv", "kc_capture1_drv", "kc_capture2_drv",
                                               "kc_capture3_drv", "kc_mux_drv")))
        assert r.returncode == 0, r.stderr
        assert cls.board.ctl("camera", "scene", "still").returncode == 0
        cls.proc = subprocess.Popen([os.path.join(BUILD, "bin", "vboard"), "run", cls.board.root, "--", prog],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        cls.output = []
        cls.send("start")
        cls.send("ui")
        cls.send("alpha 1")
        time.sleep(0.8)
        cls.no_key = cls.shot("no-colour-key")
        cls.send("colorkey")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.proc.stdin.write("quit\n")
            cls.proc.stdin.close()
            cls.proc.wait(timeout=20)
        except Exception:
            cls.proc.kill()
        cls.board.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def send(cls, cmd, settle=0.0):
        cls.proc.stdin.write(cmd + "\n")
        cls.proc.stdin.flush()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = cls.proc.stdout.readline()
            if not line:
                raise AssertionError(f"display_scenario ended during '{cmd}'")
            line = line.rstrip("\n")
            cls.output.append(line)
            if line == "ok":
                time.sleep(settle)
                return
            if line.startswith("error"):
                raise AssertionError(f"'{cmd}': {line}")
        raise AssertionError(f"no answer to '{cmd}'")

    @classmethod
    def shot(cls, name, tv=False):
        path = os.path.join(cls.tmp, name + ".png")
        r = cls.board.ctl("screenshot", *(["tv"] if tv else []), path)
        assert r.returncode == 0, r.stderr
        if cls.keep:
            os.makedirs(cls.keep, exist_ok=True)
            shutil.copy(path, cls.keep)
        return path

    def ffmpeg_psnr(self, inputs, graph):
        """PSNR of the two ends of `graph` over `inputs` (ffmpeg's own)."""
        args = []
        for extra, path in inputs:
            args += [*extra, "-i", path]
        r = subprocess.run(["ffmpeg", "-hide_banner", *args, "-filter_complex", graph, "-f", "null", "-"],
                           capture_output=True, text=True, timeout=60)
        m = re.search(r"average:([0-9.]+|inf)", r.stderr)
        self.assertIsNotNone(m, r.stderr[-2000:])
        return float(m.group(1))

    def camera(self, name):
        return self.camera_at(os.path.join(self.tmp, name + ".yuv"), W, H)

    @staticmethod
    def camera_at(path, w, h):
        return (["-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", f"{w}x{h}"], path)

    def psnr(self, shot, reference, crop):
        """PSNR of the crop (w, h, x, y) of a screenshot against the same crop
        of a reference that ffmpeg builds from [f] (front) and [r] (rear)."""
        crop = "crop=%d:%d:%d:%d" % crop
        inputs, n = [([], shot)], 1
        for label, name in (("[f]", "front"), ("[r]", "rear")):
            if label in reference:
                inputs.append(self.camera(name))
                reference = reference.replace(label, f"[{n}]")
                n += 1
        return self.ffmpeg_psnr(inputs, f"{reference},format=rgb24,{crop}[ref];[0]format=rgb24,{crop}[shot];"
                                        "[shot][ref]psnr")

    @staticmethod
    def scaled(src, w, h):
        return f"{src}scale={w}:{h}:flags=bilinear"

    def layout_reference(self, layout, out_w=800, out_h=480):
        # the PIP window (480, 240) 320 x 240, cut so that it stays below the output's edges
        pw, ph = min(320, out_w - 1 - 480), min(240, out_h - 1 - 240)
        full, pip = ("[f]", "[r]") if layout in (0, 1) else ("[r]", "[f]")
        if layout in (1, 3):
            return self.scaled(full, out_w, out_h)
        return f"{self.scaled(full, out_w, out_h)}[a];{self.scaled(pip, pw, ph)}[b];[a][b]overlay=480:240"

    def test_layouts_put_the_cameras_in_their_windows(self):
        names = {1: "front-full", 0: "front-with-rear-pip", 3: "rear-full", 2: "rear-with-front-pip"}
        for layout, name in names.items():
            self.send(f"layout {layout}", settle=0.8)
            shot = self.shot(name)
            self.assertEqual(probe(shot), (800, 480))
            # below the user interface's bar: the cameras, upright, in their windows
            value = self.psnr(shot, self.layout_reference(layout), (800, 480 - BAR - 12, 0, BAR + 12))
            print(f"{name}: {value:.1f} dB")
            self.assertGreater(value, 28, name)
            # the PIP window's own picture, alone
            if layout in (0, 2):
                value = self.psnr(shot, self.layout_reference(layout), (300, 200, 490, 270))
                self.assertGreater(value, 28, name + " (PIP window)")

    def test_user_interface_lies_over_the_video_with_its_colour_key(self):
        self.send("layout 1", settle=0.8)
        px = rgb(self.shot("user-interface"))
        at = lambda img, x, y: tuple(img[(y * 800 + x) * 3:(y * 800 + x) * 3 + 3])
        r, g, b = at(px, 400, 24)  # the bar, blended at level 250 over the video
        self.assertTrue(b > 235 and r < 30 and g < 30, (r, g, b))
        r, g, b = at(px, 740, 24)  # the button on it
        self.assertTrue(r > 235 and g > 235 and b < 30, (r, g, b))
        # without the colour key, the key colour hides the video (almost: 250 of 255)
        plain = rgb(self.no_key)
        for x, y in ((100, 200), (600, 300), (700, 460)):
            self.assertTrue(all(abs(a - b) <= 6 for a, b in zip(at(plain, x, y), (50, 50, 60))), at(plain, x, y))
        # with it, the cameras show through (compared in the layout test)
        self.assertGreater(self.psnr(self.shot("front-under-the-key"), self.layout_reference(1),
                                     (800, 400, 0, 70)), 28)

    def test_tv_out_switches_the_composite_output_on_and_off(self):
        stats = lambda: self.board.ctl("display", "stats").stdout
        starts = lambda: int(re.search(r"composite requests:.* 10x(\d+)", stats()).group(1))
        before = starts()
        self.send("tvout 1", settle=0.8)
        tv = self.shot("tv-out", tv=True)
        self.assertEqual(probe(tv), (720, 480))
        value = self.psnr(tv, self.layout_reference(0, 720, 480), (720, 400, 0, 60))
        print(f"composite output: {value:.1f} dB")
        self.assertGreater(value, 28)
        # the LCD keeps the user interface; its video layer is off
        lcd = rgb(self.shot("lcd-during-tv-out"))
        self.assertEqual(tuple(lcd[(300 * 800 + 300) * 3:(300 * 800 + 300) * 3 + 3]), (0, 0, 0))
        self.assertEqual(starts(), before + 1)
        self.send("tvout 1")  # already there: nothing is sent again
        self.assertIn(">>>>>>>>>>>> alreday set : DISPLAY_MODE_CVBS_ON <<<<<<<<<", self.output)
        self.assertEqual(starts(), before + 1)
        self.send("tvout 0", settle=0.8)
        r = self.board.ctl("screenshot", "tv", os.path.join(self.tmp, "tv-off.png"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("the composite output is off", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "tv-off.png")))
        self.assertGreater(self.psnr(self.shot("lcd-after-tv-out"), self.layout_reference(0),
                                     (800, 400, 0, 70)), 28)

    def test_zoom_shows_the_zoom_window_in_its_destination(self):
        self.send("layout 1", settle=0.5)
        self.send("zoom 1", settle=0.8)
        shot = self.shot("zoom")
        # (34, 19) 412 x 234 of the camera into (0, 0) 480 x 272 of the panel
        value = self.psnr(shot, "[f]crop=412:234:34:19,scale=480:272:flags=bilinear", (480, 272 - 60, 0, 60))
        print(f"zoom: {value:.1f} dB")
        self.assertGreater(value, 26)
        self.send("zoom 0", settle=0.8)
        self.assertGreater(self.psnr(self.shot("zoom-off"), self.layout_reference(1), (800, 400, 0, 70)), 28)

    def test_copies_for_the_lane_finder_and_the_motion_detection(self):
        self.send("layout 0", settle=0.5)
        seconds = 3
        rates = {}
        for what, copies in (("lane", {"lane": (400, 240, "[f]")}),
                             ("motion", {"motion0": (160, 120, "[f]"), "motion1": (160, 120, "[r]")})):
            folder = self.board.path("mnt", "SD0", what)
            os.makedirs(folder)
            self.send(f"copies {what} {seconds} /mnt/SD0/{what}")
            with open(os.path.join(folder, "counts.txt")) as f:
                counts = {k: int(v) for k, v in (line.split() for line in f)}
            for name, (w, h, src) in copies.items():
                rates[name] = counts[name] / seconds
                path = os.path.join(folder, name + ".yuv")
                self.assertEqual(os.path.getsize(path), w * h * 3 // 2, name)
                # the whole camera picture at the copy's size (its top rows hold the time)
                cut = f"crop={w}:{h - h // 8}:0:{h // 8}"
                value = self.ffmpeg_psnr([self.camera_at(path, w, h), self.camera("front" if src == "[f]" else "rear")],
                                         f"[1]scale={w}:{h}:flags=bilinear,{cut}[ref];[0]{cut}[a];[a][ref]psnr")
                self.assertGreater(value, 30, name)
        print("copies per second: " + ", ".join(f"{k} {v:.1f}" for k, v in rates.items()))
        # one copy per picture the module composes, when the reader cleared its flag
        for name, rate in rates.items():
            self.assertGreater(rate, 4, name)
            self.assertLess(rate, 31, name)

    def test_ui_refreshes_are_counted_in_the_display_stats(self):
        def ui():
            line = [l for l in self.board.ctl("display", "stats").stdout.splitlines() if l.startswith("ui refreshes")]
            m = re.fullmatch(r"ui refreshes: fbrefresh writes (\d+), request 9 (\d+), automatic refresh (on|off)", line[0])
            return int(m.group(1)), int(m.group(2)), m.group(3)
        writes, turns, auto = ui()
        self.assertEqual(auto, "off")
        self.send("ui")
        self.assertEqual(ui(), (writes + 1, turns, "off"))
        self.send("autorefresh 1")
        self.assertEqual(ui()[2], "on")
        self.send("autorefresh 0")
        self.assertEqual(ui(), (writes + 1, turns, "off"))

    def test_z_an_unplugged_rear_camera_is_reported_by_the_watchdog(self):
        self.send("layout 0", settle=0.3)
        removed = lambda: int(re.search(r"rear-camera-removed (\d+)", self.board.ctl("capture", "stats").stdout)
                              .group(1))
        self.assertEqual(removed(), 0)
        # the report driver's reader: a removal is reported only while r_out_enable is "1"
        reader = subprocess.Popen([os.path.join(BUILD, "bin", "vboard"), "run", self.board.root, "--",
                                   "./evreader", "/dev/input/event1", "--seconds", "60"],
                                  stdout=subprocess.PIPE, text=True)
        self.assertEqual(reader.stdout.readline().strip(), "ready")
        r_out_enable = self.board.path("sys", "devices", "platform", "report", "r_out_enable")
        self.assertEqual(self.board.ctl("camera", "rear", "off").returncode, 0)
        start = time.monotonic()
        try:
            while removed() == 0 and time.monotonic() - start < 15:
                time.sleep(0.2)
            took = time.monotonic() - start
            first = removed()
            with open(r_out_enable, "w") as f:
                f.write("1\n")
            # two more of the watchdog's periods: one report for the removal
            self.assertTrue(eventually(lambda: removed() >= 3, 15, 0.2), removed())
        finally:
            self.board.ctl("camera", "rear", "on")
            with open(r_out_enable, "w") as f:
                f.write("0\n")
            reader.terminate()
        records = [l.split()[:3] for l in reader.communicate(timeout=10)[0].splitlines()]
        self.assertEqual(records, [["4", "3", "4"], ["0", "0", "0"]])
        self.assertEqual(first, 1)
        # five idle periods of a second each
        self.assertGreater(took, 4.0)
        log = self.board.log()
        self.assertIn("capture: rear camera removed (notice 1)", log)
        # the module's line of each period: front pictures, no rear ones
        self.assertTrue(any(re.fullmatch(r"MUX : CH\(2\) C\[\s*[1-9]\d*\]\[\s*0\], P\[.*", l) for l in log))


class RecorderOnTheLcd(unittest.TestCase):
    """tracor itself, started by the user interface's stand-in: its start-up
    loads the module, starts the cameras and sets up the display; the user
    interface's blending command lets the (empty) interface layer show the
    cameras in the start-up's layout, front full with the rear in the PIP
    window."""
    ctest_one_entry = True

    def test_the_recorders_start_up_shows_both_cameras(self):
        board = Board(daemon=True)
        self.addCleanup(board.close)
        tmp = tempfile.mkdtemp(prefix="dvr-display-")
        self.addCleanup(shutil.rmtree, tmp, True)
        for ch, name in ((2, "front"), (3, "rear")):
            subprocess.run([os.path.join(BUILD, "tests", "scene_dump"), str(ch), str(W), str(H),
                            os.path.join(tmp, name + ".yuv")], check=True)
        self.assertEqual(board.ctl("camera", "scene", "still").returncode, 0)
        marker = board.path("mnt", "SD0", "blending")
        during = ("python3 -c 'import uipeer; uipeer.Queue().send(2025, 1)' && sleep 2 && "
                  "touch /mnt/SD0/blending && sleep 6")
        peer = subprocess.Popen([os.path.join(BUILD, "bin", "vboard"), "run", board.root, "--", "python3",
                                 "uipeer.py", "handshake", "--settings", "2017=30,2018=30", "--during", during,
                                 "--then", "201"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + 90
        while not os.path.exists(marker) and time.monotonic() < deadline and peer.poll() is None:
            time.sleep(0.2)
        self.assertTrue(os.path.exists(marker), "the recorder did not come up")
        time.sleep(1)
        shot = os.path.join(tmp, "recorder.png")
        r = board.ctl("screenshot", shot)
        stats = board.ctl("display", "stats").stdout
        out, _ = peer.communicate(timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        if os.environ.get("DVR_DISPLAY_SHOTS"):
            shutil.copy(shot, os.environ["DVR_DISPLAY_SHOTS"])
        self.assertIn(" >>>>> app:lcd : 800x480", out)
        self.assertIn("snapshot mmap ok, size:8294400", out)
        reference = ("[1]scale=800:480:flags=bilinear[a];[2]scale=319:239:flags=bilinear[b];[a][b]overlay=480:240,"
                     "format=rgb24,crop=800:420:0:60[ref];[0]format=rgb24,crop=800:420:0:60[shot];[shot][ref]psnr")
        yuv = ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", f"{W}x{H}"]
        p = subprocess.run(["ffmpeg", "-hide_banner", "-i", shot, *yuv, "-i", os.path.join(tmp, "front.yuv"), *yuv,
                            "-i", os.path.join(tmp, "rear.yuv"), "-filter_complex", reference, "-f", "null", "-"],
                           capture_output=True, text=True, timeout=60)
        value = float(re.search(r"average:([0-9.]+|inf)", p.stderr).group(1))
        print(f"the recorder's LCD: {value:.1f} dB")
        self.assertGreater(value, 28, stats)


if __name__ == "__main__":
    unittest.main()
