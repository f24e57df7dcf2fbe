"""The recorder's start-up on the board's card: unfinished recordings that a
power loss left are repaired and settled, too-short ones removed, other
files left alone; checked with ffprobe and ffmpeg."""
import os
import subprocess
import unittest

from board import BUILD, BoardTest

MAKE = os.path.join(BUILD, "tests", "make_recording")


def tool(*cmd):
    return subprocess.run(list(cmd), capture_output=True, text=True, timeout=60)


class CardRecovery(BoardTest):
    daemon = True

    def test_unfinished_recordings_are_repaired_or_removed_at_start(self):
        card = self.board.path("mnt/SD0")
        for folder in ("NORMAL", "EVENT", "MANUAL"):
            os.makedirs(os.path.join(card, folder))
        cut = os.path.join(card, "NORMAL", "20140313-101112_N2.avi")
        short = os.path.join(card, "EVENT", "20140313-101500_E2.avi")
        notes = os.path.join(card, "MANUAL", "notes-2014.txt")
        self.assertEqual(tool(MAKE, cut, "10", "2500000").returncode, 0)
        self.assertEqual(tool(MAKE, short, "2", "90000").returncode, 0)
        with open(notes, "w") as f:
            f.write("not a recording\n")

        r = self.board.run("python3", "uipeer.py", "handshake", "--then", "201")
        self.assertRan(r)
        self.assertIn("Recovery OK : /mnt/SD0/NORMAL/20140313_101112_N2.avi", r.stdout)

        done = os.path.join(card, "NORMAL", "20140313_101112_N2.avi")
        self.assertFalse(os.path.exists(cut))
        self.assertTrue(os.path.exists(done))
        self.assertFalse(os.path.exists(short))
        with open(notes) as f:
            self.assertEqual(f.read(), "not a recording\n")
        for folder in ("NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"):
            self.assertTrue(os.path.isdir(os.path.join(card, folder)), folder)

        probe = tool("ffprobe", "-v", "error", "-count_packets", "-show_entries",
                     "stream=codec_type,codec_name,width,height,nb_read_packets", "-of", "csv=p=0", done)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        rows = [line.split(",") for line in probe.stdout.split()]
        self.assertEqual([row[0] for row in rows], ["h264", "h264", "pcm_s16le", "unknown"])
        self.assertEqual(rows[0][1:4], ["video", "1280", "720"])
        self.assertGreater(int(rows[0][4]), 100)
        decode = tool("ffmpeg", "-nostdin", "-v", "error", "-i", done, "-map", "0:0", "-map", "0:1", "-f", "null", "-")
        self.assertEqual((decode.returncode, decode.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
