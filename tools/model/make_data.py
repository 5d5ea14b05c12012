"""Makes the training and evaluation data: MIDI written here, rendered with
FluidSynth and General MIDI sound fonts; labels come straight from the MIDI.

    python3 make_data.py [--scale 1.0] [--jobs 4] [--only train|eval] [--out DIR]

Sources:
  * generated material: random notes, chords, scales, arpeggios, repeated notes,
    melodies with vibrato and scoops (pitch bend), varied programs, velocities,
    polyphony, tempo, reverb/chorus and gain;
  * the compositions of the corpus inside the music21 package, rendered with
    varied instruments.

Split: every corpus file belongs to the training or the held-out side by a hash
of its path (by piece, never by clip). Training audio uses the training sound
fonts only; the held-out sets use a sound font never used in training.

Output (under tools/model/data/ by default):
  train/clip_NNNNN.npz      audio (int16, 22050 Hz), notes [start, end, pitch, velocity, channel],
                            bends per channel (times, semitones)
  eval/<set>/<name>.wav     held-out audio (mono 16-bit 22050 Hz)
  eval/<set>/<name>.json    reference notes, tempo and key facts
  manifest.json             sizes and settings
"""

import argparse
import hashlib
import json
import math
import multiprocessing as mp
import os
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import families  # noqa: E402
import songs  # noqa: E402
import tones  # noqa: E402
from common import (DATA_DIR, EVAL_FONT, EVAL_FONT_2, SAMPLE_RATE, available_train_fonts, font_path,  # noqa: E402
                    read_wav_mono, write_wav_mono)

# ---------------------------------------------------------------------------
# instruments (General MIDI programs, 0-based) and plausible ranges

FAMILIES = {
    "piano": ([0, 1, 2, 3, 4, 5, 6, 7], (21, 108)),
    "organ": ([16, 17, 18, 19, 20, 21], (36, 96)),
    "mallet": ([8, 10, 11, 14], (48, 96)),
    "guitar": ([24, 25, 26, 27, 29, 30], (40, 84)),
    "bass": ([32, 33, 34, 35, 38], (28, 60)),
    "string": ([40, 41, 42, 48, 49, 50, 51], (43, 96)),
    "cello": ([42, 43], (31, 72)),
    "harp": ([46], (28, 100)),
    "voice": ([52, 53, 54], (45, 81)),
    "brass": ([56, 57, 58, 59, 60, 61, 62], (40, 84)),
    "reed": ([64, 65, 66, 67, 68, 69, 70, 71], (40, 91)),
    "pipe": ([72, 73, 74, 75, 78, 79], (60, 96)),
    "lead": ([80, 81, 82, 85, 87], (40, 96)),
    "pad": ([88, 89, 90, 91, 94, 95], (36, 90)),
}
NON_PIANO = [f for f in FAMILIES if f != "piano"]
# monophonic "line" instruments for the held-out monophonic set and mono training clips
MONO_PROGRAMS = [73, 53, 52, 40, 71, 68, 56, 65, 74, 72, 41, 66, 69, 57, 22, 80]
# the program played by a score part of a given register (lowest pitch), for ensembles
ENSEMBLE_PROGRAMS = {
    "high": [73, 40, 68, 71, 56, 74, 72, 52, 53, 65, 24, 19, 11, 46],
    "mid": [41, 71, 60, 65, 66, 42, 52, 53, 24, 25, 19, 48, 0, 4, 46, 57],
    "low": [42, 43, 70, 57, 58, 32, 33, 35, 19, 48, 49, 0, 67, 61],
}

GEN_SECONDS = 20.0
SKIP_EXISTING = False
# kinds made here from nothing but a seed (the others come from a corpus piece)
SEEDED_KINDS = ("gen", "bandgen", "tones", "family", "held", "drawbar", "drums")
# held-out sets of the instrument families (and of held notes): each is also rendered with the
# second held-out font, as "<set>-opl3"
FAMILY_SETS = families.FAMILIES + ("held",)
SECOND_FONT_SUFFIX = "-opl3"

# ---------------------------------------------------------------------------
# MIDI writing (1 tick = 1 ms) and rendering


def stable_hash(text):
    return int(hashlib.sha1(text.encode()).hexdigest()[:8], 16)


def clean_notes(notes):
    """notes: list of [start, end, pitch, velocity, channel]. Removes doubled notes
    and cuts a note where the same key starts again on its channel, so that the
    MIDI file and the labels tell the same story."""
    notes = sorted((list(n) for n in notes if n[1] - n[0] >= 0.02 and 21 <= n[2] <= 108),
                   key=lambda n: (n[4], n[2], n[0], -n[1]))
    out = []
    last = {}
    for n in notes:
        key = (n[4], n[2])
        prev = last.get(key)
        if prev is not None and n[0] < prev[1] - 1e-6:
            if n[0] - prev[0] < 0.03:          # a doubled note: keep the longer one
                prev[1] = max(prev[1], n[1])
                prev[3] = max(prev[3], n[3])
                continue
            prev[1] = n[0]
        out.append(n)
        last[key] = n
    out = [n for n in out if n[1] - n[0] >= 0.02]
    out.sort(key=lambda n: (n[0], n[2]))
    return out


def write_midi(path, notes, programs, bends=None, controls=None, drums=(), timed_controls=()):
    """notes: [start, end, pitch, velocity, channel] in seconds; programs: channel -> program;
    bends: channel -> list of (time, semitones); controls: channel -> {cc: value};
    drums: unlabelled hits like notes (channel 9, the kit); timed_controls: (time, channel, cc, value)."""
    import mido

    events = []  # (ms, order, message)
    notes = list(notes) + [list(d) for d in drums]
    for t, ch, cc, v in timed_controls:
        events.append((max(0, int(round(t * 1000))), 1, mido.Message("control_change", channel=int(ch),
                                                                       control=int(cc), value=int(v))))
    for ch, prog in programs.items():
        events.append((0, 0, mido.Message("program_change", channel=ch, program=int(prog))))
        events.append((0, 0, mido.Message("control_change", channel=ch, control=101, value=0)))
        events.append((0, 0, mido.Message("control_change", channel=ch, control=100, value=0)))
        events.append((0, 0, mido.Message("control_change", channel=ch, control=6, value=2)))
        for cc, v in (controls or {}).get(ch, {}).items():
            events.append((0, 0, mido.Message("control_change", channel=ch, control=int(cc), value=int(v))))
    for s, e, p, v, ch in notes:
        v = int(min(127, max(1, round(v))))
        events.append((int(round(s * 1000)), 2, mido.Message("note_on", channel=int(ch), note=int(p), velocity=v)))
        events.append((int(round(e * 1000)), 1, mido.Message("note_off", channel=int(ch), note=int(p), velocity=0)))
    for ch, pts in (bends or {}).items():
        for t, semi in pts:
            val = int(round(max(-1.0, min(1.0, semi / 2.0)) * 8191))
            events.append((int(round(t * 1000)), 1, mido.Message("pitchwheel", channel=int(ch), pitch=val)))
    events.sort(key=lambda e: (e[0], e[1]))
    mid = mido.MidiFile(ticks_per_beat=1000)
    tr = mido.MidiTrack()
    mid.tracks.append(tr)
    tr.append(mido.MetaMessage("set_tempo", tempo=1000000, time=0))
    now = 0
    for ms, _, msg in events:
        tr.append(msg.copy(time=ms - now))
        now = ms
    mid.save(path)


def render(mid_path, font, gain, seconds, settings=()):
    with tempfile.TemporaryDirectory() as td:
        wav = os.path.join(td, "out.wav")
        cmd = ["fluidsynth", "-ni", "-q", "-o", "synth.dynamic-sample-loading=1", "-F", wav, "-r", str(SAMPLE_RATE),
               "-g", f"{gain:.3f}"]
        for s in settings:
            cmd += ["-o", s]
        cmd += [font, mid_path]
        env = dict(os.environ, OMP_NUM_THREADS="1")  # FluidSynth decodes sf3 samples with OpenMP
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, env=env)
        x, rate = read_wav_mono(wav)
    assert rate == SAMPLE_RATE
    n = int(round(seconds * SAMPLE_RATE))
    if len(x) < n:
        x = np.pad(x, (0, n - len(x)))
    return x[:n]


# ---------------------------------------------------------------------------
# generated material


def scale_pitches(rng, lo, hi):
    tonic = int(rng.integers(0, 12))
    kind = rng.choice(["major", "minor", "chromatic", "pentatonic", "harmonic"])
    steps = {"major": [0, 2, 4, 5, 7, 9, 11], "minor": [0, 2, 3, 5, 7, 8, 10],
             "chromatic": list(range(12)), "pentatonic": [0, 2, 4, 7, 9],
             "harmonic": [0, 2, 3, 5, 7, 8, 11]}[kind]
    return [p for p in range(lo, hi + 1) if (p - tonic) % 12 in steps]


def gen_layer(rng, style, lo, hi, t0, t1, ch, vel_base):
    notes, bends = [], []
    pool = scale_pitches(rng, lo, hi)
    if len(pool) < 3:
        pool = list(range(lo, hi + 1))

    def vel():
        return int(np.clip(rng.normal(vel_base, 12), 20, 127))

    t = t0
    if style == "random":
        rate = rng.uniform(1.5, 8.0)
        while t < t1:
            t += rng.exponential(1.0 / rate)
            d = float(np.clip(rng.exponential(0.35), 0.05, 2.5))
            notes.append([t, min(t + d, t1), int(rng.integers(lo, hi + 1)), vel(), ch])
    elif style == "chords":
        while t < t1:
            ioi = rng.uniform(0.25, 1.6)
            k = int(rng.integers(1, 9))
            centre = rng.integers(lo + 6, max(lo + 7, hi - 6))
            cand = [p for p in pool if abs(p - centre) <= 14]
            if not cand:
                cand = pool
            ps = rng.choice(cand, size=min(k, len(cand)), replace=False)
            d = ioi * rng.uniform(0.5, 1.05)
            for p in ps:
                notes.append([t, min(t + d, t1), int(p), vel(), ch])
            t += ioi
    elif style in ("scale", "arpeggio"):
        while t < t1:
            d = rng.uniform(0.09, 0.45)
            legato = rng.uniform(0.5, 1.0)
            i = int(rng.integers(0, len(pool)))
            step = 1 if style == "scale" else int(rng.integers(2, 4))
            direction = rng.choice([-1, 1])
            for _ in range(int(rng.integers(4, 16))):
                if t >= t1:
                    break
                i = i + direction * step
                if i < 0 or i >= len(pool):
                    direction = -direction
                    i = max(0, min(len(pool) - 1, i + 2 * direction * step))
                notes.append([t, min(t + d * legato, t1), pool[i], vel(), ch])
                t += d
            t += rng.uniform(0.0, 0.6)
    elif style == "repeated":
        while t < t1:
            p = int(rng.choice(pool))
            ioi = rng.uniform(0.1, 0.5)
            for _ in range(int(rng.integers(2, 9))):
                if t >= t1:
                    break
                notes.append([t, min(t + ioi * rng.uniform(0.5, 0.95), t1), p, vel(), ch])
                t += ioi
            t += rng.uniform(0.1, 0.8)
    elif style == "melody":  # monophonic line with vibrato, scoops and slow glides
        prev = int(rng.choice(pool))
        bends.append((0.0, 0.0))
        while t < t1:
            d = rng.uniform(0.15, 1.2)
            step = int(rng.choice([-4, -3, -2, -1, -1, 0, 1, 1, 2, 3, 4, 5, -5, 7, -7]))
            j = int(np.argmin([abs(p - (prev + step)) for p in pool]))
            p = pool[j]
            end = min(t + d * rng.uniform(0.7, 1.0), t1)
            notes.append([t, end, p, vel(), ch])
            kind = rng.choice(["plain", "vibrato", "scoop", "glide"], p=[0.35, 0.35, 0.15, 0.15])
            bends.append((t - 0.002, 0.0))
            if kind == "vibrato":
                rate, depth = rng.uniform(4.5, 7.0), rng.uniform(0.1, 0.5)
                onset_delay = rng.uniform(0.0, 0.2)
                for tt in np.arange(t + onset_delay, end, 0.02):
                    bends.append((float(tt), float(depth * math.sin(2 * math.pi * rate * (tt - t - onset_delay)))))
            elif kind == "scoop":
                start_b = rng.uniform(-1.0, -0.3)
                dur = rng.uniform(0.05, 0.15)
                for tt in np.arange(t, min(t + dur, end), 0.01):
                    bends.append((float(tt), float(start_b * (1 - (tt - t) / dur))))
                bends.append((min(t + dur, end), 0.0))
            elif kind == "glide":
                target = rng.uniform(-0.5, 0.5)
                for tt in np.arange(t, end, 0.02):
                    bends.append((float(tt), float(target * (tt - t) / max(end - t, 1e-3))))
            bends.append((end + 0.001, 0.0))
            t = end + (rng.uniform(0.0, 0.25) if rng.random() < 0.5 else 0.0)
            prev = p
    return notes, bends


def generated_clip(rng, seconds):
    n_layers = int(rng.choice([1, 1, 2, 2, 3]))
    notes, bends, programs, controls = [], {}, {}, {}
    t0, t1 = rng.uniform(0.2, 0.8), seconds - rng.uniform(0.3, 1.5)
    for ch in range(n_layers):
        fam = "piano" if rng.random() < 0.35 else str(rng.choice(NON_PIANO))
        progs, (lo, hi) = FAMILIES[fam]
        prog = int(rng.choice(progs))
        style = str(rng.choice(["random", "chords", "scale", "arpeggio", "repeated", "melody"]))
        if style == "melody" and n_layers == 1 and rng.random() < 0.5:
            prog = int(rng.choice(MONO_PROGRAMS))
        span = int(rng.integers(12, 40))
        a = int(rng.integers(lo, max(lo + 1, hi - span)))
        b = min(hi, a + span)
        ln, lb = gen_layer(rng, style, a, b, t0, t1, ch, rng.uniform(45, 115))
        notes += ln
        if lb:
            bends[ch] = lb
        programs[ch] = prog
        controls[ch] = {7: int(rng.integers(70, 128)), 91: int(rng.integers(0, 110)),
                        93: int(rng.integers(0, 70)), 10: int(rng.integers(20, 108))}
    return notes, bends, programs, controls


# ---------------------------------------------------------------------------
# the music21 corpus


def corpus_files():
    from music21 import corpus

    base = os.path.dirname(corpus.__file__)
    poly_dirs = ["bach", "palestrina", "monteverdi", "trecento", "beethoven", "mozart", "haydn",
                 "schumann_robert", "schumann_clara", "joplin", "chopin", "schoenberg", "handel", "weber",
                 "cpebach", "corelli", "josquin", "schubert", "beach", "verdi", "liliuokalani",
                 "johnson_j_r", "lusitano", "luca", "ciconia", "webern"]
    mono_dirs = ["ryansMammoth", "essenFolksong", "oneills1850"]
    exts = (".mxl", ".xml", ".musicxml", ".krn", ".abc")

    def walk(d):
        out = []
        for root, _, files in os.walk(os.path.join(base, d)):
            for f in sorted(files):
                if f.endswith(exts) and "license" not in f:
                    out.append(os.path.relpath(os.path.join(root, f), base))
        return sorted(out)

    def small(p):
        size = os.path.getsize(os.path.join(base, p))
        return size <= (80_000 if p.endswith(".mxl") else 400_000)

    poly = [p for d in poly_dirs for p in walk(d) if small(p)]
    # a piece present as .mxl and .xml is one piece
    seen, uniq = set(), []
    for p in poly:
        stem = os.path.splitext(p)[0]
        if stem not in seen:
            seen.add(stem)
            uniq.append(p)
    mono = [p for d in mono_dirs for p in walk(d)]
    return base, uniq, mono


def is_held_out(relpath):
    return stable_hash("split:" + relpath) % 10 < 2


def collection_cap(count):
    """The most pieces a held-out or development set of `count` clips takes from one collection."""
    return max(3, (count * 2) // 5)


def capped_by_collection(order, n, cap, per_dir):
    """The first n pieces of `order` with at most `cap` from one collection (the corpus directory);
    per_dir counts the pieces taken from each collection (updated)."""
    picked = []
    for p in order:
        d = p.split(os.sep)[0]
        if per_dir.get(d, 0) >= cap:
            continue
        per_dir[d] = per_dir.get(d, 0) + 1
        picked.append(p)
        if len(picked) >= n:
            break
    return picked


def family_set_picks(seed, set_name, pool, count):
    """The candidates (piece, seed) of a family held-out or development set, a third more than
    `count` (some pieces give no clip). A generator of its own per set, so these sets do not
    depend on which others are made; seeds from 2**31 up, where no training clip's seed lies."""
    frng = np.random.default_rng([seed, stable_hash(set_name)])
    order = list(pool)
    frng.shuffle(order)
    picked = capped_by_collection(order, int(count * 1.3), collection_cap(count), {})
    return [(p, int(frng.integers(1 << 31)) + (1 << 31)) for p in picked]


def score_parts(base, relpath, max_parts=6):
    """Returns (parts, key_text): parts = list of lists of (offset_ql, dur_ql, midi)."""
    from music21 import converter

    path = os.path.join(base, relpath)
    if path.endswith(".abc"):
        import re

        with open(path, encoding="utf-8", errors="replace") as f:
            m = re.search(r"^X:\s*(\d+)", f.read(), re.M)
        s = converter.parse(path, number=int(m.group(1))) if m else converter.parse(path)
    else:
        s = converter.parse(path)
    if hasattr(s, "scores"):     # an opus: take its first score
        if len(s.scores) == 0:
            return [], None
        s = s.scores[0]
    parts = []
    for part in list(s.parts)[:max_parts]:
        try:
            part = part.stripTies()
        except Exception:
            pass
        notes = []
        for n in part.flatten().notes:
            d = float(n.duration.quarterLength)
            if d <= 0:
                continue
            off = float(n.getOffsetInHierarchy(part)) if hasattr(n, "getOffsetInHierarchy") else float(n.offset)
            for p in n.pitches:
                notes.append((off, d, int(round(p.ps))))
        if notes:
            parts.append(notes)
    key_text = None
    try:
        k = s.analyze("key")
        key_text = f"{k.tonic.name} {k.mode}"
    except Exception:
        pass
    return parts, key_text


def score_clip(rng, parts, bpm, seconds, start_random, programs_for_parts, vel_base):
    """Turns score parts into timed notes of at most `seconds` (one channel per part)."""
    spq = 60.0 / bpm
    all_on = sorted({o for p in parts for (o, _, _) in p})
    if not all_on:
        return []
    first = all_on[0]
    if start_random and len(all_on) > 8:
        first = all_on[int(rng.integers(0, max(1, len(all_on) // 2)))]
    lead = rng.uniform(0.3, 0.8)
    notes = []
    for ch, p in enumerate(parts):
        part_vel = vel_base + rng.uniform(-15, 15)
        for off, d, pitch in p:
            s = (off - first) * spq + lead
            e = s + d * spq * rng.uniform(0.85, 1.0)
            if s < lead - 1e-6 or s >= seconds - 0.3:
                continue
            notes.append([s, min(e, seconds - 0.05), pitch, int(np.clip(rng.normal(part_vel, 10), 25, 127)),
                          programs_for_parts[ch]])
    return notes


# ---------------------------------------------------------------------------
# songs: arrangements with drums, bass, pads, arpeggios, ornamented leads


PITCHED_CHANNELS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15]
DRUM_KITS = [0, 0, 0, 8, 16, 24, 25, 32, 40]


def arrange_band(rng, chords, step, lead, counters, t1, bpm, n_pitched, sc=None, held_out=False):
    """Builds a band around a lead line and counter lines: bass, pad, arpeggio, keys.
    Returns (notes, programs). n_pitched: instruments besides the drums (3 to 9)."""
    notes, programs = [], {}
    chans = iter(PITCHED_CHANNELS)
    beat = 60.0 / bpm

    def add(part_notes, prog):
        ch = next(chans)
        programs[ch] = int(prog)
        notes.extend([n[0], n[1], n[2], n[3], ch] for n in part_notes)

    add(songs.ornament(rng, lead, beat, amount=rng.uniform(0.05, 0.35)), rng.choice(songs.LEAD_PROGRAMS))
    add(songs.bass_line(rng, chords, step, t1, 0), rng.choice(songs.BASS_PROGRAMS))
    roles = ["pad", "arp"] + [f"counter{i}" for i in range(len(counters))] + ["keys", "arp2", "pad2", "double"]
    for role in roles:
        if len(programs) >= n_pitched:
            break
        if role.startswith("counter"):
            add(counters[int(role[7:])], rng.choice(songs.COUNTER_PROGRAMS))
        elif role in ("pad", "pad2"):
            add(songs.pad_part(rng, chords, step, t1, 0, bars=int(rng.choice([1, 1, 2]))), rng.choice(songs.PAD_PROGRAMS))
        elif role in ("arp", "arp2"):
            add(songs.arpeggio_part(rng, chords, step if step <= 2.5 * beat else step / 2, t1, 0),
                rng.choice(songs.ARP_PROGRAMS))
        elif role == "keys":   # block chords on the beat
            ks = []
            for t, pcs, _ in chords:
                n_hits = max(1, int(round(step / beat)))
                for k in range(n_hits):
                    if rng.random() < 0.7:
                        for pc in pcs[:4]:
                            p = 60 + (pc - 60) % 12
                            ks.append([t + k * beat, t + (k + rng.uniform(0.4, 0.9)) * beat, p, int(rng.uniform(45, 90)), 0])
            add(ks, rng.choice(songs.KEYS_PROGRAMS))
        elif role == "double" and lead:   # the lead doubled an octave below on another instrument
            add([[n[0], n[1], n[2] - 12, max(30, n[3] - 20), 0] for n in lead if n[2] - 12 >= 36],
                rng.choice(songs.COUNTER_PROGRAMS))
    return [n for n in notes if n[0] < t1 - 0.05], programs


def band_from_parts(rng, parts, bpm, seconds, start_random, n_pitched):
    """A corpus piece as a band: top part = lead, inner parts = counter lines,
    harmony (from all parts) -> bass, pads, arpeggios."""
    timed = score_clip(rng, parts, bpm, seconds, start_random, list(range(len(parts))), rng.uniform(65, 100))
    if not timed:
        return None
    lead = [n for n in timed if n[4] == 0]
    counters = [[n for n in timed if n[4] == c] for c in range(1, len(parts))]
    counters = [c for c in counters if c]
    beat = 60.0 / bpm
    t0 = min(n[0] for n in timed)
    step = beat * int(rng.choice([1, 2, 2, 4]))
    chords = songs.chords_from_notes(timed, t0, seconds - 0.3, step)
    if not chords:
        return None
    return arrange_band(rng, chords, step, lead, counters, seconds - 0.3, bpm, n_pitched)


def band_generated(rng, seconds, n_pitched):
    bpm = rng.uniform(70, 200)
    t0, t1 = rng.uniform(0.2, 0.8), seconds - rng.uniform(0.3, 1.0)
    chords, step, sc = songs.generated_harmony(rng, bpm, t0, t1)
    lo = int(rng.integers(55, 72))
    lead = songs.generated_lead(rng, bpm, t0, t1, sc, lo, lo + int(rng.integers(12, 24)), 0)
    counters = [songs.counter_line(rng, lead, sc, 0)]
    if rng.random() < 0.5:
        lo2 = int(rng.integers(48, 62))
        counters.append(songs.generated_lead(rng, bpm, t0, t1, sc, lo2, lo2 + 12, 0))
    notes, programs = arrange_band(rng, chords, step, lead, counters, t1, bpm, n_pitched)
    return notes, programs, bpm


def band_extras(rng, programs, bpm, t0, t1, held_out=False):
    """Drums, their level and the loudness changes of a band clip."""
    drums = songs.drum_track(rng, bpm, t0, t1)
    kit = 0 if held_out else int(rng.choice(DRUM_KITS))
    programs = dict(programs)
    programs[songs.DRUM_CHANNEL] = kit
    controls = {c: {7: int(rng.integers(75, 128)), 91: int(rng.integers(0, 110)), 93: int(rng.integers(0, 80)),
                    10: int(rng.integers(20, 108))} for c in programs}
    controls[songs.DRUM_CHANNEL][7] = int(rng.integers(45, 128))   # drums from soft to loud
    timed = [] if held_out and rng.random() < 0.5 else songs.loudness_events(rng, list(programs), bpm, t0, t1)
    return drums, programs, controls, timed


def fast_bpm(parts, rng, lo_s=0.14, hi_s=0.30):
    """A tempo (<= 220) at which most notes of the first bars last lo_s..hi_s seconds, or None."""
    durs = np.array(sorted(d for p in parts for (o, d, _) in p if o < 48)[:400], dtype=float)
    if len(durs) < 12:
        return None, 0.0
    best, best_frac = None, 0.0
    for bpm in np.arange(80, 221, 5):
        secs = durs * 60.0 / bpm * 0.93
        frac = float(np.mean((secs >= lo_s) & (secs <= hi_s)))
        if frac > best_frac + 1e-9 or (abs(frac - best_frac) < 1e-9 and rng.random() < 0.3):
            best, best_frac = float(bpm), frac
    return best, best_frac


# ---------------------------------------------------------------------------
# jobs


def _ensemble_programs(rng, parts):
    progs = []
    used = set()
    for p in parts:
        lowest = min(x[2] for x in p)
        reg = "low" if lowest < 48 else ("mid" if lowest < 60 else "high")
        cands = [x for x in ENSEMBLE_PROGRAMS[reg] if x not in used] or ENSEMBLE_PROGRAMS[reg]
        prog = int(rng.choice(cands))
        used.add(prog)
        progs.append(prog)
    return progs


def make_train_job(job):
    kind, clips, arg, out_dir, fonts = job
    if SKIP_EXISTING:   # made meanwhile by another process working through the same list
        clips = [(i, s) for i, s in clips if not os.path.exists(os.path.join(out_dir, f"clip_{i:05d}.npz"))]
        if not clips:
            return []
    parsed = None
    if kind not in SEEDED_KINDS:
        try:
            parsed = score_parts(arg[0], arg[1])[0]
        except Exception as ex:  # a piece the parser cannot read is skipped
            return [{"error": f"{arg[1]}: {ex}"}]
    return [make_train_clip(kind, idx, seed, arg, out_dir, fonts, parsed) for idx, seed in clips]


def make_train_clip(kind, idx, seed, arg, out_dir, fonts, parsed):
    rng = np.random.default_rng(seed)
    seconds = {"gen": GEN_SECONDS, "bandgen": 20.0, "band": 22.0, "fast": 18.0, "tones": 12.0, "family": 20.0,
               "held": 16.0, "drawbar": 12.0, "drums": 12.0}.get(kind, 25.0)
    drums, timed = [], []
    try:
        if kind in ("family", "held"):
            build = families.family_clip if kind == "family" else families.held_clip
            notes, programs, bends, timed, bpm, with_band = build(rng, seconds)
            controls = {c: {7: int(rng.integers(80, 128)), 91: int(rng.integers(0, 100)),
                            93: int(rng.integers(0, 60)), 10: int(rng.integers(30, 98))} for c in programs}
            if with_band and notes:
                drums, programs, controls, loud = band_extras(rng, programs, bpm, min(n[0] for n in notes),
                                                              seconds - 0.3)
                timed = timed + loud
        elif kind == "drums":
            # a drummer alone: every hit is unpitched, so the whole clip is labelled silent
            bpm = rng.uniform(70, 200)
            drums, programs, controls, timed = band_extras(rng, {}, bpm, rng.uniform(0.0, 0.5),
                                                           seconds - rng.uniform(0.2, 1.0))
            notes, bends = [], {}
        elif kind in ("tones", "drawbar"):
            x, notes = tones.tone_clip(rng, seconds, tones.WAVES if kind == "tones" else (tones.SUB_OCTAVE_ORGAN,))
            return save_train_clip(out_dir, idx, kind, x, clean_notes(notes), {}, kind, "synthesized", seconds)
        elif kind == "gen":
            notes, bends, programs, controls = generated_clip(rng, seconds)
        elif kind in ("band", "bandgen"):
            n_pitched = int(rng.integers(3, 10))
            if kind == "bandgen":
                notes, programs, bpm = band_generated(rng, seconds, n_pitched)
            else:
                bpm = rng.uniform(70, 190)
                r = band_from_parts(rng, parsed[:5], bpm, seconds, True, n_pitched)
                if r is None:
                    return None
                notes, programs = r
            bends = {}
            if notes:
                t0 = min(n[0] for n in notes)
                drums, programs, controls, timed = band_extras(rng, programs, bpm, t0, seconds - 0.3)
                if rng.random() < 0.08:   # now and then a band without its drummer
                    drums = []
        elif kind == "fast":
            parts = parsed
            bpm, frac = fast_bpm(parts, rng)
            if bpm is None or frac < 0.3:
                return None
            bpm = float(np.clip(bpm * rng.uniform(0.9, 1.1), 70, 220))
            n_parts = int(rng.choice([1, 1, 2, 3, 4]))
            parts = parts[:n_parts]
            channels = list(range(len(parts)))
            if len(parts) == 1:
                programs = {0: int(rng.choice(MONO_PROGRAMS + FAMILIES["piano"][0][:4] + [24, 25, 11, 46]))}
            elif rng.random() < 0.4:
                programs = {0: int(rng.choice(FAMILIES["piano"][0][:6] + [16, 19, 24, 46]))}
                channels = [0] * len(parts)
            else:
                programs = {c: p for c, p in zip(channels, _ensemble_programs(rng, parts))}
            notes = score_clip(rng, parts, bpm, seconds, True, channels, rng.uniform(60, 105))
            bends = {}
            controls = {c: {7: int(rng.integers(80, 128)), 91: int(rng.integers(0, 100)),
                            93: int(rng.integers(0, 60)), 10: int(rng.integers(30, 98))} for c in programs}
            if rng.random() < 0.35:   # fast music with a drummer
                drums, programs, controls, timed = band_extras(rng, programs, bpm, 0.3, seconds - 0.3)
        else:
            base, relpath, mono = arg
            parts = parsed
            if not parts:
                return None
            bpm = rng.uniform(60, 150)
            if mono:
                # one line: a monophonic part (or the top voice of a polyphonic piece)
                parts = [parts[0]]
                channels = [0]
                programs = {0: int(rng.choice(MONO_PROGRAMS))}
            else:
                parts = parts[:6]
                channels = list(range(len(parts)))
                if rng.random() < 0.45:
                    prog = int(rng.choice(FAMILIES["piano"][0][:6] + [16, 19, 24, 46]))
                    programs = {0: prog}
                    channels = [0] * len(parts)
                else:
                    progs = _ensemble_programs(rng, parts)
                    programs = {c: p for c, p in zip(channels, progs)}
            notes = score_clip(rng, parts, bpm, seconds, True, channels, rng.uniform(55, 105))
            # transpose now and then for range coverage
            shift = int(rng.choice([0, 0, 0, -12, -7, -5, 5, 7, 12]))
            notes = [[s, e, p + shift, v, c] for s, e, p, v, c in notes if 21 <= p + shift <= 108]
            bends = {}
            controls = {c: {7: int(rng.integers(80, 128)), 91: int(rng.integers(0, 100)),
                            93: int(rng.integers(0, 50)), 10: int(rng.integers(30, 98))} for c in programs}
        notes = clean_notes(notes)
        if not notes and kind != "drums":
            return None
        font = fonts[int(rng.integers(0, len(fonts)))]
        gain = rng.uniform(0.15, 0.9)
        with tempfile.TemporaryDirectory() as td:
            mid = os.path.join(td, "c.mid")
            write_midi(mid, notes, programs, bends, controls, drums, timed)
            settings = [f"synth.reverb.active={int(rng.random() < 0.8)}", f"synth.chorus.active={int(rng.random() < 0.5)}",
                        "synth.polyphony=512"]
            x = render(mid, font, gain, seconds, settings)
        src = kind if kind in SEEDED_KINDS else arg[1]
        return save_train_clip(out_dir, idx, kind, x, notes, bends, src, os.path.basename(font), seconds)
    except Exception as ex:  # a piece the parser cannot read is skipped
        return {"error": f"{kind} {idx if kind in SEEDED_KINDS else arg}: {ex}"}


def save_train_clip(out_dir, idx, kind, x, notes, bends, source, font, seconds):
    if not notes and kind != "drums":
        return None
    peak = float(np.abs(x).max())
    if peak > 0.99:
        x = x * (0.99 / peak)
    audio = np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16)
    bend_ch = np.array(sorted(bends), dtype=np.int64)
    payload = {"audio": audio, "notes": np.array(notes, dtype=np.float64).reshape(-1, 5), "bend_channels": bend_ch,
               "kind": np.array(kind)}
    for ch in bends:
        arr = np.array(sorted(bends[ch]), dtype=np.float64).reshape(-1, 2)
        payload[f"bend_{ch}"] = arr
    name = f"clip_{idx:05d}.npz"
    # whole or not at all: a training run reads the folder while clips are being made
    tmp = os.path.join(out_dir, name + ".tmp")
    with open(tmp, "wb") as f:
        np.savez_compressed(f, **payload)
    os.replace(tmp, os.path.join(out_dir, name))
    return {"name": name, "kind": kind, "source": source, "font": font, "seconds": seconds, "notes": len(notes)}


def family_eval_clip(rng, idx, family, parts, seconds):
    """A held-out family clip on a score's harmony, its top part as the line: solo, chords
    and band in turn (by index). Same return as families.family_clip, or None."""
    bpm = float(np.round(rng.uniform(80, 160)))
    parts = parts[:5]
    timed = score_clip(rng, parts, bpm, seconds, False, list(range(len(parts))), rng.uniform(65, 100))
    if not timed:
        return None
    beat = 60.0 / bpm
    t0 = min(n[0] for n in timed)
    step = beat * int(rng.choice([2, 4]))
    chords = songs.chords_from_notes(timed, t0, seconds - 0.3, step)
    if not chords:
        return None
    harmony = (chords, step, bpm, t0, [n for n in timed if n[4] == 0])
    if family == "held":
        return families.held_clip(rng, seconds, harmony)
    return families.family_clip(rng, seconds, family, families.TEXTURES[idx % 3], harmony)


def made_from(json_path, relpath):
    """Whether the held-out clip of json_path exists and was made from the piece relpath. A clip of
    that name made from another piece (the set's picks have changed since) is removed, so that it
    can neither stay in the set nor be taken for this one."""
    if not os.path.exists(json_path):
        return False
    with open(json_path) as f:
        if json.load(f).get("source") == relpath:
            return True
    for path in (json_path, json_path[:-len(".json")] + ".wav"):
        if os.path.exists(path):
            os.remove(path)
    return False


def make_eval_job(job):
    set_name, idx, seed, base, relpath, out_dir, font, seconds = job
    done = os.path.join(out_dir, f"{set_name}_{idx:03d}.json")
    family = set_name.replace(SECOND_FONT_SUFFIX, "")
    if family in FAMILY_SETS and font == font_path(EVAL_FONT):
        both = [done, os.path.join(os.path.dirname(out_dir), family + SECOND_FONT_SUFFIX,
                                   f"{family}{SECOND_FONT_SUFFIX}_{idx:03d}.json")]
    else:
        both = [done]
    if SKIP_EXISTING and all(made_from(p, relpath) for p in both):   # made before from the same seed
        with open(done) as f:
            return {"name": f"{set_name}_{idx:03d}", "source": relpath, "notes": len(json.load(f)["notes"])}
    rng = np.random.default_rng(seed)
    try:
        parts, key_text = score_parts(base, relpath)
        if not parts:
            return None
        bpm = float(np.round(rng.uniform(70, 140)))
        drums, timed = [], []
        controls = None
        bends = {}
        if family in FAMILY_SETS:
            r = family_eval_clip(rng, idx, family, parts, seconds)
            if r is None:
                return None
            notes, programs, bends, timed, bpm, with_band = r
            channels = None
            if with_band:
                drums, programs, controls, loud = band_extras(rng, programs, bpm, min(n[0] for n in notes),
                                                              seconds - 0.3, held_out=True)
                timed = timed + loud
        elif set_name == "band":
            bpm = float(np.round(rng.uniform(80, 180)))
            r = band_from_parts(rng, parts[:5], bpm, seconds, False, int(rng.integers(3, 10)))
            if r is None:
                return None
            notes, programs = r
            if not notes:
                return None
            drums, programs, controls, timed = band_extras(rng, programs, bpm, min(n[0] for n in notes),
                                                           seconds - 0.3, held_out=True)
            channels = None
        elif set_name == "fast":
            fb, frac = fast_bpm(parts, rng)
            if fb is None or frac < 0.5:
                return None
            bpm = fb
            parts = parts[:4]
            channels = list(range(len(parts)))
            if len(parts) == 1:
                programs = {0: MONO_PROGRAMS[idx % 10]}
            elif idx % 3 == 0:
                programs = {0: 0}
                channels = [0] * len(parts)
            else:
                programs = {c: p for c, p in zip(channels, _ensemble_programs(rng, parts))}
        elif set_name == "piano":
            parts = parts[:6]
            channels = [0] * len(parts)
            programs = {0: 0}
        elif set_name == "ensemble":
            parts = parts[:5]
            if len(parts) < 2:
                return None
            channels = list(range(len(parts)))
            programs = {c: p for c, p in zip(channels, _ensemble_programs(rng, parts))}
        else:
            parts = [parts[0]]
            channels = [0]
            programs = {0: MONO_PROGRAMS[idx % 10]}
        if channels is not None:
            notes = score_clip(rng, parts, bpm, seconds, False, channels, rng.uniform(65, 100))
        notes = clean_notes(notes)
        if len(notes) < 8:
            return None
        if set_name == "fast":
            durs = np.array([n[1] - n[0] for n in notes])
            if np.mean((durs >= 0.14) & (durs <= 0.30)) < 0.5:
                return None
        if controls is None:
            controls = {c: {7: 110, 91: 40, 93: 0} for c in programs}
        # the family sets of the held-out split are rendered with the second held-out font as well
        renders = [(font, set_name, out_dir)]
        if family in FAMILY_SETS and font == font_path(EVAL_FONT):
            second = set_name + SECOND_FONT_SUFFIX
            renders.append((font_path(EVAL_FONT_2), second, os.path.join(os.path.dirname(out_dir), second)))
        for font_i, name_i, dir_i in renders:
            with tempfile.TemporaryDirectory() as td:
                mid = os.path.join(td, "c.mid")
                write_midi(mid, notes, programs, bends, controls, drums, timed)
                x = render(mid, font_i, 0.6, seconds, ["synth.polyphony=512"])
            peak = float(np.abs(x).max())
            if peak > 0.99:
                x = x * (0.99 / peak)
            name = f"{name_i}_{idx:03d}"
            os.makedirs(dir_i, exist_ok=True)
            write_wav_mono(os.path.join(dir_i, name + ".wav"), x)
            meta = {"name": name, "source": relpath, "font": os.path.basename(font_i), "bpm": bpm,
                    "key_score": key_text, "programs": programs, "seconds": seconds, "drum_hits": len(drums),
                    "drum_onsets": sorted({round(float(d[0]), 4) for d in drums}),
                    "notes": [{"start": n[0], "end": n[1], "pitch": int(n[2]), "velocity": int(n[3])} for n in notes]}
            tmp = os.path.join(dir_i, name + ".json.tmp")
            with open(tmp, "w") as f:
                json.dump(meta, f)
            os.replace(tmp, os.path.join(dir_i, name + ".json"))
        return {"name": f"{set_name}_{idx:03d}", "source": relpath, "notes": len(notes)}
    except Exception as ex:
        return {"error": f"{set_name} {relpath}: {ex}"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=DATA_DIR)
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies the number of clips")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--only", choices=["train", "eval", "dev"],
                    help="dev: a small set like the held-out ones but from training-side pieces and a "
                         "training font, for choices made during development")
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--counts", help="GEN,POLY,MONO,BANDGEN,BAND,FAST,TONES,FAMILY,HELD,DRAWBAR,DRUMS training clips "
                                     "(overrides --scale)")
    ap.add_argument("--kinds", help="comma-separated kinds of training clips to render (default: all; the "
                                    "names and seeds of every clip stay the same)")
    ap.add_argument("--seconds", type=float, default=0, help="length of generated training clips")
    ap.add_argument("--skip-existing", action="store_true", help="keep clips already made (resume)")
    ap.add_argument("--reverse", action="store_true",
                    help="render the clips in reverse order (a second process sharing the work, "
                         "with --skip-existing)")
    ap.add_argument("--sets", help="comma-separated eval/dev sets to make (default: all)")
    args = ap.parse_args()
    t_start = time.time()
    global SKIP_EXISTING
    SKIP_EXISTING = args.skip_existing
    base, poly, mono = corpus_files()
    train_poly = [p for p in poly if not is_held_out(p)]
    train_mono = [p for p in mono if not is_held_out(p)]
    held_poly = [p for p in poly if is_held_out(p)]
    held_mono = [p for p in mono if is_held_out(p)]
    print(f"corpus: {len(poly)} polyphonic pieces ({len(held_poly)} held out), "
          f"{len(mono)} monophonic files ({len(held_mono)} held out)")
    rng = np.random.default_rng(args.seed)
    manifest = {"seed": args.seed, "scale": args.scale}

    if args.only in (None, "train"):
        fonts = available_train_fonts()
        out = os.path.join(args.out, "train")
        os.makedirs(out, exist_ok=True)
        n_gen = int(360 * args.scale)
        n_poly = int(380 * args.scale)
        n_mono = int(160 * args.scale)
        n_bandgen, n_band, n_fast = int(260 * args.scale), int(260 * args.scale), int(200 * args.scale)
        n_tones = int(150 * args.scale)
        n_family, n_held, n_drawbar = int(600 * args.scale), int(200 * args.scale), int(120 * args.scale)
        n_drums = int(160 * args.scale)
        if args.counts:
            counts = [int(v) for v in args.counts.split(",")] + [0] * 10
            (n_gen, n_poly, n_mono, n_bandgen, n_band, n_fast, n_tones, n_family, n_held, n_drawbar,
             n_drums) = counts[:11]
        global GEN_SECONDS
        if args.seconds:
            GEN_SECONDS = args.seconds
        # draw pieces: polyphonic ones by directory so one huge collection does not dominate
        by_dir = {}
        for p in train_poly:
            by_dir.setdefault(p.split(os.sep)[0], []).append(p)
        weights = {"palestrina": 0.18, "bach": 0.4}
        dirs = sorted(by_dir)
        wts = np.array([weights.get(d, 0.42 / max(1, len(dirs) - 2)) for d in dirs])
        wts /= wts.sum()

        def pick_poly(n):
            out = []
            for _ in range(n):
                d = dirs[int(rng.choice(len(dirs), p=wts))]
                out.append(by_dir[d][int(rng.integers(0, len(by_dir[d])))])
            return out
        poly_pick = pick_poly(n_poly)
        mono_src = train_mono + [p for p in train_poly if p.startswith("bach")]
        mono_pick = [mono_src[int(rng.integers(0, len(mono_src)))] for _ in range(n_mono)]
        # the song-like material comes first, so a partial run already holds some of it
        band_pick = pick_poly(n_band)
        fast_pick = [train_mono[int(rng.integers(0, len(train_mono)))] if rng.random() < 0.5 else p
                     for p in pick_poly(n_fast)]
        jobs = []
        idx = 0
        for _ in range(n_gen):
            jobs.append(("gen", [(idx, int(rng.integers(1 << 31)))], None, out, fonts)); idx += 1
        for _ in range(n_bandgen):
            jobs.append(("bandgen", [(idx, int(rng.integers(1 << 31)))], None, out, fonts)); idx += 1
        for kind, picks in (("poly", poly_pick), ("mono", mono_pick), ("band", band_pick), ("fast", fast_pick)):
            grouped = {}
            for p in picks:
                grouped.setdefault(p, []).append((idx, int(rng.integers(1 << 31)))); idx += 1
            for p in sorted(grouped):
                jobs.append((kind, grouped[p], (base, p, kind == "mono"), out, fonts))
        # drawn last, so adding them left every earlier clip's seed as it was
        for _ in range(n_tones):
            jobs.append(("tones", [(idx, int(rng.integers(1 << 31)))], None, out, fonts)); idx += 1
        more_fonts = available_train_fonts(more=True)
        for kind, n in (("family", n_family), ("held", n_held)):
            for _ in range(n):
                jobs.append((kind, [(idx, int(rng.integers(1 << 31)))], None, out, more_fonts)); idx += 1
        # organ tones with a 16-foot stop, labelled with the key played (drawn after every other kind)
        for _ in range(n_drawbar):
            jobs.append(("drawbar", [(idx, int(rng.integers(1 << 31)))], None, out, fonts)); idx += 1
        # drums alone, labelled silent (drawn after the drawbar tones, for the same reason)
        for _ in range(n_drums):
            jobs.append(("drums", [(idx, int(rng.integers(1 << 31)))], None, out, fonts)); idx += 1
        if args.kinds:
            jobs = [j for j in jobs if j[0] in args.kinds.split(",")]
        # every kind from the start (rendering order only; names and seeds are fixed above), so a
        # run that trains while the clips are made sees a mix all along
        jobs = [jobs[i] for i in np.random.default_rng(args.seed).permutation(len(jobs))]
        if args.reverse:
            jobs.reverse()
        if args.skip_existing:
            jobs = [j for j in jobs if not all(os.path.exists(os.path.join(out, f"clip_{i:05d}.npz")) for i, _ in j[1])]
        with mp.Pool(args.jobs) as pool:
            res = [r for rs in pool.imap_unordered(make_train_job, jobs) for r in rs]
        ok = [r for r in res if r and "error" not in r]
        errs = [r["error"] for r in res if r and "error" in r]
        secs = sum(r["seconds"] for r in ok)
        print(f"train: {len(ok)} clips, {secs / 3600:.2f} h of audio, {sum(r['notes'] for r in ok)} notes, "
              f"{len(errs)} skipped")
        for e in errs[:10]:
            print("  skipped:", e[:160])
        if args.skip_existing:   # keep the entries of the clips made before
            old = os.path.join(args.out, "manifest-train.json" if args.only else "manifest.json")
            if os.path.exists(old):
                made = {r["name"] for r in ok}
                with open(old) as f:
                    ok += [r for r in json.load(f).get("train", []) if r["name"] not in made]
        manifest["train"] = sorted(ok, key=lambda r: r["name"])

    if args.only in (None, "eval", "dev"):
        dev = args.only == "dev"
        set_dir = "dev" if dev else "eval"
        font = available_train_fonts()[-1] if dev else font_path(EVAL_FONT)
        erng = np.random.default_rng(args.seed + (2 if dev else 1))
        jobs = []
        counts = ({"piano": 12, "ensemble": 12, "mono": 15, "band": 12, "fast": 12} if dev else
                  {"piano": 24, "ensemble": 24, "mono": 30, "band": 24, "fast": 24})
        counts.update({f: (12 if dev else 18) for f in FAMILY_SETS})
        if args.sets:
            counts = {k: v for k, v in counts.items() if k in args.sets.split(",")}
        piano_pool = train_poly if dev else held_poly
        ens_pool = piano_pool
        mono_pool = train_mono if dev else held_mono
        # fast passages: polyphonic pieces and tunes alike
        fast_pool = piano_pool + mono_pool
        for set_name, pool_list, secs in (("piano", piano_pool, 30.0), ("ensemble", ens_pool, 30.0),
                                          ("mono", mono_pool, 25.0), ("band", ens_pool, 30.0),
                                          ("fast", fast_pool, 20.0)):
            if set_name not in counts:
                continue
            out = os.path.join(args.out, set_dir, set_name)
            os.makedirs(out, exist_ok=True)
            order = list(pool_list)
            erng.shuffle(order)
            # a limit per collection, so the sets are varied
            per_dir = {}
            picked = capped_by_collection(order, int(counts[set_name] * 1.3), collection_cap(counts[set_name]), per_dir)
            mult = 3 if set_name == "fast" else 1   # many pieces have no fast passage at the start
            if mult > 1:
                for p in order[len(picked):]:
                    if len(picked) >= int(counts[set_name] * 1.3) * mult:
                        break
                    if p not in picked and per_dir.get(p.split(os.sep)[0], 0) < counts[set_name]:
                        per_dir[p.split(os.sep)[0]] = per_dir.get(p.split(os.sep)[0], 0) + 1
                        picked.append(p)
            for i, p in enumerate(picked):
                jobs.append((set_name, i, int(erng.integers(1 << 31)), base, p, out, font, secs))
        for set_name in FAMILY_SETS:
            if set_name not in counts:
                continue
            out = os.path.join(args.out, set_dir, set_name)
            os.makedirs(out, exist_ok=True)
            picks = family_set_picks(args.seed + (2 if dev else 1), set_name, piano_pool, counts[set_name])
            for i, (p, seed) in enumerate(picks):
                jobs.append((set_name, i, seed, base, p, out, font, 20.0))
            if not dev:   # the same clips in the second held-out font (made by the same jobs)
                counts[set_name + SECOND_FONT_SUFFIX] = counts[set_name]
        # clip by clip across the family sets, so that all of them grow together
        jobs.sort(key=lambda j: (j[0] in FAMILY_SETS, j[1] if j[0] in FAMILY_SETS else 0))
        if args.reverse:
            jobs.reverse()
        with mp.Pool(args.jobs) as pool:
            res = list(pool.imap_unordered(make_eval_job, jobs))
        ok = [r for r in res if r and "error" not in r]
        # keep the first `count` of each set (by index) and remove the rest
        kept = []
        for set_name, cnt in counts.items():
            set_path = os.path.join(args.out, set_dir, set_name)
            names = sorted(f[:-5] for f in os.listdir(set_path) if f.endswith(".json")) if os.path.isdir(set_path) else []
            for extra in names[cnt:]:
                for ext in (".wav", ".json"):
                    os.remove(os.path.join(args.out, set_dir, set_name, extra + ext))
            kept += names[:cnt]
            print(f"eval {set_name}: {min(cnt, len(names))} clips")
        manifest[set_dir] = sorted(r for r in kept)
        errs = [r["error"] for r in res if r and "error" in r]
        for e in errs[:10]:
            print("  skipped:", e[:160])
    manifest["seconds_to_make"] = time.time() - t_start
    path = os.path.join(args.out, "manifest.json" if args.only is None else f"manifest-{args.only}.json")
    with open(path, "w") as f:
        json.dump(manifest, f, indent=1)
    print(f"data made in {time.time() - t_start:.0f} s")


if __name__ == "__main__":
    main()
