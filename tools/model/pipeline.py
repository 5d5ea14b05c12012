"""A Python rendering of the program's windowed inference, note creation, tempo
and key estimation, for quick checks during development only. The reported
figures come from the program itself (lirra-transcribe); see evaluate.py.
"""

import math

import numpy as np

from common import (CONTOUR_BINS, FRAMES, INPUT_NAME, LEAD_ZEROS, NOTE_BINS, OUT_CONTOUR, OUT_NOTE,
                    OUT_ONSET, WINDOW, WINDOW_HOP)

KEEP = 142


def make_session(model_path, threads=2):
    import onnxruntime as ort

    so = ort.SessionOptions()
    so.intra_op_num_threads = threads
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_LAYOUT
    with open(model_path, "rb") as f:
        return ort.InferenceSession(f.read(), so, providers=["CPUExecutionProvider"])


def infer(sess, samples):
    n = len(samples)
    if n == 0:
        raise ValueError("empty input")
    w_count = math.ceil((n + LEAD_ZEROS) / WINDOW_HOP)
    note = np.zeros((KEEP * w_count, NOTE_BINS), np.float32)
    onset = np.zeros_like(note)
    contour = np.zeros((KEEP * w_count, CONTOUR_BINS), np.float32)
    padded = np.concatenate([np.zeros(LEAD_ZEROS, np.float32), samples.astype(np.float32),
                             np.zeros(WINDOW, np.float32)])
    for w in range(w_count):
        buf = padded[w * WINDOW_HOP: w * WINDOW_HOP + WINDOW].reshape(1, WINDOW, 1)
        c, nt, o = sess.run([OUT_CONTOUR, OUT_NOTE, OUT_ONSET], {INPUT_NAME: buf})
        rows = slice(KEEP * w, KEEP * w + KEEP)
        note[rows] = nt[0, 15:157]
        onset[rows] = o[0, 15:157]
        contour[rows] = c[0, 15:157]
    rows = n * 86 // 22050
    return note[:rows], onset[:rows], contour[:rows]


def frame_time(f):
    return f * 256 / 22050 - (f // 172) * 0.010326077097505668


def _clear_run(R, b, i, step, inside, frame_threshold):
    """Walks from row i in direction step while inside(i) and fewer than 11
    low rows in a row were seen, clearing key b and its neighbours; returns
    the row it stopped at and the count of trailing low rows."""
    k = 0
    while inside(i) and k < 11:
        k = k + 1 if R[i, b] < frame_threshold else 0
        R[i, b] = 0
        if b < 87:
            R[i, b + 1] = 0
        if b > 0:
            R[i, b - 1] = 0
        i += step
    return i, k


def create_notes(note, onset, contour=None, min_note_ms=127.7, onset_threshold=0.5, frame_threshold=0.3):
    rows, cols = note.shape
    min_len = max(0, int(math.floor(min_note_ms / 1000 * 86 + 0.5)))
    N = note
    O = onset.copy()
    # derived onsets
    D = np.zeros_like(N)
    if rows > 0:
        prev1 = np.vstack([np.zeros((1, cols), np.float32), N[:-1]])
        prev2 = np.vstack([np.zeros((2, cols), np.float32), N[:-2]]) if rows >= 2 else np.zeros_like(N)
        D = np.maximum(0, np.minimum(N - prev1, N - prev2))
        D[:2] = 0
        maxO = np.nanmax(O) if O.size else 0
        maxD = np.nanmax(D) if D.size else 0
        scale = maxO / maxD if maxD > 0 else 0.0
        O = np.maximum(O, D * np.float32(scale))
    peaks = []
    if rows >= 3:
        mid = O[1:-1]
        pk = (mid > O[:-2]) & (mid > O[2:]) & (mid >= onset_threshold)
        ts, bs = np.nonzero(pk)
        peaks = list(zip((ts + 1).tolist(), bs.tolist()))
    peaks.reverse()
    R = N.copy()
    out = []
    for s, b in peaks:
        if s >= rows - 1:
            continue
        i, k = s + 1, 0
        while i < rows - 1 and k < 11:
            k = k + 1 if R[i, b] < frame_threshold else 0
            i += 1
        end = i - k
        if end - s <= min_len:
            continue
        R[s:end, b] = 0
        if b < 87:
            R[s:end, b + 1] = 0
        if b > 0:
            R[s:end, b - 1] = 0
        out.append((s, end, 21 + b, float(N[s:end, b].astype(np.float64).mean())))
    while R.size:
        idx = int(np.argmax(R))
        m, b = divmod(idx, cols)
        if R[m, b] <= frame_threshold:
            break
        R[m, b] = 0
        i, k = _clear_run(R, b, m + 1, +1, lambda i: i < rows - 1, frame_threshold)
        end = i - 1 - k
        i, k = _clear_run(R, b, m - 1, -1, lambda i: i > 0, frame_threshold)
        start = i + 1 + k
        if end - start <= min_len:
            continue
        out.append((start, end, 21 + b, float(N[start:end, b].astype(np.float64).mean())))
    return [{"start": frame_time(s), "end": frame_time(e), "pitch": p, "amplitude": a} for s, e, p, a in out]


def estimate_tempo(onsets):
    mats = [m for m in onsets if m.shape[0] > 0]
    if not mats:
        return None
    n = min(m.shape[0] for m in mats)
    if n < 86:
        return None
    S = np.zeros((n, mats[0].shape[1]), np.float32)
    for m in mats:
        S += m[:n]
    env = S.astype(np.float64).sum(axis=1)
    env = env - env.mean()
    E = float((env ** 2).sum())
    if E <= 0:
        return None
    upper = min(n - 1, 86)
    r = {L: float((env[L:] * env[:n - L]).sum()) / E for L in range(25, upper + 1)}
    best = max(range(25, upper + 1), key=lambda L: (r[L], -L))
    lag = best
    if 25 < best < upper:
        den = r[best - 1] - 2 * r[best] + r[best + 1]
        if abs(den) > 1e-12:
            lag = best + 0.5 * (r[best - 1] - r[best + 1]) / den
    return 5160.0 / lag


MAJOR = [6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88]
MINOR = [6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17]
NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]


def estimate_key(notes):
    """notes: dicts with start, end, pitch, amplitude. Returns (tonic, minor) or None."""
    if not notes:
        return None
    h = np.zeros(12)
    for n in notes:
        h[int(n["pitch"]) % 12] += (n["end"] - n["start"]) * n["amplitude"]
    best, best_r = None, -np.inf
    for k in range(12):
        x = np.array([h[(i + k) % 12] for i in range(12)])
        for minor, prof in ((False, MAJOR), (True, MINOR)):
            p = np.array(prof)
            dp, dx = p - p.mean(), x - x.mean()
            sp, sx = (dp ** 2).sum(), (dx ** 2).sum()
            r = 0.0 if sp <= 0 or sx <= 0 else (dp * dx).sum() / math.sqrt(sp * sx)
            if best is None or r > best_r:
                best, best_r = (k, minor), r
    return best


def key_name(key):
    if key is None:
        return None
    return f"{NAMES[key[0]]} {'minor' if key[1] else 'major'}"
