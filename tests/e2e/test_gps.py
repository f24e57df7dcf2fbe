"""The GPS receiver, the clock and the video text overlay on the virtual
board: the board's timers and hardware clock, the board's GPS receiver
read by a program of the board (python3-nmea2 parses what it sends), and
tracor recording with a fix, its loss, hostile input, a missing port, the
simulation and a replayed log; the frame headers read from the files, the
band read by tesseract-ocr from pictures ffmpeg decodes."""
import calendar
import json
import os
import re
import struct
import subprocess
import time
import unittest

from board import BUILD, HERE, VBOARD, Board, BoardTest
from recording import PeerLog, index, recordings

DATA = os.path.join(HERE, "..", "data", "nmea")
ORACLE = os.path.join(HERE, "..", "support", "nmea_oracle.py")
ATTR = "/sys/devices/platform/report/gps"
FIX = "37.387458 -121.972360 18.52"
INFO = "V1.144 12.6V MIC ON"
# The band's characters: what tesseract may read.
OCR_CHARS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ:/.-hkm "


class Frame:
    """A front picture's frame header: capture time and the GPS bytes 52-71."""

    def __init__(self, n, raw):
        self.n = n  # index among the file's front pictures
        self.time = struct.unpack_from("<I", raw, 12)[0]
        self.flags, self.speed, self.lat, self.lon, self.utc = struct.unpack_from("<IfffI", raw, 52)


def front_frames(path):
    entries, data = index(path)
    tx = sorted({e[0] for e in entries if e[0].endswith("tx")})
    raws = [data[pos + 8:pos + 80] for eid, _, pos, ln in entries if eid == tx[0] and ln == 72]
    return [Frame(n, raw) for n, raw in enumerate(raws)]


def band_text(path, n):
    """What tesseract reads in the band (y 680, from x 60) of front picture n."""
    png = path + ".band%d.png" % n
    try:
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", path, "-map", "0:v:0", "-vf",
                        "select=eq(n\\,%d),crop=1220:30:60:680,format=gray,negate,pad=1220:60:0:15:white,"
                        "scale=iw*3:ih*3:flags=bicubic" % n, "-frames:v", "1", png],
                       check=True, capture_output=True, timeout=60)
        # One thread: tesseract's OpenMP threads spin for each other on a
        # busy machine.
        r = subprocess.run(["tesseract", png, "stdout", "--psm", "7", "-c", "tessedit_char_whitelist=" + OCR_CHARS],
                           capture_output=True, text=True, timeout=60, env=dict(os.environ, OMP_THREAD_LIMIT="1"))
        return " ".join(r.stdout.split())
    finally:
        if os.path.exists(png):
            os.remove(png)


def band_match(path, n, pattern):
    """The band of front picture n, or of one of the two after it, read as
    pattern: tesseract now and then misreads one digit of one encoded
    picture, while the band's text stays the same over the second."""
    texts = []
    for k in range(3):
        try:
            text = band_text(path, n + k)
        except subprocess.CalledProcessError:
            if k == 0:
                raise
            break  # the file ends here
        m = re.match(pattern, text)
        if m:
            return m, text
        texts.append(text)
    return None, " | ".join(texts)


def event_time(log, what):
    """The board time of a drive's line "uipeer: ... WHAT"."""
    return next(t for t, w in log.events if w == what)


class BoardTimers(BoardTest):
    """The board clock's timers and hardware clock, on one-shot sandboxes."""
    ctest_one_entry = True  # one ctest entry: its checks share one board

    def probe(self, what):
        r = self.board.run(self.board.install(os.path.join(BUILD, "tests", "clock_probe")), what, timeout=60)
        self.assertRan(r)
        return dict(line.split(" ", 1) for line in r.stdout.splitlines())

    def test_the_overlay_tick_is_cancelled_by_a_clock_set_and_armed_again(self):
        v = self.probe("timer")
        self.assertEqual(v["first"], "1")
        self.assertAlmostEqual(float(v["first_board_delay"]), 1.0, delta=0.1)
        self.assertEqual(v["during_set"], "0", "the read after the clock set fails with ECANCELED")
        self.assertLessEqual(float(v["during_set_after"]), 1.1, "by the tick's next expiry")
        self.assertEqual(v["rearmed"], "1")
        self.assertAlmostEqual(float(v["rearmed_board_delay"]), 1.0, delta=0.1, msg="armed on the new time")

    def test_absolute_sleeps_end_at_board_time(self):
        v = self.probe("sleep")
        self.assertEqual((v["plain"], v["set"]), ("0", "0"))
        self.assertAlmostEqual(float(v["plain_after"]), 1.0, delta=0.1)
        self.assertLess(float(v["set_after"]), 1.0, "a 30 s sleep ends once the clock passes its end")

    def test_a_clock_set_by_another_program_cancels_the_tick(self):
        probe = self.board.install(os.path.join(BUILD, "tests", "clock_probe"))
        p = subprocess.Popen([VBOARD, "run", self.board.root, "--", probe, "cancelled"], stdout=subprocess.PIPE,
                             text=True)
        try:
            self.assertEqual(p.stdout.readline().strip(), "armed 1")
            self.assertRan(self.board.run("date", "-s", "2014-01-02 10:30:00"))
            out, _ = p.communicate(timeout=10)
        finally:
            p.kill()
        self.assertIn("cancel 1", out)

    def test_the_hardware_clock_is_written_read_and_runs_on(self):
        b = self.board
        r = b.run("hwclock", "-r")
        self.assertNotEqual(r.returncode, 0, "no RTC before it was written")
        self.assertRan(b.run("sh", "-c", "date -s '2014-01-02 10:30:00' >/dev/null && hwclock -wu"))
        self.assertRegex(b.read("run/rtc").decode(), r"^\d+ \d+\n$")
        first = b.run("/sbin/hwclock", "-r").stdout.strip()
        self.assertRegex(first, r"^2014-01-02 10:30:0[01]$")
        # It runs on from what was written: the next second comes.
        deadline = time.monotonic() + 5
        while b.run("hwclock", "--show").stdout.strip() == first and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertGreater(b.run("hwclock", "--show").stdout.strip(), first)
        self.assertRan(b.run("sh", "-c", "date -s '2031-05-06 07:08:09' >/dev/null && hwclock -s"))
        self.assertRegex(b.run("date", "+%F %H:%M").stdout.strip(), r"^2014-01-02 10:3[01]$")
        self.assertNotEqual(b.run("hwclock", "-x").returncode, 0)


class GpsReceiver(unittest.TestCase):
    """The board's receiver as a program of the board reads it."""
    ctest_one_entry = True

    @classmethod
    def setUpClass(cls):
        cls.board = Board(daemon=True)
        cls.reader = cls.board.install(os.path.join(HERE, "gps_reader.py"))

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def ctl(self, *words):
        r = self.board.ctl("gps", *words)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def read(self, speed, seconds, then=()):
        """What the port brings in `seconds`; the ctl verbs of `then` are
        given once the reader reads."""
        p = subprocess.Popen([VBOARD, "run", self.board.root, "--", "/usr/bin/python3", self.reader, str(speed),
                              str(seconds)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(p.stderr.readline().strip(), "reading")
            for words in then:
                self.ctl(*words)
            out, err = p.communicate(timeout=60)
        finally:
            p.kill()
        self.assertEqual(p.returncode, 0, err)
        return json.loads(out)

    def test_a_fix_arrives_at_the_line_rate_and_reads_back(self):
        self.ctl("fix", *FIX.split(), "--course", "90", "--time", "2014-01-02T01:30:00", "--talker", "GN")
        got = self.read(9600, 3.2)
        rmc = [p for p in got["parsed"] if p and p["type"] == "RMC"]
        self.assertGreaterEqual(len(rmc), 2, got["lines"])
        self.assertEqual({p["talker"] for p in got["parsed"] if p}, {"GN"})
        self.assertEqual(sorted({p["type"] for p in got["parsed"] if p}), ["GGA", "GSA", "GSV", "RMC", "VTG"])
        self.assertNotIn(None, got["parsed"][1:], "every whole line is a good sentence")
        for a, b in zip(rmc, rmc[1:]):
            self.assertEqual(time.mktime(time.strptime(b["time"], "%H:%M:%S")) -
                             time.mktime(time.strptime(a["time"], "%H:%M:%S")), 1, "a second per epoch")
            self.assertGreater(b["lon"], a["lon"], "moving east")
        self.assertEqual(rmc[0]["date"], "2014-01-02")
        self.assertEqual((rmc[0]["status"], rmc[0]["knots"]), ("A", 10.0))
        self.assertAlmostEqual(rmc[0]["lat"], 37.387458, delta=1e-4)
        # The lines of an epoch follow each other at 960 characters a second
        # (9600 baud); the epochs a second apart.
        gaps = [(b - a, len(got["lines"][i + 1]) + 2) for i, (a, b) in enumerate(zip(got["arrived"], got["arrived"][1:]))
                if b - a < 0.5]
        self.assertGreater(len(gaps), 5)
        rate = sum(n for _, n in gaps) / sum(t for t, _ in gaps)
        self.assertGreater(rate, 700)
        self.assertLess(rate, 1100)
        status = self.ctl("status")
        self.assertIn("termios ispeed 9600 ospeed 9600 csize 8", status)
        self.assertIn("icanon 1 echo 0 icrnl 1", status)

    def test_another_speed_gets_garbled_bytes(self):
        self.ctl("fix", *FIX.split())
        before = int(re.search(r"garbled (\d+)", self.ctl("status")).group(1))
        got = self.read(4800, 2.2)
        self.assertEqual([p for p in got["parsed"] if p], [], got["lines"][:4])
        self.assertGreater(int(re.search(r"garbled (\d+)", self.ctl("status")).group(1)), before)

    def test_no_fix_sends_lines_and_garbage_and_the_port_goes(self):
        self.ctl("nofix")
        got = self.read(9600, 2.6, then=[("send", "$PXYZ,a line of the caller's"), ("garbage", "300", "7")])
        self.assertIn("$GPRMC,,V,,,,,,,,,,N*53", got["lines"])
        self.assertIn("$PXYZ,a line of the caller's", got["lines"])
        self.assertGreaterEqual(got["bytes"], 300 + 30 + 24)
        self.ctl("port", "off")
        self.assertNotEqual(self.board.run("test", "-e", "/dev/ttyTCC1").returncode, 0)
        self.ctl("port", "on")
        self.assertEqual(self.board.run("test", "-c", "/dev/ttyTCC1").returncode, 0)
        self.assertEqual(self.board.ctl("gps", "fix", "91", "0", "1").returncode, 2, "a latitude beyond 90")
        self.assertEqual(self.board.ctl("gps", "send", "two\nlines").returncode, 2)


def drive(board, settings, *steps):
    r = board.run("python3", "uipeer.py", "drive", "--settings", settings, *steps, timeout=240)
    return r.returncode, r.stdout + r.stderr, PeerLog(r.stdout)


class GpsRecording(unittest.TestCase):
    """tracor on one board, twice. First in zone 81 (+9 h) with the port off
    at the start: the port comes on, the fix (10 knots at 01:30 UTC on 2
    January 2014) sets the clock, hostile input follows, then the fix is
    lost. Then in zone 31 (UTC) with the simulation on and the receiver
    silent, after which a GN log is replayed."""
    ctest_one_entry = True  # one board, two drives
    ctest_processors = 2  # tracor encodes two cameras

    @classmethod
    def setUpClass(cls):
        cls.board = b = Board(daemon=True)
        b.install(os.path.join(DATA, "drive_gn.nmea"))
        cls.card = b.path("mnt", "SD0")
        b.ctl("gps", "port", "off")
        long_line = "$GPRMC,013000,A,1000.0000,S,02000.0000,E,99.0,,020114,,,A" + "9" * 250
        cls.code1, cls.out1, cls.log1 = drive(
            b, "2003=81", "wait:2", "gps:port on", "gps:fix %s --time 2014-01-02T01:30:00" % FIX,
            "gpsstatus:ispeed 9600 ospeed 9600 csize 8 parenb 0 crtscts 0 cread 1 clocal 1 icanon 1 echo 0:20",
            "speed:18:40", "file:%s=0:5" % ATTR, "sh:date '+%F %R'", "wait:2",
            "gps:garbage 5000 1",
            "gps:send $GPRMC,013001,A,1000.0000,S,02000.0000,E,99.0,,020114,,,A*00",
            "gps:send $GPRMC,013001,A,10\x01.0000,S,02000.0000,E,99.0,,020114,,,A",
            "gps:send $GPRMC,013001,A,1000.0000,S,02000.0000,E,99.0,,020114,,,\xe9",
            "gps:send $G,1,2,3", "gps:send " + "$GPGSA,A,3" + ",1" * 76, "gps:send " + long_line,
            "gpsstatus:queued 0:30", "wait:3", "sh:date '+%F %R'", "gps:nofix", "file:%s=1:20" % ATTR, "wait:4",
            "end:201")
        cls.status1 = b.ctl("gps", "status").stdout
        cls.date1 = b.run("date", "+%F %R").stdout.strip()
        cls.files1 = [f for f in recordings(cls.card, "NORMAL")]
        b.run("date", "-s", "2020-06-01 12:00:00")
        b.ctl("gps", "silent")
        cls.code2, cls.out2, cls.log2 = drive(
            b, "2003=31,2019=1", "speed:58:40", "wait:2", "gps:replay drive_gn.nmea --speed 2",
            "gpsstatus: done:30", "end:201")
        cls.files2 = [f for f in recordings(cls.card, "NORMAL") if f not in cls.files1]

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def first_file_of_2014(self):
        """The normal file that began after the clock was set (one clock
        set: the only one of 2014)."""
        files = [f for f in self.files1 if os.path.basename(f).startswith("2014")]
        self.assertEqual(len(files), 1, self.files1)
        return files[0]

    def test_recording_goes_on_without_a_port_and_the_port_brings_the_fix(self):
        self.assertEqual(self.code1, 0, self.out1[-5000:])
        port_on = self.log1.step_time("gps:port on")
        self.assertIn(2057, self.log1.reports(before=port_on), "a normal file was opened without the port")
        before = [f for f in self.files1 if not os.path.basename(f).startswith("2014")]
        self.assertTrue(before, "the recording before the fix: %s" % self.files1)
        # Its pictures carry no fix until the port was there.
        self.assertEqual({fr.speed for fr in front_frames(before[0]) if fr.time < port_on}, {0.0})

    def test_the_fix_sets_clock_attribute_speed_and_name(self):
        self.assertIn("speed 18", self.out1)
        self.assertIn("file %s 0" % ATTR, self.out1)
        dates = re.findall(r"sh date '\+%F %R' -> (.*)", self.out1)
        self.assertEqual(dates[0], "2014-01-02 10:30", "01:30 UTC in zone 81")
        self.assertRegex(self.date1, r"^2014-01-02 10:3[0-2]$", "vboard run after the drive")
        self.assertTrue(os.path.basename(self.first_file_of_2014()).startswith("20140102_1030"), self.files1)
        self.assertIn("file %s 1" % ATTR, self.out1, "the loss after gps nofix")
        self.assertEqual(re.findall(r"^report \S+ \S+ (\d)$", self.status1, re.M), ["0", "1"],
                         "one fix, one loss: " + self.status1)

    def test_frame_headers_carry_the_fix(self):
        frames = [fr for fr in front_frames(self.first_file_of_2014()) if fr.speed > 0]
        self.assertGreater(len(frames), 60)
        for fr in frames:
            self.assertAlmostEqual(fr.lat, 37.38746, places=5)
            self.assertAlmostEqual(fr.lon, -121.97236, places=5)
            self.assertAlmostEqual(fr.speed, 18.52, places=5)
            self.assertEqual(fr.flags, 1, "north, west")
        first = frames[0]
        self.assertEqual(time.strftime("%F %H:%M", time.gmtime(first.utc)), "2014-01-02 01:30")
        self.assertLessEqual(abs(first.utc + 9 * 3600 - first.time), 2, "the fix's UTC time, 9 h behind the clock")

    def test_the_band_shows_the_line_and_the_new_time(self):
        path = self.first_file_of_2014()
        after = event_time(self.log1, "speed 18") + 1
        fr = next(f for f in front_frames(path) if f.time >= after)
        m, text = band_match(path, fr.n, r"^%s (2014/01/02 10:30:\d\d) 18km/h RLX700$" % INFO)
        self.assertTrue(m, text)
        shown = calendar.timegm(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S"))
        self.assertLessEqual(abs(shown - fr.time), 1, "within 1 s of the header")
        # After the loss the band shows no speed.
        lost = event_time(self.log1, "file %s 1" % ATTR)
        fr = next(f for f in front_frames(path) if f.time >= lost + 1)
        m, text = band_match(path, fr.n, r"^%s 2014/01/02 10:3\d:\d\d ---km/h RLX700$" % INFO)
        self.assertTrue(m, text)

    def test_hostile_input_changes_neither_fix_nor_clock(self):
        self.assertIn("gpsstatus queued 0", self.out1, "the hostile bytes went out")
        dates = re.findall(r"sh date '\+%F %R' -> (.*)", self.out1)
        self.assertRegex(dates[1], r"^2014-01-02 10:3[01]$")
        frames = [fr for f in self.files1 if os.path.basename(f).startswith("2014") for fr in front_frames(f)]
        self.assertEqual(sorted(fr.time for fr in frames), [fr.time for fr in frames], "the clock never went back")
        moved = [fr for fr in frames if fr.speed > 0 and abs(fr.lat - 37.38746) > 1e-4]
        self.assertEqual(moved, [], "no hostile line moved the position")

    def test_the_simulation_shows_58_kmh_after_about_17_s(self):
        self.assertEqual(self.code2, 0, self.out2[-5000:])
        started = self.log2.report_time(2001)
        reached = self.log2.step_time("wait:2")
        self.assertGreater(reached - started, 14)
        self.assertLess(reached - started, 24)
        path = next(f for f in self.files2 if os.path.basename(f).startswith("2020"))
        fr = next(f for f in front_frames(path) if f.time >= reached + 1)
        m, text = band_match(path, fr.n, r"^%s 2020/06/01 12:0\d:\d\d 58km/h RLX700$" % INFO)
        self.assertTrue(m, text)

    def test_a_replayed_gn_log_gives_python_nmea2s_fix(self):
        oracle = subprocess.run(["/usr/bin/python3", ORACLE, os.path.join(DATA, "drive_gn.nmea")],
                                capture_output=True, text=True, check=True, timeout=60).stdout
        fixes = {}
        for line in oracle.splitlines():
            _, lat, lon, kmh, date, hms = line.split()
            fixes[time.strftime("%H:%M:%S", time.strptime(hms, "%H:%M:%S"))] = (float(lat), float(lon), float(kmh))
        seen = set()
        for f in self.files2:
            for fr in front_frames(f):
                if fr.lat == 0:
                    continue
                hms = time.strftime("%H:%M:%S", time.gmtime(fr.utc))
                self.assertIn(hms, fixes)
                lat, lon, kmh = fixes[hms]
                self.assertAlmostEqual(fr.lat, lat, places=5)
                self.assertAlmostEqual(fr.lon, lon, places=5)
                self.assertAlmostEqual(fr.speed, kmh, places=4)
                seen.add(hms)
        self.assertGreaterEqual(len(seen), 15, "the log's epochs in the frame headers")


if __name__ == "__main__":
    unittest.main()
