#!/usr/bin/python3
"""An independent reading of NMEA files for the parser's tests: every RMC
sentence with a fix that python3-nmea2 (Debian) accepts, with its checksum
checked, one line each:

  LINE LATITUDE LONGITUDE KMH YYYY-MM-DD HH:MM:SS

LINE is the sentence's line number in its file (from 1). Lines starting
with '#' are comments; a file given as NAME:oracle takes only the sentences
under comment lines that end in "[oracle]" (the cases of the parser's table
that another parser must read alike). A sentence without a checksum is
taken as it is."""
import sys

import pynmea2


def sentences(path):
    want_tag = path.endswith(":oracle")
    if want_tag:
        path = path[: -len(":oracle")]
    take = not want_tag
    with open(path, encoding="latin-1", newline="") as f:
        for n, line in enumerate(f.read().split("\n"), 1):
            line = line.rstrip("\r")
            if line.startswith("#"):
                if want_tag:
                    take = line.endswith("[oracle]")
                continue
            if line and take:
                yield n, line


def main(paths):
    for path in paths:
        for n, line in sentences(path):
            try:
                m = pynmea2.parse(line, check="*" in line)
            except pynmea2.ParseError:
                continue
            if m.sentence_type != "RMC" or m.status != "A" or not m.datestamp or not m.timestamp:
                continue
            print("%d %.7f %.7f %.4f %s %s" % (n, m.latitude, m.longitude, float(m.spd_over_grnd) * 1.852,
                                               m.datestamp.isoformat(), m.timestamp.strftime("%H:%M:%S")))


if __name__ == "__main__":
    main(sys.argv[1:])
