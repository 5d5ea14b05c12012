"""The Stems screen, the Settings screen and the first-run wizard over the
real core. The separation model is the job engine's stand-in (bass = the mix,
vocals = half of it, drums and other silent), installed in the test's data
folder or downloaded through the wizard from a real server on 127.0.0.1."""
import hashlib
import re
import time
import wave

import numpy as np
import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.select import Select

from conftest import MODEL_FILE, STAND_IN_MODEL, Home, onboarded_home, stand_in_model_env
from lirra_loopback import RouteServer, SlowFile
from lirra_page import box_of, crop
from songs import chord_and_melody

STEMS = ["drums", "bass", "other", "vocals", "instrumental"]
LABELS = ["🥁 drums", "🎸 bass", "🎹 other", "🎤 vocals", "🎼 instrumental"]


def stem_audio(name):
    return ("Array.from(document.querySelectorAll('.stem-row')).find("
            f"r => r.querySelector('.stem-name').textContent.endsWith(' {name}')).querySelector('audio')")


def audio_of(page, name):
    return page.js(f"const a = {stem_audio(name)};"
                   "return {time: a.currentTime, paused: a.paused, src: a.currentSrc || a.src};")


def read_wav(path):
    with wave.open(str(path)) as w:
        frames = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        return (w.getnchannels(), w.getframerate(), w.getsampwidth()), frames


def test_a_separation_job_plays_a_stem_and_saves_them_all(start, tmp_path):
    home = onboarded_home(tmp_path)
    home.install_stand_in_model()
    song = chord_and_melody(str(tmp_path / "in"), "Duet")
    page = start("stems", home=home, env=stand_in_model_env())
    page.wait_ready()

    page.nav("Stems")
    page.wait_until(lambda: page.text(".view-title") == "Stems", 10, "the Stems screen")
    page.app.drop([song])
    page.wait_until(lambda: page.exists(".job .job-status.done"), 120, "the separation to finish")
    assert page.text(".job .job-name") == "Duet.wav"
    assert page.texts(".nav-item .count") == ["1"]  # on "Stems"; the MIDI list stays empty
    assert page.js("return Array.from(document.querySelectorAll('.stem-name'), e => e.textContent)") == LABELS
    assert page.texts(".job-head button") == ["Save all…"]
    srcs = page.js("return Array.from(document.querySelectorAll('.stem-row audio'), a => a.src)")
    assert all(s.startswith("http://asset.localhost/") for s in srcs), srcs
    page.screenshot("stems-done")
    assert page.app.asset_log() == []  # the players fetch nothing before they are started

    # A stem plays through the asset protocol; starting another pauses it.
    page.js(f"return {stem_audio('bass')}.play().then(() => 'ok', e => String(e))")
    page.wait_until(lambda: audio_of(page, "bass")["time"] > 0.3, 20, "the bass stem to play")
    served = [line for line in page.app.asset_log() if line.split(" ")[1].endswith("/job-1/bass.wav")]
    assert served and all(line.endswith((" 200", " 206")) for line in served), page.app.asset_log()
    page.js(f"return {stem_audio('vocals')}.play().then(() => 'ok', e => String(e))")
    page.wait_until(lambda: audio_of(page, "vocals")["time"] > 0.1, 20, "the vocals stem to play")
    assert audio_of(page, "bass")["paused"]
    page.js(f"{stem_audio('vocals')}.pause()")
    page.screenshot("stems-playing")

    # One stem through the save dialog: a byte copy of the job's file.
    job_dir = home.output / "job-1"
    mine = tmp_path / "vocals-copy.wav"
    page.app.answer_dialogs([str(mine)])
    page.driver.execute_script(f"{stem_audio('vocals')}.parentElement.querySelector('button').click()")
    page.wait_until(lambda: page.notice() == "Saved vocals-copy.wav", 15, "the stem save notice")
    assert mine.read_bytes() == (job_dir / "vocals.wav").read_bytes()

    # "Save all…" into a chosen folder: every stem as "<song> - <stem>.wav".
    folder = tmp_path / "all stems"
    folder.mkdir()
    page.app.answer_dialogs([str(folder)])
    page.click("Save all…")
    page.wait_until(lambda: page.notice() == f"Saved 5 files to {folder}", 15, "the save-all notice")
    assert sorted(p.name for p in folder.iterdir()) == sorted(f"Duet - {s}.wav" for s in STEMS)
    level = {}
    for s in STEMS:
        form, frames = read_wav(folder / f"Duet - {s}.wav")
        assert form == (2, 44100, 2), (s, form)
        level[s] = float(np.abs(frames.astype(float)).mean())
    # The stand-in model's gains, seen in the saved files.
    assert level["drums"] == 0 and level["other"] == 0, level
    assert level["bass"] > 100 and level["vocals"] == pytest.approx(level["bass"] / 2, rel=0.05), level
    assert level["instrumental"] == pytest.approx(level["bass"], rel=0.05), level
    page.screenshot("stems-saved")

    # The Settings screen knows the model is installed and saves a change at once.
    page.nav("Settings")
    page.wait_until(lambda: page.exists(".settings-page .ok-chip"), 10, "the Settings screen")
    assert page.text(".srow.dl .ok-chip") == "Installed"
    Select(page.driver.find_element(By.CSS_SELECTOR, ".settings-page select")).select_by_visible_text("Split by song")
    page.wait_until(lambda: home.read_settings().get("splitMode") == "song", 10, "the split mode to be saved")
    shot = page.screenshot("settings")
    crop(shot, box_of(page.app, ".settings-page"), "settings-crop")
    # No MCP server program beside this build's program: the panel says so.
    page.js("document.querySelector('.settings-page section:last-of-type').scrollIntoView()")
    assert "MCP server not found" in page.texts(".settings-page .stitle")
    page.screenshot("settings-mcp")
    assert page.app.page_errors() == []


def test_the_wizard_shows_on_the_first_start_and_not_on_the_second(start, tmp_path):
    home = Home(tmp_path / "home")  # no marker, no settings: a first start
    model = STAND_IN_MODEL.read_bytes()
    routes = {"/models/" + MODEL_FILE: (200, model, "application/octet-stream")}
    with RouteServer(routes) as server:
        env = dict(stand_in_model_env(), QUORVEL_MODEL_BASE=server.base)
        page = start("wizard-first", home=home, env=env)
        page.app.wait_for(".wizard", timeout=30)
        steps = lambda: page.texts(".wizard .step.on")  # noqa: E731
        assert steps() == ["Welcome"]
        assert page.text(".wizard h3") == "Welcome to Quorvel Lirra"
        page.wait_until(lambda: page.footer_status() == "Ready", 60, "the engine to report Ready")
        page.screenshot("wizard-1-welcome")
        # Usage statistics off: stored when the wizard finishes.
        page.driver.find_element(
            By.XPATH, "//label[contains(@class,'pref')][.//span[.='Send anonymous usage statistics']]").click()

        page.click("Continue", within="wizard")
        page.wait_until(lambda: steps() == ["Downloads"], 10, "the downloads step")
        assert page.text(".wizard h3") == "One-time downloads"
        assert page.text(".wizard .pick-state") == "158 MB · click to download"
        page.screenshot("wizard-2-downloads")
        page.driver.find_element(By.CSS_SELECTOR, ".wizard .pick").click()
        page.wait_until(lambda: page.text(".wizard .pick-state") == "Installed", 30, "the model download")
        assert server.paths() == ["/models/" + MODEL_FILE]
        assert (home.data / "models" / MODEL_FILE).read_bytes() == model
        page.screenshot("wizard-2-downloads-installed")

        page.click("Continue", within="wizard")
        page.wait_until(lambda: steps() == ["Ready"], 10, "the last step")
        assert page.text(".wizard h3") == "You are ready"
        page.screenshot("wizard-3-ready")
        page.click("Open Quorvel Lirra", within="wizard")
        page.wait_until(lambda: not page.exists(".wizard"), 10, "the wizard to close")
        page.wait_until(lambda: home.marker.is_file(), 10, "the first-run marker")
        assert home.marker.read_text() == "1"
        page.wait_until(lambda: (home.config / "settings.json").is_file(), 10, "the settings file")
        settings = home.read_settings()
        assert settings["analytics"] is False and settings["checkUpdates"] is True, settings
        page.screenshot("wizard-closed")
        assert page.app.page_errors() == []
        page.app.close_window()
        assert page.app.wait_exit(30) == 0

    again = start("wizard-second", home=home, env=stand_in_model_env())
    again.wait_ready()
    time.sleep(1.5)  # the start-up chain has answered "onboarded" long before
    assert not again.exists(".wizard")
    again.screenshot("wizard-second-start")
    # The settings replay it on demand.
    again.click("Settings")
    again.click("Replay")
    again.app.wait_for(".wizard", timeout=10)
    assert again.texts(".wizard .step.on") == ["Welcome"]
    assert again.app.page_errors() == []


def test_the_settings_screen_downloads_pauses_and_resumes_the_model(start, tmp_path):
    home = onboarded_home(tmp_path)
    # A stand-in download of 3 MiB, sent slowly enough to be watched; the
    # core takes it for the model by its length and digest.
    blob = np.random.default_rng(7).integers(0, 256, 3 * 1024 * 1024, dtype=np.uint8).tobytes()
    env = {"QUORVEL_MODEL_BYTES": str(len(blob)), "QUORVEL_MODEL_SHA256": hashlib.sha256(blob).hexdigest()}
    with RouteServer({"/models/" + MODEL_FILE: SlowFile(blob)}) as server:
        env["QUORVEL_MODEL_BASE"] = server.base
        page = start("settings-download", home=home, env=env)
        page.wait_ready()
        page.click("Settings")
        row = ".settings-page .srow.dl"
        page.wait_until(lambda: page.texts(f"{row} .sctl button") == ["Download"], 10, "the Download button")
        page.screenshot("settings-model-missing")

        page.click("Download", within="dl")
        page.wait_until(lambda: page.exists(f"{row} progress")
                        and re.fullmatch(r"[1-9]\d?%", page.text(f"{row} .msz")), 15, "the download's percent")
        assert page.texts(".notice > span:first-child")[0].startswith("Downloading the separation model… ")
        assert page.texts(".notice > span:first-child")[0].endswith(" / 3 MB")
        page.screenshot("settings-model-downloading")

        # Pause: the download ends as cancelled and keeps what it received.
        page.driver.find_element(By.CSS_SELECTOR, f"{row} button[title='Cancel']").click()
        page.wait_until(lambda: page.notice() == "Model download failed: download cancelled", 15, "the cancel")
        assert page.texts(f"{row} .sctl button") == ["Download"]
        part = home.data / "models" / (MODEL_FILE + ".part")
        kept = part.stat().st_size
        assert 0 < kept < len(blob), kept
        page.screenshot("settings-model-paused")

        # Resume: the rest is asked for from where it stopped.
        page.click("Download", within="dl")
        page.wait_until(lambda: page.texts(f"{row} .ok-chip") == ["Installed"], 30, "the model to be installed")
        assert server.ranges == [None, f"bytes={kept}-"], server.ranges
        assert (home.data / "models" / MODEL_FILE).read_bytes() == blob
        assert not part.exists()
        page.screenshot("settings-model-installed")
