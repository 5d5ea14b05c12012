// The transcription library's one entry point: audio in, notes, tempo and key
// out, built from the steps declared beside it (audio, inference, notes,
// tempo_key).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "amt/inference.h"
#include "amt/types.h"
#include "audio/types.h"
#include "lirra/error.h"

namespace amt {

// What one recording was found to hold.
struct Transcription {
  std::vector<NoteEvent> notes;  // in create_notes's order
  // The onset activations, for a tempo estimated over several recordings
  // (the stems of one song).
  FrameMatrix onsets;
  std::optional<double> tempo;       // estimate_tempo over `onsets`
  std::optional<KeyEstimate> key;    // estimate_key over `notes`
  double duration = 0;               // seconds of the audio at the model rate
};

// Called after each step with its name ("decode", "resample", "inference",
// "notes", "tempo and key") and its wall-clock milliseconds.
using StageFn = std::function<void(const char* stage, double ms)>;

// Converts `audio` to the model rate (untouched when it is already at 22050
// Hz), runs the model with `progress` as infer_activations describes, then
// finds the notes with `options`, the tempo and the key. Before each chunk of
// the conversion `progress` is called with (0, W), W being the model run's
// window count, so that it can stop the conversion too. nullopt: `progress`
// answered false. Errors are those of the steps ("unsupported sample rate:
// {}", "resample: {}", "empty input", "ort: {}").
lirra::Result<std::optional<Transcription>> transcribe(TranscriptionSession& session,
                                                       audio::Mono audio,
                                                       const NoteOptions& options,
                                                       const ProgressFn& progress,
                                                       const StageFn& stages = {});

// Decodes the file mixed down to mono (audio::decode_audio_mono), then as
// above.
lirra::Result<std::optional<Transcription>> transcribe_file(TranscriptionSession& session,
                                                            const std::filesystem::path& path,
                                                            const NoteOptions& options,
                                                            const ProgressFn& progress,
                                                            const StageFn& stages = {});

}  // namespace amt
