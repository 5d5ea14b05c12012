"""The transcription network: a fixed multi-rate constant-Q front end, harmonic
stacking and a small 2-D CNN with three sigmoid heads (contour, note, onset).

Input: [batch, 43844, 1] raw mono samples at 22050 Hz. Outputs, frame k standing
for window sample 256 k: contour [batch, 172, 264], note [batch, 172, 88],
onset [batch, 172, 88], all in 0..1.
"""

import math

import numpy as np

from common import quiet_torch_import

torch = quiet_torch_import()
nn = torch.nn
F = torch.nn.functional

from common import CONTOUR_BINS, FRAMES, HOP, NOTE_BINS, SAMPLE_RATE, WINDOW, to_torch

F_MIN = 27.5
BINS_PER_OCTAVE = 36
N_BINS = 306            # 27.5 Hz .. ~9.9 kHz, three bins per semitone
Q = 30.0                # analysis window = Q periods ...
T_MAX = 0.2             # ... but never longer than this many seconds
HARMONICS = (0.5, 1, 2, 3, 4, 5, 6)
LOG_EPS = 1e-8
REF_FLOOR = 1e-3        # quieter windows are not amplified further
LOG_RANGE = math.log(1e4)  # 80 dB of dynamic range below the window's loudest bin
DOWN_TAPS = 49


def bin_freq(b):
    return F_MIN * 2.0 ** (b / BINS_PER_OCTAVE)


def _decimation_for(b_top_freq):
    """Largest power-of-two decimation keeping the band below 0.4 x the lowered rate."""
    d = 1
    while d < 128 and b_top_freq <= 0.4 * SAMPLE_RATE / (2 * d):
        d *= 2
    return d


def _lowpass_kernel():
    n = np.arange(DOWN_TAPS) - (DOWN_TAPS - 1) / 2
    h = 0.5 * np.sinc(0.5 * n) * np.kaiser(DOWN_TAPS, 6.0)
    return (h / h.sum()).astype(np.float32)


def _groups():
    """Bins grouped by decimation factor: list of (d, first_bin, last_bin_exclusive)."""
    groups = {}
    for b in range(N_BINS):
        top = bin_freq(b) * 2 ** (0.5 / BINS_PER_OCTAVE)
        d = _decimation_for(top)
        lo, hi = groups.get(d, (b, b + 1))
        groups[d] = (min(lo, b), max(hi, b + 1))
    return sorted(((d, lo, hi) for d, (lo, hi) in groups.items()), key=lambda g: g[1])


def _cq_kernels(d, lo, hi):
    sr = SAMPLE_RATE / d
    lengths = []
    for b in range(lo, hi):
        f = bin_freq(b)
        t = min(Q / f, T_MAX)
        n = int(round(t * sr))
        lengths.append(n | 1)
    L = max(lengths)
    k = np.zeros((2 * (hi - lo), 1, L), dtype=np.float32)
    for i, b in enumerate(range(lo, hi)):
        n = lengths[i]
        w = np.hanning(n + 2)[1:-1]
        w = w / w.sum()
        t = (np.arange(n) - (n - 1) / 2) / sr
        ph = 2 * np.pi * bin_freq(b) * t
        off = (L - n) // 2
        k[2 * i, 0, off:off + n] = w * np.cos(ph)
        k[2 * i + 1, 0, off:off + n] = w * np.sin(ph)
    return k


class FrontEnd(nn.Module):
    """Fixed log-magnitude constant-Q spectrogram, normalised per window.

    [B, 43844, 1] -> [B, 1, 172, 306], values in 0..1 (1 = loudest bin of the window).
    """

    def __init__(self):
        super().__init__()
        self.groups = _groups()
        self.register_buffer("lowpass", to_torch(_lowpass_kernel()).reshape(1, 1, -1))
        self.lengths = {}
        for d, lo, hi in self.groups:
            k = _cq_kernels(d, lo, hi)
            self.lengths[d] = int(k.shape[-1])
            self.register_buffer(f"cq_{d}", to_torch(k))

    def forward(self, x):
        x = x.reshape(-1, 1, WINDOW)
        levels = {}
        cur = x
        d = 1
        maxd = max(g[0] for g in self.groups)
        while True:
            levels[d] = cur
            if d >= maxd:
                break
            cur = F.conv1d(cur, self.lowpass, stride=2, padding=(DOWN_TAPS - 1) // 2)
            d *= 2
        mags = []
        for d, lo, hi in self.groups:
            k = getattr(self, f"cq_{d}")
            L = self.lengths[d]
            y = F.conv1d(levels[d], k, stride=HOP // d, padding=(L - 1) // 2)
            y = y[:, :, :FRAMES]
            n = hi - lo
            y = y.reshape(-1, n, 2, FRAMES)
            mags.append(torch.sqrt(y[:, :, 0, :] ** 2 + y[:, :, 1, :] ** 2))
        mag = torch.cat(mags, dim=1)                # [B, 306, T]
        lm = torch.log(mag + LOG_EPS)
        ref = torch.amax(lm, dim=(1, 2), keepdim=True)
        ref = torch.clamp(ref, min=math.log(REF_FLOOR))
        feat = torch.clamp((lm - ref) / LOG_RANGE + 1.0, min=0.0)
        return feat.transpose(1, 2).unsqueeze(1)   # [B, 1, T, 306]


def harmonic_stack(feat):
    """[B, 1, T, 306] -> [B, H, T, 264]: channel h holds bin c + 36 log2(h)."""
    shifts = [int(round(BINS_PER_OCTAVE * math.log2(h))) for h in HARMONICS]
    lo_pad = max(0, -min(shifts))
    hi_need = CONTOUR_BINS - 1 + max(shifts) + 1
    hi_pad = max(0, hi_need - N_BINS)
    p = F.pad(feat, (lo_pad, hi_pad))
    chans = [p[:, :, :, lo_pad + s: lo_pad + s + CONTOUR_BINS] for s in shifts]
    return torch.cat(chans, dim=1)


class ConvBN(nn.Module):
    def __init__(self, cin, cout, k, stride=(1, 1), dilation=(1, 1)):
        super().__init__()
        pad = ((k[0] - 1) // 2 * dilation[0], (k[1] - 1) // 2 * dilation[1])
        self.conv = nn.Conv2d(cin, cout, k, stride=stride, padding=pad, dilation=dilation, bias=False)
        self.bn = nn.BatchNorm2d(cout)

    def forward(self, x):
        return F.relu(self.bn(self.conv(x)))


class Residual(nn.Module):
    """3x3 residual block; dil is a time dilation, or (time, pitch) dilations: a pitch dilation of
    12 lets a block compare each note with the notes an octave away (harmonics, doublings)."""

    def __init__(self, ch, dil):
        super().__init__()
        dt, df = dil if isinstance(dil, (tuple, list)) else (dil, 1)
        self.body = ConvBN(ch, ch, (3, 3), dilation=(dt, df))

    def forward(self, x):
        return x + self.body(x)


class TranscriptionNet(nn.Module):
    def __init__(self, ca=16, cb=32, dilations=(1, 2, 4, 8), co=16, frozen_bn=False, onset_dilations=()):
        super().__init__()
        # frozen_bn: the BatchNorm layers keep their running statistics while training (each is then a
        # per-channel scale and shift), as when a network grown from an exported one is trained on
        self.frozen_bn = frozen_bn
        # freeze_front: the full-resolution layers and the contour head are not trained (set by train.py)
        self.freeze_front = False
        self.front = FrontEnd()
        h = len(HARMONICS)
        self.a1 = ConvBN(h, ca, (3, 5))
        self.a2 = ConvBN(ca, ca, (3, 3))
        self.contour_head = nn.Conv2d(ca, 1, (3, 3), padding=(1, 1))
        self.b0 = ConvBN(ca, cb, (1, 3), stride=(1, 3))
        self.b1 = Residual(cb, dilations[0])
        self.blocks = nn.Sequential(*[Residual(cb, d) for d in dilations[1:]])
        self.note_head = nn.Conv2d(cb, 1, (3, 3), padding=(1, 1))
        self.onset_body = ConvBN(cb + 1, co, (3, 3))
        # optional residual blocks that give the onset branch a longer view of time (a note that is
        # already sounding, a drum hit across all pitches)
        self.onset_blocks = nn.Sequential(*[Residual(co, d) for d in onset_dilations])
        self.onset_head = nn.Conv2d(co, 1, (3, 3), padding=(1, 1))
        # offsets added to the logits before the sigmoids, chosen after training (calibrate.py)
        self.note_offset = 0.0
        self.onset_offset = 0.0

    def train(self, mode=True):
        super().train(mode)
        if self.frozen_bn:
            for m in self.modules():
                if isinstance(m, nn.BatchNorm2d):
                    m.eval()
        return self

    def features(self, feat):
        """Everything after the fixed front end: returns the three logits."""
        with torch.set_grad_enabled(torch.is_grad_enabled() and not self.freeze_front):
            x = harmonic_stack(feat)
            a = self.a2(self.a1(x))
            contour = self.contour_head(a)[:, 0]      # [B, T, 264]
        b = self.b1(self.b0(a))
        n = self.blocks(b)
        note = self.note_head(n)                      # [B, 1, T, 88]
        o = self.onset_blocks(self.onset_body(torch.cat([b, torch.sigmoid(note)], dim=1)))
        onset = self.onset_head(o)[:, 0]
        return contour, note[:, 0], onset

    def forward(self, x):
        contour, note, onset = self.features(self.front(x))
        if self.note_offset:
            note = note + self.note_offset
        if self.onset_offset:
            onset = onset + self.onset_offset
        return torch.sigmoid(contour), torch.sigmoid(note), torch.sigmoid(onset)


def parse_dilations(text):
    """"1,2,4,1x12" -> (1, 2, 4, (1, 12)): time dilations, or time x pitch dilations."""
    out = []
    for v in filter(None, (t.strip() for t in text.split(","))):
        out.append(tuple(int(x) for x in v.split("x")) if "x" in v else int(v))
    return tuple(out)


def count_params(m):
    return sum(p.numel() for p in m.parameters())


def time_receptive_field(dilations, onset_dilations=()):
    """How many frames on each side the note and the onset outputs look at (the fixed front end
    aside): (note, onset). The host drops 15 frames at each window edge, so a network within
    that never lets a window's padding reach a frame it keeps."""
    def dt(d):
        return d[0] if isinstance(d, (tuple, list)) else d
    note = 2 + sum(dt(d) for d in dilations) + 1          # a1, a2, the blocks, the note head
    onset = note + 1 + sum(dt(d) for d in onset_dilations) + 1   # onset body, its blocks, its head
    return note, onset
