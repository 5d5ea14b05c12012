"""Synthesized training tones: the labelled key is the one heard, with nothing
below the fundamental (but a drawbar tone's 16-foot stop) and no harmonic
folded back below the Nyquist limit.
Family parts: played the way the instrument is played, and a held note stays
one note whatever its vibrato, tremolo or swell does. The family held-out sets:
varied pieces, none of them and no seed of theirs on the training side."""

import json
import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import families  # noqa: E402
import make_data  # noqa: E402
import songs  # noqa: E402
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

    def test_a_drawbar_tone_sounds_a_sub_octave_under_the_key_and_nothing_below_that(self):
        rng = np.random.default_rng(4)
        for pitch in (40, 57, 84):
            with self.subTest(pitch=pitch):
                f0 = tones.midi_hz(pitch)
                freqs, mag = spectrum(tones.synth_note(rng, pitch, 1.0, tones.SUB_OCTAVE_ORGAN, 1.0))
                for f, level in ((f0, 0.1), (f0 / 2, 0.02)):
                    self.assertGreater(mag[np.abs(freqs - f) < max(3.0, f * 0.03)].max(), level)
                # the sub-octave's own odd harmonics are not there: it is a stop of the key's tone,
                # not a second note an octave down
                self.assertLess(mag[np.abs(freqs - 1.5 * f0) < max(3.0, f0 * 0.03)].max(), 0.01)
                self.assertLess(mag[freqs < f0 * 0.35].max(), 0.01)

    def test_a_drawbar_clip_is_made_from_its_seed_and_labels_the_keys_played(self):
        with tempfile.TemporaryDirectory() as tmp:
            facts = make_data.make_train_clip("drawbar", 3, 77, None, tmp, [], None)
            self.assertEqual((facts["kind"], facts["font"]), ("drawbar", "synthesized"))
            z = np.load(os.path.join(tmp, facts["name"]))
            _, notes = tones.tone_clip(np.random.default_rng(77), 12.0, (tones.SUB_OCTAVE_ORGAN,))
            self.assertEqual(sorted(int(n[2]) for n in z["notes"]), sorted(int(n[2]) for n in notes))

    def test_clips_keep_keys_in_range_and_one_note_per_key_and_channel(self):
        for seed in range(40):
            rng = np.random.default_rng(seed)
            x, notes = tones.tone_clip(rng, 12.0, tones.WAVES if seed % 2 else (tones.SUB_OCTAVE_ORGAN,))
            self.assertEqual(len(x), 12 * RATE)
            self.assertLessEqual(np.abs(x).max(), 0.9 + 1e-6)
            self.assertTrue(notes)
            last_end = {}
            for s, e, p, v, ch in sorted(notes):
                self.assertTrue(21 <= p <= 108 and 0 <= s < e <= 12.0, (s, e, p))
                self.assertGreaterEqual(s, last_end.get((p, ch), 0.0) - 1e-9, (seed, s, p, ch))
                last_end[(p, ch)] = e


def progression(bpm=100.0, bars=6):
    beat = 60.0 / bpm
    degrees = [(0, [0, 4, 7], 48), (5, [5, 9, 0], 53), (7, [7, 11, 2], 43), (9, [9, 0, 4], 45)]
    return [(0.5 + i * 4 * beat, degrees[i % 4][1], degrees[i % 4][2]) for i in range(bars)], 4 * beat, beat


class FamilyParts(unittest.TestCase):
    def test_strums_go_down_from_the_low_string_and_up_from_the_high_ones(self):
        chords, step, beat = progression()
        directions = set()
        for seed in range(20):
            notes = families.strum_part(np.random.default_rng(seed), chords, step, beat, 12.0, 0)
            strokes = []   # the strings of one stroke follow each other within 35 ms
            for s, e, p, v, ch in sorted(notes):
                if not strokes or s - strokes[-1][-1][0] > 0.035:
                    strokes.append([])
                strokes[-1].append((s, p))
            for stroke in strokes:
                pitches = [p for _, p in stroke]
                if len(pitches) < 3:
                    continue
                self.assertIn(pitches, (sorted(pitches), sorted(pitches, reverse=True)), seed)
                directions.add(pitches[0] < pitches[-1])
        self.assertEqual(directions, {True, False}, "down and up strokes both occur")

    def test_guitar_shapes_sound_the_chord_with_its_root_lowest_inside_the_guitars_range(self):
        rng = np.random.default_rng(5)
        for pcs, low in (([0, 4, 7], 48), ([9, 0, 4], 45), ([2, 5, 9, 0], 50), ([7, 11, 2], 43)):
            for _ in range(20):
                shape = families.guitar_shape(rng, pcs, low)
                self.assertGreaterEqual(len(shape), 3)
                self.assertEqual(shape[0] % 12, low % 12)
                self.assertTrue(set(p % 12 for p in shape) <= set(pcs))
                self.assertTrue(all(40 <= p <= 88 for p in shape), shape)

    def test_a_bare_root_is_played_as_a_power_chord_by_every_guitar_part(self):
        # a unison passage of a score: its harmony is one pitch class
        beat = 0.5
        chords = [(0.5 + i * 2.0, [pc], low) for i, (pc, low) in enumerate([(7, 43), (0, 48), (9, 45), (2, 50)])]
        for seed in range(20):
            rng = np.random.default_rng(seed)
            for _, pcs, low in chords:
                shape = families.guitar_shape(rng, pcs, low)
                self.assertGreaterEqual(len(shape), 3, shape)
                self.assertEqual(shape[0] % 12, low % 12)
                self.assertTrue({(p - shape[0]) % 12 for p in shape} <= {0, 7}, shape)
            for part in (families.strum_part, families.pick_part):
                notes = part(np.random.default_rng(seed), chords, 2.0, beat, 8.5, 0)
                self.assertTrue(notes, part.__name__)

    def test_held_notes_are_one_note_each_whatever_changes_while_they_sound(self):
        chords, step, beat = progression(bpm=80.0, bars=8)
        for seed in range(30):
            notes, bends, controls = families.held_notes(np.random.default_rng(seed), chords, step, 20.0, 3, 55, 67)
            for a, b in zip(notes, notes[1:]):
                self.assertGreaterEqual(b[0], a[1], "held notes on one channel follow each other")
            self.assertTrue(all(n[1] - n[0] >= 1.2 for n in notes))
            self.assertTrue(all(abs(v) < 0.5 for _, v in bends), "vibrato stays inside a semitone")
            self.assertTrue(all(ch == 3 and cc == 11 and 0 <= v <= 127 for _, ch, cc, v in controls))

    def test_clips_of_every_family_and_texture_keep_their_keys_in_range_and_the_kit_channel_free(self):
        for family in families.FAMILIES:
            for texture in families.TEXTURES:
                for seed in range(4):
                    with self.subTest(family=family, texture=texture, seed=seed):
                        notes, programs, bends, timed, bpm, band = families.family_clip(
                            np.random.default_rng(seed), 20.0, family, texture)
                        self.assertTrue(notes)
                        self.assertNotIn(songs.DRUM_CHANNEL, programs)
                        self.assertEqual(band, texture == "band")
                        self.assertTrue(set(n[4] for n in notes) <= set(programs))
                        self.assertTrue(set(programs.values()) & set(families.FAMILY_PROGRAMS[family]))
                        self.assertTrue(all(21 <= n[2] <= 108 and 0 <= n[0] < n[1] <= 20.0 for n in notes))
                        if texture != "band":
                            self.assertLessEqual(len(programs), 5)


class FamilyHeldOutSets(unittest.TestCase):
    # a corpus like music21's: one collection far larger than the others
    CORPUS = ([f"palestrina/mass_{i}.krn" for i in range(600)] + [f"bach/bwv{i}.mxl" for i in range(200)] +
              [f"monteverdi/madrigal_{i}.mxl" for i in range(40)] + [f"trecento/piece_{i}.xml" for i in range(30)])

    def test_candidates_are_held_out_pieces_from_varied_collections_with_seeds_no_training_clip_has(self):
        held = [p for p in self.CORPUS if make_data.is_held_out(p)]
        for set_name in make_data.FAMILY_SETS:
            picks = make_data.family_set_picks(1235, set_name, held, 18)
            self.assertEqual(picks, make_data.family_set_picks(1235, set_name, held, 18), "the same picks every time")
            self.assertEqual(len(picks), int(18 * 1.3))
            self.assertTrue(all(make_data.is_held_out(p) for p, _ in picks))
            per_collection = {}
            for p, seed in picks:
                per_collection[p.split("/")[0]] = per_collection.get(p.split("/")[0], 0) + 1
                self.assertGreaterEqual(seed, 1 << 31, "training clips draw their seeds below 2**31")
            self.assertLessEqual(max(per_collection.values()), make_data.collection_cap(18), per_collection)

    def test_a_kept_clip_made_from_another_piece_than_its_pick_is_removed_not_reused(self):
        with tempfile.TemporaryDirectory() as d:
            clip = os.path.join(d, "guitars_004")
            for source, made in (("bach/bwv1.mxl", True), ("palestrina/mass_3.krn", False)):
                for ext, text in ((".json", json.dumps({"source": "bach/bwv1.mxl", "notes": []})), (".wav", "")):
                    with open(clip + ext, "w") as f:
                        f.write(text)
                self.assertEqual(make_data.made_from(clip + ".json", source), made, source)
                self.assertEqual(os.path.exists(clip + ".json") and os.path.exists(clip + ".wav"), made, source)
            self.assertFalse(make_data.made_from(os.path.join(d, "none.json"), "bach/bwv1.mxl"))


if __name__ == "__main__":
    unittest.main()
