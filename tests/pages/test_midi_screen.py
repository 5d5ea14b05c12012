"""The MIDI screen over the real core: a FluidSynth-rendered chord and melody
dropped through the real drop handler is transcribed by the engine, its
finished job is drawn (tempo, key, piano roll), its audio plays through the
asset protocol (ranges answered with 206), seeks from a click on the roll and
slows to half speed, and "Save MIDI…" and "Save sheet…" write files through
the dialogs that independent readers (mido, music21) read back."""
import json
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest
from PIL import Image
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from conftest import MODEL_FILE, STAND_IN_MODEL, onboarded_home, stand_in_model_env, tools_python
from lirra_loopback import RouteServer, SlowFile
from lirra_page import box_of, crop
from songs import CHORD, MELODY, chord_and_melody

# Note pixels: the theme's --accent-bright (#9b7ff0) at 45 % to 100 % over the
# roll's --bg (#16141c); labels, lines and shading are far less blue.
def note_mask(rgb):
    r, g, b = (rgb[..., i].astype(int) for i in range(3))
    return (b - r > 35) & (b > 100) & (b - g > 35)


def bands(rows):
    """Runs of consecutive row indices: the note rows' bands."""
    out = []
    for y in rows:
        if out and y == out[-1][1] + 1:
            out[-1][1] = y
        else:
            out.append([y, y])
    return out


def pitch_groups(pitches):
    """Runs of adjacent pitches: each draws at least one band."""
    return len(bands(sorted(set(pitches))))


READER = r"""
import json, sys
kind, path = sys.argv[1], sys.argv[2]
if kind == "midi":
    import mido
    mid = mido.MidiFile(path)
    t, notes = 0.0, []
    for msg in mid:
        t += msg.time
        if msg.type == "note_on" and msg.velocity > 0:
            notes.append([round(t, 3), msg.note])
    print(json.dumps(notes))
else:
    from music21 import converter
    score = converter.parse(path)
    print(json.dumps(sorted({p.midi for p in score.pitches})))
"""


def read_back(kind, path):
    out = subprocess.run([tools_python(), "-c", READER, kind, str(path)], check=True,
                         capture_output=True, text=True, timeout=120)
    return json.loads(out.stdout)


TONICS = ("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B")
AUDIO = "document.querySelector('.job .player-row audio')"


def audio_state(page):
    return page.js(f"""
        const a = {AUDIO};
        return a && {{src: a.currentSrc || a.src, time: a.currentTime, paused: a.paused, rate: a.playbackRate,
                      defaultRate: a.defaultPlaybackRate, pitch: a.preservesPitch, duration: a.duration,
                      error: a.error && a.error.code, ready: a.readyState, preload: a.preload}};""")


def asset_statuses(page, name):
    """Statuses the asset server answered for requests whose path holds `name`."""
    out = []
    for line in page.app.asset_log():
        text = line if isinstance(line, str) else " ".join(str(x) for x in line)
        if name in text:
            out.append(text)
    return out


@pytest.fixture
def song(tmp_path):
    return chord_and_melody(str(tmp_path / "in"))


def test_a_finished_job_is_drawn_played_and_saved(start, tmp_path, song):
    home = onboarded_home(tmp_path, splitMode="song")  # one part: the whole mix
    page = start("midi", home=home)
    page.wait_ready()

    page.app.drop([song])
    page.wait_until(lambda: page.texts(".job .job-name") == ["Chord and melody.wav"], 15, "the job card")
    page.wait_until(lambda: page.exists(".job .job-status.done"), 120, "the job to finish")
    assert page.text(".job .job-status") == "done"
    assert page.texts(".nav-item .count") == ["1"]
    badges = page.texts(".job .badge")
    assert len(badges) == 2 and badges[0].startswith("♩ ") and badges[0].endswith(" BPM"), badges
    tonic, mode = badges[1].split(" ")
    assert tonic in TONICS and mode in ("major", "minor"), badges
    assert not page.exists(".job .tabs")  # one track: no tabs
    labels = page.texts(".job-head button")
    assert labels == ["Save sheet…", "Save MIDI…"], labels  # no "Save stems…" for a whole-song run

    # The job's files in its folder are what the page draws.
    job_dir = home.output / "job-1"
    found = read_back("midi", job_dir / "Chord and melody.mid")
    pitches = [n for _, n in found]
    assert set(CHORD) | set(MELODY) <= set(pitches), found

    # The piano roll: the window's pixels hold one band of notes per group of
    # adjacent pitches; the chord starts at the left edge, the melody (the
    # upper rows) where its first note starts, and nothing is drawn after the
    # last note's end.
    state = page.wait_until(lambda: (s := audio_state(page)) and s["ready"] >= 1 and s, 20, "the audio's metadata")
    duration = state["duration"]
    melody_start = min(t for t, n in found if n in MELODY)
    last_start = max(t for t, _ in found)
    page.wait_until(lambda: page.js("return document.querySelector('.roll canvas').width > 0"), 10, "the roll")
    time.sleep(0.3)  # the first paint after the size is known
    shot = page.screenshot("midi-job-done")
    roll_png = crop(shot, box_of(page.app, ".roll canvas"), "midi-piano-roll")
    with Image.open(roll_png) as img:
        pixels = np.asarray(img.convert("RGB"))
    mask = note_mask(pixels)
    assert mask.mean() > 0.005, f"the roll looks blank ({mask.mean():.4f} of its pixels are notes)"
    rows = np.flatnonzero(mask.any(axis=1))
    drawn = len(bands(rows.tolist()))
    assert pitch_groups(pitches) <= drawn <= len(set(pitches)), (drawn, sorted(set(pitches)))
    width = pixels.shape[1]
    columns = np.flatnonzero(mask.any(axis=0)) / width
    assert columns[0] < 0.03, columns[0]
    assert last_start / duration < columns[-1] < last_start / duration + 0.15, (columns[-1], last_start, duration)
    upper = np.flatnonzero(mask[: pixels.shape[0] // 2].any(axis=0)) / width
    assert upper[0] == pytest.approx(melody_start / duration, abs=0.04), (upper[0], melody_start, duration)

    # A click on the roll's middle moves the player there before it ever
    # played. The player has read only the start of its track through the
    # asset protocol (preload "metadata"); the seek asks for the rest from
    # the clicked place, a range answered with 206.
    assert state["src"].startswith("http://asset.localhost/"), state
    assert state["preload"] == "metadata", state
    assert duration == pytest.approx(7.0, abs=0.7), state  # the render's notes and their release
    first_load = page.wait_until(lambda: asset_statuses(page, "source.wav"), 10, "the track's first load")
    canvas = page.driver.find_element(By.CSS_SELECTOR, ".roll canvas")
    ActionChains(page.driver).move_to_element(canvas).click().perform()
    seek = page.wait_until(lambda: (s := audio_state(page)) and abs(s["time"] - s["duration"] / 2) < 0.4 and s,
                           10, "the seek to the middle")
    assert seek["paused"]
    page.wait_until(lambda: any(s.endswith(" 206") for s in asset_statuses(page, "source.wav")[len(first_load):]),
                    10, "a range of the track served after its first load",
                    lambda: (page.app.asset_log(), audio_state(page)))

    # It plays on from there through the asset protocol, and the playhead follows.
    page.js(f"return {AUDIO}.play().then(() => 'ok', e => String(e))")
    page.wait_until(lambda: audio_state(page)["time"] > seek["time"] + 0.1, 20, "the audio to play",
                    lambda: (page.app.asset_log(), audio_state(page)))
    t0, w0 = audio_state(page)["time"], time.monotonic()
    time.sleep(1.0)
    t1, w1 = audio_state(page)["time"], time.monotonic()
    assert 0.6 < (t1 - t0) / (w1 - w0) < 1.4, f"played {t1 - t0:.2f} s in {w1 - w0:.2f} s"
    page.wait_until(lambda: page.js(
        "const c = document.querySelector('.roll canvas');"
        "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
        "for (let i = 0; i < d.length; i += 4) if (d[i] > 200 && d[i+1] > 170 && d[i+2] < 130) return true;"
        "return false;"), 10, "the playhead")
    page.screenshot("midi-playing")
    page.js(f"{AUDIO}.pause()")

    # Half speed: both rates of the element, the pitch kept.
    page.click("0.5×")
    state = page.wait_until(lambda: (s := audio_state(page)) and s["rate"] == 0.5 and s, 10, "half speed")
    assert state["defaultRate"] == 0.5 and state["pitch"] is True, state
    assert page.texts(".speed.active") == ["0.5×"]
    page.screenshot("midi-half-speed")

    # Saving: a cancelled dialog writes nothing and says nothing.
    saved = tmp_path / "saved"
    saved.mkdir()
    page.app.answer_dialogs([None])
    page.click("Save MIDI…")
    time.sleep(1)
    assert list(saved.iterdir()) == [] and page.notice() is None

    page.app.answer_dialogs([str(saved / "mine.mid")])
    page.click("Save MIDI…")
    page.wait_until(lambda: page.notice() == "Saved mine.mid", 15, "the MIDI save notice")
    assert read_back("midi", saved / "mine.mid") == found

    page.app.answer_dialogs([str(saved / "mine.musicxml")])
    page.click("Save sheet…")
    page.wait_until(lambda: page.notice() == "Saved mine.musicxml. Opens in MuseScore, Finale, Sibelius and Dorico.",
                    15, "the sheet save notice")
    sheet = read_back("sheet", saved / "mine.musicxml")
    assert set(CHORD) | set(MELODY) <= set(sheet), sheet
    page.screenshot("midi-saved")

    assert page.app.page_errors() == []


def test_a_per_instrument_result_has_a_tab_per_stem_and_saves_the_stems(start, tmp_path, song):
    home = onboarded_home(tmp_path, splitMode="stems")
    home.install_stand_in_model()
    page = start("midi-stems", home=home, env=stand_in_model_env())
    page.wait_ready()

    page.app.drop([song])
    page.wait_until(lambda: page.exists(".job .job-status.done"), 120, "the job to finish")
    # The stand-in model: drums and other silent, bass the mix, vocals half of it.
    tabs = page.js("return Array.from(document.querySelectorAll('.job .tab'), t => t.textContent.trim())")
    assert [t.split(" ")[:2] for t in tabs] == [["🥁", "drums"], ["🎸", "bass"], ["🎹", "other"], ["🎤", "vocals"]], tabs
    assert tabs[0] == "🥁 drums" and tabs[2] == "🎹 other", tabs  # no notes: no count
    assert page.texts(".job-head button") == ["Save stems…", "Save sheet…", "Save MIDI…"]
    # The first tab is active: drums, kept as audio only.
    assert page.text(".job .no-roll").startswith("Drums are kept as audio")
    assert "%2Fdrums.wav?" in audio_state(page)["src"]
    page.screenshot("midi-stems-drums")

    page.click(tabs[1])
    page.wait_until(lambda: page.exists(".job .roll canvas"), 10, "the bass roll")
    page.wait_until(lambda: "%2Fbass.wav?" in audio_state(page)["src"], 10, "the bass audio")
    time.sleep(0.3)
    roll_png = crop(page.screenshot("midi-stems-bass"), box_of(page.app, ".roll canvas"), "midi-stems-bass-roll")
    with Image.open(roll_png) as img:
        assert note_mask(np.asarray(img.convert("RGB"))).mean() > 0.005

    folder = tmp_path / "stems out"
    folder.mkdir()
    page.app.answer_dialogs([str(folder)])
    page.click("Save stems…")
    page.wait_until(lambda: page.notice() == f"Saved 4 files to {folder}", 15, "the save notice")
    assert sorted(p.name for p in folder.iterdir()) == sorted(
        f"Chord and melody - {s}.wav" for s in ("drums", "bass", "other", "vocals"))
    assert page.app.page_errors() == []


def test_a_long_job_shows_its_progress_and_can_be_cancelled(start, tmp_path):
    home = onboarded_home(tmp_path, splitMode="song")
    long_song = tmp_path / "Long take.wav"
    # Twenty minutes of plucked notes: the engine works on it for several seconds
    # even on a fast machine (a few minutes' song is done before Cancel is pressed).
    subprocess.run(["sox", "-q", "-n", "-r", "8000", "-c", "1", str(long_song), "synth", "1200", "pluck", "A3"],
                   check=True)
    page = start("midi-cancel", home=home)
    page.wait_ready()

    page.app.drop([str(long_song)])
    page.wait_until(lambda: page.exists(".job .job-status.working"), 30, "the job to start")
    page.wait_until(lambda: page.js("return document.querySelector('.job progress')?.value > 0"), 30,
                    "its first progress report")
    assert page.exists(".nav-item .live-dot") and not page.exists(".nav-item .count")
    assert page.footer_status() == "Working…"
    assert page.text(".job .job-status").startswith("transcribing ")
    page.screenshot("midi-working")

    page.click("Cancel", within="job")
    page.wait_until(lambda: page.text(".job .job-status") == "cancelled", 30, "the job to be cancelled")
    page.wait_until(lambda: page.footer_status() == "Ready", 30, "the engine to be ready again")
    assert page.texts(".nav-item .count") == ["1"] and not page.exists(".nav-item .live-dot")
    page.click("Clear finished")
    page.wait_until(lambda: page.exists(".dropzone"), 10, "the drop zone")
    assert page.texts(".nav-item .count") == []
    assert page.app.page_errors() == []


def test_a_song_dropped_before_the_separation_model_waits_for_its_download(start, tmp_path, song):
    home = onboarded_home(tmp_path, splitMode="stems")  # per instrument: needs the model, which is missing
    model = STAND_IN_MODEL.read_bytes()
    slow = SlowFile(model, piece=16, pause=0.3)  # about four seconds
    with RouteServer({"/models/" + MODEL_FILE: slow}) as server:
        page = start("midi-waits", home=home, env=dict(stand_in_model_env(), QUORVEL_MODEL_BASE=server.base))
        page.wait_ready()

        page.app.drop([song])
        page.wait_until(lambda: any(t.endswith("(your song starts automatically when it's done)")
                                    for t in page.texts(".notice > span:first-child")), 15, "the waiting download")
        assert not page.exists(".job")
        page.screenshot("midi-waiting-for-model")
        page.wait_until(lambda: page.exists(".job .job-status.done"), 120, "the song to run once the model is in")
        assert not page.exists(".notice")
        assert len(page.texts(".job .tab")) == 4
        assert server.paths() == ["/models/" + MODEL_FILE]
        assert (home.data / "models" / MODEL_FILE).read_bytes() == model
