#!/usr/bin/python3
# Writes tests/plotter/butterworth_reference.txt: the gain in dB of 4th-order digital
# Butterworth filters (SciPy's design, bilinear with prewarping) at a few frequencies.  The
# plotter's own design is checked against these numbers; run again only to add cases.
import os
from scipy import signal
import numpy as np

CASES = [  # kind, corners in Hz, sample rate in sps
    ("hp", [0.5], 100), ("hp", [0.5], 40), ("hp", [0.01], 100), ("hp", [0.002], 20),
    ("lp", [5.0], 100), ("lp", [0.004], 0.1), ("lp", [2.0], 20),
    ("bp", [1.0, 5.0], 100), ("bp", [1.0, 5.0], 40), ("bp", [0.004, 0.05], 1),
    ("bp", [0.02, 0.2], 1),
]
BTYPE = {"hp": "highpass", "lp": "lowpass", "bp": "bandpass"}

out = os.path.join(os.path.dirname(__file__), "..", "tests", "plotter", "butterworth_reference.txt")
with open(out, "w") as f:
    f.write("# kind corner1 corner2 rate frequency gain_dB (scipy %s signal.butter, order 4)\n"
            % __import__("scipy").__version__)
    for kind, corners, fs in CASES:
        wn = corners[0] if len(corners) == 1 else corners
        sos = signal.butter(4, wn, BTYPE[kind], fs=fs, output="sos")
        nyq = fs / 2
        freqs = sorted(set([c * m for c in corners for m in (0.25, 0.5, 1.0, 1.5, 2.0, 4.0)]
                           + [np.sqrt(np.prod(corners))]))
        freqs = [x for x in freqs if 0 < x < 0.95 * nyq]
        _, h = signal.sosfreqz(sos, worN=freqs, fs=fs)
        c2 = corners[1] if len(corners) > 1 else 0
        for fr, hv in zip(freqs, h):
            db = 20 * np.log10(abs(hv))
            if db > -100:
                f.write("%s %.9g %.9g %.9g %.9g %.6f\n" % (kind, corners[0], c2, fs, fr, db))
