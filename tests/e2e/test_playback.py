"""Playback on the board: tracor, driven by the scripted user interface
(uipeer.py serve), records a short drive, stops, and plays the recording on
the LCD through the board's video decoder; the checks look at the reports,
the decoder's counts and last picture (against ffmpeg's decode of the same
file) and the LCD (against that picture scaled by ffmpeg). One board and one
recorder for the whole class; the steps run in order."""
import hashlib
import os
import queue
import re
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from board import BUILD, VBOARD, Board
import recording

CTEST_TIMEOUT = 420  # seconds for the whole scenario
W, H = 1280, 720
FRAME = W * H * 3 // 2


class Peer:
    """uipeer.py serve on the board: one step at a time, its output kept."""

    def __init__(self, board):
        self.p = subprocess.Popen([VBOARD, "run", board.root, "--", "python3", "-u", "uipeer.py", "serve"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, bufsize=1)
        self.lines = queue.Queue()
        self.log = []
        self.reports = []  # (id, param) in arrival order
        threading.Thread(target=self._read, daemon=True).start()
        self.until("started", 60)

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def until(self, what, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("uipeer ended:\n" + "\n".join(self.log[-40:]))
            self.log.append(line)
            m = re.search(r"uipeer: \S+ wall=\S+ report (\d+) (-?\d+)$", line)
            if m:
                self.reports.append((int(m.group(1)), int(m.group(2))))
            if re.search(r"uipeer: \S+ wall=\S+ " + re.escape(what) + "$", line):
                return
        raise AssertionError("no '%s' in %d s:\n%s" % (what, timeout, "\n".join(self.log[-40:])))

    def step(self, s, timeout=60):
        """Runs a step; the reports that came meanwhile."""
        n = len(self.reports)
        self.p.stdin.write(s + "\n")
        self.p.stdin.flush()
        self.until("done " + s, timeout)
        return self.reports[n:]

    def report(self, rid, timeout=20):
        """Waits for report rid (also one that came already since the last
        look); its parameter."""
        got = self.step("report:%d:%d" % (rid, timeout), timeout + 10)
        return [p for i, p in got if i == rid][-1]

    def close(self):
        if self.p.poll() is not None:
            return
        try:
            self.p.stdin.write("end:201\n")
            self.p.stdin.close()
            self.p.wait(timeout=40)
        except Exception:
            self.p.kill()


def frame_md5s(path, stream):
    """ffmpeg's decode of one video stream ("v:0" front, "v:1" rear): the md5
    of each picture, planar 4:2:0, in order."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:" + stream, "-f", "framemd5", "-"],
                         capture_output=True, text=True, check=True).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines() if line and not line.startswith("#")]


def packets(path, stream):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", stream, "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    return int(out.strip().split(",")[0])


class Playback(unittest.TestCase):
    ctest_one_entry = True  # the steps share one board and one recorder, in order

    @classmethod
    def setUpClass(cls):
        cls.board = Board(daemon=True)
        cls.tmp = tempfile.mkdtemp(prefix="dvr-playback-")
        cls.peer = Peer(cls.board)
        cls.peer.step("wait:24")
        cls.peer.step("cmd:2005")
        cls.peer.report(2006, 30)
        files = recording.recordings(cls.board.path("mnt", "SD0"), "NORMAL")
        assert files, "no settled recording after 2005"
        cls.host_file = files[-1]
        cls.file = "/mnt/SD0/NORMAL/" + os.path.basename(cls.host_file)
        assert cls.file.endswith("_N2.avi"), cls.file
        cls.front = frame_md5s(cls.host_file, "v:0")
        cls.rear = frame_md5s(cls.host_file, "v:1")
        # A second recording, made on the host by the writers' code.
        other = os.path.join(cls.tmp, "other.avi")
        subprocess.run([os.path.join(BUILD, "tests", "make_recording"), other, "4"], check=True)
        os.makedirs(cls.board.path("mnt", "SD0", "MYFOLDER"), exist_ok=True)
        shutil.copy(other, cls.board.path("mnt", "SD0", "MYFOLDER", "other.avi"))
        cls.other_front = frame_md5s(other, "v:0")
        cls.other_frames = packets(other, "v:0")

    @classmethod
    def tearDownClass(cls):
        cls.peer.close()
        cls.board.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # ---- looking at the board ------------------------------------------------------
    def stats(self):
        out = self.board.ctl("decoder", "stats").stdout
        return {k: int(v) for k, v in re.findall(r"(\w+) (\d+)", out)} | {"line": out}

    def last(self):
        """The decoder's last picture and its md5."""
        path = os.path.join(self.tmp, "last.yuv")
        r = self.board.ctl("decoder", "last", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(path, "rb") as f:
            data = f.read()
        return data, hashlib.md5(data).hexdigest()

    def shot(self, name):
        path = os.path.join(self.tmp, name + ".png")
        r = self.board.ctl("screenshot", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        return path

    def rgb(self, png):
        return subprocess.run(["ffmpeg", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                              capture_output=True, check=True).stdout

    def pushed(self):
        return self.stats()["pushed"]

    def eventually(self, done, timeout=20, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            v = done()
            if v:
                return v
            time.sleep(0.1)
        self.fail("no %s within %d s" % (what, timeout))

    def pushes_go_on(self, n=5):
        start = self.pushed()
        self.eventually(lambda: self.pushed() >= start + n, what="pushes")

    # ---- the steps, in order ------------------------------------------------------------
    def test_1_a_failed_channel_set_up_is_tried_again_at_the_next_start(self):
        self.assertEqual(self.board.ctl("fault", "dec-param", "1").returncode, 0)
        self.peer.step("cmd:2041")
        self.peer.step("play:" + self.file)
        self.peer.report(2050)
        # The decoder is opened once the start sent its 2050.
        s = self.eventually(lambda: (lambda s: s if s["opens"] else None)(self.stats()), what="an open")
        self.assertEqual((s["opens"], s["param"], s["maps"], s["starts"]), (1, 0, 0, 0), s["line"])
        self.peer.step("cmd:2046")
        self.peer.report(2046)
        self.assertEqual(self.pushed(), 0)
        # The next start sets up again; a failed query pushes nothing (the
        # recorder logs it and the decoder sees no push).
        self.assertEqual(self.board.ctl("fault", "dec-query", "30").returncode, 0)
        log_at = len(self.peer.log)
        self.peer.step("play:" + self.file)
        s = self.eventually(lambda: (lambda s: s if s["starts"] else None)(self.stats()), what="a start")
        self.assertEqual((s["opens"], s["param"], s["maps"], s["starts"]), (2, 1, 1, 1), s["line"])
        self.pushes_go_on()
        s = self.stats()
        self.peer.step("wait:0.5")  # takes in the recorder's lines so far
        refused = sum("cmd(V_DECODER_BUFFER_QUARY)" in line for line in self.peer.log[log_at:])
        self.assertEqual(refused, 30)
        self.assertEqual(s["dropped"], 0, s["line"])

    def test_2_the_front_camera_plays_at_30_pictures_a_second(self):
        reports = self.peer.reports
        frames = [p for i, p in reports if i == 2051]
        fps = [p for i, p in reports if i == 2050]
        self.assertEqual(frames[-1], len(self.front))
        self.assertEqual(frames[-1], packets(self.host_file, "v:0"))
        self.assertEqual(fps[-1], 30)
        # The rate, over 10 s of the host's clock between the two counts.
        # Each count is read by a program that takes its time on a loaded
        # machine: the count was taken somewhere within its call, so the
        # window is known to within the two calls' lengths.
        def count():
            a = time.monotonic()
            n = self.pushed()
            b = time.monotonic()
            return n, a, b
        before, a0, b0 = count()
        time.sleep(10)
        after, a1, b1 = count()
        n = after - before
        slowest, fastest = n * 10 / (b1 - a0), n * 10 / (a1 - b0)
        self.assertTrue(slowest <= 301 and fastest >= 288,
                        "%d pushes in %.2f to %.2f s" % (n, a1 - b0, b1 - a0))
        _, md5 = self.last()
        self.assertIn(md5, self.front)
        self.peer.step("cmd:2048")
        first = self.peer.report(2048)
        self.pushes_go_on(30)
        self.peer.step("cmd:2048")
        second = self.peer.report(2048)
        self.assertGreater(second, first)

    def test_3_a_pause_holds_the_picture_which_is_the_decoded_one_on_the_lcd(self):
        self.peer.step("cmd:2025=1")  # the user interface's layer lets the video through
        self.peer.step("cmd:2047")
        # Held once two looks 0.3 s apart see the same count.
        def held():
            a = self.pushed()
            time.sleep(0.3)
            return self.pushed() == a
        self.eventually(held, what="held pushes")
        n = self.pushed()
        a = self.shot("paused-a")
        time.sleep(2)
        b = self.shot("paused-b")
        self.assertEqual(self.rgb(a), self.rgb(b))
        self.assertEqual(self.pushed(), n)
        data, md5 = self.last()
        self.assertIn(md5, self.front)
        raw = os.path.join(self.tmp, "last.yuv")
        p = subprocess.run(["ffmpeg", "-hide_banner", "-i", a, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                            "%dx%d" % (W, H), "-i", raw, "-filter_complex",
                            "[1]scale=800:480:flags=bilinear,format=rgb24[ref];[0]format=rgb24[shot];[shot][ref]psnr",
                            "-f", "null", "-"], capture_output=True, text=True, timeout=60)
        value = float(re.search(r"average:([0-9.]+|inf)", p.stderr).group(1))
        print("paused LCD against the decoded picture: %.1f dB" % value)
        self.assertGreater(value, 28)
        self.peer.step("cmd:2047")
        self.pushes_go_on()

    def test_4_a_seek_to_50_shows_a_key_picture_near_the_middle(self):
        self.peer.step("cmd:2049=50")
        self.pushes_go_on(3)
        _, md5 = self.last()
        self.assertIn(md5, self.front)
        at = self.front.index(md5)
        n = len(self.front)
        self.assertTrue(0.35 * n <= at <= 0.65 * n, "picture %d of %d" % (at, n))

    def test_5_the_switch_shows_the_rear_camera_and_back(self):
        for want, pictures in ((1, self.rear), (0, self.front)):
            t0 = time.monotonic()
            self.peer.step("cmd:2043")
            self.assertEqual(self.peer.report(2044, 20), want)
            self.assertGreater(time.monotonic() - t0, 2.5)
            self.pushes_go_on(3)
            _, md5 = self.last()
            self.assertIn(md5, pictures)

    def test_6_another_file_replaces_the_one_playing_without_a_quit(self):
        n = len(self.peer.reports)
        self.peer.step("play:/mnt/SD0/MYFOLDER/other.avi")
        self.assertEqual(self.peer.report(2051), self.other_frames)
        self.assertEqual(self.peer.report(2050), 30)
        self.pushes_go_on(3)
        _, md5 = self.last()
        self.assertIn(md5, self.other_front)
        self.assertNotIn(2046, [i for i, _ in self.peer.reports[n:]])
        self.assertEqual(self.stats()["starts"], 1, "a file change does not start the decoder")

    def test_7_the_end_is_reported_once(self):
        self.peer.report(2045, 20)
        got = self.peer.step("wait:1")
        self.assertEqual([i for i, _ in self.peer.reports].count(2045), 1)
        self.assertNotIn(2045, [i for i, _ in got])

    def test_8_files_that_cannot_play_end_once(self):
        card = self.board.path("mnt", "SD0", "MYFOLDER")
        with open(self.host_file, "rb") as f:
            whole = f.read()
        bad = {"empty.avi": b"", "five.avi": b"RIFF\x04", "rifx.avi": b"RIFX" + whole[4:],
               "header.avi": whole[:1500], "noriff.avi": b"\0" * 4096}
        for name, data in bad.items():
            with open(os.path.join(card, name), "wb") as f:
                f.write(data)
        with open(os.path.join(card, "gone.avi"), "wb") as f:
            f.write(whole[:100000])
        os.unlink(os.path.join(card, "gone.avi"))
        for name in list(bad) + ["gone.avi"]:
            with self.subTest(name):
                n = len(self.peer.reports)
                self.peer.step("play:/mnt/SD0/MYFOLDER/" + name)
                self.assertEqual(self.peer.report(2050), -1)
                self.peer.report(2045)
                self.peer.step("cmd:2048")
                self.assertEqual(self.peer.report(2048), 0)
                self.peer.step("cmd:2046")
                self.peer.report(2046)
                ids = [i for i, _ in self.peer.reports[n:]]
                self.assertEqual(ids.count(2045), 1, ids)
        log = "\n".join(self.peer.log)
        self.assertIn("VIDEO file size is zero. retry open to prev file", log)
        self.assertIn("can't detect file format", log)

    def test_9_the_quit_turns_the_output_off_and_2007_brings_the_cameras_back(self):
        before = self.stats()
        self.peer.step("play:" + self.file)
        self.pushes_go_on(3)
        s = self.stats()
        self.assertEqual((s["opens"], s["param"], s["starts"]), (2, 1, before["starts"] + 1),
                         "a later playback only starts the decoder")
        self.peer.step("cmd:2046")
        self.peer.report(2046)

        def mean(png):
            px = self.rgb(png)
            return sum(px[::97]) / len(px[::97])
        self.eventually(lambda: mean(self.shot("off")) < 8, what="a dark LCD")
        self.peer.step("cmd:2007=1")
        # Decoded mode left the mux's layout at channel 0 in full; the user
        # interface sends its live layout again as it leaves the player.
        self.peer.step("cmd:2023=0")
        self.eventually(lambda: mean(self.shot("cameras")) > 30, timeout=30, what="the cameras on the LCD")

    def test_9z_the_speaker_played_the_sound_track_in_order(self):
        sound = self.board.path("sound")
        if not os.path.isdir(sound):
            self.skipTest("this board has no sound card")
        self.peer.close()  # the recorder's output stream ends with it
        played = [line for line in self.board.ctl("sound").stdout.splitlines() if "program=tracor" in line]
        self.assertTrue(played, "no stream of tracor")
        with open(os.path.join(sound, played[0].split()[0] + ".wav"), "rb") as f:
            wav = f.read()
        data = wav[wav.index(b"data") + 8:]
        track = subprocess.run(["ffmpeg", "-v", "error", "-i", self.host_file, "-map", "0:a", "-f", "s16le", "-"],
                               capture_output=True, check=True).stdout
        head = track[:5 * 22050 * 2]  # the first 5 s, played whole before the first pause
        self.assertGreater(len(head), 22050 * 2)
        self.assertGreaterEqual(data.find(head), 0, "the track's first seconds in order on the speaker")


if __name__ == "__main__":
    unittest.main()
