"""Synthetic sustained tones for training: pure sines, triangles, squares, saws and
organ-like additive tones, alone, in chords, over drones and in slow lines.

Sound fonts rarely hold a tone without an attack and a decay, but people do drop
synthesizer music and test tones on the program; without such material a network
learns that a key only sounds while its tone is changing. Everything is made here
with numpy (no rendering), so the labels are exact: one label per fundamental,
never on a harmonic. Drawbar organ tones with a 16-foot stop sound a sub-octave
under the key played, and are labelled with the key played.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import SAMPLE_RATE, midi_hz  # noqa: E402

WAVES = ("sine", "triangle", "square", "saw", "organ", "soft")


def harmonic_amplitudes(rng, wave, f0):
    """Amplitudes of harmonics 1..K (band-limited below 10 kHz)."""
    k = max(1, int(10000.0 // f0))
    n = np.arange(1, k + 1, dtype=np.float64)
    if wave == "sine":
        a = np.zeros(k)
        a[0] = 1.0
    elif wave == "triangle":
        a = np.where(n % 2 == 1, 1.0 / n ** 2, 0.0)
    elif wave == "square":
        a = np.where(n % 2 == 1, 1.0 / n, 0.0)
    elif wave == "saw":
        a = 1.0 / n
    elif wave == "organ":   # drawbar-like: a few harmonics at random levels
        a = np.zeros(k)
        for h in (1, 2, 3, 4, 6, 8):
            if h <= k:
                a[h - 1] = rng.uniform(0.2, 1.0) if h == 1 else rng.uniform(0.0, 0.8)
    else:                   # "soft": a gently falling spectrum
        a = rng.uniform(0.3, 1.0) ** (n - 1) / n
    return a


# an organ tone with a 16-foot stop: a clip kind of its own ("drawbar"), kept out of WAVES so the
# tone clips' seeds make what they always made
SUB_OCTAVE_ORGAN = "organ16"


def drawbar_partials(rng, f0):
    """(multiple of the key's frequency, amplitude) of an organ tone with a 16-foot stop: the partials
    of the "organ" wave and a sub-octave at 0.15 to 1.2 times the fundamental's level, as the drawbar
    and rock organ patches of General MIDI fonts sound it. The key played is the one labelled."""
    a = harmonic_amplitudes(rng, "organ", f0)
    return [(0.5, a[0] * rng.uniform(0.15, 1.2))] + list(enumerate(a, start=1))


def synth_note(rng, pitch, seconds, wave, amp):
    """One tone: attack, a long hold and a release inside `seconds`."""
    n = int(seconds * SAMPLE_RATE)
    t = np.arange(n) / SAMPLE_RATE
    f0 = midi_hz(pitch)
    vib = np.zeros(n)
    if rng.random() < 0.25:   # a little vibrato (well inside a semitone)
        depth = rng.uniform(0.002, 0.012)
        vib = depth * np.sin(2 * np.pi * rng.uniform(4.0, 6.5) * t)
    phase = 2 * np.pi * f0 * np.cumsum(1.0 + vib) / SAMPLE_RATE
    x = np.zeros(n)
    partials = (drawbar_partials(rng, f0) if wave == SUB_OCTAVE_ORGAN
                else enumerate(harmonic_amplitudes(rng, wave, f0), start=1))
    for h, a in partials:
        if a > 0:
            x += a * np.sin(h * phase + rng.uniform(0, 2 * np.pi))
    x /= max(1e-9, np.abs(x).max())
    attack = rng.choice([0.005, 0.02, 0.06, 0.2], p=[0.45, 0.25, 0.2, 0.1])
    release = rng.choice([0.005, 0.03, 0.1])
    env = np.ones(n)
    na, nr = min(n // 3, int(attack * SAMPLE_RATE)), min(n // 3, int(release * SAMPLE_RATE))
    if na:
        env[:na] = np.linspace(0, 1, na)
    if nr:
        env[n - nr:] = np.linspace(1, 0, nr)
    if rng.random() < 0.3:    # a slow swell or fade while the key is held
        env *= np.linspace(rng.uniform(0.5, 1.0), rng.uniform(0.5, 1.0), n)
    return amp * env * x


def tone_events(rng, seconds):
    """Notes [start, end, pitch, velocity, channel] of one clip: chords, drones, lines."""
    style = str(rng.choice(["chords", "drone", "line", "single"], p=[0.4, 0.2, 0.2, 0.2]))
    notes = []
    t = rng.uniform(0.1, 0.8)
    end = seconds - 0.2
    if style == "drone":   # a held chord under a moving line on another channel
        root = int(rng.integers(36, 60))
        for i, iv in enumerate(sorted(rng.choice([0, 7, 12, 16, 19], size=int(rng.integers(1, 3)), replace=False))):
            notes.append([t, end - rng.uniform(0, 1), root + int(iv), 80, i])
        style, t = "line", t + rng.uniform(0.3, 1.5)
        base_ch = 4
    else:
        base_ch = 0
    while t < end - 0.3:
        dur = float(min(end - t, rng.uniform(0.25, 1.0) if style == "line" else rng.uniform(0.6, 4.0)))
        if style == "chords":
            lo = int(rng.integers(33, 80))
            chord = {lo}
            for _ in range(int(rng.integers(1, 4))):
                chord.add(min(100, lo + int(rng.choice([3, 4, 5, 7, 8, 9, 10, 12, 14, 15, 16, 19]))))
            pitches = sorted(chord)
        elif style == "line":
            pitches = [int(rng.integers(45, 96))]
        else:
            pitches = [int(rng.integers(28, 104))]
        for i, p in enumerate(pitches):
            notes.append([t, t + dur, p, 80, base_ch + i])
        t += dur + (rng.uniform(0.0, 0.6) if rng.random() < 0.6 else 0.0)
    return notes


def tone_clip(rng, seconds, waves=WAVES):
    """(audio float32 at 22050 Hz, notes) of one clip; the peak is at a random level."""
    notes = tone_events(rng, seconds)
    x = np.zeros(int(seconds * SAMPLE_RATE))
    clip_wave = str(rng.choice(waves)) if rng.random() < 0.6 else None
    for s, e, p, v, ch in notes:
        wave = clip_wave or str(rng.choice(waves))
        y = synth_note(rng, p, e - s, wave, rng.uniform(0.3, 1.0))
        i0 = int(s * SAMPLE_RATE)
        x[i0:i0 + len(y)] += y[:len(x) - i0]
    if rng.random() < 0.3:    # a short echo: a room, roughly
        d = int(rng.uniform(0.03, 0.09) * SAMPLE_RATE)
        g = rng.uniform(0.2, 0.45)
        for _ in range(3):
            x[d:] += g * x[:-d]
    peak = np.abs(x).max()
    if peak > 0:
        x *= rng.uniform(0.15, 0.9) / peak
    return x.astype(np.float32), notes
