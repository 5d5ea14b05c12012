"""lirra-headless as a child process, driven by JSON lines: requests in,
replies and events out. Used by the headless end-to-end test and by the
memory benchmark.

Folders follow the XDG variables under the given home (data in home/data,
settings in home/config); the web service and the model server point at a
closed port on 127.0.0.1, so nothing leaves the machine.
"""
import json
import os
import queue
import subprocess
import threading


def host_env(home, extra_env=None):
    """The environment of a host whose folders are all under `home`."""
    env = dict(os.environ)
    env.update(extra_env or {})
    env.update({
        "HOME": str(home),
        "XDG_DATA_HOME": os.path.join(str(home), "data"),
        "XDG_CONFIG_HOME": os.path.join(str(home), "config"),
        "QUORVEL_API_BASE": "http://127.0.0.1:1",
        "QUORVEL_MODEL_BASE": "http://127.0.0.1:1",
    })
    return env


class Host:
    """One running lirra-headless. `stderr` is where its standard error goes
    (a pipe by default, read when it ends unexpectedly)."""

    def __init__(self, binary, home, extra_env=None, stderr=subprocess.PIPE):
        self.p = subprocess.Popen([str(binary)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=stderr, text=True, env=host_env(home, extra_env))
        self.pid = self.p.pid
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.next_id = 1

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def take(self, pred, timeout=60):
        """The first line (seen before or arriving now) that matches."""
        for i, m in enumerate(self.seen):
            if pred(m):
                return self.seen.pop(i)
        while True:
            m = self.lines.get(timeout=timeout)
            if m is None:
                err = self.p.stderr.read() if self.p.stderr else ""
                raise AssertionError("host ended: " + err)
            if pred(m):
                return m
            self.seen.append(m)

    def call(self, cmd, args=None):
        req = {"cmd": cmd}
        if args is not None:
            req["args"] = args
        return self.call_raw(json.dumps(req)[1:-1])

    def call_raw(self, members):
        """Sends a request whose members after its id are the text `members`
        as written; answers the reply."""
        rid = self.next_id
        self.next_id += 1
        self.send_line('{"id": %d, %s}' % (rid, members))
        return self.take(lambda m: m.get("type") == "reply" and m.get("id") == rid)

    def send_line(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def event(self, name, pred=lambda p: True, timeout=60):
        return self.take(lambda m: m.get("type") == "event" and m["name"] == name and pred(m["payload"]),
                         timeout)

    def close(self):
        """Ends the input (the host's exit) and answers its exit status."""
        self.p.stdin.close()
        code = self.p.wait(timeout=60)
        self.p.stdout.close()
        if self.p.stderr:
            self.p.stderr.close()
        return code
