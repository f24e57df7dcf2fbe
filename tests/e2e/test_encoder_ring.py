#!/usr/bin/env python3
"""The encoder module on the virtual board: two cameras at 30 pictures per
second encoded into the stream ring, read by a program through devio with
V_ENC_QUEUE_WAIT for 10 s. The reader checks every header; here the H.264
cut from the ring goes through ffmpeg and ffprobe."""
import os
import re
import subprocess
import unittest

from board import BUILD, Board, summary_of

CTEST_TIMEOUT = 180  # seconds for each ctest entry of this file

TARGET_KBPS = 4096
FPS = 30


class EncoderRing(unittest.TestCase):
    ctest_one_entry = True  # one ctest entry: its checks share one board

    @classmethod
    def setUpClass(cls):
        cls.board = Board(daemon=True)
        reader = cls.board.install(os.path.join(BUILD, "tests", "ringreader"))
        os.makedirs(cls.board.path("mnt", "SD0", "ring"))
        r = cls.board.insmod_encoder()
        assert r.returncode == 0, r.stderr
        cls.run_result = cls.board.sh(f"{reader} /mnt/SD0/ring --seconds 10 --fps {FPS} --kbps {TARGET_KBPS} --audio",
                                      timeout=60)
        cls.summary, cls.errors = cls.read_summary("ring")
        cls.kernel_log = cls.board.log()

    @classmethod
    def read_summary(cls, folder):
        return summary_of(cls.board.path("mnt", "SD0", folder, "summary.txt"))

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def h264(self, ch):
        return self.board.path("mnt", "SD0", "ring", f"ch{ch}.h264")

    def test_every_record_header_as_given(self):
        self.assertEqual(self.errors, [], self.run_result.stderr)
        self.assertEqual(self.run_result.returncode, 0, self.run_result.stderr)
        s = self.summary
        # records follow each other in the table from entry 0 on the first lap
        self.assertEqual(s["push_id"], s["records"])
        self.assertEqual(s["lap"], 0)
        for ch in (0, 1):
            # 10 s at 30 per second, less the start and what a busy machine drops
            self.assertGreaterEqual(s[f"ch{ch}_pictures"], 8 * FPS)
            self.assertGreaterEqual(s[f"ch{ch}_keys"], 8)
        # every handed-in audio block came back behind a picture (the reader
        # checked order, content, time); at most the last one is still pending
        self.assertGreater(s["audio_records"], 150)
        self.assertLessEqual(s["audio_sent"] - s["audio_records"], 1)
        self.assertIn("[ENCODER_DRIVER : Create Queue Ok]", self.kernel_log)
        self.assertIn("[Encoder Driver :  MMAP OK]", self.kernel_log)

    def test_pictures_paced_by_due_time(self):
        # every time stamp lies on start + n x 1/30 s (no drift over 10 s)
        for ch in (0, 1):
            self.assertLess(self.summary[f"ch{ch}_pace_ms"], 12, f"channel {ch}")

    def test_fault_knobs_and_camera_plug(self):
        os.makedirs(self.board.path("mnt", "SD0", "faults"), exist_ok=True)
        stats = lambda: {m.group(1): int(m.group(2)) for m in re.finditer(
            r"capture(\d) \w+ delivered \d+ lost (\d+)", self.board.ctl("capture", "stats").stdout)}
        lost_before = stats()
        self.assertEqual(self.board.ctl("fault", "encode-fail", "3").returncode, 0)
        self.assertEqual(self.board.ctl("fault", "capture-loss", "20").returncode, 0)
        self.assertEqual(self.board.ctl("camera", "front", "off").returncode, 0)
        r = self.board.sh("./ringreader /mnt/SD0/faults --seconds 3 --faults", timeout=60)
        self.board.ctl("camera", "front", "on")
        summary, errors = self.read_summary("faults")
        self.assertEqual(errors, [], r.stderr)
        self.assertEqual(summary["ch0_pictures"], 0, "the front camera was unplugged")
        self.assertGreater(summary["ch1_pictures"], 40)
        log = self.board.log()
        self.assertEqual(sum(1 for l in log if l == "ERROR : encoder_run failed!!!! ret = 1"), 3)
        lost = stats()
        self.assertGreaterEqual(lost["1"] - lost_before["1"], 10)  # its share of the 20 lost pictures
        self.assertGreater(lost["0"] - lost_before["0"], 60)  # no camera: every picture lost

    def test_h264_decodes_to_the_configured_size_and_count(self):
        for ch in (0, 1):
            r = subprocess.run(["ffmpeg", "-v", "error", "-xerror", "-f", "h264", "-i", self.h264(ch), "-f", "null", "-"],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr.strip(), "", f"decode errors on channel {ch}")
            p = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                                "stream=width,height,nb_read_frames", "-of", "csv=p=0", self.h264(ch)],
                               capture_output=True, text=True, timeout=120)
            w, h, n = p.stdout.strip().split(",")
            self.assertEqual((int(w), int(h)), (1280, 720))
            self.assertEqual(int(n), self.summary[f"ch{ch}_pictures"])

    def test_parameter_sets_before_every_key_picture(self):
        for ch in (0, 1):
            r = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", self.h264(ch), "-c", "copy", "-bsf:v",
                                "trace_headers", "-f", "null", "-", "-loglevel", "trace"],
                               capture_output=True, text=True, timeout=120)
            types = [int(t) for t in re.findall(r"nal_unit_type\s+\d+\s+=\s+(\d+)", r.stderr)]
            self.assertTrue(types, "trace_headers shows the NAL units")
            idr = seen_sps = seen_pps = 0
            for t in types:
                if t == 7:
                    seen_sps = 1
                elif t == 8:
                    seen_pps = 1
                elif t == 5:
                    self.assertTrue(seen_sps and seen_pps, f"channel {ch}: key picture {idr} without SPS and PPS")
                    idr += 1
                    seen_sps = seen_pps = 0
                elif t == 6:
                    self.fail("SEI in the ring")
                elif t == 1:
                    seen_sps = seen_pps = 0
            self.assertEqual(idr, self.summary[f"ch{ch}_keys"])

    def test_bit_rate_within_15_percent_of_target(self):
        target = TARGET_KBPS * 1024
        for ch in (0, 1):
            seconds = self.summary[f"ch{ch}_pictures"] / FPS
            rate = self.summary[f"ch{ch}_bytes"] * 8 / seconds
            print(f"channel {ch}: {rate / 1e6:.3f} Mbit/s for a target of {target / 1e6:.3f} ({rate / target:.3f})")
            self.assertLess(abs(rate / target - 1), 0.15)


if __name__ == "__main__":
    unittest.main()
