#!/usr/bin/env python3
"""What the asset server costs the program under hostile load: its open
descriptors after thousands of abandoned connections, and its peak memory
while it answers one request that names hundreds of ranges of a large file.

    PYTHONPATH=app/shell/gtk/tests/harness \\
      python app/shell/gtk/tests/asset_load_bench.py build/bin/lirra \\
      [--connections 5000] [--ranges 300] [--megabytes 20]

Runs the real window under Xvfb (the window-test harness) and prints one
line per figure. Traffic goes to 127.0.0.1 only.
"""

import argparse
import os
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

from asset_client import abandon, asset_target, open_descriptors, server_connections
from lirra_window import started_app


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def many_ranges(port: int, path: str, ranges: int) -> int:
    """Sends one GET with `ranges` ranges and reads the whole answer; its size."""
    spec = ",".join(["0-"] * ranges)
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: asset.localhost\r\nRange: bytes={spec}\r\n"
              "Connection: close\r\n\r\n".encode())
    total = 0
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        total += len(chunk)
    s.close()
    return total


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--connections", type=int, default=5000)
    ap.add_argument("--ranges", type=int, default=300)
    ap.add_argument("--megabytes", type=int, default=20)
    args = ap.parse_args()

    home = Path(tempfile.mkdtemp(prefix="lirra-asset-bench-"))
    with started_app(args.exe, home=home, name="asset-bench") as app:
        big = app.data_dir / "output" / "job-1" / "big.wav"
        big.parent.mkdir(parents=True, exist_ok=True)
        big.write_bytes(os.urandom(args.megabytes << 20))
        port, path = asset_target(app, big)

        before = open_descriptors(app.pid)
        per_kind = args.connections // 3
        for kind in ("answered", "half", "silent"):
            abandon(port, per_kind, kind)
        time.sleep(1.0)
        print(f"open descriptors: {before} at start, {open_descriptors(app.pid)} one second after "
              f"{3 * per_kind} abandoned connections, {server_connections(app.pid, port)} of them "
              "connections of the asset server")
        time.sleep(10.0)
        print(f"ten seconds later: {open_descriptors(app.pid)} descriptors, "
              f"{server_connections(app.pid, port)} connections")

        start_rss = rss_kib(app.pid)
        peak = [start_rss]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(app.pid))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample)
        sampler.start()
        t0 = time.monotonic()
        size = many_ranges(port, path, args.ranges)
        took = time.monotonic() - t0
        done.set()
        sampler.join()
        print(f"{args.ranges} ranges of a {args.megabytes} MB file: {size} bytes answered in {took:.2f} s; "
              f"RSS {start_rss // 1024} MB before, peak {peak[0] // 1024} MB")
        print(f"program still running: {app.alive()}")
        app.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
