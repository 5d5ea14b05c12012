// A recording's transcription: audio in, notes out, built from the steps
// declared beside it (audio, inference, notes).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "inference.h"
#include "amt/amt.h"
#include "audio/types.h"
#include "lirra/error.h"

namespace amt {

// transcribe's first half: the conversion and the model run.
lirra::Result<std::optional<Activations>> activations_of(TranscriptionSession& session,
                                                         audio::Mono audio,
                                                         const ProgressFn& progress,
                                                         const StageFn& stages = {});

// Converts `audio` to the model rate (untouched when it is already at 22050
// Hz), runs the model with `progress` as infer_activations describes, then
// finds the notes with `options`. Before each chunk of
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
// "inference" counts from the first window's start. `growth` is the decode's
// (audio::GrowthCheck).
lirra::Result<std::optional<Transcription>> transcribe_file(TranscriptionSession& session,
                                                            const std::filesystem::path& path,
                                                            const NoteOptions& options,
                                                            const ProgressFn& progress,
                                                            const StageFn& stages = {},
                                                            const lirra::StopFn& stop = {},
                                                            const audio::GrowthCheck& growth = {});

}  // namespace amt
