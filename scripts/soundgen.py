#!/usr/bin/env python3
"""Makes the sounds of a manifest (share/sound/manifest.txt) into a folder.

Each sound is raw PCM, signed 16-bit little-endian, mono, 22050 Hz: speech
by espeak-ng in the line's voice, the click from a decaying tone, the chime
from two alternating tones, all converted by ffmpeg. Usage: soundgen.py MANIFEST OUTDIR
"""
import os
import subprocess
import sys
import tempfile

RAW = ["-ac", "1", "-ar", "22050", "-f", "s16le", "-acodec", "pcm_s16le"]
# A water drop: a short tone that falls in pitch and dies away.
CLICK = "aevalsrc=0.8*sin(2*PI*(600+1400*exp(-t*40))*t)*exp(-t*45):s=22050:d=0.12"
# An alert: three short high-low double tones.
CHIME = "aevalsrc='0.6*sin(2*PI*if(lt(mod(t,0.3),0.15),1320,880)*t)*lt(mod(t,0.3),0.27)':s=22050:d=0.9"


def ffmpeg(args, out):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args, *RAW, out], check=True)


def make(kind, words, out, tmp):
    if kind == "click":
        ffmpeg(["-f", "lavfi", "-i", CLICK], out)
    elif kind == "chime":
        ffmpeg(["-f", "lavfi", "-i", CHIME], out)
    elif kind == "speak" and len(words) >= 2:
        wav = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-v", words[0], "-w", wav, " ".join(words[1:])], check=True)
        ffmpeg(["-i", wav], out)
    else:
        raise ValueError("unknown sound: " + " ".join([kind, *words]))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: soundgen.py MANIFEST OUTDIR")
    manifest, outdir = sys.argv[1], sys.argv[2]
    with open(manifest, encoding="utf-8") as f, tempfile.TemporaryDirectory() as tmp:
        for number, line in enumerate(f, 1):
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if len(words) < 2:
                sys.exit(f"{manifest}:{number}: a path and a kind")
            out = os.path.join(outdir, words[0])
            os.makedirs(os.path.dirname(out), exist_ok=True)
            try:
                make(words[1], words[2:], out, tmp)
            except (ValueError, subprocess.CalledProcessError) as e:
                sys.exit(f"{manifest}:{number}: {e}")


if __name__ == "__main__":
    main()
