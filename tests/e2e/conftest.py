"""Shared fixtures of the end-to-end window tests: the program under test, a
private desktop (Xvfb and a session bus) per test file, the loopback web
service every start talks to, and application starts that are always shut
down, whatever the test did."""
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from lirra_loopback import ApiService  # noqa: E402  (the window harness)
from lirra_window import Desktop, LirraApp, artefacts_dir  # noqa: E402


@pytest.fixture(scope="session")
def exe():
    path = os.environ.get("LIRRA_EXE")
    assert path and os.access(path, os.X_OK), "LIRRA_EXE must name the built lirra program"
    return path


@pytest.fixture(scope="session", autouse=True)
def artefacts():
    folder = artefacts_dir()
    # Measurements are those of this run only.
    (folder / "measurements.txt").unlink(missing_ok=True)
    return folder


@pytest.fixture(scope="module")
def desk():
    with Desktop() as d:
        yield d


@pytest.fixture()
def api():
    with ApiService() as service:
        yield service


class Launcher:
    """Starts lirra in the test's desktop and stops every start at the end."""

    def __init__(self, exe, desk, api):
        self.exe = exe
        self.desk = desk
        self.api = api
        self.started = []

    def __call__(self, home, name, env=None):
        full = {"QUORVEL_API_BASE": self.api.base}
        full.update(env or {})
        Path(home).mkdir(parents=True, exist_ok=True)
        app = LirraApp(self.exe, self.desk, home=home, env=full, name=name)
        self.started.append(app)
        return app

    def stop_all(self):
        for app in self.started:
            if app.alive():
                app.close_window()
                app.wait_exit(20)
            app.quit()


@pytest.fixture()
def launch(exe, desk, api):
    launcher = Launcher(exe, desk, api)
    yield launcher
    launcher.stop_all()

