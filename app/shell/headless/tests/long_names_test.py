"""Songs whose names take the whole 255 bytes that a Linux file name may
have, through the real core in lirra-headless: a whole-song transcription, a
stems-mode transcription and a separation each succeed and write every file,
each name within the limit, and the result names exactly the files in the
job's folder.

Usage: long_names_test.py <lirra-headless>
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from headless_driver import Host

HOST = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
# The job engine's stand-in separation model: four stems, each the mix times
# a fixed gain (drums and other silent, bass the mix, vocals half of it).
STAND_IN = os.path.join(HERE, "..", "..", "..", "engine", "tests", "data", "gain_separator.onnx")
MODEL_FILE = "stemsplit_fp16weights.onnx"
NAME_MAX = 255

# Names of exactly 255 bytes, in characters of one to four bytes.
NAMES = {
    "ascii": "A very long song title " + "x" * 228 + ".wav",
    "two-byte": "\u00e9" * 125 + "x.wav",
    "three-byte": "\u20ac" * 83 + "Ab.wav",
    "four-byte": "\U0001F3B5" * 62 + "yyx.wav",
}
# Signatures of what each kind of file starts with.
STARTS = {".mid": b"MThd", ".wav": b"RIFF", ".musicxml": b"<?xml"}


def make_song(path):
    """A plucked A3, then E4 (two notes), as a stereo WAV."""
    d = os.path.dirname(path)
    a, e = os.path.join(d, "a.wav"), os.path.join(d, "e.wav")
    subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "1", a, "synth", "1", "pluck", "A3", "vol", "0.6"], check=True)
    subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "1", e, "synth", "1", "pluck", "E4", "vol", "0.6"], check=True)
    subprocess.run(["sox", "-q", a, e, "-c", "2", path], check=True)
    os.remove(a)
    os.remove(e)


class LongSongNames(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        models = os.path.join(self.home, "data", "com.quorvel.lirra", "models")
        os.makedirs(models)
        shutil.copyfile(STAND_IN, os.path.join(models, MODEL_FILE))
        with open(STAND_IN, "rb") as f:
            blob = f.read()
        self.host = Host(HOST, self.home, {"QUORVEL_MODEL_BYTES": str(len(blob)),
                                           "QUORVEL_MODEL_SHA256": hashlib.sha256(blob).hexdigest()})
        self.song = os.path.join(self.home, "song.wav")
        make_song(self.song)

    def tearDown(self):
        if self.host.p.poll() is None:
            self.host.close()
        self.tmp.cleanup()

    def job_folder(self, job):
        return os.path.join(self.home, "data", "com.quorvel.lirra", "output", "job-%d" % job)

    def run_job(self, cmd, name, stems=None):
        """Runs one job on a copy of the song named `name`; answers its input
        path, its result payload and the files in its folder."""
        path = os.path.join(self.home, name)
        self.assertEqual(len(os.fsencode(name)), NAME_MAX)
        shutil.copyfile(self.song, path)
        args = {"paths": [path]}
        if stems is not None:
            args["stems"] = stems
        r = self.host.call(cmd, args)
        self.assertTrue(r["ok"], r)
        job = r["value"][0]["id"]
        event = "amt:result" if cmd == "transcribe_files" else "stems:result"
        payload = self.host.event(event, lambda p: p["id"] == job, timeout=120)["payload"]
        self.assertTrue(payload["ok"], payload["error"])
        folder = self.job_folder(job)
        return path, payload, folder, sorted(os.listdir(folder))

    def assert_every_file_named_and_whole(self, folder, files, named):
        self.assertEqual(sorted(os.path.basename(p) for p in named), files)
        for p in named:
            self.assertEqual(os.path.dirname(p), folder)
            self.assertLessEqual(len(os.fsencode(os.path.basename(p))), NAME_MAX, p)
            ending = os.path.splitext(p)[1]
            with open(p, "rb") as f:
                head = f.read(8)
            if ending in STARTS:
                self.assertTrue(head.startswith(STARTS[ending]), (p, head))

    def test_transcriptions_and_separations_write_every_file(self):
        h = self.host
        h.event("amt:status", lambda p: p["state"] == "ready")
        for kind, name in NAMES.items():
            base = name[:-len(".wav")]
            with self.subTest(kind=kind, mode="whole song"):
                path, payload, folder, files = self.run_job("transcribe_files", name, stems=False)
                res = payload["result"]
                # The MIDI file keeps the whole name; the score's name is cut
                # on a character boundary and keeps its ending.
                self.assertEqual(os.path.basename(res["midiPath"]), base + ".mid")
                score = os.path.basename(res["xmlPath"])
                self.assertTrue(score.endswith(".musicxml"), score)
                self.assertTrue(base.startswith(score[:-len(".musicxml")]), score)
                self.assertGreater(len(os.fsencode(score)), NAME_MAX - 4)
                track = res["tracks"][0]
                self.assertEqual(os.path.basename(track["audioPath"]), "source.wav")
                self.assertEqual([n["pitch"] for n in sorted(track["notes"], key=lambda n: n["start"])], [57, 64])
                self.assert_every_file_named_and_whole(
                    folder, files, [res["midiPath"], res["xmlPath"], track["audioPath"], track["midiPath"]])
                with open(track["audioPath"], "rb") as a, open(path, "rb") as b:
                    self.assertEqual(a.read(), b.read())
            with self.subTest(kind=kind, mode="stems"):
                _, payload, folder, files = self.run_job("transcribe_files", name, stems=True)
                res = payload["result"]
                self.assertEqual([t["name"] for t in res["tracks"]], ["drums", "bass", "other", "vocals"])
                named = [res["midiPath"], res["xmlPath"]]
                for t in res["tracks"]:
                    named += [t["audioPath"]] + ([t["midiPath"]] if t["midiPath"] else [])
                self.assertEqual(os.path.basename(res["midiPath"]), base + ".mid")
                self.assertIn("bass.mid", files)
                self.assert_every_file_named_and_whole(folder, files, named)
            with self.subTest(kind=kind, mode="separation"):
                _, payload, folder, files = self.run_job("separate_files", name)
                self.assertEqual([s["name"] for s in payload["stems"]],
                                 ["drums", "bass", "other", "vocals", "instrumental"])
                self.assert_every_file_named_and_whole(folder, files, [s["path"] for s in payload["stems"]])
        self.assertEqual(h.close(), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
