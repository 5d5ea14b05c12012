"""The asset protocol: job files under <local data>/output play and seek
through http://asset.localhost; everything else is refused."""

import os
import urllib.parse

import pytest

from asset_client import asset_target, play, request
from lirra_media import write_melody_wav
from lirra_window import started_app

EXE = os.environ["LIRRA_EXE"]


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    with started_app(EXE, home=home, name="assets") as app:
        # Written after start: the set-up hook empties "output" when it runs.
        inside = write_melody_wav(app.data_dir / "output" / "job-7" / "take one.wav", seconds=120.0)
        outside = write_melody_wav(home / "Music" / "song.wav", seconds=1.0)
        yield app, inside, outside


def test_a_job_file_plays_and_seeks_with_ranges(setup):
    app, inside, _ = setup
    url = app.js("return window.__LIRRA__.convertFileSrc(arguments[0])", str(inside))
    assert url.startswith("http://asset.localhost/" + urllib.parse.quote(str(inside), safe=""))
    assert play(app, url, seek=110.0) == "ok"
    # The server logs the path as it decoded it.
    log = [line.rsplit(" ", 1) for line in app.asset_log()]
    assert ["GET /" + str(inside), "206"] in log, log


@pytest.mark.parametrize("kind", ["outside", "traversal", "no secret", "wrong secret"])
def test_other_files_and_requests_without_the_secret_are_refused(setup, kind):
    app, inside, outside = setup
    if kind == "outside":
        url = app.js("return window.__LIRRA__.convertFileSrc(arguments[0])", str(outside))
    elif kind == "traversal":
        sneaky = str(inside.parent / ".." / ".." / ".." / ".." / ".." / "Music" / "song.wav")
        url = app.js("return window.__LIRRA__.convertFileSrc(arguments[0])", sneaky)
    else:
        url = app.js("return window.__LIRRA__.convertFileSrc(arguments[0])", str(inside))
        url = url.split("?")[0] + ("" if kind == "no secret" else "?token=" + "0" * 64)
    assert play(app, url).startswith("error")
    # (The server sees a traversal with its dot segments already removed.)
    name = urllib.parse.unquote(urllib.parse.urlsplit(url).path).rsplit("/", 1)[1]
    assert app.asset_log()[-1].startswith("GET /") and app.asset_log()[-1].endswith(f"/{name} 403")


def test_the_server_checks_host_method_and_answers_ranges(setup):
    app, inside, _ = setup
    port, path = asset_target(app, inside)
    token = path.rsplit("=", 1)[1]
    host = {"Host": "asset.localhost"}
    size = inside.stat().st_size
    body = inside.read_bytes()

    status, headers, data = request(port, "GET", path, host)
    assert (status, headers["content-type"], data) == (200, "audio/wav", body)
    assert headers["accept-ranges"] == "bytes"
    status, headers, data = request(port, "GET", path, {**host, "Range": "bytes=100-199"})
    assert (status, headers["content-range"], data) == (206, f"bytes 100-199/{size}", body[100:200])
    status, headers, data = request(port, "GET", path, {**host, "Range": "bytes=-10"})
    assert (status, data) == (206, body[-10:])
    status, headers, _ = request(port, "GET", path, {**host, "Range": f"bytes={size}-"})
    assert (status, headers["content-range"]) == (416, f"bytes */{size}")
    status, headers, data = request(port, "HEAD", path, host)
    assert (status, headers["content-length"], data) == (200, str(size), b"")
    # The full address form a proxy receives, as the web view sends it.
    status, _, data = request(port, "GET", "http://asset.localhost" + path, host)
    assert (status, data) == (200, body)

    # Every answer, a refusal above all, ends its connection.
    missing = "/" + urllib.parse.quote(str(inside.parent / "none.wav"), safe="") + "?token=" + token
    answers = [("POST", path, host, 405), ("GET", path, {"Host": "127.0.0.1"}, 403),
                ("GET", path, {"Host": "evil.localhost"}, 403), ("GET", path.split("?")[0], host, 403),
                ("GET", missing, host, 404), ("GET", path, {**host, "Range": f"bytes={size}-"}, 416),
                ("GET", path, host, 200)]
    for method, target, headers, expected in answers:
        status, answer, _ = request(port, method, target, headers)
        assert (status, answer.get("connection")) == (expected, "close"), (method, target, headers)


def test_several_ranges_in_one_request_get_the_whole_file_once(setup):
    app, inside, _ = setup
    port, path = asset_target(app, inside)
    body = inside.read_bytes()
    for ranges in ["0-,0-", ",".join(["0-"] * 300), "0-9,20-29", "-10,0-"]:
        status, headers, data = request(port, "GET", path, {"Host": "asset.localhost", "Range": "bytes=" + ranges})
        assert (status, headers["content-length"], headers["content-type"]) == (200, str(len(body)), "audio/wav")
        assert "content-range" not in headers
        assert data == body
    # One range is still answered as that range.
    status, headers, data = request(port, "GET", path, {"Host": "asset.localhost", "Range": "bytes=0-9"})
    assert (status, data) == (206, body[:10])
