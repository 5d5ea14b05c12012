/*
 * Splits a recording into stems and writes them as WAV files, and loads the separator that this
 * and stems-mode transcription share. The separator is loaded on first need and stays in the
 * WorkerState for later jobs, so ensure_separator() has to succeed before a job uses ws.separator.
 * A job then checks memory, decodes, separates and writes, and ends at the first error.
 * Cancellation is noticed while decoding and separating; once the stems exist, writing goes on
 * unless it fails.
 */
#include <algorithm>
#include <system_error>

#include "app/engine/jobs.h"
#include "app/engine/memory_need.h"
#include "app/names.h"
#include "app/services/startup.h"

namespace app {
namespace fs = std::filesystem;

// Returns nothing on success, or the text the job should fail with.
std::optional<std::string> ensure_separator(WorkerState& ws) {
  if (ws.separator) return std::nullopt;
  EngineBackend& backend = *ws.start->backend;
  auto path = backend.stems_model_path();
  if (!path.ok()) return path.error().message();
  std::error_code ec;
  (void)fs::status(*path, ec);  // only existence counts
  if (ec) return std::string("NO_STEMS_MODEL");

  auto loaded = backend.load_separator(*path, ws.gpu);
  // A failed GPU load is retried on the CPU with the same file; ws.gpu stays set, so a later load
  // tries the GPU again.
  if (!loaded.ok() && ws.gpu) {
    ws.start->diagnostic("WebGPU engine failed (" + loaded.error().message() +
                         "); falling back to CPU\n");
    loaded = backend.load_separator(*path, false);
  }
  if (!loaded.ok()) {
    // The runtime's text names the file by its full path and says little to
    // a user. The file no longer counts as installed, so the next download
    // replaces it.
    mark_stems_model_unusable(*path);
    return std::string(kModelUnusable);
  }

  // Whether the model really runs on the graphics card: a GPU request whose
  // provider could not be attached runs on the CPU and says so.
  lirra::ordered_json payload;
  payload["active"] = (*loaded)->on_gpu();
  (void)ws.start->events->emit(event::kAmtGpu, std::move(payload));
  // Stored on success alone, so after a failure the next job tries to load again.
  ws.separator = std::move(loaded).value();
  return std::nullopt;
}

JobOutcome<std::vector<StemFile>> run_separation_job(WorkerState& ws, const fs::path& path,
                                                     JobId id) {
  using Outcome = JobOutcome<std::vector<StemFile>>;
  auto fail = [](std::string text) { return Outcome(std::in_place_index<2>, std::move(text)); };
  EngineBackend& backend = *ws.start->backend;
  CancelSlot& slot = ws.start->shared->cancel_slot;

  if (auto err = ensure_separator(ws)) return fail(*err);
  // Comes after ensure_separator(), because the check takes the stem count from the loaded
  // separator. It stays alive during decoding, which uses its growth check.
  const MemoryCheck memory(ws, path, JobKind::Separation);
  if (memory.error()) return fail(*memory.error());
  auto cancelled = [&] {
    uint64_t expected = id;
    // Clears the slot just when it still holds this job's id; a request stored meanwhile for
    // another job is kept.
    slot.compare_exchange_strong(expected, 0);
    return Outcome(std::in_place_index<1>);
  };
  auto audio = backend.load_stereo_44k(path, [&slot, id] { return slot.load() == id; },
                                       memory.while_decoding());
  if (!audio.ok()) return fail(audio.error().message());
  if (!audio->has_value()) return cancelled();
  auto separated =
      ws.separator->separate(std::move(**audio), separation_progress(ws.progress_context(id)));
  if (!separated.ok()) return fail(separated.error().message());
  if (!separated->has_value()) return cancelled();
  std::vector<audio::Stem> stems = std::move(**separated);

  auto dir = job_output_dir(ws.start->local_data_dir, id);
  if (!dir.ok()) return fail(dir.error().message());
  auto opened = open_job_folder(*dir);
  if (!opened.ok()) return fail(opened.error().message());
  const lirra::Folder& folder = *opened;

  std::vector<StemFile> files;
  for (const audio::Stem& stem : stems) {
    const lirra::Destination file(folder, path_from_utf8(stem_wav_name(stem.name)));
    auto written = backend.write_wav_stereo16(file, stem.audio);
    if (!written.ok()) return fail(written.error().message());
    files.push_back({stem.name, file.path()});
  }

  // The instrumental mix: every stem but the vocals, summed unscaled.
  auto vocals = std::find_if(stems.begin(), stems.end(),
                             [](const audio::Stem& s) { return s.name == "vocals"; });
  // Without a stem of that name no mix is written, and the job still succeeds.
  if (vocals != stems.end()) {
    audio::Stereo mix;
    mix.left.assign(vocals->audio.left.size(), 0.0f);
    mix.right.assign(vocals->audio.left.size(), 0.0f);
    for (auto it = stems.begin(); it != stems.end(); ++it) {
      if (it == vocals) continue;
      // The mix keeps the length of the vocals: with 100 samples there, a stem of 90 adds its 90
      // and one of 110 is cut to 100.
      size_t nl = std::min(mix.left.size(), it->audio.left.size());
      for (size_t i = 0; i < nl; ++i) mix.left[i] += it->audio.left[i];
      size_t nr = std::min(mix.right.size(), it->audio.right.size());
      for (size_t i = 0; i < nr; ++i) mix.right[i] += it->audio.right[i];
    }
    const lirra::Destination file(folder, "instrumental.wav");
    auto written = backend.write_wav_stereo16(file, mix);
    if (!written.ok()) return fail(written.error().message());
    files.push_back({"instrumental", file.path()});
  }
  return Outcome(std::in_place_index<0>, std::move(files));
}

}  // namespace app
