// Job output: folder and file names, result records and the payloads of the
// result events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "amt/amt.h"
#include "app/engine/engine.h"
#include "app/engine/backend.h"
#include "lirra/error.h"
#include "lirra/files.h"
#include "lirra/json.h"

namespace app {

// UTF-8 text (a job message's path, a name) as a file-system path.
std::filesystem::path path_from_utf8(const std::string& text);

// data_dir / "output" / "job-{id}"; the error "unknown path" when the local
// data folder cannot be resolved. Creates nothing.
lirra::Result<std::filesystem::path> job_output_dir(const DataDirFn& data_dir, JobId id);

// Creates the job folder `dir` (and "output" above it) and holds it open.
// The folder is the program's own: every job file is written inside it as a
// lirra::Destination, so a link planted by a file's name is replaced and
// never followed, and a link (or anything else) where the folder itself
// should be fails the job with the system's text ("Not a directory"), as any
// failure to create it does. Links above it are followed.
lirra::Result<lirra::Folder> open_job_folder(const std::filesystem::path& dir);

// The input's file name without its last extension (a name whose only dot is
// its first character is taken whole), as text; "track" without a file name.
std::string output_base_name(const std::filesystem::path& input);
// The text after the last dot of the file name, lower-cased; "wav" when there
// is none (or it is empty).
std::string input_extension(const std::filesystem::path& input);

// A stem's or part's audio file: name + ".wav", fitted.
std::string stem_wav_name(const std::string& stem);

// The names of a transcription job's files, worked out from its input before
// the job runs, so that a name can never fail the job after its work is done.
struct SongFileNames {
  std::string midi;    // base + ".mid": the file of all parts
  std::string score;   // base + ".musicxml"
  std::string source;  // the input's copy in whole-song mode: "source." + extension,
                       // or "source-audio." + extension when that is one of the above
  // The copies the player plays instead of the input's when it cannot tell
  // the input's length (audio::PlaybackCopy): "source-playback.m4a" for a
  // raw AAC input, "source-playback.mp3" for an MP3 that states no length;
  // no other name here can be either.
  std::string playback;      // M4A
  std::string playback_mp3;  // MP3

  // A part's own MIDI file: part + ".mid", unless that is the file of all
  // parts (the names compare equal ignoring ASCII case, as they do on a
  // case-insensitive file system); then part + "-part.mid".
  std::string part_midi(const std::string& part) const;
};
SongFileNames song_file_names(const std::filesystem::path& input);

// Lower-cases UTF-8 text code point by code point; invalid bytes become U+FFFD.
std::string lowercase_utf8(const std::string& text);

struct ResultTrack {
  std::string name;
  std::vector<amt::NoteEvent> notes;
  std::filesystem::path audio_path;
  std::optional<std::filesystem::path> midi_path;
};

struct TranscriptionResult {
  std::filesystem::path midi_path;
  std::optional<std::filesystem::path> xml_path;
  std::vector<ResultTrack> tracks;
  std::optional<double> tempo;
  std::optional<std::string> key;
  double duration = 0;
  bool stems = false;
};

struct StemFile {
  std::string name;
  std::filesystem::path path;
};

// The end of a job: its result, cancelled, or one error text.
struct Cancelled {};
template <class T>
using JobOutcome = std::variant<T, Cancelled, std::string>;

lirra::ordered_json to_json(const TranscriptionResult& result);
lirra::ordered_json to_json(const StemFile& file);

// {"id", "ok", "cancelled", "result", "error"}
lirra::ordered_json amt_result_payload(JobId id, const JobOutcome<TranscriptionResult>& outcome);
// {"id", "ok", "cancelled", "stems", "error"}
lirra::ordered_json stems_result_payload(JobId id, const JobOutcome<std::vector<StemFile>>& outcome);

}  // namespace app
