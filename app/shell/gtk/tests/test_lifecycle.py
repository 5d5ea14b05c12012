"""Start and end of the program: one instance per session, the window's exit
while a job runs, and a crashed web process."""

import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from lirra_loopback import ApiService
from lirra_media import write_melody_wav
from lirra_window import APP_ID, Desktop, LirraApp, web_process_of

EXE = os.environ["LIRRA_EXE"]


@pytest.fixture(scope="module")
def desk():
    with Desktop() as d:
        yield d


def test_a_second_start_exits_0_and_the_first_window_gets_the_focus(desk, tmp_path):
    app = LirraApp(EXE, desk, home=tmp_path, name="lifecycle-first")
    app.wait_for("#app > *")
    app.until("return document.hasFocus()")
    marker = app.data_dir / "output" / "job-1" / "keep.txt"
    marker.parent.mkdir(parents=True)
    marker.write_text("from the first run")
    with desk.focus_elsewhere(tmp_path):
        app.until("return !document.hasFocus()", timeout=30)
        started = time.monotonic()
        assert desk.run_second_instance(EXE, home=tmp_path) == 0
        assert time.monotonic() - started < 30
        app.until("return document.hasFocus()", timeout=30)
        app.screenshot("lifecycle-focused-after-second-start")
    # The second copy set nothing up: the first run's output is still there.
    assert marker.read_text() == "from the first run"
    assert app.alive()
    app.quit()


def test_closing_the_window_while_a_job_runs_ends_the_process_with_0(desk, tmp_path):
    app = LirraApp(EXE, desk, home=tmp_path, name="lifecycle-close")
    app.wait_for("#app > *")
    song = write_melody_wav(tmp_path / "Music" / "long.wav", seconds=900.0)
    job = app.js("""
        window.__seen = [];
        return window.__LIRRA__.listen('amt:progress', (e) => window.__seen.push(e.payload))
          .then(() => window.__LIRRA__.invoke('transcribe_files', { paths: [arguments[0]], stems: false }))
          .then((r) => r[0].id);""", str(song))
    app.until("return window.__seen.some((p) => p.id === arguments[0])", job, timeout=60)
    closed = time.monotonic()
    app.close_window()
    status = app.wait_exit(timeout=30)
    elapsed = time.monotonic() - closed
    assert status == 0
    assert elapsed < 15, elapsed
    # The job was cut off: it never wrote its song's MIDI file.
    job_dir = app.data_dir / "output" / f"job-{job}"
    assert not list(job_dir.glob("*.mid"))
    app.quit()



def test_a_crashed_web_process_gets_the_page_back(desk, tmp_path):
    # Each page start checks for updates once.
    with ApiService() as service:
        app = LirraApp(EXE, desk, home=tmp_path, name="lifecycle-crash", env={"QUORVEL_API_BASE": service.base})
        app.wait_for("#app > *")
        deadline = time.monotonic() + 30
        while len(service.update_checks()) < 1 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert len(service.update_checks()) == 1
        web = web_process_of(app.pid)
        os.kill(web, signal.SIGKILL)
        # The automation session ends with the web process; the program goes
        # on, starts a new one and loads the page, which checks for updates again.
        deadline = time.monotonic() + 60
        while len(service.update_checks()) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert len(service.update_checks()) == 2
        assert app.alive()
        assert web_process_of(app.pid) not in (None, web)
        assert "loading the page again" in app.stderr_path.read_text()
        app.quit()


def test_without_its_flag_the_program_refuses_automation(desk, tmp_path):
    """A web driver cannot take over a window started without the automation flag."""
    from selenium import webdriver
    from selenium.webdriver.remote.client_config import ClientConfig
    from selenium.webdriver.remote.remote_connection import RemoteConnection
    from selenium.webdriver.webkitgtk.options import Options
    from lirra_window import free_port

    pid_file = tmp_path / "pid"
    launcher = tmp_path / "launch-without-flag.sh"
    # Drops every argument, the flag included, and runs the program plainly.
    launcher.write_text(f"#!/bin/sh\n'{EXE}' &\necho $! > '{pid_file}'\nwait\n")
    launcher.chmod(0o755)
    port = free_port()
    driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=desk.env(tmp_path),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        options = Options()
        options.binary_location = str(launcher)
        options.set_capability("browserName", "lirra")
        config = ClientConfig(remote_server_addr=f"http://127.0.0.1:{port}", timeout=8)
        # No session: the program never tells the driver who it is.
        with pytest.raises(Exception):
            webdriver.Remote(command_executor=RemoteConnection(client_config=config), options=options)
        # The program itself runs normally, with its window.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and "Quorvel Lirra" not in [n for _, n in desk.x_windows()]:
            time.sleep(0.2)
        assert "Quorvel Lirra" in [n for _, n in desk.x_windows()]
    finally:
        if pid_file.exists():
            try:
                os.kill(int(pid_file.read_text()), signal.SIGKILL)
            except OSError:
                pass
        driver_proc.kill()
        driver_proc.wait(10)


def test_without_a_display_the_start_fails_with_101_and_sets_nothing_up(desk, tmp_path):
    env = desk.env(tmp_path)
    marker = Path(env["XDG_DATA_HOME"]) / APP_ID / "output" / "job-1" / "keep.txt"
    marker.parent.mkdir(parents=True)
    marker.write_text("from an earlier run")
    env.pop("DISPLAY")
    env.pop("GDK_BACKEND")
    run = subprocess.run([EXE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=60)
    assert run.returncode == 101, run.stderr
    assert "running the application failed" in run.stderr
    # It ended before the set-up hook: the earlier run's output is untouched.
    assert marker.read_text() == "from an earlier run"
