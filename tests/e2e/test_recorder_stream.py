#!/usr/bin/env python3
"""tracor on a board with its daemon up, started by the scripted user
interface: the modules loaded in order, both channels configured from the
configuration after the handshake, capture through V4L2, and the encoded
stream read through the recorder's data queue by tests/tools/dqreader
beside it (a second mapper of the ring with readers of its own: the normal
reader, a second reader, the event reader's pre-event part, a reader that
falls behind while the board's fault knob makes the encoder lap the ring).
With NETWORK enable 1 the recorder starts the stand-in streaming server and
makes the stream copy; dqreader forwards the stream into the copy the way
the normal writer does in that mode, and the server's H.264 decodes."""
import os
import re
import subprocess
import time
import unittest

from board import BUILD, VBOARD, Board, summary_of

CTEST_TIMEOUT = 300  # seconds for each ctest entry of this file

MODULES = ["kc_sensor_front_HM1375_drv", "kc_sensor_rear_NT142_drv", "kc_capture0_drv", "kc_capture1_drv",
           "kc_capture2_drv", "kc_capture3_drv", "vpu_manager", "encdrv", "vpu_decoder", "kc_mux_drv"]
SETTINGS = "2017=30,2018=15"  # front 30, rear 15 pictures per second


def decode(path):
    return subprocess.run(["ffmpeg", "-v", "error", "-xerror", "-f", "h264", "-i", path, "-f", "null", "-"],
                          capture_output=True, text=True, timeout=180)


def nal_types(path, limit=12):
    r = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", path, "-frames:v", "3", "-c", "copy", "-bsf:v",
                        "trace_headers", "-f", "null", "-", "-loglevel", "trace"],
                       capture_output=True, text=True, timeout=120)
    return [int(t) for t in re.findall(r"nal_unit_type\s+\d+\s+=\s+(\d+)", r.stderr)][:limit]


class RecorderStream(unittest.TestCase):
    ctest_one_entry = True  # one ctest entry: its checks share one board

    @classmethod
    def setUpClass(cls):
        cls.board = b = Board(daemon=True)
        b.install(os.path.join(BUILD, "tests", "dqreader"))
        # Without its sensor the recorder's G-sensor thread stays in its
        # set-up: the frame headers carry only what dqreader hands over.
        os.remove(b.path("sys", "devices", "virtual", "input", "input0", "name"))
        # Nor does its GPS thread hand over a fix without the receiver's port.
        gps = b.ctl("gps", "port", "off")
        assert gps.returncode == 0, gps.stderr
        peer = subprocess.Popen(
            [VBOARD, "run", b.root, "--", "python3", "uipeer.py", "handshake", "--settings", SETTINGS, "--during",
             "./dqreader check /mnt/SD0/dq --seconds 26 --fps 30,15 --stall", "--then", "201"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # Reader 2 stands still: make the encoder write a whole lap of the
        # ring's data area past it (240 pictures of 256 KiB).
        marker = b.path("mnt", "SD0", "dq", "stalled")
        deadline = time.monotonic() + 90
        while not os.path.exists(marker) and time.monotonic() < deadline and peer.poll() is None:
            time.sleep(0.2)
        cls.knob = b.ctl("fault", "fat-pictures", "240") if os.path.exists(marker) else None
        try:
            cls.out, _ = peer.communicate(timeout=180)
        except subprocess.TimeoutExpired:
            peer.kill()
            cls.out, _ = peer.communicate()
        cls.code = peer.returncode
        cls.modules = b.ctl("modules").stdout.split("\n")
        cls.klog = b.log()
        dq = b.path("mnt", "SD0", "dq")
        cls.summary, cls.errors = summary_of(os.path.join(dq, "summary.txt")) if os.path.exists(
            os.path.join(dq, "summary.txt")) else ({}, ["no summary"])
        cls.dq = dq

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def test_the_run_and_every_reader_check_passed(self):
        self.assertEqual(self.code, 0, self.out[-4000:])
        self.assertIsNotNone(self.knob, "reader 2 never stalled")
        self.assertEqual(self.knob.returncode, 0, self.knob.stderr)
        self.assertIn("uipeer: during exit code 0", self.out, self.out[-4000:])
        self.assertEqual(self.errors, [])
        self.assertIn("uipeer: got 2012", self.out)
        # the exit stops the capture through the first camera's stop only
        self.assertIn("EncoderVideoStop(ch:0)", self.out)
        self.assertNotIn("EncoderVideoStop(ch:1)", self.out)
        self.assertIn("capture1: stream off", self.klog)

    def test_modules_loaded_in_order(self):
        # /proc/modules lists the newest first
        loaded = [line.split()[0] for line in self.modules if line.strip()]
        self.assertEqual(list(reversed(loaded)), MODULES)
        out = self.out
        self.assertLess(out.index("Load sensor HM1375[front]"), out.index("Load sensor NT142[rear]"))
        self.assertLess(out.index("Load sensor NT142[rear]"), out.index("There are drivers in NAND dir"))
        self.assertLess(out.index("uipeer: sent 2000"), out.index("Load sensor HM1375[front]"))

    def test_both_channels_configured_from_the_configuration_after_the_handshake(self):
        out = self.out
        front = re.search(r"enc\[0\]: res:1280x720, fps:30, bitrate:9216, gop:30, substream:0, init_quant:10, "
                          r"min_quant:10, max_quant:50", out)
        rear = re.search(r"enc\[1\]: res:1280x720, fps:15, bitrate:9216, gop:15, substream:0", out)
        self.assertTrue(front and rear, out[:6000])
        self.assertLess(out.index("uipeer: got 2000"), front.start())
        self.assertLess(out.index("uipeer: sent 2000"), front.start())
        self.assertIn("enc.frameRate;         = 1e", self.klog)
        self.assertIn("enc.frameRate;         = f", self.klog)
        self.assertIn("QMR7720 Encoder Init [OK]", self.klog)
        self.assertIn("vpu_mgr: clock type 2 for 1920x1080, level 0x18000, 30 fps", self.klog)
        for dev in range(4):
            self.assertIn("[capture start:%d, 1280x720]" % dev, out)
            self.assertIn("capture%d: stream on 1280x720" % dev, self.klog)
        # the pictures follow the configured rates: the rear camera at half the front's
        s = self.summary
        self.assertGreater(s["r0_ch0_pictures"], 20 * 30 * 0.6)
        self.assertAlmostEqual(s["r0_ch1_pictures"] / s["r0_ch0_pictures"], 0.5, delta=0.1)
        # network value 0: no streaming server, no stream copy
        self.assertNotIn("rtsp_server_pearl", out)
        self.assertNotIn("Shared Memory Alloc OK", out)

    def test_readers_hand_out_whole_records_in_push_order(self):
        s = self.summary
        self.assertEqual(s["r0_jumps"], 0, "reader 0 was never re-positioned: every record in push order")
        for ch in (0, 1):
            r = decode(os.path.join(self.dq, "r0_ch%d.h264" % ch))
            self.assertEqual((r.returncode, r.stderr.strip()), (0, ""), "channel %d" % ch)

    def test_a_second_reader_sees_the_same_records_from_its_own_position(self):
        s = self.summary
        self.assertGreater(s["common_r0_r2"], 300)
        self.assertEqual(s["missing_r2"], 0)
        self.assertEqual(s["common_r0_r2"], s["r2_records"])
        # one second of records: 30 + 15 pictures and 10 audio records (pairs of blocks)
        self.assertEqual(len(re.findall(r"RE-INIT POP QUEUE\[2\] :push:\d+/loop:\d+, pop:\d+, pre_buff:55\(",
                                        self.out)), 2, "positioned at creation and after the stall")

    def test_the_pre_event_reader_starts_at_a_key_picture_no_later_than_the_pre_event_time(self):
        s = self.summary
        # 6 s of 30 + 15 pictures and 10 audio records, and half a second of the front camera
        self.assertRegex(self.out, r"RE-INIT POP QUEUE\[1\] :push:\d+/loop:0, pop:\d+, pre_buff:345\(")
        for ch in (0, 1):
            first = s["event_first_ch%d" % ch]
            self.assertLessEqual(first, s["event_created"] - 5.0)
            self.assertGreater(first, s["event_created"] - 9.0)
            types = nal_types(os.path.join(self.dq, "r1_ch%d.h264" % ch))
            self.assertIn(5, types, "channel %d" % ch)
            before = types[:types.index(5)]
            self.assertEqual(set(before), {7, 8}, "channel %d: SPS and PPS, then the key picture" % ch)

    def test_a_reader_that_falls_behind_reinitialises_instead_of_handing_out_overwritten_data(self):
        s = self.summary
        self.assertEqual(s["r2_jumps"], 1)
        self.assertGreaterEqual(s["stall_first_after"], s["stall_last"] + 2.0)
        self.assertLessEqual(s["stall_first_after"], s["stall_resume_newest"])
        for ch in (0, 1):
            r = decode(os.path.join(self.dq, "r2_ch%d.h264" % ch))
            self.assertEqual((r.returncode, r.stderr.strip()), (0, ""), "channel %d" % ch)

    def test_gsensor_and_gps_values_reach_the_frame_headers(self):
        # dqreader compared bytes 40-71 of every header with what it handed over
        for reader in ("r0", "r1", "r2"):
            for ch in (0, 1):
                self.assertEqual(self.summary["%s_ch%d_values" % (reader, ch)], 2, reader)


class RearCameraUnplugged(unittest.TestCase):
    ctest_one_entry = True

    def test_the_recorder_starts_the_front_camera_alone(self):
        b = Board(daemon=True)
        self.addCleanup(b.close)
        self.assertEqual(b.ctl("camera", "rear", "off").returncode, 0)
        # the serializer's attribute, served by the board
        self.assertEqual(b.sh("cat /sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/check").stdout.strip(), "0")
        r = b.run("python3", "uipeer.py", "handshake", "--settings", SETTINGS, "--then", "201", timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:])
        out = r.stdout
        self.assertIn("enc[0]: res:1280x720, fps:30", out)
        self.assertNotIn("enc[1]:", out)
        for dev in (0, 2):
            self.assertIn("[capture start:%d, 1280x720]" % dev, out)
        for dev in (1, 3):
            self.assertNotIn("[capture start:%d," % dev, out)
        self.assertEqual(b.ctl("camera", "rear", "on").returncode, 0)
        self.assertEqual(b.sh("cat /sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/check").stdout.strip(), "1")


class NetworkStream(unittest.TestCase):
    ctest_one_entry = True

    def test_the_stand_in_servers_h264_decodes(self):
        b = Board(daemon=True)
        self.addCleanup(b.close)
        b.set_board_value("NETWORK", "enable", 1)
        b.install(os.path.join(BUILD, "tests", "dqreader"))
        r = b.run("python3", "uipeer.py", "handshake", "--settings", "2017=30,2018=30", "--during",
                  "./dqreader feed /mnt/SD0/net --seconds 8 --fps 30,30", "--then", "201", "--wait-gone",
                  "rtsp_server_pearl", timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout[-4000:] + r.stderr[-2000:])
        out = r.stdout
        self.assertIn("Shared Memory Alloc OK: key:1234, size:21171544", out)
        self.assertIn("rtsp:DATA QUEUE INIT", out)
        self.assertIn("rtsp_server_pearl: reading the stream copy into /nand1/rtsp", out)
        self.assertIn("uipeer: rtsp_server_pearl ended", out)
        s, errors = summary_of(b.path("mnt", "SD0", "net", "summary.txt"))
        self.assertEqual(errors, [])
        # The record manager's normal pump forwards the driving stream into
        # the copy: dqreader only watches.
        self.assertEqual(s["copy_had_a_writer"], 1)
        for ch in (0, 1):
            path = b.path("nand1", "rtsp", "ch%d.h264" % ch)
            d = decode(path)
            self.assertEqual((d.returncode, d.stderr.strip()), (0, ""), "channel %d" % ch)
            m = re.search(r"rtsp_server_pearl: ch%d (\d+) pictures" % ch, out)
            self.assertTrue(m, out[-3000:])
            self.assertGreater(int(m.group(1)), 8 * 30 * 0.6)
            p = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                                "stream=width,height,nb_read_frames", "-of", "csv=p=0", path],
                               capture_output=True, text=True, timeout=120)
            w, h, n = p.stdout.strip().split(",")
            self.assertEqual((int(w), int(h), int(n)), (1280, 720, int(m.group(1))))


if __name__ == "__main__":
    unittest.main()
