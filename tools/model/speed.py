"""Whole-job speed of the built-in model against one or more candidate exports,
through the CLI pinned to two cores. Runs alternate (built-in, candidate(s),
built-in, ...) so that a change in machine load hits all alike; the load
average is printed before and after. Each figure is the program's own "total"
time (--timings); the ratio is each candidate's median time over the built-in
model's. The CPU time of each run (user and system, from the kernel) is shown
beside it: on a machine that others load too it moves far less than the wall
time.

    python3 speed.py --cli build/bin/lirra-transcribe --model tools/model/checkpoints/candidate.onnx \
        [--model another.onnx ...] [--clip tools/model/data/eval/piano/piano_000.wav] [--runs 6] [--cores 0,1]
"""

import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def one_run(cli, model, clip, cores):
    out_dir = tempfile.mkdtemp(prefix="lirra-speed-")
    try:
        cmd = ["taskset", "-c", cores, cli, clip, "--out-dir", out_dir, "--timings"]
        if model:
            cmd += ["--model", model]
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        res = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        if res.returncode != 0:
            sys.exit(f"{' '.join(cmd)} failed ({res.returncode}): {res.stderr.strip()[:400]}")
        text = res.stdout + "\n" + res.stderr
        audio = float(re.search(r"^audio:\s*([0-9.]+)\s*s", text, re.M).group(1))
        total = float(re.search(r"^\s*total\s+([0-9.]+)\s*ms", text, re.M).group(1)) / 1000
        infer = float(re.search(r"^\s*inference\s+([0-9.]+)\s*ms", text, re.M).group(1)) / 1000
        return audio, total, infer, cpu
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True, help="path of lirra-transcribe")
    ap.add_argument("--model", required=True, action="append", help="candidate ONNX model (repeatable)")
    ap.add_argument("--clip", default=os.path.join(HERE, "data", "eval", "piano", "piano_000.wav"))
    ap.add_argument("--runs", type=int, default=6)
    ap.add_argument("--cores", default="0,1")
    args = ap.parse_args()
    print(f"load average before: {load()}")
    models = [("built-in", None)] + [(os.path.basename(m), m) for m in args.model]
    width = max(len(label) for label, _ in models)
    times = {label: [] for label, _ in models}
    one_run(args.cli, None, args.clip, args.cores)  # warm the page cache
    for i in range(args.runs):
        for label, model in models:
            audio, total, infer, cpu = one_run(args.cli, model, args.clip, args.cores)
            times[label].append((total, infer, audio, cpu))
            print(f"run {i + 1} {label:{width}s}: total {total * 1000:7.1f} ms, inference {infer * 1000:7.1f} ms, "
                  f"{audio / total:6.1f}x real time, CPU {cpu:6.2f} s", flush=True)
    print(f"load average after: {load()}")
    base = statistics.median(r[0] for r in times["built-in"])
    base_cpu = statistics.median(r[3] for r in times["built-in"])
    for label, rows in times.items():
        xs = [r[2] / r[0] for r in rows]
        cpu = statistics.median(r[3] for r in rows)
        print(f"{label:{width}s}: x real time best {max(xs):.1f}, median {statistics.median(xs):.1f}, worst {min(xs):.1f}; "
              f"median inference {statistics.median(r[1] for r in rows) * 1000:.0f} ms; "
              f"whole job {base / statistics.median(r[0] for r in rows):.2f}x the built-in model's speed; "
              f"CPU {cpu:.2f} s ({base_cpu / cpu:.2f}x less)")

if __name__ == "__main__":
    main()
