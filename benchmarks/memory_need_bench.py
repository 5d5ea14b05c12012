#!/usr/bin/env python3
"""What a job takes in memory, against the need the program states; and jobs
under a real memory limit.

    benchmarks/memory_need_bench.py fit --headless BIN [--runs 8,2,1]
        [--minutes 1,5,10,20,30,40,50] [--kinds song,stems,separate]
    benchmarks/memory_need_bench.py limit --headless BIN [--cli BIN]

Run it as root with the Python of the tools' venv (it builds the separation
model with onnx), e.g. ~/.cache/quorvel-lirra/venv/bin/python3. Songs are
made once into --songs (default build-rel/need-songs): a 5-minute piece
rendered with FluidSynth (run_bench.py's kind), repeated to each length as a
44.1 kHz stereo WAV; for `limit` also a 10-minute CBR MP3 and a 503 s raw
AAC at 96 kHz with 8 channels.

fit: every job runs in a fresh lirra-headless (the real engine) under
taskset on the first R CPUs (the model then runs R runs side by side). Base
is the process's resident size once the engine is ready (in stems mode and
for separation after the separator's first load, made by a job on a file
that is not audio); peak is its VmHWM after the job. "above" = peak - base
is what the job took. The fit is the need model of
libs/memory_need/src/memory_need.cpp: per kind, fixed + per_run x runs +
factor x (the structures' bytes per second at the song's rate) x seconds,
with the factor from a least-squares line and the fixed part then raised
until the model covers every measured point. It prints each point, the
model's figure and their ratio (with the fit's own constants), then the
fitted constants. Stems mode and
separation use bench_separation_model (memory_bench.py): a downloaded
model's weights are part of the base, its working memory is not measured
here.

limit: jobs under a memory control group of their own (cgroup v1 or v2,
made below the benchmark's own group; skipped with a message where it
cannot be made). The room the program sees is set to a multiple of the need
it states for the song (read from its own refusal under a tiny room): each
job must finish or be refused with the message, never be killed. Then
under 1 GiB a 40-minute WAV after two earlier jobs, and a 44-minute WAV in
a fresh host, must not be refused. With --cli the same for lirra-transcribe.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import memory_bench  # noqa: E402  (hosts, the separation model)
import run_bench  # noqa: E402  (songs)

ROOT = Path(__file__).resolve().parent.parent
APP_ID = "com.quorvel.lirra"
MiB = 1024 * 1024
MB = 1000 * 1000
SETTLE_S = 3.0
JOB_TIMEOUT_S = 3600
NEED_RE = re.compile(r"not enough memory for this song: it needs about (\d+) MB and (\d+) MB are available")

# ---------------------------------------------------------------------------
# The structures' bytes per second (as in libs/memory_need/src/memory_need.cpp)

MODEL_RATE, STEREO_RATE = 22050, 44100
ROWS_PER_SECOND = MODEL_RATE * 142 / 36164
CONVERTED = MODEL_RATE * 4
ONSETS = ROWS_PER_SECOND * 88 * 4
MODEL_RUN = CONVERTED + ROWS_PER_SECOND * (88 + 88 + 264) * 4
MONO44 = STEREO_RATE * 4
STEREO44 = 2 * MONO44


def stereo_load(rate):
    return 2 * 4 * rate + (0 if rate == STEREO_RATE else MONO44)


def structures_per_second(kind, rate, runs, stems=4):
    separating = (stems + 1) * STEREO44
    if kind == "song":
        return max(2 * 4 * rate, 4 * rate + CONVERTED, MODEL_RUN) if runs <= 1 else MODEL_RUN
    if kind == "stems":
        one_stem = max(MONO44 + CONVERTED, MODEL_RUN)
        return max(stereo_load(rate), separating, stems * STEREO44 + one_stem + stems * ONSETS)
    return max(stereo_load(rate), separating)


# ---------------------------------------------------------------------------
# Songs


def make_songs(folder, minutes, extra=False):
    """{name: path}: songN.wav for every N in `minutes`; with `extra` also
    song10.mp3 (CBR 192 kbit/s) and aac503.aac (raw AAC, 96 kHz, 8 channels)."""
    folder.mkdir(parents=True, exist_ok=True)
    base = folder / "base5.flac"
    if not base.exists():
        with tempfile.TemporaryDirectory() as tmp:
            mid, wav = Path(tmp) / "base.mid", Path(tmp) / "base.wav"
            run_bench.write_midi(mid, run_bench.song_notes(5, 7, False), {0: 0, 1: 48, 2: 33})
            subprocess.run(["fluidsynth", "-ni", "-q", "-F", str(wav), "-r", "44100", "-g", "0.6",
                            run_bench.FONT, str(mid)], check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["sox", "-q", str(wav), str(base) + ".tmp.flac", "trim", "0", "300"], check=True)
        os.replace(str(base) + ".tmp.flac", base)
    songs = {}
    for m in minutes:
        out = folder / f"song{m}.wav"
        if not out.exists():
            copies = -(-m // 5)
            subprocess.run(["sox", "-q"] + [str(base)] * copies + ["-b", "16", str(out) + ".tmp.wav",
                                                                   "trim", "0", str(m * 60)], check=True)
            os.replace(str(out) + ".tmp.wav", out)
        songs[f"song{m}.wav"] = out
    if extra:
        mp3 = folder / "song10.mp3"
        if not mp3.exists():
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(songs["song10.wav"]),
                            "-c:a", "libmp3lame", "-b:a", "192k", str(mp3) + ".tmp.mp3"], check=True)
            os.replace(str(mp3) + ".tmp.mp3", mp3)
        songs["song10.mp3"] = mp3
        aac = folder / "aac503.aac"
        if not aac.exists():
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(songs["song10.wav"]),
                            "-t", "503", "-af", "aresample=96000", "-ac", "8", "-c:a", "aac", "-b:a", "640k",
                            "-f", "adts", str(aac) + ".tmp"], check=True)
            os.replace(str(aac) + ".tmp", aac)
        songs["aac503.aac"] = aac
    return songs


# ---------------------------------------------------------------------------
# Hosts


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Host:
    """A lirra-headless with its own folders; `wrap` is put before its
    command line (taskset, or a script that enters a control group)."""

    def __init__(self, binary, tmp, stems_model=None, wrap=()):
        from headless_driver import Host as Driver
        self.home = Path(tempfile.mkdtemp(prefix="host-", dir=tmp))
        data, config = self.home / "data" / APP_ID, self.home / "config" / APP_ID
        env = memory_bench.prepare_home(data, config, "song", stems_model)
        self.wrapper = None
        if wrap:
            self.wrapper = self.home / "run.sh"
            self.wrapper.write_text("#!/bin/sh\nexec " + " ".join(wrap) + f" '{binary}' \"$@\"\n")
            self.wrapper.chmod(0o755)
        self.d = Driver(self.wrapper or binary, self.home, env, stderr=subprocess.DEVNULL)
        self.pid = self.d.pid
        self.d.event("amt:status", lambda p: p["state"] == "ready", timeout=300)

    def job(self, path, kind):
        """The job's result payload; None when the host died during it."""
        try:
            if kind == "separate":
                reply = self.d.call("separate_files", {"paths": [str(path)]})
                event = "stems:result"
            else:
                reply = self.d.call("transcribe_files", {"paths": [str(path)], "stems": kind == "stems"})
                event = "amt:result"
            if not reply["ok"]:
                return {"ok": False, "error": reply["error"]}
            job = reply["value"][0]["id"]
            return self.d.event(event, lambda p: p["id"] == job, timeout=JOB_TIMEOUT_S)["payload"]
        except (AssertionError, BrokenPipeError, OSError):
            return None

    def alive(self):
        return self.d.p.poll() is None

    def close(self):
        try:
            if self.alive():
                self.d.close()
        except Exception:  # noqa: BLE001 (a killed host has nothing to close)
            pass
        shutil.rmtree(self.home, ignore_errors=True)


# ---------------------------------------------------------------------------
# fit


def measure(binary, tmp, song, kind, runs, stems_model, not_audio):
    cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:runs])
    host = Host(binary, tmp, stems_model if kind != "song" else None, wrap=("taskset", "-c", cpus))
    try:
        if kind != "song":
            host.job(not_audio, kind)  # loads the separator
        time.sleep(SETTLE_S)
        base = status_kib(host.pid, "VmRSS")
        hwm_before = status_kib(host.pid, "VmHWM")
        t0 = time.monotonic()
        result = host.job(song, kind)
        seconds = time.monotonic() - t0
        if not result or not result["ok"]:
            sys.exit(f"{kind} job on {song.name} failed: {result}")
        peak = status_kib(host.pid, "VmHWM")
        return base / 1024, max(peak, hwm_before) / 1024, seconds
    finally:
        host.close()


def fit(points):
    """points: (runs, structures bytes, above bytes) with structures = bytes/s x s.
    Answers (fixed, per_run, factor) in bytes."""
    xs = [p[1] for p in points]
    ys = [p[2] for p in points]
    rs = [p[0] for p in points]
    n = len(points)
    distinct_runs = sorted(set(rs))
    # Least squares of above = a + b x runs + factor x structures (b only
    # with more than one run count).
    cols = [[1.0] * n, xs] + ([[float(r) for r in rs]] if len(distinct_runs) > 1 else [])
    k = len(cols)
    ata = [[sum(cols[i][t] * cols[j][t] for t in range(n)) for j in range(k)] for i in range(k)]
    aty = [sum(cols[i][t] * ys[t] for t in range(n)) for i in range(k)]
    for i in range(k):  # Gauss-Jordan
        piv = ata[i][i] or 1e-12
        for j in range(k):
            ata[i][j] /= piv
        aty[i] /= piv
        for r in range(k):
            if r != i:
                f = ata[r][i]
                for j in range(k):
                    ata[r][j] -= f * ata[i][j]
                aty[r] -= f * aty[i]
    fixed, factor = aty[0], aty[1]
    per_run = aty[2] if k > 2 else 0.0
    if per_run < 0:
        per_run = 0.0
    # Raised until every point is covered.
    fixed += max(y - (fixed + per_run * r + factor * x) for r, x, y in points)
    return fixed, per_run, factor


def run_fit(args):
    songs_dir = Path(args.songs)
    minutes = [int(m) for m in args.minutes.split(",")]
    songs = make_songs(songs_dir, sorted(set(minutes + [1])))
    not_audio = songs_dir / "not-audio.wav"
    not_audio.write_text("not audio\n")
    model = memory_bench.bench_separation_model(songs_dir / "bench_separation.onnx")
    all_runs = [int(r) for r in args.runs.split(",")]
    kinds = args.kinds.split(",")
    print("| kind | runs | song | base MiB | peak MiB | above MiB | job s | load |")
    print("|---|---|---|---|---|---|---|---|")
    rows = []
    with tempfile.TemporaryDirectory(prefix="lirra-need-") as tmp:
        for kind in kinds:
            for runs in all_runs:
                # Fewer lengths away from the widest CPU count, and for the
                # separation kinds (each job separates the whole song).
                lengths = minutes if runs == max(all_runs) else [m for m in minutes if m <= 30][::2]
                if kind != "song":
                    lengths = [m for m in lengths if m <= args.stems_max]
                for m in lengths:
                    load = os.getloadavg()[0]
                    base, peak, secs = measure(args.headless, tmp, songs[f"song{m}.wav"], kind, runs, model,
                                               not_audio)
                    rows.append((kind, runs, m, base, peak))
                    print(f"| {kind} | {runs} | song{m}.wav | {base:.0f} | {peak:.0f} | {peak - base:.0f} | "
                          f"{secs:.0f} | {load:.1f} |", flush=True)
    print()
    print("| kind | runs | song | above MiB | model MiB | model / above |")
    print("|---|---|---|---|---|---|")
    fits = {}
    for kind in kinds:
        # A whole-song job on one run holds the decoded song, whose buffer
        # doubles at lengths the songs here meet only partly: its bytes per
        # second are a bound, not a fit, and it is left out of the fit.
        pts = [(r, structures_per_second(kind, STEREO_RATE, r) * m * 60, (p - b) * MiB)
               for k, r, m, b, p in rows if k == kind and not (kind == "song" and r <= 1)]
        if not pts:
            continue
        fixed, per_run, factor = fits[kind] = fit(pts)
        for k, r, m, b, p in rows:
            if k != kind:
                continue
            model_b = fixed + per_run * r + factor * structures_per_second(kind, STEREO_RATE, r) * m * 60
            print(f"| {kind} | {r} | song{m}.wav | {p - b:.0f} | {model_b / MiB:.0f} | "
                  f"{model_b / MiB / (p - b):.2f} |")
    print()
    for kind, (fixed, per_run, factor) in fits.items():
        print(f"{kind}: fixed {fixed / MiB:.1f} MiB, per run {per_run / MiB:.1f} MiB, factor {factor:.3f}; "
              f"with the margin of memory_need.cpp (16 MiB, 3%): {fixed / MiB + 16:.0f} MiB, "
              f"{per_run / MiB:.0f} MiB, {factor * 1.03:.2f}")


# ---------------------------------------------------------------------------
# limit


class Group:
    """A memory control group below this process's own (v1 or v2)."""

    def __init__(self, name):
        self.path = None
        self.v2 = False
        with open("/proc/self/cgroup") as f:
            lines = [l.rstrip("\n").split(":", 2) for l in f]
        for hid, ctrls, rel in lines:
            if "memory" in ctrls.split(","):
                parent = Path("/sys/fs/cgroup/memory") / rel.lstrip("/")
                self._make(parent / name, v2=False)
                return
        for hid, ctrls, rel in lines:
            if hid == "0" and not ctrls:
                for mount in (Path("/sys/fs/cgroup"), Path("/sys/fs/cgroup/unified")):
                    parent = mount / rel.lstrip("/")
                    if (parent / "cgroup.controllers").exists():
                        self._make(parent / name, v2=True)
                        if self.path:
                            return

    def _make(self, path, v2):
        try:
            path.mkdir(exist_ok=True)
        except OSError as e:
            print(f"limit: cannot make a control group at {path}: {e}")
            return
        if not (path / ("memory.max" if v2 else "memory.limit_in_bytes")).exists():
            print(f"limit: {path} has no memory controller")
            path.rmdir()
            return
        self.path, self.v2 = path, v2

    def write(self, name, value):
        (self.path / name).write_text(str(value))

    def read(self, name):
        return (self.path / name).read_text()

    def set_limit(self, limit):
        self.write("memory.max" if self.v2 else "memory.limit_in_bytes", limit)

    def unlimit(self):
        self.set_limit("max" if self.v2 else -1)

    def room(self, limit):
        """The room the program sees under `limit` (lirra::available_memory):
        the limit less the usage, the file cache the kernel can drop counted
        as free."""
        usage = int(self.read("memory.current" if self.v2 else "memory.usage_in_bytes"))
        stat = dict(l.split() for l in self.read("memory.stat").splitlines())
        pre = "" if self.v2 else "total_"
        files = int(stat.get(pre + "active_file", 0)) + int(stat.get(pre + "inactive_file", 0))
        mapped = int(stat.get("file_mapped" if self.v2 else "total_mapped_file", 0))
        used = usage - max(0, min(usage, files - mapped))
        return limit - used, used

    def reset_peak(self):
        try:
            self.write("memory.peak" if self.v2 else "memory.max_usage_in_bytes", 0)
        except OSError:
            pass  # v2 kernels before 6.12 cannot reset it

    def peak(self):
        name = "memory.peak" if self.v2 else "memory.max_usage_in_bytes"
        return int(self.read(name)) if (self.path / name).exists() else 0

    def kills(self):
        if self.v2:
            events = dict(l.split() for l in self.read("memory.events").splitlines())
            return int(events.get("oom_kill", 0))
        stat = dict(l.split() for l in self.read("memory.oom_control").splitlines())
        return int(stat.get("oom_kill", 0))

    def enter_command(self):
        procs = self.path / "cgroup.procs"
        return ("sh", "-c", f"'echo $$ > {procs} && exec \"$0\" \"$@\"'")

    def remove(self):
        for _ in range(50):
            try:
                self.path.rmdir()
                return
            except OSError:
                time.sleep(0.2)


def outcome(result):
    if result is None:
        return "killed"
    if result.get("ok"):
        return "finished"
    err = result.get("error") or ""
    return "refused" if NEED_RE.search(err) else f"failed: {err}"


def run_limit(args):
    group = Group(f"lirra-need-{os.getpid()}")
    if not group.path:
        print("limit: skipped, no memory control group can be made here (needs root and a memory controller)")
        return
    songs_dir = Path(args.songs)
    songs = make_songs(songs_dir, [2, 10, 20, 40, 44], extra=True)
    cases = ["song2.wav", "song10.wav", "song10.mp3", "aac503.aac"]
    factors = [1.02, 1.1, 1.5, 3.0]
    print("| host | song | stated need MB | room | room MB | outcome | used before MiB | peak in group MiB | "
          "job MiB |")
    print("|---|---|---|---|---|---|---|---|---|")
    bad = 0
    try:
        with tempfile.TemporaryDirectory(prefix="lirra-limit-") as tmp:
            enter = group.enter_command()
            for name in cases if not args.cli_only else []:
                for factor in factors:
                    group.unlimit()
                    host = Host(args.headless, tmp, wrap=enter)
                    try:
                        time.sleep(SETTLE_S)
                        # The need it states: refused under a room of 8 MB.
                        room, used = group.room(0)
                        group.set_limit(used + 8 * MB)
                        refusal = host.job(songs[name], "song")
                        m = NEED_RE.search((refusal or {}).get("error") or "")
                        if not m:
                            sys.exit(f"no refusal under 8 MB for {name}: {refusal}")
                        need = int(m.group(1)) * MB
                        _, used = group.room(0)
                        group.set_limit(used + int(factor * need))
                        before = int(group.read("memory.current" if group.v2 else "memory.usage_in_bytes"))
                        kills = group.kills()
                        group.reset_peak()
                        result = host.job(songs[name], "song")
                        got = outcome(result)
                        if group.kills() > kills and got == "killed":
                            got = "killed (out of memory)"
                        peak = group.peak() / MiB
                        bad += got.startswith("killed") or got.startswith("failed")
                        print(f"| headless | {name} | {need // MB} | {factor}x | {int(factor * need) // MB} | {got} | "
                              f"{before / MiB:.0f} | {peak:.0f} | {peak - before / MiB:.0f} |", flush=True)
                    finally:
                        host.close()
            # Under 1 GiB: two earlier jobs, then 40 minutes; 44 minutes fresh.
            for earlier, name in ((["song10.wav", "song20.wav"], "song40.wav"), ([], "song44.wav")) \
                    if not args.cli_only else ():
                group.unlimit()
                host = Host(args.headless, tmp, wrap=enter)
                try:
                    group.set_limit(1024 * MiB)
                    for e in earlier:
                        got = outcome(host.job(songs[e], "song"))
                        print(f"| headless, 1 GiB | {e} (earlier) | | | | {got} | | | |", flush=True)
                    room, _ = group.room(1024 * MiB)
                    got = outcome(host.job(songs[name], "song"))
                    bad += got != "finished"
                    print(f"| headless, 1 GiB | {name} | | 1 GiB | {room // MB} | {got} | | | |", flush=True)
                finally:
                    host.close()
            if args.cli:
                for name, factor in (("song10.wav", 1.02), ("song10.wav", 1.5), ("aac503.aac", 1.1)):
                    group.unlimit()
                    out = Path(tmp) / "cli-out"
                    cmd = ["sh", "-c", f"echo $$ > {group.path / 'cgroup.procs'} && exec \"$0\" \"$@\"",
                           args.cli, str(songs[name]), "--out-dir", str(out)]
                    group.set_limit(200 * MB)
                    probe = subprocess.run(cmd, capture_output=True, text=True)
                    m = NEED_RE.search(probe.stderr)
                    if not m:
                        print(f"| cli | {name} | | | | no refusal under 200 MB (status {probe.returncode}) | | | |")
                        continue
                    # What the tool held when it checked (its model loaded):
                    # the limit less the room it saw.
                    need, held = int(m.group(1)) * MB, 200 * MB - int(m.group(2)) * MB
                    group.unlimit()
                    _, used = group.room(0)
                    group.set_limit(used + held + int(factor * need))
                    r = subprocess.run(cmd, capture_output=True, text=True)
                    got = ("finished" if r.returncode == 0 else "refused" if NEED_RE.search(r.stderr)
                           else f"killed or failed (status {r.returncode})")
                    bad += not (got in ("finished", "refused"))
                    print(f"| cli | {name} | {need // MB} | {factor}x | {int(factor * need) // MB} | {got} | | | |",
                          flush=True)
    finally:
        group.unlimit()
        group.remove()
    print(f"\n{bad} case(s) killed, failed or refused where they had to run")
    sys.exit(1 if bad else 0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=["fit", "limit"])
    ap.add_argument("--headless", required=True, help="lirra-headless binary")
    ap.add_argument("--cli", help="lirra-transcribe binary (limit)")
    ap.add_argument("--cli-only", action="store_true", help="only lirra-transcribe's cases (limit)")
    ap.add_argument("--songs", default=str(ROOT / "build-rel" / "need-songs"))
    ap.add_argument("--runs", default="8,2,1", help="CPU counts to run the model on (fit)")
    ap.add_argument("--minutes", default="1,5,10,20,30,40,50", help="song lengths (fit)")
    ap.add_argument("--kinds", default="song,stems,separate", help="job kinds (fit)")
    ap.add_argument("--stems-max", type=int, default=20, help="longest song for the separation kinds (fit)")
    args = ap.parse_args()
    sys.path.insert(0, str(ROOT / "app" / "shell" / "headless" / "tests"))
    if args.mode == "fit":
        run_fit(args)
    else:
        run_limit(args)


if __name__ == "__main__":
    main()
