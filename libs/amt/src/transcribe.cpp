#include "transcribe.h"

#include <memory>
#include <span>
#include <utility>

#include "notes.h"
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

Transcription transcription_from(Activations activations, const NoteOptions& options,
                                 const StageFn& stages) {
  Transcription t;
  t.duration = static_cast<double>(activations.samples) / audio::kModelRate;
  t.notes = timed(stages, "notes", [&] { return create_notes(activations.output, options); });
  t.onsets = std::move(activations.output.onset);
  return t;
}

lirra::Result<std::optional<Activations>> activations_of(TranscriptionSession& session,
                                                         audio::Mono input,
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
    if (!converted) return std::optional<Activations>();
    samples = std::move(*converted);
  }
  std::vector<float>().swap(input.samples);

  LIRRA_TRY(std::optional<ModelOutput> output,
            timed(stages, "inference", [&] { return infer_activations(session, samples, progress); }));
  if (!output) return std::optional<Activations>();
  return std::optional<Activations>(Activations{std::move(*output), samples.size()});
}

lirra::Result<std::optional<Transcription>> transcribe(TranscriptionSession& session,
                                                       audio::Mono input,
                                                       const NoteOptions& options,
                                                       const ProgressFn& progress,
                                                       const StageFn& stages) {
  LIRRA_TRY(std::optional<Activations> activations,
            activations_of(session, std::move(input), progress, stages));
  if (!activations) return std::optional<Transcription>();
  return std::optional<Transcription>(transcription_from(std::move(*activations), options, stages));
}

lirra::Result<std::optional<Transcription>> transcribe_file(TranscriptionSession& session,
                                                            const std::filesystem::path& path,
                                                            const NoteOptions& options,
                                                            const ProgressFn& progress,
                                                            const StageFn& stages,
                                                            const lirra::StopFn& stop,
                                                            const audio::GrowthCheck& growth) {
  if (session.parallel_runs <= 1) {
    // With one CPU a producer thread would only take turns with the model:
    // decode whole, then transcribe. A `stop` is asked after each decoded
    // frame (the buffer then grows without the container's length).
    lirra::Stopwatch clock;
    if (!stop) {
      LIRRA_TRY(audio::Mono decoded, audio::decode_audio_mono(path, growth));
      if (stages) stages("decode", clock.ms());
      return transcribe(session, std::move(decoded), options, progress, stages);
    }
    audio::Mono decoded;
    LIRRA_TRY(bool whole, audio::decode_audio_mono_stream(path, [&](std::span<const float> piece,
                                                                    uint32_t rate) {
                decoded.rate = rate;
                decoded.samples.insert(decoded.samples.end(), piece.begin(), piece.end());
                return !(stop && stop());
              }, growth));
    if (!whole) return std::optional<Transcription>();
    if (stages) stages("decode", clock.ms());
    return transcribe(session, std::move(decoded), options, progress, stages);
  }

  // Decoding and converting run on the producer's thread while the model
  // takes each window as soon as its samples exist.
  double decode_ms = 0, resample_ms = 0;
  auto produce = [&](const SampleSink& sink) -> lirra::Result<bool> {
    lirra::Stopwatch clock;
    std::unique_ptr<audio::StreamResampler> converter;
    std::vector<float> converted;
    // A conversion error is reported only when decoding ends without one,
    // as when the whole file was decoded before converting.
    std::optional<lirra::Error> conversion_error;
    auto convert = [&](auto step) {
      lirra::Stopwatch c;
      converted.clear();
      auto r = step();
      resample_ms += c.ms();
      if (!r.ok()) conversion_error = std::move(r).error();
      return conversion_error ? sink({}) : sink(converted);
    };
    auto decoded = audio::decode_audio_mono_stream(path, [&](std::span<const float> piece,
                                                             uint32_t rate) {
      if (conversion_error) return sink({});  // only asks whether to go on
      if (rate == audio::kModelRate) return sink(piece);
      if (!converter) {
        auto made = audio::StreamResampler::create(rate, audio::kModelRate);
        if (!made.ok()) {
          conversion_error = std::move(made).error();
          return sink({});
        }
        converter = std::move(*made);
      }
      return convert([&] { return converter->push(piece, converted); });
    }, growth);
    if (!decoded.ok()) return std::move(decoded).error();
    bool whole = *decoded;
    if (whole && converter && !conversion_error) {
      whole = convert([&] { return converter->finish(converted); });
    }
    decode_ms = clock.ms() - resample_ms;
    if (conversion_error) return std::move(*conversion_error);
    return whole;
  };

  lirra::Stopwatch clock;
  LIRRA_TRY(std::optional<StreamedActivations> streamed,
            infer_activations_streamed(session, produce, progress, stop));
  const double overlapped_ms = clock.ms();
  if (stages) {
    // Both ran beside the model; the model's stage is counted from its first
    // window.
    stages("decode", decode_ms);
    stages("resample", resample_ms);
  }
  if (!streamed) return std::optional<Transcription>();
  if (stages) stages("inference", overlapped_ms - streamed->lead_ms);
  return std::optional<Transcription>(
      transcription_from(Activations{std::move(streamed->output), streamed->samples}, options,
                         stages));
}

}  // namespace amt
