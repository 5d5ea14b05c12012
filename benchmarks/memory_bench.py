#!/usr/bin/env python3
"""Resident memory of the application before, during and after transcription jobs.

    benchmarks/memory_bench.py [--headless BIN] [--window BIN] [--song NAME]
                               [--jobs N] [--stems-model MODEL.onnx] [--songs DIR]

Run it with the Python of the tools' venv (the window needs Selenium), e.g.
~/.cache/quorvel-lirra/venv/bin/python3.

--headless runs the core without a window (lirra-headless, driven by JSON
lines): the native process's own figure. --window runs the real `lirra`
window under Xvfb with the window-test harness and drops the song on it:
the `lirra` process, and the whole application (`lirra` and the web
engine's processes it started). Both may be given; at least one must be.

Per host the song (default song3, rendered with FluidSynth as run_bench.py
does) is transcribed --jobs times in a row, one job at a time:

  idle    the process once the transcription session is loaded and the
          engine reports "ready"
  base    what the jobs are measured against: idle in song mode; in stems
          mode the process after the separator's first load (a stems-mode
          job on a file that is not audio: the separator is loaded, then
          decoding fails, so no separation runs)
  peak    the largest resident size sampled during the jobs
  after   the resident size a few seconds after each job's result
  job s   the median time from a job's request to its result

With --stems the jobs run in stems mode with a separation model written
here (bench_separation_model: four stems that are the mix at a quarter of
its level, after a convolution stack whose working memory is tens of
megabytes per run); --stems-model installs another model file instead.

Sizes are resident set sizes (VmRSS) in MiB; the whole application's is the
sum over its processes (pages they share count once per process).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_bench  # noqa: E402  (the songs)

ROOT = Path(__file__).resolve().parent.parent
APP_ID = "com.quorvel.lirra"
SETTLE_S = 4.0       # after a result, before "after" is read
SAMPLE_S = 0.05      # peak sampling period
JOB_TIMEOUT_S = 1800


# ---------------------------------------------------------------------------
# Process memory


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(d))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


class Meter:
    """Samples the resident size of `pid` (and of the processes below it)
    in the background and keeps the largest values seen."""

    def __init__(self, pid, whole=False):
        self.pid, self.whole = pid, whole
        self.peak = self.peak_whole = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def now(self):
        own = rss_mib(self.pid)
        whole = sum(rss_mib(p) for p in descendants(self.pid)) if self.whole else own
        return own, whole

    def _run(self):
        while not self._stop.is_set():
            own, whole = self.now()
            self.peak = max(self.peak, own)
            self.peak_whole = max(self.peak_whole, whole)
            self._stop.wait(SAMPLE_S)

    def close(self):
        self._stop.set()
        self._thread.join()


# ---------------------------------------------------------------------------
# A separation model for stems mode


def bench_separation_model(path, width=64, layers=3):
    """"mix" [1, 2, SEG] -> "stems" [1, 4, 2, SEG] = mix / 4 for every stem,
    plus a strided convolution to `width` channels and `layers` convolutions
    whose result is multiplied by 0 and added (they only cost time and
    working memory). The weights are computed inside the graph."""
    import onnx
    from onnx import TensorProto, helper
    seg = 343980
    f32, i64 = TensorProto.FLOAT, TensorProto.INT64
    nodes, inits = [], []

    def weights(name, shape, offset):
        count = 1
        for d in shape:
            count *= d
        inits.extend([helper.make_tensor(name + "_start", f32, [], [float(offset)]),
                      helper.make_tensor(name + "_limit", f32, [], [float(offset + count)]),
                      helper.make_tensor(name + "_delta", f32, [], [1.0]),
                      helper.make_tensor(name + "_scale", f32, [], [0.05]),
                      helper.make_tensor(name + "_shape", i64, [len(shape)], shape)])
        nodes.extend([helper.make_node("Range", [name + "_start", name + "_limit", name + "_delta"], [name + "_k"]),
                      helper.make_node("Sin", [name + "_k"], [name + "_sin"]),
                      helper.make_node("Mul", [name + "_sin", name + "_scale"], [name + "_flat"]),
                      helper.make_node("Reshape", [name + "_flat", name + "_shape"], [name])])

    weights("w_in", [width, 2, 16], 0)
    nodes.append(helper.make_node("Conv", ["mix", "w_in"], ["h0"], strides=[8]))
    for layer in range(layers):
        weights(f"w{layer}", [width, width, 9], 100000 * (layer + 1))
        nodes += [helper.make_node("Conv", [f"h{layer}", f"w{layer}"], [f"c{layer}"], pads=[4, 4]),
                  helper.make_node("Relu", [f"c{layer}"], [f"h{layer + 1}"])]
    inits += [helper.make_tensor("quarter", f32, [], [0.25]),
              helper.make_tensor("nought", f32, [], [0.0]),
              helper.make_tensor("axis1", i64, [1], [1]),
              helper.make_tensor("four", i64, [4], [1, 4, 2, seg])]
    nodes += [helper.make_node("ReduceSum", [f"h{layers}"], ["work"], keepdims=1),
              helper.make_node("Mul", ["work", "nought"], ["no_change"]),
              helper.make_node("Mul", ["mix", "quarter"], ["part"]),
              helper.make_node("Unsqueeze", ["part", "axis1"], ["part1"]),
              helper.make_node("Expand", ["part1", "four"], ["spread"]),
              helper.make_node("Add", ["spread", "no_change"], ["stems"])]
    graph = helper.make_graph(nodes, "bench_separation", [helper.make_tensor_value_info("mix", f32, [1, 2, seg])],
                              [helper.make_tensor_value_info("stems", f32, [1, 4, 2, seg])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 15)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return path


# ---------------------------------------------------------------------------
# Hosts


class Headless:
    """lirra-headless driven by JSON lines."""

    whole = False

    def __init__(self, binary, home, extra_env):
        sys.path.insert(0, str(ROOT / "app" / "shell" / "headless" / "tests"))
        from headless_driver import Host
        self.host = Host(binary, home, extra_env, stderr=subprocess.DEVNULL)
        self.pid = self.host.pid

    def wait_ready(self):
        self.host.event("amt:status", lambda p: p["state"] == "ready", timeout=120)

    def transcribe(self, song, stems):
        reply = self.host.call("transcribe_files", {"paths": [str(song)], "stems": stems})
        if not reply["ok"]:
            sys.exit(f"transcribe_files failed: {reply['error']}")
        job = reply["value"][0]["id"]
        result = self.host.event("amt:result", lambda p: p["id"] == job, timeout=JOB_TIMEOUT_S)["payload"]
        if not result["ok"]:
            sys.exit(f"the job failed: {result['error']}")

    def load_separator(self, not_audio):
        reply = self.host.call("transcribe_files", {"paths": [str(not_audio)], "stems": True})
        if not reply["ok"]:
            sys.exit(f"transcribe_files failed: {reply['error']}")
        self.host.event("amt:gpu", timeout=JOB_TIMEOUT_S)
        result = self.host.event("amt:result", timeout=JOB_TIMEOUT_S)["payload"]
        if result["ok"]:
            sys.exit("a file that is not audio was transcribed")

    def close(self):
        self.host.close()


class Window:
    """The real window under Xvfb (the window-test harness); songs are dropped
    on it and its page shows each result."""

    whole = True

    def __init__(self, binary, home, extra_env):
        sys.path.insert(0, str(ROOT / "app" / "shell" / "gtk" / "tests" / "harness"))
        from lirra_window import Desktop, LirraApp
        self.desk = Desktop().__enter__()
        self.app = LirraApp(binary, self.desk, home=home, env=extra_env, name="memory-bench", timeout=120)
        self.pid = self.app.pid
        self.jobs = self.done = 0

    def wait_ready(self):
        self.app.wait_for("#app > *", timeout=120)
        self.app.until("return window.__LIRRA__.invoke('get_status')"
                       ".then((s) => s.state === 'ready')", timeout=120)

    def _drop(self, path):
        self.app.drop([path])
        self.jobs += 1
        self.app.until("return document.querySelectorAll('.job').length >= arguments[0] && "
                       "[...document.querySelectorAll('.job')].every((j) => !j.querySelector('progress'))",
                       self.jobs, timeout=JOB_TIMEOUT_S)

    def transcribe(self, song, stems):
        # The split mode comes from the settings written before the start.
        self._drop(song)
        self.done += 1
        self.app.until("return [...document.querySelectorAll('button')]"
                       ".filter((b) => b.textContent.includes('Save MIDI')).length >= arguments[0]",
                       self.done, timeout=JOB_TIMEOUT_S)

    def load_separator(self, not_audio):
        self._drop(not_audio)
        self.app.until("return document.querySelectorAll('.job.failed').length >= 1", timeout=JOB_TIMEOUT_S)

    def close(self):
        self.app.quit()
        self.desk.__exit__(None, None, None)


# ---------------------------------------------------------------------------


def prepare_home(data, config, split_mode, stems_model=None):
    """Settings for an onboarded user with nothing sent anywhere, and the
    separation model installed when given; the environment the host needs
    for that model."""
    config.mkdir(parents=True)
    (config / "settings.json").write_text(json.dumps({"splitMode": split_mode, "gpu": "off",
                                                      "analytics": False, "checkUpdates": False}))
    (config / "onboarded").write_text("1")
    env = {}
    if stems_model:
        (data / "models").mkdir(parents=True)
        shutil.copy(stems_model, data / "models" / "stemsplit_fp16weights.onnx")
        # The size an installed model must have.
        env["QUORVEL_MODEL_BYTES"] = str(Path(stems_model).stat().st_size)
    return env


def settled(meter):
    time.sleep(SETTLE_S)
    return meter.now()


def measure(host_cls, binary, song, not_audio, jobs, stems_model):
    """(idle, base, (peak, peak whole), [after each job], job seconds); sizes
    as (lirra, whole application) pairs."""
    with tempfile.TemporaryDirectory(prefix="lirra-memory-") as tmp:
        home = Path(tmp)
        stems = stems_model is not None
        if host_cls is Headless:
            data, config = home / "data" / APP_ID, home / "config" / APP_ID
        else:
            data, config = home / ".local" / "share" / APP_ID, home / ".config" / APP_ID
        extra_env = prepare_home(data, config, "stems" if stems else "song", stems_model)
        host = host_cls(binary, home, extra_env)
        try:
            host.wait_ready()
            meter = Meter(host.pid, host.whole)
            idle = base = settled(meter)
            if stems:
                host.load_separator(not_audio)
                base = settled(meter)
            meter.peak = meter.peak_whole = 0.0
            after, seconds = [], []
            for _ in range(jobs):
                t0 = time.monotonic()
                host.transcribe(song, stems)
                seconds.append(time.monotonic() - t0)
                after.append(settled(meter))
            meter.close()
            return idle, base, (meter.peak, meter.peak_whole), after, statistics.median(seconds)
        finally:
            host.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--headless", help="lirra-headless binary")
    ap.add_argument("--window", help="lirra binary (runs under Xvfb)")
    ap.add_argument("--song", default="song3", choices=sorted(run_bench.SONGS))
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--stems", action="store_true", help="run the jobs in stems mode")
    ap.add_argument("--stems-model", help="separation model for --stems (default: one written here)")
    ap.add_argument("--songs", default=str(ROOT / "build-rel" / "bench-songs"))
    ap.add_argument("--label", default="")
    args = ap.parse_args()
    if not args.headless and not args.window:
        ap.error("give --headless, --window or both")

    folder = Path(args.songs)
    song = run_bench.render(args.song, folder)
    not_audio = folder / "not-audio.wav"
    not_audio.write_text("not audio\n")
    if args.stems_model:
        args.stems = True
    if args.stems and not args.stems_model:
        args.stems_model = str(bench_separation_model(folder / "bench_separation.onnx"))
    mode = "stems" if args.stems else "song"
    print(f"| build | host | mode | song | jobs | process | idle MiB | base MiB | peak MiB | "
          f"after each job MiB | after - base MiB | job s | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for cls, binary in ((Headless, args.headless), (Window, args.window)):
        if not binary:
            continue
        load = os.getloadavg()[0]
        idle, base, peak, after, job_s = measure(cls, binary, song, not_audio, args.jobs, args.stems_model)
        host = "headless" if cls is Headless else "window"
        kinds = [(0, "lirra")] + ([(1, "whole application")] if cls.whole else [])
        for k, name in kinds:
            afters = " / ".join(f"{a[k]:.0f}" for a in after)
            worst = max(a[k] for a in after) - base[k]
            print(f"| {args.label} | {host} | {mode} | {args.song} | {args.jobs} | {name} | {idle[k]:.0f} | "
                  f"{base[k]:.0f} | {peak[k]:.0f} | {afters} | {worst:+.0f} | {job_s:.1f} | {load:.1f} |", flush=True)


if __name__ == "__main__":
    main()
