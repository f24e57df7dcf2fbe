"""The board's card: the recorder's start-up recovery of unfinished
recordings (checked with ffprobe and ffmpeg); the card driver's area table
read by the recorder, the area formatter, the read-only card, and the
rotation of recordings within their areas through the recorder's disk
manager."""
import os
import re
import subprocess
import unittest

from board import BUILD, Board, BoardTest, hold
from waits import eventually

CTEST_TIMEOUT = 120  # seconds for each ctest entry of this file

MAKE = os.path.join(BUILD, "tests", "make_recording")
ROTATE = os.path.join(BUILD, "tests", "card_rotate")
MiB = 1 << 20
# The user interface's formatter command (label, device, shares).
FORMAT = "/nand1/roadlens/bin/mkfs.ffat -n %s -F 32 -s 128 %s -P %s"
AREAS = ("CFT", "NOR", "PRK", "EVT", "USR", "KEP", "LOG")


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


def read_layout(board):
    """The areas the formatter wrote beside the card: cluster size, {area: (start, end)}."""
    cluster, areas = 0, {}
    with open(board.path("mnt", "SD0.ffat")) as f:
        for line in f:
            w = line.split()
            if w[0] == "cluster":
                cluster = int(w[1])
            elif w[0] in AREAS:
                areas[w[0]] = (int(w[1]), int(w[2]))
    return cluster, areas


def sparse(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)


class CardOnTheBoard(unittest.TestCase):
    """A board with its daemon (the card driver) and a card of 4 GiB."""

    def setUp(self):
        self.board = Board(daemon=True, create=("--card-size", "4G"))
        self.addCleanup(self.board.close)
        self.card = self.board.path("mnt", "SD0")

    def format(self, shares, device="/dev/mmcblk0p1"):
        # run through a shell and read back, as the user interface does
        return self.board.sh(FORMAT % ("ROADLENS", device, shares))

    def hold(self, script):
        return hold(self, self.board, script)

    def mount_line(self):
        r = self.board.sh("grep ' /mnt/SD0 ' /proc/mounts")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_the_formatter_lays_out_the_shares_and_the_recorder_reads_them(self):
        sparse(os.path.join(self.card, "NORMAL", "20140313_101112_N2.avi"), 3 * MiB)
        sparse(os.path.join(self.card, "SYSTEM", "sysenv.cfg"), 100)
        holder = self.hold("exec 3< /mnt/SD0/SYSTEM/sysenv.cfg")
        r = self.format("20/60/10/5/4/1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("busy", r.stdout)
        self.assertTrue(os.path.exists(os.path.join(self.card, "SYSTEM", "sysenv.cfg")), "a busy card is kept")
        holder.kill()
        holder.wait()

        r = self.format("20/60/10/5/4/1", device="/dev/sda1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("unable to open /dev/sda1", r.stdout)

        r = self.format("20/60/10/5/4/1")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertNotIn("busy", r.stdout)
        self.assertEqual(os.listdir(self.card), [], "the format clears the card")
        cluster, areas = read_layout(self.board)
        self.assertEqual(cluster, 65536)
        clusters = (4096 * MiB) // cluster
        for name, share in zip(AREAS[1:], (20, 60, 10, 5, 4, 1)):
            start, end = areas[name]
            self.assertAlmostEqual((end - start + 1) / clusters, share / 100, delta=0.006, msg=name)

        r = self.board.run("python3", "uipeer.py", "handshake", "--then", "201")
        self.assertEqual(r.returncode, 0, r.stdout[-3000:])
        self.assertNotIn("FFAT AREA TABLE ERROR", r.stdout)
        for name in AREAS:
            start, end = areas[name]
            self.assertIn("[PARTS_%s] start: %8d end: %8d length: %8d" % (name, start, end, end - start), r.stdout)
        self.assertRegex(r.stdout, r"\[PARTS_PRK\] used:0 max:2\.\d\dG")

    def test_a_read_only_card_is_reported_and_left_alone(self):
        cut = os.path.join(self.card, "NORMAL", "20140313-101112_N2.avi")
        os.makedirs(os.path.dirname(cut))
        self.assertEqual(subprocess.run([MAKE, cut, "4", "400000"], capture_output=True).returncode, 0)
        before = os.stat(cut)

        # A file open for writing does not keep the card writable: as on a
        # card the kernel turned read-only under its writers, that file's
        # writes fail too, and so does every new one.
        note = os.path.join(self.card, "note.txt")
        go, answer = self.board.path("nand1", "go"), self.board.path("nand1", "answer")
        holder = self.hold("exec 3>> /mnt/SD0/note.txt; echo before >&3; "
                           "(while [ ! -e /nand1/go ]; do sleep 0.05; done; "
                           "if echo after >&3; then echo wrote; else echo refused; fi > /nand1/answer) & true")
        r = self.board.ctl("card", "ro")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(self.mount_line(), r"^/dev/mmcblk0p1 /mnt/SD0 vfat ro,")
        open(go, "w").close()
        self.assertTrue(eventually(lambda: os.path.exists(answer) and os.path.getsize(answer), 10))
        with open(answer) as f:
            self.assertEqual(f.read(), "refused\n")
        with open(note) as f:
            self.assertEqual(f.read(), "before\n")
        r = self.board.sh("touch /mnt/SD0/NORMAL/x")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Read-only file system", r.stderr)
        holder.kill()
        holder.wait()

        r = self.board.run("python3", "uipeer.py", "handshake", "--then", "201")
        self.assertEqual(r.returncode, 0, r.stdout[-3000:])
        reports = re.search(r"reports after the end: \[(.*)\]", r.stdout).group(1)
        self.assertIn("2055", reports.split(", "))
        self.assertNotIn("Recovery OK", r.stdout)
        after = os.stat(cut)
        self.assertEqual((after.st_size, after.st_mtime_ns), (before.st_size, before.st_mtime_ns))
        self.assertIn("ffat: the card is read-only", self.board.log())

        r = self.board.ctl("card", "rw")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(" rw,", self.mount_line())
        self.assertEqual(self.board.sh("touch /mnt/SD0/x").returncode, 0)

        # A format repairs a card the kernel made read-only.
        self.assertEqual(self.board.ctl("card", "ro").returncode, 0)
        r = self.format("50/30/10/5/4/1")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn(" rw,", self.mount_line())
        self.assertEqual(os.listdir(self.card), [])

    def test_recordings_rotate_within_their_areas_oldest_first(self):
        self.assertEqual(self.format("50/30/10/5/4/1").returncode, 0)
        kept = {}
        for day in range(1, 7):  # 300 MiB against a share of 163 MiB
            name = "201403%02d_101010_N2.avi" % day
            sparse(os.path.join(self.card, "MYFOLDER", name), 50 * MiB)
            kept[name] = 50 * MiB
        tool = self.board.install(ROTATE)
        r = self.board.run(tool, "N:500:6", "P:300:6", "E:100:5", "A:40:4", timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-2000:])
        self.assertIn("\ndone\n", r.stdout)

        rounds = re.findall(r"^round (\d+) (\w+) used (-?\d+) max (\d+)$", r.stdout, re.M)
        self.assertEqual(len(rounds), 6 * 4)
        for n, area, used, quota in rounds:
            self.assertLessEqual(int(used), int(quota), "round %s %s" % (n, area))

        cluster, areas = read_layout(self.board)
        made = re.findall(r"^made /mnt/SD0/(\S+)$", r.stdout, re.M)
        for folder, area in (("NORMAL", "NOR"), ("PARK", "PRK"), ("EVENT", "EVT"), ("MANUAL", "USR")):
            mine = [m for m in made if m.startswith(folder + "/")]
            left = [m for m in mine if os.path.exists(os.path.join(self.card, m))]
            self.assertTrue(0 < len(left) < len(mine), "%s: %d of %d left" % (folder, len(left), len(mine)))
            self.assertEqual(left, mine[-len(left):], folder + ": the oldest go first")
            # measured here: every file of the folder, the one being written too
            start, end = areas[area]
            quota = (end - start) * cluster - 100 * MiB
            used = sum(-(-os.path.getsize(os.path.join(self.card, folder, f)) // cluster) * cluster
                       for f in os.listdir(os.path.join(self.card, folder)))
            self.assertLessEqual(used, quota, folder)
        for written in re.findall(r"^writing /mnt/SD0/(\S+)$", r.stdout, re.M):
            self.assertTrue(os.path.exists(os.path.join(self.card, written)), "open file removed: " + written)
        folder = os.path.join(self.card, "MYFOLDER")
        self.assertEqual({f: os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder)}, kept)
        log = self.board.log()
        self.assertIn("ffat: start notice", log)
        self.assertIn("ffat: close notice", log)


class ReadOnlyAtCreation(unittest.TestCase):
    ctest_one_entry = True

    def test_a_board_created_with_a_read_only_card(self):
        board = Board(create=("--card-ro",))
        self.addCleanup(board.close)
        r = board.sh("grep ' /mnt/SD0 ' /proc/mounts; touch /mnt/SD0/x")
        self.assertRegex(r.stdout, r"^/dev/mmcblk0p1 /mnt/SD0 vfat ro,")
        self.assertIn("Read-only file system", r.stderr)


if __name__ == "__main__":
    unittest.main()
