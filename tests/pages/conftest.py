"""Shared set-up of the page's window tests: one virtual desktop per test
file, the application started in a private home folder, songs rendered with
FluidSynth, the stand-in separation model, and small helpers to read and click
the page the way a person does."""
import hashlib
import json
import os
import shutil
import sys
import time
from pathlib import Path

import pytest
from selenium.webdriver.common.by import By

from lirra_window import Desktop, LirraApp

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
APP_ID = "com.quorvel.lirra"

# The job engine's stand-in separation model (four stems: drums silent, bass =
# the mix, other silent, vocals = half the mix), made by the script beside it.
STAND_IN_MODEL = ROOT / "app" / "engine" / "tests" / "data" / "gain_separator.onnx"
MODEL_FILE = "stemsplit_fp16weights.onnx"


def exe():
    return os.environ["LIRRA_EXE"]


def artefacts():
    folder = Path(os.environ.get("LIRRA_ARTEFACTS") or ROOT / "build" / "artefacts" / "pages")
    folder.mkdir(parents=True, exist_ok=True)
    return folder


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
    """The started application and the few ways a test reads and works its page."""

    def __init__(self, app, home):
        self.app = app
        self.home = home
        self.driver = app.driver

    # --- reading --------------------------------------------------------------

    def wait_until(self, check, timeout=30, what="the condition", detail=None):
        """Polls `check` until it gives a true value and returns that value;
        on time-out fails with `what`, the last value, the page's errors and
        `detail()` when given."""
        end = time.monotonic() + timeout
        last = None
        while time.monotonic() < end:
            try:
                last = check()
            except Exception as e:  # the page may be between two renders
                last = e
            if last and not isinstance(last, Exception):
                return last
            time.sleep(0.1)
        errors = self.app.page_errors()
        more = f"; {detail()!r}" if detail else ""
        raise AssertionError(f"timed out waiting for {what} (last: {last!r}; page errors: {errors!r}{more})")

    def texts(self, css):
        """The text content of every match, white space collapsed (the driver's
        own element text leaves out text cut with an ellipsis)."""
        return self.js(
            "return Array.from(document.querySelectorAll(arguments[0]),"
            " e => e.textContent.replace(/\\s+/g, ' ').trim())", css)

    def text(self, css):
        self.app.wait_for(css)
        return self.texts(css)[0]

    def exists(self, css):
        return len(self.driver.find_elements(By.CSS_SELECTOR, css)) > 0

    def footer_status(self):
        return self.js("return document.querySelector('.footer .status')?.textContent ?? null")

    def notice(self):
        """The text of the dismissible notice, or None while none shows."""
        return self.js(
            "const n = document.querySelector('.notice:not(.err-notice) > span');"
            "return n ? n.textContent : null;")

    def wait_ready(self, timeout=60):
        self.app.wait_for("aside.sidebar", timeout=30)
        self.wait_until(lambda: self.footer_status() == "Ready", timeout, "the engine to report Ready")

    def js(self, script, *args):
        return self.app.js(script, *args)

    # --- acting -----------------------------------------------------------------

    def button(self, label, within=None):
        """The button whose whole text is `label` (inside `within`, a CSS selector)."""
        scope = f"//*[contains(concat(' ', @class, ' '), ' {within} ')]" if within else ""
        xpath = f"{scope}//button[normalize-space(.)='{label}']"
        return self.wait_until(lambda: self.driver.find_element(By.XPATH, xpath), 15, f"a button {label!r}")

    def click(self, label, within=None):
        self.button(label, within).click()

    def nav(self, label):
        xpath = f"//aside//button[contains(@class,'nav-item')][.//span[normalize-space(.)='{label}']]"
        self.driver.find_element(By.XPATH, xpath).click()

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


def crop(png_path, box, name):
    """Cuts the CSS-pixel box {left, top, width, height} out of a window
    screenshot (device pixel ratio `box['ratio']`) and keeps it as an artefact."""
    from PIL import Image

    ratio = box.get("ratio", 1) or 1
    with Image.open(png_path) as img:
        region = (round(box["left"] * ratio), round(box["top"] * ratio),
                  round((box["left"] + box["width"]) * ratio), round((box["top"] + box["height"]) * ratio))
        part = img.convert("RGB").crop(region)
    out = artefacts() / f"{name}.png"
    part.save(out)
    return out


def box_of(page, css):
    return page.js(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return {left: r.left, top: r.top, width: r.width, height: r.height, ratio: window.devicePixelRatio};",
        css)


def bad_page_errors(page):
    return list(page.app.page_errors())
