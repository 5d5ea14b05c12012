"""Drives the real core through lirra-headless with JSON lines: a real song
from drop to result, the settings round trip, an export, and a stems request
without the separation model.

Usage: headless_host_test.py <lirra-headless>
"""
import os
import subprocess
import sys
import tempfile
import unittest

from headless_driver import Host

HOST = sys.argv[1]


def make_song(path):
    """A plucked A3, then E4 (two notes), as MP3."""
    d = os.path.dirname(path)
    a = os.path.join(d, "a.wav")
    e = os.path.join(d, "e.wav")
    subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "1", a, "synth", "1", "pluck", "A3", "vol", "0.6"], check=True)
    subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "1", e, "synth", "1", "pluck", "E4", "vol", "0.6"], check=True)
    subprocess.run(["sox", "-q", a, e, "-c", "2", path], check=True)


class HeadlessHost(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.host = Host(HOST, self.home)

    def tearDown(self):
        if self.host.p.poll() is None:
            self.host.close()
        self.tmp.cleanup()

    def test_a_song_from_drop_to_result_and_export(self):
        h = self.host
        h.event("amt:status", lambda p: p["state"] == "ready")
        song = os.path.join(self.home, "Song.mp3")
        make_song(song)
        r = h.call("transcribe_files", {"paths": [song], "stems": False})
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["value"], [{"id": 1, "path": song}])
        self.assertEqual(h.event("amt:start")["payload"], {"id": 1})
        result = h.event("amt:result")["payload"]
        self.assertEqual(list(result), ["id", "ok", "cancelled", "result", "error"])
        self.assertTrue(result["ok"], result)
        res = result["result"]
        self.assertEqual(list(res), ["midiPath", "xmlPath", "tracks", "tempo", "key", "duration", "stems"])
        job = os.path.join(self.home, "data", "com.quorvel.lirra", "output", "job-1")
        self.assertEqual(res["midiPath"], os.path.join(job, "Song.mid"))
        self.assertEqual(res["xmlPath"], os.path.join(job, "Song.musicxml"))
        self.assertTrue(os.path.isfile(res["midiPath"]))
        self.assertTrue(os.path.isfile(os.path.join(job, "source.mp3")))
        pitches = [n["pitch"] for n in sorted(res["tracks"][0]["notes"], key=lambda n: n["start"])]
        self.assertEqual(pitches, [57, 64])
        self.assertFalse(res["stems"])
        self.assertGreater(res["duration"], 1.9)

        dest = os.path.join(self.home, "saved.mid")
        r = h.call("export_file", {"src": res["midiPath"], "dest": dest})
        self.assertEqual(r["value"], None)
        with open(dest, "rb") as a, open(res["midiPath"], "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(h.call("get_status")["value"], {"state": "ready", "message": None})
        self.assertEqual(h.close(), 0)

    def test_settings_round_trip_and_stems_without_the_model(self):
        h = self.host
        self.assertEqual(h.call("get_settings")["value"],
                         {"gpu": None, "splitMode": None, "analytics": None, "checkUpdates": None})
        r = h.call("set_settings", {"settings": {"gpu": "off", "splitMode": "song", "analytics": False}})
        self.assertTrue(r["ok"], r)
        self.assertEqual(h.call("get_settings")["value"],
                         {"gpu": "off", "splitMode": "song", "analytics": False, "checkUpdates": None})
        path = os.path.join(self.home, "config", "com.quorvel.lirra", "settings.json")
        with open(path) as f:
            self.assertEqual(f.read(), '{\n  "gpu": "off",\n  "splitMode": "song",\n  "analytics": false,\n'
                                       '  "checkUpdates": null\n}')
        r = h.call("transcribe_files", {"paths": ["/x.mp3"], "stems": True})
        self.assertEqual(r["error"], "NO_STEMS_MODEL")
        self.assertEqual(h.call("stems_model_info")["value"], {"installed": False, "sizeMb": 158})
        self.assertEqual(h.call("cancel_job", {"id": -1})["error"],
                         "invalid args `id` for command `cancel_job`: invalid value: integer `-1`, expected u64")
        self.assertEqual(h.call("nope")["error"], "Command nope not found")
        r = h.call("download_stems_model")
        self.assertEqual(r["value"], None)
        err = h.event("model:error")["payload"]["message"]
        self.assertTrue(err.startswith("download failed: "), err)
        self.assertEqual(h.close(), 0)
        # The next start reads the settings back.
        again = Host(HOST, self.home)
        self.assertEqual(again.call("get_settings")["value"]["gpu"], "off")
        self.assertEqual(again.close(), 0)

    def test_the_dispatcher_checks_the_arguments_as_the_line_wrote_them(self):
        h = self.host
        cases = [
            ('"cmd":"cancel_job","args":{"id":-0}',
             "invalid args `id` for command `cancel_job`: invalid type: floating point `-0.0`, expected u64"),
            ('"cmd":"set_settings","args":{"settings":{"gpu":"auto","gpu":"off","splitMode":"stems",'
             '"analytics":true,"checkUpdates":true}}',
             "invalid args `settings` for command `set_settings`: duplicate field `gpu`"),
        ]
        for members, error in cases:
            r = h.call_raw(members)
            self.assertEqual((r["ok"], r.get("error")), (False, error), members)
        self.assertEqual(h.call_raw('"cmd":"cancel_job","args":{"id":0}')["value"], None)
        self.assertIsNone(h.call("get_settings")["value"]["gpu"])
        # A request naming its arguments twice is no request.
        h.send_line('{"id":9,"cmd":"cancel_job","args":{"id":1},"args":{"id":-0}}')
        self.assertEqual(h.take(lambda m: m.get("type") == "bad_request")["error"],
                         "duplicate field `args`")
        self.assertEqual(h.close(), 0)

    def test_exit_while_a_job_runs(self):
        h = self.host
        h.event("amt:status", lambda p: p["state"] == "ready")
        song = os.path.join(self.home, "long.wav")
        subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "2", song, "synth", "120", "pluck", "A3"], check=True)
        r = h.call("transcribe_files", {"paths": [song], "stems": False})
        self.assertTrue(r["ok"], r)
        h.event("amt:progress")
        # The worker is busy; the exit pauses for telemetry and ends the
        # process without waiting for the job or tearing it down under it.
        self.assertEqual(h.close(), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
