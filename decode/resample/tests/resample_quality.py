#!/usr/bin/python3
"""Measures a resampler's output for the sample-rate converter tests.

  resample_quality.py tone <rate> <frequency> <amplitude> <file>
      A tone of the given amplitude (present in the input); prints
      gain_db (level of the tone in the output against the input's) and
      residual_db (everything else, against a full-scale sine), measured on
      the middle of the output away from the fades. For a frequency beyond
      the output's band both are the level of the whole output.
  resample_quality.py sweep <in rate> <out rate> <seconds> <amplitude> <fade>
                      <guard> <file>
      A linear sweep from 0 to the input's Nyquist frequency with fades of
      <fade> seconds; frames are judged by the sweep's frequencies within
      <guard> seconds of them (the reach of the filters' ringing). Prints
      passband_db (largest level error of the sweep while it is in the band
      both rates carry), stopband_db (largest level, against a full-scale
      sine, of what comes out while the sweep is above the output's Nyquist
      frequency, or of the images above the input's band when up-sampling).

Files hold mono float64 samples, little-endian. Levels are in dB.
"""
import sys

import numpy as np

FULL_RMS = 1.0 / np.sqrt(2.0)


def db(x):
    return 20.0 * np.log10(max(x, 1e-300))


def tone(rate, freq, amp, path):
    y = np.fromfile(path, "<f8")
    m = y[len(y) // 5: len(y) - len(y) // 5]
    if freq >= rate / 2:
        # Beyond the output's band: all that comes out is leakage.
        print("gain_db=%.2f" % db(np.sqrt(np.mean(m ** 2)) / (amp / np.sqrt(2.0))))
        print("residual_db=%.2f" % db(np.sqrt(np.mean(m ** 2)) / FULL_RMS))
        return
    t = (np.arange(len(m)) + len(y) // 5) / rate
    basis = np.column_stack([np.cos(2 * np.pi * freq * t), np.sin(2 * np.pi * freq * t)])
    coef, *_ = np.linalg.lstsq(basis, m, rcond=None)
    level = np.hypot(coef[0], coef[1])
    rest = m - basis @ coef
    print("gain_db=%.9f" % db(level / amp))
    print("residual_db=%.2f" % db(np.sqrt(np.mean(rest ** 2)) / FULL_RMS))


def sweep(rin, rout, seconds, amp, fade, guard, path):
    y = np.fromfile(path, "<f8")
    top = rin / 2.0
    frame = 4096
    win = np.kaiser(frame, 24)
    freqs = np.fft.rfftfreq(frame, 1.0 / rout)
    band = min(rin, rout) / 2.0
    passband, stopband = 0.0, -400.0
    for start in range(0, len(y) - frame, frame // 2):
        # The frame's time span widened by the filters' reach, away from the
        # fades, and the sweep's frequencies over it.
        t0 = start / rout - guard
        t1 = (start + frame) / rout + guard
        if t0 < fade or t1 > seconds - fade:
            continue
        f0, f1 = top * t0 / seconds, top * t1 / seconds
        seg = y[start:start + frame]
        if f0 > 100 and f1 < 0.9 * band:
            err = abs(db(np.sqrt(np.mean(seg ** 2)) / (amp / np.sqrt(2.0))))
            passband = max(passband, err)
        if rout < rin:
            # Above the output's band: nothing may come through.
            if f0 > band:
                stopband = max(stopband, db(np.sqrt(np.mean(seg ** 2)) / FULL_RMS))
        elif f1 < band:
            # Images: anything above the input's band.
            spec = np.abs(np.fft.rfft(seg * win)) / (np.sum(win) / 2.0)
            above = spec[freqs > band + 400]
            if len(above):
                stopband = max(stopband, db(above.max() * np.sqrt(0.5) / FULL_RMS))
    print("passband_db=%.6f" % passband)
    print("stopband_db=%.2f" % stopband)


def main():
    if sys.argv[1] == "tone":
        tone(float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5])
    elif sys.argv[1] == "sweep":
        sweep(*[float(a) for a in sys.argv[2:8]], sys.argv[8])
    else:
        sys.exit("unknown mode")


if __name__ == "__main__":
    main()
