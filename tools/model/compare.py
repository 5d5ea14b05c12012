"""Compares two evaluations (the json files evaluate.py writes) clip by clip:
mean difference in note F1 per set, with a 95 % paired-bootstrap interval, and
the split-note and octave shares of false notes of both, and the split notes and octaves
per 100 reference notes (a share can fall while such notes grow, when other false notes grow more),
on the sets with drums the share of false notes that fall on a drum hit and their number per 100, and
the reference notes shorter than 140 ms found by each (where both evaluations counted them).

    python3 compare.py runs/eval-tone.json runs/eval-family.json [--resamples 5000]

Either side may be several files (comma-separated), e.g. sets evaluated in parallel.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np

from evaluate import drum_false_notes, false_note_rates, false_note_shares


def paired_bootstrap(a, b, resamples=5000, seed=0):
    """Mean of b - a over clips and its 95 % interval from resampling the clips."""
    d = np.asarray(b, float) - np.asarray(a, float)
    rng = np.random.default_rng(seed)
    means = d[rng.integers(0, len(d), size=(resamples, len(d)))].mean(axis=1)
    return float(d.mean()), float(np.percentile(means, 2.5)), float(np.percentile(means, 97.5))


def load_sets(paths):
    sets = {}
    for path in paths.split(","):
        with open(path) as f:
            sets.update(json.load(f)["sets"])
    return sets


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--resamples", type=int, default=5000)
    args = ap.parse_args()
    before, after = load_sets(args.before), load_sets(args.after)
    print("| set | clips | note F1 before | after | difference (95 % interval) | better / worse clips "
          "| split share before / after | octave share before / after "
          "| split notes per 100 reference notes before / after | octaves per 100 before / after "
          "| share on drum hits before / after (by chance) | on drum hits per 100 before / after "
          "| notes under 140 ms found before / after |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name in before:
        if name not in after:
            continue
        a = {c["name"]: c for c in before[name]["clips"]}
        b = {c["name"]: c for c in after[name]["clips"]}
        names = sorted(set(a) & set(b))   # the clips both evaluated
        fa, fb = [a[n]["note_f1"] for n in names], [b[n]["note_f1"] for n in names]
        mean, lo, hi = paired_bootstrap(fa, fb, args.resamples)
        (split_a, oct_a), (split_b, oct_b) = (false_note_shares([r[n] for n in names]) for r in (a, b))
        (rsplit_a, roct_a), (rsplit_b, roct_b) = (false_note_rates([r[n] for n in names]) for r in (a, b))
        drums = [drum_false_notes([r[n] for n in names]) for r in (a, b)]
        if None in drums:
            drum_cells = "- | -"
        else:
            drum_cells = (f"{drums[0][0]:.2f} / {drums[1][0]:.2f} ({drums[0][2]:.2f} / {drums[1][2]:.2f}) "
                          f"| {100 * drums[0][1]:.1f} / {100 * drums[1][1]:.1f}")
        better = sum(y > x + 1e-9 for x, y in zip(fa, fb))
        worse = sum(y < x - 1e-9 for x, y in zip(fa, fb))
        short = [sum(r[n].get(k, -1) for n in names) for r in (a, b) for k in ("short_found", "n_ref_short")]
        short_cell = (f"{short[0]} / {short[2]} of {short[1]}"
                      if min(short) >= 0 and short[1] == short[3] and short[1] else "-")
        print(f"| {name} | {len(names)} | {np.mean(fa):.3f} | {np.mean(fb):.3f} | {mean:+.3f} ({lo:+.3f} to {hi:+.3f}) "
              f"| {better} / {worse} | {split_a:.2f} / {split_b:.2f} | {oct_a:.2f} / {oct_b:.2f} "
              f"| {100 * rsplit_a:.1f} / {100 * rsplit_b:.1f} | {100 * roct_a:.1f} / {100 * roct_b:.1f} | {drum_cells} | {short_cell} |")


if __name__ == "__main__":
    main()
