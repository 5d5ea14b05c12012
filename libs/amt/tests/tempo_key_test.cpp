#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tempo_key.h"

using amt::FrameMatrix;
using amt::kStitchedRowsPerSecond;

namespace {

// Onset activations of 1 on a few bins at the given rows.
FrameMatrix impulses(uint64_t rows, const std::vector<uint64_t>& at) {
  FrameMatrix m(rows, 88);
  for (uint64_t r : at)
    for (uint64_t b = 30; b < 34; ++b) m.set(r, b, 1.0f);
  return m;
}

// Rows 0, period, 2·period, … below `end`, starting at `from`.
std::vector<uint64_t> every(uint64_t period, uint64_t end, uint64_t from = 0) {
  std::vector<uint64_t> out;
  for (uint64_t r = from; r < end; r += period) out.push_back(r);
  return out;
}

double bpm_of_lag(double lag) { return 60.0 * kStitchedRowsPerSecond / lag; }

amt::NoteEvent note(uint8_t pitch, double duration = 1.0, double amplitude = 1.0) {
  return {0.0, duration, pitch, amplitude, std::nullopt};
}

}  // namespace

TEST(Tempo, StitchedRowRate) { EXPECT_NEAR(kStitchedRowsPerSecond, 86.5806, 1e-4); }

TEST(Tempo, NoTempoCases) {
  FrameMatrix flat(200, 88);
  std::fill(flat.data.begin(), flat.data.end(), 0.5f);
  FrameMatrix with_nan = impulses(300, every(40, 300));
  with_nan.set(17, 3, std::numeric_limits<float>::quiet_NaN());
  struct Case {
    std::string name;
    std::vector<FrameMatrix> parts;
  };
  const Case cases[] = {
      {"no parts", {}},
      {"parts without rows", {FrameMatrix(0, 88), FrameMatrix(0, 88)}},
      {"shorter than 86 rows", {impulses(85, every(30, 85))}},
      {"the shortest part decides", {impulses(600, every(30, 600)), impulses(85, {})}},
      {"constant envelope", {flat}},
      {"all zero", {FrameMatrix(300, 88)}},
      {"activations that are not numbers", {with_nan}},
  };
  for (const auto& c : cases) EXPECT_FALSE(amt::estimate_tempo(c.parts).has_value()) << c.name;
}

TEST(Tempo, ImpulseTrainsOnWholeLags) {
  struct Case {
    uint64_t rows, period;
    double lag;  // expected lag
    double tolerance;  // bpm
  };
  const Case cases[] = {
      {600, 25, 25, 1e-9},  // shortest lag: not refined
      {600, 30, 30, 0.05},
      {600, 43, 43, 0.05},
      {600, 60, 60, 0.05},
      {600, 86, 86, 1e-9},  // longest lag: not refined
      {87, 86, 86, 1e-9},   // 87 rows still search up to 86
      {86, 85, 85, 1e-9},   // 86 rows search up to 85 only
  };
  for (const auto& c : cases) {
    const auto bpm = amt::estimate_tempo(std::vector{impulses(c.rows, every(c.period, c.rows))});
    ASSERT_TRUE(bpm.has_value()) << c.period;
    EXPECT_NEAR(*bpm, bpm_of_lag(c.lag), c.tolerance) << c.period;
  }
  // The rows come at about 86.58 per second, not 86: 43 rows are 120.81 bpm.
  EXPECT_NEAR(*amt::estimate_tempo(std::vector{impulses(600, every(43, 600))}), 120.81, 0.05);
}

TEST(Tempo, ImpulseTrainsAtKnownTempoInStitchedRowTime) {
  for (double bpm : {61.0, 72.0, 90.0, 100.0, 128.0, 155.0, 190.0}) {
    const double period = kStitchedRowsPerSecond * 60.0 / bpm;
    // Each beat a pulse a few rows wide around its time, as the model's
    // onsets are.
    FrameMatrix onsets(600, 88);
    for (double beat = 4; beat < 596; beat += period)
      for (uint64_t row = static_cast<uint64_t>(beat) - 3; row <= static_cast<uint64_t>(beat) + 4; ++row) {
        const double d = static_cast<double>(row) - beat;
        for (uint64_t b = 30; b < 34; ++b) onsets.set(row, b, static_cast<float>(std::exp(-d * d / 4.5)));
      }
    const auto got = amt::estimate_tempo(std::vector{onsets});
    ASSERT_TRUE(got.has_value()) << bpm;
    // Well within half a row of the true period, and far closer than the
    // 0.7% that 86 rows per second would be off.
    EXPECT_NEAR(60.0 * kStitchedRowsPerSecond / *got, period, 0.5) << bpm;
    EXPECT_NEAR(*got, bpm, 0.15);
  }
}

TEST(Tempo, PartsAreSummedOverTheirCommonLength) {
  const FrameMatrix even = impulses(600, every(80, 600));
  const FrameMatrix odd = impulses(500, every(80, 500, 40));
  const FrameMatrix empty(0, 88);
  EXPECT_NEAR(*amt::estimate_tempo(std::vector{even}), bpm_of_lag(80), 0.05);
  const FrameMatrix* both[] = {&even, &empty, &odd};
  EXPECT_NEAR(*amt::estimate_tempo(both), bpm_of_lag(40), 0.05);

  // A change of pace after row 300 is cut off by a 300-row part.
  std::vector<uint64_t> rows = every(40, 300);
  for (uint64_t r : every(30, 600, 300)) rows.push_back(r);
  const FrameMatrix changing = impulses(600, rows);
  const FrameMatrix short_part(300, 88);
  const FrameMatrix* cut[] = {&changing, &short_part};
  EXPECT_NEAR(*amt::estimate_tempo(cut), bpm_of_lag(40), 0.05);
}

TEST(Key, NoNotesNoKey) { EXPECT_FALSE(amt::estimate_key({}).has_value()); }

TEST(Key, ProfilesPickTheKey) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<amt::NoteEvent> notes;
    std::string key;
  };
  const Case cases[] = {
      {"single C", {note(60)}, "C major"},
      {"C in several octaves", {note(36), note(48, 2.0), note(84, 0.5, 0.3)}, "C major"},
      {"C E G", {note(60), note(64), note(67)}, "C major"},
      {"A C E", {note(57), note(60), note(64)}, "A minor"},
      {"D F# A", {note(62), note(66), note(69)}, "D major"},
      {"C major scale", {note(60), note(62), note(64), note(65), note(67), note(69), note(71)}, "C major"},
      {"G major scale", {note(67), note(69), note(71), note(72), note(74), note(76), note(78)}, "G major"},
      {"Am Dm E Am",
       {note(57), note(60), note(64), note(62), note(65), note(69), note(64), note(68), note(71),
        note(57), note(60), note(64)},
       "A minor"},
      {"zero durations", {note(62, 0.0), note(66, 0.0), note(69, 0.0)}, "C major"},
      {"zero amplitudes", {note(62, 1.0, 0.0), note(66, 1.0, 0.0)}, "C major"},
      {"a note that is not a number is left out", {note(57), note(60), note(64), note(66, 1.0, nan)}, "A minor"},
  };
  for (const auto& c : cases) {
    const auto key = amt::estimate_key(c.notes);
    ASSERT_TRUE(key.has_value()) << c.name;
    EXPECT_EQ(amt::key_name(key->tonic, key->minor), c.key) << c.name;
  }
}

TEST(Key, RotatePitchClasses) {
  std::array<double, 12> h{};
  for (int i = 0; i < 12; ++i) h[i] = i;
  for (unsigned k : {0u, 1u, 9u, 11u}) {
    const auto r = amt::rotate_pitch_classes(h, k);
    for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(r[i], static_cast<double>((i + k) % 12)) << k << " " << i;
  }
}

TEST(Key, NamesAndSignatures) {
  struct Case {
    uint8_t tonic;
    bool minor;
    const char* name;
    int fifths;
  };
  const Case cases[] = {{0, false, "C major", 0},   {1, false, "C# major", -5}, {6, false, "F# major", 6},
                        {11, false, "B major", 5},  {9, true, "A minor", 0},    {3, true, "D# minor", -6},
                        {1, true, "C# minor", 4},   {0, true, "C minor", -3},   {10, true, "A# minor", -5}};
  for (const auto& c : cases) {
    EXPECT_EQ(amt::key_name(c.tonic, c.minor), c.name);
    EXPECT_EQ(amt::key_fifths(c.tonic, c.minor), c.fifths) << c.name;
  }
  for (uint8_t t = 0; t < 12; ++t) {
    const int f = amt::key_fifths(t, false);
    EXPECT_LE(std::abs(f), 6) << int(t);
    // Each sharp is a fifth (7 semitones) up from C.
    EXPECT_EQ(((7 * f) % 12 + 12) % 12, t) << int(t);
    // A minor key shares the signature of the major key a minor third up (or
    // its enharmonic twin: D# minor has 6 flats, F# major 6 sharps).
    const int relative = amt::key_fifths(static_cast<uint8_t>((t + 3) % 12), false);
    EXPECT_EQ((amt::key_fifths(t, true) - relative + 12) % 12, 0) << int(t);
  }
}
