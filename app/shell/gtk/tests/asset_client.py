"""Talking to the program's asset server from the tests: through the page's
audio elements, with plain HTTP requests, or as a careless or hostile local
client that opens connections and leaves them. Loopback only."""

import http.client
import os
import socket
import urllib.parse

from lirra_window import tcp_sockets


def asset_target(app, path) -> tuple[int, str]:
    """The server's port and the request target of `path` with the run's secret."""
    token = urllib.parse.parse_qs(urllib.parse.urlsplit(
        app.js("return window.__LIRRA__.convertFileSrc('/x')")).query)["token"][0]
    return app.asset_server_port(), "/" + urllib.parse.quote(str(path), safe="") + "?token=" + token


def request(port, method, path, headers=None):
    """(status, headers with lower-case names, body) of one request."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
    finally:
        conn.close()


def play(app, url, seek=None):
    """Loads `url` into an audio element; 'ok' after it played (and seeked), else the error code."""
    return app.js("""
        const [url, seek] = arguments;
        const a = new Audio();
        a.muted = true;
        a.preload = 'metadata';
        const done = new Promise((resolve) => {
          a.addEventListener('error', () => resolve('error ' + (a.error ? a.error.code : '?')));
          a.addEventListener('canplay', async () => {
            try {
              await a.play();
              if (seek !== null) {
                await new Promise((r) => { a.addEventListener('seeked', r, { once: true }); a.currentTime = seek; });
                resolve(a.currentTime >= seek - 0.1 ? 'ok' : 'seek landed at ' + a.currentTime);
              } else {
                resolve('ok');
              }
            } catch (e) { resolve('play failed: ' + e); }
            a.pause();
          }, { once: true });
        });
        a.src = url;
        return done;""", url, seek)


def abandon(port: int, count: int, kind: str) -> None:
    """Opens `count` connections one after another; each sends a whole
    request without the secret and reads its refusal ("answered"), sends
    half a header ("half") or nothing ("silent"), then goes away. The next
    one starts when the server has seen the last one go, so the flood is not
    slowed by the kernel's queue of connections not yet accepted."""
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        try:
            if kind == "answered":
                s.sendall(b"GET /x HTTP/1.1\r\nHost: asset.localhost\r\n\r\n")
                s.recv(4096)
            else:
                if kind == "half":
                    s.sendall(b"GET /x HTTP/1.1\r\nHo")
                s.shutdown(socket.SHUT_WR)
                s.recv(4096)
        except OSError:
            pass
        finally:
            s.close()


def open_descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def server_connections(pid: int, port: int) -> int:
    """The connections that the process holds on its side of `port` (its
    listening socket left out)."""
    return sum(1 for local, state in tcp_sockets(pid) if state != "0A" and int(local.split(":")[1], 16) == port)
