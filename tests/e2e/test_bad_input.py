"""Bad input through the window: a text file dropped alone gets the page's
notice and no job; a damaged MP3 dropped with a good song fails in its own
row with the decoder's text while the good song is transcribed; nothing
crashes and the window closes cleanly afterwards."""
from support import songs
from lirra_page import jobs, notice, set_split_mode, shot, skip_wizard, wait_notice, wait_until

DROP_NOTICE = "Drop audio files (mp3, wav, flac, m4a, ogg)."


def test_text_files_and_damaged_mp3s_are_refused_in_their_place(launch, tmp_path):
    folder = tmp_path / "inputs"
    folder.mkdir()
    text = songs.text_file(str(folder))
    damaged = songs.damaged_mp3(str(folder))
    good = songs.render_song(str(folder), "good")
    app = launch(tmp_path / "home", "bad-input")
    skip_wizard(app)
    set_split_mode(app, "song")

    app.drop([text])
    wait_notice(app, DROP_NOTICE)
    shot(app, "01-text-file-dropped")
    assert jobs(app) == []
    # The notice closes with its button.
    app.js("document.querySelector('.notice .dismiss').click()")
    wait_until(lambda: notice(app) is None, 5, "the notice to close")

    app.drop([damaged, text, good])

    def both_finished():
        rows = jobs(app)
        return rows if len(rows) == 2 and all(r["state"] in ("done", "error") for r in rows) else None

    bad_row, good_row = wait_until(both_finished, 120, "both jobs to finish")
    shot(app, "02-damaged-mp3-failed")
    assert bad_row["name"] == "damaged.mp3" and good_row["name"] == "good.mp3"
    assert bad_row["state"] == "error" and bad_row["failed"] and bad_row["status"] == "failed", bad_row
    assert "unrecognized audio format" in bad_row["error"], bad_row
    assert bad_row["buttons"] == []
    assert good_row["state"] == "done" and not good_row["failed"], good_row
    # The text file among audio files is left out without a word.
    assert notice(app) is None
    assert app.page_errors() == []
    app.close_window()
    assert app.wait_exit(30) == 0
