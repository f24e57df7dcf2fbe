"""The update images: mkfwimage builds them, the flashing tool's checks
(build/tests/fwup_check, the tool's own code on a host file) judge them, and
python3-crcmod says independently what their CRC over the covered bytes is.
No board: nothing is written but files in a temporary folder."""
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import crcmod

from board import BUILD

CTEST_TIMEOUT = 60

MKFWIMAGE = os.path.join(BUILD, "bin", "mkfwimage")
CHECK = os.path.join(BUILD, "tests", "fwup_check")
# CRC-32C: reflected 0x82F63B78, start 0, no final xor
crc32_fw = crcmod.mkCrcFun(0x11EDC6F41, initCrc=0, rev=True, xorOut=0)


def patched(data, at, value):
    return data[:at] + value + data[at + len(value):]


def u32(v):
    return struct.pack("<I", v)


class Images(unittest.TestCase):
    ctest_one_entry = True

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="dvr-images-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.n = 0

    def file(self, data):
        self.n += 1
        path = os.path.join(self.tmp, "f%d" % self.n)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def build(self, kind, *args):
        out = os.path.join(self.tmp, "out%d.%s" % (self.n, kind))
        self.n += 1
        if kind == "fai":
            cmd = [MKFWIMAGE, "fai", out] + [self.file(a) for a in args]
        elif kind == "rom" and len(args) == 2:
            cmd = [MKFWIMAGE, "rom", "--length", str(args[1]), self.file(args[0]), out]
        else:
            cmd = [MKFWIMAGE, kind, self.file(args[0]), out]
        subprocess.run(cmd, check=True)
        with open(out, "rb") as f:
            return f.read()

    def check(self, kind, data):
        r = subprocess.run([CHECK, kind, self.file(data)], capture_output=True, text=True, check=True)
        status, stored, computed, pos = r.stdout.split()
        self.assertEqual(pos, "0", "the check leaves the file at its start")
        return status, int(stored, 16), int(computed, 16)

    def test_the_firmware_crc_is_crc32c_without_final_xor(self):
        big = os.urandom(1 << 20)
        for data in [b"123456789", big]:
            r = subprocess.run([MKFWIMAGE, "crc", self.file(data)], capture_output=True, text=True, check=True)
            self.assertEqual(int(r.stdout, 16), crc32_fw(data))
        self.assertEqual(crc32_fw(b"123456789"), 0x58E3FA20)

    def test_rom_images(self):
        payload = os.urandom(5000)
        img = self.build("rom", payload)

        def covered(d):
            length = struct.unpack_from("<I", d, 28)[0]
            return crc32_fw(d[:16] + b"\0" * 4 + d[28:length & ~3])

        self.assertEqual(self.check("rom", img), ("good", covered(img), covered(img)))
        cases = [
            # (what, image, status, computed CRC expected)
            ("bytes 16 to 23 are left out", patched(img, 16, b"XXXXXXXX"), "good", covered(img)),
            ("the CRC field counts as zero", patched(img, 24, b"\1\2\3\4"), "bad-crc", covered(img)),
            ("a changed payload byte", patched(img, 100, bytes([img[100] ^ 1])), "bad-crc", None),
            ("the length's tail below a whole word is out", None, "good", None),
            ("bytes beyond the length pass", img + b"extra", "good", covered(img)),
            ("a length beyond the file", patched(img, 28, u32(len(img) + 1)), "bad-length", None),
            ("a length below 28", patched(img, 28, u32(27)), "bad-length", None),
            ("shorter than the header", img[:31], "short", None),
            ("empty", b"", "short", None),
        ]
        odd = self.build("rom", payload, 32 + 4999)  # 5031: three bytes of the tail not covered
        tail_changed = patched(odd, 5029, b"\xAA")
        cases[3] = (cases[3][0], tail_changed, "good", covered(odd))
        for what, data, status, computed in cases:
            with self.subTest(what):
                got = self.check("rom", data)
                self.assertEqual(got[0], status)
                if computed is not None:
                    self.assertEqual(got[2], computed)

    def test_mtd_images(self):
        payload = os.urandom(40000)
        img = self.build("mtd", payload)
        zeroed = crc32_fw(patched(img, 12, b"\0" * 4))
        self.assertEqual(self.check("mtd", img), ("good", zeroed, zeroed))
        for what, data, status, computed in [
                ("the CRC field counts as zero", patched(img, 12, b"\xFF" * 4), "bad-crc", zeroed),
                ("bytes beyond the payload pass", img + os.urandom(100), "good", zeroed),
                ("a changed payload byte", patched(img, 64 + 39999, bytes([img[-1] ^ 0x80])), "bad-crc", None),
                ("a payload of 0", patched(img, 56, u32(0)), "bad-length", None),
                ("a payload beyond the file", patched(img, 56, u32(40001)), "bad-length", None),
                ("shorter than the header", img[:63], "short", None)]:
            with self.subTest(what):
                got = self.check("mtd", data)
                self.assertEqual(got[0], status)
                if computed is not None:
                    self.assertEqual(got[2], computed)

    def test_fai_images_are_covered_to_the_end_of_record_n(self):
        parts = [os.urandom(3000), os.urandom(17), os.urandom(4096 * 1024 + 5)]  # one piece past the 4 MiB buffer
        for n in (1, 3):
            img = self.build("fai", *parts[:n])
            self.assertEqual(struct.unpack_from("<H", img, 0x58)[0], n)
            self.assertEqual(struct.unpack_from("<Q", img, 0x68)[0], 512)
            end = 0x280 + len(parts[0]) + sum(16 + len(p) for p in parts[1:n])
            self.assertEqual(end, len(img))
            zeroed = crc32_fw(patched(img, 12, b"\0" * 4))
            last = len(img) - 1
            for what, data, status, computed in [
                    ("as built", img, "good", zeroed),
                    ("the CRC field counts as zero", patched(img, 12, b"\x55" * 4), "bad-crc", zeroed),
                    ("bytes beyond record N pass", img + b"\xFF" * 64, "good", zeroed),
                    ("a changed byte of record N", patched(img, last, bytes([img[last] ^ 4])), "bad-crc", None),
                    ("record N cut short", img[:-1], "bad-length", None),
                    ("shorter than the first 640 bytes", img[:639], "short", None)]:
                with self.subTest(n=n, case=what):
                    got = self.check("fai", data)
                    self.assertEqual(got[0], status)
                    if computed is not None:
                        self.assertEqual(got[2], computed)
        img = self.build("fai", *parts)
        # a record head that claims more than the file holds
        head2 = 0x280 + len(parts[0])
        self.assertEqual(self.check("fai", patched(img, head2 + 8, struct.pack("<Q", 1 << 30)))[0], "bad-length")


if __name__ == "__main__":
    unittest.main()
