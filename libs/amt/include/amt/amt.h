// The transcription library: audio in; notes, tempo and key out; Standard
// MIDI Files and MusicXML scores written. This is its whole face: the model
// and how it runs stay inside the library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/decode.h"
#include "audio/types.h"
#include "lirra/error.h"
#include "lirra/files.h"
#include "lirra/progress.h"

namespace amt {

using lirra::ProgressFn;

// --- Activations, notes and what a song holds ---

inline constexpr uint64_t kNoteBins = 88;      // bin b = MIDI note 21 + b
inline constexpr uint64_t kContourBins = 264;  // three bins per semitone

// Row-major frames × bins activations. One row is one model frame of 256
// samples at 22050 Hz.
struct FrameMatrix {
  std::vector<float> data;
  uint64_t rows = 0;
  uint64_t cols = 0;

  FrameMatrix() = default;
  FrameMatrix(uint64_t r, uint64_t c) : data(r * c, 0.0f), rows(r), cols(c) {}

  float get(uint64_t r, uint64_t c) const { return data[r * cols + c]; }
  void set(uint64_t r, uint64_t c, float v) { data[r * cols + c] = v; }
  const float* row(uint64_t r) const { return data.data() + r * cols; }
  float* row(uint64_t r) { return data.data() + r * cols; }
};

// The three activation matrices of one recording; all have the same rows.
struct ModelOutput {
  FrameMatrix note;     // frames × 88, bin b = MIDI note 21 + b
  FrameMatrix onset;    // frames × 88
  FrameMatrix contour;  // frames × 264, three bins per semitone
};

// One detected note.
struct NoteEvent {
  double start = 0;   // seconds
  double end = 0;     // seconds
  uint8_t pitch = 0;  // MIDI note number
  double amplitude = 0;  // 0..1
  // One value per frame of the note, thirds of a semitone relative to pitch.
  std::optional<std::vector<int32_t>> pitch_bends;
};

// A named list of notes: one instrument part of the files.
struct NoteTrack {
  std::string name;
  std::vector<NoteEvent> notes;
};

// How notes are made of the activations. The defaults are the ones every
// transcription uses.
struct NoteOptions {
  std::optional<double> min_frequency;
  std::optional<double> max_frequency;
  double min_note_ms = 127.7;
  float onset_threshold = 0.5f;
  float frame_threshold = 0.3f;
  bool derive_onsets = true;
  bool with_pitch_bends = true;
  bool seed_from_energy_peaks = true;
};

struct KeyEstimate {
  uint8_t tonic = 0;  // pitch class, 0 = C
  bool minor = false;
};

struct MusicXmlOptions {
  double bpm = 120.0;  // quarter notes per minute
  int8_t fifths = 0;   // key signature
};

// --- Transcribing ---

// What one recording was found to hold.
struct Transcription {
  std::vector<NoteEvent> notes;  // in the order they were made
  // The onset activations, for a tempo estimated over several recordings
  // (the stems of one song, see estimate_song).
  FrameMatrix onsets;
  double duration = 0;             // seconds of the audio at the model rate
};

// A recording's activations and its length in samples at 22050 Hz.
struct Activations {
  ModelOutput output;
  uint64_t samples = 0;
};

// Called after each step with its name ("decode", "resample", "inference",
// "notes") and its wall-clock milliseconds.
using StageFn = std::function<void(const char* stage, double ms)>;

// Model windows of a run over n samples at `rate`, that is over the
// floor(n × 22050 / rate) samples of its conversion to the model rate. A
// run's progress counts one unit per window.
uint64_t window_count(uint64_t n, uint32_t rate);

struct Session;

// The loaded transcription model. Used by one caller at a time.
class Model {
 public:
  // The model built into the program: on the CPU, one thread per run and as
  // many runs at once as the process may use CPUs. Errors read "ort: {}".
  static lirra::Result<Model> load();
  // The model in the file at `path`, or the built-in one when `path` is
  // empty. Errors: "reading {path}: {}", "ort: {}".
  static lirra::Result<Model> load(const std::filesystem::path& path);

  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;
  ~Model();

  // Decodes the file mixed down to mono, converts it to 22050 Hz and runs the
  // model while it is being decoded, then finds the notes. `progress` is called with (w, W) before model window w and (W, W)
  // at the end, once decoding has ended (W is not known before); answering
  // false cancels. `stop`, when set, is asked meanwhile and stops decoding,
  // converting and the model. `growth` is the decode's (audio::GrowthCheck):
  // its error ends the transcription with that error. nullopt: cancelled or
  // stopped. Errors are decoding's, converting's, "empty input" and "ort: {}".
  lirra::Result<std::optional<Transcription>> transcribe_file(
      const std::filesystem::path& path, const ProgressFn& progress,
      const lirra::StopFn& stop = {}, const audio::GrowthCheck& growth = {},
      const StageFn& stages = {}, const NoteOptions& options = {});
  // The same for audio in memory (converted unless already at 22050 Hz).
  // Before each chunk of the conversion `progress` is asked with (0, W), so
  // that it can stop the conversion too.
  lirra::Result<std::optional<Transcription>> transcribe(audio::Mono audio,
                                                         const ProgressFn& progress,
                                                         const StageFn& stages = {},
                                                         const NoteOptions& options = {});

  // transcribe's first half: the conversion and the model's activations.
  lirra::Result<std::optional<Activations>> activations(audio::Mono audio,
                                                        const ProgressFn& progress = {},
                                                        const StageFn& stages = {});

 private:
  explicit Model(std::unique_ptr<Session> s);
  std::unique_ptr<Session> s_;
};

// transcribe's second half: the notes of a recording's activations.
Transcription transcription_from(Activations activations, const NoteOptions& options = {},
                                 const StageFn& stages = {});

// --- The end of a transcription: a song of one or more parts ---

// One part of a song: a recording's notes and onsets (one stem, or the
// whole mix).
struct Part {
  std::string name;
  std::vector<NoteEvent> notes;
  FrameMatrix onsets;  // 0 rows when the part was not transcribed
};

// Tempo and key over all parts of a song.
struct SongEstimate {
  std::optional<double> tempo;     // quarter notes per minute
  std::optional<KeyEstimate> key;

  // The tempo the files are written at: the estimate, or 120 without one.
  double file_bpm() const { return tempo.value_or(120.0); }
  // "C# minor", "A major", … (sharps only); nothing without a key.
  std::optional<std::string> key_name() const;
  // The key signature in fifths (sharps positive), -6..6; 0 without a key.
  int8_t key_fifths() const;
};

// The tempo over every part's onsets in part order (parts without rows are
// skipped) and the key over every part's notes.
SongEstimate estimate_song(std::span<const Part> parts);

// The song's files: the parts with notes, in part order, as one Standard
// MIDI File with a track per part and then as a MusicXML score, both at the
// song's file tempo, the score with its key signature. Errors: "no notes
// detected in this track" before anything is written; the writers'. Like
// every writer here, a destination inside a lirra::Folder follows no link.
lirra::Result<void> write_song(std::span<const Part> parts, const SongEstimate& song,
                               const lirra::Destination& midi,
                               const lirra::Destination& score);

// A part's own MIDI file: one track named "track" with the part's notes, at
// the song's file tempo.
lirra::Result<void> write_part_midi(const Part& part, const SongEstimate& song,
                                    const lirra::Destination& path);

// --- The writers ---

// A Standard MIDI File (format 1, 220 ticks per quarter note): a tempo track,
// then one track per NoteTrack with its name, program and notes. Replaces an
// existing file. Errors read "writing {path}" over the cause.
lirra::Result<void> write_midi_file(const lirra::Destination& path,
                                    const std::vector<NoteTrack>& tracks, double bpm);

// A MusicXML 3.1 partwise score: notes on a sixteenth grid in 4/4 measures.
// Replaces an existing file. Errors: "no notes to export", "score exceeds
// 100000 measures" (no file touched); "writing {path}" over the cause.
lirra::Result<void> write_musicxml_file(const lirra::Destination& path,
                                        const std::vector<NoteTrack>& tracks,
                                        const MusicXmlOptions& options);

}  // namespace amt
