"""The GUI kit on the virtual board: its demo program draws the demo screen
with the generated pictures that `vboard create` lays into the board's
share/. The picture is checked with ffprobe and ffmpeg."""
import json
import subprocess
import unittest

from board import BoardTest

CTEST_TIMEOUT = 60  # seconds for each ctest entry of this file

FRAME = (255, 210, 122)  # the colour of the frame the demo draws on its window


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", path],
                         capture_output=True, text=True, check=True).stdout
    s = json.loads(out)["streams"][0]
    return s["codec_name"], s["width"], s["height"]


def rgba(path):
    return subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgba", "-"],
                          capture_output=True, check=True).stdout


class GuiKit(BoardTest):
    def test_the_demo_draws_the_screen_on_the_test_display(self):
        self.assertRan(self.board.run("guikit_demo", "--png", "/mnt/SD0/demo.png", timeout=60))
        png = self.board.path("mnt/SD0/demo.png")
        self.assertEqual(probe(png), ("png", 800, 480))
        pixels = rgba(png)
        at = lambda x, y: tuple(pixels[(y * 800 + x) * 4:(y * 800 + x) * 4 + 3])
        self.assertEqual(at(540, 300), FRAME)   # the frame's left edge
        self.assertEqual(at(659, 299), FRAME)   # where its diagonals cross
        self.assertNotEqual(at(600, 260), FRAME)
        # The buttons show their generated pictures, not an empty screen.
        rec = self.board.path("nand1/roadlens/share/images/live/btn_bbx_ready_rec_00_n.png")
        self.assertEqual(probe(rec), ("png", 200, 90))
        self.assertEqual(at(23, 427), tuple(rgba(rec)[(45 * 200 + 3) * 4:(45 * 200 + 3) * 4 + 3]))

    def test_the_demo_draws_into_the_boards_framebuffer(self):
        # /dev/fb0 is the board's framebuffer driver: the daemon serves it.
        self.board.up()
        self.assertRan(self.board.run("guikit_demo", timeout=60))
        # Its refresh request puts the page on the panel; the LCD shows it.
        shot = self.board.path("run", "lcd.png")
        self.assertRan(self.board.ctl("screenshot", shot))
        self.assertEqual(probe(shot), ("png", 800, 480))
        pixels = rgba(shot)
        at = lambda x, y: tuple(pixels[(y * 800 + x) * 4:(y * 800 + x) * 4 + 3])
        self.assertEqual(at(540, 300), FRAME)
        self.assertEqual(at(659, 299), FRAME)
        self.assertNotEqual(at(600, 260), FRAME)


if __name__ == "__main__":
    unittest.main()
