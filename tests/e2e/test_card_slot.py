"""The card's slot, devices and mount on the board: /bin/mount and
/bin/umount for every program of the board, `card remove|insert` across a
power cycle, and the formatter acting on the card in the slot whether it is
mounted or not."""
import os
import re
import subprocess
import unittest

from board import Board, hold

CTEST_TIMEOUT = 120

CARD_LINE = "/dev/mmcblk0p1 /mnt/SD0 vfat rw,"
FORMAT = "/nand1/roadlens/bin/mkfs.ffat -n ROADLENS -F 32 -s 128 /dev/mmcblk0p1 -P 50/30/10/5/4/1"


class CardSlot(unittest.TestCase):
    def setUp(self):
        self.board = Board(daemon=True)
        self.addCleanup(self.board.close)
        self.card = self.board.path("mnt", "SD0")

    def sh(self, script):
        return self.board.sh(script, timeout=60)

    def mounts(self):
        with open(self.board.path("run", "proc", "mounts")) as f:
            return [line for line in f if " /mnt/SD0 " in line]

    def card_reports(self):
        """The card reports the board's report device has sent."""
        try:
            with open(self.board.path("run", "report.log")) as f:
                return sum(" REPORT_CARD " in line for line in f)
        except FileNotFoundError:
            return 0

    def hold(self, script):
        return hold(self, self.board, script)

    def test_umount_and_mount_for_every_program(self):
        with open(os.path.join(self.card, "kept.txt"), "w") as f:
            f.write("on the card\n")
        self.hold("exec 3< /mnt/SD0/kept.txt")

        r = self.sh("umount /mnt/SD0")
        self.assertEqual(r.returncode, 32)
        self.assertIn("target is busy", r.stderr)
        self.assertEqual(len(self.mounts()), 1)

        r = self.sh("umount -l /mnt/SD0 && ls -A /mnt/SD0 && touch /mnt/SD0/new")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "", "an unmounted card's folder is empty")
        self.assertIn("Read-only file system", r.stderr)
        self.assertEqual(self.mounts(), [])
        r = self.sh("umount /mnt/SD0")
        self.assertEqual((r.returncode, r.stderr), (32, "umount: /mnt/SD0: not mounted.\n"))

        # the whole card mounts too; /proc/mounts names the device
        r = self.sh("mount /dev/mmcblk0 /mnt/SD0 && cat /mnt/SD0/kept.txt && grep ' /mnt/SD0 ' /proc/mounts")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("on the card\n/dev/mmcblk0 /mnt/SD0 vfat rw,"), r.stdout)
        r = self.sh("mount /dev/mmcblk0p1 /mnt/SD0")
        self.assertEqual(r.returncode, 32)
        self.assertIn("already mounted", r.stderr)
        for device, point in (("/dev/sda1", "/mnt/SD0"), ("/dev/mmcblk0p1", "/tmp")):
            r = self.sh("mount %s %s" % (device, point))
            self.assertEqual(r.returncode, 32, device + " " + point)

        # the formatter clears the card in the slot, unmounted as well
        self.assertEqual(self.sh("umount /mnt/SD0").returncode, 0)
        r = self.sh(FORMAT)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(os.listdir(self.card), [])
        self.assertEqual(self.mounts(), [])

    def test_a_card_taken_out_and_put_back_across_a_power_cycle(self):
        with open(os.path.join(self.card, "kept.txt"), "w") as f:
            f.write("on the card\n")
        holder = self.hold("cd /mnt/SD0")
        r = self.board.ctl("card", "remove")
        self.assertEqual(r.returncode, 0, r.stderr)
        holder.kill()
        holder.wait()
        self.assertEqual(self.board.ctl("card", "remove").returncode, 1)
        self.assertIn("ffat: the card was taken out", self.board.log())
        self.assertEqual(self.card_reports(), 1, "the card report, once")

        def without_card(daemon=True):
            r = self.sh("ls /dev; ls -A /mnt/SD0; mount /dev/mmcblk0p1 /mnt/SD0; echo status $?; " + FORMAT)
            self.assertNotIn("mmcblk0", r.stdout.partition("status 32")[0])
            self.assertIn("status 32", r.stdout)
            self.assertIn("unable to open /dev/mmcblk0p1", r.stdout)
            self.assertEqual(self.mounts(), [])
            if daemon:
                self.assertIn("special device /dev/mmcblk0p1 does not exist", r.stderr)
                self.assertIn("slot out", self.board.ctl("card", "status").stdout)

        without_card()
        self.board.down()
        without_card(daemon=False)  # a sandbox of its own
        self.board.up()
        without_card()
        self.assertEqual(os.listdir(self.card), ["kept.txt"], "the card outside keeps its files")

        r = self.board.ctl("card", "insert")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.board.ctl("card", "insert").returncode, 1)
        self.assertEqual(self.card_reports(), 2)
        for step in ("inserted", "one-shot", "power cycle"):
            if step == "one-shot":
                self.board.down()
            elif step == "power cycle":
                self.board.up()
            r = self.sh("cat /mnt/SD0/kept.txt; ls /dev | grep mmcblk0")
            self.assertEqual(r.stdout, "on the card\nmmcblk0\nmmcblk0p1\n", r.stderr)
            self.assertEqual(len(self.mounts()), 1)
            self.assertTrue(self.mounts()[0].startswith(CARD_LINE))


def status(board):
    """`card status` as {key: rest of the line} (the first line of each key)."""
    out = {}
    for line in board.ctl("card", "status").stdout.splitlines():
        key, _, rest = line.partition(" ")
        out.setdefault(key, rest)
    return out


def minfo(path):
    r = subprocess.run(["minfo", "-i", path, "::"], capture_output=True, text=True, timeout=30)
    return r.stdout + r.stderr


class CardBootSectors(unittest.TestCase):
    ctest_one_entry = True

    def test_what_the_card_devices_read_and_who_changes_it(self):
        board = Board(daemon=True)
        self.addCleanup(board.close)
        boot = board.path("mnt", "SD0.boot")
        self.assertEqual(os.path.getsize(boot), 8 << 30)
        st = status(board)
        self.assertEqual((st["slot"], st["mount"], st["label"], st["volume"], st["fsinfo"]),
                         ("in", "rw", "VEXATOPZ", "ROADLENS", "match"))
        self.assertIn('disk type="VEXATOPZ"', minfo(boot))

        # both devices read the partition: its boot sectors, zeros after them
        r = board.sh("head -c 65536 /dev/mmcblk0p1 | od -An -tx1 | md5sum; head -c 65536 /dev/mmcblk0 | od -An -tx1 "
                     "| md5sum; tail -c +65537 /dev/mmcblk0p1 | head -c 1048576 | tr -d '\\000' | wc -c")
        with open(boot, "rb") as f:
            first = f.read(65536)
        here = subprocess.run("od -An -tx1 | md5sum", shell=True, input=first, capture_output=True).stdout.decode()
        self.assertEqual(r.stdout.splitlines(), [here.strip(), here.strip(), "0"], r.stderr)

        # the board's own writes leave them alone; another system's do not
        self.assertEqual(board.sh("mkdir -p /mnt/SD0/NORMAL && echo x > /mnt/SD0/NORMAL/a.avi").returncode, 0)
        with open(boot, "rb") as f:
            self.assertEqual(f.read(65536), first)
        free = re.search(r"free clusters=(\d+)", minfo(boot)).group(1)
        r = board.ctl("card", "foreign-write", "System Volume Information/IndexerVolumeGuid")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(board.path("mnt", "SD0"), "System Volume Information",
                                                    "IndexerVolumeGuid")))
        self.assertEqual(status(board)["fsinfo"], "differ")
        self.assertEqual(int(re.search(r"free clusters=(\d+)", minfo(boot)).group(1)), int(free) - 2,
                         "a folder and a file of a cluster each")
        for bad in ("../outside", "/abs", "a//b", "dir/"):
            r = board.ctl("card", "foreign-write", bad)
            self.assertEqual(r.returncode, 1, bad)
        self.assertFalse(os.path.exists(board.path("mnt", "outside")))
        r = board.sh("./bin/fsck.fat /dev/mmcblk0p1")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn('file system label "VEXATOPZ"', r.stdout)
        self.assertIn("signatures AXeV AXEV: differ", r.stdout)

        # an image made elsewhere gives its boot sectors, the card keeps its size
        img = board.path("plain.img")
        subprocess.run(["mkfs.fat", "-F", "32", "-s", "128", "-S", "512", "-C", img, "5000000"],
                       check=True, capture_output=True)
        self.assertEqual(board.ctl("card", "boot-image", img).returncode, 0)
        with open(img, "rb") as a, open(boot, "rb") as b:
            self.assertEqual(b.read(65536), a.read(65536))
        self.assertEqual(os.path.getsize(boot), 8 << 30)
        st = status(board)
        self.assertEqual((st["label"], st["fsinfo"]), ("FAT32", "differ"))
        r = board.sh("./bin/fsck.fat /dev/mmcblk0p1")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("78113 data clusters", r.stdout)
        short = board.path("short.img")
        with open(short, "wb") as f:
            f.write(b"\0" * 100)
        r = board.ctl("card", "boot-image", short)
        self.assertEqual(r.returncode, 1)
        self.assertIn("512", r.stderr)
        self.assertEqual(board.ctl("card", "boot-image", board.path("none.img")).returncode, 1)

        # every format writes the formatter's boot sectors again
        r = board.sh("/nand1/roadlens/bin/mkfs.ffat -n CARD2 -F 32 -s 64 /dev/mmcblk0 -P 50/30/10/5/4/1")
        self.assertEqual(r.returncode, 0, r.stdout)
        st = status(board)
        self.assertEqual((st["label"], st["volume"], st["fsinfo"]), ("VEXATOPZ", "CARD2", "match"))
        r = board.sh("./bin/fsck.fat /dev/mmcblk0p1")
        self.assertIn("64 sectors per cluster", r.stdout)
        # a damaged boot sector is told apart
        with open(boot, "r+b") as f:
            f.seek(510)
            f.write(b"\0\0")
        r = board.sh("./bin/fsck.fat /dev/mmcblk0p1")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("no boot sector signature", r.stdout)


if __name__ == "__main__":
    unittest.main()
