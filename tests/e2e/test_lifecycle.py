"""The application's life as a process: settings made on the Settings screen
are there after a restart (and act: no update check, no wizard); a second
start hands over to the running window and exits 0; closing the window while
a job runs ends the process promptly with status 0."""
import subprocess
import time

from lirra_page import (exists, go, jobs, record, saved_settings, set_split_mode, settings_select, shot, skip_wizard,
                        switch_row, wait_until)
from support import songs

SWITCHES = ("Use the graphics card for separation when available",
            "Automatically check for updates",
            "Share anonymous usage statistics")


def test_settings_survive_a_restart(launch, api, tmp_path):
    home = tmp_path / "home"
    app = launch(home, "restart-1")
    skip_wizard(app)
    assert any(r.path.startswith("/api/updates/") for r in api.log()), "no update check at the first start"
    set_split_mode(app, "song")
    for title in SWITCHES:
        box = switch_row(app, title)
        assert box.is_selected()
        box.click()
        wait_until(lambda: not switch_row(app, title).is_selected(), 5, f"{title} off")
    shot(app, "restart-01-settings-changed")
    # Each change is saved without being awaited: the file has them all first.
    wanted = {"gpu": "off", "splitMode": "song", "analytics": False, "checkUpdates": False}
    wait_until(lambda: saved_settings(home) == wanted, 10, "the settings file to hold the changes")
    app.close_window()
    assert app.wait_exit(30) == 0

    before = len(api.log())
    again = launch(home, "restart-2")
    again.wait_for(".view-col", timeout=30)
    time.sleep(2)
    assert not exists(again, ".wizard-overlay")
    go(again, "Settings")
    assert settings_select(again).first_selected_option.get_attribute("value") == "song"
    assert [switch_row(again, t).is_selected() for t in SWITCHES] == [False, False, False]
    shot(again, "restart-02-settings-after-restart")
    go(again, "MIDI")
    assert "Split by song" in again.js("return document.querySelector('button.mode').textContent")
    assert not any(r.path.startswith("/api/updates/") for r in api.log()[before:]), api.log()[before:]
    assert again.page_errors() == []


def test_a_second_start_focuses_the_first_window_and_exits_0(launch, desk, exe, tmp_path):
    home = tmp_path / "home"
    app = launch(home, "single-instance")
    skip_wizard(app)
    wait_until(lambda: app.js("return document.hasFocus()"), 10, "the window to have the focus at start")
    # Another program's window takes the focus away.
    with desk.focus_elsewhere(home):
        wait_until(lambda: not app.js("return document.hasFocus()"), 10, "the window to lose the focus")
        time.sleep(1)
        assert not app.js("return document.hasFocus()"), "the focus came back by itself"
        shot(app, "second-start-01-focus-elsewhere")
        started = time.monotonic()
        status = desk.run_second_instance(exe, home=home)
        took = time.monotonic() - started
        record("second start until its exit (s)", f"{took:.2f}")
        assert status == 0
        assert took < 30, took
        # The first window is still there, answering, and has the focus back.
        assert app.alive()
        wait_until(lambda: app.js("return document.hasFocus()"), 10, "the first window to get the focus back")
        assert exists(app, ".view-col")
        shot(app, "second-start-02-focused-again")
        assert [name for _id, name in desk.x_windows() if name == "Quorvel Lirra"] == ["Quorvel Lirra"]


def test_closing_the_window_during_a_job_ends_promptly(launch, tmp_path):
    short = songs.render_song(str(tmp_path / "music"), "short", ext="wav")
    long_song = str(tmp_path / "music" / "long song.mp3")
    subprocess.run(["sox", "-q", short, long_song, "repeat", "90"], check=True)  # about 10 minutes of audio
    home = tmp_path / "home"
    app = launch(home, "close-during-job")
    skip_wizard(app)
    set_split_mode(app, "song")
    app.drop([long_song])
    wait_until(lambda: (jobs(app) or [{}])[0].get("state") == "working", 60, "the job to run")
    shot(app, "close-01-job-running")
    started = time.monotonic()
    app.close_window()
    status = app.wait_exit(30)
    took = time.monotonic() - started
    record("closing during a job until the process ended (s)", f"{took:.2f}")
    assert status == 0
    assert took < 15, f"the process took {took:.1f} s to end"
    assert not app.alive()


def test_songs_named_at_start_are_dropped_on_the_window(launch, tmp_path):
    """What `scripts/run.sh song.mp3` does: the songs come in through
    LIRRA_AUTODROP and are transcribed as if dropped."""
    first = songs.render_song(str(tmp_path / "music"), "one")
    home = tmp_path / "home"
    # The first start only records the split mode "song"; the second one is
    # the run command's.
    app = launch(home, "autodrop-settings")
    skip_wizard(app)
    set_split_mode(app, "song")
    wait_until(lambda: (saved_settings(home) or {}).get("splitMode") == "song", 10, 'splitMode "song" saved')
    app.close_window()
    assert app.wait_exit(30) == 0

    app = launch(home, "autodrop", env={"LIRRA_AUTODROP": f" {first} ;;"})
    row = wait_until(lambda: [r for r in jobs(app) if r["state"] in ("done", "error")], 120,
                     "the dropped song's job to finish")[0]
    assert row["name"] == "one.mp3" and row["state"] == "done", row
    assert len(jobs(app)) == 1
    shot(app, "autodrop-01-song-from-the-run-command")
