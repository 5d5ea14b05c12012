/*
 * Decides where a job's files go, what they are called, and how its outcome is described in JSON.
 * The names come from the input's path: its last component is split at the last dot, the stem
 * names the song's MIDI and score files, and the lowercased extension goes to the input's copy.
 * Clashes between these names are settled here, before anything is written, since a job's files
 * share one folder. The payload builders turn a JobOutcome into fields for success, cancellation
 * and error, with null where a single value is absent.
 */
#include "app/engine/output.h"
#include "lirra/file_names.h"
#include "lirra/platform.h"
#include "lirra/utf8.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <locale>
#include <system_error>

namespace app {
namespace fs = std::filesystem;
using lirra::fit_file_name;
using lirra::fit_file_name_tail;
namespace {

// The last normal component of the path, or nullopt (root, "..", nothing).
std::optional<std::string> file_name_of(const fs::path& p) {
  // Dot steps and trailing separators don't count, but a final ".." does: "a/b/." gives "b", while
  // "a/.." gives nothing.
  std::optional<fs::path> last;
  for (const fs::path& part : p.relative_path()) {
    if (part.empty() || part == ".") continue;  // trailing separator, "." steps
    last = part;
  }
  if (!last || *last == "..") return std::nullopt;
  return last->string();
}

// (stem, extension) of a file name: split at the last dot, unless the only
// dot is the first character; ".." has no extension.
std::pair<std::string, std::optional<std::string>> split_at_dot(const std::string& name) {
  if (name == "..") return {name, std::nullopt};
  // "a.tar.gz" gives "a.tar" and "gz", ".hidden" has no extension, and "song." has an empty one,
  // which differs from none.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The Unicode-aware ctype of the C.UTF-8 locale, when the system has it.
const std::ctype<wchar_t>* unicode_ctype() {
  // Set up once, on first use. The locale is static because the facet pointer is valid just as
  // long as a locale holding it exists; when the locale can't be made, lowercase_utf8() gets
  // nullptr and lowercases ASCII letters without it.
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (...) {
      return nullptr;
    }
  }();
  return facet;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

lirra::ordered_json path_json(const fs::path& p) { return lirra::path_display(p); }

// JSON has no NaN or infinity, so such values become an explicit null.
lirra::ordered_json number_or_null(double v) {
  return std::isfinite(v) ? lirra::ordered_json(v) : lirra::ordered_json(nullptr);
}

}  // namespace

fs::path path_from_utf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

lirra::Result<fs::path> job_output_dir(const DataDirFn& data_dir, JobId id) {
  auto base = data_dir ? data_dir() : lirra::Result<fs::path>(lirra::Error("unknown path"));
  if (!base.ok()) return lirra::Error("unknown path");
  return *base / "output" / ("job-" + std::to_string(id));
}

lirra::Result<lirra::Folder> open_job_folder(const fs::path& dir) {
  std::error_code ec;
  // Just the parents: the job's own folder is left to mkdir below, whose EEXIST is accepted, so a
  // folder left by an earlier run with the same id can be used again.
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return lirra::Error(ec.message());
  // Made here or already there: what the opening finds decides.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return lirra::Error(lirra::os_error_text(errno));
  return lirra::Folder::open(dir);
}

std::string output_base_name(const fs::path& input) {
  auto name = file_name_of(input);
  if (!name) return "track";
  return lirra::utf8_lossy(split_at_dot(*name).first);
}

std::string input_extension(const fs::path& input) {
  auto name = file_name_of(input);
  if (!name) return "wav";
  auto ext = split_at_dot(*name).second;
  // Covers both no dot and a bare trailing one, so "song" and "song." count as wav.
  if (!ext || ext->empty()) return "wav";
  return lowercase_utf8(*ext);
}

std::string lowercase_utf8(const std::string& raw) {
  const std::ctype<wchar_t>* ct = unicode_ctype();
  std::u32string out;
  for (char32_t cp : lirra::decode_utf8(raw)) {
    // Handled apart because one code point becomes two, which tolower can't return.
    if (cp == 0x130) {  // capital I with dot above: "i" and a combining dot
      out += U'i';
      out += char32_t{0x307};
      continue;
    }
    // ASCII goes through the branch below, so it is lowercased even without the locale; other
    // letters then stay as they are.
    if (ct && cp >= 0x80) {
      cp = static_cast<char32_t>(ct->tolower(static_cast<wchar_t>(cp)));
    } else if (cp >= 'A' && cp <= 'Z') {
      cp = cp - U'A' + U'a';
    }
    out += cp;
  }
  return lirra::encode_utf8(out);
}

std::string stem_wav_name(const std::string& stem) { return fit_file_name(stem, ".wav"); }

SongFileNames song_file_names(const fs::path& input) {
  const std::string base = output_base_name(input);
  const std::string extension = input_extension(input);
  SongFileNames names;
  names.midi = fit_file_name(base, ".mid");
  names.score = fit_file_name(base, ".musicxml");
  // The input's copy never takes the name of the song's own MIDI or score
  // file (an input named "source.mid" would overwrite it).
  names.source = fit_file_name_tail("source.", extension);
  // For the input "source.mid" the base is "source", so the song's MIDI file is "source.mid" and
  // so is the copy's first name; the copy becomes "source-audio.mid".
  if (names.source == names.midi || names.source == names.score) {
    names.source = fit_file_name_tail("source-audio.", extension);
  }
  // Never the input's copy ("source." or "source-audio." and an extension),
  // and never a MIDI or score file (".m4a", ".mp3").
  names.playback = fit_file_name("source-playback", ".m4a");
  names.playback_mp3 = fit_file_name("source-playback", ".mp3");
  return names;
}

std::string SongFileNames::part_midi(const std::string& part) const {
  std::string own = fit_file_name(part, ".mid");
  // Compared without regard to ASCII case, since some file systems treat such names as one file:
  // for the input "Bass.wav" the song's file is "Bass.mid", so the part "bass" gets
  // "bass-part.mid".
  if (ascii_lower(own) == ascii_lower(midi)) return fit_file_name(part, "-part.mid");
  return own;
}

lirra::ordered_json to_json(const TranscriptionResult& r) {
  lirra::ordered_json j;
  j["midiPath"] = path_json(r.midi_path);
  j["xmlPath"] = r.xml_path ? path_json(*r.xml_path) : lirra::ordered_json(nullptr);
  lirra::ordered_json tracks = lirra::ordered_json::array();
  for (const ResultTrack& t : r.tracks) {
    lirra::ordered_json tj;
    tj["name"] = t.name;
    lirra::ordered_json notes = lirra::ordered_json::array();
    for (const amt::NoteEvent& n : t.notes) {
      lirra::ordered_json nj;
      nj["start"] = number_or_null(n.start);
      nj["end"] = number_or_null(n.end);
      nj["pitch"] = n.pitch;
      nj["amplitude"] = number_or_null(n.amplitude);
      notes.push_back(std::move(nj));
    }
    tj["notes"] = std::move(notes);
    tj["audioPath"] = path_json(t.audio_path);
    tj["midiPath"] = t.midi_path ? path_json(*t.midi_path) : lirra::ordered_json(nullptr);
    tracks.push_back(std::move(tj));
  }
  j["tracks"] = std::move(tracks);
  j["tempo"] = r.tempo ? number_or_null(*r.tempo) : lirra::ordered_json(nullptr);
  j["key"] = r.key ? lirra::ordered_json(*r.key) : lirra::ordered_json(nullptr);
  j["duration"] = number_or_null(r.duration);
  j["stems"] = r.stems;
  return j;
}

lirra::ordered_json to_json(const StemFile& f) {
  lirra::ordered_json j;
  j["name"] = f.name;
  j["path"] = path_json(f.path);
  return j;
}

// The outcome's index picks the fields: 0 is a result, 1 cancelled, 2 an error text. A cancelled
// job thus has ok false and error null, which sets it apart from a failure.
lirra::ordered_json amt_result_payload(JobId id, const JobOutcome<TranscriptionResult>& outcome) {
  lirra::ordered_json j;
  j["id"] = id;
  j["ok"] = outcome.index() == 0;
  j["cancelled"] = outcome.index() == 1;
  j["result"] = outcome.index() == 0 ? to_json(std::get<0>(outcome)) : lirra::ordered_json(nullptr);
  j["error"] = outcome.index() == 2 ? lirra::ordered_json(std::get<2>(outcome))
                                    : lirra::ordered_json(nullptr);
  return j;
}

lirra::ordered_json stems_result_payload(JobId id,
                                         const JobOutcome<std::vector<StemFile>>& outcome) {
  lirra::ordered_json j;
  j["id"] = id;
  j["ok"] = outcome.index() == 0;
  j["cancelled"] = outcome.index() == 1;
  // Sent as an empty array, not null, when the job failed or was cancelled.
  lirra::ordered_json stems = lirra::ordered_json::array();
  if (outcome.index() == 0) {
    for (const StemFile& f : std::get<0>(outcome)) stems.push_back(to_json(f));
  }
  j["stems"] = std::move(stems);
  j["error"] = outcome.index() == 2 ? lirra::ordered_json(std::get<2>(outcome))
                                    : lirra::ordered_json(nullptr);
  return j;
}

}  // namespace app
