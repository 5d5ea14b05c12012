#!/usr/bin/env python3
"""Whole-job benchmark over rendered songs, on 1, 2 and all allowed cores.

    benchmarks/run_bench.py BENCH [BENCH ...] [--songs DIR] [--runs N]
                            [--only NAME ...] [--cores 1,2,all] [--job-only NAME ...]

Each BENCH is a lirra_pipeline_bench binary, optionally labelled
("before=/path/to/old/lirra_pipeline_bench") and optionally given a model
file to run instead of the built-in one ("float=/path/to/lirra_pipeline_bench,model=tone.onnx").
Benches run side by side: every round runs each of them once on the same
song and cores, in an order that alternates between rounds, so a change in
the machine's load touches them alike. Reported figures are medians over the
rounds, with the 1-minute load average beside them (the machine may be
shared); "vs first" is the first bench's whole-job time over this one's
(above 1: faster than the first).

Comparing the built-in model (the last run, int8) with the fourth run's float
export, the model built in before the int8 exports (this export is that file
byte for byte):
  tools/model/export.py --checkpoint tools/model/checkpoints/tone.pt --out build-rel/fourth-float.onnx
  benchmarks/run_bench.py last=build-rel/bin/lirra_pipeline_bench \
      float=build-rel/bin/lirra_pipeline_bench,model=build-rel/fourth-float.onnx --cores 1,2,8 --only song3 dense10

Songs are rendered once into --songs (default: build-rel/bench-songs) with
FluidSynth from MIDI written here, then stored as FLAC:
  song3   3 minutes: melody, held chords and bass
  song6   6 minutes of the same kind (note creation's growth)
  song60  60 minutes of the same kind
  dense10 10 minutes of ten-note clusters every eighth note over chords
"""
import argparse
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
ROOT = Path(__file__).resolve().parent.parent

# ---------------------------------------------------------------------------
# MIDI


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def write_midi(path, notes, programs, ppq=480, bpm=120):
    """notes: (start_s, end_s, channel, pitch, velocity). One track."""
    tick = ppq * bpm / 60.0  # ticks per second
    events = []
    for ch, prog in programs.items():
        events.append((0, 0, bytes([0xC0 | ch, prog])))
    for start, end, ch, pitch, vel in notes:
        events.append((round(start * tick), 2, bytes([0x90 | ch, pitch, vel])))
        events.append((round(end * tick), 1, bytes([0x80 | ch, pitch, 0])))
    events.sort(key=lambda e: (e[0], e[1]))
    body = bytearray(b"\x00\xff\x51\x03" + struct.pack(">I", 60_000_000 // bpm)[1:])
    now = 0
    for t, _, data in events:
        body += vlq(t - now) + data
        now = t
    body += b"\x00\xff\x2f\x00"
    header = b"MThd" + struct.pack(">IHHH", 6, 0, 1, ppq)
    Path(path).write_bytes(header + b"MTrk" + struct.pack(">I", len(body)) + bytes(body))


MAJOR = [0, 2, 4, 5, 7, 9, 11]
PROGRESSION = [0, 5, 3, 4]  # I vi IV V, as scale degrees


def song_notes(minutes, seed, dense):
    rng = random.Random(seed)
    notes = []
    beat = 0.5
    bars = int(minutes * 60 / (4 * beat))
    key = 60
    for bar in range(bars):
        if bar % 32 == 0:
            key = 55 + rng.randrange(10)
        t0 = bar * 4 * beat
        degree = PROGRESSION[bar % 4]
        root = key - 12 + MAJOR[degree]
        chord = [root + MAJOR[(degree + k) % 7] - MAJOR[degree] + (12 if degree + k >= 7 else 0)
                 for k in (0, 2, 4)]
        for p in chord:
            notes.append((t0, t0 + 4 * beat - 0.05, 1, p, 70))
        for b in (0, 2):
            notes.append((t0 + b * beat, t0 + (b + 1.8) * beat, 2, root - 12, 90))
        for e in range(8):
            t = t0 + e * beat / 2
            if dense:
                for _ in range(10):
                    p = rng.randrange(36, 97)
                    notes.append((t, t + rng.choice((0.25, 0.5, 1.0)), 0, p, rng.randrange(50, 100)))
            elif rng.random() > 0.2:
                p = key + 12 + MAJOR[rng.randrange(7)] + 12 * rng.randrange(2) - 12
                notes.append((t, t + beat / 2 * rng.choice((1, 1, 2)), 0, p, rng.randrange(70, 110)))
    return notes


SONGS = {
    "song3": (3, False),
    "song6": (6, False),
    "song60": (60, False),
    "dense10": (10, True),
}


def render(name, folder):
    out = folder / f"{name}.flac"
    if out.exists():
        return out
    minutes, dense = SONGS[name]
    folder.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        mid = Path(tmp) / "song.mid"
        wav = Path(tmp) / "song.wav"
        write_midi(mid, song_notes(minutes, 20 + minutes, dense), {0: 0, 1: 48, 2: 33})
        subprocess.run(["fluidsynth", "-ni", "-q", "-F", str(wav), "-r", "44100", "-g", "0.6", FONT,
                        str(mid)], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["sox", "-q", str(wav), str(out) + ".tmp.flac"], check=True)
    os.replace(str(out) + ".tmp.flac", out)
    return out


# ---------------------------------------------------------------------------
# Runs


def run_once(bench, song, cpus, job_only):
    binary, model = bench
    cmd = ["taskset", "-c", ",".join(map(str, cpus)), binary, str(song)] + (["--job-only"] if job_only else [])
    if model:
        cmd += ["--model", model]
    load = os.getloadavg()[0]
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed:\n{p.stderr}")
    line = [l for l in p.stdout.splitlines() if l.startswith("bench: ")][-1]
    fields = dict(kv.split("=", 1) for kv in line[len("bench: "):].split())
    out = {k: (v if k == "digest" else float(v)) for k, v in fields.items()}
    out["load"] = load
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("benches", nargs="+")
    ap.add_argument("--songs", default=str(ROOT / "build-rel" / "bench-songs"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", nargs="*", default=list(SONGS))
    ap.add_argument("--cores", default="1,2,all")
    ap.add_argument("--job-only", nargs="*", default=["song60"],
                    help="songs run without the model-alone pass (it doubles their time)")
    args = ap.parse_args()

    benches = []
    for b in args.benches:
        path, _, model = b.partition(",model=")
        label, _, path = path.rpartition("=")
        benches.append((label or Path(path).name, (path, model or None)))
    allowed = sorted(os.sched_getaffinity(0))
    folder = Path(args.songs)

    print("| song | cores | build | model alone ms | whole job ms | outside the model | CPU s | "
          "peak MiB | above session / need | notes ms | load | output digest | vs first |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name in args.only:
        song = render(name, folder)
        for c in args.cores.split(","):
            cpus = allowed if c == "all" else allowed[: int(c)]
            if len(cpus) < (len(allowed) if c == "all" else int(c)):
                print(f"| {name} | {c} | (only {len(allowed)} cores allowed: skipped) |")
                continue
            results = {label: [] for label, _ in benches}
            for r in range(args.runs):
                order = benches if r % 2 == 0 else list(reversed(benches))
                for label, path in order:
                    results[label].append(run_once(path, song, cpus, name in args.job_only))
            first = statistics.median(x["whole_ms"] for x in results[benches[0][0]])
            for label, _ in benches:
                rs = results[label]
                med = lambda k: statistics.median(x[k] for x in rs)
                above = med("peak_mib") - med("base_mib")
                print(f"| {name} ({rs[0]['seconds'] / 60:.0f} min) | {len(cpus)} | {label} | "
                      f"{'-' if med('model_ms') < 0 else round(med('model_ms'))} | {med('whole_ms'):.0f} | {med('outside_pct'):.1f}% | "
                      f"{med('cpu_s'):.1f} | {med('peak_mib'):.0f} | {above:.0f} / {rs[0]['need_mib']:.0f} = "
                      f"{above / rs[0]['need_mib']:.2f}x | {med('notes_ms'):.0f} | "
                      f"{min(x['load'] for x in rs):.1f}-{max(x['load'] for x in rs):.1f} | "
                      f"{'/'.join(sorted({x['digest'][:8] for x in rs}))} | {first / med('whole_ms'):.2f}x |", flush=True)


if __name__ == "__main__":
    main()
