"""Split mode "stems" without the separation model: the dropped song's
submission is refused for the missing model, which starts the download from
a loopback model server (a small stand-in model whose length and digest are
set through the model overrides); when it is in, the song is sent again by
itself and ends with the four stems' tracks, which "Save stems…" saves. The
Stems screen then separates another song, and "Save all…" saves its stems."""
import hashlib
import os
import wave
from pathlib import Path

from lirra_loopback import ModelServer
from lirra_page import click, go, jobs, shot, skip_wizard, wait_notice, wait_until
from support import songs
from support.pixels import glyph_drawn

SOURCE_DIR = Path(__file__).resolve().parents[2]
# The job engine's stand-in separation model: the separation model's inputs and
# outputs, every stem the mix times a fixed gain (drums 0, bass 1, other 0,
# vocals 0.5).
STAND_IN = SOURCE_DIR / "app" / "engine" / "tests" / "data" / "gain_separator.onnx"
MODEL_FILE = "stemsplit_fp16weights.onnx"
FOUR = ["drums", "bass", "other", "vocals"]
WAITING_REMARK = "(your song starts automatically when it's done)"


def finished_row(app, name, timeout):
    def done():
        for row in jobs(app):
            if row["name"] == name and row["state"] in ("done", "error", "cancelled"):
                return row
        return None
    return wait_until(done, timeout, f"the job of {name} to finish", interval=0.1)


def wav_ok(path):
    with wave.open(str(path)) as w:
        return w.getnframes() > 44100 and w.getframerate() == 44100 and w.getnchannels() == 2


def save_into_new_folder(app, folder, button, song, stems):
    """Clicks `button`, answers its folder dialog with a new folder, and checks
    the notice and that the folder then holds one good WAV per stem."""
    folder.mkdir()
    app.answer_dialogs([str(folder)])
    click(app, button)
    wait_notice(app, f"Saved {len(stems)} files to {folder}")
    assert sorted(os.listdir(folder)) == sorted(f"{song} - {n}.wav" for n in stems)
    assert all(wav_ok(folder / f) for f in os.listdir(folder))


def test_missing_model_is_fetched_then_songs_split_and_saved(launch, tmp_path):
    model = STAND_IN.read_bytes()
    home = tmp_path / "home"
    first = songs.render_song(str(tmp_path / "music"), "first")
    second = songs.render_song(str(tmp_path / "music"), "second")
    # About three seconds for the whole model, so its download notice shows.
    with ModelServer(MODEL_FILE, model, pace=(16, 0.2)) as server:
        app = launch(home, "stems-mode", env={
            "QUORVEL_MODEL_BASE": server.base,
            "QUORVEL_MODEL_BYTES": str(len(model)),
            "QUORVEL_MODEL_SHA256": hashlib.sha256(model).hexdigest(),
        })
        skip_wizard(app)
        go(app, "Settings")
        app.wait_for(".settings-page", timeout=10)
        wait_until(lambda: app.js("return [...document.querySelectorAll('.settings-page button')]"
                                  ".some(b => b.textContent.trim() === 'Download')"), 10,
                   'the model row to offer "Download"')
        shot(app, "01-settings-model-missing")

        app.drop([first])
        # The drop on the Settings screen goes to the MIDI screen; the refused
        # submission starts the download and waits for it.
        wait_until(lambda: app.js(
            "return [...document.querySelectorAll('.notice > span')].map(e => e.textContent.trim())"
            ".find(t => t.includes(arguments[0])) ?? null", WAITING_REMARK), 15, "the download notice")
        shot(app, "02-model-downloading")
        assert jobs(app) == [], "a job was queued before the model arrived"
        assert app.js("return document.querySelector('h2.view-title').textContent.trim()") == "MIDI"
        row = finished_row(app, "first.mp3", 240)
        shot(app, "03-song-split-into-stems")
        assert row["state"] == "done", row
        got = [r for r in server.log() if r.path == "/models/" + MODEL_FILE]
        assert got and got[0].method == "GET", server.log()
        kept = [os.path.join(r, f) for r, _d, fs in os.walk(home) for f in fs if f.startswith("stemsplit")]
        assert [os.path.basename(k) for k in kept] == [MODEL_FILE], kept
        assert open(kept[0], "rb").read() == model
        # The refused first submission left no job of its own: one row only.
        assert [r["name"] for r in jobs(app)] == ["first.mp3"]
        tabs = {t["name"]: t["count"] for t in row["tabs"]}
        assert sorted(tabs) == sorted(FOUR), row["tabs"]
        # The stand-in model puts the song into "bass" and, softer, "vocals";
        # "other" is silent and drums are never charted.
        assert tabs["drums"] == 0 and tabs["other"] == 0 and tabs["bass"] > 0, row["tabs"]
        assert "Save stems…" in row["buttons"]

        save_into_new_folder(app, tmp_path / "stems-of-first", "Save stems…", "first", FOUR)

        # The Stems screen: a song dropped there is separated, not transcribed.
        go(app, "Stems")
        app.wait_for(".dropzone", timeout=10)
        app.drop([second])
        stem_row = finished_row(app, "second.mp3", 180)
        shot(app, "04-stems-screen-done")
        assert stem_row["state"] == "done", stem_row
        stem_names = [s.split(" ", 1)[1].lower() for s in stem_row["stems"]]
        # Each stem's label starts with its icon, drawn with a real glyph (not
        # the empty box of a missing one).
        for i, name in enumerate(stem_names):
            assert glyph_drawn(app, ".stem-name", i), f"the icon of {name} has no glyph"
        assert set(FOUR) <= set(stem_names), stem_row["stems"]
        save_into_new_folder(app, tmp_path / "stems-of-second", "Save all…", "second", stem_names)
        shot(app, "05-stems-saved")
        # One stem saved alone, and one played through the asset protocol.
        single = tmp_path / "one stem.wav"
        app.answer_dialogs([str(single)])
        click(app, "Save…")
        wait_notice(app, "Saved one stem.wav")
        assert wav_ok(single)
        bass = stem_names.index("bass")
        app.js("document.querySelectorAll('.stem-row audio')[arguments[0]].play()", bass)
        wait_until(lambda: app.js("return document.querySelectorAll('.stem-row audio')[arguments[0]].currentTime",
                                  bass) > 0.3, 20, "the bass stem to play")
        app.js("document.querySelectorAll('.stem-row audio')[arguments[0]].pause()", bass)
        shot(app, "06-stem-played")
        # The MIDI screen still holds only the first song's job.
        go(app, "MIDI")
        assert [r["name"] for r in jobs(app)] == ["first.mp3"]
        assert app.page_errors() == []
