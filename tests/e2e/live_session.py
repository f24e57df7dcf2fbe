#!/usr/bin/env python3
"""The unit's session on a fresh virtual board, played with the board's own
inputs only (taps on the touch panel, the micom's ACC and DC lines, a jolt of
the G-sensor): boot, the live view's layouts, the record key, the microphone
off and on, an event while driving, the ignition off and a tap (the parking
screen and its notice), an event while parked, the ignition on, and the
ignition and supply off until the micom cuts the power.

Every step waits, bounded, for what the board's console or its card shows,
then takes one LCD screenshot (numbered, named) into the screens folder. At
the end it lists that folder and every recording with its ffprobe duration;
the exit status is 1 when a step missed what it waited for.

  live_session.py BOARD_DIR SCREENS_DIR     (the board is created afresh)
"""
import os
import re
import shutil
import subprocess
import sys
import time

import camui_records
import recording
from board import VBOARD, console_text
from sound_files import wav_frames
from waits import eventually

# Where the buttons of the live view are (the centre of each).
REC, MIC, PARKING, SYSTEM = (100, 435), (300, 435), (500, 435), (700, 435)
BODY = (400, 220)  # on no button


class Session:
    def __init__(self, board, screens):
        self.board, self.screens = board, screens
        self.shots, self.missed = 0, []

    def ctl(self, *words):
        r = subprocess.run([VBOARD, "ctl", self.board, *map(str, words)], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            self.missed.append("vboard ctl %s: %s" % (" ".join(map(str, words)), r.stderr.strip()))
        return r.stdout

    def path(self, *rel):
        return os.path.join(self.board, *rel)

    def console(self):
        return console_text(self.board)

    def count(self, text):
        return self.console().count(text)

    def syslog(self):
        d = self.path("mnt", "SD0", "SYSLOG")
        out = ""
        for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            with open(os.path.join(d, name), "rb") as f:
                out += f.read().decode(errors="replace")
        return out

    def files(self, folder):
        return recording.recordings(self.path("mnt", "SD0"), folder)

    def sysenv(self, key):
        try:
            with open(self.path("mnt", "SD0", "SYSTEM", "sysenv.cfg"), "rb") as f:
                values = camui_records.sysenv(f.read())
        except OSError:
            return None
        return values.get(key) if values else None

    def power(self):
        try:
            with open(self.path("run", "power")) as f:
                return f.read().strip()
        except OSError:
            return ""

    def step(self, name, action, done, limit, what):
        """action(), then waits up to `limit` s for done(); one screenshot
        (name may be a function, called once the wait is over)."""
        started = time.monotonic()
        if action:
            action()
        ok = bool(eventually(done, limit=limit, step=0.2))
        if callable(name):
            name = name()
        self.shots += 1
        shot = os.path.join(self.screens, "%02d-%s.png" % (self.shots, name))
        self.ctl("screenshot", "lcd", shot)
        print("   %s %-22s %5.1f s  %s%s" % (time.strftime("%H:%M:%S"), name, time.monotonic() - started, what,
                                            "" if ok else "  -- MISSED"), flush=True)
        if not ok:
            self.missed.append("%s: %s" % (name, what))
        return ok

    def mode_changed(self, before):
        """A layout line after the first `before` ones, with a mode other
        than the one before it (the start-up sends its layout again)."""
        m = re.findall(r"LAYOUT \d+ MODE (\d+)", self.console())
        return len(m) > before and before > 0 and m[-1] != m[before - 1]

    def layout_name(self):
        """The layout the live view sent last ("LAYOUT <layout> MODE <mode>")."""
        m = re.findall(r"LAYOUT (\d+) MODE (\d+)", self.console())
        if not m:
            return "layout-unknown"
        layout, mode = m[-1]
        if mode == "3":
            return "clock-view"
        return {"0": "both-cameras", "2": "front-camera", "3": "rear-camera"}.get(layout, "layout-" + layout)

    def tap(self, xy):
        return lambda: self.ctl("tap", *xy)

    def taps_until(self, xy, done, every=1.0):
        """A wait that taps (once a second) until done(): the panel is off
        while the screen changes, and a tap made while the screen works or a
        notice is up is dropped, as on the unit."""
        return self.until(lambda: self.ctl("tap", *xy), done, every)

    def until(self, action, done, every):
        """A wait that repeats action() every `every` s until done()."""
        last = [0.0]

        def check():
            if done():
                return True
            if time.monotonic() - last[0] >= every:
                last[0] = time.monotonic()
                action()
            return False
        return check

    def run(self):
        c = self.count
        self.step("boot", self.ctl_boot, lambda: c("MSG_UI_RECORDER_INITIALIZE") > 0, 60,
                  "camui starts the recorder")
        card = self.path("mnt", "SD0")
        self.step("live-video", None,
                  lambda: c("Driving : MSG_UI_SWITCH_NOR_CFM") > 0 and c("LAYOUT ") > 0 and
                  (self.files("NORMAL") or recording.recordings(card, "NORMAL", settled=False)), 120,
                  "driving: the live view over the video, a normal recording")
        # Each tap off the buttons is the next layout; taps that meet the
        # start-up's notice or the screen busy are tried again.
        for n in range(4):
            before = c("LAYOUT ")
            self.step(self.layout_name, None, self.taps_until(BODY, lambda b=before: self.mode_changed(b)),
                      45 if n == 0 else 20, "tap %d at %d,%d: the next layout" % (n + 1, *BODY))
        keys = c("Short KEY")
        self.step("record-pending", None, self.taps_until(REC, lambda: c("Short KEY") > keys), 20,
                  "the record key: the recorder's manual recording")
        self.step("voice-off", None, self.taps_until(MIC, lambda: c("MIC MUTE 1") > 0), 20,
                  "microphone off: \"Voice off\"")
        self.step("voice-on", None, self.taps_until(MIC, lambda: c("MIC MUTE 0") > 0), 20,
                  "microphone on: \"Voice on\"")
        if not eventually(lambda: self.sysenv("micMute") == 0 and c("MIC MUTE 1") > 0, limit=10):
            self.missed.append("sysenv.cfg: micMute did not go 1, then 0")
        # The manual recording ends before an impact can start an event.
        if not eventually(lambda: self.files("MANUAL"), limit=90, step=0.5):
            self.missed.append("MANUAL: the manual recording did not close")
        events = len(self.files("EVENT"))
        opened = c("[EVT FILE  OPEN] /mnt/SD0/EVENT/")
        # A jolt while the recorder still ends the manual event is not an
        # event of its own: it is given again until one opens.
        self.step("driving-event", None, self.until(lambda: self.ctl("impact", "1.5"),
                                                    lambda: c("[EVT FILE  OPEN] /mnt/SD0/EVENT/") > opened, 8),
                  60, "an impact: an event recording")
        parks = c("Parking : MSG_UI_SWITCH_PARK_CFM")
        self.step("parking", lambda: self.ctl("micom", "acc", "off"),
                  lambda: c("Parking : MSG_UI_SWITCH_PARK_CFM") > parks, 60, "ignition off: the parking screen")
        popups = c("PARKING POPUP")
        self.step("parking-popup", None, self.taps_until(BODY, lambda: c("PARKING POPUP") > popups), 20,
                  "a tap while parked: the parking notice")
        # The driving event's file closes before the parked one can open.
        if not eventually(lambda: len(self.files("EVENT")) > events, limit=90, step=0.5):
            self.missed.append("EVENT: the driving event's file did not close")
        opened = c("[EVT FILE  OPEN] /mnt/SD0/EVENT/")
        self.step("parked-event", None, self.until(lambda: self.ctl("impact", "1.5"),
                                                   lambda: c("[EVT FILE  OPEN] /mnt/SD0/EVENT/") > opened, 8),
                  60, "an impact while parked: an event recording")
        drives = c("Driving : MSG_UI_SWITCH_NOR_CFM")
        self.step("driving-again", lambda: self.ctl("micom", "acc", "on"),
                  lambda: c("Driving : MSG_UI_SWITCH_NOR_CFM") > drives, 60, "ignition on: driving again")

        def off():
            self.ctl("micom", "acc", "off")
            self.ctl("micom", "dc", "off")
        self.step("shutdown", off, lambda: "DCUP" in self.syslog() or self.power() == "off", 60,
                  "ignition and supply off: the unit shuts down")
        if not eventually(lambda: self.power() == "off", limit=120, step=0.2):
            self.missed.append("power: run/power never read \"off\"")
        print("   %s %-22s        %s" % (time.strftime("%H:%M:%S"), "power", "the micom cut the power"
                                         if self.power() == "off" else "still on -- MISSED"))

    def played(self):
        """The board's sound files, each named by the source whose samples it
        holds ("?" for others: the clicks, the core's prompts)."""
        sources = {}
        share = self.path("nand1", "roadlens", "share")
        for rel in ("themes/default/sound/004.pcm", "themes/default/sound/005.pcm",
                    "themes/default/sound/041.pcm", "sound/event.pcm"):
            with open(os.path.join(share, rel), "rb") as f:
                sources[os.path.basename(rel)] = f.read()
        out = []
        d = self.path("sound")
        for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            if not name.endswith(".wav"):
                continue
            data = wav_frames(os.path.join(d, name))[2]
            out.append(next((k for k, v in sources.items()
                             if data[:len(v)] == v and data[len(v):].strip(b"\0") == b""), "?"))
        return out

    def check_results(self):
        """What the card, the sound card and the micom kept of the session."""
        card = self.path("mnt", "SD0")
        counts = {f: len(recording.recordings(card, f)) for f in ("NORMAL", "MANUAL", "EVENT")}
        if counts["NORMAL"] < 1 or counts["MANUAL"] != 1 or counts["EVENT"] != 2:
            self.missed.append("recordings: %s (want NORMAL files, one MANUAL, two EVENT)" % counts)
        for folder in ("NORMAL", "MANUAL", "EVENT", "PARK"):
            if recording.recordings(card, folder, settled=False):
                self.missed.append("%s: a file still has its '-' name" % folder)
        for folder in ("NORMAL", "MANUAL", "EVENT"):
            for f in recording.recordings(card, folder):
                errors = recording.decode_errors(f)
                if errors:
                    self.missed.append("%s: ffmpeg: %s" % (os.path.basename(f), errors.splitlines()[0]))
        heard = [p for p in self.played() if p != "?"]
        if not recording.subsequence(heard, ["004.pcm", "event.pcm", "005.pcm", "041.pcm"]):
            self.missed.append("sounds: %s" % heard)
        try:
            with open(self.path("run", "micom.log")) as f:
                micom = f.read()
        except OSError:
            micom = ""
        if " rx 32 03 00 35 " not in micom:
            self.missed.append("micom.log: no power-off (32 03 00 35)")
        # The lamps of LED setting 1: steady 1500 while recording, blinking
        # (front 250, rear 750) around the events; the display dark parked.
        writes = [l.split()[1:] for l in self.ctl("sysfs").splitlines() if len(l.split()) == 3]

        def written(attribute, value):
            return sum(1 for a, v in writes if a.endswith(attribute) and v == value)
        lamps = {"front steady": written("vexa-gpio/mode", "1500"), "rear steady": written("2-0060/mode", "1500"),
                 "front blinking": written("vexa-gpio/swing", "250"), "rear blinking": written("2-0060/mode", "750"),
                 "backlight off": written("vexa-gpio/backlight", "0")}
        if min(lamps.values()) < 1 or lamps["front blinking"] < 2 or lamps["rear blinking"] < 2:
            self.missed.append("sysfs writes: %s" % lamps)
        print("   recordings %s, sounds %s" % (counts, heard))
        print("   sysfs writes %s" % lamps)

    def ctl_boot(self):
        r = subprocess.run([VBOARD, "boot", self.board], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            self.missed.append("vboard boot: " + r.stderr.strip())


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1].strip())
        return 2
    board, screens = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    if os.path.isdir(board):
        subprocess.run([VBOARD, "down", board], capture_output=True, timeout=60)
        shutil.rmtree(board)
    shutil.rmtree(screens, ignore_errors=True)
    os.makedirs(screens)
    subprocess.run([VBOARD, "create", board], check=True, stdout=subprocess.DEVNULL, timeout=60)
    s = Session(board, screens)
    print("== the unit on the virtual board in %s" % board, flush=True)
    try:
        s.run()
        s.check_results()
    finally:
        subprocess.run([VBOARD, "down", board], capture_output=True, timeout=60)
    print("\n== screenshots in %s" % screens)
    for name in sorted(os.listdir(screens)):
        print("   " + name)
    print("\n== recordings on the card (%s)" % os.path.join(board, "mnt", "SD0"))
    for line in recording.listing(os.path.join(board, "mnt", "SD0")) or ["(no recordings)"]:
        print("   " + line)
    if s.missed:
        print("\n== FAILED: %d step(s) missed" % len(s.missed))
        for m in s.missed:
            print("   " + m)
        return 1
    print("\n== done: every step seen")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
