"""The card at start and the hardware reports, on a board started with
`vboard boot`: a fresh card is accepted and the card driver hears of the
start; without a card the unit prompts three times and switches off, and a
card put in meanwhile resets it; each report of /dev/input/event1 reaches
the recorder, the card log or the micom as the unit answers it."""
import os
import subprocess
import time
import unittest

from test_boot import BootedBoard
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


def boot_causes(b):
    return [row[2] for row in b.boots() if len(row) > 2]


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
        self.assertNotIn("card analysis", b.console())

    def test_a_card_put_in_during_the_prompts_resets_the_unit(self):
        b = self.board(lambda board: board.ctl("card", "remove"))
        self.assertTrue(b.wait_console("no card in the slot", 60), b.console()[-3000:])
        b.board.ctl("card", "insert")
        self.assertTrue(eventually(lambda: "micom-reset" in boot_causes(b), 30), b.boots())
        self.assertIsNotNone(micom_sent(b, "32 02 00 34"))
        self.assertIsNone(micom_sent(b, "32 03 00 35"))
        # the next start finds the card
        self.assertTrue(b.wait_console("card analysis 1 (", 60), b.console()[-3000:])


    def test_a_card_another_system_wrote_to_brings_the_damage_question(self):
        b = self.board(lambda board: board.ctl("card", "foreign-write"))
        self.assertTrue(b.wait_console("card analysis 2 (", 60), b.console()[-3000:])

    def test_the_windows_index_folder_is_removed_and_the_card_accepted(self):
        path = "System Volume Information/IndexerVolumeGuid"
        b = self.board(lambda board: board.ctl("card", "foreign-write", path))
        self.assertTrue(b.wait_console("card analysis 1 (", 60), b.console()[-3000:])
        self.assertIn("FIND :[/mnt/SD0/%s]" % path, b.console())
        self.assertFalse(os.path.exists(b.board.path("mnt", "SD0", "System Volume Information")))
        self.assertTrue(b.wait_console("Driving : MSG_UI_SWITCH_NOR_CFM...", 60), b.console()[-3000:])

    def test_a_plain_fat32_card_brings_the_format_question_and_no_switches_off(self):
        def plain_image(board):
            image = os.path.join(board.tmp, "plain.img")
            subprocess.run(["/usr/sbin/mkfs.fat", "-F", "32", "-s", "128", "-S", "512", "-C", image, "5000000"],
                           check=True, stdout=subprocess.DEVNULL)
            board.ctl("card", "boot-image", image)
        b = self.board(plain_image)
        self.assertTrue(b.wait_console("card analysis 0 (", 60), b.console()[-3000:])
        # left unanswered the question counts as no
        self.assertTrue(eventually(lambda: micom_sent(b, "32 03 00 35"), 90), micom_lines(b)[-5:])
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

        # plugged in: the unit restarts through a reset
        b.board.ctl("report", "rcam", "in")
        self.assertTrue(eventually(lambda: micom_sent(b, "32 02 00 34"), 40), micom_lines(b)[-5:])
        self.assertIn("RCON", card_log(b))
        self.assertTrue(eventually(lambda: boot_causes(b).count("micom-reset") == 1, 30), b.boots())
        mark = b.console().rfind("--- boot")
        self.assertTrue(after(ready, mark, 60), b.console()[mark:][-3000:])

        # a card change reboots
        b.board.ctl("report", "card")
        self.assertTrue(eventually(lambda: boot_causes(b).count("micom-reset") == 2, 40), b.boots())
        self.assertIsNone(micom_sent(b, "32 03 00 35"))


if __name__ == "__main__":
    unittest.main()
