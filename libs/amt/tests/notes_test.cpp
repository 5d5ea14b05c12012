/*
 * Builds small synthetic activation matrices, turns them into notes with create_frame_notes or
 * create_notes, and compares spans, pitches, amplitudes and bends with values worked out by hand.
 * Bin b stands for pitch 21 + b, and a note covers rows [start, end). Option sets switch the
 * stages of note creation on one by one, so that a failing case points at one stage. Seeding is
 * also checked against a slow reference that rescans the whole matrix for each note. The last
 * tests cover the conversion to seconds and the note ordering, including values that are not
 * numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "notes.h"

using amt::FrameMatrix;
using amt::ModelOutput;
using amt::NoteOptions;
using amt::detail::FrameNote;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Contour has three bins per note bin, 3 × 88 = 264. Tests write only the cells they need and
// count on the others being silent.
ModelOutput make_output(uint64_t rows) {
  ModelOutput o;
  o.note = FrameMatrix(rows, 88);
  o.onset = FrameMatrix(rows, 88);
  o.contour = FrameMatrix(rows, 264);
  return o;
}

// Sets rows [from, to) of one bin to v.
void fill(FrameMatrix& m, uint64_t bin, uint64_t from, uint64_t to, float v) {
  for (uint64_t t = from; t < to; ++t) m.set(t, bin, v);
}

// Only onset peaks tracked through the note activations.
NoteOptions bare() {
  // The thresholds and the minimum length keep their defaults, so 127.7 ms, or 11 frames, still
  // applies wherever a test does not override it.
  NoteOptions o;
  o.derive_onsets = false;
  o.with_pitch_bends = false;
  o.seed_from_energy_peaks = false;
  return o;
}

// Onset peaks are still tracked here. A test gets seeded notes alone only by leaving the onset
// matrix silent.
NoteOptions seeding_only() {
  NoteOptions o = bare();
  o.seed_from_energy_peaks = true;
  return o;
}

using Span = std::tuple<uint64_t, uint64_t, int>;  // start, end, pitch

// Keeps the order in which the notes were created, so comparing spans also checks which note was
// tracked or seeded first.
std::vector<Span> spans(const std::vector<FrameNote>& notes) {
  std::vector<Span> out;
  for (const auto& n : notes) out.emplace_back(n.start_frame, n.end_frame, n.pitch);
  return out;
}

// Sorted, so that a test using it does not depend on the order of creation.
std::vector<int> pitches(const std::vector<FrameNote>& notes) {
  std::vector<int> out;
  for (const auto& n : notes) out.push_back(n.pitch);
  std::sort(out.begin(), out.end());
  return out;
}

// Adds the floats up in a double, in row order. The range must not be empty: from == to would
// divide by zero.
double mean_of(const FrameMatrix& m, uint64_t bin, uint64_t from, uint64_t to) {
  double sum = 0;
  for (uint64_t t = from; t < to; ++t) sum += m.get(t, bin);
  return sum / static_cast<double>(to - from);
}

}  // namespace

// Every transcription (the app's jobs, the command-line tool) takes these.
TEST(NoteCreation, DefaultOptionsAreTheTranscriptionsOwn) {
  const NoteOptions o;
  EXPECT_FALSE(o.min_frequency || o.max_frequency);
  EXPECT_EQ(o.min_note_ms, 127.7);
  EXPECT_EQ(o.onset_threshold, 0.5f);
  EXPECT_EQ(o.frame_threshold, 0.3f);
  EXPECT_TRUE(o.derive_onsets && o.with_pitch_bends && o.seed_from_energy_peaks);
}

TEST(NoteCreation, MinimumLengthInFrames) {
  // A frame lasts 256 / 22050 s, about 11.61 ms, and the count is rounded to the nearest: 127.7 ms
  // is 10.999 frames and gives 11, 122.1 ms is 10.52 and gives 11, 116.2 ms is 10.01 and gives 10.
  // Zero, negative and NaN lengths all mean no minimum.
  const std::pair<double, uint64_t> cases[] = {
      {127.7, 11}, {122.1, 11}, {116.2, 10}, {0.0, 0}, {-50.0, 0}, {std::nan(""), 0}};
  for (auto [ms, frames] : cases) EXPECT_EQ(amt::detail::min_note_frames(ms), frames) << ms;
}

TEST(NoteCreation, TooFewRowsGiveNoNotes) {
  for (uint64_t rows : {0u, 1u, 2u}) {
    // With 0 ms the length limit is out of play, so the result must be empty for want of rows. An
    // onset peak needs a row on each side, which two rows cannot offer.
    for (double min_ms : {127.7, 0.0}) {
      auto out = make_output(rows);
      std::fill(out.note.data.begin(), out.note.data.end(), 0.9f);
      std::fill(out.onset.data.begin(), out.onset.data.end(), 0.9f);
      NoteOptions options;
      options.min_note_ms = min_ms;
      EXPECT_TRUE(amt::create_notes(out, options).empty()) << rows << " rows, " << min_ms << " ms";
    }
  }
}

TEST(NoteCreation, OnsetTrackingLengthAndSilenceBridge) {
  struct Case {
    std::string name;
    std::vector<std::tuple<uint64_t, uint64_t, float>> loud;  // rows [from, to) at a level
    std::vector<Span> expected;
  };
  // A note must be longer than the 11-frame minimum, so 12 frames pass and 11 do not. Rows 17 to
  // 26 are ten low frames and get bridged; rows 17 to 27 are eleven, which end the note, and its
  // end goes back to row 17, where the silence began.
  const Case cases[] = {
      {"twelve frames make a note", {{5, 17, 0.8f}}, {{5, 17, 60}}},
      {"eleven frames are too short", {{5, 16, 0.8f}}, {}},
      {"ten low frames are bridged", {{5, 17, 0.8f}, {27, 39, 0.8f}}, {{5, 39, 60}}},
      {"eleven low frames end the note", {{5, 17, 0.8f}, {28, 40, 0.8f}}, {{5, 17, 60}}},
      {"the frame threshold itself sounds", {{5, 17, 0.3f}}, {{5, 17, 60}}},
      {"the last row is never part of a note", {{5, 60, 0.8f}}, {{5, 59, 60}}},
  };
  for (const auto& c : cases) {
    auto out = make_output(60);
    for (auto [from, to, v] : c.loud) fill(out.note, 39, from, to, v);
    // The only onset, whatever the case. A second loud stretch can therefore only lengthen this
    // note, not start one of its own.
    out.onset.set(5, 39, 0.9f);
    const auto notes = amt::detail::create_frame_notes(out, bare());
    EXPECT_EQ(spans(notes), c.expected) << c.name;
    // The mean runs over bridged silence too: the note on rows 5 to 39 has 24 loud frames out of
    // 34, so its amplitude is about 0.8 × 24 / 34 = 0.56.
    for (const auto& n : notes)
      EXPECT_DOUBLE_EQ(n.amplitude, mean_of(out.note, 39, n.start_frame, n.end_frame)) << c.name;
  }
}

TEST(NoteCreation, AmplitudeIsTheMeanNoteActivation) {
  auto out = make_output(40);
  // A ramp from 0.4 to 0.82 tells the mean, about 0.61, apart from the first, last or largest
  // activation.
  for (uint64_t t = 5; t < 20; ++t) out.note.set(t, 39, 0.4f + 0.03f * static_cast<float>(t - 5));
  out.onset.set(5, 39, 0.9f);
  const auto notes = amt::detail::create_frame_notes(out, bare());
  ASSERT_EQ(spans(notes), (std::vector<Span>{{5, 20, 60}}));
  double sum = 0;
  // Repeats the float expression before widening it, so the sum is made of the very values stored
  // in the matrix.
  for (uint64_t t = 5; t < 20; ++t) sum += static_cast<double>(0.4f + 0.03f * static_cast<float>(t - 5));
  EXPECT_DOUBLE_EQ(notes[0].amplitude, sum / 15.0);
}

TEST(NoteCreation, OnsetPeaksAreStrictLocalMaximaAtOrAboveThreshold) {
  struct Case {
    std::string name;
    float before, at, after;  // onset rows 4, 5, 6
    bool note;
  };
  // On a plateau neither row exceeds both its neighbours, so neither is a peak. A NaN fails every
  // ordered comparison and so cannot be one.
  const Case cases[] = {
      {"equal to the threshold", 0.2f, 0.5f, 0.2f, true},
      {"just below the threshold", 0.2f, 0.4999f, 0.2f, false},
      {"plateau after", 0.2f, 0.9f, 0.9f, false},
      {"plateau before", 0.9f, 0.9f, 0.2f, false},
      {"not a number", 0.2f, kNaN, 0.2f, false},
  };
  for (const auto& c : cases) {
    auto out = make_output(40);
    // Sounds from row 4 to 25, long enough for a peak on row 4, 5 or 6. A case without a note thus
    // shows that no peak was picked, not that the note was too short.
    fill(out.note, 39, 4, 25, 0.8f);
    out.onset.set(4, 39, c.before);
    out.onset.set(5, 39, c.at);
    out.onset.set(6, 39, c.after);
    EXPECT_EQ(amt::detail::create_frame_notes(out, bare()).size(), c.note ? 1u : 0u) << c.name;
  }
}

TEST(NoteCreation, FirstAndLastRowsOfTheMatrix) {
  // A peak on the first row is never picked.
  auto first = make_output(40);
  fill(first.note, 39, 0, 40, 0.8f);
  first.onset.set(0, 39, 0.9f);
  EXPECT_TRUE(amt::detail::create_frame_notes(first, bare()).empty());

  // A peak on the row before the last gives a one-frame note.
  auto last = make_output(10);
  fill(last.note, 39, 7, 10, 0.8f);
  last.onset.set(8, 39, 0.9f);
  EXPECT_TRUE(amt::detail::create_frame_notes(last, bare()).empty());
  NoteOptions no_min = bare();
  // Lowers the minimum to 0 frames, which a one-frame note exceeds. It covers row 8 alone, because
  // row 9 is the last and stays out.
  no_min.min_note_ms = 0;
  EXPECT_EQ(spans(amt::detail::create_frame_notes(last, no_min)), (std::vector<Span>{{8, 9, 60}}));
}

TEST(NoteCreation, LaterOnsetIsTrackedFirstAndCutsTheEarlierNote) {
  auto out = make_output(60);
  fill(out.note, 39, 5, 40, 0.8f);
  out.onset.set(5, 39, 0.9f);
  out.onset.set(20, 39, 0.9f);
  // The note from row 20 clears its rows as it is tracked. The one from row 5 then meets silence
  // at row 20 and ends there, still 15 frames long. Notes come out in tracking order, not by start
  // time.
  EXPECT_EQ(spans(amt::detail::create_frame_notes(out, bare())),
            (std::vector<Span>{{20, 40, 60}, {5, 20, 60}}));
}

TEST(NoteCreation, TrackedNoteClearsItsNeighbourBins) {
  // Same frame: the higher bin is tracked first and silences its neighbours.
  auto adjacent = make_output(40);
  fill(adjacent.note, 39, 5, 25, 0.8f);
  fill(adjacent.note, 40, 5, 25, 0.8f);
  adjacent.onset.set(5, 39, 0.9f);
  adjacent.onset.set(5, 40, 0.9f);
  EXPECT_EQ(pitches(amt::detail::create_frame_notes(adjacent, bare())), (std::vector<int>{61}));

  // Tracking bin 41 clears bins 40 and 42 but not 39, so both notes survive.
  auto apart = make_output(40);
  fill(apart.note, 39, 5, 25, 0.8f);
  fill(apart.note, 41, 5, 25, 0.8f);
  apart.onset.set(5, 39, 0.9f);
  apart.onset.set(5, 41, 0.9f);
  EXPECT_EQ(pitches(amt::detail::create_frame_notes(apart, bare())), (std::vector<int>{60, 62}));
}

TEST(NoteCreation, NotesSeededFromRemainingEnergy) {
  struct Case {
    std::string name;
    uint64_t from, to;  // loud rows at 0.8
    uint64_t peak;      // row at 0.9
    float level;
    std::vector<Span> expected;
  };
  // A seeded note ends one row earlier than a tracked one: loud rows 10 to 29 give [10, 29),
  // without row 29. Twelve loud rows therefore give a length of 11, which is not above the
  // minimum. A seed must also exceed the frame threshold, while a tracked frame may equal it.
  const Case cases[] = {
      {"walks both ways from the peak", 10, 30, 15, 0.8f, {{10, 29, 61}}},
      {"row 0 is never reached backwards", 0, 21, 5, 0.8f, {{1, 20, 61}}},
      {"twelve rows are one short", 10, 22, 15, 0.8f, {}},
      {"thirteen rows make a note", 10, 23, 15, 0.8f, {{10, 22, 61}}},
      {"nothing above the frame threshold", 10, 30, 15, 0.3f, {}},
  };
  for (const auto& c : cases) {
    auto out = make_output(60);
    fill(out.note, 40, c.from, c.to, c.level);
    // The case at the threshold gets no peak, since a 0.9 there would itself be a seed.
    if (c.level > 0.3f) out.note.set(c.peak, 40, 0.9f);
    const auto notes = amt::detail::create_frame_notes(out, seeding_only());
    EXPECT_EQ(spans(notes), c.expected) << c.name;
    for (const auto& n : notes)
      EXPECT_DOUBLE_EQ(n.amplitude, mean_of(out.note, 40, n.start_frame, n.end_frame)) << c.name;
  }
}

TEST(NoteCreation, OnsetNotesComeBeforeSeededNotesAndAreNotSeededAgain) {
  auto out = make_output(80);
  fill(out.note, 60, 5, 30, 0.7f);  // seeded only
  fill(out.note, 39, 40, 70, 0.9f);  // has an onset, and the strongest energy
  out.onset.set(40, 39, 0.9f);
  // Were the tracked rows not cleared, the 0.9 energy on bin 39 would be seeded as a second note.
  // The two end rules show side by side: 70 is one past the last loud row, 29 is the last loud row
  // itself.
  EXPECT_EQ(spans(amt::detail::create_frame_notes(out, seeding_only())),
            (std::vector<Span>{{40, 70, 60}, {5, 29, 81}}));
}

namespace {

// The seeding pass written as plainly as possible: a full scan per note.
std::vector<FrameNote> plain_seeding(FrameMatrix r, const FrameMatrix& n, uint64_t min_len, float thr) {
  // Signed, because the walk back starts at m - 1 and the neighbour bin at b - 1, and both can be
  // -1.
  const auto rows = static_cast<int64_t>(r.rows);
  const auto cols = static_cast<int64_t>(r.cols);
  std::vector<FrameNote> out;
  for (;;) {
    // A NaN never compares greater, so it cannot become the seed. If no cell qualifies, pos stays
    // -1 and the loop ends.
    float best = std::numeric_limits<float>::lowest();
    int64_t pos = -1;
    // The strict comparison keeps the first of equal maxima in row-major order, the tie rule that
    // the tested code has to share.
    for (size_t i = 0; i < r.data.size(); ++i)
      if (r.data[i] > best) best = r.data[i], pos = static_cast<int64_t>(i);
    if (pos < 0 || best <= thr) break;
    // With 88 bins, position 1360 is row 15, bin 40.
    const int64_t m = pos / cols, b = pos % cols;
    // Clears the seed cell only; its neighbours on this row stay and may become seeds later.
    // Clearing it also makes the loop end, as each round removes one cell above the threshold.
    r.data[pos] = 0;
    // Counts low frames in a row in k, starting again at any frame that sounds. The level has to
    // be read before the three bins are cleared, or every frame would look low.
    auto step = [&](int64_t i, int64_t& k) {
      k = r.get(i, b) < thr ? k + 1 : 0;
      for (int64_t d = -1; d <= 1; ++d)
        if (b + d >= 0 && b + d < cols) r.set(i, b + d, 0);
    };
    int64_t i = m + 1, k = 0;
    while (i < rows - 1 && k < 11) step(i++, k);
    // Takes off the trailing low frames and one row more. With loud rows 10 to 29 and the seed on
    // row 15, the walk stops at i = 41 with k = 11, so end = 41 - 1 - 11 = 29.
    const int64_t end = i - 1 - k;
    i = m - 1, k = 0;
    while (i > 0 && k < 11) step(i--, k);
    // In the same example the walk back stops at row 0 with k = 9, so start = 0 + 1 + 9 = 10.
    const int64_t start = i + 1 + k;
    // A rejected note leaves its cells cleared, so its energy is not tried again. The check also
    // keeps empty ranges away from mean_of, which reads n because r is already zeroed there.
    if (end - start <= static_cast<int64_t>(min_len)) continue;
    out.push_back({static_cast<uint64_t>(start), static_cast<uint64_t>(end), static_cast<uint8_t>(21 + b),
                   mean_of(n, b, start, end), std::nullopt});
  }
  return out;
}

}  // namespace

TEST(NoteCreation, SeedingMatchesAPlainFullScan) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    // The background reaches just above the 0.3 threshold, so stray noise cells become seeds and
    // break up silences as well as the loud blobs.
    std::uniform_real_distribution<float> background(0.0f, 0.36f), level(0.35f, 1.0f);
    std::uniform_int_distribution<int> bin(0, 87), row(0, 399), len(3, 40);
    auto out = make_output(400);
    for (auto& v : out.note.data) v = background(rng);
    for (int blob = 0; blob < 80; ++blob) {
      const int b = bin(rng), from = row(rng), to = std::min(400, from + len(rng));
      for (int t = from; t < to; ++t) out.note.set(t, b, level(rng));
    }
    const auto got = amt::detail::create_frame_notes(out, seeding_only());
    // 11 frames and 0.3 are the defaults that seeding_only() leaves in place, so both sides work
    // under the same limits.
    const auto want = plain_seeding(out.note, out.note, 11, 0.3f);
    // Keeps the comparison from passing on two empty or nearly empty lists.
    ASSERT_GT(want.size(), 10u);
    ASSERT_EQ(spans(got), spans(want)) << "seed " << seed;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].amplitude, want[i].amplitude);
  }
}

TEST(NoteCreation, SeedingOnADenseMatrixWithManyTiesMatchesAPlainFullScan) {
  // Values on a coarse grid, so equal maxima in different rows and bins are
  // everywhere: the first one in row-major order must win every time.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> step(0, 16), bin(0, 87), row(0, 2999), len(3, 60);
  auto out = make_output(3000);
  // Gives multiples of 1/16 up to 5/16 = 0.3125, just over the threshold. Sixteenths are exact in
  // a float, so equal levels are true ties.
  for (auto& v : out.note.data) v = static_cast<float>(step(rng) % 6) / 16.0f;
  for (int blob = 0; blob < 2500; ++blob) {
    const int b = bin(rng), from = row(rng), to = std::min(3000, from + len(rng));
    // Blob levels run from 8/16 to 16/16, all well above the background.
    const float level = static_cast<float>(8 + step(rng) % 9) / 16.0f;
    for (int t = from; t < to; ++t) out.note.set(t, b, level);
  }
  const auto got = amt::detail::create_frame_notes(out, seeding_only());
  const auto want = plain_seeding(out.note, out.note, 11, 0.3f);
  ASSERT_GT(want.size(), 500u);
  ASSERT_EQ(spans(got), spans(want));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].amplitude, want[i].amplitude);
}

TEST(NoteCreation, FrequencyLimitsClearBins) {
  // Notes on B3 (bin 38, 246.9 Hz) and, later, C4 (bin 39, 261.6 Hz).
  struct Case {
    std::string name;
    std::optional<double> min_hz, max_hz;
    std::vector<int> expected;
  };
  // A limit is rounded to the nearest pitch; the minimum keeps that pitch and the maximum clears
  // it. 250 Hz is pitch 59.2, so everything from 59 up goes, while 270 Hz is 60.5 and clears only
  // from 61 up.
  const Case cases[] = {
      {"no limits", {}, {}, {59, 60}},
      {"max at C4 clears C4 up", {}, 261.63, {59}},
      {"max rounding down to B3 clears both", {}, 250.0, {}},
      {"max rounding up keeps both", {}, 270.0, {59, 60}},
      {"max below A0 clears everything", {}, 10.0, {}},
      {"max far above C8 clears nothing", {}, 1e6, {59, 60}},
      {"min at C4 clears below C4", 261.63, {}, {60}},
      {"min below A0 clears nothing", 10.0, {}, {59, 60}},
      {"min above C8 clears everything", 1e6, {}, {}},
      {"both limits around the notes", 235.0, 270.0, {59, 60}},
  };
  for (const auto& c : cases) {
    auto out = make_output(60);
    fill(out.note, 38, 5, 25, 0.8f);
    out.onset.set(5, 38, 0.9f);
    // The bins are neighbours, so the notes are kept apart in time; otherwise tracking one would
    // silence the other.
    fill(out.note, 39, 30, 50, 0.8f);
    out.onset.set(30, 39, 0.9f);
    // Seeding is on so that a limit has to clear the note activations as well as the onsets. A bin
    // that lost only its onsets would come back as a seeded note.
    NoteOptions options = seeding_only();
    options.min_frequency = c.min_hz;
    options.max_frequency = c.max_hz;
    EXPECT_EQ(pitches(amt::detail::create_frame_notes(out, options)), c.expected) << c.name;
  }
}

TEST(NoteCreation, DerivedOnsetsFromRisesOfTheNoteActivation) {
  struct Case {
    std::string name;
    std::function<void(ModelOutput&)> setup;
    std::vector<int> with_derived, without;
  };
  // A0+20 = F2 (41) carries a real onset; A0+50 = B4 (71) only rises.
  auto onset_note = [](ModelOutput& o, float peak) {
    fill(o.note, 20, 30, 46, 0.8f);
    o.onset.set(30, 20, peak);
  };
  // In the first case the largest rise, 0.8, is scaled to the largest onset, 0.9, so the rise of
  // 0.6 becomes 0.6 / 0.8 × 0.9 = 0.675 and passes the 0.5 threshold. With a largest onset of 0.4
  // it becomes 0.3 and fails.
  const Case cases[] = {
      {"a rise becomes an onset scaled to the largest onset",
       [&](ModelOutput& o) {
         onset_note(o, 0.9f);
         fill(o.note, 50, 10, 26, 0.6f);
       },
       {41, 71},
       {41}},
      {"rises on rows 0 and 1 are dropped",
       [&](ModelOutput& o) {
         onset_note(o, 0.9f);
         fill(o.note, 50, 1, 17, 0.6f);
       },
       {41},
       {41}},
      {"scaled below the onset threshold",
       [&](ModelOutput& o) {
         onset_note(o, 0.4f);
         fill(o.note, 50, 10, 26, 0.6f);
       },
       {},
       {}},
      {"no onsets at all scale the rises to 0",
       [&](ModelOutput& o) { fill(o.note, 50, 10, 26, 0.6f); },
       {},
       {}},
      {"no rises add nothing",
       [&](ModelOutput& o) {
         // Sounding on every row leaves no rise to scale by. The real onset must come through that
         // unharmed.
         fill(o.note, 20, 0, 60, 0.8f);
         o.onset.set(30, 20, 0.9f);
       },
       {41},
       {41}},
  };
  for (const auto& c : cases) {
    auto out = make_output(60);
    c.setup(out);
    NoteOptions options = bare();
    // Both runs share one output, so the first must leave it unchanged for the second to mean
    // anything.
    EXPECT_EQ(pitches(amt::detail::create_frame_notes(out, options)), c.without) << c.name;
    options.derive_onsets = true;
    EXPECT_EQ(pitches(amt::detail::create_frame_notes(out, options)), c.with_derived) << c.name;
  }
}

TEST(NoteCreation, PitchBendsFollowTheWeightedContourPeak) {
  // The bend is the peak's distance from the pitch's own bin, 3 × (pitch - 21), in thirds of a
  // semitone. The search covers 25 bins either way, cut off at the matrix edges: 92 to 142 for C4,
  // 236 to 263 for C8. The two cases with a peak ten bins out hold its weight between 0.1 and 0.2
  // of the centre's.
  struct Case {
    std::string name;
    int pitch;
    std::vector<std::pair<int, float>> lit;  // contour bin, value
    int bend;
  };
  // C4 (60) sits on contour bin 117, C8 (108) on 261, A0 (21) on 0.
  const Case cases[] = {
      {"two thirds up", 60, {{119, 1.0f}}, 2},
      {"a third down", 60, {{116, 1.0f}}, -1},
      {"silent contour takes the window's first bin", 60, {}, -25},
      {"the window favours the centre", 60, {{127, 1.0f}, {117, 0.2f}}, 0},
      {"a strong far peak beats a weak centre", 60, {{127, 1.0f}, {117, 0.1f}}, 10},
      {"top note: lowest searched bin", 108, {{236, 1.0f}}, -25},
      {"top note: highest contour bin", 108, {{263, 1.0f}}, 2},
      {"top note: bins below the window are ignored", 108, {{235, 1.0f}, {240, 0.001f}}, -21},
      {"lowest note: silent contour bends 0", 21, {}, 0},
      {"lowest note: highest searched bin", 21, {{25, 1.0f}}, 25},
      {"lowest note: bins above the window are ignored", 21, {{26, 1.0f}}, 0},
  };
  for (const auto& c : cases) {
    FrameMatrix contour(1, 264);
    for (auto [b, v] : c.lit) contour.set(0, b, v);
    EXPECT_EQ(amt::detail::pitch_bends(contour, static_cast<uint8_t>(c.pitch), 0, 1),
              (std::vector<int32_t>{c.bend}))
        << c.name;
  }
}

TEST(NoteCreation, NotesCarryOneBendPerFrameOnlyWhenAsked) {
  auto out = make_output(60);
  fill(out.note, 39, 5, 25, 0.8f);
  out.onset.set(5, 39, 0.9f);
  // Bin 118 is one above C4's 117 and bin 115 two below, so ten frames bend by 1 and the next ten
  // by -2.
  for (uint64_t t = 5; t < 25; ++t) out.contour.set(t, t < 15 ? 118 : 115, 0.7f);
  NoteOptions options = bare();
  options.with_pitch_bends = true;
  const auto notes = amt::create_notes(out, options);
  ASSERT_EQ(notes.size(), 1u);
  std::vector<int32_t> expected(20, 1);
  std::fill(expected.begin() + 10, expected.end(), -2);
  EXPECT_EQ(notes[0].pitch_bends, expected);

  // Without bends the field is unset, which differs from an empty list.
  EXPECT_FALSE(amt::create_notes(out, bare())[0].pitch_bends.has_value());
}

TEST(NoteCreation, FramesBecomeSecondsAcrossTheWindowCorrection) {
  auto out = make_output(220);
  // The rows lie on both sides of a correction: the start, 1.9156 s, is the plain frame time,
  // while the end is moved back from 2.2059 s to 2.1956 s.
  fill(out.note, 39, 165, 190, 0.8f);
  out.onset.set(165, 39, 0.9f);
  const auto notes = amt::create_notes(out, bare());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_DOUBLE_EQ(notes[0].start, 165 * 256.0 / 22050.0);
  EXPECT_DOUBLE_EQ(notes[0].end, 190 * 256.0 / 22050.0 - 0.010326077097505668);
  EXPECT_EQ(notes[0].pitch, 60);
  EXPECT_FLOAT_EQ(static_cast<float>(notes[0].amplitude), 0.8f);
}

TEST(NoteCreation, ActivationsThatAreNotNumbersDoNotBreakCreationOrSorting) {
  auto out = make_output(120);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // About one value in twenty is NaN; the others come from a second draw.
  auto noise = [&] { return u(rng) < 0.05f ? kNaN : u(rng); };
  for (uint64_t t = 0; t < out.note.rows; ++t)
    for (uint64_t b = 50; b < 88; ++b) {
      out.note.set(t, b, noise());
      out.onset.set(t, b, noise());
    }
  for (auto& v : out.contour.data) v = noise();
  // A tracked note whose activations are all not numbers.
  fill(out.note, 39, 10, 40, kNaN);
  // A NaN is not below the frame threshold, so tracking runs on through these rows and the mean
  // becomes NaN. The noise starts at bin 50, too far away for its notes to clear this one.
  out.onset.set(10, 39, 0.95f);
  auto notes = amt::create_notes(out, NoteOptions{});
  ASSERT_FALSE(notes.empty());
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const auto& n) { return std::isnan(n.amplitude); }));
  // Sorting needs a strict weak ordering, and a plain less-than on NaN amplitudes would not give
  // one, which is undefined behaviour in the standard sort.
  std::stable_sort(notes.begin(), notes.end(), amt::compare_notes);
  EXPECT_TRUE(std::is_sorted(notes.begin(), notes.end(), amt::compare_notes));
}

TEST(NoteOrder, NumbersCompareAsNumbersAndNaNStaysTotal) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto n = [](double s, double e, uint8_t p, double a) { return amt::NoteEvent{s, e, p, a, std::nullopt}; };
  // -0 and +0 are the same start: the pitch decides.
  EXPECT_TRUE(amt::compare_notes(n(0.0, 1, 50, 1), n(-0.0, 1, 60, 1)));
  // The swapped pair must give the opposite answer. Telling -0 from +0 would put the later pitch
  // first here.
  EXPECT_FALSE(amt::compare_notes(n(-0.0, 1, 60, 1), n(0.0, 1, 50, 1)));
  // Start, end, pitch, amplitude in turn; a time that is not a number sorts last.
  std::vector<amt::NoteEvent> v = {n(nan, 1, 60, 1), n(1, 2, 60, 0.5), n(1, 2, 60, 0.2), n(1, 1.5, 70, 1),
                                   n(0, 5, 40, 1), n(1, 2, 59, nan), n(1, 2, 59, 0.9)};
  std::stable_sort(v.begin(), v.end(), amt::compare_notes);
  std::vector<std::pair<uint8_t, double>> got;
  // NaN does not equal itself, so it is replaced by -1, an amplitude that none of the notes has.
  for (const auto& e : v) got.emplace_back(e.pitch, std::isnan(e.amplitude) ? -1.0 : e.amplitude);
  EXPECT_EQ(got, (std::vector<std::pair<uint8_t, double>>{{40, 1}, {70, 1}, {59, 0.9}, {59, -1.0}, {60, 0.2},
                                                          {60, 0.5}, {60, 1}}));
}
