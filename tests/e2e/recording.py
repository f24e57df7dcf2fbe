"""Looks at recordings on a board's card from the host: an AVI reader written
from the RIFF layout (idx1 entries, the 72-byte frame header after each
picture), ffprobe and ffmpeg, and the reports of a drive's peer log."""
import os
import re
import struct
import subprocess

NAME = re.compile(r"^(\d{8})([-_])(\d{6})_([NPEA])(\d)\.avi$")


class Header:
    """The fields of a frame header the scenarios look at."""

    def __init__(self, raw):
        w = struct.unpack_from("<10I", raw, 0)
        self.seq = w[1] >> 24
        self.channel = w[2] & 0xF
        self.time = w[3]
        self.msec = w[6] >> 16
        self.key = (w[7] & 3) == 1
        self.fps = (w[7] >> 2) & 0x1F
        self.fld_cnt = (w[7] >> 10) & 0x3F
        self.ms = self.time * 1000 + self.msec
        self.gsensor = struct.unpack_from("<3f", raw, 40)


def recordings(card, folder, settled=True):
    """Paths of a folder's recordings, by name (the capture time)."""
    d = os.path.join(card, folder)
    if not os.path.isdir(d):
        return []
    out = []
    for n in sorted(os.listdir(d)):
        m = NAME.match(n)
        if m and (m.group(2) == "_") == settled:
            out.append(os.path.join(d, n))
    return out


def index(path):
    """The idx1 entries (id, flags, offset, length) and the file's bytes."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"AVI ":
        raise ValueError(path + ": not an AVI file")
    at, entries = 12, []
    while at + 8 <= len(data):
        cid, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        if cid == b"idx1":
            for e in range(at + 8, min(at + 8 + size, len(data)) - 15, 16):
                eid, flags, pos, ln = struct.unpack_from("<4sIII", data, e)
                entries.append((eid.decode(errors="replace"), flags, pos, ln))
        at += 8 + size + (size & 1)
    return entries, data


def headers(path, camera=0):
    """Frame headers of one camera (0 front, 1 rear) in file order: the
    front camera's header chunks carry the lower "NNtx" number."""
    entries, data = index(path)
    tx = sorted({e[0] for e in entries if e[0].endswith("tx")})
    if len(tx) <= camera:
        return []
    want = tx[camera]
    return [Header(data[pos + 8:pos + 8 + 72]) for eid, _, pos, ln in entries if eid == want and ln == 72]


def probe(path):
    """(duration, [(codec_type, packets), ...]) as ffprobe reads the file."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                          "stream=codec_type,nb_read_packets:format=duration", "-of", "compact=p=0:nk=1", path],
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise AssertionError("ffprobe %s: %s" % (path, out.stderr))
    duration, streams = 0.0, []
    for line in out.stdout.splitlines():
        f = line.split("|")
        if len(f) == 2 and f[0] in ("video", "audio", "subtitle", "data", "unknown"):
            streams.append((f[0], int(f[1]) if f[1].isdigit() else 0))
        elif len(f) == 1 and f[0] not in ("", "N/A"):
            duration = float(f[0])
    return duration, streams


# A rear key picture is stored twice in a row: both decode to one time
# stamp, which the null muxer remarks on. That is not a decoding error.
MUXER_NOTE = "non monotonically increasing dts to muxer"


def decode_errors(path):
    """ffmpeg's complaints while decoding every picture of the file."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-f", "null", "-"],
                         capture_output=True, text=True, timeout=300)
    lines = [l for l in out.stderr.splitlines() if MUXER_NOTE not in l]
    if out.returncode != 0:
        return "\n".join(lines) or "exit %d" % out.returncode
    return "\n".join(lines)


class PeerLog:
    """The "uipeer: <seconds> wall=<time> ..." lines of a drive."""

    LINE = re.compile(r"uipeer: ([\d.]+) wall=([\d.]+) (.*)$")

    def __init__(self, text):
        self.text = text
        self.events = []  # (wall, what)
        for line in text.splitlines():
            m = self.LINE.search(line)
            if m:
                self.events.append((float(m.group(2)), m.group(3)))

    def reports(self, after=0.0, before=float("inf")):
        return [int(w.split()[1]) for t, w in self.events if w.startswith("report ") and after <= t < before]

    def step_time(self, name, nth=0):
        times = [t for t, w in self.events if w == "step " + name]
        return times[nth]

    def report_time(self, rid, after=0.0):
        for t, w in self.events:
            if w.startswith("report %d " % rid) and t >= after:
                return t
        return None


def subsequence(seq, want):
    """True when `want` appears in `seq` in that order (other items between)."""
    it = iter(seq)
    return all(any(x == w for x in it) for w in want)


def listing(card):
    """The recordings of a card, folder by folder: name, size, duration."""
    lines = []
    for folder in ("NORMAL", "EVENT", "MANUAL", "PARK", "MYFOLDER"):
        for settled in (True, False):
            for f in recordings(card, folder, settled):
                try:
                    duration = "%7.2f s" % probe(f)[0]
                except AssertionError:
                    duration = "   unreadable"
                lines.append("%-8s %-26s %8.1f MB %s%s" % (folder, os.path.basename(f), os.path.getsize(f) / 1e6,
                                                           duration, "" if settled else "  (still open)"))
    return lines


if __name__ == "__main__":
    import sys
    if len(sys.argv) == 3 and sys.argv[1] == "list":
        out = listing(sys.argv[2])
        print("\n".join(out) if out else "(no recordings)")
    else:
        print("usage: recording.py list CARD")
        sys.exit(2)
