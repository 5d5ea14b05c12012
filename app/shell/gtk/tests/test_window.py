"""The window itself: title, size, minimum size and icon; the page from the
asset table under its policy, with inline scripts refused."""

import os
import re

import pytest

from lirra_window import started_app

EXE = os.environ["LIRRA_EXE"]


@pytest.fixture(scope="module")
def app(tmp_path_factory):
    with started_app(EXE, home=tmp_path_factory.mktemp("home"), name="window") as a:
        yield a


def test_window_opens_at_its_size_with_title_minimum_size_and_icon(app):
    rect = app.driver.get_window_rect()
    assert (rect["width"], rect["height"]) == (1020, 720)
    assert app.js("return [window.innerWidth, window.innerHeight]") == [1020, 720]
    props = app.xprop("WM_NAME", "WM_CLASS", "WM_NORMAL_HINTS", "_NET_WM_ICON")
    assert 'WM_NAME(STRING) = "Quorvel Lirra"' in props
    # The desktop entry's StartupWMClass names this window.
    assert 'WM_CLASS(STRING) = "lirra", "Lirra"' in props
    assert "program specified minimum size: 720 by 520" in props
    assert "maximum size" not in props
    sizes = re.findall(r"Icon \((\d+) x (\d+)\)", props)
    # GTK hands the window manager the sizes that fit one X request.
    assert ("32", "32") in sizes and ("128", "128") in sizes
    app.screenshot("window-opened")


def test_window_shrinks_to_its_minimum_and_no_further_but_grows_freely(app):
    app.driver.set_window_rect(width=500, height=300)
    app.until("return window.innerWidth === 720 && window.innerHeight === 520")
    app.driver.set_window_rect(width=1500, height=950)
    app.until("return window.innerWidth === 1500 && window.innerHeight === 950")
    app.screenshot("window-large")
    app.driver.set_window_rect(width=1020, height=720)
    app.until("return window.innerWidth === 1020")


def test_page_comes_from_the_asset_table_under_its_policy(app):
    assert app.js("return location.href") == "lirra://localhost/index.html"
    assert app.js("return document.title") == "Quorvel Lirra"
    header = app.js(
        "return fetch('/index.html').then(r => r.headers.get('content-security-policy'))")
    assert header.startswith("default-src 'self'; style-src 'self' 'unsafe-inline'; "
                             "media-src 'self' asset: http://asset.localhost; script-src 'self' 'sha256-")
    digest = re.search(r"'sha256-([A-Za-z0-9+/=]{44})'", header).group(1)
    script = app.js("return document.querySelector('script[type=module]').getAttribute('src')")
    # The digest is that of the page's one script, as served.
    computed = app.js("""
        return fetch(arguments[0]).then(r => r.arrayBuffer())
          .then(b => crypto.subtle.digest('SHA-256', b))
          .then(d => btoa(String.fromCharCode(...new Uint8Array(d))));""", script)
    assert computed == digest
    # Any other address of the origin shows the page shell itself.
    other = app.js("return fetch('/no/such/file.js').then(r => r.text())")
    assert '<div id="app"></div>' in other
    assert app.page_errors() == []


def test_an_inline_script_does_not_run(app):
    ran = app.js("""
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.head.appendChild(s);
        return window.__inlineRan === true;""")
    assert ran is False
    errors = app.until("""return window.__LIRRA_TEST__.errors()
        .filter(e => e.kind === 'securitypolicyviolation')""")
    assert any("script-src" in e["message"] for e in errors)
