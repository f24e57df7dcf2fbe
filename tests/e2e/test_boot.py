"""The board's boot: `vboard boot` runs camui in the working directory,
camui starts the recorder with the stored settings, answers its reports and
supervises it; the card gets its system log and settings, the NAND its two
records; a recorder that dies resets the board through the micom (card and
NAND kept). Each
class boots one board and makes all its checks on it, in order."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import wave

import camui_records
import recording
from board import BUILD, VBOARD, Board
from sound_files import mixer, wav_frames

CTEST_TIMEOUT = 240  # seconds for each ctest entry of this file

W, H = 1280, 720  # the cameras' pictures


def wait_for(cond, timeout, step=0.2):
    """Polls cond until it gives something true; that value, or None."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(step)
    return None


class BootedBoard:
    """A board booted with `vboard boot` and what its console and run folder say."""

    def __init__(self, before_boot=None):
        self.board = Board(daemon=True)
        if before_boot:
            before_boot(self.board)
        r = subprocess.run([VBOARD, "boot", self.board.root], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0 and r.stdout.strip() == "boot 1", (r.stdout, r.stderr)

    def console(self):
        try:
            with open(self.board.path("run", "console.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def boots(self):
        try:
            with open(self.board.path("run", "boot.log")) as f:
                return [line.split() for line in f if line.strip()]
        except OSError:
            return []

    def wait_console(self, text, timeout, after=0):
        return wait_for(lambda: self.console().find(text, after) >= 0, timeout)

    def signal(self, name, sig):
        """Sends sig to the board's program `name` (through the board's own ps)."""
        script = "kill -%s $(ps -e -o pid= -o comm= | awk '$2==\"%s\"{print $1}')" % (sig, name)
        return self.board.sh(script, timeout=30)

    def pids(self, name):
        r = self.board.sh("ps -e -o pid= -o comm= | awk '$2==\"%s\"{print $1}'" % name, timeout=30)
        return r.stdout.split()

    def nand(self):
        with open(self.board.path("dev", "ndda1"), "rb") as f:
            return f.read()

    def syslogs(self):
        d = self.board.path("mnt", "SD0", "SYSLOG")
        return sorted(n for n in os.listdir(d) if n.endswith(".SYSLOG")) if os.path.isdir(d) else []

    def close(self):
        self.board.close()


def rates(path):
    """Pictures a second of each camera of a recording: ffprobe's packets of
    the stream over the stream's duration, and the frame headers' capture
    times."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v", "-show_entries",
                          "stream=nb_read_packets,duration", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=120, check=True).stdout
    result = []
    for cam, line in enumerate(l for l in out.splitlines() if l.strip()):
        duration, packets = (float(x) for x in line.split(","))
        hs = recording.headers(path, cam)
        span = (hs[-1].ms - hs[0].ms) / 1000.0 if len(hs) > 1 else 0
        result.append((packets / duration if duration else 0, (len(hs) - 1) / span if span else 0))
    return result


def popup_words(png, tmp):
    """What tesseract reads in the popups' rectangle of an LCD screenshot."""
    crop = os.path.join(tmp, "popup.png")
    subprocess.run(["convert", png, "-crop", "500x260+150+110", "+repage", "-negate", "-resize", "200%", crop],
                   check=True)
    return subprocess.run(["tesseract", crop, "-", "--psm", "6"], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout.lower()


def popup_face(png):
    """The pixels inside a popup's frame (with the user interface blended
    over the video, the pictures show through faintly)."""
    return subprocess.run(["convert", png, "-crop", "460x220+170+130", "+repage", "rgb:-"], capture_output=True,
                          check=True, timeout=60).stdout


def face_distance(a, b):
    """Mean difference of two faces' bytes (0..255); the live view instead
    of a popup is far above 20."""
    return sum(abs(x - y) for x, y in zip(a, b)) / max(1, min(len(a), len(b)))


def open_recording_size(card):
    files = recording.recordings(card, "NORMAL", settled=False)
    return os.path.getsize(files[-1]) if files else 0


class Boot(unittest.TestCase):
    """A plain board: the recorder comes up and records, the card and NAND
    get their records, the LCD shows the live layout; killing the recorder
    reboots the board; a crash of camui ends in its reset loop."""
    ctest_one_entry = True  # one ctest entry: its checks share one board
    ctest_processors = 2

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dvr-boot-")
        # still pictures, so the LCD can be compared with the scene itself
        cls.b = BootedBoard(lambda b: b.ctl("camera", "scene", "still"))

    @classmethod
    def tearDownClass(cls):
        cls.b.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_a0_the_boot_popup_shows_for_15_s_over_the_live_view(self):
        b = self.b
        self.assertTrue(b.wait_console("SystemMsgQ Running", 60), b.console()[-3000:])
        shown = time.monotonic()  # the popup shows right after this line
        shot = os.path.join(self.tmp, "boot_popup.png")

        def screenshot():
            self.assertEqual(0, b.board.ctl("screenshot", shot).returncode)
            return shot
        # With the rear camera: the notice of both cameras, legible.
        self.assertIn("rear", wait_for(lambda: popup_words(screenshot(), self.tmp), 10) or "")
        face = popup_face(shot)
        # Then screenshots for 20 s: the notice is seen for the last time
        # before 16.5 s, and once the drive is confirmed the live view's own
        # 2 s start notice (the same face) takes it over.
        last_seen, drive = None, None
        while time.monotonic() - shown < 20:
            start = time.monotonic()
            if drive is None and "Driving : MSG_UI_SWITCH_NOR_CFM" in b.console():
                drive = start
            if face_distance(popup_face(screenshot()), face) < 20:
                last_seen = start
        self.assertIsNotNone(drive, b.console()[-3000:])
        self.assertIsNotNone(last_seen)
        self.assertLess(last_seen - shown, 16.5)
        self.assertGreaterEqual(last_seen, drive, "no start notice after the drive confirmation")
        self.assertGreater(face_distance(popup_face(screenshot()), face), 20, "the boot popup stays")

    def test_a_the_start_up_brings_the_recorder_up(self):
        b = self.b
        self.assertTrue(b.wait_console("SystemMsgQ Running", 60), b.console()[-3000:])
        self.assertTrue(b.wait_console("Driving : MSG_UI_SWITCH_NOR_CFM...", 60), b.console()[-3000:])
        self.assertTrue(b.console().startswith("--- boot 1 (boot) ---\n"))
        self.assertEqual(1, len(b.boots()))
        self.assertEqual(["1", "boot"], [b.boots()[0][0], b.boots()[0][2]])
        again = subprocess.run([VBOARD, "boot", b.board.root], capture_output=True, text=True, timeout=30)
        self.assertNotEqual(0, again.returncode, "a second boot while one runs")
        self.assertIn("runs already", again.stderr)
        self.assertEqual(b.board.ctl("boots").stdout.split(), b.boots()[0])
        self.assertRegex(b.console(), r"SET SUCCESS loop:0")

    def test_b_the_card_and_the_nand_hold_their_records(self):
        b = self.b
        self.assertTrue(wait_for(lambda: "ENTER-DRIVE" in self.syslog_text(), 60), self.syslog_text())
        settings = camui_records.sysenv(b.board.read("mnt/SD0/SYSTEM/sysenv.cfg"))
        self.assertIsNotNone(settings)
        self.assertEqual((1, 144), (settings["versionMajor"], settings["versionMinor"]))
        self.assertEqual(236, os.path.getsize(b.board.path("mnt/SD0/SYSTEM/sysenv.cfg")))
        nand = b.nand()
        tiny, boot = camui_records.tiny(nand), camui_records.boot(nand)
        self.assertEqual((b"VEXA", 83, 4, 2, 136, 206), (tiny["magic"], tiny["utcOffset"], tiny["mmc_ratio"],
                                                        tiny["uiTheme"], tiny["TopHLineYPoint"],
                                                        tiny["BottomHLineYPoint"]))
        self.assertEqual((b"VEXA", 1), (boot["magic"], boot["count"]))
        booted = time.mktime(time.strptime(b.boots()[0][1], "%Y-%m-%dT%H:%M:%S"))
        self.assertLess(abs(boot["times"][0] - booted), 10)
        # one log file, named by the boot's time, with the start and the drive
        logs = b.syslogs()
        self.assertEqual(1, len(logs), logs)
        named = time.mktime(time.strptime(logs[0], "%Y%m%d_%H%M%S.SYSLOG"))
        self.assertLess(abs(named - booted), 10)
        text = self.syslog_text()
        for line in (r"\[LOG-BOOTUP\] V:1\.144 LOGGING START\r\n", r"\[MODE\] SS\r\n", r"\[MODE\] ENTER-DRIVE\r\n"):
            self.assertRegex(text, r"\d\d:\d\d:\d\d " + line)
        # the start-up's device settings: rear camera powered, no GPS
        # receiver so no GPS power, the rear lamp lit once the rear camera
        # records (rLed 1)
        attrs = {"vexa-gpio/rcamenable": "1", "vexa-gpio/gpsenable": "0", "i2c-gpio.2/i2c-2/2-0060/mode": "1500"}
        for attr, value in attrs.items():
            path = "sys/devices/platform/" + attr
            self.assertTrue(wait_for(lambda: b.board.read(path).strip() == value.encode(), 20),
                            (attr, b.board.read(path)))

    def test_bb_the_start_prompt_plays_at_the_stored_level(self):
        b = self.b
        # The speaker at the stored level 2, the microphone on.
        def levels():
            m = mixer(b.board)
            return [m.get(n) for n in (17, 28, 29, 59, 66)]
        self.assertEqual([19, 1, 1, 1, 1], wait_for(lambda: levels() == [19, 1, 1, 1, 1] and levels(), 20) or levels())
        # The first sound of the card is the start prompt, whole, then at
        # most a period of silence.
        with open(os.path.join(BUILD, "share", "themes", "default", "sound", "000.pcm"), "rb") as f:
            prompt = f.read()

        def first_sound():
            try:
                return wav_frames(b.board.path("sound", "0001.wav"))[2]
            except (OSError, EOFError, wave.Error):
                return b""
        self.assertTrue(wait_for(lambda: len(first_sound()) >= len(prompt), 30))
        data = first_sound()
        self.assertEqual(data[:len(prompt)], prompt)
        self.assertEqual(data[len(prompt):].strip(b"\0"), b"")
        self.assertLessEqual(len(data) - len(prompt), 22050)

    def syslog_text(self):
        out = ""
        for name in self.b.syslogs():
            with open(self.b.board.path("mnt", "SD0", "SYSLOG", name), "rb") as f:
                out += f.read().decode(errors="replace")
        return out

    def test_c_the_lcd_shows_the_cameras_in_the_live_layout(self):
        b = self.b
        for ch, name in ((2, "front"), (3, "rear")):
            subprocess.run([os.path.join(BUILD, "tests", "scene_dump"), str(ch), str(W), str(H),
                            os.path.join(self.tmp, name + ".yuv")], check=True)
        shot = os.path.join(self.tmp, "live.png")
        # front full screen, rear in the picture-in-picture window, between
        # the live view's top bar and its buttons; the top lines carry the
        # capture times drawn into the pictures
        reference = ("[1]scale=800:480:flags=bilinear[a];[2]scale=319:239:flags=bilinear[b];[a][b]overlay=480:240,"
                     "format=rgb24,crop=800:330:0:60[ref];[0]format=rgb24,crop=800:330:0:60[shot];[shot][ref]psnr")
        yuv = ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", f"{W}x{H}"]

        def psnr():
            self.assertEqual(0, b.board.ctl("screenshot", shot).returncode)
            p = subprocess.run(["ffmpeg", "-hide_banner", "-i", shot, *yuv, "-i", os.path.join(self.tmp, "front.yuv"),
                                *yuv, "-i", os.path.join(self.tmp, "rear.yuv"), "-filter_complex", reference, "-f",
                                "null", "-"], capture_output=True, text=True, timeout=60)
            return float(re.search(r"average:([0-9.]+|inf)", p.stderr).group(1))
        # (the live view's 2 s start notice may still be up)
        values = []
        wait_for(lambda: values.append(psnr()) or values[-1] > 28, 10)
        self.assertGreater(values[-1], 28, "the live layout does not show through")

    def test_d_a_killed_recorder_reboots_the_board(self):
        b = self.b
        # some seconds of both cameras in the open file first
        card = b.board.path("mnt", "SD0")
        self.assertTrue(wait_for(lambda: open_recording_size(card) > 8_000_000, 30))
        self.assertEqual(0, b.signal("tracor", "KILL").returncode)
        died = b.wait_console("child process exited due to signal 9", 20)
        t0 = time.monotonic()
        self.assertTrue(died, b.console()[-3000:])
        self.assertTrue(b.wait_console("Tracor Process Died", 20))
        self.assertGreater(time.monotonic() - t0, 4.0, "camui waits 5 s before it reboots")
        self.assertTrue(wait_for(lambda: len(b.boots()) == 2, 30), b.boots())
        # the micom's reset comes before /sbin/reboot
        self.assertEqual(["2", "micom-reset"], [b.boots()[1][0], b.boots()[1][2]])
        self.assertTrue(b.wait_console("--- boot 2 (micom-reset) ---", 5))
        boot2 = b.console().find("--- boot 2 (micom-reset) ---")
        self.assertTrue(b.wait_console("Driving : MSG_UI_SWITCH_NOR_CFM...", 60, after=boot2))
        self.assertTrue(wait_for(lambda: len(b.syslogs()) == 2, 30), b.syslogs())
        self.assertEqual(2, camui_records.boot(b.nand())["count"])
        # the file the kill cut off was repaired at the recorder's next start
        files = wait_for(lambda: recording.recordings(b.board.path("mnt", "SD0"), "NORMAL"), 30)
        self.assertTrue(files, "no settled normal recording")
        self.assertTrue(all(f.endswith("_N2.avi") for f in files), files)
        measured = rates(files[0])
        self.assertEqual(2, len(measured), files[0])
        for packets, headers in measured:
            self.assertAlmostEqual(30, packets, delta=2, msg=(files[0], measured, recording.probe(files[0])))
            self.assertAlmostEqual(30, headers, delta=2, msg=(files[0], measured))

    def test_e_a_crash_of_camui_ends_in_its_reset_loop(self):
        b = self.b
        boot2 = b.console().find("--- boot 2 (micom-reset) ---")
        self.assertGreaterEqual(boot2, 0)
        self.assertEqual(0, b.signal("camui", "SEGV").returncode)
        self.assertTrue(b.wait_console("Reboot\n", 20, after=boot2), b.console()[-3000:])
        tail = b.console()[boot2:]
        self.assertIn("\x1b[22;32mSIGSEGV\n\x1b[0m", tail)
        self.assertRegex(tail, r"\tRoadlens explicit backtrace:\n([0-9a-f]{8,} <[^\n]+> +\(sp=[0-9a-f]+\)\n)+Reboot\n")
        self.assertRegex(tail, r"<_Z11sig_handleri\+0x[0-9a-f]+>")
        # the loop's reset reaches the micom, which resets the board
        self.assertTrue(wait_for(lambda: len(b.boots()) == 3, 30), b.boots())
        self.assertEqual("micom-reset", b.boots()[2][2])


class BootSettings(unittest.TestCase):
    """Settings from the card and the board's state before the boot: both
    frame rates 0, the rear camera unplugged, a front sensor that does not
    answer for ten tries; a stopped recorder is waited for."""
    ctest_one_entry = True
    ctest_processors = 2

    @classmethod
    def setUpClass(cls):
        def prepare(board):
            os.makedirs(board.path("mnt", "SD0", "SYSTEM"))
            with open(board.path("mnt", "SD0", "SYSTEM", "sysenv.cfg"), "wb") as f:
                f.write(camui_records.sysenv_bytes(fFrame=0, rFrame=0))
            assert board.ctl("camera", "rear", "off").returncode == 0
            assert board.ctl("fault", "front-sensor", "10").returncode == 0
        cls.b = BootedBoard(prepare)

    @classmethod
    def tearDownClass(cls):
        cls.b.close()

    def test_a_the_start_up_goes_on_after_ten_failed_tries(self):
        b = self.b
        self.assertTrue(b.wait_console("SystemMsgQ Running", 60), b.console()[-3000:])
        self.assertEqual(10, b.console().count("SET FAIL: SYS_FHM1375 GET : 0x0"))
        self.assertNotIn("SET SUCCESS", b.console())
        # no rear camera: its chip's picture attributes are not there, and
        # the start-up's writes did not make them
        chip = b.board.path("sys", "devices", "platform", "i2c-gpio.2", "i2c-2", "2-0060")
        for attr in ("mirror", "brightness", "contrast", "sharpness"):
            self.assertFalse(os.path.exists(os.path.join(chip, attr)), attr)

    def test_b_a_stopped_recorder_is_waited_for_and_a_kill_reboots(self):
        b = self.b
        self.assertTrue(b.wait_console("Driving : MSG_UI_SWITCH_NOR_CFM...", 60), b.console()[-3000:])
        # a few seconds of pictures in the open file
        self.assertTrue(wait_for(lambda: open_recording_size(b.board.path("mnt", "SD0")) > 2_000_000, 30))
        self.assertEqual(0, b.signal("tracor", "STOP").returncode)
        # 30 s of a stopped recorder: camui keeps waiting, nothing reboots
        self.assertIsNone(wait_for(lambda: len(b.boots()) > 1 or "Tracor Process Died" in b.console(), 30))
        self.assertTrue(b.pids("camui") and b.pids("tracor"))
        self.assertEqual(0, b.signal("tracor", "KILL").returncode)
        self.assertTrue(wait_for(lambda: len(b.boots()) == 2, 40), b.console()[-3000:])
        files = wait_for(lambda: recording.recordings(b.board.path("mnt", "SD0"), "NORMAL"), 40)
        self.assertTrue(files, "no settled normal recording")
        self.assertTrue(all(f.endswith("_N1.avi") for f in files), files)
        (packets, headers), = rates(files[0])  # the front camera alone
        self.assertAlmostEqual(15, packets, delta=1.5)
        self.assertAlmostEqual(15, headers, delta=1.5)


class FactoryMode(unittest.TestCase):
    """"PRODUCT.cfg" on the card: the factory screen instead of the user
    interface, and no recorder."""
    ctest_one_entry = True

    def test_only_the_factory_screen_comes_up(self):
        def prepare(board):
            open(board.path("mnt", "SD0", "PRODUCT.cfg"), "w").close()
        b = BootedBoard(prepare)
        self.addCleanup(b.close)
        self.assertTrue(b.wait_console("factory test screen shown", 30), b.console()[-3000:])
        # main blocks for good once the screen is shown: no recorder can follow
        self.assertEqual([], b.pids("tracor"))
        self.assertNotIn("START Application", b.console())
        self.assertFalse(os.path.exists(b.board.path("mnt", "SD0", "SYSTEM", "sysenv.cfg")))



class RawPicture(unittest.TestCase):
    """A shell's "cat PICTURE > /dev/fb0" fills the framebuffer from its
    start: the key files' pictures show on the LCD the right way up."""
    ctest_one_entry = True

    def test_a_raw_picture_written_by_the_shell_is_what_the_lcd_shows(self):
        board = Board(daemon=True)
        self.addCleanup(board.close)
        LCD_W, LCD_H = 800, 480
        raw = "share/images/start_time/popup_start_exit.raw"
        r = board.sh("cat /nand1/roadlens/%s > /dev/fb0" % raw)
        self.assertEqual(0, r.returncode, r.stderr)
        tmp = tempfile.mkdtemp(prefix="dvr-raw-")
        self.addCleanup(shutil.rmtree, tmp, True)
        shot = os.path.join(tmp, "lcd.png")
        self.assertEqual(0, board.ctl("screenshot", shot).returncode)
        pixels = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", shot, "-f", "rawvideo",
                                 "-pix_fmt", "bgra", "-"], capture_output=True, timeout=60, check=True).stdout
        panel = board.read("nand1/roadlens/" + raw)
        self.assertEqual(LCD_W * LCD_H * 4, len(panel))
        # the panel is mounted turned: screen (x, y) is panel pixel (479 - y, x)
        for x, y in ((0, 0), (799, 0), (0, 479), (799, 479), (400, 240), (123, 321)):
            at_screen = pixels[(y * LCD_W + x) * 4:(y * LCD_W + x) * 4 + 3]
            at_panel = panel[(x * LCD_H + LCD_H - 1 - y) * 4:(x * LCD_H + LCD_H - 1 - y) * 4 + 3]
            self.assertEqual(at_panel, at_screen, (x, y))
        self.assertGreater(len(set(pixels[i:i + 3] for i in range(0, len(pixels), 4 * 997))), 4, "a blank screen")


if __name__ == "__main__":
    unittest.main()
