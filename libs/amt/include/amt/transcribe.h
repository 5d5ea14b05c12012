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

// Decodes the file mixed down to mono, converts it and runs the model as
// above, all at once: decoding and converting run on a thread of their own
// (audio::decode_audio_mono_stream, audio::StreamResampler) and each model
// window starts as soon as its samples exist (infer_activations_streamed).
// The result equals transcribe's on audio::decode_audio_mono's output. With
// one run at a time (TranscriptionSession::parallel_runs 1) a producer
// thread would only take turns with the model, so the file is decoded whole
// first and transcribe runs as before; `stop` is then asked after each
// decoded frame.
// `progress` is not called until decoding has ended (the window count is not
// known before); `stop`, when set, is asked meanwhile and stops decoding,
// converting and the model (nullopt). Errors are decode_audio_mono's, then
// transcribe's. The "decode" and "resample" stages ran beside the model;
// "inference" counts from the first window's start.
lirra::Result<std::optional<Transcription>> transcribe_file(TranscriptionSession& session,
                                                            const std::filesystem::path& path,
                                                            const NoteOptions& options,
                                                            const ProgressFn& progress,
                                                            const StageFn& stages = {},
                                                            const lirra::StopFn& stop = {});

}  // namespace amt
