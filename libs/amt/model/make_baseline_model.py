#!/usr/bin/python3
"""Builds the built-in transcription model: a fixed-weight spectral network.

No training and no learned weights: every constant below is computed from
signal-processing formulas. The network, per window of 43844 samples at
22050 Hz:

1. Constant-Q analysis: 264 bins at three per semitone, bin c at
   27.5 * 2^(c/36) Hz. Each bin is a complex sinusoid under a Hann window
   whose length scales with 1/frequency (Q constant), capped for low notes so
   their timing stays usable. Octaves are analysed at halved sample rates
   (a cascade of low-pass filters with stride 2), so one set of short kernels
   serves most octaves. Frame k is centred on window sample 256k.
2. Peak emphasis across bins: only local maxima count, and only when they
   are not far below the largest magnitude within two semitones (side lobes,
   splatter at a note's end).
3. Harmonic suppression: a bin is reduced by what a candidate fundamental at
   f/2, f/3 .. f/16 explains. A candidate's series strength is its strongest
   low partial, trusted up to 4x its own magnitude (so weak fundamentals
   still explain their partials, but an empty bin explains nothing).
4. Loudness normalisation: every frame is measured against the loudest bin
   within +-15 frames and an absolute floor (-50 dB), so silence stays
   silent and quiet passages still show.
5. contour = square root of the normalised salience; note = a sigmoid of the
   salience in dB (0.5 at -18 dB, low bins need up to 6 dB more), pooled to
   88 keys; onset = a sigmoid of the positive time difference of the
   compressed salience, scaled by each bin's window length and gated by a
   rise of the energy around the bin. It peaks where the analysis window's
   centre crosses the note's start.

Interface: input "serving_default_input_2:0" float32 [batch, 43844, 1];
outputs "StatefulPartitionedCall:0" contour [batch, 172, 264],
"StatefulPartitionedCall:1" note [batch, 172, 88] and
"StatefulPartitionedCall:2" onset [batch, 172, 88], all in 0..1.

Run with Debian's /usr/bin/python3 (numpy, torch, python3-onnx):
    /usr/bin/python3 make_baseline_model.py [output.onnx]
It writes baseline.onnx beside this script (not committed): the fixed-weight
spectral model that the program carried before the trained model, kept as the
baseline the trained model is measured against (docs/model.md).
"""
import io
import math
import os
import sys

import numpy as np
import onnx
import torch
import torch.nn.functional as F

SR = 22050
HOP = 256
WINDOW = 43844
FRAMES = 172
BINS = 264
BPO = 36               # bins per octave
FMIN = 27.5            # Hz of bin 0
NOTES = 88

# Analysis settings.
Q = 34.0               # cycles under a window (uncapped bins)
CAP = 6144             # longest window in samples at 22050 Hz (0.28 s)
LOWPASS_TAPS = 65      # decimation filter length
LOWPASS_CUTOFF = 0.2   # cycles per sample before decimation

# Salience settings.
PEAK_REACH = 1         # bins on each side for the peak emphasis
PEAK = 0.95            # share of the local maximum that a bin needs to count
MASK_REACH = 6         # bins on each side for the masking test
MASK = 0.2             # least share of the largest magnitude within MASK_REACH
HARMONICS = 16         # partials considered for suppression
SERIES_PARTIALS = 4    # partials that measure a series' strength
SERIES_GAIN = 4.0      # a series may be this much stronger than its fundamental
OCTAVE_SHARE = 0.9     # share of the series that its 2nd partial may explain
SHARE_TOP = 2.5        # share of the series that its h-th partial may explain: 2.5/h
REF_FRAMES = 15        # loudness reference: +-15 frames
FLOOR = 10 ** (-50 / 20)   # absolute reference floor (full-scale sine = 1)
NOTE_DB = -18.0        # dB below the reference where note activation is 0.5
NOTE_DB_WIDTH = 3.0    # dB per unit of the sigmoid
BASS_DB = 6.0          # low bins need up to this much more (rumble, hammer thumps)
BASS_TOP = 108         # bins from here up need no more
ONSET_CENTRE = 0.3     # normalised rise where onset activation is 0.5
ONSET_SLOPE = 9.0
ONSET_GAIN = 0.05      # band energy rise (share of the reference) for full onsets

OCTAVES = math.ceil(BINS / BPO)  # 8 analysis rates


def bin_freq(c):
    return FMIN * 2.0 ** (c / BPO)


def window_len(c):
    """Analysis window length of bin c in samples at 22050 Hz."""
    return min(Q * SR / bin_freq(c), CAP)


def kernels(bins, octave):
    """Complex kernels for `bins` at the rate SR / 2^octave: real part first,
    then imaginary, shape [2 * len(bins), 1, L] with L odd, centred."""
    rate = SR / 2 ** octave
    lens = [window_len(c) / 2 ** octave for c in bins]
    half = int(math.ceil(max(lens) / 2))
    taps = 2 * half + 1
    t = np.arange(taps) - half
    re = np.zeros((len(bins), taps))
    im = np.zeros((len(bins), taps))
    for i, c in enumerate(bins):
        n = lens[i]
        inside = np.abs(t) < n / 2
        w = np.where(inside, 0.5 + 0.5 * np.cos(2 * np.pi * t / n), 0.0)
        w *= 2.0 / w.sum()  # a sinusoid of amplitude A gives magnitude A
        phase = 2 * np.pi * bin_freq(c) / rate * t
        re[i] = w * np.cos(phase)
        im[i] = w * np.sin(phase)
    return np.concatenate([re, im])[:, None, :].astype(np.float32)


def lowpass():
    t = np.arange(LOWPASS_TAPS) - LOWPASS_TAPS // 2
    h = 2 * LOWPASS_CUTOFF * np.sinc(2 * LOWPASS_CUTOFF * t) * np.blackman(LOWPASS_TAPS)
    return (h / h.sum())[None, None, :].astype(np.float32)


def harmonic_shifts():
    return [int(round(BPO * math.log2(h))) for h in range(2, HARMONICS + 1)]


class Baseline(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("lowpass", torch.from_numpy(lowpass()))
        # Octave o analyses bins [lo, hi) at rate SR / 2^o. Octaves whose
        # windows are all uncapped use the same kernels as octave 0.
        self.groups = []
        shared = None
        for o in range(OCTAVES):
            hi = BINS - BPO * o
            lo = max(0, hi - BPO)
            full = list(range(hi - BPO, hi))
            capped = any(Q * SR / bin_freq(c) > CAP for c in full if c >= 0)
            if not capped and lo == hi - BPO:
                if shared is None:
                    shared = "k0"
                    self.register_buffer(shared, torch.from_numpy(kernels(full, o)))
                name = shared
            else:
                name = "k%d" % o
                self.register_buffer(name, torch.from_numpy(kernels(list(range(lo, hi)), o)))
            self.groups.append((o, lo, hi, name))
        # Rise of the salience per frame at a note start is about 4 * 256 / N
        # for a window of N samples; this scales it back to the level.
        rise = [max(1.0, window_len(c) / (4 * HOP)) for c in range(BINS)]
        note_db = [NOTE_DB + BASS_DB * max(0.0, (BASS_TOP - c) / BASS_TOP) for c in range(BINS)]
        self.register_buffer("note_db", torch.tensor(note_db, dtype=torch.float32)[None, :, None])
        self.register_buffer("rise", torch.tensor(rise, dtype=torch.float32)[None, :, None])

    @staticmethod
    def bin_max(m, reach):
        """Largest value within +-reach bins of [B, bins, T]."""
        return F.max_pool1d(m.transpose(1, 2), 2 * reach + 1, 1, reach).transpose(1, 2)

    @staticmethod
    def shift_up(m, d):
        """out[c] = m[c - d] (zero below): a lower bin's value seen d bins up."""
        return F.pad(m, (0, 0, d, 0))[:, :BINS]

    @staticmethod
    def shift_down(m, d):
        """out[c] = m[c + d] (zero past the top)."""
        return F.pad(m, (0, 0, 0, d))[:, d:]

    def analyse(self, x):
        """[B, 1, n] -> constant-Q magnitudes [B, 264, 172]."""
        parts = {}
        sig = x
        for o, lo, hi, name in self.groups:
            if o > 0:
                half = LOWPASS_TAPS // 2
                sig = F.conv1d(F.pad(sig, (half, half)), self.lowpass, stride=2)
            k = getattr(self, name)
            half = k.shape[-1] // 2
            y = F.conv1d(F.pad(sig, (half, half)), k, stride=HOP >> o)[:, :, :FRAMES]
            nb = k.shape[0] // 2
            mag = torch.sqrt(y[:, :nb] ** 2 + y[:, nb:] ** 2 + 1e-12)
            parts[o] = mag[:, nb - (hi - lo):]
        return torch.cat([parts[o] for o in reversed(range(OCTAVES))], dim=1)

    def forward(self, inp):
        x = inp.transpose(1, 2)                    # [B, 1, n]
        s = self.analyse(x)                        # [B, 264, T], linear amplitude

        # Peak emphasis across bins: full weight at a local maximum, none
        # below PEAK of it; and nothing far below the largest magnitude
        # within two semitones (side lobes, splatter).
        near = self.bin_max(s, PEAK_REACH)
        wide = self.bin_max(s, MASK_REACH)
        peak = torch.clamp((s / (near + 1e-9) - PEAK) / (1.0 - PEAK), 0.0, 1.0)
        peak = peak * torch.clamp((s / (wide + 1e-9) - MASK) / MASK, 0.0, 1.0)
        p = s * peak

        # Harmonic suppression. A candidate fundamental at bin c' carries a
        # series whose strength is its strongest low partial, believed only
        # up to SERIES_GAIN times the candidate's own magnitude; the h-th
        # partial of that series explains up to a share of it (OCTAVE_SHARE
        # for h = 2, else SHARE_TOP / h).
        s3 = self.bin_max(s, 1)
        strongest = s3
        for d in harmonic_shifts()[:SERIES_PARTIALS - 1]:
            strongest = torch.maximum(strongest, self.shift_down(s3, d))
        series = torch.minimum(strongest, SERIES_GAIN * s3)
        explained = torch.zeros_like(s)
        for h, d in zip(range(2, HARMONICS + 1), harmonic_shifts()):
            share = min(1.0, SHARE_TOP / h) if h > 2 else OCTAVE_SHARE
            explained = torch.maximum(explained, share * self.shift_up(series, d))
        r = torch.relu(p - explained)

        # Loudness reference per frame.
        loudest = torch.amax(s, dim=1, keepdim=True)                  # [B, 1, T]
        ref = F.max_pool1d(loudest, 2 * REF_FRAMES + 1, 1, REF_FRAMES)
        ref = torch.clamp(ref, min=FLOOR)
        level = torch.clamp(r / ref, 0.0, 1.0)                        # 0..1 linear

        db = 20.0 * torch.log10(level + 1e-6)
        act = torch.sigmoid((db - self.note_db) / NOTE_DB_WIDTH)     # [B, 264, T]

        # Onsets: positive centred time difference of the compressed level,
        # scaled by the window's rise time.
        soft = torch.sqrt(level + 1e-12)
        padded = F.pad(soft, (1, 1))
        rise = torch.relu(padded[:, :, 2:] - padded[:, :, :-2]) * self.rise
        onset_c = torch.sigmoid((rise - ONSET_CENTRE) * ONSET_SLOPE)
        # Only where the band around the bin gains energy: a note's end
        # spreads energy into neighbouring bins, which is no onset.
        band = F.pad(self.bin_max(s, MASK_REACH), (1, 1))
        gain = torch.relu(band[:, :, 2:] - band[:, :, :-2]) * self.rise / ref
        onset_c = onset_c * act * torch.clamp(gain / ONSET_GAIN, 0.0, 1.0)

        # Keys: bins 3b-1 .. 3b+1.
        def keys(m):
            t = F.pad(m, (0, 0, 1, 1)).transpose(1, 2)      # [B, T, 266]
            return F.max_pool1d(t, 3, 3)                     # [B, T, 88]

        note = keys(act)
        onset = keys(onset_c)
        contour = soft.transpose(1, 2)
        return contour, note, onset


def export(path):
    model = Baseline().eval()
    dummy = torch.zeros(1, WINDOW, 1)
    buf = io.BytesIO()
    with torch.no_grad():
        torch.onnx.export(model, dummy, buf, opset_version=15,
                          input_names=["serving_default_input_2:0"],
                          output_names=["StatefulPartitionedCall:0", "StatefulPartitionedCall:1",
                                        "StatefulPartitionedCall:2"],
                          dynamic_axes={"serving_default_input_2:0": {0: "batch"},
                                        "StatefulPartitionedCall:0": {0: "batch"},
                                        "StatefulPartitionedCall:1": {0: "batch"},
                                        "StatefulPartitionedCall:2": {0: "batch"}},
                          do_constant_folding=True)
    m = onnx.load_from_string(buf.getvalue())
    # State the fixed frame and bin counts of the outputs.
    for out, bins in zip(m.graph.output, (BINS, NOTES, NOTES)):
        dims = out.type.tensor_type.shape.dim
        dims[1].Clear()
        dims[1].dim_value = FRAMES
        dims[2].Clear()
        dims[2].dim_value = bins
    m.ir_version = 8
    m.producer_name = "make_baseline_model"
    m.doc_string = "Fixed-weight constant-Q spectral baseline (no training)."
    onnx.checker.check_model(m)
    data = m.SerializeToString()
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)
    return len(data)


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "baseline.onnx")
    print(out, export(out), "bytes")
