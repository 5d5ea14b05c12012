"""A real HTTP server on 127.0.0.1 for the window tests: it answers GET with
fixed bodies by path (the update manifest, the model file), answers every
POST (usage statistics) with 204, and keeps a log of what it was asked."""
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class LocalServer:
    def __init__(self, routes):
        """routes: path without query -> (status, body bytes, content type)."""
        self.routes = dict(routes)
        self.requests = []  # (method, path with query)
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(("GET", self.path))
                status, body, kind = server.routes.get(self.path.split("?")[0], (404, b"not here", "text/plain"))
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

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
