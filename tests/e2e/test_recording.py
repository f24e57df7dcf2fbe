"""Recording end to end: tracor on the virtual board, started and driven by a
scripted user interface (uipeer.py drive), the board's cameras and encoder
module filling the stream ring, impacts on the board's G-sensor; the
recordings on the card checked with ffprobe, ffmpeg and their frame
headers."""
import os
import unittest

from board import BoardTest
from recording import PeerLog, decode_errors, headers, probe, recordings, subsequence

CTEST_TIMEOUT = 420  # seconds for each ctest entry of this file

FRAME_MS = 1000 / 30
# A loaded machine may make the capture lose a picture now and then; the
# encoder's sequence number of a channel counts only the pictures it
# encoded, so it tells a picture the recorder lost from one never encoded.
GAP_MS = 500


def seq_step(a, b):
    """Pictures from header a to header b by the channel's 8-bit sequence."""
    return (b.seq - a.seq) % 256


class Drive(BoardTest):
    ctest_one_entry = True  # one ctest entry per scenario
    ctest_processors = 2  # the encoder keeps two cameras busy for minutes
    daemon = True

    def setUp(self):
        super().setUp()
        self.card = self.board.path("mnt", "SD0")

    def drive(self, *steps, timeout=600):
        r = self.board.run("python3", "uipeer.py", "drive", *steps, timeout=timeout)
        self.assertRan(r)
        self.assertIn("uipeer: ", r.stdout)
        return PeerLog(r.stdout)

    def files(self, folder, letter=None):
        out = recordings(self.card, folder)
        if letter:
            out = [f for f in out if os.path.basename(f).endswith("_%s2.avi" % letter)]
        return out

    def assertFollows(self, earlier, later, what, cut=False):
        """Front pictures of `later` continue those of `earlier`: the next
        picture encoded, no overlap. After a cut the last picture of
        `earlier` lost its frame header (it came after the cut)."""
        a, b = headers(earlier)[-1], headers(later)[0]
        self.assertGreater(b.ms, a.ms, "%s: overlap" % what)
        self.assertLessEqual(b.ms - a.ms, GAP_MS, "%s: gap of %d ms" % (what, b.ms - a.ms))
        self.assertIn(seq_step(a, b), (1, 2) if cut else (1,), "%s: pictures lost" % what)


class Driving(Drive):
    def test_three_minutes_give_minute_files_without_gaps(self):
        log = self.drive("wait:185", "end:201")
        files = self.files("NORMAL", "N")
        self.assertIn(len(files), (3, 4), files)
        self.assertEqual(self.files("NORMAL"), files, "every normal file is _N2")
        self.assertEqual(recordings(self.card, "NORMAL", settled=False), [])
        for f in files[:-1]:
            duration, streams = probe(f)
            # A file is split at the last picture of the second after its
            # front pictures passed 60 s.
            self.assertGreaterEqual(duration, 59.0, f)
            self.assertLessEqual(duration, 62.0, f)
            self.assertEqual([s[0] for s in streams][:3], ["video", "video", "audio"], f)
            self.assertEqual(headers(f)[0].key, True)
        for a, b in zip(files, files[1:]):
            self.assertFollows(a, b, os.path.basename(b))
        self.assertEqual(decode_errors(files[1]), "")
        # Every file opened (2057) is closed (2058); one opened in the last
        # second before 201 holds less than a second and is deleted.
        opened = log.reports().count(2057)
        self.assertEqual(log.reports().count(2058), opened)
        self.assertIn(len(files), (opened - 1, opened))


class Events(Drive):
    def test_record_key_and_impacts(self):
        log = self.drive("wait:15", "key", "report:2062:60", "wait:3", "impact:0.05", "wait:8",
                         "impact:0.5", "report:2062:60", "wait:3", "end:201")
        key = log.step_time("key")
        self.assertTrue(subsequence(log.reports(after=key), [2061, 2058, 2057, 2062]), log.reports(after=key))

        manual = self.files("MANUAL", "A")
        self.assertEqual(len(manual), 1, manual)
        mh = headers(manual[0])
        self.assertTrue(mh[0].key)
        # Starts at a key picture no later than the pre-event time before
        # the key (the pre-event part is counted in records: pictures a
        # loaded machine did not capture make it reach further back); ends
        # at the post-event end (31 s), or earlier at the 35.5 s the writer
        # allows a file.
        self.assertLessEqual(mh[0].ms, key * 1000 - 5000)
        self.assertGreaterEqual(mh[0].ms, key * 1000 - 12000)
        self.assertLessEqual(mh[-1].time, int(key) + 32)
        self.assertGreaterEqual(mh[-1].ms - mh[0].ms, 35000)
        self.assertEqual(decode_errors(manual[0]), "")

        # The normal recording goes on across it: the file before ends where
        # the manual file begins, the one after starts by its end.
        normal = self.files("NORMAL", "N")
        before = [f for f in normal if headers(f)[-1].ms < mh[0].ms]
        after = [f for f in normal if headers(f)[0].ms > mh[0].ms]
        self.assertTrue(before and after, normal)
        self.assertFollows(before[-1], manual[0], "normal file to manual file", cut=True)
        nh = headers(after[0])
        if nh[0].ms > mh[-1].ms:
            self.assertFollows(manual[0], after[0], "manual file to normal file")

        # The weak jolt is no event; the strong one is, in EVENT.
        events = self.files("EVENT", "E")
        self.assertEqual(len(events), 1, events)
        impact = log.step_time("impact:0.5")
        eh = headers(events[0])
        self.assertLessEqual(eh[0].ms, impact * 1000 - 4000)
        self.assertGreaterEqual(eh[0].ms, log.step_time("impact:0.05") * 1000)
        self.assertEqual(decode_errors(events[0]), "")
        # The G-sensor's samples reach the frame headers: at rest 1 g on z,
        # the jolt on x.
        self.assertAlmostEqual(eh[0].gsensor[2], 1.0, places=2)
        self.assertGreater(max(h.gsensor[0] for h in eh), 0.45)


class Parking(Drive):
    def test_parking_switch_and_back(self):
        log = self.drive("wait:8", "cmd:2033=0", "key", "report:2039:30", "wait:1", "cmd:2039", "wait:8",
                         "impact:0.5", "report:2062:60", "wait:2", "drive", "wait:8", "end:201")
        switch = log.step_time("cmd:2033=0")
        parked = log.report_time(2039, after=switch)
        # The key during the mode change is ignored; the normal file ends.
        changing = log.reports(after=switch, before=parked + 0.001)
        self.assertNotIn(2061, changing)
        self.assertTrue(subsequence(changing, [2058, 2039]), changing)
        # Parked: an impact records an event file (motion would give "_P"),
        # and no normal file is opened until the way back to driving.
        back = log.step_time("drive")
        self.assertNotIn(2057, log.reports(after=parked, before=back))
        events = self.files("EVENT", "E")
        self.assertEqual(len(events), 1, events)
        eh = headers(events[0])
        self.assertGreater(eh[0].ms, parked * 1000 - 7000)
        self.assertEqual(decode_errors(events[0]), "")
        self.assertTrue(subsequence(log.reports(after=back), [2057, 2040]))
        normal = self.files("NORMAL", "N")
        # The normal reader starts a second back when the file opens.
        self.assertTrue(any(headers(f)[0].ms > back * 1000 - 1500 for f in normal), "a normal file after the way back")


class PowerCut(Drive):
    def test_sigkill_leaves_files_the_next_start_repairs(self):
        log = self.drive("wait:20", "kill", "start", "wait:10", "key", "wait:10", "kill", "start", "wait:5",
                         "end:201")
        self.assertGreaterEqual(log.text.count("step start"), 2)
        for folder in ("NORMAL", "MANUAL"):
            self.assertEqual(recordings(self.card, folder, settled=False), [], folder)
        normal, manual = self.files("NORMAL", "N"), self.files("MANUAL", "A")
        self.assertTrue(normal)
        self.assertEqual(len(manual), 1, manual)
        # The file cut in the middle of the first 20 s, and the manual file
        # cut 10 s into its event, repaired up to the cut.
        first = normal[0]
        duration, _ = probe(first)
        self.assertGreater(duration, 10, first)
        self.assertLess(headers(first)[-1].ms, log.step_time("kill") * 1000 + 1000)
        for f in (first, manual[0]):
            self.assertEqual(decode_errors(f), "", f)
        self.assertGreater(probe(manual[0])[0], 8)


if __name__ == "__main__":
    unittest.main()
