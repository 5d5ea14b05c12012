"""Reading and working the page in the window the way a user does: buttons
by their text, the notice line, the job rows, the Settings screen, the
footer's engine state, crops of screenshots; and the application's files
under a test's home. The page's helpers take the started LirraApp. Clicks go
through WebDriver (real pointer events on the element); reading goes through
small scripts in the page."""
import json
import os
import time

from PIL import Image
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from lirra_window import APP_ID, artefacts_dir

NOTICE_CSS = ".notice:not(.err-notice) > span"


def wait_until(check, timeout=30, what="the condition", interval=0.1, app=None, detail=None):
    """Polls `check` until it gives a true value and returns that value. A
    check that raises is tried again (the page may be between two renders).
    On time-out fails with `what`, the last value, the page's errors when
    `app` is given and `detail()` when given."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
        except Exception as e:
            last = e
        if last and not isinstance(last, Exception):
            return last
        time.sleep(interval)
    more = f"; page errors: {app.page_errors()!r}" if app else ""
    more += f"; {detail()!r}" if detail else ""
    raise AssertionError(f"timed out after {timeout} s waiting for {what} (last seen: {last!r}{more})")


def _literal(text):
    if "'" not in text:
        return f"'{text}'"
    return "concat('" + text.replace("'", "', \"'\", '") + "')"


def buttons(app, text, within=None):
    """The shown buttons whose whole text, trimmed, is `text`, inside
    `within` when given: an element, or the class name of one."""
    root, scope = app.driver, "."
    if isinstance(within, str):
        scope = f"//*[contains(concat(' ', @class, ' '), ' {within} ')]"
    elif within is not None:
        root = within
    found = root.find_elements(By.XPATH, f"{scope}//button[normalize-space()={_literal(text)}]")
    return [b for b in found if b.is_displayed()]


def click(app, text, within=None, timeout=15):
    button = wait_until(lambda: buttons(app, text, within)[0], timeout, f'the button "{text}"')
    button.click()
    return button


def texts(app, css):
    """The text content of every match, white space collapsed (the driver's
    own element text leaves out text cut with an ellipsis)."""
    return app.js("return [...document.querySelectorAll(arguments[0])]"
                  ".map(e => e.textContent.replace(/\\s+/g, ' ').trim())", css)


def text(app, css):
    """The text of the first match, once there is one."""
    app.wait_for(css)
    return texts(app, css)[0]


def exists(app, css):
    return bool(app.js("return document.querySelector(arguments[0]) !== null", css))


def notice(app):
    """The text of the dismissible notice, or None while none shows."""
    found = texts(app, NOTICE_CSS)
    return found[0] if found else None


def wait_notice(app, expected, timeout=20):
    """Waits until the notice reads `expected` (a text, or a test of the text)."""
    test = expected if callable(expected) else (lambda t: t == expected)
    return wait_until(lambda: (lambda t: t if test(t) else None)(notice(app)), timeout,
                      f"the notice {expected!r}")


def footer_status(app):
    return app.js("return document.querySelector('.footer .status')?.textContent ?? null")


def wait_ready(app, timeout=60):
    """Waits until the page is up and the footer says the engine is "Ready"."""
    app.wait_for("aside.sidebar", timeout=30)
    wait_until(lambda: footer_status(app) == "Ready", timeout, "the engine to report Ready", app=app)


def go(app, label):
    """A sidebar item: "MIDI", "Stems" or "Settings"."""
    item = app.driver.find_element(
        By.XPATH, f"//aside[contains(@class,'sidebar')]//button[.//span[normalize-space()={_literal(label)}]]")
    item.click()


def skip_wizard(app, analytics=None, check_updates=None):
    """Waits for the first-run wizard, sets its two boxes when asked, skips it."""
    app.wait_for(".wizard-overlay", timeout=30)
    for title, wanted in (("Automatically check for updates", check_updates),
                          ("Send anonymous usage statistics", analytics)):
        if wanted is None:
            continue
        box = app.driver.find_element(
            By.XPATH, f"//label[contains(@class,'pref')][.//span[normalize-space()={_literal(title)}]]//input")
        if box.is_selected() != wanted:
            box.click()
        assert box.is_selected() == wanted
    click(app, "Skip setup")
    wait_until(lambda: not exists(app, ".wizard-overlay"), 10, "the wizard to close")


def settings_select(app):
    return Select(app.wait_for(".settings-page select", timeout=15))


def set_split_mode(app, mode):
    """Chooses "stems" or "song" on the Settings screen."""
    go(app, "Settings")
    settings_select(app).select_by_value(mode)


def switch_row(app, title):
    """The check box of a Settings switch row, by its title."""
    return app.driver.find_element(
        By.XPATH, f"//label[contains(@class,'srow')][.//*[normalize-space()={_literal(title)}]]//input")


def jobs(app):
    """Every job row shown: name, status text and class, error, buttons."""
    return app.js("""
        return [...document.querySelectorAll('article.job')].map(a => ({
          name: a.querySelector('.job-name')?.textContent.trim(),
          status: a.querySelector('.job-status')?.textContent.trim(),
          state: [...(a.querySelector('.job-status')?.classList ?? [])].filter(c => c !== 'job-status')[0],
          failed: a.classList.contains('failed'),
          error: a.querySelector('.job-error')?.textContent.trim() ?? null,
          badges: [...a.querySelectorAll('.badge')].map(b => b.textContent.trim()),
          tabs: [...a.querySelectorAll('.tab')].map(b => ({
            name: [...b.childNodes].filter(n => n.nodeType === 3).map(n => n.textContent).join('')
                    .trim().split(' ').slice(1).join(' '),
            count: b.querySelector('.tab-count') ? Number(b.querySelector('.tab-count').textContent) : 0,
            active: b.classList.contains('active')})),
          stems: [...a.querySelectorAll('.stem-name')].map(b => b.textContent.trim()),
          buttons: [...a.querySelectorAll('button')].map(b => b.textContent.trim()),
          progress: a.querySelector('progress') ? [a.querySelector('progress').value,
                                                   a.querySelector('progress').max] : null,
        }));""")


def watch_job_rows(app):
    """From now on the page records every state its job rows are drawn in:
    the status text, with the progress bar's value and maximum while one
    shows ("transcribing 40% [2/5]"), for the first row."""
    app.js("""
        window.__jobRowHistory = [];
        const note = () => {
          const row = document.querySelector('article.job');
          if (!row) return;
          const status = row.querySelector('.job-status')?.textContent.trim() ?? '';
          const bar = row.querySelector('progress.job-progress');
          const entry = bar ? `${status} [${bar.value}/${bar.max}]` : status;
          const h = window.__jobRowHistory;
          if (h[h.length - 1] !== entry) h.push(entry);
        };
        new MutationObserver(note).observe(document.body,
          {subtree: true, childList: true, characterData: true, attributes: true});""")


def job_row_history(app):
    return app.js("return window.__jobRowHistory")


# --- the application's files ---------------------------------------------------

def find_app_file(home, *parts):
    """A file of the application's data folders under the test's home, by its
    path below the application's folder ("settings.json", "output", ...)."""
    for root, dirs, _files in os.walk(home):
        if os.path.basename(root) == APP_ID:
            candidate = os.path.join(root, *parts)
            if os.path.exists(candidate):
                return candidate
    return None


def saved_settings(home):
    """The settings file's record, or None while there is none (or it is
    being replaced)."""
    path = find_app_file(home, "settings.json")
    if path is None:
        return None
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


# --- screenshots and measurements -------------------------------------------------

def shot(app, name):
    """A whole-window screenshot once the page has painted what it shows now
    (a screenshot taken at once can lag a frame behind the page)."""
    app.js("return new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))")
    time.sleep(0.3)
    return app.screenshot(name)


def box_of(app, css, index=0):
    """The element's box in screenshot pixels: (left, top, right, bottom)."""
    r = app.js("""const e = document.querySelectorAll(arguments[0])[arguments[1]];
                  const b = e.getBoundingClientRect();
                  return [b.left, b.top, b.right, b.bottom, window.devicePixelRatio || 1];""", css, index)
    k = r[4]
    return tuple(int(round(v * k)) for v in r[:4])


def crop(png_path, box, name):
    """Cuts `box` (screenshot pixels) out of a screenshot and keeps it as the
    artefact <name>.png; returns its path."""
    with Image.open(png_path) as img:
        part = img.convert("RGB").crop(box)
    out = artefacts_dir() / f"{name}.png"
    part.save(out)
    return out


def record(name, value):
    """Adds one measured value to the test's artefacts (measurements.txt)."""
    folder = os.environ.get("LIRRA_ARTEFACTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "measurements.txt"), "a") as f:
            f.write(f"{name}\t{value}\n")
