"""The encoder bench program on a bench board: its start-up as the technician
sees it, what it set on the board (modules, eth0, sysfs, the image
processor), the raw Ethernet stream captured on the far end of eth0 and
decoded by ffmpeg, and the screens it leaves."""
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from board import BUILD, Board, VBOARD
from test_sound import check, mixer

CTEST_TIMEOUT = 150
FRAME = 1046
W, H = 800, 480


def pcap_frames(path):
    """The frames of a classic pcap file, as (bytes, length on the wire)."""
    with open(path, "rb") as f:
        data = f.read()
    assert struct.unpack("<I", data[:4])[0] == 0xA1B2C3D4, "not a microsecond pcap"
    off = 24
    while off + 16 <= len(data):
        _, _, incl, orig = struct.unpack("<IIII", data[off:off + 16])
        off += 16
        yield data[off:off + incl], orig
        off += incl


def reassemble(frames):
    """Each channel's encoded pictures put back together from the marks
    (1 first, 2 middle, 3 last or only piece); a picture cut off by the end
    of the capture is left out. Also each channel's sequence numbers."""
    streams, partial, seqs = {}, {}, {}
    for fr, _ in frames:
        ch, mark = fr[11] - 0x30, fr[17]
        length = struct.unpack(">H", fr[34:36])[0]
        seqs.setdefault(ch, []).append(fr[16])
        piece = fr[54:54 + length]
        if mark == 1:
            partial[ch] = bytearray(piece)
        elif mark == 2:
            partial.setdefault(ch, bytearray()).extend(piece)
        else:
            whole = partial.pop(ch, bytearray())
            whole.extend(piece)
            streams.setdefault(ch, bytearray()).extend(whole)
    return streams, seqs


def rgb_of_png(path):
    return subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                          capture_output=True, check=True).stdout


def run_venctool(board, ready, while_running=lambda: None):
    """Runs venctool on the board until ready(lines) holds (bounded), calls
    while_running, then stops it with SIGINT. Its lines, whether it was
    still running when ready, and what while_running gave."""
    lines = []
    p = subprocess.Popen([VBOARD, "run", board.root, "--cwd", "/nand1", "--", "./venctool", "/nand1/driver_files",
                          "0"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    reader = threading.Thread(target=lambda: lines.extend(line.rstrip("\n") for line in p.stdout))
    reader.start()
    try:
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and p.poll() is None and not ready(lines):
            time.sleep(0.2)
        running = p.poll() is None
        got = while_running()
    finally:
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        reader.join(timeout=10)
        p.stdout.close()
    return lines, running, got


def video_thread_up(lines):
    return any("create t_video_loop" in line for line in lines)


class Venctool(unittest.TestCase):
    """One bench board, one run of venctool of a few seconds of stream."""

    ctest_one_entry = True

    @classmethod
    def setUpClass(cls):
        cls.board = Board(daemon=True, create=("--bench",))
        cls.tmp = tempfile.mkdtemp(prefix="dvr-venctool-")
        cls.pcap = os.path.join(cls.tmp, "avtp.pcap")
        r = cls.board.ctl("ether", "capture", "start", cls.pcap)
        assert r.returncode == 0, r.stdout + r.stderr
        # A tone before the microphones, whose capture switches are on as
        # the card was left (the bench sets volumes, boosts and the ADC).
        assert cls.board.ctl("mic", "tone", "1000").returncode == 0
        for numid in (59, 66):
            r = cls.board.run("amixer", "-c", "0", "-q", "cset", "numid=%d" % numid, "1")
            assert r.returncode == 0, r.stderr
        reader = cls.board.install(os.path.join(BUILD, "tests", "dqreader"))

        def look():
            cls.lcd = cls.shot("lcd")
            cls.fb0 = cls.shot("fb0")
            cls.modules = cls.board.ctl("modules").stdout
            cls.isp = cls.board.ctl("isp", "regs").stdout
            # a second mapper of the ring follows it for three seconds
            cls.ring = cls.board.run(reader, "audio", "/nand1/roadlens/ring", "--seconds", "3", timeout=60)
            cls.mixer = mixer(cls.board)

        try:
            # streaming: the video thread is up and about two seconds of
            # pictures went over the wire
            cls.lines, cls.running, _ = run_venctool(
                cls.board, lambda lines: video_thread_up(lines) and cls.wire_frames() >= 3000, look)
        finally:
            cls.capture = cls.board.ctl("ether", "capture", "stop").stdout

    @classmethod
    def tearDownClass(cls):
        cls.board.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def wire_frames(cls):
        words = cls.board.ctl("ether", "stats").stdout.split()
        return int(words[2]) if len(words) > 2 and words[2].isdigit() else 0

    @classmethod
    def shot(cls, which):
        png = os.path.join(cls.tmp, which + ".png")
        r = cls.board.ctl("screenshot", which, png)
        return rgb_of_png(png) if r.returncode == 0 else b""

    def test_1_start_up_lines_in_order(self):
        self.assertTrue(self.running, "\n".join(self.lines))
        want = [
            "================== usage ========================",
            " ex) ./venctool /nand1/driver_files 0",
            "echo 2 > /sys/devices/platform/i2c-gpio.2/i2c-2/2-0077/write",
            "ifconfig eth0 hw ether 00:ee:de:21:02:42",
            "ifconfig eth0 192.168.13.102 netmask 255.255.255.0",
            "route add default gw 192.168.13.254 eth0",
            "echo 0 > /proc/sys/kernel/hung_task_timeout_secs",
            "insmod /nand1/driver_files/kc_sensor_front_PO2210N_drv.ko",
            "Load sensor PO2210N[front]",
            "insmod /nand1/driver_files/kc_sensor_rear_TP2825_drv.ko",
            "Load sensor TP2825[rear]",
        ] + ["insmod /nand1/driver_files/jar/kc_capture%d_drv.ko" % i for i in range(4)] + [
            "insmod /nand1/driver_files/vpu_manager.ko",
            "insmod /nand1/driver_files/encdrv.ko",
            "insmod /nand1/driver_files/vpu_decoder.ko",
            "insmod /nand1/driver_files/jar/kc_mux_drv.ko",
            "saved channel : 0",
            "/nand1/gxshow /dev/fb0",
            "screen 800 x 480",
            "1046",
            "[FHD1] model",
            "22050HZ:one packet audio size : 4096",
            "DATA QUEUE INIT",
            "LCDC : width(800) x height(480)",
            "rotate 0",
            "CVBS :NTSC",
            "PIP=> x:400, y:215, w:400, h:215",
            "capture debug message[3] : OFF",
            "[pearl/audio/hal_audio_input.c:hal_audio_set_configuration] alsa_22050HZ_1CH_16BITS_PCM",
            "/bin/cp /nand1/alsa_conf/alsa_22050HZ_1CH_16BITS_PCM.conf /usr/share/alsa/alsa.conf",
            "/nand1/alsa_conf/audio_ctrl 100",
            "amixer -c 0 sset 'MIC1',0 0 on",
            "amixer -c 0 sset 'MIC2',0 0 on",
            "SetAlsaCaptureVolume(0), min:0, max:31",
            'amixer -c 0 sset "MIC2 Boost",0 Bypass Bypass',
            "__SetAlsaMicBoostControl : Bypass Bypass",
            "amixer -c 0 sset 'ADC PCM',0 0,0",
            "audio Input status : mute:ON, volume:9",
            "16bit, 22.05kh, 1ch",
            "amixer -c 0 sset 'MIC1',0 63 on",
            'amixer -c 0 sset "MIC1 Boost",0 +20db +20db',
            "__SetAlsaMicBoostControl : +20db 20db",
            "amixer -c 0 sset 'ADC PCM',0 90,90",
            "create t_video_loop",
        ]
        at = 0
        for text in want:
            found = next((i for i in range(at, len(self.lines)) if text in self.lines[i]), None)
            self.assertIsNotNone(found, "%r not after line %d:\n%s" % (text, at, "\n".join(self.lines)))
            at = found + 1
        self.assertIn("Start t_audio_rec_loop() ... OK", self.lines)
        self.assertEqual(self.board.read("run/audio_ctrl.log").decode().split(), ["100"])
        for bad in ("ERROR", "fail", "Failed ISP init"):
            self.assertFalse([line for line in self.lines if bad in line], bad)

    def test_2_what_the_board_was_given(self):
        for m in ("kc_sensor_front_PO2210N_drv", "kc_sensor_rear_TP2825_drv", "kc_capture0_drv", "kc_capture3_drv",
                  "vpu_manager", "encdrv", "vpu_decoder", "kc_mux_drv"):
            self.assertIn(m + " ", self.modules)
        addr = self.board.run("ip", "addr", "show", "eth0").stdout
        self.assertIn("link/ether 00:ee:de:21:02:42", addr)
        self.assertIn("inet 192.168.13.102/24", addr)
        self.assertIn("default via 192.168.13.254 dev eth0", self.board.run("ip", "route").stdout)
        self.assertEqual(self.board.read("sys/devices/platform/i2c-gpio.2/i2c-2/2-0077/write").strip(), b"2")
        self.assertEqual(self.board.run("cat", "/proc/sys/kernel/hung_task_timeout_secs").stdout.strip(), "0")
        regs = [line.split() for line in self.isp.splitlines()]
        self.assertIn(["6", "1", "1"], regs)
        self.assertIn(["7", "1", "1"], regs)

    def test_3_the_stream_on_the_wire_decodes(self):
        self.assertRegex(self.capture, r"^\d+ frames captured\n$")
        self.assertFalse([line for line in self.lines if line.startswith("Send failed")])
        frames = list(pcap_frames(self.pcap))
        self.assertGreaterEqual(len(frames), 3000)
        self.assertEqual({orig for _, orig in frames}, {FRAME})
        self.assertEqual({fr[12:14] for fr, _ in frames}, {b"\x22\xf0"})
        dissected = subprocess.run(["tshark", "-r", self.pcap, "-V", "-c", "1"], capture_output=True,
                                   text=True).stdout
        self.assertIn("IEEE 1722", dissected)
        self.assertIn("IEC 61883", dissected)
        streams, seqs = reassemble(frames)
        self.assertEqual(set(streams), {0}, "one camera: channel 0 alone")
        s = seqs[0]
        gaps = [i for i in range(1, len(s)) if s[i] != (s[i - 1] + 1) % 256]
        self.assertEqual(gaps, [])
        es = os.path.join(self.tmp, "front.h264")
        with open(es, "wb") as f:
            f.write(streams[0])
        r = subprocess.run(["ffmpeg", "-v", "error", "-xerror", "-i", es, "-f", "null", "-"], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        size = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                               es], capture_output=True, text=True).stdout.strip()
        self.assertEqual(size, "1920,1080")
        # every P picture follows an access unit delimiter
        trace = subprocess.run(["ffmpeg", "-v", "info", "-i", es, "-c", "copy", "-bsf:v", "trace_headers", "-f",
                                "null", "-"], capture_output=True, text=True).stderr.splitlines()
        last, p_pictures = None, 0
        for line in trace:
            if "Access Unit Delimiter" in line:
                last = "aud"
            elif "Parameter Set" in line:
                last = last if last == "aud" else "ps"
            elif "slice_type" in line:
                if line.rstrip().endswith("= 0"):
                    p_pictures += 1
                    self.assertEqual(last, "aud", "a P picture without a delimiter before it")
                last = "slice"
        self.assertGreater(p_pictures, 30)

    def test_4_screens(self):
        self.assertEqual(len(self.fb0), W * H * 3)
        self.assertEqual(len(self.lcd), W * H * 3)

        def px(img, x, y):
            return img[(y * W + x) * 3:(y * W + x) * 3 + 3]

        magenta = b"\xff\x00\xff"
        # fb0: white labels on magenta in the top-left 320 x 240, magenta beyond
        white = sum(1 for y in range(240) for x in range(320) if px(self.fb0, x, y)[1] > 200)
        self.assertGreater(white, 500)
        self.assertTrue(all(px(self.fb0, x, y) == magenta for y in range(0, H, 3) for x in range(0, W, 3)
                            if x >= 320 or y >= 240))
        # the LCD: the magenta of the user interface lets the camera through,
        # its picture across the LCD above the bottom 50 lines
        self.assertFalse([1 for y in range(0, H, 4) for x in range(0, W, 4) if px(self.lcd, x, y) == magenta])
        camera = {px(self.lcd, x, y) for y in range(0, H - 50, 8) for x in range(0, W, 8)}
        self.assertGreater(len(camera), 50, "the camera's picture on the LCD")

    def test_5_the_microphone_in_the_encoders_ring(self):
        self.assertEqual(self.ring.returncode, 0, self.ring.stdout + self.ring.stderr)
        summary = dict(line.split(" ", 1) for line in
                       self.board.read("nand1/roadlens/ring/summary.txt").decode().splitlines())
        audio = {k: float(v) for k, v in summary.items() if k.startswith("audio_")}
        self.assertEqual(list(audio), ["audio_4096"], summary)
        # 22050 two-byte samples a second make 10.8 records of 4096 bytes
        self.assertGreaterEqual(audio["audio_4096"], 25, summary)
        self.assertGreater(float(summary.get("video", 0)), 0, summary)
        samples = self.board.path("nand1", "roadlens", "ring", "audio.s16")
        self.assertAlmostEqual(float(check("freq", samples, 22050)[0]), 1000, delta=2)
        self.assertGreater(float(check("rms", samples)[0]), -40, "the tone, not silence")
        # The bench's mixer lines as the card took them: MIC1/MIC2 at their
        # top (63 asked), switched on, boosted; the ADC at the table's 90.
        self.assertEqual([self.mixer[n] for n in (55, 56, 57, 62, 63, 64, 67)], [31, 1, 1, 31, 1, 1, 90])


class VenctoolWithoutIsp(unittest.TestCase):
    """Without /dev/kc_qis5831 the set-up says so and goes on."""

    ctest_one_entry = True

    def test_isp_missing(self):
        board = Board(daemon=True, create=("--bench",))
        try:
            self.assertEqual(board.ctl("isp", "off").returncode, 0)
            lines, running, _ = run_venctool(board, video_thread_up)
            self.assertTrue(running, "\n".join(lines))
            self.assertIn("Can't open /dev/kc_qis5831.", lines)
            self.assertTrue([line for line in lines if line.startswith(">>>>> app[") and
                             line.endswith("] Failed ISP init")], "\n".join(lines))
            self.assertTrue(video_thread_up(lines))
            self.assertEqual(board.ctl("isp", "regs").stdout.strip(), "")
        finally:
            board.close()


class VenctoolHelp(unittest.TestCase):
    """'help' prints the usage again and ends with -1 before any module."""

    ctest_one_entry = True

    def test_help(self):
        board = Board(daemon=True, create=("--bench",))
        try:
            r = subprocess.run([VBOARD, "run", board.root, "--cwd", "/nand1", "--", "./venctool", "help"],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 255, r.stdout)
            self.assertEqual(r.stdout.count("=== usage ==="), 2)
            self.assertEqual(r.stdout.count(" ex) ./venctool"), 1)
            self.assertNotIn("insmod", r.stdout)
            self.assertEqual(board.ctl("modules").stdout.strip(), "")
        finally:
            board.close()


if __name__ == "__main__":
    unittest.main()
