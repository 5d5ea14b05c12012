"""The model tools score what the program ships: the activations they read are
the program's (every row that covers the input), the notes they score are the
program's own note creation, and the calibration's offsets applied to exported
logits give exactly the notes of the model exported with those offsets.

Usage: test_program_parity.py <lirra-transcribe>
"""

import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from common import SAMPLE_RATE, midi_hz, quiet_torch_import, write_wav_mono  # noqa: E402

CLI = os.path.abspath(sys.argv[1])

import calibrate  # noqa: E402
import export  # noqa: E402
import pipeline  # noqa: E402


def tones(seconds, rng):
    """A few overlapping decaying tones, the last one sounding to the very end."""
    t = np.arange(int(seconds * SAMPLE_RATE)) / SAMPLE_RATE
    x = np.zeros_like(t)
    for start, key in [(0.3, 60), (1.1, 64), (2.0, 67), (3.5, 72), (5.0, 55), (seconds - 1.5, 69)]:
        on = t >= start
        x += on * 0.2 * np.sin(2 * np.pi * midi_hz(key) * (t - start)) * np.exp(-(t - start).clip(0) * 0.8)
    return (x + rng.normal(0, 1e-3, len(x))).astype(np.float32)


class ProgramParity(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        rng = np.random.default_rng(5)
        os.makedirs(os.path.join(cls.dir.name, "clips", "set"))
        cls.clip = os.path.join(cls.dir.name, "clips", "set", "tones.wav")
        write_wav_mono(cls.clip, tones(10.0, rng))  # 220500 samples
        cls.builtin = pipeline.Program(CLI)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_activations_are_the_programs_rows(self):
        acts = self.builtin.activations(self.clip)
        self.assertEqual(acts.samples, 220500)
        self.assertEqual(acts.note.shape, (866, 88))  # not 860 = 10 s x 86 frames
        self.assertEqual(acts.contour.shape, (866, 264))

    def test_notes_from_activations_are_the_whole_jobs(self):
        acts = self.builtin.activations(self.clip)
        notes, tempo, key = self.builtin.transcribe_activations(acts)
        self.assertTrue(notes)
        self.assertEqual((notes, tempo, key), self.builtin.transcribe(self.clip))
        # a note that sounds to the end is scored up to the last rows
        self.assertGreater(max(n["end"] for n in notes), 9.95)

    def test_calibration_sees_what_the_export_with_its_offsets_gives(self):
        torch = quiet_torch_import()
        from model import TranscriptionNet

        torch.manual_seed(3)
        config = {"ca": 4, "cb": 8, "dilations": (1, 2), "co": 4}
        net = TranscriptionNet(**config)
        checkpoint = os.path.join(self.dir.name, "tiny.pt")
        torch.save({"model": net.state_dict(), "config": config}, checkpoint)
        windows = os.path.join(self.dir.name, "clips")
        for variant, offsets in (({}, [(0.0, 0.0), (-0.5, 1.0)]),
                                 ({"split_onset": True, "int8_data": windows}, [(-0.5, 1.0)])):
            logits = os.path.join(self.dir.name, "logits.onnx")
            calibrate.export_logits(checkpoint, logits, **variant)
            prog = pipeline.Program(CLI, model=logits)
            clips = [("set", prog.activations(self.clip), None)]
            for note_offset, onset_offset in offsets:
                with self.subTest(variant=sorted(variant), offsets=(note_offset, onset_offset)):
                    (scored,) = calibrate.notes_at(prog, clips, note_offset, onset_offset, 1)
                    shipped = os.path.join(self.dir.name, "shipped.onnx")
                    net, _ = export.load_checkpoint(checkpoint)
                    net.note_offset, net.onset_offset = note_offset, onset_offset
                    export.export(net, shipped, split_onset=variant.get("split_onset", False),
                                  int8_windows=export.calibration_windows(windows, 64) if variant else None)
                    notes, _, _ = pipeline.Program(CLI, model=shipped).transcribe(self.clip)
                    self.assertTrue(notes)
                    self.assertEqual(scored, notes)

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
