"""The practice player with every kind of song the page accepts, as the common
encoders write them (ffmpeg, flac, oggenc, lame): each song is dropped and
transcribed whole, and on a machine made busy by the test itself its player
plays from its own play button, follows three clicks on the piano roll (one
before the position it had reached) and plays on at half speed. The player's
length is the song's, every seek lands where the roll was clicked and the
position runs on from there, and the web process never ends."""
import json
import os
import shutil
import subprocess
import sys
import time

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from conftest import Home, exe
from lirra_page import record, wait_until
from lirra_window import Desktop, LirraApp
from songs import chord_and_melody

# (row name, file name, command that writes it from the WAV rendering: {src} {dst}).
ENCODINGS = [
    ("wav", "Take wav.wav", None),
    ("flac-ffmpeg", "Take flac ffmpeg.flac", ["ffmpeg", "-loglevel", "error", "-i", "{src}", "{dst}"]),
    ("flac-flac", "Take flac flac.flac", ["flac", "--silent", "-o", "{dst}", "{src}"]),
    ("ogg-oggenc", "Take ogg oggenc.ogg", ["oggenc", "--quiet", "-o", "{dst}", "{src}"]),
    ("ogg-ffmpeg", "Take ogg ffmpeg.ogg", ["ffmpeg", "-loglevel", "error", "-i", "{src}", "-c:a", "libvorbis", "{dst}"]),
    ("mp3-lame", "Take mp3 lame.mp3", ["lame", "--quiet", "{src}", "{dst}"]),
    ("mp3-ffmpeg", "Take mp3 ffmpeg.mp3", ["ffmpeg", "-loglevel", "error", "-i", "{src}", "{dst}"]),
    # A variable bit rate without a Xing header ("-t"): the web engine would
    # guess the length from the first frames' bit rate.
    ("mp3-lame-vbr", "Take mp3 lame vbr.mp3", ["lame", "--quiet", "-V", "2", "-t", "{src}", "{dst}"]),
    ("m4a-ffmpeg", "Take m4a ffmpeg.m4a", ["ffmpeg", "-loglevel", "error", "-i", "{src}", "{dst}"]),
    ("aac-ffmpeg", "Take aac ffmpeg.aac", ["ffmpeg", "-loglevel", "error", "-i", "{src}", "{dst}"]),
]
# The rendered chord and melody, four times over: long enough that a seek
# guessed from a bitrate lands seconds away from the clicked time.
REPEATS = 4
# Where the roll is clicked, as shares of its width: forward twice, then back.
CLICKS = (0.55, 0.85, 0.25)
# The play button's centre in the web engine's audio controls, from the
# element's left edge (after the 15 s back button).
PLAY_BUTTON_X = 56
# How far a seek may land from the clicked time (the click is in whole pixels).
LANDING = 0.6

ROW = "const a = document.querySelectorAll('article.job')[arguments[0]].querySelector('.player-row audio');\n"
STATE = ROW + """return {time: a.currentTime, paused: a.paused, duration: a.duration, rate: a.playbackRate,
                 ready: a.readyState, error: a.error && a.error.code, preload: a.preload};"""
# Players read only their track's metadata until started; Ogg Vorbis, whose
# length and seeks are wrong when streamed, is read whole from the start.
PRELOAD_BEFORE_PLAY = {"ogg-oggenc": "auto", "ogg-ffmpeg": "auto"}


def make_songs(folder):
    """The song in every encoding, and its length in seconds."""
    one = chord_and_melody(str(folder / "render"), "once")
    wav = folder / "render" / "Take.wav"
    subprocess.run(["sox", "-q", one, str(wav), "repeat", str(REPEATS - 1)], check=True)
    seconds = float(subprocess.run(["soxi", "-D", str(wav)], check=True, capture_output=True, text=True).stdout)
    paths = []
    for _, name, command in ENCODINGS:
        dst = folder / name
        if command is None:
            shutil.copyfile(wav, dst)
        else:
            assert shutil.which(command[0]), f"{command[0]} is missing (scripts/setup.sh installs it)"
            subprocess.run([part.format(src=wav, dst=dst) for part in command], check=True, timeout=120)
        paths.append(dst)
    return paths, seconds


class BusyMachine:
    """Busy processes on all but two of the processors this test may use (at
    least one), each ending itself after `limit` seconds: the machine is busy,
    and the window tests that ctest runs beside this one keep room to run."""

    def __init__(self, limit=600):
        code = f"import time\nend = time.monotonic() + {limit}\nwhile time.monotonic() < end: pass\n"
        count = max(1, len(os.sched_getaffinity(0)) - 2)
        self.procs = [subprocess.Popen([sys.executable, "-c", code]) for _ in range(count)]

    def end(self):
        for p in self.procs:
            p.kill()
            p.wait()


@pytest.fixture(scope="module")
def players(tmp_path_factory):
    """The application with one finished whole-song job per encoding, in
    ENCODINGS order, on a busy machine."""
    root = tmp_path_factory.mktemp("formats")
    songs, seconds = make_songs(root / "in")
    home = Home(root / "home")
    home.mark_onboarded()
    home.write_settings(splitMode="song")
    with Desktop() as desk:
        app = LirraApp(exe(), desk, home=home.root, env=home.env(), name="player-formats")
        try:
            app.wait_for("#app > *")
            app.drop(songs)
            done = "return document.querySelectorAll('article.job .job-status.done').length"
            wait_until(lambda: app.js(done) == len(songs), 300, "every song to be transcribed", app=app,
                       detail=lambda: app.js("return Array.from(document.querySelectorAll('.job-status'), e => e.textContent)"))
            busy = BusyMachine()
            try:
                yield app, seconds
            finally:
                busy.end()
        finally:
            app.quit()


def web_process_ends(app):
    return app.stderr_path.read_text().count("the web process ended") if app.stderr_path.exists() else 0


def in_view(app, css, index):
    element = app.driver.find_elements(By.CSS_SELECTOR, css)[index]
    app.js("arguments[0].scrollIntoView({block: 'center'})", element)
    return element


def press_play_button(app, index):
    audio = in_view(app, "article.job .player-row audio", index)
    ActionChains(app.driver).move_to_element_with_offset(audio, PLAY_BUTTON_X - audio.size["width"] // 2, 0) \
        .click().perform()


def click_roll(app, index, share, seconds):
    """Clicks the roll at `share` of its width; the song time under the click."""
    canvas = in_view(app, "article.job .roll canvas", index)
    width = canvas.size["width"]
    x = int(width * share)
    ActionChains(app.driver).move_to_element_with_offset(canvas, x - width // 2, 0).click().perform()
    return (x + 0.5) / width * seconds


# A raw AAC stream (ADTS) carries no length and no index, so the web engine
# would guess its duration from the bitrate of its first frames and seek by
# that guess: the job hands the player an M4A copy of its frames instead. An
# MP3 at a variable bit rate without a length header gets an MP3 copy of its
# frames behind a Xing header.
def rows():
    for i, (row, _, _) in enumerate(ENCODINGS):
        yield pytest.param(i, row, id=row)


@pytest.mark.parametrize("index,row", rows())
def test_the_player_plays_seeks_and_slows_every_kind_of_song(players, index, row):
    app, seconds = players
    state = lambda: app.js(STATE, index)  # noqa: E731
    ends_before = web_process_ends(app)
    journey = {"row": row}

    first = wait_until(lambda: (s := state()) and s["ready"] >= 1 and s, 20, "the player's metadata", app=app)
    journey["duration"] = round(first["duration"], 2)
    assert first["duration"] == pytest.approx(seconds, abs=0.5), f"{row}: the player's length is not the song's: {first}"
    assert first["preload"] == PRELOAD_BEFORE_PLAY.get(row, "metadata"), first

    press_play_button(app, index)
    wait_until(lambda: state()["time"] > 0.3, 20, f"{row} to play from its play button", app=app, detail=state)
    assert state()["preload"] == "auto"

    journey["seeks"] = []
    for share in CLICKS:
        asked = click_roll(app, index, share, seconds)
        landed = wait_until(lambda: (s := state()) and abs(s["time"] - asked) < LANDING + 1.5 and s, 10,
                            f"{row}: the seek to {asked:.2f} s", app=app, detail=state)
        # It plays on from where it landed (within the wait, at most 11 s further).
        moving = wait_until(lambda: (s := state()) and not s["paused"] and s["time"] > asked + 0.5 and s, 10,
                            f"{row}: playing on after the seek to {asked:.2f} s", app=app, detail=state)
        assert moving["time"] < asked + 11, f"{row}: asked {asked:.2f} s, then played from {moving['time']:.2f} s"
        journey["seeks"].append({"asked": round(asked, 2), "landed": round(landed["time"], 2),
                                 "then": round(moving["time"], 2)})
        assert abs(landed["time"] - asked) < LANDING, f"{row}: asked {asked:.2f} s, landed {landed['time']:.2f} s"

    app.driver.find_elements(By.CSS_SELECTOR, "article.job")[index].find_element(
        By.XPATH, ".//button[normalize-space()='0.5×']").click()
    wait_until(lambda: state()["rate"] == 0.5, 5, f"{row} at half speed", app=app)
    sample = ROW + "return [a.currentTime, performance.now() / 1000]"
    time.sleep(0.5)
    p0, t0 = app.js(sample, index)
    time.sleep(2.5)
    p1, t1 = app.js(sample, index)
    journey["pace at 0.5x"] = round((p1 - p0) / (t1 - t0), 3)
    app.js(ROW + "a.pause()", index)
    app.screenshot(f"player-{row}")
    record(f"player {row}", json.dumps(journey))
    assert 0.35 < journey["pace at 0.5x"] < 0.65, journey
    assert state()["error"] is None
    assert web_process_ends(app) == ends_before, f"{row}: the web process ended"
