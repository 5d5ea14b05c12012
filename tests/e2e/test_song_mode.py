"""Split mode "song" through the window: a rendered chord and melody dropped
on the window is transcribed with visible progress; the finished row shows
tempo, key and the "notes" track, whose piano roll holds exactly the played
pitches; the practice player plays the track at half speed through the asset
protocol, started by the page and, after the screen was left and shown again,
by a press on its own play button; "Save MIDI…" and "Save sheet…" write files
that mido and music21 read back with the same pitches."""
import os
import re
import subprocess
import time
from pathlib import Path
from urllib.parse import unquote, urlparse

from music21 import converter
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from support import songs
from lirra_page import (click, exists, go, job_row_history, jobs, record, saved_settings, set_split_mode, settings_select,
                        shot, skip_wizard, wait_notice, wait_until, watch_job_rows)
from support.pixels import crop_colours
from support.roll import playhead_x, read_roll, roll_box

PITCHES = set(songs.CHORD) | set(songs.MELODY)
PLAYER = "const a = document.querySelector('.player-row audio');\n"
# The play button's centre in the web engine's audio controls, from the
# element's left edge (after the 15 s back button).
PLAY_BUTTON_X = 56
# The practice player's media events from now on, with the page's clock (ms).
WATCH_PLAYER = """const a = document.querySelector('.player-row audio');
    const t0 = performance.now();
    window.__playerEvents = [];
    for (const name of ['loadeddata', 'canplay', 'play', 'playing', 'waiting', 'stalled', 'pause', 'error'])
      a.addEventListener(name, () => window.__playerEvents.push([name, Math.round(performance.now() - t0)]));"""
# The player's state and events, for the message of a failure.
PLAYER_STATE = """const a = document.querySelector('.player-row audio');
    return {time: a.currentTime, paused: a.paused, readyState: a.readyState, networkState: a.networkState,
            rate: a.playbackRate, error: a.error && a.error.message, playError: window.__playError ?? null,
            buffered: Array.from({length: a.buffered.length}, (_, i) => [a.buffered.start(i), a.buffered.end(i)]),
            events: window.__playerEvents}"""


def cli_tempo_and_key(exe, song, out):
    """Tempo and key as the command-line tool beside the app reports them."""
    cli = Path(exe).with_name("lirra-transcribe")
    if not cli.exists():
        return None
    r = subprocess.run([str(cli), song, "--out-dir", str(out)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    tempo = re.search(r"tempo:\s*([\d.]+)", r.stdout)
    key = re.search(r"key:\s*(.+)", r.stdout)
    return (float(tempo.group(1)) if tempo else None), (key.group(1).strip() if key else None)


def test_a_dropped_song_is_transcribed_shown_played_and_saved(exe, launch, tmp_path, artefacts):
    home = tmp_path / "home"
    song = songs.render_song(str(tmp_path / "music"), "chords and melody")
    app = launch(home, "song-mode")
    skip_wizard(app)

    set_split_mode(app, "song")
    assert settings_select(app).first_selected_option.text == "Split by song"
    wait_until(lambda: (saved_settings(home) or {}).get("splitMode") == "song", 10, 'splitMode "song" saved')
    shot(app, "01-settings-split-by-song")

    # Every state the job row passes through is recorded in the page as it is
    # drawn: a short song is transcribed faster than a test can look.
    watch_job_rows(app)
    app.drop([song])
    # A drop on the Settings screen switches to the MIDI screen and transcribes.
    app.wait_for("article.job", timeout=15)

    def finished():
        rows = jobs(app)
        if rows and rows[0]["state"] in ("done", "error", "cancelled"):
            return rows[0]
        return None

    row = wait_until(finished, 180, "the transcription to finish", interval=0.05)
    assert row["state"] == "done", row
    shown = job_row_history(app)
    record("job row states", " | ".join(shown))
    progress = [m for m in (re.fullmatch(r"transcribing (\d+)% \[(\d+)/(\d+)\]", s) for s in shown) if m]
    assert progress, shown
    assert all(int(m.group(1)) <= 100 for m in progress), shown
    assert any(int(m.group(2)) > 0 for m in progress), f"no progress report reached the bar: {shown}"
    assert shown[0].startswith("queued") or shown[0].startswith("transcribing"), shown
    assert shown[-1] == "done", shown
    assert row["name"] == "chords and melody.mp3"
    assert len(jobs(app)) == 1
    app.wait_for("canvas", timeout=10)
    time.sleep(0.5)
    picture = shot(app, "03-done-with-piano-roll")

    # Tempo and key: the badges, and the same values as the command-line tool.
    tempo_badge = next(b for b in row["badges"] if b.startswith("♩"))
    assert re.fullmatch(r"♩ \d+ BPM", tempo_badge), row["badges"]
    key_badge = [b for b in row["badges"] if not b.startswith("♩")]
    assert len(key_badge) == 1 and re.fullmatch(r"[A-G]#? (major|minor)", key_badge[0]), row["badges"]
    reference = cli_tempo_and_key(exe, song, tmp_path / "cli")
    if reference:
        tempo, key = reference
        if tempo is not None:
            assert tempo_badge == f"♩ {int(tempo + 0.5)} BPM", (tempo_badge, tempo)
        if key is not None:
            assert key_badge[0] == key
    # One track, "notes": no tabs, no "Save stems…".
    assert row["tabs"] == []
    assert "Save stems…" not in row["buttons"]
    assert {"Save sheet…", "Save MIDI…"} <= set(row["buttons"])

    # The piano roll: exactly the played pitches, the chord at the start and
    # the melody in its order after it. The melody's places are each key's
    # last start: the model also writes two of its keys over the held chord
    # (songs.CHORD_OCTAVES).
    lo, hi = min(PITCHES) - 2, max(PITCHES) + 2
    rows, width = read_roll(app, lo, hi)
    drawn = {p for p, starts in rows.items() if starts}
    assert drawn == PITCHES, sorted(drawn)
    last = {p: max(rows[p]) for p in drawn}
    assert max(last[p] for p in songs.CHORD) < min(last[p] for p in songs.MELODY)
    assert sorted(songs.MELODY, key=lambda p: last[p]) == list(songs.MELODY)
    # ...and the same region of a whole-window screenshot is a picture, not a blank.
    colours, size = crop_colours(picture, roll_box(app), artefacts / "03-piano-roll-crop.png")
    assert size[0] > 300 and size[1] > 100, size
    assert colours > 8, f"the piano roll's region holds {colours} colours"

    # The practice player at 0.5x through the asset protocol.
    click(app, "0.5×")
    assert exists(app, "button.speed.active") and app.js(
        "return document.querySelector('button.speed.active').textContent.trim()") == "0.5×"
    src = app.js("return document.querySelector('.player-row audio').src")
    assert "asset" in src and not src.startswith("file:"), src
    position = "return document.querySelector('.player-row audio').currentTime"
    app.js(WATCH_PLAYER)
    app.js("document.querySelector('.player-row audio').play().catch(e => { window.__playError = String(e); })")
    # The web engine's player (WebKitGTK 2.50 on GStreamer) applies a rate
    # other than 1 by seeking, and on a busy machine that seek can leave it
    # stopped for good: the element says it plays ("playing", often
    # "waiting" and "stalled") with its position near 0. The page pauses and
    # plays again a playing player whose position stands still (the events
    # in the artefacts' measurements show when it did); this test runs
    # without a second try. The harness notes how to log the engine's media
    # pipeline.
    try:
        wait_until(lambda: app.js(position) > 0.2, 20, "the player to play", interval=0.05)
    except AssertionError as e:
        raise AssertionError(f"{e}; player {app.js(PLAYER_STATE)}; served {app.asset_log()}") from None
    # Position and page clock read together, so the time a script takes to
    # reach the page does not count.
    sample = "return [document.querySelector('.player-row audio').currentTime, performance.now() / 1000]"
    record("player events at 0.5x, started by the page", app.js("return window.__playerEvents"))
    p0, t0 = app.js(sample)
    time.sleep(3)
    p1, t1 = app.js(sample)
    state = app.js("""const a = document.querySelector('.player-row audio');
                      return [a.playbackRate, a.paused, a.error && a.error.message, window.__playError ?? null]""")
    assert state == [0.5, False, None, None], state
    # Half speed: the position runs at about half the clock's pace.
    pace = (p1 - p0) / (t1 - t0)
    record("practice player pace at 0.5x", f"{pace:.3f}")
    assert 0.3 < pace < 0.7, (p0, t0, p1, t1)
    # The piano roll's playhead follows the player.
    app.js("document.querySelector('.player-row audio').pause()")
    time.sleep(0.3)
    at = app.js(position)
    duration = app.js("return document.querySelector('.player-row audio').duration")
    x = wait_until(lambda: playhead_x(app), 5, "the playhead on the roll")
    assert abs(x - at / duration * width) < 8, (x, at, duration, width)
    shot(app, "04-played-at-half-speed")
    track = unquote(urlparse(src).path).lstrip("/")
    assert "/output/" in track, track
    served = [line for line in app.asset_log() if track in line.replace("//", "/")]
    assert served and all(re.search(r"\b(200|206)$", line) for line in served), app.asset_log()
    # The dropped file itself, outside the jobs' output, is not served.
    outside = app.js("""return new Promise(done => {
        const a = new Audio(window.__LIRRA__.convertFileSrc(arguments[0]));
        a.onerror = () => done('refused');
        a.oncanplay = () => done('played');
        a.load();
        setTimeout(() => done('no answer'), 10000); })""", song)
    assert outside == "refused", outside

    # Back on the MIDI screen, the job has a new player at its speed that
    # reads only its track's metadata until it is started; a press on its play
    # button (the second button of the engine's controls) plays it at half
    # speed, and from then on it asks for the whole track.
    go(app, "Settings")
    go(app, "MIDI")
    fresh = PLAYER + "return [a.preload, a.playbackRate, a.currentTime, a.paused, a.readyState >= 1]"
    wait_until(lambda: app.js(fresh)[-1], 10, "the new player's metadata")
    assert app.js(fresh) == ["metadata", 0.5, 0, True, True]
    app.js(WATCH_PLAYER)
    audio = app.driver.find_element(By.CSS_SELECTOR, ".player-row audio")
    ActionChains(app.driver).move_to_element_with_offset(audio, PLAY_BUTTON_X - audio.size["width"] // 2, 0) \
        .click().perform()
    try:
        wait_until(lambda: app.js(position) > 0.2, 20, "the player to play after a press on its play button",
                   interval=0.05)
    except AssertionError as e:
        raise AssertionError(f"{e}; player {app.js(PLAYER_STATE)}") from None
    record("player events at 0.5x, started by its play button", app.js("return window.__playerEvents"))
    assert app.js(PLAYER + "return [a.playbackRate, a.paused, a.error, a.preload]") == [0.5, False, None, "auto"]
    app.js(PLAYER + "a.pause()")
    shot(app, "05-played-again-from-its-play-button")

    # Save MIDI… and Save sheet… through the dialogs.
    out = tmp_path / "saved"
    out.mkdir()
    app.answer_dialogs([str(out / "take.mid")])
    click(app, "Save MIDI…")
    wait_notice(app, "Saved take.mid")
    app.answer_dialogs([str(out / "take.musicxml")])
    click(app, "Save sheet…")
    wait_notice(app, "Saved take.musicxml. Opens in MuseScore, Finale, Sibelius and Dorico.")
    shot(app, "06-saved")

    notes = songs.midi_note_ons(out / "take.mid")
    assert {k for t, k in notes if t < 1.9} == set(songs.CHORD) | set(songs.CHORD_OCTAVES), notes
    assert [k for t, k in sorted(notes) if t >= 1.9] == list(songs.MELODY), notes
    score = converter.parse(str(out / "take.musicxml"), format="musicxml")
    assert {p.midi for n in score.flatten().notes for p in n.pitches} == PITCHES
    assert sorted(os.listdir(out)) == ["take.mid", "take.musicxml"]
    assert app.page_errors() == []
