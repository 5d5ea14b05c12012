"""The page's bridge: commands and replies, events in order, the grant's
texts, the URL opener's scope, the dialog stand-in, drops and the
navigation lock."""

import os
import time
from pathlib import Path

import pytest

from lirra_media import write_melody_wav
from lirra_window import started_app

EXE = os.environ["LIRRA_EXE"]
SITE = "https://quorvel.invalid"


def fake_browser(home: Path) -> Path:
    """Makes a desktop entry the default handler of http and https addresses
    that writes each address it gets into a file."""
    opened = home / "opened.txt"
    script = home / "fake-browser.sh"
    script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{opened}'\n")
    script.chmod(0o755)
    apps = home / ".local" / "share" / "applications"
    apps.mkdir(parents=True, exist_ok=True)
    (apps / "fake-browser.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Fake Browser\n"
        f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
    config = home / ".config"
    config.mkdir(parents=True, exist_ok=True)
    (config / "mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
        "x-scheme-handler/http=fake-browser.desktop\n")
    return opened


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    opened = fake_browser(home)
    with started_app(EXE, home=home, name="bridge") as app:
        yield app, home, opened


def invoke(app, cmd, args=None):
    """['ok', value] or ['error', text] of one command."""
    return app.js("""
        return window.__LIRRA__.invoke(arguments[0], arguments[1] || undefined)
          .then(v => ['ok', v], e => ['error', e]);""", cmd, args)


def test_a_commands_reply_and_its_events_arrive_in_order(setup):
    app, home, _ = setup
    wav = write_melody_wav(home / "Music" / "melody.wav", seconds=4.0)
    reply = app.js("""
        window.__events = [];
        const names = ['amt:start', 'amt:progress', 'amt:result', 'amt:status'];
        return Promise.all(names.map((n) => window.__LIRRA__.listen(n, (e) => window.__events.push([e.event, e.payload, Object.keys(e.payload)]))))
          .then(() => window.__LIRRA__.invoke('transcribe_files', { paths: [arguments[0]], stems: false }));""",
                   str(wav))
    assert len(reply) == 1 and reply[0]["path"] == str(wav)
    job = reply[0]["id"]
    assert isinstance(job, int) and job >= 1
    events = app.until("""
        const ev = window.__events;
        const r = ev.findIndex(([n, p]) => n === 'amt:result' && p.id === arguments[0]);
        return r >= 0 && ev.slice(r).some(([n, p]) => n === 'amt:status' && p.state === 'ready') ? ev : null;""",
                       job, timeout=120)
    names = [(n, p.get("id"), p.get("state")) for n, p, _ in events]
    start = names.index(("amt:start", job, None))
    result = next(i for i, (n, i_d, _) in enumerate(names) if n == "amt:result" and i_d == job)
    ready = next(i for i, (n, _, s) in enumerate(names) if n == "amt:status" and s == "ready" and i > start)
    working = next(i for i, (n, _, s) in enumerate(names) if n == "amt:status" and s == "working" and i > start)
    progress = [i for i, (n, i_d, _) in enumerate(names) if n == "amt:progress" and i_d == job]
    assert start < working < result < ready
    assert all(start < i < result for i in progress)
    for i in progress:
        assert 0 <= events[i][1]["done"] <= events[i][1]["total"]
    payload, keys = events[result][1], events[result][2]
    assert keys == ["id", "ok", "cancelled", "result", "error"]  # as the page sees them
    assert payload["ok"] is True, payload
    assert payload["result"]["tracks"][0]["audioPath"].startswith(
        str(app.data_dir / "output" / f"job-{job}"))


def test_the_grant_refuses_with_its_texts_and_the_shell_offers_five_commands(setup):
    app, _, _ = setup
    cases = [
        ("plugin:window|set_title", {"title": "x"}, ["error", "Command plugin:window|set_title not allowed by ACL"]),
        ("plugin:opener|reveal_item_in_dir", {"path": "/"},
         ["error", "Command plugin:opener|reveal_item_in_dir not allowed by ACL"]),
        ("plugin:nothing|here", {}, ["error", "Command plugin:nothing|here not allowed by ACL"]),
        ("plugin:app|version", {}, ["error", "Command plugin:app|version is not offered by this application"]),
        ("no_such_command", {}, ["error", "Command no_such_command not found"]),
        ("get_status", None, ["ok", {"state": "ready", "message": None}]),
        ("transcribe_files", {"paths": [], "stems": False}, ["error", "no files given"]),
    ]
    for cmd, args, expected in cases:
        assert invoke(app, cmd, args) == expected, cmd


def test_the_opener_opens_the_makers_site_and_nothing_else(setup):
    app, _, opened = setup
    refused = ["http://quorvel.invalid/", "https://evil.example/", "mailto:someone@quorvel.invalid",
               "https://quorvel.invalid.evil.example/", "file:///etc/passwd"]
    for url in refused:
        assert invoke(app, "plugin:opener|open_url", {"url": url}) == ["error", f"Not allowed to open url {url}"]
    allowed = [SITE, SITE + "/download/linux?from=app"]
    for url in allowed:
        assert invoke(app, "plugin:opener|open_url", {"url": url}) == ["ok", None]
    # The page's own site link: the build setting reached the page and the grant.
    assert app.js("return document.querySelector('.site-link').textContent.trim()") == "quorvel.invalid"
    app.js("document.querySelector('.site-link').click()")
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and (not opened.exists() or len(opened.read_text().splitlines()) < 3):
        time.sleep(0.1)
    assert sorted(opened.read_text().splitlines()) == sorted(allowed + [SITE])


def test_the_dialog_stand_in_answers_open_folder_and_save(setup):
    app, home, _ = setup
    a, b = str(home / "a.wav"), str(home / "b.mp3")
    app.answer_dialogs([[a, b], [a, b], str(home), str(home / "take.mid"), None])
    assert invoke(app, "plugin:dialog|open", {"options": {"multiple": True, "filters": [
        {"name": "Audio", "extensions": ["mp3", "wav"]}]}}) == ["ok", [a, b]]
    assert invoke(app, "plugin:dialog|open", {"options": {}}) == ["ok", a]
    assert invoke(app, "plugin:dialog|open", {"options": {"directory": True}}) == ["ok", str(home)]
    assert invoke(app, "plugin:dialog|save", {"options": {"defaultPath": "take.mid"}}) == ["ok", str(home / "take.mid")]
    assert invoke(app, "plugin:dialog|save", {"options": {}}) == ["ok", None]


def test_dropped_files_reach_the_page_as_paths(setup):
    app, home, _ = setup
    note = home / "notes.txt"
    note.write_text("not audio")
    app.js("""
        window.__drags = [];
        return Promise.all(['lirra://drag-enter', 'lirra://drag-over', 'lirra://drag-drop', 'lirra://drag-leave']
          .map((n) => window.__LIRRA__.listen(n, (e) => window.__drags.push([e.event, e.payload]))));""")
    app.drop([note])
    drags = app.until("return window.__drags.some(([n]) => n === 'lirra://drag-drop') && window.__drags")
    assert [n for n, _ in drags] == ["lirra://drag-enter", "lirra://drag-over", "lirra://drag-drop"]
    assert drags[0][1] == {"paths": [str(note)]} and drags[2][1] == {"paths": [str(note)]}
    # The page answers a drop without audio with its notice, and stays where it is.
    app.until("return document.body.innerText.includes('Drop audio files (mp3, wav, flac, m4a, ogg).')")
    assert app.js("return location.href") == "lirra://localhost/index.html"
    app.screenshot("bridge-drop-text-file")


def test_navigation_stays_on_the_page_and_no_window_opens(setup):
    app, _, _ = setup
    app.js("window.__marker = 42; location.href = 'https://quorvel.invalid/';")
    time.sleep(1.0)
    assert app.js("return [location.href, window.__marker]") == ["lirra://localhost/index.html", 42]
    assert app.js("return window.open('https://quorvel.invalid/') === null")
    assert len(app.driver.window_handles) == 1


# Asks the native handler straight and through a relay event on the frame's
# own document; answers what came back of each ("no answer" after a wait).
ASK_FROM_FRAME = """
    const request = '{"cmd":"get_status","args":{}}';
    const later = (ms) => new Promise((r) => setTimeout(() => r('no answer'), ms));
    return (async () => {
      let direct;
      try {
        const handlers = window.webkit && window.webkit.messageHandlers;
        direct = handlers && handlers.lirra
          ? await Promise.race([handlers.lirra.postMessage(request), later(2000)]) : 'no handler';
      } catch (e) {
        direct = 'refused: ' + e;
      }
      const relayed = await Promise.race([
        new Promise((r) => document.addEventListener('lirra-bridge-reply', (e) => r(e.detail))),
        (document.dispatchEvent(new CustomEvent('lirra-bridge-request', {
          detail: JSON.stringify({ call: 1, channel: 'lirra', text: request }) })), later(2000)),
      ]);
      return [String(direct), String(relayed)];
    })();"""


def test_only_the_top_frame_of_the_page_may_call_commands(setup):
    app, _, _ = setup
    # The navigation lock lets a frame load only the application's own page.
    for sandbox in ["", "allow-scripts"]:  # same origin, and an opaque one
        app.js("""
            const f = document.createElement('iframe');
            f.id = 'probe';
            if (arguments[0]) f.setAttribute('sandbox', arguments[0]);
            f.src = 'lirra://localhost/index.html';
            document.body.appendChild(f);""", sandbox)
        app.driver.switch_to.frame(app.driver.find_element("id", "probe"))
        try:
            app.until("return location.href === 'lirra://localhost/index.html' && document.readyState === 'complete'")
            answers = app.js(ASK_FROM_FRAME)
        finally:
            app.driver.switch_to.default_content()
            app.js("document.getElementById('probe').remove()")
        assert not any('"state"' in a for a in answers), (sandbox, answers)
        assert answers[1] == "no answer", (sandbox, answers)
    # The top frame is answered as before.
    assert invoke(app, "get_status") == ["ok", {"state": "ready", "message": None}]


def send_raw(app, text):
    """The native reply to one request written as raw text, sent the way the
    page's bridge sends it."""
    return app.js("""
        const text = arguments[0];
        const call = 1e9 + Math.floor(Math.random() * 1e6);
        return new Promise((resolve) => {
          document.addEventListener('lirra-bridge-reply', function answered(e) {
            const a = JSON.parse(e.detail);
            if (a.call !== call) return;
            document.removeEventListener('lirra-bridge-reply', answered);
            resolve(a.error !== undefined ? ['failed', a.error] : JSON.parse(a.text));
          });
          document.dispatchEvent(new CustomEvent('lirra-bridge-request', {
            detail: JSON.stringify({ call, channel: 'lirra', text }) }));
        });""", text)


def test_the_dispatcher_checks_the_arguments_as_the_page_wrote_them(setup):
    app, _, _ = setup
    cases = [
        ('{"cmd":"cancel_job","args":{"id":-0}}',
         "invalid args `id` for command `cancel_job`: invalid type: floating point `-0.0`, expected u64"),
        ('{"cmd":"set_settings","args":{"settings":{"gpu":"auto","gpu":"off","splitMode":"stems",'
         '"analytics":true,"checkUpdates":true}}}',
         "invalid args `settings` for command `set_settings`: duplicate field `gpu`"),
    ]
    for text, error in cases:
        assert send_raw(app, text) == {"ok": False, "error": error}, text
    assert send_raw(app, '{"cmd":"cancel_job","args":{"id":0}}') == {"ok": True, "value": None}
    assert invoke(app, "get_settings")[1]["gpu"] != "off"
