"""Training labels and the evaluation reference: what counts as one sounding
note when several instruments play the same key."""

import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from common import HOP, SAMPLE_RATE  # noqa: E402
import evaluate  # noqa: E402
import train  # noqa: E402

FPS = SAMPLE_RATE / HOP
C4 = 60


def frame(t):
    return int(round(t * FPS))


def clip_with(notes, union, kind="band"):
    """A silent 4 s clip whose labels come from notes = [(start, end, pitch, channel)]."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "clip_00001.npz")
        np.savez_compressed(path, audio=np.zeros(4 * SAMPLE_RATE, np.int16),
                            notes=np.array([[s, e, p, 90, ch] for s, e, p, ch in notes], np.float64),
                            bend_channels=np.array([], np.int64), kind=np.array(kind))
        return train.Clip(path, union)


class TrainingLabels(unittest.TestCase):
    # a pad holds C4 from 0.5 s to 3.0 s; keys strike C4 at 1.0 s for 0.3 s
    PAD_AND_KEYS = [(0.5, 3.0, C4, 2), (1.0, 1.3, C4, 3)]

    def test_a_key_held_by_one_instrument_stays_on_through_another_instruments_strike(self):
        c = clip_with(self.PAD_AND_KEYS, union=True)
        on = c.note[:, C4 - 21]
        self.assertTrue(on[frame(0.5):frame(3.0)].all(), "the pad still sounds after the keys let go")
        self.assertFalse(on[frame(3.0) + 1:].any())
        self.assertEqual(list(np.flatnonzero(c.onset[:, C4 - 21])), [frame(0.5), frame(1.0)])

    def test_without_union_labels_another_instruments_strike_ends_the_held_key(self):
        c = clip_with(self.PAD_AND_KEYS, union=False)
        on = c.note[:, C4 - 21]
        self.assertFalse(on[frame(1.6):frame(3.0)].any())

    def test_a_restrike_on_the_same_channel_ends_the_earlier_note(self):
        for union in (False, True):
            c = clip_with([(0.5, 3.0, C4, 0), (1.0, 1.3, C4, 0)], union=union)
            on = c.note[:, C4 - 21]
            self.assertFalse(on[frame(1.6):frame(3.0)].any(), f"union={union}")
            self.assertEqual(int(c.onset[:, C4 - 21].sum()), 2)

    def test_kinds_are_drawn_by_their_weights(self):
        clips = [clip_with([(0.5, 1.0, C4, 0)], False, kind) for kind in ("band", "poly", "poly", "mono")]
        p = train.kind_probabilities(clips, "band=3")
        self.assertAlmostEqual(p[0], 0.5)
        self.assertAlmostEqual(p[1], 1 / 6)
        self.assertIsNone(train.kind_probabilities(clips, ""))


class ClipsMadeWhileTraining(unittest.TestCase):
    def test_a_clip_still_being_written_is_left_for_the_next_reload(self):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "train"))
            whole = os.path.join(d, "train", "clip_00001.npz")
            np.savez_compressed(whole, audio=np.zeros(SAMPLE_RATE, np.int16), notes=np.zeros((0, 5)),
                                bend_channels=np.array([], np.int64), kind=np.array("gen"))
            with open(whole, "rb") as f:
                data = f.read()
            for cut in (0, 10, len(data) // 2):
                with self.subTest(bytes_written=cut):
                    with open(os.path.join(d, "train", "clip_00002.npz"), "wb") as f:
                        f.write(data[:cut])
                    known = {}
                    self.assertEqual([c.name for c in train.load_clips(d, known)], ["clip_00001.npz"])


class ReferenceWithUnisonsMerged(unittest.TestCase):
    def test_cases(self):
        def n(s, e, p):
            return {"start": s, "end": e, "pitch": p}
        cases = [
            ("two instruments strike one key together", [n(1.0, 1.5, C4), n(1.02, 2.0, C4)], [(1.0, 2.0, C4)]),
            ("a strike while the key is held stays a note", [n(1.0, 3.0, C4), n(2.0, 2.3, C4)],
             [(1.0, 3.0, C4), (2.0, 2.3, C4)]),
            ("an octave is another key", [n(1.0, 1.5, C4), n(1.0, 1.5, C4 + 12)], [(1.0, 1.5, C4), (1.0, 1.5, C4 + 12)]),
            ("just outside the tolerance", [n(1.0, 1.5, C4), n(1.06, 1.5, C4)], [(1.0, 1.5, C4), (1.06, 1.5, C4)]),
        ]
        for label, ref, want in cases:
            with self.subTest(label):
                got = [(x["start"], x["end"], x["pitch"]) for x in evaluate.merge_unisons(ref)]
                self.assertEqual(got, want)
                self.assertEqual(len(ref), 2, "the input is left as it was")


class FakeNet:
    """Hands the loss fixed logits: front() passes them through, features() returns them."""
    front = staticmethod(lambda x: x)
    features = staticmethod(lambda logits: logits)


class LossWeights(unittest.TestCase):
    # C4 held over the whole window, struck at frame 40
    def labels(self):
        torch = train.torch
        n = torch.zeros(1, train.FRAMES, 88)
        o = torch.zeros(1, train.FRAMES, 88)
        n[0, 40:, C4 - 21] = 1
        o[0, 40, C4 - 21] = 1
        return n, o, torch.zeros(1, train.FRAMES, 264)

    def loss_of(self, field, frame_at, key, split=1.0, octave=1.0, struck=1.0, other_strike=None):
        """The extra loss (note or onset head) of one wrong logit of +4 at (frame, key); other_strike:
        (frame, key) where another note starts."""
        torch = train.torch
        n, o, c = self.labels()
        if other_strike is not None:
            f, k = other_strike
            n[0, f:f + 20, k - 21] = 1
            o[0, f, k - 21] = 1
        head = {"note": 1, "onset": 2}[field]

        def total(with_error):
            logits = [c - 9.0, n * 18 - 9.0, o * 18 - 9.0]
            if with_error:
                logits[head] = logits[head].clone()
                logits[head][0, frame_at, key - 21] = 4.0 if field == "onset" or n[0, frame_at, key - 21] == 0 else -4.0
            ln, lo, lc, _ = train.losses(FakeNet, tuple(logits), n, o, c, split, octave, struck)
            return float(ln if field == "note" else lo)
        return total(True) - total(False)

    def test_an_onset_inside_a_held_note_costs_the_split_weight_times_more(self):
        base = self.loss_of("onset", 100, C4)
        self.assertAlmostEqual(self.loss_of("onset", 100, C4, split=3.0) / base, 3.0, places=4)
        # at the note's own start (and the frames next to it) nothing changes
        self.assertAlmostEqual(self.loss_of("onset", 41, C4, split=3.0) / self.loss_of("onset", 41, C4), 1.0, places=4)
        # a dip in the held note's frames costs more too
        self.assertAlmostEqual(self.loss_of("note", 100, C4, split=3.0) / self.loss_of("note", 100, C4), 3.0, places=4)

    def test_an_onset_inside_a_held_note_where_another_key_is_struck_costs_the_struck_weight_more_again(self):
        other = (100, C4 + 4)
        cases = [  # (wrong onset at frame, split, struck, extra cost against no weights)
            ("where the other key is struck", 100, 1.0, 3.0, 3.0),
            ("two frames later", 102, 1.0, 3.0, 3.0),
            ("three frames later: only the split weight", 103, 2.0, 3.0, 2.0),
            ("added to the split weight", 100, 2.0, 3.0, 4.0),
        ]
        for label, frame, split, struck, want in cases:
            with self.subTest(label):
                ratio = (self.loss_of("onset", frame, C4, split=split, struck=struck, other_strike=other)
                         / self.loss_of("onset", frame, C4, other_strike=other))
                self.assertAlmostEqual(ratio, want, places=4)
        # the held note's own start, and keys that are not sounding, are not weighted
        for frame, key in ((41, C4), (100, C4 + 2)):
            with self.subTest(frame=frame, key=key):
                ratio = (self.loss_of("onset", frame, key, struck=3.0, other_strike=other)
                         / self.loss_of("onset", frame, key, other_strike=other))
                self.assertAlmostEqual(ratio, 1.0, places=4)

    def test_a_note_or_onset_an_octave_from_a_played_key_costs_the_octave_weight_times_more(self):
        for field, at in (("note", 100), ("onset", 40)):
            for key, want in ((C4 + 12, 3.0), (C4 - 24, 3.0), (C4 + 19, 3.0), (C4 + 7, 1.0), (C4 + 1, 1.0)):
                with self.subTest(field=field, key=key):
                    ratio = self.loss_of(field, at, key, octave=3.0) / self.loss_of(field, at, key)
                    self.assertAlmostEqual(ratio, want, places=4)


class FalseNoteKinds(unittest.TestCase):
    def test_cases(self):
        def n(s, e, p):
            return {"start": s, "end": e, "pitch": p}
        held = [n(1.0, 3.0, C4)]
        cases = [
            ("a matched note is not false", held, [n(1.02, 3.0, C4)], (0, 0, 0)),
            ("a held note written twice: one split note", held, [n(1.0, 2.0, C4), n(2.0, 3.0, C4)], (1, 1, 0)),
            ("an octave above a played note", held, [n(1.0, 3.0, C4), n(1.03, 2.0, C4 + 12)], (1, 0, 1)),
            ("two octaves below", held, [n(1.0, 3.0, C4), n(0.97, 2.0, C4 - 24)], (1, 0, 1)),
            ("an octave too late to be one", held, [n(1.0, 3.0, C4), n(1.2, 2.0, C4 + 12)], (1, 0, 0)),
            ("a fifth is neither", held, [n(1.0, 3.0, C4), n(1.0, 2.0, C4 + 7)], (1, 0, 0)),
            ("after the held note ends", held, [n(1.0, 3.0, C4), n(3.2, 3.5, C4)], (1, 0, 0)),
            ("nothing in the reference", [], [n(1.0, 2.0, C4)], (1, 0, 0)),
        ]
        for label, ref, est, want in cases:
            with self.subTest(label):
                self.assertEqual(evaluate.false_note_kinds(ref, est), want)
        rows = [{"false_notes": 4, "split_notes": 2, "octave_notes": 1, "n_ref": 10},
                {"false_notes": 0, "split_notes": 0, "octave_notes": 0, "n_ref": 30}]
        self.assertEqual(evaluate.false_note_shares(rows), (0.5, 0.25))
        self.assertEqual(evaluate.false_note_rates(rows), (0.05, 0.025))
        # more false notes of other kinds lower the shares but not the rates
        rows[1]["false_notes"] = 4
        self.assertEqual(evaluate.false_note_shares(rows), (0.25, 0.125))
        self.assertEqual(evaluate.false_note_rates(rows), (0.05, 0.025))

    def test_short_notes_found_counts_only_notes_under_140_ms(self):
        def n(s, e, p):
            return {"start": s, "end": e, "pitch": p}
        ref = [n(0.0, 0.1, C4), n(1.0, 1.5, C4 + 2), n(2.0, 2.139, C4 + 4), n(3.0, 3.14, C4 + 5)]
        cases = [
            ("one of two short notes found; long notes do not count",
             [n(0.01, 0.3, C4), n(1.0, 1.5, C4 + 2), n(3.0, 3.14, C4 + 5)], (2, 1)),
            ("a note at the wrong key finds nothing", [n(2.0, 2.2, C4 + 3)], (2, 0)),
            ("no notes at all", [], (2, 0)),
        ]
        for label, est, want in cases:
            with self.subTest(label):
                self.assertEqual(evaluate.short_notes_found(ref, *evaluate.note_arrays(est)), want)


class DrumsAloneMaterial(unittest.TestCase):
    def test_a_drummer_alone_is_heard_and_labelled_silent(self):
        import make_data
        from common import available_train_fonts

        with tempfile.TemporaryDirectory() as d:
            made = make_data.make_train_clip("drums", 3, 1234, None, d, available_train_fonts()[:1], None)
            self.assertEqual((made["kind"], made["notes"]), ("drums", 0), made)
            clip = train.Clip(os.path.join(d, made["name"]), union=True)
        self.assertGreater(int(np.abs(clip.audio).max()), 3000)   # the hits are there, and loud enough
        for labels in (clip.note, clip.onset, clip.contour):
            self.assertEqual(int(labels.sum()), 0)


class FalseNotesOnDrumHits(unittest.TestCase):
    def test_only_false_notes_near_a_drum_hit_count(self):
        def n(s, e, p):
            return {"start": s, "end": e, "pitch": p}
        ref = [n(1.0, 2.0, C4)]
        hits = [0.5, 1.0, 3.0]
        cases = [
            ("a matched note on a hit is not false", [n(1.0, 2.0, C4)], 0),
            ("a false note 40 ms after a hit", [n(1.0, 2.0, C4), n(3.04, 3.2, C4 + 3)], 1),
            ("a false note 40 ms before a hit", [n(0.46, 0.6, C4 + 5)], 1),
            ("a false note 80 ms from every hit", [n(3.08, 3.2, C4 + 3)], 0),
            ("a false note on a hit that is also a played key's start", [n(1.0, 2.0, C4), n(1.0, 2.0, C4 + 4)], 1),
        ]
        for label, est, want in cases:
            with self.subTest(label):
                self.assertEqual(evaluate.false_notes_on_drums(ref, est, hits), want)
        self.assertEqual(evaluate.false_notes_on_drums(ref, [n(3.0, 3.2, C4 + 3)], []), 0)

    def test_pooled_over_the_clips_with_drums(self):
        rows = [{"false_notes": 4, "drum_notes": 3, "n_ref": 10, "drum_hits": 20, "drum_time": 0.5},
                {"false_notes": 6, "drum_notes": 0, "n_ref": 30, "drum_hits": 0, "drum_time": 0.0},
                {"false_notes": 4, "drum_notes": 1, "n_ref": 30, "drum_hits": 5, "drum_time": 0.25}]
        self.assertEqual(evaluate.drum_false_notes(rows), (0.5, 0.1, 0.375))
        self.assertIsNone(evaluate.drum_false_notes(rows[1:2]))

    def test_the_time_near_a_hit_counts_overlaps_once(self):
        cases = [
            ("one hit in the middle", [5.0], 10.0, 0.01),
            ("two hits 40 ms apart", [5.0, 5.04], 10.0, 0.014),
            ("hits at both ends are cut at the clip", [0.0, 10.0], 10.0, 0.01),
            ("no hits", [], 10.0, 0.0),
        ]
        for label, hits, seconds, want in cases:
            with self.subTest(label):
                self.assertAlmostEqual(evaluate.time_near_drums(hits, seconds), want, places=9)


if __name__ == "__main__":
    unittest.main()
