"""The program's own pipeline, run through the developer CLI lirra-transcribe,
for the model tools that need its two halves apart: the activation matrices of
a recording (decoding, conversion to 22050 Hz, windowed inference and
stitching, as a whole-song job does them) and the notes, tempo and key that
the job makes of them. Nothing of either half is restated here, so the frame
count, the windowing and the note creation the tools see are the program's.

    prog = Program("build/bin/lirra-transcribe", model="export/transcription.onnx")
    acts = prog.activations("clip.wav")            # Activations: note, onset, contour, samples
    notes, tempo, key = prog.transcribe_activations(acts)

The CLI is found at $LIRRA_TRANSCRIBE, else build/bin/lirra-transcribe in the
repository, unless given. make_session / infer / create_notes / estimate_tempo
serve evaluate.py --py with the same program underneath.
"""

import json
import math
import os
import re
import shutil
import struct
import subprocess
import tempfile
from dataclasses import dataclass

import numpy as np

from common import CONTOUR_BINS, NOTE_BINS, SAMPLE_RATE

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# The CLI's activations file (tools/transcribe/activations_file.h).
MAGIC = b"LIRRAACT"
VERSION = 1
HEADER = struct.Struct("<8s6Q")


def default_cli():
    cli = os.environ.get("LIRRA_TRANSCRIBE") or os.path.join(REPO, "build", "bin", "lirra-transcribe")
    if not os.access(cli, os.X_OK):
        raise FileNotFoundError(f"{cli}: no lirra-transcribe there (build it, or set LIRRA_TRANSCRIBE)")
    return cli


@dataclass
class Activations:
    """The stitched activation matrices of one recording, as the program makes them."""

    note: np.ndarray
    onset: np.ndarray
    contour: np.ndarray
    samples: int  # the recording's length at 22050 Hz

    def __iter__(self):  # note, onset, contour = activations
        return iter((self.note, self.onset, self.contour))


def write_activations(path, acts):
    mats = [np.ascontiguousarray(m, dtype="<f4") for m in (acts.note, acts.onset, acts.contour)]
    rows = mats[0].shape[0]
    assert [m.shape for m in mats] == [(rows, NOTE_BINS), (rows, NOTE_BINS), (rows, CONTOUR_BINS)], \
        [m.shape for m in mats]
    with open(path, "wb") as f:
        f.write(HEADER.pack(MAGIC, VERSION, int(acts.samples), rows, NOTE_BINS, NOTE_BINS, CONTOUR_BINS))
        for m in mats:
            f.write(m.tobytes())


def read_activations(path):
    with open(path, "rb") as f:
        raw = f.read()
    magic, version, samples, rows, *cols = HEADER.unpack_from(raw)
    if magic != MAGIC or version != VERSION or cols != [NOTE_BINS, NOTE_BINS, CONTOUR_BINS]:
        raise ValueError(f"{path}: not an activations file of version {VERSION}")
    data = np.frombuffer(raw, dtype="<f4", offset=HEADER.size)
    splits = np.cumsum([rows * c for c in cols])
    note, onset, contour = (a.reshape(rows, c) for a, c in zip(np.split(data, splits[:-1]), cols))
    return Activations(note, onset, contour, int(samples))


def write_wav_float(path, x, rate=SAMPLE_RATE):
    """32-bit float mono WAV: the samples reach the program unchanged."""
    data = np.asarray(x, dtype="<f4").tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 3, 1, rate, rate * 4, 4, 32))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def _parse_result(stdout):
    tempo = re.search(r"^tempo: ([0-9.]+) bpm$", stdout, re.M)
    key = re.search(r"^key: (.+)$", stdout, re.M)
    return (float(tempo.group(1)) if tempo else None,
            None if key is None or key.group(1) == "none" else key.group(1))


class Program:
    def __init__(self, cli=None, model=None):
        self.cli = cli or default_cli()
        self.model = model

    def _run(self, args):
        res = subprocess.run([self.cli, *args], capture_output=True, text=True, timeout=900)
        if res.returncode != 0:
            raise RuntimeError(f"{' '.join([self.cli, *args])} failed ({res.returncode}): {res.stderr.strip()[:400]}")
        return res.stdout

    def _model_args(self):
        return ["--model", self.model] if self.model else []

    def activations(self, audio_path):
        with tempfile.TemporaryDirectory(prefix="lirra-acts-") as d:
            path = os.path.join(d, "clip.act")
            self._run([audio_path, "--activations-out", path, *self._model_args()])
            return read_activations(path)

    def _notes_from(self, out_dir, stem, args):
        stdout = self._run([*args, "--out-dir", out_dir])
        with open(os.path.join(out_dir, stem + ".notes.json")) as f:
            notes = json.load(f)
        return (notes, *_parse_result(stdout))

    def transcribe_activations(self, acts):
        """(notes, tempo, key) that the job makes of these activations."""
        d = tempfile.mkdtemp(prefix="lirra-notes-")
        try:
            path = os.path.join(d, "clip.act")
            write_activations(path, acts)
            return self._notes_from(d, "clip", ["--activations-in", path])
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def transcribe(self, audio_path):
        """(notes, tempo, key) of the whole job on an audio file."""
        d = tempfile.mkdtemp(prefix="lirra-job-")
        try:
            stem = os.path.splitext(os.path.basename(audio_path))[0]
            return self._notes_from(d, stem, [audio_path, *self._model_args()])
        finally:
            shutil.rmtree(d, ignore_errors=True)


# --- evaluate.py --py: the same program, called with samples and matrices ---

def make_session(model_path, threads=None):
    return Program(model=model_path)


def infer(program, samples):
    with tempfile.TemporaryDirectory(prefix="lirra-samples-") as d:
        wav = os.path.join(d, "clip.wav")
        write_wav_float(wav, samples)
        return program.activations(wav)


def create_notes(note, onset, contour=None, samples=0):
    if contour is None:
        contour = np.zeros((note.shape[0], CONTOUR_BINS), np.float32)
    return Program().transcribe_activations(Activations(note, onset, contour, samples))[0]


def estimate_tempo(onsets):
    """The program's tempo estimate over one onset matrix."""
    (onset,) = onsets
    zeros = np.zeros_like(onset)
    return Program().transcribe_activations(
        Activations(zeros, onset, np.zeros((onset.shape[0], CONTOUR_BINS), np.float32), 0))[1]


# --- the key estimator, for the reference notes of the held-out sets ---

MAJOR = [6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88]
MINOR = [6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17]
NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]


def estimate_key(notes):
    """The program's key algorithm over note dicts (start, end, pitch, amplitude): (tonic, minor) or None.
    Used on reference notes, which never pass through the program."""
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
