#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "app/engine/jobs.h"
#include "app/engine/memory_need.h"
#include "audio/geometry.h"
#include "audio/remux.h"
#include "lirra/files.h"
#include "lirra/platform.h"

namespace app {
namespace fs = std::filesystem;

namespace {

using Outcome = JobOutcome<TranscriptionResult>;

Outcome fail(std::string text) { return Outcome(std::in_place_index<2>, std::move(text)); }

Outcome cancelled(CancelSlot& slot, JobId id) {
  // Only this job's request is honoured; a newer one for another job stays.
  uint64_t expected = id;
  slot.compare_exchange_strong(expected, 0);
  return Outcome(std::in_place_index<1>);
}

// The parts of a transcription before output, in part order, with each
// part's audio in stems mode.
struct Parts {
  std::vector<amt::Part> parts;
  std::vector<audio::Stereo> audio;  // one per part in stems mode, else none
  double duration = 0;
};

// A pass ends the job (cancelled or an error) or yields the parts.
using PassResult = std::variant<Parts, Outcome>;

PassResult whole_song_pass(WorkerState& ws, const fs::path& path, JobId id) {
  CancelSlot& slot = ws.start->shared->cancel_slot;
  const MemoryCheck memory(ws, path, JobKind::WholeSong);
  if (memory.error()) return fail(*memory.error());
  auto transcribed = ws.session->transcribe_file(
      path, transcription_progress(ws.progress_context(id), 0, 0),
      [&slot, id] { return slot.load() == id; }, memory.while_decoding());
  if (!transcribed.ok()) return fail(transcribed.error().message());
  if (!transcribed->has_value()) return cancelled(ws.start->shared->cancel_slot, id);
  amt::Transcription& t = **transcribed;
  Parts p;
  p.duration = t.duration;
  p.parts.push_back({"notes", std::move(t.notes), std::move(t.onsets)});
  return p;
}

PassResult stems_pass(WorkerState& ws, const fs::path& path, JobId id) {
  EngineBackend& backend = *ws.start->backend;
  CancelSlot& slot = ws.start->shared->cancel_slot;

  if (auto err = ensure_separator(ws)) return fail(*err);
  const MemoryCheck memory(ws, path, JobKind::StemsMode);
  if (memory.error()) return fail(*memory.error());
  auto audio = backend.load_stereo_44k(path, [&slot, id] { return slot.load() == id; },
                                       memory.while_decoding());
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
    if (stem.name == "drums") {
      p.parts.push_back({stem.name, {}, amt::FrameMatrix(0, amt::kNoteBins)});
      p.audio.push_back(std::move(stem.audio));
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
        std::move(mono), transcription_progress(ws.progress_context(id), plan.offset, plan.total));
    if (!transcribed.ok()) return fail(transcribed.error().message());
    if (!transcribed->has_value()) return cancelled(slot, id);
    amt::Transcription& t = **transcribed;
    p.parts.push_back({stem.name, std::move(t.notes), std::move(t.onsets)});
    p.audio.push_back(std::move(stem.audio));
    plan.next_stem();
  }
  p.duration = static_cast<double>(n) / audio::kStereoRate;
  return p;
}

// A raw AAC stream, or an MP3 that states no length, leaves a player to
// guess its length and where its frames lie from the first frames' bit rate;
// such an input gets a copy of the same frames in a file that states both
// (audio::PlaybackCopy), written beside the input's copy. Nothing when the
// input needs none, or when the copy cannot be made: the player then plays
// the input's copy as well as it can, and the cause goes to the diagnostic
// line.
std::optional<fs::path> write_playback_copy(WorkerState& ws, const fs::path& source,
                                            const lirra::Folder& folder, const SongFileNames& names) {
  auto needed = audio::playback_copy_for(source);
  lirra::Result<void> written;
  std::optional<lirra::Destination> dest;
  if (!needed.ok()) {
    written = std::move(needed).error();
  } else if (*needed == audio::PlaybackCopy::M4a) {
    dest.emplace(folder, path_from_utf8(names.playback));
    written = audio::write_m4a_copy(source, *dest);
  } else if (*needed == audio::PlaybackCopy::Mp3) {
    dest.emplace(folder, path_from_utf8(names.playback_mp3));
    written = audio::write_mp3_copy(source, *dest);
  } else {
    return std::nullopt;
  }
  if (!written.ok()) {
    ws.start->diagnostic("Playback copy failed (" + written.error().full() + "); the player plays " +
                         lirra::path_display(source.filename()) + "\n");
    return std::nullopt;
  }
  return dest->path();
}

// Tempo, key and every file of the job; no cancellation from here on.
Outcome common_tail(WorkerState& ws, const fs::path& input, JobId id, bool stems,
                    const SongFileNames& names, Parts p) {
  EngineBackend& backend = *ws.start->backend;

  const amt::SongEstimate song = backend.estimate_song(p.parts);
  for (amt::Part& part : p.parts) part.onsets = amt::FrameMatrix();

  auto dir = job_output_dir(ws.start->local_data_dir, id);
  if (!dir.ok()) return fail(dir.error().message());
  auto opened = open_job_folder(*dir);
  if (!opened.ok()) return fail(opened.error().message());
  const lirra::Folder& folder = *opened;
  auto in_folder = [&folder](const std::string& name) {
    return lirra::Destination(folder, path_from_utf8(name));
  };

  TranscriptionResult result;
  const lirra::Destination midi = in_folder(names.midi), xml = in_folder(names.score);
  // A score that cannot be written is no success either.
  if (auto w = backend.write_song(p.parts, song, midi, xml); !w.ok()) {
    return fail(w.error().message());
  }
  result.midi_path = midi.path();
  result.xml_path = xml.path();

  for (size_t i = 0; i < p.parts.size(); ++i) {
    amt::Part& part = p.parts[i];
    ResultTrack track;
    track.name = part.name;
    if (stems) {
      const lirra::Destination wav = in_folder(stem_wav_name(part.name));
      auto w = backend.write_wav_stereo16(wav, p.audio[i]);
      if (!w.ok()) return fail(w.error().message());
      track.audio_path = wav.path();
      p.audio[i] = audio::Stereo();
    } else {
      const lirra::Destination source = in_folder(names.source);
      // Whole or not at all: a full disk leaves no partial copy behind.
      if (auto c = lirra::copy_file_atomic(input, source); !c.ok()) {
        return fail(c.error().message());
      }
      track.audio_path = source.path();
      if (auto copy = write_playback_copy(ws, track.audio_path, folder, names)) track.audio_path = *copy;
    }
    if (!part.notes.empty()) {
      const lirra::Destination own = in_folder(names.part_midi(part.name));
      if (auto w = backend.write_part_midi(part, song, own); !w.ok()) {
        return fail(w.error().message());
      }
      track.midi_path = own.path();
    }
    track.notes = std::move(part.notes);
    result.tracks.push_back(std::move(track));
  }
  result.tempo = song.tempo;
  result.key = song.key_name();
  result.duration = p.duration;
  result.stems = stems;
  return Outcome(std::in_place_index<0>, std::move(result));
}

}  // namespace

Outcome run_transcription_job(WorkerState& ws, const fs::path& path, JobId id, bool stems) {
  const SongFileNames names = song_file_names(path);
  PassResult pass = stems ? stems_pass(ws, path, id) : whole_song_pass(ws, path, id);
  if (auto* ended = std::get_if<Outcome>(&pass)) return std::move(*ended);
  return common_tail(ws, path, id, stems, names, std::move(std::get<Parts>(pass)));
}

}  // namespace app
