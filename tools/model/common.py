"""Shared constants and small helpers of the transcription-model tools.

Everything here works with the venv's numpy 2 and Debian's torch 1.13 side by
side: torch's own numpy bridge is not used (it was built against numpy 1), so
arrays cross between the two as raw bytes.
"""

import os
import wave

import numpy as np

SAMPLE_RATE = 22050
HOP = 256
WINDOW = 43844
FRAMES = 172
NOTE_BINS = 88
CONTOUR_BINS = 264
MIDI_LOW = 21
LEAD_ZEROS = 3840
WINDOW_HOP = 36164
KEEP_FIRST = 15
KEEP_LAST = 156  # inclusive

INPUT_NAME = "serving_default_input_2:0"
OUT_CONTOUR = "StatefulPartitionedCall:0"
OUT_NOTE = "StatefulPartitionedCall:1"
OUT_ONSET = "StatefulPartitionedCall:2"

HERE = os.path.dirname(os.path.abspath(__file__))
DATA_DIR = os.path.join(HERE, "data")
CKPT_DIR = os.path.join(HERE, "checkpoints")
RUNS_DIR = os.path.join(HERE, "runs")
EXPORT_DIR = os.path.join(HERE, "export")

FONT_DIRS = ("/usr/share/sounds/sf2", "/usr/share/sounds/sf3")
TRAIN_FONTS = ("FluidR3_GM.sf2", "MuseScore_General_Lite.sf3")
# more timbres for the family material (the earlier kinds keep the two fonts above, so their clips stay as they were)
MORE_TRAIN_FONTS = ("MuseScore_General_Full.sf3",)
EVAL_FONT = "TimGM6mb.sf2"
# a second font never used in training, for a second figure on the family sets: FM synthesis, sharing no
# samples with any other font here (csound's sf_GMbank.sf2 shares most of its samples with TimGM6mb, and
# must stay out of training as well)
EVAL_FONT_2 = "OPL-3_FM_128M.sf2"


def font_path(name):
    for d in FONT_DIRS:
        p = os.path.join(d, name)
        if os.path.exists(p):
            return p
    raise FileNotFoundError(f"sound font {name} not found in {FONT_DIRS}")


def available_train_fonts(more=False):
    """The two first training fonts that are installed; with more=True, those and every further
    training font, all required (a missing one would change which font each clip's seed picks)."""
    if more:
        return [font_path(name) for name in TRAIN_FONTS + MORE_TRAIN_FONTS]
    out = []
    for name in TRAIN_FONTS:
        try:
            out.append(font_path(name))
        except FileNotFoundError:
            pass
    if not out:
        raise FileNotFoundError("no training sound font installed")
    return out


def read_wav_mono(path):
    """Reads a 16-bit PCM WAV file and returns float32 mono samples and the rate."""
    with wave.open(path, "rb") as w:
        ch, width, rate, n = w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()
        raw = w.readframes(n)
    if width != 2:
        raise ValueError(f"{path}: expected 16-bit samples, got {8 * width}-bit")
    x = np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0
    x = x.reshape(-1, ch).mean(axis=1)
    return x.astype(np.float32), rate


def write_wav_mono(path, x, rate=SAMPLE_RATE):
    y = np.clip(np.round(np.asarray(x, dtype=np.float64) * 32767.0), -32768, 32767).astype("<i2")
    tmp = path + ".tmp"
    with wave.open(tmp, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(y.tobytes())
    os.replace(tmp, path)


def quiet_torch_import():
    """Imports torch, hiding the note Debian's torch prints about numpy 2 (it is
    harmless here because nothing uses torch's numpy bridge)."""
    import sys

    if "torch" in sys.modules:
        return sys.modules["torch"]
    sys.stderr.flush()
    saved = os.dup(2)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 2)
            import torch

            torch.zeros(1) + torch.tensor([1.0])  # numpy is probed lazily on first use
    finally:
        sys.stderr.flush()
        os.dup2(saved, 2)
        os.close(saved)
    return torch


def to_torch(a):
    """numpy -> torch without torch's numpy bridge (copying)."""
    torch = quiet_torch_import()

    a = np.ascontiguousarray(a)
    dtype = {np.dtype(np.float32): torch.float32, np.dtype(np.uint8): torch.uint8,
             np.dtype(np.int64): torch.int64, np.dtype(np.float16): torch.float16,
             np.dtype(np.int16): torch.int16}[a.dtype]
    if a.size == 0:
        return torch.zeros(a.shape, dtype=dtype)
    return torch.frombuffer(bytearray(a.tobytes()), dtype=dtype).reshape(a.shape)


def to_numpy(t):
    """torch -> numpy without torch's numpy bridge (copying)."""
    torch = quiet_torch_import()

    t = t.detach().contiguous().cpu()
    if t.dtype == torch.float32:
        raw = t.view(torch.int32)
        flat = raw.reshape(-1).tolist()
        return np.asarray(flat, dtype=np.int32).view(np.float32).reshape(tuple(t.shape))
    return np.asarray(t.tolist()).reshape(tuple(t.shape))


def contour_hz(c):
    return 27.5 * 2.0 ** (np.asarray(c) / 36.0)


def midi_hz(p):
    """Frequency of MIDI key p (a number or an array)."""
    return 440.0 * 2.0 ** ((np.asarray(p, dtype=float) - 69) / 12)
