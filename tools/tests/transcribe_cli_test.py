"""End to end: sox-made songs in three containers go through lirra-transcribe,
and independent readers (mido, music21) find the played pitches in its files.

Usage: transcribe_cli_test.py <lirra-transcribe>
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import mido
from music21 import converter

CLI = sys.argv[1]
CHORD = {60, 64, 67}  # C4 E4 G4
MELODY = [72, 76, 79, 77]  # C5 E5 G5 F5


def sox(*args):
    subprocess.run(["sox", "-q", *args], check=True)


def make_song(folder, ext):
    """Two seconds of a plucked C major chord, then four melody notes."""
    parts = []
    chord = os.path.join(folder, "chord.wav")
    sox("-n", "-r", "44100", "-c", "3", "-b", "16", chord + ".3.wav",
        "synth", "2", "pluck", "C4", "pluck", "E4", "pluck", "G4")
    sox(chord + ".3.wav", chord, "remix", "-", "vol", "0.5")
    parts.append(chord)
    for i, note in enumerate(["C5", "E5", "G5", "F5"]):
        p = os.path.join(folder, f"m{i}.wav")
        sox("-n", "-r", "44100", "-c", "1", "-b", "16", p, "synth", "0.5", "pluck", note, "vol", "0.5")
        parts.append(p)
    song = os.path.join(folder, "song." + ext)
    sox(*parts, "-c", "2", song)
    return song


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
            chord_keys = {k for t, k in notes if t < 1.0}
            self.assertEqual(chord_keys, CHORD, notes)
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

    def test_bad_input_is_a_clear_error(self):
        with tempfile.TemporaryDirectory() as d:
            junk = os.path.join(d, "junk.mp3")
            with open(junk, "wb") as f:
                f.write(b"this is not audio at all" * 100)
            r = subprocess.run([CLI, junk, "--out-dir", os.path.join(d, "o")], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertIn("unrecognized audio format", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(d, "o")))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
