"""A real HTTP server on 127.0.0.1 for the window tests: it answers GET with
fixed bodies by path (the update manifest, the model file), answers every
POST (usage statistics) with 204, and keeps a log of what it was asked."""
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class SlowFile:
    """A file sent in pieces with a pause after each, honouring "bytes=N-"
    ranges (with If-Range against its ETag), so a download can be watched,
    cancelled and resumed."""

    def __init__(self, body, piece=64 * 1024, pause=0.05, etag='"model-1"'):
        self.body, self.piece, self.pause, self.etag = body, piece, pause, etag


class LocalServer:
    def __init__(self, routes):
        """routes: path without query -> (status, body bytes, content type) or a SlowFile."""
        self.routes = dict(routes)
        self.requests = []  # (method, path with query)
        self.ranges = []  # the Range header of each GET, or None
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(("GET", self.path))
                server.ranges.append(self.headers.get("Range"))
                route = server.routes.get(self.path.split("?")[0], (404, b"not here", "text/plain"))
                if isinstance(route, SlowFile):
                    return self.send_slowly(route)
                status, body, kind = route
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def send_slowly(self, slow):
                first = 0
                asked = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range") or "")
                if_range = self.headers.get("If-Range")
                if asked and (if_range is None or if_range == slow.etag):
                    first = int(asked.group(1))
                    self.send_response(206)
                    self.send_header("Content-Range", f"bytes {first}-{len(slow.body) - 1}/{len(slow.body)}")
                else:
                    self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("ETag", slow.etag)
                self.send_header("Content-Length", str(len(slow.body) - first))
                self.end_headers()
                try:
                    for at in range(first, len(slow.body), slow.piece):
                        self.wfile.write(slow.body[at:at + slow.piece])
                        self.wfile.flush()
                        time.sleep(slow.pause)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client stopped reading: a cancelled download

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                self.rfile.read(length)
                server.requests.append(("POST", self.path))
                self.send_response(204)
                self.end_headers()

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def base(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def paths(self, method="GET"):
        return [p for m, p in self.requests if m == method]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(5)
