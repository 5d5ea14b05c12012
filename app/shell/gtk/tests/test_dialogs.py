"""The real file dialogs (no stand-in queued): they open over the window, a
chosen file answers the page, and closing the dialog answers null."""

import os
import subprocess
import time

from lirra_window import Desktop, LirraApp

EXE = os.environ["LIRRA_EXE"]


def xdotool(desk, *args):
    return subprocess.run(["xdotool", *map(str, args)], env={"DISPLAY": desk.display}, check=True,
                          capture_output=True, text=True, timeout=30).stdout


def wait_window(desk, title, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for wid, name in desk.x_windows():
            if name == title:
                return wid
        time.sleep(0.1)
    raise TimeoutError(f"no window {title!r}: {desk.x_windows()}")


def test_real_dialogs_answer_a_chosen_file_and_a_cancel(tmp_path):
    song = tmp_path / "Music" / "Take.MP3"
    song.parent.mkdir(parents=True)
    song.write_bytes(b"ID3")
    with Desktop() as desk:
        app = LirraApp(EXE, desk, home=tmp_path, name="dialogs")
        app.wait_for("#app > *")
        app.js("""window.__answer = undefined;
            window.__LIRRA__.open({ multiple: true, title: 'Choose songs',
                                    filters: [{ name: 'Audio', extensions: ['mp3', 'wav'] }] })
              .then((v) => { window.__answer = v; }, (e) => { window.__answer = 'error: ' + e; });""")
        dialog = wait_window(desk, "Choose songs")
        desk.screenshot("dialogs-open-shown")
        # The location entry takes a typed path; the upper-case extension
        # passes the "Audio" filter. On a busy machine the entry can still be
        # opening while keys arrive, so the path is typed again while the
        # dialog stays open without answering.
        answer = None
        for _ in range(3):
            xdotool(desk, "windowfocus", "--sync", dialog)
            xdotool(desk, "key", "ctrl+l")
            time.sleep(0.5)
            xdotool(desk, "key", "ctrl+a")
            xdotool(desk, "type", "--delay", "20", str(song))
            time.sleep(0.3)
            xdotool(desk, "key", "Return")
            try:
                answer = app.until("return window.__answer !== undefined && [window.__answer]", timeout=10)[0]
                break
            except TimeoutError:
                desk.screenshot("dialogs-open-retyped")
        assert answer == [str(song)]

        app.js("""window.__answer = undefined;
            window.__LIRRA__.save({ defaultPath: 'take.mid', title: 'Save the song',
                                    filters: [{ name: 'MIDI', extensions: ['mid'] }] })
              .then((v) => { window.__answer = v; }, (e) => { window.__answer = 'error: ' + e; });""")
        dialog = wait_window(desk, "Save the song")
        xdotool(desk, "windowfocus", "--sync", dialog)
        xdotool(desk, "key", "Escape")
        answer = app.until("return window.__answer !== undefined && [window.__answer]", timeout=30)[0]
        assert answer is None
