#!/usr/bin/env python3
"""Re-encodes a KS X 1001 BDF font (ENCODING lines in the 94 x 94 code, as
pcf2bdf writes the ksc5601.1987-0 fonts) to Unicode: each code goes through
the C library's EUC-KR converter, glyphs it cannot name are left out, the
registry becomes ISO10646-1 and the glyphs are sorted by their new code
(the gx library's search needs the order)."""
import re
import sys

from euckr import EucKr


def to_unicode(conv, code):
    hi, lo = code >> 8, code & 0xFF
    if not (0x21 <= hi <= 0x7E and 0x21 <= lo <= 0x7E):
        return None
    return conv.code_point(hi | 0x80, lo | 0x80)


def convert(text):
    conv = EucKr()
    head, rest = text.split("STARTCHAR", 1)
    body, tail = ("STARTCHAR" + rest).rsplit("ENDFONT", 1)
    glyphs = []
    for g in re.findall(r"STARTCHAR.*?ENDCHAR\n", body, re.S):
        m = re.search(r"^ENCODING (-?\d+)$", g, re.M)
        cp = to_unicode(conv, int(m.group(1))) if m else None
        if cp is None:
            continue
        g = re.sub(r"^STARTCHAR .*$", "STARTCHAR U+%04X" % cp, g, count=1, flags=re.M)
        g = re.sub(r"^ENCODING .*$", "ENCODING %d" % cp, g, count=1, flags=re.M)
        glyphs.append((cp, g))
    glyphs.sort()
    default = re.search(r"^DEFAULT_CHAR (\d+)$", head, re.M)
    if default:
        cp = to_unicode(conv, int(default.group(1)))
        head = re.sub(r"^DEFAULT_CHAR .*\n", "DEFAULT_CHAR %d\n" % cp if cp else "", head, flags=re.M)
    conv.close()
    head = re.sub(r"^(FONT .*)-[^-\s]+-[^-\s]+$", r"\1-ISO10646-1", head, count=1, flags=re.M)
    head = re.sub(r'^CHARSET_REGISTRY .*$', 'CHARSET_REGISTRY "ISO10646"', head, flags=re.M)
    head = re.sub(r'^CHARSET_ENCODING .*$', 'CHARSET_ENCODING "1"', head, flags=re.M)
    head = re.sub(r"^CHARS \d+$", "CHARS %d" % len(glyphs), head, flags=re.M)
    return head + "".join(g for _, g in glyphs) + "ENDFONT" + tail


def main(src, dst):
    with open(src, encoding="latin-1") as f:
        text = f.read()
    with open(dst, "w", encoding="latin-1") as f:
        f.write(convert(text))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
