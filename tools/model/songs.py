"""Song-like arrangements for the training and test data: a General MIDI drum
kit on channel 10, a bass line, sustained pads, arpeggiated accompaniment, an
ornamented lead and counter-melodies, with sudden loudness changes.

Pitched notes are [start, end, pitch, velocity, channel] in seconds; drum hits
are kept apart (they are rendered but never labelled: the program transcribes
pitched instruments only). Channel 9 (General MIDI channel 10) is the kit.
"""

import numpy as np

DRUM_CHANNEL = 9

KICK, SNARE, RIM, CLAP = 36, 38, 37, 39
HAT_CLOSED, HAT_PEDAL, HAT_OPEN = 42, 44, 46
CRASH, RIDE, RIDE_BELL, CRASH2, SPLASH = 49, 51, 53, 57, 55
TOMS = [41, 43, 45, 47, 48, 50]
PERC = [54, 56, 69, 70, 75, 76, 77]   # tambourine, cowbell, cabasa, maracas, claves, wood blocks

BASS_PROGRAMS = [32, 33, 34, 35, 36, 37, 38, 39, 43]
PAD_PROGRAMS = [48, 49, 50, 51, 52, 89, 90, 91, 94, 95, 19, 16, 61]
ARP_PROGRAMS = [0, 1, 2, 4, 5, 6, 24, 25, 26, 27, 46, 8, 11, 12, 13, 108]
LEAD_PROGRAMS = [73, 71, 65, 66, 56, 57, 80, 81, 82, 85, 40, 22, 64, 68, 29, 30, 27, 53, 54, 11]
COUNTER_PROGRAMS = [41, 42, 60, 69, 70, 74, 72, 57, 58, 61, 24, 26, 17, 18, 52, 45, 105, 104]
KEYS_PROGRAMS = [0, 1, 4, 5, 7, 16, 17, 18, 19]


def drum_track(rng, bpm, t0, t1, swing=None):
    """A drum part: a groove chosen at random, fills every 4 or 8 bars, crashes
    at section starts, slight timing and velocity variation."""
    beat = 60.0 / bpm
    bar = 4 * beat
    style = str(rng.choice(["rock", "pop16", "dance", "half", "shuffle", "ride", "latin", "sparse"]))
    if swing is None:
        swing = style == "shuffle" or rng.random() < 0.1
    fill_every = int(rng.choice([4, 8]))
    hits = []

    def hit(t, p, v):
        t = t + rng.normal(0, 0.006)
        if t0 <= t < t1:
            hits.append([t, min(t + 0.12, t1), int(p), int(np.clip(v + rng.normal(0, 8), 15, 127)), DRUM_CHANNEL])

    def sub(k, n):   # time of subdivision k of n per beat, swung if asked
        if swing and n == 2 and k % 2 == 1:
            return beat * 2 / 3
        return beat * k / n

    base_v = rng.uniform(70, 115)
    bar_i = 0
    t = t0
    while t < t1:
        fill = (bar_i + 1) % fill_every == 0 and rng.random() < 0.8
        if bar_i % fill_every == 0 and rng.random() < 0.7:
            hit(t, CRASH if rng.random() < 0.7 else CRASH2, base_v + 10)
        for b in range(4):
            tb = t + b * beat
            if fill and b >= 2:
                toms = sorted(rng.choice(TOMS, size=3, replace=False), reverse=True)
                n = int(rng.choice([2, 4]))
                for k in range(n):
                    hit(tb + beat * k / n, toms[(b * n + k) % 3] if rng.random() < 0.7 else SNARE, base_v + 5)
                continue
            if style in ("rock", "pop16", "shuffle"):
                if b in (0, 2) or (b == 2 and rng.random() < 0.3):
                    hit(tb, KICK, base_v + 5)
                if b == 2 and rng.random() < 0.3:
                    hit(tb + sub(1, 2), KICK, base_v - 10)
                if b in (1, 3):
                    hit(tb, SNARE, base_v + 5)
                n = 4 if style == "pop16" else 2
                for k in range(n):
                    hit(tb + sub(k, n), HAT_OPEN if (k == n - 1 and b == 3 and rng.random() < 0.3) else HAT_CLOSED,
                        base_v - 20 + (10 if k == 0 else 0))
            elif style == "dance":
                hit(tb, KICK, base_v + 8)
                if b in (1, 3):
                    hit(tb, CLAP if rng.random() < 0.5 else SNARE, base_v)
                hit(tb + sub(1, 2), HAT_OPEN, base_v - 15)
                for k in (0, 1, 3):
                    hit(tb + beat * k / 4, HAT_CLOSED, base_v - 30)
            elif style == "half":
                if b == 0:
                    hit(tb, KICK, base_v + 5)
                if b == 2:
                    hit(tb, SNARE, base_v + 8)
                for k in range(2):
                    hit(tb + sub(k, 2), HAT_CLOSED, base_v - 20)
            elif style == "ride":
                hit(tb, RIDE, base_v - 10)
                hit(tb + sub(1, 2), RIDE, base_v - 25)
                if b in (1, 3):
                    hit(tb, HAT_PEDAL, base_v - 20)
                if rng.random() < 0.3:
                    hit(tb + sub(1, 2), SNARE, base_v - 35)
                if b == 0 and rng.random() < 0.6:
                    hit(tb, KICK, base_v - 15)
            elif style == "latin":
                if b in (0, 2):
                    hit(tb, KICK, base_v)
                hit(tb + sub(1, 2), RIM, base_v - 10)
                hit(tb, PERC[int(rng.integers(0, len(PERC)))], base_v - 15)
                for k in range(4):
                    hit(tb + beat * k / 4, 70, base_v - 30)    # maracas
            else:   # sparse
                if b == 0:
                    hit(tb, KICK, base_v - 5)
                if b == 2 and rng.random() < 0.7:
                    hit(tb, RIM if rng.random() < 0.5 else SNARE, base_v - 10)
                if rng.random() < 0.5:
                    hit(tb, HAT_PEDAL, base_v - 25)
        bar_i += 1
        t += bar
    return hits


def sounding_at(notes, t):
    return sorted({int(n[2]) for n in notes if n[0] <= t + 1e-3 and n[1] > t + 1e-3})


def chords_from_notes(notes, t0, t1, step):
    """The pitch classes sounding at every `step` seconds (carried over where silent):
    list of (time, pitch classes, lowest pitch)."""
    out, prev = [], None
    t = t0
    while t < t1 - 1e-3:
        ps = sounding_at(notes, t) or [int(n[2]) for n in notes if t <= n[0] < t + step]
        if ps:
            prev = (sorted({p % 12 for p in ps}), min(ps))
        if prev:
            out.append((t, prev[0], prev[1]))
        t += step
    return out


def _into(p, lo, hi):
    while p < lo:
        p += 12
    while p > hi:
        p -= 12
    return p


def bass_line(rng, chords, step, t1, ch):
    lo, hi = int(rng.integers(28, 36)), 55
    style = str(rng.choice(["held", "eighths", "root5", "walk", "octave", "syncopated"]))
    notes = []
    for i, (t, pcs, low) in enumerate(chords):
        root = _into(low, lo, lo + 11)
        fifth = _into(root + 7, lo, hi)
        v = int(rng.uniform(70, 110))
        end = min(t + step, t1)
        if style == "held":
            notes.append([t, end - 0.02, root, v, ch])
        elif style == "eighths":
            for k in range(2):
                notes.append([t + k * step / 2, t + (k + 0.85) * step / 2, root, v, ch])
        elif style == "root5":
            notes.append([t, t + step * 0.45, root, v, ch])
            notes.append([t + step / 2, t + step * 0.95, fifth if rng.random() < 0.6 else root + 12, v - 10, ch])
        elif style == "walk":
            nxt = chords[i + 1][2] if i + 1 < len(chords) else low
            target = _into(nxt, lo, lo + 11)
            approach = target + (1 if rng.random() < 0.5 else -1)
            notes.append([t, t + step * 0.9, root if i % 2 == 0 else _into(root + int(rng.choice([3, 4, 7])), lo, hi),
                          v, ch])
            if rng.random() < 0.4:
                notes[-1][1] = t + step * 0.45
                notes.append([t + step / 2, t + step * 0.95, approach, v - 10, ch])
        elif style == "octave":
            for k in range(2):
                notes.append([t + k * step / 2, t + (k + 0.6) * step / 2, root + 12 * (k % 2), v, ch])
        else:
            notes.append([t, t + step * 0.7, root, v, ch])
            if rng.random() < 0.6:
                notes.append([t + step * 0.75, t + step * 0.98, root, v - 15, ch])
    return [n for n in notes if n[0] < t1 and 21 <= n[2] <= 108]


def pad_part(rng, chords, step, t1, ch, bars=1):
    lo = int(rng.integers(48, 58))
    notes = []
    i = 0
    size = int(rng.choice([3, 3, 4, 5]))
    while i < len(chords):
        t, pcs, _ = chords[i]
        end = chords[i + bars][0] if i + bars < len(chords) else t1
        voiced = sorted(_into(lo + (pc - lo) % 12, lo, lo + 14) for pc in pcs)[:size]
        v = int(rng.uniform(50, 95))
        for p in voiced:
            notes.append([t, end - 0.01, p, v, ch])
        i += bars
    return notes


def arpeggio_part(rng, chords, step, t1, ch, per_step=None):
    lo = int(rng.integers(52, 67))
    per_step = per_step or int(rng.choice([2, 3, 4, 4]))
    pattern = str(rng.choice(["up", "down", "updown", "random", "alberti"]))
    notes = []
    for t, pcs, _ in chords:
        tones = sorted({_into(lo + (pc - lo) % 12, lo, lo + 12) for pc in pcs})
        if rng.random() < 0.4:
            tones = tones + [tones[0] + 12]
        if pattern == "down":
            tones = tones[::-1]
        elif pattern == "updown":
            tones = tones + tones[-2:0:-1]
        elif pattern == "alberti" and len(tones) >= 3:
            tones = [tones[0], tones[-1], tones[1], tones[-1]]
        d = step / per_step
        hold = rng.uniform(0.5, 0.95) if rng.random() < 0.7 else 2.5   # some let ring
        for k in range(per_step):
            p = tones[int(rng.integers(0, len(tones)))] if pattern == "random" else tones[k % len(tones)]
            s = t + k * d
            notes.append([s, min(s + d * hold, t + step, t1), p, int(rng.uniform(50, 100)), ch])
    return [n for n in notes if n[0] < t1]


def ornament(rng, notes, beat, amount=0.25):
    """Adds grace notes, mordents, trills and turns to a line (one channel)."""
    out = []
    for n in notes:
        s, e, p, v, ch = n
        d = e - s
        r = rng.random()
        if d < 0.2 or r > amount:
            out.append(list(n))
            continue
        kind = str(rng.choice(["grace", "mordent", "trill", "turn"]))
        up = p + int(rng.choice([1, 2]))
        down = p - int(rng.choice([1, 2]))
        g = float(np.clip(beat / 4, 0.07, 0.14))
        if kind == "grace":
            out.append([s, s + g, up if rng.random() < 0.5 else down, v - 10, ch])
            out.append([s + g, e, p, v, ch])
        elif kind == "mordent":
            out += [[s, s + g, p, v, ch], [s + g, s + 2 * g, up, v - 10, ch], [s + 2 * g, e, p, v, ch]]
        elif kind == "trill":
            k, t = 0, s
            while t + g < e - g:
                out.append([t, t + g * 0.95, p if k % 2 == 0 else up, v - (k % 2) * 10, ch])
                t += g
                k += 1
            out.append([t, e, p, v, ch])
        else:
            out += [[s, s + g, up, v - 5, ch], [s + g, s + 2 * g, p, v - 10, ch],
                    [s + 2 * g, s + 3 * g, down, v - 10, ch], [s + 3 * g, e, p, v, ch]]
    return [n for n in out if n[1] - n[0] >= 0.03]


def loudness_events(rng, channels, bpm, t0, t1):
    """Sudden loudness changes: expression (CC 11) jumps at bar starts on some channels."""
    bar = 240.0 / bpm
    events = []
    for ch in channels:
        if rng.random() < 0.5:
            continue
        t = t0 + bar * int(rng.integers(1, 4))
        while t < t1:
            events.append((t - 0.005, ch, 11, int(rng.choice([35, 50, 70, 90, 110, 127]))))
            if rng.random() < 0.3:   # a swell back up over one bar
                for k in range(1, 9):
                    events.append((t + bar * k / 8, ch, 11, int(60 + 67 * k / 8)))
            t += bar * int(rng.integers(2, 6))
    return events


def scale_of(key, minor):
    steps = [0, 2, 3, 5, 7, 8, 10] if minor else [0, 2, 4, 5, 7, 9, 11]
    return [(key + s) % 12 for s in steps]


def generated_harmony(rng, bpm, t0, t1):
    """A chord progression in a random key: list of (time, pitch classes, root pitch)."""
    key = int(rng.integers(0, 12))
    minor = rng.random() < 0.4
    sc = scale_of(key, minor)
    progressions = [[0, 4, 5, 3], [0, 5, 3, 4], [0, 3, 4, 0], [5, 3, 0, 4], [0, 5, 1, 4], [0, 3, 0, 4],
                    [1, 4, 0, 0], [0, 6, 5, 4]]
    prog = progressions[int(rng.integers(0, len(progressions)))]
    beats_per_chord = int(rng.choice([2, 4, 4, 4, 8]))
    step = 60.0 / bpm * beats_per_chord
    chords, t, i = [], t0, 0
    while t < t1:
        deg = prog[i % len(prog)]
        pcs = [sc[deg % 7], sc[(deg + 2) % 7], sc[(deg + 4) % 7]]
        if rng.random() < 0.25:
            pcs.append(sc[(deg + 6) % 7])
        chords.append((t, sorted(set(pcs)), 36 + sc[deg % 7]))
        t += step
        i += 1
    return chords, step, sc


def generated_lead(rng, bpm, t0, t1, sc, lo, hi, ch, chords=None):
    """A melody over the scale: sixteenth runs, repeated notes, leaps, held notes and rests."""
    beat = 60.0 / bpm
    pool = [p for p in range(lo, hi + 1) if p % 12 in sc]
    i = len(pool) // 2
    notes = []
    t = t0
    while t < t1:
        kind = str(rng.choice(["run", "eighths", "repeat", "long", "leap", "rest", "triplets"],
                              p=[0.22, 0.25, 0.12, 0.15, 0.1, 0.08, 0.08]))
        v = int(rng.uniform(65, 115))
        if kind == "run":
            n = int(rng.integers(4, 17))
            d = beat / 4
            direction = int(rng.choice([-1, 1]))
            for _ in range(n):
                i = int(np.clip(i + direction, 0, len(pool) - 1))
                if i in (0, len(pool) - 1):
                    direction = -direction
                notes.append([t, t + d * 0.9, pool[i], v + int(rng.normal(0, 6)), ch])
                t += d
        elif kind in ("eighths", "triplets"):
            n = int(rng.integers(2, 9))
            d = beat / (2 if kind == "eighths" else 3)
            for _ in range(n):
                i = int(np.clip(i + int(rng.choice([-2, -1, -1, 1, 1, 2, 0])), 0, len(pool) - 1))
                notes.append([t, t + d * rng.uniform(0.6, 0.95), pool[i], v, ch])
                t += d
        elif kind == "repeat":
            n = int(rng.integers(3, 9))
            d = beat / int(rng.choice([2, 4]))
            for _ in range(n):
                notes.append([t, t + d * 0.8, pool[i], v, ch])
                t += d
        elif kind == "long":
            d = beat * int(rng.choice([1, 2, 3, 4]))
            notes.append([t, t + d * 0.95, pool[i], v, ch])
            t += d
        elif kind == "leap":
            i = int(np.clip(i + int(rng.choice([-5, -4, 4, 5, 7, -7])), 0, len(pool) - 1))
            d = beat * float(rng.choice([0.5, 1, 1.5]))
            notes.append([t, t + d * 0.9, pool[i], v, ch])
            t += d
        else:
            t += beat * float(rng.choice([0.5, 1, 2]))
    return [n for n in notes if n[0] < t1 - 0.05]


def counter_line(rng, lead, sc, ch, below=True):
    """A second line a third or sixth under (or over) the lead, in longer values."""
    out = []
    shift = int(rng.choice([3, 4, 8, 9])) * (-1 if below else 1)
    for k, n in enumerate(lead):
        if k % int(rng.choice([1, 2])) and n[1] - n[0] < 0.3:
            continue
        p = n[2] + shift
        while p % 12 not in sc:
            p -= 1
        out.append([n[0], n[1], p, max(30, n[3] - 15), ch])
    return out
