"""The first-run wizard and the "Update needed" overlay keep the keyboard in
the real window: focus starts in the dialog, Tab and Shift+Tab only reach its
own controls, songs dropped while the wizard shows are still transcribed, and
when the wizard closes focus lands on a control again, not on the page's body.
Screenshots of both dialogs with a focused control are kept."""
import json

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from conftest import Home, onboarded_home
from lirra_loopback import RouteServer
from lirra_page import box_of, crop
from songs import chord_and_melody

REQUIRED_UPDATE = {"latest": "99.0.0", "minSupported": "98.0.0", "url": "https://quorvel.invalid/get",
                   "notes": "Security fix"}


def focused(page):
    """What has the focus: the element's tag, classes and text (a check box's
    title), whether it lies in a modal dialog, and whether it is the body."""
    return page.js("""
        const e = document.activeElement;
        if (!e || e === document.body) return {body: true, dialog: false, what: 'body'};
        const title = e.closest('label')?.querySelector('.pref-title');
        const text = ((title ?? e).textContent ?? '').replace(/\\s+/g, ' ').trim().slice(0, 40);
        return {body: false, dialog: e.closest('[role="dialog"][aria-modal="true"]') !== null,
                what: [e.tagName.toLowerCase(), ...e.classList].filter(c => !c.startsWith('svelte-')).join('.')
                      + ' ' + text};""")


def press(page, key, shift=False):
    chain = ActionChains(page.driver)
    if shift:
        chain.key_down(Keys.SHIFT).send_keys(key).key_up(Keys.SHIFT)
    else:
        chain.send_keys(key)
    chain.perform()


def tab_round(page, count, shift=False):
    """Presses Tab (or Shift+Tab) `count` times; returns what had the focus after each."""
    seen = []
    for _ in range(count):
        press(page, Keys.TAB, shift)
        seen.append(focused(page))
    return seen


def dialog_of(page, css):
    return page.js(f"""
        const d = document.querySelector({css!r});
        return {{role: d.getAttribute('role'), modal: d.getAttribute('aria-modal'),
                 name: document.getElementById(d.getAttribute('aria-labelledby'))?.textContent.trim()}};""")


def test_the_wizard_keeps_the_keyboard_and_hands_it_back(start, tmp_path):
    home = Home(tmp_path / "home")  # no marker: a first start
    home.write_settings(splitMode="song")
    song = chord_and_melody(str(tmp_path / "in"), "Keys")
    page = start("dialog-wizard", home=home)
    page.app.wait_for(".wizard", timeout=30)
    page.wait_until(lambda: page.footer_status() == "Ready", 60, "the engine to report Ready")
    assert dialog_of(page, ".wizard") == {"role": "dialog", "modal": "true", "name": "Welcome to Quorvel Lirra"}
    assert page.js("return document.querySelector('.wizard-overlay').getAttribute('role')") == "presentation"
    assert page.wait_until(lambda: focused(page)["what"].startswith("div.wizard "), 10, "the wizard to take focus")

    # Twice round the Welcome step's four controls, forwards and backwards:
    # nothing behind the wizard is ever reached.
    forward = tab_round(page, 8)
    assert all(f["dialog"] for f in forward), forward
    names = [f["what"] for f in forward]
    assert names[:4] == ["button.skip Skip setup",
                         "input Automatically check for updates",
                         "input Send anonymous usage statistics",
                         "button.gold Continue"], names
    assert names[4:] == names[:4], names
    page.wait_until(lambda: focused(page)["what"] == "button.gold Continue", 5, "Continue to keep the focus")
    shot = page.screenshot("dialog-wizard-focused")
    crop(shot, box_of(page.app, ".wizard"), "dialog-wizard-focused-crop")
    backward = tab_round(page, 8, shift=True)
    assert all(f["dialog"] for f in backward), backward
    assert [f["what"] for f in backward][:4] == list(reversed(names[:3])) + [names[3]], backward

    # Moving on by keyboard keeps the focus on the primary button.
    press(page, Keys.ENTER)
    page.wait_until(lambda: page.texts(".wizard .step.on") == ["Downloads"], 10, "the downloads step")
    assert dialog_of(page, ".wizard")["name"] == "One-time downloads"
    assert focused(page)["what"] == "button.gold Continue"
    downloads = tab_round(page, 10)
    assert all(f["dialog"] for f in downloads), downloads
    page.screenshot("dialog-wizard-downloads-focused")

    # A song dropped on the window is still transcribed behind the wizard,
    # which stays open with the focus.
    page.app.drop([song])
    page.wait_until(lambda: page.texts(".job .job-name") == ["Keys.wav"], 20, "the dropped song's job")
    assert page.exists(".wizard") and focused(page)["dialog"]

    # Leaving by keyboard: focus goes to the current screen's sidebar item.
    page.js("document.querySelector('.wizard .skip').focus()")
    press(page, Keys.ENTER)
    page.wait_until(lambda: not page.exists(".wizard"), 10, "the wizard to close")
    after = page.wait_until(lambda: (lambda f: f if not f["body"] else None)(focused(page)), 5,
                            "focus to land on a control")
    assert after["what"].startswith("button.nav-item") and "MIDI" in after["what"], after
    # The window behind is reachable again.
    assert not tab_round(page, 1)[0]["body"]
    page.screenshot("dialog-wizard-closed")
    assert page.app.page_errors() == []


def test_the_update_overlay_keeps_the_keyboard(start, tmp_path):
    home = onboarded_home(tmp_path, checkUpdates=True)
    body = json.dumps(REQUIRED_UPDATE).encode()
    with RouteServer({"/api/updates/lirra": (200, body, "application/json")}) as service:
        page = start("dialog-update", home=home, env={"QUORVEL_API_BASE": service.base})
        page.wait_ready()
        page.wait_until(lambda: page.exists(".update-overlay"), 20, "the overlay")
        assert dialog_of(page, ".update-card") == {"role": "dialog", "modal": "true", "name": "Update needed"}
        page.wait_until(lambda: focused(page)["what"].startswith("div.update-card "), 10, "the overlay to take focus")

        for shift in (False, True):
            seen = tab_round(page, 5, shift)
            assert all(f["dialog"] for f in seen), seen
            assert {f["what"] for f in seen} <= {"button.gold Download the update"} | {
                f["what"] for f in seen if f["what"].startswith("div.update-card ")}, seen
        page.js("document.querySelector('.update-card button').focus()")
        press(page, Keys.TAB)
        press(page, Keys.TAB, shift=True)
        assert focused(page)["what"] == "button.gold Download the update"
        shot = page.screenshot("dialog-update-focused")
        crop(shot, box_of(page.app, ".update-card"), "dialog-update-focused-crop")
        assert page.app.page_errors() == []
