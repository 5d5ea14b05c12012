"""Shared set-up of the page's window tests: one virtual desktop per test
file, the application started in a private home folder, the stand-in
separation model, and the page helpers bound to the started application."""
import hashlib
import json
import os
import shutil
import sys
from pathlib import Path

import pytest

import lirra_page as page_helpers
from lirra_window import APP_ID, Desktop, LirraApp

ROOT = Path(__file__).resolve().parent.parent.parent

# The job engine's stand-in separation model (four stems: drums silent, bass =
# the mix, other silent, vocals = half the mix), made by the script beside it.
STAND_IN_MODEL = ROOT / "app" / "engine" / "tests" / "data" / "gain_separator.onnx"
MODEL_FILE = "stemsplit_fp16weights.onnx"


def exe():
    return os.environ["LIRRA_EXE"]


def tools_python():
    """The tools' Python (mido, music21), for the independent readers."""
    return os.environ.get("LIRRA_TOOLS_PYTHON") or sys.executable


class Home:
    """A private home folder with the application's data folders in it."""

    def __init__(self, root):
        self.root = Path(root)
        self.data_home = self.root / "data"
        self.config_home = self.root / "config"
        self.data = self.data_home / APP_ID  # local data: models, output
        self.config = self.config_home / APP_ID  # roaming: settings, marker
        for d in (self.data, self.config):
            d.mkdir(parents=True, exist_ok=True)

    def env(self):
        return {
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_CONFIG_HOME": str(self.config_home),
            "XDG_CACHE_HOME": str(self.root / "cache"),
        }

    @property
    def marker(self):
        return self.config / "onboarded"

    def mark_onboarded(self):
        self.marker.write_text("1")

    def write_settings(self, **settings):
        record = {"gpu": "off", "splitMode": None, "analytics": False, "checkUpdates": False}
        record.update(settings)
        (self.config / "settings.json").write_text(json.dumps(record, indent=2))

    def read_settings(self):
        return json.loads((self.config / "settings.json").read_text())

    def install_stand_in_model(self):
        models = self.data / "models"
        models.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(STAND_IN_MODEL, models / MODEL_FILE)

    @property
    def output(self):
        return self.data / "output"


def onboarded_home(tmp_path, **settings):
    """The home of a user who has been through the first run, with these
    settings (the rest at their defaults)."""
    home = Home(tmp_path / "home")
    home.mark_onboarded()
    home.write_settings(**settings)
    return home


def stand_in_model_env():
    """What makes the core take the stand-in model for a complete one."""
    blob = STAND_IN_MODEL.read_bytes()
    return {
        "QUORVEL_MODEL_BYTES": str(len(blob)),
        "QUORVEL_MODEL_SHA256": hashlib.sha256(blob).hexdigest(),
    }


@pytest.fixture(scope="module")
def desk():
    with Desktop() as d:
        yield d


class Page:
    """The started application, its home, and the page helpers (lirra_page)
    bound to it."""

    def __init__(self, app, home):
        self.app = app
        self.home = home
        self.driver = app.driver

    def wait_until(self, check, timeout=30, what="the condition", detail=None):
        """lirra_page.wait_until, naming the page's errors on time-out."""
        return page_helpers.wait_until(check, timeout, what, app=self.app, detail=detail)

    def js(self, script, *args):
        return self.app.js(script, *args)

    def texts(self, css):
        return page_helpers.texts(self.app, css)

    def text(self, css):
        return page_helpers.text(self.app, css)

    def exists(self, css):
        return page_helpers.exists(self.app, css)

    def notice(self):
        return page_helpers.notice(self.app)

    def footer_status(self):
        return page_helpers.footer_status(self.app)

    def wait_ready(self, timeout=60):
        page_helpers.wait_ready(self.app, timeout)

    def click(self, label, within=None):
        """The shown button whose whole text is `label` (inside an element of the class `within`)."""
        page_helpers.click(self.app, label, within)

    def nav(self, label):
        page_helpers.go(self.app, label)

    def screenshot(self, name):
        """A whole-window screenshot kept as an artefact (the harness waits
        until the page has painted what its DOM holds)."""
        return self.app.screenshot(name)


@pytest.fixture
def start(desk, tmp_path):
    """start(name, home=None, env=None) starts the application and returns a Page;
    every application still running at the end of the test is closed."""
    started = []

    def _start(name, home=None, env=None):
        home = home or Home(tmp_path / "home")
        full_env = home.env()
        full_env.update(env or {})
        app = LirraApp(exe(), desk, home=home.root, env=full_env, name=name)
        page = Page(app, home)
        started.append(page)
        return page

    yield _start
    # Every page of the test ends without an error or a policy violation, also
    # those that come after the test's own checks.
    errors = []
    for page in started:
        try:
            if page.app.alive():
                errors += [(page.app.name, e) for e in page.app.page_errors()]
        except Exception:
            pass
        try:
            page.app.close_window()
            page.app.wait_exit(30)
        except Exception:
            pass
        page.app.quit()
    if errors:
        pytest.fail(f"the page reported errors: {errors!r}")
