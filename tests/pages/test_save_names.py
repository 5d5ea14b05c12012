"""Saving the results of a song whose file name takes the whole 255 bytes of a
Linux file name, in 1-byte and in 4-byte characters, through the real save
dialogs of the window: "Save MIDI…", "Save sheet…" and a stem's "Save…" each
propose a name that fits, which the dialog accepts as it stands (the song's
part cut on a character boundary, the ending whole), the file is written under
it and the notice names it; "Save all…" writes every stem under one song part
that fits. The proposed names' lengths are recorded."""
import os
import shutil
import time

from conftest import onboarded_home, stand_in_model_env
from lirra_page import record
from songs import chord_and_melody

# Two song names of 255 bytes with ".wav": letters, and emoji (4 bytes each).
SONGS = {
    "1-byte": ("Live_at_the_Philharmonie_" * 11)[:251] + ".wav",
    "4-byte": "abc" + "\U0001F3B5" * 62 + ".wav",
}
STEMS = ["drums", "bass", "other", "vocals", "instrumental"]


def nbytes(text):
    return len(text.encode())


def save_in_real_dialog(page, desk, button, folder):
    """Clicks `button` (an element), accepts the name the save dialog proposes
    inside `folder` and returns the notice that follows."""
    page.app.js("document.querySelectorAll('.notice .dismiss').forEach(b => b.click())")
    button.click()
    dialog = desk.wait_window("Save", timeout=30)
    time.sleep(0.5)  # the dialog's entry takes keys once it has mapped
    desk.xdotool("windowfocus", "--sync", dialog)
    # The proposed name stays as it is: the folder goes in front of it.
    desk.xdotool("key", "Home")
    desk.xdotool("type", "--delay", "10", str(folder) + "/")
    desk.screenshot(f"save-names-dialog-{len(os.listdir(folder))}")
    desk.xdotool("key", "Return")
    return page.wait_until(lambda: page.notice(), 30, f"the notice after {button.text}",
                           detail=lambda: [n for _, n in desk.x_windows()])


def check_saved(kind, song, ending, folder, notice, what):
    """The one new file in `folder`: the song's part cut to fit, the ending whole."""
    names = os.listdir(folder)
    assert len(names) == 1, (what, names)
    name = names[0]
    record(f"save names {kind}: {what} proposed bytes", nbytes(name))
    assert notice.startswith(f"Saved {name}"), (what, notice)
    assert nbytes(name) <= 255 and nbytes(name) > 255 - 4, (what, nbytes(name))
    assert name.endswith(ending) and song.startswith(name[:-len(ending)]), (what, name)
    os.remove(os.path.join(folder, name))


def test_every_save_of_a_255_byte_song_proposes_a_name_that_fits(start, desk, tmp_path):
    home = onboarded_home(tmp_path, splitMode="song")
    home.install_stand_in_model()
    music = tmp_path / "music"
    paths = {}
    for kind, name in SONGS.items():
        assert nbytes(name) == 255
        paths[kind] = music / name
        shutil.copyfile(chord_and_melody(str(music), "song"), paths[kind])
    page = start("save-names", home=home, env=stand_in_model_env())
    page.wait_ready()
    saved = tmp_path / "saved"
    saved.mkdir()

    page.app.drop([paths["1-byte"], paths["4-byte"]])
    page.wait_until(lambda: len(page.texts(".job .job-status.done")) == 2, 180, "both transcriptions")
    for index, (kind, name) in enumerate(SONGS.items()):
        song = name[:-4]
        record(f"save names {kind}: unfitted proposals (bytes)",
               {e: nbytes(song + e) for e in (".mid", ".musicxml", " - instrumental.wav")})
        row = page.driver.find_elements("css selector", "article.job")[index]
        for label, ending in (("Save MIDI…", ".mid"), ("Save sheet…", ".musicxml")):
            button = [b for b in row.find_elements("css selector", "button") if b.text == label][0]
            notice = save_in_real_dialog(page, desk, button, saved)
            check_saved(kind, song, ending, saved, notice, label)

    page.nav("Stems")
    page.app.drop([paths["1-byte"], paths["4-byte"]])
    page.wait_until(lambda: len(page.texts(".job .job-status.done")) == 2, 180, "both separations")
    for index, (kind, name) in enumerate(SONGS.items()):
        song = name[:-4]
        card = page.driver.find_elements("css selector", "article.job")[index]
        # The stem with the longest name.
        button = card.find_elements("css selector", ".stem-row button")[STEMS.index("instrumental")]
        notice = save_in_real_dialog(page, desk, button, saved)
        check_saved(kind, song, " - instrumental.wav", saved, notice, "a stem's Save…")

        folder = tmp_path / "all" / kind
        folder.mkdir(parents=True)
        page.app.answer_dialogs([str(folder)])
        [b for b in card.find_elements("css selector", "button") if b.text == "Save all…"][0].click()
        page.wait_until(lambda: page.notice() == f"Saved {len(STEMS)} files to {folder}", 30, "Save all's notice")
        files = sorted(os.listdir(folder))
        record(f"save names {kind}: Save all… longest name (bytes)", max(nbytes(f) for f in files))
        parts = {f[:f.rindex(" - ")] for f in files}
        assert len(parts) == 1 and song.startswith(parts.pop()), files
        assert sorted(f[f.rindex(" - "):] for f in files) == sorted(f" - {s}.wav" for s in STEMS), files
        assert all(nbytes(f) <= 255 for f in files), [nbytes(f) for f in files]
    page.screenshot("save-names-stems")
    assert page.app.page_errors() == []
