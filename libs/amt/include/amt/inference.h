// The transcription model: loading it into an ONNX Runtime session and running
// it over a whole recording in overlapping windows.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "amt/types.h"
#include "lirra/error.h"
#include "lirra/ort.h"

namespace amt {

// Model constants. All samples are mono at 22050 Hz.
inline constexpr uint64_t kModelSampleRate = 22050;
inline constexpr uint64_t kFrameHop = 256;            // samples per frame
inline constexpr uint64_t kWindowLength = 43844;      // model input length
inline constexpr uint64_t kFramesPerWindow = 172;     // model output frames
inline constexpr uint64_t kWindowHop = 36164;         // 43844 - 30 frames overlap
inline constexpr uint64_t kLeadingSilence = 3840;     // zeros before sample 0
inline constexpr uint64_t kFirstKeptFrame = 15;       // frames 15..156 are kept
inline constexpr uint64_t kKeptFrames = 142;
inline constexpr uint64_t kNoteBins = 88;             // bin b = MIDI 21 + b
inline constexpr uint64_t kContourBins = 264;         // three bins per semitone

inline constexpr const char* kInputName = "serving_default_input_2:0";
inline constexpr const char* kContourOutputName = "StatefulPartitionedCall:0";
inline constexpr const char* kNoteOutputName = "StatefulPartitionedCall:1";
inline constexpr const char* kOnsetOutputName = "StatefulPartitionedCall:2";

// A loaded transcription model. Used by one thread at a time.
struct TranscriptionSession {
  lirra::ort::Session session;
};

// Number of model windows for n samples: ceil((n + 3840) / 36164).
uint64_t window_count(uint64_t n);

// Rows of the stitched matrices for n samples: every kept row whose frame
// starts inside the input. Row 142w + j stands for sample 36164w + 256j.
uint64_t stitched_rows(uint64_t n);

// The model built into the program.
std::span<const std::byte> builtin_model_bytes();

// Loads the built-in model (CPU, graph optimisation level 3). Errors read
// "ort: {}".
lirra::Result<std::unique_ptr<TranscriptionSession>> load_transcription_model();
// Loads a model from bytes in memory, with the same settings.
lirra::Result<std::unique_ptr<TranscriptionSession>> load_transcription_model_from(
    std::span<const std::byte> bytes);

// Runs the model over `samples` (mono, 22050 Hz) window by window and stitches
// the kept frames. `progress` is called with (w, W) before window w and with
// (W, W) at the end; answering false before a window cancels, which yields an
// empty optional. Errors: "empty input", "ort: {}".
lirra::Result<std::optional<ModelOutput>> infer_activations(TranscriptionSession& s,
                                                            std::span<const float> samples,
                                                            const ProgressFn& progress);

}  // namespace amt
