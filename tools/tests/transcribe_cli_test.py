"""End to end: a rendered song in three containers goes through
lirra-transcribe, and independent readers (mido, music21) find the played
pitches in its files; the job split at the activations gives the same files.

Usage: transcribe_cli_test.py <lirra-transcribe>
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

import mido
from music21 import converter

import lirra_songs

CLI = sys.argv[1]
CHORD = set(lirra_songs.CHORD)  # C4 E4 G4
CHORD_OCTAVES = set(lirra_songs.CHORD_OCTAVES)  # C5 E5, written over the held chord
MELODY = list(lirra_songs.MELODY)  # C5 E5 G5 F5


def sox(*args):
    subprocess.run(["sox", "-q", *args], check=True)


def make_song(folder, ext):
    """The shared test song (a piano chord, then four melody notes) in the given container."""
    return lirra_songs.render_song(folder, "song", ext)


def midi_notes(path):
    """(start seconds, key) of every note-on with velocity > 0."""
    mid = mido.MidiFile(path)
    out = []
    t = 0.0
    for msg in mid:
        t += msg.time
        if msg.type == "note_on" and msg.velocity > 0:
            out.append((t, msg.note))
    return out


class TranscribeCli(unittest.TestCase):
    def run_format(self, ext):
        with tempfile.TemporaryDirectory() as d:
            song = make_song(d, ext)
            out = os.path.join(d, "out")
            r = subprocess.run([CLI, song, "--out-dir", out], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("tempo:", r.stdout)
            self.assertIn("key:", r.stdout)
            notes = midi_notes(os.path.join(out, "song.mid"))
            chord_keys = {k for t, k in notes if t < 1.9}
            self.assertEqual(chord_keys, CHORD | CHORD_OCTAVES, notes)
            melody = [k for t, k in sorted(notes) if t >= 1.9]
            self.assertEqual(melody, MELODY, notes)

            score = converter.parse(os.path.join(out, "song.musicxml"), format="musicxml")
            pitches = {p.midi for n in score.flatten().notes for p in n.pitches}
            self.assertEqual(pitches, CHORD | set(MELODY))

            with open(os.path.join(out, "song.notes.json")) as f:
                listed = json.load(f)
            self.assertEqual(sorted(n["pitch"] for n in listed), sorted(k for _, k in notes))
            for n in listed:
                self.assertEqual(list(n), ["start", "end", "pitch", "amplitude"])
                self.assertLess(n["start"], n["end"])
                self.assertTrue(0 < n["amplitude"] <= 1)

    def test_wav(self):
        self.run_format("wav")

    def test_flac(self):
        self.run_format("flac")

    def test_mp3(self):
        self.run_format("mp3")

    def test_timings_total_is_the_wall_time_of_the_job(self):
        # Stages run side by side: their sum may exceed the job's time, the
        # printed total never may.
        with tempfile.TemporaryDirectory() as d:
            song = make_song(d, "wav")
            started = time.monotonic()
            r = subprocess.run([CLI, song, "--out-dir", os.path.join(d, "out"), "--timings"],
                               capture_output=True, text=True)
            wall_ms = (time.monotonic() - started) * 1000
            self.assertEqual(r.returncode, 0, r.stderr)
            stages = dict(re.findall(r"^\s+(\S[^\n]*?)\s+([0-9.]+) ms", r.stdout, re.M))
            total = float(stages.pop("total"))
            self.assertLessEqual(total, wall_ms, r.stdout)
            self.assertGreaterEqual(total, max(float(v) for v in stages.values()), r.stdout)

    def test_the_two_halves_give_the_whole_jobs_files(self):
        # Activations written by one run and read by another make the same
        # files, byte for byte, as the whole job on the audio.
        with tempfile.TemporaryDirectory() as d:
            song = make_song(d, "flac")
            whole = subprocess.run([CLI, song, "--out-dir", os.path.join(d, "whole")],
                                   capture_output=True, text=True)
            self.assertEqual(whole.returncode, 0, whole.stderr)
            acts = os.path.join(d, "song.act")
            r = subprocess.run([CLI, song, "--activations-out", acts], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            halves = subprocess.run([CLI, "--activations-in", acts, "--out-dir", os.path.join(d, "halves")],
                                    capture_output=True, text=True)
            self.assertEqual(halves.returncode, 0, halves.stderr)
            for name in ["song.notes.json", "song.mid", "song.musicxml"]:
                with open(os.path.join(d, "whole", name), "rb") as a, open(os.path.join(d, "halves", name), "rb") as b:
                    self.assertEqual(a.read(), b.read(), name)
            said = [line for line in whole.stdout.splitlines() if not line.startswith("wrote")]
            self.assertEqual(said, [line for line in halves.stdout.splitlines() if not line.startswith("wrote")])

    def test_activations_cover_every_sample(self):
        # Every row whose frame starts inside the input is kept: 10 s at
        # 22050 Hz (seven windows and 14 frames of an eighth) give 866 rows.
        with tempfile.TemporaryDirectory() as d:
            clip = os.path.join(d, "tone.wav")
            sox("-n", "-r", "22050", "-c", "1", "-b", "16", clip, "synth", "10", "sine", "440", "vol", "0.3")
            acts = os.path.join(d, "tone.act")
            r = subprocess.run([CLI, clip, "--activations-out", acts], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(), "rows: 866")
            self.assertEqual(os.path.getsize(acts), 56 + 866 * (88 + 88 + 264) * 4)

    def test_unusable_activations_and_mixed_modes_are_refused(self):
        with tempfile.TemporaryDirectory() as d:
            song = make_song(d, "wav")
            acts = os.path.join(d, "song.act")
            subprocess.run([CLI, song, "--activations-out", acts], check=True, capture_output=True)
            with open(acts, "rb") as f:
                good = f.read()
            cases = [("not-audio", b"RIFF" + good[4:], "not an activations file"),
                     ("cut", good[:-4], f"{len(good) - 4} bytes for "),
                     ("version", good[:8] + (2).to_bytes(8, "little") + good[16:], "unsupported version 2")]
            for name, content, message in cases:
                with self.subTest(name):
                    path = os.path.join(d, name + ".act")
                    with open(path, "wb") as f:
                        f.write(content)
                    out = os.path.join(d, "out-" + name)
                    r = subprocess.run([CLI, "--activations-in", path, "--out-dir", out],
                                       capture_output=True, text=True)
                    self.assertEqual(r.returncode, 1)
                    self.assertIn("reading " + path, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertFalse(os.path.exists(out))
            for args in ([song, "--activations-in", acts, "--out-dir", d],
                         ["--activations-in", acts, "--out-dir", d, "--model", "m.onnx"],
                         [song, "--activations-out", acts, "--out-dir", d]):
                with self.subTest(args=args[1:]):
                    r = subprocess.run([CLI, *args], capture_output=True, text=True)
                    self.assertEqual(r.returncode, 2)
                    self.assertIn("usage:", r.stderr)

    def test_bad_input_is_a_clear_error(self):
        with tempfile.TemporaryDirectory() as d:
            junk = os.path.join(d, "junk.mp3")
            with open(junk, "wb") as f:
                f.write(b"this is not audio at all" * 100)
            r = subprocess.run([CLI, junk, "--out-dir", os.path.join(d, "o")], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertIn("unrecognized audio format", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(d, "o")))

    def test_a_song_that_does_not_fit_in_memory_is_refused(self):
        # A FLAC file whose stream information states about 18 days (its
        # 36-bit sample count at its largest): the job's memory check needs
        # hundreds of gigabytes for it, more than any machine has available,
        # so the run ends at once with the job's message, writing nothing;
        # its activations still come out, as the model tools use them.
        with tempfile.TemporaryDirectory() as d:
            song = os.path.join(d, "long.flac")
            sox("-n", "-r", "44100", "-c", "1", "-b", "16", song, "synth", "1", "sine", "440")
            with open(song, "r+b") as f:
                f.seek(18)
                info = int.from_bytes(f.read(8), "big")
                f.seek(18)
                f.write((info | ((1 << 36) - 1)).to_bytes(8, "big"))
            out = os.path.join(d, "out")
            r = subprocess.run([CLI, song, "--out-dir", out], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertRegex(r.stderr, r"^error: not enough memory for this song: it needs about \d+ MB and "
                                       r"\d+ MB are available\n$")
            need, room = map(int, re.findall(r"\d+", r.stderr))
            self.assertGreater(need, 100_000)
            self.assertLess(room, need)
            self.assertEqual(r.stdout, "")
            self.assertFalse(os.path.exists(out))
            acts = os.path.join(d, "long.act")
            r = subprocess.run([CLI, song, "--activations-out", acts], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertRegex(r.stdout, r"^rows: \d+\n$")

    def test_an_output_that_cannot_be_written_fails_naming_it(self):
        # Each output in turn is blocked by a folder of its name (with a file
        # inside, so it cannot be replaced): the run fails, names that file,
        # and the notes file is only written when everything before it was.
        with tempfile.TemporaryDirectory() as d:
            song = make_song(d, "wav")
            for blocked in ["song.mid", "song.musicxml", "song.notes.json"]:
                with self.subTest(blocked=blocked):
                    out = os.path.join(d, "out-" + blocked)
                    os.makedirs(os.path.join(out, blocked, "inside"))
                    r = subprocess.run([CLI, song, "--out-dir", out], capture_output=True, text=True)
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertIn(os.path.join(out, blocked), r.stderr)
                    self.assertTrue(r.stderr.startswith("error: "), r.stderr)
                    if blocked != "song.notes.json":
                        self.assertFalse(os.path.exists(os.path.join(out, "song.notes.json")))

    def test_no_notes_removes_an_earlier_runs_midi_and_score(self):
        with tempfile.TemporaryDirectory() as d:
            song = os.path.join(d, "song.wav")
            sox("-n", "-r", "44100", "-c", "1", song, "trim", "0", "2")
            out = os.path.join(d, "out")
            os.makedirs(out)
            for name in ["song.mid", "song.musicxml", "song.notes.json"]:
                with open(os.path.join(out, name), "w") as f:
                    f.write("from an earlier run")
            r = subprocess.run([CLI, song, "--out-dir", out], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("no notes detected", r.stdout)
            self.assertEqual(sorted(os.listdir(out)), ["song.notes.json"])
            with open(os.path.join(out, "song.notes.json")) as f:
                self.assertEqual(json.load(f), [])

            # An earlier score that cannot be removed fails the run, and the
            # old notes file is left as it was.
            with open(os.path.join(out, "song.notes.json"), "w") as f:
                f.write("from an earlier run")
            os.makedirs(os.path.join(out, "song.musicxml", "inside"))
            r = subprocess.run([CLI, song, "--out-dir", out], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertIn("removing " + os.path.join(out, "song.musicxml"), r.stderr)
            with open(os.path.join(out, "song.notes.json")) as f:
                self.assertEqual(f.read(), "from an earlier run")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
