"""The asset server under a flood of connections that any local user can
open without the secret: the program keeps only a few, and afterwards it
still plays a job file and saves its settings, with the open-file limit of
an ordinary desktop session."""

import json
import os
import resource
import socket
import time

import pytest

from asset_client import abandon, open_descriptors, play, server_connections
from lirra_media import write_melody_wav
from lirra_window import started_app

EXE = os.environ["LIRRA_EXE"]
# A desktop session's usual soft limit of open files.
FILE_LIMIT = 1024


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    with started_app(EXE, home=home, name="asset-load") as app:
        _, hard = resource.prlimit(app.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(app.pid, resource.RLIMIT_NOFILE, (FILE_LIMIT, hard))
        song = write_melody_wav(app.data_dir / "output" / "job-3" / "take.wav", seconds=20.0)
        yield app, song


def settle(app, port, timeout=15.0) -> int:
    """Waits until the program holds no connection on the asset server's port."""
    deadline = time.monotonic() + timeout
    while (held := server_connections(app.pid, port)) and time.monotonic() < deadline:
        time.sleep(0.2)
    return held


def test_thousands_of_abandoned_connections_leave_nothing_open_and_the_program_works(setup):
    app, song = setup
    port = app.asset_server_port()
    assert settle(app, port) == 0
    before = open_descriptors(app.pid)

    # More than the file limit of connections that get their refusal and go,
    # and some that send half a request or nothing and go.
    for kind, count in [("answered", 2500), ("half", 500), ("silent", 500)]:
        abandon(port, count, kind)
    # And fifty that stay connected without a word while the page plays.
    held = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(50)]
    try:
        url = app.js("return window.__LIRRA__.convertFileSrc(arguments[0])", str(song))
        assert play(app, url, seek=15.0) == "ok"
        assert server_connections(app.pid, port) <= 40  # the limit, and the page's own
    finally:
        for s in held:
            s.close()

    saved = app.js("""
        return window.__LIRRA__.invoke('set_settings', { settings: { gpu: 'off', splitMode: 'song' } })
          .then(() => 'ok', (e) => 'error: ' + e);""")
    assert saved == "ok"
    settings = json.loads((app.config_dir / "settings.json").read_text())
    assert (settings["gpu"], settings["splitMode"]) == ("off", "song")

    assert settle(app, port) == 0
    # The web engine opens a few files of its own meanwhile (memory
    # statistics, its sockets); thousands of connections would show.
    assert open_descriptors(app.pid) < before + 50, open_descriptors(app.pid)
    assert app.page_errors() == []
