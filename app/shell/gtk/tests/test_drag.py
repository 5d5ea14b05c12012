"""A real drag and drop: another program's window drags files onto the
window with the pointer (XTest through xdotool); the page gets the paths, the
web view stays on the page, and the song's MIDI file can be saved."""

import os
import subprocess
import sys
import time

from lirra_media import write_melody_wav
from lirra_window import started_app

EXE = os.environ["LIRRA_EXE"]

DRAG_SOURCE = """
import sys
import gi
gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gtk, Gdk
uris = sys.argv[1:]
w = Gtk.Window(title='drag source')
w.set_default_size(200, 150)
w.move(1300, 100)
b = Gtk.Button(label='drag me')
w.add(b)
b.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new('text/uri-list', 0, 0)],
                  Gdk.DragAction.COPY)
b.connect('drag-data-get', lambda widget, ctx, data, info, t: data.set_uris(uris))
w.connect('destroy', Gtk.main_quit)
w.show_all()
print('ready', flush=True)
Gtk.main()
"""


def drag(desk, start, end, steps=20):
    desk.xdotool("mousemove", *start)
    time.sleep(0.2)
    desk.xdotool("mousedown", 1)
    for i in range(1, steps + 1):
        x = start[0] + (end[0] - start[0]) * i // steps
        y = start[1] + (end[1] - start[1]) * i // steps
        desk.xdotool("mousemove", x, y)
        time.sleep(0.03)
    time.sleep(0.3)
    desk.xdotool("mouseup", 1)


def test_files_dragged_from_another_program_reach_the_page(tmp_path):
    song = write_melody_wav(tmp_path / "Music" / "dragged song.wav", seconds=3.0)
    # Whole songs, so the drop needs no separation model.
    settings = tmp_path / ".config" / "com.quorvel.lirra" / "settings.json"
    settings.parent.mkdir(parents=True)
    settings.write_text('{"splitMode": "song"}')
    (settings.parent / "onboarded").write_text("1")
    with started_app(EXE, home=tmp_path, name="drag") as app:
        desk = app.desk
        app.js("""
            window.__drags = [];
            return Promise.all(['lirra://drag-enter', 'lirra://drag-over', 'lirra://drag-drop', 'lirra://drag-leave']
              .map((n) => window.__LIRRA__.listen(n, (e) => window.__drags.push([e.event, e.payload]))));""")
        source = subprocess.Popen([sys.executable, "-c", DRAG_SOURCE, song.as_uri()],
                                  env=desk.env(tmp_path), stdout=subprocess.PIPE, text=True)
        try:
            assert source.stdout.readline().strip() == "ready"
            time.sleep(0.5)
            drag(desk, (1400, 175), (500, 360))
            drags = app.until("return window.__drags.some(([n]) => n === 'lirra://drag-drop') && window.__drags",
                              timeout=30)
        finally:
            source.terminate()
            source.wait(10)
        names = [n for n, _ in drags]
        assert names[0] == "lirra://drag-enter" and drags[0][1] == {"paths": [str(song)]}
        assert "lirra://drag-over" in names
        assert names[-1] == "lirra://drag-drop" and drags[-1][1] == {"paths": [str(song)]}
        assert "lirra://drag-leave" not in names
        assert app.js("return location.href") == "lirra://localhost/index.html"
        # The page took the song: it is transcribed as a job of the MIDI screen.
        app.until("return document.body.innerText.includes('dragged song.wav')", timeout=30)
        app.until("return document.body.innerText.includes('Save MIDI')", timeout=60)
        app.screenshot("drag-dropped-song-transcribed")
        # Saving goes through the save dialog (its stand-in) and the export
        # command, which copies off the main loop and answers through it.
        dest = tmp_path / "Exports" / "take.mid"
        dest.parent.mkdir()
        app.answer_dialogs([str(dest)])
        app.js("""[...document.querySelectorAll('button')]
                   .find((b) => b.textContent.includes('Save MIDI')).click();""")
        app.until("return document.body.innerText.includes('Saved take.mid')", timeout=30)
        assert dest.read_bytes()[:4] == b"MThd"
        assert app.page_errors() == []
