// The sample rates and framing of the two models, in one place. Everything
// else (window counts, frame times, progress totals) is derived from these.
#pragma once

#include <cstdint>

namespace audio {

// --- Transcription model: mono at 22050 Hz ---
inline constexpr uint32_t kModelRate = 22050;
inline constexpr uint64_t kFrameHop = 256;         // samples per frame
inline constexpr uint64_t kFramesPerWindow = 172;  // model output frames
inline constexpr uint64_t kFirstKeptFrame = 15;    // frames 15..156 are kept
inline constexpr uint64_t kKeptFrames = 142;
inline constexpr uint64_t kWindowLength = 43844;  // model input length
// Consecutive windows overlap by 30 frames: 36164 samples.
inline constexpr uint64_t kWindowHop = kWindowLength - 30 * kFrameHop;
// Zeros before sample 0 of the first window: 15 frames.
inline constexpr uint64_t kLeadingSilence = kFirstKeptFrame * kFrameHop;

// Number of model windows for n samples: ceil((n + 3840) / 36164).
constexpr uint64_t window_count(uint64_t n) {
  return (n + kLeadingSilence + kWindowHop - 1) / kWindowHop;
}

// Stitched rows per second of audio (about 86.58).
inline constexpr double kStitchedRowsPerSecond =
    static_cast<double>(kModelRate) * static_cast<double>(kKeptFrames) /
    static_cast<double>(kWindowHop);

// Seconds of row f of a stitched activation matrix: frames of kFrameHop
// samples, with a correction that steps every kFramesPerWindow rows for the
// overlap of the model windows.
inline double frame_time(uint64_t f) {
  return static_cast<double>(f) * static_cast<double>(kFrameHop) / kModelRate -
         static_cast<double>(f / kFramesPerWindow) * 0.010326077097505668;
}

// --- Separation model: stereo at 44100 Hz ---
inline constexpr uint32_t kStereoRate = 44100;
// Samples per channel in one model segment (7.8 s).
inline constexpr uint64_t kSegmentSamples = 343980;
// Distance between the starts of two segments (3/4 of a segment).
inline constexpr uint64_t kSegmentHop = kSegmentSamples / 4 * 3;
// Points of the linear cross-fade ramp at each end of a segment.
inline constexpr uint64_t kRampSamples = kSegmentSamples - kSegmentHop;
// Stems of the downloaded separation model.
inline constexpr uint64_t kStemCount = 4;

static_assert(kWindowLength == 43844 && kWindowHop == 36164 && kLeadingSilence == 3840);
static_assert(kSegmentHop == 257985);

}  // namespace audio
