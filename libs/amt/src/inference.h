// The transcription model: loading it into an ONNX Runtime session and running
// it over a whole recording in overlapping windows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "amt/amt.h"
#include "audio/geometry.h"
#include "lirra/error.h"
#include "lirra/ort.h"

namespace amt {

// The model's framing (all samples mono at 22050 Hz) is audio/geometry.h.
using audio::kFirstKeptFrame;
using audio::kFrameHop;
using audio::kFramesPerWindow;
using audio::kKeptFrames;
using audio::kLeadingSilence;
using audio::kWindowHop;
using audio::kWindowLength;
using audio::window_count;
inline constexpr uint64_t kModelSampleRate = audio::kModelRate;

inline constexpr const char* kInputName = "serving_default_input_2:0";
inline constexpr const char* kContourOutputName = "StatefulPartitionedCall:0";
inline constexpr const char* kNoteOutputName = "StatefulPartitionedCall:1";
inline constexpr const char* kOnsetOutputName = "StatefulPartitionedCall:2";

// A loaded transcription model. Used by one caller at a time; the caller's
// infer_activations runs `parallel_runs` single-threaded model runs at once,
// each on its own windows.
struct TranscriptionSession {
  lirra::ort::Session session;
  size_t parallel_runs = 1;  // at least 1
};
// The model handle of amt.h holds one.
struct Session {
  std::unique_ptr<TranscriptionSession> session;
};

// Rows of the stitched matrices for n samples: every kept row whose frame
// starts inside the input. Row 142w + j stands for sample 36164w + 256j.
uint64_t stitched_rows(uint64_t n);

// The model built into the program.
std::span<const std::byte> builtin_model_bytes();

// Loads the built-in model (CPU, graph optimisation level 3, one thread per
// run, as many runs at once as the process may use CPUs). Errors read
// "ort: {}".
lirra::Result<std::unique_ptr<TranscriptionSession>> load_transcription_model();
// Loads the model in the file at `path`, or the built-in one when `path` is
// empty. Errors: "reading {path}: {}", "ort: {}".
lirra::Result<std::unique_ptr<TranscriptionSession>> load_transcription_model(
    const std::filesystem::path& path);
// Loads a model from bytes in memory, with the same settings.
lirra::Result<std::unique_ptr<TranscriptionSession>> load_transcription_model_from(
    std::span<const std::byte> bytes);

// Runs the model over `samples` (mono, 22050 Hz) window by window and stitches
// the kept frames. Windows are independent, so several run at once (see
// TranscriptionSession) with the same result. `progress` is called on the
// calling thread with (w, W) before window w starts and with (W, W) at the
// end; answering false before a window cancels (runs under way finish first),
// which yields an empty optional. Errors: "empty input", "ort: {}"; of several
// failing windows, the first one's.
lirra::Result<std::optional<ModelOutput>> infer_activations(TranscriptionSession& s,
                                                            std::span<const float> samples,
                                                            const ProgressFn& progress);

// Takes the next samples (mono, 22050 Hz) in order; false asks the producer
// to stop.
using SampleSink = std::function<bool(std::span<const float> samples)>;
// Makes the whole signal, handing it to the sink piece by piece: true when
// it reached the end, false when the sink stopped it.
using SampleProducer = std::function<lirra::Result<bool>(const SampleSink& sink)>;

struct StreamedActivations {
  ModelOutput output;
  uint64_t samples = 0;  // the signal's length
  double lead_ms = 0;    // from the call until the first window could start
};

// infer_activations over a signal that is still being made: `produce` runs
// on a thread of its own, and each window starts as soon as every sample it
// reads exists, so the model runs while the rest is produced. The result is
// infer_activations's for the whole signal, bit for bit.
// While the length is unknown `progress` is not called; `stop` (when set) is
// asked instead, a few times a second and before each window, and answering
// true stops the producer and the model (an empty optional). Once the
// producer has finished, `progress` is called with (w, W) before window w
// starts, w counting from the windows already started, and with (W, W) at
// the end; answering false cancels as in infer_activations.
// Errors: the producer's (whatever the windows did; it runs to its end
// unless stopped), "empty input" when it made nothing, "ort: {}" for the
// first failing window.
lirra::Result<std::optional<StreamedActivations>> infer_activations_streamed(
    TranscriptionSession& s, const SampleProducer& produce, const ProgressFn& progress,
    const lirra::StopFn& stop);

}  // namespace amt
