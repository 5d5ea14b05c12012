"""Web services on 127.0.0.1 that stand in for the maker's servers in the
window tests: the usage-statistics and update service (QUORVEL_API_BASE),
the model download server (QUORVEL_MODEL_BASE), and a server of fixed
answers by path. Each keeps a log of what it was asked, with the time of
arrival, so a test can say what reached it and when.

    with RouteServer({"/api/updates/lirra": (200, body, "application/json")}) as service:
        app = LirraApp(exe, desk, home, env={"QUORVEL_API_BASE": service.base})
"""
from __future__ import annotations

import json
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import NamedTuple


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path  # with the query
        self.headers = headers  # names in any case
        self.body = body
        self.at = time.monotonic()

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return f"{self.method} {self.path} ({len(self.body)} bytes)"


class Reply(NamedTuple):
    status: int
    headers: dict
    body: bytes = b""
    # (bytes, seconds): the body goes in pieces of this many bytes with this
    # pause after each; None sends it at once.
    pace: tuple | None = None


def ranged(req, data, etag=None, pace=None) -> Reply:
    """`data` as a download answers it: from the asked offset on for a
    "bytes=N-" range (unless an If-Range names another ETag than `etag`),
    whole otherwise."""
    headers = {"Content-Type": "application/octet-stream"}
    if etag:
        headers["ETag"] = etag
    asked = re.fullmatch(r"bytes=(\d+)-", req.headers.get("Range") or "")
    if_range = req.headers.get("If-Range")
    if asked and (etag is None or if_range in (None, etag)):
        start = int(asked.group(1))
        if start >= len(data):
            return Reply(416, {"Content-Range": f"bytes */{len(data)}"})
        headers["Content-Range"] = f"bytes {start}-{len(data) - 1}/{len(data)}"
        return Reply(206, headers, data[start:], pace)
    return Reply(200, headers, data, pace)


class LoopbackServer:
    """A threaded HTTP server on a free loopback port; `answer(request)`
    returns a Reply."""

    def __init__(self):
        self.requests = []
        self._lock = threading.Lock()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(self.command, self.path, self.headers, body)
                with outer._lock:
                    outer.requests.append(req)
                status, headers, payload, pace = outer.answer(req)
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                if status != 204:
                    self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                if self.command == "HEAD":
                    return
                step, pause = pace or (len(payload) or 1, 0)
                try:
                    for i in range(0, len(payload), step):
                        self.wfile.write(payload[i:i + step])
                        self.wfile.flush()
                        if pause and i + step < len(payload):
                            time.sleep(pause)
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True  # the client stopped reading: a cancelled download

            do_GET = do_POST = do_HEAD = do_PUT = _handle

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)

    @property
    def base(self):
        host, port = self._httpd.server_address
        return f"http://{host}:{port}"

    def log(self):
        with self._lock:
            return list(self.requests)

    def paths(self, method="GET"):
        """The path with its query of every request of `method`, in arrival order."""
        return [r.path for r in self.log() if r.method == method]

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(5)

    def answer(self, req) -> Reply:
        raise NotImplementedError


class SlowFile:
    """A route's file sent in pieces with a pause after each, honouring
    "bytes=N-" ranges (with If-Range against its ETag), so a download can be
    watched, cancelled and resumed."""

    def __init__(self, body, piece=64 * 1024, pause=0.05, etag='"model-1"'):
        self.body, self.piece, self.pause, self.etag = body, piece, pause, etag


class RouteServer(LoopbackServer):
    """Answers GET with fixed answers by path (the query left out) and every
    POST (usage statistics) with 204."""

    def __init__(self, routes):
        """routes: path -> (status, body bytes, content type) or a SlowFile."""
        super().__init__()
        self.routes = dict(routes)

    @property
    def ranges(self):
        """The Range header of each GET, or None."""
        return [r.headers.get("Range") for r in self.log() if r.method == "GET"]

    def answer(self, req):
        if req.method == "POST":
            return Reply(204, {})
        route = self.routes.get(req.path.split("?")[0], (404, b"not here", "text/plain"))
        if isinstance(route, SlowFile):
            return ranged(req, route.body, route.etag, (route.piece, route.pause))
        status, body, kind = route
        return Reply(status, {"Content-Type": kind}, body)


class ApiService(LoopbackServer):
    """The maker's web service: takes usage batches and crash reports, and
    answers the update check with "no newer version"."""

    def __init__(self, version="0.8.0"):
        super().__init__()
        self.version = version

    def answer(self, req):
        if req.method == "POST" and req.path in ("/api/telemetry", "/api/crash"):
            return Reply(200, {"Content-Type": "application/json"}, b"{}")
        if req.method == "GET" and req.path.startswith("/api/updates/"):
            body = json.dumps({"latest": self.version, "minSupported": "0.1.0",
                               "url": None, "notes": None}).encode()
            return Reply(200, {"Content-Type": "application/json"}, body)
        return Reply(404, {})

    def update_checks(self):
        return [r for r in self.log() if r.method == "GET" and r.path.startswith("/api/updates/")]

    def usage_batches(self):
        """(request, [event names]) of every usage upload, in arrival order."""
        out = []
        for r in self.log():
            if r.method == "POST" and r.path == "/api/telemetry":
                out.append((r, [e.get("e") for e in r.json().get("events", [])]))
        return out


class ModelServer(LoopbackServer):
    """Serves one model file under /models/<name>, honouring byte ranges,
    at the pace given (a slow download stays on screen long enough to be
    seen)."""

    def __init__(self, name, data, pace=None):
        super().__init__()
        self.name = name
        self.data = data
        self.pace = pace

    def answer(self, req):
        if req.method not in ("GET", "HEAD") or req.path != "/models/" + self.name:
            return Reply(404, {})
        return ranged(req, self.data, pace=self.pace)
