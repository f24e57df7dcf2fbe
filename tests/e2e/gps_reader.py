#!/usr/bin/python3
"""Reads the board's GPS port as a program of the board would: opens
/dev/ttyTCC1 non-blocking, sets its speed (canonical input, 8 data bits,
CR to NL, no echo), says "reading" on standard error once it reads, reads
for SECONDS and prints what came as JSON: the bytes, the lines with the
time each arrived, and each line parsed by python3-nmea2 (Debian) with its
checksum checked, or null where it is not a good sentence.

  gps_reader.py SPEED SECONDS"""
import json
import os
import select
import sys
import termios
import time

import pynmea2

SPEEDS = {4800: termios.B4800, 9600: termios.B9600, 19200: termios.B19200}


def main(speed, seconds):
    fd = os.open("/dev/ttyTCC1", os.O_RDWR | os.O_NONBLOCK | os.O_NOCTTY)
    t = termios.tcgetattr(fd)
    t[0] = termios.IGNPAR | termios.ICRNL
    t[1] = 0
    t[2] = (t[2] & ~(termios.CSIZE | termios.PARENB | termios.CRTSCTS)) | termios.CS8 | termios.CREAD | termios.CLOCAL
    t[3] = termios.ICANON
    t[4] = t[5] = SPEEDS[speed]
    termios.tcflush(fd, termios.TCIFLUSH)
    termios.tcsetattr(fd, termios.TCSANOW, t)
    print("reading", file=sys.stderr, flush=True)
    data, lines, arrived = b"", [], []
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        r, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
        if r:
            try:
                chunk = os.read(fd, 4096)  # a line at most: canonical input
            except BlockingIOError:
                continue
            data += chunk
            # CR LF comes as two line ends: the empty line between is dropped.
            line = chunk.rstrip(b"\n")
            if line:
                lines.append(line.decode("latin-1"))
                arrived.append(time.monotonic() - start)
    os.close(fd)
    parsed = []
    for l in lines:
        try:
            m = pynmea2.parse(l, check=True)
            fields = {"type": m.sentence_type, "talker": m.talker}
            if m.sentence_type == "RMC":
                fields.update(status=m.status, lat=m.latitude, lon=m.longitude, knots=float(m.spd_over_grnd or 0),
                              time=m.timestamp.strftime("%H:%M:%S") if m.timestamp else None,
                              date=m.datestamp.isoformat() if m.datestamp else None)
            parsed.append(fields)
        except (pynmea2.ParseError, ValueError, AttributeError):
            parsed.append(None)
    print(json.dumps({"bytes": len(data), "lines": lines, "arrived": arrived, "parsed": parsed}))


if __name__ == "__main__":
    main(int(sys.argv[1]), float(sys.argv[2]))
