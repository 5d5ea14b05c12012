"""A web process that ends under the window after two finished jobs: the
window loads the page again at its start, and a message dialog over it tells
the user that the window stopped unexpectedly and was reloaded, that the
earlier results are no longer shown and that their files stay in the output
folder; the files are still there."""
import os
import signal
import subprocess
import time

from conftest import onboarded_home
from lirra_window import Desktop, web_process_of
from songs import chord_and_melody

DIALOG_TITLE = "Quorvel Lirra: the window was reloaded"


def wait_for(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


def test_a_page_crash_after_two_jobs_is_told_and_their_files_stay(start, desk, tmp_path):
    home = onboarded_home(tmp_path, splitMode="song")
    page = start("page-crash", home=home)
    page.wait_ready()
    songs = [chord_and_melody(str(tmp_path / "in"), name) for name in ("First take", "Second take")]
    page.app.drop(songs)
    page.wait_until(lambda: len(page.texts(".job .job-status.done")) == 2, 180, "both jobs to finish")
    page.screenshot("page-crash-before")
    files = sorted(p.relative_to(home.output) for p in home.output.rglob("*") if p.is_file())
    assert {p.parts[0] for p in files} == {"job-1", "job-2"}, files

    web = web_process_of(page.app.pid)
    assert web, "no web process"
    os.kill(web, signal.SIGKILL)

    dialog = desk.wait_window(DIALOG_TITLE, timeout=60)
    # The page behind it has been loaded again by a new web process.
    wait_for(lambda: web_process_of(page.app.pid) not in (None, web), 60, "a new web process")
    assert "the web process ended" in page.app.stderr_path.read_text()
    time.sleep(1)  # the dialog's first paint
    desk.screenshot("page-crash-dialog")
    # It belongs to the window.
    transient = subprocess.run(["xprop", "-id", dialog, "WM_TRANSIENT_FOR"], env={"DISPLAY": desk.display},
                               capture_output=True, text=True, timeout=30).stdout
    assert int(transient.split()[-1], 16) == int(page.app.x_window(), 16), transient
    assert sorted(p.relative_to(home.output) for p in home.output.rglob("*") if p.is_file()) == files

    # OK closes it; the program goes on.
    desk.xdotool("windowfocus", "--sync", dialog)
    desk.xdotool("key", "Return")
    wait_for(lambda: DIALOG_TITLE not in [n for _, n in desk.x_windows()], 20, "the dialog to close")
    assert page.app.alive()
