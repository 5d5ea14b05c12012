"""What a new user's drops show in the real window: with the default split
mode and a model server that refuses at once, the "Model download failed: …"
notice stays after every drop; a song whose name holds a right-to-left
override reads as its characters come, with the override shown as a mark;
and the drop zone's border under the pointer is the theme's --accent."""
import shutil
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from conftest import onboarded_home
from lirra_page import box_of, crop
from lirra_window import free_port
from songs import chord_and_melody

ACCENT = "rgb(109, 79, 196)"  # --accent, #6d4fc4


def test_a_model_download_refused_at_once_stays_reported_after_every_drop(start, tmp_path):
    home = onboarded_home(tmp_path)  # split mode unset: "stems", and no separation model
    song = chord_and_melody(str(tmp_path / "in"), "First song")
    closed = free_port()  # nothing listens there: every connection is refused at once
    page = start("model-refused", home=home, env={"QUORVEL_MODEL_BASE": f"http://127.0.0.1:{closed}"})
    page.wait_ready()

    # The reply to the download's start and the download's failure race each
    # other; several drops give the race several chances.
    for attempt in range(5):
        page.app.drop([song])
        notice = page.wait_until(lambda: (page.notice() or "").startswith("Model download failed: ") and page.notice(),
                                 20, f"the failure notice of drop {attempt + 1}")
        time.sleep(1.0)  # long after the reply and every event of this download
        assert page.notice() == notice, (attempt, notice, page.notice())
        assert page.texts(".notice > span:first-child") == [notice], attempt  # no download line either
        assert page.texts(".job") == [] and page.texts(".nav-item .count") == []
        if attempt == 0:
            shot = page.screenshot("model-refused")
            crop(shot, box_of(page.app, ".notice"), "model-refused-notice")
        page.click("✕", within="notice")
        page.wait_until(lambda: page.notice() is None, 10, "the notice to go")
    assert not (home.data / "models" / "stemsplit_fp16weights.onnx").exists()
    assert page.app.page_errors() == []


def test_a_name_with_a_right_to_left_override_reads_in_its_own_order(start, tmp_path):
    home = onboarded_home(tmp_path, splitMode="song")
    rendered = chord_and_melody(str(tmp_path / "in"), "live")
    song = tmp_path / "live\u202Egnp.wav"
    shutil.copyfile(rendered, song)
    page = start("bidi-name", home=home)
    page.wait_ready()

    page.app.drop([str(song)])
    page.wait_until(lambda: page.exists(".job .job-status.done"), 120, "the transcription to finish")
    name = page.js("""
        const e = document.querySelector('.job .job-name');
        const text = e.firstChild;
        const lefts = [];
        for (let i = 0; i < text.length; i++) {
          const r = document.createRange();
          r.setStart(text, i);
          r.setEnd(text, i + 1);
          lefts.push(r.getBoundingClientRect().left);
        }
        return {tag: e.tagName, text: e.textContent, title: e.title, lefts};""")
    assert name["tag"] == "BDI"
    assert name["text"] == "live\ufffdgnp.wav"
    assert name["title"].endswith("/live\ufffdgnp.wav")
    # Each character stands to the right of the one before it: the name is not reordered.
    assert name["lefts"] == sorted(name["lefts"]) and len(set(name["lefts"])) == len(name["lefts"]), name
    shot = page.screenshot("bidi-name")
    crop(shot, box_of(page.app, ".job .job-head"), "bidi-name-head")
    assert page.app.page_errors() == []


def test_the_drop_zone_border_under_the_pointer_is_the_accent(start, tmp_path):
    home = onboarded_home(tmp_path, splitMode="song")
    page = start("dropzone-hover", home=home)
    page.wait_ready()
    border = "return getComputedStyle(document.querySelector('.dropzone')).borderTopColor"
    assert page.js(border) == "rgb(47, 42, 61)"  # --border
    ActionChains(page.driver).move_to_element(page.driver.find_element(By.CSS_SELECTOR, ".dropzone")).perform()
    page.wait_until(lambda: page.js(border) == ACCENT, 5, "the hover border", detail=lambda: page.js(border))
    shot = page.screenshot("dropzone-hover")
    crop(shot, box_of(page.app, ".dropzone"), "dropzone-hover-crop")
    assert page.app.page_errors() == []
