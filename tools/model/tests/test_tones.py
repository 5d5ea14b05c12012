"""Synthesized training tones: the labelled key is the one heard, with nothing
below the fundamental and no harmonic folded back below the Nyquist limit."""

import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import tones  # noqa: E402

RATE = tones.SAMPLE_RATE


def spectrum(x):
    mag = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    return np.fft.rfftfreq(len(x), 1 / RATE), mag / mag.max()


class SynthesizedTones(unittest.TestCase):
    def test_every_wave_sounds_its_fundamental_and_nothing_below_or_folded(self):
        rng = np.random.default_rng(3)
        for wave in tones.WAVES:
            for pitch in (28, 57, 100):
                with self.subTest(wave=wave, pitch=pitch):
                    f0 = tones.midi_hz(pitch)
                    freqs, mag = spectrum(tones.synth_note(rng, pitch, 1.0, wave, 1.0))
                    near = np.abs(freqs - f0) < max(3.0, f0 * 0.03)
                    self.assertGreater(mag[near].max(), 0.1)
                    # below the fundamental (leaving room for the window's spread): silence
                    self.assertLess(mag[freqs < f0 * 0.7].max(), 0.01)
                    # harmonics stop below 10 kHz, so none folds back onto another key
                    self.assertLess(mag[freqs > 10400].max(), 0.01)

    def test_clips_keep_keys_in_range_and_one_note_per_key_and_channel(self):
        for seed in range(40):
            rng = np.random.default_rng(seed)
            x, notes = tones.tone_clip(rng, 12.0)
            self.assertEqual(len(x), 12 * RATE)
            self.assertLessEqual(np.abs(x).max(), 0.9 + 1e-6)
            self.assertTrue(notes)
            last_end = {}
            for s, e, p, v, ch in sorted(notes):
                self.assertTrue(21 <= p <= 108 and 0 <= s < e <= 12.0, (s, e, p))
                self.assertGreaterEqual(s, last_end.get((p, ch), 0.0) - 1e-9, (seed, s, p, ch))
                last_end[(p, ch)] = e


if __name__ == "__main__":
    unittest.main()
