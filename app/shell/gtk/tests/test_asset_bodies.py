"""Request bodies on the asset server, which any local user can send without
the secret: a body whose length is not announced as a number within 64 KiB
ends its connection before the server reads it, so a flood of body bytes
leaves the program's memory where it was; a small body is read and the
request answered as before."""

import os
import socket

import pytest

from asset_client import asset_target
from lirra_window import started_app

EXE = os.environ["LIRRA_EXE"]
# Offered behind each header; a server that reads the body takes it all.
FLOOD = 384 << 20
# What the connection's socket buffers can hold on both sides, and then some.
TAKEN_UNREAD = 64 << 20
# Growth of the program's resident memory that a read body would exceed.
MEMORY_SLACK = 64 << 20


@pytest.fixture(scope="module")
def app(tmp_path_factory):
    with started_app(EXE, home=tmp_path_factory.mktemp("home"), name="asset-bodies") as app:
        yield app


def resident_bytes(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def post(port: int, target: str, header: str, body_bytes: int, chunked: bool = False) -> tuple[int, bytes]:
    """Sends a POST with `header`, then up to `body_bytes` of body until the
    server ends the connection; how much of the body the connection took,
    and everything the server answered before it closed."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.sendall(f"POST {target} HTTP/1.1\r\nHost: asset.localhost\r\n{header}\r\n\r\n".encode())
        block = b"x" * min(body_bytes, 1 << 20)
        if chunked:
            block = b"%x\r\n" % len(block) + block + b"\r\n"
        sent = 0
        try:
            while sent < body_bytes:
                sent += s.send(block[:body_bytes - sent])
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = b""
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except ConnectionResetError:
            pass
        return sent, answer
    finally:
        s.close()


@pytest.mark.parametrize("header, chunked, status", [
    ("Content-Length: -1", False, None),
    ("Content-Length: 18446744073709551615", False, None),
    ("Content-Length: 9223372036854775808", False, None),
    ("Content-Length: -18446744073709551615", False, None),
    ("Content-Length: 65537", False, None),
    ("Transfer-Encoding: chunked", True, None),
    # libsoup's own refusal, before any of the body.
    ("Content-Length: 12abc", False, b"400"),
])
def test_a_body_of_unknown_or_too_large_length_ends_its_connection_unread(app, header, chunked, status):
    port, target = asset_target(app, app.data_dir / "output" / "none.wav")
    before = resident_bytes(app.pid)
    sent, answer = post(port, target, header, FLOOD, chunked)
    assert sent < TAKEN_UNREAD, f"the server read {sent >> 20} MiB of the body"
    if status:
        assert answer[9:12] == status, answer[:80]
    else:
        assert answer == b"", answer[:80]
    assert resident_bytes(app.pid) < before + MEMORY_SLACK


@pytest.mark.parametrize("length", [10, 65536])
def test_a_small_body_is_read_and_the_request_answered(app, length):
    port, target = asset_target(app, app.data_dir / "output" / "none.wav")
    # With the secret: the method is what is refused, after the whole body.
    sent, answer = post(port, target, f"Content-Length: {length}", length)
    assert sent == length
    assert answer.startswith(b"HTTP/1.1 405 "), answer[:80]
    assert b"\r\nAllow: GET, HEAD\r\n" in answer
