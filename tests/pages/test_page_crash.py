"""A web process that ends under the window after two finished jobs: the
window loads the page again at its start, and a message dialog over it tells
the user that the window stopped unexpectedly and was reloaded, that the
earlier results are no longer shown and that their files stay in the output
folder; the files are still there. A web process that ends while a long song
is transcribed: the dialog also says that the song goes on unseen, and its
files land in the output folder. A web process that keeps ending: the page is
loaded again twice, then no more, and the dialog says so.

What no test here does: killing the replacement web process within about
100 ms of its start. WebKit's process launcher (readPIDFromPeer in
libwebkit2gtk) then reads a short PID message and ends the whole program
with g_error, "readPIDFromPeer: Unexpected short read from PID socket"
(SIGTRAP, exit status 133), from a callback of the main loop with no frame of
the program on the stack; loading the page again at once, from an idle
callback or 0.5 s later makes no difference. Kills 0.3 s or more after the
start are survived."""
import os
import signal
import subprocess
import time

from conftest import Home, onboarded_home
from lirra_page import record
from lirra_window import Desktop, web_process_of
from songs import chord_and_melody

DIALOG_TITLE = "Quorvel Lirra: the window was reloaded"
GAVE_UP_TITLE = "Quorvel Lirra: the window stopped"


def stderr_text(page):
    """What the program has written to standard error so far (its log in the
    artefacts may hold earlier runs too: compare with an earlier reading)."""
    path = page.app.stderr_path
    return path.read_text() if path.exists() else ""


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
    before = stderr_text(page)
    os.kill(web, signal.SIGKILL)

    dialog = desk.wait_window(DIALOG_TITLE, timeout=60)
    # The page behind it has been loaded again by a new web process.
    wait_for(lambda: web_process_of(page.app.pid) not in (None, web), 60, "a new web process")
    assert "the web process ended" in stderr_text(page)[len(before):]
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
    end_app(page, desk)


def end_app(page, desk):
    """Ends the program, whose web driver session ended with its first web
    process, and waits until its name has left the session bus, so that the
    next test's start does not meet it there."""
    page.app.quit()
    wait_for(lambda: not page.app.alive(), 20, "the program to end")
    owner = ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:com.quorvel.lirra"]
    env = {"DBUS_SESSION_BUS_ADDRESS": desk.bus_address}
    wait_for(lambda: "boolean false" in subprocess.run(owner, env=env, capture_output=True, text=True,
                                                       timeout=10).stdout, 20, "the bus name to be free")


def long_song(folder, minutes):
    """The chord and melody repeated for about `minutes` minutes (a WAV)."""
    once = chord_and_melody(str(folder), "once")
    path = folder / "A long take.wav"
    repeats = int(minutes * 60 / 7)
    subprocess.run(["sox", "-q", once, str(path), "repeat", str(repeats)], check=True, timeout=120)
    return path


def close_dialog(desk, dialog, title):
    desk.xdotool("windowfocus", "--sync", dialog)
    desk.xdotool("key", "Return")
    wait_for(lambda: title not in [n for _, n in desk.x_windows()], 20, "the dialog to close")


def test_a_page_crash_while_a_song_is_transcribed_says_it_goes_on(start, desk, tmp_path):
    # The output folder's path holds a right-to-left override: the dialog
    # shows it as marks, never reordered.
    home = Home(tmp_path / "home\u202eEVIL\u202c")
    home.mark_onboarded()
    home.write_settings(splitMode="song")
    song = long_song(tmp_path / "in", 3)
    page = start("page-crash-working", home=home)
    page.wait_ready()
    page.app.drop([str(song)])
    percent = lambda: int("".join(c for c in (page.texts(".job .job-status.working") or ["x"])[0] if c.isdigit()) or 0)  # noqa: E731
    page.wait_until(lambda: page.exists(".job .job-status.working") and percent() >= 10, 300,
                    "the transcription to be under way")
    record("page crash while working: percent at the kill", percent())

    web = web_process_of(page.app.pid)
    before = stderr_text(page)
    os.kill(web, signal.SIGKILL)
    dialog = desk.wait_window(DIALOG_TITLE, timeout=60)
    wait_for(lambda: web_process_of(page.app.pid) not in (None, web), 60, "a new web process")
    assert "the web process ended (crashed) while a job runs; loading the page again" in \
        stderr_text(page)[len(before):]
    time.sleep(1)  # the dialog's first paint
    desk.screenshot("page-crash-working-dialog")
    close_dialog(desk, dialog, DIALOG_TITLE)

    # The job goes on unseen and writes its files into the output folder.
    job = home.output / "job-1"
    wait_for(lambda: (job / "A long take.mid").exists(), 600, "the running job's MIDI file")
    assert page.app.alive()
    end_app(page, desk)


def test_a_web_process_that_keeps_ending_is_replaced_twice_then_not_again(start, desk, tmp_path):
    page = start("page-crash-repeated", home=onboarded_home(tmp_path))
    page.wait_ready()
    web = web_process_of(page.app.pid)
    before = stderr_text(page)
    for kill in range(1, 4):
        os.kill(web, signal.SIGKILL)
        if kill < 3:
            # A new web process, killed once it has run a while (a kill in
            # its first moments ends the program inside WebKit, see above).
            wait_for(lambda: web_process_of(page.app.pid) not in (None, web), 60, "a new web process")
            web = web_process_of(page.app.pid)
            desk.wait_window(DIALOG_TITLE, timeout=30)
            time.sleep(2)
    dialog = desk.wait_window(GAVE_UP_TITLE, timeout=30)
    time.sleep(3)
    assert web_process_of(page.app.pid) in (None, web) and page.app.alive()
    log = stderr_text(page)[len(before):]
    assert log.count("loading the page again") == 2 and "the page is not loaded again" in log, log
    time.sleep(1)  # the dialog's first paint
    desk.screenshot("page-crash-gave-up-dialog")
    close_dialog(desk, dialog, GAVE_UP_TITLE)
    assert page.app.alive()
    end_app(page, desk)
