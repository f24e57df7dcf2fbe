"""The flashing tool and the micom reset tool on the virtual board: images
built by mkfwimage on the board's card, written by /bin/qmr7720_fwup into
the NAND's areas and partitions (files of the board folder, compared with
the images), the SD/MMC boot areas, the micom's flash through its
bootloader (compared with srecord's flat image of the HEX file), and
linkprobe's reset. Each class shares one board."""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from board import BUILD, Board
from waits import eventually

MKFWIMAGE = os.path.join(BUILD, "bin", "mkfwimage")
TOOL = "/bin/qmr7720_fwup"
TINY, BOOT = 93323264, 93325312  # the settings records in partition 1
ERASED = 92160000
CTEST_TIMEOUT = 180

PROGRAM = """
        processor 16f1828
        #include <p16f1828.inc>
        __CONFIG _CONFIG1, _FOSC_INTOSC & _WDTE_OFF & _PWRTE_ON & _MCLRE_ON
        __CONFIG _CONFIG2, _LVP_OFF
        org 0x0000
        goto start
        org 0x0004
        retfie
start:
        banksel TRISC
        clrf TRISC
        banksel LATC
loop:
        movlw 0x55
        movwf LATC
        movlw 0xAA
        movwf LATC
        goto loop
        org 0x0100
        retlw 0x0F
        retlw 0x04
        retlw 0x05
        end
"""


def digest(path, at=0, n=None):
    with open(path, "rb") as f:
        f.seek(at)
        return hashlib.sha1(f.read(n) if n is not None else f.read()).hexdigest()


class FwupBoard(unittest.TestCase):
    """One board with its daemon for the class; files on the host in self.tmp."""

    ctest_one_entry = True

    @classmethod
    def setUpClass(cls):
        cls.board = Board(daemon=True)
        cls.tmp = tempfile.mkdtemp(prefix="dvr-fwup-")

    @classmethod
    def tearDownClass(cls):
        cls.board.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def host(self, name, data=None):
        path = os.path.join(self.tmp, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def card(self, name):
        return self.board.path("mnt", "SD0", name)

    def image(self, kind, name, *parts, length=None):
        """mkfwimage KIND with the parts (bytes) into the card as NAME."""
        files = [self.host("%s.part%d" % (name, i), p) for i, p in enumerate(parts)]
        out = self.card(name)
        cmd = [MKFWIMAGE, kind] + (["--length", str(length)] if length else [])
        cmd += [out] + files if kind == "fai" else files + [out]
        subprocess.run(cmd, check=True)
        with open(out, "rb") as f:
            return f.read()

    def fwup(self, *args, code=0, shell=False):
        r = self.board.sh(" ".join([TOOL] + list(args))) if shell else self.board.run(TOOL, *args)
        self.assertEqual(r.returncode, code, r.stdout[-4000:] + r.stderr[-2000:])
        return r.stdout

    def nand_log(self):
        return self.board.ctl("nand", "log").stdout.splitlines()

    def requests(self, since):
        """The nand log's lines after the first `since`, without their time."""
        return [l.split(" ", 1)[1] for l in self.nand_log()[since:]]

    def dev(self, name):
        return self.board.path("dev", name)


class Writers(FwupBoard):
    def test_boot_loader_and_mtd_images_land_in_their_areas(self):
        loader = self.image("rom", "L.rom", os.urandom(100000))
        out = self.fwup("-f", "/mnt/SD0/L.rom", "-t", "bootloader")
        self.assertIn("Update bootloader from /mnt/SD0/L.rom (100032 bytes) --> SUCCESS", out)
        self.assertEqual(subprocess.run(["cmp", self.dev("ndda-boot.bin"), self.card("L.rom")]).returncode, 0)
        self.assertEqual(len(loader), 100032)

        for payload, blocks in [(16384, 1), (16385, 2)]:
            since = len(self.nand_log())
            os_image = self.image("mtd", "os.mtd", os.urandom(payload))
            # the updater's command line, through the shell
            out = self.fwup("-f", "/mnt/SD0/os.mtd", "-t", "mtd", shell=True)
            self.assertIn("Update mtd from /mnt/SD0/os.mtd (%d bytes) --> SUCCESS" % payload, out)
            self.assertEqual("WARNING: Check MTD Image size !!!" in out, blocks == 2)
            self.assertEqual(self.requests(since), ["ndda NAND_INIT_MTD_AREA payload=%d block=0 -> 0" % payload] + [
                "ndda NAND_WRITE_MTD_BLOCK payload=%d block=%d -> 0" % (payload, b) for b in range(blocks)])
            with open(self.dev("ndda-mtd.bin"), "rb") as f:
                self.assertEqual(f.read(), os_image[64:])

    def test_kernel_ramdisk_and_sd_mmc_pages_go_to_their_sectors(self):
        kernel = self.image("rom", "k.rom", os.urandom(4065))
        self.assertEqual(len(kernel), 4097)
        with open(self.card("rd.bin"), "wb") as f:
            f.write(os.urandom(5000))
        open(self.card("empty.bin"), "wb").close()
        page = "area=%d sector=%d count=8 bytes=4096 -> 0"
        cases = [
            (["-f", "/mnt/SD0/k.rom", "-t", "kernel"], "Update kernel from /mnt/SD0/k.rom (4097 bytes) --> SUCCESS",
             ["ndda NAND_WRITE_KERNEL_PAGE " + page % (0, s) for s in (8, 16)]),
            (["-f", "/mnt/SD0/rd.bin", "-t", "ramdisk", "-k", "4"], " kernel size : 4 MByte",
             ["ndda NAND_WRITE_KERNEL_PAGE " + page % (0, s) for s in (8 + 8192, 16 + 8192)]),
            (["-f", "/mnt/SD0/k.rom", "-t", "bootloader", "-s", "/dev/mmcblk0"],
             "1111Update bootloader from /mnt/SD0/k.rom (4097 bytes) --> SUCCESS",
             ["mmcblk0 SDMMC_WRITE_BOOT_PAGE " + page % (0, s) for s in (0, 8)]),
            (["-f", "/mnt/SD0/k.rom", "-t", "kernel", "-s", "/dev/mmcblk1"], " target SD/MMC devive name : /dev/mmcblk1",
             ["mmcblk1 SDMMC_WRITE_BOOT_PAGE " + page % (1, s) for s in (8, 16)]),
        ]
        for args, line, requests in cases:
            with self.subTest(" ".join(args)):
                since = len(self.nand_log())
                out = self.fwup(*args)
                self.assertIn(line, out)
                self.assertEqual(self.requests(since), requests)
        self.assertIn("WARNING: Ckeck Kernel size !!!", self.fwup("-f", "/mnt/SD0/k.rom", "-t", "kernel"))
        # the page map: sector s at byte 512 s, the last page's tail zeroed
        with open(self.dev("ndda-kernel.bin"), "rb") as f:
            f.seek(4096)
            self.assertEqual(f.read(8192), kernel + b"\0" * 4095)
        with open(self.dev("mmcblk0-boot.bin"), "rb") as f:
            self.assertEqual(f.read(), kernel + b"\0" * 4095)
        with open(self.dev("mmcblk1-kernel.bin"), "rb") as f:
            f.seek(4096)
            self.assertEqual(f.read(), kernel + b"\0" * 4095)
        # an empty ramdisk fails, and nothing goes to the driver
        since = len(self.nand_log())
        out = self.fwup("-f", "/mnt/SD0/empty.bin", "-t", "ramdisk", "-k", "4", code=1)
        self.assertIn("Update ramdisk from /mnt/SD0/empty.bin (0 bytes) --> FAIL", out)
        self.assertEqual(self.requests(since), [])

    def test_a_packed_nand_image_writes_partitions_1_and_3(self):
        parts = [os.urandom(4 << 20) + os.urandom(12345), os.urandom(5000), os.urandom(70001)]
        fai = self.image("fai", "RLX700_FS.bin", *parts)
        settings = os.urandom(2048)
        with open(self.dev("ndda1"), "r+b") as f:
            f.seek(TINY)
            f.write(settings)
        ndda2 = digest(self.dev("ndda2"))
        since = len(self.nand_log())
        out = self.fwup("-f", "/mnt/SD0/RLX700_FS.bin", "-t", "nand1", shell=True)
        self.assertIn(">>>>> app[fwup_writers.cpp:", out)
        self.assertIn("success CRC", out)
        self.assertEqual(len(re.findall(r"verify nand again", out)), 0)
        # the records cut out of the image with dd are what the partitions start with
        offsets = [0x280, 0x280 + len(parts[0]) + 16, 0x280 + len(parts[0]) + 16 + len(parts[1]) + 16]
        self.assertEqual(offsets[2] + len(parts[2]), len(fai))
        for p, at in [(1, offsets[0]), (3, offsets[2])]:
            cut = self.host("record%d" % p)
            subprocess.run(["dd", "if=" + self.card("RLX700_FS.bin"), "of=" + cut, "bs=64K", "iflag=skip_bytes,count_bytes",
                            "skip=%d" % at, "count=%d" % len(parts[p - 1]), "status=none"], check=True)
            self.assertEqual(subprocess.run(["cmp", "-n", str(len(parts[p - 1])), cut, self.dev("ndda%d" % p)]).returncode, 0)
            with open(self.dev("ndda%d" % p), "rb") as f:
                f.seek(len(parts[p - 1]))
                rest = f.read(ERASED - len(parts[p - 1]))
            self.assertEqual(rest.count(0xFF), len(rest), "erased to byte 92,160,000")
        tail = subprocess.run(["xxd", "-s", str(ERASED - 8), "-l", "16", "-p", self.dev("ndda1")],
                              capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(tail, "ff" * 8 + "00" * 8)
        with open(self.dev("ndda1"), "rb") as f:
            f.seek(TINY)
            self.assertEqual(f.read(2048), settings, "TinyStorage and BootStorage are kept")
        self.assertEqual(digest(self.dev("ndda2")), ndda2, "partition 2 is never written")
        left = [n for n in os.listdir(self.board.path("mnt", "SD0")) if re.match(r"(nand\d+|erase_\d+)\.dat$", n)]
        self.assertEqual(left, [])
        self.assertEqual(self.requests(since), [], "the partitions are written through their devices")

        # one bit flipped on a partition read: the second verify passes
        self.board.ctl("nand", "fault", "ecc", "1")
        out = self.fwup("-f", "/mnt/SD0/RLX700_FS.bin", "-t", "nand1")
        self.assertEqual(re.findall(r"verify nand again : remain (\d)", out), ["1"])

    def test_a_bad_image_or_a_record_too_large_writes_nothing(self):
        fai = bytearray(self.image("fai", "bad.fai", os.urandom(20000), b"x", os.urandom(300)))
        fai[0x280 + 100] ^= 0x40
        with open(self.card("bad.fai"), "wb") as f:
            f.write(fai)
        self.image("fai", "big.fai", b"\0" * (0x5900000 + 1))
        before = [digest(self.dev("ndda%d" % p), 0, 1 << 20) for p in (1, 3)]
        since = len(self.nand_log())
        out = self.fwup("-f", "/mnt/SD0/bad.fai", "-t", "nand1", code=1)
        self.assertIn("[nand1] /mnt/SD0/bad.fai file CRC error", out)
        out = self.fwup("-f", "/mnt/SD0/big.fai", "-t", "nand1", code=1)
        self.assertIn("nand1 record of 93323265 bytes reaches the settings records at 0x5900000 of /dev/ndda1", out)
        self.assertEqual([digest(self.dev("ndda%d" % p), 0, 1 << 20) for p in (1, 3)], before)
        self.assertEqual([n for n in os.listdir(self.board.path("mnt", "SD0")) if n.endswith(".dat")], [])
        self.assertEqual(self.requests(since), [])

    def test_a_bad_block_midway_fails_the_write(self):
        self.image("rom", "k5.rom", os.urandom(5 * 4096 - 32))
        self.board.ctl("nand", "fault", "bad-block", "1", "2")
        since = len(self.nand_log())
        out = self.fwup("-f", "/mnt/SD0/k5.rom", "-t", "kernel", code=1)
        self.assertIn("--> FAIL (page addr 0x00000018)", out)
        self.assertEqual([l.rsplit(" -> ", 1)[1] for l in self.requests(since)], ["0", "0", "-EIO"])


class MicomBoard(FwupBoard):
    """A board and a program from gputils with its flat image from srec_cat."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        asm = os.path.join(cls.tmp, "app.asm")
        with open(asm, "w") as f:
            f.write(PROGRAM)
        cls.hex_path = os.path.join(cls.tmp, "app.hex")
        subprocess.run(["gpasm", "-p", "p16f1828", "-o", cls.hex_path, asm], check=True, capture_output=True)
        with open(cls.hex_path) as f:
            cls.hex_text = f.read()
        ref = os.path.join(cls.tmp, "ref.bin")
        subprocess.run(["srec_cat", "-generate", "0", "0x1C80", "-repeat-data", "0xFF", "0x3F", "-exclude", "-within",
                        cls.hex_path, "-intel", cls.hex_path, "-intel", "-crop", "0", "0x1C80", "-o", ref, "-binary"],
                       check=True)
        with open(ref, "rb") as f:
            r = bytearray(f.read())
        # the bootloader's remap of the reset vector
        r[7286:7288] = b"\x8A\x01"
        r[7288:7292] = r[0:4]
        r[0:6] = bytes([0x0E, 0x30, 0x8A, 0x00, 0x43, 0x2E])
        cls.reference = bytes(r)

    def flash(self):
        dump = self.host("dump.hex")
        self.assertEqual(self.board.ctl("micom", "flash-dump", dump).returncode, 0)
        with open(dump) as f:
            text = f.read()
        self.assertTrue(text.startswith(":020000040000FA\n") and text.endswith(":00000001FF\n"))
        flat = self.host("dump.bin")
        subprocess.run(["srec_cat", dump, "-intel", "-o", flat, "-binary"], check=True)
        with open(flat, "rb") as f:
            return f.read()

    def mode(self):
        return re.search(r"^mode (\w+)$", self.board.ctl("micom", "status").stdout, re.M).group(1)

    def micom_log(self):
        with open(self.board.path("run", "micom.log")) as f:
            return f.read().splitlines()

    def upgrade(self, code=0, hex_text=None):
        with open(self.card("micom.hex"), "w") as f:
            f.write(hex_text if hex_text is not None else self.hex_text)
        since = len(self.micom_log())
        out = self.fwup("-f", "/mnt/SD0/micom.hex", "-t", "micom", code=code)
        return out, self.micom_log()[since:]

    def frames(self, log, name):
        return [l for l in log if " ttyTCC3 rx " in l and (" %s " % name) in l]



class MicomUpgrade(MicomBoard):
    def test_a_gpasm_program_is_written_and_runs(self):
        out, log = self.upgrade()
        self.assertIn("Micom Application Running..", out)
        self.assertIn("complete upgrading micom", out)
        self.assertEqual(len(self.frames(log, "boot-erase")), 29)
        self.assertEqual(len(self.frames(log, "boot-write")), 114)
        self.assertIn(" boot-erase 0020 2 ", self.frames(log, "boot-erase")[-1] + " ")
        self.assertEqual(self.flash()[:7296], self.reference)
        self.assertEqual(self.mode(), "application")
        self.assertTrue(os.path.exists(self.card("micom.hex")), "a good file stays")

    def test_a_wrong_checksum_deletes_the_file_and_leaves_the_flash(self):
        before = self.flash()
        text = self.hex_text.split("\n")
        text[1] = text[1][:-1] + ("0" if text[1][-1] != "0" else "1")
        out, log = self.upgrade(code=1, hex_text="\n".join(text))
        self.assertIn("Check Error file", out)
        self.assertIn("Hex file checksum ERROR!", out)
        self.assertNotIn("complete upgrading micom", out)
        self.assertFalse(os.path.exists(self.card("micom.hex")))
        self.assertEqual(self.frames(log, "boot-erase"), [])
        self.assertEqual(self.flash(), before)
        self.assertEqual(self.mode(), "application")

    def test_the_bootloaders_faults(self):
        # identifications answered with a CRC error: asked again in the round
        self.board.ctl("micom", "fault", "crc-reply", "2")
        out, _ = self.upgrade()
        self.assertEqual(out.count("recv CRC error information"), 2)
        self.assertIn("complete upgrading micom", out)

        # a wrong answer stops the upgrade; the application is started again
        self.board.ctl("micom", "fault", "boot-bad-answer", "1")
        out, log = self.upgrade(code=1)
        self.assertIn("micom upgrade failed", out)
        self.assertEqual(len(self.frames(log, "boot-erase")), 1)
        self.assertEqual(self.frames(log, "boot-write"), [])
        self.assertTrue(os.path.exists(self.card("micom.hex")), "the file is not to blame")
        self.assertEqual(self.mode(), "application")


class MicomBootloader(MicomBoard):
    """The slow roads of the handshake (each unanswered read waits 300 ms),
    on a board of their own beside MicomUpgrade's."""

    def test_after_a_flash_erase_the_handshake_finds_the_bootloader(self):
        self.board.ctl("micom", "flash-erase")
        self.assertEqual(self.mode(), "bootloader")
        out, log = self.upgrade()
        self.assertIn("Micom Bootlaoder Mode...", out)
        self.assertIn("Micom Firmwup Boot Mode.", out)
        self.assertEqual(out.count("Micom Bootloader Mode Running.. Re Check Application"), 5)
        self.assertIn("complete upgrading micom", out)
        self.assertEqual(self.flash()[:7296], self.reference)
        self.assertEqual(self.mode(), "application")

    def test_no_probe_answered_erases_nothing(self):
        before = self.flash()
        self.board.ctl("micom", "fault", "boot-silent", "40")
        out, log = self.upgrade(code=1)
        self.assertEqual(out.count("Send ACK..."), 40)
        self.assertEqual(self.frames(log, "boot-erase"), [])
        self.assertEqual(self.flash(), before)
        # the tool's last frame may still be on its way to the micom when
        # the tool has ended
        eventually(lambda: self.mode() == "application", 10)
        self.assertEqual(self.mode(), "application")


class Linkprobe(FwupBoard):
    def test_the_reset_command_goes_out_once(self):
        with open(self.board.path("run", "micom.log")) as f:
            since = len(f.read().splitlines())
        r = self.board.run("./bin/linkprobe")
        self.assertEqual((r.returncode, r.stdout), (0, "System Rebooting\n"))
        # the micom logs the packet once it has read it
        end = time.monotonic() + 20
        while True:
            with open(self.board.path("run", "micom.log")) as f:
                log = f.read().splitlines()[since:]
            if any(" event reset" in l for l in log) or time.monotonic() > end:
                break
            time.sleep(0.1)
        rx = [l.split(" ", 1)[1] for l in log if " rx " in l]
        self.assertEqual(rx, ["ttyTCC2 rx 32 02 00 34 reset 0ms"])
        self.assertIn("event reset", [l.split(" ", 1)[1] for l in log])
        # the board reboots with the micom's cause, and its daemon answers again
        end = time.monotonic() + 60
        boots = ""
        while time.monotonic() < end and "micom-reset" not in boots:
            time.sleep(0.2)
            boots = self.board.ctl("boots").stdout
        self.assertEqual([l.split()[2] for l in boots.splitlines()], ["micom-reset"], boots)

    def test_without_the_port_it_fails(self):
        self.board.ctl("micom", "unplug")
        self.addCleanup(self.board.ctl, "micom", "plug")
        r = self.board.run("./bin/linkprobe")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "System Rebooting\n")
        self.assertEqual(r.stderr, "Open Error: No such file or directory\n")
        # the flashing tool finds no port either, and keeps the file
        with open(self.card("micom.hex"), "w") as f:
            f.write(":00000001FF\n")
        out = self.fwup("-f", "/mnt/SD0/micom.hex", "-t", "micom", code=1)
        self.assertIn("open error (No such file or directory)", out)
        self.assertIn("Micom doesn't work!", out)
        self.assertIn("failed to initialize mciom!", out)
        self.assertTrue(os.path.exists(self.card("micom.hex")))


if __name__ == "__main__":
    unittest.main()
