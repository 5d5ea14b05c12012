#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

#include "app/engine/jobs.h"
#include "app/engine/memory_need.h"
#include "audio/geometry.h"
#include "lirra/files.h"

namespace app {
namespace fs = std::filesystem;

amt::NoteOptions job_note_options() {
  amt::NoteOptions o;
  o.min_frequency = std::nullopt;
  o.max_frequency = std::nullopt;
  o.min_note_ms = 127.7;
  o.onset_threshold = 0.5f;
  o.frame_threshold = 0.3f;
  o.derive_onsets = true;
  o.with_pitch_bends = true;
  o.seed_from_energy_peaks = true;
  return o;
}

namespace {

using Outcome = JobOutcome<TranscriptionResult>;

Outcome fail(std::string text) { return Outcome(std::in_place_index<2>, std::move(text)); }

Outcome cancelled(CancelSlot& slot, JobId id) {
  // Only this job's request is honoured; a newer one for another job stays.
  uint64_t expected = id;
  slot.compare_exchange_strong(expected, 0);
  return Outcome(std::in_place_index<1>);
}

// One part of a transcription before output.
struct TranscribedPart {
  std::string name;
  std::vector<amt::NoteEvent> notes;
  amt::FrameMatrix activation;       // onset matrix of the part's model run
  std::optional<audio::Stereo> audio;  // the stem, in stems mode
};

struct Parts {
  std::vector<TranscribedPart> parts;
  double duration = 0;
};

// A pass ends the job (cancelled or an error) or yields the parts.
using PassResult = std::variant<Parts, Outcome>;

PassResult whole_song_pass(WorkerState& ws, const fs::path& path, JobId id) {
  CancelSlot& slot = ws.start->shared->cancel_slot;
  if (auto err = check_memory(ws, path, JobKind::WholeSong)) return fail(*err);
  auto transcribed = ws.session->transcribe_file(
      path, job_note_options(), transcription_progress(ws.progress_context(id), 0, 0),
      [&slot, id] { return slot.load() == id; });
  if (!transcribed.ok()) return fail(transcribed.error().message());
  if (!transcribed->has_value()) return cancelled(ws.start->shared->cancel_slot, id);
  amt::Transcription& t = **transcribed;
  Parts p;
  p.duration = t.duration;
  TranscribedPart part;
  part.name = "notes";
  part.notes = std::move(t.notes);
  part.activation = std::move(t.onsets);
  p.parts.push_back(std::move(part));
  return p;
}

PassResult stems_pass(WorkerState& ws, const fs::path& path, JobId id) {
  EngineBackend& backend = *ws.start->backend;
  CancelSlot& slot = ws.start->shared->cancel_slot;

  if (auto err = ensure_separator(ws)) return fail(*err);
  if (auto err = check_memory(ws, path, JobKind::StemsMode)) return fail(*err);
  auto audio = backend.load_stereo_44k(path, [&slot, id] { return slot.load() == id; });
  if (!audio.ok()) return fail(audio.error().message());
  if (!audio->has_value()) return cancelled(slot, id);
  const uint64_t n = (*audio)->left.size();
  ProgressPlan plan = ProgressPlan::for_song(n);
  auto separated = ws.separator->separate(std::move(**audio),
                                          stems_pass_progress(ws.progress_context(id), plan));
  if (!separated.ok()) return fail(separated.error().message());
  if (!separated->has_value()) return cancelled(slot, id);
  std::vector<audio::Stem> stems = std::move(**separated);

  Parts p;
  for (audio::Stem& stem : stems) {
    if (slot.load() == id) return cancelled(slot, id);
    TranscribedPart part;
    part.name = stem.name;
    if (stem.name == "drums") {
      part.activation = amt::FrameMatrix(0, 88);
      part.audio = std::move(stem.audio);
      p.parts.push_back(std::move(part));
      continue;
    }
    audio::Mono mono;
    {
      const auto& l = stem.audio.left;
      const auto& r = stem.audio.right;
      mono.samples.resize(std::min(l.size(), r.size()));
      mono.rate = audio::kStereoRate;
      for (size_t i = 0; i < mono.samples.size(); ++i) mono.samples[i] = (l[i] + r[i]) * 0.5f;
    }
    auto transcribed = ws.session->transcribe(
        std::move(mono), job_note_options(),
        transcription_progress(ws.progress_context(id), plan.offset, plan.total));
    if (!transcribed.ok()) return fail(transcribed.error().message());
    if (!transcribed->has_value()) return cancelled(slot, id);
    amt::Transcription& t = **transcribed;
    part.notes = std::move(t.notes);
    part.activation = std::move(t.onsets);
    part.audio = std::move(stem.audio);
    p.parts.push_back(std::move(part));
    plan.next_stem();
  }
  p.duration = static_cast<double>(n) / audio::kStereoRate;
  return p;
}

// Tempo, key and every file of the job; no cancellation from here on.
Outcome common_tail(WorkerState& ws, const fs::path& input, JobId id, bool stems, Parts p) {
  EngineBackend& backend = *ws.start->backend;

  std::optional<double> tempo;
  {
    std::vector<amt::FrameMatrix> onsets;
    onsets.reserve(p.parts.size());
    for (TranscribedPart& part : p.parts) onsets.push_back(std::move(part.activation));
    tempo = backend.estimate_tempo(onsets);
  }
  std::optional<amt::KeyEstimate> key;
  {
    std::vector<amt::NoteEvent> all;
    for (const TranscribedPart& part : p.parts) {
      all.insert(all.end(), part.notes.begin(), part.notes.end());
    }
    key = backend.estimate_key(all);
  }

  auto folder = job_output_dir(ws.start->local_data_dir, id);
  if (!folder.ok()) return fail(folder.error().message());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail(ec.message());

  const std::string base = output_base_name(input);
  const double file_tempo = tempo.value_or(120.0);

  std::vector<amt::NoteTrack> tracks;
  for (const TranscribedPart& part : p.parts) {
    if (!part.notes.empty()) tracks.push_back({part.name, part.notes});
  }
  if (tracks.empty()) return fail("no notes detected in this track");

  TranscriptionResult result;
  result.midi_path = song_midi_path(*folder, base);
  if (auto w = backend.write_midi_file(result.midi_path, tracks, file_tempo); !w.ok()) {
    return fail(w.error().message());
  }
  amt::MusicXmlOptions xml_options;
  xml_options.bpm = file_tempo;
  xml_options.fifths = key ? backend.key_fifths(*key) : 0;
  fs::path xml = *folder / path_from_utf8(base + ".musicxml");
  if (auto w = backend.write_musicxml_file(xml, tracks, xml_options); !w.ok()) {
    return fail(w.error().message());  // a score that cannot be written is no success
  }
  result.xml_path = xml;
  tracks.clear();

  for (TranscribedPart& part : p.parts) {
    ResultTrack track;
    track.name = part.name;
    if (stems) {
      track.audio_path = *folder / path_from_utf8(part.name + ".wav");
      audio::Stereo empty;
      auto w = backend.write_wav_stereo16(track.audio_path, part.audio ? *part.audio : empty);
      if (!w.ok()) return fail(w.error().message());
    } else {
      // The input's copy never takes the name of the song's own MIDI or
      // score file (an input named "source.mid" would overwrite it).
      track.audio_path = *folder / path_from_utf8("source." + input_extension(input));
      if (track.audio_path == result.midi_path || track.audio_path == xml) {
        track.audio_path = *folder / path_from_utf8("source-audio." + input_extension(input));
      }
      // Whole or not at all: a full disk leaves no partial copy behind.
      if (auto c = lirra::copy_file_atomic(input, track.audio_path); !c.ok()) {
        return fail(c.error().message());
      }
    }
    part.audio.reset();
    if (!part.notes.empty()) {
      fs::path own = part_midi_path(*folder, part.name, base);
      std::vector<amt::NoteTrack> one{{"track", part.notes}};
      if (auto w = backend.write_midi_file(own, one, file_tempo); !w.ok()) {
        return fail(w.error().message());
      }
      track.midi_path = own;
    }
    track.notes = std::move(part.notes);
    result.tracks.push_back(std::move(track));
  }
  result.tempo = tempo;
  result.key = key ? std::optional<std::string>(backend.key_name(*key)) : std::nullopt;
  result.duration = p.duration;
  result.stems = stems;
  return Outcome(std::in_place_index<0>, std::move(result));
}

}  // namespace

Outcome run_transcription_job(WorkerState& ws, const fs::path& path, JobId id, bool stems) {
  PassResult pass = stems ? stems_pass(ws, path, id) : whole_song_pass(ws, path, id);
  if (auto* ended = std::get_if<Outcome>(&pass)) return std::move(*ended);
  return common_tail(ws, path, id, stems, std::move(std::get<Parts>(pass)));
}

}  // namespace app
