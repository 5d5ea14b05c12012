"""The window-test harness: the real `lirra` window on a private Xvfb screen
with a private D-Bus session bus, driven by WebKitWebDriver through Selenium.

    from lirra_window import Desktop, LirraApp, started_app

    with Desktop() as desk:
        app = LirraApp(exe, desk, home=tmp_path, name="step1")
        app.wait_for("#app")
        ...

    with started_app(exe, home=tmp_path, name="step1") as app:  # a desktop of its own
        ...

Beside it: lirra_page (reading and working the page), lirra_loopback (the
stand-in web services on 127.0.0.1), lirra_media (test audio), other_window
(another program's window that takes the focus).

The program is started with its automation flag, which alone opens its test
doors (drop injector, dialog stand-in, page-error collector).

The page's players play into GStreamer's silent audio output, paced by the
system clock (SILENT_AUDIO_OUTPUT), whatever sound the machine has or lacks.
GStreamer's logging settings in the test's environment reach the web
engine's media pipeline; for a player that stalls, for example
    GST_DEBUG='*:2,webkitmediaplayer:5,webkitwebsrc:5,queue2:5,GST_STATES:4'
    GST_DEBUG_FILE=/tmp/gst.log GST_DEBUG_NO_COLOR=1
(a later pattern overrides an earlier one it also matches: list wildcards
first).
"""

from __future__ import annotations

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.client_config import ClientConfig
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.webkitgtk.options import Options

APP_ID = "com.quorvel.lirra"  # the name of the program's data and config folders
AUTOMATION_FLAG = "--automation"
# The name the program gives its automation sessions.
BROWSER_NAME = "lirra"
SCREEN = "1600x1000x24"
# GStreamer's automatic audio output takes the sink of the highest rank that
# opens; raised above all, the silent one is always taken. It plays in step
# with the system clock whether or not the machine is busy, where a sound
# server's stream stops whenever its client falls behind, and no audio
# device or sound server is probed.
SILENT_AUDIO_OUTPUT = {"GST_PLUGIN_FEATURE_RANK": "fakeaudiosink:MAX"}
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def artefacts_dir() -> Path:
    d = os.environ.get("LIRRA_ARTEFACTS")
    path = Path(d) if d else Path(tempfile.gettempdir()) / "lirra-artefacts"
    path.mkdir(parents=True, exist_ok=True)
    return path


def tcp_sockets(pid: int) -> list[tuple[str, str]]:
    """The process's own IPv4 TCP sockets as (local address, state) in the
    kernel's hexadecimal notation ("0100007F:1F90", "0A" = listening)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    with open(f"/proc/{pid}/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return [(r[1], r[3]) for r in rows if r[9] in inodes]


def web_process_of(pid: int) -> int | None:
    """The web engine's page process started by the program `pid`, if any."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid and comm.startswith("WebKitWebProces"):
            return int(entry)
    return None


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _pid_alive(pid: int) -> bool:
    """The process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except OSError:
        return False


def _stop(proc: subprocess.Popen | None, grace: float = 3.0) -> None:
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(grace)


class Desktop:
    """An Xvfb screen on a free display and a private session bus."""

    def __init__(self, screen: str = SCREEN):
        self.screen = screen
        self.display = None
        self.bus_address = None
        self._xvfb = None
        self._dbus = None
        self._bus_dir = None
        self._apps: list[LirraApp] = []

    def __enter__(self) -> "Desktop":
        r, w = os.pipe()
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", self.screen, "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        text = b""
        deadline = time.monotonic() + 30
        while not text.endswith(b"\n"):
            ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                raise RuntimeError("Xvfb did not report its display")
            chunk = os.read(r, 64)
            if not chunk:
                raise RuntimeError("Xvfb ended before it reported its display")
            text += chunk
        os.close(r)
        self.display = ":" + text.decode().strip()
        # A session bus that starts no services on demand: nothing of the
        # machine's desktop (accessibility bus, portals, settings daemons) joins
        # the test, and parallel tests share nothing.
        self._bus_dir = tempfile.mkdtemp(prefix="lirra-bus-")
        config = Path(self._bus_dir) / "session.conf"
        config.write_text(BUS_CONFIG.format(dir=self._bus_dir))
        self._dbus = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.bus_address = self._dbus.stdout.readline().strip()
        if not self.bus_address:
            raise RuntimeError("dbus-daemon did not report its address")
        return self

    def __exit__(self, *exc) -> None:
        for app in list(self._apps):
            app.quit()
        _stop(self._dbus)
        _stop(self._xvfb)
        shutil.rmtree(self._bus_dir, ignore_errors=True)

    def env(self, home: Path, extra: dict | None = None) -> dict:
        home = Path(home)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "WAYLAND_", "QUORVEL_", "LIRRA_AUTODROP"))}
        env.update({
            "DISPLAY": self.display,
            "GDK_BACKEND": "x11",
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "HOME": str(home),
            "XDG_DATA_HOME": str(home / ".local" / "share"),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "XDG_CACHE_HOME": str(home / ".cache"),
            "XDG_RUNTIME_DIR": str(home / ".runtime"),
            "NO_AT_BRIDGE": "1",
            **SILENT_AUDIO_OUTPUT,
            # Nothing leaves the machine unless a test says so.
            "QUORVEL_API_BASE": "http://127.0.0.1:1",
            "QUORVEL_MODEL_BASE": "http://127.0.0.1:1",
        })
        (home / ".runtime").mkdir(parents=True, exist_ok=True, mode=0o700)
        env.update(extra or {})
        return env

    def run_second_instance(self, exe: str, home: Path, env: dict | None = None, timeout: float = 60) -> int:
        """Starts the program once more on the same bus and screen; its exit status."""
        return subprocess.run([exe], env=self.env(home, env), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout).returncode

    def screenshot(self, name: str) -> Path:
        """The whole screen as a PNG in the artefacts folder: native windows such
        as file dialogs. The web view's content may show an older frame here;
        LirraApp.screenshot is the picture of the page."""
        path = artefacts_dir() / f"{name}.png"
        grab = ("import sys, gi; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk; "
                "root = Gdk.get_default_root_window(); "
                "Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())"
                ".savev(sys.argv[1], 'png', [], [])")
        subprocess.run([sys.executable, "-c", grab, str(path)], env={**os.environ, "DISPLAY": self.display,
                       "GDK_BACKEND": "x11"}, check=True, timeout=30)
        return path

    def xdotool(self, *args) -> str:
        """Runs xdotool on the screen (pointer, keys, windows); its output."""
        return subprocess.run(["xdotool", *map(str, args)], env={"DISPLAY": self.display}, check=True,
                              capture_output=True, text=True, timeout=30).stdout

    def wait_window(self, title: str, timeout: float = 20) -> str:
        """The X id of the top-level window named `title`, once it shows."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for wid, name in self.x_windows():
                if name == title:
                    return wid
            time.sleep(0.1)
        raise TimeoutError(f"no window {title!r}: {self.x_windows()}")

    @contextmanager
    def focus_elsewhere(self, home: Path):
        """Another program's window that has taken the keyboard focus, until the block ends."""
        other = subprocess.Popen([sys.executable, str(Path(__file__).with_name("other_window.py"))],
                                 env=self.env(home), stdout=subprocess.PIPE, text=True)
        try:
            if other.stdout.readline().strip() != "shown":
                raise RuntimeError("the other window did not take the focus")
            yield
        finally:
            _stop(other, 10)

    def x_windows(self) -> list[tuple[str, str]]:
        """(window id, name) of the screen's named top-level windows."""
        out = subprocess.run(["xwininfo", "-root", "-children"], env={"DISPLAY": self.display},
                             capture_output=True, text=True, timeout=30).stdout
        return re.findall(r"^\s+(0x[0-9a-f]+) \"([^\"]*)\"", out, re.M)


class LirraApp:
    """One run of the program, started by WebKitWebDriver with the automation flag."""

    def __init__(self, exe: str, desk: Desktop, home: Path, env: dict | None = None, name: str = "app",
                 timeout: float = 60):
        self.exe = str(exe)
        self.desk = desk
        self.home = Path(home)
        self.name = name
        self.artefacts = artefacts_dir()
        self._screenshots_taken = 0
        run_dir = Path(tempfile.mkdtemp(prefix=f"lirra-{name}-", dir=self.home))
        self._status_file = run_dir / "status"
        self._pid_file = run_dir / "pid"
        self.stderr_path = self.artefacts / f"{name}.stderr.log"
        # A launcher that keeps the program's pid and exit status: the web
        # driver is the program's parent, not the test.
        launcher = run_dir / "launch.sh"
        launcher.write_text(
            "#!/bin/sh\n"
            f"'{self.exe}' \"$@\" 2>>'{self.stderr_path}' &\n"
            "child=$!\n"
            f"echo $child > '{self._pid_file}'\n"
            "wait $child\nstatus=$?\n"
            f"echo $status > '{self._status_file}'\n"
            "exit $status\n")
        launcher.chmod(0o755)
        self.env = desk.env(self.home, env)
        port = free_port()
        self._driver_log = open(self.artefacts / f"{name}.webdriver.log", "ab")
        self._driver_proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={port}"], env=self.env,
            stdout=self._driver_log, stderr=subprocess.STDOUT)
        desk._apps.append(self)
        self._wait_port(port, timeout)
        options = Options()
        options.binary_location = str(launcher)
        options.add_argument(AUTOMATION_FLAG)
        options.set_capability("browserName", BROWSER_NAME)
        config = ClientConfig(remote_server_addr=f"http://127.0.0.1:{port}", timeout=timeout)
        self.driver = webdriver.Remote(command_executor=RemoteConnection(client_config=config), options=options)
        self.driver.set_script_timeout(timeout)
        deadline = time.monotonic() + timeout
        while not self._pid_file.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.pid = int(self._pid_file.read_text().strip())

    @property
    def data_dir(self) -> Path:
        """The program's local data folder (models, job output)."""
        return Path(self.env["XDG_DATA_HOME"]) / APP_ID

    @property
    def config_dir(self) -> Path:
        """The program's config folder (settings, first-run marker)."""
        return Path(self.env["XDG_CONFIG_HOME"]) / APP_ID

    def _wait_port(self, port: int, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("WebKitWebDriver did not start")

    # --- the page ---------------------------------------------------------
    def wait_for(self, css: str, timeout: float = 30):
        deadline = time.monotonic() + timeout
        while True:
            found = self.driver.find_elements(By.CSS_SELECTOR, css)
            if found:
                return found[0]
            if time.monotonic() > deadline:
                raise TimeoutError(f"no element matches {css!r} after {timeout} s")
            time.sleep(0.1)

    def js(self, script: str, *args):
        """Runs `script` as a function body in the page; a returned promise is awaited."""
        return self.driver.execute_script(script, *args)

    def until(self, script: str, *args, timeout: float = 30):
        """Runs `script` until it returns a truthy value; returns that value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.js(script, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError(f"still false after {timeout} s: {script}")
            time.sleep(0.1)

    def screenshot(self, name: str) -> Path:
        """The window's content as a person sees it, after the page has painted."""
        path = self.artefacts / f"{name}.png"
        # Two animation frames let a change paint; a first capture of a session
        # can still show an older frame, so that one is taken twice.
        settle = "return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))"
        self.js(settle)
        if not self._screenshots_taken:
            self.driver.get_screenshot_as_png()
            self.js(settle)
        self.driver.get_screenshot_as_file(str(path))
        self._screenshots_taken += 1
        return path

    # --- the test doors ---------------------------------------------------
    def drop(self, paths) -> None:
        """Drops files on the window through the program's GTK drop handler."""
        self.js("return window.__LIRRA_TEST__.drop(arguments[0])", [str(p) for p in paths])

    def answer_dialogs(self, answers) -> None:
        """Queues answers for the next file dialogs: a list of paths answers an
        open dialog, a str a save or folder dialog, None cancels."""
        converted = [None if a is None else (str(a) if isinstance(a, (str, Path)) else [str(p) for p in a])
                     for a in answers]
        self.js("return window.__LIRRA_TEST__.answerDialogs(arguments[0])", converted)

    def page_errors(self) -> list:
        return self.js("return window.__LIRRA_TEST__.errors()")

    def asset_log(self) -> list[str]:
        return self.js("return window.__LIRRA_TEST__.assetLog()")

    # --- the window and the process ---------------------------------------
    def x_window(self) -> str:
        """The X id of the program's window."""
        for wid, name in self.desk.x_windows():
            if name == "Quorvel Lirra":
                return wid
        raise RuntimeError("no window named Quorvel Lirra")

    def xprop(self, *props: str) -> str:
        return subprocess.run(["xprop", "-id", self.x_window(), *props], env={"DISPLAY": self.desk.display},
                              capture_output=True, text=True, timeout=30).stdout

    def asset_server_port(self) -> int:
        """The loopback port of the program's asset server (found among its
        listening sockets by the server's name)."""
        import http.client
        ports = [int(local.split(":")[1], 16) for local, state in tcp_sockets(self.pid)
                 if state == "0A" and local.startswith("0100007F:")]
        for port in ports:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            try:
                conn.request("HEAD", "/")
                if conn.getresponse().getheader("Server", "").startswith("lirra"):
                    return port
            except OSError:
                pass
            finally:
                conn.close()
        raise RuntimeError("no asset server among the program's sockets")

    def close_window(self) -> None:
        """Closes the window as its close button does (the window is destroyed)."""
        try:
            self.driver.close()
        except WebDriverException:
            pass

    def wait_exit(self, timeout: float = 30) -> int | None:
        """The program's exit status, or None when it still runs after `timeout`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._status_file.exists() and self._status_file.read_text().strip():
                return int(self._status_file.read_text().strip())
            time.sleep(0.05)
        return None

    def alive(self) -> bool:
        return _pid_alive(self.pid)

    def quit(self) -> None:
        if self in self.desk._apps:
            self.desk._apps.remove(self)
        try:
            self.driver.quit()
        except Exception:
            pass
        if self.alive():
            try:
                os.kill(self.pid, signal.SIGKILL)
            except OSError:
                pass
        _stop(self._driver_proc)
        self._driver_log.close()


@contextmanager
def started_app(exe: str, home: Path, name: str, env: dict | None = None):
    """The program on a desktop of its own, once its page shows; both end
    with the block."""
    with Desktop() as desk:
        app = LirraApp(exe, desk, home=home, env=env, name=name)
        app.wait_for("#app > *")
        yield app
