// The end of a transcription: tempo and key over a song's parts, and its
// files.
#include <vector>

#include "amt/amt.h"
#include "tempo_key.h"

namespace amt {
namespace {

// Copies the name and notes of the parts that have notes, in part order. An empty result therefore
// means that no part has a note.
std::vector<NoteTrack> tracks_with_notes(std::span<const Part> parts) {
  std::vector<NoteTrack> tracks;
  for (const Part& part : parts) {
    if (!part.notes.empty()) tracks.push_back({part.name, part.notes});
  }
  return tracks;
}

}  // namespace

std::optional<std::string> SongEstimate::key_name() const {
  if (!key) return std::nullopt;
  return amt::key_name(key->tonic, key->minor);
}

// No key gives 0, the same value as C major or A minor, so 0 alone does not show that a key was
// found.
int8_t SongEstimate::key_fifths() const { return key ? amt::key_fifths(key->tonic, key->minor) : 0; }

SongEstimate estimate_song(std::span<const Part> parts) {
  SongEstimate song;
  std::vector<const FrameMatrix*> onsets;
  onsets.reserve(parts.size());
  size_t note_count = 0;
  for (const Part& part : parts) {
    onsets.push_back(&part.onsets);
    note_count += part.notes.size();
  }
  song.tempo = estimate_tempo(std::span<const FrameMatrix* const>(onsets));
  std::vector<NoteEvent> all;
  all.reserve(note_count);
  for (const Part& part : parts) all.insert(all.end(), part.notes.begin(), part.notes.end());
  song.key = estimate_key(all);
  return song;
}

lirra::Result<void> write_song(std::span<const Part> parts, const SongEstimate& song,
                               const lirra::Destination& midi,
                               const lirra::Destination& score) {
  const std::vector<NoteTrack> tracks = tracks_with_notes(parts);
  // Checked before either write, so a song without notes fails with neither file attempted.
  if (tracks.empty()) return lirra::Error("no notes detected in this track");
  // Both files get the same bpm. An error here returns before the score is attempted.
  LIRRA_TRY_VOID(write_midi_file(midi, tracks, song.file_bpm()));
  return write_musicxml_file(score, tracks, MusicXmlOptions{song.file_bpm(), song.key_fifths()});
}

lirra::Result<void> write_part_midi(const Part& part, const SongEstimate& song,
                                    const lirra::Destination& path) {
  // A part without notes is passed on too, and the track is named "track", not after the part.
  return write_midi_file(path, std::vector<NoteTrack>{{"track", part.notes}}, song.file_bpm());
}

}  // namespace amt
