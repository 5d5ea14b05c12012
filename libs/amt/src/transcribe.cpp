#include "amt/transcribe.h"

#include <utility>

#include "amt/notes.h"
#include "amt/tempo_key.h"
#include "audio/decode.h"
#include "audio/geometry.h"
#include "audio/resample.h"
#include "lirra/stopwatch.h"

namespace amt {

namespace {

// Runs `step`, reporting its time to `stages` when there is one.
template <class Step>
auto timed(const StageFn& stages, const char* name, Step&& step) {
  lirra::Stopwatch clock;
  auto result = step();
  if (stages) stages(name, clock.ms());
  return result;
}

}  // namespace

lirra::Result<std::optional<Transcription>> transcribe(TranscriptionSession& session,
                                                       audio::Mono input,
                                                       const NoteOptions& options,
                                                       const ProgressFn& progress,
                                                       const StageFn& stages) {
  std::vector<float> samples;
  if (input.rate == audio::kModelRate) {
    samples = std::move(input.samples);
    if (stages) stages("resample", 0.0);
  } else {
    // The conversion of a long song takes a while: before each chunk it asks
    // `progress` what the model run's first call asks, so a cancel reaches it.
    auto stop = [&] {
      if (!progress) return false;
      const uint64_t converted =
          audio::resampled_length(input.samples.size(), input.rate, audio::kModelRate);
      return !progress(0, audio::window_count(converted));
    };
    LIRRA_TRY(std::optional<std::vector<float>> converted, timed(stages, "resample", [&] {
                return audio::resample_to_rate(input.samples, input.rate, audio::kModelRate, stop);
              }));
    if (!converted) return std::optional<Transcription>();
    samples = std::move(*converted);
  }
  std::vector<float>().swap(input.samples);

  LIRRA_TRY(std::optional<ModelOutput> output,
            timed(stages, "inference", [&] { return infer_activations(session, samples, progress); }));
  if (!output) return std::optional<Transcription>();

  Transcription t;
  t.duration = static_cast<double>(samples.size()) / audio::kModelRate;
  std::vector<float>().swap(samples);
  t.notes = timed(stages, "notes", [&] { return create_notes(*output, options); });
  t.onsets = std::move(output->onset);
  output.reset();
  lirra::Stopwatch clock;
  const FrameMatrix* onsets[] = {&t.onsets};
  t.tempo = estimate_tempo(std::span<const FrameMatrix* const>(onsets));
  t.key = estimate_key(t.notes);
  if (stages) stages("tempo and key", clock.ms());
  return std::optional<Transcription>(std::move(t));
}

lirra::Result<std::optional<Transcription>> transcribe_file(TranscriptionSession& session,
                                                            const std::filesystem::path& path,
                                                            const NoteOptions& options,
                                                            const ProgressFn& progress,
                                                            const StageFn& stages) {
  LIRRA_TRY(audio::Mono decoded, timed(stages, "decode", [&] { return audio::decode_audio_mono(path); }));
  return transcribe(session, std::move(decoded), options, progress, stages);
}

}  // namespace amt
