"""The card at start and the hardware reports, on a board started with
`vboard boot`: a fresh card is accepted and the card driver hears of the
start; without a card the unit prompts three times and switches off, and a
card put in meanwhile resets it; each report of /dev/input/event1 reaches
the recorder, the card log or the micom as the unit answers it."""
import hashlib
import os
import re
import subprocess
import time
import unittest

from board import BUILD
from sound_files import wav_frames
from test_boot import BootedBoard
from test_popups import POPUP, ocr
from waits import eventually

CTEST_TIMEOUT = 180


def micom_lines(b):
    try:
        with open(b.board.path("run", "micom.log")) as f:
            return f.read().splitlines()
    except OSError:
        return []


def micom_sent(b, hexbytes):
    """Seconds of the micom log's first line where the board sent hexbytes."""
    for line in micom_lines(b):
        if " rx " + hexbytes + " " in line:
            return float(line.split()[0])
    return None


def card_log(b):
    out = ""
    for name in b.syslogs():
        with open(b.board.path("mnt", "SD0", "SYSLOG", name), "rb") as f:
            out += f.read().decode(errors="replace")
    return out


def boots(b):
    """Boots so far; a reset sent to the micom and the /sbin/reboot after
    it race, so a restart may be logged with either cause."""
    return len([row for row in b.boots() if len(row) > 2])


def prompts(b, name):
    """Start times (s) of the streams of the sound card that played the
    prompt "sound/NAME": a WAV of the sink holding the file's samples."""
    with open(b.board.path("nand1", "roadlens", "share", "themes", "default", "sound", name), "rb") as f:
        pcm = f.read()
    starts = {}
    try:
        with open(b.board.path("sound", "index")) as f:
            for line in f:
                w = line.split("\t")
                if w[0] == "open":
                    t = time.strptime(w[2][:19], "%Y-%m-%d %H:%M:%S")
                    starts[int(w[1])] = time.mktime(t) + float(w[2][19:] or 0)
    except OSError:
        return []
    out = []
    for n, start in sorted(starts.items()):
        try:
            if pcm in wav_frames(b.board.path("sound", "%04d.wav" % n))[2]:
                out.append(start)
        except (OSError, EOFError):
            pass
    return out


def screen_words(b, tmp):
    png = os.path.join(tmp, "lcd.png")
    if b.board.ctl("screenshot", "lcd", png).returncode != 0:
        return ""
    return ocr(png, POPUP, tmp).lower()


def screens_until(b, done, limit, keep=40):
    """LCD screenshots taken one after the other until done() holds (or
    `limit` seconds): each picture the screen showed meanwhile once (a
    screenshot equal to the one before it is dropped), at most the last
    `keep`, newest last. A picture shown only for a moment before a reset is
    among them however long the screen stood still around it; they are read
    afterwards."""
    shots, n, last = [], 0, None
    end = time.monotonic() + limit
    while not done() and time.monotonic() < end:
        png = os.path.join(b.board.tmp, "shot%03d.png" % (n % (keep + 1)))
        if b.board.ctl("screenshot", "lcd", png).returncode != 0:
            continue
        with open(png, "rb") as f:
            digest = hashlib.md5(f.read()).digest()
        if digest == last:
            continue
        last = digest
        n += 1
        shots = [p for p in shots if p != png][-(keep - 1):] + [png]
    return shots


def seen_on(shots, b, pattern):
    """Whether one of the screenshots, newest first, reads `pattern`."""
    return any(re.search(pattern, ocr(png, POPUP, b.board.tmp).lower()) for png in reversed(shots))


# The question's buttons on the screen (the popup's base window at 150,110).
YES, NO = (290, 322), (510, 322)


class CardAtStart(unittest.TestCase):
    def board(self, before_boot=None):
        b = BootedBoard(before_boot)
        self.addCleanup(b.close)
        return b

    def test_a_fresh_card_is_accepted_and_the_driver_told(self):
        b = self.board()
        self.assertTrue(b.wait_console("card analysis 1 (", 60), b.console()[-3000:])
        self.assertTrue(b.wait_console("Driving : MSG_UI_SWITCH_NOR_CFM...", 60), b.console()[-3000:])
        with open(b.board.path("run", "kernel.log")) as f:
            self.assertIn("ffat: start notice", f.read())
        self.assertNotIn("no card in the slot", b.console())
        self.assertIsNone(micom_sent(b, "32 03 00 35"))

    def test_without_a_card_three_prompts_then_the_power_off(self):
        b = self.board(lambda board: board.ctl("card", "remove"))
        self.assertTrue(b.wait_console("no card in the slot", 60), b.console()[-3000:])
        seen = time.monotonic()
        self.assertTrue(eventually(lambda: micom_sent(b, "32 03 00 35"), 40), micom_lines(b)[-5:])
        # three prompts 5 s apart come first
        self.assertGreaterEqual(time.monotonic() - seen, 14.0)
        self.assertIsNone(micom_sent(b, "32 02 00 34"))
        starts = prompts(b, "009.pcm")[:3]
        self.assertEqual(len(starts), 3, starts)
        for a, c in zip(starts, starts[1:]):
            self.assertGreater(c - a, 4.5)
        self.assertNotIn("card analysis", b.console())

    def test_a_card_put_in_during_the_prompts_resets_the_unit(self):
        b = self.board(lambda board: board.ctl("card", "remove"))
        self.assertTrue(b.wait_console("no card in the slot", 60), b.console()[-3000:])
        b.board.ctl("card", "insert")
        # the card popup for 3 s, then the reset
        shots = screens_until(b, lambda: micom_sent(b, "32 02 00 34"), 30)
        self.assertTrue(seen_on(shots, b, r"card inserted"), len(shots))
        self.assertTrue(eventually(lambda: boots(b) >= 2, 30), b.boots())
        self.assertIsNotNone(micom_sent(b, "32 02 00 34"))
        self.assertIsNone(micom_sent(b, "32 03 00 35"))
        # the next start finds the card
        self.assertTrue(b.wait_console("card analysis 1 (", 60), b.console()[-3000:])


    def test_a_card_another_system_wrote_to_brings_the_damage_question(self):
        b = self.board(lambda board: board.ctl("card", "foreign-write"))
        self.assertTrue(b.wait_console("card analysis 2 (", 60), b.console()[-3000:])
        self.question(b, "damaged")

    def test_the_windows_index_folder_is_removed_and_the_card_accepted(self):
        path = "System Volume Information/IndexerVolumeGuid"
        b = self.board(lambda board: board.ctl("card", "foreign-write", path))
        self.assertTrue(b.wait_console("card analysis 1 (", 60), b.console()[-3000:])
        self.assertIn("FIND :[/mnt/SD0/%s]" % path, b.console())
        self.assertFalse(os.path.exists(b.board.path("mnt", "SD0", "System Volume Information")))
        self.assertTrue(b.wait_console("Driving : MSG_UI_SWITCH_NOR_CFM...", 60), b.console()[-3000:])

    def plain_card(self, board):
        image = os.path.join(board.tmp, "plain.img")
        subprocess.run(["/usr/sbin/mkfs.fat", "-F", "32", "-s", "128", "-S", "512", "-C", image, "5000000"],
                       check=True, stdout=subprocess.DEVNULL)
        board.ctl("card", "boot-image", image)

    def question(self, b, words):
        """Waits for the question on the screen and its prompt."""
        self.assertTrue(eventually(lambda: words in screen_words(b, b.board.tmp), 30), screen_words(b, b.board.tmp))
        self.assertTrue(eventually(lambda: prompts(b, "024.pcm"), 10))

    def test_a_plain_fat32_card_formatted_with_the_start_up_row(self):
        b = self.board(self.plain_card)
        self.assertTrue(b.wait_console("card analysis 0 (", 60), b.console()[-3000:])
        self.question(b, "format")
        b.board.ctl("tap", *map(str, YES))
        self.assertTrue(eventually(lambda: micom_sent(b, "32 02 00 34"), 40), micom_lines(b)[-5:])
        self.assertIn("-P 30/20/40/5/4/1", b.console())  # TinyStorage's ratio 4 of a new board
        self.assertTrue(eventually(lambda: boots(b) >= 2, 30), b.boots())
        status = eventually(lambda: b.board.ctl("card", "status").stdout, 20)
        self.assertIn("label VEXATOPZ", status)
        areas = {m.group(1): int(m.group(3)) - int(m.group(2)) + 1
                 for m in re.finditer(r"^(NOR|PRK|EVT) (\d+) (\d+)$", status, re.M)}
        self.assertAlmostEqual(areas["NOR"] / areas["EVT"], 30 / 40, delta=0.01)
        self.assertAlmostEqual(areas["PRK"] / areas["EVT"], 20 / 40, delta=0.01)
        # the next start accepts the card and records
        mark = max(b.console().rfind("--- boot"), 0)
        self.assertTrue(b.wait_console("card analysis 1 (", 60, after=mark), b.console()[-3000:])
        self.assertTrue(b.wait_console("Driving : MSG_UI_SWITCH_NOR_CFM...", 60, after=mark), b.console()[-3000:])

    def test_a_card_turned_read_only_as_the_recorder_starts_is_formatted_keeping_system(self):
        # The recorder reports a read-only card (2055) when it finds one at
        # the start of its command loop, after the unit's own card checks:
        # here the card turns read-only as the recorder starts, once it has
        # begun to repair the recordings a power cut left.
        cut = ["20140313-1011%02d_N2.avi" % n for n in range(3)]
        card = lambda b, *p: b.path("mnt", "SD0", *p)

        def before(board):
            os.makedirs(card(board, "NORMAL"))
            for name in cut:
                subprocess.run([os.path.join(BUILD, "tests", "make_recording"), card(board, "NORMAL", name), "60",
                                "9000000"], check=True)
            os.makedirs(card(board, "SYSTEM"))
            with open(card(board, "SYSTEM", "keep.me"), "w") as f:
                f.write("kept across the format\n")

        b = self.board(before)
        self.assertTrue(b.wait_console("AVI RECOVERY INFO", 60), b.console()[-3000:])
        r = b.board.ctl("card", "ro")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(eventually(lambda: "memory card" in screen_words(b, b.board.tmp), 30),
                        screen_words(b, b.board.tmp))
        self.assertIn("MSG_UI_DISK_READONLY", b.console())
        self.assertNotIn("MSG_RECORD_READY", b.console())
        with open(card(b.board, "SYSTEM", "sysenv.cfg"), "rb") as f:
            sysenv = f.read()
        b.board.ctl("tap", *map(str, YES))
        self.assertTrue(eventually(lambda: boots(b) >= 2, 60), b.boots())
        self.assertIn("-P 30/40/20/5/4/1", b.console())  # the settings row of ratio 4
        mark = max(b.console().rfind("--- boot"), 0)
        self.assertTrue(b.wait_console("Driving : MSG_UI_SWITCH_NOR_CFM...", 60, after=mark), b.console()[-3000:])
        with open(card(b.board, "SYSTEM", "sysenv.cfg"), "rb") as f:
            self.assertEqual(f.read(), sysenv)
        self.assertTrue(os.path.exists(card(b.board, "SYSTEM", "keep.me")))
        self.assertFalse(set(os.listdir(card(b.board, "NORMAL"))) & set(cut + [n.replace("-", "_") for n in cut]))
        status = b.board.ctl("card", "status").stdout
        areas = {m.group(1): int(m.group(3)) - int(m.group(2)) + 1
                 for m in re.finditer(r"^(NOR|PRK|EVT) (\d+) (\d+)$", status, re.M)}
        self.assertAlmostEqual(areas["NOR"] / areas["EVT"], 30 / 20, delta=0.01)
        self.assertAlmostEqual(areas["PRK"] / areas["EVT"], 40 / 20, delta=0.01)

    def test_no_to_the_format_question_switches_off(self):
        b = self.board(self.plain_card)
        self.assertTrue(b.wait_console("card analysis 0 (", 60), b.console()[-3000:])
        self.question(b, "format")
        b.board.ctl("tap", *map(str, NO))
        self.assertTrue(eventually(lambda: micom_sent(b, "32 03 00 35"), 60), micom_lines(b)[-5:])
        self.assertIsNone(micom_sent(b, "32 02 00 34"))


class Reports(unittest.TestCase):
    """One board takes the reports in turn; the rear camera plugged in and
    the card report each restart it."""
    ctest_one_entry = True

    def test_each_report_and_its_answer(self):
        b = BootedBoard()
        self.addCleanup(b.close)
        ready = "Driving : MSG_UI_SWITCH_NOR_CFM..."
        self.assertTrue(b.wait_console(ready, 60), b.console()[-3000:])

        def after(text, since, timeout=20):
            return b.wait_console(text, timeout, after=since)

        # the GPS port overran: the recorder reopens it (2029)
        mark = len(b.console())
        b.board.ctl("report", "uart-overrun")
        self.assertTrue(after("REPORT_UARTOE", mark), b.console()[mark:])
        self.assertTrue(after("DISABLE", mark))
        self.assertTrue(after("gps_open: opening GPS data source", mark), b.console()[mark:])

        # a navigation unit: the live screen sends 2031 1
        mark = len(b.console())
        b.board.ctl("report", "navi", "in")
        self.assertTrue(after("REPORT_NAVIINDET", mark))
        self.assertTrue(after("------------- tv ---------------", mark), b.console()[mark:])

        # the rear camera pulled out: 2005, then 2007 1 without it
        mark = len(b.console())
        b.board.ctl("report", "rcam", "out")
        self.assertTrue(after("MSG_UI_REC_STOP", mark), b.console()[mark:])
        self.assertTrue(after("(recording_start)", mark, 30), b.console()[mark:])
        self.assertTrue(eventually(lambda: "RCOF" in card_log(b), 10), card_log(b)[-500:])

        # plugged in: the unit restarts through a reset, the rear-camera
        # restart picture on the screen meanwhile
        b.board.ctl("report", "rcam", "in")
        shots = screens_until(b, lambda: micom_sent(b, "32 02 00 34"), 40)
        self.assertTrue(micom_sent(b, "32 02 00 34"), micom_lines(b)[-5:])
        self.assertTrue(seen_on(shots, b, r"rear camera\s+restarting"), len(shots))
        self.assertIn("RCON", card_log(b))
        self.assertTrue(eventually(lambda: boots(b) >= 2, 30), b.boots())
        mark = b.console().rfind("--- boot")
        self.assertTrue(after(ready, mark, 60), b.console()[mark:][-3000:])

        # a card change reboots
        b.board.ctl("report", "card")
        self.assertTrue(eventually(lambda: boots(b) >= 3, 40), b.boots())
        self.assertIsNone(micom_sent(b, "32 03 00 35"))


if __name__ == "__main__":
    unittest.main()
