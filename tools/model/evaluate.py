"""Evaluates a transcription model on the held-out sets through the program's
own pipeline (the developer CLI lirra-transcribe), with mir_eval.

    python3 evaluate.py --cli build/bin/lirra-transcribe --model export/transcription.onnx --label trained
    python3 evaluate.py --cli build/bin/lirra-transcribe --model runs/baseline.onnx --label baseline
    python3 evaluate.py --py --model export/transcription.onnx --label dev   # quick Python check only

Held-out = pieces never trained on (split by a hash of the corpus path),
rendered with a sound font never trained on. Five sets: piano, ensemble, mono,
band (arrangements with drums, 4 to 10 instruments) and fast (most notes 140 to
300 ms). Recall is also given for the reference notes of 140 ms and longer.
Figures per set (mean over clips): note F1 with onsets only (50 ms), note F1
with onsets and offsets (mir_eval's defaults: offset within 20% of the note or
50 ms), frame F1 of the piano rolls made from the notes, tempo hit rate (within
8% of the rendered quarter-note tempo; and allowing a factor 2 or 1/2) and key
hit rate (the key the program reports against the same key estimator run on the
reference notes, and against music21's analysis of the score).
Speed: audio seconds / seconds of the whole job as the CLI times it with
--timings (decode, resample, model load, inference, notes, tempo and key,
writers), with the CLI pinned to two cores (taskset -c 0,1) when --two-cores
is given.
"""

import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import DATA_DIR, RUNS_DIR, midi_hz, read_wav_mono  # noqa: E402
import pipeline  # noqa: E402

# the instrument families (solo lines, chords and comping, bands with drums) and long notes under
# moving parts; the held-out split also has each rendered with a second held-out font ("-opl3")
FAMILY_SETS = ("guitars", "organs", "brass", "reeds", "mallets", "held")
SECOND_FONT_SUFFIX = "-opl3"
SETS = ("piano", "ensemble", "mono", "band", "fast") + FAMILY_SETS
EVAL_SETS = SETS + tuple(f + SECOND_FONT_SUFFIX for f in FAMILY_SETS)
LONG_NOTE = 0.14
KEY_RE = re.compile(r"\b([A-G]#?)\s+(major|minor)\b")


def note_arrays(notes):
    if not notes:
        return np.zeros((0, 2)), np.zeros(0)
    iv = np.array([[n["start"], max(n["end"], n["start"] + 1e-3)] for n in notes], dtype=float)
    return iv, midi_hz([n["pitch"] for n in notes])


def roll(notes, n_frames, fps=22050 / 256):
    r = np.zeros((n_frames, 128), bool)
    for n in notes:
        a = int(round(n["start"] * fps))
        b = max(a + 1, int(round(n["end"] * fps)))
        r[max(0, a):min(n_frames, b), int(n["pitch"])] = True
    return r


def merge_unisons(ref, tolerance=0.05):
    """The reference as a flat transcription can state it: notes of one pitch that start within
    `tolerance` of each other (the same key struck together by two instruments) become one note,
    from the first start to the last end. Everything else is kept as it is."""
    out = []
    for n in sorted(ref, key=lambda n: (n["pitch"], n["start"])):
        last = out[-1] if out else None
        if last is not None and last["pitch"] == n["pitch"] and n["start"] - last["start"] <= tolerance:
            last["end"] = max(last["end"], n["end"])
            continue
        out.append(dict(n))
    out.sort(key=lambda n: (n["start"], n["pitch"]))
    return out


def onset_prf(ref, ei, ep):
    """Precision, recall and F1 of notes matched on onsets only (50 ms, any offset)."""
    import mir_eval

    ri, rp = note_arrays(ref)
    p, r, f, _ = mir_eval.transcription.precision_recall_f1_overlap(ri, rp, ei, ep, onset_tolerance=0.05,
                                                                    offset_ratio=None)
    return p, r, f


def note_f1(ref, est):
    """Note F1 with onsets only (50 ms): the calibration's objective."""
    return onset_prf(ref, *note_arrays(est))[2] if est else 0.0


def unmatched_notes(ref, est, tolerance=0.05):
    """The estimated notes that the onset matching (50 ms) leaves without a reference note."""
    import mir_eval

    if not est:
        return []
    if not ref:
        return list(est)
    ei, ep = note_arrays(est)
    ri, rp = note_arrays(ref)
    matched = {j for _, j in mir_eval.transcription.match_notes(ri, rp, ei, ep, onset_tolerance=tolerance,
                                                                  offset_ratio=None)}
    return [e for j, e in enumerate(est) if j not in matched]


def false_notes_on_drums(ref, est, drum_onsets, tolerance=0.05):
    """How many false notes start within 50 ms of a drum hit of the reference (a hit written as a note)."""
    hits = np.sort(np.asarray(drum_onsets, float))
    if len(hits) == 0:
        return 0
    n = 0
    for e in unmatched_notes(ref, est, tolerance):
        i = int(np.searchsorted(hits, e["start"]))
        near = [abs(hits[k] - e["start"]) for k in (i - 1, i) if 0 <= k < len(hits)]
        n += int(min(near) <= tolerance)
    return n


def time_near_drums(drum_onsets, seconds, tolerance=0.05):
    """The share of a clip's time that lies within 50 ms of a drum hit: the share of false notes that
    would fall on a hit if they came at random times."""
    if seconds <= 0 or len(drum_onsets) == 0:
        return 0.0
    spans = sorted((max(0.0, t - tolerance), min(seconds, t + tolerance)) for t in drum_onsets)
    covered, end = 0.0, 0.0
    for a, b in spans:
        a = max(a, end)
        if b > a:
            covered += b - a
            end = b
    return covered / seconds


def false_note_kinds(ref, est, tolerance=0.05):
    """(false notes, split notes, octaves): false notes are the estimated notes left unmatched by the
    onset matching (50 ms); a split note starts inside a sounding reference note of the same key (one
    held note written as several); an octave lies 12 or 24 keys from a reference note that starts
    within 50 ms of it."""
    n_false = n_split = n_octave = 0
    for e in unmatched_notes(ref, est, tolerance):
        n_false += 1
        s, p = e["start"], int(e["pitch"])
        if any(int(r["pitch"]) == p and r["start"] < s < r["end"] for r in ref):
            n_split += 1
        if any(abs(int(r["pitch"]) - p) in (12, 24) and abs(r["start"] - s) <= tolerance for r in ref):
            n_octave += 1
    return n_false, n_split, n_octave


def onset_figures(ref, ei, ep):
    """(P, R, F1, recall on the notes long enough for the program's note creation to keep)."""
    long_ref = [n for n in ref if n["end"] - n["start"] >= LONG_NOTE]
    if len(ei) == 0:
        return 0.0, 0.0, 0.0, (0.0 if long_ref else 1.0)
    p, r, f = onset_prf(ref, ei, ep)
    return p, r, f, (onset_prf(long_ref, ei, ep)[1] if long_ref else 1.0)


def short_notes_found(ref, ei, ep):
    """(reference notes shorter than 140 ms, how many of them an estimated note matches by onset)."""
    short_ref = [n for n in ref if n["end"] - n["start"] < LONG_NOTE]
    if not short_ref or len(ei) == 0:
        return len(short_ref), 0
    return len(short_ref), int(round(onset_prf(short_ref, ei, ep)[1] * len(short_ref)))


def scores(ref, est, seconds):
    import mir_eval

    ei, ep = note_arrays(est)
    out = {}
    out["note_p"], out["note_r"], out["note_f1"], out["note_r_long"] = onset_figures(ref, ei, ep)
    out["n_ref_short"], out["short_found"] = short_notes_found(ref, ei, ep)
    out["note_off_f1"] = 0.0
    if len(ei):
        ri, rp = note_arrays(ref)
        out["note_off_f1"] = mir_eval.transcription.precision_recall_f1_overlap(
            ri, rp, ei, ep, onset_tolerance=0.05, offset_ratio=0.2, offset_min_tolerance=0.05)[2]
    # the same figures against the reference with unisons merged (a flat transcription has one
    # note per key at a time, so two instruments striking one key together can match only once)
    merged = merge_unisons(ref)
    out["n_ref_merged"] = len(merged)
    out["note_p_m"], out["note_r_m"], out["note_f1_m"], out["note_r_long_m"] = onset_figures(merged, ei, ep)
    n_frames = int(seconds * 22050 / 256) + 1
    a, b = roll(ref, n_frames), roll(est, n_frames)
    tp = int((a & b).sum())
    fp = int((~a & b).sum())
    fn = int((a & ~b).sum())
    out["frame_f1"] = 2 * tp / max(1, 2 * tp + fp + fn)
    out["false_notes"], out["split_notes"], out["octave_notes"] = false_note_kinds(ref, est)
    return out


def pooled_false_notes(rows, per):
    """Split notes and octaves of a set (pooled over its clips), each over the sum of `per`."""
    n = sum(r[per] for r in rows)
    return tuple(sum(r[k] for r in rows) / n if n else 0.0 for k in ("split_notes", "octave_notes"))


def drum_false_notes(rows):
    """(share of the false notes, false notes per reference note) that fall on drum hits, and the share
    that would by chance (the clips' time near a hit, weighed by their false notes), pooled over the
    clips that have drums; None where no clip of the set has any."""
    rows = [r for r in rows if r.get("drum_hits")]
    if not rows:
        return None
    n_drum = sum(r["drum_notes"] for r in rows)
    n_false, n_ref = sum(r["false_notes"] for r in rows), sum(r["n_ref"] for r in rows)
    chance = sum(r["false_notes"] * r["drum_time"] for r in rows)
    return tuple(x / n if n else 0.0 for x, n in ((n_drum, n_false), (n_drum, n_ref), (chance, n_false)))


def false_note_shares(rows):
    """Shares of the false notes of a set that are split notes and octaves."""
    return pooled_false_notes(rows, "false_notes")


def false_note_rates(rows):
    """Split notes and octaves per reference note of a set. Unlike the shares, these fall only when
    such notes go away, not when other false notes are added."""
    return pooled_false_notes(rows, "n_ref")


def run_cli(cli, model, wav, two_cores):
    out_dir = tempfile.mkdtemp(prefix="lirra-eval-")
    try:
        cmd = [cli, wav, "--out-dir", out_dir, "--timings"]
        if model:
            cmd += ["--model", model]
        if two_cores:
            cmd = ["taskset", "-c", "0,1"] + cmd
        t0 = time.perf_counter()
        res = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
        wall = time.perf_counter() - t0
        if res.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)} failed ({res.returncode}): {res.stderr.strip()[:400]}")
        name = os.path.splitext(os.path.basename(wav))[0]
        with open(os.path.join(out_dir, name + ".notes.json")) as f:
            notes = json.load(f)
        text = res.stdout + "\n" + res.stderr
        tempo = None
        m = re.search(r"tempo\D{0,20}?([0-9]+(?:\.[0-9]+)?)", text, re.I)
        if m:
            tempo = float(m.group(1))
        key = None
        km = re.search(r"key[^\n]*", text, re.I)
        if km:
            k2 = KEY_RE.search(km.group(0))
            if k2:
                key = f"{k2.group(1)} {k2.group(2)}"
        tm = re.search(r"^\s*total\s+([0-9.]+)\s*ms", text, re.M)
        if tm:
            wall = float(tm.group(1)) / 1000  # the job itself, as the program times it
        return notes, tempo, key, wall, text
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


def run_py(sess, wav):
    x, rate = read_wav_mono(wav)
    assert rate == 22050
    t0 = time.perf_counter()
    note, onset, contour = pipeline.infer(sess, x)
    notes = pipeline.create_notes(note, onset, contour)
    tempo = pipeline.estimate_tempo([onset])
    key = pipeline.key_name(pipeline.estimate_key(notes))
    return notes, tempo, key, time.perf_counter() - t0, ""


def norm_key(text):
    if not text:
        return None
    flats = {"Db": "C#", "Eb": "D#", "Gb": "F#", "Ab": "G#", "Bb": "A#", "Cb": "B", "Fb": "E",
             "E#": "F", "B#": "C"}
    t, mode = text.replace("-", "b").split()[:2]
    t = t[0].upper() + t[1:]
    return f"{flats.get(t, t)} {mode.lower()}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", help="path of lirra-transcribe")
    ap.add_argument("--py", action="store_true", help="use the Python rendering of the pipeline (dev only)")
    ap.add_argument("--model", help="ONNX model (default: the CLI's built-in model)")
    ap.add_argument("--label", default="model")
    ap.add_argument("--data", default=DATA_DIR)
    ap.add_argument("--sets", help="comma-separated sets (default: every set of the split)")
    ap.add_argument("--split", default="eval", choices=["eval", "dev"],
                    help="eval: the held-out sets (reported); dev: training-side pieces (development)")
    ap.add_argument("--two-cores", action="store_true", help="pin the CLI to two cores (speed figures)")
    ap.add_argument("--limit", type=int, default=0)
    args = ap.parse_args()
    if not args.cli and not args.py:
        sys.exit("give --cli PATH (reported figures) or --py (quick check)")
    sess = pipeline.make_session(args.model) if args.py else None
    results = {"split": args.split, "label": args.label, "model": args.model, "backend": "py" if args.py else "cli", "sets": {}}
    sets = args.sets.split(",") if args.sets else (EVAL_SETS if args.split == "eval" else SETS)
    for set_name in sets:
        files = sorted(glob.glob(os.path.join(args.data, args.split, set_name, "*.wav")))
        if args.limit:
            files = files[:args.limit]
        if not files:
            sys.exit(f"no clips in {args.data}/{args.split}/{set_name}: run make_data.py --only {args.split}")
        rows = []
        for wav in files:
            with open(os.path.splitext(wav)[0] + ".json") as f:
                meta = json.load(f)
            ref = [{"start": n["start"], "end": n["end"], "pitch": n["pitch"], "amplitude": n["velocity"] / 127}
                   for n in meta["notes"]]
            seconds = meta["seconds"]
            if args.py:
                est, tempo, key, wall, _ = run_py(sess, wav)
            else:
                est, tempo, key, wall, _ = run_cli(args.cli, args.model, wav, args.two_cores)
            s = scores(ref, est, seconds)
            s["drum_hits"] = len(meta.get("drum_onsets", []))
            s["drum_notes"] = false_notes_on_drums(ref, est, meta.get("drum_onsets", []))
            s["drum_time"] = time_near_drums(meta.get("drum_onsets", []), seconds)
            bpm = meta["bpm"]
            s["tempo"] = tempo
            s["tempo_hit"] = tempo is not None and abs(tempo - bpm) <= 0.08 * bpm
            s["tempo_hit_x2"] = tempo is not None and any(abs(tempo - f * bpm) <= 0.08 * f * bpm for f in (0.5, 1, 2))
            ref_key = pipeline.key_name(pipeline.estimate_key(ref))
            s["key"] = norm_key(key)
            s["key_ref"] = ref_key
            s["key_hit"] = s["key"] is not None and s["key"] == ref_key
            s["key_score"] = norm_key(meta.get("key_score"))
            s["key_hit_score"] = s["key"] is not None and s["key"] == s["key_score"]
            s["n_ref"], s["n_est"] = len(ref), len(est)
            s["wall"], s["seconds"], s["name"] = wall, seconds, meta["name"]
            rows.append(s)
            print(f"{set_name} {meta['name']}: F1 {s['note_f1']:.3f} (P {s['note_p']:.2f} R {s['note_r']:.2f}) "
                  f"off-F1 {s['note_off_f1']:.3f} frame {s['frame_f1']:.3f} tempo {tempo} vs {bpm} "
                  f"key {s['key']} vs {ref_key} [{len(est)}/{len(ref)} notes, {wall:.2f} s]", flush=True)
        agg = {k: float(np.mean([r[k] for r in rows])) for k in
               ("note_f1", "note_p", "note_r", "note_r_long", "note_off_f1", "frame_f1", "tempo_hit", "tempo_hit_x2",
                "key_hit", "key_hit_score", "note_f1_m", "note_p_m", "note_r_m", "note_r_long_m")}
        agg["clips"] = len(rows)
        agg["false_notes"] = int(sum(r["false_notes"] for r in rows))
        agg["split_share"], agg["octave_share"] = false_note_shares(rows)
        drums = drum_false_notes(rows)
        if drums is not None:
            agg["drum_share"], agg["drum_rate"], agg["drum_chance"] = drums
        agg["audio_seconds"] = float(sum(r["seconds"] for r in rows))
        agg["wall_seconds"] = float(sum(r["wall"] for r in rows))
        agg["x_real_time"] = agg["audio_seconds"] / max(1e-9, agg["wall_seconds"])
        results["sets"][set_name] = {"summary": agg, "clips": rows}
        print(f"== {set_name}: " + " ".join(f"{k} {v:.3f}" for k, v in agg.items()), flush=True)
    os.makedirs(RUNS_DIR, exist_ok=True)
    path = os.path.join(RUNS_DIR, f"{args.split}-{args.label}.json")
    with open(path, "w") as f:
        json.dump(results, f, indent=1, default=str)
    print(f"wrote {path}")
    print(f"| set | clips | note F1 | P | R | R (notes >= 140 ms) | note F1 w/ offsets | frame F1 | tempo hit | tempo hit (x2, x1/2) "
          f"| key = estimator on reference | key = score analysis | x real time | false notes | split share | octave share "
          f"| share on drum hits (by chance) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for set_name, r in results["sets"].items():
        a = r["summary"]
        print(f"| {set_name} | {a['clips']} | {a['note_f1']:.3f} | {a['note_p']:.3f} | {a['note_r']:.3f} | "
              f"{a['note_r_long']:.3f} | {a['note_off_f1']:.3f} | {a['frame_f1']:.3f} | {a['tempo_hit']:.2f} | {a['tempo_hit_x2']:.2f} | "
              f"{a['key_hit']:.2f} | {a['key_hit_score']:.2f} | {a['x_real_time']:.1f} | {a['false_notes']} | "
              f"{a['split_share']:.2f} | {a['octave_share']:.2f} | "
              f"{'%.2f (%.2f)' % (a['drum_share'], a['drum_chance']) if 'drum_share' in a else '-'} |")
    print("\nunisons merged in the reference:")
    print("| set | reference notes | merged | note F1 | P | R | R (notes >= 140 ms) |")
    print("|---|---|---|---|---|---|---|")
    for set_name, r in results["sets"].items():
        a = r["summary"]
        n_ref = sum(c["n_ref"] for c in r["clips"])
        n_m = sum(c["n_ref_merged"] for c in r["clips"])
        print(f"| {set_name} | {n_ref} | {n_m} | {a['note_f1_m']:.3f} | {a['note_p_m']:.3f} | {a['note_r_m']:.3f} | "
              f"{a['note_r_long_m']:.3f} |")


if __name__ == "__main__":
    main()
