"""Web services on 127.0.0.1 that stand in for the maker's servers in the
window tests: the usage-statistics and update service (QUORVEL_API_BASE) and
the model download server (QUORVEL_MODEL_BASE). Each keeps a log of what it
was asked, with the time of arrival, so a test can say what reached it and
when."""
import json
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body
        self.at = time.monotonic()

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return f"{self.method} {self.path} ({len(self.body)} bytes)"


class _Server:
    """A threaded HTTP server on a free loopback port; `answer(request)`
    returns (status, headers, body bytes)."""

    def __init__(self):
        self.requests = []
        # (bytes, seconds): send bodies in pieces of this many bytes with
        # this pause between them; None sends them at once.
        self.pace = None
        self._lock = threading.Lock()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(self.command, self.path, dict(self.headers.items()), body)
                with outer._lock:
                    outer.requests.append(req)
                status, headers, payload = outer.answer(req)
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                if self.command == "HEAD":
                    return
                step, pause = outer.pace if outer.pace else (len(payload) or 1, 0)
                for i in range(0, len(payload), step):
                    self.wfile.write(payload[i:i + step])
                    self.wfile.flush()
                    if pause and i + step < len(payload):
                        time.sleep(pause)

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

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._httpd.shutdown()
        self._httpd.server_close()

    def answer(self, req):
        raise NotImplementedError


class ApiService(_Server):
    """The maker's web service: takes usage batches and crash reports, and
    answers the update check with "no newer version"."""

    def __init__(self, version="0.8.0"):
        super().__init__()
        self.version = version

    def answer(self, req):
        if req.method == "POST" and req.path in ("/api/telemetry", "/api/crash"):
            return 200, {"Content-Type": "application/json"}, b"{}"
        if req.method == "GET" and req.path.startswith("/api/updates/"):
            body = json.dumps({"latest": self.version, "minSupported": "0.1.0",
                               "url": None, "notes": None}).encode()
            return 200, {"Content-Type": "application/json"}, body
        return 404, {}, b""

    def usage_batches(self):
        """(request, [event names]) of every usage upload, in arrival order."""
        out = []
        for r in self.log():
            if r.method == "POST" and r.path == "/api/telemetry":
                out.append((r, [e.get("e") for e in r.json().get("events", [])]))
        return out


class ModelServer(_Server):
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
            return 404, {}, b""
        rng = req.headers.get("Range") or req.headers.get("range")
        m = re.fullmatch(r"bytes=(\d+)-", rng or "")
        if m:
            start = int(m.group(1))
            if start >= len(self.data):
                return 416, {"Content-Range": f"bytes */{len(self.data)}"}, b""
            part = self.data[start:]
            return 206, {"Content-Type": "application/octet-stream",
                         "Content-Range": f"bytes {start}-{len(self.data) - 1}/{len(self.data)}"}, part
        return 200, {"Content-Type": "application/octet-stream"}, self.data
