#!/usr/bin/python3
"""Measurements on raw 16-bit mono sound (numpy from Debian), printed as text:
  sound_check.py freq FILE.s16 RATE      frequency of the loudest tone
  sound_check.py find FILE.s16 NEEDLE.s16 [MINCORR]
                                         where NEEDLE lies in FILE (cross-
                                         correlation): "offset CORR"
  sound_check.py rms FILE.s16            level in dBFS
"""
import sys

import numpy as np


def load(path):
    return np.fromfile(path, dtype="<i2").astype(np.float64)


def freq(x, rate):
    w = x * np.hanning(len(x))
    n = 1 << (len(x) * 8 - 1).bit_length()  # zero-padded for a fine bin
    f = np.abs(np.fft.rfft(w, n))
    k = int(f.argmax())
    # parabolic peak of the log spectrum
    a, b, c = np.log(f[k - 1:k + 2] + 1e-12)
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / n


def find(x, needle):
    n = 1 << (len(x) + len(needle)).bit_length()
    corr = np.fft.irfft(np.fft.rfft(x, n) * np.conj(np.fft.rfft(needle, n)), n)[:len(x)]
    k = int(np.abs(corr).argmax())
    seg = x[k:k + len(needle)]
    norm = np.sqrt(np.sum(seg ** 2) * np.sum(needle[:len(seg)] ** 2)) + 1e-12
    return k, float(corr[k] / norm)


def main(a):
    if a[0] == "freq":
        print("%.3f" % freq(load(a[1]), float(a[2])))
    elif a[0] == "find":
        k, c = find(load(a[1]), load(a[2]))
        print("%d %.4f" % (k, c))
    elif a[0] == "rms":
        x = load(a[1])
        print("%.2f" % (10 * np.log10(np.mean(x ** 2) / 32768.0 ** 2 + 1e-20)))


if __name__ == "__main__":
    main(sys.argv[1:])
