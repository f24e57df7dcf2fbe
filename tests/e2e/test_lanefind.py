"""The lane finder and the parking motion detection on the virtual board:
tracor started by the scripted user interface, which creates segment 1588
as the camera UI does; the road and parked scenes of the board's cameras."""
import re
import subprocess
import unittest

import cv2
import numpy as np

from board import BoardTest
from recording import PeerLog, headers, probe, recordings
from test_sound import alarm_clips, wav_frames

CTEST_TIMEOUT = 240  # seconds for each ctest entry of this file

# A marking's pixels lie symmetric to half a pixel about its drawn centre
# line and the codec's blur keeps that symmetry: the fitted line stays well
# within 2 px of it (0.6 px of the lane finder's 400-wide copy), while one
# percent of offset is 0.01 W (13 px at 1280).
MARKING_PX = 2.0

LANE_SETTINGS = "7002=1,7003=96,7004=216,7005=105,7006=305,7010=5,7011=5,7007=1"


def ldws_reads(out):
    """Every `ldws` step's fields, in order."""
    found = []
    for line in out.splitlines():
        m = re.search(r"uipeer: \S+ wall=\S+ ldws (.*)", line)
        if m and m.group(1) != "none":
            found.append({k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())})
    return found


def matching(log, pattern):
    """(wall time, match) of each of the peer's lines that matches."""
    return [(t, m) for t, m in ((t, re.search(pattern, w)) for t, w in log.events) if m]


def front_pictures(path, picks):
    """The luma of front pictures `picks` (indices in file order) of a
    recording, as ffmpeg decodes them."""
    size = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=width,height", "-of", "csv=p=0", path],
                          capture_output=True, text=True, timeout=60, check=True).stdout
    w, h = (int(v) for v in size.strip().split(","))
    select = "select='" + "+".join("eq(n\\,%d)" % n for n in picks) + "'"
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v:0", "-vf", select,
                          "-vsync", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         capture_output=True, timeout=120, check=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(-1, h, w)


def scene_markings(w, h, offset, width=60):
    """Where the road scene draws its markings' centres (pixel-centre x of a
    row), left and right: from the middle of the horizon row down to the
    middle +- width/2 + offset (percent of w) at the bonnet."""
    horizon, bonnet = int(0.40 * h), int(0.90 * h)

    def line(side):
        at_bonnet = side * width / 200 * w + offset / 100 * w  # from the middle
        return lambda r: 0.5 * w + at_bonnet * (r - horizon) / (bonnet - horizon) - 0.5
    return line(-1), line(1)


def found_markings(gray, top, bottom):
    """OpenCV's lines through the two largest bright blobs of rows
    top..bottom-1 (the markings: luma 220 on asphalt below 140), left
    first, each as its x at a row, with the rows the blob spans."""
    _, mask = cv2.threshold(gray[top:bottom], 160, 255, cv2.THRESH_BINARY)
    n, labels, stats, _ = cv2.connectedComponentsWithStats(mask, connectivity=8)
    blobs = sorted(range(1, n), key=lambda i: -stats[i, cv2.CC_STAT_AREA])[:2]
    lines = []
    for i in blobs:
        ys, xs = np.nonzero(labels == i)
        points = np.column_stack([xs, ys + top]).astype(np.float32)
        vx, vy, x0, y0 = cv2.fitLine(points, cv2.DIST_L2, 0, 0.01, 0.01).ravel()
        lines.append((lambda r, vx=vx, vy=vy, x0=x0, y0=y0: x0 + (r - y0) * vx / vy,
                      int(stats[i, cv2.CC_STAT_HEIGHT])))
    return sorted(lines, key=lambda l: l[0](bottom))


class LaneFinder(BoardTest):
    ctest_processors = 2
    daemon = True

    def drive(self, *steps, timeout=180):
        r = self.board.run("python3", "uipeer.py", "drive", *steps, timeout=timeout)
        self.assertRan(r)
        return r.stdout

    def test_road_locks_and_calibrates(self):
        self.assertEqual(self.board.ctl("camera", "scene", "road").returncode, 0)
        out = self.drive("--settings", LANE_SETTINGS, "wait:5", "ldws", "cmd:7008=1", "wait:3", "ldws",
                         "cmd:7008=0", "wait:1", "ldws", "cmd:7002=0", "wait:1.5", "ldws", "wait:1.5", "ldws",
                         "cmd:7002=1", "wait:1.5", "ldws", "end:201")
        self.assertIn("VEXA_ResetAxis: (T: 96/B:216/LT:120/RT:290)", out)
        self.assertIn("Create LaneFind Check Thread.", out)
        reads = ldws_reads(out)
        self.assertEqual(len(reads), 6, out[-3000:])
        lane = reads[0]
        self.assertEqual(lane["ldws_mode"], 4, lane)
        self.assertEqual(lane["locked"], 1, lane)
        for side, at in (("left", 80), ("right", 320)):
            self.assertLessEqual(abs(lane[side + "_x_bottom"] - at), 6, lane)
            self.assertLessEqual(abs(lane[side + "_x_top"] - 200), 6, lane)
        margin = 216 * 30 // 200
        self.assertEqual(lane["left_tire_x"], lane["lock_left_bottom_x"] + margin)
        self.assertEqual(lane["right_tire_x"], lane["lock_right_bottom_x"] - margin)
        calib = reads[1]
        self.assertIn("Calibration Start...Mode(176) count = 0", out)
        self.assertEqual(calib["calib_stage"], 240, calib)
        self.assertIn("Calibration Complete:", out)
        self.assertLessEqual(abs(calib["lpoint"] - 80), 6, calib)
        self.assertLessEqual(abs(calib["rpoint"] - 320), 6, calib)
        self.assertEqual((calib["left_tire_x"], calib["right_tire_x"]), (160, 320))
        self.assertEqual(reads[2]["calib_stage"], 0)
        # 7002 0 pauses the finder: the segment stands still until 7002 1.
        self.assertEqual(reads[3], reads[4])
        self.assertNotEqual(reads[4], reads[5])
        # No fix here: the drive never warns.
        self.assertNotIn("report 7013", out)

    def test_drifting_over_the_lines_at_speed_warns(self):
        self.assertEqual(self.board.ctl("camera", "scene", "road").returncode, 0)
        self.assertEqual(self.board.ctl("gps", "fix", "37.5", "127.0", "90").returncode, 0)
        # Each drift crosses the line within 1.5 s. Crossing more slowly, at
        # a pixel or so per analysed frame, the line found sits within the
        # few pixels it wanders by (the departure's own segment rules move
        # it when the departure begins) around the tyre for several frames,
        # and the departure may end and be confirmed again: a second
        # warning for one drift.
        out = self.drive(
            "--settings", LANE_SETTINGS, "speed:90:20", "wait:2",
            "ctl:display copies", "ctl:display stats", "wait:3", "ctl:display copies", "ctl:display stats",
            "ctl:camera scene road drift 12 1.5", "report:7013:6", "report:7012:8",
            "ctl:camera scene road drift 0 3", "wait:10",
            "ctl:camera scene road drift -12 1.5", "report:7013:6", "report:7012:8",
            "ctl:camera scene road drift 0 2", "wait:3",
            # Below level 1's 60 km/h a drift warns no more. (The receiver
            # sends knots to two places: its "60" reads as 60.005 km/h.)
            "gps:fix 37.5 127.0 59", "speed:59:20", "ldws", "ctl:camera scene road drift 12 3", "wait:5", "ldws",
            # Parked the finder rests; driving again it goes on.
            "park", "wait:1.5", "ldws", "wait:1.5", "ldws", "ctl:camera scene road drift 0 2", "drive", "wait:3",
            "ldws", "end:201", timeout=200)
        log = PeerLog(out)
        drifts = [t for t, _ in matching(log, r"^step ctl:camera scene road drift (12|-12) 1.5$")]
        warnings = matching(log, r"^report 7013 (\d+)$")
        ends = matching(log, r"^report 7012 (\d+)$")
        self.assertEqual([m.group(1) for _, m in warnings], ["1", "2"], out[-4000:])
        self.assertEqual([m.group(1) for _, m in ends], ["1", "1"])
        for drift, (warned, _), (ended, _) in zip(drifts, warnings, ends):
            self.assertLess(warned - drift, 4.0)
            self.assertTrue(3.0 <= ended - warned <= 4.5, (warned, ended))

        # The lane copies keep pace with the LCD's pictures.
        lane = [int(m.group(1)) for _, m in matching(log, r"^ctl display copies: 0 lane ready \d+ cleared (\d+)")]
        lcd = [int(m.group(1)) for _, m in matching(log, r"^ctl display stats: 0 lcd on \S+ .*?pictures (\d+)")]
        self.assertEqual((len(lane), len(lcd)), (2, 2), out[-4000:])
        handed_back, shown = lane[1] - lane[0], lcd[1] - lcd[0]
        self.assertGreater(shown, 0)
        self.assertGreaterEqual(handed_back, 0.9 * shown, (lane, lcd))

        # Clip A, once for each warning, in what tracor played (after an idle
        # stream the first block of a clip may be lost).
        streams = [l.split()[0] for l in self.board.ctl("sound").stdout.splitlines() if "program=tracor" in l]
        played = b"".join(wav_frames(self.board.path("sound", n + ".wav"))[2] for n in streams)
        clip = alarm_clips()["a"][2048:31 * 2048]
        self.assertEqual(played.count(clip), 2, streams)

        reads = ldws_reads(out)
        self.assertEqual(len(reads), 5, out[-3000:])
        slow = out[out.index("step gps:fix 37.5 127.0 59"):out.index("step park")]
        self.assertNotIn("report 7013", slow)
        self.assertNotEqual(reads[0]["left_x_bottom"], reads[1]["left_x_bottom"], "still tracking at 59 km/h")
        self.assertEqual(reads[2], reads[3], "parked: the segment stands still")
        self.assertNotEqual(reads[3], reads[4], "driving: it moves on")

    def test_without_a_fix_a_drift_warns_not_and_the_lane_is_still_tracked(self):
        self.assertEqual(self.board.ctl("camera", "scene", "road").returncode, 0)
        self.assertEqual(self.board.ctl("gps", "nofix").returncode, 0)
        out = self.drive("--settings", LANE_SETTINGS, "wait:5", "ldws", "ctl:camera scene road drift 12 1.5",
                         "wait:5", "ldws", "end:201")
        self.assertIn("Create LaneFind Check Thread.", out)
        self.assertNotIn("report 7013", out)
        reads = ldws_reads(out)
        self.assertEqual(len(reads), 2, out[-3000:])
        self.assertEqual(reads[0]["locked"], 1, reads[0])
        # the markings moved 48 pixels right at the bonnet
        self.assertLessEqual(abs(reads[1]["left_x_bottom"] - reads[0]["left_x_bottom"] - 48), 8, reads)
        streams = [l.split()[0] for l in self.board.ctl("sound").stdout.splitlines() if "program=tracor" in l]
        played = b"".join(wav_frames(self.board.path("sound", n + ".wav"))[2] for n in streams)
        self.assertNotIn(alarm_clips()["a"][2048:31 * 2048], played)

        # The recording shows the road as the scene draws it: in the lower
        # part of ffmpeg's front pictures OpenCV finds both markings on the
        # scene's lines, before the drift (offset 0) and after it (12).
        files = recordings(self.board.path("mnt", "SD0"), "NORMAL")
        self.assertEqual(len(files), 1, files)
        front = headers(files[0])
        drift = PeerLog(out).step_time("ctl:camera scene road drift 12 1.5")
        last = len(front) - 1
        offsets = {0: 0, 1: 0, last - 1: 12, last: 12}
        self.assertLess(front[1].ms / 1000.0, drift)
        self.assertGreater(front[last - 1].ms / 1000.0, drift + 2.0, "the drift is over")
        pictures = front_pictures(files[0], sorted(offsets))
        self.assertEqual(len(pictures), len(offsets))
        h, w = pictures[0].shape
        horizon, bonnet = int(0.40 * h), int(0.90 * h)
        top = horizon + (bonnet - horizon) // 3  # the lines well apart
        for (n, offset), gray in zip(sorted(offsets.items()), pictures):
            with self.subTest(picture=n, offset=offset):
                found = found_markings(gray, top, bonnet)
                self.assertEqual(len(found), 2)
                for (at, rows), want in zip(found, scene_markings(w, h, offset)):
                    self.assertGreaterEqual(rows, 0.9 * (bonnet - top), "a marking down the whole band")
                    off = max(abs(at(r) - want(r)) for r in (top, bonnet - 1))
                    self.assertLessEqual(off, MARKING_PX, (w, h, offset))

    def test_a_segment_too_small_is_logged_and_the_finder_runs_on(self):
        self.assertEqual(self.board.ctl("camera", "scene", "road").returncode, 0)
        self.assertEqual(self.board.ctl("gps", "fix", "37.5", "127.0", "90").returncode, 0)
        out = self.drive("--ldws-shm-size", "32", "--settings", LANE_SETTINGS, "speed:90:20", "wait:2", "ldws",
                         "ctl:camera scene road drift 12 3", "report:7013:6", "end:201")
        self.assertIn("get_shm", out)
        self.assertIn("VEXA_ResetAxis: (T: 96/B:216/LT:120/RT:290)", out)
        self.assertIn("report 7013 1", out)


TRIGGER = "Motion Triggered: Detect Channel (F:%d) (R:%d) (mode=0)"


class ParkingMotion(BoardTest):
    ctest_processors = 2
    daemon = True

    def park(self, *steps):
        """A parked drive with both cameras watched, on the parked scene.
        The switch to parking resets the motion period, and 255 detection
        rounds, each handing a front copy back, pass before a trigger can
        come: each scenario waits for 270 of them first."""
        self.assertEqual(self.board.ctl("camera", "scene", "parked").returncode, 0)
        r = self.board.run("python3", "uipeer.py", "drive", "--settings", "2016=1", "park", "copies:motion0:270:90", *steps, "end:201",
                           timeout=150)
        self.assertRan(r)
        return r.stdout

    def test_a_small_object_needs_the_higher_sensitivity(self):
        # A still 4 x 4 object appears as 5 x 5 pixels of the copy: not above
        # level 1's 25 pixels, above level 3's 15.
        first = "ctl:camera scene parked object front 70 50 4 4"
        second = "ctl:camera scene parked object front 20 80 4 4"
        out = self.park("cmd:2013=1", first, "wait:3", "cmd:2013=3", second, "report:2059:6")
        self.assertNotIn("Motion Triggered", out[out.index("step " + first):out.index("step " + second)])
        high = out[out.index("step " + second):]
        self.assertIn(TRIGGER % (1, 0), high)
        self.assertEqual(high.count("Motion Triggered"), 1)

    def test_slow_light_is_no_motion_and_a_rear_object_is(self):
        out = self.park("cmd:2013=3", "ctl:camera scene parked light 60 8", "wait:9",
                        "ctl:camera scene parked object rear 70 50 12 20 10 0 2", "report:2059:6")
        light = out[out.index("step ctl:camera scene parked light"):out.index("step ctl:camera scene parked object")]
        self.assertNotIn("Motion Triggered", light)
        self.assertIn(TRIGGER % (0, 1), out[out.index("step ctl:camera scene parked object"):])

    def test_without_the_rear_camera_the_front_still_triggers(self):
        obj = "ctl:camera scene parked object front 70 50 12 20 10 0 2"
        out = self.park("cmd:2013=3", "ctl:camera rear off", "wait:2", obj, "report:2059:6")
        log = PeerLog(out)
        self.assertLess(log.report_time(2059) - log.step_time(obj), 3.0)
        self.assertIn(TRIGGER % (1, 0), out[out.index("step " + obj):])

    def test_an_object_before_the_front_camera_starts_a_parking_recording(self):
        self.assertEqual(self.board.ctl("camera", "scene", "parked").returncode, 0)
        r = self.board.run("python3", "uipeer.py", "drive", "park", "cmd:2013=3", "wait:30",
                           "ctl:camera scene parked object front 70 50 12 20 10 0 3", "report:2059:15",
                           "report:2060:60", "end:201", timeout=150)
        self.assertRan(r)
        out = r.stdout
        trigger = "Motion Triggered: Detect Channel (F:1) (R:0) (mode=0)"
        self.assertIn(trigger, out)
        self.assertLess(out.rindex(trigger), out.index("report 2059"))
        park = recordings(self.board.path("mnt", "SD0"), "PARK")
        self.assertEqual(len(park), 1, out[-2000:])
        front = headers(park[0])
        self.assertTrue(front[0].key, "a key picture first")
        duration, streams = probe(park[0])
        self.assertGreater(duration, 5.0, streams)
        # The pre-event part: pictures taken before the object came (the
        # peer's wall clock is the board's, as the capture times are).
        came = PeerLog(out).step_time("ctl:camera scene parked object front 70 50 12 20 10 0 3")
        self.assertLess(front[0].ms / 1000.0, came - 2.0, (front[0].ms, came))


if __name__ == "__main__":
    unittest.main()
