"""What the board's sound card leaves for the scenarios to read: the WAV
file of each played stream and the mixer's values (`vboard ctl DIR mixer`)."""
import re
import wave


def wav_frames(path):
    with wave.open(path) as w:
        return w.getframerate(), w.getnchannels(), w.readframes(w.getnframes())


def mixer(board):
    out = {}
    for line in board.ctl("mixer").stdout.splitlines():
        m = re.match(r"numid=(\d+) (.*) (-?\d+)$", line)
        if m:
            out[int(m.group(1))] = int(m.group(3))
    return out
