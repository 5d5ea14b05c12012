"""Parts played the way guitars, organs, brass, reeds and pipes and mallets are
played in bands, and long notes that change while they are held.

Every part builder takes a chord progression (list of (time, pitch classes,
lowest pitch), as songs.py makes them) and returns notes
[start, end, pitch, velocity, channel] on one channel; some also return pitch
bends (channel -> [(time, semitones)]) and timed controllers
((time, channel, cc, value)) for vibrato, tremolo, breath and swells. A held
note stays ONE note whatever its vibrato, tremolo or swell does: that is what
the labels say, and what the network must learn.

family_clip() builds a whole clip around one family: alone ("solo": a line),
as the harmony ("chords": comping without a band) or inside a band ("band":
with bass, drums and other parts; make_data.py adds the drums). held_clip()
builds long notes sounding under moving parts.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import songs  # noqa: E402

# General MIDI programs (0-based) of each family, as the held-out sets name them
FAMILY_PROGRAMS = {
    "guitars": [24, 25, 26, 27, 28, 29, 30],          # nylon, steel, jazz, clean, muted, overdriven, distorted
    "organs": [16, 17, 18, 19, 20, 21, 23],           # drawbar, percussive, rock, church, reed, accordion, tango
    "brass": [56, 57, 58, 59, 60, 61, 62, 63],        # trumpet, trombone, tuba, muted, horn, section, synth brass
    "reeds": [64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 79],   # saxes, oboe, cor anglais, bassoon,
                                                                       # clarinet, piccolo, flute, recorder, pan flute, ocarina
    "mallets": [8, 9, 10, 11, 12, 13, 14],             # celesta, glockenspiel, music box, vibraphone, marimba, xylophone, bells
}
FAMILIES = tuple(FAMILY_PROGRAMS)
TEXTURES = ("solo", "chords", "band")
DISTORTED = (29, 30)
# ranges in which each family's lines are written
LINE_RANGES = {"guitars": (52, 79), "organs": (55, 84), "brass": (50, 79), "reeds": (55, 88), "mallets": (60, 91)}
# instruments that can hold a note indefinitely (strings, organs, brass, reeds, pipes, voices, pads)
SUSTAINED_PROGRAMS = [40, 41, 42, 48, 49, 50, 52, 53, 16, 17, 19, 20, 21, 56, 57, 60, 61, 64, 65, 66, 68, 69, 70, 71,
                      73, 74, 89, 90, 91, 94]
GUITAR_STRINGS = (40, 45, 50, 55, 59, 64)   # standard tuning, low E to high E


def _vel(rng, base, spread=8):
    return int(np.clip(rng.normal(base, spread), 20, 127))


def guitar_shape(rng, pcs, low):
    """A chord shape on six strings within a four-fret span: the lowest sounding
    string plays the root; strings with no chord tone in reach stay silent. A shape
    always has three strings at least (strums and picking patterns need them): a bare
    root (harmony of one pitch class, as in a unison passage) is played as a power chord."""
    root_pc = int(low) % 12
    pcs = set(int(p) % 12 for p in pcs)
    fret = int(rng.integers(0, 8))
    shape = []
    for s in GUITAR_STRINGS:
        reach = [s + k for k in range(fret, fret + 4)]
        if not shape:
            roots = [p for p in reach if p % 12 == root_pc]
            if roots and s <= 50:
                shape.append(roots[0])
            continue
        tones = [p for p in reach if p % 12 in pcs]
        if tones:
            shape.append(tones[int(rng.integers(0, len(tones)))])
    if len(shape) < 3:   # no root in reach: a barre-like shape from the root on the low strings
        r = 40 + (root_pc - 40) % 12
        shape = sorted({r} | {songs._into(r + (pc - r) % 12, r + 3, r + 16) for pc in pcs} | {r + 12})
        if len(shape) < 3:
            shape = [r, r + 7, r + 12]
    return sorted(shape)


def strum_part(rng, chords, step, beat, t1, ch):
    """Strummed chords: down strokes from the low string up, up strokes from the high
    strings down (usually only the top three to five), on an eighth or sixteenth grid."""
    patterns = ["D-DU-UDU", "D-D-D-D-", "D-DUDUDU", "DUDUDUDU", "D--UD-DU", "D---D-U-", "D-U-D-U-", "DD-UDDU-"]
    pattern = patterns[int(rng.integers(0, len(patterns)))]
    grid = beat / (2 if beat < 0.55 or rng.random() < 0.6 else 4)
    spread = min(rng.uniform(0.006, 0.025), 0.4 * grid / 6)   # seconds between strings: a stroke ends well before the next
    ring = rng.uniform(0.6, 1.0)
    base = rng.uniform(65, 105)
    notes = []
    for i, (t, pcs, low) in enumerate(chords):
        end = min(chords[i + 1][0] if i + 1 < len(chords) else t1, t1)
        shape = guitar_shape(rng, pcs, low)
        k, s = 0, t
        hits = []
        while s < end - 0.03:
            sym = pattern[k % len(pattern)]
            if sym != "-":
                hits.append((s, sym))
            k += 1
            s = t + k * grid
        for j, (s, sym) in enumerate(hits):
            nxt = hits[j + 1][0] if j + 1 < len(hits) else end
            strings = shape if sym == "D" else shape[::-1][:int(rng.integers(3, min(5, len(shape)) + 1))]
            v = base + (8 if sym == "D" else -8)
            on = s
            for n, p in enumerate(strings):
                if n:
                    on += spread * rng.uniform(0.7, 1.3)
                off = max(on + 0.04, s + (nxt - s) * ring if nxt < end else end - 0.01)
                notes.append([on, min(off, t1), int(p), _vel(rng, v - 2 * n), ch])
    return notes


def palm_mute_part(rng, chords, step, beat, t1, ch):
    """Palm-muted eighths (or sixteenths) on the root, now and then with its fifth: short notes."""
    notes = []
    sixteenths = rng.random() < 0.3 and beat > 0.4
    grid = beat / (4 if sixteenths else 2)
    fifth = rng.random() < 0.5
    for i, (t, pcs, low) in enumerate(chords):
        end = min(chords[i + 1][0] if i + 1 < len(chords) else t1, t1)
        root = songs._into(int(low), 40, 52)
        s, k = t, 0
        while s < end - 0.03:
            d = min(grid, rng.uniform(0.06, 0.14))
            v = _vel(rng, 95 if k % 4 == 0 else 78)
            notes.append([s, s + d, root, v, ch])
            if fifth:
                notes.append([s, s + d, root + 7, v - 5, ch])
            k += 1
            s = t + k * grid
    return notes


def pick_part(rng, chords, step, beat, t1, ch):
    """Arpeggiated picking: the chord shape one string at a time, each left ringing until
    the chord changes or the same string is picked again."""
    notes = []
    per_beat = int(rng.choice([2, 2, 3, 4]))
    grid = beat / per_beat
    order = str(rng.choice(["up", "travis", "updown", "outside"]))
    for i, (t, pcs, low) in enumerate(chords):
        end = min(chords[i + 1][0] if i + 1 < len(chords) else t1, t1)
        shape = guitar_shape(rng, pcs, low)
        if order == "up":
            seq = shape
        elif order == "updown":
            seq = shape + shape[-2:0:-1]
        elif order == "travis":
            seq = [shape[0], shape[-1], shape[min(1, len(shape) - 1)], shape[-2]]
        else:
            seq = [shape[0], shape[-1], shape[1], shape[-2], shape[2], shape[-1]]
        s, k = t, 0
        while s < end - 0.03:
            notes.append([s, end - 0.01, int(seq[k % len(seq)]), _vel(rng, 80 if k % per_beat == 0 else 68), ch])
            k += 1
            s = t + k * grid
    return notes


def power_part(rng, chords, step, beat, t1, ch):
    """Power chords (root, fifth, often the octave): held, or chugged in eighths."""
    notes = []
    chug = rng.random() < 0.5
    octave = rng.random() < 0.6
    for i, (t, pcs, low) in enumerate(chords):
        end = min(chords[i + 1][0] if i + 1 < len(chords) else t1, t1)
        root = songs._into(int(low), 40, 55)
        voicing = [root, root + 7] + ([root + 12] if octave else [])
        hits = [t + k * beat / 2 for k in range(int((end - t) / (beat / 2) + 1e-6))] if chug else [t]
        hits = [h for h in hits if h < end - 0.03] or [t]
        for j, h in enumerate(hits):
            off = hits[j + 1] - 0.02 if j + 1 < len(hits) else end - 0.01
            v = _vel(rng, 100 if j % 2 == 0 else 88)
            for p in voicing:
                notes.append([h, max(h + 0.05, off), p, v, ch])
    return notes


def voiced(pcs, lo, size):
    return sorted(songs._into(lo + (pc - lo) % 12, lo, lo + 14) for pc in pcs)[:size]


def organ_pad(rng, chords, step, beat, t1, ch):
    """Held chords over one or two chord steps, with the root doubled below now and then."""
    notes = []
    lo = int(rng.integers(50, 62))
    bars = int(rng.choice([1, 1, 2]))
    low_root = rng.random() < 0.4
    for i in range(0, len(chords), bars):
        t, pcs, low = chords[i]
        end = min(chords[i + bars][0] if i + bars < len(chords) else t1, t1) - 0.02
        v = _vel(rng, 80)
        for p in voiced(pcs, lo, int(rng.choice([3, 4, 4, 5]))):
            notes.append([t, end, p, v, ch])
        if low_root:
            notes.append([t, end, songs._into(int(low), 36, 47), v, ch])
    return notes


def stab_part(rng, chords, step, beat, t1, ch):
    """Short chords on off-beats and syncopations (organ or brass stabs)."""
    notes = []
    lo = int(rng.integers(52, 64))
    slots = [k / 2 for k in range(8)]
    pattern = [s for s in slots if rng.random() < (0.55 if (s % 1) else 0.25)] or [0.5, 2.5]
    for i, (t, pcs, low) in enumerate(chords):
        end = min(chords[i + 1][0] if i + 1 < len(chords) else t1, t1)
        chord = voiced(pcs, lo, int(rng.choice([3, 4])))
        for s in pattern:
            on = t + s * beat
            if on >= end - 0.05:
                continue
            d = min(rng.uniform(0.1, 0.3), end - on - 0.01)
            v = _vel(rng, 95)
            for p in chord:
                notes.append([on, on + d, p, v, ch])
    return notes


def section_line(rng, line, programs, chans, shifts):
    """A line played by a section: one instrument per voice, each a fixed interval away."""
    notes = []
    for prog, ch, shift in zip(programs, chans, shifts):
        for s, e, p, v, _ in line:
            if 28 <= p + shift <= 100:
                notes.append([s, e, p + shift, max(30, v - (0 if shift == 0 else 8)), ch])
    return notes


def vibrato_bends(rng, notes, depth=(0.08, 0.35), delay=(0.1, 0.35), min_len=0.3):
    """Pitch-bend vibrato on the longer notes of a line, starting a little after each note."""
    pts = [(0.0, 0.0)]
    rate = rng.uniform(4.5, 6.5)
    d = rng.uniform(*depth)
    for s, e, p, v, ch in notes:
        pts.append((max(0.0, s - 0.002), 0.0))
        if e - s >= min_len:
            t0 = s + rng.uniform(*delay)
            for tt in np.arange(t0, e, 0.02):
                ramp = min(1.0, (tt - t0) / 0.3)
                pts.append((float(tt), float(d * ramp * np.sin(2 * np.pi * rate * (tt - t0)))))
        pts.append((e + 0.001, 0.0))
    return sorted(pts)


def breath_controls(rng, notes, ch):
    """Breath: each phrase (notes joined without a rest) swells in and eases off through
    expression (CC 11); long notes swell a little on their own."""
    events = []
    for s, e, p, v, _ in notes:
        if e - s >= 0.5 and rng.random() < 0.5:
            lo = int(rng.integers(45, 85))
            for k in range(9):
                events.append((s + (e - s) * k / 8 * 0.6, ch, 11, int(lo + (127 - lo) * k / 8)))
            events.append((e + 0.002, ch, 11, 120))
    return events


def tremolo_controls(rng, s, e, ch):
    """Tremolo: expression (CC 11) swinging 4 to 9 times a second while a note is held."""
    rate = rng.uniform(4.0, 9.0)
    depth = rng.uniform(25, 70)
    return [(float(tt), ch, 11, int(127 - depth * 0.5 * (1 - np.cos(2 * np.pi * rate * (tt - s)))))
            for tt in np.arange(s, e, 0.02)] + [(e + 0.002, ch, 11, 127)]


def swell_controls(rng, s, e, ch):
    """A slow swell (or fade) over the held note: from soft to full, or back."""
    a, b = (int(rng.integers(15, 50)), 127) if rng.random() < 0.7 else (127, int(rng.integers(20, 60)))
    n = max(2, int((e - s) / 0.05))
    return [(s - 0.004 + (e - s) * k / n, ch, 11, int(a + (b - a) * k / n)) for k in range(n + 1)] + \
        [(e + 0.002, ch, 11, 127)]


def held_notes(rng, chords, step, t1, ch, lo, hi):
    """Long notes (chord tones held over 1 to 4 chord steps, 1.2 s at least) with vibrato,
    tremolo or a slow swell each: returns (notes, bends, controls)."""
    notes, bends, controls = [], [(0.0, 0.0)], []
    i = 0
    while i < len(chords):
        span = int(rng.integers(1, 5))
        t, pcs, low = chords[i]
        end = min(chords[i + span][0] if i + span < len(chords) else t1, t1) - 0.03
        i += span
        if end - t < 1.2 or rng.random() < 0.15:
            continue
        pc = int(pcs[int(rng.integers(0, len(pcs)))])
        p = songs._into(lo + (pc - lo) % 12, lo, hi)
        notes.append([t, end, p, _vel(rng, 85), ch])
        how = str(rng.choice(["vibrato", "tremolo", "swell", "vibrato+swell", "plain"], p=[0.3, 0.2, 0.25, 0.15, 0.1]))
        if "vibrato" in how:
            rate, depth, t0 = rng.uniform(4.0, 7.0), rng.uniform(0.1, 0.45), t + rng.uniform(0.1, 0.6)
            bends.append((t - 0.002, 0.0))
            bends += [(float(tt), float(depth * np.sin(2 * np.pi * rate * (tt - t0)))) for tt in np.arange(t0, end, 0.02)]
            bends.append((end + 0.001, 0.0))
        if how == "tremolo":
            controls += tremolo_controls(rng, t, end, ch)
        if "swell" in how:
            controls += swell_controls(rng, t, end, ch)
    return notes, sorted(bends), controls


def to_players(chord_notes, players, chans):
    """Chords split among a section: the k-th note from the top of each chord goes to player k
    (one channel each; the lowest player takes any further notes)."""
    by_start, out, chs = {}, [], {}
    for n in chord_notes:
        by_start.setdefault(round(n[0], 4), []).append(n)
    for grp in by_start.values():
        for k, n in enumerate(sorted(grp, key=lambda n: -n[2])):
            k = min(k, len(players) - 1)
            if k not in chs:
                chs[k] = chans.take(players[k])
            out.append([n[0], n[1], n[2], n[3], chs[k]])
    return out


class _Channels:
    """Hands out the pitched channels of a clip in order (the kit keeps channel 10)."""

    def __init__(self):
        self._it = iter(c for c in range(16) if c != songs.DRUM_CHANNEL)
        self.programs = {}

    def take(self, prog):
        ch = next(self._it)
        self.programs[ch] = int(prog)
        return ch


def family_parts(rng, family, texture, chords, step, beat, t0, t1, sc, chans, lead=None):
    """The parts of one family in a clip: (notes, bends, timed controls)."""
    progs = FAMILY_PROGRAMS[family]
    lo, hi = LINE_RANGES[family]
    notes, bends, timed = [], {}, []

    def a_line(prog):
        ch = chans.take(prog)
        if lead:
            line = [[s, e, songs._into(p, lo, hi) if not lo <= p <= hi else p, v, ch] for s, e, p, v, _ in lead]
        else:
            line = songs.generated_lead(rng, 60.0 / beat, t0, t1, sc, lo, lo + int(rng.integers(12, hi - lo + 1)), ch)
        if family in ("reeds", "brass") or (family == "organs" and rng.random() < 0.3):
            bends[ch] = vibrato_bends(rng, line)
            timed.extend(breath_controls(rng, line, ch))
        elif family == "guitars" and rng.random() < 0.4:
            bends[ch] = vibrato_bends(rng, line, depth=(0.05, 0.25), min_len=0.4)
        return line

    if texture == "solo":
        notes += a_line(int(rng.choice(progs)))
        return notes, bends, timed
    if family == "guitars":
        style = str(rng.choice(["strum", "palm", "pick", "power"]))
        prog = {"palm": int(rng.choice([28, 29, 30, 27])), "power": int(rng.choice(DISTORTED)),
                "strum": int(rng.choice([24, 25, 25, 26, 27, 29])), "pick": int(rng.choice([24, 25, 26, 27]))}[style]
        build = {"strum": strum_part, "palm": palm_mute_part, "pick": pick_part, "power": power_part}[style]
        notes += build(rng, chords, step, beat, t1, chans.take(prog))
        if texture == "band" and rng.random() < 0.5:   # a second guitar: rhythm and lead, or two rhythm parts
            other = str(rng.choice(["strum", "pick", "power", "line"]))
            if other == "line":
                notes += a_line(int(rng.choice(progs)))
            else:
                prog2 = int(rng.choice(DISTORTED)) if other == "power" else int(rng.choice([24, 25, 26, 27]))
                notes += {"strum": strum_part, "pick": pick_part, "power": power_part}[other](
                    rng, chords, step, beat, t1, chans.take(prog2))
    elif family == "organs":
        prog = int(rng.choice(progs))
        build = organ_pad if rng.random() < 0.6 else stab_part
        notes += build(rng, chords, step, beat, t1, chans.take(prog))
        if texture == "band" and rng.random() < 0.4:
            notes += a_line(int(rng.choice([16, 17, 18, 21])))
    elif family == "brass":
        if rng.random() < 0.5:   # section hits: one player per voice, or one section patch
            if rng.random() < 0.5:
                players = [int(rng.choice([56, 56, 59])), int(rng.choice([65, 66, 60])), 57, int(rng.choice([57, 58]))]
                notes += to_players(stab_part(rng, chords, step, beat, t1, 0), players, chans)
            else:
                notes += stab_part(rng, chords, step, beat, t1, chans.take(int(rng.choice([61, 62, 63]))))
        else:   # a line, often doubled an octave or a third below by a second player
            line = a_line(int(rng.choice(progs)))
            notes += line
            if rng.random() < 0.6:
                shift = int(rng.choice([-12, -12, -3, -4, -9]))
                ch2 = chans.take(int(rng.choice([57, 60, 58, 65])))
                notes += section_line(rng, line, [0], [ch2], [shift])
        if texture == "band" and rng.random() < 0.4:
            notes += organ_pad(rng, chords, step, beat, t1, chans.take(int(rng.choice([61, 62, 60]))))
    elif family == "reeds":
        line = a_line(int(rng.choice(progs)))
        notes += line
        if texture == "chords" or rng.random() < 0.3:   # a reed section holding the harmony
            players = [int(rng.choice([65, 66, 67, 71, 70, 68])) for _ in range(4)]
            notes += to_players(organ_pad(rng, chords, step, beat, t1, 0), players, chans)
    else:   # mallets
        prog = int(rng.choice(progs))
        per_step = int(rng.choice([4, 6, 8])) if step >= 4 * beat * 0.99 else int(rng.choice([2, 4]))
        arp = songs.arpeggio_part(rng, chords, step, t1, chans.take(prog), per_step=per_step)
        notes += [[s, min(e, s + rng.uniform(0.15, 0.6)) if prog in (12, 13) else e, p, v, ch]
                  for s, e, p, v, ch in arp]
        if texture == "band" and rng.random() < 0.5:
            notes += a_line(int(rng.choice(progs)))
    return notes, bends, timed


def clip_harmony(rng, seconds, harmony, max_bpm):
    """(chords, step, bpm, t0, t1, lead, scale) of a clip: generated (a tempo from 70 to max_bpm, a
    progression in a random key, no lead) or taken from harmony = (chords, step, bpm, t0, lead)."""
    if harmony is None:
        bpm = float(rng.uniform(70, max_bpm))
        t0, t1 = rng.uniform(0.2, 0.8), seconds - rng.uniform(0.3, 1.0)
        chords, step, sc = songs.generated_harmony(rng, bpm, t0, t1)
        return chords, step, bpm, t0, t1, None, sc
    chords, step, bpm, t0, lead = harmony
    return chords, step, bpm, t0, seconds - 0.3, lead, sorted({pc for _, pcs, _ in chords for pc in pcs})


def family_clip(rng, seconds, family=None, texture=None, harmony=None):
    """A clip built around one family. harmony: (chords, step, bpm, t0, lead) taken from a
    score, or None for generated harmony and melody. Returns (notes, programs, bends,
    timed controls, bpm, band) where band says the clip wants drums."""
    family = family or str(rng.choice(FAMILIES))
    texture = texture or str(rng.choice(TEXTURES, p=[0.2, 0.25, 0.55]))
    chords, step, bpm, t0, t1, lead, sc = clip_harmony(rng, seconds, harmony, 180)
    beat = 60.0 / bpm
    chans = _Channels()
    notes, bends, timed = family_parts(rng, family, texture, chords, step, beat, t0, t1, sc, chans,
                                       lead if texture == "solo" else None)
    if texture == "band":
        # the rest of the band: a bass line, and now and then keys, a pad or a lead on another family
        notes += songs.bass_line(rng, chords, step, t1, chans.take(int(rng.choice(songs.BASS_PROGRAMS))))
        if rng.random() < 0.4:
            notes += songs.pad_part(rng, chords, step, t1, chans.take(int(rng.choice(songs.PAD_PROGRAMS))))
        if rng.random() < 0.4:
            ch = chans.take(int(rng.choice(songs.LEAD_PROGRAMS)))
            if lead:
                notes += [[s, e, p, v, ch] for s, e, p, v, _ in lead]
            else:
                lo = int(rng.integers(60, 72))
                notes += songs.generated_lead(rng, bpm, t0, t1, sc, lo, lo + 14, ch)
    notes = [[s, min(e, t1), p, v, ch] for s, e, p, v, ch in notes if s < t1 - 0.05 and 21 <= p <= 108]
    return notes, chans.programs, bends, timed, bpm, texture == "band"


def held_clip(rng, seconds, harmony=None):
    """Long notes under moving parts: one to three sustained voices (vibrato, tremolo or a
    swell on each held note) over a moving line and an accompaniment. Same return as family_clip."""
    chords, step, bpm, t0, t1, lead, sc = clip_harmony(rng, seconds, harmony, 160)
    beat = 60.0 / bpm
    chans = _Channels()
    notes, bends, timed = [], {}, []
    for k in range(int(rng.choice([1, 1, 2, 3]))):
        lo = int(rng.choice([40, 48, 55, 62])) + k * 5
        ch = chans.take(int(rng.choice(SUSTAINED_PROGRAMS)))
        held, b, c = held_notes(rng, chords, step, t1, ch, lo, lo + 12)
        notes += held
        bends[ch] = b
        timed += c
    # the moving parts
    ch = chans.take(int(rng.choice(songs.LEAD_PROGRAMS)))
    if lead:
        notes += [[s, e, p, v, ch] for s, e, p, v, _ in lead]
    else:
        lo = int(rng.integers(55, 72))
        notes += songs.generated_lead(rng, bpm, t0, t1, sc, lo, lo + int(rng.integers(12, 20)), ch)
    mover = str(rng.choice(["arp", "strum", "pick", "mallet", "none"]))
    if mover == "arp":
        notes += songs.arpeggio_part(rng, chords, step, t1, chans.take(int(rng.choice(songs.ARP_PROGRAMS))))
    elif mover in ("strum", "pick"):
        build = strum_part if mover == "strum" else pick_part
        notes += build(rng, chords, step, beat, t1, chans.take(int(rng.choice([24, 25, 26, 27]))))
    elif mover == "mallet":
        notes += songs.arpeggio_part(rng, chords, step, t1, chans.take(int(rng.choice([11, 12, 8]))))
    if rng.random() < 0.6:
        notes += songs.bass_line(rng, chords, step, t1, chans.take(int(rng.choice(songs.BASS_PROGRAMS))))
    notes = [[s, min(e, t1), p, v, ch] for s, e, p, v, ch in notes if s < t1 - 0.05 and 21 <= p <= 108]
    return notes, chans.programs, bends, timed, bpm, rng.random() < 0.5
