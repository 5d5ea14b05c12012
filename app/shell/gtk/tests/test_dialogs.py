"""The real file dialogs (no stand-in queued): they open over the window, a
chosen file answers the page, and closing the dialog answers null."""

import os
import time

from lirra_window import started_app

EXE = os.environ["LIRRA_EXE"]


def test_real_dialogs_answer_a_chosen_file_and_a_cancel(tmp_path):
    song = tmp_path / "Music" / "Take.MP3"
    song.parent.mkdir(parents=True)
    song.write_bytes(b"ID3")
    with started_app(EXE, home=tmp_path, name="dialogs") as app:
        desk = app.desk
        app.js("""window.__answer = undefined;
            window.__LIRRA__.open({ multiple: true, title: 'Choose songs',
                                    filters: [{ name: 'Audio', extensions: ['mp3', 'wav'] }] })
              .then((v) => { window.__answer = v; }, (e) => { window.__answer = 'error: ' + e; });""")
        dialog = desk.wait_window("Choose songs")
        desk.screenshot("dialogs-open-shown")
        # The location entry takes a typed path; the upper-case extension
        # passes the "Audio" filter. On a busy machine the entry can still be
        # opening while keys arrive, so the path is typed again while the
        # dialog stays open without answering.
        answer = None
        for _ in range(3):
            desk.xdotool("windowfocus", "--sync", dialog)
            desk.xdotool("key", "ctrl+l")
            time.sleep(0.5)
            desk.xdotool("key", "ctrl+a")
            desk.xdotool("type", "--delay", "20", str(song))
            time.sleep(0.3)
            desk.xdotool("key", "Return")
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
        dialog = desk.wait_window("Save the song")
        desk.xdotool("windowfocus", "--sync", dialog)
        desk.xdotool("key", "Escape")
        answer = app.until("return window.__answer !== undefined && [window.__answer]", timeout=30)[0]
        assert answer is None


def test_a_save_dialog_fits_a_name_too_long_for_the_file_system(tmp_path):
    """A proposed name past 255 bytes (the page fits its own; this is the
    dialog's backstop): the dialog proposes it cut to 255 bytes with its
    ending whole, and accepting it saves under that name."""
    folder = tmp_path / "saved"
    folder.mkdir()
    with started_app(EXE, home=tmp_path, name="dialogs-long-name") as app:
        desk = app.desk
        app.js("""window.__answer = undefined;
            window.__LIRRA__.save({ defaultPath: 'b'.repeat(300) + '.musicxml', title: 'Save the score' })
              .then((v) => { window.__answer = v; }, (e) => { window.__answer = 'error: ' + e; });""")
        dialog = desk.wait_window("Save the score")
        time.sleep(0.5)
        desk.xdotool("windowfocus", "--sync", dialog)
        # The proposed name stays as it is: the folder goes in front of it.
        desk.xdotool("key", "Home")
        desk.xdotool("type", "--delay", "10", str(folder) + "/")
        desk.xdotool("key", "Return")
        answer = app.until("return window.__answer !== undefined && [window.__answer]", timeout=30)[0]
        assert answer == str(folder / ("b" * 246 + ".musicxml")), answer
