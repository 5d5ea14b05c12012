// The end of a transcription (amt.h): tempo and key over a song's parts and
// the song's files, and the model geometry the library hands its callers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "amt/amt.h"
#include "audio/geometry.h"
#include "lirra/files.h"
#include "midi.h"
#include "musicxml.h"
#include "tempo_key.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using amt::FrameMatrix;
using amt::NoteEvent;
using amt::Part;

namespace {

// Onsets on a few keys every `period` rows.
FrameMatrix beats(uint64_t rows, uint64_t period) {
  FrameMatrix m(rows, amt::kNoteBins);
  for (uint64_t r = 0; r < rows; r += period) {
    for (uint64_t b = 30; b < 34; ++b) m.set(r, b, 1.0f);
  }
  return m;
}

NoteEvent note(double start, double end, uint8_t pitch) { return {start, end, pitch, 0.8, std::nullopt}; }

// Drums without notes or rows, a bass with an offbeat and a melody: the
// shape of a stems-mode song.
std::vector<Part> song_parts() {
  std::vector<Part> parts;
  parts.push_back({"drums", {}, FrameMatrix(0, amt::kNoteBins)});
  parts.push_back({"bass", {note(0.0, 0.5, 45), note(1.0, 1.5, 52)}, beats(600, 43)});
  parts.push_back({"other", {note(0.25, 1.0, 69), note(1.5, 2.0, 72), note(2.0, 2.5, 76)},
                   beats(600, 50)});
  return parts;
}

std::string contents(const fs::path& p) {
  auto bytes = lirra::read_file(p);
  EXPECT_TRUE(bytes.ok()) << p;
  return bytes.ok() ? *bytes : std::string();
}

}  // namespace

TEST(SongEnd, TempoAndKeyCoverEveryPartInPartOrder) {
  const std::vector<Part> parts = song_parts();
  const amt::SongEstimate song = amt::estimate_song(parts);

  std::vector<FrameMatrix> onsets;
  std::vector<NoteEvent> notes;
  for (const Part& p : parts) {
    onsets.push_back(p.onsets);
    notes.insert(notes.end(), p.notes.begin(), p.notes.end());
  }
  ASSERT_TRUE(song.tempo.has_value());
  EXPECT_EQ(song.tempo, amt::estimate_tempo(onsets));
  ASSERT_TRUE(song.key.has_value());
  const auto key = amt::estimate_key(notes);
  EXPECT_EQ(song.key->tonic, key->tonic);
  EXPECT_EQ(song.key->minor, key->minor);
  EXPECT_EQ(song.file_bpm(), *song.tempo);
  EXPECT_EQ(song.key_name(), amt::key_name(key->tonic, key->minor));
  EXPECT_EQ(song.key_fifths(), amt::key_fifths(key->tonic, key->minor));
}

TEST(SongEnd, WithoutTempoOrKeyTheFilesTake120BpmAndNoSignature) {
  const amt::SongEstimate none = amt::estimate_song(std::vector<Part>{{"notes", {}, FrameMatrix(0, 88)}});
  EXPECT_FALSE(none.tempo.has_value());
  EXPECT_FALSE(none.key.has_value());
  EXPECT_EQ(none.file_bpm(), 120.0);
  EXPECT_EQ(none.key_name(), std::nullopt);
  EXPECT_EQ(none.key_fifths(), 0);
}

TEST(SongEnd, WritesThePartsWithNotesAsOneMidiFileAndOneScore) {
  lirra_test::TempDir tmp;
  const std::vector<Part> parts = song_parts();
  const amt::SongEstimate song{97.5, amt::KeyEstimate{2, false}};  // D major: two sharps
  const fs::path midi = tmp.path() / "song.mid", score = tmp.path() / "song.musicxml";
  ASSERT_TRUE(amt::write_song(parts, song, midi, score).ok());

  // The drums have no notes and are left out of both files.
  const std::vector<amt::NoteTrack> tracks{{"bass", parts[1].notes}, {"other", parts[2].notes}};
  auto want_midi = amt::encode_midi(tracks, 97.5);
  ASSERT_TRUE(want_midi.ok());
  EXPECT_EQ(contents(midi), std::string(want_midi->begin(), want_midi->end()));
  auto want_score = amt::render_musicxml(tracks, amt::MusicXmlOptions{97.5, 2});
  ASSERT_TRUE(want_score.ok());
  EXPECT_EQ(contents(score), *want_score);

  // A part's own file: one track named "track" at the song's tempo.
  const fs::path own = tmp.path() / "bass.mid";
  ASSERT_TRUE(amt::write_part_midi(parts[1], song, own).ok());
  auto want_own = amt::encode_midi({{"track", parts[1].notes}}, 97.5);
  ASSERT_TRUE(want_own.ok());
  EXPECT_EQ(contents(own), std::string(want_own->begin(), want_own->end()));
}

TEST(SongEnd, ASongWithoutNotesWritesNothing) {
  lirra_test::TempDir tmp;
  const std::vector<Part> parts{{"drums", {}, FrameMatrix(0, 88)}, {"bass", {}, beats(600, 43)}};
  const fs::path midi = tmp.path() / "song.mid", score = tmp.path() / "song.musicxml";
  auto r = amt::write_song(parts, amt::estimate_song(parts), midi, score);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no notes detected in this track");
  EXPECT_FALSE(fs::exists(midi));
  EXPECT_FALSE(fs::exists(score));
}

// What a job's progress counts: the windows of the model run after the
// conversion to 22050 Hz, floor(n × 22050 / rate) samples.
TEST(ModelGeometry, WindowCountOfASignalAtAnyRate) {
  struct Case {
    uint64_t n;
    uint32_t rate;
    uint64_t windows;
  };
  const Case cases[] = {
      {32324, 22050, 1},  {32325, 22050, 2},  {64649, 44100, 1},  {64650, 44100, 2},
      {7938000, 44100, 110},  // three minutes of a stereo song
      {48000 * 10, 48000, audio::window_count(220500)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(amt::window_count(c.n, c.rate), c.windows) << c.n << " at " << c.rate;
  }
  const uint64_t most = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(amt::window_count(most, 44100), audio::window_count(most / 2));
}
