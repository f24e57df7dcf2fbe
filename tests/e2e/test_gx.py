"""The bench's graphics library on the board's second framebuffer: the demo
program's labels against FreeType's drawing of the same glyphs, and the
framebuffer's memory in each of its formats as ffmpeg reads it."""
import os
import shutil
import subprocess
import tempfile
import unittest

from board import BUILD, Board

FONTS = os.path.join(BUILD, "fonts")
TESTS = os.path.join(BUILD, "tests")
W, H = 800, 480
CTEST_TIMEOUT = 120


def rgb_of_png(path):
    """RGB bytes of a PNG, read by ffmpeg."""
    return subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                          capture_output=True, check=True).stdout


def rgb_of_raw(path, pix_fmt, line_pixels, width, height):
    """The framebuffer's memory (`line_pixels` a line) as RGB bytes of its visible part, read by ffmpeg."""
    return subprocess.run(["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", pix_fmt, "-s",
                           "%dx%d" % (line_pixels, height), "-i", path, "-vf", "crop=%d:%d:0:0" % (width, height),
                           "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout


class Gx(unittest.TestCase):
    """One board for every check: the demo on fb2 and fb0, and fb2's formats."""

    ctest_one_entry = True

    @classmethod
    def setUpClass(cls):
        cls.board = Board(daemon=True)
        cls.tmp = tempfile.mkdtemp(prefix="dvr-gx-")
        nand = cls.board.path("nand1")
        for f in ("gulim12.bdf", "new_gulim_21.bdf"):
            shutil.copy(os.path.join(FONTS, f), nand)
        shutil.copy(os.path.join(BUILD, "bin", "gxshow"), nand)
        shutil.copy(os.path.join(TESTS, "gxdraw"), nand)
        os.makedirs(os.path.join(nand, "onefont"))
        shutil.copy(os.path.join(FONTS, "new_gulim_21.bdf"), os.path.join(nand, "onefont"))
        ref = os.path.join(cls.tmp, "labels.rgb")
        subprocess.run([os.path.join(TESTS, "ft_labels"), os.path.join(FONTS, "new_gulim_21.bdf"), ref], check=True)
        with open(ref, "rb") as f:
            cls.labels = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.board.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def screenshot(self, which):
        png = os.path.join(self.tmp, which + ".png")
        r = self.board.ctl("screenshot", which, png)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return rgb_of_png(png)

    def gxshow(self, *args, cwd="/nand1"):
        return self.board.run("/nand1/gxshow", *args, env=(), timeout=60) if cwd is None else \
            subprocess.run([os.path.join(BUILD, "bin", "vboard"), "run", self.board.root, "--cwd", cwd, "--",
                            "/nand1/gxshow", *args], capture_output=True, text=True, timeout=60)

    def white_pixels(self, rgb):
        """Pixels of the text colour (green is 0 in the magenta ground)."""
        return sum(1 for i in range(1, len(rgb), 3) if rgb[i] > 200)

    def test_1_without_the_small_font_nothing_is_drawn(self):
        r = self.gxshow(cwd="/nand1/onefont")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("gx_open_font() : no file->gulim12.bdf", r.stdout)
        self.assertEqual(self.white_pixels(self.screenshot("fb2")), 0)

    def test_2_the_labels_on_fb2_are_freetypes(self):
        for mode in (None, ("800x480", "32")):
            if mode:
                self.assertEqual(self.board.ctl("fb2", "mode", *mode).returncode, 0)
            r = self.gxshow()
            self.assertEqual(r.returncode, 0, r.stdout)
            lines = r.stdout.splitlines()
            self.assertIn("font loading", lines)
            self.assertIn("running....", lines)
            self.assertIn("screen 800 x 480", lines)
            self.assertIn("screen color depth= %s" % (mode[1] if mode else "16"), lines)
            shot = self.screenshot("fb2")
            # at 16 bits the screenshot holds what the 5/6/5 pixels keep of the colours
            want = self.labels if mode else bytes(v & (0xFC if i % 3 == 1 else 0xF8) for i, v in enumerate(self.labels))
            self.assertEqual(shot, want, "mode %s" % (mode,))
            self.assertGreater(self.white_pixels(shot), 1000)
        self.board.ctl("fb2", "mode", "800x480", "16")

    def test_3_the_labels_on_fb0_in_its_top_left(self):
        r = self.gxshow("/dev/fb0")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("screen color depth= 32", r.stdout.splitlines())
        self.assertEqual(self.screenshot("fb0"), self.labels)

    def test_4_every_format_of_fb2(self):
        # ffmpeg widens 5 and 6 bits by repeating their top bits: full colours read as full
        blue16, red16, white16 = (0, 0, 255), (255, 0, 0), (255, 255, 255)
        cases = [  # mode words, ffmpeg format, pixels a line, expected colours
            (("800x480", "16"), "rgb565le", 800, (blue16, red16, white16)),
            (("800x480", "15"), "rgb565le", 800, (blue16, red16, white16)),  # the library writes 5/6/5 at 15 too
            (("800x480", "16", "1664"), "rgb565le", 832, (blue16, red16, white16)),
            (("800x480", "32"), "bgr0", 800, ((0, 0, 255), (255, 0, 0), (255, 255, 255))),
            (("800x480", "24"), "bgr0", 800, ((0, 0, 255), (255, 0, 0), (255, 255, 255))),
            (("640x400", "32", "3072"), "bgr0", 768, ((0, 0, 255), (255, 0, 0), (255, 255, 255))),
        ]
        for words, fmt, line, (blue, red, white) in cases:
            with self.subTest(mode=words):
                self.assertEqual(self.board.ctl("fb2", "mode", *words).returncode, 0)
                r = self.board.run("/nand1/gxdraw", "/dev/fb2", "/nand1/fb2.raw", timeout=60)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                w, h = (int(v) for v in words[0].split("x"))
                rgb = rgb_of_raw(self.board.path("nand1", "fb2.raw"), fmt, line, w, h)
                px = lambda x, y: tuple(rgb[(y * w + x) * 3:(y * w + x) * 3 + 3])
                self.assertEqual(px(0, 0), blue)
                self.assertEqual(px(9, 25), blue)
                self.assertEqual(px(10, 20), red)
                self.assertEqual(px(49, 39), red)
                self.assertEqual(px(50, 39), blue)
                self.assertEqual(px(w - 1, h - 1), white)
                reds = sum(1 for i in range(0, len(rgb), 3) if tuple(rgb[i:i + 3]) == red)
                self.assertEqual(reds, 40 * 20)
        # a 24-bit screen packed at 3 bytes a pixel is refused
        self.assertEqual(self.board.ctl("fb2", "mode", "800x480", "24", "2400").returncode, 0)
        r = self.board.run("/nand1/gxdraw", "/dev/fb2", "/nand1/fb2.raw", timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("gx_open() : color depth error.", r.stdout)
        self.board.ctl("fb2", "mode", "800x480", "16")


if __name__ == "__main__":
    unittest.main()
